// The name-table fill on a layout other than US: a German layout with dead
// keys and alt gr characters, answered from that layout's own key table
// (headless Wine applies only its US layout, whatever layout is loaded), and
// the rule that the fill asks each distinct question of the layout once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "keyboard/canonical_names.hpp"
#include "backends/windows/backend.hpp"

namespace {

using keyboard::NamePair;
using namespace keyboard::detail::win;
namespace bit = modifier_bit;

// A key of the layout: its scan code and virtual key, the characters it types
// alone, with shift and with alt gr (a leading '*' marks a dead key), and the
// name the layout gives it.
struct LayoutKey {
    int scan_code;
    int vk;
    std::wstring plain, shifted, alt_gr;
    std::wstring name;
};

// The German layout's answers for the keys that tell it from the US layout,
// and the modifier keys. Every other question has no answer.
const std::vector<LayoutKey>& german_keys() {
    static const std::vector<LayoutKey> keys{
        {0x29, 0xDC, L"*^", L"\u00B0", L"", L"ZIRKUMFLEX"},
        {0x0D, 0xDD, L"*\u00B4", L"*`", L"", L"AKUT"},
        {0x03, '2', L"2", L"\"", L"\u00B2", L"2"},
        {0x08, '7', L"7", L"/", L"{", L"7"},
        {0x0C, 0xDB, L"\u00DF", L"?", L"\\", L"\u00DF"},
        {0x10, 'Q', L"q", L"Q", L"@", L"Q"},
        {0x12, 'E', L"e", L"E", L"\u20AC", L"E"},
        {0x15, 'Z', L"z", L"Z", L"", L"Z"},
        {0x1A, 0xBA, L"\u00FC", L"\u00DC", L"", L"\u00DC"},
        {0x1B, 0xBB, L"+", L"*", L"~", L"+"},
        {0x2C, 'Y', L"y", L"Y", L"", L"Y"},
        {0x56, 0xE2, L"<", L">", L"|", L"<"},
        {0x1D, 0xA2, L"", L"", L"", L"STRG"},
        {0xE01D, 0xA3, L"", L"", L"", L"STRG-RECHTS"},
        {0x2A, 0xA0, L"", L"", L"", L"UMSCHALT"},
        {0x38, 0xA4, L"", L"", L"", L"ALT"},
        {0xE038, 0xA5, L"", L"", L"", L"ALT GR"},
    };
    return keys;
}

// Answers from a table of keys, counting how often each question is asked.
class RecordedLayout final : public Layout {
public:
    explicit RecordedLayout(const std::vector<LayoutKey>& keys) : keys_(keys) {}

    int vk_of_scan_code(int code) override {
        ++asked_[{"vk", code, 0}];
        for (const LayoutKey& k : keys_)
            if (k.scan_code == code) return k.vk;
        return 0;
    }
    int scan_code_of_vk(int vk) override {
        ++asked_[{"scan", vk, 0}];
        for (const LayoutKey& k : keys_)
            if (k.vk == vk) return k.scan_code;
        return 0;
    }
    std::pair<int, std::wstring> to_unicode(int vk, int scan, const std::array<BYTE, 256>& state) override {
        const int modifiers = (state[0x10] ? 1 : 0) | (state[0x11] && state[0x12] ? 2 : 0);
        const int locks = (state[0x14] ? 1 : 0) | (state[0x90] ? 2 : 0) | (state[0x91] ? 4 : 0);
        ++asked_[{"unicode", vk * 0x100 + scan, modifiers * 8 + locks}];
        for (const LayoutKey& k : keys_) {
            if (k.vk != vk || (k.scan_code & 0xFF) != scan) continue;
            const std::wstring& text = modifiers == 2 ? k.alt_gr : modifiers == 1 ? k.shifted : k.plain;
            if (text.empty()) return {0, L""};
            if (text[0] == L'*') return {-1, text.substr(1)};
            return {static_cast<int>(text.size()), text};
        }
        return {0, L""};
    }
    std::wstring key_name(MessageForm key) override {
        ++asked_[{"name", key.scan, key.extended}];
        for (const LayoutKey& k : keys_)
            if (message_form(k.scan_code, k.vk) == key) return k.name;
        return L"";
    }
    unsigned vk_to_char(int vk) override {
        ++asked_[{"char", vk, 0}];
        for (const LayoutKey& k : keys_) {
            if (k.vk != vk || k.plain.empty()) continue;
            // A dead key's character carries the dead-key bit.
            if (k.plain[0] == L'*') return 0x80000000u | k.plain[1];
            return static_cast<unsigned>(std::towupper(k.plain[0]));
        }
        return 0;
    }

    std::map<std::tuple<std::string, int, int>, int> asked_;

private:
    std::vector<LayoutKey> keys_;
};

std::vector<NamePair> pairs_of(NameTables& tables, const std::string& name) {
    std::vector<NamePair> out;
    auto pairs = tables.map_name(name);
    while (auto pair = pairs.next()) out.push_back(*pair);
    return out;
}

TEST(GermanLayout, CharactersNameTheirKeysWithDeadKeysAndAltGr) {
    auto layout = std::make_shared<RecordedLayout>(german_keys());
    auto tables = std::make_shared<NameTables>(layout);
    tables->setup();
    struct Case {
        std::string name;
        NamePair first;
    };
    const std::vector<Case> cases{
        {"@", {0x10, {"alt gr"}}},
        {"\u20AC", {0x12, {"alt gr"}}},
        {"{", {0x08, {"alt gr"}}},
        {"\\", {0x0C, {"alt gr"}}},
        {"|", {0x56, {"alt gr"}}},
        {"~", {0x1B, {"alt gr"}}},
        {"\u00B2", {0x03, {"alt gr"}}},
        {"^", {0x29, {}}},          // a dead key
        {"\u00B4", {0x0D, {}}},     // a dead key
        {"`", {0x0D, {"shift"}}},   // a dead key with shift
        {"\u00B0", {0x29, {"shift"}}},
        {"\u00FC", {0x1A, {}}},
        {"\u00DC", {0x1A, {"shift"}}},  // the key that types it before the key named so
        {"\u00DF", {0x0C, {}}},
        {"?", {0x0C, {"shift"}}},
        {"\"", {0x03, {"shift"}}},
        {"z", {0x15, {}}},
        {"y", {0x2C, {}}},
        {"q", {0x10, {}}},
        {"alt gr", {0xE038, {}}},   // the layout's own alt gr key first
        {"right ctrl", {0xE01D, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pairs = pairs_of(*tables, keyboard::normalize_name(c.name));
        ASSERT_FALSE(pairs.empty());
        EXPECT_EQ(pairs.front(), c.first) << std::hex << pairs.front().scan_code;
    }
    // Alt gr's own name keys follow the layout's key.
    EXPECT_THAT(pairs_of(*tables, "alt gr"), ::testing::Contains(NamePair{ALT_GR_SCAN_CODE, {}}));
    // An event of a dead key is named by its character.
    EXPECT_EQ(tables->event_name({0x29, 0xDC, 0, 0}), "^");
    EXPECT_EQ(tables->event_name({0x10, 'Q', 0, bit::alt_gr}), "@");
}

TEST(GermanLayout, TheFillAsksEachDistinctQuestionOnce) {
    auto layout = std::make_shared<RecordedLayout>(german_keys());
    auto tables = std::make_shared<NameTables>(layout);
    tables->setup();
    ASSERT_FALSE(layout->asked_.empty());
    int asked = 0;
    for (const auto& [question, times] : layout->asked_) {
        EXPECT_EQ(times, 1) << std::get<0>(question) << " " << std::hex << std::get<1>(question) << " "
                            << std::get<2>(question);
        asked += times;
    }
    // Every scan code plain and prefixed, pause, every virtual key.
    EXPECT_EQ(layout->asked_.count({"vk", PAUSE_SCAN_CODE, 0}), 1u);
    EXPECT_GT(asked, 2 * 256 + 1 + 256);
}

}  // namespace
