// The first hook on the Linux backend when the start fails: each error is
// one of the public types, and a fake `dumpkeys` first on PATH that fails,
// hangs or floods fails the first hook in time, leaving no process behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "backends/linux/backend.hpp"
#include "keyboard/backend.hpp"
#include "keyboard/errors.hpp"
#include "keyboard/keyboard.hpp"
#include "nix_test_support.hpp"

namespace {

namespace nix = keyboard::detail::nix;
using nix_test::TempDir;

// A keyboard that never sends anything.
class SilentDevice : public nix::InputDevice {
public:
    nix::EventTuple read_event() override {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    void write_event(int, int, int) override {}
};

// PATH with a folder of its own first, holding the fake program; restored at the end.
class FakeDumpkeys {
public:
    explicit FakeDumpkeys(const std::string& script) {
        const std::string path = dir_ / "dumpkeys";
        std::ofstream(path) << "#!/bin/sh\necho $$ > '" << pid_file() << "'\n" << script << "\n";
        ::chmod(path.c_str(), 0755);
        const char* old = std::getenv("PATH");
        old_path_ = old ? old : "";
        ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
    }
    ~FakeDumpkeys() { ::setenv("PATH", old_path_.c_str(), 1); }

    std::string pid_file() const { return dir_ / "pid"; }
    // The process id of its last run, or 0.
    pid_t last_pid() const {
        long pid = 0;
        std::ifstream(pid_file()) >> pid;
        return static_cast<pid_t>(pid);
    }

private:
    TempDir dir_;
    std::string old_path_;
};

// Loads the library on a Linux backend over `system` and makes the first hook
// on a thread of its own (left behind if it hangs). The error it raised, or
// null after `wait` when it did not return.
struct FirstHook {
    bool returned = false;
    std::exception_ptr error;
};
FirstHook first_hook_on(const nix::LinuxSystem& system, std::chrono::seconds wait = std::chrono::seconds(30)) {
    keyboard::detail::load_with_backend(std::make_shared<nix::LinuxBackend>(system));
    auto done = std::make_shared<std::promise<void>>();
    auto hooked = done->get_future();
    std::thread([done] {
        try {
            keyboard::on_press([](const keyboard::KeyboardEvent&) { return true; });
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    }).detach();
    FirstHook result;
    if (hooked.wait_for(wait) != std::future_status::ready) return result;
    result.returned = true;
    try {
        hooked.get();
    } catch (...) {
        result.error = std::current_exception();
    }
    return result;
}

nix::LinuxSystem silent_system() {
    nix::LinuxSystem system;
    system.effective_uid = [] { return uid_t{0}; };
    system.open_devices = [] { return std::make_shared<SilentDevice>(); };
    system.run_program = [](const std::vector<std::string>& argv) { return nix::run_program(argv); };
    return system;
}

// The error an exception_ptr holds is of type E.
template <class E>
bool holds(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Each error the first hook can meet at the start is caught by its own public type.
TEST(FirstHookOnLinux, EachStartErrorIsCaughtByItsPublicType) {
    TempDir nothing;  // no keyboard, no virtual keyboard, no dumpkeys
    nix_test::write_file(nothing / "devices", "");
    nix::DevicePlaces places;
    places.uinput = nothing / "uinput";
    places.proc_devices = nothing / "devices";
    places.input_folder = nothing / "input";
    places.event_prefix = nothing / "event";
    struct Case {
        const char* what;
        std::function<void(nix::LinuxSystem&)> change;
        std::function<bool(const std::exception_ptr&)> caught;
        std::string path = {};  // PATH during the start, when set
    } cases[] = {
        {"not root", [](nix::LinuxSystem& s) { s.effective_uid = [] { return uid_t{1000}; }; },
         holds<keyboard::ImportError>},
        {"no keyboard and no virtual keyboard",
         [&](nix::LinuxSystem& s) { s.open_devices = [&] { return nix::aggregate_devices("kbd", places); }; },
         holds<keyboard::AssertionError>},
        {"no dumpkeys", [](nix::LinuxSystem&) {}, holds<keyboard::OSError>, nothing.path().string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nix::LinuxSystem system = silent_system();
        c.change(system);
        const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        if (!c.path.empty()) ::setenv("PATH", c.path.c_str(), 1);
        testing::internal::CaptureStderr();
        const FirstHook hook = first_hook_on(system);
        testing::internal::GetCapturedStderr();
        ::setenv("PATH", old_path.c_str(), 1);
        ASSERT_TRUE(hook.returned);
        ASSERT_TRUE(hook.error) << "no error";
        EXPECT_TRUE(c.caught(hook.error));
        EXPECT_TRUE(holds<keyboard::Error>(hook.error));
    }
}

// Whether a process with this id exists, a zombie that nobody reaped included.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

constexpr double limit = 1.0;  // seconds, instead of the 20 of a real start

TEST(FirstHookOnLinux, AFailingHangingOrFloodingDumpkeysFailsTheFirstHookInTimeAndLeavesNoProcess) {
    if (::geteuid() != 0) GTEST_SKIP() << "the Linux backend needs root";
    struct Case {
        const char* script;
        std::function<void(const std::exception_ptr&)> check;  // the error the first hook raised
    } cases[] = {
        // Closes its output and goes on running.
        {"exec >&-\nsleep 600",
         [](const std::exception_ptr& error) {
             try {
                 std::rethrow_exception(error);
             } catch (const keyboard::OSError& e) {
                 EXPECT_STREQ(e.what(),
                              "Command '['dumpkeys', '--keys-only']' did not finish within 1 seconds and was stopped.");
             }
         }},
        // Output, then no end.
        {"echo 'keycode 30 = a'\nsleep 600",
         [](const std::exception_ptr& error) {
             try {
                 std::rethrow_exception(error);
             } catch (const keyboard::OSError& e) {
                 EXPECT_NE(std::string(e.what()).find("did not finish within 1 seconds"), std::string::npos)
                     << e.what();
             }
         }},
        // Output without end.
        {"while :; do echo 'keycode 30 = a A a A a A a A a A a A a A a A a A a A a A'; done",
         [](const std::exception_ptr& error) {
             try {
                 std::rethrow_exception(error);
             } catch (const keyboard::OSError& e) {
                 EXPECT_NE(std::string(e.what()).find("wrote more than"), std::string::npos) << e.what();
             }
         }},
        {"exit 3",
         [](const std::exception_ptr& error) {
             try {
                 std::rethrow_exception(error);
             } catch (const keyboard::CalledProcessError& e) {
                 EXPECT_EQ(e.status(), 3);
                 EXPECT_STREQ(e.what(), "Command '['dumpkeys', '--keys-only']' returned non-zero exit status 3.");
             }
         }},
        {"kill -9 $$",
         [](const std::exception_ptr& error) {
             try {
                 std::rethrow_exception(error);
             } catch (const keyboard::CalledProcessError& e) {
                 EXPECT_EQ(e.status(), -9);
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        FakeDumpkeys fake(c.script);
        nix::LinuxSystem system = silent_system();
        system.run_program = [](const std::vector<std::string>& argv) { return nix::run_program(argv, limit); };
        // A generous wait: the limit is one second.
        const FirstHook hook = first_hook_on(system);
        if (!hook.returned) {
            ADD_FAILURE() << "the first hook hangs";
            ::kill(-fake.last_pid(), SIGKILL);  // what it waits for
            continue;
        }
        if (!hook.error) {
            ADD_FAILURE() << "no error";
            continue;
        }
        const std::exception_ptr& error = hook.error;
        EXPECT_TRUE(holds<keyboard::Error>(error));
        c.check(error);
        // Killed and reaped: not even a zombie is left.
        const pid_t pid = fake.last_pid();
        EXPECT_NE(pid, 0);
        EXPECT_FALSE(process_exists(pid)) << "dumpkeys " << pid << " is still there";
    }
}

}  // namespace
