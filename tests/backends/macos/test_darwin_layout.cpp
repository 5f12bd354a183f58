// The layout map: fixed key names, the texts read from the current keyboard
// layout, and the lookups both ways.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <set>
#include <thread>

#include "darwin_support.hpp"
#include "keyboard/errors.hpp"

namespace {

using namespace keyboard::testing::darwin;
using keyboard::NamePair;
using keyboard::ValueError;

TEST(DarwinFixedKeys, CanonicalNamesInAscendingKeyCodes) {
    const auto& keys = kb::non_layout_keys();
    ASSERT_EQ(keys.size(), 48u);
    std::set<std::string> names;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) {
            EXPECT_LT(keys[i - 1].first, keys[i].first);
        }
        names.insert(keys[i].second);
    }
    EXPECT_EQ(names.size(), keys.size()) << "two keys share a name";

    const std::pair<int, std::string> samples[] = {
        {36, "enter"},     {48, "tab"},         {51, "delete"},      {53, "esc"},   {54, "right command"}, {55, "command"},
        {57, "caps lock"}, {58, "alt"},         {61, "right option"}, {62, "right ctrl"},
        {63, "\u0192"},    {117, "forward delete"}, {126, "up"},
    };
    for (const auto& sample : samples) {
        const auto row =
            std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.first == sample.first; });
        ASSERT_NE(row, keys.end()) << sample.first;
        EXPECT_EQ(row->second, sample.second) << sample.first;
    }
}

class DarwinLayout : public StandinTest {};

TEST_F(DarwinLayout, ReadsBothTextsOfEveryKeyThroughTheLayoutServices) {
    auto table = std::make_shared<kb::LayoutTable>();
    EXPECT_EQ(table->size(), 0u);
    standin::set_keyboard_type(43);
    kb::KeyMap map(table);

    ASSERT_EQ(table->size(), 128u);
    EXPECT_EQ(table->texts_of(0), (kb::LayoutTexts{"a", "A"}));
    EXPECT_EQ(table->texts_of(18), (kb::LayoutTexts{"1", "!"}));
    EXPECT_EQ(table->texts_of(36), (kb::LayoutTexts{"\r", "\r"}));
    EXPECT_EQ(table->texts_of(10), (kb::LayoutTexts{"", ""}));  // a key that gives nothing
    EXPECT_EQ(table->texts_of(127), (kb::LayoutTexts{"", ""}));
    EXPECT_EQ(table->texts_of(128), std::nullopt);

    // Four translations per key (the display text of each column, then what
    // each column types), each asking for the keyboard type anew; the
    // stand-in refuses any other action, modifier state, options or type.
    EXPECT_EQ(standin::translations(), kTranslationsPerRead);
    EXPECT_EQ(standin::keyboard_type_queries(), kTranslationsPerRead);
    expect_clean_system();  // the source is released, its data is not
}

TEST_F(DarwinLayout, CharacterToKeyCode) {
    auto layout = us_layout();
    layout[10] = {u"\u00a7", u"\u00a7"};  // the same text with and without shift
    standin::set_current_source(layout);
    const kb::KeyMap map(std::make_shared<kb::LayoutTable>());

    const struct {
        const char* text;
        NamePair expected;
    } cases[] = {
        {"enter", {36, {}}},          // a fixed name wins over the layout's texts of the key
        {"ENTER", {36, {}}},          // fixed names are compared with the lower-cased text
        {"Page Up", {116, {}}},
        {"\u0192", {63, {}}},
        {"\u0191", {63, {}}},          // capital hooked f lower-cases to the fixed name
        {"\r", {36, {}}},             // a layout text
        {"a", {0, {}}},
        {"A", {0, {"shift"}}},        // no lower case for the layout search
        {"+", {24, {"shift"}}},       // a shifted text of a lower code beats keypad plus (69)
        {"*", {28, {"shift"}}},
        {"0", {29, {}}},              // the lowest key code wins over the keypad
        {"\u00a7", {10, {}}},          // equal texts: no modifiers
        {"\x10", {122, {}}},          // f1's text, searched in the layout
    };
    for (const auto& c : cases) EXPECT_EQ(map.character_to_vk(c.text), c.expected) << c.text;

    for (const char* text : {"\u00e5", "no such key", "KEYTYPE_PLAY", "aa"}) {
        try {
            map.character_to_vk(text);
            ADD_FAILURE() << "no error for " << text;
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Unrecognized character: ") + text);
        }
    }
}

// The stand-in's translation as the system's: a dead key goes down as
// nothing and leaves a dead-key state; space then gives the terminator, any
// other key the terminator and its own text; with dead keys suppressed, and
// for the display action, it gives its display text.
TEST_F(DarwinLayout, TheStandInTranslatesDeadKeysAsTheSystemDoes) {
    standin::set_current_source(dead_key_layout());
    kb::TISInputSourceRef source = kb::TISCopyCurrentKeyboardInputSource();
    const auto* data = static_cast<kb::CFDataRef>(kb::TISGetInputSourceProperty(source, kb::kTISPropertyUnicodeKeyLayoutData));
    std::vector<kb::UInt8> bytes(static_cast<std::size_t>(kb::CFDataGetLength(data)));
    kb::CFDataGetBytes(data, kb::CFRangeMake(0, kb::CFDataGetLength(data)), bytes.data());
    const auto* layout = reinterpret_cast<const kb::UCKeyboardLayout*>(bytes.data());
    kb::UInt32 state = 0;
    const auto translate = [&](int code, kb::UInt16 action, kb::UInt32 modifiers, kb::OptionBits options) {
        std::array<kb::UniChar, 4> units{};
        kb::UniCharCount length = 0;
        kb::UCKeyTranslate(layout, static_cast<kb::UInt16>(code), action, modifiers, kb::LMGetKbdType(), options,
                           &state, 4, &length, units.data());
        return std::u16string(units.begin(), units.begin() + static_cast<std::ptrdiff_t>(length));
    };
    constexpr kb::OptionBits suppressed = 1, dead_keys_on = 0;
    EXPECT_EQ(translate(10, kb::kUCKeyActionDisplay, 0, suppressed), u"^");
    EXPECT_EQ(translate(10, kb::kUCKeyActionDown, 0, suppressed), u"^");
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(translate(10, kb::kUCKeyActionDown, 0, dead_keys_on), u"");
    EXPECT_NE(state, 0u);
    EXPECT_EQ(translate(49, kb::kUCKeyActionDown, 0, dead_keys_on), u"^");
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(translate(10, kb::kUCKeyActionDown, 0, dead_keys_on), u"");
    EXPECT_EQ(translate(11, kb::kUCKeyActionDown, 0, dead_keys_on), u"^b");
    EXPECT_EQ(translate(39, kb::kUCKeyActionDown, 2, dead_keys_on), u"");  // shift: the dead diaeresis
    EXPECT_EQ(translate(49, kb::kUCKeyActionDown, 0, dead_keys_on), u"\"");
    EXPECT_EQ(translate(10, kb::kUCKeyActionDown, 2, dead_keys_on), u"\u00B0") << "its shifted column is no dead key";
    EXPECT_EQ(state, 0u);
    kb::CFRelease(source);
    expect_clean_system();
}

// The layout is read with dead keys suppressed: a dead key has the character
// it stands for, and is named by it; what the key types is kept with it, and
// a key that types a character is found for it before a dead key.
TEST_F(DarwinLayout, DeadKeysStandForTheirCharacterAndAreFoundAfterKeysThatTypeIt) {
    standin::set_current_source(dead_key_layout());
    auto table = std::make_shared<kb::LayoutTable>();
    kb::KeyMap map(table);
    using keyboard::PairTypes;
    EXPECT_EQ(table->texts_of(10), (kb::LayoutTexts{"^", "\u00B0", PairTypes::dead_key, PairTypes::character}));
    EXPECT_EQ(table->texts_of(24), (kb::LayoutTexts{"\u00B4", "`", PairTypes::dead_key, PairTypes::dead_key}));
    EXPECT_EQ(table->texts_of(39), (kb::LayoutTexts{"'", "\u00A8", PairTypes::character, PairTypes::other}));
    EXPECT_EQ(table->texts_of(0), (kb::LayoutTexts{"a", "A"}));
    EXPECT_EQ(map.vk_to_character(10), "^");
    EXPECT_EQ(map.vk_to_character(24, {"shift"}), "`");

    const struct {
        const char* character;
        keyboard::NamePair pair;
    } cases[] = {
        {"^", {22, {"shift"}, PairTypes::character}},  // shift+6 types it; the dead key 10 is lower
        {"~", {42, {}, PairTypes::character}},         // the direct key 42 over the dead key 50
        {"\u00B4", {24, {}, PairTypes::dead_key}},
        {"`", {24, {"shift"}, PairTypes::dead_key}},
        {"\u00A8", {39, {"shift"}, PairTypes::other}},
        {"\u00B0", {10, {"shift"}, PairTypes::character}},
    };
    for (const auto& c : cases) EXPECT_EQ(map.character_to_vk(c.character), c.pair) << c.character;
    expect_clean_system();
}

TEST_F(DarwinLayout, KeyCodeToCharacter) {
    const kb::KeyMap map(std::make_shared<kb::LayoutTable>());
    const struct {
        int vk;
        std::vector<std::string> modifiers;
        const char* expected;
    } cases[] = {
        {36, {"shift"}, "enter"},  // fixed names whatever the modifiers
        {63, {}, "\u0192"},
        {0, {}, "a"},
        {0, {"shift"}, "A"},
        {0, {"alt", "ctrl"}, "a"},  // other modifiers are ignored
        {18, {"alt", "shift"}, "!"},
        {83, {}, "1"},
        {10, {"shift"}, ""},  // a key that gives nothing
    };
    for (const auto& c : cases) EXPECT_EQ(map.vk_to_character(c.vk, c.modifiers), c.expected) << c.vk;

    for (int vk : {128, -1, 1000}) {
        try {
            map.vk_to_character(vk);
            ADD_FAILURE() << "no error for " << vk;
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid scan code: " + std::to_string(vk));
        }
    }
}

TEST_F(DarwinLayout, ANewMapRefreshesTheTableEveryMapReads) {
    auto table = std::make_shared<kb::LayoutTable>();
    const kb::KeyMap first(table);
    EXPECT_EQ(first.vk_to_character(6), "z");

    auto german = us_layout();
    german[6] = {u"y", u"Y"};
    german[16] = {u"z", u"Z"};
    standin::set_current_source(german);
    EXPECT_EQ(first.vk_to_character(6), "z") << "read only when a map is made";

    const kb::KeyMap second(table);
    EXPECT_EQ(first.vk_to_character(6), "y");
    EXPECT_EQ(first.character_to_vk("z"), (NamePair{16, {}}));
    EXPECT_EQ(table->size(), 128u);
    expect_clean_system();
}

TEST_F(DarwinLayout, SourceWithoutKeyLayoutFallsBackToTheAsciiCapableSource) {
    standin::set_current_source(std::nullopt);
    auto ascii = us_layout();
    ascii[0] = {u"q", u"Q"};
    standin::set_ascii_capable_source(ascii);
    const kb::KeyMap map(std::make_shared<kb::LayoutTable>());
    EXPECT_EQ(map.vk_to_character(0), "q");
    expect_clean_system();  // both sources released

    standin::remove_current_source();
    const kb::KeyMap without_current(std::make_shared<kb::LayoutTable>());
    EXPECT_EQ(without_current.vk_to_character(0), "q");
    expect_clean_system();
}

TEST_F(DarwinLayout, NoLayoutDataAnywhereFailsTheConstruction) {
    auto table = std::make_shared<kb::LayoutTable>();
    for (bool ascii_source : {false, true}) {
        standin::set_current_source(std::nullopt);
        if (ascii_source) standin::set_ascii_capable_source(std::nullopt);
        else standin::remove_ascii_capable_source();
        EXPECT_THROW(kb::KeyMap{table}, keyboard::OSError);
        EXPECT_EQ(table->size(), 0u);
        expect_clean_system();
    }
}

TEST_F(DarwinLayout, UnitsAreKeptOneCharacterEachAndAtMostFour) {
    auto layout = us_layout();
    layout[10] = {u"\U0001F600", u"abcdef"};  // a surrogate pair; six units
    layout[11] = {u"\u00e9", u"\u00c9"};
    standin::set_current_source(layout);
    const kb::KeyMap map(std::make_shared<kb::LayoutTable>());

    // Each surrogate unit stays a character of its own: not the UTF-8 of U+1F600.
    EXPECT_EQ(map.vk_to_character(10), "\xED\xA0\xBD\xED\xB8\x80");
    EXPECT_THROW(map.character_to_vk("\U0001F600"), ValueError);
    EXPECT_EQ(map.vk_to_character(10, {"shift"}), "abcd");
    EXPECT_EQ(map.vk_to_character(11, {"shift"}), "\u00c9");
    EXPECT_EQ(map.character_to_vk("\u00c9"), (NamePair{11, {"shift"}}));
}

// The text input source services work only on the main thread. A map made
// on another thread has the main thread read the layout while it runs its
// run loop.
TEST_F(DarwinLayout, AMapMadeOnAnotherThreadHasTheMainThreadReadTheLayout) {
    auto table = std::make_shared<kb::LayoutTable>();
    std::atomic<bool> made{false};
    std::thread other([&] {
        const kb::KeyMap map(table);
        made = true;
    });
    while (!made) kb::CFRunLoopRunInMode(kb::kCFRunLoopDefaultMode, 1.0, true);
    other.join();
    EXPECT_EQ(table->texts_of(0), (kb::LayoutTexts{"a", "A"}));
    EXPECT_EQ(standin::translations(), kTranslationsPerRead);
    expect_clean_system();  // no service was called off the main thread
}

// A main thread that does not run its run loop never gets to the read: the
// other thread gives up with an error rather than wait for good.
TEST_F(DarwinLayout, AMainThreadThatNeverGetsToTheReadIsAnError) {
    std::exception_ptr error;
    std::thread other([&] {
        try {
            kb::read_current_layout(std::chrono::milliseconds(50));
        } catch (...) {
            error = std::current_exception();
        }
    });
    other.join();  // the main thread is blocked meanwhile
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const keyboard::OSError& e) {
        EXPECT_NE(std::string(e.what()).find("main thread"), std::string::npos) << e.what();
    }
    // The read is still queued; when the main thread gets to it, it ends cleanly.
    kb::CFRunLoopRunInMode(kb::kCFRunLoopDefaultMode, 5.0, true);
    EXPECT_EQ(standin::translations(), kTranslationsPerRead);
    expect_clean_system();
}

}  // namespace
