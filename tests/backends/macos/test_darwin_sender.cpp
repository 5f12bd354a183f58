// The key sender: flags from the record of held modifiers, media keys,
// Unicode typing, name lookups through the backend, and init.
#include <gtest/gtest.h>

#include <thread>

#include "darwin_support.hpp"
#include "keyboard/errors.hpp"

namespace {

using namespace keyboard::testing::darwin;
using keyboard::NamePair;
using Posted = standin::Posted;

struct KeyPost {
    int key_code;
    bool key_down;
    kb::CGEventFlags flags;
    friend bool operator==(const KeyPost&, const KeyPost&) = default;
    friend std::ostream& operator<<(std::ostream& out, const KeyPost& p) {
        return out << p.key_code << (p.key_down ? " down" : " up") << " flags 0x" << std::hex << p.flags << std::dec;
    }
};

// The keyboard events posted so far, after checking what every one of them shares.
std::vector<KeyPost> keyboard_posts() {
    std::vector<KeyPost> out;
    for (const Posted& p : standin::posted()) {
        EXPECT_EQ(p.kind, Posted::Kind::keyboard);
        EXPECT_EQ(p.location, kb::kCGHIDEventTap);
        EXPECT_TRUE(p.flags_set) << "the flag word replaces the event's flags, also when it is 0";
        EXPECT_EQ(p.source_state, std::nullopt);
        EXPECT_EQ(p.user_data, kb::own_injection_mark()) << "marked as this process's own";
        out.push_back({p.key_code, p.key_down, p.flags});
    }
    return out;
}

class DarwinSender : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        *pauses.count = 0;
        backend = std::make_unique<kb::DarwinKeyboard>(
            kb::DarwinKeyboard::Options{std::make_shared<kb::LayoutTable>(), pauses.pause()});
    }
    CountingPause pauses;
    std::unique_ptr<kb::DarwinKeyboard> backend;
};

// Every modifier key, pressed and released around a letter: its press and
// every key while it is held carry its entry's flag and its own side bit, as
// the system's flags do for the user's keys; its release and the keys after
// it carry neither.
TEST_F(DarwinSender, EveryModifierKeyGivesItsFlagsFromItsPressToItsRelease) {
    const struct {
        const char* key;
        int code;
        kb::CGEventFlags flags;
    } keys[] = {
        {"left shift", 56, kShift | kLShift},   {"right shift", 60, kShift | kRShift},
        {"left ctrl", 59, kCtrl | kLCtrl},      {"right ctrl", 62, kCtrl | kRCtrl},
        {"left alt", 58, kAlt | kLAlt},         {"right alt", 61, kAlt | kRAlt},
        {"left command", 55, kCmd | kLCmd},     {"right command", 54, kCmd | kRCmd},
        {"caps lock", 57, kCaps},               {"function", 63, kb::kCGEventFlagMaskSecondaryFn},
    };
    for (const auto& k : keys) {
        SetUp();  // a fresh controller for each key
        backend->press(k.code);
        backend->press(0);
        backend->release(0);
        backend->release(k.code);
        backend->press(0);
        const std::vector<KeyPost> expected{
            {k.code, true, k.flags}, {0, true, k.flags}, {0, false, k.flags}, {k.code, false, 0}, {0, true, 0}};
        EXPECT_EQ(keyboard_posts(), expected) << k.key;
        // The system hands a modifier key's events on as flags-changed events.
        const auto posted = standin::posted();
        EXPECT_EQ(posted[0].type, kb::kCGEventFlagsChanged) << k.key;
        EXPECT_EQ(posted[1].type, kb::kCGEventKeyDown) << k.key;
        EXPECT_EQ(*pauses.count, 5) << k.key << ": one pause per key";
        expect_clean_system();
    }
}

TEST_F(DarwinSender, FlagsComeFromEveryModifierKeyHeldThroughTheBackend) {
    enum Step { press, release };
    const struct {
        const char* what;
        std::vector<std::pair<Step, int>> steps;
        std::vector<KeyPost> expected;
    } cases[] = {
        {"both shift keys: releasing one leaves the other held",
         {{press, 60}, {press, 56}, {release, 56}, {press, 0}, {release, 60}, {press, 0}},
         {{60, true, kShift | kRShift},
          {56, true, kShift | kLShift | kRShift},
          {56, false, kShift | kRShift},
          {0, true, kShift | kRShift},
          {60, false, 0},
          {0, true, 0}}},
        {"shift and command together",
         {{press, 56}, {press, 55}, {press, 0}},
         {{56, true, kShift | kLShift}, {55, true, kShift | kLShift | kCmd | kLCmd},
          {0, true, kShift | kLShift | kCmd | kLCmd}}},
        {"right option and right control",
         {{press, 61}, {press, 62}, {press, 0}},
         {{61, true, kAlt | kRAlt}, {62, true, kAlt | kRAlt | kCtrl | kRCtrl},
          {0, true, kAlt | kRAlt | kCtrl | kRCtrl}}},
        {"releasing an ordinary key changes nothing",
         {{press, 58}, {release, 1}, {press, 1}},
         {{58, true, kAlt | kLAlt}, {1, false, kAlt | kLAlt}, {1, true, kAlt | kLAlt}}},
        {"releasing a modifier that is not held",
         {{release, 59}, {press, 1}},
         {{59, false, 0}, {1, true, 0}}},
    };
    for (const auto& c : cases) {
        SetUp();  // a fresh controller for each case
        for (const auto& [step, code] : c.steps) step == press ? backend->press(code) : backend->release(code);
        EXPECT_EQ(keyboard_posts(), c.expected) << c.what;
        EXPECT_EQ(*pauses.count, static_cast<int>(c.steps.size())) << c.what << ": one pause per key";
        expect_clean_system();
    }
}

TEST_F(DarwinSender, TheRecordHoldsFiveEntriesEachHeldWhileEitherSideIs) {
    using Held = kb::HeldModifiers;
    EXPECT_EQ(backend->key_controller().current_modifiers(), Held{});
    backend->press(56);
    backend->press(57);
    backend->press(58);
    backend->press(59);
    backend->press(55);
    EXPECT_EQ(backend->key_controller().current_modifiers(), (Held{true, true, true, true, true}));
    backend->release(60);  // right shift was not held
    backend->release(58);
    EXPECT_EQ(backend->key_controller().current_modifiers(), (Held{true, true, false, true, true}));
    backend->press(54);
    backend->release(55);
    backend->release(56);
    EXPECT_EQ(backend->key_controller().current_modifiers(), (Held{false, true, false, true, true}));
}

TEST_F(DarwinSender, MediaKeysPostSystemDefinedEventsWithoutPauseOrRecord) {
    backend->press(56);
    standin::clear_posted();
    *pauses.count = 0;

    const struct {
        int code;
        bool down;
        long long data1;
        unsigned long flags;
    } cases[] = {
        {144, true, (16 << 16) | 0xa00, 0xa00},  // KEYTYPE_PLAY
        {144, false, (16 << 16) | 0xb00, 0xb00},
        {128, true, 0xa00, 0xa00},               // KEYTYPE_SOUND_UP
        {151, false, (23 << 16) | 0xb00, 0xb00},
        {152, true, (24 << 16) | 0xa00, 0xa00},  // no media key of that type: posted unchecked
    };
    for (const auto& c : cases) {
        c.down ? backend->press(c.code) : backend->release(c.code);
        const auto posted = standin::posted();
        ASSERT_EQ(posted.size(), 1u) << c.code;
        const Posted& p = posted.front();
        EXPECT_EQ(p.kind, Posted::Kind::system_defined);
        EXPECT_EQ(p.location, kb::kCGHIDEventTap);
        kb::SystemDefinedEvent expected;
        expected.type = 14;
        expected.modifier_flags = c.flags;
        expected.subtype = 8;
        expected.data1 = c.data1;
        expected.data2 = -1;
        expected.user_data = kb::own_injection_mark();
        EXPECT_EQ(p.system, expected) << c.code;
        standin::clear_posted();
    }
    EXPECT_EQ(*pauses.count, 0);
    EXPECT_EQ(backend->key_controller().current_modifiers(), (kb::HeldModifiers{true}));
}

TEST_F(DarwinSender, ScanCodeNames) {
    const kb::KeyController& controller = backend->key_controller();
    EXPECT_EQ(controller.map_scan_code(128), "KEYTYPE_SOUND_UP");
    EXPECT_EQ(controller.map_scan_code(144), "KEYTYPE_PLAY");
    EXPECT_EQ(controller.map_scan_code(151), "KEYTYPE_ILLUMINATION_TOGGLE");
    EXPECT_EQ(controller.map_scan_code(152), std::nullopt);
    EXPECT_EQ(controller.map_scan_code(0), "a");  // unshifted text
    EXPECT_EQ(controller.map_scan_code(36), "enter");
    EXPECT_THROW(controller.map_scan_code(-1), keyboard::ValueError);
    EXPECT_EQ(backend->name_from_scancode(56), "shift");
}

// Asks a name's pairs the way the library does: one at a time, until none.
std::vector<NamePair> pairs_of(keyboard::NamePairs pairs) {
    std::vector<NamePair> out;
    while (auto pair = pairs.next()) out.push_back(*pair);
    return out;
}

TEST_F(DarwinSender, MapNameYieldsOnePairWhenFirstAsked) {
    const struct {
        const char* name;
        NamePair pair;
    } cases[] = {
        {"KEYTYPE_PLAY", {144, {}}}, {"KEYTYPE_SOUND_UP", {128, {}}}, {"a", {0, {}}},
        {"A", {0, {"shift"}}},       {"enter", {36, {}}},
    };
    for (const auto& c : cases) EXPECT_EQ(pairs_of(backend->map_name(c.name)), std::vector{c.pair}) << c.name;

    // Modifier names, as the library asks for them: a name of one side gives
    // that key, a name without a side both keys, the left one first.
    const struct {
        const char* name;
        std::vector<int> codes;
    } modifiers[] = {
        {"shift", {56, 60}},       {"left shift", {56}},     {"right shift", {60}},
        {"ctrl", {59, 62}},        {"left ctrl", {59}},      {"right ctrl", {62}},
        {"alt", {58, 61}},         {"left alt", {58}},       {"right alt", {61}},
        {"left option", {58}},     {"right option", {61}},
        {"command", {55, 54}},     {"left command", {55}},   {"right command", {54}},
        {"windows", {55, 54}},     {"left windows", {55}},   {"right windows", {54}},
    };
    for (const auto& m : modifiers) {
        std::vector<NamePair> expected;
        for (int code : m.codes) expected.push_back({code, {}});
        EXPECT_EQ(pairs_of(backend->map_name(m.name)), expected) << m.name;
    }

    // The normalised form of a media key name is no media key name.
    for (const char* name : {"keytype play", "no such key"}) {
        keyboard::NamePairs pairs = backend->map_name(name);  // no error yet
        try {
            pairs.next();
            ADD_FAILURE() << "no error for " << name;
        } catch (const keyboard::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Unrecognized character: ") + name);
        }
        EXPECT_EQ(pairs.next(), std::nullopt) << "the failed lookup ends the pairs";
    }
}

TEST_F(DarwinSender, LookupsWaitForTheFirstPairAndSeeTheLayoutOfThatMoment) {
    keyboard::NamePairs pairs = backend->map_name("y");
    auto german = us_layout();
    german[6] = {u"y", u"Y"};
    standin::set_current_source(german);
    backend->init();
    EXPECT_EQ(pairs.next(), (NamePair{6, {}}));
}

TEST_F(DarwinSender, TypeUnicodePostsTheTextAsUtf16OnADownAndAnUpEvent) {
    backend->press(56);  // recorded modifiers do not go with typed text
    standin::clear_posted();
    *pauses.count = 0;

    const struct {
        char32_t character;
        std::u16string units;
    } cases[] = {
        {U'\u00e9', u"\u00e9"},
        {U'a', u"a"},
        {U'\U0001F600', u"\U0001F600"},  // two code units
        {U'\U0010FFFF', u"\U0010FFFF"},
    };
    for (const auto& c : cases) {
        backend->type_unicode(c.character);
        const auto posted = standin::posted();
        ASSERT_EQ(posted.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            const Posted& p = posted[i];
            EXPECT_EQ(p.kind, Posted::Kind::keyboard);
            EXPECT_EQ(p.location, kb::kCGSessionEventTap);
            EXPECT_EQ(p.key_down, i == 0);
            EXPECT_EQ(p.key_code, 0);
            EXPECT_EQ(p.source_state, kb::kCGEventSourceStateHIDSystemState);
            EXPECT_FALSE(p.flags_set);
            EXPECT_EQ(p.unicode, c.units);
            EXPECT_EQ(p.unicode_length, c.units.size());
            EXPECT_EQ(p.user_data, kb::own_injection_mark());
        }
        standin::clear_posted();
    }
    EXPECT_EQ(*pauses.count, 0);
    EXPECT_EQ(backend->key_controller().current_modifiers(), (kb::HeldModifiers{true}));
    expect_clean_system();  // events and the event source released
}

TEST_F(DarwinSender, RefusedEventsPostNothing) {
    standin::refuse_events(true);
    backend->press(56);
    backend->press(0);
    backend->release(0);
    backend->type_unicode(U'x');
    EXPECT_TRUE(standin::posted().empty());
    EXPECT_EQ(backend->key_controller().current_modifiers(), (kb::HeldModifiers{true}));
    expect_clean_system();
}

TEST_F(DarwinSender, InitReadsTheLayoutAgainAndKeepsTheRecord) {
    const int after_load = standin::translations();
    EXPECT_EQ(after_load, kTranslationsPerRead);
    backend->press(58);
    backend->init();
    backend->init();
    EXPECT_EQ(standin::translations(), 3 * kTranslationsPerRead);
    EXPECT_EQ(backend->key_controller().current_modifiers(), (kb::HeldModifiers{false, false, true}));
    standin::set_effective_user_id(501);
    EXPECT_NO_THROW(backend->init()) << "only listening needs root";
}

// Each thread presses and releases its own modifier and an ordinary key.
// The record is updated atomically, so no change is lost: a modifier's own
// press always carries its own flag and its release never does.
TEST_F(DarwinSender, ConcurrentSendersKeepTheRecordConsistent) {
    const struct {
        int code;
        kb::CGEventFlags flag;
    } modifiers[] = {{55, kCmd}, {56, kShift}, {57, kCaps}, {58, kAlt}, {59, kCtrl}};
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    for (const auto& m : modifiers) {
        threads.emplace_back([&, code = m.code] {
            for (int i = 0; i < kRounds; ++i) {
                backend->press(code);
                backend->press(1);
                backend->release(1);
                backend->release(code);
            }
        });
    }
    for (auto& t : threads) t.join();

    EXPECT_EQ(backend->key_controller().current_modifiers(), kb::HeldModifiers{});
    const auto posts = standin::posted();
    EXPECT_EQ(posts.size(), std::size(modifiers) * kRounds * 4);
    for (const Posted& p : posts)
        for (const auto& m : modifiers)
            if (p.key_code == m.code) {
                EXPECT_EQ(p.flags & m.flag, p.key_down ? m.flag : 0u) << p.key_code;
            }
    backend->press(1);
    EXPECT_EQ(standin::posted().back().flags, 0u);
}

}  // namespace
