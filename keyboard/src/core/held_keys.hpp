// The tables of keys held: owned by the library, kept up to date by the
// listener while it decides each event, read by the operations that ask
// which keys are down.
#pragma once

#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/scan_codes.hpp"
#include "keyboard/keyboard_event.hpp"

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

// Keys this process injected itself, scan code -> down (true) or up: the
// backends do not report them back, so the system's key state is the keys
// held by the user changed by these. A key's entry goes as soon as the user
// presses or releases that key again. Guarded by the library's pressed-events
// lock.
class InjectedKeys {
public:
    void set(ScanCode code, bool down) { keys_.insert_or_assign(code, down); }
    void forget(ScanCode code) { keys_.erase(code); }
    // The keys down in the system, ascending, given the keys the user holds.
    std::vector<ScanCode> down_in_system(const PressedKeys& held) const;
    void clear() noexcept { keys_.clear(); }

private:
    std::unordered_map<ScanCode, bool> keys_;
};

// The tables the listener keeps: the first three under `lock`, the last
// guarded by itself.
struct HeldKeys {
    std::mutex& lock;
    PressedEvents& pressed_events;
    InjectedKeys& injected_keys;
    LogicallyPressed& logically_pressed_keys;
};

}  // namespace keyboard::detail
