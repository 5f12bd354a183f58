// Key arguments: a scan code, a key name or hotkey text, or a (nested) list of
// keys, as one value type.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace keyboard {

using ScanCode = int;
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
