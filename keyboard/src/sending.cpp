// Sending keys through the backend, and delayed calls.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "keyboard/deadline.hpp"
#include "library.hpp"

namespace keyboard {

void send(const Key& hotkey, bool do_press, bool do_release) {
    detail::Library& lib = detail::library();
    detail::Replaying replaying(lib.listener);
    const ParsedHotkey parsed = parse_hotkey(hotkey);
    // A key without any scan code (a sided modifier with neither side mapped)
    // would silently change what the hotkey means: refuse before sending.
    for (const HotkeyStep& step : parsed)
        for (const ScanCodes& key : step)
            if (key.empty()) throw ValueError("Key " + hotkey.repr() + " holds a key that is not mapped to any known key.");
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

// Set on the thread of a delayed call that the exit waits for.
thread_local bool this_thread_is_pending_call = false;

PendingCalls& pending() {
    static PendingCalls* calls = [] {
        auto* p = new PendingCalls;
        std::atexit([] {
            // A delayed call that ends the process itself is not waited for:
            // it cannot finish before the exit does.
            const int own = this_thread_is_pending_call ? 1 : 0;
            PendingCalls& calls = pending();
            std::unique_lock lock(calls.mutex);
            calls.done.wait(lock, [&] { return calls.count <= own; });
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
            this_thread_is_pending_call = !daemon;
            try {
                sleep_for_seconds(delay);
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
