// The configuration's JSON reader: one JSON value from a text, with the
// reader's ValueError for text that is not JSON. Numbers too large for a
// double are read as infinities (with their sign) instead of ending the
// reading, and the decimal digits of every integer too long for 64 bits are
// kept beside the value, which holds it as a double.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace camera {

struct JsonText {
    nlohmann::json value;
    // JSON pointer of the integer ("/left_right_num", "/mouse_wheel/0/cycles")
    // to its digits as written.
    std::map<std::string, std::string> long_integers;
};

JsonText read_json_text(std::string_view text);

}  // namespace camera
