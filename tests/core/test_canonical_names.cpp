// Canonical key names: table contents per system, normalize_name, modifier sets.
#include "keyboard/canonical_names.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "keyboard/errors.hpp"
#include "keyboard/platform.hpp"
#include "core/utf8.hpp"

namespace {

using keyboard::canonical_names_for;
using keyboard::normalize_name_for;
using ::testing::UnorderedElementsAreArray;

constexpr const char* kSystems[] = {"Windows", "Darwin", "Linux"};

// ---------------------------------------------------------------------------
// Table sizes and identity

TEST(CanonicalNamesTable, SizesPerSystem) {
    EXPECT_EQ(canonical_names_for("Windows").size(), 1171u);
    EXPECT_EQ(canonical_names_for("Darwin").size(), 1174u);
    EXPECT_EQ(canonical_names_for("Linux").size(), 1175u);
    // Any other system name gets the shared rows alone.
    EXPECT_EQ(&canonical_names_for("FreeBSD"), &canonical_names_for("Windows"));
    EXPECT_EQ(&canonical_names_for(""), &canonical_names_for("Windows"));
}

TEST(CanonicalNamesTable, RunningSystemUsesItsOwnTable) {
    EXPECT_EQ(&keyboard::canonical_names(), &canonical_names_for(keyboard::detail::system_name()));
    EXPECT_EQ(&keyboard::all_modifiers(), &keyboard::all_modifiers_for(keyboard::detail::system_name()));
    for (const char* name : {"Escape", "left_control", "select", "win", "backspace"})
        EXPECT_EQ(keyboard::normalize_name(name), normalize_name_for(keyboard::detail::system_name(), name)) << name;
}

// ---------------------------------------------------------------------------
// Rows as stored (read straight from the table, so that rows that no lookup
// reaches, those with capitals, are checked too).

struct Row {
    const char* alias;
    const char* canonical;
};

// A representative set of the shared rows: key-name aliases, the ASCII glyph
// rows, and glyph rows whose character differs from the obvious guess.
const Row kSharedRows[] = {
    // key-name aliases
    {"escape", "esc"}, {"return", "enter"}, {"del", "delete"}, {"control", "ctrl"}, {"left arrow", "left"},
    {" ", "space"}, {"\x1b", "esc"}, {"\b", "backspace"}, {"\n", "enter"}, {"\t", "tab"}, {"\r", "enter"},
    {"scrlk", "scroll lock"}, {"prnt scrn", "print screen"}, {"snapshot", "print screen"},
    {"pause break", "pause"}, {"ctrll lock", "caps lock"}, {"numlock", "num lock"}, {"spacebar", "space"},
    {"linefeed", "enter"}, {"win", "windows"}, {"command", "windows"}, {"cmd", "windows"}, {"option", "alt"},
    {"applications", "menu"}, {"pgdown", "page down"}, {"pageup", "page up"}, {"play/pause", "play/pause media"},
    {"num multiply", "*"}, {"num divide", "/"}, {"num plus", "+"}, {"num sub", "-"}, {"num enter", "enter"},
    {"num 0", "0"}, {"num 9", "9"}, {"left win", "left windows"}, {"right control", "right ctrl"},
    {"left menu", "left alt"}, {"altgr", "alt gr"},
    // glyph and keysym rows with an ASCII character
    {"add", "+"}, {"ampersand", "&"}, {"apostrophe", "'"}, {"asciicircum", "^"}, {"asciitilde", "~"},
    {"asterisk", "*"}, {"at", "@"}, {"backslash", "\\"}, {"bar", "|"}, {"braceleft", "{"}, {"bracketright", "]"},
    {"colon", ":"}, {"comma", ","}, {"dollar", "$"}, {"dot", "."}, {"eight", "8"}, {"equal", "="}, {"exclam", "!"},
    {"grave", "`"}, {"greater", ">"}, {"hash", "#"}, {"hashtag", "#"}, {"less", "<"}, {"minplus", "+"},
    {"nobreakspace", " "}, {"numbersign", "#"}, {"parenleft", "("}, {"percent", "%"}, {"period", "."},
    {"plus", "+"}, {"question", "?"}, {"quotedbl", "\""}, {"quotesingle", "'"}, {"semicolon", ";"},
    {"slash", "/"}, {"subtract", "-"}, {"til", "~"}, {"underscore", "_"}, {"zero", "0"},
    // other characters
    {"minus", "-"}, {"hyphen", "\u00AD"}, {"multiply", "\u00D7"}, {"divide", "\u00F7"},
    {"periodcentered", "\u2219"}, {"macron", "\u02C9"}, {"quoteleft", "\u2018"}, {"quoteright", "\u2019"},
    {"tilde", "\u02DC"}, {"circumflex", "\u02C6"}, {"acute", "\u00B4"}, {"agudo", "\u00B4"}, {"mu", "\u03BC"},
    {"fraction", "\u2215"}, {"scedilla", "\uF6C2"}, {"tcommaaccent", "\u021B"}, {"euro", "\u20AC"},
    {"pound", "\u00A3"}, {"sterling", "\u00A3"}, {"heart", "\u2665"}, {"afii10017", "\u0410"},
    {"dollaroldstyle", "\uF724"}, {"aacute", "\u00E1"}, {"Aacute", "\u00C1"}, {"Aogonek", "\u0104"},
    {"aogonek", "\u0105"}, {"copyright", "\u00A9"}, {"copyrightsans", "\uF8E9"}, {"copyrightserif", "\uF6D9"},
    {"ff", "\uFB00"}, {"kappa", "\u03BA"}, {"Delta", "\u0394"}, {"Omega", "\u03A9"}, {"Scedilla", "\uF6C1"},
    {"Tcommaaccent", "\u021A"}, {"Ssharp", "\u1E9E"}, {"ssharp", "\u00DF"}, {"enfilledcircbullet", "\u2022"},
    {"adiaeresis", "\u00E4"}, {"abovedot", "\u02D9"}, {"EuroSign", "\u20AC"}, {"Thai_baht", "\u0E3F"},
    {"afii00208", "\u2015"}, {"afii10110", "\u045E"}, {"afii64937", "\u02BD"}, {"ETH", "\u00D0"},
    {"Eth", "\u00D0"}, {"eth", "\u00F0"}, {"SF010000", "\u250C"}, {"H18533", "\u25CF"},
    {"zerosubscript", "\u2080"}, {"ColonSign", "\u20A1"}, {"Vsmall", "\uF776"}, {"zeta", "\u03B6"},
};

TEST(CanonicalNamesTable, SharedRowsOnEverySystem) {
    for (const char* system : kSystems) {
        const auto& table = canonical_names_for(system);
        for (const Row& row : kSharedRows) {
            // Darwin rewrites the three "windows" aliases; checked below.
            if (std::string_view(system) == "Darwin" &&
                (std::string_view(row.alias) == "win" || std::string_view(row.alias) == "command" ||
                 std::string_view(row.alias) == "cmd"))
                continue;
            const auto found = table.find(std::string_view(row.alias));
            ASSERT_NE(found, table.end()) << system << ": no row " << keyboard::quoted(row.alias);
            EXPECT_EQ(found->second, row.canonical) << system << ": row " << keyboard::quoted(row.alias);
        }
    }
}

// The platform additions: a row's expected value per system, or nullptr where
// the row is absent.
struct PlatformRow {
    const char* alias;
    const char* windows;
    const char* darwin;
    const char* linux_value;
};

const PlatformRow kPlatformRows[] = {
    {"command", "windows", "command", "windows"},
    {"windows", nullptr, "command", nullptr},
    {"cmd", "windows", "command", "windows"},
    {"win", "windows", "command", "windows"},
    {"backspace", nullptr, "delete", nullptr},
    {"alt gr", nullptr, "alt", nullptr},
    {"select", nullptr, nullptr, "end"},
    {"find", nullptr, nullptr, "home"},
    {"next", nullptr, nullptr, "page down"},
    {"prior", nullptr, nullptr, "page up"},
};

TEST(CanonicalNamesTable, PlatformAdditions) {
    for (const PlatformRow& row : kPlatformRows) {
        const std::pair<const char*, const char*> expected[] = {
            {"Windows", row.windows}, {"Darwin", row.darwin}, {"Linux", row.linux_value}};
        for (const auto& [system, value] : expected) {
            const auto& table = canonical_names_for(system);
            const auto found = table.find(std::string_view(row.alias));
            if (value == nullptr) {
                EXPECT_EQ(found, table.end()) << system << ": unexpected row " << row.alias;
            } else {
                ASSERT_NE(found, table.end()) << system << ": no row " << row.alias;
                EXPECT_EQ(found->second, value) << system << ": row " << row.alias;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// normalize_name

struct NormalizeCase {
    const char* system;  // nullptr: the same on every system
    std::string name;
    std::string expected;
};

const NormalizeCase kNormalizeCases[] = {
    // aliases, with and without a row
    {nullptr, "Escape", "esc"},
    {nullptr, "ESCAPE", "esc"},
    {nullptr, "\x1b", "esc"},
    {nullptr, "esc", "esc"},
    {nullptr, "ESC", "esc"},
    {nullptr, "LEFT_CONTROL", "left ctrl"},
    {nullptr, "left control", "left ctrl"},
    {nullptr, "left_ctrl", "left ctrl"},
    {nullptr, "Right Win", "right windows"},
    {nullptr, "ctrll lock", "caps lock"},
    {nullptr, "capslock", "caps lock"},
    {nullptr, "CapsLock", "caps lock"},
    {nullptr, "num 5", "5"},
    {nullptr, "play/pause", "play/pause media"},
    {nullptr, "altgr", "alt gr"},
    // one character: never lower-cased
    {nullptr, "A", "A"},
    {nullptr, "a", "a"},
    {nullptr, "Ab", "ab"},
    {nullptr, "\u00C9", "\u00C9"},  // two bytes, one character
    {nullptr, "\u03A3", "\u03A3"},
    {nullptr, "\xFF", "\xFF"},  // a byte that is no UTF-8 counts as one character
    // underscores and blanks
    {nullptr, "_", "_"},
    {nullptr, "a_", "a "},
    {nullptr, "__", "  "},
    {nullptr, " ", "space"},
    {nullptr, "  ctrl", "  ctrl"},
    {nullptr, "page  down", "page  down"},
    {nullptr, "Thai_baht", "thai baht"},
    // control characters
    {nullptr, "\n", "enter"},
    {nullptr, "\r", "enter"},
    {nullptr, "\t", "tab"},
    {nullptr, "\b", "backspace"},
    // glyph names
    {nullptr, "plus", "+"},
    {nullptr, "comma", ","},
    {nullptr, "minus", "-"},  // the minus key types a hyphen-minus
    {nullptr, "hyphen", "\u00AD"},
    {nullptr, "num minus", "-"},
    {nullptr, "nobreakspace", " "},
    {nullptr, "Aacute", "\u00E1"},
    {nullptr, "AEsmall", "aesmall"},
    {nullptr, "Ssharp", "\u00DF"},  // finds the row of "ssharp"
    {nullptr, "AFII10017", "\u0410"},
    {nullptr, "no such key", "no such key"},
    // lower case beyond ASCII, as str.lower gives it
    {nullptr, "\u00C0B", "\u00E0b"},
    {nullptr, "\uFF21\uFF22", "\uFF41\uFF42"},
    {nullptr, "\U00010400\U00010400", "\U00010428\U00010428"},
    {nullptr, "\u0130X", "i\u0307x"},
    {nullptr, "\u0100\u0101", "\u0101\u0101"},  // a small letter inside a run of capitals stays
    {nullptr, "A\xFF", "a\xFF"},
    {nullptr, "\xC3(", "\xC3("},  // truncated sequence: bytes stay
    // capital sigma: final form after a cased letter with none after it
    {nullptr, "\u0391\u03A3", "\u03B1\u03C2"},
    {nullptr, "\u03A3\u0391", "\u03C3\u03B1"},
    {nullptr, "\u03A3\u03A3", "\u03C3\u03C2"},
    {nullptr, "\u0391\u03A3 \u0392", "\u03B1\u03C2 \u03B2"},
    {nullptr, "\u0391\u03A3'", "\u03B1\u03C2'"},
    {nullptr, "\u0391\u03A3'\u0391", "\u03B1\u03C3'\u03B1"},
    {nullptr, "\u0391\u03A3.\u0391", "\u03B1\u03C3.\u03B1"},
    {nullptr, "'\u03A3", "'\u03C3"},
    {nullptr, "1\u03A3", "1\u03C3"},
    {nullptr, "\u03911\u03A3", "\u03B11\u03C3"},
    {nullptr, "\u0391\u03A3\u0301", "\u03B1\u03C2\u0301"},
    {nullptr, "\u039F\u0394\u039F\u03A3_\u0391", "\u03BF\u03B4\u03BF\u03C2 \u03B1"},
    // platform additions, looked up once only
    {"Darwin", "win", "command"},
    {"Darwin", "cmd", "command"},
    {"Darwin", "command", "command"},
    {"Darwin", "windows", "command"},
    {"Darwin", "backspace", "delete"},
    {"Darwin", "alt gr", "alt"},
    {"Darwin", "alt_gr", "alt"},
    {"Darwin", "altgr", "alt gr"},
    {"Darwin", "\b", "backspace"},
    {"Darwin", "select", "select"},
    {"Darwin", "prior", "prior"},
    {"Windows", "select", "select"},
    {"Windows", "find", "find"},
    {"Windows", "next", "next"},
    {"Windows", "prior", "prior"},
    {"Windows", "command", "windows"},
    {"Windows", "cmd", "windows"},
    {"Windows", "win", "windows"},
    {"Windows", "backspace", "backspace"},
    {"Windows", "alt gr", "alt gr"},
    {"Linux", "select", "end"},
    {"Linux", "Find", "home"},
    {"Linux", "next", "page down"},
    {"Linux", "PRIOR", "page up"},
    {"Linux", "command", "windows"},
    {"Linux", "cmd", "windows"},
    {"Linux", "win", "windows"},
    {"Linux", "backspace", "backspace"},
};

TEST(NormalizeName, Cases) {
    for (const NormalizeCase& c : kNormalizeCases) {
        for (const char* system : kSystems) {
            if (c.system != nullptr && std::string_view(c.system) != system) continue;
            EXPECT_EQ(normalize_name_for(system, c.name), c.expected)
                << system << ": " << keyboard::quoted(c.name);
        }
    }
}

TEST(NormalizeName, ResultNormalizedAgain) {
    // One lookup only: a result can be the name of another row.
    const std::string blank = normalize_name_for("Windows", "nobreakspace");
    EXPECT_EQ(blank, " ");
    EXPECT_EQ(normalize_name_for("Windows", blank), "space");
}

// normalize_name looks names up in a table of its own: every row of the map
// that reaches the lookup unchanged (no capital, no underscore, or a single
// character) gives its canonical name there too, and a name of no row gives
// itself.
TEST(NormalizeName, LooksUpEveryRowOfTheTable) {
    const auto reaches_lookup_unchanged = [](const std::string& alias) {
        if (keyboard::detail::utf8::decode(alias, 0).length == alias.size()) return true;  // one character
        for (const char c : alias)
            if ((c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80) return false;
        return true;
    };
    for (const char* system : kSystems) {
        std::size_t checked = 0;
        for (const auto& [alias, canonical] : canonical_names_for(system)) {
            if (!reaches_lookup_unchanged(alias)) continue;
            EXPECT_EQ(normalize_name_for(system, alias), canonical) << system << ": " << keyboard::quoted(alias);
            ++checked;
        }
        EXPECT_GT(checked, 800u) << system;
        EXPECT_EQ(normalize_name_for(system, "no such key name"), "no such key name") << system;
    }
}

TEST(NormalizeName, EmptyNameFails) {
    for (const char* system : kSystems) {
        try {
            normalize_name_for(system, "");
            ADD_FAILURE() << system << ": no error";
        } catch (const keyboard::ValueError& e) {
            EXPECT_STREQ(e.what(), "Can only normalize non-empty string names. Unexpected ''");
            EXPECT_STREQ(e.kind(), "ValueError");
        }
    }
    EXPECT_THROW(keyboard::normalize_name(""), keyboard::ValueError);
}

// The tables are made on first use; that first use may come from several
// threads at once (the listening thread and a caller parsing a hotkey).
TEST(NormalizeName, ConcurrentFirstUse) {
    std::vector<std::thread> threads;
    std::vector<std::string> results(6);
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&results, i] {
            const char* system = kSystems[i % 3];
            results[i] = normalize_name_for(system, "Select") + "|" + keyboard::all_modifiers_for(system).front() +
                         "|" + std::to_string(canonical_names_for(system).size());
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(results[0], "select|alt|1171");
    EXPECT_EQ(results[1], "select|alt|1174");
    EXPECT_EQ(results[2], "end|alt|1175");
    EXPECT_EQ(results[3], results[0]);
    EXPECT_EQ(results[4], results[1]);
    EXPECT_EQ(results[5], results[2]);
}

// ---------------------------------------------------------------------------
// Modifier sets

TEST(Modifiers, SidedModifiers) {
    EXPECT_THAT(keyboard::sided_modifiers(), UnorderedElementsAreArray({"ctrl", "alt", "shift", "windows"}));
}

TEST(Modifiers, AllModifiersPerSystem) {
    const std::vector<std::string> thirteen{"alt",        "alt gr",      "ctrl",        "shift",     "windows",
                                            "left ctrl",  "right ctrl",  "left alt",    "right alt", "left shift",
                                            "right shift", "left windows", "right windows"};
    EXPECT_THAT(keyboard::all_modifiers_for("Windows"), UnorderedElementsAreArray(thirteen));
    EXPECT_THAT(keyboard::all_modifiers_for("Linux"), UnorderedElementsAreArray(thirteen));
    EXPECT_THAT(keyboard::all_modifiers_for("Darwin"), UnorderedElementsAreArray({"alt", "ctrl", "shift", "windows"}));
    for (const char* system : kSystems) {
        const auto& names = keyboard::all_modifiers_for(system);
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << system;
        // Every member is its own canonical name (on Darwin "windows" is not:
        // it normalizes to "command").
        if (std::string_view(system) == "Darwin") continue;
        for (const std::string& name : names) EXPECT_EQ(normalize_name_for(system, name), name) << name;
    }
}

TEST(Modifiers, IsInAllModifiers) {
    const bool darwin = keyboard::detail::system_name() == "Darwin";
    EXPECT_TRUE(keyboard::is_in_all_modifiers("ctrl"));
    EXPECT_TRUE(keyboard::is_in_all_modifiers("windows"));
    EXPECT_EQ(keyboard::is_in_all_modifiers("left ctrl"), !darwin);
    EXPECT_EQ(keyboard::is_in_all_modifiers("alt gr"), !darwin);
    EXPECT_FALSE(keyboard::is_in_all_modifiers("command"));
    EXPECT_FALSE(keyboard::is_in_all_modifiers("Ctrl"));
    EXPECT_FALSE(keyboard::is_in_all_modifiers("left control"));
}

// ---------------------------------------------------------------------------
// Printed form in error messages

TEST(Quoted, Escapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "''"},
        {"ctrl", "'ctrl'"},
        {"a'b", "'a\\'b'"},
        {"back\\slash", "'back\\\\slash'"},
        {"\n\t\r", "'\\n\\t\\r'"},
        {std::string("\x00\x1b\x7f", 3), "'\\x00\\x1b\\x7f'"},
        {"\"", "'\"'"},
        {"\u00E9\u2212", "'\u00E9\u2212'"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(keyboard::quoted(text), expected) << expected;
}

}  // namespace
