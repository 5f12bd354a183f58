// The first call that starts the library on its Windows backend when the
// system refuses the low-level hook: it fails with OSError, and a later call
// installs the hook once the system allows it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "backends/windows/backend.hpp"
#include "keyboard/backend.hpp"
#include "keyboard/keyboard.hpp"
#include "win_support.hpp"

namespace {

using keyboard::KeyboardEvent;
using keyboard::detail::win::WindowsKeyboard;
using namespace keyboard::testing::win;

// The system refusing the hook, as it does for a process without the right.
HHOOK WINAPI refuse_hook(int, HOOKPROC, HINSTANCE, DWORD) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
}

// Puts the system's own call back at the end.
struct RefusedHooks {
    RefusedHooks() { WindowsKeyboard::set_windows_hook = &refuse_hook; }
    ~RefusedHooks() { allow(); }
    static void allow() { WindowsKeyboard::set_windows_hook = &SetWindowsHookExW; }
};

TEST(WinStart, ARefusedHookFailsTheFirstCallWithOSErrorAndALaterCallTriesAgain) {
    struct Case {
        const char* call;
        std::function<void()> first;
    } cases[] = {
        {"on_press", [] { keyboard::on_press([](const KeyboardEvent&) { return true; }); }},
        {"hook with suppression", [] { keyboard::hook([](const KeyboardEvent&) { return true; }, true); }},
        {"on_press_key", [] { keyboard::on_press_key("a", [](const KeyboardEvent&) { return true; }); }},
        {"add_hotkey", [] { keyboard::add_hotkey("ctrl+a", [] { return true; }); }},
        {"is_pressed", [] { keyboard::is_pressed("a"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        keyboard::detail::load_with_backend(std::make_shared<WindowsKeyboard>());
        {
            RefusedHooks refused;
            try {
                c.first();
                ADD_FAILURE() << "no error";
            } catch (const keyboard::OSError& e) {
                EXPECT_EQ(std::string(e.what()).rfind("[WinError 5] ", 0), 0u) << e.what();
                EXPECT_NE(std::string(e.what()).find("hook could not be installed"), std::string::npos) << e.what();
            }
        }
        // Allowed now: the next call starts the listener, and keys arrive.
        Log<KeyboardEvent> seen;
        auto remove = keyboard::on_press([&seen](const KeyboardEvent& e) {
            seen.add(e);
            return true;
        });
        bool heard = false;
        for (int attempt = 0; attempt < 100 && !heard; ++attempt) {
            tap_sentinel();
            heard = seen.wait_until([](const auto& items) { return !items.empty(); }, 50ms);
        }
        EXPECT_TRUE(heard) << "no key reached the hook installed by the later call";
        remove();
        keyboard::unhook_all();
    }
}

}  // namespace
