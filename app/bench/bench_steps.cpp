// How long the camera worker's steps really last on this system's clock: the
// holds (0.3 s) and pauses (3 s) of steps to the left, measured through the
// real timer waits, beside a bare baseline measured in the same run, waits of
// the same lengths made of plain 10 ms Sleep calls one after the other.
//
//   bench_steps.exe [steps, default 4]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "camera_worker.hpp"
#include "key_injection.hpp"

namespace {

// The system's clock and waits; the key events only recorded, with their times.
class TimedKeys final : public camera::Seam, public camera::Output {
public:
    double now() override { return system_.now(); }
    void sleep_until(double deadline) override { system_.sleep_until(deadline); }
    void wait(camera::Signal& signal, const std::function<bool()>& ready) override { system_.wait(signal, ready); }
    void begin_precise_timing() override { system_.begin_precise_timing(); }
    void end_precise_timing() override { system_.end_precise_timing(); }
    void keybd_event(std::uint8_t, std::uint8_t, std::uint32_t, std::uintptr_t) override {
        std::lock_guard lock(mutex_);
        edges_.push_back(system_.now());
    }
    std::uint32_t map_virtual_key(std::uint32_t, std::uint32_t) override { return 0; }
    void mouse_event(std::uint32_t, std::uint32_t, std::uint32_t, std::int32_t, std::uintptr_t) override {}
    void line(std::string_view) override {}
    void error_line(std::string_view) override {}

    std::vector<double> edges() {
        std::lock_guard lock(mutex_);
        return edges_;
    }

private:
    camera::Seam& system_ = camera::system_seam();
    std::mutex mutex_;
    std::vector<double> edges_;
};

struct Figures {
    double min = 1e9, max = 0, sum = 0;
    int n = 0;
    void add(double x) {
        min = std::min(min, x);
        max = std::max(max, x);
        sum += x;
        ++n;
    }
    double mean() const { return n > 0 ? sum / n : 0; }
};

double seconds_now() {
    LARGE_INTEGER f, t;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / static_cast<double>(f.QuadPart);
}

// A wait of `slices` plain 10 ms sleeps, each after the one before.
double bare_wait(int slices) {
    const double start = seconds_now();
    for (int i = 0; i < slices; ++i) Sleep(10);
    return seconds_now() - start;
}

void print(const char* what, double target, const Figures& f) {
    std::printf("%-26s %9.2f %9.2f %9.2f %9.2f  %+8.2f\n", what, target * 1000, f.mean() * 1000, f.min * 1000,
                f.max * 1000, (f.mean() - target) * 1000);
}

}  // namespace

int main(int argc, char** argv) {
    const int steps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;

    TimedKeys seam;
    camera::KeyInjector keys(seam);
    camera::CameraWorker worker(seam, seam, keys, 3);
    std::thread([&] { worker.thread_func_loop_check(); }).detach();
    worker.resp_hot_key("to_left");
    while (seam.edges().size() < static_cast<std::size_t>(2 * steps + 1)) Sleep(50);
    worker.resp_hot_key("stop");
    const std::vector<double> edges = seam.edges();
    Figures hold, pause;
    for (int i = 0; i < steps; ++i) {
        hold.add(edges[2 * i + 1] - edges[2 * i]);
        // From the release to the next press: the pause and the pass's 0.01 s.
        pause.add(edges[2 * i + 2] - edges[2 * i + 1] - camera::CameraWorker::pass_pause_seconds);
    }

    Figures bare_hold, bare_pause;
    for (int i = 0; i < steps; ++i) {
        bare_hold.add(bare_wait(30));
        bare_pause.add(bare_wait(300));
    }

    std::printf("%d steps; times in ms\n", steps);
    std::printf("%-26s %9s %9s %9s %9s  %8s\n", "", "target", "mean", "min", "max", "late");
    print("tool hold", camera::CameraWorker::hold_seconds, hold);
    print("tool pause", camera::CameraWorker::pause_seconds, pause);
    print("bare 30 x Sleep(10)", camera::CameraWorker::hold_seconds, bare_hold);
    print("bare 300 x Sleep(10)", camera::CameraWorker::pause_seconds, bare_pause);
    auto ratio = [](const Figures& a, const Figures& b, double target) {
        const double late_b = b.mean() - target;
        return late_b != 0 ? (a.mean() - target) / late_b : 0.0;
    };
    std::printf("lateness tool / bare: hold %.3f, pause %.3f\n", ratio(hold, bare_hold, camera::CameraWorker::hold_seconds),
                ratio(pause, bare_pause, camera::CameraWorker::pause_seconds));
    TerminateProcess(GetCurrentProcess(), 0);  // the worker's thread never ends
}
