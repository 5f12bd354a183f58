// Key name tables from the console keymap: symbol clean-up, the two line
// patterns, the build steps on captured dumpkeys output, and running dumpkeys.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "nix_test_support.hpp"
#include "backends/linux/backend.hpp"

namespace keyboard::detail::nix {
void PrintTo(const NameKey& key, std::ostream* out) {
    *out << "(" << key.scan_code << ", " << ::testing::PrintToString(modifier_names(key.modifiers)) << ")";
}
}  // namespace keyboard::detail::nix

namespace {

namespace nix = keyboard::detail::nix;
using Names = std::vector<std::string>;
using Keys = std::vector<nix::NameKey>;

constexpr nix::Modifiers none = 0, shift = 1, alt_gr = 2, ctrl = 4, alt = 8;

std::string data(const std::string& name) { return nix_test::read_file(KEYBOARD_NIX_TEST_DATA "/" + name); }

// ---------------------------------------------------------------------------
// Columns and modifiers

TEST(KeymapColumns, LowFourBitsOfTheColumnAreTheModifiers) {
    const struct {
        std::size_t column;
        Names names;
    } cases[] = {
        {0, {}},
        {1, {"shift"}},
        {2, {"alt gr"}},
        {3, {"alt gr", "shift"}},
        {4, {"ctrl"}},
        {5, {"ctrl", "shift"}},
        {8, {"alt"}},
        {9, {"alt", "shift"}},
        {12, {"alt", "ctrl"}},
        {15, {"alt", "alt gr", "ctrl", "shift"}},
        {16, {}},
        {17, {"shift"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.column);
        const nix::Modifiers bits = nix::column_modifiers(c.column);
        EXPECT_EQ(nix::modifier_names(bits), c.names);
        EXPECT_EQ(nix::modifiers_of(c.names), bits);
    }
}

TEST(KeymapColumns, TuplesWithOtherNamesHaveNoColumn) {
    for (const Names& names : {Names{"windows"}, Names{"left ctrl"}, Names{"shift", "windows"},
                               Names{"shift", "alt"} /* not sorted */, Names{"shift", "shift"}}) {
        EXPECT_EQ(nix::modifiers_of(names), std::nullopt) << ::testing::PrintToString(names);
    }
}

// ---------------------------------------------------------------------------
// cleanup_key

TEST(CleanupKey, SymbolsBecomeCanonicalNames) {
    const struct {
        const char* symbol;
        const char* name;
        bool keypad;
    } cases[] = {
        {"+a", "a", false},
        {"+A", "A", false},  // one character keeps its case
        {"++b", "b", false},
        {"KP_1", "1", true},
        {"+KP_Add", "+", true},
        {"KP_Enter", "enter", true},
        {"Remove", "delete", false},
        {"Delete", "backspace", false},
        {"BackSpace", "backspace", false},
        {"Meta_Control_x", "x", false},       // both prefixes, in order
        {"Control_Meta_x", "meta x", false},  // "Meta_" was tested first
        {"Meta_KP_1", "1", false},            // the keypad test comes before the prefixes
        {"dead_grave", "`", false},
        {"Alt_r", "right alt", false},
        {"Alt_l", "left alt", false},
        {"Alt_R", "alt r", false},  // the suffix tests are case-sensitive
        {"x_l_r", "left right x", false},
        {"Control", "ctrl", false},
        {"Escape", "esc", false},
        {"Return", "enter", false},
        {"Prior", "page up", false},
        {"Next", "page down", false},
        {"Find", "home", false},
        {"Select", "end", false},
        {"one", "1", false},
        {"AltGr", "alt gr", false},
        {"Caps_Lock", "caps lock", false},
        {"F1", "f1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.symbol);
        const auto [name, keypad] = nix::cleanup_key(c.symbol);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(keypad, c.keypad);
    }
}

// With the console's list of symbols, a symbol is named by the character the
// console types for it; a dead key by the accent it stands for, and whether
// it can type that accent (with space) or not.
TEST(DescribeSymbol, NamesSymbolsByWhatTheConsoleTypes) {
    const nix::SymbolCharacters characters = nix::SymbolCharacters::from_long_info(
        "0x0000\tnul\n0x001b\tEscape\n0x0020\tspace\n0x002d\tminus\n0x0041\tA\n0x007f\tDelete\n"
        "0x00a0\tnobreakspace\n0x00b5\tmu\n0x00c4\tAdiaeresis\n0x00e4\tadiaeresis\n0x0101\tnot_latin\n");
    EXPECT_EQ(characters.by_symbol.size(), 7u) << "nul, Escape and Delete name keys; 0x0101 is no character";
    using keyboard::PairTypes;
    const struct {
        const char* symbol;
        const char* name;
        PairTypes types;
    } cases[] = {
        {"minus", "-", PairTypes::character},
        {"Meta_minus", "-", PairTypes::other},  // types escape, then the hyphen
        {"Control_minus", "-", PairTypes::other},
        {"+Adiaeresis", "\u00C4", PairTypes::character},  // not lower-cased as a long name would be
        {"adiaeresis", "\u00E4", PairTypes::character},
        {"mu", "\u00B5", PairTypes::character},             // the micro sign, not the Greek letter
        {"nobreakspace", "\u00A0", PairTypes::character},
        {"space", "space", PairTypes::character},
        {"Escape", "esc", PairTypes::character},
        {"Delete", "backspace", PairTypes::character},
        {"U+20AC", "\u20AC", PairTypes::character},
        {"dead_circumflex", "^", PairTypes::dead_key},
        {"dead_grave", "`", PairTypes::dead_key},
        {"dead_tilde", "~", PairTypes::dead_key},
        {"dead_acute", "\u00B4", PairTypes::other},     // with space: an apostrophe
        {"dead_diaeresis", "\u00A8", PairTypes::other},  // with space: a quotation mark
        {"dead_iota", "\u03B9", PairTypes::other},       // no spacing character: the name table's iota
        {"Shift", "shift", PairTypes::character},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.symbol);
        const nix::SymbolName name = nix::describe_symbol(c.symbol, characters);
        EXPECT_EQ(name.name, c.name);
        EXPECT_EQ(name.types, c.types);
    }
}

TEST(DescribeSymbol, CompositionsAndKeymapsLines) {
    const nix::SymbolCharacters characters =
        nix::SymbolCharacters::from_long_info("0x00e9\teacute\n0x00eb\tediaeresis\n");
    const std::vector<nix::Composition> found = nix::find_compositions(
        "compose '\\'' 'e' to eacute\ncompose '\"' 'e' to ediaeresis\ncompose '^' 'x' to unknown\n"
        "compose '`' 'a' to 'b'\n  compose '^' 'a' to eacute\n",
        characters);
    EXPECT_EQ(found, (std::vector<nix::Composition>{{U'\'', U'e', U'\u00E9'}, {U'"', U'e', U'\u00EB'}, {U'`', U'a', U'b'}}));

    const struct {
        const char* text;
        std::set<int> keymaps;
    } cases[] = {
        {"keymaps 0-2,4-5,8,12\nkeycode 1 = Escape\n", {0, 1, 2, 4, 5, 8, 12}},
        {"keycode 1 = Escape\nkeymaps 0,2\n", {0, 2}},
        {"keymaps 0-127\n", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        {"keycode 1 = Escape\n", {0, 1}},  // no line: the plain and the shift keymap
    };
    for (const auto& c : cases) EXPECT_EQ(nix::defined_keymaps(c.text), c.keymaps) << c.text;

    // A lone letter fills only the keymaps the line defines.
    nix::KeyTables t;
    nix::register_keycode_lines(t, "keymaps 0,1\nkeycode 34 = g\nkeycode 35 = H\nkeycode 2 = one\n");
    EXPECT_EQ(t.names_of({34, shift}), Names{"G"});
    EXPECT_EQ(t.names_of({35, none}), Names{"H"});
    EXPECT_EQ(t.names_of({35, shift}), Names{"h"});
    EXPECT_TRUE(t.names_of({34, alt_gr}).empty());
    EXPECT_TRUE(t.names_of({2, shift}).empty());
}

TEST(CleanupKey, ASymbolThatCleansUpToNothingIsAValueError) {
    for (const char* symbol : {"+", "KP_", "Meta_", "", "+Control_"}) {
        SCOPED_TRACE(symbol);
        EXPECT_THROW(nix::cleanup_key(symbol), keyboard::ValueError);
    }
}

// ---------------------------------------------------------------------------
// The two patterns

TEST(KeymapPatterns, KeycodeLines) {
    using Lines = std::vector<nix::KeycodeLine>;
    const struct {
        const char* what;
        const char* text;
        Lines lines;
    } cases[] = {
        {"columns", "keycode  30 = +a               +A               Hex_A           \n",
         {{30, {"+a", "+A", "Hex_A"}}}},
        {"indented per-keymap lines do not count", "\talt\tkeycode  30 = Meta_a\n\tshift\tkeycode 30 = +A\n", {}},
        {"an empty value", "keycode  99 =\nkeycode 100 = AltGr\n", {{99, {}}, {100, {"AltGr"}}}},
        {"tabs as white space", "keycode\t7\t=\tsix\tasciicircum\n", {{7, {"six", "asciicircum"}}}},
        {"white space is needed before the number and the equals sign", "keycodes 1 = a\nkeycode 5= b\nkeycode5 = c\n",
         {}},
        {"the last line without a line end", "keymaps 0-2\nkeycode 1 = Escape", {{1, {"Escape"}}}},
        {"other lines", "keymaps 0-2,4-5,8,12\nstring F1 = \"\\033[[A\"\nplain\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(nix::find_keycode_lines(c.text), c.lines);
    }
}

TEST(KeymapPatterns, SynonymLines) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    const struct {
        const char* what;
        const char* text;
        Pairs pairs;
    } cases[] = {
        {"aligned", "Home            for Find\nEnd             for Select\n", {{"Home", "Find"}, {"End", "Select"}}},
        {"symbol lines do not match", "0x0000\tnul\n0x0001\tControl_a\n", {}},
        {"headings do not match", "The following synonyms are recognized:\n\nfor x\n", {}},
        {"the target is the rest of the line", "a for b for c\n", {{"a", "b for c"}}},
        {"an indented line does not match", "  Home for Find\n", {}},
        {"the last line without a line end", "dotlessi        for idotless", {{"dotlessi", "idotless"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(nix::find_synonyms(c.text), c.pairs);
    }
}

// ---------------------------------------------------------------------------
// Build steps on small keymaps

TEST(KeymapTables, ColumnsRegisterUnderTheirModifiers) {
    nix::KeyTables t;
    nix::register_keycode_lines(t, "keycode  30 = +a +A a\n");
    EXPECT_EQ(t.names_of({30, none}), Names{"a"});
    EXPECT_EQ(t.names_of({30, shift}), Names{"A"});
    EXPECT_EQ(t.names_of({30, alt_gr}), Names{"a"});
    EXPECT_EQ(t.pairs_of("a"), (Keys{{30, none}, {30, alt_gr}}));
    EXPECT_EQ(t.pairs_of("A"), (Keys{{30, shift}}));
    EXPECT_TRUE(t.keypad_scan_codes.empty());
}

TEST(KeymapTables, KeypadSymbolsGiveBothNames) {
    nix::KeyTables t;
    nix::register_keycode_lines(t, "keycode  79 = KP_1 KP_1\n");
    EXPECT_EQ(t.names_of({79, none}), (Names{"1", "keypad 1"}));
    EXPECT_EQ(t.names_of({79, shift}), (Names{"1", "keypad 1"}));
    EXPECT_EQ(t.pairs_of("1"), (Keys{{79, none}, {79, shift}}));
    EXPECT_EQ(t.pairs_of("keypad 1"), (Keys{{79, none}, {79, shift}}));
    EXPECT_EQ(t.keypad_scan_codes, std::set<int>{79});
}

TEST(KeymapTables, ANameTwiceForOneKeyIsStoredOnce) {
    nix::KeyTables t;
    nix::register_keycode_lines(t, "keycode  14 = Delete Delete\nkeycode  14 = BackSpace\n");
    EXPECT_EQ(t.names_of({14, none}), Names{"backspace"});
    EXPECT_EQ(t.pairs_of("backspace"), (Keys{{14, none}, {14, shift}}));
}

TEST(KeymapTables, ColumnsPastSixteenStartTheModifiersAgain) {
    std::string line = "keycode 2 =";
    for (int i = 0; i < 18; ++i) line += " s" + std::to_string(i);
    nix::KeyTables t;
    nix::register_keycode_lines(t, line + "\n");
    EXPECT_EQ(t.names_of({2, none}), (Names{"s0", "s16"}));
    EXPECT_EQ(t.names_of({2, shift}), (Names{"s1", "s17"}));
    EXPECT_EQ(t.names_of({2, alt | ctrl | alt_gr | shift}), Names{"s15"});
}

// A malformed line costs that line and a warning, never the whole keymap.
TEST(KeymapTables, AMalformedLineIsSkippedWithAWarning) {
    const struct {
        const char* what;
        const char* line;
    } cases[] = {
        {"a symbol that names nothing", "keycode 2 = one +"},
        {"a bare prefix", "keycode 2 = KP_ one"},
        {"a key code out of range", "keycode 99999999999999999999 = one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nix::KeyTables t;
        std::vector<std::string> warnings;
        nix::register_keycode_lines(t, "keycode 1 = Escape\n" + std::string(c.line) + "\nkeycode 3 = two\n",
                                    [&](const std::string& line) { warnings.push_back(line); });
        EXPECT_EQ(t.names_of({1, none}), Names{"esc"});
        EXPECT_EQ(t.names_of({3, none}), Names{"2"}) << "the lines after it count";
        EXPECT_TRUE(t.names_of({2, none}).empty()) << "nothing of the line is kept";
        EXPECT_TRUE(t.pairs_of("1").empty());
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("Skipped the keymap line"), std::string::npos) << warnings[0];
    }
    // A synonym line with such a symbol is skipped the same way.
    nix::KeyTables t;
    nix::register_keycode_lines(t, "keycode 102 = Find\n");
    std::vector<std::string> warnings;
    nix::merge_synonyms(t, "KP_ for Find\nHome for Find\n", [&](const std::string& line) { warnings.push_back(line); });
    EXPECT_EQ(t.pairs_of("home"), (Keys{{102, none}}));
    EXPECT_EQ(warnings.size(), 1u);
}

TEST(KeymapTables, DefaultNamesForWindowsAndMenuKeys) {
    const struct {
        const char* what;
        const char* keymap;
        Names at125, at126, at127;
    } cases[] = {
        {"keymap without them", "keycode 1 = Escape\n", {"windows"}, {"windows"}, {"menu"}},
        {"a keymap that names 127 keeps it", "keycode 127 = Compose\n", {"windows"}, {"windows"}, {"compose"}},
        {"another name: no windows", "keycode 125 = Decr_Console\nkeycode 126 = Incr_Console\n",
         {"decr console"}, {"incr console"}, {"menu"}},
        {"keys the keymap calls alt also get windows", "keycode 125 = Alt\nkeycode 126 = Alt\n",
         {"alt", "windows"}, {"alt", "windows"}, {"menu"}},
        {"a shifted name does not count", "keycode 125 = VoidSymbol Alt\n", {"voidsymbol"}, {"windows"}, {"menu"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nix::KeyTables t;
        nix::register_keycode_lines(t, c.keymap);
        nix::add_default_names(t);
        EXPECT_EQ(t.names_of({125, none}), c.at125);
        EXPECT_EQ(t.names_of({126, none}), c.at126);
        EXPECT_EQ(t.names_of({127, none}), c.at127);
    }
}

TEST(KeymapTables, SynonymsMergeTheirPairLists) {
    nix::KeyTables t;
    nix::register_keycode_lines(t, "keycode 102 = Find\nkeycode 110 = Insert\nkeycode 111 = Remove\n"
                                   "keycode 30 = +a Meta_a\n");
    // S = [(110)] and T = [(111)]: the target gets T + S, the synonym S + T,
    // each pair once.
    nix::merge_synonyms(t, "Insert          for Remove\n");
    EXPECT_EQ(t.pairs_of("delete"), (Keys{{111, none}, {110, none}}));
    EXPECT_EQ(t.pairs_of("insert"), (Keys{{110, none}, {111, none}}));
    // Events keep their own names.
    EXPECT_EQ(t.names_of({110, none}), Names{"insert"});
    EXPECT_EQ(t.names_of({111, none}), Names{"delete"});

    // Two symbols with the same name change nothing.
    nix::merge_synonyms(t, "Meta_a  for a\nHome            for Find\n");
    EXPECT_EQ(t.pairs_of("a"), (Keys{{30, none}, {30, shift}}));
    EXPECT_EQ(t.pairs_of("home"), (Keys{{102, none}}));
}

// Synonym lines that go back and forth between two names: every pair stays
// in each list once, however many lines there are.
TEST(KeymapTables, SynonymChainsDoNotGrow) {
    nix::KeyTables t;
    nix::register_keycode_lines(t, "keycode 110 = Insert\nkeycode 111 = Remove\n");
    std::string lines;
    for (int i = 0; i < 20; ++i) lines += i % 2 ? "Remove for Insert\n" : "Insert for Remove\n";
    nix::merge_synonyms(t, lines);
    EXPECT_EQ(t.pairs_of("insert"), (Keys{{110, none}, {111, none}}));
    EXPECT_EQ(t.pairs_of("delete"), (Keys{{111, none}, {110, none}}));
}

TEST(KeymapTables, ASynonymOfAnUnnamedSymbolGetsTheTargetsPairs) {
    nix::KeyTables t;
    nix::register_keycode_lines(t, "keycode 100 = AltGr\n");
    nix::merge_synonyms(t, "Alt_R           for AltGr\nAltGr_R for AltGr\n");
    EXPECT_EQ(t.pairs_of("alt r"), (Keys{{100, none}}));
    EXPECT_EQ(t.pairs_of("altgr r"), (Keys{{100, none}}));
    EXPECT_EQ(t.pairs_of("alt gr"), (Keys{{100, none}}));
}

// ---------------------------------------------------------------------------
// Captured dumpkeys output

// The tables built from the captured output of this machine's keymap.
nix::KeyTables captured_tables() {
    nix::KeyTables t;
    nix::build_key_tables(
        t,
        [](const std::vector<std::string>& argv) {
            return argv.at(1) == "--keys-only" ? data("dumpkeys-keys-only.txt") : data("dumpkeys-long-info.txt");
        },
        0);
    return t;
}

TEST(CapturedKeymap, NamesKeysOfTheStockMap) {
    const nix::KeyTables t = captured_tables();
    const struct {
        int code;
        nix::Modifiers modifiers;
        Names names;
    } cases[] = {
        {1, none, {"esc"}},
        {2, none, {"1"}},
        {2, shift, {"!"}},
        {3, alt_gr, {"@"}},
        {14, none, {"backspace"}},
        {15, none, {"tab"}},
        {16, none, {"q"}},
        {28, none, {"enter"}},
        {29, none, {"ctrl", "left ctrl"}},
        {30, none, {"a"}},
        {30, shift, {"A"}},
        {30, alt_gr, {"hex a"}},
        {34, none, {"g"}},  // "keycode 34 = g": both cases, as keymaps(5) reads a lone letter
        {34, shift, {"G"}},
        {34, alt_gr, {"g"}},
        {12, none, {"-"}},  // the keysym minus types a hyphen-minus
        {12, shift, {"_"}},
        {42, none, {"shift", "left shift"}},
        {54, none, {"shift", "right shift"}},
        {56, none, {"alt", "left alt"}},
        {57, none, {"space"}},
        {58, none, {"caps lock"}},
        {59, none, {"f1"}},
        {79, none, {"1", "keypad 1"}},
        {96, none, {"enter", "keypad enter"}},
        {97, none, {"ctrl", "right ctrl"}},
        {100, none, {"alt gr", "right alt"}},
        {102, none, {"home"}},
        {104, none, {"page up"}},
        {107, none, {"end"}},
        {111, none, {"delete"}},
        {125, none, {"windows", "left windows"}},
        {126, none, {"windows", "right windows"}},
        {127, none, {"menu"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(t.names_of({c.code, c.modifiers}), c.names);
    }
    // Only the first columns of each line count; the indented keymap lines
    // (such as "control keycode 30 = Control_a") do not.
    EXPECT_TRUE(t.names_of({30, ctrl}).empty());
    EXPECT_TRUE(t.names_of({30, alt}).empty());

    for (int code : {71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 83, 96, 98, 118})
        EXPECT_TRUE(t.keypad_scan_codes.count(code)) << code;
    EXPECT_FALSE(t.keypad_scan_codes.count(2));
}

TEST(CapturedKeymap, LooksUpNamesInRegistrationOrder) {
    const nix::KeyTables t = captured_tables();
    EXPECT_EQ(t.pairs_of("a"), (Keys{{30, none}}));
    EXPECT_EQ(t.pairs_of("ctrl"), (Keys{{29, none}, {97, none}}));
    EXPECT_EQ(t.pairs_of("shift"), (Keys{{42, none}, {54, none}}));
    EXPECT_EQ(t.pairs_of("1").front(), (nix::NameKey{2, none})) << "the main row before the keypad";
    EXPECT_EQ(t.pairs_of("u"), (Keys{{22, none}, {22, alt_gr}}));
    EXPECT_EQ(t.pairs_of("U"), (Keys{{22, shift}}));
    // Each side of a modifier has its own key; the modifier has both.
    EXPECT_EQ(t.pairs_of("left ctrl"), (Keys{{29, none}}));
    EXPECT_EQ(t.pairs_of("right ctrl"), (Keys{{97, none}}));
    EXPECT_EQ(t.pairs_of("right alt"), (Keys{{100, none}}));
    EXPECT_EQ(t.pairs_of("right shift"), (Keys{{54, none}}));
    EXPECT_EQ(t.pairs_of("right windows"), (Keys{{126, none}}));
    EXPECT_TRUE(t.pairs_of("no such key").empty());
}

TEST(CapturedKeymap, TheSparseFormGivesTheFirstColumnAndTheLetterCases) {
    nix::KeyTables t;
    nix::build_key_tables(
        t,
        [](const std::vector<std::string>& argv) {
            return argv.at(1) == "--keys-only" ? data("dumpkeys-sparse.txt") : std::string();
        },
        0);
    EXPECT_EQ(t.names_of({30, none}), Names{"a"});
    // "+a" alone is both cases ("shift keycode 30 = +A" says the same).
    EXPECT_EQ(t.names_of({30, shift}), Names{"A"});
    EXPECT_TRUE(t.names_of({2, shift}).empty()) << "only letters stand for a second column";
    EXPECT_EQ(t.names_of({42, none}), (Names{"shift", "left shift"}));
    EXPECT_TRUE(t.names_of({99, none}).empty()) << "keycode 99 has an empty value";
    EXPECT_EQ(t.names_of({125, none}), (Names{"windows", "left windows"}));
    EXPECT_EQ(t.names_of({127, none}), Names{"menu"});
}

// ---------------------------------------------------------------------------
// build_key_tables around its two runs

class Runs {
public:
    // Each run takes the next answer: a text, or an error to raise.
    explicit Runs(std::vector<std::function<std::string()>> answers) : answers_(std::move(answers)) {}
    nix::ProgramRunner runner() {
        return [this](const std::vector<std::string>& argv) {
            calls.push_back(argv);
            return answers_.at(calls.size() - 1)();
        };
    }
    std::vector<std::vector<std::string>> calls;

private:
    std::vector<std::function<std::string()>> answers_;
};

std::function<std::string()> text(std::string s) {
    return [s] { return s; };
}
std::function<std::string()> failing(int status) {
    return [status]() -> std::string { throw nix::CalledProcessError({"dumpkeys", "--keys-only"}, status); };
}

TEST(BuildKeyTables, RunsDumpkeysThriceAndThenNeverAgain) {
    Runs runs({text("keycode 30 = +a +A\nkeycode 40 = dead_circumflex\n"), text("ArrowA for a\n"),
               text("compose '^' 'a' to acircumflex\n")});
    nix::KeyTables t;
    nix::build_key_tables(t, runs.runner(), 0);
    EXPECT_EQ(runs.calls, (std::vector<std::vector<std::string>>{{"dumpkeys", "--keys-only"},
                                                                 {"dumpkeys", "--long-info"},
                                                                 {"dumpkeys", "--compose-only"}}));
    EXPECT_EQ(t.pairs_of("arrowa"), (Keys{{30, none}}));
    // The symbol list of this long-info has no acircumflex: that line counts for nothing.
    EXPECT_TRUE(t.compositions.empty());
    nix::build_key_tables(t, runs.runner(), 0);
    EXPECT_EQ(runs.calls.size(), 3u);
}

TEST(BuildKeyTables, NotRootRunsNothing) {
    Runs runs({});
    nix::KeyTables t;
    try {
        nix::build_key_tables(t, runs.runner(), 1000);
        FAIL();
    } catch (const keyboard::ImportError& e) {
        EXPECT_STREQ(e.what(), "You must be root to use this library on linux.");
    }
    EXPECT_TRUE(runs.calls.empty());
    EXPECT_FALSE(t.filled());
}

TEST(BuildKeyTables, AFailedFirstRunLeavesTheTablesEmptyForTheNextTry) {
    Runs runs({failing(1), text("keycode 30 = a\n"), text(""), text("")});
    nix::KeyTables t;
    EXPECT_THROW(nix::build_key_tables(t, runs.runner(), 0), nix::CalledProcessError);
    EXPECT_FALSE(t.filled());
    nix::build_key_tables(t, runs.runner(), 0);
    EXPECT_EQ(runs.calls.size(), 4u);
    EXPECT_EQ(t.names_of({30, none}), Names{"a"});
}

// All or nothing: whatever step fails, the tables stay empty and the next
// call builds them whole.
TEST(BuildKeyTables, AFailedBuildKeepsNothingAndTheNextCallBuildsAgain) {
    const auto keys = text("keycode 29 = Control\nkeycode 30 = a\n");
    const struct {
        const char* what;
        std::vector<std::function<std::string()>> failed_build;  // the runs of the first call
    } cases[] = {
        {"the second run fails", {keys, failing(2)}},
        {"the second run cannot start",
         {keys, []() -> std::string { throw keyboard::OSError("[Errno 2] No such file or directory: 'dumpkeys'"); }}},
        {"the third run fails", {keys, text(""), failing(1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::function<std::string()>> answers = c.failed_build;
        for (const auto& answer : {keys, text(""), text("")}) answers.push_back(answer);
        Runs runs(answers);
        nix::KeyTables t;
        EXPECT_THROW(nix::build_key_tables(t, runs.runner(), 0), keyboard::Error);
        EXPECT_FALSE(t.filled());
        EXPECT_TRUE(t.to_name.empty());
        EXPECT_TRUE(t.keypad_scan_codes.empty());
        nix::build_key_tables(t, runs.runner(), 0);
        EXPECT_EQ(runs.calls.size(), answers.size());
        EXPECT_EQ(t.pairs_of("a"), (Keys{{30, none}}));
        EXPECT_EQ(t.pairs_of("ctrl"), (Keys{{29, none}}));
    }
}

// ---------------------------------------------------------------------------
// Running programs

TEST(RunProgram, GivesStandardOutputWithLineFeeds) {
    EXPECT_EQ(nix::run_program({"printf", "a\\r\\nb\\rc\\n"}), "a\nb\nc\n");
    // Arguments go to the program as they are: no shell sees them.
    EXPECT_EQ(nix::run_program({"printf", "%s|%s", "$(id) ; *", "a b"}), "$(id) ; *|a b");
}

TEST(RunProgram, ReportsAFailedStatusWithTheCommand) {
    try {
        nix::run_program({"false"});
        FAIL();
    } catch (const nix::CalledProcessError& e) {
        EXPECT_EQ(e.status(), 1);
        EXPECT_EQ(e.command(), Names{"false"});
        EXPECT_STREQ(e.what(), "Command '['false']' returned non-zero exit status 1.");
        EXPECT_STREQ(e.kind(), "CalledProcessError");
    }
}

TEST(RunProgram, AProgramThatCannotStartIsAnOSError) {
    try {
        nix::run_program({"no-such-program-for-keyboard-tests"});
        FAIL();
    } catch (const keyboard::OSError& e) {
        EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: 'no-such-program-for-keyboard-tests'");
    }
}

TEST(RunProgram, AProgramThatHangsIsStoppedWithAnOSError) {
    // The program and what it started: nothing keeps the pipe open.
    try {
        nix::run_program({"sh", "-c", "sleep 600 & sleep 600"}, 0.2);
        FAIL() << "no error";
    } catch (const keyboard::OSError& e) {
        EXPECT_STREQ(e.what(),
                     "Command '['sh', '-c', 'sleep 600 & sleep 600']' did not finish within 0.2 seconds and was stopped.");
    }
}

TEST(RunProgram, UniversalNewlines) {
    EXPECT_EQ(nix::universal_newlines("a\r\n\r\nb\r"), "a\n\nb\n");
    EXPECT_EQ(nix::universal_newlines("\n\r\r\n"), "\n\n\n");
    EXPECT_EQ(nix::universal_newlines(""), "");
}

// The machine's own dumpkeys, where it can run (it needs the console, which
// root has here).
TEST(RunProgram, TheRealDumpkeysGivesKeycodeLines) {
    if (::geteuid() != 0) GTEST_SKIP() << "dumpkeys needs root";
    std::string keys;
    try {
        keys = nix::run_program({"dumpkeys", "--keys-only"});
    } catch (const keyboard::Error& e) {
        GTEST_SKIP() << "dumpkeys cannot run here: " << e.what();
    }
    nix::KeyTables t;
    nix::register_keycode_lines(t, keys);
    EXPECT_FALSE(t.pairs_of("a").empty());
    EXPECT_FALSE(t.pairs_of("shift").empty());
    EXPECT_FALSE(t.pairs_of("esc").empty());
    nix::merge_synonyms(t, nix::run_program({"dumpkeys", "--long-info"}));
}

}  // namespace
