// The JSON text of any event, whatever bytes its texts hold and whatever its
// time, checked by a JSON parser. Input: 8 bytes of time, 4 of scan code, one
// byte of flags, then the event type, name and device separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 13) return 0;
    keyboard::KeyboardEvent event;
    std::memcpy(&event.time, data, 8);
    std::memcpy(&event.scan_code, data + 8, 4);
    const std::uint8_t flags = data[12];
    std::string rest(reinterpret_cast<const char*>(data + 13), size - 13);
    const auto take = [&rest] {
        const std::size_t end = rest.find('\0');
        std::string part = rest.substr(0, end);
        rest = end == std::string::npos ? std::string() : rest.substr(end + 1);
        return part;
    };
    event.event_type = take();
    // Set as they stand: the fields may hold what no constructor would make.
    if (flags & 1) event.name = take();
    if (flags & 2) event.device = take();
    if (flags & 4) event.is_keypad = keyboard::KeypadFlag(bool(flags & 8));
    if (flags & 16) event.is_keypad = keyboard::KeypadFlag(static_cast<long long>(event.scan_code) << 20);

    for (bool ascii : {false, true}) {
        const std::string json = event.to_json(ascii);
        if (!nlohmann::json::accept(json)) keyboard::fuzz::broken("invalid JSON", json);
        const auto parsed = nlohmann::json::parse(json);
        if (!parsed.is_object() || parsed.at("scan_code") != event.scan_code)
            keyboard::fuzz::broken("a member lost", json);
        if (ascii)
            for (char c : json)
                if (static_cast<unsigned char>(c) >= 0x80) keyboard::fuzz::broken("a byte beyond ASCII", json);
    }
    return 0;
}
