#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include "library.hpp"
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

TEST_F(Sending, ReplayFlagIsSetMeanwhileAndClearedOnEveryWayOut) {
    auto& listener = keyboard::detail::library().listener;
    struct Watching : ScriptedBackend {
        std::atomic<bool>* flag = nullptr;
        std::vector<bool> seen;
        bool fail = false;
        void press(int code) override {
            seen.push_back(*flag);
            if (fail) throw keyboard::OSError("injection failed");
            ScriptedBackend::press(code);
        }
    };
    auto watching = std::make_shared<Watching>();
    keyboard::detail::load_with_backend(watching);
    auto& lib = keyboard::detail::library();
    watching->flag = &lib.listener.is_replaying;
    watching->set_name("a", {{30, {}}});
    keyboard::send("a");
    EXPECT_EQ(watching->seen, std::vector<bool>{true});
    EXPECT_FALSE(lib.listener.is_replaying);
    EXPECT_THROW(keyboard::send("missing"), keyboard::ValueError);
    EXPECT_FALSE(lib.listener.is_replaying);
    watching->fail = true;
    EXPECT_THROW(keyboard::send("a"), keyboard::OSError);
    EXPECT_FALSE(lib.listener.is_replaying);
    (void)listener;
}

TEST_F(Sending, KeyWithoutCodesIsRefusedBeforeAnythingIsSent) {
    auto bare = std::make_shared<ScriptedBackend>();
    bare->set_missing(ScriptedBackend::Missing::no_pairs);
    bare->set_name("a", {{30, {}}});
    keyboard::detail::load_with_backend(bare);
    EXPECT_THROW(keyboard::send("a, ctrl+a"), keyboard::ValueError);
    EXPECT_TRUE(bare->injected().empty());
    EXPECT_FALSE(keyboard::detail::library().listener.is_replaying);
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

TEST_F(Sending, DelayThatIsNotANumberIsReportedByTheDelayedCallAndNothingIsCalled) {
    std::atomic<bool> called{false};
    testing::internal::CaptureStderr();
    keyboard::call_later([&called] { called = true; }, {}, std::nan(""));
    while (keyboard::detail::pending_delayed_calls() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(called);
    EXPECT_EQ(report, "Exception in delayed call: ValueError: Invalid value NaN (not a number)\n");
}

}  // namespace
