// The seven hotkey registrations with the keyboard library, in their order,
// each telling its callback whether a firing is a new press or the
// keyboard's repeat of a chord still held.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "config.hpp"
#include "distinct_hotkeys.hpp"
#include "held_hotkeys.hpp"

namespace camera {

// A hotkey setting as the keyboard library reads it.
HotkeyCombinations library_combinations(const std::variant<int, std::string>& argument);

// Called on the keyboard library's processing thread with the role's index
// in hotkey_roles, its tag and whether the firing repeats the last one.
using HotkeyFired = std::function<void(std::size_t role, const std::string& tag, bool repeat)>;

// Registers the hotkeys of hotkey_roles in order, and for every key of a
// hotkey's chord a key hook that tells `held` when it comes up. Errors of
// the keyboard library reach the caller; earlier registrations stay.
void register_hotkeys(const Config& config, HeldHotkeys& held, HotkeyFired fired);

}  // namespace camera
