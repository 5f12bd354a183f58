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

namespace {
// Keys injected by this thread: the listener tells from it whether anything
// went to the system while it decided an event.
thread_local std::uint64_t injected_here = 0;
}  // namespace

void Library::inject_press(ScanCode code) {
    os_keyboard->press(code);
    ++injected_here;
    std::lock_guard lock(pressed_events_lock);
    system_keys.injected(code, true, false);
}

void Library::inject_release(ScanCode code) {
    // Whether it is a modifier matters only for a key the user holds (and
    // asks for the key names, which sending alone does not need).
    bool user_holds;
    {
        std::lock_guard lock(pressed_events_lock);
        user_holds = system_keys.user_holds(code);
    }
    const bool modifier = user_holds && is_modifier_code(code);
    os_keyboard->release(code);
    ++injected_here;
    std::lock_guard lock(pressed_events_lock);
    system_keys.injected(code, false, modifier);
}

void Library::deliver_for_user(ScanCode code, bool down) {
    if (down)
        os_keyboard->press(code);
    else
        os_keyboard->release(code);
    ++injected_here;
    std::lock_guard lock(pressed_events_lock);
    system_keys.delivered(code, down);
}

std::uint64_t Library::injected_on_this_thread() { return injected_here; }

std::vector<ScanCode> Library::keys_down_in_system() {
    std::lock_guard lock(pressed_events_lock);
    return system_keys.down_in_system();
}

std::vector<ScanCode> Library::logically_pressed_keys() {
    std::lock_guard lock(pressed_events_lock);
    return system_keys.down_by_user();
}

}  // namespace detail

void send(const Key& hotkey, bool do_press, bool do_release) {
    detail::Library& lib = detail::library();
    const ParsedHotkey parsed = detail::parse_mapped_hotkey(hotkey);  // refused before anything is sent
    for (const HotkeyStep& step : parsed) {
        // What this step pressed, for the release when a later key fails.
        std::vector<ScanCode> pressed;
        try {
            if (do_press)
                for (const ScanCodes& key : step) {
                    lib.inject_press(key.front());
                    pressed.push_back(key.front());
                }
            if (do_release)
                for (auto key = step.rbegin(); key != step.rend(); ++key) {
                    lib.inject_release(key->front());
                    std::erase(pressed, key->front());
                }
        } catch (...) {
            // A send that fails part-way leaves nothing down that it pressed.
            for (auto code = pressed.rbegin(); code != pressed.rend(); ++code) {
                try {
                    lib.inject_release(*code);
                } catch (...) {
                }
            }
            throw;
        }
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
    // Refused here, to the caller, rather than on the thread that would wait.
    check_sleep_length(delay);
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
