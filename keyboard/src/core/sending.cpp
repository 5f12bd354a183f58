// Sending keys through the backend, and delayed calls.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "keyboard/deadline.hpp"
#include "core/library.hpp"

namespace keyboard {

namespace detail {

// The backends never report the keys this process injects through them, so
// the library keeps its own account of what it changed.
std::vector<ScanCode> InjectedKeys::down_in_system(const PressedKeys& held) const {
    std::vector<ScanCode> down;
    for (ScanCode code : held.codes()) {
        auto at = keys_.find(code);
        if (at == keys_.end() || at->second) down.push_back(code);
    }
    for (const auto& [code, is_down] : keys_)
        if (is_down && !held.contains(code)) down.push_back(code);
    std::sort(down.begin(), down.end());
    return down;
}

void Library::inject_press(ScanCode code) {
    os_keyboard->press(code);
    std::lock_guard lock(pressed_events_lock);
    injected_keys.set(code, true);
}

void Library::inject_release(ScanCode code) {
    os_keyboard->release(code);
    std::lock_guard lock(pressed_events_lock);
    injected_keys.set(code, false);
}

std::vector<ScanCode> Library::keys_down_in_system() {
    std::lock_guard lock(pressed_events_lock);
    return injected_keys.down_in_system(pressed_events.keys());
}

}  // namespace detail

void send(const Key& hotkey, bool do_press, bool do_release) {
    detail::Library& lib = detail::library();
    const ParsedHotkey parsed = detail::parse_mapped_hotkey(hotkey);  // refused before anything is sent
    for (const HotkeyStep& step : parsed) {
        if (do_press)
            for (const ScanCodes& key : step) lib.inject_press(key.front());
        if (do_release)
            for (auto key = step.rbegin(); key != step.rend(); ++key) lib.inject_release(key->front());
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
