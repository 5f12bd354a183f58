// The help text printed at start: the configured hotkeys, the number of steps
// per half sweep and what the mouse-wheel settings mean.
#pragma once

#include <string>
#include <vector>

#include "config.hpp"

namespace camera {

// The fourteen lines, UTF-8, without line ends.
std::vector<std::string> help_text(const Config& config);

}  // namespace camera
