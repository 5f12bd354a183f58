// The name of the operating system this build runs on.
#pragma once

#include <string_view>

namespace keyboard::detail {

constexpr std::string_view system_name() noexcept {
#if defined(KEYBOARD_SYSTEM_NAME)  // a build of the core for another system's rules
    return KEYBOARD_SYSTEM_NAME;
#elif defined(_WIN32)
    return "Windows";
#elif defined(__APPLE__)
    return "Darwin";
#elif defined(__linux__)
    return "Linux";
#else
    return "Unknown";
#endif
}

}  // namespace keyboard::detail
