// Waits of any length: every delay, pause and timeout becomes a deadline that
// neither overflows nor shrinks to nothing, and lengths the clock cannot
// count wait for ever.
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <thread>

#include "hotkeys/engine.hpp"
#include "keyboard/deadline.hpp"
#include "core/library.hpp"
#include "scripted_backend.hpp"

namespace {

using namespace std::chrono_literals;
using keyboard::detail::deadline_after;
using keyboard::detail::WaitClock;
using keyboard::testing::ScriptedBackend;
using Injected = ScriptedBackend::Injected;

constexpr double inf = std::numeric_limits<double>::infinity();
const double nan = std::nan("");

TEST(Deadlines, LengthsBecomeDeadlinesThatNeitherOverflowNorShrink) {
    const WaitClock::time_point start{1h};
    struct Case {
        double seconds;
        std::optional<WaitClock::duration> after;  // none: never
    } cases[] = {
        {0, 0ns},
        {-0.0, 0ns},
        {-1, 0ns},
        {nan, 0ns},
        {1e-300, 1ns},  // positive: at least one tick
        {5e-324, 1ns},
        {1e-9, 1ns},
        {1.5e-9, 2ns},
        {0.5, 500ms},
        {3600, 1h},
        {1e9, std::chrono::seconds(1'000'000'000)},
        {9e9, std::chrono::seconds(9'000'000'000)},  // 285 years: still counted
        {9.3e9, std::nullopt},                       // beyond the clock
        {1e300, std::nullopt},
        {DBL_MAX, std::nullopt},
        {inf, std::nullopt},
    };
    for (const Case& c : cases) {
        const keyboard::detail::Deadline deadline = deadline_after(c.seconds, start);
        if (c.after) {
            ASSERT_TRUE(deadline.has_value()) << c.seconds;
            EXPECT_EQ(*deadline - start, *c.after) << c.seconds;
        } else {
            EXPECT_FALSE(deadline.has_value()) << c.seconds << " ends at " << deadline->time_since_epoch().count();
        }
    }
}

TEST(Deadlines, ALengthPastTheEndOfTheClockIsForEver) {
    const auto late = WaitClock::time_point::max() - 1s;
    EXPECT_FALSE(deadline_after(2, late).has_value());
    EXPECT_EQ(deadline_after(0.5, late), late + 500ms);
}

TEST(Deadlines, SleepLengthsThatMeanNothingAreRefused) {
    for (double seconds : {nan, -1.0, -inf, -1e-300}) {
        EXPECT_THROW(keyboard::detail::check_sleep_length(seconds), keyboard::ValueError) << seconds;
        EXPECT_THROW(keyboard::detail::sleep_seconds(seconds), keyboard::ValueError) << seconds;
    }
}

// Waits until `ready()`, for at most a minute.
bool eventually(const std::function<bool()>& ready) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Lets a delayed call with a short delay run: whatever a zero wait would
// have let happen by then has happened.
void let_a_short_delay_pass() {
    auto passed = std::make_shared<std::promise<void>>();
    auto done = passed->get_future();
    keyboard::call_later([passed] { passed->set_value(); }, {}, 0.05);
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
}

TEST(EndlessWaits, DelayedCallsTooLongForTheClockNeverRun) {
    auto backend = keyboard::testing::load_scripted();
    // Requested from a daemon thread: the exit of this test does not wait for them.
    std::thread([] {
        keyboard::detail::this_thread_is_daemon = true;
        for (double delay : {1e300, inf, DBL_MAX, 1e10}) keyboard::call_later([] { keyboard::send(30); }, {}, delay);
    }).join();
    let_a_short_delay_pass();
    EXPECT_TRUE(backend->injected().empty());
}

// An operation that sends its first key and then waits longer than the clock
// can count: nothing after the first key is ever sent.
struct EndlessCase {
    const char* what;
    std::function<void()> run;
    std::vector<Injected> before_the_wait;
};

TEST(EndlessWaits, TypingAndPlaybackWaitForEverAfterTheirFirstKey) {
    using keyboard::KeyboardEvent;
    using keyboard::KEY_DOWN;
    using keyboard::KEY_UP;
    const auto two_events = [](double first, double second) {
        return std::vector<KeyboardEvent>{KeyboardEvent(KEY_DOWN, 30, "a", first), KeyboardEvent(KEY_UP, 30, "a", second)};
    };
    const EndlessCase cases[] = {
        {"write with delay 1e300", [] { keyboard::write("ab", 1e300, true, true); }, {{Injected::type, 0, U'a'}}},
        {"write with delay inf", [] { keyboard::write("ab", inf, true, true); }, {{Injected::type, 0, U'a'}}},
        {"write, layout way, delay DBL_MAX", [] { keyboard::write("ab", DBL_MAX, true, false); },
         {{Injected::press, 30, 0}, {Injected::release, 30, 0}}},
        {"play at speed 1e-300", [=] { keyboard::play(two_events(0, 1), 1e-300); }, {{Injected::press, 30, 0}}},
        {"play of events 1e300 s apart", [=] { keyboard::play(two_events(0, 1e300), 1.0); }, {{Injected::press, 30, 0}}},
        {"play of an event at time inf", [=] { keyboard::play(two_events(0, inf), 2.0); }, {{Injected::press, 30, 0}}},
    };
    for (const EndlessCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto backend = keyboard::testing::load_scripted();
        std::thread(c.run).detach();  // never returns
        ASSERT_TRUE(eventually([&] { return backend->injected().size() >= c.before_the_wait.size(); }));
        let_a_short_delay_pass();
        EXPECT_EQ(backend->injected(), c.before_the_wait);
    }
}

TEST(EndlessWaits, TimeoutsTooLongForTheClockWaitUntilTheyAreAnswered) {
    for (double timeout : {1e300, inf, DBL_MAX}) {
        keyboard::Queue<int> queue;
        std::thread putter([&] {
            std::this_thread::sleep_for(20ms);
            queue.put(7);
        });
        EXPECT_EQ(queue.get(timeout), std::optional<int>(7)) << timeout;
        putter.join();

        keyboard::detail::Event event;
        std::thread setter([&] {
            std::this_thread::sleep_for(20ms);
            event.set();
        });
        EXPECT_TRUE(event.wait(timeout)) << timeout;
        setter.join();
    }
}

TEST(EndlessWaits, ZeroAndNegativeTimeoutsLookOnceAndNaNIsRefused) {
    keyboard::Queue<int> queue;
    keyboard::detail::Event event;
    for (double timeout : {0.0, -1.0, -inf}) {
        EXPECT_EQ(queue.get(timeout), std::nullopt) << timeout;
        EXPECT_FALSE(event.wait(timeout)) << timeout;
    }
    queue.put(1);
    EXPECT_EQ(queue.get(0), std::optional<int>(1));
    EXPECT_THROW(queue.get(nan), keyboard::ValueError);
    EXPECT_THROW(event.wait(nan), keyboard::ValueError);
}

}  // namespace
