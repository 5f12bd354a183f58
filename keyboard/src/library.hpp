// The library's process-wide state: the chosen backend, the pressed-key
// tables, the one listener and the remover registries.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "keyboard/backend.hpp"
#include "keyboard/keyboard.hpp"
#include "listener.hpp"

namespace keyboard::detail {

// Keys held down, scan code -> latest key-down, kept sorted by scan code.
// Guarded by the owner's lock.
class PressedEvents {
public:
    PressedEvents() { entries_.reserve(32); }
    void put(const KeyboardEvent& event);
    bool erase(ScanCode code);
    bool contains(ScanCode code) const;
    const KeyboardEvent* find(ScanCode code) const;
    PressedKeys keys() const;
    std::vector<KeyboardEvent> events() const;
    bool empty() const noexcept { return entries_.empty(); }
    std::size_t size() const noexcept { return entries_.size(); }
    void clear() noexcept { entries_.clear(); }

private:
    std::vector<std::pair<ScanCode, KeyboardEvent>> entries_;
};

// Keys whose key-down was let through: written on the listening thread, read
// by hotkey handlers on others.
class LogicallyPressed {
public:
    void put(const KeyboardEvent& event) {
        std::lock_guard lock(mutex_);
        events_.put(event);
    }
    void erase(ScanCode code) {
        std::lock_guard lock(mutex_);
        events_.erase(code);
    }
    std::vector<KeyboardEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_.events();
    }
    PressedKeys keys() const {
        std::lock_guard lock(mutex_);
        return events_.keys();
    }
    bool contains(ScanCode code) const {
        std::lock_guard lock(mutex_);
        return events_.contains(code);
    }

private:
    mutable std::mutex mutex_;
    PressedEvents events_;
};

// Handle -> remover. Every registration enters its remover under each handle
// by which it may later be found.
class RemoverRegistry {
public:
    void set(const Handle& handle, Remover remover);
    // KeyError (the handle's printed form) when the handle is not held.
    Remover get(const Handle& handle) const;
    void erase(const Handle& handle);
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

struct Library {
    explicit Library(std::shared_ptr<Backend> backend) : os_keyboard(std::move(backend)) {}
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // The set of modifier scan codes, filled once at the first question
    // about a scan code; readers never see it half filled.
    bool is_modifier_code(ScanCode code);

    std::shared_ptr<Backend> os_keyboard;

    std::mutex pressed_events_lock;
    PressedEvents pressed_events;  // also known as the physically pressed keys
    LogicallyPressed logically_pressed_keys;

    KeyboardListener listener{*this};

    RemoverRegistry hooks;
    RemoverRegistry hotkeys;
    RemoverRegistry word_listeners;

private:
    std::mutex modifier_fill_lock_;
    std::atomic<const std::set<ScanCode>*> modifier_scan_codes_{nullptr};  // set once, kept for good
};

// Holds the listener's replay flag up for as long as it lives, on every way
// out: the listener lets the library's own injected keys pass untouched.
class Replaying {
public:
    explicit Replaying(KeyboardListener& listener) : listener_(listener) { listener_.is_replaying = true; }
    ~Replaying() { listener_.is_replaying = false; }
    Replaying(const Replaying&) = delete;
    Replaying& operator=(const Replaying&) = delete;

private:
    KeyboardListener& listener_;
};

// The library, loaded on first use with the backend of the running system.
Library& library();

// Seconds on a monotonic clock, with fractions: the hotkey engine times the
// steps of multi-step hotkeys with it.
double monotonic();
// Replaces the monotonic clock (tests only); null restores the real one.
void set_clock_for_testing(double (*clock)());

}  // namespace keyboard::detail
