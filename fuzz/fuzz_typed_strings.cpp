// Typed strings: the texts a sequence of key events typed. Each event takes
// one byte (bit 0: down or up, bit 1: the name "space", bit 2: no name) and
// then a name of up to 7 bytes whose length is bits 3 to 5.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<keyboard::KeyboardEvent> events;
    for (std::size_t at = 0; at < size;) {
        const std::uint8_t head = data[at++];
        const std::size_t length = std::min<std::size_t>((head >> 3) & 7, size - at);
        std::string name(reinterpret_cast<const char*>(data + at), length);
        at += length;
        if (head & 2) name = "space";
        if (head & 4) name.clear();
        try {
            events.emplace_back(head & 1 ? keyboard::KEY_DOWN : keyboard::KEY_UP, static_cast<int>(head),
                                name.empty() ? std::nullopt : std::optional<std::string>(name), 0.0);
        } catch (const keyboard::ValueError&) {
            keyboard::fuzz::broken("an event refused its name", name);
        }
    }
    for (bool allow_backspace : {true, false}) {
        const std::vector<std::string> texts = keyboard::get_typed_strings(events, allow_backspace);
        if (texts.empty()) keyboard::fuzz::broken("no text at all");
        for (const char* system : {"Linux", "Darwin"}) {
            std::size_t at = 0;
            keyboard::TypedStrings strings(
                [&]() -> std::optional<keyboard::KeyboardEvent> {
                    if (at == events.size()) return std::nullopt;
                    return events[at++];
                },
                allow_backspace, system);
            std::size_t count = 0;
            while (strings.next()) ++count;
            if (count == 0) keyboard::fuzz::broken("no text at all");
        }
    }
    return 0;
}
