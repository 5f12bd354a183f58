// The hook procedure and the event translation, fed with prepared hook
// records on the test's own thread. This reaches cases that real input cannot
// produce here, such as an injected key while alt is down (LLKHF_ALTDOWN).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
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
using keyboard::testing::win::LockKeyState;
using keyboard::testing::win::reported;
using keyboard::testing::win::Reported;
namespace bit = keyboard::detail::win::modifier_bit;

constexpr DWORD kExtended = LLKHF_EXTENDED;
constexpr DWORD kInjected = LLKHF_INJECTED;
constexpr DWORD kAltDown = LLKHF_ALTDOWN;
constexpr DWORD kUp = LLKHF_UP;

class HookProcedure : public ::testing::Test {
protected:
    void SetUp() override {
        backend_ = std::make_shared<WindowsKeyboard>();
        backend_->bind([this](const KeyboardEvent& e) {
            events_.push_back(e);
            return verdict_(e);
        });
    }

    // One call of the hook procedure with a prepared record.
    LRESULT feed(WPARAM message, DWORD vk, DWORD scan_code, DWORD flags = 0, ULONG_PTR extra = 0,
                 int code = HC_ACTION) {
        KBDLLHOOKSTRUCT record{};
        record.vkCode = vk;
        record.scanCode = scan_code;
        record.flags = flags;
        record.dwExtraInfo = extra;
        return backend_->hook_procedure(code, message, reinterpret_cast<LPARAM>(&record));
    }
    LRESULT down(DWORD vk, DWORD sc, DWORD flags = 0, ULONG_PTR extra = 0) {
        return feed(WM_KEYDOWN, vk, sc, flags, extra);
    }
    LRESULT up(DWORD vk, DWORD sc, DWORD flags = 0, ULONG_PTR extra = 0) {
        return feed(WM_KEYUP, vk, sc, flags | kUp, extra);
    }

    std::vector<Reported> reports() const {
        std::vector<Reported> out;
        for (const KeyboardEvent& e : events_) out.push_back(reported(e));
        return out;
    }

    // Lowercase names depend on caps lock: keep it off.
    LockKeyState caps_off_{VK_CAPITAL, 0x3A, false};
    std::shared_ptr<WindowsKeyboard> backend_;
    std::vector<KeyboardEvent> events_;
    std::function<bool(const KeyboardEvent&)> verdict_ = [](const KeyboardEvent&) { return true; };
};

TEST_F(HookProcedure, SwallowsExactlyWhenTheCallbackSaysFalse) {
    verdict_ = [](const KeyboardEvent& e) { return e.scan_code != 48; };
    EXPECT_EQ(down('B', 48), -1);
    EXPECT_EQ(up('B', 48), -1);
    EXPECT_NE(down('A', 30), -1);
    EXPECT_NE(up('A', 30), -1);
    EXPECT_EQ(events_.size(), 4u);
}

TEST_F(HookProcedure, SkippedEventsAreNeitherReportedNorSwallowed) {
    verdict_ = [](const KeyboardEvent&) { return false; };
    struct Case {
        const char* what;
        DWORD vk, scan_code, flags;
        ULONG_PTR extra;
    };
    const std::vector<Case> skipped{
        {"injected while alt is down", 'A', 30, kInjected | kAltDown, 0},
        {"injected while alt is down, extended", VK_RIGHT, 0x4D, kInjected | kAltDown | kExtended, 0},
        {"a Unicode character", VK_PACKET, 0xE9, kInjected, 0},
        {"a Unicode character typed by hand", VK_PACKET, 0xE9, 0, 0},
        {"marked by its injector", VK_NUMPAD4, 0x4B, kInjected, keyboard::unreported_injection_mark()},
    };
    for (const Case& c : skipped) {
        EXPECT_NE(feed(WM_KEYDOWN, c.vk, c.scan_code, c.flags, c.extra), -1) << c.what;
        EXPECT_NE(feed(WM_SYSKEYUP, c.vk, c.scan_code, c.flags | kUp, c.extra), -1) << c.what;
    }
    EXPECT_TRUE(events_.empty());

    // Alt down alone, or injected alone, or another extra value: reported.
    const std::vector<Case> kept{
        {"alt down, typed", 'A', 30, kAltDown, 0},
        {"injected, alt up", 'A', 30, kInjected, 0},
        {"other extra information", 'A', 30, kInjected, keyboard::unreported_injection_mark() + 1},
    };
    for (const Case& c : kept) EXPECT_EQ(feed(WM_SYSKEYDOWN, c.vk, c.scan_code, c.flags, c.extra), -1) << c.what;
    EXPECT_EQ(events_.size(), kept.size());
}

TEST_F(HookProcedure, NegativeCodeIsPassedOnUnseen) {
    verdict_ = [](const KeyboardEvent&) { return false; };
    EXPECT_NE(feed(WM_KEYDOWN, 'A', 30, 0, 0, -1), -1);
    EXPECT_TRUE(events_.empty());
}

TEST_F(HookProcedure, MessagesGiveEventTypes) {
    feed(WM_KEYDOWN, 'A', 30);
    feed(WM_KEYUP, 'A', 30, kUp);
    feed(WM_SYSKEYDOWN, 'A', 30);
    feed(WM_SYSKEYUP, 'A', 30, kUp);
    EXPECT_EQ(reports(), (std::vector<Reported>{
                             {KEY_DOWN, 30, "a", false},
                             {KEY_UP, 30, "a", false},
                             {KEY_DOWN, 30, "a", false},
                             {KEY_UP, 30, "a", false},
                         }));
}

TEST_F(HookProcedure, TranslatesScanCodeNameAndKeypad) {
    down(VK_RETURN, 28, kExtended);     // keypad enter
    down(VK_RETURN, 28);                // main enter
    down(VK_NUMPAD4, 75);               // keypad 4, num lock on
    down(VK_LEFT, 75);                  // keypad 4, num lock off
    down(VK_LEFT, 75, kExtended);       // the arrow key
    down('A', 0, kInjected);            // injected by virtual key alone
    down(0xFF, 0);                      // a key with neither name nor scan code
    down(VK_PAUSE, 0x45);               // pause: plain 0x45 in the record
    down(VK_NUMLOCK, 0x45, kExtended);  // num lock: extended 0x45 in the record
    down(VK_VOLUME_MUTE, 0x20, kExtended);
    down(VK_RCONTROL, 0x1D, kExtended);
    EXPECT_EQ(reports(), (std::vector<Reported>{
                             {KEY_DOWN, 0xE01C, "enter", true},
                             {KEY_DOWN, 28, "enter", false},
                             {KEY_DOWN, 75, "4", true},
                             {KEY_DOWN, 75, "left", true},
                             {KEY_DOWN, 0xE04B, "left", false},
                             {KEY_DOWN, -65, "a", false},
                             {KEY_DOWN, -255, std::nullopt, false},
                             {KEY_DOWN, 0xE11D, "pause", false},
                             {KEY_DOWN, 0x45, "num lock", true},
                             {KEY_DOWN, 0xE020, "volume mute", false},
                             {KEY_DOWN, 0xE01D, "right ctrl", false},
                         }));
    // The key without names is remembered with an empty record.
    EXPECT_TRUE(backend_->tables().to_name().at(NameKey{0, 0xFF, 0, 0}).empty());
}

TEST_F(HookProcedure, EventsCarryOnlyTheirFourFieldsAndTheTimeOfMaking) {
    const double before = keyboard::now();
    down('A', 30);
    const double after = keyboard::now();
    ASSERT_EQ(events_.size(), 1u);
    const KeyboardEvent& e = events_.front();
    EXPECT_FALSE(e.device.has_value());
    EXPECT_FALSE(e.modifiers.has_value());
    ASSERT_TRUE(e.is_keypad.has_value());
    EXPECT_TRUE(std::holds_alternative<bool>(*e.is_keypad));
    EXPECT_GE(e.time, before);
    EXPECT_LE(e.time, after);
}

TEST_F(HookProcedure, AltGrSequenceGivesTwoEventsAndPassesItsRightAlts) {
    verdict_ = [](const KeyboardEvent&) { return false; };  // swallow all that is reported
    EXPECT_EQ(down(162, 541), -1);
    EXPECT_TRUE(backend_->altgr_is_pressed());
    EXPECT_NE(feed(WM_SYSKEYDOWN, 0xA5, 0x38, kExtended), -1);
    EXPECT_FALSE(backend_->ignore_next_right_alt());
    EXPECT_EQ(feed(WM_SYSKEYUP, 162, 541, kUp), -1);
    EXPECT_FALSE(backend_->altgr_is_pressed());
    EXPECT_NE(up(0xA5, 0x38, kExtended), -1);
    EXPECT_EQ(reports(), (std::vector<Reported>{
                             {KEY_DOWN, 541, "alt gr", false},
                             {KEY_UP, 541, "alt gr", false},
                         }));
}

TEST_F(HookProcedure, RightAltAloneIsReported) {
    verdict_ = [](const KeyboardEvent&) { return false; };
    EXPECT_EQ(down(0xA5, 0x38, kExtended), -1);
    EXPECT_EQ(up(0xA5, 0x38, kExtended), -1);
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[0].scan_code, 0xE038);
}

TEST_F(HookProcedure, ShiftNamesTheKeysThatFollowIt) {
    down(VK_LSHIFT, 42);
    down('A', 30);
    down(VK_RSHIFT, 54);
    up(VK_RSHIFT, 54);  // one shift released while the other is held: shift counts as up
    down('A', 30);
    const auto r = reports();
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[1].name, "A");
    EXPECT_EQ(r[4].name, "a");
    EXPECT_FALSE(backend_->shift_is_pressed());

    // The shift key-down is named under the tuple before it, its key-up
    // under one that holds shift.
    const auto& to_name = backend_->tables().to_name();
    EXPECT_EQ(r[0].name, keyboard::normalize_name(to_name.at(NameKey{42, VK_LSHIFT, 0, 0}).front()));
    EXPECT_EQ(r[3].name, keyboard::normalize_name(to_name.at(NameKey{54, VK_RSHIFT, 0, bit::shift}).front()));
}

TEST_F(HookProcedure, EachShiftKeyShiftsTheKeysThatFollow) {
    struct Case {
        const char* what;
        DWORD vk;
        DWORD scan;
        ULONG_PTR extra;  // this process's own shift is not reported but still shifts
    };
    const std::vector<Case> cases{
        {"shift without a side", VK_SHIFT, 42, 0},
        {"left shift", VK_LSHIFT, 42, 0},
        {"right shift", VK_RSHIFT, 54, 0},
        {"this process's own shift", VK_LSHIFT, 42, keyboard::unreported_injection_mark()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        events_.clear();
        down(c.vk, c.scan, 0, c.extra);
        down('A', 30);
        up(c.vk, c.scan, 0, c.extra);
        down('A', 30);
        std::vector<std::optional<std::string>> letters;
        for (const KeyboardEvent& e : events_)
            if (e.scan_code == 30) letters.push_back(e.name);
        EXPECT_EQ(letters, (std::vector<std::optional<std::string>>{"A", "a"}));
    }
}

TEST_F(HookProcedure, ShiftKeyDownIsNamedWithoutShiftEvenUnderLockKeys) {
    LockKeyState num{VK_NUMLOCK, 0x45, true};
    LockKeyState caps{VK_CAPITAL, 0x3A, true};
    const keyboard::detail::win::Modifiers locks = bit::num_lock | bit::caps_lock;  // a tuple the fill does not prepare
    const auto records = [this](const NameKey& key) { return backend_->tables().to_name().count(key); };
    ASSERT_EQ(records(NameKey{42, VK_LSHIFT, 0, locks}), 0u);
    down(VK_LSHIFT, 42);
    // Named under the tuple as it stood before the key-down.
    EXPECT_EQ(records(NameKey{42, VK_LSHIFT, 0, locks}), 1u);
    EXPECT_EQ(records(NameKey{42, VK_LSHIFT, 0, bit::shift | locks}), 0u);
    up(VK_LSHIFT, 42);
    EXPECT_EQ(records(NameKey{42, VK_LSHIFT, 0, bit::shift | locks}), 1u);
}

TEST_F(HookProcedure, LockTogglesJoinTheModifierTuple) {
    const NameKey both{30, 'A', 0, bit::num_lock | bit::caps_lock};
    {
        LockKeyState num{VK_NUMLOCK, 0x45, true};
        LockKeyState caps{VK_CAPITAL, 0x3A, true};
        ASSERT_TRUE(LockKeyState::is_on(VK_NUMLOCK));
        ASSERT_TRUE(LockKeyState::is_on(VK_CAPITAL));
        ASSERT_EQ(backend_->tables().to_name().count(both), 0u) << "not one of the prepared tuples";
        down('A', 30);
        ASSERT_EQ(events_.size(), 1u);
        EXPECT_EQ(events_[0].name, "A");
        EXPECT_EQ(backend_->tables().to_name().at(both).front(), "A");  // computed and kept
    }
    {
        // Alt gr's key-up under ("alt gr", "caps lock"): named from the
        // layout instead of "alt gr", with its scan code kept.
        LockKeyState num{VK_NUMLOCK, 0x45, false};
        LockKeyState caps{VK_CAPITAL, 0x3A, true};
        down(162, 541);
        feed(WM_SYSKEYUP, 162, 541, kUp);
        ASSERT_EQ(events_.size(), 3u);
        EXPECT_EQ(events_[1].name, "alt gr");
        EXPECT_EQ(events_[2].scan_code, 541);
        const auto layout_names = backend_->tables().get_event_names(541, 162, 0, bit::alt_gr | bit::caps_lock);
        ASSERT_FALSE(layout_names.empty());
        EXPECT_EQ(events_[2].name, keyboard::normalize_name(layout_names.front()));
        EXPECT_NE(events_[2].name, "alt gr");
        EXPECT_EQ(backend_->tables().to_name().count(NameKey{541, 162, 0, bit::alt_gr | bit::caps_lock}), 1u);
    }
}

TEST_F(HookProcedure, ErrorsArePrintedAndTheEventPasses) {
    int calls = 0;
    verdict_ = [&calls](const KeyboardEvent& e) -> bool {
        ++calls;
        if (e.scan_code == 46 && e.event_type == KEY_DOWN) throw keyboard::ValueError("the callback failed");
        return false;
    };
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const LRESULT shift = down(VK_LSHIFT, 42);
    const LRESULT failed = down('C', 46);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(shift, -1);
    EXPECT_NE(failed, -1) << "the event passes";
    EXPECT_EQ(out, "Error in keyboard hook:\n");
    EXPECT_THAT(err, ::testing::HasSubstr("ValueError: the callback failed"));
    // What the translation changed before the callback stays changed.
    EXPECT_TRUE(backend_->shift_is_pressed());
    EXPECT_EQ(backend_->tables().to_name().count(NameKey{46, 'C', 0, bit::shift}), 1u);

    // The next event is handled normally.
    EXPECT_EQ(up('C', 46), -1);
    EXPECT_EQ(calls, 3);
}

TEST_F(HookProcedure, UnknownMessageIsAnErrorAndPassesUnreported) {
    verdict_ = [](const KeyboardEvent&) { return false; };
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const LRESULT result = feed(WM_CHAR, 'A', 30);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(result, -1);
    EXPECT_EQ(out, "Error in keyboard hook:\n");
    EXPECT_THAT(err, ::testing::HasSubstr("KeyError: 258"));
    EXPECT_TRUE(events_.empty());
}

}  // namespace
