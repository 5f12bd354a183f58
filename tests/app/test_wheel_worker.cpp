// The mouse-wheel worker on the virtual clock: the programme's order and
// status lines, switching on and off, and entries it cannot use.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json_reader.hpp"
#include "wheel_worker.hpp"
#include "simulation.hpp"

namespace {

using camera::MouseWheelWorker;
using camera_test::Simulation;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class WheelWorkerTest : public ::testing::Test {
protected:
    MouseWheelWorker& worker(const char* programme) {
        worker_ = std::make_unique<MouseWheelWorker>(sim, sim, nlohmann::json::parse(programme));
        return *worker_;
    }
    void hotkey(double at, std::string tag) {
        sim.at(at, [this, tag] { worker_->resp_hot_key_mw_start(tag); });
    }
    // The keyboard's repeat of a hotkey still held.
    void repeat(double at, std::string tag) {
        sim.at(at, [this, tag] { worker_->resp_hot_key_mw_start(tag, true); });
    }
    void run_until(double seconds) {
        sim.run_until(seconds, [this] { worker_->thread_func_mw_start_control(); });
    }

    Simulation sim;
    std::unique_ptr<MouseWheelWorker> worker_;
};

constexpr const char* three_notches_up = R"([{"speed": 120, "Interval_time": 500, "cycles": 3}])";

TEST_F(WheelWorkerTest, RunsTheProgrammeWithinOneSecondAndAgainOneSecondAfterItsLastInterval) {
    worker(three_notches_up);
    hotkey(0.25, "mw_start");
    run_until(3.6);
    EXPECT_THAT(sim.log(), ElementsAre("1.000 mouse wheel control running",                              //
                                       "1.000 wheel 120", "1.000 mouse wheel speed= 120 times= 0",         //
                                       "1.500 wheel 120", "1.500 mouse wheel speed= 120 times= 1",         //
                                       "2.000 wheel 120", "2.000 mouse wheel speed= 120 times= 2",         //
                                       "3.500 mouse wheel control running", "3.500 wheel 120",             //
                                       "3.500 mouse wheel speed= 120 times= 0"));
}

TEST_F(WheelWorkerTest, EntriesRunInFileOrderAndEachCounterStartsAtZero) {
    worker(R"([{"speed": 120, "Interval_time": 500, "cycles": 2, "note": "ignored"},
               {"speed": -240, "Interval_time": 0, "cycles": 2},
               {"speed": 360, "Interval_time": 12.5, "cycles": 2}])");
    hotkey(0.25, "mw_start");
    run_until(2.5);
    EXPECT_THAT(sim.log(), ElementsAre("1.000 mouse wheel control running",                              //
                                       "1.000 wheel 120", "1.000 mouse wheel speed= 120 times= 0",         //
                                       "1.500 wheel 120", "1.500 mouse wheel speed= 120 times= 1",         //
                                       "2.000 wheel -240", "2.000 mouse wheel speed= -240 times= 0",       //
                                       "2.000 wheel -240", "2.000 mouse wheel speed= -240 times= 1",       //
                                       "2.000 wheel 360", "2.000 mouse wheel speed= 360 times= 0",         //
                                       "2.012 wheel 360", "2.012 mouse wheel speed= 360 times= 1"));
}

TEST_F(WheelWorkerTest, SwitchOffDuringAnIntervalSendsNoFurtherEvent) {
    worker(three_notches_up);
    hotkey(0.25, "mw_start");
    hotkey(1.25, "mw_stop");
    run_until(6);
    EXPECT_THAT(sim.log(), ElementsAre("1.000 mouse wheel control running", "1.000 wheel 120",
                                       "1.000 mouse wheel speed= 120 times= 0", "1.250 mouse wheel control stop."));
}

TEST_F(WheelWorkerTest, SwitchOffThenOnWithinOneIntervalChangesNothing) {
    worker(three_notches_up);
    hotkey(0.25, "mw_start");
    hotkey(1.2, "mw_stop");
    hotkey(1.3, "mw_start");
    run_until(3.6);
    EXPECT_THAT(sim.events(), ElementsAre("mouse wheel control running", "wheel 120",
                                          "mouse wheel speed= 120 times= 0", "mouse wheel control stop.",
                                          "wheel 120", "mouse wheel speed= 120 times= 1", "wheel 120",
                                          "mouse wheel speed= 120 times= 2", "mouse wheel control running",
                                          "wheel 120", "mouse wheel speed= 120 times= 0"));
}

TEST_F(WheelWorkerTest, SwitchOffWhileOffOnlyPrintsItsLine) {
    MouseWheelWorker& w = worker(three_notches_up);
    hotkey(0.5, "mw_stop");
    run_until(4);
    EXPECT_THAT(sim.log(), ElementsAre("0.500 mouse wheel control stop."));
    EXPECT_FALSE(w.is_run_mw_start);
}

// A wheel hotkey held while the keyboard repeats it: one press.
TEST_F(WheelWorkerTest, RepeatsOfAHeldStopHotkeyPrintItsLineOnce) {
    worker(three_notches_up);
    hotkey(0.5, "mw_stop");
    for (int k = 1; k <= 10; ++k) repeat(0.5 + 0.033 * k, "mw_stop");
    run_until(4);
    EXPECT_THAT(sim.log(), ElementsAre("0.500 mouse wheel control stop."));
}

TEST_F(WheelWorkerTest, ARepeatThatWouldSwitchTheProgrammeStillSwitchesIt) {
    MouseWheelWorker& w = worker(three_notches_up);
    hotkey(0.25, "mw_start");
    repeat(1.2, "mw_stop");  // its press went unseen
    run_until(4);
    EXPECT_THAT(sim.log(), ElementsAre("1.000 mouse wheel control running", "1.000 wheel 120",
                                       "1.000 mouse wheel speed= 120 times= 0", "1.200 mouse wheel control stop."));
    EXPECT_FALSE(w.is_run_mw_start);
}

TEST_F(WheelWorkerTest, SwitchOnWhileOnHasNoVisibleEffect) {
    worker(three_notches_up);
    hotkey(0.25, "mw_start");
    hotkey(1.25, "mw_start");
    run_until(3.6);
    EXPECT_EQ(sim.log().size(), 10u);
    EXPECT_EQ(sim.log()[7], "3.500 mouse wheel control running");
}

class EmptyProgrammeTest : public WheelWorkerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(EmptyProgrammeTest, AnnouncesARunEverySecondAndSendsNothing) {
    worker(GetParam());
    hotkey(0.25, "mw_start");
    run_until(3.5);
    EXPECT_THAT(sim.log(), ElementsAre("1.000 mouse wheel control running", "2.000 mouse wheel control running",
                                       "3.000 mouse wheel control running"));
}

INSTANTIATE_TEST_SUITE_P(Programmes, EmptyProgrammeTest,
                         ::testing::Values("[]", R"([{"speed": 120, "Interval_time": 500, "cycles": 0},
                                                      {"speed": -120, "Interval_time": 10, "cycles": -1}])"),
                         [](const auto& info) { return std::string(info.index == 0 ? "empty" : "no_cycles"); });

// An entry the worker cannot use ends the worker when its turn comes; the
// entries before it have run, and the hotkeys still change the flag.
struct BadProgramme {
    const char* name;
    const char* second_entry;
    const char* error;
};
void PrintTo(const BadProgramme& c, std::ostream* os) { *os << c.name; }

class BadProgrammeTest : public WheelWorkerTest, public ::testing::WithParamInterface<BadProgramme> {};

TEST_P(BadProgrammeTest, EndsTheWorkerWhenItsTurnComes) {
    const BadProgramme& c = GetParam();
    MouseWheelWorker& w = worker(
        (std::string(R"([{"speed": 120, "Interval_time": 250, "cycles": 1}, )") + c.second_entry + "]").c_str());
    hotkey(0.25, "mw_start");
    run_until(100);
    const std::string error = c.error;
    EXPECT_THAT(sim.log(), ElementsAre("1.000 mouse wheel control running", "1.000 wheel 120",
                                       "1.000 mouse wheel speed= 120 times= 0", "1.250 error: " + error));
    EXPECT_DOUBLE_EQ(sim.now(), 1.25);  // ended, not stopped by the end of the simulation
    w.resp_hot_key_mw_start("mw_stop");
    EXPECT_EQ(sim.events().back(), "mouse wheel control stop.");
}

INSTANTIATE_TEST_SUITE_P(
    Entries, BadProgrammeTest,
    ::testing::Values(
        BadProgramme{"missing_speed", R"({"Interval_time": 10, "cycles": 0})", "KeyError: 'speed'"},
        BadProgramme{"missing_interval", R"({"speed": 1, "cycles": 0})", "KeyError: 'Interval_time'"},
        BadProgramme{"wrong_case_interval", R"({"speed": 1, "interval_time": 10, "cycles": 1})",
                     "KeyError: 'Interval_time'"},
        BadProgramme{"missing_cycles", R"({"speed": 1, "Interval_time": 10})", "KeyError: 'cycles'"},
        BadProgramme{"speed_text", R"({"speed": "fast", "Interval_time": 10, "cycles": 1})",
                     "TypeError: speed must be an integer, not string"},
        BadProgramme{"speed_fraction", R"({"speed": 1.5, "Interval_time": 10, "cycles": 1})",
                     "TypeError: speed must be an integer, not number"},
        BadProgramme{"speed_too_large", R"({"speed": 2147483648, "Interval_time": 10, "cycles": 1})",
                     "ValueError: speed out of range: 2147483648"},
        BadProgramme{"interval_null", R"({"speed": 1, "Interval_time": null, "cycles": 1})",
                     "TypeError: Interval_time must be a number, not null"},
        BadProgramme{"cycles_text", R"({"speed": 1, "Interval_time": 10, "cycles": "3"})",
                     "TypeError: cycles must be a number, not string"},
        BadProgramme{"entry_not_an_object", "[120, 500, 3]",
                     "TypeError: a mouse_wheel entry must be an object, not array"}),
    [](const auto& info) { return std::string(info.param.name); });

// An interval that is negative, or too long for the system's clock, ends the
// worker at its first wait: one wheel event, never a flood of them.
struct RefusedInterval {
    const char* name;
    const char* interval_time;
    const char* error;
};
void PrintTo(const RefusedInterval& c, std::ostream* os) { *os << c.name; }

class RefusedIntervalTest : public WheelWorkerTest, public ::testing::WithParamInterface<RefusedInterval> {};

TEST_P(RefusedIntervalTest, EndsTheWorkerAtItsFirstWait) {
    const RefusedInterval& c = GetParam();
    worker_ = std::make_unique<MouseWheelWorker>(
        sim, sim,
        camera::read_json_text(std::string(R"([{"speed": -120, "Interval_time": )") + c.interval_time +
                                   R"(, "cycles": 3}])",
                               camera::ReaderRules{.overflow_stops = [](const camera::JsonPath&) { return false; }})
            .value);
    hotkey(0.25, "mw_start");
    run_until(100);
    EXPECT_THAT(sim.log(), ElementsAre("1.000 mouse wheel control running", "1.000 wheel -120",
                                       "1.000 mouse wheel speed= -120 times= 0", "1.000 error: " + std::string(c.error)));
}

INSTANTIATE_TEST_SUITE_P(
    Intervals, RefusedIntervalTest,
    ::testing::Values(RefusedInterval{"negative", "-5", "ValueError: sleep length must be non-negative"},
                      RefusedInterval{"ten_to_the_22", "1e22",
                                      "OverflowError: sleep length is too large: Interval_time 1e+22"},
                      RefusedInterval{"just_beyond_2_to_the_63_nanoseconds", "9223372036854.777",
                                      "OverflowError: sleep length is too large: Interval_time 9223372036854.777"},
                      RefusedInterval{"beyond_double_range", "1e400",
                                      "OverflowError: sleep length is too large: Interval_time inf"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WheelWorkerTest, ALongIntervalWithinRangeIsWaitedOut) {
    worker(R"([{"speed": 120, "Interval_time": 9223372036854, "cycles": 2}])");
    hotkey(0.25, "mw_start");
    run_until(9223372036.0);  // just before the interval ends
    EXPECT_THAT(sim.events(), ElementsAre("mouse wheel control running", "wheel 120", "mouse wheel speed= 120 times= 0"));
}

TEST_F(WheelWorkerTest, ACycleCountBeyondIntegerRangeRunsOn) {
    worker(R"([{"speed": 120, "Interval_time": 0.001, "cycles": 1e300}])");
    hotkey(0.25, "mw_start");
    run_until(1.005);
    ASSERT_GE(sim.events().size(), 3u);
    EXPECT_EQ(sim.events().back(), "mouse wheel speed= 120 times= " + std::to_string(sim.events().size() / 2 - 1));
}

TEST_F(WheelWorkerTest, AProgrammeThatIsNoArrayFailsAtTheFirstRun) {
    worker(R"({"speed": 120})");
    hotkey(0.25, "mw_start");
    run_until(100);
    EXPECT_THAT(sim.log(), ElementsAre("1.000 mouse wheel control running",
                                       "1.000 error: TypeError: mouse_wheel must be an array, not object"));
}

TEST_F(WheelWorkerTest, AnUnusableProgrammeDoesNothingWhileSwitchedOff) {
    worker(R"("none")");
    run_until(5);
    EXPECT_THAT(sim.log(), IsEmpty());
}

}  // namespace
