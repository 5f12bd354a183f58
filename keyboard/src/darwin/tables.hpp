// Fixed tables of the macOS keyboard backend: the keys whose names do not
// depend on the layout, the media keys, the modifier keys the key sender
// records, and how a flags-changed event tells a press from a release.
#pragma once

#include <array>
#include <string_view>

#include "darwin/platform.hpp"

namespace keyboard::detail::darwin {

// Virtual key codes 0-127 are keys of the keyboard; 128 and above are media
// keys (128 plus the media type).
inline constexpr int kLayoutKeyCount = 128;
inline constexpr int kMediaKeyBase = 128;

struct FixedKey {
    int key_code;
    std::string_view given_name;  // stored in canonical form
};

// Ascending key code; no two share a name once normalised.
inline constexpr std::array<FixedKey, 47> kFixedKeys{{
    {36, "return"},       {48, "tab"},          {49, "space"},         {51, "delete"},
    {53, "escape"},       {55, "command"},      {56, "shift"},         {57, "capslock"},
    {58, "option"},       {59, "control"},      {60, "right shift"},   {61, "right option"},
    {62, "right control"}, {63, "function"},    {64, "f17"},           {72, "volume up"},
    {73, "volume down"},  {74, "mute"},         {79, "f18"},           {80, "f19"},
    {90, "f20"},          {96, "f5"},           {97, "f6"},            {98, "f7"},
    {99, "f3"},           {100, "f8"},          {101, "f9"},           {103, "f11"},
    {105, "f13"},         {106, "f16"},         {107, "f14"},          {109, "f10"},
    {111, "f12"},         {113, "f15"},         {114, "help"},         {115, "home"},
    {116, "page up"},     {117, "forward delete"}, {118, "f4"},        {119, "end"},
    {120, "f2"},          {121, "page down"},   {122, "f1"},           {123, "left"},
    {124, "right"},       {125, "down"},        {126, "up"},
}};

// Media key names by media type (the index), exactly as written.
inline constexpr std::array<std::string_view, 24> kMediaKeys{{
    "KEYTYPE_SOUND_UP",        "KEYTYPE_SOUND_DOWN",     "KEYTYPE_BRIGHTNESS_UP",
    "KEYTYPE_BRIGHTNESS_DOWN", "KEYTYPE_CAPS_LOCK",      "KEYTYPE_HELP",
    "POWER_KEY",               "KEYTYPE_MUTE",           "UP_ARROW_KEY",
    "DOWN_ARROW_KEY",          "KEYTYPE_NUM_LOCK",       "KEYTYPE_CONTRAST_UP",
    "KEYTYPE_CONTRAST_DOWN",   "KEYTYPE_LAUNCH_PANEL",   "KEYTYPE_EJECT",
    "KEYTYPE_VIDMIRROR",       "KEYTYPE_PLAY",           "KEYTYPE_NEXT",
    "KEYTYPE_PREVIOUS",        "KEYTYPE_FAST",           "KEYTYPE_REWIND",
    "KEYTYPE_ILLUMINATION_UP", "KEYTYPE_ILLUMINATION_DOWN", "KEYTYPE_ILLUMINATION_TOGGLE",
}};

// The system-defined event of a media key (AppKit event type 14, subtype 8):
// data1 holds the media type from bit 16 up and the key state in bits 8-15;
// the modifier flags repeat data1's low 16 bits.
inline constexpr unsigned long kSystemDefinedEventType = 14;
inline constexpr short kMediaKeySubtype = 8;
inline constexpr long long kMediaKeyDownState = 0xa00;
inline constexpr long long kMediaKeyUpState = 0xb00;

// The entries of the key sender's record of held modifiers, in the order in
// which their flags are joined, with the flag each adds to an injected key.
enum class HeldModifier : unsigned { shift, caps, alt, ctrl, cmd };

struct HeldModifierInfo {
    HeldModifier entry;
    std::string_view name;
    CGEventFlags mask;
};

inline constexpr std::array<HeldModifierInfo, 5> kHeldModifiers{{
    {HeldModifier::shift, "shift", kCGEventFlagMaskShift},
    {HeldModifier::caps, "caps", kCGEventFlagMaskAlphaShift},
    {HeldModifier::alt, "alt", kCGEventFlagMaskAlternate},
    {HeldModifier::ctrl, "ctrl", kCGEventFlagMaskControl},
    {HeldModifier::cmd, "cmd", kCGEventFlagMaskCommand},
}};

// Key codes that change the record. Right option (61) and right control (62)
// change nothing; both shift keys share one entry.
struct ModifierKey {
    int key_code;
    HeldModifier entry;
};

inline constexpr std::array<ModifierKey, 6> kModifierKeys{{
    {55, HeldModifier::cmd},
    {56, HeldModifier::shift},
    {60, HeldModifier::shift},
    {57, HeldModifier::caps},
    {58, HeldModifier::alt},
    {59, HeldModifier::ctrl},
}};

// A flags-changed event is a press when the first row whose name test holds
// for the key's name has its flag set in the event's flags; otherwise a
// release. A name test holds when the name equals (or, for a suffix row, ends
// with) one of the row's texts.
struct FlagsChangedRow {
    bool suffix;
    std::array<std::string_view, 2> names;  // empty text: no second name
    CGEventFlags flag;
};

inline constexpr std::array<FlagsChangedRow, 5> kFlagsChangedRows{{
    {true, {"shift", ""}, kCGEventFlagMaskShift},
    {false, {"caps lock", ""}, kCGEventFlagMaskAlphaShift},
    {true, {"option", "alt"}, kCGEventFlagMaskAlternate},
    {false, {"ctrl", ""}, kCGEventFlagMaskControl},
    {false, {"command", ""}, kCGEventFlagMaskCommand},
}};

}  // namespace keyboard::detail::darwin
