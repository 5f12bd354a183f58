// The user's key events that the listener keeps from the system for now,
// oldest first, each with the holders that keep it (a held-back modifier, a
// multi-step hotkey between its steps, a release-triggered hotkey waiting for
// its key-up). An event reaches the system once nobody holds it and every
// older one has gone; a holder that fires takes its events with it. Touched
// on the listening thread only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "keyboard/keyboard_event.hpp"

namespace keyboard::detail {

using Holder = const void*;

class Withheld {
public:
    struct Entry {
        KeyboardEvent event;
        bool down;
        std::vector<Holder> holders;  // empty: free to go once it is at the front
        std::uint64_t serial;         // the listener's number of the event
        // A key-down: the modifiers the user held when it was typed and the
        // system lacked (owed, or kept back themselves), pressed before it
        // where the system lacks them then.
        std::vector<ScanCode> owed;
        bool modifier = false;
    };

    bool empty() const noexcept { return entries_.empty(); }

    void push(const KeyboardEvent& event, bool down, std::vector<Holder> holders, std::uint64_t serial,
              std::vector<ScanCode> owed = {}, bool modifier = false) {
        entries_.push_back({event, down, std::move(holders), serial, std::move(owed), modifier});
    }
    bool holds(Holder holder) const {
        return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return is_held_by(e, holder); });
    }
    // Whether a key-down of the key is kept back.
    bool holds_down_of(ScanCode code) const {
        return std::any_of(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.down && e.event.scan_code == code; });
    }
    // The holder gives up its events: they go once nobody else holds them.
    void let_go(Holder holder) {
        for (Entry& e : entries_) std::erase(e.holders, holder);
    }
    // Every holder gives up everything.
    void let_go_all() {
        for (Entry& e : entries_) e.holders.clear();
    }
    // Other holders keep what `from` keeps, in its place, each of them.
    void hand_over(Holder from, const std::vector<Holder>& to) {
        for (Entry& e : entries_)
            if (is_held_by(e, from)) {
                std::erase(e.holders, from);
                for (Holder holder : to)
                    if (!is_held_by(e, holder)) e.holders.push_back(holder);
            }
    }
    // The holder fired: what it keeps is gone for every holder, except a
    // key-up whose key-down is still kept or reached the system (`in_system`):
    // it stays where it is, held by nobody, and goes where its key-down goes.
    // Returns the key-downs taken, oldest first.
    template <class InSystem>
    std::vector<KeyboardEvent> take(Holder holder, InSystem&& in_system) {
        std::vector<KeyboardEvent> downs;
        std::vector<ScanCode> kept_downs;  // key-downs before the entry that stay
        std::deque<Entry> kept;
        for (Entry& e : entries_) {
            const ScanCode code = e.event.scan_code;
            if (!is_held_by(e, holder)) {
                if (e.down) kept_downs.push_back(code);
            } else if (e.down) {
                downs.push_back(std::move(e.event));
                continue;
            } else if (std::find(kept_downs.begin(), kept_downs.end(), code) != kept_downs.end() || in_system(code)) {
                e.holders.clear();
            } else {
                continue;
            }
            kept.push_back(std::move(e));
        }
        entries_.swap(kept);
        return downs;
    }
    // The modifiers whose key-downs are kept (the user holds them, the system
    // does not yet).
    std::vector<ScanCode> kept_modifiers() const {
        std::vector<ScanCode> codes;
        for (const Entry& e : entries_)
            if (e.down && e.modifier && std::find(codes.begin(), codes.end(), e.event.scan_code) == codes.end())
                codes.push_back(e.event.scan_code);
        return codes;
    }
    // The events at the front that nobody holds, taken out in order.
    std::vector<Entry> pop_free() {
        std::vector<Entry> free;
        while (!entries_.empty() && entries_.front().holders.empty()) {
            free.push_back(std::move(entries_.front()));
            entries_.pop_front();
        }
        return free;
    }

private:
    static bool is_held_by(const Entry& e, Holder holder) {
        return std::find(e.holders.begin(), e.holders.end(), holder) != e.holders.end();
    }

    std::deque<Entry> entries_;
};

}  // namespace keyboard::detail
