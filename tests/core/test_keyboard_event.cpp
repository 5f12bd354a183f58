#include <gtest/gtest.h>

#include "keyboard/keyboard_event.hpp"

namespace keyboard::detail {
std::string format_double(double value);
}

namespace {

using keyboard::KEY_DOWN;
using keyboard::KEY_UP;
using keyboard::KeyboardEvent;

TEST(KeyboardEvent, NameIsCanonicalAndEmptyNameIsNoName) {
    EXPECT_EQ(KeyboardEvent(KEY_DOWN, 29, "LEFT_CONTROL").name, "left ctrl");
    EXPECT_EQ(KeyboardEvent(KEY_DOWN, 30, "A").name, "A");
    KeyboardEvent unnamed(KEY_DOWN, 30, "");
    EXPECT_FALSE(unnamed.name.has_value());
    EXPECT_EQ(unnamed.to_string(), "KeyboardEvent(Unknown 30 down)");
    EXPECT_EQ(KeyboardEvent(KEY_UP, 30, "a").to_string(), "KeyboardEvent(a up)");
}

TEST(KeyboardEvent, TimeDefaultsToTheClockButZeroIsKept) {
    EXPECT_EQ(KeyboardEvent(KEY_DOWN, 30, "a", 0.0).time, 0.0);
    double before = keyboard::now();
    KeyboardEvent stamped(KEY_DOWN, 30);
    double after = keyboard::now();
    EXPECT_GE(stamped.time, before);
    EXPECT_LE(stamped.time, after);
    EXPECT_GT(before, 1.6e9);  // seconds since 1970
}

TEST(KeyboardEvent, LooseEquality) {
    struct Case {
        KeyboardEvent a, b;
        bool equal;
    } cases[] = {
        {{KEY_DOWN, 30, "a"}, {KEY_DOWN, 0, "a"}, true},
        {{KEY_DOWN, 30, "a"}, {KEY_DOWN, 31, "a"}, false},
        {{KEY_DOWN, 30, "a"}, {KEY_DOWN, 30, "q"}, false},
        {{KEY_DOWN, 30, "a"}, {KEY_DOWN, 30}, true},
        {{KEY_DOWN, 30, "a"}, {KEY_UP, 30, "a"}, false},
        {{KEY_DOWN, 30, "a", 1.0, "kbd", std::vector<std::string>{"shift"}, true},
         {KEY_DOWN, 30, "a", 2.0, "other", std::nullopt, false},
         true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.a << " vs " << c.b;
        EXPECT_EQ(c.a != c.b, !c.equal);
    }
}

TEST(KeyboardEvent, EqualityIsNotTransitive) {
    KeyboardEvent wildcard(KEY_DOWN, 0);
    KeyboardEvent a(KEY_DOWN, 30, "a"), b(KEY_DOWN, 31, "b");
    EXPECT_EQ(wildcard, a);
    EXPECT_EQ(wildcard, b);
    EXPECT_NE(a, b);
}

TEST(KeyboardEventJson, MembersInOrderAndAbsentFieldsLeftOut) {
    EXPECT_EQ(KeyboardEvent(KEY_DOWN, 30, "a", 1.5, std::nullopt, std::nullopt, false).to_json(),
              R"({"event_type": "down", "scan_code": 30, "name": "a", "time": 1.5, "is_keypad": false})");
    EXPECT_EQ(KeyboardEvent(KEY_DOWN, 30, "a", 2.0).to_json(),
              R"({"event_type": "down", "scan_code": 30, "name": "a", "time": 2.0})");
    // modifiers are never written; device and integer keypad flags are
    EXPECT_EQ(KeyboardEvent(KEY_UP, -13, std::nullopt, 0.0, "kbd", std::vector<std::string>{"shift"},
                            keyboard::KeypadFlag{2097152LL})
                  .to_json(),
              R"({"event_type": "up", "scan_code": -13, "time": 0.0, "device": "kbd", "is_keypad": 2097152})");
}

TEST(KeyboardEventJson, Escapes) {
    auto json_of_device = [](const std::string& device, bool ascii) {
        std::string json = KeyboardEvent(KEY_DOWN, 1, std::nullopt, 0.0, device).to_json(ascii);
        auto start = json.find("\"device\": ") + 10;
        return json.substr(start, json.size() - start - 1);
    };
    EXPECT_EQ(json_of_device("q\"b\\s/", false), R"("q\"b\\s/")");
    EXPECT_EQ(json_of_device("\b\f\n\r\t", false), R"("\b\f\n\r\t")");
    EXPECT_EQ(json_of_device(std::string("\x01\x1f", 2), false), R"("\u0001\u001f")");
    EXPECT_EQ(json_of_device("\x7f", false), "\"\x7f\"");
    EXPECT_EQ(json_of_device("\x7f", true), R"("\u007f")");
    EXPECT_EQ(json_of_device("\xe2\x88\x92", false), "\"\xe2\x88\x92\"");  // U+2212 unchanged
    EXPECT_EQ(json_of_device("\xe2\x88\x92", true), R"("\u2212")");
    EXPECT_EQ(json_of_device("\xf0\x9f\x98\x80", true), R"("\ud83d\ude00")");  // U+1F600 as surrogates
    // A byte that starts no well-formed sequence is U+FFFD on its own.
    EXPECT_EQ(json_of_device("\xc0\x80", true), R"("\ufffd\ufffd")");              // overlong
    EXPECT_EQ(json_of_device("\xed\xa0\x80", true), R"("\ufffd\ufffd\ufffd")");  // a surrogate
    EXPECT_EQ(json_of_device("\xe2\x88", true), R"("\ufffd\ufffd")");              // cut short
}

TEST(KeyboardEventJson, NonAsciiNames) {
    KeyboardEvent e(KEY_DOWN, 18, "\xc3\xa9", 1.0);  // é
    EXPECT_EQ(e.to_json(), "{\"event_type\": \"down\", \"scan_code\": 18, \"name\": \"\xc3\xa9\", \"time\": 1.0}");
    EXPECT_EQ(e.to_json(true), R"({"event_type": "down", "scan_code": 18, "name": "\u00e9", "time": 1.0})");
}

TEST(KeyboardEventJson, ShortestRoundTripDoubles) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0.0"},          {1.0, "1.0"},          {-2.0, "-2.0"},        {1.5, "1.5"},
        {0.1, "0.1"},          {1e6, "1000000.0"},    {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},       {1.5e17, "1.5e+17"},   {0.0001, "0.0001"},    {0.00001, "1e-05"},
        {1734800000.25, "1734800000.25"},             {1734800000.123456, "1734800000.123456"},
        {123.456, "123.456"},  {5e-324, "5e-324"},    {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    for (const Case& c : cases) EXPECT_EQ(keyboard::detail::format_double(c.value), c.text) << c.text;
}

}  // namespace
