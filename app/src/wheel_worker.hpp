// The mouse-wheel worker: while switched on, runs the configured programme of
// wheel events again and again, one second apart.
#pragma once

#include <atomic>
#include <string_view>

#include <nlohmann/json.hpp>

#include "console.hpp"
#include "seam.hpp"

namespace camera {

class MouseWheelWorker {
public:
    static constexpr double pause_seconds = 1;
    // The longest wait after a wheel event: 2^63 nanoseconds.
    static constexpr double longest_interval_seconds = 9223372036.854775807;

    MouseWheelWorker(Seam& seam, Output& output, nlohmann::json mouse_wheel_array);

    // Callback of both wheel hotkeys, on the keyboard library's thread:
    // "mw_start" switches the programme on, any other tag off. A repeat of a
    // held hotkey that would switch it as it is already changes nothing.
    void resp_hot_key_mw_start(std::string_view v, bool repeat = false);

    // Entry of thread t2: passes for ever. An error ends the worker (its kind
    // and message on standard error); errors that are not std::exceptions
    // pass through.
    void thread_func_mw_start_control();
    void loop_pass();
    // Runs the programme once, or until it is switched off.
    void run_mw_start();

    std::atomic<bool> is_run_mw_start{false};

private:
    Seam& seam_;
    Output& output_;
    const nlohmann::json mouse_wheel_array_;
};

}  // namespace camera
