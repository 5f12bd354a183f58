#include <gtest/gtest.h>

#include "keyboard/keyboard.hpp"
#include "core/library.hpp"
#include "scripted_backend.hpp"

namespace {

using keyboard::Key;
using keyboard::ParsedHotkey;
using keyboard::ScanCodes;
using keyboard::testing::ScriptedBackend;

struct Parsing : ::testing::Test {
    std::shared_ptr<ScriptedBackend> backend = keyboard::testing::load_scripted();
};

TEST_F(Parsing, IntegersAreUsedWithoutLookup) {
    for (int code : {0, -13, 30, 57372}) {
        EXPECT_EQ(keyboard::key_to_scan_codes(code), ScanCodes{code});
        EXPECT_EQ(keyboard::parse_hotkey(code), (ParsedHotkey{{{code}}}));
    }
    EXPECT_EQ(backend->map_name_calls(), 0);
}

TEST_F(Parsing, KeyLookup) {
    EXPECT_EQ(keyboard::key_to_scan_codes("A"), ScanCodes{30});
    EXPECT_EQ(keyboard::key_to_scan_codes("ctrl"), (ScanCodes{29, 57373}));   // left first
    EXPECT_EQ(keyboard::key_to_scan_codes("Left_Control"), ScanCodes{29});
    EXPECT_EQ(keyboard::key_to_scan_codes("enter"), (ScanCodes{28, 57372}));
    EXPECT_EQ(keyboard::key_to_scan_codes(Key{"a", 30, Key{"b"}}), (ScanCodes{30, 30, 48}));  // repeats kept
    EXPECT_EQ(keyboard::key_to_scan_codes(Key::List{}), ScanCodes{});
}

TEST_F(Parsing, SidedModifierMergesBothSidesWithoutRepeats) {
    backend->set_name("left alt", {{1, {}}, {2, {}}});
    backend->set_name("right alt", {{2, {}}, {3, {}}});
    EXPECT_EQ(keyboard::key_to_scan_codes("alt"), (ScanCodes{1, 2, 3}));
}

TEST_F(Parsing, SidedModifierWithoutCodesIsNeverUnmapped) {
    for (auto missing : {ScriptedBackend::Missing::value_error, ScriptedBackend::Missing::no_pairs}) {
        backend->set_missing(missing);
        auto bare = std::make_shared<ScriptedBackend>();
        bare->set_missing(missing);
        keyboard::detail::load_with_backend(bare);
        EXPECT_EQ(keyboard::key_to_scan_codes("shift", true), ScanCodes{});
        backend = keyboard::testing::load_scripted();
    }
}

TEST_F(Parsing, RepeatedCodesOfOneNameAppearOnce) {
    backend->set_name("q", {{16, {}}, {16, {"shift"}}, {99, {}}, {16, {"alt gr"}}});
    EXPECT_EQ(keyboard::key_to_scan_codes("q"), (ScanCodes{16, 99}));
}

TEST_F(Parsing, UnmappedKeyMessageUsesTheCallersSpelling) {
    for (auto missing : {ScriptedBackend::Missing::value_error, ScriptedBackend::Missing::no_pairs}) {
        backend->set_missing(missing);
        try {
            keyboard::key_to_scan_codes("Nope_Key");
            FAIL();
        } catch (const keyboard::ValueError& e) {
            EXPECT_STREQ(e.what(), "Key 'Nope_Key' is not mapped to any known key.");
            if (missing == ScriptedBackend::Missing::value_error)
                EXPECT_NE(e.cause().find("nope key"), std::string::npos) << e.cause();
            else
                EXPECT_EQ(e.cause(), "None");
        }
        EXPECT_EQ(keyboard::key_to_scan_codes("Nope_Key", false), ScanCodes{});
        // inside a list the flag does not apply
        EXPECT_THROW(keyboard::key_to_scan_codes(Key{"a", "nope"}, false), keyboard::ValueError);
    }
}

TEST_F(Parsing, OtherBackendErrorsPassThrough) {
    struct Broken : ScriptedBackend {
        keyboard::NamePairs map_name(const std::string&) override {
            return keyboard::NamePairs([]() -> std::optional<keyboard::NamePair> { throw keyboard::OSError("gone"); });
        }
    };
    keyboard::detail::load_with_backend(std::make_shared<Broken>());
    EXPECT_THROW(keyboard::key_to_scan_codes("a"), keyboard::OSError);
}

TEST_F(Parsing, HotkeyTexts) {
    EXPECT_EQ(keyboard::parse_hotkey("ctrl+shift+a, alt+b, c"),
              (ParsedHotkey{{{29, 57373}, {42, 54}, {30}}, {{56, 57400}, {48}}, {{46}}}));
    EXPECT_EQ(keyboard::parse_hotkey("ctrl + a"), (ParsedHotkey{{{29, 57373}, {30}}}));
    EXPECT_EQ(keyboard::parse_hotkey("a,b"), (ParsedHotkey{{{30}}, {{48}}}));
    EXPECT_EQ(keyboard::parse_hotkey("+"), (ParsedHotkey{{{13}}}));
    EXPECT_EQ(keyboard::parse_hotkey(","), (ParsedHotkey{{{51}}}));
    EXPECT_EQ(keyboard::parse_hotkey("plus"), (ParsedHotkey{{{13}}}));
}

TEST_F(Parsing, EmptyPiecesAreRefusedByNameNormalisation) {
    for (const char* text : {"a+", "a,,b", "", "+a", "a, ,b"}) {
        try {
            keyboard::parse_hotkey(text);
            FAIL() << text;
        } catch (const keyboard::ValueError& e) {
            std::string message = e.what();
            EXPECT_EQ(message.rfind("Can only normalize non-empty string names.", 0), 0u) << text << ": " << message;
        }
    }
}

TEST_F(Parsing, ExtraBlanksStayInTheKeyName) {
    try {
        keyboard::parse_hotkey("a,  b");
        FAIL();
    } catch (const keyboard::ValueError& e) {
        EXPECT_STREQ(e.what(), "Key ' b' is not mapped to any known key.");
    }
    try {
        keyboard::parse_hotkey("a  +b");
        FAIL();
    } catch (const keyboard::ValueError& e) {
        EXPECT_STREQ(e.what(), "Key 'a ' is not mapped to any known key.");
    }
}

TEST_F(Parsing, Lists) {
    EXPECT_EQ(keyboard::parse_hotkey(Key{"a", "b"}), (ParsedHotkey{{{30}, {48}}}));
    EXPECT_EQ(keyboard::parse_hotkey(Key{Key{"a", "b"}}), (ParsedHotkey{{{30, 48}}}));  // one key of both
    EXPECT_EQ(keyboard::parse_hotkey(Key::List{}), (ParsedHotkey{{}}));
    // a list of lists is a parsed hotkey already
    Key parsed = Key::from_parsed({{{29}, {30}}, {{48}}});
    EXPECT_EQ(keyboard::parse_hotkey(parsed), (ParsedHotkey{{{29}, {30}}, {{48}}}));
}

TEST_F(Parsing, IsModifierTestsNamesAsWrittenAndCodesOnceFilled) {
    EXPECT_TRUE(keyboard::is_modifier("left shift"));
    EXPECT_FALSE(keyboard::is_modifier("Left_Shift"));
    EXPECT_FALSE(keyboard::is_modifier("a"));
    EXPECT_TRUE(keyboard::is_modifier(42));
    EXPECT_TRUE(keyboard::is_modifier(541));
    EXPECT_FALSE(keyboard::is_modifier(30));
    const int lookups = backend->map_name_calls();
    EXPECT_TRUE(keyboard::is_modifier(57373));
    EXPECT_EQ(backend->map_name_calls(), lookups) << "filled once, then a set lookup";
}

TEST_F(Parsing, ModifierCodesAreNeverSeenHalfFilled) {
    std::vector<std::thread> askers;
    std::atomic<int> wrong{0};
    for (int i = 0; i < 8; ++i)
        askers.emplace_back([&] {
            for (int code : {29, 42, 54, 56, 57373, 57400, 541, 57435})
                if (!keyboard::is_modifier(code)) ++wrong;
        });
    for (auto& t : askers) t.join();
    EXPECT_EQ(wrong, 0);
}

}  // namespace
