// The configuration file ./config.json: reading, decoding and the values the
// tool takes from it.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "json_reader.hpp"

namespace camera {

using Json = nlohmann::json;

// One hotkey of the tool: its member of "hot_key", the tag its callback gets,
// and which callback that is.
enum class Callback { rotation, mouse_wheel };
struct HotkeyRole {
    const char* member;
    const char* tag;
    Callback callback;
};

// The seven hotkeys in the order in which they are registered.
inline constexpr std::array<HotkeyRole, 7> hotkey_roles{{
    {"hot_key_to_left", "to_left", Callback::rotation},
    {"hot_key_to_right", "to_right", Callback::rotation},
    {"hot_key_left_right", "left_right", Callback::rotation},
    {"hot_key_right_left", "right_left", Callback::rotation},
    {"hot_key_stop", "stop", Callback::rotation},
    {"hot_key_mw_start", "mw_start", Callback::mouse_wheel},
    {"hot_key_mw_stop", "mw_stop", Callback::mouse_wheel},
}};

// The values taken from the configuration. Kinds are not checked here: a
// value that cannot be used fails where it is used.
struct Config {
    Json loaddict;
    Json cfg_hot_key;
    // Indexed like hotkey_roles.
    std::array<Json, hotkey_roles.size()> hot_keys;
    Json left_right_num;
    Json mouse_wheel_array;
    // The digits of integers too long for 64 bits, by JSON pointer.
    std::map<std::string, std::string> long_integers;

    const Json& hot_key(std::string_view member) const;
    // The help text's forms of left_right_num and of a hotkey's value.
    std::string left_right_num_text() const;
    std::string hot_key_text(std::string_view member) const;
    // What the keyboard library is given for hotkeys_roles[i]: a text, or a
    // number as a scan code. A number beyond the scan codes' range is a
    // ValueError, a value of another kind a TypeError.
    std::variant<int, std::string> hotkey_argument(std::size_t i) const;
};

// The whole file as bytes; an OSError naming the path when it cannot be read.
std::string read_file(const std::string& path);

// The file's bytes as UTF-8 text: after a leading UTF-8 byte-order mark
// (which stays, for the JSON reader to skip) the bytes are UTF-8; without
// one the text is in the system's ANSI code page (on Windows; elsewhere
// UTF-8 is the system's encoding). A file that begins with the byte-order
// mark of UTF-16 or UTF-32 is a ValueError naming its encoding.
std::string decode_config_text(std::string_view bytes);

// How deep arrays and objects may be nested in the values the tool takes.
inline constexpr std::size_t max_config_depth = 1000;

// The JSON reader's rules for the configuration: a number beyond double
// range only in a member that the tool ignores is read on (as an infinity),
// and the values the tool takes nest at most max_config_depth levels.
ReaderRules config_reader_rules();

// Reads, decodes and parses one JSON value (a ValueError when it is not JSON).
JsonText read_json(const std::string& fpath);

// Takes the values from a parsed configuration in the order in which the
// tool reads them; the first member missing gives a KeyError naming it. A
// left_right_num that is a number of 0 or below is a ValueError.
Config take_config(JsonText loaddict);
Config take_config(Json loaddict);

// The whole configuration from the bytes of a configuration file: decoded,
// parsed and taken, with the errors that start-up reports.
Config parse_config(std::string_view bytes);

Config load_config(const std::string& path = "./config.json");

// A configured value as the help text shows it: a text as it is, an
// infinity as inf or -inf, anything else in its JSON form.
std::string value_text(const Json& value);

}  // namespace camera
