#include "wheel_worker.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "config.hpp"
#include "errors.hpp"

namespace camera {

namespace {

const nlohmann::json& entry_member(const nlohmann::json& entry, const char* name) {
    if (!entry.is_object()) {
        throw Error("TypeError", "a mouse_wheel entry must be an object, not " + std::string(entry.type_name()));
    }
    auto found = entry.find(name);
    if (found == entry.end()) throw Error("KeyError", quote(name));
    return *found;
}

double number_member(const nlohmann::json& entry, const char* name) {
    const auto& value = entry_member(entry, name);
    if (!value.is_number()) {
        throw Error("TypeError", std::string(name) + " must be a number, not " + value.type_name());
    }
    return value.get<double>();
}

std::int32_t speed_member(const nlohmann::json& entry) {
    const auto& value = entry_member(entry, "speed");
    if (!value.is_number_integer()) {
        throw Error("TypeError", std::string("speed must be an integer, not ") + value.type_name());
    }
    constexpr auto lowest = std::numeric_limits<std::int32_t>::min();
    constexpr auto highest = std::numeric_limits<std::int32_t>::max();
    const bool too_large_unsigned =
        value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(highest);
    if (too_large_unsigned || value.get<std::int64_t>() < lowest || value.get<std::int64_t>() > highest) {
        throw Error("ValueError", "speed out of range: " + value.dump());
    }
    return static_cast<std::int32_t>(value.get<std::int64_t>());
}

// The wait after a wheel event, refused when it is negative or too long for
// the system's clock (beyond 2^63 nanoseconds, about 292 years): such a wait
// would otherwise wrap around to none at all.
double interval_seconds(double interval_time) {
    const double seconds = interval_time / 1000;
    if (seconds < 0) throw Error("ValueError", "sleep length must be non-negative");
    if (!(seconds <= MouseWheelWorker::longest_interval_seconds)) {
        throw Error("OverflowError", "sleep length is too large: Interval_time " + value_text(interval_time));
    }
    return seconds;
}

}  // namespace

MouseWheelWorker::MouseWheelWorker(Seam& seam, Output& output, nlohmann::json mouse_wheel_array)
    : seam_(seam), output_(output), mouse_wheel_array_(std::move(mouse_wheel_array)) {}

void MouseWheelWorker::resp_hot_key_mw_start(std::string_view v, bool repeat) {
    if (repeat && is_run_mw_start == (v == "mw_start")) return;
    if (v == "mw_start") {
        is_run_mw_start = true;
    } else {
        is_run_mw_start = false;
        output_.line("mouse wheel control stop.");
    }
}

void MouseWheelWorker::run_mw_start() {
    if (!mouse_wheel_array_.is_array()) {
        throw Error("TypeError", "mouse_wheel must be an array, not " + std::string(mouse_wheel_array_.type_name()));
    }
    for (const auto& entry : mouse_wheel_array_) {
        const std::int32_t speed = speed_member(entry);
        const double interval_time = number_member(entry, "Interval_time");
        const double cycles = number_member(entry, "cycles");
        for (std::int64_t i = 0; static_cast<double>(i) < cycles; ++i) {
            if (!is_run_mw_start) return;
            seam_.mouse_event(mouse_event_wheel, 0, 0, speed, 0);
            output_.line("mouse wheel speed= " + std::to_string(speed) + " times= " + std::to_string(i));
            seam_.sleep(interval_seconds(interval_time));
        }
    }
}

void MouseWheelWorker::loop_pass() {
    if (is_run_mw_start) {
        output_.line("mouse wheel control running");
        run_mw_start();
    }
    seam_.sleep(pause_seconds);
}

void MouseWheelWorker::thread_func_mw_start_control() {
    try {
        for (;;) loop_pass();
    } catch (const std::exception& error) {
        output_.error_line(describe(error));
    }
}

}  // namespace camera
