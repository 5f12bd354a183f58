// A callback that throws: it is reported, and every other callback of the
// event still runs, through the scripted backend.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "scripted_library.hpp"

namespace {

using keyboard::KeyboardEvent;
using keyboard::Remover;
using keyboard::testing::drain;

constexpr int A = 30, S = 31;

struct CallbackErrors : keyboard::testing::ScriptedLibrary {
    // Taps each key of `keys` in turn.
    void tap(const std::vector<int>& keys) {
        for (int code : keys) {
            backend->down(code);
            backend->up(code);
        }
    }
    int downs_received(int code) {
        const std::string all = " " + received() + " ";
        const std::string down = " +" + std::to_string(code) + " ";
        int n = 0;
        for (auto at = all.find(down); at != std::string::npos; at = all.find(down, at + 1)) ++n;
        return n;
    }
};

[[noreturn]] void boom() { throw std::runtime_error("boom"); }

// The failing callback is registered first, so that the others of its own
// table come after it; each of the others sees every press of "a", and the
// key reaches the system every time (a failing blocking callback lets it through).
TEST_F(CallbackErrors, AFailingCallbackIsReportedAndTheOthersOfTheEventRun) {
    struct Case {
        const char* kind;
        std::function<void()> install_failing;
        std::vector<int> round;  // the keys tapped for one press of "a"
    } cases[] = {
        {"hotkey callback", [] { keyboard::add_hotkey("a", [] { boom(); }); }, {A}},
        {"suppressing hotkey callback", [] { keyboard::add_hotkey("a", [] { boom(); }, {}, true); }, {A}},
        {"multi-step hotkey callback", [] { keyboard::add_hotkey("s, a", [] { boom(); }); }, {S, A}},
        {"suppressing multi-step hotkey callback", [] { keyboard::add_hotkey("s, a", [] { boom(); }, {}, true); },
         {S, A}},
        {"key hook", [] { keyboard::on_press_key("a", [](const KeyboardEvent&) -> bool { boom(); }); }, {A}},
        {"suppressing key hook",
         [] { keyboard::on_press_key("a", [](const KeyboardEvent&) -> bool { boom(); }, true); }, {A}},
        {"general hook", [] { keyboard::on_press([](const KeyboardEvent&) -> bool { boom(); }); }, {A}},
        {"blocking general hook", [] { keyboard::on_press([](const KeyboardEvent&) -> bool { boom(); }, true); },
         {A}},
    };
    constexpr int presses = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        fresh();
        std::atomic<int> hotkey{0}, key_hook{0}, blocking_key_hook{0}, general{0}, blocking_general{0};
        auto count = [](std::atomic<int>& n) {
            return [&n](const KeyboardEvent& e) { return e.scan_code == A && ++n, true; };
        };
        c.install_failing();
        keyboard::add_hotkey("a", [&] { return ++hotkey, true; });
        keyboard::on_press_key("a", count(key_hook));
        keyboard::on_press_key("a", count(blocking_key_hook), true);
        keyboard::on_press(count(general));
        keyboard::on_press(count(blocking_general), true);

        testing::internal::CaptureStderr();
        for (int i = 0; i < presses; ++i) tap(c.round);
        drain();
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(hotkey, presses);
        EXPECT_EQ(key_hook, presses);
        EXPECT_EQ(blocking_key_hook, presses);
        EXPECT_EQ(general, presses);
        EXPECT_EQ(blocking_general, presses);
        EXPECT_EQ(downs_received(A), presses) << received();
        // What a failing hotkey kept back reaches the system with the key.
        EXPECT_EQ(downs_received(S), c.round.front() == S ? presses : 0) << received();
        // Reported with the type as written, once per failure.
        EXPECT_NE(err.find("std::runtime_error: boom"), std::string::npos) << err;
        EXPECT_EQ(err.find("St13runtime_error"), std::string::npos) << err;
        int reports = 0;
        for (auto at = err.find("boom"); at != std::string::npos; at = err.find("boom", at + 1)) ++reports;
        EXPECT_EQ(reports, presses) << err;
        EXPECT_FALSE(keyboard::is_pressed(A));
    }
}

}  // namespace
