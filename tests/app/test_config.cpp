// Configuration decoding, the values taken from it, the help text and the
// order of the hotkey registrations.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <variant>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config.hpp"
#include "errors.hpp"
#include "help_text.hpp"
#include "json_reader.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using camera::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* full_config = R"({
  "hot_key": {
    "hot_key_to_left": "shift+f7", "hot_key_to_right": "f8",
    "hot_key_left_right": "ctrl+alt+1", "hot_key_right_left": "ctrl + shift+2",
    "hot_key_stop": "ctrl+shift+0", "hot_key_mw_start": "f11", "hot_key_mw_stop": "f12",
    "hot_key_unused": "f1"
  },
  "left_right_num": 3,
  "mouse_wheel": [{"speed": 120, "Interval_time": 500, "cycles": 3, "extra": true}],
  "comment": "extra members are ignored"
})";

// A reading's outcome: the value in its JSON form (only its kind when it
// is nested deep: showing it would take a deep stack), or the error.
std::string verdict_of(const std::function<Json()>& read) {
    try {
        const Json value = read();
        std::size_t depth = 0;
        for (const Json* v = &value; v->is_structured() && !v->empty(); v = &*v->begin()) ++depth;
        return "value " + (depth > 100 ? std::string(value.type_name()) : value.dump());
    } catch (const std::exception& e) {
        return "error " + camera::describe(e);
    }
}

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return camera::describe(e);
    }
    return "no error";
}

TEST(Config, TakesEveryValueAndIgnoresOtherMembers) {
    const camera::Config config = camera::take_config(Json::parse(full_config));
    EXPECT_EQ(config.hot_key("hot_key_to_left"), "shift+f7");
    EXPECT_EQ(config.hot_key("hot_key_right_left"), "ctrl + shift+2");
    EXPECT_EQ(config.hot_key("hot_key_mw_stop"), "f12");
    EXPECT_EQ(config.left_right_num, 3);
    EXPECT_EQ(config.mouse_wheel_array.size(), 1u);
    EXPECT_EQ(config.loaddict["comment"], "extra members are ignored");
    EXPECT_EQ(config.cfg_hot_key.size(), 8u);
}

TEST(Config, AnEmptyProgrammeAndValuesOfAnyKindAreAccepted) {
    Json j = Json::parse(full_config);
    j["mouse_wheel"] = Json::array();
    j["left_right_num"] = "three";
    EXPECT_EQ(error_of([&] { camera::take_config(j); }), "no error");
}

// The first member missing in reading order is the one reported.
struct MissingCase {
    const char* name;
    std::vector<std::string> remove;  // "hot_key/hot_key_stop" or a top-level member
    const char* error;
};
void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }

class MissingMemberTest : public ::testing::TestWithParam<MissingCase> {};

TEST_P(MissingMemberTest, IsAKeyErrorNamingTheFirstMissingMember) {
    Json j = Json::parse(full_config);
    for (const std::string& path : GetParam().remove) {
        if (path.starts_with("hot_key/")) {
            j["hot_key"].erase(path.substr(8));
        } else {
            j.erase(path);
        }
    }
    EXPECT_EQ(error_of([&] { camera::take_config(j); }), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Members, MissingMemberTest,
    ::testing::Values(MissingCase{"hot_key", {"hot_key"}, "KeyError: 'hot_key'"},
                      MissingCase{"hot_key_stop", {"hot_key/hot_key_stop"}, "KeyError: 'hot_key_stop'"},
                      MissingCase{"stop_before_later_ones",
                                  {"mouse_wheel", "left_right_num", "hot_key/hot_key_mw_stop", "hot_key/hot_key_stop"},
                                  "KeyError: 'hot_key_stop'"},
                      MissingCase{"to_left_first", {"hot_key/hot_key_right_left", "hot_key/hot_key_to_left"},
                                  "KeyError: 'hot_key_to_left'"},
                      MissingCase{"left_right_num", {"left_right_num", "mouse_wheel"}, "KeyError: 'left_right_num'"},
                      MissingCase{"mouse_wheel", {"mouse_wheel"}, "KeyError: 'mouse_wheel'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Config, ValuesThatAreNoObjectsAreLookupErrorsToo) {
    EXPECT_EQ(error_of([] { camera::take_config(Json::parse("[1, 2]")); }), "KeyError: 'hot_key'");
    EXPECT_EQ(error_of([] { camera::take_config(Json::parse(R"({"hot_key": "f1"})")); }),
              "KeyError: 'hot_key_to_left'");
}

class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Test processes run side by side: every fixture gets a directory of its own.
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               ("camera-config-" + std::string(test->name()) + "-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "config.json").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void write(const std::string& bytes) {
        std::ofstream out(path_, std::ios::binary);
        out << bytes;
    }

    std::filesystem::path dir_;
    std::string path_;
};

TEST_F(ConfigFileTest, AMissingFileIsAnOSErrorNamingThePath) {
    const std::string error = error_of([&] { camera::load_config(path_); });
    EXPECT_THAT(error, ::testing::StartsWith("OSError: "));
    EXPECT_THAT(error, HasSubstr("config.json'"));
}

TEST_F(ConfigFileTest, TextThatIsNoJsonIsTheReadersValueError) {
    write("{\"hot_key\": ");
    EXPECT_THAT(error_of([&] { camera::load_config(path_); }), ::testing::StartsWith("ValueError: "));
}

TEST_F(ConfigFileTest, AUtf8ByteOrderMarkIsSkipped) {
    write(std::string("\xEF\xBB\xBF") + full_config);
    EXPECT_EQ(camera::load_config(path_).hot_key("hot_key_stop"), "ctrl+shift+0");
}

TEST_F(ConfigFileTest, ReadsTheWholeFileWhateverItsSize) {
    Json j = Json::parse(full_config);
    j["padding"] = std::string(100000, 'x');
    write(j.dump());
    EXPECT_EQ(camera::load_config(path_).loaddict["padding"].get<std::string>().size(), 100000u);
}

TEST(Decoding, WithoutAByteOrderMarkTheTextIsInTheSystemsCodePage) {
#ifdef _WIN32
    if (GetACP() != 1252) GTEST_SKIP() << "ANSI code page " << GetACP();
    // é in Windows-1252 becomes é in UTF-8.
    EXPECT_EQ(camera::decode_config_text("\"caf\xE9\""), "\"caf\xC3\xA9\"");
#else
    EXPECT_EQ(camera::decode_config_text("\"caf\xC3\xA9\""), "\"caf\xC3\xA9\"");
#endif
    // After a UTF-8 byte-order mark the bytes are UTF-8; the mark stays for
    // the JSON reader, which skips one as the JSON library does.
    EXPECT_EQ(camera::decode_config_text("\xEF\xBB\xBF\"caf\xC3\xA9\""), "\xEF\xBB\xBF\"caf\xC3\xA9\"");
    EXPECT_EQ(camera::decode_config_text(""), "");
}

struct EncodingCase {
    const char* name;
    std::string bytes;
    const char* error;
};
void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

class OtherEncodingTest : public ConfigFileTest, public ::testing::WithParamInterface<EncodingCase> {};

// Notepad's "Unicode" is UTF-16 with its byte-order mark.
TEST_P(OtherEncodingTest, IsNamedWithTheEncodingsTheToolReads) {
    const EncodingCase& c = GetParam();
    write(c.bytes);
    EXPECT_EQ(error_of([&] { camera::load_config(path_); }),
              std::string("ValueError: ./config.json is ") + c.error +
                  " text; the tool reads UTF-8 (with or without a byte-order mark) and the system's ANSI code page");
}

std::string utf16(const std::string& ascii, bool little_endian) {
    std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
    for (char c : ascii) out += little_endian ? std::string{c, '\0'} : std::string{'\0', c};
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, OtherEncodingTest,
    ::testing::Values(EncodingCase{"utf16_little_endian", utf16(full_config, true), "UTF-16 (little-endian)"},
                      EncodingCase{"utf16_big_endian", utf16(full_config, false), "UTF-16 (big-endian)"},
                      EncodingCase{"utf32_little_endian", std::string("\xFF\xFE\0\0{\0\0\0", 8),
                                   "UTF-32 (little-endian)"},
                      EncodingCase{"utf32_big_endian", std::string("\0\0\xFE\xFF\0\0\0{", 8),
                                   "UTF-32 (big-endian)"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- help text ---------------------------------------------------------------

TEST(HelpText, FourteenLinesInTheirOrder) {
    const auto lines = camera::help_text(camera::take_config(Json::parse(full_config)));
    EXPECT_THAT(lines, ElementsAre("------ 快捷键说明 ------",                                         //
                                   "先左后右快捷键： ctrl+alt+1",                                          //
                                   "先右后左快捷键： ctrl + shift+2",                                      //
                                   "转动次数： 3",                                                          //
                                   "停止快捷键： ctrl+shift+0",                                             //
                                   "一直左转快捷键： shift+f7",                                             //
                                   "一直右转快捷键： f8",                                                   //
                                   "鼠标滚轮开始快捷键： f11",                                              //
                                   "鼠标滚轮停止快捷键： f12",                                              //
                                   "  ",                                                                     //
                                   "------ 配置文件说明 ------",                                         //
                                   "speed: 正值滚轮向上滚，负值向下滚。数值越大，滚动越快。",             //
                                   "Interval_time: 滚动间隔时间，单位毫秒",                                //
                                   "cycles: 循环执行次数"));
}

TEST(HelpText, LabelsEndInAFullWidthColonAndOneBlank) {
    const auto lines = camera::help_text(camera::take_config(Json::parse(full_config)));
    // U+FF1A in UTF-8, then the blank.
    EXPECT_THAT(lines[1], ::testing::StartsWith("\xE5\x85\x88\xE5\xB7\xA6\xE5\x90\x8E\xE5\x8F\xB3"
                                                "\xE5\xBF\xAB\xE6\x8D\xB7\xE9\x94\xAE\xEF\xBC\x9A "));
    for (int i = 1; i <= 8; ++i) EXPECT_THAT(lines[i], HasSubstr("\xEF\xBC\x9A ")) << i;
}

TEST(HelpText, ValuesOfOtherKindsAreShownInTheirJsonForm) {
    Json j = Json::parse(full_config);
    j["left_right_num"] = 2.5;
    j["hot_key"]["hot_key_stop"] = 57;
    const auto lines = camera::help_text(camera::take_config(j));
    EXPECT_EQ(lines[3], "转动次数： 2.5");
    EXPECT_EQ(lines[4], "停止快捷键： 57");
}

// ---- numbers that do not fit ------------------------------------------------------

// Rules that read every number beyond double range on.
const camera::ReaderRules reads_on{.overflow_stops = [](const camera::JsonPath&) { return false; }};

// full_config with one member's value replaced by a JSON text.
std::string config_with(const std::string& member, const std::string& value) {
    std::string text = full_config;
    const std::string key = "\"" + member + "\": ";
    const auto at = text.find(key) + key.size();
    const auto end = text.find_first_of(",\n}", text[at] == '[' ? text.find(']', at) + 1 : at);
    return text.replace(at, end - at, value);
}

TEST(JsonReader, NumbersBeyondDoubleRangeAreInfinitiesWithTheirSign) {
    const auto read = camera::read_json_text(
        R"({"a": 1e400, "b": [-1E+400, 2, 123456789e999], "c": "1e400 \" 1e400", "d": 1e-400, "e": -0.5e-999})",
        reads_on);
    const Json& v = read.value;
    EXPECT_EQ(v["a"].get<double>(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(v["b"][0].get<double>(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(v["b"][1], 2);
    EXPECT_EQ(v["b"][2].get<double>(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(v["c"], "1e400 \" 1e400");
    EXPECT_EQ(v["d"].get<double>(), 0.0);
    EXPECT_EQ(v["e"].get<double>(), 0.0);
}

// Each number read on costs a reading of the text up to it: a hundred are
// read on, and the next one is the library's error.
TEST(JsonReader, AHundredNumbersBeyondDoubleRangeAreReadOn) {
    auto text = [](int overflows) {
        std::string t = R"({"x": [)";
        for (int i = 0; i < overflows; ++i) t += "1e400, ";
        return t + "2]}";
    };
    const auto read = camera::read_json_text(text(100), reads_on);
    ASSERT_EQ(read.value["x"].size(), 101u);
    EXPECT_EQ(read.value["x"][99].get<double>(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(read.value["x"][100], 2);
    EXPECT_EQ(error_of([&] { camera::read_json_text(text(101), reads_on); }),
              "ValueError: [json.exception.out_of_range.406] number overflow parsing '1e400'");
}

TEST(JsonReader, TheTextsOwnNumbersAreNeverTakenForOverflows) {
    // Zeros with exponents of zeros, the form the reader uses in place of an
    // overflowing number.
    const auto read =
        camera::read_json_text("[0e+01, 0e+001, 1e400, 0e+0001, 0e+00001, -1e400, 0e+000001]", reads_on);
    const Json& v = read.value;
    ASSERT_EQ(v.size(), 7u);
    for (std::size_t i : {0u, 1u, 3u, 4u, 6u}) EXPECT_EQ(v[i].get<double>(), 0.0) << i;
    EXPECT_EQ(v[2].get<double>(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(v[5].get<double>(), -std::numeric_limits<double>::infinity());
}

class NotJsonTest : public ::testing::TestWithParam<const char*> {};

TEST_P(NotJsonTest, StaysTheReadersValueError) {
    EXPECT_THAT(error_of([] { camera::read_json_text(GetParam(), reads_on); }), ::testing::StartsWith("ValueError: "));
}

INSTANTIATE_TEST_SUITE_P(Texts, NotJsonTest,
                         ::testing::Values("01e400", "[1e400", "1e400x", "-", "-1e400.", "[1e400,]", "{\"a\" 1e400}",
                                           "1e400 1e400", "[.1e400]", "+1e400", "\"1e400", "1-1e400", "[1.-1e400]",
                                           "[0x1e400]", "[1e400-1e400]", "[true1e400]"));

// Against the standard reader on many short texts, JSON or not: the same
// value or a parse error alike, except that where the standard reader stops
// at a number overflow this one reads on.
TEST(JsonReader, AgreesWithTheStandardReaderWhereNoNumberOverflows) {
    std::mt19937 random(20261222);
    const std::string alphabet = "0123456789-+.eE[]{},:\" \\tnul";
    int overflows = 0, valid = 0;
    for (int n = 0; n < 10000; ++n) {
        std::string text;
        const int length = 1 + static_cast<int>(random() % 14);
        for (int i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
        std::optional<Json> standard;
        bool overflow = false;
        try {
            standard = Json::parse(text);
        } catch (const Json::out_of_range& e) {
            overflow = e.id == 406;
        } catch (const Json::exception&) {
        }
        std::optional<Json> ours;
        bool our_overflow = false;
        try {
            ours = camera::read_json_text(text, reads_on).value;
        } catch (const Json::out_of_range&) {
            our_overflow = true;
        } catch (const Json::exception&) {
        }
        // With the default rules, exactly the standard reader's verdict.
        EXPECT_EQ(verdict_of([&] { return camera::read_json_text(text).value; }),
                  verdict_of([&] { return Json::parse(text); }))
            << text;
        EXPECT_FALSE(our_overflow) << text;
        if (overflow) {
            // Read on past the number: a value, or what is wrong further on.
            overflows += ours.has_value();
        } else {
            valid += standard.has_value();
            EXPECT_EQ(ours, standard) << text;
        }
    }
    EXPECT_GT(overflows, 0);
    EXPECT_GT(valid, 100);
}

TEST(JsonReader, KeepsTheDigitsOfIntegersTooLongForSixtyFourBits) {
    const auto read = camera::read_json_text(R"({"left_right_num": 18446744073709551616,
        "x": [1, {"y~/": -123456789012345678901234567890}], "z": 1e20, "w": 18446744073709551615,
        "big": 1)" + std::string(400, '0') + "}",
                                             reads_on);
    EXPECT_EQ(read.long_integers, (std::map<std::string, std::string>{
                                      {"/left_right_num", "18446744073709551616"},
                                      {"/x/1/y~0~1", "-123456789012345678901234567890"},
                                      {"/big", "1" + std::string(400, '0')}}));
    EXPECT_EQ(read.value["w"].get<std::uint64_t>(), 18446744073709551615u);
    EXPECT_EQ(read.value["big"].get<double>(), std::numeric_limits<double>::infinity());
}

TEST(Config, ANumberBeyondDoubleRangeInAnIgnoredMemberDoesNotStopStartUp) {
    std::string text = full_config;
    text.replace(text.find(R"("extra": true)"), 13, R"("extra": 1e400)");
    text.replace(text.find(R"("hot_key_unused": "f1")"), 22, R"("hot_key_unused": -1e99999)");
    text.replace(text.find(R"("comment")"), 9, R"("big": 1)" + std::string(400, '0') + R"(, "comment")");
    const camera::Config config = camera::parse_config(text);
    EXPECT_EQ(config.hot_key("hot_key_stop"), "ctrl+shift+0");
    EXPECT_EQ(config.mouse_wheel_array[0]["speed"], 120);
    EXPECT_EQ(config.mouse_wheel_array[0]["extra"].get<double>(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(config.cfg_hot_key["hot_key_unused"].get<double>(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(config.loaddict["comment"], "extra members are ignored");
}

// ---- the reader next to the JSON library ------------------------------------------------

std::string nested(std::size_t levels, const std::string& inner = "1") {
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

// The configuration read as start-up reads it, its verdict beside the JSON
// library's own on the same bytes: the same unless the case says otherwise.
struct VerdictCase {
    const char* name;
    std::string text;
    const char* ours;     // nullptr: the library's verdict
    const char* library;  // the start of the library's, when ours differs
};
void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class VerdictTest : public ::testing::TestWithParam<VerdictCase> {};

const std::string bom = "\xEF\xBB\xBF";

TEST_P(VerdictTest, IsTheJsonLibrarysExceptWhereTheToolsRulesSay) {
    const VerdictCase& c = GetParam();
    const std::string ours = verdict_of([&] {
        return camera::read_json_text(camera::decode_config_text(c.text), camera::config_reader_rules()).value;
    });
    const std::string library = verdict_of([&] { return Json::parse(c.text); });
#ifdef _WIN32
    // Without a UTF-8 byte-order mark the tool reads the system's ANSI code
    // page: other bytes than ASCII are other characters to it.
    const bool ansi = !c.text.starts_with(bom) &&
                      std::any_of(c.text.begin(), c.text.end(), [](char ch) { return (ch & 0x80) != 0; });
#else
    const bool ansi = false;
#endif
    if (c.ours == nullptr && ansi) {
        EXPECT_EQ(ours.substr(0, 6), library.substr(0, 6)) << ours << "\n" << library;
    } else if (c.ours == nullptr) {
        EXPECT_EQ(ours, library);
    } else {
        EXPECT_THAT(ours, ::testing::StartsWith(c.ours));
        EXPECT_THAT(library, ::testing::StartsWith(c.library));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, VerdictTest,
    ::testing::Values(
        VerdictCase{"one_byte_order_mark", bom + config_with("left_right_num", "3"), nullptr, nullptr},
        VerdictCase{"two_byte_order_marks", bom + bom + config_with("left_right_num", "3"), nullptr, nullptr},
        VerdictCase{"a_mark_after_blanks", "  " + bom + "{}", nullptr, nullptr},
        VerdictCase{"half_a_mark", "\xEF\xBB{}", nullptr, nullptr},
        VerdictCase{"duplicate_members_the_last_counts",
                    R"({"left_right_num": 99999999999999999999, "left_right_num": 3, "x": {"a": 1, "a": [2]}})",
                    nullptr, nullptr},
        VerdictCase{"a_long_exponent", "[1e" + std::string(200000, '0') + "1]", nullptr, nullptr},
        VerdictCase{"a_long_fraction", "[0." + std::string(200000, '3') + "]", nullptr, nullptr},
        VerdictCase{"deep_in_an_ignored_member", R"({"x": )" + nested(10250) + "}", nullptr, nullptr},
        VerdictCase{"deep_at_the_limit_in_left_right_num", R"({"left_right_num": )" + nested(999) + "}", nullptr,
                    nullptr},
        VerdictCase{"deep_in_left_right_num", R"({"left_right_num": )" + nested(10250) + "}",
                    "error ValueError: arrays and objects nested deeper than 1000 levels in 'left_right_num'",
                    "value object"},
        VerdictCase{"just_too_deep_in_left_right_num", R"({"left_right_num": )" + nested(1000) + "}",
                    "error ValueError: arrays and objects nested deeper than 1000 levels in 'left_right_num'",
                    "value object"},
        VerdictCase{"deep_in_an_ignored_member_of_hot_key", R"({"hot_key": {"note": )" + nested(10250) + "}}",
                    "error ValueError: arrays and objects nested deeper than 1000 levels in 'hot_key'", "value object"},
        VerdictCase{"deep_in_a_wheel_entry", R"({"mouse_wheel": [{"speed": )" + nested(10250) + "}]}",
                    "error ValueError: arrays and objects nested deeper than 1000 levels in 'mouse_wheel'",
                    "value object"},
        VerdictCase{"overflow_in_a_member_read", R"({"left_right_num": 1e400})", nullptr, nullptr},
        VerdictCase{"overflow_in_a_hotkey", R"({"hot_key": {"hot_key_stop": -1e400}})", nullptr, nullptr},
        VerdictCase{"overflow_in_a_wheel_entry", R"({"mouse_wheel": [{"cycles": 1e999}]})", nullptr, nullptr},
        VerdictCase{"overflow_as_a_wheel_entry", R"({"mouse_wheel": [1, 1e999]})", nullptr, nullptr},
        VerdictCase{"overflow_in_an_ignored_member", R"({"x": [1, -1e400, 2], "left_right_num": 3})",
                    R"(value {"left_right_num":3,"x":[1,null,2]})",
                    "error ValueError: [json.exception.out_of_range.406] number overflow parsing '-1e400'"},
        VerdictCase{"overflow_in_an_ignored_member_of_hot_key", R"({"hot_key": {"note": 1e400, "hot_key_stop": "f1"}})",
                    R"(value {"hot_key":{"hot_key_stop":"f1","note":null}})",
                    "error ValueError: [json.exception.out_of_range.406] number overflow parsing '1e400'"},
        VerdictCase{"overflow_then_an_error_at_its_place_in_the_text", R"({"x": 99e999, "y": tru})",
                    "error ValueError: [json.exception.parse_error.101] parse error at line 1, column 23: syntax "
                    "error while parsing value - invalid literal; last read: '\"y\": tru}'",
                    "error ValueError: [json.exception.out_of_range.406]"},
        // The text read again holds another number in the overflow's place:
        // an error whose last read runs over it shows the number as written.
        VerdictCase{"an_error_right_after_the_overflow", R"({"x": 1e400x})",
                    "error ValueError: [json.exception.parse_error.101] parse error at line 1, column 12: syntax "
                    "error while parsing object - invalid literal; last read: '1e400x'; expected '}'",
                    "error ValueError: [json.exception.out_of_range.406]"},
        VerdictCase{"an_error_after_the_overflow_and_a_line_end", "{\"x\": [-25e999\n\t=]}",
                    "error ValueError: [json.exception.parse_error.101] parse error at line 2, column 2: syntax "
                    "error while parsing array - invalid literal; last read: '-25e999<U+000A><U+0009>='; expected ']'",
                    "error ValueError: [json.exception.out_of_range.406]"},
        VerdictCase{"utf16_with_its_mark", utf16(R"({"a": 1})", true),
                    "error ValueError: ./config.json is UTF-16 (little-endian) text",
                    "error ValueError: [json.exception.parse_error.101]"}),
    [](const auto& info) { return std::string(info.param.name); });

// A member given twice has its last value, and the digits kept are those of
// that value: a valid configuration whatever came before.
TEST(JsonReader, AMemberGivenTwiceKeepsTheDigitsOfItsLastValue) {
    const camera::Config config = camera::parse_config(
        config_with("hot_key_stop", R"(99999999999999999999, "hot_key_stop": "ctrl+shift+0")"));
    EXPECT_EQ(config.hotkey_argument(4), (std::variant<int, std::string>(std::string("ctrl+shift+0"))));
    EXPECT_EQ(camera::help_text(config)[4], "停止快捷键： ctrl+shift+0");

    const auto read = camera::read_json_text(R"({"a": [1, 99999999999999999999], "b": 18446744073709551616,
        "a": 7, "b": {"c": 1}, "d": 5, "d": 123456789012345678901234567890})");
    EXPECT_EQ(read.long_integers,
              (std::map<std::string, std::string>{{"/d", "123456789012345678901234567890"}}));
}

TEST(Errors, AReaderOverflowIsAValueErrorAndAMissingKeyAKeyError) {
    EXPECT_THAT(error_of([] { [[maybe_unused]] Json j = Json::parse("[1e400]"); }),
                ::testing::StartsWith("ValueError: [json.exception.out_of_range.406]"));
    EXPECT_THAT(error_of([] { (void)Json::object().at("x"); }), ::testing::StartsWith("KeyError: "));
    EXPECT_THAT(error_of([] { (void)Json::array().at(3); }), ::testing::StartsWith("IndexError: "));
}

struct ShownCase {
    const char* left_right_num;
    const char* shown;
};
void PrintTo(const ShownCase& c, std::ostream* os) { *os << c.left_right_num; }

class StepCountShownTest : public ::testing::TestWithParam<ShownCase> {};

TEST_P(StepCountShownTest, InTheHelpTextInDecimal) {
    const auto lines = camera::help_text(camera::parse_config(config_with("left_right_num", GetParam().left_right_num)));
    EXPECT_EQ(lines[3], std::string("转动次数： ") + GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Values, StepCountShownTest,
                         ::testing::Values(ShownCase{"3", "3"},
                                           ShownCase{"18446744073709551615", "18446744073709551615"},
                                           ShownCase{"18446744073709551616", "18446744073709551616"},
                                           ShownCase{"2.5", "2.5"}, ShownCase{"0.5", "0.5"},
                                           ShownCase{"\"three\"", "three"}));

// Sweeps of no steps would follow one another without a pause, printing
// their line a hundred times a second: refused at start, before the help text.
class StepCountRefusedTest : public ::testing::TestWithParam<ShownCase> {};

TEST_P(StepCountRefusedTest, AtStartWithTheValueAsWritten) {
    EXPECT_EQ(error_of([] { camera::parse_config(config_with("left_right_num", GetParam().left_right_num)); }),
              GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Values, StepCountRefusedTest,
    ::testing::Values(ShownCase{"0", "ValueError: left_right_num must be a number above 0, not 0"},
                      ShownCase{"-1", "ValueError: left_right_num must be a number above 0, not -1"},
                      ShownCase{"-4", "ValueError: left_right_num must be a number above 0, not -4"},
                      ShownCase{"-0.0", "ValueError: left_right_num must be a number above 0, not -0.0"},
                      ShownCase{"-0.5", "ValueError: left_right_num must be a number above 0, not -0.5"},
                      ShownCase{"-99999999999999999999",
                                "ValueError: left_right_num must be a number above 0, not -99999999999999999999"},
                      // Beyond double range in a member the tool reads: the JSON library's error.
                      ShownCase{"-1e400", "ValueError: [json.exception.out_of_range.406] number overflow parsing '-1e400'"},
                      ShownCase{"1e400", "ValueError: [json.exception.out_of_range.406] number overflow parsing '1e400'"}));

struct HotkeyCase {
    const char* value;
    std::variant<int, std::string> argument;  // when no error
    const char* error;                        // "" for none
};
void PrintTo(const HotkeyCase& c, std::ostream* os) { *os << c.value; }

class HotkeyArgumentTest : public ::testing::TestWithParam<HotkeyCase> {};

TEST_P(HotkeyArgumentTest, IsATextOrAScanCodeInRange) {
    const HotkeyCase& c = GetParam();
    const camera::Config config = camera::parse_config(config_with("hot_key_stop", c.value));
    const std::size_t stop = 4;
    ASSERT_STREQ(camera::hotkey_roles[stop].member, "hot_key_stop");
    if (*c.error == '\0') {
        EXPECT_EQ(config.hotkey_argument(stop), c.argument);
    } else {
        EXPECT_THAT(error_of([&] { config.hotkey_argument(stop); }), ::testing::StartsWith(c.error));
    }
    // The help text shows the value as configured, whatever registration makes of it.
    const std::string shown = *c.value == '"' ? std::string(c.value + 1, std::strlen(c.value) - 2) : c.value;
    if (std::string(c.value) != "57.0" && std::string(c.value) != "null") {
        EXPECT_EQ(camera::help_text(config)[4], "停止快捷键： " + shown);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, HotkeyArgumentTest,
    ::testing::Values(
        HotkeyCase{"\"f7\"", std::string("f7"), ""}, HotkeyCase{"57", 57, ""}, HotkeyCase{"-100", -100, ""},
        HotkeyCase{"2147483647", 2147483647, ""}, HotkeyCase{"-2147483648", -2147483647 - 1, ""},
        HotkeyCase{"2147483648", 0, "ValueError: hot_key_stop: scan code 2147483648 is out of range"},
        HotkeyCase{"4294967360", 0,
                   "ValueError: hot_key_stop: scan code 4294967360 is out of range (-2147483648 to 2147483647)"},
        HotkeyCase{"-2147483649", 0, "ValueError: hot_key_stop: scan code -2147483649 is out of range"},
        HotkeyCase{"18446744073709551680", 0, "ValueError: hot_key_stop: scan code 18446744073709551680 is out"},
        HotkeyCase{"57.0", 0, "TypeError: "}, HotkeyCase{"null", 0, "TypeError: "}),
    [](const auto& info) { return "case_" + std::to_string(info.index); });

// ---- registrations -------------------------------------------------------------

TEST(Registrations, SevenHotkeysInTheirOrderWithTheirTagsAndCallbacks) {
    std::vector<std::string> order;
    for (const auto& role : camera::hotkey_roles) {
        order.push_back(std::string(role.member) + " " + role.tag +
                        (role.callback == camera::Callback::rotation ? " rotation" : " mouse_wheel"));
    }
    EXPECT_THAT(order, ElementsAre("hot_key_to_left to_left rotation", "hot_key_to_right to_right rotation",
                                   "hot_key_left_right left_right rotation", "hot_key_right_left right_left rotation",
                                   "hot_key_stop stop rotation", "hot_key_mw_start mw_start mouse_wheel",
                                   "hot_key_mw_stop mw_stop mouse_wheel"));
}

TEST(Errors, DescribeNamesTheKindOfEveryError) {
    EXPECT_EQ(camera::describe(camera::Error("KeyError", "'x'")), "KeyError: 'x'");
    EXPECT_THAT(error_of([] { Json j = Json::parse("nope"); }), ::testing::StartsWith("ValueError: [json.exception"));
    EXPECT_THAT(error_of([] { (void)Json(1).get<std::string>(); }), ::testing::StartsWith("TypeError: "));
    EXPECT_EQ(camera::describe(std::runtime_error("boom")), "Error: boom");
    EXPECT_EQ(camera::quote("it's"), "'it\\'s'");
}

}  // namespace
