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

TEST_F(CameraWorkerTest, IdleWorkerDoesNothingUntilAHotkey) {
    worker();
    run_until(5);
    EXPECT_TRUE(sim.log().empty());
    EXPECT_EQ(sim.sleeps(), 500);  // one 0.01 s pause per pass
}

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
    hotkey(0.005, c.tag);
    run_until(6.8);
    EXPECT_THAT(sim.log(), ElementsAre("0.010 " + status, "0.010 down " + key, "0.310 up " + key,  //
                                       "3.320 " + status, "3.320 down " + key, "3.620 up " + key,  //
                                       "6.630 " + status, "6.630 down " + key));
}

TEST_P(StepTest, StopDuringTheHoldReleasesTheKeyWithinOneSliceAndIdles) {
    const DirectionCase& c = GetParam();
    const std::string key = c.key;
    worker();
    hotkey(0.005, c.tag);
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
    hotkey(0.005, "to_left");
    hotkey(0.155, "to_left");
    run_until(2);
    EXPECT_THAT(sim.log(), ElementsAre("0.010 rotate_camera_to_left", "0.010 down N4", "0.160 up N4",
                                       // the pass's 0.01 s pause, then a new step
                                       "0.170 rotate_camera_to_left", "0.170 down N4", "0.470 up N4"));
}

TEST_F(CameraWorkerTest, SameHotkeyDuringThePauseCutsThePause) {
    worker();
    hotkey(0.005, "to_right");
    hotkey(1.005, "to_right");
    run_until(2);
    EXPECT_THAT(sim.log(), ElementsAre("0.010 rotate_camera_to_right", "0.010 down N6", "0.310 up N6",
                                       "1.020 rotate_camera_to_right", "1.020 down N6", "1.320 up N6"));
}

TEST_F(CameraWorkerTest, StopDuringThePauseIdlesWithoutAnotherStep) {
    worker();
    hotkey(0.005, "to_left");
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
    hotkey(0.005, "to_left");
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
    hotkey(0.005, "left_right");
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
    hotkey(0.005, "right_left");
    run_until(43.5);
    EXPECT_THAT(moves(), ElementsAre("sweep right_left", "R", "R", "R", "R", "L", "L", "L",  //
                                     "sweep right_left", "R", "R", "R", "L", "L", "L",       //
                                     "sweep right_left", "R"));
    expect_keys_balanced();
}

TEST_F(CameraWorkerTest, HotkeyDuringTheSecondHalfEndsTheSweepAndTheNextTakesTheExtraStep) {
    worker(3);
    hotkey(0.005, "left_right");
    hotkey(14.005, "left_right");  // during the pause of the first right step (13.21 to 16.51)
    run_until(27);
    EXPECT_THAT(moves(), ElementsAre("sweep left_right", "L", "L", "L", "L", "R",  //
                                     "sweep left_right", "L", "L", "L", "L"));
    EXPECT_THAT(sim.log(), ::testing::Contains("14.020 rotate_camera_left_right: left_right"));
    expect_keys_balanced();
}

TEST_F(CameraWorkerTest, HotkeyDuringTheFirstHalfStillGivesTheNextSweepItsExtraStep) {
    worker(2);
    hotkey(0.005, "left_right");
    hotkey(3.5, "left_right");  // during the second left step
    run_until(20);
    EXPECT_THAT(moves(), ElementsAre("sweep left_right", "L", "L",  //
                                     "sweep left_right", "L", "L", "L", "R", "R"));
    expect_keys_balanced();
}

TEST_F(CameraWorkerTest, StopDuringASweepEndsItAndIdles) {
    worker(3);
    hotkey(0.005, "right_left");
    hotkey(3.455, "stop");  // during the hold of the second step
    run_until(30);
    EXPECT_THAT(moves(), ElementsAre("sweep right_left", "R", "R"));
    EXPECT_EQ(sim.log().back(), "3.460 up N6");
    expect_keys_balanced();
}

TEST_F(CameraWorkerTest, FromToLeftToRightLeftTheSweepBeginsInTheSamePass) {
    worker(3);
    hotkey(0.005, "to_left");
    hotkey(0.155, "right_left");
    run_until(0.2);
    EXPECT_THAT(sim.log(), ElementsAre("0.010 rotate_camera_to_left", "0.010 down N4", "0.160 up N4",
                                       "0.160 rotate_camera_left_right: right_left", "0.160 rotate_camera_to_right",
                                       "0.160 down N6"));
}

TEST_F(CameraWorkerTest, FromRightLeftToToLeftTheStepBeginsAfterThePassPause) {
    worker(3);
    hotkey(0.005, "right_left");
    hotkey(0.155, "to_left");
    run_until(0.2);
    EXPECT_THAT(sim.log(), ElementsAre("0.010 rotate_camera_left_right: right_left", "0.010 rotate_camera_to_right",
                                       "0.010 down N6", "0.160 up N6", "0.170 rotate_camera_to_left",
                                       "0.170 down N4"));
}

TEST_F(CameraWorkerTest, ZeroStepsMakeOneStepAfterTheHotkeyThenEmptySweeps) {
    worker(0);
    hotkey(0.005, "left_right");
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
    hotkey(0.005, "right_left");
    run_until(0.035);
    EXPECT_THAT(sim.log(), ElementsAre("0.010 rotate_camera_left_right: right_left",
                                       "0.020 rotate_camera_left_right: right_left",
                                       "0.030 rotate_camera_left_right: right_left"));
}

TEST_F(CameraWorkerTest, AStepCountThatIsNoNumberEndsTheWorkerAtTheFirstSweep) {
    worker("three");
    hotkey(0.005, "to_left");
    hotkey(1.005, "left_right");
    hotkey(1.5, "to_left");
    run_until(100);
    EXPECT_THAT(sim.log(), ElementsAre("0.010 rotate_camera_to_left", "0.010 down N4", "0.310 up N4",
                                       // the pause is cut and the sweep begins in the same pass
                                       "1.010 rotate_camera_left_right: left_right",
                                       "1.010 error: TypeError: left_right_num must be a number, not string"));
    EXPECT_DOUBLE_EQ(sim.now(), 1.01);  // the worker ended there, without its simulated time running out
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
