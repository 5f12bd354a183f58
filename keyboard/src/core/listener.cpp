#include "core/listener.hpp"

#include <array>
#include <cstring>
#include <string>
#include <type_traits>

namespace keyboard::detail {

void KeyboardListener::init() {
    Backend& backend = host_.backend();
    backend.init();
    suppressing_.store(backend.can_suppress(), std::memory_order_relaxed);
    shared_state_.store(backend.shares_key_state(), std::memory_order_relaxed);
    std::lock_guard lock(held_.lock);
    held_.system_keys.set_shared(backend.shares_key_state());
}

void KeyboardListener::listen() {
    listening_thread_.store(std::this_thread::get_id(), std::memory_order_release);
    Backend& backend = host_.backend();
    auto running = [this] { listening_started(); };
    if (backend.reports_callback_errors()) {
        backend.start_listening([this](const KeyboardEvent& event) { return direct_callback(event); }, running);
        return;
    }
    // A backend that does not catch errors would end its loop, and with it
    // every later event, on the first failing hook: report it and let the
    // event through.
    backend.start_listening([this](const KeyboardEvent& event) {
        try {
            return direct_callback(event);
        } catch (...) {
            report_error("Error in keyboard hook", std::current_exception());
            return true;
        }
    }, running);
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

// Runs one callback of an event on its own: an error is reported, and the
// callback counts as letting the event through (a step handler as not
// concerned), so that the other callbacks of the event still run.
template <class Handler>
auto run_alone(const char* where, const Handler& handler, const KeyboardEvent& event) -> decltype(handler(event)) {
    try {
        return handler(event);
    } catch (...) {
        report_error(where, std::current_exception());
        if constexpr (std::is_same_v<decltype(handler(event)), bool>)
            return true;
        else
            return {};
    }
}

// Keeps back a modifier's key-down while it may still belong to a hotkey.
constexpr char modifier_holder_tag = 0;
constexpr Holder modifier_holder = &modifier_holder_tag;

}  // namespace

bool KeyboardListener::on_listening_thread() const noexcept {
    return listening_thread_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

void KeyboardListener::run_on_listening_thread(std::function<void()> task) {
    auto guarded = [task = std::move(task)] {
        try {
            task();
        } catch (...) {
            report_error("Error in keyboard hook", std::current_exception());
        }
    };
    if (on_listening_thread() || !listening() || !host_.backend().post(guarded)) guarded();
}

void KeyboardListener::take(Holder holder) {
    // A key-up whose key the system holds still goes: the key-down that
    // reached the system was an earlier one.
    const std::vector<KeyboardEvent> downs = withheld_.take(holder, [&](ScanCode code) {
        std::lock_guard lock(held_.lock);
        return held_.system_keys.in_system(code);
    });
    for (const KeyboardEvent& down : downs) taken_.emplace_back(down.scan_code, host_.is_modifier_code(down.scan_code));
}

void KeyboardListener::settle_withheld() { flush(nullptr, host_.injected_on_this_thread()); }

void KeyboardListener::let_go_modifiers() {
    withheld_.let_go(modifier_holder);
    settle_withheld();
}

void KeyboardListener::deliver_before_own_keys() {
    if (!suppressing() || !on_listening_thread()) return;
    // The keys it injects stand for a key the user typed now: everything
    // typed before goes first, whoever kept it.
    withheld_.let_go_all();
    flush(nullptr, 0);
    std::vector<ScanCode> owed;
    {
        std::lock_guard lock(held_.lock);
        owed = held_.system_keys.owed();
    }
    for (ScanCode code : owed) host_.deliver_for_user(code, true);
}

bool KeyboardListener::flush(const KeyboardEvent* current, std::uint64_t injected_before) {
    if (withheld_.empty()) return false;
    bool passes = false;
    for (Withheld::Entry& entry : withheld_.pop_free()) {
        const ScanCode code = entry.event.scan_code;
        const bool is_current = current && entry.serial == serial_.load(std::memory_order_relaxed);
        std::vector<ScanCode> owed;
        bool reaches = true;
        {
            std::lock_guard lock(held_.lock);
            if (entry.down) {
                for (ScanCode modifier : entry.owed)
                    if (modifier != code && !held_.system_keys.in_system(modifier)) owed.push_back(modifier);
            } else {
                // A key-up goes exactly where its key-down went.
                reaches = held_.system_keys.in_system(code);
            }
        }
        for (ScanCode modifier : owed) host_.deliver_for_user(modifier, true);
        if (!reaches) continue;
        if (is_current && host_.injected_on_this_thread() == injected_before) {
            // Nothing went to the system before it: it passes as it is.
            std::lock_guard lock(held_.lock);
            held_.system_keys.delivered(code, entry.down);
            passes = true;
            continue;
        }
        host_.deliver_for_user(code, entry.down);
    }
    return passes;
}

bool KeyboardListener::conclude(const KeyboardEvent& event, bool down, bool up, Fate fate, std::vector<Holder> holders,
                                std::uint64_t injected_before) {
    const ScanCode code = event.scan_code;
    if (!suppressing()) {
        // Every key the user types reaches the system as it is; nothing is
        // kept back and nothing injected on its behalf. (Where the library's
        // keys have a keyboard of their own, the user's keys are not its.)
        if ((down || up) && shared_state_.load(std::memory_order_relaxed)) {
            std::lock_guard lock(held_.lock);
            held_.system_keys.delivered(code, down);
        }
        return fate != Fate::drop;
    }
    if (!down && !up) return fate != Fate::drop;
    if (up) {
        bool in_system;
        {
            std::lock_guard lock(held_.lock);
            in_system = held_.system_keys.in_system(code);
        }
        if (withheld_.holds_down_of(code)) {
            // It follows its key-down, wherever that goes.
            withheld_.push(event, false, fate == Fate::hold ? std::move(holders) : std::vector<Holder>{},
                           serial_.load(std::memory_order_relaxed));
        } else if (in_system || !withheld_.empty()) {
            // Its key-down reached the system: so does the key-up, whatever
            // the hooks and hotkeys made of it. Behind kept events it waits
            // its turn: by then they may have given the key to the system (a
            // modifier pressed again for a key typed while it was held).
            withheld_.push(event, false, {}, serial_.load(std::memory_order_relaxed));
        } else {
            flush(nullptr, injected_before);
            return false;
        }
    } else if (fate == Fate::drop) {
        flush(nullptr, injected_before);
        return false;
    } else {
        // The modifiers the user holds and the system lacks: what a firing
        // hotkey took, and what is kept back (taken later or not).
        std::vector<ScanCode> owed;
        if (!withheld_.empty()) owed = withheld_.kept_modifiers();
        {
            std::lock_guard lock(held_.lock);
            std::erase_if(owed, [&](ScanCode modifier) { return !held_.system_keys.user_holds(modifier); });
            if (held_.system_keys.any_owed())
                for (ScanCode modifier : held_.system_keys.owed())
                    if (std::find(owed.begin(), owed.end(), modifier) == owed.end()) owed.push_back(modifier);
        }
        withheld_.push(event, true, fate == Fate::hold ? std::move(holders) : std::vector<Holder>{},
                       serial_.load(std::memory_order_relaxed), std::move(owed), host_.is_modifier_code(code));
    }
    return flush(&event, injected_before);
}

bool KeyboardListener::direct_callback(const KeyboardEvent& event) {
    // Only this thread changes it: no read-modify-write needed.
    const std::uint64_t serial = serial_.load(std::memory_order_relaxed) + 1;
    serial_.store(serial, std::memory_order_relaxed);
    const EventKind kind = kind_of(event.event_type);
    const bool key_down = kind == EventKind::down;
    const bool key_up = kind == EventKind::up;
    const ScanCode code = event.scan_code;
    const std::uint64_t injected_before = host_.injected_on_this_thread();

    // The user's own press or release, whatever becomes of the event.
    auto note_user = [&] {
        if (key_down) held_.system_keys.user_pressed(code, serial);
        if (key_up) held_.system_keys.user_released(code);
    };

    if (!blocking_hooks.empty()) {
        auto hooks = blocking_hooks.snapshot();  // kept alive for the walk
        bool rejected = false;
        for (const Callback& hook : *hooks)
            if (!run_alone("Error in keyboard hook", hook, event)) {
                rejected = true;
                break;
            }
        if (rejected) {
            // A released key is no longer held, whatever a blocking hook
            // makes of its key-up: withholding it must not leave the key
            // pressed for good, which would keep every hotkey from matching.
            {
                std::lock_guard lock(held_.lock);
                note_user();
                if (key_up) held_.pressed_events.erase(code);
            }
            return conclude(event, key_down, key_up, Fate::drop, {}, injected_before);
        }
    }
    bool noted = false;
    try {
        return decide(event, key_down, key_up, serial, injected_before, noted);
    } catch (...) {
        // The event passes on an error.
        std::lock_guard lock(held_.lock);
        if (!noted) {
            note_user();
            if (key_up) held_.pressed_events.erase(code);
        }
        if (key_down || key_up) held_.system_keys.delivered(code, key_down);
        throw;
    }
}

bool KeyboardListener::decide(const KeyboardEvent& event, bool key_down, bool key_up, std::uint64_t serial,
                              std::uint64_t injected_before, bool& noted) {
    const ScanCode code = event.scan_code;
    PressedKeys pressed = [&] {
        std::lock_guard lock(held_.lock);
        if (key_down) held_.system_keys.user_pressed(code, serial);
        if (key_up) held_.system_keys.user_released(code);
        noted = true;
        return key_down ? held_.pressed_events.put_and_keys(event)
               : key_up ? held_.pressed_events.keys_and_erase(code)
                        : held_.pressed_events.keys();
    }();
    // Before the key hooks: a key that they withhold still breaks a sequence.
    if (multi_step_blocking.load(std::memory_order_relaxed) > 0) {
        host_.judge_misses(event, pressed, true);
        // What a miss let go was typed before this event: it goes first.
        if (suppressing()) flush(nullptr, injected_before);
    }

    if (blocking_keys.item_count() != 0)
        for (const Callback& hook : blocking_keys.lookup(code))
            if (!run_alone("Error in keyboard hook", hook, event)) {
                const bool passes = conclude(event, key_down, key_up, Fate::drop, {}, injected_before);
                if (multi_step_nonblocking.load(std::memory_order_relaxed) > 0)
                    put(event, EventNote{std::move(pressed), true});
                return passes;
            }

    Fate fate = Fate::deliver;
    std::vector<Holder> holders;
    bool handled = false, taken = false, fired = false;
    const bool hotkeys_on = !blocking_hotkeys.empty() || !blocking_steps.empty();
    if (hotkeys_on) {
        // Every handler filed under the keys held is called; the event
        // passes when all of them let it.
        for (const HotkeyHandler& handler : blocking_hotkeys.lookup(pressed.codes())) {
            handled = fired = true;
            if (!run_alone("Error in hotkey callback", handler, event)) taken = true;
        }
        for (const StepHandler& handler : blocking_steps.lookup(pressed.codes())) {
            const StepAnswer answer = run_alone("Error in hotkey callback", handler, event);
            if (answer.kind == StepAnswer::none) continue;
            handled = true;
            if (answer.kind == StepAnswer::take) taken = true;
            if (answer.kind == StepAnswer::hold)
                holders.push_back(answer.holder);
            else
                fired = true;
        }
        if (taken)
            fate = Fate::drop;
        else if (!holders.empty())
            fate = Fate::hold;
    }

    if (suppressing()) {
        // A modifier that a hotkey may use is kept back until the next event
        // shows whether one does.
        const bool modifier = (key_down || key_up) && host_.is_modifier_code(code);
        bool repeat_of_taken = false;
        if (key_down && !fired) {
            std::lock_guard lock(held_.lock);
            repeat_of_taken = held_.system_keys.press_taken(code);
        }
        if (taken) {
            take(modifier_holder);
            if (key_down) taken_.emplace_back(code, modifier);
        } else if (repeat_of_taken) {
            // The repeat of a key that a hotkey took goes with it.
            fate = Fate::drop;
        } else if (fate == Fate::hold) {
            withheld_.hand_over(modifier_holder, holders);
        } else if (key_down && modifier && hotkeys_on && !handled &&
                   (filtered_modifiers.get(code) != 0 || withheld_.holds(modifier_holder))) {
            // Kept with the modifiers already kept: a chord of modifiers
            // reaches the system as pressed.
            fate = Fate::hold;
            holders.push_back(modifier_holder);
        } else {
            withheld_.let_go(modifier_holder);
        }
    }

    const bool passes = conclude(event, key_down, key_up, fate, std::move(holders), injected_before);
    if (!taken_.empty()) {
        // After what was typed before went out: the user holds these, the
        // system does not.
        std::lock_guard lock(held_.lock);
        for (const auto& [taken_code, modifier] : taken_) held_.system_keys.taken(taken_code, modifier);
        taken_.clear();
    }

    // While the processing thread is busy, every event waits its turn: what
    // the events before it run may register something that sees it. Idle,
    // it is woken only for an event that something there sees.
    if (processing_idle() && !processing_sees(event, pressed))
        pass_by();
    else
        put(event, EventNote{std::move(pressed)});
    return passes;
}

bool KeyboardListener::processing_sees(const KeyboardEvent& event, const PressedKeys& pressed) const {
    return !handlers.empty() || multi_step_nonblocking.load(std::memory_order_relaxed) > 0 ||
           nonblocking_keys.contains(event.scan_code) || nonblocking_hotkeys.contains(pressed.codes()) ||
           nonblocking_steps.contains(pressed.codes());
}

bool KeyboardListener::pre_process_event(const KeyboardEvent& event, const EventNote& note) {
    const PressedKeys& pressed = note.pressed;
    if (note.withheld) {
        if (multi_step_nonblocking.load(std::memory_order_relaxed) > 0) host_.judge_misses(event, pressed, false);
        return false;
    }
    for (const Callback& hook : nonblocking_keys.lookup(event.scan_code))
        run_alone("Error in keyboard hook", hook, event);
    // Multi-step hotkeys without suppression are judged here, in the order
    // of the events, however far this thread lags behind the listening one.
    if (multi_step_nonblocking.load(std::memory_order_relaxed) > 0) host_.judge_misses(event, pressed, false);
    // The keys held when the event happened, as the listening thread saw
    // them: a key-up still holds its own key, and a late event is not
    // matched against keys pressed or released since.
    for (const HotkeyHandler& handler : nonblocking_hotkeys.lookup(pressed.codes()))
        run_alone("Error in hotkey callback", handler, event);
    for (const StepHandler& handler : nonblocking_steps.lookup(pressed.codes()))
        run_alone("Error in hotkey callback", handler, event);
    if (event.scan_code != 0) return true;
    if (!event.name || event.name->empty()) return false;
    return *event.name != "unknown";
}

}  // namespace keyboard::detail
