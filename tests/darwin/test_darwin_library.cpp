// The keyboard library on the macOS backend: the listener starts the tap,
// hooks see the tap's events, keys are sent through the layout's names, and
// no key can be withheld. The library is loaded once for the whole suite, and
// its listening thread serves the stand-in's tap for the rest of the process.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "darwin_support.hpp"
#include "keyboard/keyboard.hpp"
#include "scripted_backend.hpp"

namespace {

using namespace keyboard::testing::darwin;
using keyboard::KeyboardEvent;
using Fed = standin::Fed;

class DarwinLibrary : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        standin::reset();
        standin::set_current_source(us_layout());
        backend = std::make_shared<kb::DarwinKeyboard>(
            kb::DarwinKeyboard::Options{std::make_shared<kb::LayoutTable>(), [] {}});
        keyboard::detail::load_with_backend(backend);
        keyboard::hook([](const KeyboardEvent& event) {
            std::lock_guard lock(mutex);
            seen.push_back(event);
            return true;
        });
        ASSERT_TRUE(standin::wait_until_listening());
    }
    void SetUp() override {
        keyboard::testing::drain();
        std::lock_guard lock(mutex);
        seen.clear();
        standin::clear_posted();
    }
    static std::vector<KeyboardEvent> hooked() {
        keyboard::testing::drain();
        std::lock_guard lock(mutex);
        return seen;
    }

    static inline std::shared_ptr<kb::DarwinKeyboard> backend;
    static inline std::mutex mutex;
    static inline std::vector<KeyboardEvent> seen;
};

TEST_F(DarwinLibrary, StartingTheListenerReadsTheLayoutAgainAndServesTheTap) {
    EXPECT_EQ(standin::translations(), 2 * 256) << "once when the backend was made, once by init";
    ASSERT_EQ(standin::taps().size(), 1u);
    EXPECT_TRUE(standin::taps()[0].enabled);
}

TEST_F(DarwinLibrary, HooksSeeTheTapsEventsAndPressedKeysAreTracked) {
    EXPECT_EQ(standin::feed(kb::kCGEventKeyDown, 0), Fed::passed);
    EXPECT_TRUE(keyboard::is_pressed("a"));
    EXPECT_EQ(standin::feed(kb::kCGEventFlagsChanged, 56, kb::kCGEventFlagMaskShift), Fed::passed);
    EXPECT_TRUE(keyboard::is_pressed(56));
    // "shift" stands for "left shift" and "right shift"; only the second is a
    // name of this backend, so the name alone does not cover key code 56.
    EXPECT_FALSE(keyboard::is_pressed("shift"));
    EXPECT_EQ(standin::feed(kb::kCGEventFlagsChanged, 56, 0), Fed::passed);
    EXPECT_EQ(standin::feed(kb::kCGEventKeyUp, 0), Fed::passed);
    EXPECT_FALSE(keyboard::is_pressed("a"));

    const auto events = hooked();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], KeyboardEvent(keyboard::KEY_DOWN, 0, "a"));
    EXPECT_EQ(events[1], KeyboardEvent(keyboard::KEY_DOWN, 56, "shift"));
    EXPECT_EQ(events[2], KeyboardEvent(keyboard::KEY_UP, 56, "shift"));
    EXPECT_EQ(events[3], KeyboardEvent(keyboard::KEY_UP, 0, "a"));
}

TEST_F(DarwinLibrary, ABlockingHookCannotWithholdAKey) {
    std::atomic<int> blocked{0};
    auto remove = keyboard::hook_key("b", [&](const KeyboardEvent&) { return ++blocked, false; }, true);
    EXPECT_EQ(standin::feed(kb::kCGEventKeyDown, 11), Fed::passed);
    EXPECT_EQ(standin::feed(kb::kCGEventKeyUp, 11), Fed::passed);
    remove();
    EXPECT_EQ(blocked.load(), 2);
}

TEST_F(DarwinLibrary, SentHotkeysCarryTheFlagsOfTheModifiersPressedBeforeThem) {
    // "shift" stands for its left and right forms; the layout names only "right shift".
    EXPECT_EQ(keyboard::key_to_scan_codes("shift"), keyboard::ScanCodes{60});
    keyboard::send("shift+a");
    std::vector<std::tuple<int, bool, kb::CGEventFlags>> posts;
    for (const auto& p : standin::posted()) posts.emplace_back(p.key_code, p.key_down, p.flags);
    const std::vector<std::tuple<int, bool, kb::CGEventFlags>> expected{
        {60, true, 0},
        {0, true, kb::kCGEventFlagMaskShift},
        {0, false, kb::kCGEventFlagMaskShift},
        {60, false, 0},
    };
    EXPECT_EQ(posts, expected);

    try {
        keyboard::key_to_scan_codes("no such key");
        FAIL() << "no error";
    } catch (const keyboard::ValueError& e) {
        EXPECT_STREQ(e.what(), "Key 'no such key' is not mapped to any known key.");
    }
}

}  // namespace
