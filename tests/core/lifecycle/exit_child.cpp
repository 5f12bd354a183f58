// A program that ends while key events flow: two feeder threads send named
// key events through the scripted backend without pause, a hook and a hotkey
// see them, and the process ends in the way its argument names:
//
//   return          main returns (a normal exit)
//   delayed-exit    std::exit inside a delayed call requested by main
//   hotkey-exit     std::exit inside a hotkey's callback
//
// It exits with status 0; anything else (a crash, a hang) is a fault.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "keyboard/keyboard.hpp"
#include "scripted_backend.hpp"

namespace {

std::atomic<long> seen{0};
std::atomic<bool> exit_from_hotkey{false};
constexpr long enough = 300;

void feed_for_ever(std::shared_ptr<keyboard::testing::ScriptedBackend> backend) {
    // Names that go through the alias table on every event.
    for (;;) {
        backend->down(29, "LEFT_CONTROL");
        backend->down(30, "a");
        backend->up(30, "a");
        backend->up(29, "left control");
        backend->down(42, "Shift");
        backend->up(42, "shift");
    }
}

void wait_until_enough() {
    while (seen.load() < enough) std::this_thread::yield();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: exit_child return|delayed-exit|hotkey-exit\n", stderr);
        return 2;
    }
    const std::string mode = argv[1];
    if (mode != "return" && mode != "delayed-exit" && mode != "hotkey-exit") return 2;

    auto backend = keyboard::testing::load_scripted();
    keyboard::on_press([](const keyboard::KeyboardEvent& event) {
        // The processing thread reads the name table and the modifier list.
        if (event.name) (void)keyboard::is_in_all_modifiers(keyboard::normalize_name(*event.name));
        seen.fetch_add(1);
        return false;
    });
    exit_from_hotkey = mode == "hotkey-exit";
    keyboard::add_hotkey("ctrl+a", [] {
        if (exit_from_hotkey.load() && seen.load() >= enough) std::exit(0);
    });
    for (int i = 0; i < 2; ++i) std::thread(feed_for_ever, backend).detach();

    wait_until_enough();
    if (mode == "return") return 0;
    if (mode == "delayed-exit") keyboard::call_later([] { std::exit(0); });
    keyboard::wait();  // the process ends elsewhere
}
