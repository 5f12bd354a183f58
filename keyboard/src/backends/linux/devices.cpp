#include "backends/linux/devices.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "keyboard/keyboard_event.hpp"
#include "core/released_at_exit.hpp"

// The kernel's own definitions come last: their macros take the names of this
// layer's constants (EV_KEY, SYN_REPORT, ...) and of the library's (KEY_DOWN,
// KEY_UP), so from there on those names are the kernel's. This layer's
// numbers are kept here first, to be checked against them.
namespace keyboard::detail::nix::declared {
constexpr int ev_syn = EV_SYN;
constexpr int ev_key = EV_KEY;
constexpr int syn_report = SYN_REPORT;
constexpr int syn_dropped = SYN_DROPPED;
constexpr int key_max = highest_key_code;
}  // namespace keyboard::detail::nix::declared

#include <linux/input.h>
#include <linux/uinput.h>

namespace keyboard::detail::nix {

static_assert(declared::ev_syn == EV_SYN && declared::ev_key == EV_KEY);
static_assert(declared::syn_report == SYN_REPORT && declared::syn_dropped == SYN_DROPPED);
static_assert(declared::key_max == KEY_MAX);
static_assert(record_size == sizeof(input_event), "the size of the kernel's input_event");
static_assert(uinput_user_dev_size == sizeof(uinput_user_dev), "the size of the kernel's uinput_user_dev");

const unsigned long ui_set_evbit = UI_SET_EVBIT;
const unsigned long ui_set_keybit = UI_SET_KEYBIT;
const unsigned long ui_set_phys = UI_SET_PHYS;
const unsigned long ui_dev_create = UI_DEV_CREATE;

// ---------------------------------------------------------------------------
// Records, laid out as the kernel's struct input_event

namespace {
void pack_into(unsigned char* bytes, const InputRecord& record) {
    input_event event{};
    event.input_event_sec = record.seconds;
    event.input_event_usec = record.microseconds;
    event.type = record.type;
    event.code = record.code;
    event.value = record.value;
    std::memcpy(bytes, &event, sizeof event);
}

InputRecord unpack_from(const unsigned char* bytes) {
    input_event event{};
    std::memcpy(&event, bytes, sizeof event);
    return {static_cast<long>(event.input_event_sec), static_cast<long>(event.input_event_usec), event.type,
            event.code, event.value};
}
}  // namespace

RecordBytes pack_record(const InputRecord& record) {
    RecordBytes bytes{};
    pack_into(bytes.data(), record);
    return bytes;
}

InputRecord unpack_record(const RecordBytes& bytes) { return unpack_from(bytes.data()); }

SplitTime split_time(double time) {
    const double whole = std::floor(time);
    const double fraction = time - whole;
    return {static_cast<long>(whole), static_cast<long>(std::trunc(fraction * 1000000.0))};
}

std::array<unsigned char, 2 * record_size> pack_event_block(int type, int code, int value, double time,
                                                            std::int32_t sync_value) {
    auto fits16 = [](int n) { return n >= 0 && n <= 0xFFFF; };
    if (!fits16(type) || !fits16(code))
        throw ValueError("An input event's type and code must lie in 0-65535, not " + std::to_string(type) + " and " +
                         std::to_string(code) + ".");
    const SplitTime t = split_time(time);
    const InputRecord event{t.seconds, t.microseconds, static_cast<std::uint16_t>(type),
                            static_cast<std::uint16_t>(code), value};
    const InputRecord sync{t.seconds, t.microseconds, EV_SYN, SYN_REPORT, sync_value};
    std::array<unsigned char, 2 * record_size> block{};
    pack_into(block.data(), event);
    pack_into(block.data() + record_size, sync);
    return block;
}

std::int32_t own_packet_mark() noexcept {
    // Process ids stay below 2^22; the tag fills the bits above.
    static const std::int32_t mark = static_cast<std::int32_t>(0x4B000000u | (static_cast<std::uint32_t>(::getpid()) & 0x00FFFFFFu));
    return mark;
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
// Device requests

IoctlCall system_ioctl() {
    return [](int fd, unsigned long request, unsigned long argument) { return ::ioctl(fd, request, argument); };
}

namespace {
constexpr std::size_t key_bytes = (highest_key_code + 1 + 7) / 8;

std::vector<bool> bits_of(const unsigned char* bytes, std::size_t count) {
    std::vector<bool> flags(highest_key_code + 1, false);
    for (std::size_t code = 0; code < flags.size() && code / 8 < count; ++code)
        flags[code] = (bytes[code / 8] >> (code % 8)) & 1;
    return flags;
}
}  // namespace

std::optional<std::vector<bool>> query_key_state(int fd, const IoctlCall& ioctl) {
    unsigned char bytes[key_bytes] = {};
    if (ioctl(fd, EVIOCGKEY(key_bytes), reinterpret_cast<unsigned long>(bytes)) < 0) return std::nullopt;
    return bits_of(bytes, key_bytes);
}

std::string query_phys(int fd, const IoctlCall& ioctl) {
    char text[256] = {};
    if (ioctl(fd, EVIOCGPHYS(sizeof text - 1), reinterpret_cast<unsigned long>(text)) < 0) return {};
    return std::string(text, ::strnlen(text, sizeof text - 1));
}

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
    if (input_ < 0) input_ = open_file(path_, O_RDONLY | O_NONBLOCK);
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

void EventDevice::close_input() {
    std::lock_guard guard(open_lock_);
    if (shared_file_ || input_ < 0) return;
    ::close(input_);
    input_ = -1;
}

void EventDevice::prepare_reading() {
    if (shared_file_) throw OSError(only_virtual_keyboard_message);
    input_file();
}

namespace {
// Waits until the file has something to read, or is at its end.
void wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}
}  // namespace

EventTuple EventDevice::read_event() {
    const int fd = input_file();
    RecordBytes bytes{};
    std::size_t got = 0;
    while (got < record_size) {
        // A FIFO without a writer yet reads as ended: wait for it first.
        wait_readable(fd);
        const ssize_t n = ::read(fd, bytes.data() + got, record_size - got);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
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

void EventDevice::check_key_is_known(int fd, int code) {
    // The virtual output keyboard has every key code; a keyboard written to
    // in its place may lack some, and the kernel drops those without a word.
    if (shared_file_) return;
    std::optional<std::vector<bool>> keys;
    {
        std::lock_guard guard(open_lock_);
        if (!output_keys_) {
            unsigned char bytes[key_bytes] = {};
            if (::ioctl(fd, EVIOCGBIT(EV_KEY, key_bytes), bytes) >= 0)
                output_keys_ = bits_of(bytes, key_bytes);
            else
                output_keys_ = std::optional<std::vector<bool>>();  // no event device: nothing to ask
        }
        keys = *output_keys_;
    }
    if (keys && (code < 0 || code > highest_key_code || !(*keys)[static_cast<std::size_t>(code)]))
        throw OSError("Key code " + std::to_string(code) + " is not a key of " + quoted(path_) +
                      ", which the keys are sent through; the kernel would drop it.");
}

void EventDevice::write_event_at(int type, int code, int value, double time) {
    // Written to a keyboard's own event device, the packet comes back to this
    // process's reader of it: the mark tells it apart. The virtual keyboard
    // is never read by this process and its packets stay as a keyboard's.
    const auto block = pack_event_block(type, code, value, time, shared_file_ ? 0 : own_packet_mark());
    const int fd = output_file();
    if (type == EV_KEY) check_key_is_known(fd, code);
    // One write for both records, so no other writer gets between them; the
    // file is unbuffered, so nothing waits to be flushed. Any refusal (EIO,
    // EAGAIN, ...) is the caller's to know: the key did not go out.
    std::size_t sent = 0;
    while (sent < block.size()) {
        const ssize_t n = ::write(fd, block.data() + sent, block.size() - sent);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, path_);
        }
        if (n == 0) throw OSError("Nothing of an input event record was written: " + quoted(path_));
        sent += static_cast<std::size_t>(n);
    }
}

// ---------------------------------------------------------------------------
// AggregatedEventDevice

// One device being read: the bytes of a record cut short, the records of
// the packet under way, the keys it reported down, and the keys down on it
// that this process pressed itself (its own packets said so).
struct AggregatedEventDevice::Source {
    std::shared_ptr<EventDevice> device;
    int fd = -1;
    std::string partial;
    std::vector<InputRecord> packet;
    std::set<int> held;
    std::set<int> own_held;
};

namespace {
ReadingOptions options_with(Diagnostics diagnostics) {
    ReadingOptions options;
    options.diagnostics = std::move(diagnostics);
    return options;
}
}  // namespace

AggregatedEventDevice::AggregatedEventDevice(std::vector<std::shared_ptr<EventDevice>> devices,
                                             std::shared_ptr<EventDevice> output, Diagnostics diagnostics)
    : AggregatedEventDevice(std::move(devices), std::move(output), options_with(std::move(diagnostics))) {}

AggregatedEventDevice::AggregatedEventDevice(std::vector<std::shared_ptr<EventDevice>> devices,
                                             std::shared_ptr<EventDevice> output, ReadingOptions options)
    : devices_(std::move(devices)), output_(std::move(output)), options_(std::move(options)) {
    if (devices_.empty()) throw ValueError("An aggregated event device needs at least one device.");
    if (!output_) output_ = devices_.front();
}

AggregatedEventDevice::~AggregatedEventDevice() {
    if (watch_ >= 0) ::close(watch_);
}

bool AggregatedEventDevice::open_source(const std::shared_ptr<EventDevice>& device, std::exception_ptr* failure) {
    int fd = -1;
    try {
        if (device->is_control_file()) throw OSError(only_virtual_keyboard_message);
        fd = device->input_file();
    } catch (const PermissionError&) {
        if (failure && !*failure) *failure = std::current_exception();
        if (reported_paths_.insert(device->path()).second && options_.diagnostics.out)
            options_.diagnostics.out("Permission denied (" + device->path() +
                                     "). You must be sudo to access global events.");
        return false;
    } catch (const Error&) {
        if (failure && !*failure) *failure = std::current_exception();
        if (reported_paths_.insert(device->path()).second && options_.diagnostics.err)
            options_.diagnostics.err("Cannot read " + device->path() + ": " + describe_current_error());
        return false;
    }
    if (!options_.own_phys.empty() && query_phys(fd, options_.ioctl) == options_.own_phys) {
        // The virtual output keyboard of this process: what it gives are the
        // keys this process sent.
        device->close_input();
        own_paths_.insert(device->path());
        return false;
    }
    reported_paths_.erase(device->path());
    auto source = std::make_unique<Source>();
    source->device = device;
    source->fd = fd;
    sources_.push_back(std::move(source));
    return true;
}

void AggregatedEventDevice::prepare_reading() {
    if (prepared_) return;
    std::exception_ptr failure;
    for (const auto& device : devices_) open_source(device, &failure);
    if (sources_.empty()) {
        if (failure) std::rethrow_exception(failure);
        throw OSError(only_virtual_keyboard_message);
    }
    if (!options_.watch_folder.empty() && options_.discover) {
        watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch_ >= 0 &&
            ::inotify_add_watch(watch_, options_.watch_folder.c_str(), IN_CREATE | IN_ATTRIB | IN_MOVED_TO) < 0) {
            ::close(watch_);
            watch_ = -1;
        }
        // Something may have come between the listing and the watch.
        rediscover();
    }
    prepared_ = true;
}

std::vector<std::string> AggregatedEventDevice::reading_paths() const {
    std::vector<std::string> paths;
    for (const auto& source : sources_) paths.push_back(source->device->path());
    return paths;
}

EventTuple AggregatedEventDevice::read_event() {
    if (!prepared_) {
        // A device that cannot be read says so, as a reader that ends would.
        try {
            prepare_reading();
        } catch (const Error&) {
            prepared_ = true;
        }
    }
    while (ready_.empty()) wait_and_read(-1);
    EventTuple next = std::move(ready_.front());
    ready_.pop_front();
    // At the end of each packet, take what the devices hold by now: the
    // kernel keeps only a few dozen records per reader and drops the rest,
    // while the events already taken can wait here as long as they need.
    if (next.type == EV_SYN && next.code == SYN_REPORT && !ready_.empty()) wait_and_read(0);
    return next;
}

void AggregatedEventDevice::write_event(int type, int code, int value) { output_->write_event(type, code, value); }

void AggregatedEventDevice::wait_and_read(int timeout_ms) {
    std::vector<pollfd> waits;
    for (const auto& source : sources_) waits.push_back({source->fd, POLLIN, 0});
    if (watch_ >= 0) waits.push_back({watch_, POLLIN, 0});
    // With nothing left to read and nothing to watch, this waits for ever.
    if (::poll(waits.data(), waits.size(), timeout_ms) <= 0) return;  // EINTR: ask again

    // The sources in the order they were polled; a source that goes away
    // leaves the list while it is walked, so they are found by file.
    for (const pollfd& wait : waits) {
        if (wait.fd == watch_) continue;
        if (wait.revents == 0) continue;
        const auto it = std::find_if(sources_.begin(), sources_.end(),
                                     [&](const std::unique_ptr<Source>& s) { return s->fd == wait.fd; });
        if (it == sources_.end()) continue;
        if (!read_source(**it)) {
            const auto gone = std::find_if(sources_.begin(), sources_.end(),
                                           [&](const std::unique_ptr<Source>& s) { return s->fd == wait.fd; });
            (*gone)->device->close_input();
            sources_.erase(gone);
        }
    }
    if (watch_ >= 0 && waits.back().revents != 0) {
        char buffer[4096];
        while (::read(watch_, buffer, sizeof buffer) > 0) {
        }
        rediscover();
    }
}

bool AggregatedEventDevice::read_source(Source& source) {
    // Many records per call: a burst of keys is taken in few reads, before
    // the kernel's buffer for this reader runs full.
    constexpr std::size_t batch = 64;
    unsigned char buffer[batch * record_size];
    std::size_t have = source.partial.size();
    std::memcpy(buffer, source.partial.data(), have);
    ssize_t n;
    do n = ::read(source.fd, buffer + have, sizeof buffer - have);
    while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) {
        const int error_number = n < 0 ? errno : 0;
        // ENODEV: the keyboard was unplugged; anything else is worth a line.
        if (error_number != ENODEV && options_.diagnostics.err) {
            const std::string why =
                error_number ? std::string("[Errno ") + std::to_string(error_number) + "] " +
                                   std::strerror(error_number)
                             : "End of file after " + std::to_string(have) + " of " + std::to_string(record_size) +
                                   " bytes of an input event record";
            options_.diagnostics.err("Exception in the reader of " + source.device->path() + ": OSError: " + why +
                                     ": " + quoted(source.device->path()));
        }
        release_held(source);
        return false;
    }
    have += static_cast<std::size_t>(n);
    const std::size_t count = have / record_size;
    std::vector<InputRecord> records(count);
    for (std::size_t i = 0; i < count; ++i) records[i] = unpack_from(buffer + i * record_size);
    source.partial.assign(reinterpret_cast<const char*>(buffer) + count * record_size, have - count * record_size);
    take_records(source, records.data(), count);
    return true;
}

void AggregatedEventDevice::take_records(Source& source, const InputRecord* records, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const InputRecord& r = records[i];
        if (r.type == EV_SYN && r.code == SYN_DROPPED) {
            // The kernel threw records away. The packet under way and what
            // this read gave after the mark are already in the device's state
            // (reading it also clears the key records still queued), so they
            // are dropped, and the state tells what changed.
            source.packet.clear();
            source.partial.clear();
            resync(source);
            return;
        }
        source.packet.push_back(r);
        if (r.type == EV_SYN && r.code == SYN_REPORT) {
            if (r.value == own_packet_mark())
                take_own(source, source.packet);
            else
                deliver(source, source.packet);
            source.packet.clear();
        }
    }
}

void AggregatedEventDevice::take_own(Source& source, const std::vector<InputRecord>& packet) {
    // The kernel passed these records on, so each changed the key's state
    // (or is a repeat). The kernel marks no record of its own with this
    // value; a key record of the user's that came between this process's
    // key record and its mark would be taken for this process's own.
    std::vector<InputRecord> released_from_user;
    for (const InputRecord& r : packet) {
        if (r.type != EV_KEY) continue;
        if (r.value == 0) {
            source.own_held.erase(r.code);
            if (source.held.count(r.code)) released_from_user.push_back(r);
        } else if (r.value == 1) {
            source.own_held.insert(r.code);
        }
    }
    if (released_from_user.empty()) return;
    released_from_user.push_back(packet.back());
    released_from_user.back().value = 0;
    deliver(source, released_from_user);
}

void AggregatedEventDevice::deliver(Source& source, const std::vector<InputRecord>& packet) {
    // The kernel repeats the last key that went down, also when this process
    // pressed it: such a repeat is this process's own, and a packet of
    // nothing else is not handed out at all.
    auto own_repeat = [&](const InputRecord& r) {
        return r.type == EV_KEY && r.value == 2 && !source.held.count(r.code) && source.own_held.count(r.code);
    };
    if (std::any_of(packet.begin(), packet.end(), own_repeat) &&
        std::all_of(packet.begin(), packet.end(),
                    [&](const InputRecord& r) { return r.type != EV_KEY || own_repeat(r); }))
        return;
    for (const InputRecord& r : packet) {
        if (r.type == EV_KEY) {
            if (own_repeat(r)) continue;
            if (r.value == 0) {
                source.held.erase(r.code);
            } else {
                source.held.insert(r.code);
            }
            // Whoever sent it last, the key is now as this record says.
            source.own_held.erase(r.code);
        }
        ready_.push_back({static_cast<double>(r.seconds) + static_cast<double>(r.microseconds) / 1000000.0, r.type,
                          r.code, r.value, source.device->path()});
    }
}

namespace {
std::vector<InputRecord> key_packet(const std::vector<std::pair<int, int>>& keys) {
    const SplitTime t = split_time(now());
    std::vector<InputRecord> packet;
    for (const auto& [code, value] : keys)
        packet.push_back({t.seconds, t.microseconds, EV_KEY, static_cast<std::uint16_t>(code), value});
    packet.push_back({t.seconds, t.microseconds, EV_SYN, SYN_REPORT, 0});
    return packet;
}
}  // namespace

void AggregatedEventDevice::resync(Source& source) {
    const auto state = query_key_state(source.fd, options_.ioctl);
    std::vector<std::pair<int, int>> changes;
    // Keys that came up first, then keys that went down; a device whose
    // state cannot be asked counts as having every key up.
    for (int code : source.held)
        if (!state || !(*state)[static_cast<std::size_t>(code)]) changes.emplace_back(code, 0);
    std::erase_if(source.own_held, [&](int code) { return !state || !(*state)[static_cast<std::size_t>(code)]; });
    // A key this process holds down there is its own, not the user's.
    if (state)
        for (int code = 0; code <= highest_key_code; ++code)
            if ((*state)[static_cast<std::size_t>(code)] && !source.held.count(code) && !source.own_held.count(code))
                changes.emplace_back(code, 1);
    if (!changes.empty()) deliver(source, key_packet(changes));
}

void AggregatedEventDevice::release_held(Source& source) {
    source.own_held.clear();
    std::vector<std::pair<int, int>> ups;
    for (int code : source.held) ups.emplace_back(code, 0);
    if (!ups.empty()) deliver(source, key_packet(ups));
}

void AggregatedEventDevice::rediscover() {
    if (!options_.discover) return;
    std::vector<std::string> paths;
    try {
        paths = options_.discover();
    } catch (const Error&) {
        return;  // the list could not be read now; the next change asks again
    }
    for (const std::string& path : paths) {
        if (own_paths_.count(path)) continue;
        const bool reading = std::any_of(sources_.begin(), sources_.end(),
                                         [&](const std::unique_ptr<Source>& s) { return s->device->path() == path; });
        if (!reading) open_source(std::make_shared<EventDevice>(path), nullptr);
    }
}

// ---------------------------------------------------------------------------
// Root, uinput

void ensure_root(uid_t effective_uid) {
    if (effective_uid != 0) throw ImportError("You must be root to use this library on linux.");
}

void ensure_root() { ensure_root(::geteuid()); }

std::array<unsigned char, uinput_user_dev_size> uinput_setup_record() {
    uinput_user_dev setup{};
    std::memcpy(setup.name, virtual_keyboard_name.data(), std::min(virtual_keyboard_name.size(), sizeof setup.name - 1));
    setup.id.bustype = BUS_USB;
    setup.id.vendor = 1;
    setup.id.product = 1;
    setup.id.version = 1;
    // ff_effects_max and the four absolute-axis tables stay zero.
    std::array<unsigned char, uinput_user_dev_size> record{};
    std::memcpy(record.data(), &setup, sizeof setup);
    return record;
}

const char* const no_keyboard_and_no_uinput_message =
    "No keyboard to read and no virtual keyboard to send keys through: no device in /proc/bus/input/devices "
    "has the kbd handler, /dev/input/by-id and /dev/input/by-path hold no *-event-kbd link, and /dev/uinput "
    "cannot be used (load the uinput module with 'modprobe uinput', or plug in a keyboard).";
const char* const only_virtual_keyboard_message =
    "No keyboard to read key events from: no device in /proc/bus/input/devices has the kbd handler and "
    "/dev/input/by-id and /dev/input/by-path hold no *-event-kbd link; keys can be sent through the virtual "
    "keyboard, but none can be heard.";

std::string new_virtual_keyboard_phys() {
    static std::atomic<unsigned> made{0};
    return "keyboard-library/" + std::to_string(::getpid()) + "/" + std::to_string(made.fetch_add(1));
}

int make_uinput(const std::string& uinput_path, const IoctlCall& ioctl, const std::string& phys) {
    struct stat info{};
    if (::stat(uinput_path.c_str(), &info) != 0) throw OSError("No uinput module found.");
    const int fd = open_file(uinput_path, O_WRONLY);
    try {
        auto request = [&](unsigned long what, unsigned long argument) {
            if (ioctl(fd, what, argument) < 0) throw_os_error(errno, uinput_path);
        };
        request(UI_SET_EVBIT, EV_KEY);
        for (unsigned long code = 0; code <= static_cast<unsigned long>(highest_key_code); ++code)
            request(UI_SET_KEYBIT, code);
        if (!phys.empty()) request(UI_SET_PHYS, reinterpret_cast<unsigned long>(phys.c_str()));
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
    const std::string phys = new_virtual_keyboard_phys();
    try {
        const int control = make_uinput(places.uinput, ioctl, phys);
        fake_device = std::make_shared<EventDevice>(std::string(fake_device_path), control);
    } catch (const OSError&) {
        if (diagnostics.err)
            diagnostics.err(
                "Failed to create a device file using `uinput` module. Sending of events may be limited or "
                "unavailable depending on plugged-in devices.");
    }

    // The sources in order; the first that gives any device is used alone,
    // also to find keyboards that come later.
    const std::string type(type_name);
    using Source = std::function<std::vector<std::shared_ptr<EventDevice>>()>;
    const Source sources[] = {
        [type, places] { return list_devices_from_proc(type, places); },
        [type, places] { return list_devices_from_by_id(type, true, places); },
        [type, places] { return list_devices_from_by_id(type, false, places); },
    };
    for (const Source& source : sources) {
        auto devices = source();
        if (devices.empty()) continue;
        ReadingOptions options;
        options.diagnostics = std::move(diagnostics);
        options.ioctl = ioctl;
        if (fake_device) options.own_phys = phys;
        options.watch_folder = places.input_folder;
        options.discover = [source] {
            std::vector<std::string> paths;
            for (const auto& device : source()) paths.push_back(device->path());
            return paths;
        };
        return std::make_shared<AggregatedEventDevice>(std::move(devices), fake_device, std::move(options));
    }
    if (fake_device) return fake_device;
    throw AssertionError(no_keyboard_and_no_uinput_message);
}

}  // namespace keyboard::detail::nix
