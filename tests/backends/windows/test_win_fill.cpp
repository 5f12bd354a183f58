// The name tables that the fill makes, compared whole with the tables built the
// straightforward way (reference_fill.hpp) from the same answers: every
// record, every name's list in its order, every scan code's virtual key, and
// every lookup and event name that the tables give. Layouts: the system's own,
// and a made-up one whose answers reach every rule of the fill (dead keys,
// surrogates, non-ASCII capitals, aliases, keys without scan code, odd scan
// codes, keypad keys, an extended key named like its plain key).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "keyboard/canonical_names.hpp"
#include "keyboard/errors.hpp"
#include "reference_fill.hpp"
#include "backends/windows/backend.hpp"

namespace {

using keyboard::NamePair;
using keyboard::ValueError;
using keyboard::testing::win::reference_fill;
using keyboard::testing::win::ReferenceTables;
using namespace keyboard::detail::win;
namespace bit = modifier_bit;

// Answers from tables; a question without an entry has no answer.
class TableLayout final : public Layout {
public:
    // The modifiers that a key state holds, as modifier bits.
    static int modifiers_of(const std::array<BYTE, 256>& state) {
        int m = 0;
        if (state[0x10] & 0x80) m |= bit::shift;
        if ((state[0x11] & 0x80) && (state[0x12] & 0x80)) m |= bit::alt_gr;
        if (state[0x90] & 1) m |= bit::num_lock;
        if (state[0x14] & 1) m |= bit::caps_lock;
        if (state[0x91] & 1) m |= bit::scroll_lock;
        return m;
    }
    int vk_of_scan_code(int code) override { return find(vks, code, 0); }
    int scan_code_of_vk(int vk) override { return find(scan_codes, vk, 0); }
    std::pair<int, std::wstring> to_unicode(int vk, int scan, const std::array<BYTE, 256>& state) override {
        return find(texts, std::tuple{vk, scan, modifiers_of(state)}, std::pair<int, std::wstring>{0, L""});
    }
    std::wstring key_name(MessageForm key) override {
        return find(names, std::pair{key.scan, key.extended}, std::wstring());
    }
    unsigned vk_to_char(int vk) override { return find(characters, vk, 0u); }

    std::map<int, int> vks, scan_codes;
    std::map<std::tuple<int, int, int>, std::pair<int, std::wstring>> texts;  // (vk, scan byte, modifiers)
    std::map<std::pair<int, int>, std::wstring> names;                        // (scan byte, extended)
    std::map<int, unsigned> characters;

private:
    template <class Map, class Key, class Value>
    static Value find(const Map& map, const Key& key, Value none) {
        const auto found = map.find(key);
        return found == map.end() ? none : Value(found->second);
    }
};

// A key of the made-up layout: the scan code it has and the virtual key it
// gives (either may be left out of one direction), its texts per modifier
// tuple, its name and its character.
struct MadeUpKey {
    int scan_code;
    int vk;
    bool scan_gives_vk;  // vk_of_scan_code(scan_code) == vk
    bool vk_gives_scan;  // scan_code_of_vk(vk) == scan_code
    std::vector<std::pair<int, std::pair<int, std::wstring>>> texts;  // modifiers -> (result, text)
    std::wstring name;
    unsigned character;
};

std::shared_ptr<TableLayout> made_up_layout() {
    constexpr int S = bit::shift, G = bit::alt_gr, N = bit::num_lock, C = bit::caps_lock;
    const std::vector<MadeUpKey> keys{
        // Letters: shift and caps lock, alt gr gives a non-ASCII letter.
        {0x1E, 'A', true, true, {{0, {1, L"a"}}, {S, {1, L"A"}}, {C, {1, L"A"}}, {S | C, {1, L"a"}}, {G, {1, L"\u00E6"}}, {N, {1, L"a"}}}, L"A", 'A'},
        {0x30, 'B', true, true, {{0, {1, L"b"}}, {S, {1, L"B"}}, {G | N, {1, L"\u00C6"}}}, L"B", 'B'},
        // A non-ASCII capital as name and as character.
        {0x27, 0xBA, true, true, {{0, {1, L"\u00F6"}}, {S, {1, L"\u00D6"}}}, L"\u00D6", 0xD6},
        // Greek: a word with capital sigma as name (final form when lower-cased).
        {0x28, 0xDE, true, true, {{0, {1, L"\u03C3"}}, {S, {1, L"\u03A3"}}}, L"\u03A3\u0391\u03A3 KEY", 0},
        // Dead keys: negative results; the character carries the dead-key bit.
        {0x29, 0xC0, true, true, {{0, {-1, L"^"}}, {S, {-1, L"\u00B0"}}, {G, {-1, L"`"}}}, L"CIRCUMFLEX", 0x8000005Eu},
        // A surrogate pair, a lone surrogate, two characters, a text with
        // result 0 and a result without text.
        {0x2B, 0xDC, true, true, {{0, {2, L"\xD83D\xDE00"}}, {S, {1, L"\xD800"}}, {G, {2, L"ab"}}, {C, {0, L"x"}}, {N, {1, L""}}}, L"SMILE", 0},
        // Underscores, a single "_", aliases of canonical names.
        {0x0C, 0xBD, true, true, {{0, {1, L"-"}}, {S, {1, L"_"}}}, L"MINUS_KEY", '-'},
        {0x1C, 0x0D, true, true, {{0, {1, L"\r"}}}, L"Return", '\r'},
        {0x1D, 0xA2, true, true, {}, L"Ctrl", 0},
        {0xE05B, 0x5B, true, true, {}, L"Win", 0},
        // Extended keys: one named like its plain key (that name is dropped),
        // one with a name of its own, "ALT GR" next to the alt gr keys.
        {0xE01C, 0x0D, true, false, {{0, {1, L"\r"}}}, L"Return", '\r'},
        {0x38, 0xA4, true, true, {}, L"Alt", 0},
        {0xE038, 0xA5, true, true, {}, L"ALT GR", 0},
        {0xE01D, 0xA3, true, true, {}, L"Right Ctrl", 0},
        // Keypad keys: the layout gives the scan code VK_LEFT and the keypad
        // virtual key the scan code.
        {0x4B, 0x25, true, false, {}, L"Num 4", 0},
        {0x4B, 0x64, false, true, {{N, {1, L"4"}}, {S | N, {1, L"4"}}}, L"Num 4", '4'},
        {0x05, '4', true, true, {{0, {1, L"4"}}, {S, {1, L"$"}}}, L"4", '4'},
        // Keypad decimal typing a comma with num lock on.
        {0x53, 0x2E, true, false, {}, L"Num Del", 0},
        {0x53, 0x6E, false, true, {{N, {1, L","}}}, L"Num Del", ','},
        // Pause and num lock with their codes.
        {0xE11D, 0x13, true, true, {}, L"Pause", 0},
        {0x45, 0x90, true, false, {}, L"Num Lock", 0},
        // Keys without a scan code: one with a name of the backend's own,
        // one without any name.
        {0, 0xB7, false, true, {}, L"", 0},
        {0, 0x07, false, true, {}, L"", 0},
        // A character whose low 8 bits are 0, and one above 0xFF.
        {0x2C, 'Z', true, true, {{0, {1, L"z"}}}, L"", 0x100},
        {0x2D, 'X', true, true, {{0, {1, L"x"}}}, L"", 0x158},
        // Odd scan codes of virtual keys: an 0xE1 prefix that is not pause,
        // one beyond the prefixes, and a scan code without a virtual key of
        // its own that a virtual key gives.
        {0xE1AB, 0xE8, false, true, {{0, {1, L"?"}}}, L"ODD", 0},
        {0x1234, 0xE9, false, true, {}, L"WEIRD", 0},
        {0x56, 0xE2, false, true, {{0, {1, L"<"}}, {S, {1, L">"}}, {G, {1, L"|"}}}, L"<", '<'},
        // The same text from several keys and positions.
        {0x0D, 0xBB, true, true, {{0, {1, L"="}}, {S, {1, L"+"}}}, L"+", '='},
        {0x4E, 0x6B, true, true, {{0, {1, L"+"}}, {N, {1, L"+"}}}, L"Num +", '+'},
        // A long name, longer than the system's buffer would hold.
        {0x3B, 0x70, true, true, {}, L"A_VERY_LONG_KEY_NAME_OF_MORE_THAN_32_CHARACTERS", 0},
        {0x39, 0x20, true, true, {{0, {1, L" "}}, {S, {1, L" "}}}, L"Space", ' '},
    };
    auto layout = std::make_shared<TableLayout>();
    for (const MadeUpKey& key : keys) {
        if (key.scan_gives_vk) layout->vks[key.scan_code] = key.vk;
        if (key.vk_gives_scan) layout->scan_codes[key.vk] = key.scan_code;
        const MessageForm form = message_form(key.scan_code, key.vk);
        for (const auto& [modifiers, text] : key.texts) layout->texts[{key.vk, form.scan & 0xFF, modifiers}] = text;
        if (!key.name.empty()) layout->names[{form.scan, form.extended}] = key.name;
        if (key.character != 0) layout->characters[key.vk] = key.character;
    }
    return layout;
}

std::vector<NamePair> all_pairs(keyboard::NamePairs pairs) {
    std::vector<NamePair> out;
    while (auto pair = pairs.next()) out.push_back(*pair);
    return out;
}

struct LayoutCase {
    const char* label;
    std::shared_ptr<Layout> (*layout)();
    friend std::ostream& operator<<(std::ostream& out, const LayoutCase& c) { return out << c.label; }
};

class FillMatchesReference : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(FillMatchesReference, TablesLookupsAndEventNames) {
    const std::shared_ptr<Layout> layout = GetParam().layout();
    const ReferenceTables expected = reference_fill(*layout);
    ASSERT_GT(expected.to_name.size(), 16u);
    auto tables = std::make_shared<NameTables>(layout);
    tables->setup();

    // The tables, whole.
    const NameTables::ToName to_name = tables->to_name();
    EXPECT_EQ(to_name.size(), expected.to_name.size());
    for (const auto& [key, names] : expected.to_name) {
        const auto found = to_name.find(key);
        ASSERT_NE(found, to_name.end()) << std::hex << key.scan_code << " " << key.vk;
        EXPECT_EQ(found->second, names) << std::hex << key.scan_code << " " << key.vk << " " << int(key.modifiers);
    }
    const NameTables::FromName from_name = tables->from_name();
    EXPECT_EQ(from_name.size(), expected.from_name.size());
    for (const auto& [name, lines] : expected.from_name) {
        const auto found = from_name.find(name);
        ASSERT_NE(found, from_name.end()) << name;
        EXPECT_EQ(found->second, lines) << name;
    }
    EXPECT_EQ(tables->scan_code_to_vk(), expected.scan_code_to_vk);

    // What the tables answer.
    for (const auto& [name, lines] : expected.from_name) {
        std::vector<NamePair> pairs;
        for (const NumberedNameKey& line : lines)
            pairs.push_back({line.key.scan_code != 0 ? line.key.scan_code : -line.key.vk, modifier_names(line.key.modifiers)});
        EXPECT_EQ(all_pairs(tables->map_name(name)), pairs) << name;
    }
    for (const auto& [key, names] : expected.to_name)
        EXPECT_EQ(tables->event_name(key), names.front()) << std::hex << key.scan_code << " " << key.vk;
    for (int code : {0, 1, 0x1C, 0x45, 0x4B, 0x56, 0xFF, 0xE01C, 0xE045, 0xE11D, 0xE1AB, 0x1234, 541, -1, 0x10000}) {
        const auto found = expected.scan_code_to_vk.find(code);
        EXPECT_EQ(tables->vk_for_scan_code(code), found == expected.scan_code_to_vk.end() ? 0 : found->second) << code;
    }
    for (const char* name : {"no such key", "", "ALT GR", "Return", "A_VERY_LONG"})
        if (!expected.from_name.count(name)) {
            EXPECT_THROW(all_pairs(tables->map_name(name)), ValueError) << name;
        }
}

INSTANTIATE_TEST_SUITE_P(Layouts, FillMatchesReference,
                         ::testing::Values(LayoutCase{"system", [] { return system_layout(); }},
                                           LayoutCase{"made_up", [] {
                                                          return std::shared_ptr<Layout>(made_up_layout());
                                                      }}),
                         [](const auto& info) { return std::string(info.param.label); });

// The made-up layout reaches the rules it was made for.
TEST(MadeUpLayout, ReachesTheRulesOfTheFill) {
    const auto layout = made_up_layout();
    const ReferenceTables tables = reference_fill(*layout);
    using Names = std::vector<std::string>;
    EXPECT_EQ(tables.to_name.at({0x29, 0xC0, 0, 0}), (Names{"^", "CIRCUMFLEX", "^", "^", "circumflex", "^"}));
    EXPECT_EQ(tables.to_name.at({0x2B, 0xDC, 0, bit::shift}), (Names{"\uFFFD", "SMILE", "\uFFFD", "smile"}));
    EXPECT_EQ(tables.to_name.at({0x2B, 0xDC, 0, 0}).front(), "\U0001F600");
    EXPECT_EQ(tables.to_name.at({0x2B, 0xDC, 0, bit::caps_lock}), (Names{"SMILE", "smile"}));
    EXPECT_EQ(tables.to_name.at({0xE01C, 0x0D, 1, 0}),
              (Names{"enter", "\r", "\r", "keypad enter", "enter", "\r", "\r", "keypad enter"}));
    // A keypad key that types another visible character is named by it first.
    EXPECT_EQ(tables.to_name.at({0x53, 0x6E, 0, bit::num_lock}).front(), ",");
    EXPECT_EQ(tables.to_name.at({0x53, 0x6E, 0, 0}).front(), "decimal");
    EXPECT_EQ(tables.from_name.at("keypad 4").size(), 16u);  // eight tuples, the name and its copy
    EXPECT_EQ(tables.to_name.at({0x2C, 'Z', 0, 0}), (Names{"z", "z", "z", "z"}));
    EXPECT_EQ(tables.to_name.at({0x2D, 'X', 0, 0}), (Names{"x", "X", "x", "x", "x", "x"}));
    EXPECT_EQ(tables.to_name.at({0, 0xB7, 0, 0}), (Names{"start application 2", "start application 2"}));
    EXPECT_EQ(tables.to_name.count({0, 0x07, 0, 0}), 0u);
    EXPECT_EQ(tables.to_name.at({0x27, 0xBA, 0, 0}), (Names{"\u00F6", "\u00D6", "\u00D6", "\u00F6", "\u00F6", "\u00F6"}));
    EXPECT_EQ(tables.to_name.count({0xE1AB, 0xE8, 0, 0}), 1u);
    EXPECT_EQ(tables.to_name.count({0x1234, 0xE9, 0, 0}), 1u);
    EXPECT_EQ(tables.scan_code_to_vk.at(0x56), 0xE2);
    EXPECT_EQ(tables.scan_code_to_vk.at(0x4B), 0x25);
    EXPECT_EQ(tables.from_name.count("enter"), 1u);    // "Return", an alias
    EXPECT_EQ(tables.from_name.count("windows"), 1u);  // "Win", an alias
    EXPECT_EQ(tables.from_name.count("minus key"), 1u);
    EXPECT_EQ(tables.from_name.count("_"), 1u);
    EXPECT_EQ(tables.from_name.at("alt gr").front().key, (NameKey{0xE038, 0xA5, 1, 0}));
    // The layout's key under both positions of its name in eight tuples, then the sixteen alt gr keys.
    EXPECT_EQ(tables.from_name.at("alt gr").size(), 32u);
}

}  // namespace
