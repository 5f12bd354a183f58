/*
 * Supplies the real clock, waits and input calls behind the Seam interface, through one instance
 * for the whole process. A sleep turns its steady-clock deadline into one or more waits, which on
 * Windows use a waitable timer owned by the calling thread. Requests for precise timing are
 * counted, so that overlapping users share one change of the system timer period. On other
 * platforms the input calls do nothing.
 */
#include "seam.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <timeapi.h>
#endif

namespace camera {

namespace {

// A long wait is made of waits of at most this length, so that no deadline
// is too far off for the system's own wait.
constexpr double longest_single_wait = 3600;

#ifdef _WIN32

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// A waitable timer of this thread's own. High-resolution timers (Windows 10
// 1803 and later) end their waits within about a millisecond whatever the
// system's timer period; elsewhere the wait follows the timer period, which
// begin_precise_timing lowers to 1 ms.
class ThreadTimer {
public:
    ThreadTimer() {
        handle_ = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
        if (handle_ == nullptr) handle_ = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    }
    ~ThreadTimer() {
        if (handle_ != nullptr) CloseHandle(handle_);
    }
    ThreadTimer(const ThreadTimer&) = delete;
    ThreadTimer& operator=(const ThreadTimer&) = delete;

    void wait(double seconds) {
        if (handle_ != nullptr) {
            LARGE_INTEGER due;
            // Rounding up turns a fraction of a unit into a whole one, so the due time is never
            // zero for a positive wait; 0.5 s becomes -5000000.
            due.QuadPart = -static_cast<LONGLONG>(std::ceil(seconds * 1e7));  // relative, in 100 ns
            if (SetWaitableTimer(handle_, &due, 0, nullptr, nullptr, FALSE)) {
                WaitForSingleObject(handle_, INFINITE);
                return;
            }
        }
        // Reached when no timer could be created or set. A wait of 0.0004 s becomes 1 ms, not
        // Sleep(0), which would make sleep_until spin.
        Sleep(static_cast<DWORD>(std::ceil(seconds * 1000)));
    }

private:
    HANDLE handle_ = nullptr;
};

bool high_resolution_timers_exist() {
    HANDLE probe = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    if (probe == nullptr) return false;
    CloseHandle(probe);
    return true;
}

#endif

class SystemSeam final : public Seam {
public:
    double now() override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    void sleep_until(double deadline) override {
        for (;;) {
            const double left = deadline - now();
            // The time left is measured again after every wait, so waking early only leads to
            // another wait. Written as a negation, the test also returns for a NaN deadline.
            if (!(left > 0)) return;
            // A sleep of 9000 s runs as 3600, 3600 and about 1800.
            wait_for(std::min(left, longest_single_wait));
        }
    }

    void wait(Signal& signal, const std::function<bool()>& ready) override { signal.wait(ready); }

    void begin_precise_timing() override {
        std::lock_guard lock(precision_mutex_);
#ifdef _WIN32
        if (precise_users_ == 0 && !high_resolution_) timeBeginPeriod(1);
#endif
        ++precise_users_;
    }
    void end_precise_timing() override {
        std::lock_guard lock(precision_mutex_);
        // An end without a begin is ignored, which keeps the count from going negative and
        // timeEndPeriod paired with timeBeginPeriod.
        if (precise_users_ == 0) return;
        --precise_users_;
#ifdef _WIN32
        if (precise_users_ == 0 && !high_resolution_) timeEndPeriod(1);
#endif
    }

#ifdef _WIN32
    void keybd_event(std::uint8_t virtual_key, std::uint8_t scan_code, std::uint32_t flags,
                     std::uintptr_t extra_info) override {
        ::keybd_event(virtual_key, scan_code, flags, extra_info);
    }
    std::uint32_t map_virtual_key(std::uint32_t code, std::uint32_t map_type) override {
        return ::MapVirtualKeyW(code, map_type);
    }
    void mouse_event(std::uint32_t flags, std::uint32_t dx, std::uint32_t dy, std::int32_t data,
                     std::uintptr_t extra_info) override {
        ::mouse_event(flags, dx, dy, static_cast<DWORD>(data), extra_info);
    }
#else
    void keybd_event(std::uint8_t, std::uint8_t, std::uint32_t, std::uintptr_t) override {}
    std::uint32_t map_virtual_key(std::uint32_t, std::uint32_t) override { return 0; }
    void mouse_event(std::uint32_t, std::uint32_t, std::uint32_t, std::int32_t, std::uintptr_t) override {}
#endif

private:
    static void wait_for(double seconds) {
#ifdef _WIN32
        // Threads sharing one timer would overwrite each other's due time. Each gets its own at
        // its first wait, closed when the thread exits.
        thread_local ThreadTimer timer;
        timer.wait(seconds);
#else
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
#endif
    }

    std::mutex precision_mutex_;
    int precise_users_ = 0;
#ifdef _WIN32
    // Probed once and constant, so begin and end make the same choice about the timer period.
    const bool high_resolution_ = high_resolution_timers_exist();
#endif
};

}  // namespace

Seam& system_seam() {
    static SystemSeam seam;
    return seam;
}

}  // namespace camera
