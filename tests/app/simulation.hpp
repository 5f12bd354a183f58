// A virtual clock for the tool's workers: sleeping advances virtual time at
// once, hotkey callbacks are scheduled at virtual instants and run when a
// sleep or a wait for a hotkey passes them, and every injection and printed
// line is logged with its virtual time. Runs are exact and take no real time;
// sleeps may be made to end late, on timer ticks.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "console.hpp"
#include "seam.hpp"

namespace camera_test {

// Thrown by sleep when the simulated time is over; not a std::exception, so
// the workers' error handling lets it through.
struct SimulationOver {};

class Simulation final : public camera::Seam, public camera::Output {
public:
    struct KeyCall {
        std::uint8_t virtual_key;
        std::uint8_t scan_code;
        std::uint32_t flags;
        std::uintptr_t extra_info;
    };

    // Runs `action` (a hotkey callback, say) when virtual time passes `seconds`.
    void at(double seconds, std::function<void()> action) { actions_.emplace(micros(seconds), std::move(action)); }

    // Runs `body` (a worker loop) until `seconds` of virtual time are over.
    void run_until(double seconds, const std::function<void()>& body) {
        end_ = micros(seconds);
        try {
            body();
        } catch (const SimulationOver&) {
        }
    }

    // Every event as "<seconds> <what>": "0.310 up N4", "1.000 wheel 120",
    // "0.010 rotate_camera_to_left", "2.000 error: KeyError: 'speed'".
    const std::vector<std::string>& log() const { return log_; }
    // Only the entries without their times.
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (const auto& entry : log_) out.push_back(entry.substr(entry.find(' ') + 1));
        return out;
    }
    const std::vector<KeyCall>& key_calls() const { return key_calls_; }
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& map_calls() const { return map_calls_; }
    int sleeps() const { return sleeps_; }

    // Sleeps end on the system timer's ticks, strictly after their deadlines,
    // as on Windows: on ticks of `coarse` seconds, or of `fine` seconds while
    // precise timing is on. Without this call sleeps end on their deadlines.
    void use_timer_ticks(double coarse, double fine) {
        coarse_tick_ = micros(coarse);
        fine_tick_ = micros(fine);
    }
    int precise_timing_users() const { return precise_users_; }
    int waits() const { return waits_; }

    // Seam
    double now() override { return static_cast<double>(now_) / 1e6; }
    void sleep_until(double deadline) override {
        ++sleeps_;
        std::int64_t target = std::max(now_, micros(deadline));
        if (target > now_ && coarse_tick_ > 0) {
            const std::int64_t tick = precise_users_ > 0 ? fine_tick_ : coarse_tick_;
            target = (target / tick + 1) * tick;
        }
        run_actions_before(target);
        now_ = target;
        if (now_ >= end_) throw SimulationOver{};
    }
    void wait(camera::Signal&, const std::function<bool()>& ready) override {
        ++waits_;
        while (!ready()) {
            if (actions_.empty() || actions_.begin()->first >= end_) {
                now_ = std::max(now_, end_);
                throw SimulationOver{};
            }
            run_actions_before(actions_.begin()->first + 1);
        }
    }
    void begin_precise_timing() override { ++precise_users_; }
    void end_precise_timing() override { --precise_users_; }
    void keybd_event(std::uint8_t virtual_key, std::uint8_t scan_code, std::uint32_t flags,
                     std::uintptr_t extra_info) override {
        key_calls_.push_back({virtual_key, scan_code, flags, extra_info});
        std::string name = virtual_key >= 0x60 && virtual_key <= 0x69
                               ? "N" + std::to_string(virtual_key - 0x60)
                               : "vk" + std::to_string(virtual_key);
        record(((flags & camera::key_event_key_up) ? "up " : "down ") + name);
    }
    std::uint32_t map_virtual_key(std::uint32_t code, std::uint32_t map_type) override {
        map_calls_.emplace_back(code, map_type);
        // The US layout's scan codes of the numeric keypad's 4 and 6.
        if (code == 0x64) return 0x4B;
        if (code == 0x66) return 0x4D;
        return 0;
    }
    void mouse_event(std::uint32_t flags, std::uint32_t dx, std::uint32_t dy, std::int32_t data,
                     std::uintptr_t extra_info) override {
        std::string what = "wheel " + std::to_string(data);
        if (flags != camera::mouse_event_wheel || dx != 0 || dy != 0 || extra_info != 0) {
            what += " (unexpected arguments)";
        }
        record(what);
    }

    // Output
    void line(std::string_view text) override { record(std::string(text)); }
    void error_line(std::string_view text) override { record("error: " + std::string(text)); }

private:
    // Saturates far beyond any simulated time, so that an overflowing wait
    // shows as a wait without end.
    static std::int64_t micros(double seconds) {
        const double us = seconds * 1e6 + 0.5;
        return us < 4e18 ? static_cast<std::int64_t>(us) : std::int64_t{4'000'000'000'000'000'000};
    }

    // Runs the actions due before `target`, each at its own time.
    void run_actions_before(std::int64_t target) {
        while (!actions_.empty() && actions_.begin()->first < target) {
            auto action = std::move(actions_.begin()->second);
            now_ = std::max(now_, actions_.begin()->first);
            actions_.erase(actions_.begin());
            action();
        }
    }

    void record(const std::string& what) {
        char time[32];
        std::snprintf(time, sizeof time, "%lld.%03lld ", static_cast<long long>(now_ / 1000000),
                      static_cast<long long>(now_ / 1000 % 1000));
        log_.push_back(time + what);
    }

    std::int64_t now_ = 0;
    std::int64_t end_ = INT64_MAX;
    int sleeps_ = 0;
    int waits_ = 0;
    int precise_users_ = 0;
    std::int64_t coarse_tick_ = 0;
    std::int64_t fine_tick_ = 0;
    std::multimap<std::int64_t, std::function<void()>> actions_;
    std::vector<std::string> log_;
    std::vector<KeyCall> key_calls_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> map_calls_;
};

}  // namespace camera_test
