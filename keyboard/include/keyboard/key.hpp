// Key arguments: a scan code, a key name or hotkey text, or a (nested) list of
// keys, as one value type.
#pragma once

#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace keyboard {

using ScanCode = int;

namespace detail {
// Values that would silently turn into some other key: a character ('a' is
// not the key "a" but scan code 97), a truth value and a real number.
template <class T>
concept NotAKey = std::same_as<T, bool> || std::same_as<T, char> || std::same_as<T, wchar_t> ||
                  std::same_as<T, char8_t> || std::same_as<T, char16_t> || std::same_as<T, char32_t> ||
                  std::floating_point<T>;
}  // namespace detail
// The scan codes of one key, in the backend's order.
using ScanCodes = std::vector<ScanCode>;
// One hotkey step: its keys in order.
using HotkeyStep = std::vector<ScanCodes>;
// A parsed hotkey: its steps in order.
using ParsedHotkey = std::vector<HotkeyStep>;

class Key {
public:
    using List = std::vector<Key>;

    Key() : value_(List{}) {}
    Key(int scan_code) : value_(scan_code) {}
    // send('a'), send(57.9) and send(true) do not compile: name the key as
    // text ("a") or give its scan code as an integer.
    template <detail::NotAKey T>
    Key(T) = delete;
    Key(const char* text) : value_(std::string(text)) {}
    Key(std::string text) : value_(std::move(text)) {}
    Key(std::string_view text) : value_(std::string(text)) {}
    Key(std::initializer_list<Key> keys) : value_(List(keys)) {}
    Key(List keys) : value_(std::move(keys)) {}
    // A parsed hotkey given back as a key: a list of steps of keys of codes.
    static Key from_parsed(const ParsedHotkey& parsed);

    bool is_number() const noexcept { return std::holds_alternative<int>(value_); }
    bool is_str() const noexcept { return std::holds_alternative<std::string>(value_); }
    bool is_list() const noexcept { return std::holds_alternative<List>(value_); }

    int number() const { return std::get<int>(value_); }
    const std::string& str() const { return std::get<std::string>(value_); }
    const List& list() const { return std::get<List>(value_); }

    // Length as the parser counts it: code points of a text, elements of a
    // list, 1 for a number.
    std::size_t length() const;

    // Printed form, for messages: 30, 'ctrl+a', ['a', 30].
    std::string repr() const;

    friend bool operator==(const Key& a, const Key& b) = default;
    std::size_t hash() const noexcept;

private:
    std::variant<int, std::string, List> value_;
};

}  // namespace keyboard

template <>
struct std::hash<keyboard::Key> {
    std::size_t operator()(const keyboard::Key& key) const noexcept { return key.hash(); }
};
