// The library at the ends of a process's life: a program that ends while key
// events flow, run many times as a child process.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

extern char** environ;

namespace {

struct Outcome {
    bool finished = false;  // false: killed after the time-out
    int status = 0;
};

// Runs the child with one argument; waits at most `limit` for it to end.
Outcome run_child(const std::string& mode, std::chrono::seconds limit) {
    std::string program = EXIT_CHILD;
    char* argv[] = {program.data(), const_cast<char*>(mode.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
        ADD_FAILURE() << "cannot start " << program;
        return {};
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return {true, status};
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return {false, status};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string describe(const Outcome& outcome) {
    if (!outcome.finished) return "did not end (killed after the time-out)";
    if (WIFSIGNALED(outcome.status)) return "ended by signal " + std::to_string(WTERMSIG(outcome.status));
    return "exit status " + std::to_string(WEXITSTATUS(outcome.status));
}

class EndingWhileEventsFlow : public ::testing::TestWithParam<const char*> {};

// Each run ends with status 0: no crash while the library's threads go on
// naming keys during the exit, and no exit that waits for itself.
TEST_P(EndingWhileEventsFlow, EveryRunEndsCleanly) {
    constexpr int runs = 40;
    int clean = 0;
    for (int i = 0; i < runs; ++i) {
        const Outcome outcome = run_child(GetParam(), std::chrono::seconds(60));
        const bool ok = outcome.finished && WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0;
        if (ok) {
            ++clean;
        } else {
            ADD_FAILURE() << "run " << i + 1 << ": " << describe(outcome);
            if (!outcome.finished) break;  // one hang is enough
        }
    }
    EXPECT_EQ(clean, runs);
}

INSTANTIATE_TEST_SUITE_P(Modes, EndingWhileEventsFlow, ::testing::Values("return", "delayed-exit", "hotkey-exit"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::erase(name, '-');
                             return name;
                         });

}  // namespace
