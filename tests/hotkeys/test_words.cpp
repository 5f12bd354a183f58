// Word listeners and abbreviations, through the scripted backend. Events are
// fed with their own time stamps, so time-outs need no waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <string>
#include <vector>

#include "hotkeys/engine.hpp"
#include "keyboard/platform.hpp"
#include "core/library.hpp"
#include "scripted_library.hpp"

namespace {

using keyboard::HotkeyCallback;
using keyboard::KEY_DOWN;
using keyboard::KEY_UP;
using keyboard::KeyboardEvent;
using keyboard::Remover;
using keyboard::testing::drain;
using keyboard::testing::ScriptedBackend;
using Injected = ScriptedBackend::Injected;

constexpr int SPACE = 57, ENTER = 28, BACKSPACE = 14, LEFT_SHIFT = 42, PERIOD = 52;

// The scan code of a letter of the scripted layout.
int code_of(char c) {
    const std::string rows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
    const int starts[] = {16, 30, 44};
    for (int r = 0; r < 3; ++r)
        if (auto at = rows[r].find(static_cast<char>(std::tolower(c))); at != std::string::npos)
            return starts[r] + static_cast<int>(at);
    return 0;
}

struct Words : keyboard::testing::ScriptedLibrary {
    std::atomic<int> calls{0};
    // The time stamp of the latest event; steps of binary fractions keep
    // the gaps exact.
    double clock = 1000;

    void SetUp() override { backend->set_name("backspace", {{BACKSPACE, {}}}); }

    HotkeyCallback counting() {
        return [this] { ++calls; };
    }
    // A key-down and its key-up, `gap` seconds after the previous event.
    void tap(int code, const std::string& name, double gap = 0.125) {
        clock += gap;
        backend->feed(KeyboardEvent(KEY_DOWN, code, name, clock));
        backend->feed(KeyboardEvent(KEY_UP, code, name, clock));
    }
    void type(const std::string& letters, double gap = 0.125) {
        for (char c : letters) tap(code_of(c), std::string(1, c), gap);
    }
    void space(double gap = 0.125) { tap(SPACE, "space", gap); }
    // How often the callback ran once every event fed so far was handled.
    int fired() {
        drain();
        return calls;
    }
};

TEST_F(Words, TheWordAndATriggerCallTheCallbackOnce) {
    keyboard::add_word_listener("pet", counting());
    type("pet");
    space();
    EXPECT_EQ(fired(), 1);
    space();  // the typed text was emptied
    EXPECT_EQ(fired(), 1);
    type("pet");
    tap(ENTER, "enter");  // not a trigger
    space();
    EXPECT_EQ(fired(), 1);
}

TEST_F(Words, MatchingTheEndOfTheTypedText) {
    struct Case {
        std::string typed;
        bool match_suffix;
        int expected;
    } cases[] = {{"carpet", false, 0}, {"carpet", true, 1}, {"pet", true, 1}, {"pets", true, 0}};
    for (const Case& c : cases) {
        calls = 0;
        Remover remove = keyboard::add_word_listener("pet", counting(), {"space"}, c.match_suffix);
        type(c.typed);
        space();
        EXPECT_EQ(fired(), c.expected) << c.typed << c.match_suffix;
        remove();
    }
}

TEST_F(Words, CaseMattersAndModifiersChangeNothing) {
    keyboard::add_word_listener("Pet", counting());
    backend->feed(KeyboardEvent(KEY_DOWN, LEFT_SHIFT, "left shift", clock));
    tap(code_of('p'), "P");
    backend->feed(KeyboardEvent(KEY_UP, LEFT_SHIFT, "left shift", clock));
    type("et");
    space();
    EXPECT_EQ(fired(), 1);
    type("pet");
    space();
    EXPECT_EQ(fired(), 1);
}

TEST_F(Words, KeysWithLongerNamesEmptyTheTypedText) {
    keyboard::add_word_listener("pet", counting());
    type("pex");
    tap(BACKSPACE, "backspace");
    type("t");
    space();
    EXPECT_EQ(fired(), 0);
}

TEST_F(Words, AGapLongerThanTheTimeOutDiscardsWhatWasTyped) {
    struct Case {
        double timeout;
        double gap;  // before the last letter
        int expected;
    } cases[] = {{2, 2.5, 0}, {2, 2.0, 1}, {2, 1.9, 1}, {0, 1000, 1}, {0.5, 0.75, 0}};
    for (const Case& c : cases) {
        calls = 0;
        Remover remove = keyboard::add_word_listener("pet", counting(), {"space"}, false, c.timeout);
        type("pe");
        type("t", c.gap);
        space();
        EXPECT_EQ(fired(), c.expected) << c.timeout << " " << c.gap;
        remove();
    }
}

TEST_F(Words, ReleasesAndModifiersDoNotRestartTheGap) {
    keyboard::add_word_listener("pet", counting());
    type("p");
    // Within two seconds of "p" only a release and a modifier: the gap to
    // "e" still counts from "p".
    backend->feed(KeyboardEvent(KEY_UP, code_of('p'), "p", clock + 1.5));
    backend->feed(KeyboardEvent(KEY_DOWN, LEFT_SHIFT, "left shift", clock + 1.8));
    backend->feed(KeyboardEvent(KEY_UP, LEFT_SHIFT, "left shift", clock + 1.9));
    type("et", 2.5);
    space();
    EXPECT_EQ(fired(), 0);
}

TEST_F(Words, OneCharacterTriggersWithoutAMatchAreTyped) {
    keyboard::add_word_listener("pe.t", counting(), {".", "space"});
    type("pe");
    tap(PERIOD, ".");  // no match yet: a character of the word
    type("t");
    space();
    EXPECT_EQ(fired(), 1);
    tap(PERIOD, ".");  // nothing typed: no match; "." is typed
    tap(PERIOD, ".");  // "." is not the word either
    EXPECT_EQ(fired(), 1);
}

TEST_F(Words, TheEmptyWord) {
    struct Case {
        bool match_suffix;
        int expected;
    } cases[] = {{false, 2}, {true, 3}};
    for (const Case& c : cases) {
        calls = 0;
        Remover remove = keyboard::add_word_listener("", counting(), {"space"}, c.match_suffix);
        space();  // nothing typed: matches
        type("a");
        space();  // "a": only as a suffix
        space();
        EXPECT_EQ(fired(), c.expected) << c.match_suffix;
        remove();
    }
}

TEST_F(Words, NamelessKeysChangeNothing) {
    keyboard::add_word_listener("pet", counting());
    type("pe");
    backend->feed(KeyboardEvent(KEY_DOWN, 99, std::nullopt, clock + 5));  // would be a gap
    type("t");
    space();
    EXPECT_EQ(fired(), 1);
}

TEST_F(Words, AFailingCallbackKeepsTheMatchedText) {
    std::atomic<int> runs{0};
    keyboard::add_word_listener("pet", [&runs] {
        if (++runs == 1) throw keyboard::ValueError("first run fails");
    });
    type("pet");
    space();
    space();  // matches again: the failed run left "pet" in place
    space();
    drain();
    EXPECT_EQ(runs, 2);
}

TEST_F(Words, RegistryEntriesAndRemoval) {
    Remover by_word = keyboard::add_word_listener("pet", counting());
    Remover by_remover = keyboard::register_word_listener("cat", counting());
    EXPECT_EQ(lib->word_listeners.size(), 6u);
    EXPECT_EQ(lib->listener.handlers.size(), 2u);

    keyboard::remove_word_listener("pet");
    keyboard::remove_abbreviation(by_remover);
    EXPECT_EQ(lib->word_listeners.size(), 0u);
    EXPECT_EQ(lib->listener.handlers.size(), 0u);
    EXPECT_EQ(lib->hooks.size(), 0u);
    type("pet");
    space();
    EXPECT_EQ(fired(), 0);

    try {
        keyboard::remove_word_listener("pet");
        FAIL();
    } catch (const keyboard::KeyError& e) {
        EXPECT_STREQ(e.what(), "'pet'");
    }
    EXPECT_THROW(by_word(), keyboard::KeyError);  // its hook is gone already
}

// The word handle belongs to the newer listener; each remover removes its
// own listener, in either order, and leaves no entry behind.
TEST_F(Words, AWordRegisteredTwiceBelongsToTheNewerListener) {
    for (bool newer_first : {true, false}) {
        SCOPED_TRACE(newer_first);
        Remover older = keyboard::add_word_listener("pet", counting());
        Remover newer = keyboard::add_word_listener("pet", counting());
        EXPECT_EQ(lib->word_listeners.size(), 5u);
        if (newer_first)
            keyboard::remove_word_listener("pet");  // the newer one
        else
            older();
        EXPECT_EQ(lib->word_listeners.size(), newer_first ? 2u : 3u);
        EXPECT_EQ(lib->listener.handlers.size(), 1u);
        (newer_first ? older : newer)();
        EXPECT_EQ(lib->listener.handlers.size(), 0u);
        EXPECT_EQ(lib->word_listeners.size(), 0u);
        EXPECT_THROW(keyboard::remove_word_listener("pet"), keyboard::KeyError);
        EXPECT_THROW(newer(), keyboard::KeyError);
        EXPECT_THROW(older(), keyboard::KeyError);
    }
}

TEST_F(Words, UnhookAllTakesTheHandlerButLeavesTheEntries) {
    Remover remove = keyboard::add_word_listener("pet", counting());
    keyboard::unhook_all();
    type("pet");
    space();
    EXPECT_EQ(fired(), 0);
    EXPECT_EQ(lib->word_listeners.size(), 0u);  // nothing keeps its handles
    EXPECT_NO_THROW(remove());
    EXPECT_THROW(remove(), keyboard::KeyError);
}

TEST_F(Words, AnAbbreviationTypesBackspacesAndTheReplacement) {
    keyboard::add_abbreviation("tm", "ok");
    type("tm");
    clock += 0.125;
    backend->feed(KeyboardEvent(KEY_DOWN, SPACE, "space", clock));
    drain();
    // The trigger is still held when write stashes the keys: it is released
    // before the replacement and, not being a modifier, stays up.
    std::vector<Injected> expected{{Injected::release, SPACE, 0}};
    for (int i = 0; i < 3; ++i) {
        expected.push_back({Injected::press, BACKSPACE, 0});
        expected.push_back({Injected::release, BACKSPACE, 0});
    }
    for (char c : std::string("ok")) {
        if (keyboard::detail::exact_by_default(keyboard::detail::system_name())) {
            expected.push_back({Injected::type, 0, static_cast<char32_t>(c)});
        } else {
            expected.push_back({Injected::press, code_of(c), 0});
            expected.push_back({Injected::release, code_of(c), 0});
        }
    }
    EXPECT_EQ(backend->injected(), expected);
}

TEST_F(Words, AbbreviationsCountCharactersNotBytesAndHonourTheirSettings) {
    keyboard::register_abbreviation("\xC3\xA9t\xC3\xA9", "x", true, 0.5);
    tap(0x100, "\xC3\xA9");  // "é" on no key of the layout
    type("t");
    tap(0x100, "\xC3\xA9");
    space();
    drain();
    std::vector<Injected> injected = backend->injected();
    const auto backspaces = std::count(injected.begin(), injected.end(), Injected{Injected::press, BACKSPACE, 0});
    EXPECT_EQ(backspaces, 4);  // three characters and the trigger
    backend->clear_injected();
    type("x");
    tap(0x100, "\xC3\xA9");  // as a suffix: "xété" matches too ...
    type("t");
    tap(0x100, "\xC3\xA9", 0.6);  // ... but not after a gap longer than 0.5 seconds
    space();
    drain();
    EXPECT_TRUE(backend->injected().empty());
}

// A word listener only watches: the plain handlers after it see every key.
TEST_F(Words, LaterHandlersStillSeeEveryKey) {
    keyboard::add_word_listener("pet", counting());
    std::atomic<int> seen{0};
    keyboard::hook([&](const KeyboardEvent&) { ++seen; });
    type("pet");
    space();
    EXPECT_EQ(fired(), 1);
    EXPECT_EQ(seen, 8);
}

}  // namespace
