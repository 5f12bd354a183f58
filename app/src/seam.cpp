#include "seam.hpp"

#include <chrono>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

namespace camera {

namespace {

class SystemSeam final : public Seam {
public:
    void sleep(double seconds) override {
        if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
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
};

}  // namespace

Seam& system_seam() {
    static SystemSeam seam;
    return seam;
}

}  // namespace camera
