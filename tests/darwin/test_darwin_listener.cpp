// The event-tap listener: the root check, the tap and its run loop, and the
// events fed to the tap turned into KeyboardEvents.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <stdexcept>

#include "darwin_support.hpp"
#include "keyboard/canonical_names.hpp"
#include "keyboard/errors.hpp"

namespace {

using namespace keyboard::testing::darwin;
using keyboard::KeyboardEvent;
using keyboard::KeypadFlag;
using Fed = standin::Fed;

constexpr kb::CGEventFlags kPad = kb::kCGEventFlagMaskNumericPad;
constexpr kb::CGEventFlags kAll = kShift | kCaps | kAlt | kCtrl | kCmd | kPad;

// How a KeyboardEvent names a key the backend calls `name` (the event puts
// names in the canonical form of the system it runs on).
std::optional<std::string> reported(const char* name) {
    if (!name) return std::nullopt;
    return keyboard::normalize_name(name);
}

// A backend listening on a thread of its own, recording what it reports.
class DarwinListener : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        backend = std::make_unique<kb::DarwinKeyboard>(
            kb::DarwinKeyboard::Options{std::make_shared<kb::LayoutTable>(), [] {}});
    }
    void TearDown() override { stop(); }

    void start() {
        backend->on_listening = [this](kb::KeyEventListener& l) {
            std::lock_guard lock(mutex_);
            listener_ = &l;
        };
        thread_ = std::thread([this] {
            try {
                backend->listen([this](const KeyboardEvent& event) {
                    {
                        std::lock_guard lock(mutex_);
                        events_.push_back(event);
                    }
                    return verdict(event);
                });
            } catch (...) {
                std::lock_guard lock(mutex_);
                error_ = std::current_exception();
            }
        });
        ASSERT_TRUE(standin::wait_until_listening());
    }
    void stop() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            if (listener_) listener_->stop();
        }
        thread_.join();
        std::lock_guard lock(mutex_);
        listener_ = nullptr;
        if (error_) std::rethrow_exception(error_);
    }
    std::vector<KeyboardEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void clear_events() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

    std::unique_ptr<kb::DarwinKeyboard> backend;
    std::function<bool(const KeyboardEvent&)> verdict = [](const KeyboardEvent&) { return true; };

private:
    std::mutex mutex_;
    std::thread thread_;
    kb::KeyEventListener* listener_ = nullptr;
    std::vector<KeyboardEvent> events_;
    std::exception_ptr error_;
};

TEST_F(DarwinListener, ListeningNeedsEffectiveUserIdZero) {
    standin::set_effective_user_id(501);
    try {
        backend->listen([](const KeyboardEvent&) { return true; });
        FAIL() << "no error";
    } catch (const keyboard::OSError& e) {
        EXPECT_STREQ(e.what(), "Error 13 - Must be run as administrator");
    }
    EXPECT_TRUE(standin::taps().empty()) << "nothing is created";
    expect_clean_system();
}

TEST_F(DarwinListener, ServesASessionTapForKeyEventsInFiveSecondSlices) {
    start();
    const auto taps = standin::taps();
    ASSERT_EQ(taps.size(), 1u);
    EXPECT_EQ(taps[0].location, kb::kCGSessionEventTap);
    EXPECT_EQ(taps[0].placement, kb::kCGHeadInsertEventTap);
    EXPECT_EQ(taps[0].options, kb::kCGEventTapOptionDefault);
    EXPECT_EQ(taps[0].mask, (kb::CGEventMask{1} << 10) | (kb::CGEventMask{1} << 11) | (kb::CGEventMask{1} << 12));
    EXPECT_TRUE(taps[0].enabled);
    const auto runs = standin::run_calls();
    ASSERT_FALSE(runs.empty());
    EXPECT_TRUE(runs[0].default_mode);
    EXPECT_EQ(runs[0].seconds, 5.0);
    EXPECT_FALSE(runs[0].return_after_source_handled);

    stop();
    EXPECT_FALSE(standin::taps()[0].alive);
    expect_clean_system();  // the ended listener leaves nothing behind
}

TEST_F(DarwinListener, FedEventsBecomeKeyboardEvents) {
    start();
    const struct {
        kb::CGEventType type;
        int code;
        kb::CGEventFlags flags;
        const char* event_type;
        const char* name;  // null: no name
        long long keypad;
    } cases[] = {
        {kb::kCGEventKeyDown, 0, 0, "down", "a", 0},
        {kb::kCGEventKeyUp, 0, kShift, "up", "a", 0},  // the unshifted text, also with shift held
        {kb::kCGEventKeyDown, 36, 0, "down", "enter", 0},
        {kb::kCGEventKeyDown, 83, kPad, "down", "1", static_cast<long long>(kPad)},
        {kb::kCGEventKeyUp, 83, kPad | kShift, "up", "1", static_cast<long long>(kPad)},
        {kb::kCGEventKeyDown, 10, 0, "down", nullptr, 0},  // a key without text
        {kb::kCGEventFlagsChanged, 56, kShift, "down", "shift", 0},
        {kb::kCGEventFlagsChanged, 56, 0, "up", "shift", 0},
        {kb::kCGEventFlagsChanged, 60, kShift, "down", "right shift", 0},
        {kb::kCGEventFlagsChanged, 62, kCtrl, "up", "right ctrl", 0},
        {kb::kCGEventFlagsChanged, 55, kCmd, "down", "command", 0},
        {kb::kCGEventFlagsChanged, 57, 0, "up", "caps lock", 0},
        {kb::kCGEventFlagsChanged, 10, kAll, "up", nullptr, static_cast<long long>(kPad)},
        {kb::kCGEventTapDisabledByTimeout, 0, 0, "", "a", 0},  // another type reaching the tap
    };
    for (const auto& c : cases) {
        clear_events();
        EXPECT_EQ(standin::feed(c.type, c.code, c.flags), Fed::passed) << c.code;
        const auto seen = events();
        ASSERT_EQ(seen.size(), 1u) << c.code;
        const KeyboardEvent& e = seen[0];
        EXPECT_EQ(e.event_type, c.event_type) << c.code;
        EXPECT_EQ(e.scan_code, c.code);
        EXPECT_EQ(e.name, reported(c.name)) << c.code;
        ASSERT_TRUE(e.is_keypad.has_value());
        ASSERT_TRUE(std::holds_alternative<long long>(*e.is_keypad)) << "an integer mask value, not a truth value";
        EXPECT_EQ(std::get<long long>(*e.is_keypad), c.keypad);
        EXPECT_GT(e.time, 0);
        EXPECT_EQ(e.device, std::nullopt);
        EXPECT_EQ(e.modifiers, std::nullopt);
    }
}

TEST(DarwinFlagsChanged, PressOrReleaseFromTheNameAndTheFlags) {
    const struct {
        const char* name;
        kb::CGEventFlags flags;
        const char* expected;
    } cases[] = {
        {"shift", kShift, "down"},
        {"shift", kAll & ~kShift, "up"},
        {"right shift", kShift, "down"},  // also the release of right shift while shift is held
        {"caps lock", kCaps, "down"},
        {"caps lock", kShift, "up"},
        {"alt", kAlt, "down"},
        {"right option", kAlt, "down"},
        {"right option", 0, "up"},
        {"ctrl", kCtrl, "down"},
        {"right ctrl", kCtrl, "up"},  // under no row: always up
        {"right ctrl", kAll, "up"},
        {"command", kCmd, "down"},
        {"command", kShift, "up"},
        {"\u0192", kAll, "up"},
        {"a", kAll, "up"},
        {nullptr, kAll, "up"},
    };
    for (const auto& c : cases) {
        const auto name = c.name ? std::optional<std::string>(c.name) : std::nullopt;
        EXPECT_EQ(kb::KeyEventListener::event_type_of(kb::kCGEventFlagsChanged, name, c.flags), c.expected)
            << (c.name ? c.name : "(none)") << " 0x" << std::hex << c.flags;
    }
    // Key-down and key-up do not look at the flags; other types have no text.
    EXPECT_EQ(kb::KeyEventListener::event_type_of(kb::kCGEventKeyDown, "shift", 0), "down");
    EXPECT_EQ(kb::KeyEventListener::event_type_of(kb::kCGEventKeyUp, "shift", kShift), "up");
    EXPECT_EQ(kb::KeyEventListener::event_type_of(kb::kCGEventLeftMouseDown, "a", kAll), "");
}

TEST_F(DarwinListener, EventsOutsideTheMaskDoNotReachTheTap) {
    start();
    EXPECT_EQ(standin::feed(kb::kCGEventLeftMouseDown, 0), Fed::not_delivered);
    EXPECT_TRUE(events().empty());
}

TEST_F(DarwinListener, TheCallbacksVerdictIsIgnored) {
    verdict = [](const KeyboardEvent&) { return false; };
    start();
    EXPECT_EQ(standin::feed(kb::kCGEventKeyDown, 0), Fed::passed);
    EXPECT_EQ(standin::feed(kb::kCGEventFlagsChanged, 56, kShift), Fed::passed);
    EXPECT_EQ(events().size(), 2u);
}

TEST_F(DarwinListener, AnErrorInTheCallbackStaysInsideTheTap) {
    verdict = [](const KeyboardEvent& e) -> bool {
        if (e.scan_code == 0) throw std::runtime_error("hook failed");
        return true;
    };
    start();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(standin::feed(kb::kCGEventKeyDown, 0), Fed::passed);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("Error in keyboard hook"), std::string::npos) << printed;
    EXPECT_NE(printed.find("hook failed"), std::string::npos) << printed;
    EXPECT_EQ(standin::feed(kb::kCGEventKeyDown, 1), Fed::passed);
    EXPECT_EQ(events().size(), 2u) << "the listener goes on";
}

TEST_F(DarwinListener, ABlockingListenerDropsEveryEventUnreported) {
    int reported_events = 0;
    kb::KeyEventListener listener([&](const KeyboardEvent&) { return ++reported_events, true; },
                                  [](int) { return std::optional<std::string>("a"); }, true);
    std::thread runner([&] { listener.run(); });
    ASSERT_TRUE(standin::wait_until_listening());
    EXPECT_EQ(standin::feed(kb::kCGEventKeyDown, 0), Fed::dropped);
    EXPECT_EQ(standin::feed(kb::kCGEventFlagsChanged, 56, kShift), Fed::dropped);
    listener.stop();
    runner.join();
    EXPECT_EQ(reported_events, 0);
}

TEST_F(DarwinListener, ARefusedTapIsAnOsError) {
    standin::refuse_taps(true);
    EXPECT_THROW(backend->listen([](const KeyboardEvent&) { return true; }), keyboard::OSError);
    expect_clean_system();
}

TEST_F(DarwinListener, EventsAreNamedFromTheLayoutReadLast) {
    start();
    auto german = us_layout();
    german[6] = {u"y", u"Y"};
    standin::set_current_source(german);
    standin::feed(kb::kCGEventKeyDown, 6);
    EXPECT_EQ(events().back().name, "z") << "not read again by the listener";
    stop();
    backend->init();
    start();
    standin::feed(kb::kCGEventKeyDown, 6);
    EXPECT_EQ(events().back().name, "y");
}

}  // namespace
