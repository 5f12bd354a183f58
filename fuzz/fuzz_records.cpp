// Event records as a device file gives them: read record by record by the
// device layer, turned into key events by the Linux backend, and written as
// JSON.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "backends/linux/devices.hpp"

namespace {

const std::string& scratch_file() {
    static const std::string path = "/tmp/keyboard-fuzz-records." + std::to_string(::getpid());
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace nix = keyboard::detail::nix;
    static const std::shared_ptr<nix::LinuxBackend> backend = [] {
        auto made = keyboard::fuzz::sample_linux_backend();
        made->build_tables();
        return made;
    }();

    const int fd = ::open(scratch_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 0;
    const bool written = ::write(fd, data, size) == static_cast<ssize_t>(size);
    ::close(fd);
    if (!written) return 0;

    nix::EventDevice device(scratch_file());
    std::size_t records = 0;
    try {
        for (;;) {
            const nix::EventTuple record = device.read_event();
            ++records;
            if (const std::optional<keyboard::KeyboardEvent> event = backend->handle_record(record)) {
                for (bool ascii : {false, true})
                    if (!nlohmann::json::accept(event->to_json(ascii)))
                        keyboard::fuzz::broken("invalid JSON", event->to_json(ascii));
            }
        }
    } catch (const keyboard::OSError&) {
        // the end of the file, whole records or not
    }
    if (records != size / nix::record_size) keyboard::fuzz::broken("records lost or invented");
    return 0;
}
