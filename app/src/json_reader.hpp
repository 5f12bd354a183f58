// The configuration's JSON reader: one JSON value from a text, read by the
// JSON library's own parser, with its errors. Two things may be asked of it
// beyond the library's reading: a number too large for a double in a place
// that does not matter is read as an infinity with its sign instead of
// ending the reading, and arrays and objects in a place that matters may be
// nested only so deep. The decimal digits of every integer too long for 64
// bits are kept beside the value, which holds it as a double.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace camera {

// A value's place in the text's value: the member names and array indexes
// (in decimal) from the top, {"mouse_wheel", "0", "cycles"}.
using JsonPath = std::vector<std::string>;

struct ReaderRules {
    // Whether a number beyond double range at this place ends the reading
    // with the library's error; elsewhere it is read as an infinity, up to
    // max_overflows of them (each costs a reading of the text up to it).
    std::function<bool(const JsonPath&)> overflow_stops = [](const JsonPath&) { return true; };
    std::size_t max_overflows = 100;
    // Whether an array or object that opens at this place may be at most
    // max_depth levels deep (the top value is level 1); a deeper one is a
    // ValueError naming the place's first member.
    std::function<bool(const JsonPath&)> depth_limited = [](const JsonPath&) { return false; };
    std::size_t max_depth = std::numeric_limits<std::size_t>::max();
};

struct JsonText {
    nlohmann::json value;
    // JSON pointer of the integer ("/left_right_num", "/mouse_wheel/0/cycles")
    // to its digits as written. A member given twice has the digits of its
    // last value, like its value.
    std::map<std::string, std::string> long_integers;
};

// With the default rules the verdict is the library's own: the same value,
// or the same error.
JsonText read_json_text(std::string_view text, const ReaderRules& rules = {});

}  // namespace camera
