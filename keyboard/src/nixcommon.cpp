#include "nixcommon.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "keyboard/keyboard_event.hpp"
#include "released_at_exit.hpp"

namespace keyboard::detail::nix {

// ---------------------------------------------------------------------------
// Records

RecordBytes pack_record(const InputRecord& record) {
    RecordBytes bytes{};
    std::memcpy(bytes.data(), &record, record_size);
    return bytes;
}

InputRecord unpack_record(const RecordBytes& bytes) {
    InputRecord record;
    std::memcpy(&record, bytes.data(), record_size);
    return record;
}

SplitTime split_time(double time) {
    const double whole = std::floor(time);
    const double fraction = time - whole;
    return {static_cast<long>(whole), static_cast<long>(std::trunc(fraction * 1000000.0))};
}

std::array<unsigned char, 2 * record_size> pack_event_block(int type, int code, int value, double time) {
    auto fits16 = [](int n) { return n >= 0 && n <= 0xFFFF; };
    if (!fits16(type) || !fits16(code))
        throw ValueError("An input event's type and code must lie in 0-65535, not " + std::to_string(type) + " and " +
                         std::to_string(code) + ".");
    const SplitTime t = split_time(time);
    const InputRecord event{t.seconds, t.microseconds, static_cast<std::uint16_t>(type),
                            static_cast<std::uint16_t>(code), value};
    const InputRecord sync{t.seconds, t.microseconds, EV_SYN, 0, 0};
    std::array<unsigned char, 2 * record_size> block{};
    std::memcpy(block.data(), &event, record_size);
    std::memcpy(block.data() + record_size, &sync, record_size);
    return block;
}

// ---------------------------------------------------------------------------
// Errors and diagnostics

void throw_os_error(int error_number, const std::string& path) {
    std::string message = "[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number);
    if (!path.empty()) message += ": " + quoted(path);
    if (error_number == EACCES) throw PermissionError(message);
    throw OSError(message);
}

int read_to_end(int fd, std::string& text) {
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

Diagnostics Diagnostics::standard() {
    Diagnostics d;
    d.out = [](const std::string& line) {
        std::string text = line + "\n";
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
    };
    d.err = [](const std::string& line) {
        std::string text = line + "\n";
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
    };
    return d;
}

namespace {

// "<kind>: <message>" of the error being handled.
std::string describe_current_error() {
    try {
        throw;
    } catch (const Error& e) {
        return std::string(e.kind()) + ": " + e.what();
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Output files of event devices, closed when the process exits.
using ExitClosing = ReleasedAtExit<int, ::close>;

int open_file(const std::string& path, int flags) {
    for (;;) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno != EINTR) throw_os_error(errno, path);
    }
}

// The whole content of a file whose size is not known beforehand (/proc).
std::string read_whole_file(const std::string& path) {
    const int fd = open_file(path, O_RDONLY);
    std::string text;
    const int error_number = read_to_end(fd, text);
    ::close(fd);
    if (error_number != 0) throw_os_error(error_number, path);
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// EventDevice

EventDevice::EventDevice(std::string path) : path_(std::move(path)) {}

EventDevice::EventDevice(std::string path, int open_file)
    : path_(std::move(path)), input_(open_file), output_(open_file), shared_file_(true) {}

EventDevice::~EventDevice() {
    if (shared_file_) {
        if (input_ >= 0) ::close(input_);
        return;
    }
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0 && ExitClosing::instance().remove(output_)) ::close(output_);
}

int EventDevice::input_file() {
    std::lock_guard guard(open_lock_);
    if (input_ < 0) input_ = open_file(path_, O_RDONLY);
    return input_;
}

int EventDevice::output_file() {
    std::lock_guard guard(open_lock_);
    if (output_ < 0) {
        output_ = open_file(path_, O_WRONLY);
        ExitClosing::instance().add(output_);
    }
    return output_;
}

EventTuple EventDevice::read_event() {
    const int fd = input_file();
    RecordBytes bytes{};
    std::size_t got = 0;
    while (got < record_size) {
        const ssize_t n = ::read(fd, bytes.data() + got, record_size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, path_);
        }
        if (n == 0)
            throw OSError("End of file after " + std::to_string(got) + " of " + std::to_string(record_size) +
                          " bytes of an input event record: " + quoted(path_));
        got += static_cast<std::size_t>(n);
    }
    const InputRecord r = unpack_record(bytes);
    return {static_cast<double>(r.seconds) + static_cast<double>(r.microseconds) / 1000000.0, r.type, r.code, r.value,
            path_};
}

void EventDevice::write_event(int type, int code, int value) { write_event_at(type, code, value, now()); }

void EventDevice::write_event_at(int type, int code, int value, double time) {
    const auto block = pack_event_block(type, code, value, time);
    const int fd = output_file();
    // One write for both records, so no other writer gets between them; the
    // file is unbuffered, so nothing waits to be flushed.
    std::size_t sent = 0;
    while (sent < block.size()) {
        const ssize_t n = ::write(fd, block.data() + sent, block.size() - sent);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, path_);
        }
        sent += static_cast<std::size_t>(n);
    }
}

// ---------------------------------------------------------------------------
// AggregatedEventDevice

AggregatedEventDevice::AggregatedEventDevice(std::vector<std::shared_ptr<EventDevice>> devices,
                                             std::shared_ptr<EventDevice> output, Diagnostics diagnostics)
    : event_queue_(std::make_shared<Queue<EventTuple>>()), devices_(std::move(devices)), output_(std::move(output)) {
    if (devices_.empty()) throw ValueError("An aggregated event device needs at least one device.");
    if (!output_) output_ = devices_.front();
    auto shared_diagnostics = std::make_shared<const Diagnostics>(std::move(diagnostics));
    for (const auto& device : devices_) {
        // Daemon readers: each holds what it uses and runs until its device
        // fails or the process ends.
        std::thread([device, queue = event_queue_, diagnostics = shared_diagnostics] {
            try {
                for (;;) queue->put(device->read_event());
            } catch (const PermissionError&) {
                if (diagnostics->out)
                    diagnostics->out("Permission denied (" + device->path() +
                                     "). You must be sudo to access global events.");
            } catch (...) {
                if (diagnostics->err)
                    diagnostics->err("Exception in the reader thread of " + device->path() + ": " +
                                     describe_current_error());
            }
        }).detach();
    }
}

EventTuple AggregatedEventDevice::read_event() { return event_queue_->get(); }

void AggregatedEventDevice::write_event(int type, int code, int value) { output_->write_event(type, code, value); }

// ---------------------------------------------------------------------------
// Root, uinput

void ensure_root(uid_t effective_uid) {
    if (effective_uid != 0) throw ImportError("You must be root to use this library on linux.");
}

void ensure_root() { ensure_root(::geteuid()); }

IoctlCall system_ioctl() {
    return [](int fd, unsigned long request, unsigned long argument) { return ::ioctl(fd, request, argument); };
}

std::array<unsigned char, uinput_user_dev_size> uinput_setup_record() {
    std::array<unsigned char, uinput_user_dev_size> record{};
    std::memcpy(record.data(), virtual_keyboard_name.data(), virtual_keyboard_name.size());
    const std::uint16_t id[4] = {3 /* BUS_USB */, 1 /* vendor */, 1 /* product */, 1 /* version */};
    std::memcpy(record.data() + 80, id, sizeof id);
    // ff_effects_max and the four absolute-axis tables stay zero.
    return record;
}

int make_uinput(const std::string& uinput_path, const IoctlCall& ioctl) {
    struct stat info{};
    if (::stat(uinput_path.c_str(), &info) != 0) throw OSError("No uinput module found.");
    const int fd = open_file(uinput_path, O_WRONLY);
    try {
        auto request = [&](unsigned long what, unsigned long argument) {
            if (ioctl(fd, what, argument) < 0) throw_os_error(errno, uinput_path);
        };
        request(UI_SET_EVBIT, EV_KEY);
        for (unsigned long code = 0; code <= 255; ++code) request(UI_SET_KEYBIT, code);
        const auto setup = uinput_setup_record();
        ssize_t n;
        do n = ::write(fd, setup.data(), setup.size());
        while (n < 0 && errno == EINTR);
        if (n < 0) throw_os_error(errno, uinput_path);
        if (static_cast<std::size_t>(n) != setup.size())
            throw OSError("Short write of the uinput setup record: " + std::to_string(n) + " bytes");
        request(UI_DEV_CREATE, 0);
    } catch (...) {
        ::close(fd);
        throw;
    }
    return fd;
}

// ---------------------------------------------------------------------------
// Discovery

std::vector<std::string> parse_proc_devices(std::string_view text, std::string_view type_name,
                                            std::string_view event_prefix) {
    // Entries: N: Name="<one or more non-quotes>" <at least one character,
    // as few as possible> H: Handlers=<rest of that line, not empty>.
    constexpr std::string_view name_marker = "N: Name=\"";
    constexpr std::string_view handlers_marker = "H: Handlers=";
    std::vector<std::string> paths;
    std::size_t pos = 0;
    while ((pos = text.find(name_marker, pos)) != std::string_view::npos) {
        const std::size_t name_start = pos + name_marker.size();
        const std::size_t name_end = text.find('"', name_start);
        if (name_end == std::string_view::npos) break;
        if (name_end == name_start) {  // an empty name: no entry starts here
            pos += 1;
            continue;
        }
        // The first handlers line after the name with a non-empty text.
        std::size_t search = name_end + 2;  // at least one character between
        std::size_t handlers_start = std::string_view::npos;
        std::size_t handlers_end = std::string_view::npos;
        while (search <= text.size()) {
            const std::size_t h = text.find(handlers_marker, search);
            if (h == std::string_view::npos) break;
            const std::size_t start = h + handlers_marker.size();
            const std::size_t end = std::min(text.find('\n', start), text.size());
            if (end > start) {
                handlers_start = start;
                handlers_end = end;
                break;
            }
            search = h + 1;
        }
        if (handlers_start == std::string_view::npos) break;  // no later entry can match either
        const std::string_view handlers = text.substr(handlers_start, handlers_end - handlers_start);
        pos = handlers_end;

        // The first "event" followed by digits names the device file.
        std::string digits;
        for (std::size_t at = handlers.find("event"); at != std::string_view::npos;
             at = handlers.find("event", at + 1)) {
            std::size_t d = at + 5;
            while (d < handlers.size() && handlers[d] >= '0' && handlers[d] <= '9') ++d;
            if (d > at + 5) {
                digits = std::string(handlers.substr(at + 5, d - at - 5));
                break;
            }
        }
        if (digits.empty()) continue;
        if (handlers.find(type_name) == std::string_view::npos) continue;
        paths.push_back(std::string(event_prefix) + digits);
    }
    return paths;
}

std::vector<std::shared_ptr<EventDevice>> list_devices_from_proc(std::string_view type_name,
                                                                 const DevicePlaces& places) {
    const std::string text = read_whole_file(places.proc_devices);
    std::vector<std::shared_ptr<EventDevice>> devices;
    for (auto& path : parse_proc_devices(text, type_name, places.event_prefix))
        devices.push_back(std::make_shared<EventDevice>(std::move(path)));
    return devices;
}

std::vector<std::shared_ptr<EventDevice>> list_devices_from_by_id(std::string_view name_suffix, bool by_id,
                                                                  const DevicePlaces& places) {
    const std::string folder = places.input_folder + "/" + (by_id ? "by-id" : "by-path");
    const std::string pattern = "*-event-" + std::string(name_suffix);
    std::vector<std::shared_ptr<EventDevice>> devices;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return devices;
    while (const dirent* entry = ::readdir(dir)) {
        // As a shell pattern: "*" matches no leading dot.
        if (::fnmatch(pattern.c_str(), entry->d_name, FNM_PERIOD) == 0)
            devices.push_back(std::make_shared<EventDevice>(folder + "/" + entry->d_name));
    }
    ::closedir(dir);
    return devices;
}

std::shared_ptr<InputDevice> aggregate_devices(std::string_view type_name, const DevicePlaces& places,
                                               const IoctlCall& ioctl, Diagnostics diagnostics) {
    std::shared_ptr<EventDevice> fake_device;
    try {
        const int control = make_uinput(places.uinput, ioctl);
        fake_device = std::make_shared<EventDevice>(std::string(fake_device_path), control);
    } catch (const OSError&) {
        if (diagnostics.err)
            diagnostics.err(
                "Failed to create a device file using `uinput` module. Sending of events may be limited or "
                "unavailable depending on plugged-in devices.");
    }

    auto devices = list_devices_from_proc(type_name, places);
    if (devices.empty()) devices = list_devices_from_by_id(type_name, true, places);
    if (devices.empty()) devices = list_devices_from_by_id(type_name, false, places);
    if (!devices.empty())
        return std::make_shared<AggregatedEventDevice>(std::move(devices), fake_device, std::move(diagnostics));
    if (fake_device) return fake_device;
    throw AssertionError();
}

}  // namespace keyboard::detail::nix
