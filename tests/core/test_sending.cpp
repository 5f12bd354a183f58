#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <thread>

#include "core/library.hpp"
#include "scripted_backend.hpp"

namespace {

using keyboard::testing::ScriptedBackend;
using Injected = ScriptedBackend::Injected;
constexpr auto P = Injected::press;
constexpr auto R = Injected::release;

struct Sending : ::testing::Test {
    std::shared_ptr<ScriptedBackend> backend = keyboard::testing::load_scripted();
};

TEST_F(Sending, StepsPressInOrderAndReleaseInReverse) {
    keyboard::send("ctrl+shift+a, s");
    EXPECT_EQ(backend->injected(), (std::vector<Injected>{{P, 29}, {P, 42}, {P, 30}, {R, 30}, {R, 42}, {R, 29},
                                                          {P, 31}, {R, 31}}));
    backend->clear_injected();
    keyboard::press("ctrl+shift+a, s");
    EXPECT_EQ(backend->injected(), (std::vector<Injected>{{P, 29}, {P, 42}, {P, 30}, {P, 31}}));
    backend->clear_injected();
    keyboard::release("shift+s");
    EXPECT_EQ(backend->injected(), (std::vector<Injected>{{R, 31}, {R, 42}}));
    backend->clear_injected();
    keyboard::press_and_release(57);
    EXPECT_EQ(backend->injected(), (std::vector<Injected>{{P, 57}, {R, 57}}));
    backend->clear_injected();
    keyboard::send("a+a");
    EXPECT_EQ(backend->injected(), (std::vector<Injected>{{P, 30}, {P, 30}, {R, 30}, {R, 30}}));
    EXPECT_FALSE(keyboard::detail::library().listener.listening()) << "sending does not start the listener";
}

TEST_F(Sending, NeitherPressNorReleaseStillParses) {
    keyboard::send("a", false, false);
    EXPECT_TRUE(backend->injected().empty());
    EXPECT_THROW(keyboard::send("nope", false, false), keyboard::ValueError);
}

// Keys the library injects itself are never taken for the user's keys,
// whenever the system echoes them: they come back marked as this process's
// own and the backend skips them. Another program's injected keys (the
// unmarked echo) are reported as any key is.
TEST_F(Sending, InjectedKeysNeverReachTheHooks) {
    using Echo = ScriptedBackend::Echo;
    struct Operation {
        const char* name;
        std::function<void()> run;
        int key_events;  // what the operation injects
    } operations[] = {
        {"send", [] { keyboard::send("ctrl+a"); }, 4},
        {"press and release", [] { keyboard::press("a"); keyboard::release("a"); }, 2},
        {"write", [] { keyboard::write("ab", 0, true, false); }, 4},
        {"play", [] { keyboard::play({keyboard::KeyboardEvent(keyboard::KEY_DOWN, 30),
                                      keyboard::KeyboardEvent(keyboard::KEY_UP, 30)}, 0); }, 2},
        {"restore_state", [] { keyboard::restore_state({42}); keyboard::restore_state({}); }, 2},
    };
    for (Echo echo : {Echo::off, Echo::own, Echo::foreign}) {
        for (const Operation& op : operations) {
            SCOPED_TRACE(std::string(op.name) + ", echo #" + std::to_string(static_cast<int>(echo)));
            backend = keyboard::testing::load_scripted();
            std::atomic<int> blocking{0}, plain{0};
            keyboard::hook([&](const keyboard::KeyboardEvent&) { return ++blocking, true; }, true);
            keyboard::hook([&](const keyboard::KeyboardEvent&) { ++plain; });
            backend->set_echo(echo);
            // The echoes come once the operation has returned, as when the
            // system hands them on after the call: the listening thread waits
            // meanwhile. (Handled while the operation still injects, foreign
            // echoes of releases can come after the library's picture says the
            // user holds the keys, and the keys it then gives back come back
            // as presses of their own.)
            std::promise<void> sent;
            backend->post([done = sent.get_future().share()] { done.wait(); });
            op.run();
            sent.set_value();
            backend->settle();
            keyboard::testing::drain();
            // Unmarked, they count as typed keys, and the library's picture of
            // the system may then make a final restore release a key once
            // more: every injected key is reported, exactly once.
            const int injected = static_cast<int>(backend->injected().size());
            if (echo != Echo::foreign) {
                EXPECT_EQ(injected, op.key_events);
            }
            const int expected = echo == Echo::foreign ? injected : 0;
            EXPECT_EQ(blocking, expected);
            EXPECT_EQ(plain, expected);
            EXPECT_EQ(backend->skipped_echoes(), echo == Echo::own ? op.key_events : 0);
            std::lock_guard lock(keyboard::detail::library().pressed_events_lock);
            EXPECT_TRUE(keyboard::detail::library().pressed_events.empty());
        }
    }
}

TEST_F(Sending, KeyWithoutCodesIsRefusedBeforeAnythingIsSent) {
    auto bare = std::make_shared<ScriptedBackend>();
    bare->set_missing(ScriptedBackend::Missing::no_pairs);
    bare->set_name("a", {{30, {}}});
    keyboard::detail::load_with_backend(bare);
    EXPECT_THROW(keyboard::send("a, ctrl+a"), keyboard::ValueError);
    EXPECT_TRUE(bare->injected().empty());
}

TEST_F(Sending, CallLaterRunsOnAnotherThreadWithItsArguments) {
    std::promise<std::pair<int, std::thread::id>> result;
    keyboard::call_later([&](int a, int b) { result.set_value({a + b, std::this_thread::get_id()}); },
                         std::tuple{1, 2}, 0);
    auto [sum, id] = result.get_future().get();
    EXPECT_EQ(sum, 3);
    EXPECT_NE(id, std::this_thread::get_id());

    std::promise<void> called;
    keyboard::call_later([&] { called.set_value(); });
    called.get_future().get();
}

// A delay that cannot be waited is refused to the caller at once; no thread
// starts and nothing is called.
TEST_F(Sending, DelayThatIsNotANumberOrNegativeIsRefusedToTheCaller) {
    struct Case {
        double delay;
        const char* message;  // null: accepted
    } cases[] = {
        {std::nan(""), "Invalid value NaN (not a number)"},
        {-1, "sleep length must be non-negative"},
        {-1e-9, "sleep length must be non-negative"},
        {-std::numeric_limits<double>::infinity(), "sleep length must be non-negative"},
        {0, nullptr},
        {-0.0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delay);
        auto called = std::make_shared<std::promise<void>>();
        auto call = [called] { called->set_value(); };
        testing::internal::CaptureStderr();
        if (c.message) {
            try {
                keyboard::call_later(call, {}, c.delay);
                ADD_FAILURE() << "accepted";
            } catch (const keyboard::ValueError& e) {
                EXPECT_STREQ(e.what(), c.message);
            }
            EXPECT_EQ(keyboard::detail::pending_delayed_calls(), 0u);
        } else {
            keyboard::call_later(call, {}, c.delay);
            called->get_future().get();
        }
        while (keyboard::detail::pending_delayed_calls() != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        if (c.message) {
            EXPECT_EQ(called->get_future().wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
        }
    }
}

// A delayed call keeps the daemon status of the thread that asked for it:
// one asked for from the library's own threads (or from such a call) does not
// hold up the process at exit; one asked for from the caller's thread does.
TEST_F(Sending, DelayedCallsKeepTheDaemonStatusOfTheirCaller) {
    struct Case {
        const char* what;
        bool from_library_thread;
        std::size_t pending;  // while the nested call runs
    } cases[] = {{"from the caller's thread", false, 1}, {"from a hotkey callback", true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        backend = keyboard::testing::load_scripted();
        std::promise<void> entered, open;
        std::shared_future<void> opened = open.get_future().share();
        auto nested = [&entered, opened] {
            keyboard::call_later([&entered, opened] {
                entered.set_value();
                opened.wait();
            }, {}, 0);
        };
        if (c.from_library_thread) {
            keyboard::add_hotkey("a", [nested] { keyboard::call_later(nested, {}, 0); });
            backend->down(30);
        } else {
            keyboard::call_later(nested, {}, 0);
        }
        entered.get_future().wait();
        // The outer call may still be finishing; the nested one waits.
        for (int i = 0; i < 5000 && keyboard::detail::pending_delayed_calls() > c.pending; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(keyboard::detail::pending_delayed_calls(), c.pending);
        open.set_value();
        while (keyboard::detail::pending_delayed_calls() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace
