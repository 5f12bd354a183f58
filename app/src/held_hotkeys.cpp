/*
 * Keeps one held flag per role under a single mutex: a firing sets it and the release of a chord
 * key clears it, so only the first firing in between counts as new.
 */
#include "held_hotkeys.hpp"

namespace camera {

void HeldHotkeys::add(std::size_t role, const std::vector<int>& scan_codes) {
    std::lock_guard lock(mutex_);
    // Roles index the vector directly, so skipped ones get empty entries that are not held.
    if (hotkeys_.size() <= role) hotkeys_.resize(role + 1);
    hotkeys_[role].scan_codes.insert(scan_codes.begin(), scan_codes.end());
}

bool HeldHotkeys::fired(std::size_t role) {
    std::lock_guard lock(mutex_);
    if (hotkeys_.size() <= role) hotkeys_.resize(role + 1);
    const bool was_held = hotkeys_[role].held;
    hotkeys_[role].held = true;
    return !was_held;
}

void HeldHotkeys::key_up(int scan_code) {
    std::lock_guard lock(mutex_);
    for (Hotkey& hotkey : hotkeys_) {
        if (hotkey.scan_codes.contains(scan_code)) hotkey.held = false;
    }
}

}  // namespace camera
