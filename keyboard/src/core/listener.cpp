#include "core/listener.hpp"

#include <array>
#include <cstring>
#include <string>

namespace keyboard::detail {

std::string_view to_string(ModifierState state) noexcept {
    switch (state) {
        case ModifierState::free: return "free";
        case ModifierState::pending: return "pending";
        case ModifierState::suppressed: return "suppressed";
        case ModifierState::allowed: return "allowed";
    }
    return "free";
}

namespace {

using S = ModifierState;
constexpr std::optional<bool> keep = std::nullopt;

// [state][key_down][origin]; origin in the order modifier, hotkey, other.
constexpr Transition rows[4][2][3] = {
    // free
    {{/* up */ {false, true, S::free}, {false, keep, S::free}, {false, true, S::free}},
     {/* down */ {false, false, S::pending}, {false, keep, S::free}, {false, true, S::free}}},
    // pending
    {{{true, true, S::free}, {false, keep, S::suppressed}, {true, true, S::allowed}},
     {{false, true, S::allowed}, {false, keep, S::suppressed}, {true, true, S::allowed}}},
    // suppressed
    {{{false, false, S::free}, {false, keep, S::suppressed}, {false, false, S::allowed}},
     {{false, false, S::suppressed}, {false, keep, S::suppressed}, {true, true, S::allowed}}},
    // allowed
    {{{false, true, S::free}, {false, keep, S::allowed}, {false, true, S::allowed}},
     {{false, true, S::allowed}, {false, keep, S::allowed}, {false, true, S::allowed}}},
};

}  // namespace

const Transition& transition_table(ModifierState state, bool key_down, Origin origin) noexcept {
    return rows[static_cast<int>(state)][key_down ? 1 : 0][static_cast<int>(origin)];
}

void KeyboardListener::init() { host_.backend().init(); }

void KeyboardListener::listen() {
    Backend& backend = host_.backend();
    if (backend.reports_callback_errors()) {
        backend.listen([this](const KeyboardEvent& event) { return direct_callback(event); });
        return;
    }
    // A backend that does not catch errors would end its loop, and with it
    // every later event, on the first failing hook: report it and let the
    // event through.
    backend.listen([this](const KeyboardEvent& event) {
        try {
            return direct_callback(event);
        } catch (...) {
            report_error("Error in keyboard hook", std::current_exception());
            return true;
        }
    });
}

namespace {

enum class EventKind { down, up, other };

// The event type, compared without a call: "down" and "up" are all the
// backends report.
EventKind kind_of(const std::string& type) noexcept {
    if (type.size() == 4 && std::memcmp(type.data(), "down", 4) == 0) return EventKind::down;
    if (type.size() == 2 && std::memcmp(type.data(), "up", 2) == 0) return EventKind::up;
    return EventKind::other;
}

void insert_sorted(std::vector<ScanCode>& codes, ScanCode code) {
    auto at = std::lower_bound(codes.begin(), codes.end(), code);
    if (at == codes.end() || *at != code) codes.insert(at, code);
}

void erase_sorted(std::vector<ScanCode>& codes, ScanCode code) {
    if (codes.empty()) return;
    auto at = std::lower_bound(codes.begin(), codes.end(), code);
    if (at != codes.end() && *at == code) codes.erase(at);
}

}  // namespace

bool KeyboardListener::direct_callback(const KeyboardEvent& event) {
    // Only this thread changes it: no read-modify-write needed.
    serial_.store(serial_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    const EventKind kind = kind_of(event.event_type);
    const bool key_down = kind == EventKind::down;
    const bool key_up = kind == EventKind::up;
    const ScanCode code = event.scan_code;

    // A released key is no longer held, whatever a blocking hook makes of its
    // key-up: withholding it (or failing on it) must not leave the key
    // pressed for good, which would keep every hotkey from matching.
    auto forget_released = [&] {
        if (!key_up) return;
        std::lock_guard lock(held_.lock);
        erase_sorted(active_modifiers_, code);
        held_.pressed_events.erase(code);
        held_.injected_keys.forget(code);
    };
    if (!blocking_hooks.empty()) {
        auto hooks = blocking_hooks.snapshot();  // kept alive for the walk
        try {
            for (const Callback& hook : *hooks)
                if (!hook(event)) {
                    forget_released();
                    return false;
                }
        } catch (...) {
            forget_released();
            throw;
        }
    }
    if (multi_step_blocking.load(std::memory_order_relaxed) > 0) host_.judge_misses(event, true);

    const bool own_modifier = key_down && host_.is_modifier_code(code);
    PressedKeys pressed = [&] {
        std::lock_guard lock(held_.lock);
        if (key_down && own_modifier) insert_sorted(active_modifiers_, code);
        if (key_up) erase_sorted(active_modifiers_, code);
        PressedKeys seen = key_down ? held_.pressed_events.put_and_keys(event)
                           : key_up ? held_.pressed_events.keys_and_erase(code)
                                    : held_.pressed_events.keys();
        // The user's own press or release decides this key's state again.
        if (key_down || key_up) held_.injected_keys.forget(code);
        return seen;
    }();

    if (blocking_keys.item_count() != 0)
        for (const Callback& hook : blocking_keys.lookup(code))
            if (!hook(event)) return false;

    bool accept = true;
    if (!blocking_hotkeys.empty() || !blocking_steps.empty()) {
        Origin origin = Origin::other;
        PressedKeys to_update;
        if (filtered_modifiers.get(code) != 0) {
            origin = Origin::modifier;
            to_update.push_back(code);
        } else {
            const bool placed_first = !host_.is_modifier_code(code) ||
                                      std::binary_search(active_modifiers_.begin(), active_modifiers_.end(), code);
            bool placed = placed_first;
            for (ScanCode active : active_modifiers_) {
                if (!placed && code < active) {
                    to_update.push_back(code);
                    placed = true;
                }
                to_update.push_back(active);
            }
            if (!placed) to_update.push_back(code);

            // Every handler filed under the keys held is called; the event
            // passes when all of them let it.
            bool handled = false, all_true = true;
            for (const HotkeyHandler& handler : blocking_hotkeys.lookup(pressed.codes())) {
                handled = true;
                if (!handler(event)) all_true = false;
            }
            for (const StepHandler& handler : blocking_steps.lookup(pressed.codes()))
                if (std::optional<bool> verdict = handler(event)) {
                    handled = true;
                    if (!*verdict) all_true = false;
                }
            if (handled) {
                accept = all_true;
                origin = Origin::hotkey;
            }
        }
        for (ScanCode key : to_update.codes()) {
            if (!key_down && !key_up)
                throw KeyError("No modifier transition for the event type " + quoted(event.event_type));
            const Transition& t = transition_table(modifier_states.get(key), key_down, origin);
            if (t.should_press && !host_.take_over_press(key)) host_.press_modifier(key);
            if (t.new_accept) accept = *t.new_accept;
            modifier_states.set(key, t.new_state);
        }
        if (origin == Origin::modifier && key_up) accept = host_.modifier_released(event, accept);
    }

    if (accept) {
        if (key_down)
            held_.logically_pressed_keys.put(event);
        else if (key_up)
            held_.logically_pressed_keys.erase(code);
    }

    // Taken before the tables are read: whatever the processing thread
    // registered up to there is either seen below or counted.
    const Progress before = progress();
    if (processing_sees(event, pressed))
        put(event, std::move(pressed));
    else
        pass_by(event, std::move(pressed), before);
    return accept;
}

bool KeyboardListener::processing_sees(const KeyboardEvent& event, const PressedKeys& pressed) const {
    return !handlers.empty() || multi_step_nonblocking.load(std::memory_order_relaxed) > 0 ||
           nonblocking_keys.contains(event.scan_code) || nonblocking_hotkeys.contains(pressed.codes()) ||
           nonblocking_steps.contains(pressed.codes());
}

bool KeyboardListener::pre_process_event(const KeyboardEvent& event, const PressedKeys& pressed) {
    for (const Callback& hook : nonblocking_keys.lookup(event.scan_code)) hook(event);
    // Multi-step hotkeys without suppression are judged here, in the order
    // of the events, however far this thread lags behind the listening one.
    if (multi_step_nonblocking.load(std::memory_order_relaxed) > 0) host_.judge_misses(event, false);
    // The keys held when the event happened, as the listening thread saw
    // them: a key-up still holds its own key, and a late event is not
    // matched against keys pressed or released since.
    for (const HotkeyHandler& handler : nonblocking_hotkeys.lookup(pressed.codes())) handler(event);
    for (const StepHandler& handler : nonblocking_steps.lookup(pressed.codes())) handler(event);
    if (event.scan_code != 0) return true;
    if (!event.name || event.name->empty()) return false;
    return *event.name != "unknown";
}

}  // namespace keyboard::detail
