// The workers on threads of their own with hotkey callbacks from another
// thread, as in the running tool, on a fast real clock: the shared flags are
// race-free and no key stays down after a stop.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "camera_worker.hpp"
#include "console_control.hpp"
#include "key_injection.hpp"
#include "wheel_worker.hpp"

namespace {

struct Finished {};

// A clock fifty times as fast as the real one; records what is injected and
// printed. Once `finish` is set, every sleep and every wait that a hotkey
// wakes ends its worker.
class FastSeam final : public camera::Seam, public camera::Output {
public:
    double now() override {
        return 50 * std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    void sleep_until(double deadline) override {
        if (finish) throw Finished{};
        const double left = deadline - now();
        if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left / 50));
    }
    void wait(camera::Signal& signal, const std::function<bool()>& ready) override {
        signal.wait([&] { return finish || ready(); });
        if (finish) throw Finished{};
    }
    void begin_precise_timing() override {}
    void end_precise_timing() override {}
    void keybd_event(std::uint8_t vk, std::uint8_t, std::uint32_t flags, std::uintptr_t) override {
        std::lock_guard lock(mutex);
        if (flags & camera::key_event_key_up) {
            ++ups[vk];
        } else {
            ++downs[vk];
        }
    }
    std::uint32_t map_virtual_key(std::uint32_t, std::uint32_t) override { return 0; }
    void mouse_event(std::uint32_t, std::uint32_t, std::uint32_t, std::int32_t, std::uintptr_t) override {
        ++wheel_events;
    }
    void line(std::string_view text) override {
        std::lock_guard lock(mutex);
        lines.emplace_back(text);
    }
    void error_line(std::string_view text) override { line("error: " + std::string(text)); }

    bool balanced() {
        std::lock_guard lock(mutex);
        return downs[100] == ups[100] && downs[102] == ups[102];
    }

    std::atomic<bool> finish{false};
    std::atomic<int> wheel_events{0};
    std::mutex mutex;
    int downs[256] = {};
    int ups[256] = {};
    std::vector<std::string> lines;
};

template <class Predicate>
bool eventually(Predicate p) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!p()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(Concurrency, HotkeysFromAnotherThreadSteerBothWorkersAndStopLeavesNoKeyDown) {
    FastSeam seam;
    camera::KeyInjector keys(seam);
    camera::CameraWorker camera(seam, seam, keys, 1);
    camera::MouseWheelWorker wheel(seam, seam, nlohmann::json::parse(R"([{"speed": 120, "Interval_time": 20, "cycles": 2}])"));
    auto run = [](auto body) {
        try {
            body();
        } catch (const Finished&) {
        }
    };
    std::thread t1([&] { run([&] { camera.thread_func_loop_check(); }); });
    std::thread t2([&] { run([&] { wheel.thread_func_mw_start_control(); }); });

    wheel.resp_hot_key_mw_start("mw_start");
    const char* tags[] = {"to_left", "left_right", "to_right", "right_left", "to_left", "stop", "right_left"};
    for (int round = 0; round < 20; ++round) {
        camera.resp_hot_key(tags[round % 7]);
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 3 * 4));
    }
    ASSERT_TRUE(eventually([&] { return wheel.is_run_mw_start && seam.wheel_events > 0; }));
    camera.resp_hot_key("stop");
    wheel.resp_hot_key_mw_start("mw_stop");

    // After the stop the running step ends within a slice and no step starts.
    EXPECT_TRUE(eventually([&] { return seam.balanced(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(seam.balanced());
    EXPECT_EQ(camera.control_flag, camera::Behaviour::stop);

    seam.finish = true;
    camera.resp_hot_key("stop");  // wakes the idle camera worker
    t1.join();
    t2.join();
    std::lock_guard lock(seam.mutex);
    EXPECT_GT(seam.downs[100] + seam.downs[102], 0);
    for (const auto& line : seam.lines) EXPECT_FALSE(line.starts_with("error:")) << line;
}

// The console runs its handler on a thread of its own.
TEST(Concurrency, CtrlCWhileAStepHoldsItsKeyReleasesIt) {
    FastSeam seam;
    camera::KeyInjector keys(seam);
    std::atomic<int> status{-1};
    camera::ConsoleControl control(keys, [&](int s) { status = s; });
    camera::install_console_control(&control);
    camera::CameraWorker camera(seam, seam, keys, 1);
    std::thread t1([&] {
        try {
            camera.thread_func_loop_check();
        } catch (const Finished&) {
        }
    });
    camera.resp_hot_key("to_right");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(seam.mutex);
        return seam.downs[102] > 0;
    }));
    std::thread([] { camera::console_control(camera::ctrl_c_event); }).join();
    camera::install_console_control(nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(seam.balanced());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // further steps inject nothing
    EXPECT_TRUE(seam.balanced());
    seam.finish = true;
    t1.join();
}

}  // namespace
