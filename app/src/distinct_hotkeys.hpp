// Two roles may not share a hotkey: a press that fires both would leave one
// of them without a hotkey of its own. Hotkeys are compared as the keyboard
// library reads them, so "ctrl+shift+3" and "shift+ctrl+3" are the same.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "config.hpp"

namespace camera {

// A hotkey as the keyboard library reads it: its steps, each the ascending
// tuples of scan codes that press it.
using HotkeyCombinations = std::vector<std::vector<std::vector<int>>>;
using ParseHotkey = std::function<HotkeyCombinations(const std::variant<int, std::string>&)>;

// A ValueError naming the first two roles (in the order of registration)
// whose hotkeys one sequence of presses fires both: as many steps, and at
// every step a combination in common. A hotkey that cannot be read is left
// to its registration to report.
void refuse_shared_hotkeys(const Config& config, const ParseHotkey& parse);

}  // namespace camera
