// The Windows backend's fixed tables: virtual-key names, the keypad keys, the
// modifier tuples that the name tables are built for, and the window messages
// of key events. Plain data, independent of <windows.h>.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace keyboard::detail::win {

// ---- Modifier tuples ---------------------------------------------------------
//
// A modifier tuple names the modifiers in effect for a key, always in the
// order shift, alt gr, num lock, caps lock, scroll lock. That order is fixed,
// so a tuple is stored as a set of bits.
using Modifiers = std::uint8_t;
namespace modifier_bit {
inline constexpr Modifiers shift = 0x01;
inline constexpr Modifiers alt_gr = 0x02;
inline constexpr Modifiers num_lock = 0x04;
inline constexpr Modifiers caps_lock = 0x08;
inline constexpr Modifiers scroll_lock = 0x10;
}  // namespace modifier_bit

struct ModifierName {
    Modifiers bit;
    std::string_view name;
};
inline constexpr std::array<ModifierName, 5> modifier_order{{
    {modifier_bit::shift, "shift"},
    {modifier_bit::alt_gr, "alt gr"},
    {modifier_bit::num_lock, "num lock"},
    {modifier_bit::caps_lock, "caps lock"},
    {modifier_bit::scroll_lock, "scroll lock"},
}};

// The eight tuples under which every key of the layout is named, in order.
inline constexpr std::array<Modifiers, 8> distinct_modifiers{
    0,
    modifier_bit::shift,
    modifier_bit::alt_gr,
    modifier_bit::num_lock,
    modifier_bit::shift | modifier_bit::num_lock,
    modifier_bit::caps_lock,
    modifier_bit::shift | modifier_bit::caps_lock,
    modifier_bit::alt_gr | modifier_bit::num_lock,
};

// Rank of a tuple when the keys of one name are ordered: plain keys first,
// then shifted, then alt gr. Tuples with ctrl (3) or alt (4) alone would rank
// between alt gr and the rest, but no name key ever holds those.
constexpr int modifiers_preference(Modifiers modifiers) noexcept {
    switch (modifiers) {
        case 0: return 0;
        case modifier_bit::shift: return 1;
        case modifier_bit::alt_gr: return 2;
        default: return 10;
    }
}

// ---- Virtual keys ----------------------------------------------------------------

// The three shift keys: VK_SHIFT, VK_LSHIFT, VK_RSHIFT.
constexpr bool is_shift_vk(int vk) noexcept { return vk == 0x10 || vk == 0xA0 || vk == 0xA1; }

struct VirtualKeyRow {
    int vk;
    std::string_view name;
};

// The backend's own names of virtual keys. Names repeat (the digits of the
// main row and of the keypad, "clear", "+", "-"); "reserved " ends in a blank.
inline constexpr std::array<VirtualKeyRow, 155> official_virtual_key_rows{{
    {0x03, "control-break processing"},
    {0x08, "backspace"}, {0x09, "tab"},
    {0x0C, "clear"}, {0x0D, "enter"},
    {0x10, "shift"}, {0x11, "ctrl"}, {0x12, "alt"}, {0x13, "pause"}, {0x14, "caps lock"}, {0x15, "ime hangul mode"},
    {0x17, "ime junja mode"}, {0x18, "ime final mode"}, {0x19, "ime kanji mode"},
    {0x1B, "esc"},
    {0x1C, "ime convert"}, {0x1D, "ime nonconvert"}, {0x1E, "ime accept"}, {0x1F, "ime mode change request"},
    {0x20, "spacebar"}, {0x21, "page up"}, {0x22, "page down"}, {0x23, "end"}, {0x24, "home"}, {0x25, "left"},
    {0x26, "up"}, {0x27, "right"}, {0x28, "down"}, {0x29, "select"}, {0x2A, "print"}, {0x2B, "execute"},
    {0x2C, "print screen"}, {0x2D, "insert"}, {0x2E, "delete"}, {0x2F, "help"},
    {0x30, "0"}, {0x31, "1"}, {0x32, "2"}, {0x33, "3"}, {0x34, "4"}, {0x35, "5"}, {0x36, "6"}, {0x37, "7"},
    {0x38, "8"}, {0x39, "9"},
    {0x41, "a"}, {0x42, "b"}, {0x43, "c"}, {0x44, "d"}, {0x45, "e"}, {0x46, "f"}, {0x47, "g"}, {0x48, "h"},
    {0x49, "i"}, {0x4A, "j"}, {0x4B, "k"}, {0x4C, "l"}, {0x4D, "m"}, {0x4E, "n"}, {0x4F, "o"}, {0x50, "p"},
    {0x51, "q"}, {0x52, "r"}, {0x53, "s"}, {0x54, "t"}, {0x55, "u"}, {0x56, "v"}, {0x57, "w"}, {0x58, "x"},
    {0x59, "y"}, {0x5A, "z"},
    {0x5B, "left windows"}, {0x5C, "right windows"}, {0x5D, "applications"},
    {0x5F, "sleep"},
    {0x60, "0"}, {0x61, "1"}, {0x62, "2"}, {0x63, "3"}, {0x64, "4"}, {0x65, "5"}, {0x66, "6"}, {0x67, "7"},
    {0x68, "8"}, {0x69, "9"},
    {0x6A, "*"}, {0x6B, "+"}, {0x6C, "separator"}, {0x6D, "-"}, {0x6E, "decimal"}, {0x6F, "/"},
    {0x70, "f1"}, {0x71, "f2"}, {0x72, "f3"}, {0x73, "f4"}, {0x74, "f5"}, {0x75, "f6"}, {0x76, "f7"}, {0x77, "f8"},
    {0x78, "f9"}, {0x79, "f10"}, {0x7A, "f11"}, {0x7B, "f12"}, {0x7C, "f13"}, {0x7D, "f14"}, {0x7E, "f15"},
    {0x7F, "f16"}, {0x80, "f17"}, {0x81, "f18"}, {0x82, "f19"}, {0x83, "f20"}, {0x84, "f21"}, {0x85, "f22"},
    {0x86, "f23"}, {0x87, "f24"},
    {0x90, "num lock"}, {0x91, "scroll lock"},
    {0xA0, "left shift"}, {0xA1, "right shift"}, {0xA2, "left ctrl"}, {0xA3, "right ctrl"}, {0xA4, "left menu"},
    {0xA5, "right menu"},
    {0xA6, "browser back"}, {0xA7, "browser forward"}, {0xA8, "browser refresh"}, {0xA9, "browser stop"},
    {0xAA, "browser search key"}, {0xAB, "browser favorites"}, {0xAC, "browser start and home"},
    {0xAD, "volume mute"}, {0xAE, "volume down"}, {0xAF, "volume up"},
    {0xB0, "next track"}, {0xB1, "previous track"}, {0xB2, "stop media"}, {0xB3, "play/pause media"},
    {0xB4, "start mail"}, {0xB5, "select media"}, {0xB6, "start application 1"}, {0xB7, "start application 2"},
    {0xBB, "+"}, {0xBC, ","}, {0xBD, "-"}, {0xBE, "."},
    {0xE5, "ime process"},
    {0xF6, "attn"}, {0xF7, "crsel"}, {0xF8, "exsel"}, {0xF9, "erase eof"}, {0xFA, "play"}, {0xFB, "zoom"},
    {0xFC, "reserved "}, {0xFD, "pa1"}, {0xFE, "clear"},
}};

// Virtual key -> its row's name; empty where the key has no row.
inline constexpr std::array<std::string_view, 256> official_virtual_keys = [] {
    std::array<std::string_view, 256> names{};
    for (const VirtualKeyRow& row : official_virtual_key_rows) names[static_cast<std::size_t>(row.vk)] = row.name;
    return names;
}();

constexpr std::string_view official_virtual_key(int vk) noexcept {
    return vk >= 0 && vk < 256 ? official_virtual_keys[static_cast<std::size_t>(vk)] : std::string_view{};
}

// ---- Keypad keys -------------------------------------------------------------------

struct KeypadKey {
    int scan_code;
    int vk;
    int extended;
    friend constexpr bool operator==(const KeypadKey&, const KeypadKey&) = default;
};

// (scan code, virtual key, extended flag) of the keys that count as keypad
// keys. Some triples are listed twice; only membership matters.
inline constexpr std::array<KeypadKey, 36> keypad_keys{{
    {126, 194, 0}, {126, 194, 0},
    {28, 13, 1}, {28, 13, 1},
    {53, 111, 1}, {53, 111, 1},
    {55, 106, 0}, {55, 106, 0},
    {69, 144, 1}, {69, 144, 1},
    {71, 103, 0}, {71, 36, 0},
    {72, 104, 0}, {72, 38, 0},
    {73, 105, 0}, {73, 33, 0},
    {74, 109, 0}, {74, 109, 0},
    {75, 100, 0}, {75, 37, 0},
    {76, 101, 0}, {76, 12, 0},
    {77, 102, 0}, {77, 39, 0},
    {78, 107, 0}, {78, 107, 0},
    {79, 35, 0}, {79, 97, 0},
    {80, 40, 0}, {80, 98, 0},
    {81, 34, 0}, {81, 99, 0},
    {82, 45, 0}, {82, 96, 0},
    {83, 110, 0}, {83, 46, 0},
}};

// The scan codes that some keypad key has, as one flag per code.
inline constexpr std::array<bool, 256> keypad_scan_codes = [] {
    std::array<bool, 256> codes{};
    for (const KeypadKey& key : keypad_keys) codes[static_cast<std::size_t>(key.scan_code)] = true;
    return codes;
}();

constexpr bool is_keypad_key(int scan_code, int vk, int extended) noexcept {
    if (scan_code < 0 || scan_code > 0xFF || !keypad_scan_codes[static_cast<std::size_t>(scan_code)]) return false;
    for (const KeypadKey& key : keypad_keys)
        if (key == KeypadKey{scan_code, vk, extended}) return true;
    return false;
}

// ---- Key codes -------------------------------------------------------------------
//
// A key's code is the layout's scan code for it: the hardware scan code, with
// the prefix byte 0xE0 above it for a key that the system marks extended.
// Pause is 0xE11D, its layout code, although the system's key messages and
// hook records carry it as plain 0x45; Num Lock is plain 0x45, although they
// carry it as extended 0x45. Every code that an event reports, that a name
// lookup gives and that press and release take follows this one rule.

inline constexpr int PAUSE_VK = 0x13;
inline constexpr int NUM_LOCK_VK = 0x90;
inline constexpr int PAUSE_SCAN_CODE = 0xE11D;
inline constexpr int PAUSE_NUM_LOCK_SCAN_BYTE = 0x45;

constexpr bool has_extended_prefix(int code) noexcept { return (code & 0xFF00) == 0xE000; }

// A key as the system's key messages, hook records and key-name requests
// carry it: one scan byte and the extended-key bit.
struct MessageForm {
    int scan = 0;
    int extended = 0;
    friend constexpr bool operator==(const MessageForm&, const MessageForm&) = default;
};

constexpr MessageForm message_form(int code, int vk) noexcept {
    if (code == PAUSE_SCAN_CODE || vk == PAUSE_VK) return {PAUSE_NUM_LOCK_SCAN_BYTE, 0};
    if (vk == NUM_LOCK_VK) return {code & 0xFF, 1};
    if (has_extended_prefix(code)) return {code & 0xFF, 1};
    return {code, 0};
}

// The code of the key that a hook record (virtual key, scan code, extended
// bit) describes; 0 when the record has no scan code.
constexpr int key_code(int vk, int scan, int extended) noexcept {
    if (scan == 0) return 0;
    if (vk == PAUSE_VK) return PAUSE_SCAN_CODE;
    if (vk == NUM_LOCK_VK) return scan & 0xFF;
    if (extended && scan <= 0xFF) return 0xE000 | scan;
    return scan;
}

// ---- Key event messages ------------------------------------------------------------

struct KeyEventMessage {
    std::uintptr_t message;
    bool key_down;
};

// WM_KEYDOWN, WM_KEYUP, WM_SYSKEYDOWN, WM_SYSKEYUP; no other message is a key event.
inline constexpr std::array<KeyEventMessage, 4> keyboard_event_types{{
    {0x100, true},
    {0x101, false},
    {0x104, true},
    {0x105, false},
}};

// ---- Alt gr ------------------------------------------------------------------------

// The alt gr key reaches the hook as a left ctrl (VK_LCONTROL) with this
// scan code, followed by a right alt (VK_RMENU).
inline constexpr int ALT_GR_SCAN_CODE = 541;
inline constexpr int ALT_GR_VK = 162;
inline constexpr int RIGHT_ALT_VK = 0xA5;
// The scan byte of right alt; the key is extended.
inline constexpr int ALT_GR_RIGHT_ALT_SCAN = 0x38;

}  // namespace keyboard::detail::win
