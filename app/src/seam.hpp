// Where the workers meet time and the system: the clock, timed waits, waits
// for a hotkey, and the three Windows calls through which they inject keys
// and wheel events. Tests put a virtual clock and a recorder here; the
// program uses system_seam().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace camera {

// The Windows values the workers pass (windows.h spells them as macros).
inline constexpr std::uint32_t key_event_key_up = 0x0002;     // KEYEVENTF_KEYUP
inline constexpr std::uint32_t mouse_event_wheel = 0x0800;    // MOUSEEVENTF_WHEEL
inline constexpr std::uint32_t map_vk_to_scan_code = 0;       // MAPVK_VK_TO_VSC

// A wake-up call from a hotkey callback to a worker that waits for it.
class Signal {
public:
    // After changing what the waiter's condition reads.
    void notify() {
        { std::lock_guard lock(mutex_); }
        changed_.notify_all();
    }
    // Blocks until `ready` holds; it is tested first and after every notify.
    void wait(const std::function<bool()>& ready) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, ready);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

class Seam {
public:
    virtual ~Seam() = default;

    // Seconds on a steady clock.
    virtual double now() = 0;
    // Returns once now() has reached `deadline`: at once when it already has.
    virtual void sleep_until(double deadline) = 0;
    // Blocks until `ready` holds, woken through `signal`.
    virtual void wait(Signal& signal, const std::function<bool()>& ready) = 0;
    // Between these two calls timed waits end within about a millisecond of
    // their deadlines; outside them they may end up to a timer tick late
    // (15.6 ms on a stock Windows). The calls nest.
    virtual void begin_precise_timing() = 0;
    virtual void end_precise_timing() = 0;

    virtual void keybd_event(std::uint8_t virtual_key, std::uint8_t scan_code, std::uint32_t flags,
                             std::uintptr_t extra_info) = 0;
    virtual std::uint32_t map_virtual_key(std::uint32_t code, std::uint32_t map_type) = 0;
    virtual void mouse_event(std::uint32_t flags, std::uint32_t dx, std::uint32_t dy, std::int32_t data,
                             std::uintptr_t extra_info) = 0;

    // A plain wait of `seconds` from now (none for zero or less).
    void sleep(double seconds) {
        if (seconds > 0) sleep_until(now() + seconds);
    }
};

// Precise timing for as long as it lives.
class PreciseTiming {
public:
    explicit PreciseTiming(Seam& seam) : seam_(seam) { seam_.begin_precise_timing(); }
    ~PreciseTiming() { seam_.end_precise_timing(); }
    PreciseTiming(const PreciseTiming&) = delete;
    PreciseTiming& operator=(const PreciseTiming&) = delete;

private:
    Seam& seam_;
};

// The real clock and, on Windows, the real user32 functions. Built for any
// other system (for tests only) it waits for real and injects nothing.
Seam& system_seam();

}  // namespace camera
