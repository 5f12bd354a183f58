// Which hotkeys are still held since they fired. A keyboard repeats the
// key-down of a held key (about every 33 ms), and the keyboard library fires
// a hotkey again at every repeat of its chord; the tool takes a firing for a
// new press only once a key of the chord has come up since the last one.
#pragma once

#include <cstddef>
#include <mutex>
#include <set>
#include <vector>

namespace camera {

class HeldHotkeys {
public:
    // The hotkey `role` and the scan codes of its chord (of its last step).
    void add(std::size_t role, const std::vector<int>& scan_codes);
    // The hotkey fired: true for a new press, false for a repeat of the
    // press that fired it last. Either way it is held from now on.
    bool fired(std::size_t role);
    // A key came up: every hotkey whose chord has it is no longer held.
    void key_up(int scan_code);

private:
    struct Hotkey {
        std::set<int> scan_codes;
        bool held = false;
    };
    std::mutex mutex_;
    std::vector<Hotkey> hotkeys_;
};

}  // namespace camera
