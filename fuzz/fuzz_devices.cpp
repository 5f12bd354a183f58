// The device list of /proc/bus/input/devices: which event devices are
// keyboards.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "backends/linux/devices.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace nix = keyboard::detail::nix;
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const char* type : {"kbd", "mouse", ""}) {
        for (const std::string& path : nix::parse_proc_devices(text, type)) {
            if (!path.starts_with("/dev/input/event")) keyboard::fuzz::broken("not an event device", path);
            if (path.find('\n') != std::string::npos) keyboard::fuzz::broken("a path across lines", path);
        }
    }
    return 0;
}
