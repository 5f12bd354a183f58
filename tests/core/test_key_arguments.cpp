// A key is never silently something else: characters, truth values and real
// numbers are refused at compile time by every operation that takes a key,
// while scan codes, names and lists of them are taken.
#include <gtest/gtest.h>

#include <string>

#include "scripted_library.hpp"

namespace {

using keyboard::Key;

// One concept per operation: whether it can be called with a T where a key goes.
#define KEY_OPERATION(concept_name, call) \
    template <class T>                    \
    concept concept_name = requires(T v) { call; };

KEY_OPERATION(takes_is_modifier, keyboard::is_modifier(v))
KEY_OPERATION(takes_key_to_scan_codes, keyboard::key_to_scan_codes(v))
KEY_OPERATION(takes_parse_hotkey, keyboard::parse_hotkey(v))
KEY_OPERATION(takes_send, keyboard::send(v))
KEY_OPERATION(takes_press_and_release, keyboard::press_and_release(v))
KEY_OPERATION(takes_press, keyboard::press(v))
KEY_OPERATION(takes_release, keyboard::release(v))
KEY_OPERATION(takes_is_pressed, keyboard::is_pressed(v))
KEY_OPERATION(takes_hook_key, keyboard::hook_key(v, keyboard::Callback{}))
KEY_OPERATION(takes_on_press_key, keyboard::on_press_key(v, keyboard::Callback{}))
KEY_OPERATION(takes_block_key, keyboard::block_key(v))
KEY_OPERATION(takes_remap_key_src, keyboard::remap_key(v, "a"))
KEY_OPERATION(takes_remap_key_dst, keyboard::remap_key("a", v))
KEY_OPERATION(takes_unhook, keyboard::unhook(v))
KEY_OPERATION(takes_add_hotkey, keyboard::add_hotkey(v, keyboard::HotkeyCallback{}))
KEY_OPERATION(takes_remove_hotkey, keyboard::remove_hotkey(v))
KEY_OPERATION(takes_remap_hotkey, keyboard::remap_hotkey(v, "b"))
KEY_OPERATION(takes_parse_hotkey_combinations, keyboard::parse_hotkey_combinations(v))
KEY_OPERATION(takes_wait, keyboard::wait(v))
KEY_OPERATION(takes_record, keyboard::record(v))
KEY_OPERATION(takes_list, keyboard::send({"a", v}))
KEY_OPERATION(converts_to_key, Key(v))
#undef KEY_OPERATION

template <class T>
constexpr bool taken_anywhere =
    takes_is_modifier<T> || takes_key_to_scan_codes<T> || takes_parse_hotkey<T> || takes_send<T> ||
    takes_press_and_release<T> || takes_press<T> || takes_release<T> || takes_is_pressed<T> || takes_hook_key<T> ||
    takes_on_press_key<T> || takes_block_key<T> || takes_remap_key_src<T> || takes_remap_key_dst<T> ||
    takes_unhook<T> || takes_add_hotkey<T> || takes_remove_hotkey<T> || takes_remap_hotkey<T> ||
    takes_parse_hotkey_combinations<T> || takes_wait<T> || takes_record<T> || takes_list<T> || converts_to_key<T> ||
    std::is_convertible_v<T, Key> || std::is_convertible_v<T, keyboard::Handle>;

template <class T>
constexpr bool taken_everywhere =
    takes_is_modifier<T> && takes_key_to_scan_codes<T> && takes_parse_hotkey<T> && takes_send<T> &&
    takes_press_and_release<T> && takes_press<T> && takes_release<T> && takes_is_pressed<T> && takes_hook_key<T> &&
    takes_on_press_key<T> && takes_block_key<T> && takes_remap_key_src<T> && takes_remap_key_dst<T> &&
    takes_unhook<T> && takes_add_hotkey<T> && takes_remove_hotkey<T> && takes_remap_hotkey<T> &&
    takes_parse_hotkey_combinations<T> && takes_wait<T> && takes_record<T> && takes_list<T> && converts_to_key<T>;

template <class... T>
constexpr bool none_taken = (!taken_anywhere<T> && ...);
template <class... T>
constexpr bool all_taken = (taken_everywhere<T> && ...);

// Not keys: each of these compiled once and pressed a scan code nobody meant.
static_assert(none_taken<char, const char&, char&&, bool, const bool&, wchar_t, char8_t, char16_t, char32_t,
                         float, double, const double&, long double>);
// Keys: scan codes as integers, names and hotkey texts, lists of keys.
static_assert(all_taken<int, short, unsigned char, const char*, std::string, const std::string&, Key>);

struct KeyArguments : keyboard::testing::ScriptedLibrary {};

TEST_F(KeyArguments, ScanCodesAndNamesPressTheKeysTheyName) {
    keyboard::send(57);
    keyboard::send(std::string(1, 'a'));
    keyboard::send({"b", 30});
    EXPECT_EQ(backend->injected(), (std::vector<Injected>{pressed(57), released(57), pressed(30), released(30),
                                                          pressed(48), pressed(30), released(30), released(48)}));
}

// A hotkey step's combinations are the product of its keys' code counts: a
// text of many keys with two codes each is refused at once instead of taking
// the process's time and memory for ever.
TEST_F(KeyArguments, HotkeyStepsWithTooManyCombinationsAreRefused) {
    const auto ctrls = [](int n) {
        std::string text;
        for (int i = 0; i < n; ++i) text += "ctrl+";
        return text + "a";
    };
    EXPECT_EQ(keyboard::parse_hotkey_combinations(ctrls(12)).at(0).size(), 4096u);  // 2^12
    for (int n : {13, 40, 64}) {
        EXPECT_THROW(keyboard::parse_hotkey_combinations(ctrls(n)), keyboard::ValueError) << n;
        EXPECT_THROW(keyboard::add_hotkey(ctrls(n), [] {}), keyboard::ValueError) << n;
    }
    EXPECT_EQ(listener().nonblocking_hotkeys.snapshot()->size(), 0u) << "nothing registered";
}

}  // namespace
