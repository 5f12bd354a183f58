// The camera-turning worker: camera steps (hold numeric-keypad 4 or 6 for
// 0.3 s, then pause 3 s) one way for ever, or sweeps of steps one way and then
// back, selected by the five rotation hotkeys. Every wait of a step is cut
// into 0.01 s slices timed against the step's own start, so that a hotkey
// cuts a running step short at once and the slices' lateness does not add
// up. With nothing to do the worker blocks until a hotkey wakes it.
#pragma once

#include <atomic>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "console.hpp"
#include "key_injection.hpp"
#include "seam.hpp"

namespace camera {

// The behaviour a rotation hotkey selects, named by its tag.
enum class Behaviour { default_, to_left, to_right, left_right, right_left, stop };

std::string_view tag_text(Behaviour behaviour);
std::optional<Behaviour> behaviour_of_tag(std::string_view tag);

class CameraWorker {
public:
    static constexpr double hold_seconds = 0.3;
    static constexpr double pause_seconds = 3;
    static constexpr double slices_per_second = 100;
    static constexpr double slice_seconds = 0.01;
    static constexpr double pass_pause_seconds = 0.01;

    CameraWorker(Seam& seam, Output& output, KeyInjector& keys, nlohmann::json left_right_num);

    // Callback of the rotation hotkeys, on the keyboard library's thread: the
    // tag of the hotkey ("to_left", "to_right", "left_right", "right_left" or
    // "stop"). Returns at once. A repeat (the keyboard's key-down repeat of
    // a hotkey still held) of the hotkey whose behaviour is selected changes
    // nothing: holding a hotkey is one press.
    void resp_hot_key(std::string_view v, bool repeat = false);

    // Entry of thread t1: passes for ever. An error ends the worker (its kind
    // and message on standard error); errors that are not std::exceptions
    // pass through.
    void thread_func_loop_check();
    // One pass of the worker loop. After a pass that leaves nothing to turn
    // ("default" or "stop") the worker blocks until a rotation hotkey, in
    // place of the pass's 0.01 s pause.
    void loop_pass();

    // Waits up to `sec` seconds in slices that end at start + k x 0.01 s,
    // returning early once has_switch_control is set.
    void time_sleep(double sec);
    void rotate_camera_to_left();
    void rotate_camera_to_right();
    // One sweep; "left_right" begins to the left, any other text to the right.
    void rotate_camera_left_right(std::string_view par);

    // Shared with the hotkey callback; written whole, read afresh at every test.
    std::atomic<Behaviour> control_flag{Behaviour::default_};
    std::atomic<bool> has_switch_control{false};
    std::atomic<bool> is_stop{true};
    std::atomic<bool> is_first_switch{true};

private:
    void step(const char* status, const char* key);
    // Precise timing while the worker turns, the system's own when it idles.
    void set_precise_timing(bool on);
    // Steps per half sweep, as a number; a TypeError when it is none.
    double steps_per_half() const;

    Seam& seam_;
    Output& output_;
    KeyInjector& keys_;
    const nlohmann::json left_right_num_;
    // Wakes the idle worker when a hotkey selects something to turn.
    Signal wake_;
    bool precise_timing_ = false;  // only on the worker's thread
};

}  // namespace camera
