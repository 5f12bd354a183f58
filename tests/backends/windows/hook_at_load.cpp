// A user's DLL with the library linked into it, whose static initializer
// registers the first hook: it runs while the system's loader lock is held.
#include <atomic>

#include "keyboard/keyboard.hpp"

namespace {

std::atomic<int> registered{0};  // 1 once the hook call returned, -1 when it failed
std::atomic<int> downs{0};       // key-downs the hook heard

const bool hooked = [] {
    try {
        keyboard::on_press([](const keyboard::KeyboardEvent&) { ++downs; });
        registered = 1;
    } catch (...) {
        registered = -1;
    }
    return true;
}();

}  // namespace

extern "C" __declspec(dllexport) int hook_at_load_registered() { return hooked ? registered.load() : 0; }
extern "C" __declspec(dllexport) int hook_at_load_downs() { return downs.load(); }
