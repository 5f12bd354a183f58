// The real low-level hook: keys injected through SendInput and keybd_event
// from other threads reach the backend's hook on its listening thread, and a
// second hook installed before it shows what the backend let through.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "keyboard/canonical_names.hpp"
#include "keyboard/errors.hpp"
#include "keyboard/injection_mark.hpp"
#include "keyboard/keyboard_event.hpp"
#include "win_support.hpp"
#include "backends/windows/backend.hpp"

namespace {

using keyboard::KEY_DOWN;
using keyboard::KEY_UP;
using keyboard::KeyboardEvent;
using keyboard::detail::win::NameKey;
using keyboard::detail::win::WindowsKeyboard;
using namespace keyboard::testing::win;
namespace bit = keyboard::detail::win::modifier_bit;

bool is_sentinel(const KeyboardEvent& e) { return e.scan_code == kSentinelScan; }

// The observer hook first, then the backend listening on its own thread.
class RealHook : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(observer_.installed());
        backend_ = std::make_shared<WindowsKeyboard>();
        listening_ = std::make_unique<Listening>(*backend_, [this](const KeyboardEvent& e) {
            events_.add(e);
            std::lock_guard lock(verdict_mutex_);
            return verdict_(e);
        });
    }
    void TearDown() override { listening_.reset(); }

    void set_verdict(std::function<bool(const KeyboardEvent&)> verdict) {
        std::lock_guard lock(verdict_mutex_);
        verdict_ = std::move(verdict);
    }

    // Taps the sentinel and waits until both hooks have seen it released;
    // returns the events the backend reported before it.
    std::vector<Reported> settle() {
        tap_sentinel();
        EXPECT_TRUE(events_.wait_for([](const KeyboardEvent& e) { return is_sentinel(e) && e.event_type == KEY_UP; }))
            << "the backend never reported the sentinel";
        EXPECT_TRUE(observer_.wait_sentinel_up()) << "the observer never saw the sentinel";
        std::vector<Reported> out;
        for (const KeyboardEvent& e : events_.items()) {
            if (is_sentinel(e)) break;
            out.push_back(reported(e));
        }
        return out;
    }

    LockKeyState caps_off_{VK_CAPITAL, 0x3A, false};
    ObserverHook observer_;
    std::shared_ptr<WindowsKeyboard> backend_;
    Log<KeyboardEvent> events_;
    std::mutex verdict_mutex_;
    std::function<bool(const KeyboardEvent&)> verdict_ = [](const KeyboardEvent&) { return true; };
    std::unique_ptr<Listening> listening_;
};

TEST_F(RealHook, InjectedKeysComeBackAsEvents) {
    struct Case {
        const char* what;
        WORD vk, scan;
        DWORD flags;
        Reported down;
    };
    const std::vector<Case> cases{
        {"letter", 'A', 0x1E, 0, {KEY_DOWN, 30, "a", false}},
        {"keypad enter", VK_RETURN, 0x1C, KEYEVENTF_EXTENDEDKEY, {KEY_DOWN, 0xE01C, "enter", true}},
        {"main enter", VK_RETURN, 0x1C, 0, {KEY_DOWN, 28, "enter", false}},
        {"keypad 4", VK_NUMPAD4, 0x4B, 0, {KEY_DOWN, 75, "4", true}},
        {"keypad left", VK_LEFT, 0x4B, 0, {KEY_DOWN, 75, "left", true}},
        {"arrow left", VK_LEFT, 0x4B, KEYEVENTF_EXTENDEDKEY, {KEY_DOWN, 0xE04B, "left", false}},
        {"virtual key alone", 'A', 0, 0, {KEY_DOWN, -65, "a", false}},
        {"f1", VK_F1, 0x3B, 0, {KEY_DOWN, 59, "f1", false}},
        {"left ctrl", VK_LCONTROL, 0x1D, 0, {KEY_DOWN, 29, "ctrl", false}},
    };
    std::vector<Reported> expected;
    from_other_thread([&] {
        for (const Case& c : cases) {
            tap(c.vk, c.scan, c.flags);
            expected.push_back(c.down);
            Reported up = c.down;
            up.event_type = KEY_UP;
            expected.push_back(up);
        }
    });
    EXPECT_EQ(settle(), expected);
}

TEST_F(RealHook, KeybdEventFromAnotherThread) {
    from_other_thread([] {
        keybd_event(VK_NUMPAD6, 0x4D, 0, 0);
        keybd_event(VK_NUMPAD6, 0x4D, KEYEVENTF_KEYUP, 0);
        keybd_event('Z', 0x2C, 0, 0);
        keybd_event('Z', 0x2C, KEYEVENTF_KEYUP, 0);
    });
    EXPECT_EQ(settle(), (std::vector<Reported>{
                            {KEY_DOWN, 77, "6", true},
                            {KEY_UP, 77, "6", true},
                            {KEY_DOWN, 44, "z", false},
                            {KEY_UP, 44, "z", false},
                        }));
}

TEST_F(RealHook, OwnInjectionsReachOtherHooksMarkedAndAreNotReported) {
    from_other_thread([this] {
        backend_->press(30);  // the table's virtual key for scan code 30
        backend_->release(30);
        backend_->press(-65);  // virtual key 0x41 without a scan code
        backend_->release(-65);
        backend_->type_unicode(U'x');
    });
    EXPECT_TRUE(settle().empty()) << "the backend reported a key that its own process injected";
    const auto a = observer_.seen_vk('A');
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[0].scan_code, 30u);
    EXPECT_EQ(a[2].scan_code, 0u);
    std::vector<Seen> own = a;
    for (const Seen& s : observer_.seen_vk(VK_PACKET)) own.push_back(s);
    ASSERT_EQ(own.size(), 6u);
    for (const Seen& s : own) EXPECT_EQ(s.extra, keyboard::unreported_injection_mark());
    // Another process's mark is not this process's: such keys are reported.
    events_.clear();
    observer_.seen.clear();
    from_other_thread([] { tap('Q', 0x10, 0, keyboard::unreported_injection_mark(GetCurrentProcessId() + 4)); });
    EXPECT_EQ(settle(), (std::vector<Reported>{{KEY_DOWN, 16, "q", false}, {KEY_UP, 16, "q", false}}));
}

// As the alt gr key comes: left ctrl with scan code 541, then the extended
// right alt; released in the same order.
TEST_F(RealHook, AltGrIsInjectedAsLeftCtrlThenExtendedRightAlt) {
    from_other_thread([this] {
        backend_->press(541);
        backend_->release(541);
    });
    settle();
    std::vector<std::tuple<DWORD, DWORD, DWORD, bool>> order;  // (virtual key, scan code, extended, down)
    for (const Seen& s : observer_.seen.items()) {
        if (s.vk == kSentinelVk) break;
        order.emplace_back(s.vk, s.scan_code, s.flags & LLKHF_EXTENDED, s.down());
    }
    const DWORD ext = LLKHF_EXTENDED;
    EXPECT_EQ(order, (std::vector<std::tuple<DWORD, DWORD, DWORD, bool>>{{VK_LCONTROL, 541, 0, true},
                                                                         {VK_RMENU, 0x38, ext, true},
                                                                         {VK_LCONTROL, 541, 0, false},
                                                                         {VK_RMENU, 0x38, ext, false}}));
}

TEST_F(RealHook, RejectedKeyNeverReachesTheEarlierHook) {
    set_verdict([](const KeyboardEvent& e) { return e.scan_code != 48; });
    from_other_thread([] {
        tap('B', 0x30);
        tap('N', 0x31);
    });
    EXPECT_EQ(settle(), (std::vector<Reported>{
                            {KEY_DOWN, 48, "b", false},
                            {KEY_UP, 48, "b", false},
                            {KEY_DOWN, 49, "n", false},
                            {KEY_UP, 49, "n", false},
                        }));
    EXPECT_TRUE(observer_.seen_vk('B').empty()) << "the swallowed key reached the other hook";
    EXPECT_EQ(observer_.seen_vk('N').size(), 2u);
}

TEST_F(RealHook, UnicodeCharactersArriveAsPacketsAndAreNotReported) {
    from_other_thread([this] {
        backend_->type_unicode(U'\u00E9');
        backend_->type_unicode(U'\U0001F600');
    });
    EXPECT_TRUE(settle().empty());
    std::vector<std::pair<DWORD, bool>> packets;  // (code unit, down)
    for (const Seen& s : observer_.seen_vk(VK_PACKET)) packets.emplace_back(s.scan_code, s.down());
    EXPECT_EQ(packets, (std::vector<std::pair<DWORD, bool>>{{0xE9, true},
                                                            {0xE9, false},
                                                            {0xD83D, true},
                                                            {0xDE00, true},
                                                            {0xD83D, false},
                                                            {0xDE00, false}}));
}

TEST_F(RealHook, AltGrSequenceYieldsExactlyTwoEvents) {
    // Swallow all that is reported, the sentinel excepted.
    set_verdict([](const KeyboardEvent& e) { return is_sentinel(e); });
    from_other_thread([] {
        key_down(VK_LCONTROL, 541);
        key_down(VK_RMENU, 0x38, KEYEVENTF_EXTENDEDKEY);
        key_up(VK_LCONTROL, 541);
        key_up(VK_RMENU, 0x38, KEYEVENTF_EXTENDEDKEY);
    });
    EXPECT_EQ(settle(), (std::vector<Reported>{
                            {KEY_DOWN, 541, "alt gr", false},
                            {KEY_UP, 541, "alt gr", false},
                        }));
    // The right alts passed on unreported, the alt gr events did not pass.
    EXPECT_EQ(observer_.seen_vk(VK_RMENU).size(), 2u);
    EXPECT_TRUE(observer_.seen_vk(VK_LCONTROL).empty());
}

TEST_F(RealHook, CallbackErrorIsPrintedAndTheNextEventIsHandled) {
    set_verdict([](const KeyboardEvent& e) -> bool {
        if (e.scan_code == 46 && e.event_type == KEY_DOWN) throw std::runtime_error("callback failed");
        return e.scan_code != 46;  // would swallow the key-up
    });
    ::testing::internal::CaptureStdout();
    from_other_thread([] { tap('C', 0x2E); });
    const auto events = settle();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Error in keyboard hook:\n");
    EXPECT_EQ(events, (std::vector<Reported>{{KEY_DOWN, 46, "c", false}, {KEY_UP, 46, "c", false}}));
    // The failed key-down passed; the key-up was handled normally: swallowed.
    const auto c = observer_.seen_vk('C');
    ASSERT_EQ(c.size(), 1u);
    EXPECT_TRUE(c[0].down());
}

TEST_F(RealHook, MarkedInjectionsPassUnreported) {
    set_verdict([](const KeyboardEvent& e) { return is_sentinel(e); });
    from_other_thread([] {
        keybd_event(VK_NUMPAD4, 0x4B, 0, keyboard::unreported_injection_mark());
        keybd_event(VK_NUMPAD4, 0x4B, KEYEVENTF_KEYUP, keyboard::unreported_injection_mark());
        tap('M', 0x32, 0, keyboard::unreported_injection_mark());
    });
    EXPECT_TRUE(settle().empty());
    const auto four = observer_.seen_vk(VK_NUMPAD4);
    ASSERT_EQ(four.size(), 2u) << "marked keys reach the other hook";
    EXPECT_EQ(four[0].extra, keyboard::unreported_injection_mark());
    EXPECT_EQ(observer_.seen_vk('M').size(), 2u);
}

TEST_F(RealHook, ShiftAndLockTogglesNameTheKeys) {
    from_other_thread([] {
        key_down(VK_LSHIFT, 0x2A);
        tap('Q', 0x10);
        key_up(VK_LSHIFT, 0x2A);
        tap('Q', 0x10);
    });
    const auto shifted = settle();
    ASSERT_EQ(shifted.size(), 6u);
    EXPECT_EQ(shifted[1].name, "Q");
    EXPECT_EQ(shifted[4].name, "q");

    events_.clear();
    observer_.seen.clear();
    {
        LockKeyState num{VK_NUMLOCK, 0x45, true};
        LockKeyState caps{VK_CAPITAL, 0x3A, true};
        from_other_thread([] { tap('W', 0x11); });
        const auto locked = settle();
        ASSERT_FALSE(locked.empty());
        EXPECT_EQ(locked.back(), (Reported{KEY_UP, 17, "W", false}));
    }
    listening_.reset();  // the listening thread is done with the tables
    EXPECT_EQ(backend_->tables().to_name().count(NameKey{17, 'W', 0, bit::num_lock | bit::caps_lock}), 1u);
}

TEST_F(RealHook, HookStaysAfterACallbackThatOverranTheTimeOut) {
    // The system removes a hook whose procedure overran its time-out; here the
    // slow callback removes it itself, as the system would.
    backend_->set_overrun_limit(std::chrono::milliseconds(20));
    set_verdict([this](const KeyboardEvent& e) {
        if (e.scan_code == 31 && e.event_type == KEY_DOWN) {
            UnhookWindowsHookEx(backend_->hook_handle());
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
        return e.scan_code != 49;  // swallows n
    });
    from_other_thread([] { tap('S', 0x1F); });
    settle();
    events_.clear();
    observer_.seen.clear();
    from_other_thread([] { tap('N', 0x31); });
    EXPECT_EQ(settle(), (std::vector<Reported>{{KEY_DOWN, 49, "n", false}, {KEY_UP, 49, "n", false}}))
        << "the hook was gone after the slow callback";
    EXPECT_TRUE(observer_.seen_vk('N').empty()) << "the key was not swallowed";
}

// Types a long text while another thread injects keys, and returns what the
// observer saw.
std::vector<Seen> type_among_other_keys(WindowsKeyboard& backend, ObserverHook& observer, const std::u32string& text) {
    std::atomic<bool> typed{false};
    std::thread other([&typed] {
        while (!typed.load()) tap('J', 0x24);
    });
    from_other_thread([&] { backend.type_unicode_text(text); });
    typed = true;
    other.join();
    tap_sentinel();
    observer.wait_sentinel_up();
    return observer.seen.items();
}

TEST_F(RealHook, TextIsTypedPressesFirstInOrderAmongOtherKeys) {
    std::u32string text;
    for (int i = 0; i < 200; ++i) text.push_back(static_cast<char32_t>(0x100 + i));
    std::vector<std::pair<DWORD, bool>> units;  // (code unit, down)
    for (const Seen& s : type_among_other_keys(*backend_, observer_, text))
        if (s.vk == VK_PACKET) units.emplace_back(s.scan_code, s.down());
    std::vector<std::pair<DWORD, bool>> expected;
    for (const bool down : {true, false})
        for (const char32_t c : text) expected.emplace_back(static_cast<DWORD>(c), down);
    EXPECT_EQ(units, expected);
}

// One SendInput call holds all the records of a text, and Windows inserts
// them without interspersing other input. Wine processes the records of one
// call one at a time and lets other threads' input in between, so this holds
// only on Windows.
TEST_F(RealHook, DISABLED_TextIsTypedInOneCallThatNoOtherInjectionInterleaves) {
    const std::u32string text(400, U'\u00E9');
    const std::vector<Seen> seen = type_among_other_keys(*backend_, observer_, text);
    std::vector<std::size_t> packets;
    for (std::size_t i = 0; i < seen.size(); ++i)
        if (seen[i].vk == VK_PACKET) packets.push_back(i);
    ASSERT_EQ(packets.size(), 2 * text.size());
    EXPECT_EQ(packets.back() - packets.front() + 1, packets.size()) << "another key came between the characters";
}

}  // namespace
