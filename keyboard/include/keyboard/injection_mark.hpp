// A program that injects keys through the system directly (not through this
// library) and does not want them reported as typed keys marks them with this
// extra-information value; the Windows backend passes such key events on to
// the system without reporting them.
#pragma once

#include <cstdint>

namespace keyboard {

inline constexpr std::uintptr_t UNREPORTED_INJECTION_MARK = 0x4B425544;  // "KBUD"

}  // namespace keyboard
