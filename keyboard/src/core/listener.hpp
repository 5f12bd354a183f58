// The process-wide keyboard listener: decides on the listening thread which
// key events reach the system and when (hooks, key hooks, blocking hotkeys,
// the modifiers kept back for them and the events they hold, all against one
// record of what the system holds), and hands every event it lets reach the
// processing thread over with the keys that were held when it happened.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/cow.hpp"
#include "core/generic.hpp"
#include "core/held_keys.hpp"
#include "keyboard/backend.hpp"
#include "keyboard/keyboard.hpp"
#include "core/scan_codes.hpp"
#include "core/system_keys.hpp"
#include "core/withheld.hpp"

namespace keyboard::detail {

// Per modifier scan code, how many registered hotkey combinations hold it.
class ModifierCounts {
public:
    int get(ScanCode code) const {
        std::lock_guard lock(mutex_);
        auto at = counts_.find(code);
        return at == counts_.end() ? 0 : at->second;
    }
    void add(ScanCode code, int delta) {
        std::lock_guard lock(mutex_);
        counts_[code] += delta;
    }
    std::unordered_map<ScanCode, int> copy() const {
        std::lock_guard lock(mutex_);
        return counts_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        counts_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<ScanCode, int> counts_;
};

// What the listener asks of the state that owns it (the library): the
// backend it listens on, which codes are modifiers, and the multi-step hotkey
// engine. The listener never sees that state itself, so the event path runs
// one way, from the backend's callback through the listener to the handlers.
class ListenerHost {
public:
    virtual Backend& backend() = 0;
    // Whether the scan code is one of a modifier key.
    virtual bool is_modifier_code(ScanCode code) = 0;
    // Injects one of the user's key events that the listener kept back (or
    // a modifier the user holds and the system lacks), marked as this
    // process's own, and notes that it reached the system.
    virtual void deliver_for_user(ScanCode code, bool down) = 0;
    // How many keys this thread has injected so far.
    virtual std::uint64_t injected_on_this_thread() = 0;

    // The multi-step hotkey engine, as the listener meets it: judges the
    // event (with the keys held as it left them) against every armed
    // multi-step hotkey of one kind (suppressing
    // ones on the listening thread, the others on the processing thread,
    // each in event order); a miss sends the hotkey back to its first step
    // and lets go what it holds.
    virtual void judge_misses(const KeyboardEvent& event, const PressedKeys& pressed, bool suppress) = 0;

protected:
    ~ListenerHost() = default;
};

// What a suppressing handler of a multi-step (or release-triggered) hotkey
// makes of an event: none of its business, let it pass, it fired and takes
// the event, or it keeps the event back for now (with itself as holder).
struct StepAnswer {
    enum Kind { none, pass, take, hold } kind = none;
    Holder holder = nullptr;
};

// The handler of one step of a multi-step hotkey, filed once under every
// combination of its step: none while its step is not the armed one.
using StepHandler = Function<StepAnswer(const KeyboardEvent&)>;

// What the listening thread hands over with each event: the keys held when
// it happened, and whether a key hook withheld it (then only the multi-step
// hotkeys without suppression see it, for their misses: a blocked key breaks
// a sequence as it does with suppression).
struct EventNote {
    PressedKeys pressed;
    bool withheld = false;
};

class KeyboardListener : public GenericListener<KeyboardEvent, EventNote> {
public:
    using HotkeyTable = CowListMap<ScanCodes, HotkeyHandler, ScanCodesHash, ScanCodesEq>;
    using StepTable = CowListMap<ScanCodes, StepHandler, ScanCodesHash, ScanCodesEq>;

    KeyboardListener(ListenerHost& host, HeldKeys held) : host_(host), held_(held) {}

    // Whether the event may pass (false asks the backend to suppress it).
    bool direct_callback(const KeyboardEvent& event);

    CowList<Callback> blocking_hooks;
    CowListMap<ScanCode, Callback> blocking_keys;
    CowListMap<ScanCode, Callback> nonblocking_keys;
    HotkeyTable blocking_hotkeys;
    HotkeyTable nonblocking_hotkeys;
    ModifierCounts filtered_modifiers;
    // The steps of multi-step hotkeys, with and without suppression.
    StepTable blocking_steps;
    StepTable nonblocking_steps;
    // How many multi-step hotkeys of each kind are registered: while there is
    // none, no event is judged for misses.
    std::atomic<int> multi_step_blocking{0};
    std::atomic<int> multi_step_nonblocking{0};

    // Numbers the events that direct_callback decides, from 1; the number of
    // the event being decided (listening thread) tells its handlers that they
    // see one and the same event.
    std::uint64_t event_serial() const noexcept { return serial_.load(std::memory_order_relaxed); }

    // Whether the backend keeps suppressed events from the system (known
    // once the listener has started).
    bool suppressing() const noexcept { return suppressing_.load(std::memory_order_relaxed); }

    // ---- The events kept back; the listening thread only ----
    // The holder gives up what it keeps (it goes at the end of the event
    // being decided, or at settle_withheld()).
    void let_go(Holder holder) { withheld_.let_go(holder); }
    // The holder fired: what it keeps never reaches the system (but a key-up
    // of a key the system holds); a modifier among it is owed to the user
    // while held.
    void take(Holder holder);
    // Outside the decision on an event: what nobody keeps any more reaches
    // the system now.
    void settle_withheld();
    // The library is about to inject keys in place of the event being
    // decided (a remapped key): whatever the user typed before it, and the
    // modifiers the user holds, reach the system first.
    void deliver_before_own_keys();
    // The modifiers kept back in case a hotkey takes them reach the system
    // (no hotkey is left to take them).
    void let_go_modifiers();

    // Runs `task` on the listening thread, between two key events: at once
    // when called there (or where the backend cannot run it there), else
    // handed to the backend's loop. Errors are reported.
    void run_on_listening_thread(std::function<void()> task);
    bool on_listening_thread() const noexcept;

protected:
    void init() override;
    void listen() override;
    bool pre_process_event(const KeyboardEvent& event, const EventNote& note) override;

private:
    enum class Fate { drop, hold, deliver };

    // Whether anything on the processing thread would see the event: a plain
    // handler, a non-blocking key hook of its key or a non-blocking hotkey
    // under the keys held. Must cover all that pre_process_event runs.
    bool processing_sees(const KeyboardEvent& event, const PressedKeys& pressed) const;
    bool decide(const KeyboardEvent& event, bool down, bool up, std::uint64_t serial, std::uint64_t injected_before,
                bool& noted);
    // Files the event's fate and answers whether it passes as it stands.
    bool conclude(const KeyboardEvent& event, bool down, bool up, Fate fate, std::vector<Holder> holders,
                  std::uint64_t injected_before);
    // The free events at the front reach the system; `current` (when not
    // null) is passed back instead of injected when it is the only one.
    bool flush(const KeyboardEvent* current, std::uint64_t injected_before);

    ListenerHost& host_;
    HeldKeys held_;  // kept up to date on the listening thread
    std::atomic<std::uint64_t> serial_{0};
    std::atomic<bool> suppressing_{false};
    std::atomic<bool> shared_state_{false};
    std::atomic<std::thread::id> listening_thread_{};
    Withheld withheld_;  // listening thread only
    // Key-downs a firing hotkey took while the event was decided, noted in
    // the record once what was typed before them has gone out.
    std::vector<std::pair<ScanCode, bool>> taken_;  // code, modifier
};

}  // namespace keyboard::detail
