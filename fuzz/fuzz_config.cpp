// The tool's configuration file read as start-up reads it: the bytes
// decoded, read by the tool's own JSON reader, the values taken and the help
// text made from them. The reader's verdict stands beside the JSON library's
// on the same bytes: the same value or the same error, except where the
// tool's rules say otherwise (a number beyond double range that the library
// stops at, a value the tool takes nested too deep, a file in UTF-16 or
// UTF-32).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "errors.hpp"
#include "help_text.hpp"
#include "json_reader.hpp"

namespace {

[[noreturn]] void broken(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "property broken: %s %s\n", what, detail.c_str());
    std::abort();
}

// Few enough arrays and objects that comparing two values, which descends
// one level at a time on the stack, is safe.
bool shallow(std::string_view text) {
    std::size_t containers = 0;
    for (char c : text) containers += c == '[' || c == '{';
    return containers <= 2000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    std::optional<camera::JsonText> ours;
    std::string our_error;
    bool tools_own_error = false;  // an encoding it does not read, a value nested too deep
    try {
        ours = camera::read_json_text(camera::decode_config_text(bytes), camera::config_reader_rules());
    } catch (const camera::Error& e) {
        tools_own_error = true;
        our_error = e.what();
    } catch (const camera::Json::exception& e) {
        our_error = e.what();
    }

    std::optional<camera::Json> library;
    std::string library_error;
    int library_id = 0;
    try {
        library = camera::Json::parse(bytes);
    } catch (const camera::Json::exception& e) {
        library_error = e.what();
        library_id = e.id;
    }

    if (library) {
        if (!ours && !tools_own_error) broken("the library reads a text that the reader refuses:", our_error);
        if (ours && shallow(bytes) && ours->value != *library) broken("the reader reads another value");
    } else if (library_id != 406) {
        // Not JSON, and no number stopped the library before it saw that.
        if (ours) broken("the reader reads a text that is not JSON:", library_error);
        if (!tools_own_error && our_error != library_error) {
            broken("the reader's error differs from the library's:", our_error + " / " + library_error);
        }
    }
    if (!ours) return 0;

    try {
        const camera::Config config = camera::take_config(std::move(*ours));
        (void)camera::help_text(config);
        for (std::size_t i = 0; i < camera::hotkey_roles.size(); ++i) {
            try {
                (void)config.hotkey_argument(i);
            } catch (const camera::Error&) {
                // a scan code out of range
            } catch (const camera::Json::exception&) {
                // a value of another kind
            }
        }
    } catch (const camera::Error&) {
        // a missing member, a step count below 1
    }
    return 0;
}
