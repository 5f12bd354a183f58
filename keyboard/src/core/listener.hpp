// The process-wide keyboard listener: decides on the listening thread which
// key events are let through (hooks, key hooks, blocking hotkeys and the
// modifier state machine) and hands every event it lets reach the processing
// thread over with the keys that were held when it happened.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/cow.hpp"
#include "core/generic.hpp"
#include "core/held_keys.hpp"
#include "keyboard/backend.hpp"
#include "keyboard/keyboard.hpp"
#include "core/scan_codes.hpp"

namespace keyboard::detail {

enum class ModifierState { free, pending, suppressed, allowed };
enum class Origin { modifier, hotkey, other };

std::string_view to_string(ModifierState state) noexcept;

struct Transition {
    bool should_press;
    std::optional<bool> new_accept;  // none: leave the verdict as it is
    ModifierState new_state;
};

// The modifier state machine: 24 rows, one per state, event type and origin.
const Transition& transition_table(ModifierState state, bool key_down, Origin origin) noexcept;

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

private:
    mutable std::mutex mutex_;
    std::unordered_map<ScanCode, int> counts_;
};

// Modifier scan code -> state; "free" for codes without an entry. Written on
// the listening thread, read by handlers on others.
class ModifierStates {
public:
    ModifierState get(ScanCode code) const {
        std::lock_guard lock(mutex_);
        auto at = states_.find(code);
        return at == states_.end() ? ModifierState::free : at->second;
    }
    void set(ScanCode code, ModifierState state) {
        std::lock_guard lock(mutex_);
        states_[code] = state;
    }
    // The codes in `state`, ascending.
    std::vector<ScanCode> codes_in(ModifierState state) const {
        std::vector<ScanCode> codes;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [code, s] : states_)
                if (s == state) codes.push_back(code);
        }
        std::sort(codes.begin(), codes.end());
        return codes;
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<ScanCode, ModifierState> states_;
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
    // Presses a held-back modifier that no hotkey took over.
    virtual void press_modifier(ScanCode code) = 0;

    // The multi-step hotkey engine, as the listener meets it.
    // Judges the event against every armed multi-step hotkey of one kind
    // (suppressing ones on the listening thread, the others on the processing
    // thread, each in event order): a miss sends the hotkey back to its first
    // step.
    virtual void judge_misses(const KeyboardEvent& event, bool suppress) = 0;
    // The listener is about to press a held-back modifier: the suppressing
    // hotkeys that hold its key-down give up instead and replay what they
    // hold. False when no hotkey held it and no replay pressed it (the
    // listener then presses it itself).
    virtual bool take_over_press(ScanCode code) = 0;
    // Called for every key-up of a modifier that some hotkey contains, with
    // the listener's verdict; gives the verdict to keep.
    virtual bool modifier_released(const KeyboardEvent& event, bool accept) = 0;

protected:
    ~ListenerHost() = default;
};

// The handler of one step of a multi-step hotkey, filed once under every
// combination of its step: none while its step is not the armed one (the
// event is then none of its business), else whether the event may pass.
using StepHandler = Function<std::optional<bool>(const KeyboardEvent&)>;

class KeyboardListener : public GenericListener<KeyboardEvent, PressedKeys> {
public:
    using HotkeyTable = CowListMap<ScanCodes, HotkeyHandler, ScanCodesHash, ScanCodesEq>;
    using StepTable = CowListMap<ScanCodes, StepHandler, ScanCodesHash, ScanCodesEq>;

    KeyboardListener(ListenerHost& host, HeldKeys held) : host_(host), held_(held) { active_modifiers_.reserve(16); }

    // Whether the event may pass (false asks the backend to suppress it).
    bool direct_callback(const KeyboardEvent& event);

    CowList<Callback> blocking_hooks;
    CowListMap<ScanCode, Callback> blocking_keys;
    CowListMap<ScanCode, Callback> nonblocking_keys;
    HotkeyTable blocking_hotkeys;
    HotkeyTable nonblocking_hotkeys;
    ModifierCounts filtered_modifiers;
    ModifierStates modifier_states;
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

protected:
    void init() override;
    void listen() override;
    bool pre_process_event(const KeyboardEvent& event, const PressedKeys& pressed) override;

private:
    // Whether anything on the processing thread would see the event: a plain
    // handler, a non-blocking key hook of its key or a non-blocking hotkey
    // under the keys held. Must cover all that pre_process_event runs.
    bool processing_sees(const KeyboardEvent& event, const PressedKeys& pressed) const;

    ListenerHost& host_;
    HeldKeys held_;  // kept up to date on the listening thread
    std::vector<ScanCode> active_modifiers_;  // ascending; listening thread only
    std::atomic<std::uint64_t> serial_{0};
};

}  // namespace keyboard::detail
