#include "camera_worker.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "errors.hpp"

namespace camera {

namespace {

constexpr std::array<std::pair<Behaviour, std::string_view>, 6> tags{{
    {Behaviour::default_, "default"},
    {Behaviour::to_left, "to_left"},
    {Behaviour::to_right, "to_right"},
    {Behaviour::left_right, "left_right"},
    {Behaviour::right_left, "right_left"},
    {Behaviour::stop, "stop"},
}};

}  // namespace

std::string_view tag_text(Behaviour behaviour) {
    for (auto [b, text] : tags) {
        if (b == behaviour) return text;
    }
    return "default";
}

std::optional<Behaviour> behaviour_of_tag(std::string_view tag) {
    for (auto [b, text] : tags) {
        if (text == tag) return b;
    }
    return std::nullopt;
}

CameraWorker::CameraWorker(Seam& seam, Output& output, KeyInjector& keys, nlohmann::json left_right_num)
    : seam_(seam), output_(output), keys_(keys), left_right_num_(std::move(left_right_num)) {}

void CameraWorker::resp_hot_key(std::string_view v, bool repeat) {
    auto behaviour = behaviour_of_tag(v);
    if (!behaviour || *behaviour == Behaviour::default_) {
        throw Error("ValueError", "not a rotation hotkey tag: " + quote(std::string(v)));
    }
    if (repeat && control_flag == *behaviour) return;
    // The tag first: once the worker sees has_switch_control, control_flag
    // holds the new behaviour.
    control_flag = *behaviour;
    has_switch_control = true;
    if (control_flag == Behaviour::stop) {
        is_stop = true;
        output_.line("stop");
    }
    is_first_switch = true;
    wake_.notify();
}

void CameraWorker::time_sleep(double sec) {
    const double n = sec * slices_per_second;
    // Each slice ends at a deadline counted from the start, not from the end
    // of the slice before: a slice that ends late makes the next one shorter.
    const double start = seam_.now();
    for (std::int64_t k = 0; static_cast<double>(k) < n; ++k) {
        if (has_switch_control) return;
        seam_.sleep_until(start + static_cast<double>(k + 1) * slice_seconds);
    }
}

void CameraWorker::step(const char* status, const char* key) {
    output_.line(status);
    keys_.key_down(key);
    time_sleep(hold_seconds);
    keys_.key_up(key);
    time_sleep(pause_seconds);
}

void CameraWorker::rotate_camera_to_left() { step("rotate_camera_to_left", "N4"); }

void CameraWorker::rotate_camera_to_right() { step("rotate_camera_to_right", "N6"); }

double CameraWorker::steps_per_half() const {
    if (!left_right_num_.is_number()) {
        throw Error("TypeError", "left_right_num must be a number, not " + std::string(left_right_num_.type_name()));
    }
    return left_right_num_.get<double>();
}

void CameraWorker::rotate_camera_left_right(std::string_view par) {
    output_.line("rotate_camera_left_right: " + std::string(par));
    const bool first_half_left = par == "left_right";
    // Cleared here, once: a rotation hotkey during a step of this sweep asks
    // again for the extra step of the next one.
    const double n = steps_per_half() + (is_first_switch.exchange(false) ? 1 : 0);
    for (std::int64_t i = 0; static_cast<double>(i) < n; ++i) {
        first_half_left ? rotate_camera_to_left() : rotate_camera_to_right();
        if (is_stop) return;
        if (has_switch_control) return;
    }
    for (std::int64_t i = 0; static_cast<double>(i) < steps_per_half(); ++i) {
        first_half_left ? rotate_camera_to_right() : rotate_camera_to_left();
        if (is_stop) return;
        if (has_switch_control) return;
    }
}

namespace {

bool turns(Behaviour behaviour) {
    return behaviour == Behaviour::to_left || behaviour == Behaviour::to_right || behaviour == Behaviour::left_right ||
           behaviour == Behaviour::right_left;
}

}  // namespace

void CameraWorker::set_precise_timing(bool on) {
    if (on == precise_timing_) return;
    on ? seam_.begin_precise_timing() : seam_.end_precise_timing();
    precise_timing_ = on;
}

void CameraWorker::loop_pass() {
    auto start = [this] {
        is_stop = false;
        has_switch_control = false;
        set_precise_timing(true);
    };
    // Four separate tests, each reading the flag afresh: a behaviour selected
    // during an action whose test comes earlier starts in this same pass.
    if (control_flag == Behaviour::to_left) {
        start();
        rotate_camera_to_left();
    }
    if (control_flag == Behaviour::to_right) {
        start();
        rotate_camera_to_right();
    }
    if (control_flag == Behaviour::left_right) {
        start();
        rotate_camera_left_right("left_right");
    }
    if (control_flag == Behaviour::right_left) {
        start();
        rotate_camera_left_right("right_left");
    }
    if (turns(control_flag)) {
        seam_.sleep(pass_pause_seconds);
        return;
    }
    set_precise_timing(false);
    seam_.wait(wake_, [this] { return turns(control_flag); });
}

void CameraWorker::thread_func_loop_check() {
    try {
        for (;;) loop_pass();
    } catch (const std::exception& error) {
        set_precise_timing(false);
        output_.error_line(describe(error));
    }
}

}  // namespace camera
