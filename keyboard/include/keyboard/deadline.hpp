// Waits of any length in seconds, as deadlines on the monotonic clock: every
// sleep and every timed wait of the library goes through here. A length that
// the clock cannot count (beyond about 292 years, infinity included) is a wait
// for ever; a positive length shorter than one tick of the clock waits one
// tick. Nothing overflows and no wait is ever cut to zero.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "keyboard/errors.hpp"

namespace keyboard::detail {

using WaitClock = std::chrono::steady_clock;
// When a wait ends; none: it never ends.
using Deadline = std::optional<WaitClock::time_point>;

// The end of a wait of `seconds` begun at `start`. Zero, a negative length
// and NaN end at `start` (callers that refuse them test before).
inline Deadline deadline_after(double seconds, WaitClock::time_point start = WaitClock::now()) noexcept {
    using Period = WaitClock::period;
    if (!(seconds > 0)) return start;
    // Whole ticks, rounded up; computed in floating point, where huge and
    // infinite lengths stay huge and infinite.
    const double ticks = std::ceil(seconds * static_cast<double>(Period::den) / static_cast<double>(Period::num));
    // Below 2^63 with a margin, so that the conversion is exact and defined.
    constexpr double representable = 9.2e18;
    if (!(ticks < representable)) return std::nullopt;
    const auto length = WaitClock::duration(static_cast<WaitClock::rep>(ticks));
    const auto room = WaitClock::duration::max() - std::max(start.time_since_epoch(), WaitClock::duration::zero());
    if (length > room) return std::nullopt;
    return start + length;
}

// The platform is never asked to wait longer than this at a time; longer
// waits are taken in such slices until their deadline.
inline constexpr std::chrono::hours longest_slice{24};

// Sleeps on the calling thread until the deadline (for ever without one).
inline void sleep_until(const Deadline& deadline) {
    for (;;) {
        const auto now = WaitClock::now();
        if (deadline && now >= *deadline) return;
        const WaitClock::duration slice =
            deadline ? std::min<WaitClock::duration>(*deadline - now, longest_slice) : longest_slice;
        std::this_thread::sleep_for(slice);
    }
}

// A sleep length that a caller gave: NaN and negative lengths are refused.
inline void check_sleep_length(double seconds) {
    if (std::isnan(seconds)) throw ValueError("Invalid value NaN (not a number)");
    if (seconds < 0) throw ValueError("sleep length must be non-negative");
}

// Sleeps `seconds` (ValueError for NaN or a negative length).
inline void sleep_for_seconds(double seconds) {
    check_sleep_length(seconds);
    sleep_until(deadline_after(seconds));
}

// Waits on `changed` (with `lock` held) until `ready()` or the deadline; the
// result of ready() at the end.
template <class Ready>
bool wait_until(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, const Deadline& deadline,
                Ready ready) {
    while (!ready()) {
        const auto now = WaitClock::now();
        if (deadline && now >= *deadline) return false;
        const auto slice_end = now + longest_slice;
        changed.wait_until(lock, deadline ? std::min(*deadline, slice_end) : slice_end);
    }
    return true;
}

// A timeout that a caller gave: NaN is refused; zero and negative timeouts
// look once without waiting.
inline Deadline timeout_deadline(double timeout) {
    if (std::isnan(timeout)) throw ValueError("Invalid value NaN (not a number)");
    return deadline_after(timeout);
}

}  // namespace keyboard::detail
