// The tool's hotkeys on the keyboard library itself, over the scripted test
// backend: two roles that share a hotkey as the library reads it are
// refused, and a chord held while the keyboard repeats its key-down is one
// press.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config.hpp"
#include "distinct_hotkeys.hpp"
#include "errors.hpp"
#include "held_hotkeys.hpp"
#include "hotkey_registration.hpp"
#include "scripted_library.hpp"

namespace {

using camera::Json;
using keyboard::testing::ScriptedLibrary;
using ::testing::ElementsAre;

// US layout of the scripted backend.
constexpr int left_ctrl = 29, right_ctrl = 57373, left_shift = 42, key_3 = 4, key_4 = 5, esc = 1, numpad_4 = 75;

Json hotkeys(std::initializer_list<std::pair<const char*, Json>> changed = {}) {
    Json j = Json::parse(R"({
      "hot_key": {"hot_key_to_left": "ctrl+shift+3", "hot_key_to_right": "ctrl+shift+4",
                  "hot_key_left_right": "ctrl+shift+1", "hot_key_right_left": "ctrl+shift+2",
                  "hot_key_stop": "ctrl+shift+0", "hot_key_mw_start": "ctrl+shift+5", "hot_key_mw_stop": "ctrl+shift+6"},
      "left_right_num": 3, "mouse_wheel": []})");
    for (const auto& [member, value] : changed) j["hot_key"][member] = value;
    return j;
}

std::string refusal(const Json& j) {
    try {
        camera::refuse_shared_hotkeys(camera::take_config(j), camera::library_combinations);
    } catch (const std::exception& e) {
        return camera::describe(e);
    }
    return "accepted";
}

// ---- shared hotkeys -------------------------------------------------------------

struct SharedCase {
    const char* name;
    std::vector<std::pair<const char*, Json>> changed;
    const char* verdict;
};
void PrintTo(const SharedCase& c, std::ostream* os) { *os << c.name; }

class SharedHotkeyTest : public ScriptedLibrary, public ::testing::WithParamInterface<SharedCase> {};

TEST_P(SharedHotkeyTest, IsRefusedNamingBothRoles) {
    const SharedCase& c = GetParam();
    Json j = hotkeys();
    for (const auto& [member, value] : c.changed) j["hot_key"][member] = value;
    EXPECT_EQ(refusal(j), c.verdict);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SharedHotkeyTest,
    ::testing::Values(
        SharedCase{"all_different", {}, "accepted"},
        SharedCase{"same_text",
                   {{"hot_key_mw_stop", "ctrl+shift+0"}},
                   "ValueError: hot_key_stop and hot_key_mw_stop have the same hotkey ('ctrl+shift+0' and "
                   "'ctrl+shift+0'): one press would fire both"},
        SharedCase{"modifiers_in_another_order",
                   {{"hot_key_right_left", "shift+ctrl+3"}},
                   "ValueError: hot_key_to_left and hot_key_right_left have the same hotkey ('ctrl+shift+3' and "
                   "'shift+ctrl+3'): one press would fire both"},
        SharedCase{"blanks_and_case",
                   {{"hot_key_mw_start", "Ctrl + Shift + 4"}},
                   "ValueError: hot_key_to_right and hot_key_mw_start have the same hotkey ('ctrl+shift+4' and "
                   "'Ctrl + Shift + 4'): one press would fire both"},
        SharedCase{"one_side_of_a_modifier_within_both",
                   {{"hot_key_stop", "left ctrl+shift+3"}},
                   "ValueError: hot_key_to_left and hot_key_stop have the same hotkey ('ctrl+shift+3' and "
                   "'left ctrl+shift+3'): one press would fire both"},
        SharedCase{"a_scan_code_and_the_name_of_its_key",
                   {{"hot_key_to_left", "f7"}, {"hot_key_stop", 65}},
                   "ValueError: hot_key_to_left and hot_key_stop have the same hotkey ('f7' and '65'): one press "
                   "would fire both"},
        SharedCase{"other_sides_only", {{"hot_key_to_left", "left ctrl+3"}, {"hot_key_to_right", "right ctrl+3"}},
                   "accepted"},
        SharedCase{"a_chord_within_another", {{"hot_key_to_left", "ctrl+3"}}, "accepted"},
        SharedCase{"steps_that_differ", {{"hot_key_to_left", "ctrl+3, a"}, {"hot_key_to_right", "ctrl+3, b"}},
                   "accepted"},
        SharedCase{"same_steps", {{"hot_key_to_left", "ctrl+3, a"}, {"hot_key_to_right", "ctrl + 3,a"}},
                   "ValueError: hot_key_to_left and hot_key_to_right have the same hotkey ('ctrl+3, a' and "
                   "'ctrl + 3,a'): one press would fire both"},
        // Left to the registration, which names the key.
        SharedCase{"an_unknown_key", {{"hot_key_to_left", "nokey"}, {"hot_key_to_right", "nokey"}}, "accepted"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a held chord ------------------------------------------------------------------

// The firings the registrations report, in order, as "to_left" for a press
// and "to_left repeat" for a repeat.
class HeldChordTest : public ScriptedLibrary {
protected:
    void SetUp() override {
        camera::register_hotkeys(camera::take_config(hotkeys()), held_,
                                 [this](std::size_t, const std::string& tag, bool repeat) {
                                     std::lock_guard lock(mutex_);
                                     firings_.push_back(tag + (repeat ? " repeat" : ""));
                                 });
        // Runs on the processing thread after everything fed before it.
        keyboard::on_press_key(esc, [this](const keyboard::KeyboardEvent&) {
            std::lock_guard lock(mutex_);
            settled_ = true;
            changed_.notify_all();
            return true;
        });
    }
    std::vector<std::string> firings() {
        backend->down(esc);
        backend->up(esc);
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [this] { return settled_; }));
        settled_ = false;
        return firings_;
    }

    camera::HeldHotkeys held_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> firings_;
    bool settled_ = false;
};

TEST_F(HeldChordTest, TheKeyboardsRepeatsOfAHeldChordAreRepeats) {
    backend->down(left_ctrl);
    backend->down(left_shift);
    for (int i = 0; i < 8; ++i) backend->down(key_3);  // held 0.25 s: the press and seven repeats
    EXPECT_THAT(firings(), ElementsAre("to_left", "to_left repeat", "to_left repeat", "to_left repeat",
                                       "to_left repeat", "to_left repeat", "to_left repeat", "to_left repeat"));
}

TEST_F(HeldChordTest, AKeyOfTheChordComingUpMakesTheNextFiringAPress) {
    backend->down(left_ctrl);
    backend->down(left_shift);
    backend->down(key_3);
    backend->down(key_3);
    backend->up(key_3);
    backend->down(key_3);  // pressed again
    backend->up(left_shift);
    backend->down(left_shift);  // the chord made again with shift
    backend->down(left_shift);  // shift's own repeat completes it again
    backend->up(key_3);
    backend->down(key_4);  // another hotkey of the same modifiers
    backend->down(key_4);
    EXPECT_THAT(firings(), ElementsAre("to_left", "to_left repeat", "to_left", "to_left", "to_left repeat",
                                       "to_right", "to_right repeat"));
}

TEST_F(HeldChordTest, OtherKeysComingUpChangeNothing) {
    backend->down(left_ctrl);
    backend->down(left_shift);
    backend->down(key_3);
    backend->up(30);          // a
    backend->up(numpad_4);    // the tool's own step ending
    backend->up(key_4);       // a key of another hotkey
    backend->down(key_3);
    backend->up(right_ctrl);  // the other side of a modifier of the hotkey
    backend->down(key_3);
    EXPECT_THAT(firings(), ElementsAre("to_left", "to_left repeat", "to_left"));
}

}  // namespace
