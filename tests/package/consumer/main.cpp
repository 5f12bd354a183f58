// A program that uses the keyboard library the way a user's own project does:
// it hooks a key and registers a hotkey through the public header, then
// removes both (with --wait it first waits for escape). Where the system gives
// no keyboard to listen to, it prints the library's error and exits 2.
#include <cstdio>
#include <string_view>

#include <keyboard/keyboard.hpp>

int main(int argc, char** argv) {
    try {
        keyboard::Remover unhook_space = keyboard::on_press_key("space", [](const keyboard::KeyboardEvent& event) {
            std::printf("pressed %s\n", event.name.value_or("?").c_str());
        });
        keyboard::Remover remove_hotkey = keyboard::add_hotkey("ctrl+shift+k", [] { std::puts("hotkey fired"); });
        std::puts("hooked space and ctrl+shift+k");
        if (argc > 1 && std::string_view(argv[1]) == "--wait") keyboard::wait("esc");
        remove_hotkey();
        unhook_space();
        return 0;
    } catch (const keyboard::Error& error) {
        std::printf("keyboard error: %s: %s\n", error.kind(), error.what());
        return 2;
    }
}
