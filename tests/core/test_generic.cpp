#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/generic.hpp"
#include "keyboard/queue.hpp"

namespace {

using keyboard::detail::GenericListener;

// A listener of integers: listen() forwards what the test puts on `source`.
class NumberListener : public GenericListener<int> {
public:
    std::atomic<int> init_calls{0};
    std::atomic<int> failures_left{0};
    std::atomic<bool> slow_init{false};
    std::atomic<bool> listen_throws{false};        // before its source runs
    std::atomic<bool> listen_throws_later{false};  // after
    keyboard::Queue<int> source;
    std::atomic<bool> pass_all{true};

protected:
    void init() override {
        ++init_calls;
        if (slow_init) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (failures_left > 0) {
            --failures_left;
            throw keyboard::ImportError("no right to listen");
        }
    }
    void listen() override {
        if (listen_throws) throw keyboard::OSError("device gone");
        listening_started();
        if (listen_throws_later) throw keyboard::OSError("device gone");
        for (;;) put(source.get());
    }
    bool pre_process_event(const int& event, const std::monostate&) override {
        if (event < 0) throw keyboard::ValueError("negative event");
        return pass_all;
    }
};

// The listener and its threads live for the rest of the process.
// Never destroyed: their threads run until the process ends.
auto* listeners = new std::vector<std::unique_ptr<NumberListener>>;
NumberListener& fresh() { return *listeners->emplace_back(std::make_unique<NumberListener>()); }

void wait_done(NumberListener& l, std::uint64_t n) {
    while (l.done_count() < n) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

TEST(GenericListener, StartsOnceUnderConcurrentCallers) {
    NumberListener& l = fresh();
    l.slow_init = true;
    std::vector<std::thread> callers;
    std::atomic<int> returned_started{0};
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&] {
            l.start_if_necessary();
            if (l.listening()) ++returned_started;  // nobody returns before the start is complete
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(l.init_calls, 1);
    EXPECT_EQ(returned_started, 8);
}

TEST(GenericListener, FailedInitIsRetriedByTheNextStart) {
    NumberListener& l = fresh();
    l.failures_left = 1;
    EXPECT_THROW(l.start_if_necessary(), keyboard::ImportError);
    EXPECT_FALSE(l.listening());
    l.start_if_necessary();
    EXPECT_TRUE(l.listening());
    EXPECT_EQ(l.init_calls, 2);
    l.start_if_necessary();
    EXPECT_EQ(l.init_calls, 2);
}

TEST(GenericListener, AddHandlerStartsTheListener) {
    NumberListener& l = fresh();
    l.add_handler([](const int&) { return false; });
    EXPECT_TRUE(l.listening());
    EXPECT_EQ(l.init_calls, 1);
}

TEST(GenericListener, TrueResultStopsTheWalkForThatEventOnly) {
    NumberListener& l = fresh();
    std::vector<std::string> seen;
    std::mutex m;
    auto note = [&](std::string s) {
        std::lock_guard lock(m);
        seen.push_back(std::move(s));
    };
    l.add_handler([&](const int& e) {
        note("first " + std::to_string(e));
        return e == 1;
    });
    l.add_handler([&](const int& e) { note("second " + std::to_string(e)); });
    l.source.put(1);
    l.source.put(2);
    wait_done(l, 2);
    EXPECT_EQ(seen, (std::vector<std::string>{"first 1", "first 2", "second 2"}));
}

TEST(GenericListener, FailingHandlerIsReportedAndTheWalkGoesOn) {
    NumberListener& l = fresh();
    std::atomic<int> second{0};
    l.add_handler([](const int&) -> bool { throw keyboard::ValueError("broken handler"); });
    l.add_handler([&](const int&) { ++second; });
    testing::internal::CaptureStderr();
    l.source.put(7);
    wait_done(l, 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(second, 1);
    EXPECT_NE(err.find("ValueError: broken handler"), std::string::npos) << err;
}

TEST(GenericListener, ErrorInPreProcessingDoesNotStopTheProcessingThread) {
    NumberListener& l = fresh();
    std::vector<int> seen;
    std::mutex m;
    l.add_handler([&](const int& e) {
        std::lock_guard lock(m);
        seen.push_back(e);
    });
    testing::internal::CaptureStderr();
    l.source.put(-1);
    l.source.put(5);
    wait_done(l, 2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(seen, std::vector<int>{5});
    EXPECT_NE(err.find("ValueError: negative event"), std::string::npos) << err;
}

// A listen() that fails before its source runs fails the start, which the
// next call tries again; one that fails later is reported once and not restarted.
TEST(GenericListener, FailingListenFailsTheStartOnlyBeforeItsSourceRuns) {
    {
        NumberListener& l = fresh();
        l.listen_throws = true;
        testing::internal::CaptureStderr();
        EXPECT_THROW(l.start_if_necessary(), keyboard::OSError);
        EXPECT_FALSE(l.listening());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        l.listen_throws = false;
        l.start_if_necessary();
        EXPECT_TRUE(l.listening());
        EXPECT_EQ(l.init_calls, 2);
    }
    {
        NumberListener& l = fresh();
        l.listen_throws_later = true;
        testing::internal::CaptureStderr();
        l.start_if_necessary();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("OSError: device gone"), err.rfind("OSError: device gone"));
        EXPECT_NE(err.find("OSError: device gone"), std::string::npos) << err;
        l.start_if_necessary();  // not restarted: the listener counts as started
        EXPECT_EQ(l.init_calls, 1);
    }
}

TEST(GenericListener, FalsePreProcessingSkipsHandlersButCountsTheEventDone) {
    NumberListener& l = fresh();
    l.pass_all = false;
    std::atomic<int> calls{0};
    l.add_handler([&](const int&) { ++calls; });
    l.source.put(3);
    wait_done(l, 1);
    EXPECT_EQ(calls, 0);
}

TEST(GenericListener, RemoveHandlerRemovesEveryOccurrenceAndIgnoresStrangers) {
    NumberListener& l = fresh();
    std::atomic<int> calls{0};
    NumberListener::Handler h = [&](const int&) { ++calls; };
    l.add_handler(h);
    l.add_handler(h);
    l.source.put(1);
    wait_done(l, 1);
    EXPECT_EQ(calls, 2);  // added twice: runs twice
    l.remove_handler(h);
    l.remove_handler(NumberListener::Handler([](const int&) { return true; }));
    l.source.put(2);
    wait_done(l, 2);
    EXPECT_EQ(calls, 2);
}

TEST(GenericListener, HandlersChangingTheListDuringAWalkAffectLaterWalks) {
    NumberListener& l = fresh();
    std::atomic<int> late_calls{0};
    NumberListener::Handler late = [&](const int&) { ++late_calls; };
    NumberListener::Handler self;
    self = NumberListener::Handler([&](const int& e) {
        if (e == 1) {
            l.add_handler(late);   // reached from the next walk on
            l.remove_handler(self);
        }
        return false;
    });
    l.add_handler(self);
    l.source.put(1);
    wait_done(l, 1);
    EXPECT_EQ(late_calls, 0);
    l.source.put(2);
    wait_done(l, 2);
    EXPECT_EQ(late_calls, 1);
}

TEST(GenericListener, BasePreProcessingIsNotImplemented) {
    struct Bare : GenericListener<int> {
        void init() override {}
        void listen() override {}
        bool call(int e) { return GenericListener<int>::pre_process_event(e, {}); }
    } bare;
    try {
        bare.call(1);
        FAIL();
    } catch (const keyboard::NotImplementedError& e) {
        EXPECT_STREQ(e.what(), "This method should be implemented in the child class.");
    }
}

}  // namespace
