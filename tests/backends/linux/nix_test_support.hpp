// Helpers of the Linux backend tests: a scratch folder, files of input event
// records, FIFOs, and a catcher for what the device layer prints.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/linux/devices.hpp"

namespace nix_test {

namespace nix = keyboard::detail::nix;

// A fresh folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nixtest.XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        ::chmod(path_.c_str(), 0755);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string record_bytes(long seconds, long microseconds, int type, int code, int value) {
    const nix::InputRecord r{seconds, microseconds, static_cast<std::uint16_t>(type), static_cast<std::uint16_t>(code),
                             value};
    const auto bytes = nix::pack_record(r);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// One key record and the SYN_REPORT that ends its packet, as a keyboard sends them.
inline std::string key_packet(long seconds, int code, int value) {
    return record_bytes(seconds, 0, nix::EV_KEY, code, value) + record_bytes(seconds, 0, nix::EV_SYN, 0, 0);
}

// The path behind a file descriptor of this process.
inline std::string path_of_fd(int fd) {
    std::error_code ignored;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ignored).string();
}

// Answers the event device requests as a kernel would for the devices a test
// names: the physical place text and the keys held now.
struct FakeEvdev {
    std::map<std::string, std::string> phys;                 // by path
    std::map<std::string, std::vector<int>> keys_down;       // by path; absent: no event device
    std::atomic<int> key_state_requests{0};

    nix::IoctlCall ioctl() {
        return [this](int fd, unsigned long request, unsigned long argument) -> int {
            const std::string path = path_of_fd(fd);
            const unsigned number = _IOC_NR(request), type = _IOC_TYPE(request);
            const std::size_t size = _IOC_SIZE(request);
            auto* out = reinterpret_cast<unsigned char*>(argument);
            if (type == 'E' && number == 0x07 && phys.count(path)) {
                std::memset(out, 0, size);
                std::memcpy(out, phys[path].data(), std::min(size - 1, phys[path].size()));
                return 0;
            }
            if (type == 'E' && number == 0x18 && keys_down.count(path)) {
                ++key_state_requests;
                std::memset(out, 0, size);
                for (int code : keys_down[path]) out[code / 8] |= static_cast<unsigned char>(1u << (code % 8));
                return 0;
            }
            errno = ENOTTY;
            return -1;
        };
    }
};

inline void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<nix::InputRecord> records_of(const std::string& bytes) {
    std::vector<nix::InputRecord> records;
    for (std::size_t at = 0; at + nix::record_size <= bytes.size(); at += nix::record_size) {
        nix::RecordBytes raw{};
        std::copy_n(reinterpret_cast<const unsigned char*>(bytes.data()) + at, nix::record_size, raw.begin());
        records.push_back(nix::unpack_record(raw));
    }
    return records;
}

inline void write_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0) throw std::runtime_error("write failed");
        sent += static_cast<std::size_t>(n);
    }
}

// A FIFO whose writing end the test holds: a device reading the FIFO blocks
// until records come, and sees the end of its file when the test closes it.
class Fifo {
public:
    explicit Fifo(std::string path) : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
    }
    // Closed and removed, as a device that goes away.
    ~Fifo() {
        close();
        ::unlink(path_.c_str());
    }
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;

    const std::string& path() const { return path_; }
    // Opens the writing end; waits until a reader has the FIFO open.
    void open_writer() {
        if (writer_ < 0) writer_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        if (writer_ < 0) throw std::runtime_error("cannot open " + path_);
    }
    void send(const std::string& bytes) {
        open_writer();
        write_all(writer_, bytes);
    }
    // Ends the FIFO for its reader; a reader still waiting to open it is
    // let in first, so that it sees the end too.
    void close() {
        if (writer_ < 0) writer_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer_ >= 0) ::close(writer_);
        writer_ = -1;
    }

private:
    std::string path_;
    int writer_ = -1;
};

// Collects the lines the device layer prints, for any thread. Reader
// threads may outlive a test, so they share the lines with it.
class Printed {
public:
    nix::Diagnostics diagnostics() const {
        nix::Diagnostics d;
        d.out = [state = state_](const std::string& line) { state->add(state->out, line); };
        d.err = [state = state_](const std::string& line) { state->add(state->err, line); };
        return d;
    }
    std::vector<std::string> out() const {
        std::lock_guard lock(state_->mutex);
        return state_->out;
    }
    std::vector<std::string> err() const {
        std::lock_guard lock(state_->mutex);
        return state_->err;
    }
    // Waits until standard output (or error) holds `count` lines; the limit
    // only keeps a broken test from hanging.
    bool wait_out(std::size_t count) const { return state_->wait(state_->out, count); }
    bool wait_err(std::size_t count) const { return state_->wait(state_->err, count); }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> out, err;

        void add(std::vector<std::string>& lines, const std::string& line) {
            {
                std::lock_guard lock(mutex);
                lines.push_back(line);
            }
            changed.notify_all();
        }
        bool wait(const std::vector<std::string>& lines, std::size_t count) {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, std::chrono::seconds(60), [&] { return lines.size() >= count; });
        }
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace nix_test
