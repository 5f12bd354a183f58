// Sending keys through the backend, and delayed calls.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "library.hpp"

namespace keyboard {

void send(const Key& hotkey, bool do_press, bool do_release) {
    detail::Library& lib = detail::library();
    detail::Replaying replaying(lib.listener);
    const ParsedHotkey parsed = detail::parse_mapped_hotkey(hotkey);  // refused before anything is sent
    Backend& backend = *lib.os_keyboard;
    for (const HotkeyStep& step : parsed) {
        if (do_press)
            for (const ScanCodes& key : step) backend.press(key.front());
        if (do_release)
            for (auto key = step.rbegin(); key != step.rend(); ++key) backend.release(key->front());
    }
}

void press(const Key& hotkey) { send(hotkey, true, false); }
void release(const Key& hotkey) { send(hotkey, false, true); }

namespace detail {

namespace {

// Delayed calls requested from threads that are not daemon threads keep the
// process alive until they have run: normal exit waits for them.
struct PendingCalls {
    std::mutex mutex;
    std::condition_variable done;
    int count = 0;
};

PendingCalls& pending() {
    static PendingCalls* calls = [] {
        auto* p = new PendingCalls;
        std::atexit([] {
            PendingCalls& calls = pending();
            std::unique_lock lock(calls.mutex);
            calls.done.wait(lock, [&] { return calls.count == 0; });
        });
        return p;
    }();
    return *calls;
}

}  // namespace

void start_thread_later(std::function<void()> body, double delay) {
    const bool daemon = this_thread_is_daemon;
    PendingCalls& calls = pending();
    auto finished = [&calls, daemon] {
        if (daemon) return;
        {
            std::lock_guard lock(calls.mutex);
            --calls.count;
        }
        calls.done.notify_all();
    };
    if (!daemon) {
        std::lock_guard lock(calls.mutex);
        ++calls.count;
    }
    try {
        std::thread([body = std::move(body), delay, daemon, finished] {
            this_thread_is_daemon = daemon;
            try {
                // A NaN would pass the sign test and sleep not at all.
                if (delay != delay) throw ValueError("Invalid value NaN (not a number)");
                if (delay < 0) throw ValueError("sleep length must be non-negative");
                std::this_thread::sleep_for(std::chrono::duration<double>(delay));
                body();
            } catch (...) {
                report_error("Exception in delayed call", std::current_exception());
            }
            finished();
        }).detach();
    } catch (...) {
        finished();  // no thread: nothing for the exit to wait for
        throw;
    }
}

std::size_t pending_delayed_calls() {
    PendingCalls& calls = pending();
    std::lock_guard lock(calls.mutex);
    return static_cast<std::size_t>(calls.count);
}

}  // namespace detail
}  // namespace keyboard
