// Running a program (dumpkeys) and taking its output, within a time limit
// and an output limit, never leaving the child behind.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <sstream>
#include <thread>

#include "backends/linux/backend.hpp"

extern char** environ;

namespace keyboard::detail::nix {

std::string universal_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

namespace {

using Clock = std::chrono::steady_clock;

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { close(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return fd_; }
    void close() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// A started program in a process group of its own. Unless its exit has been
// collected, the group is killed and the program reaped when this ends, on
// every way out.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        if (reaped_) return;
        ::kill(-pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The exit status once the program has ended, or nothing when it still
    // runs at `deadline`.
    std::optional<int> wait_until(Clock::time_point deadline) {
        auto pause = std::chrono::milliseconds(1);
        for (;;) {
            int status = 0;
            const pid_t got = ::waitpid(pid_, &status, WNOHANG);
            if (got == pid_) {
                reaped_ = true;
                return status;
            }
            if (got < 0 && errno != EINTR) {
                const int error = errno;
                reaped_ = error == ECHILD;  // someone else collected it
                throw_os_error(error, "");
            }
            const auto now = Clock::now();
            if (now >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
            pause = std::min(pause * 2, std::chrono::milliseconds(20));
        }
    }

private:
    pid_t pid_;
    bool reaped_ = false;
};

std::string seconds_text(double seconds) {
    std::ostringstream text;
    text << seconds;
    return text.str();
}

}  // namespace

std::string run_program(const std::vector<std::string>& argv, double timeout, std::size_t output_limit) {
    if (argv.empty()) throw ValueError("No program to run.");
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(std::clamp(timeout, 0.0, 1e9)));
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw_os_error(errno, "");
    Descriptor read_end(pipe_ends[0]);
    Descriptor write_end(pipe_ends[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on standard output is not closed on exec; both pipe ends are.
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    // A group of its own, so that a program that hangs goes with all it started.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);

    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    write_end.close();
    if (spawned != 0) throw_os_error(spawned, argv[0]);
    Child child(pid);

    const auto too_slow = [&] {
        return OSError("Command '" + command_text(argv) + "' did not finish within " + seconds_text(timeout) +
                       " seconds and was stopped.");
    };

    // Output until the end of the pipe; then the exit, by the same deadline.
    std::string output;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) throw too_slow();
        pollfd wait{read_end.get(), POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (ready <= 0) continue;  // interrupted, or the deadline, which is checked above
        char buffer[8192];
        const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the end, or a failed read: the status tells what became of the program
        if (output.size() + static_cast<std::size_t>(n) > output_limit)
            throw OSError("Command '" + command_text(argv) + "' wrote more than " + std::to_string(output_limit) +
                          " bytes and was stopped.");
        output.append(buffer, static_cast<std::size_t>(n));
    }
    read_end.close();

    const std::optional<int> status = child.wait_until(deadline);
    if (!status) throw too_slow();
    if (WIFEXITED(*status) && WEXITSTATUS(*status) != 0) throw CalledProcessError(argv, WEXITSTATUS(*status));
    if (WIFSIGNALED(*status)) throw CalledProcessError(argv, -WTERMSIG(*status));
    return universal_newlines(output);
}

}  // namespace keyboard::detail::nix
