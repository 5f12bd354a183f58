// What the system has been told about each key: the user's own events that
// reached it and the keys the library injected. Every verdict on a key-up,
// every key pressed again for the user and every stash and restore is read
// from this one record, so that the system never holds a key that nobody
// will release.
#pragma once

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/scan_codes.hpp"

namespace keyboard::detail {

// Guarded by the library's pressed-events lock.
class SystemKeys {
public:
    struct State {
        bool user_down = false;  // the user holds the key
        // The system holds the key down. Where the library's keys come from
        // a keyboard of their own, this is what that keyboard holds.
        bool in_system = false;
        // In the system because the user's own key-down reached it.
        bool by_user = false;
        // A modifier the user holds that the system should hold with it: a
        // hotkey took its press, or the library released it. While the
        // system lacks it, it is pressed again before the next of the user's
        // key-downs that reaches the system.
        bool owed = false;
        // A hotkey that fired took the user's press of the key: its repeats
        // are taken too, unless a hotkey fires on them.
        bool press_taken = false;
        // The library released the key while the user holds it.
        bool lifted = false;
        // The user let go of the key while the library had released it: a
        // restore does not press it again.
        bool let_go_while_lifted = false;
        std::uint64_t pressed_at = 0;  // order of the user's latest key-down
    };

    explicit SystemKeys(bool shared = true) : shared_(shared) {}
    // Where injected keys come from a keyboard of their own, the user's keys
    // never change what the library's keys hold.
    void set_shared(bool shared) { shared_ = shared; }

    // The user pressed or released the key (whatever becomes of the event).
    void user_pressed(ScanCode code, std::uint64_t order) {
        State& s = keys_[code];
        if (s.user_down) return;  // a repeat
        s.user_down = true;
        s.lifted = false;
        s.let_go_while_lifted = false;
        s.pressed_at = order;
    }
    void user_released(ScanCode code) {
        auto at = keys_.find(code);
        if (at == keys_.end()) return;
        State& s = at->second;
        if (shared_ && s.user_down && !s.in_system && s.lifted) s.let_go_while_lifted = true;
        s.user_down = false;
        s.lifted = false;
        set_owed(s, false);
        s.press_taken = false;
    }

    // The user's key event reached the system. An owed modifier stays owed
    // while the user holds it: the key-down that reached the system may be
    // an earlier press kept back until now, whose key-up follows.
    void delivered(ScanCode code, bool down) {
        if (!shared_) return;
        State& s = keys_[code];
        s.in_system = down;
        s.by_user = down;
        if (down) s.lifted = false;
    }
    // The library injected the key. A key-up of a modifier that the user
    // holds leaves it owed to the user.
    void injected(ScanCode code, bool down, bool modifier) {
        State& s = keys_[code];
        s.in_system = down;
        s.by_user = false;
        if (down) {
            set_owed(s, false);
            s.lifted = false;
            s.let_go_while_lifted = false;
        } else if (shared_ && s.user_down) {
            s.lifted = true;
            set_owed(s, modifier);
        }
    }
    // The user's key-down was taken by a hotkey that fired: the user holds
    // it, the system does not (a modifier is owed to the user).
    void taken(ScanCode code, bool modifier) {
        auto at = keys_.find(code);
        if (at == keys_.end() || !at->second.user_down) return;
        at->second.press_taken = true;
        // Where the user's keys reach the system whatever fires, nothing is owed.
        if (shared_ && modifier && !at->second.in_system) set_owed(at->second, true);
    }
    bool press_taken(ScanCode code) const {
        auto at = keys_.find(code);
        return at != keys_.end() && at->second.press_taken;
    }

    bool user_holds(ScanCode code) const {
        auto at = keys_.find(code);
        return at != keys_.end() && at->second.user_down;
    }
    bool in_system(ScanCode code) const {
        auto at = keys_.find(code);
        return at != keys_.end() && at->second.in_system;
    }
    bool let_go_while_lifted(ScanCode code) const {
        auto at = keys_.find(code);
        return at != keys_.end() && at->second.let_go_while_lifted;
    }
    // The owed modifiers, in the order the user pressed them.
    std::vector<ScanCode> owed() const {
        std::vector<std::pair<std::uint64_t, ScanCode>> found;
        for (const auto& [code, s] : keys_)
            if (s.owed && s.user_down && !s.in_system) found.emplace_back(s.pressed_at, code);
        std::sort(found.begin(), found.end());
        std::vector<ScanCode> codes;
        codes.reserve(found.size());
        for (const auto& [order, code] : found) codes.push_back(code);
        return codes;
    }
    bool any_owed() const { return owed_count_ != 0; }
    // The keys the system holds as far as the library knows, ascending.
    std::vector<ScanCode> down_in_system() const {
        std::vector<ScanCode> codes;
        for (const auto& [code, s] : keys_)
            if (s.in_system) codes.push_back(code);
        std::sort(codes.begin(), codes.end());
        return codes;
    }
    // The keys whose user key-down reached the system and are still down.
    std::vector<ScanCode> down_by_user() const {
        std::vector<ScanCode> codes;
        for (const auto& [code, s] : keys_)
            if (s.in_system && s.by_user) codes.push_back(code);
        std::sort(codes.begin(), codes.end());
        return codes;
    }
    void clear() noexcept {
        keys_.clear();
        owed_count_ = 0;
    }

private:
    // Kept for every key seen (a few hundred at most): no allocation on
    // the event path once a key has been seen.
    void set_owed(State& s, bool owed) {
        if (s.owed != owed) owed_count_ += owed ? 1 : -1;
        s.owed = owed;
    }

    bool shared_;
    std::unordered_map<ScanCode, State> keys_;
    int owed_count_ = 0;  // keys whose `owed` is set
};

}  // namespace keyboard::detail
