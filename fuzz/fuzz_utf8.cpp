// The UTF-8 decoder: every step takes one to four bytes and moves on; a
// valid sequence is the shortest form of a scalar value and encodes back to
// the same bytes; anything else is one byte of U+FFFD.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hotkeys/engine.hpp"
#include "fuzz_support.hpp"
#include "core/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace utf8 = keyboard::detail::utf8;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string rebuilt;
    std::size_t characters = 0;
    for (std::size_t at = 0; at < text.size(); ++characters) {
        const utf8::Decoded d = utf8::decode(text, at);
        if (d.length < 1 || d.length > 4 || d.length > text.size() - at) keyboard::fuzz::broken("a bad length");
        if (d.valid) {
            if (d.code_point > 0x10FFFF || (d.code_point >= 0xD800 && d.code_point <= 0xDFFF))
                keyboard::fuzz::broken("not a scalar value");
            std::string bytes;
            utf8::append(bytes, d.code_point);
            if (bytes != text.substr(at, d.length)) keyboard::fuzz::broken("not the shortest form");
            rebuilt += bytes;
        } else {
            if (d.code_point != 0xFFFD || d.length != 1) keyboard::fuzz::broken("an invalid byte not taken alone");
            rebuilt += text[at];
        }
        at += d.length;
    }
    if (rebuilt != text) keyboard::fuzz::broken("bytes lost");
    if (keyboard::detail::character_count(text) != characters) keyboard::fuzz::broken("characters miscounted");
    return 0;
}
