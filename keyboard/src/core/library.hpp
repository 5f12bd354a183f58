// The library's process-wide state: the chosen backend, the pressed-key
// tables, the one listener and the remover registries.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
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
    void clear();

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
    void deliver_for_user(ScanCode code, bool down) override;
    std::uint64_t injected_on_this_thread() override;
    void judge_misses(const KeyboardEvent& event, const PressedKeys& pressed, bool suppress) override;

    // Injects one key-down or key-up through the backend and notes it in
    // the record of what the system holds. Every key the library sends
    // itself goes through these.
    void inject_press(ScanCode code);
    void inject_release(ScanCode code);
    // The keys down in the system now as far as the library knows,
    // ascending. Where the library's keys come from a keyboard of their own,
    // the keys that keyboard holds: all the library can release.
    std::vector<ScanCode> keys_down_in_system();
    // The keys whose key-down the user typed and the system received, still
    // down there.
    std::vector<ScanCode> logically_pressed_keys();

    std::shared_ptr<Backend> os_keyboard;

    std::mutex pressed_events_lock;
    PressedEvents pressed_events;  // also known as the physically pressed keys
    SystemKeys system_keys;        // under pressed_events_lock

    KeyboardListener listener{*this, {pressed_events_lock, pressed_events, system_keys}};

    RemoverRegistry hooks;
    RemoverRegistry hotkeys;
    RemoverRegistry word_listeners;

    // Registering, removing and clearing hotkeys are indivisible to each
    // other. Never held while a user's callback runs.
    std::recursive_mutex registration_lock;
    // Raised by every clearing of the hotkey tables: a remover of an earlier
    // filing finds its handlers gone.
    std::atomic<std::uint64_t> hotkey_generation{0};

    // What the library holds in the system for a registration (the target
    // of a remapped key that is held): released when the registration goes,
    // also by unhook_all.
    std::uint64_t add_release(std::function<void()> release);
    // Runs and forgets one of them (nothing when it is gone already).
    void release_one(std::uint64_t id);
    void release_all();

    std::atomic<HotkeyEngine*> hotkey_engine{nullptr};  // made on first need, kept for good

private:
    std::mutex releases_lock_;
    std::uint64_t next_release_ = 0;
    std::map<std::uint64_t, std::function<void()>> releases_;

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
// step and lets go what it holds.
void judge_misses(Library& lib, const KeyboardEvent& event, const PressedKeys& pressed, bool suppress);

}  // namespace keyboard::detail
