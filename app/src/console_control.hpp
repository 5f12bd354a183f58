// Ctrl+C, Ctrl+Break and closing the console: the numeric-keypad key that a
// step holds comes up, then the tool ends with status 0.
#pragma once

#include <functional>

#include "key_injection.hpp"

namespace camera {

// The console control events (windows.h spells them as macros).
inline constexpr unsigned long ctrl_c_event = 0;      // CTRL_C_EVENT
inline constexpr unsigned long ctrl_break_event = 1;  // CTRL_BREAK_EVENT
inline constexpr unsigned long ctrl_close_event = 2;  // CTRL_CLOSE_EVENT

class ConsoleControl {
public:
    // `end` ends the process with the status it is given.
    ConsoleControl(KeyInjector& keys, std::function<void(int)> end) : keys_(keys), end_(std::move(end)) {}

    // One console control event, on the thread the system runs handlers on.
    // False for the events that are left to the system's default handling.
    bool handle(unsigned long type);

private:
    KeyInjector& keys_;
    std::function<void(int)> end_;
};

// The handler the program registers with the console forwards every event
// here, to the control installed last (none: every event is left alone).
void install_console_control(ConsoleControl* control);
bool console_control(unsigned long type);

}  // namespace camera
