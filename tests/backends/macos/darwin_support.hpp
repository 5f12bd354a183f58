// Helpers for the tests of the macOS backend on the stand-in system
// interfaces: the modifier flags, a US layout as a Mac reports it, a fixture
// that starts each test on a fresh stand-in system, and a backend listening on
// a thread of its own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backends/macos/standin/standin.hpp"
#include "backends/macos/backend.hpp"

namespace keyboard::testing::darwin {

// The translations of one read of a layout without dead keys: for each of
// the 128 keys and both columns, the display text and what the key types.
inline constexpr int kTranslationsPerRead = 4 * 128;

namespace kb = keyboard::detail::darwin;
namespace standin = keyboard::detail::darwin::standin;

// The modifier flags of an event.
inline constexpr kb::CGEventFlags kShift = kb::kCGEventFlagMaskShift;
inline constexpr kb::CGEventFlags kCaps = kb::kCGEventFlagMaskAlphaShift;
inline constexpr kb::CGEventFlags kAlt = kb::kCGEventFlagMaskAlternate;
inline constexpr kb::CGEventFlags kCtrl = kb::kCGEventFlagMaskControl;
inline constexpr kb::CGEventFlags kCmd = kb::kCGEventFlagMaskCommand;
// The side bits among the device-dependent flags.
inline constexpr kb::CGEventFlags kLShift = kb::NX_DEVICELSHIFTKEYMASK;
inline constexpr kb::CGEventFlags kRShift = kb::NX_DEVICERSHIFTKEYMASK;
inline constexpr kb::CGEventFlags kLCtrl = kb::NX_DEVICELCTLKEYMASK;
inline constexpr kb::CGEventFlags kRCtrl = kb::NX_DEVICERCTLKEYMASK;
inline constexpr kb::CGEventFlags kLAlt = kb::NX_DEVICELALTKEYMASK;
inline constexpr kb::CGEventFlags kRAlt = kb::NX_DEVICERALTKEYMASK;
inline constexpr kb::CGEventFlags kLCmd = kb::NX_DEVICELCMDKEYMASK;
inline constexpr kb::CGEventFlags kRCmd = kb::NX_DEVICERCMDKEYMASK;
inline constexpr kb::CGEventFlags kAllSides = kLShift | kRShift | kLCtrl | kRCtrl | kLAlt | kRAlt | kLCmd | kRCmd;

// The ANSI US layout: what each key gives without modifiers and with shift.
inline standin::ScriptedLayout us_layout() {
    standin::ScriptedLayout layout;
    const auto key = [&](int code, std::u16string plain, std::u16string shifted) {
        layout[code] = standin::ScriptedKey{std::move(plain), std::move(shifted)};
    };
    const char* letters[][2] = {{"a", "A"}, {"s", "S"}, {"d", "D"}, {"f", "F"}, {"h", "H"}, {"g", "G"},
                                {"z", "Z"}, {"x", "X"}, {"c", "C"}, {"v", "V"}};
    for (int code = 0; code < 10; ++code)
        key(code, std::u16string(1, letters[code][0][0]), std::u16string(1, letters[code][1][0]));
    const struct {
        int code;
        char16_t plain, shifted;
    } rows[] = {
        {11, 'b', 'B'},  {12, 'q', 'Q'},  {13, 'w', 'W'},  {14, 'e', 'E'},  {15, 'r', 'R'},   {16, 'y', 'Y'},
        {17, 't', 'T'},  {18, '1', '!'},  {19, '2', '@'},  {20, '3', '#'},  {21, '4', '$'},   {22, '6', '^'},
        {23, '5', '%'},  {24, '=', '+'},  {25, '9', '('},  {26, '7', '&'},  {27, '-', '_'},   {28, '8', '*'},
        {29, '0', ')'},  {30, ']', '}'},  {31, 'o', 'O'},  {32, 'u', 'U'},  {33, '[', '{'},   {34, 'i', 'I'},
        {35, 'p', 'P'},  {36, '\r', '\r'}, {37, 'l', 'L'}, {38, 'j', 'J'},  {39, '\'', '"'},  {40, 'k', 'K'},
        {41, ';', ':'},  {42, '\\', '|'}, {43, ',', '<'},  {44, '/', '?'},  {45, 'n', 'N'},   {46, 'm', 'M'},
        {47, '.', '>'},  {48, '\t', '\t'}, {49, ' ', ' '}, {50, '`', '~'},  {51, 0x08, 0x08}, {53, 0x1b, 0x1b},
        {65, '.', '.'},  {67, '*', '*'},  {69, '+', '+'},  {71, 0x1b, 0x1b}, {75, '/', '/'},  {76, 0x03, 0x03},
        {78, '-', '-'},  {81, '=', '='},  {82, '0', '0'},  {83, '1', '1'},  {84, '2', '2'},   {85, '3', '3'},
        {86, '4', '4'},  {87, '5', '5'},  {88, '6', '6'},  {89, '7', '7'},  {91, '8', '8'},   {92, '9', '9'},
        {122, 0x10, 0x10}, {123, 0x1c, 0x1c}, {124, 0x1d, 0x1d}, {125, 0x1f, 0x1f}, {126, 0x1e, 0x1e},
    };
    for (const auto& row : rows) key(row.code, std::u16string(1, row.plain), std::u16string(1, row.shifted));
    return layout;
}

// The US layout with dead keys, as a German layout has them: key 10 is a
// dead circumflex (shift: a degree sign), key 24 a dead acute (shift: a dead
// grave), key 39 gives a dead diaeresis with shift whose terminator is a
// quotation mark (so it cannot type the diaeresis itself), key 42 types a
// tilde directly and key 50 is a dead tilde.
inline standin::ScriptedLayout dead_key_layout() {
    standin::ScriptedLayout layout = us_layout();
    layout[10] = {u"^", u"\u00B0", true, false};
    layout[24] = {u"\u00B4", u"`", true, true};
    layout[39] = {u"'", u"\u00A8", false, true, u"", u"\""};
    layout[42] = {u"~", u"|"};
    layout[50] = {u"~", u"<", true, false};
    return layout;
}

// Every test starts on a fresh stand-in system with the US layout current.
class StandinTest : public ::testing::Test {
protected:
    void SetUp() override {
        standin::reset();
        standin::set_current_source(us_layout());
    }
    // Nothing made by a Create or Copy function is left, and no call broke
    // the interfaces' rules.
    static void expect_clean_system() {
        EXPECT_EQ(standin::live_objects(), 0);
        EXPECT_EQ(standin::misuses(), std::vector<std::string>{});
    }
};

// Options for a backend that does not pause after each key but counts the pauses.
struct CountingPause {
    std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
    kb::KeyController::Pause pause() const {
        return [count = count] { ++*count; };
    }
};

}  // namespace keyboard::testing::darwin
