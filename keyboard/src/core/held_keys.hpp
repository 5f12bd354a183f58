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

// Keys whose key-down was let through: written on the listening thread only,
// read by hotkey handlers on others. The usual codes are bits that change
// without a lock; any other code is kept in a list under one.
class LogicallyPressed {
public:
    void put(const KeyboardEvent& event) { set(event.scan_code, true); }
    void erase(ScanCode code) { set(code, false); }
    bool contains(ScanCode code) const {
        if (in_bits(code)) return (bits_[word(code)].load() & bit(code)) != 0;
        std::lock_guard lock(mutex_);
        return std::binary_search(others_.begin(), others_.end(), code);
    }
    bool empty() const {
        for (const auto& word : bits_)
            if (word.load() != 0) return false;
        std::lock_guard lock(mutex_);
        return others_.empty();
    }

private:
    static constexpr ScanCode bit_codes = 1 << 16;
    static bool in_bits(ScanCode code) noexcept { return code >= 0 && code < bit_codes; }
    static std::size_t word(ScanCode code) noexcept { return static_cast<std::size_t>(code) / 64; }
    static std::uint64_t bit(ScanCode code) noexcept { return std::uint64_t{1} << (static_cast<unsigned>(code) % 64); }
    void set(ScanCode code, bool down) {
        if (!in_bits(code)) return set_other(code, down);
        // One writer: a plain load and store, no read-modify-write.
        std::atomic<std::uint64_t>& bits = bits_[word(code)];
        const std::uint64_t now = bits.load(std::memory_order_relaxed);
        const std::uint64_t next = down ? now | bit(code) : now & ~bit(code);
        if (next != now) bits.store(next);
    }
    void set_other(ScanCode code, bool down) {
        std::lock_guard lock(mutex_);
        auto at = std::lower_bound(others_.begin(), others_.end(), code);
        const bool held = at != others_.end() && *at == code;
        if (down && !held)
            others_.insert(at, code);
        else if (!down && held)
            others_.erase(at);
    }

    std::array<std::atomic<std::uint64_t>, bit_codes / 64> bits_{};
    mutable std::mutex mutex_;
    std::vector<ScanCode> others_;  // ascending
};

// Keys this process injected itself, scan code -> down (true) or up: the
// backends do not report them back, so the system's key state is the keys
// held by the user changed by these. A key's entry goes as soon as the user
// presses or releases that key again. Guarded by the library's pressed-events
// lock.
class InjectedKeys {
public:
    void set(ScanCode code, bool down) { keys_.insert_or_assign(code, down); }
    void forget(ScanCode code) {
        if (!keys_.empty()) keys_.erase(code);
    }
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
