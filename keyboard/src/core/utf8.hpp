// UTF-8 decoding and encoding, shared by the core and the backends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace keyboard::detail::utf8 {

// One decoded sequence. A byte that starts no well-formed sequence (an
// overlong form, a surrogate, beyond U+10FFFF, a stray continuation byte or a
// sequence cut short) is taken alone: not valid, U+FFFD, one byte.
struct Decoded {
    char32_t code_point;
    std::size_t length;
    bool valid;
};

// Strict decoding of the sequence at text[pos] (pos < text.size()).
inline Decoded decode(std::string_view text, std::size_t pos) noexcept {
    constexpr Decoded invalid{0xFFFD, 1, false};
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const auto is_continuation = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
    const std::size_t left = text.size() - pos;
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) return {b0, 1, true};
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (left >= 2 && is_continuation(1)) return {char32_t(b0 & 0x1F) << 6 | (byte(1) & 0x3F), 2, true};
        return invalid;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 3) return invalid;
        const unsigned char b1 = byte(1);
        const unsigned char low = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
        if (b1 < low || b1 > high || !is_continuation(2)) return invalid;
        return {char32_t(b0 & 0x0F) << 12 | char32_t(b1 & 0x3F) << 6 | (byte(2) & 0x3F), 3, true};
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 4) return invalid;
        const unsigned char b1 = byte(1);
        const unsigned char low = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing beyond U+10FFFF
        if (b1 < low || b1 > high || !is_continuation(2) || !is_continuation(3)) return invalid;
        return {char32_t(b0 & 0x07) << 18 | char32_t(b1 & 0x3F) << 12 | char32_t(byte(2) & 0x3F) << 6 |
                    (byte(3) & 0x3F),
                4, true};
    }
    return invalid;
}

// Appends the UTF-8 form of a code point (a surrogate takes the three-byte
// form of its value).
inline void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace keyboard::detail::utf8
