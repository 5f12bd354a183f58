// The extra-information value with which a process marks the keys it injects
// so that its own keyboard listener passes them on without reporting them.
// The library marks every key it injects through its backend this way, and a
// program that injects keys through the system directly (not through this
// library) can use the same mark. The mark is the process's own: another
// process sees these keys as it sees any injected key.
#pragma once

#include <cstdint>

#ifdef _WIN32
extern "C" __declspec(dllimport) unsigned long __stdcall GetCurrentProcessId(void);
#else
#include <unistd.h>
#endif

namespace keyboard {

// The mark of the process with this id: a fixed tag above the process id.
constexpr std::uintptr_t unreported_injection_mark(std::uint32_t process_id) noexcept {
    return (std::uintptr_t{0x4B425544} << 32) | process_id;  // "KBUD"
}

static_assert(sizeof(std::uintptr_t) == 8, "the mark needs 64 bits of extra information");

// The mark of the calling process.
inline std::uintptr_t unreported_injection_mark() noexcept {
#ifdef _WIN32
    return unreported_injection_mark(static_cast<std::uint32_t>(GetCurrentProcessId()));
#else
    return unreported_injection_mark(static_cast<std::uint32_t>(getpid()));
#endif
}

}  // namespace keyboard
