// The camera-turning worker on the virtual clock: steps, cutting short within
// one slice, sweeps, switching behaviours, and the key injection beneath.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "camera_worker.hpp"
#include "console_control.hpp"
#include "errors.hpp"
#include "key_injection.hpp"
#include "keyboard/injection_mark.hpp"
#include "simulation.hpp"

namespace {

using camera::Behaviour;
using camera::CameraWorker;
using camera_test::Simulation;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class CameraWorkerTest : public ::testing::Test {
protected:
    CameraWorker& worker(nlohmann::json left_right_num = 3) {
        worker_ = std::make_unique<CameraWorker>(sim, sim, keys, std::move(left_right_num));
        return *worker_;
    }
    void hotkey(double at, std::string tag) {
        sim.at(at, [this, tag] { worker_->resp_hot_key(tag); });
    }
    // The keyboard's repeat of a hotkey still held.
    void repeat(double at, std::string tag) {
        sim.at(at, [this, tag] { worker_->resp_hot_key(tag, true); });
    }
    void run_until(double seconds) {
        sim.run_until(seconds, [this] { worker_->thread_func_loop_check(); });
    }

    // The run as sweeps and steps: "sweep left_right", "L" for a left step,
    // "R" for a right one.
    std::vector<std::string> moves() const {
        std::vector<std::string> out;
        for (const auto& e : sim.events()) {
            if (e.starts_with("rotate_camera_left_right: ")) out.push_back("sweep " + e.substr(26));
            if (e == "down N4") out.push_back("L");
            if (e == "down N6") out.push_back("R");
        }
        return out;
    }

    // Every key-down is followed by its key-up before the key goes down again,
    // and no key is left down.
    void expect_keys_balanced() const {
        std::map<std::string, bool> down;
        for (const auto& e : sim.events()) {
            if (e.starts_with("down ")) {
                EXPECT_FALSE(down[e.substr(5)]) << "pressed twice: " << e;
                down[e.substr(5)] = true;
            } else if (e.starts_with("up ")) {
                EXPECT_TRUE(down[e.substr(3)]) << "released while up: " << e;
                down[e.substr(3)] = false;
            }
        }
        for (auto [key, is_down] : down) EXPECT_FALSE(is_down) << key << " left down";
    }

    Simulation sim;
    camera::KeyInjector keys{sim};
    std::unique_ptr<CameraWorker> worker_;
};

// ---- time_sleep -------------------------------------------------------------

struct SleepCase {
    const char* name;
    double seconds;
    double flag_at;  // < 0: never; 0: set before the wait
    double ends_at;
    int slices;
};
void PrintTo(const SleepCase& c, std::ostream* os) { *os << c.name; }

class TimeSleepTest : public CameraWorkerTest, public ::testing::WithParamInterface<SleepCase> {};

TEST_P(TimeSleepTest, SleepsInSlicesAndEndsWithinOneSliceOfTheFlag) {
    const SleepCase& c = GetParam();
    CameraWorker& w = worker();
    if (c.flag_at == 0) {
        w.has_switch_control = true;
    } else if (c.flag_at > 0) {
        sim.at(c.flag_at, [&w] { w.has_switch_control = true; });
    }
    w.time_sleep(c.seconds);
    EXPECT_DOUBLE_EQ(sim.now(), c.ends_at);
    EXPECT_EQ(sim.sleeps(), c.slices);
}

INSTANTIATE_TEST_SUITE_P(Cases, TimeSleepTest,
                         ::testing::Values(SleepCase{"hold", 0.3, -1, 0.3, 30},
                                           SleepCase{"pause", 3, -1, 3, 300},
                                           SleepCase{"zero", 0, -1, 0, 0},
                                           SleepCase{"fraction_of_a_slice_rounds_up", 0.015, -1, 0.02, 2},
                                           SleepCase{"flag_set_before", 3, 0, 0, 0},
                                           SleepCase{"flag_set_during", 3, 0.125, 0.13, 13}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- resp_hot_key -----------------------------------------------------------

struct TagCase {
    const char* tag;
    Behaviour behaviour;
};
void PrintTo(const TagCase& c, std::ostream* os) { *os << c.tag; }

class RespHotKeyTest : public CameraWorkerTest, public ::testing::WithParamInterface<TagCase> {};

TEST_P(RespHotKeyTest, SetsTheFlagsForItsTag) {
    const TagCase& c = GetParam();
    CameraWorker& w = worker();
    w.is_stop = false;
    w.is_first_switch = false;
    w.resp_hot_key(c.tag);
    const bool stop = c.behaviour == Behaviour::stop;
    EXPECT_EQ(w.control_flag, c.behaviour);
    EXPECT_EQ(camera::tag_text(w.control_flag), c.tag);
    EXPECT_TRUE(w.has_switch_control);
    EXPECT_EQ(w.is_stop, stop);
    EXPECT_TRUE(w.is_first_switch);
    EXPECT_EQ(sim.events(), stop ? std::vector<std::string>{"stop"} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Tags, RespHotKeyTest,
                         ::testing::Values(TagCase{"to_left", Behaviour::to_left},
                                           TagCase{"to_right", Behaviour::to_right},
                                           TagCase{"left_right", Behaviour::left_right},
                                           TagCase{"right_left", Behaviour::right_left},
                                           TagCase{"stop", Behaviour::stop}),
                         [](const auto& info) { return std::string(info.param.tag); });

TEST_F(CameraWorkerTest, AnUnknownTagIsRejectedAndChangesNothing) {
    CameraWorker& w = worker();
    EXPECT_THROW(w.resp_hot_key("default"), camera::Error);
    EXPECT_THROW(w.resp_hot_key("up"), camera::Error);
    EXPECT_EQ(w.control_flag, Behaviour::default_);
    EXPECT_FALSE(w.has_switch_control);
}

// ---- steps ---------------------------------------------------------------

// ---- idling ----------------------------------------------------------------

TEST_F(CameraWorkerTest, IdleWorkerBlocksWithoutWakingUntilAHotkey) {
    worker();
    int sleeps_while_idle = -1;
    sim.at(999, [&] { sleeps_while_idle = sim.sleeps(); });
    hotkey(500, "stop");  // selects nothing to turn: the worker stays blocked
    run_until(1000);
    EXPECT_EQ(sleeps_while_idle, 0);
    EXPECT_EQ(sim.waits(), 1);
    EXPECT_THAT(sim.log(), ElementsAre("500.000 stop"));
    EXPECT_EQ(sim.precise_timing_users(), 0);
}

struct WakeCase {
    const char* tag;
    const char* first_line;
};
void PrintTo(const WakeCase& c, std::ostream* os) { *os << c.tag; }

class WakeTest : public CameraWorkerTest, public ::testing::WithParamInterface<WakeCase> {};

// The hotkey wakes the blocked worker, which starts in the same instant, not
// at the end of a pause.
TEST_P(WakeTest, ARotationHotkeyStartsTheIdleWorkerAtOnce) {
    worker();
    hotkey(500.005, GetParam().tag);
    run_until(500.1);
    ASSERT_FALSE(sim.log().empty());
    EXPECT_EQ(sim.log()[0], "500.005 " + std::string(GetParam().first_line));
    EXPECT_EQ(sim.sleeps(), 10);  // the hold's slices so far
}

INSTANTIATE_TEST_SUITE_P(Tags, WakeTest,
                         ::testing::Values(WakeCase{"to_left", "rotate_camera_to_left"},
                                           WakeCase{"to_right", "rotate_camera_to_right"},
                                           WakeCase{"left_right", "rotate_camera_left_right: left_right"},
                                           WakeCase{"right_left", "rotate_camera_left_right: right_left"}),
                         [](const auto& info) { return std::string(info.param.tag); });

TEST_F(CameraWorkerTest, AfterStopTheWorkerBlocksAgainAndGivesUpPreciseTiming) {
    worker();
    int precise_while_turning = -1, sleeps_at_stop = -1, sleeps_later = -1;
    hotkey(0.01, "to_left");
    sim.at(1.0, [&] { precise_while_turning = sim.precise_timing_users(); });
    hotkey(2.005, "stop");
    sim.at(2.1, [&] { sleeps_at_stop = sim.sleeps(); });
    sim.at(900, [&] { sleeps_later = sim.sleeps(); });
    hotkey(901.005, "to_right");
    run_until(901.1);
    EXPECT_EQ(precise_while_turning, 1);
    EXPECT_EQ(sleeps_later, sleeps_at_stop);
    EXPECT_EQ(sim.waits(), 2);
    EXPECT_THAT(sim.events(), ElementsAre("rotate_camera_to_left", "down N4", "up N4", "stop",
                                          "rotate_camera_to_right", "down N6"));
    EXPECT_EQ(sim.log()[4], "901.005 rotate_camera_to_right");
    EXPECT_EQ(sim.precise_timing_users(), 1);
}

TEST_F(CameraWorkerTest, AWorkerThatEndsGivesUpPreciseTiming) {
    worker("three");
    hotkey(0.01, "left_right");
    run_until(10);
    EXPECT_THAT(sim.events(), ElementsAre("rotate_camera_left_right: left_right",
                                          "error: TypeError: left_right_num must be a number, not string"));
    EXPECT_EQ(sim.precise_timing_users(), 0);
}

// ---- step lengths on a clock that wakes late ------------------------------------

// Stock Windows wakes a sleeper on the first timer tick after its deadline:
// every 15.625 ms, or every millisecond while precise timing is on. Steps
// keep their lengths all the same, and a hotkey still cuts one short within
// a slice (and the tick on which that slice ends).
struct TickCase {
    const char* name;
    const char* tag;
    nlohmann::json left_right_num;
    double coarse_tick;
    double fine_tick;
    double release_to_next_press;  // the pause, and the pass's pause after a step of its own
};
void PrintTo(const TickCase& c, std::ostream* os) { *os << c.name; }

class TickTest : public CameraWorkerTest, public ::testing::WithParamInterface<TickCase> {
protected:
    struct Edge {
        double at;
        bool down;
    };
    std::vector<Edge> edges() const {
        std::vector<Edge> out;
        for (const auto& entry : sim.log()) {
            const auto space = entry.find(' ');
            const std::string what = entry.substr(space + 1);
            if (what.starts_with("down ") || what.starts_with("up ")) {
                out.push_back({std::stod(entry.substr(0, space)), what.starts_with("down ")});
            }
        }
        return out;
    }
};

TEST_P(TickTest, HoldsLastThreeTenthsAndPausesThreeSecondsWithinFiveMilliseconds) {
    const TickCase& c = GetParam();
    sim.use_timer_ticks(c.coarse_tick, c.fine_tick);
    worker(c.left_right_num);
    hotkey(0.0123, c.tag);
    run_until(60);
    const auto e = edges();
    ASSERT_GE(e.size(), 30u);
    for (std::size_t i = 0; i + 1 < e.size(); ++i) {
        ASSERT_NE(e[i].down, e[i + 1].down) << i;
        const double length = e[i + 1].at - e[i].at;
        const double expected = e[i].down ? CameraWorker::hold_seconds : c.release_to_next_press;
        EXPECT_NEAR(length, expected, 0.005) << (e[i].down ? "hold " : "pause ") << i / 2 << " from " << e[i].at;
    }
}

TEST_P(TickTest, AHotkeyStillCutsAHoldShortWithinASlice) {
    const TickCase& c = GetParam();
    sim.use_timer_ticks(c.coarse_tick, c.fine_tick);
    worker(c.left_right_num);
    hotkey(0.0123, c.tag);
    // During the holds of the steps beginning near 3.3 s, 6.6 s and 9.9 s.
    const std::vector<double> stops{3.3723, 6.8001, 10.1999};
    for (std::size_t i = 0; i < stops.size(); ++i) {
        hotkey(stops[i], "stop");
        hotkey(stops[i] + 0.05, c.tag);
    }
    run_until(12);
    const auto e = edges();
    for (double stop : stops) {
        auto release = std::find_if(e.begin(), e.end(), [&](const Edge& x) { return !x.down && x.at >= stop; });
        ASSERT_NE(release, e.end());
        EXPECT_LE(release->at - stop, CameraWorker::slice_seconds + c.fine_tick + 1e-9) << "stop at " << stop;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, TickTest,
    ::testing::Values(TickCase{"stock_windows_to_left", "to_left", 3, 0.015625, 0.001, 3.01},
                      TickCase{"stock_windows_to_right", "to_right", 3, 0.015625, 0.001, 3.01},
                      // Steps of a first half follow one another without the pass's pause.
                      TickCase{"stock_windows_sweep", "left_right", 1000, 0.015625, 0.001, 3.0},
                      TickCase{"one_millisecond_ticks", "to_left", 3, 0.001, 0.001, 3.01}),
    [](const auto& info) { return std::string(info.param.name); });

struct DirectionCase {
    const char* tag;
    const char* status;
    const char* key;
};
void PrintTo(const DirectionCase& c, std::ostream* os) { *os << c.tag; }

class StepTest : public CameraWorkerTest, public ::testing::WithParamInterface<DirectionCase> {};

TEST_P(StepTest, StepsHoldThreeTenthsThenPauseThreeSecondsForEver) {
    const DirectionCase& c = GetParam();
    const std::string status = c.status, key = c.key;
    worker();
    hotkey(0.01, c.tag);
    run_until(6.8);
    EXPECT_THAT(sim.log(), ElementsAre("0.010 " + status, "0.010 down " + key, "0.310 up " + key,  //
                                       "3.320 " + status, "3.320 down " + key, "3.620 up " + key,  //
                                       "6.630 " + status, "6.630 down " + key));
}

TEST_P(StepTest, StopDuringTheHoldReleasesTheKeyWithinOneSliceAndIdles) {
    const DirectionCase& c = GetParam();
    const std::string key = c.key;
    worker();
    hotkey(0.01, c.tag);
    hotkey(0.155, "stop");
    run_until(10);
    EXPECT_THAT(sim.log(), ElementsAre("0.010 " + std::string(c.status), "0.010 down " + key, "0.155 stop",
                                       "0.160 up " + key));
}

INSTANTIATE_TEST_SUITE_P(Directions, StepTest,
                         ::testing::Values(DirectionCase{"to_left", "rotate_camera_to_left", "N4"},
                                           DirectionCase{"to_right", "rotate_camera_to_right", "N6"}),
                         [](const auto& info) { return std::string(info.param.tag); });

TEST_F(CameraWorkerTest, SameHotkeyDuringTheHoldCutsTheStepAndSkipsItsPause) {
    worker();
    hotkey(0.01, "to_left");
    hotkey(0.155, "to_left");
    run_until(2);
    EXPECT_THAT(sim.log(), ElementsAre("0.010 rotate_camera_to_left", "0.010 down N4", "0.160 up N4",
                                       // the pass's 0.01 s pause, then a new step
                                       "0.170 rotate_camera_to_left", "0.170 down N4", "0.470 up N4"));
}

// ---- a hotkey held while the keyboard repeats it ------------------------------------

TEST_F(CameraWorkerTest, AHeldHotkeyIsOnePressWhateverItsRepeats) {
    worker();
    hotkey(0.01, "to_left");
    for (int k = 1; k <= 22; ++k) repeat(0.01 + 0.033 * k, "to_left");  // held 0.75 s
    run_until(3.5);
    EXPECT_THAT(sim.log(), ElementsAre("0.010 rotate_camera_to_left", "0.010 down N4", "0.310 up N4",
                                       "3.320 rotate_camera_to_left", "3.320 down N4"));
}

struct RepeatCase {
    const char* running;  // the behaviour selected before
    const char* repeated;
    std::vector<std::string> log;
};
void PrintTo(const RepeatCase& c, std::ostream* os) { *os << c.running << " " << c.repeated; }

class RepeatTest : public CameraWorkerTest, public ::testing::WithParamInterface<RepeatCase> {};

// A repeat changes nothing only when its behaviour is the one selected; a
// repeat of another hotkey (its press went unseen) selects that.
TEST_P(RepeatTest, OfTheRunningBehaviourChangesNothing) {
    const RepeatCase& c = GetParam();
    worker(1);
    hotkey(0.01, c.running);
    repeat(0.155, c.repeated);
    repeat(0.188, c.repeated);
    run_until(0.5);
    EXPECT_THAT(sim.log(), ElementsAreArray(c.log));
}

INSTANTIATE_TEST_SUITE_P(
    Behaviours, RepeatTest,
    ::testing::Values(
        RepeatCase{"to_right", "to_right", {"0.010 rotate_camera_to_right", "0.010 down N6", "0.310 up N6"}},
        RepeatCase{"left_right",
                   "left_right",
                   {"0.010 rotate_camera_left_right: left_right", "0.010 rotate_camera_to_left", "0.010 down N4",
                    "0.310 up N4"}},
        RepeatCase{"stop", "stop", {"0.010 stop"}},
        RepeatCase{"to_right",
                   "to_left",
                   {"0.010 rotate_camera_to_right", "0.010 down N6", "0.160 up N6", "0.170 rotate_camera_to_left",
                    "0.170 down N4", "0.470 up N4"}},
        RepeatCase{"to_left", "stop", {"0.010 rotate_camera_to_left", "0.010 down N4", "0.155 stop", "0.160 up N4"}}),
    [](const auto& info) { return std::string(info.param.running) + "_then_" + info.param.repeated; });

TEST_F(CameraWorkerTest, APressOfTheHotkeyAfterARepeatStillRestartsTheStep) {
    worker();
    hotkey(0.01, "to_left");
    repeat(0.043, "to_left");
    hotkey(0.155, "to_left");  // released and pressed again
    run_until(2);
    EXPECT_THAT(sim.log(), ElementsAre("0.010 rotate_camera_to_left", "0.010 down N4", "0.160 up N4",
                                       "0.170 rotate_camera_to_left", "0.170 down N4", "0.470 up N4"));
}

TEST_F(CameraWorkerTest, SameHotkeyDuringThePauseCutsThePause) {
    worker();
    hotkey(0.01, "to_right");
    hotkey(1.005, "to_right");
    run_until(2);
    EXPECT_THAT(sim.log(), ElementsAre("0.010 rotate_camera_to_right", "0.010 down N6", "0.310 up N6",
                                       "1.020 rotate_camera_to_right", "1.020 down N6", "1.320 up N6"));
}

TEST_F(CameraWorkerTest, StopDuringThePauseIdlesWithoutAnotherStep) {
    worker();
    hotkey(0.01, "to_left");
    hotkey(2.005, "stop");
    run_until(10);
    EXPECT_THAT(sim.log(),
                ElementsAre("0.010 rotate_camera_to_left", "0.010 down N4", "0.310 up N4", "2.005 stop"));
}

// However a step ends, its key comes up: every rotation hotkey during the hold
// releases the key one slice later.
class CutShortTest : public CameraWorkerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CutShortTest, AnyRotationHotkeyDuringTheHoldReleasesTheKeyWithinOneSlice) {
    worker(2);
    hotkey(0.01, "to_left");
    hotkey(0.155, GetParam());
    hotkey(20.005, "stop");
    run_until(30);
    ASSERT_GE(sim.log().size(), 3u);
    EXPECT_EQ(sim.log()[2], std::string(GetParam()) == "stop" ? "0.155 stop" : "0.160 up N4");
    EXPECT_TRUE(std::find(sim.log().begin(), sim.log().end(), "0.160 up N4") != sim.log().end());
    expect_keys_balanced();
}

INSTANTIATE_TEST_SUITE_P(Hotkeys, CutShortTest,
                         ::testing::Values("to_left", "to_right", "left_right", "right_left", "stop"));

// ---- sweeps ----------------------------------------------------------------

TEST_F(CameraWorkerTest, SweepLeftRightWithThreeStepsTakesOneExtraStepAfterTheHotkey) {
    worker(3);
    hotkey(0.01, "left_right");
    run_until(43.5);
    EXPECT_THAT(moves(), ElementsAre("sweep left_right", "L", "L", "L", "L", "R", "R", "R",  //
                                     "sweep left_right", "L", "L", "L", "R", "R", "R",       //
                                     "sweep left_right", "L"));
    // Steps follow each other without the pass pause; sweeps with it.
    const auto& log = sim.log();
    EXPECT_EQ(log[0], "0.010 rotate_camera_left_right: left_right");
    EXPECT_EQ(log[1], "0.010 rotate_camera_to_left");
    EXPECT_EQ(log[4], "3.310 rotate_camera_to_left");
    EXPECT_THAT(log, ::testing::Contains("42.930 rotate_camera_left_right: left_right"));
    expect_keys_balanced();
}

TEST_F(CameraWorkerTest, SweepRightLeftIsTheMirrorImage) {
    worker(3);
    hotkey(0.01, "right_left");
    run_until(43.5);
    EXPECT_THAT(moves(), ElementsAre("sweep right_left", "R", "R", "R", "R", "L", "L", "L",  //
                                     "sweep right_left", "R", "R", "R", "L", "L", "L",       //
                                     "sweep right_left", "R"));
    expect_keys_balanced();
}

TEST_F(CameraWorkerTest, HotkeyDuringTheSecondHalfEndsTheSweepAndTheNextTakesTheExtraStep) {
    worker(3);
    hotkey(0.01, "left_right");
    hotkey(14.005, "left_right");  // during the pause of the first right step (13.21 to 16.51)
    run_until(27);
    EXPECT_THAT(moves(), ElementsAre("sweep left_right", "L", "L", "L", "L", "R",  //
                                     "sweep left_right", "L", "L", "L", "L"));
    EXPECT_THAT(sim.log(), ::testing::Contains("14.020 rotate_camera_left_right: left_right"));
    expect_keys_balanced();
}

TEST_F(CameraWorkerTest, HotkeyDuringTheFirstHalfStillGivesTheNextSweepItsExtraStep) {
    worker(2);
    hotkey(0.01, "left_right");
    hotkey(3.5, "left_right");  // during the second left step
    run_until(20);
    EXPECT_THAT(moves(), ElementsAre("sweep left_right", "L", "L",  //
                                     "sweep left_right", "L", "L", "L", "R", "R"));
    expect_keys_balanced();
}

TEST_F(CameraWorkerTest, StopDuringASweepEndsItAndIdles) {
    worker(3);
    hotkey(0.01, "right_left");
    hotkey(3.455, "stop");  // during the hold of the second step
    run_until(30);
    EXPECT_THAT(moves(), ElementsAre("sweep right_left", "R", "R"));
    EXPECT_EQ(sim.log().back(), "3.460 up N6");
    expect_keys_balanced();
}

// A hotkey during the first step's hold: the key comes up at 0.160, and the
// new behaviour starts in the same pass when its test comes later in the
// pass, else after the pass's 0.01 s pause.
struct TransitionCase {
    const char* from;
    const char* to;
    const char* first_key;
    bool same_pass;
};
void PrintTo(const TransitionCase& c, std::ostream* os) { *os << c.from << "_to_" << c.to; }

class TransitionTest : public CameraWorkerTest, public ::testing::WithParamInterface<TransitionCase> {};

std::string first_line_of(const std::string& tag) {
    if (tag == "to_left") return "rotate_camera_to_left";
    if (tag == "to_right") return "rotate_camera_to_right";
    return "rotate_camera_left_right: " + tag;
}

TEST_P(TransitionTest, TheNewBehaviourStartsInTheSamePassOnlyWhenItsTestComesLater) {
    const TransitionCase& c = GetParam();
    worker(3);
    hotkey(0.01, c.from);
    hotkey(0.155, c.to);
    run_until(0.2);
    const std::string key = c.first_key;
    const auto& log = sim.log();
    const auto up = std::find(log.begin(), log.end(), "0.160 up " + key);
    ASSERT_NE(up, log.end()) << ::testing::PrintToString(log);
    ASSERT_NE(up + 1, log.end());
    EXPECT_EQ(*(up + 1), (c.same_pass ? "0.160 " : "0.170 ") + first_line_of(c.to));
}

INSTANTIATE_TEST_SUITE_P(Pairs, TransitionTest,
                         ::testing::Values(TransitionCase{"to_left", "to_right", "N4", true},
                                           TransitionCase{"to_left", "left_right", "N4", true},
                                           TransitionCase{"to_left", "right_left", "N4", true},
                                           TransitionCase{"to_right", "left_right", "N6", true},
                                           TransitionCase{"to_right", "right_left", "N6", true},
                                           TransitionCase{"left_right", "right_left", "N4", true},
                                           TransitionCase{"to_left", "to_left", "N4", false},
                                           TransitionCase{"to_right", "to_left", "N6", false},
                                           TransitionCase{"left_right", "to_right", "N4", false},
                                           TransitionCase{"right_left", "to_left", "N6", false},
                                           TransitionCase{"right_left", "left_right", "N6", false},
                                           TransitionCase{"right_left", "right_left", "N6", false}),
                         [](const auto& info) { return std::string(info.param.from) + "_to_" + info.param.to; });

TEST_F(CameraWorkerTest, ZeroStepsMakeOneStepAfterTheHotkeyThenEmptySweeps) {
    worker(0);
    hotkey(0.01, "left_right");
    run_until(3.355);
    EXPECT_THAT(sim.log(), ElementsAre("0.010 rotate_camera_left_right: left_right", "0.010 rotate_camera_to_left",
                                       "0.010 down N4", "0.310 up N4",  //
                                       "3.320 rotate_camera_left_right: left_right",
                                       "3.330 rotate_camera_left_right: left_right",
                                       "3.340 rotate_camera_left_right: left_right",
                                       "3.350 rotate_camera_left_right: left_right"));
}

TEST_F(CameraWorkerTest, NegativeStepsMakeEverySweepEmpty) {
    worker(-2);
    hotkey(0.01, "right_left");
    run_until(0.035);
    EXPECT_THAT(sim.log(), ElementsAre("0.010 rotate_camera_left_right: right_left",
                                       "0.020 rotate_camera_left_right: right_left",
                                       "0.030 rotate_camera_left_right: right_left"));
}

TEST_F(CameraWorkerTest, AStepCountThatIsNoNumberEndsTheWorkerAtTheFirstSweep) {
    worker("three");
    hotkey(0.01, "to_left");
    hotkey(1.005, "left_right");
    hotkey(1.5, "to_left");
    run_until(100);
    EXPECT_THAT(sim.log(), ElementsAre("0.010 rotate_camera_to_left", "0.010 down N4", "0.310 up N4",
                                       // the pause is cut and the sweep begins in the same pass
                                       "1.010 rotate_camera_left_right: left_right",
                                       "1.010 error: TypeError: left_right_num must be a number, not string"));
    EXPECT_DOUBLE_EQ(sim.now(), 1.01);  // the worker ended there, without its simulated time running out
}

// ---- Ctrl+C, Ctrl+Break, closing the console ----------------------------------------

struct ControlCase {
    const char* name;
    unsigned long type;
    bool ends;
};
void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }

class ConsoleControlTest : public CameraWorkerTest, public ::testing::WithParamInterface<ControlCase> {
protected:
    void TearDown() override { camera::install_console_control(nullptr); }
};

// Through the handler the program registers with the console, while a step
// holds numeric-keypad 4.
TEST_P(ConsoleControlTest, ReleasesTheHeldKeyAndEndsWithStatusZero) {
    const ControlCase& c = GetParam();
    std::vector<int> statuses;
    camera::ConsoleControl control(keys, [&](int status) { statuses.push_back(status); });
    camera::install_console_control(&control);
    worker();
    hotkey(0.01, "to_left");
    bool handled = false;
    sim.at(0.1234, [&] { handled = camera::console_control(c.type); });
    run_until(10);
    EXPECT_EQ(handled, c.ends);
    std::vector<std::string> keys_sent;
    for (const auto& entry : sim.log()) {
        if (entry.find(" down ") != std::string::npos || entry.find(" up ") != std::string::npos) keys_sent.push_back(entry);
    }
    if (c.ends) {
        EXPECT_THAT(statuses, ElementsAre(0));
        // Released at once, and nothing injected afterwards.
        EXPECT_THAT(keys_sent, ElementsAre("0.010 down N4", "0.123 up N4"));
    } else {
        EXPECT_THAT(statuses, ::testing::IsEmpty());
        EXPECT_THAT(keys_sent, ElementsAre("0.010 down N4", "0.310 up N4", "3.320 down N4", "3.620 up N4",
                                           "6.630 down N4", "6.930 up N4", "9.940 down N4"));
    }
}

INSTANTIATE_TEST_SUITE_P(Events, ConsoleControlTest,
                         ::testing::Values(ControlCase{"ctrl_c", camera::ctrl_c_event, true},
                                           ControlCase{"ctrl_break", camera::ctrl_break_event, true},
                                           ControlCase{"close", camera::ctrl_close_event, true},
                                           ControlCase{"logoff", 5, false}, ControlCase{"shutdown", 6, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConsoleControl, WithNoControlInstalledEveryEventIsLeftToTheSystem) {
    camera::install_console_control(nullptr);
    EXPECT_FALSE(camera::console_control(camera::ctrl_c_event));
}

// ---- key injection ------------------------------------------------------------

TEST(KeyInjection, KeyMapHoldsDigitsLettersAndTheNumericKeypad) {
    const auto& map = camera::key_map_contents();
    EXPECT_EQ(map.size(), 46u);
    const std::vector<std::pair<std::string, int>> expected{{"0", 48}, {"9", 57}, {"A", 65},  {"Z", 90},
                                                            {"N0", 96}, {"N4", 100}, {"N6", 102}, {"N9", 105}};
    for (const auto& [name, vk] : expected) {
        ASSERT_TRUE(map.contains(name)) << name;
        EXPECT_EQ(map.at(name), vk) << name;
    }
}

TEST(KeyInjection, KeyDownAndUpGoThroughKeybdEventWithTheScanCodeAndTheMark) {
    Simulation sim;
    camera::KeyInjector keys(sim);
    keys.key_down("n4");  // either case
    keys.key_up("N4");
    ASSERT_EQ(sim.key_calls().size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(sim.key_calls()[i].virtual_key, 100);
        EXPECT_EQ(sim.key_calls()[i].scan_code, 0x4B);  // from MapVirtualKey
        EXPECT_EQ(sim.key_calls()[i].extra_info, keyboard::unreported_injection_mark());
    }
    EXPECT_EQ(sim.key_calls()[0].flags, 0u);
    EXPECT_EQ(sim.key_calls()[1].flags, camera::key_event_key_up);
    EXPECT_THAT(sim.map_calls(), ElementsAre(std::pair{100u, 0u}, std::pair{100u, 0u}));
}

TEST(KeyInjection, KeyPressWaitsTwoHundredthsBetweenDownAndUp) {
    Simulation sim;
    camera::KeyInjector keys(sim);
    keys.key_press("n6");
    EXPECT_THAT(sim.log(), ElementsAre("0.000 down N6", "0.020 up N6"));
}

TEST(KeyInjection, UnknownNamesAreKeyErrorsAndInjectNothing) {
    Simulation sim;
    camera::KeyInjector keys(sim);
    for (const char* name : {"N10", "x1", "", "F1"}) {
        try {
            keys.key_down(name);
            ADD_FAILURE() << name << " accepted";
        } catch (const camera::Error& e) {
            EXPECT_EQ(e.kind(), "KeyError");
        }
    }
    try {
        keys.key_up("x1");
    } catch (const camera::Error& e) {
        EXPECT_EQ(camera::describe(e), "KeyError: 'X1'");
    }
    EXPECT_TRUE(sim.key_calls().empty());
}

TEST(KeyInjection, ClosingReleasesTheHeldKeysAndInjectsNothingAfterwards) {
    Simulation sim;
    camera::KeyInjector keys(sim);
    keys.key_down("N4");
    keys.key_down("N6");
    keys.key_up("N6");
    keys.release_held_keys_and_close();
    keys.key_down("N4");
    keys.key_up("N4");
    keys.release_held_keys_and_close();
    EXPECT_THAT(sim.events(), ElementsAre("down N4", "down N6", "up N6", "up N4"));
    EXPECT_EQ(sim.key_calls().back().extra_info, keyboard::unreported_injection_mark());
}

}  // namespace
