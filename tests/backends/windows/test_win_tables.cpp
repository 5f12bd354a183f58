// The Windows backend's fixed tables, its input records, the rules of the
// name-table fill, and the tables that the real keyboard layout gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "keyboard/canonical_names.hpp"
#include "keyboard/errors.hpp"
#include "backends/windows/backend.hpp"

namespace {

using keyboard::NamePair;
using keyboard::NamePairs;
using keyboard::ValueError;
using namespace keyboard::detail::win;
namespace bit = modifier_bit;
using Names = std::vector<std::string>;

std::vector<NamePair> all_pairs(NamePairs pairs) {
    std::vector<NamePair> out;
    while (auto pair = pairs.next()) out.push_back(*pair);
    return out;
}

// ---- Fixed tables -------------------------------------------------------------

TEST(FixedTables, OfficialVirtualKeysHaveTheirRowsInCodeOrder) {
    EXPECT_TRUE(std::is_sorted(official_virtual_key_rows.begin(), official_virtual_key_rows.end(),
                               [](const auto& a, const auto& b) { return a.vk < b.vk; }));
    std::set<int> codes;
    for (const auto& row : official_virtual_key_rows) codes.insert(row.vk);
    EXPECT_EQ(codes.size(), 155u) << "a code listed twice";
    EXPECT_EQ(std::count(official_virtual_keys.begin(), official_virtual_keys.end(), std::string_view{}), 101);

    struct Case {
        int vk;
        std::string_view name;
    };
    for (const Case& c : std::vector<Case>{{0x03, "control-break processing"},
                                           {0xFC, "reserved "},
                                           {0x0C, "clear"},
                                           {0xFE, "clear"},
                                           {0x30, "0"},
                                           {0x60, "0"},
                                           {0x69, "9"},
                                           {0x6B, "+"},
                                           {0xBB, "+"},
                                           {0x6D, "-"},
                                           {0xBD, "-"},
                                           {0x20, "spacebar"},
                                           {0x41, "a"},
                                           {0x5A, "z"},
                                           {0x87, "f24"},
                                           {0xA5, "right menu"},
                                           {0xB3, "play/pause media"},
                                           {0xE5, "ime process"}})
        EXPECT_EQ(official_virtual_key(c.vk), c.name) << std::hex << c.vk;
    for (int vk : {0x00, 0x16, 0x3A, 0x40, 0x5E, 0x88, 0xBA, 0xBF, 0xC0, 0xC2, 0xDB, 0xDC, 0xDD, 0xDE, 0xFF})
        EXPECT_EQ(official_virtual_key(vk), "") << std::hex << vk;
}

TEST(FixedTables, KeypadKeys) {
    std::set<std::tuple<int, int, int>> distinct;
    for (const auto& k : keypad_keys) distinct.insert({k.scan_code, k.vk, k.extended});
    EXPECT_EQ(keypad_keys.size(), 36u);
    EXPECT_EQ(distinct.size(), 29u);

    EXPECT_TRUE(is_keypad_key(28, 13, 1));
    EXPECT_FALSE(is_keypad_key(28, 13, 0));
    EXPECT_TRUE(is_keypad_key(71, 36, 0));
    EXPECT_TRUE(is_keypad_key(71, 103, 0));
    EXPECT_FALSE(is_keypad_key(71, 36, 1));
    EXPECT_TRUE(is_keypad_key(69, 144, 1));
    EXPECT_TRUE(is_keypad_key(126, 194, 0));
    EXPECT_TRUE(is_keypad_key(83, 110, 0));
    EXPECT_FALSE(is_keypad_key(30, 0x41, 0));
}

TEST(FixedTables, ModifierTuplesAndShiftKeys) {
    ASSERT_EQ(distinct_modifiers.size(), 8u);
    const std::vector<Names> expected{{},
                                      {"shift"},
                                      {"alt gr"},
                                      {"num lock"},
                                      {"shift", "num lock"},
                                      {"caps lock"},
                                      {"shift", "caps lock"},
                                      {"alt gr", "num lock"}};
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(modifier_names(distinct_modifiers[i]), expected[i]);
    EXPECT_EQ(modifier_names(bit::scroll_lock | bit::caps_lock | bit::num_lock | bit::alt_gr | bit::shift),
              (Names{"shift", "alt gr", "num lock", "caps lock", "scroll lock"}));

    EXPECT_EQ(modifiers_preference(0), 0);
    EXPECT_EQ(modifiers_preference(bit::shift), 1);
    EXPECT_EQ(modifiers_preference(bit::alt_gr), 2);
    EXPECT_EQ(modifiers_preference(bit::num_lock), 10);
    EXPECT_EQ(modifiers_preference(bit::shift | bit::alt_gr), 10);

    for (int vk = 0; vk < 256; ++vk) EXPECT_EQ(is_shift_vk(vk), vk == 0x10 || vk == 0xA0 || vk == 0xA1) << vk;
}

TEST(FixedTables, KeyEventMessages) {
    ASSERT_EQ(keyboard_event_types.size(), 4u);
    EXPECT_EQ(keyboard_event_types[0].message, WM_KEYDOWN);
    EXPECT_TRUE(keyboard_event_types[0].key_down);
    EXPECT_EQ(keyboard_event_types[1].message, WM_KEYUP);
    EXPECT_FALSE(keyboard_event_types[1].key_down);
    EXPECT_EQ(keyboard_event_types[2].message, WM_SYSKEYDOWN);
    EXPECT_TRUE(keyboard_event_types[2].key_down);
    EXPECT_EQ(keyboard_event_types[3].message, WM_SYSKEYUP);
    EXPECT_FALSE(keyboard_event_types[3].key_down);
}

// ---- Unicode input records ---------------------------------------------------------

TEST(UnicodeRecords, PressesFirstThenReleasesSurrogatesAsTwoUnits) {
    struct Case {
        std::u32string text;
        std::vector<std::pair<WORD, DWORD>> records;  // (code unit, flags)
    };
    const DWORD press = KEYEVENTF_UNICODE, release = KEYEVENTF_UNICODE | KEYEVENTF_KEYUP;
    ASSERT_EQ(press, 4u);
    ASSERT_EQ(release, 6u);
    const std::vector<Case> cases{
        {U"\u00E9", {{0x00E9, press}, {0x00E9, release}}},
        {U"\U0001F600", {{0xD83D, press}, {0xDE00, press}, {0xD83D, release}, {0xDE00, release}}},
        {U"ab", {{'a', press}, {'b', press}, {'a', release}, {'b', release}}},
        {U"", {}},
    };
    for (const Case& c : cases) {
        const std::vector<INPUT> records = unicode_input_records(c.text, 0x1234);
        ASSERT_EQ(records.size(), c.records.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].type, static_cast<DWORD>(INPUT_KEYBOARD));
            EXPECT_EQ(records[i].ki.wVk, 0);
            EXPECT_EQ(records[i].ki.wScan, c.records[i].first) << i;
            EXPECT_EQ(records[i].ki.dwFlags, c.records[i].second) << i;
            EXPECT_EQ(records[i].ki.time, 0u);
            EXPECT_EQ(records[i].ki.dwExtraInfo, 0x1234u);
        }
    }
    EXPECT_THROW(unicode_input_records(std::u32string(1, char32_t{0x110000}), 0), ValueError);
}

// ---- Rules of the fill (no layout involved) ---------------------------------------

TEST(FillRules, CandidatesAreFollowedByTheirLowerCaseCopies) {
    auto tables = std::make_shared<NameTables>();
    const NameKey key{0x49, 0x21, 0, 0};
    tables->store_candidates(key, {"x", "Page Up", "Q"});
    tables->order_from_name();

    EXPECT_EQ(tables->to_name().at(key), (Names{"x", "Page Up", "Q", "x", "page up", "q"}));
    const auto from = tables->from_name();
    // A longer name and its lower-cased copy share one canonical name.
    EXPECT_EQ(from.at("page up"), (std::vector<NumberedNameKey>{{1, key}, {4, key}}));
    // A capital letter and its copy land under two names.
    EXPECT_EQ(from.at("Q"), (std::vector<NumberedNameKey>{{2, key}}));
    EXPECT_EQ(from.at("q"), (std::vector<NumberedNameKey>{{5, key}}));
    EXPECT_EQ(from.at("x"), (std::vector<NumberedNameKey>{{0, key}, {3, key}}));
}

TEST(FillRules, OrderPutsPlainKeysFirstThenPositionExtendedVkScanCode) {
    auto tables = std::make_shared<NameTables>();
    const NameKey shifted{10, 0x20, 0, bit::shift};
    const NameKey plain_late{11, 0x20, 0, 0};
    const NameKey plain_ext{12, 0x20, 1, 0};
    const NameKey plain_high_vk{12, 0x30, 0, 0};
    const NameKey plain_low_vk_high_sc{13, 0x2F, 0, 0};
    const NameKey plain_low_vk_low_sc{9, 0x2F, 0, 0};
    tables->store_candidates(shifted, {"k"});                                       // position 0, rank 1
    tables->store_candidates(plain_late, {"m1", "m2", "m3", "k"});                  // position 3, rank 0
    for (const NameKey& key : {plain_ext, plain_high_vk, plain_low_vk_high_sc, plain_low_vk_low_sc})
        tables->store_candidates(key, {"n"});
    tables->store_candidates(plain_low_vk_low_sc, {"n"});  // the same key again: a repeat
    tables->order_from_name();

    const auto from = tables->from_name();
    // Position 3 without modifiers before position 0 with shift; the copies
    // ("k" again at 7 and 1) keep their places.
    EXPECT_EQ(from.at("k"),
              (std::vector<NumberedNameKey>{{3, plain_late}, {7, plain_late}, {0, shifted}, {1, shifted}}));
    EXPECT_EQ(from.at("n"), (std::vector<NumberedNameKey>{{0, plain_low_vk_low_sc},
                                                          {0, plain_low_vk_high_sc},
                                                          {0, plain_high_vk},
                                                          {0, plain_ext},
                                                          {1, plain_low_vk_low_sc},
                                                          {1, plain_low_vk_high_sc},
                                                          {1, plain_high_vk},
                                                          {1, plain_ext}}));
    EXPECT_EQ(order_key({3, plain_late}), (OrderKey{1, 0, 3, 0, 0, 0x20, 11}));
    EXPECT_EQ(order_key({3, plain_late, true}), (OrderKey{0, 0, 3, 0, 0, 0x20, 11}));
    EXPECT_EQ(order_key({0, shifted}), (OrderKey{1, 1, 0, 0, 0, 0x20, 10}));
}

TEST(FillRules, AltGrKeysWhenNoKeyOfTheLayoutIsNamedAltGr) {
    auto tables = std::make_shared<NameTables>();
    tables->add_alt_gr_keys();
    tables->order_from_name();
    EXPECT_EQ(tables->to_name().size(), 16u);
    for (const auto& [key, names] : tables->to_name()) {
        EXPECT_EQ(key.scan_code, 541);
        EXPECT_EQ(key.vk, 162);
        EXPECT_EQ(names, Names{"alt gr"});
    }
    std::vector<std::pair<int, Modifiers>> order;  // (extended, modifiers)
    const NameTables::FromName from = tables->from_name();
    for (const NumberedNameKey& line : from.at("alt gr")) {
        EXPECT_EQ(line.position, 1);
        order.emplace_back(line.key.extended, line.key.modifiers);
    }
    const std::vector<std::pair<int, Modifiers>> expected_start{
        {0, 0}, {1, 0}, {0, bit::shift}, {1, bit::shift}, {0, bit::alt_gr}, {1, bit::alt_gr}};
    ASSERT_EQ(order.size(), 16u);
    EXPECT_EQ(std::vector(order.begin(), order.begin() + 6), expected_start);
    for (std::size_t i = 6; i < 11; ++i) EXPECT_EQ(order[i].first, 0) << i;
    for (std::size_t i = 11; i < 16; ++i) EXPECT_EQ(order[i].first, 1) << i;
}

// ---- Candidate names from the layout --------------------------------------------

TEST(EventNames, KeyboardStateHoldsExactlyTheModifiersAsked) {
    auto tables = std::make_shared<NameTables>();
    tables->get_event_names(30, 0x41, 0, bit::alt_gr | bit::num_lock);
    const auto& state = tables->keyboard_state();
    EXPECT_EQ(state[0x10], 0);
    EXPECT_EQ(state[0x11], 0x80);
    EXPECT_EQ(state[0x12], 0x80);
    EXPECT_EQ(state[0x14], 0);
    EXPECT_EQ(state[0x90], 0x01);
    EXPECT_EQ(state[0x91], 0);

    tables->get_event_names(30, 0x41, 0, bit::shift | bit::caps_lock);
    EXPECT_EQ(state[0x10], 0x80);
    EXPECT_EQ(state[0x11], 0);
    EXPECT_EQ(state[0x12], 0);
    EXPECT_EQ(state[0x14], 0x01);
    EXPECT_EQ(state[0x90], 0);
    for (int vk = 0; vk < 256; ++vk) {
        const bool written = vk == 0x10 || vk == 0x11 || vk == 0x12 || vk == 0x14 || vk == 0x90 || vk == 0x91;
        if (!written) {
            EXPECT_EQ(state[static_cast<std::size_t>(vk)], 0) << vk;
        }
    }
}

TEST(EventNames, UsLayoutCandidatesInTheirOrder) {
    auto tables = std::make_shared<NameTables>();
    struct Case {
        NameKey key;
        Names names;
    };
    // Layout text first, then the layout's key name, then the mapped
    // character, then the backend's own name; a keypad key's own name first
    // unless it types another visible character, and "keypad " and that name
    // last.
    const std::vector<Case> cases{
        {{30, 0x41, 0, 0}, {"a", "A", "A", "a"}},
        {{30, 0x41, 0, bit::shift}, {"A", "A", "A", "a"}},
        {{30, 0x41, 0, bit::caps_lock}, {"A", "A", "A", "a"}},
        {{0xE01C, 0x0D, 1, 0}, {"enter", "\r", "Num Enter", "\r", "keypad enter"}},
        {{75, 0x64, 0, bit::num_lock}, {"4", "4", "Num 4", "4", "keypad 4"}},
        {{83, 0x6E, 0, bit::num_lock}, {".", "decimal", "Num Del", ".", "keypad decimal"}},
        {{75, 0x25, 0, 0}, {"left", "Num 4"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tables->get_event_names(c.key.scan_code, c.key.vk, c.key.extended, c.key.modifiers), c.names)
            << c.key.scan_code << "/" << c.key.vk << "/" << c.key.extended << "/" << int(c.key.modifiers);
}

// ---- The tables of the real layout ---------------------------------------------------

class UsLayout : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tables_ = std::make_shared<NameTables>();
        tables_->setup();
    }
    static void TearDownTestSuite() { tables_.reset(); }
    static std::vector<NamePair> pairs(const std::string& name) { return all_pairs(tables_->map_name(name)); }
    static std::shared_ptr<NameTables> tables_;
};
std::shared_ptr<NameTables> UsLayout::tables_;

TEST_F(UsLayout, Letters) {
    const auto a = pairs("a");
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.front(), (NamePair{30, {}}));
    for (const NamePair& p : a) EXPECT_EQ(p.scan_code, 30);

    // "A" is also the layout's key name of the plain key, but the key that
    // types it comes first: shift+a, then the lock-key tuples that type it;
    // the plain key follows them all.
    const auto capital = pairs("A");
    ASSERT_FALSE(capital.empty());
    EXPECT_EQ(capital.front(), (NamePair{30, {"shift"}}));
    const auto plain = std::find(capital.begin(), capital.end(), NamePair{30, {}});
    const auto caps = std::find(capital.begin(), capital.end(), NamePair{30, {"caps lock"}});
    ASSERT_NE(plain, capital.end());
    EXPECT_LT(caps, plain);
    EXPECT_THAT(capital, ::testing::Contains(NamePair{30, {"shift"}}));
    EXPECT_THAT(capital, ::testing::Contains(NamePair{30, {"caps lock"}}));
    for (const NamePair& p : capital) EXPECT_EQ(p.scan_code, 30);
}

TEST_F(UsLayout, EnterMainAndKeypad) {
    const auto enter = pairs("enter");
    ASSERT_FALSE(enter.empty());
    EXPECT_EQ(enter.front(), (NamePair{28, {}}));
    EXPECT_THAT(enter, ::testing::Contains(NamePair{0xE01C, {}}));
    for (const NamePair& p : enter) EXPECT_TRUE(p.scan_code == 28 || p.scan_code == 0xE01C) << p.scan_code;
    // Both keys are named "enter" by the events: the main key through its
    // carriage return, the keypad key through the backend's own name.
    const auto& to_name = tables_->to_name();
    const auto& main_names = to_name.at({28, 0x0D, 0, 0});
    const auto& keypad_names = to_name.at({0xE01C, 0x0D, 1, 0});
    EXPECT_EQ(keyboard::normalize_name(main_names.front()), "enter");
    EXPECT_EQ(keypad_names.front(), "enter");
    // from_name lists both keys.
    std::set<int> extended;
    const NameTables::FromName from = tables_->from_name();
    for (const NumberedNameKey& line : from.at("enter"))
        if (line.key.vk == 0x0D) extended.insert(line.key.extended);
    EXPECT_EQ(extended, (std::set<int>{0, 1}));
}

TEST_F(UsLayout, LeftCtrlAndAltGr) {
    const auto left_ctrl = pairs("left ctrl");
    ASSERT_FALSE(left_ctrl.empty());
    EXPECT_EQ(left_ctrl.front(), (NamePair{29, {}}));

    // No key of the layout is named "alt gr": only the sixteen alt gr keys.
    const auto alt_gr = pairs("alt gr");
    const std::vector<NamePair> expected{
        {541, {}},
        {541, {}},
        {541, {"shift"}},
        {541, {"shift"}},
        {541, {"alt gr"}},
        {541, {"alt gr"}},
        {541, {"num lock"}},
        {541, {"shift", "num lock"}},
        {541, {"caps lock"}},
        {541, {"shift", "caps lock"}},
        {541, {"alt gr", "num lock"}},
        {541, {"num lock"}},
        {541, {"shift", "num lock"}},
        {541, {"caps lock"}},
        {541, {"shift", "caps lock"}},
        {541, {"alt gr", "num lock"}},
    };
    // The ten lock-key pairs share one rank: extended 0 before 1 is all that
    // is fixed among them.
    ASSERT_EQ(alt_gr.size(), expected.size());
    EXPECT_EQ(std::vector(alt_gr.begin(), alt_gr.begin() + 6), std::vector(expected.begin(), expected.begin() + 6));
    EXPECT_THAT(std::vector(alt_gr.begin() + 6, alt_gr.begin() + 11),
                ::testing::UnorderedElementsAreArray(expected.begin() + 6, expected.begin() + 11));
    EXPECT_THAT(std::vector(alt_gr.begin() + 11, alt_gr.end()),
                ::testing::UnorderedElementsAreArray(expected.begin() + 11, expected.end()));
}

TEST_F(UsLayout, KeypadDigit) {
    // The main row's 4 (scan code 5) comes first: lower virtual-key code.
    const auto four = pairs("4");
    ASSERT_FALSE(four.empty());
    EXPECT_EQ(four.front(), (NamePair{5, {}}));
    EXPECT_THAT(four, ::testing::Contains(NamePair{75, {}}));
    EXPECT_THAT(four, ::testing::Contains(NamePair{75, {"num lock"}}));
    EXPECT_EQ(tables_->to_name().at({75, 0x64, 0, 0}).front(), "4");
    EXPECT_EQ(tables_->to_name().at({75, 0x25, 0, 0}).front(), "left");
}

TEST_F(UsLayout, UnmappedNameFailsAtTheFirstPair) {
    NamePairs missing = tables_->map_name("no such key");  // nothing happens yet
    try {
        missing.next();
        FAIL() << "no error";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Key name 'no such key' is not mapped to any known key.");
    }
    EXPECT_EQ(missing.next(), std::nullopt);
    EXPECT_EQ(tables_->from_name().count("no such key"), 0u);

    NamePairs quote = tables_->map_name("it's");
    EXPECT_THROW(quote.next(), ValueError);
}

TEST_F(UsLayout, ScanCodeToVirtualKey) {
    const auto& map = tables_->scan_code_to_vk();
    for (int sc = 0; sc < 256; ++sc) EXPECT_EQ(map.count(sc), 1u) << sc;
    EXPECT_EQ(map.count(541), 0u);
    EXPECT_EQ(tables_->vk_for_scan_code(30), 0x41);
    EXPECT_EQ(tables_->vk_for_scan_code(29), 0xA2);
    EXPECT_EQ(tables_->vk_for_scan_code(541), 0);
    // Before the fill every code goes out without a virtual key.
    NameTables fresh;
    EXPECT_EQ(fresh.vk_for_scan_code(30), 0);
}

TEST_F(UsLayout, FromNameListsAreOrderedDistinctAndNotEmpty) {
    for (const auto& [name, lines] : tables_->from_name()) {
        ASSERT_FALSE(lines.empty()) << name;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            EXPECT_LE(order_key(lines[i - 1]), order_key(lines[i])) << name;
            EXPECT_FALSE(lines[i - 1] == lines[i]) << name;
        }
    }
}

TEST_F(UsLayout, SecondSetupChangesNothing) {
    const auto before = tables_->from_name();
    const auto records = tables_->to_name().size();
    tables_->setup();
    EXPECT_EQ(tables_->from_name(), before);
    EXPECT_EQ(tables_->to_name().size(), records);
}

TEST_F(UsLayout, KeysWithoutScanCodeGiveTheNegatedVirtualKey) {
    int checked = 0;
    for (const auto& [name, lines] : tables_->from_name()) {
        const auto pairs_of_name = pairs(name);
        ASSERT_EQ(pairs_of_name.size(), lines.size()) << name;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const NameKey& key = lines[i].key;
            EXPECT_EQ(pairs_of_name[i].scan_code, key.scan_code != 0 ? key.scan_code : -key.vk) << name;
            EXPECT_EQ(pairs_of_name[i].modifiers, modifier_names(key.modifiers)) << name;
            if (key.scan_code == 0 && key.vk != 0) ++checked;
        }
    }
    EXPECT_GT(checked, 0) << "the layout has no key without a scan code";
}

}  // namespace
