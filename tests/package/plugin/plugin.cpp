// A shared object of a user's own with the keyboard library linked into it:
// it hooks a key and registers a hotkey, then removes both. Where the system
// gives no keyboard to listen to, it prints the library's error and returns 2.
#include <cstdio>

#include <keyboard/keyboard.hpp>

int plugin_run() {
    try {
        keyboard::Remover unhook_space = keyboard::on_press_key("space", [](const keyboard::KeyboardEvent& event) {
            std::printf("pressed %s\n", event.name.value_or("?").c_str());
        });
        keyboard::Remover remove_hotkey = keyboard::add_hotkey("ctrl+shift+k", [] { std::puts("hotkey fired"); });
        std::puts("hooked space and ctrl+shift+k");
        remove_hotkey();
        unhook_space();
        return 0;
    } catch (const keyboard::Error& error) {
        std::printf("keyboard error: %s: %s\n", error.kind(), error.what());
        return 2;
    }
}
