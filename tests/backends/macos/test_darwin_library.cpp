// The keyboard library on the macOS backend: the listener starts the tap,
// hooks see the tap's events, keys are sent through the layout's names, and
// no key can be withheld. The library is loaded once for the whole suite, and
// its listening thread serves the stand-in's tap for the rest of the process.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <tuple>

#include "darwin_support.hpp"
#include "keyboard/keyboard.hpp"
#include "core/library.hpp"
#include "scripted_backend.hpp"

namespace {

using namespace keyboard::testing::darwin;
using keyboard::KeyboardEvent;
using Fed = standin::Fed;

class DarwinLibrary : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        standin::reset();
        standin::set_current_source(us_layout());
        backend = std::make_shared<kb::DarwinKeyboard>(kb::DarwinKeyboard::Options{table, [] {}});
        keyboard::detail::load_with_backend(backend);
        // Returns false: the hooks that tests add (word listeners) see every event after it.
        keyboard::hook([](const KeyboardEvent& event) {
            std::lock_guard lock(mutex);
            seen.push_back(event);
            return false;
        });
        ASSERT_TRUE(standin::wait_until_listening());
    }
    void SetUp() override {
        ASSERT_TRUE(standin::wait_until_delivered());
        keyboard::testing::drain();
        std::lock_guard lock(mutex);
        seen.clear();
        standin::clear_posted();
    }
    static std::vector<KeyboardEvent> hooked() {
        keyboard::testing::drain();
        std::lock_guard lock(mutex);
        return seen;
    }

    static inline std::shared_ptr<kb::LayoutTable> table = std::make_shared<kb::LayoutTable>();
    static inline std::shared_ptr<kb::DarwinKeyboard> backend;
    static inline std::mutex mutex;
    static inline std::vector<KeyboardEvent> seen;
};

TEST_F(DarwinLibrary, StartingTheListenerReadsTheLayoutAgainAndServesTheTap) {
    EXPECT_EQ(standin::translations(), 2 * kTranslationsPerRead) << "once when the backend was made, once by init";
    ASSERT_EQ(standin::taps().size(), 1u);
    EXPECT_TRUE(standin::taps()[0].enabled);
}

TEST_F(DarwinLibrary, HooksSeeTheTapsEventsAndPressedKeysAreTracked) {
    EXPECT_EQ(standin::feed(kb::kCGEventKeyDown, 0), Fed::passed);
    EXPECT_TRUE(keyboard::is_pressed("a"));
    EXPECT_EQ(standin::feed(kb::kCGEventFlagsChanged, 56, kShift | kLShift), Fed::passed);
    EXPECT_TRUE(keyboard::is_pressed(56));
    EXPECT_TRUE(keyboard::is_pressed("shift")) << "either shift key is shift";
    EXPECT_EQ(standin::feed(kb::kCGEventFlagsChanged, 56, 0), Fed::passed);
    EXPECT_FALSE(keyboard::is_pressed("shift"));
    EXPECT_EQ(standin::feed(kb::kCGEventKeyUp, 0), Fed::passed);
    EXPECT_FALSE(keyboard::is_pressed("a"));

    const auto events = hooked();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], KeyboardEvent(keyboard::KEY_DOWN, 0, "a"));
    EXPECT_EQ(events[1], KeyboardEvent(keyboard::KEY_DOWN, 56, "shift"));
    EXPECT_EQ(events[2], KeyboardEvent(keyboard::KEY_UP, 56, "shift"));
    EXPECT_EQ(events[3], KeyboardEvent(keyboard::KEY_UP, 0, "a"));
}

TEST_F(DarwinLibrary, ABlockingHookCannotWithholdAKey) {
    std::atomic<int> blocked{0};
    auto remove = keyboard::hook_key("b", [&](const KeyboardEvent&) { return ++blocked, false; }, true);
    EXPECT_EQ(standin::feed(kb::kCGEventKeyDown, 11), Fed::passed);
    EXPECT_EQ(standin::feed(kb::kCGEventKeyUp, 11), Fed::passed);
    remove();
    EXPECT_EQ(blocked.load(), 2);
}

// The modifiers as a Mac user names them, with the key codes of both sides
// and the flags the system sets while each key is held.
struct Modifier {
    const char* name;
    std::vector<const char*> aliases;  // other names of the same modifier
    const char* left_name;
    const char* right_name;
    int left, right;
    kb::CGEventFlags flag, left_side, right_side;
};

const Modifier kModifiers[] = {
    {"shift", {}, "left shift", "right shift", 56, 60, kShift, kLShift, kRShift},
    {"ctrl", {"control"}, "left ctrl", "right ctrl", 59, 62, kCtrl, kLCtrl, kRCtrl},
    {"alt", {"option"}, "left alt", "right option", 58, 61, kAlt, kLAlt, kRAlt},
    {"command", {"cmd", "windows", "win"}, "left command", "right command", 55, 54, kCmd, kLCmd, kRCmd},
};

TEST_F(DarwinLibrary, EveryModifierNameGivesTheKeysOfItsSides) {
    for (const Modifier& m : kModifiers) {
        std::vector<const char*> names = m.aliases;
        names.push_back(m.name);
        for (const char* name : names) {
            EXPECT_EQ(keyboard::key_to_scan_codes(name), (keyboard::ScanCodes{m.left, m.right})) << name;
            EXPECT_TRUE(keyboard::is_modifier(m.left)) << name;
            EXPECT_TRUE(keyboard::is_modifier(m.right)) << name;
        }
        EXPECT_EQ(keyboard::key_to_scan_codes(m.left_name), keyboard::ScanCodes{m.left}) << m.left_name;
        EXPECT_EQ(keyboard::key_to_scan_codes(m.right_name), keyboard::ScanCodes{m.right}) << m.right_name;
        EXPECT_EQ(keyboard::key_to_scan_codes(std::string("right ") + m.name), keyboard::ScanCodes{m.right})
            << m.name;
    }
}

// Sending a modifier with a key posts the modifier down with its flags, the
// key with them, and the modifier up without them; this process's listener
// sees these keys come back through the tap and does not report them.
TEST_F(DarwinLibrary, SendingAModifierWithAKeyGivesTheKeyTheModifiersFlags) {
    for (const Modifier& m : kModifiers) {
        for (const bool right : {false, true}) {
            const std::string modifier = right ? m.right_name : m.name;  // the plain name sends the left key
            const int code = right ? m.right : m.left;
            const kb::CGEventFlags held = m.flag | (right ? m.right_side : m.left_side);
            standin::clear_posted();
            keyboard::send(modifier + "+c");
            std::vector<std::tuple<int, bool, kb::CGEventFlags>> posts;
            for (const auto& p : standin::posted()) posts.emplace_back(p.key_code, p.key_down, p.flags);
            const std::vector<std::tuple<int, bool, kb::CGEventFlags>> expected{
                {code, true, held}, {8, true, held}, {8, false, held}, {code, false, 0}};
            EXPECT_EQ(posts, expected) << modifier;
        }
    }
    ASSERT_TRUE(standin::wait_until_delivered());
    EXPECT_TRUE(hooked().empty()) << "the library's own keys are not reported to its hooks";
    EXPECT_FALSE(keyboard::is_pressed(59));
    for (const standin::Delivery& d : standin::deliveries()) EXPECT_EQ(d.result, Fed::passed);
}

// A hotkey with a modifier fires with either key of it; while either is
// held, the modifier is pressed.
TEST_F(DarwinLibrary, HotkeysWithEveryModifierFireWithEitherSide) {
    for (const Modifier& m : kModifiers) {
        for (const bool suppress : {false, true}) {
            std::atomic<int> fired{0};
            keyboard::Remover remove =
                keyboard::add_hotkey(std::string(m.name) + "+a", [&] { ++fired; }, {}, suppress);
            for (const bool right : {false, true}) {
                const int code = right ? m.right : m.left;
                const kb::CGEventFlags held = m.flag | (right ? m.right_side : m.left_side);
                const std::string what = std::string(m.name) + (right ? " (right)" : " (left)") +
                                         (suppress ? ", suppressing" : "");
                const int before = fired.load();
                standin::feed(kb::kCGEventFlagsChanged, code, held);
                keyboard::testing::drain();
                EXPECT_TRUE(keyboard::is_pressed(m.name)) << what;
                standin::feed(kb::kCGEventKeyDown, 0, held);
                standin::feed(kb::kCGEventKeyUp, 0, held);
                standin::feed(kb::kCGEventFlagsChanged, code, 0);
                ASSERT_TRUE(standin::wait_until_delivered());
                keyboard::testing::drain();
                EXPECT_EQ(fired.load(), before + 1) << what;
                EXPECT_FALSE(keyboard::is_pressed(m.name)) << what;
                EXPECT_FALSE(keyboard::is_pressed(code)) << what << ": the release is reported up";
            }
            remove();
        }
    }
}

// Releasing one side while the other is held is a release of that key.
TEST_F(DarwinLibrary, ReleasingOneSideWhileTheOtherIsHeldReleasesThatKey) {
    for (const Modifier& m : kModifiers) {
        const kb::CGEventFlags both = m.flag | m.left_side | m.right_side;
        standin::feed(kb::kCGEventFlagsChanged, m.left, m.flag | m.left_side);
        standin::feed(kb::kCGEventFlagsChanged, m.right, both);
        EXPECT_TRUE(keyboard::is_pressed(m.right)) << m.name;
        standin::feed(kb::kCGEventFlagsChanged, m.right, m.flag | m.left_side);
        EXPECT_FALSE(keyboard::is_pressed(m.right)) << m.name;
        EXPECT_TRUE(keyboard::is_pressed(m.name)) << m.name;
        standin::feed(kb::kCGEventFlagsChanged, m.left, 0);
        EXPECT_FALSE(keyboard::is_pressed(m.name)) << m.name;
    }
    std::vector<std::pair<int, std::string>> seen;
    for (const KeyboardEvent& e : hooked()) seen.emplace_back(e.scan_code, e.event_type);
    std::vector<std::pair<int, std::string>> expected;
    for (const Modifier& m : kModifiers)
        for (const auto& step : {std::pair{m.left, "down"}, {m.right, "down"}, {m.right, "up"}, {m.left, "up"}})
            expected.emplace_back(step.first, step.second);
    EXPECT_EQ(seen, expected);
}

// A notice that the system disabled the tap reaches no hook, and the keys
// after it are reported.
TEST_F(DarwinLibrary, TheTapComesBackAfterTheSystemDisabledIt) {
    for (const kb::CGEventType notice : {kb::kCGEventTapDisabledByTimeout, kb::kCGEventTapDisabledByUserInput}) {
        EXPECT_EQ(standin::feed(notice, 0), Fed::passed);
        EXPECT_EQ(standin::feed(kb::kCGEventKeyDown, 11), Fed::passed) << notice;
        EXPECT_EQ(standin::feed(kb::kCGEventKeyUp, 11), Fed::passed) << notice;
    }
    const std::vector<KeyboardEvent> expected{KeyboardEvent("down", 11, "b"), KeyboardEvent("up", 11, "b"),
                                              KeyboardEvent("down", 11, "b"), KeyboardEvent("up", 11, "b")};
    EXPECT_EQ(hooked(), expected);
}

// What the library posts, as (key code or -1 for a text, down, flags).
using Posts = std::vector<std::tuple<int, bool, kb::CGEventFlags>>;
Posts posts_since_clear() {
    Posts posts;
    for (const auto& p : standin::posted()) posts.emplace_back(p.unicode ? -1 : p.key_code, p.key_down, p.flags);
    return posts;
}
// x (7) typed alone, with no modifier flag.
const Posts kPlainX{{7, true, 0}, {7, false, 0}};

// The flags of the keys the library posts come from the keys the library
// itself pressed and still holds, never from the user's: after any keys the
// user types under a suppressing ctrl+a (which cannot keep them from the
// system here), the backend holds no modifier, and a later write("x")
// posts a plain x, not ctrl+x (cut).
TEST_F(DarwinLibrary, TheUsersModifiersUnderASuppressingHotkeyLeaveNoFlagOnLaterKeys) {
    const auto tap = [](int code, kb::CGEventFlags flags) {
        standin::feed(kb::kCGEventKeyDown, code, flags);
        standin::feed(kb::kCGEventKeyUp, code, flags);
    };
    const kb::CGEventFlags ctrl = kCtrl | kLCtrl, right_ctrl = kCtrl | kRCtrl;
    const struct {
        const char* what;
        std::function<void()> type;
        int fires;
    } cases[] = {
        {"ctrl tapped alone",
         [&] {
             standin::feed(kb::kCGEventFlagsChanged, 59, ctrl);
             standin::feed(kb::kCGEventFlagsChanged, 59, 0);
         },
         0},
        {"right ctrl tapped alone",
         [&] {
             standin::feed(kb::kCGEventFlagsChanged, 62, right_ctrl);
             standin::feed(kb::kCGEventFlagsChanged, 62, 0);
         },
         0},
        {"ctrl+a, the hotkey",
         [&] {
             standin::feed(kb::kCGEventFlagsChanged, 59, ctrl);
             tap(0, ctrl);
             standin::feed(kb::kCGEventFlagsChanged, 59, 0);
         },
         1},
        {"ctrl+b, another chord",
         [&] {
             standin::feed(kb::kCGEventFlagsChanged, 59, ctrl);
             tap(11, ctrl);
             standin::feed(kb::kCGEventFlagsChanged, 59, 0);
         },
         0},
        {"ctrl held over two taps of a",
         [&] {
             standin::feed(kb::kCGEventFlagsChanged, 59, ctrl);
             tap(0, ctrl);
             tap(0, ctrl);
             standin::feed(kb::kCGEventFlagsChanged, 59, 0);
         },
         2},
    };
    for (const auto& c : cases) {
        std::atomic<int> fired{0};
        keyboard::Remover remove = keyboard::add_hotkey("ctrl+a", [&] { ++fired; }, {}, /*suppress=*/true);
        c.type();
        ASSERT_TRUE(standin::wait_until_delivered());
        keyboard::testing::drain();
        EXPECT_EQ(fired.load(), c.fires) << c.what;
        EXPECT_EQ(backend->key_controller().current_modifiers(), kb::HeldModifiers{}) << c.what;
        standin::clear_posted();
        keyboard::write("x");
        EXPECT_EQ(posts_since_clear(), kPlainX) << c.what;
        remove();
        ASSERT_TRUE(standin::wait_until_delivered());
        keyboard::testing::drain();
    }
}

// Typing from a hotkey's callback while the user still holds its
// modifiers: the text goes out plain, no modifier key is posted on the
// user's behalf (the library holds none to release or press again), and
// afterwards the backend holds no modifier: the keys sent later carry no
// flag, also after the user lets go.
TEST_F(DarwinLibrary, WritingWhileTheUserHoldsModifiersPostsThePlainTextAndLeavesNothingHeld) {
    const kb::CGEventFlags ctrl = kCtrl | kLCtrl, ctrl_shift = kCtrl | kLCtrl | kShift | kLShift;
    for (const bool suppress : {false, true}) {
        const std::string what = suppress ? "suppressing" : "not suppressing";
        std::atomic<int> written{0};
        keyboard::Remover remove = keyboard::add_hotkey(
            "ctrl+shift+x",
            [&] {
                keyboard::write("hi");
                ++written;
            },
            {}, suppress);
        standin::feed(kb::kCGEventFlagsChanged, 59, ctrl);
        standin::feed(kb::kCGEventFlagsChanged, 56, ctrl_shift);
        ASSERT_TRUE(standin::wait_until_delivered());
        keyboard::testing::drain();
        standin::clear_posted();
        standin::feed(kb::kCGEventKeyDown, 7, ctrl_shift);
        standin::feed(kb::kCGEventKeyUp, 7, ctrl_shift);
        ASSERT_TRUE(standin::wait_until_delivered());
        keyboard::testing::drain();
        ASSERT_EQ(written.load(), 1) << what;
        EXPECT_EQ(posts_since_clear(), (Posts{{4, true, 0}, {4, false, 0}, {34, true, 0}, {34, false, 0}}))
            << what << ": h and i, nothing else";
        EXPECT_EQ(backend->key_controller().current_modifiers(), kb::HeldModifiers{}) << what;

        standin::feed(kb::kCGEventFlagsChanged, 56, ctrl);
        standin::feed(kb::kCGEventFlagsChanged, 59, 0);
        ASSERT_TRUE(standin::wait_until_delivered());
        keyboard::testing::drain();
        EXPECT_EQ(backend->key_controller().current_modifiers(), kb::HeldModifiers{}) << what;
        standin::clear_posted();
        keyboard::send("x");
        EXPECT_EQ(posts_since_clear(), kPlainX) << what;
        remove();
    }
}

// A dead key is never pressed to type its character alone: write presses a
// key that types it, else the dead key and then space, else it types the
// character itself; what comes after is typed as usual.
TEST_F(DarwinLibrary, WritingTheCharacterOfADeadKeyComposesItWithSpace) {
    standin::set_current_source(dead_key_layout());
    kb::KeyMap refresh(table);
    const kb::CGEventFlags shift = kShift | kLShift;
    const struct {
        const char* text;
        Posts posts;
    } cases[] = {
        {"\u00B4e", {{24, true, 0}, {24, false, 0}, {49, true, 0}, {49, false, 0}, {14, true, 0}, {14, false, 0}}},
        {"`", {{56, true, shift}, {24, true, shift}, {24, false, shift}, {56, false, 0}, {49, true, 0}, {49, false, 0}}},
        {"^", {{56, true, shift}, {22, true, shift}, {22, false, shift}, {56, false, 0}}},  // shift+6, no dead key
        {"~", {{42, true, 0}, {42, false, 0}}},
        // The dead diaeresis with space types a quotation mark: the character goes as text.
        {"\u00A8", {{-1, true, 0}, {-1, false, 0}}},
    };
    for (const auto& c : cases) {
        standin::clear_posted();
        keyboard::write(c.text);
        EXPECT_EQ(posts_since_clear(), c.posts) << c.text;
    }
    standin::set_current_source(us_layout());
    kb::KeyMap back(table);
}

// A key without any code (a list of no keys, as one key) is refused by
// add_hotkey as by send: nothing is registered, nothing posted.
TEST_F(DarwinLibrary, AHotkeyHoldingAKeyWithoutCodesIsRefused) {
    using keyboard::Key;
    const Key empty_key = Key::List{Key::List{}};
    ASSERT_EQ(keyboard::parse_hotkey(empty_key), (keyboard::ParsedHotkey{{keyboard::ScanCodes{}}}));
    const struct {
        const char* what;
        std::function<void()> call;
    } cases[] = {
        {"add_hotkey", [&] { keyboard::add_hotkey(empty_key, [] {}); }},
        {"add_hotkey, suppressing", [&] { keyboard::add_hotkey(empty_key, [] {}, {}, true); }},
        {"send", [&] { keyboard::send(empty_key); }},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no error: " << c.what;
        } catch (const keyboard::ValueError& e) {
            EXPECT_STREQ(e.what(), "Key [[]] holds a key that is not mapped to any known key.") << c.what;
        }
    }
    EXPECT_TRUE(standin::posted().empty());
    EXPECT_EQ(keyboard::detail::library().hotkeys.size(), 0u);
}

// A word typed with a modifier key of either side in its middle: the key held
// over one letter ("iPhone", the P with shift; a Mac names the key by its
// unshifted text) or pressed and released between two letters. The modifier
// changes nothing of the word; space completes it.
struct ModifierInWord {
    std::string what;
    int code;
    kb::CGEventFlags held;
    bool over_letter;  // held while the letter after it is typed
};

std::vector<ModifierInWord> modifiers_in_word() {
    std::vector<ModifierInWord> cases;
    for (const Modifier& m : kModifiers)
        for (const bool right : {false, true})
            for (const bool over_letter : {true, false})
                cases.push_back({std::string(right ? m.right_name : m.left_name) +
                                     (over_letter ? ", held over a letter" : ", pressed between letters"),
                                 right ? m.right : m.left, m.flag | (right ? m.right_side : m.left_side), over_letter});
    return cases;
}

// Types "iphone" with the modifier before its "p", then space.
void type_word_with(const ModifierInWord& c) {
    const auto tap = [](int code, kb::CGEventFlags flags) {
        standin::feed(kb::kCGEventKeyDown, code, flags);
        standin::feed(kb::kCGEventKeyUp, code, flags);
    };
    tap(34, 0);  // i
    standin::feed(kb::kCGEventFlagsChanged, c.code, c.held);
    if (c.over_letter) tap(35, c.held);  // p
    standin::feed(kb::kCGEventFlagsChanged, c.code, 0);
    if (!c.over_letter) tap(35, 0);
    for (const int code : {4, 31, 45, 14}) tap(code, 0);  // h o n e
    tap(49, 0);  // space
    ASSERT_TRUE(standin::wait_until_delivered());
    keyboard::testing::drain();
}

TEST_F(DarwinLibrary, AWordListenerFiresForAWordTypedWithAModifierOfEitherSideInIt) {
    std::atomic<int> fired{0};
    keyboard::Remover remove = keyboard::add_word_listener("iphone", [&] { ++fired; });
    for (const ModifierInWord& c : modifiers_in_word()) {
        const int before = fired.load();
        type_word_with(c);
        EXPECT_EQ(fired.load(), before + 1) << c.what;
        EXPECT_FALSE(keyboard::is_pressed(c.code)) << c.what;
    }
    remove();
}

// The abbreviation types its replacement over the word and the space: seven
// presses of the delete key, then "ok".
TEST_F(DarwinLibrary, AnAbbreviationIsReplacedWhenTypedWithAModifierOfEitherSideInIt) {
    keyboard::Remover remove = keyboard::add_abbreviation("iphone", "ok");
    for (const ModifierInWord& c : modifiers_in_word()) {
        standin::clear_posted();
        type_word_with(c);
        std::vector<std::string> presses;
        for (const auto& p : standin::posted()) {
            if (!p.key_down) continue;
            presses.push_back(p.unicode ? "text" : std::to_string(p.key_code));
        }
        std::vector<std::string> expected(7, "51");  // the delete key
        expected.insert(expected.end(), {"31", "40"});  // o k
        EXPECT_EQ(presses, expected) << c.what;
    }
    remove();
}

// Names as a Mac user writes them reach the backend through the macOS name table.
TEST_F(DarwinLibrary, NamesAreReadAsOnAMac) {
    EXPECT_EQ(keyboard::normalize_name("cmd"), "command");
    EXPECT_EQ(keyboard::key_to_scan_codes("backspace"), keyboard::ScanCodes{51}) << "the delete key";
    EXPECT_EQ(keyboard::key_to_scan_codes("alt gr"), (keyboard::ScanCodes{58, 61}));
    EXPECT_EQ(keyboard::all_modifiers(), (std::vector<std::string>{"alt", "ctrl", "shift", "windows"}));
}

// Names that the name table turns into another alias of a Mac ("\b" into
// "backspace", which a Mac calls "delete"; "altgr" into "alt gr", which is
// "alt") still reach that key: sent, written and looked up.
TEST_F(DarwinLibrary, NamesThatAreAliasesTwiceReachTheMacKey) {
    struct Case {
        std::string key;
        keyboard::ScanCodes codes;
    };
    const std::vector<Case> cases{{"\b", {51}}, {"backspace", {51}}, {"altgr", {58, 61}}, {"alt gr", {58, 61}}};
    for (const Case& c : cases) {
        EXPECT_EQ(keyboard::key_to_scan_codes(c.key), c.codes) << c.key;
        standin::clear_posted();
        keyboard::send(c.key);
        std::vector<std::pair<int, bool>> keys;
        for (const auto& p : standin::posted()) keys.emplace_back(p.unicode ? -1 : p.key_code, p.key_down);
        EXPECT_EQ(keys, (std::vector<std::pair<int, bool>>{{c.codes[0], true}, {c.codes[0], false}})) << c.key;
    }
    standin::clear_posted();
    keyboard::write("a\bb");
    std::vector<int> presses;
    for (const auto& p : standin::posted())
        if (p.key_down) presses.push_back(p.unicode ? -1 : p.key_code);
    EXPECT_EQ(presses, (std::vector<int>{0, 51, 11})) << "a, the delete key, b";
}

TEST_F(DarwinLibrary, AKeyNameWithoutAMappingIsAnError) {
    try {
        keyboard::key_to_scan_codes("no such key");
        FAIL() << "no error";
    } catch (const keyboard::ValueError& e) {
        EXPECT_STREQ(e.what(), "Key 'no such key' is not mapped to any known key.");
    }
}

}  // namespace
