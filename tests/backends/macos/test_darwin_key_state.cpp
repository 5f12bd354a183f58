// Which keys the library counts as pressed on the macOS backend: after the
// system disabled the tap for a while, caps lock, and keys whose events carry
// the numeric-pad flag.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "darwin_library_support.hpp"

namespace {

using namespace keyboard::testing::darwin;
using Fed = standin::Fed;
using Lines = std::vector<std::string>;

constexpr kb::CGEventFlags kPad = kb::kCGEventFlagMaskNumericPad;
constexpr int A = 0, B = 11, CAPS = 57, LEFT = 123, PAD_1 = 83;

void tap_disabled_notice() { EXPECT_EQ(standin::feed(kb::kCGEventTapDisabledByTimeout, 0), Fed::passed); }

struct DarwinKeyState : FreshDarwinLibrary {};

TEST_F(DarwinKeyState, PressedKeysFollowTheSystemsKeys) {
    struct Case {
        const char* what;
        std::function<void()> happen;
        Lines reported;
        int key;        // asked with is_pressed afterwards
        bool pressed;
    } cases[] = {
        {"a key-up that came while the tap was off",
         [] {
             standin::feed(kb::kCGEventKeyDown, A);
             standin::disable_taps();
             EXPECT_EQ(standin::feed(kb::kCGEventKeyUp, A), Fed::not_delivered);
             tap_disabled_notice();
         },
         {"down a", "up a"}, A, false},
        {"a key held all the while the tap was off",
         [] {
             standin::feed(kb::kCGEventKeyDown, A);
             standin::disable_taps();
             tap_disabled_notice();
         },
         {"down a"}, A, true},
        {"caps lock pressed and released: one event, the lock goes on",
         [] {
             standin::set_key_state(CAPS, true);
             standin::feed(kb::kCGEventFlagsChanged, CAPS, kCaps);
             EXPECT_TRUE(keyboard::is_pressed(CAPS));
             standin::set_key_state(CAPS, false);
             standin::feed(kb::kCGEventKeyDown, B, kCaps);
             standin::feed(kb::kCGEventKeyUp, B, kCaps);
         },
         {"down caps lock", "up caps lock", "down b", "up b"}, CAPS, false},
        {"caps lock pressed and released: one event, the lock goes off",
         [] {
             standin::set_key_state(CAPS, true);
             standin::feed(kb::kCGEventFlagsChanged, CAPS, 0);
             EXPECT_TRUE(keyboard::is_pressed(CAPS));
             standin::set_key_state(CAPS, false);
             standin::feed(kb::kCGEventKeyDown, B);
         },
         {"down caps lock", "up caps lock", "down b"}, CAPS, false},
        {"caps lock pressed and released: an event for each",
         [] {
             standin::set_key_state(CAPS, true);
             standin::feed(kb::kCGEventFlagsChanged, CAPS, kCaps);
             standin::set_key_state(CAPS, false);
             standin::feed(kb::kCGEventFlagsChanged, CAPS, kCaps);
         },
         {"down caps lock", "up caps lock"}, CAPS, false},
        {"caps lock released by the time its event is handled",
         [] { standin::feed(kb::kCGEventFlagsChanged, CAPS, kCaps); }, {"down caps lock", "up caps lock"}, CAPS,
         false},
        {"caps lock held",
         [] {
             standin::set_key_state(CAPS, true);
             standin::feed(kb::kCGEventFlagsChanged, CAPS, kCaps);
             standin::feed(kb::kCGEventKeyDown, B, kCaps);
         },
         {"down caps lock", "down b"}, CAPS, true},
        {"an arrow key, whose events carry the numeric-pad flag",
         [] {
             standin::feed(kb::kCGEventKeyDown, LEFT, kPad);
             standin::feed(kb::kCGEventKeyUp, LEFT, kPad);
         },
         {"down left", "up left"}, LEFT, false},
        {"a key of the keypad",
         [] { standin::feed(kb::kCGEventKeyDown, PAD_1, kPad); }, {"down 1 (keypad)"}, PAD_1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        record();
        ASSERT_TRUE(standin::wait_until_listening());
        c.happen();
        EXPECT_EQ(seen(), c.reported);
        EXPECT_EQ(keyboard::is_pressed(c.key), c.pressed);
    }
}

// With no other key after it, the release of caps lock is still noticed.
TEST_F(DarwinKeyState, CapsLockIsReleasedWithoutAnotherKey) {
    record();
    ASSERT_TRUE(standin::wait_until_listening());
    standin::set_key_state(CAPS, true);
    standin::feed(kb::kCGEventFlagsChanged, CAPS, kCaps);
    EXPECT_TRUE(keyboard::is_pressed(CAPS));
    standin::set_key_state(CAPS, false);
    // Waits for a time-out that only bounds a failing test.
    for (int i = 0; i < 2000 && keyboard::is_pressed(CAPS); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(keyboard::is_pressed(CAPS));
    EXPECT_EQ(seen(), (Lines{"down caps lock", "up caps lock"}));
}

// The tap only listens: a key goes on as it came, whatever the hooks say.
TEST_F(DarwinKeyState, TheTapOnlyListens) {
    keyboard::hook([](const keyboard::KeyboardEvent&) { return false; }, true);
    ASSERT_TRUE(standin::wait_until_listening());
    const auto taps = standin::taps();
    ASSERT_EQ(taps.size(), 1u);
    EXPECT_EQ(taps[0].options, kb::kCGEventTapOptionListenOnly);
    EXPECT_EQ(standin::feed(kb::kCGEventKeyDown, A), Fed::passed);
    EXPECT_EQ(standin::feed(kb::kCGEventKeyUp, A), Fed::passed);
}

}  // namespace
