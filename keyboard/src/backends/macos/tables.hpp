// Fixed tables of the macOS keyboard backend: the keys whose names do not
// depend on the layout, the media keys, and the modifier keys: the names that
// look them up, the flags the key sender gives the keys it injects while they
// are held, and how a flags-changed event tells a press from a release.
#pragma once

#include <array>
#include <string_view>

#include "backends/macos/platform.hpp"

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
inline constexpr std::array<FixedKey, 48> kFixedKeys{{
    {36, "return"},       {48, "tab"},          {49, "space"},         {51, "delete"},
    {53, "escape"},       {54, "right command"}, {55, "command"},      {56, "shift"},         {57, "capslock"},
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
// which their flags are joined.
enum class HeldModifier : unsigned { shift, caps, alt, ctrl, cmd, fn };

// The modifier keys. While one is held the system sets its entry's flag in
// the flags of every key event, and for a key of a side its own bit among the
// device-dependent flags (the low bits), which tells the left key from the
// right one. The key sender gives the keys it injects the same flags for the
// modifier keys it has pressed and not released.
struct ModifierKey {
    int key_code;
    HeldModifier entry;
    CGEventFlags flag;  // the entry's flag, the same for both sides
    CGEventFlags side;  // the key's own device-dependent bit; 0 for a key without sides
};

inline constexpr std::array<ModifierKey, 10> kModifierKeys{{
    {54, HeldModifier::cmd, kCGEventFlagMaskCommand, NX_DEVICERCMDKEYMASK},
    {55, HeldModifier::cmd, kCGEventFlagMaskCommand, NX_DEVICELCMDKEYMASK},
    {56, HeldModifier::shift, kCGEventFlagMaskShift, NX_DEVICELSHIFTKEYMASK},
    {57, HeldModifier::caps, kCGEventFlagMaskAlphaShift, 0},
    {58, HeldModifier::alt, kCGEventFlagMaskAlternate, NX_DEVICELALTKEYMASK},
    {59, HeldModifier::ctrl, kCGEventFlagMaskControl, NX_DEVICELCTLKEYMASK},
    {60, HeldModifier::shift, kCGEventFlagMaskShift, NX_DEVICERSHIFTKEYMASK},
    {61, HeldModifier::alt, kCGEventFlagMaskAlternate, NX_DEVICERALTKEYMASK},
    {62, HeldModifier::ctrl, kCGEventFlagMaskControl, NX_DEVICERCTLKEYMASK},
    {63, HeldModifier::fn, kCGEventFlagMaskSecondaryFn, 0},
}};

// Names of the modifier keys beyond the fixed names, as the library asks for
// them (canonical form): a name of one side gives that side's key, the name
// of a modifier without a side gives the left key, then the right one.
struct ModifierName {
    std::string_view name;
    std::array<int, 2> key_codes;  // -1: no second key
};

inline constexpr std::array<ModifierName, 17> kModifierNames{{
    {"shift", {56, 60}},        {"left shift", {56, -1}},     {"right shift", {60, -1}},
    {"ctrl", {59, 62}},         {"left ctrl", {59, -1}},      {"right ctrl", {62, -1}},
    {"alt", {58, 61}},          {"left alt", {58, -1}},       {"right alt", {61, -1}},
    {"left option", {58, -1}},   {"right option", {61, -1}},
    {"command", {55, 54}},      {"left command", {55, -1}},   {"right command", {54, -1}},
    {"left windows", {55, -1}},  {"right windows", {54, -1}},  {"windows", {55, 54}},
}};

}  // namespace keyboard::detail::darwin
