// The tool's configuration file: its bytes decoded, parsed as JSON, the
// values taken, and the help text made from them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config.hpp"
#include "errors.hpp"
#include "help_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const camera::Config config = camera::take_config(camera::Json::parse(camera::decode_config_text(bytes)));
        (void)camera::help_text(config);
    } catch (const camera::Error&) {
        // a missing member
    } catch (const camera::Json::exception&) {
        // not JSON, or a value of another kind
    }
    return 0;
}
