// The tables of keys held: owned by the library, kept up to date by the
// listener while it decides each event, read by the operations that ask
// which keys are down.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/scan_codes.hpp"
#include "core/system_keys.hpp"
#include "keyboard/keyboard_event.hpp"

namespace keyboard::detail {

// Keys held down, scan code -> latest key-down, kept sorted by scan code.
// Guarded by the owner's lock.
class PressedEvents {
public:
    PressedEvents() {
        codes_.reserve(32);
        events_.reserve(32);
    }
    void put(const KeyboardEvent& event);
    bool erase(ScanCode code);
    // put() and erase() for the listener, which also wants the keys held as
    // the event saw them: with the key of a key-down, and still with the key
    // of a key-up.
    PressedKeys put_and_keys(const KeyboardEvent& event) {
        put(event);
        return keys();
    }
    PressedKeys keys_and_erase(ScanCode code) {
        PressedKeys keys(codes_);
        erase(code);
        return keys;
    }
    bool contains(ScanCode code) const;
    const KeyboardEvent* find(ScanCode code) const;
    PressedKeys keys() const { return PressedKeys(codes_); }
    std::vector<KeyboardEvent> events() const { return events_; }
    bool empty() const noexcept { return codes_.empty(); }
    std::size_t size() const noexcept { return codes_.size(); }
    void clear() noexcept {
        codes_.clear();
        events_.clear();
    }

private:
    std::size_t position(ScanCode code) const {
        return static_cast<std::size_t>(std::lower_bound(codes_.begin(), codes_.end(), code) - codes_.begin());
    }

    std::vector<ScanCode> codes_;         // ascending
    std::vector<KeyboardEvent> events_;  // the key-down of codes_[i] at i
};

// The tables the listener keeps, all under `lock`.
struct HeldKeys {
    std::mutex& lock;
    PressedEvents& pressed_events;
    SystemKeys& system_keys;
};

}  // namespace keyboard::detail
