// The library's process-wide state: the chosen backend, the pressed-key
// tables, the one listener and the remover registries.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "keyboard/backend.hpp"
#include "keyboard/keyboard.hpp"
#include "core/held_keys.hpp"
#include "core/listener.hpp"

namespace keyboard::detail {

// Handle -> remover. Every registration enters its remover under each handle
// by which it may later be found.
class RemoverRegistry {
public:
    void set(const Handle& handle, Remover remover);
    // KeyError (the handle's printed form) when the handle is not held.
    Remover get(const Handle& handle) const;
    void erase(const Handle& handle);
    // Deletes the entry under `handle` only while it still holds the remover
    // named by `remover`: a later registration under an equal handle keeps
    // its own entry.
    void erase_if_is(const Handle& handle, const Handle& remover);
    bool contains(const Handle& handle) const;
    std::size_t size() const;

private:
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept { return key.hash(); }
    };
    // Found by the function a handle names, or by its key.
    const Remover* find(const Handle& handle) const;

    mutable std::mutex mutex_;
    std::unordered_map<const void*, Remover> by_function_;
    std::unordered_map<Key, Remover, KeyHash> by_key_;
};

// A flag that threads can set and wait for.
class Event {
public:
    void set();
    void clear();
    bool is_set() const;
    // Returns once the flag is set; waits in slices of half a second.
    void wait();
    // False when `timeout` seconds passed first.
    bool wait(double timeout);

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool flag_ = false;
};

struct HotkeyEngine;  // the multi-step hotkeys of one library (hotkeys/hotkeys.cpp)

struct Library final : ListenerHost {
    explicit Library(std::shared_ptr<Backend> backend) : os_keyboard(std::move(backend)) {}
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // The set of modifier scan codes, filled once at the first question
    // about a scan code; readers never see it half filled.
    bool is_modifier_code(ScanCode code) override;

    // What the listener asks of the library (see ListenerHost).
    Backend& backend() override { return *os_keyboard; }
    void press_modifier(ScanCode code) override;
    void judge_misses(const KeyboardEvent& event, bool suppress) override;
    bool take_over_press(ScanCode code) override;
    bool modifier_released(const KeyboardEvent& event, bool accept) override;

    // Injects one key-down or key-up through the backend and notes it in
    // `injected_keys`. Every key the library sends itself goes through these.
    void inject_press(ScanCode code);
    void inject_release(ScanCode code);
    // The keys down in the system now, ascending: the physically pressed
    // keys changed by what this process injected.
    std::vector<ScanCode> keys_down_in_system();

    std::shared_ptr<Backend> os_keyboard;

    std::mutex pressed_events_lock;
    PressedEvents pressed_events;  // also known as the physically pressed keys
    InjectedKeys injected_keys;    // under pressed_events_lock
    LogicallyPressed logically_pressed_keys;

    KeyboardListener listener{*this, {pressed_events_lock, pressed_events, injected_keys, logically_pressed_keys}};

    RemoverRegistry hooks;
    RemoverRegistry hotkeys;
    RemoverRegistry word_listeners;

    std::atomic<HotkeyEngine*> hotkey_engine{nullptr};  // made on first need, kept for good

private:
    std::mutex modifier_fill_lock_;
    std::atomic<const std::vector<ScanCode>*> modifier_scan_codes_{nullptr};  // ascending; set once, kept for good
    // The same set as bits for the usual codes, filled before it is published.
    static constexpr ScanCode modifier_bit_codes = 1 << 12;
    std::array<std::atomic<std::uint64_t>, modifier_bit_codes / 64> modifier_bits_{};
};

// The library, loaded on first use with the backend of the running system.
Library& library();

// parse_hotkey() for a hotkey that is to be sent or registered: a key without
// any scan code (a sided modifier with neither side mapped) would silently
// change what the hotkey means, so it raises ValueError instead.
ParsedHotkey parse_mapped_hotkey(const Key& hotkey);

// The multi-step hotkey engine, as the listener meets it (hotkeys/hotkeys.cpp).
// Judges the event against every armed multi-step hotkey of one kind
// (suppressing ones on the listening thread, the others on the processing
// thread, each in event order): a miss sends the hotkey back to its first
// step.
void judge_misses(Library& lib, const KeyboardEvent& event, bool suppress);
// The listener is about to press a held-back modifier: the suppressing
// hotkeys that hold its key-down give up instead and replay what they hold.
// False when no hotkey held it and no replay pressed it (the listener then
// presses it itself).
bool take_over_press(Library& lib, ScanCode code);
// A modifier's key-up that the listener withholds because its key-down was
// withheld: held by the hotkeys that hold that key-down, so that a replay
// releases what it pressed.
// Called for every key-up of a modifier that some hotkey contains, with the
// listener's verdict; gives the verdict to keep. A withheld key-up whose
// key-down the hotkeys hold is held with it (a replay then releases what it
// presses); one whose key-down a replay has pressed already reaches the
// system, so that no key is left down.
bool modifier_released(Library& lib, const KeyboardEvent& event, bool accept);

}  // namespace keyboard::detail
