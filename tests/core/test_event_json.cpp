// The JSON text of an event is always valid JSON: bytes that are not UTF-8
// become U+FFFD in both forms, and a time that is not finite is null.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "keyboard/keyboard_event.hpp"

namespace {

using keyboard::KEY_DOWN;
using keyboard::KeyboardEvent;

const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

std::string device_json(const KeyboardEvent& event, bool ensure_ascii) {
    const std::string json = event.to_json(ensure_ascii);
    const auto start = json.find("\"device\": ") + 10;
    return json.substr(start, json.size() - start - 1);
}

TEST(EventJson, TextsThatAreNotUtf8BecomeReplacementCharacters) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string as_utf8;   // the JSON string with ensure_ascii false
        std::string as_ascii;  // with ensure_ascii true
    } cases[] = {
        {"a lone byte", "\xff", '"' + replacement + '"', R"("\ufffd")"},
        {"a sequence cut short", "a\xc3", "\"a" + replacement + '"', R"("a\ufffd")"},
        {"an overlong form", "\xc0\x80", '"' + replacement + replacement + '"', R"("\ufffd\ufffd")"},
        {"a surrogate", "\xed\xa0\x80", '"' + replacement + replacement + replacement + '"',
         R"("\ufffd\ufffd\ufffd")"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", '"' + replacement + replacement + replacement + replacement + '"',
         R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"a stray continuation byte", "x\x80y", "\"x" + replacement + "y\"", R"("x\ufffdy")"},
        {"valid text between", "\xc3\xa9\xff\xe2\x88\x92", "\"\xc3\xa9" + replacement + "\xe2\x88\x92\"",
         R"("\u00e9\ufffd\u2212")"},
        {"valid four bytes", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", R"("\ud83d\ude00")"},
        {"delete and controls", std::string("\x7f\x01\n", 3), "\"\x7f\\u0001\\n\"", R"("\u007f\u0001\n")"},
    };
    for (const Case& c : cases) {
        const KeyboardEvent event(KEY_DOWN, 1, std::nullopt, 0.0, c.bytes);
        EXPECT_EQ(device_json(event, false), c.as_utf8) << c.what;
        EXPECT_EQ(device_json(event, true), c.as_ascii) << c.what;
        for (bool ascii : {false, true}) {
            const std::string json = event.to_json(ascii);
            ASSERT_TRUE(nlohmann::json::accept(json)) << c.what << ": " << json;
            // Both forms read back as the same text.
            EXPECT_EQ(nlohmann::json::parse(json).at("device"), nlohmann::json::parse(c.as_utf8)) << c.what;
        }
    }
}

TEST(EventJson, NamesAndEventTypesOfAnyBytesGiveValidJson) {
    const KeyboardEvent event(std::string("d\xffwn"), 30, std::string("\xfe\xff"), 1.0);
    for (bool ascii : {false, true}) {
        const std::string json = event.to_json(ascii);
        ASSERT_TRUE(nlohmann::json::accept(json)) << json;
        const auto parsed = nlohmann::json::parse(json);
        EXPECT_EQ(parsed.at("event_type"), "d" + replacement + "wn");
        EXPECT_EQ(parsed.at("name"), replacement + replacement);
    }
}

TEST(EventJson, TimesThatAreNotFiniteAreNull) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    for (double time : {std::nan(""), inf, -inf}) {
        const KeyboardEvent event(KEY_DOWN, 30, "a", time);
        for (bool ascii : {false, true}) {
            const std::string json = event.to_json(ascii);
            EXPECT_EQ(json, R"({"event_type": "down", "scan_code": 30, "name": "a", "time": null})");
            EXPECT_TRUE(nlohmann::json::accept(json)) << json;
        }
    }
    // Finite times keep their shortest form, the largest and smallest included.
    for (double time : {0.0, -0.0, 5e-324, 1.7976931348623157e308, 1734800000.25}) {
        const std::string json = KeyboardEvent(KEY_DOWN, 30, "a", time).to_json();
        ASSERT_TRUE(nlohmann::json::accept(json)) << json;
        EXPECT_EQ(nlohmann::json::parse(json).at("time").get<double>(), time) << json;
    }
}

}  // namespace
