#include "console_control.hpp"

#include <atomic>

namespace camera {

namespace {

std::atomic<ConsoleControl*> installed{nullptr};

}  // namespace

bool ConsoleControl::handle(unsigned long type) {
    switch (type) {
        case ctrl_c_event:
        case ctrl_break_event:
        case ctrl_close_event:
            keys_.release_held_keys_and_close();
            end_(0);
            return true;
        default:
            return false;
    }
}

void install_console_control(ConsoleControl* control) { installed = control; }

bool console_control(unsigned long type) {
    ConsoleControl* control = installed;
    return control != nullptr && control->handle(type);
}

}  // namespace camera
