// The event-tap listener: the root check, the tap and its run loop, and the
// events fed to the tap turned into KeyboardEvents.
#include <gtest/gtest.h>

#include <condition_variable>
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
constexpr kb::CGEventFlags kFn = kb::kCGEventFlagMaskSecondaryFn;
constexpr kb::CGEventFlags kAll = kShift | kCaps | kAlt | kCtrl | kCmd | kPad | kFn | kAllSides;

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
            std::lock_guard lock(mutex_);
            listener_ = nullptr;  // gone with listen()
            ended_ = true;
            ended_changed_.notify_all();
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
        ended_ = false;
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    }
    // Waits until listening ended by itself (stops it after a generous bound)
    // and rethrows what it raised.
    void stop_when_ended() {
        {
            std::unique_lock lock(mutex_);
            if (!ended_changed_.wait_for(lock, std::chrono::seconds(20), [&] { return ended_; })) {
                ADD_FAILURE() << "listening goes on";
            }
        }
        stop();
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
    bool ended_ = false;
    std::condition_variable ended_changed_;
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
    EXPECT_EQ(taps[0].options, kb::kCGEventTapOptionListenOnly) << "its verdicts are never used";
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
        {kb::kCGEventFlagsChanged, 56, kShift | kLShift, "down", "shift", 0},
        {kb::kCGEventFlagsChanged, 56, 0, "up", "shift", 0},
        {kb::kCGEventFlagsChanged, 60, kShift | kRShift, "down", "right shift", 0},
        {kb::kCGEventFlagsChanged, 62, kCtrl | kRCtrl, "down", "right ctrl", 0},
        {kb::kCGEventFlagsChanged, 54, kCmd | kRCmd, "down", "right command", 0},
        {kb::kCGEventFlagsChanged, 55, kCmd | kLCmd, "down", "command", 0},
        // The numeric-pad flag counts on keys of the keypad only: the system
        // sets it on the arrow keys too. (Caps lock: see test_darwin_key_state.cpp.)
        {kb::kCGEventFlagsChanged, 10, kAll, "up", nullptr, 0},
        {kb::kCGEventKeyDown, 123, kPad, "down", "left", 0},
        {kb::kCGEventKeyDown, 82, kPad, "down", "0", static_cast<long long>(kPad)},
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

// Each modifier key with the flags the system gives its flags-changed events:
// its own side bit tells whether it went down, whatever the other side does.
TEST(DarwinFlagsChanged, PressOrReleaseOfEitherSideFromItsOwnBit) {
    const struct {
        const char* key;
        int code;
        kb::CGEventFlags flag, own, other;  // the entry's flag, this key's bit, the other side's
    } keys[] = {
        {"left shift", 56, kShift, kLShift, kRShift}, {"right shift", 60, kShift, kRShift, kLShift},
        {"left ctrl", 59, kCtrl, kLCtrl, kRCtrl},     {"right ctrl", 62, kCtrl, kRCtrl, kLCtrl},
        {"left alt", 58, kAlt, kLAlt, kRAlt},         {"right alt", 61, kAlt, kRAlt, kLAlt},
        {"left command", 55, kCmd, kLCmd, kRCmd},     {"right command", 54, kCmd, kRCmd, kLCmd},
    };
    const struct {
        const char* what;
        bool own, other;  // which side bits the event carries (with the flag when either does)
        const char* expected;
    } moments[] = {
        {"pressed alone", true, false, "down"},
        {"released alone", false, false, "up"},
        {"pressed while the other side is held", true, true, "down"},
        {"released while the other side is held", false, true, "up"},
    };
    for (const auto& k : keys) {
        for (const auto& m : moments) {
            kb::CGEventFlags flags = (m.own ? k.own : 0) | (m.other ? k.other : 0);
            if (flags) flags |= k.flag;
            EXPECT_EQ(kb::KeyEventListener::event_type_of(kb::kCGEventFlagsChanged, k.code, flags), m.expected)
                << k.key << " " << m.what;
            // Other modifiers held meanwhile change nothing.
            EXPECT_EQ(kb::KeyEventListener::event_type_of(kb::kCGEventFlagsChanged, k.code,
                                                          flags | (kAll & ~(k.flag | k.own | k.other))),
                      m.expected)
                << k.key << " " << m.what << ", with every other modifier";
        }
        // Posted without any side bit, the entry's flag decides.
        EXPECT_EQ(kb::KeyEventListener::event_type_of(kb::kCGEventFlagsChanged, k.code, k.flag), "down") << k.key;
        EXPECT_EQ(kb::KeyEventListener::event_type_of(kb::kCGEventFlagsChanged, k.code, 0), "up") << k.key;
    }
    const struct {
        int code;
        kb::CGEventFlags flags;
        const char* expected;
    } others[] = {
        {57, kCaps, "down"},  // caps lock: the alpha-shift flag
        {57, kAll & ~kCaps, "up"},
        {63, kFn, "down"},    // function: the secondary-fn flag
        {63, kAll & ~kFn, "up"},
        {0, kAll, "up"},      // no modifier key
        {10, kAll, "up"},
    };
    for (const auto& o : others)
        EXPECT_EQ(kb::KeyEventListener::event_type_of(kb::kCGEventFlagsChanged, o.code, o.flags), o.expected)
            << o.code << " 0x" << std::hex << o.flags;
    // Key-down and key-up do not look at the flags; other types have no text.
    EXPECT_EQ(kb::KeyEventListener::event_type_of(kb::kCGEventKeyDown, 56, 0), "down");
    EXPECT_EQ(kb::KeyEventListener::event_type_of(kb::kCGEventKeyUp, 56, kShift | kLShift), "up");
    EXPECT_EQ(kb::KeyEventListener::event_type_of(kb::kCGEventLeftMouseDown, 0, kAll), "");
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

// The system disables a tap whose callback took too long, or while secure
// input is on, and tells the tap so: the listener enables it again, reports
// nothing for the notice, and the keys after it are reported.
TEST_F(DarwinListener, ATapDisabledBySystemIsEnabledAgainAndTheNoticeIsNotReported) {
    start();
    for (const kb::CGEventType notice : {kb::kCGEventTapDisabledByTimeout, kb::kCGEventTapDisabledByUserInput}) {
        clear_events();
        EXPECT_EQ(standin::feed(notice, 0), Fed::passed) << notice;
        EXPECT_TRUE(standin::taps()[0].enabled) << notice;
        EXPECT_TRUE(events().empty()) << notice << ": a notice is no key event";
        EXPECT_EQ(standin::feed(kb::kCGEventKeyDown, 11), Fed::passed) << notice;
        EXPECT_EQ(standin::feed(kb::kCGEventKeyUp, 11), Fed::passed) << notice;
        const std::vector<KeyboardEvent> expected{KeyboardEvent("down", 11, "b"), KeyboardEvent("up", 11, "b")};
        EXPECT_EQ(events(), expected) << notice;
    }
}

// When the system invalidates the tap its source leaves the run loop, which
// would then return at once on every call: listening ends with an error.
TEST_F(DarwinListener, AnInvalidatedTapEndsListeningInsteadOfSpinning) {
    start();
    standin::invalidate_taps();
    try {
        stop_when_ended();
        FAIL() << "no error";
    } catch (const keyboard::OSError& e) {
        EXPECT_NE(std::string(e.what()).find("invalidated"), std::string::npos) << e.what();
    }
    EXPECT_LE(standin::run_calls().size(), 3u);
    expect_clean_system();
}

// Keys posted through the backend come back through the session's taps. The
// listener of the process that posted them passes them on unreported; another
// program's listener (another user data) reports them as the keys they are.
TEST_F(DarwinListener, PostedKeysComeBackReportedOnlyToOtherPrograms) {
    start();
    const auto sender_with = [](std::int64_t mark) {
        return std::make_unique<kb::DarwinKeyboard>(
            kb::DarwinKeyboard::Options{std::make_shared<kb::LayoutTable>(), [] {}, mark});
    };
    const std::int64_t own = kb::own_injection_mark();
    const auto send_ctrl_c_and_type = [](kb::DarwinKeyboard& sender) {
        sender.press(59);
        sender.press(8);
        sender.release(8);
        sender.release(59);
        sender.press(62);  // right control
        sender.release(62);
        sender.type_unicode(U'\u00e9');
        ASSERT_TRUE(standin::wait_until_delivered());
    };

    auto same_process = sender_with(own);
    send_ctrl_c_and_type(*same_process);
    EXPECT_TRUE(events().empty()) << "this process's own keys";
    EXPECT_EQ(standin::deliveries().size(), 8u) << "they did reach the tap";
    for (const standin::Delivery& d : standin::deliveries()) {
        EXPECT_EQ(d.user_data, own);
        EXPECT_EQ(d.result, Fed::passed);
    }

    auto other_program = sender_with(own + 1);
    send_ctrl_c_and_type(*other_program);
    const std::vector<KeyboardEvent> expected{
        KeyboardEvent("down", 59, "ctrl"),       KeyboardEvent("down", 8, "c"),
        KeyboardEvent("up", 8, "c"),             KeyboardEvent("up", 59, "ctrl"),
        KeyboardEvent("down", 62, "right ctrl"), KeyboardEvent("up", 62, "right ctrl"),
        KeyboardEvent("down", 0, "a"),           KeyboardEvent("up", 0, "a"),  // typed text rides on key code 0
    };
    EXPECT_EQ(events(), expected);
    stop();
    expect_clean_system();
}

}  // namespace
