// The keyboard library: global key events, key names, hotkeys, sending keys.
//
//   keyboard::add_hotkey("ctrl+shift+a, s", [] { std::puts("fired"); });
//   keyboard::wait();
//
// Keys and hotkeys are given as a scan code, a key name or hotkey text, or a
// list of those (keyboard::Key). Every registration returns a Remover; a
// registration can also be removed through the callback or the key it was
// registered with, so keep copies of a Callback object to remove by callback.
#pragma once

#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 202002L
#error "The keyboard library needs C++20: compile with -std=c++20 (CMake: link keyboard::keyboard)."
#endif

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "keyboard/canonical_names.hpp"
#include "keyboard/errors.hpp"
#include "keyboard/function.hpp"
#include "keyboard/key.hpp"
#include "keyboard/keyboard_event.hpp"
#include "keyboard/queue.hpp"

namespace keyboard {

// A hook or key hook: sees one event; its result is read for its truth.
using Callback = Function<bool(const KeyboardEvent&)>;
// Undoes exactly one registration.
using Remover = Function<void()>;
// What a hotkey calls. A callable that returns nothing counts as false.
using HotkeyCallback = Function<bool()>;

// A handle by which a remover registry finds a registration: a callback or a
// remover (by identity) or a key or hotkey exactly as it was passed (by value).
class Handle {
public:
    Handle(const Key& key) : key_(key) {}
    Handle(int scan_code) : key_(scan_code) {}
    template <detail::NotAKey T>
    Handle(T) = delete;
    Handle(const char* text) : key_(text) {}
    Handle(std::string text) : key_(std::move(text)) {}
    Handle(std::initializer_list<Key> keys) : key_(keys) {}
    template <class Signature>
    Handle(const Function<Signature>& f) : identity_(f.identity()) {}

    friend bool operator==(const Handle&, const Handle&) = default;
    std::size_t hash() const noexcept;
    // Printed form, for the KeyError of a handle that is not registered.
    std::string repr() const;
    // The key it names, or null for a function's handle.
    const Key* key() const noexcept { return key_ ? &*key_ : nullptr; }
    // The function it names, or null for a key's handle.
    const void* identity() const noexcept { return identity_; }

private:
    const void* identity_ = nullptr;
    std::optional<Key> key_;
};

// ---- Key names and parsing ----------------------------------------------

bool is_modifier(const Key& key);
ScanCodes key_to_scan_codes(const Key& key, bool error_if_missing = true);
ParsedHotkey parse_hotkey(const Key& hotkey);

// ---- Sending keys ---------------------------------------------------------

void send(const Key& hotkey, bool do_press = true, bool do_release = true);
inline void press_and_release(const Key& hotkey, bool do_press = true, bool do_release = true) {
    send(hotkey, do_press, do_release);
}
void press(const Key& hotkey);
void release(const Key& hotkey);

// Calls fn(args...) on a new thread after `delay` seconds. ValueError, at
// once and with no thread started, for a NaN or negative delay.
template <class F, class... A>
void call_later(F fn, std::tuple<A...> args = {}, double delay = 0.001);

// ---- Pressed keys, hooks and key hooks ----------------------------------------

bool is_pressed(const Key& hotkey);

Remover hook(Callback callback, bool suppress = false, Remover on_remove = {});
Remover on_press(Callback callback, bool suppress = false);
Remover on_release(Callback callback, bool suppress = false);
Remover hook_key(const Key& key, Callback callback, bool suppress = false);
Remover on_press_key(const Key& key, Callback callback, bool suppress = false);
Remover on_release_key(const Key& key, Callback callback, bool suppress = false);

void unhook(const Handle& remove);
inline void unhook_key(const Handle& remove) { unhook(remove); }
inline void unblock_key(const Handle& remove) { unhook(remove); }
inline void unremap_key(const Handle& remove) { unhook(remove); }
void unhook_all();

Remover block_key(const Key& key);
Remover remap_key(const Key& src, const Key& dst);

// ---- Hotkeys --------------------------------------------------------------

// Every scan-code combination of every step: steps, each a list of ascending
// tuples of scan codes.
std::vector<std::vector<ScanCodes>> parse_hotkey_combinations(const Key& hotkey);

// A handler of the hotkey tables: sees the event and, with suppression, its
// result decides whether the event is let through.
using HotkeyHandler = Function<bool(const KeyboardEvent&)>;

namespace detail {
Remover add_hotkey_step(HotkeyHandler handler, const std::vector<ScanCodes>& combinations, bool suppress);
}  // namespace detail

// Calls `callback` when the hotkey is pressed (or released, with
// trigger_on_release); with `args`, callback(args...). With suppression the
// hotkey's keys are kept from other applications. A multi-step hotkey gives up
// when its next step does not come within `timeout` seconds.
Remover add_hotkey(const Key& hotkey, HotkeyCallback callback, std::tuple<> args = {}, bool suppress = false,
                   double timeout = 1, bool trigger_on_release = false);
template <class F, class... A>
    requires(sizeof...(A) > 0 && std::invocable<F&, A&...>)
Remover add_hotkey(const Key& hotkey, F callback, std::tuple<A...> args, bool suppress = false, double timeout = 1,
                   bool trigger_on_release = false) {
    HotkeyCallback stored = [callback = std::move(callback), args = std::move(args)]() mutable {
        using Result = decltype(std::apply(callback, args));
        if constexpr (std::is_void_v<Result>) {
            std::apply(callback, args);
            return false;
        } else {
            return static_cast<bool>(std::apply(callback, args));
        }
    };
    return add_hotkey(hotkey, std::move(stored), {}, suppress, timeout, trigger_on_release);
}
inline Remover register_hotkey(const Key& hotkey, HotkeyCallback callback, std::tuple<> args = {},
                               bool suppress = false, double timeout = 1, bool trigger_on_release = false) {
    return add_hotkey(hotkey, std::move(callback), args, suppress, timeout, trigger_on_release);
}
template <class F, class... A>
    requires(sizeof...(A) > 0 && std::invocable<F&, A&...>)
Remover register_hotkey(const Key& hotkey, F callback, std::tuple<A...> args, bool suppress = false,
                        double timeout = 1, bool trigger_on_release = false) {
    return add_hotkey(hotkey, std::move(callback), std::move(args), suppress, timeout, trigger_on_release);
}

void remove_hotkey(const Handle& hotkey_or_callback);
inline void unregister_hotkey(const Handle& h) { remove_hotkey(h); }
inline void clear_hotkey(const Handle& h) { remove_hotkey(h); }
inline void unremap_hotkey(const Handle& h) { remove_hotkey(h); }

void unhook_all_hotkeys();
inline void unregister_all_hotkeys() { unhook_all_hotkeys(); }
inline void remove_all_hotkeys() { unhook_all_hotkeys(); }
inline void clear_all_hotkeys() { unhook_all_hotkeys(); }

Remover remap_hotkey(const Key& src, const Key& dst, bool suppress = true, bool trigger_on_release = false);

// Blocks until the hotkey is pressed, or for ever without one.
void wait(const std::optional<Key>& hotkey = std::nullopt, bool suppress = false, bool trigger_on_release = false);

// ---- Key state, typing, reading, recording, word listeners --------------------

std::vector<ScanCode> stash_state();
void restore_state(const std::vector<ScanCode>& scan_codes);
void restore_modifiers(const std::vector<ScanCode>& scan_codes);
void write(const std::string& text, double delay = 0, bool restore_state_after = true,
           std::optional<bool> exact = std::nullopt);

// The standard name of the keys named (modifiers first: "ctrl+shift+a"), or
// of the keys held now when no names are given.
std::string get_hotkey_name(const std::optional<std::vector<std::string>>& names = std::nullopt);
inline std::string get_hotkey_name(std::initializer_list<std::string> names) {
    return get_hotkey_name(std::vector<std::string>(names));
}
KeyboardEvent read_event(bool suppress = false);
// The next key's name, or its scan code when the event carries no name.
Key read_key(bool suppress = false);
std::string read_hotkey(bool suppress = true);

// The texts that key events typed, one at a time: a key with a longer name
// (enter, tab, an arrow...) ends a text; shift and caps lock give upper case;
// backspace takes the last character back. Events are taken from the source
// only as far as the next text needs, so the source may be endless; once it
// gives nothing more, the text under way comes last (even when empty).
class TypedStrings {
public:
    using EventSource = std::function<std::optional<KeyboardEvent>()>;
    // `system`: whose backspace key counts ("Darwin" names it "delete").
    TypedStrings(EventSource next_event, bool allow_backspace, std::string_view system);
    // The next text; nothing once the last one was given.
    std::optional<std::string> next();

private:
    EventSource next_event_;
    bool allow_backspace_;
    std::string backspace_name_;
    bool shift_ = false;
    bool caps_ = false;
    std::string current_;
    bool exhausted_ = false;
    bool finished_ = false;
};
TypedStrings get_typed_strings(TypedStrings::EventSource next_event, bool allow_backspace = true);
std::vector<std::string> get_typed_strings(const std::vector<KeyboardEvent>& events, bool allow_backspace = true);
using EventQueue = Queue<KeyboardEvent>;
// Starts collecting every key event into `recorded_events_queue` (a new one
// when none is given); gives the queue and the remover of the recording hook.
std::pair<std::shared_ptr<EventQueue>, Remover> start_recording(
    std::shared_ptr<EventQueue> recorded_events_queue = nullptr);
std::vector<KeyboardEvent> stop_recording();
std::vector<KeyboardEvent> record(const Key& until = "escape", bool suppress = false, bool trigger_on_release = false);
void play(const std::vector<KeyboardEvent>& events, double speed_factor = 1.0);
inline void replay(const std::vector<KeyboardEvent>& events, double speed_factor = 1.0) { play(events, speed_factor); }

Remover add_word_listener(const std::string& word, HotkeyCallback callback,
                          const std::vector<std::string>& triggers = {"space"}, bool match_suffix = false,
                          double timeout = 2);
inline Remover register_word_listener(const std::string& word, HotkeyCallback callback,
                                      const std::vector<std::string>& triggers = {"space"},
                                      bool match_suffix = false, double timeout = 2) {
    return add_word_listener(word, std::move(callback), triggers, match_suffix, timeout);
}
void remove_word_listener(const Handle& word_or_handler);
inline void remove_abbreviation(const Handle& word_or_handler) { remove_word_listener(word_or_handler); }
Remover add_abbreviation(const std::string& source_text, const std::string& replacement_text,
                         bool match_suffix = false, double timeout = 2);
inline Remover register_abbreviation(const std::string& source_text, const std::string& replacement_text,
                                     bool match_suffix = false, double timeout = 2) {
    return add_abbreviation(source_text, replacement_text, match_suffix, timeout);
}

// ---- Templates ---------------------------------------------------------------

namespace detail {
void start_thread_later(std::function<void()> body, double delay);
// Delayed calls requested from threads other than the library's own that have
// not finished yet (the process waits for them at a normal exit).
std::size_t pending_delayed_calls();
}  // namespace detail

template <class F, class... A>
void call_later(F fn, std::tuple<A...> args, double delay) {
    detail::start_thread_later([fn = std::move(fn), args = std::move(args)]() mutable { std::apply(fn, args); },
                               delay);
}

}  // namespace keyboard

template <>
struct std::hash<keyboard::Handle> {
    std::size_t operator()(const keyboard::Handle& h) const noexcept { return h.hash(); }
};
