// The library on its Windows backend, with real key events: key names through
// the layout, a blocking hook that swallows a key, hotkeys fired by injected
// input with and without suppression, and keys marked as not to be reported.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "keyboard/injection_mark.hpp"
#include "keyboard/keyboard.hpp"
#include "win_support.hpp"
#include "winkeyboard.hpp"

namespace {

using keyboard::KEY_DOWN;
using keyboard::KEY_UP;
using keyboard::KeyboardEvent;
using keyboard::ScanCodes;
using namespace keyboard::testing::win;

ScanCodes codes_of(keyboard::NamePairs pairs) {
    ScanCodes out;
    while (auto pair = pairs.next())
        if (std::find(out.begin(), out.end(), pair->scan_code) == out.end()) out.push_back(pair->scan_code);
    return out;
}

TEST(WinKeyNames, SidedModifierJoinsLeftCodesThenRightCodes) {
    keyboard::detail::win::WindowsKeyboard layout;
    const ScanCodes left = codes_of(layout.map_name("left ctrl"));
    const ScanCodes right = codes_of(layout.map_name("right ctrl"));
    ASSERT_FALSE(left.empty());
    ASSERT_FALSE(right.empty());
    ScanCodes expected = left;
    for (int code : right)
        if (std::find(expected.begin(), expected.end(), code) == expected.end()) expected.push_back(code);

    const ScanCodes ctrl = keyboard::key_to_scan_codes("ctrl");
    EXPECT_EQ(ctrl, expected);
    EXPECT_EQ(ctrl.front(), 29);
    EXPECT_EQ(keyboard::key_to_scan_codes("a"), ScanCodes{30});
    EXPECT_EQ(keyboard::key_to_scan_codes("A"), ScanCodes{30});
    try {
        keyboard::key_to_scan_codes("no such key");
        FAIL() << "no error";
    } catch (const keyboard::ValueError& e) {
        EXPECT_STREQ(e.what(), "Key 'no such key' is not mapped to any known key.");
    }
}

// One observer hook for the whole process, installed before the library's
// hook (which lives as long as the process): it sees what the library lets
// through.
class WinLibrary : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        observer_ = new ObserverHook;  // kept until the process ends, like the library's hook
        // Start the listener and wait until its hook reports keys.
        Log<KeyboardEvent> started;
        auto remove = keyboard::hook([&started](const KeyboardEvent& e) {
            started.add(e);
            return true;
        });
        bool seen = false;
        // The hook is installed on the listening thread some time after the
        // listener starts: tap until a key comes back.
        for (int attempt = 0; attempt < 400 && !seen; ++attempt) {
            tap_sentinel();
            seen = started.wait_until([](const auto& items) { return !items.empty(); }, 50ms);
        }
        remove();
        ASSERT_TRUE(seen) << "the library's hook never reported a key";
    }

    void SetUp() override {
        ASSERT_NE(observer_, nullptr);
        remove_recorder_ = keyboard::hook([this](const KeyboardEvent& e) {
            events_.add(e);
            return true;
        });
        observer_->seen.clear();
    }
    void TearDown() override { keyboard::unhook_all(); }

    // Taps the sentinel and waits until the library and the observer have seen
    // it released. The recorder runs on the processing thread after the
    // hotkey handlers of the same event, so by then every event injected
    // before has been handled on both of the library's threads.
    void settle() {
        tap_sentinel();
        EXPECT_TRUE(events_.wait_for([](const KeyboardEvent& e) {
            return e.scan_code == kSentinelScan && e.event_type == KEY_UP;
        }));
        EXPECT_TRUE(observer_->wait_sentinel_up());
    }

    static void type_ctrl_shift_a() {
        key_down(VK_LCONTROL, 0x1D);
        key_down(VK_LSHIFT, 0x2A);
        tap('A', 0x1E);
        key_up(VK_LSHIFT, 0x2A);
        key_up(VK_LCONTROL, 0x1D);
    }

    static ObserverHook* observer_;
    Log<KeyboardEvent> events_;
    keyboard::Remover remove_recorder_;
};
ObserverHook* WinLibrary::observer_ = nullptr;

TEST_F(WinLibrary, BlockingHookSwallowsTheKey) {
    keyboard::hook([](const KeyboardEvent& e) { return e.scan_code != 48; }, /*suppress=*/true);
    from_other_thread([] {
        tap('B', 0x30);
        tap('N', 0x31);
    });
    settle();
    EXPECT_TRUE(observer_->seen_vk('B').empty()) << "the rejected key reached the other hook";
    EXPECT_EQ(observer_->seen_vk('N').size(), 2u);
    EXPECT_FALSE(GetAsyncKeyState('B') & 0x8000);
}

TEST_F(WinLibrary, HotkeyFiresFromInjectedInput) {
    std::atomic<int> fired{0};
    keyboard::add_hotkey("ctrl+shift+a", [&fired] { ++fired; });
    from_other_thread(type_ctrl_shift_a);
    settle();
    EXPECT_EQ(fired.load(), 1);
    // Without suppression every key reaches the other hook.
    EXPECT_EQ(observer_->seen_vk(VK_LCONTROL).size(), 2u);
    EXPECT_EQ(observer_->seen_vk(VK_LSHIFT).size(), 2u);
    EXPECT_EQ(observer_->seen_vk('A').size(), 2u);
}

TEST_F(WinLibrary, SuppressedHotkeyKeepsItsKeysFromTheOtherHook) {
    std::atomic<int> fired{0};
    keyboard::add_hotkey("ctrl+shift+a", [&fired] { ++fired; }, {}, /*suppress=*/true);
    from_other_thread(type_ctrl_shift_a);
    settle();
    EXPECT_EQ(fired.load(), 1);
    EXPECT_TRUE(observer_->seen_vk(VK_LCONTROL).empty());
    EXPECT_TRUE(observer_->seen_vk(VK_LSHIFT).empty());
    EXPECT_TRUE(observer_->seen_vk('A').empty());
    // Another key still passes.
    from_other_thread([] { tap('N', 0x31); });
    settle();
    EXPECT_EQ(observer_->seen_vk('N').size(), 2u);
}

TEST_F(WinLibrary, MarkedKeysAreNotReportedAndDoNotSpoilHotkeys) {
    std::atomic<int> fired{0};
    keyboard::add_hotkey("ctrl+shift+a", [&fired] { ++fired; });
    from_other_thread([] {
        // Held while the hotkey is typed, as the camera tool holds keypad 4.
        keybd_event(VK_NUMPAD4, 0x4B, 0, keyboard::unreported_injection_mark());
        type_ctrl_shift_a();
        keybd_event(VK_NUMPAD4, 0x4B, KEYEVENTF_KEYUP, keyboard::unreported_injection_mark());
    });
    settle();
    EXPECT_EQ(fired.load(), 1);
    for (const KeyboardEvent& e : events_.items()) EXPECT_NE(e.scan_code, 0x4B) << "a marked key was reported";
    EXPECT_EQ(observer_->seen_vk(VK_NUMPAD4).size(), 2u);
}

}  // namespace
