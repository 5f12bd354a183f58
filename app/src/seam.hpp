// Where the workers meet time and the system: sleeping, and the three Windows
// calls through which they inject keys and wheel events. Tests put a virtual
// clock and a recorder here; the program uses system_seam().
#pragma once

#include <cstdint>

namespace camera {

// The Windows values the workers pass (windows.h spells them as macros).
inline constexpr std::uint32_t key_event_key_up = 0x0002;     // KEYEVENTF_KEYUP
inline constexpr std::uint32_t mouse_event_wheel = 0x0800;    // MOUSEEVENTF_WHEEL
inline constexpr std::uint32_t map_vk_to_scan_code = 0;       // MAPVK_VK_TO_VSC

class Seam {
public:
    virtual ~Seam() = default;
    virtual void sleep(double seconds) = 0;
    virtual void keybd_event(std::uint8_t virtual_key, std::uint8_t scan_code, std::uint32_t flags,
                             std::uintptr_t extra_info) = 0;
    virtual std::uint32_t map_virtual_key(std::uint32_t code, std::uint32_t map_type) = 0;
    virtual void mouse_event(std::uint32_t flags, std::uint32_t dx, std::uint32_t dy, std::int32_t data,
                             std::uintptr_t extra_info) = 0;
};

// The real clock and, on Windows, the real user32 functions. Built for any
// other system (for tests only) it sleeps for real and injects nothing.
Seam& system_seam();

}  // namespace camera
