// Scan-code combinations, hotkey registration (single- and multi-step),
// removing, remapping and waiting for hotkeys, through the scripted backend.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/library.hpp"
#include "scripted_library.hpp"

namespace {

using keyboard::HotkeyCallback;
using keyboard::HotkeyHandler;
using keyboard::Key;
using keyboard::KEY_DOWN;
using keyboard::KEY_UP;
using keyboard::KeyboardEvent;
using keyboard::Remover;
using keyboard::ScanCodes;
using keyboard::testing::drain;
using keyboard::testing::ScriptedBackend;
using Injected = ScriptedBackend::Injected;
using Combinations = std::vector<std::vector<ScanCodes>>;

constexpr int Q = 16, A = 30, S = 31, X = 45, B = 48, C = 46, ENTER = 28, KP_ENTER = 57372;
constexpr int LEFT_CTRL = 29, RIGHT_CTRL = 57373, LEFT_SHIFT = 42, RIGHT_SHIFT = 54;

// A callback that counts its calls and answers what the test sets.
struct Counter {
    std::atomic<int> calls{0};
    std::atomic<bool> answer{false};
    HotkeyCallback callback() {
        return [this] {
            ++calls;
            return answer.load();
        };
    }
};

struct Hotkeys : keyboard::testing::ScriptedLibrary {
    // Feeds a tap (key-down, key-up) and answers both verdicts.
    std::pair<bool, bool> tap(int code) {
        bool down = backend->down(code);
        return {down, backend->up(code)};
    }
    // Handlers filed under `combination`, in one of the two tables (-1: no entry).
    long handlers_under(bool blocking, const ScanCodes& combination) {
        auto& table = blocking ? listener().blocking_hotkeys : listener().nonblocking_hotkeys;
        auto snapshot = table.snapshot();
        const auto* list = table.find(*snapshot, combination);
        return list ? static_cast<long>(list->size()) : -1;
    }
    // Step handlers of multi-step hotkeys filed under `combination` (-1: no entry).
    long steps_under(bool blocking, const ScanCodes& combination) {
        auto& table = blocking ? listener().blocking_steps : listener().nonblocking_steps;
        auto snapshot = table.snapshot();
        const auto* list = table.find(*snapshot, combination);
        return list ? static_cast<long>(list->size()) : -1;
    }
    std::size_t blocking_hooks() { return listener().blocking_hooks.size(); }
    // Feeds an event captured at `time`.
    bool at(double time, const std::string& type, int code) {
        return backend->feed(KeyboardEvent(type, code, std::nullopt, time));
    }
};

// ---- Combinations ---------------------------------------------------------------

TEST_F(Hotkeys, CombinationsOfEveryStepInProductOrder) {
    struct Case {
        Key hotkey;
        Combinations expected;
    } cases[] = {
        // A sided modifier around a key: (p, r) and (r, q).
        {"ctrl+a", {{{LEFT_CTRL, A}, {A, RIGHT_CTRL}}}},
        {"a+ctrl", {{{LEFT_CTRL, A}, {A, RIGHT_CTRL}}}},
        {"enter+s", {{{ENTER, S}, {S, KP_ENTER}}}},
        // The same modifier twice: three distinct tuples, one of them twice.
        {"ctrl+ctrl", {{{LEFT_CTRL, LEFT_CTRL}, {LEFT_CTRL, RIGHT_CTRL}, {LEFT_CTRL, RIGHT_CTRL}, {RIGHT_CTRL, RIGHT_CTRL}}}},
        // Two keys sharing a code.
        {"a+a", {{{A, A}}}},
        {"ctrl+shift+a",
         {{{LEFT_CTRL, A, LEFT_SHIFT}, {LEFT_CTRL, A, RIGHT_SHIFT}, {A, LEFT_SHIFT, RIGHT_CTRL}, {A, RIGHT_SHIFT, RIGHT_CTRL}}}},
        {"a, shift+b", {{{A}}, {{LEFT_SHIFT, B}, {B, RIGHT_SHIFT}}}},
        {A, {{{A}}}},
        // A step without keys has exactly one combination, the empty one.
        {Key::List{}, {{ScanCodes{}}}},
    };
    for (const Case& c : cases) EXPECT_EQ(keyboard::parse_hotkey_combinations(c.hotkey), c.expected) << c.hotkey.repr();
}

TEST_F(Hotkeys, AStepWithAKeyWithoutCodesHasNoCombinationsAndFilesNothing) {
    backend->set_name("left windows", {});
    backend->set_name("right windows", {});
    EXPECT_EQ(keyboard::parse_hotkey_combinations("windows+a"), Combinations{{}});
    listener().start_if_necessary();
    Remover remove = keyboard::detail::add_hotkey_step([](const KeyboardEvent&) { return false; }, {}, true);
    EXPECT_TRUE(listener().blocking_hotkeys.empty());
    EXPECT_NO_THROW(remove());
    EXPECT_NO_THROW(remove());  // nothing to undo, however often
}

// A hotkey that holds a key without codes could never fire (or would fire
// as another hotkey): add_hotkey refuses it, as send does, and registers nothing.
TEST_F(Hotkeys, AHotkeyHoldingAKeyWithoutCodesIsRefused) {
    backend->set_name("left windows", {});
    backend->set_name("right windows", {});
    const struct {
        Key hotkey;
        const char* shown;
    } cases[] = {
        {"windows+a", "'windows+a'"},
        {"windows", "'windows'"},
        {"a, windows+b", "'a, windows+b'"},
        {Key::List{"a", "windows"}, "['a', 'windows']"},
    };
    for (const auto& c : cases) {
        for (const bool suppress : {false, true}) {
            Counter counter;
            try {
                keyboard::add_hotkey(c.hotkey, counter.callback(), {}, suppress);
                ADD_FAILURE() << "no error for " << c.shown;
            } catch (const keyboard::ValueError& e) {
                EXPECT_EQ(std::string(e.what()),
                          std::string("Key ") + c.shown + " holds a key that is not mapped to any known key.");
            }
            EXPECT_EQ(lib->hotkeys.size(), 0u) << c.shown;
            EXPECT_TRUE(listener().nonblocking_hotkeys.empty()) << c.shown;
            EXPECT_TRUE(listener().blocking_hotkeys.empty()) << c.shown;
            EXPECT_EQ(blocking_hooks(), 0u) << c.shown;
            tap(A);
            drain();
            EXPECT_EQ(counter.calls, 0) << c.shown;
        }
    }
    EXPECT_TRUE(listener().listening()) << "the listener was started first";
}

TEST_F(Hotkeys, CombinationErrorsArePassedOn) {
    try {
        keyboard::parse_hotkey_combinations("a, nosuchkey");
        FAIL();
    } catch (const keyboard::ValueError& e) {
        EXPECT_STREQ(e.what(), "Key 'nosuchkey' is not mapped to any known key.");
    }
    // add_hotkey starts the listener first and registers nothing.
    EXPECT_THROW(keyboard::add_hotkey("ctrl+nosuchkey", [] {}), keyboard::ValueError);
    EXPECT_TRUE(listener().listening());
    EXPECT_EQ(lib->hotkeys.size(), 0u);
    EXPECT_TRUE(listener().nonblocking_hotkeys.empty());
}

TEST_F(Hotkeys, StepCountsEveryModifierOccurrenceAndItsRemoverTakesThemBack) {
    listener().start_if_necessary();
    auto& counts = listener().filtered_modifiers;
    std::atomic<int> runs{0};
    HotkeyHandler handler = [&](const KeyboardEvent&) { return ++runs, true; };

    Remover three = keyboard::detail::add_hotkey_step(handler, keyboard::parse_hotkey_combinations("ctrl+shift+a")[0], false);
    for (int code : {LEFT_CTRL, RIGHT_CTRL, LEFT_SHIFT, RIGHT_SHIFT}) EXPECT_EQ(counts.get(code), 2) << code;
    EXPECT_EQ(counts.get(A), 0);  // not a modifier
    three();
    for (int code : {LEFT_CTRL, RIGHT_CTRL, LEFT_SHIFT, RIGHT_SHIFT}) EXPECT_EQ(counts.get(code), 0) << code;
    // The entries stay, with empty lists.
    EXPECT_EQ(handlers_under(false, {LEFT_CTRL, A, LEFT_SHIFT}), 0);

    // The same modifier twice: its handler is filed twice under (29, 57373).
    Remover twice = keyboard::detail::add_hotkey_step(handler, keyboard::parse_hotkey_combinations("ctrl+ctrl")[0], false);
    EXPECT_EQ(counts.get(LEFT_CTRL), 4);
    EXPECT_EQ(counts.get(RIGHT_CTRL), 4);
    EXPECT_EQ(handlers_under(false, {LEFT_CTRL, RIGHT_CTRL}), 2);
    backend->down(LEFT_CTRL);
    backend->down(RIGHT_CTRL);
    drain();
    EXPECT_EQ(runs, 2);  // once per filing, for the one matching event
    twice();
    EXPECT_EQ(handlers_under(false, {LEFT_CTRL, RIGHT_CTRL}), 0);
    EXPECT_EQ(counts.get(LEFT_CTRL), 0);
    // A second run fails and changes no count.
    EXPECT_THROW(twice(), keyboard::ValueError);
    EXPECT_EQ(counts.get(LEFT_CTRL), 0);
    EXPECT_EQ(counts.get(RIGHT_CTRL), 0);
}

TEST_F(Hotkeys, TheEmptyStepMatchesWhenNoKeyIsHeld) {
    listener().start_if_necessary();
    std::atomic<int> runs{0};
    keyboard::detail::add_hotkey_step([&](const KeyboardEvent&) { return ++runs, true; }, {ScanCodes{}}, false);
    backend->down(A);  // (30)
    drain();
    EXPECT_EQ(runs, 0);
    backend->up(A);  // still (30): the key-up's own key is in its tuple
    drain();
    EXPECT_EQ(runs, 0);
    backend->up(B);  // a key-up without key-down: nothing held
    drain();
    EXPECT_EQ(runs, 1);
}

TEST_F(Hotkeys, UnhookAllHotkeysBeforeTheListenerStartedDoesNothing) {
    EXPECT_NO_THROW(keyboard::unhook_all_hotkeys());
    EXPECT_NO_THROW(keyboard::clear_all_hotkeys());
    EXPECT_FALSE(listener().listening());
}

TEST_F(Hotkeys, AfterUnhookAllHotkeysNothingFiresAndRemoversFail) {
    Counter plain, blocking;
    Remover first = keyboard::add_hotkey("a", plain.callback());
    keyboard::add_hotkey("ctrl+b", blocking.callback(), {}, true);
    keyboard::unhook_all_hotkeys();
    EXPECT_TRUE(listener().blocking_hotkeys.empty());
    EXPECT_TRUE(listener().nonblocking_hotkeys.empty());
    EXPECT_EQ(lib->hotkeys.size(), 0u);                           // the registry lets go of their handles
    EXPECT_EQ(listener().filtered_modifiers.get(LEFT_CTRL), 0);  // no modifier is kept back for them
    tap(A);
    backend->down(LEFT_CTRL);
    EXPECT_TRUE(backend->down(B));
    drain();
    EXPECT_EQ(plain.calls + blocking.calls, 0);
    EXPECT_THROW(first(), keyboard::ValueError);
}

TEST_F(Hotkeys, UnhookAllHotkeysEndsAMultiStepHotkeyInProgress) {
    Counter counter;
    Remover remove = keyboard::add_hotkey("a, b", counter.callback(), {}, true);
    tap(A);
    keyboard::unhook_all_hotkeys();
    // What it held reaches the system; nothing stays installed.
    EXPECT_EQ(received(), "+30 -30");
    EXPECT_EQ(blocking_hooks(), 0u);
    EXPECT_EQ(lib->hooks.size(), 0u);
    EXPECT_EQ(listener().multi_step_blocking, 0);
    // A key that would have been a miss passes quietly, and nothing fires.
    EXPECT_TRUE(backend->down(X));
    EXPECT_TRUE(backend->down(B));
    EXPECT_EQ(counter.calls, 0);
    EXPECT_THROW(remove(), keyboard::ValueError);
}

// ---- Single-step hotkeys --------------------------------------------------------------

TEST_F(Hotkeys, ArgsAreBoundAndTheCallersCallbackIsNoHandle) {
    std::vector<int> seen;
    std::mutex mutex;
    keyboard::Function<void(int)> f = [&](int value) {
        std::lock_guard lock(mutex);
        seen.push_back(value);
    };
    keyboard::add_hotkey("ctrl+a", f, std::tuple{7});
    backend->down(LEFT_CTRL);  // (29): no
    backend->down(A);          // (29, 30): fires
    backend->up(A);
    backend->up(LEFT_CTRL);
    backend->down(A);           // (30): no
    backend->down(RIGHT_CTRL);  // (30, 57373): fires
    backend->down(RIGHT_CTRL);  // a repeat fires again
    backend->down(S);           // (30, 31, 57373): no
    drain();
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<int>{7, 7, 7}));
    EXPECT_EQ(lib->hotkeys.size(), 3u);
    EXPECT_THROW(keyboard::remove_hotkey(f), keyboard::KeyError);
}

TEST_F(Hotkeys, ATagTextIsPassedAsTheOnlyArgument) {
    std::string tag;
    std::mutex mutex;
    keyboard::add_hotkey("f1", [&](const std::string& t) {
            std::lock_guard lock(mutex);
            tag = t;
        },
                         std::tuple{std::string("left")});
    tap(59);
    drain();
    std::lock_guard lock(mutex);
    EXPECT_EQ(tag, "left");
}

// Each of the three handles removes the registration, and none works twice.
TEST_F(Hotkeys, RemoveHotkeyByTextByRemoverOrByStoredCallback) {
    enum class By { text, remover, callback };
    for (By by : {By::text, By::remover, By::callback}) {
        for (const char* hotkey : {"a", "a, b"}) {
            SCOPED_TRACE(std::string(hotkey) + " by #" + std::to_string(static_cast<int>(by)));
            fresh();
            Counter counter;
            counter.answer = true;
            HotkeyCallback callback = counter.callback();
            Remover remover = keyboard::add_hotkey(hotkey, callback);
            EXPECT_EQ(lib->hotkeys.size(), 3u);
            auto remove = [&](By how) {
                switch (how) {
                    case By::text: keyboard::remove_hotkey(hotkey); break;
                    case By::remover: keyboard::clear_hotkey(remover); break;
                    case By::callback: keyboard::unregister_hotkey(callback); break;
                }
            };
            remove(by);
            EXPECT_EQ(lib->hotkeys.size(), 0u);
            tap(A);
            tap(B);
            drain();
            EXPECT_EQ(counter.calls, 0);
            EXPECT_EQ(std::string(hotkey) == "a" ? handlers_under(false, {A}) : steps_under(false, {A}), 0);
            for (By again : {By::text, By::remover, By::callback}) EXPECT_THROW(remove(again), keyboard::KeyError);
        }
    }
}

// The same text registered twice: the later registration owns the text
// handle, and each remover removes its own registration whatever the order.
TEST_F(Hotkeys, RemoversOfTheSameTextRegisteredTwiceAlwaysRemove) {
    for (const char* hotkey : {"a", "a, b"}) {
        for (bool earlier_first : {true, false}) {
            SCOPED_TRACE(std::string(hotkey) + (earlier_first ? ", earlier first" : ", later first"));
            fresh();
            Counter earlier, later;
            Remover first = keyboard::add_hotkey(hotkey, earlier.callback());
            Remover second = keyboard::add_hotkey(hotkey, later.callback());
            (earlier_first ? first : second)();
            tap(A);
            tap(B);
            drain();
            EXPECT_EQ(earlier.calls + later.calls, 1);
            EXPECT_EQ((earlier_first ? later : earlier).calls, 1);
            (earlier_first ? second : first)();
            EXPECT_EQ(lib->hotkeys.size(), 0u);
            tap(A);
            tap(B);
            drain();
            EXPECT_EQ(earlier.calls + later.calls, 1);
            EXPECT_THROW(keyboard::remove_hotkey(hotkey), keyboard::KeyError);
            EXPECT_THROW(keyboard::remove_hotkey(first), keyboard::KeyError);
        }
    }
}

TEST_F(Hotkeys, SuppressedSingleStepLetsThroughWhatTheCallbackAccepts) {
    for (bool answer : {false, true}) {
        SCOPED_TRACE(answer);
        fresh();
        Counter counter;
        counter.answer = answer;
        keyboard::add_hotkey("a+b", counter.callback(), {}, true);
        EXPECT_TRUE(backend->down(A));          // (30): not the hotkey
        EXPECT_EQ(backend->down(B), answer);    // completes it
        EXPECT_EQ(backend->up(B), answer);      // its key-up follows its key-down
        EXPECT_TRUE(backend->up(A));            // was let through, so its key-up is
        EXPECT_EQ(counter.calls, 1);
    }
}

TEST_F(Hotkeys, AKeyDownHotkeyFiresOnEveryRepeat) {
    Counter counter;
    keyboard::add_hotkey("a", counter.callback());
    for (int i = 0; i < 3; ++i) backend->down(A);
    backend->up(A);
    drain();
    EXPECT_EQ(counter.calls, 3);
}

TEST_F(Hotkeys, TriggerOnReleaseFiresOnTheKeyUp) {
    for (bool suppress : {true, false}) {
        for (bool answer : {true, false}) {
            SCOPED_TRACE(std::to_string(suppress) + std::to_string(answer));
            fresh();
            Counter counter;
            counter.answer = answer;
            keyboard::add_hotkey("a", counter.callback(), {}, suppress, 1, true);
            // With suppression the key-down waits for the verdict on the key-up.
            EXPECT_EQ(backend->down(A), !suppress);
            drain();
            EXPECT_EQ(counter.calls, 0);
            backend->up(A);
            drain();
            EXPECT_EQ(counter.calls, 1);
            EXPECT_EQ(received(), !suppress || answer ? "+30 -30" : "");
            EXPECT_TRUE(backend->held_by_system().empty());
        }
    }
}

// ---- Multi-step hotkeys ----------------------------------------------------------------

// Typing as "+a -a" (downs and ups by key name) and what the system gets.
struct Typed {
    bool down;
    int code;
    double time = -1;  // -1: now
};

struct Sequences : Hotkeys {
    void type(const std::vector<Typed>& events) {
        for (const Typed& e : events) {
            if (e.time < 0)
                e.down ? backend->down(e.code) : backend->up(e.code);
            else
                at(e.time, e.down ? KEY_DOWN : KEY_UP, e.code);
        }
        drain();
    }
};

Typed dn(int code, double time = -1) { return {true, code, time}; }
Typed up(int code, double time = -1) { return {false, code, time}; }

// What the system receives from a multi-step hotkey with suppression: what
// it held reaches the system, in the order typed, when the sequence breaks
// or the callback lets it; none of it when the callback takes it.
TEST_F(Sequences, WhatAMultiStepHotkeyHoldsAndGives) {
    struct Case {
        const char* what;
        const char* hotkey;
        bool answer;
        bool on_release;
        std::vector<Typed> typed;
        int fired;
        std::string received;
    } cases[] = {
        {"fires and takes its keys", "a, b", false, false, {dn(A), up(A), dn(B), up(B)}, 1, ""},
        {"fires and gives its keys", "a, b", true, false, {dn(A), up(A), dn(B), up(B)}, 1, "+30 -30 +48 -48"},
        {"another key-down is a miss", "a, b", true, false, {dn(A), up(A), dn(X), up(X)}, 0, "+30 -30 +45 -45"},
        // A key-up of another key is no miss when key-downs trigger; one
        // whose key-down never reached the system does not either.
        {"a stray key-up breaks nothing", "a, b", true, false, {dn(A), up(A), up(X), dn(B), up(B)}, 1,
         "+30 -30 +48 -48"},
        {"with the key-up trigger another key-down is a miss", "a, b", true, true, {dn(A), up(A), dn(X), up(X)}, 0,
         "+30 -30 +45 -45"},
        {"with the key-up trigger another key-up is a miss", "a, b", true, true, {dn(X), dn(A), up(A), up(X)}, 0,
         "+45 +30 -30 -45"},
        {"key-up trigger: fires and gives its keys", "a, b", true, true, {dn(A), up(A), dn(B), up(B)}, 1,
         "+30 -30 +48 -48"},
        {"key-up trigger: fires and takes its keys", "a, b", false, true, {dn(A), up(A), dn(B), up(B)}, 1, ""},
        {"held events are given oldest first, repeats too", "a, b, c", true, false,
         {dn(A), dn(A), up(A), dn(B), up(B), dn(X), up(X)}, 0, "+30 +30 -30 +48 -48 +45 -45"},
        {"after firing the next round starts with nothing held", "a, b", true, false,
         {dn(A), up(A), dn(B), up(B), dn(A), up(A), dn(X), up(X)}, 1, "+30 -30 +48 -48 +30 -30 +45 -45"},
        {"a miss is judged again from the first step", "a, b", true, false,
         {dn(A), up(A), dn(A), up(A), dn(B), up(B)}, 1, "+30 -30 +30 -30 +48 -48"},
        // ... and is taken with the press it repeats.
        {"the held last key's repeat does not fire again", "a, b", false, false,
         {dn(A), up(A), dn(B), dn(B), dn(B), up(B)}, 1, ""},
        {"a double tap fires on the second key-down", "a, a", false, false, {dn(A), up(A), dn(A), up(A)}, 1, ""},
        {"one tap never fires a double tap on release", "a, a", false, true, {dn(A), up(A), dn(X), up(X)}, 0,
         "+30 -30 +45 -45"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        Counter counter;
        counter.answer = c.answer;
        keyboard::add_hotkey(c.hotkey, counter.callback(), {}, true, 0, c.on_release);
        type(c.typed);
        EXPECT_EQ(counter.calls, c.fired);
        EXPECT_EQ(received(), c.received);
        EXPECT_EQ(blocking_hooks(), 0u);
    }
}

// Without suppression the keys have reached the system already: firing or
// missing, nothing is typed a second time and no key is left down.
TEST_F(Hotkeys, AMultiStepHotkeyWithoutSuppressionReplaysNothing) {
    struct Case {
        const char* what;
        bool on_release;
        std::vector<int> taps;
        int fired;
    } cases[] = {
        {"fires", false, {A, B}, 1},
        {"misses", false, {A, X}, 0},
        {"misses, then fires", false, {A, X, A, B}, 1},
        {"fires on release", true, {A, B}, 1},
        {"misses on release", true, {A, X}, 0},
        {"times out", false, {A, A, X}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        Counter counter;
        counter.answer = true;
        keyboard::add_hotkey("a, b", counter.callback(), {}, false, 1, c.on_release);
        for (int code : c.taps) EXPECT_EQ(tap(code), std::make_pair(true, true));
        drain();
        EXPECT_EQ(counter.calls, c.fired);
        EXPECT_TRUE(backend->injected().empty());
        EXPECT_EQ(blocking_hooks(), 0u);
        EXPECT_EQ(steps_under(false, {A}), 1);
    }
}

// A key-up that breaks a chord whose key-downs a step holds, without
// completing it, ends the wait: a blocked key's key-up never fires the
// release-triggered hotkey, so ctrl's key-up breaks the chord.
TEST_F(Sequences, AKeyUpThatBreaksAHeldChordLetsItGo) {
    keyboard::block_key("a");
    Counter counter;
    keyboard::add_hotkey("a+ctrl+b", counter.callback(), {}, true, 1, true);
    type({dn(LEFT_CTRL), dn(A), dn(B), up(A), up(LEFT_CTRL), up(B)});
    EXPECT_EQ(received(), "+29 +48 -29 -48");
    EXPECT_EQ(counter.calls, 0);
    EXPECT_TRUE(backend->held_by_system().empty());
}

// A modifier pressed again, and taken by a hotkey, while its earlier press
// is still kept by a sequence: when the sequence gives the earlier press
// and its release back, the later press is still owed to the next key.
TEST_F(Sequences, AModifierTakenWhileItsEarlierPressIsKeptStaysOwed) {
    constexpr int D = 32;
    keyboard::add_hotkey("shift", [] { return false; }, {}, true);
    keyboard::add_hotkey("ctrl+shift, shift+x", [] { return false; }, {}, true);
    type({dn(LEFT_CTRL), dn(RIGHT_SHIFT), up(LEFT_CTRL), up(RIGHT_SHIFT), dn(RIGHT_SHIFT), dn(D), up(RIGHT_SHIFT),
          up(D)});
    EXPECT_EQ(received(), "+29 +54 -29 -54 +54 +32 -54 -32");
    EXPECT_TRUE(backend->held_by_system().empty());
}

// A remapped key stands for a key typed now: what a release-triggered
// hotkey keeps back (ctrl, held under the remapped key) goes first, so the
// target comes with the modifier the user holds.
TEST_F(Sequences, ARemappedKeyGetsTheModifiersAHotkeyKeeps) {
    constexpr int S_KEY = 31;  // remapped to c, 46
    keyboard::remap_key("s", "c");
    keyboard::add_hotkey("s+ctrl", [] { return false; }, {}, true, 0, true);
    type({dn(S_KEY), dn(RIGHT_CTRL), dn(S_KEY), up(RIGHT_CTRL), up(S_KEY)});
    EXPECT_EQ(received(), "+46 +57373 +46 -57373 -46");
    EXPECT_TRUE(backend->held_by_system().empty());
}

// A key event exactly `timeout` seconds after its step was armed is a miss.
// The time is the one the event was captured at, however late it is handled.
TEST_F(Sequences, TimeOutBetweenSteps) {
    struct Case {
        double timeout, delay;
        bool fires;
    } cases[] = {
        {1, 0.999, true},
        {1, 1.0, false},
        {1, 5, false},
        {2.5, 2.5, false},
        {0, 1000, true},  // no time limit
    };
    for (bool suppress : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE("suppress " + std::to_string(suppress) + ", timeout " + std::to_string(c.timeout) + ", after " +
                         std::to_string(c.delay));
            fresh();
            Counter counter;
            counter.answer = true;
            keyboard::add_hotkey("a, b", counter.callback(), {}, suppress, c.timeout);
            // Captured long ago: only the times carried by the events count.
            type({dn(A, 100.0), up(A, 150.0), dn(B, 150.0 + c.delay), up(B, 150.0 + c.delay)});
            EXPECT_EQ(counter.calls, c.fires ? 1 : 0);
            // The system gets the keys as typed either way: by the firing or by the miss.
            EXPECT_EQ(received(), "+30 -30 +48 -48");
            EXPECT_TRUE(backend->injected().empty() || suppress);
        }
    }
}

TEST_F(Sequences, AKeyUpAfterTheTimeOutEndsTheHotkeyToo) {
    Counter counter;
    counter.answer = true;
    keyboard::add_hotkey("a, b", counter.callback(), {}, true);
    type({dn(X, 9.0), dn(A, 10.0), up(A, 10.0), up(X, 11.0)});
    EXPECT_EQ(received(), "+45 +30 -30 -45");
    type({dn(B, 11.1), up(B, 11.1)});  // back at step 0
    EXPECT_EQ(counter.calls, 0);
}

// What is held is let go at the step's time-out, without waiting for
// another key.
TEST_F(Sequences, HeldKeysAreLetGoAtTheTimeOut) {
    Counter counter;
    keyboard::add_hotkey("ctrl+k, 2", counter.callback(), {}, true, 0.2);
    const int K = 37;
    type({dn(LEFT_CTRL), dn(K), up(K), up(LEFT_CTRL)});
    EXPECT_EQ(received(), "");
    // No assertion on how soon: a slow machine may take longer.
    for (int i = 0; i < 500 && received().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(received(), "+29 +37 -37 -29");
    EXPECT_EQ(counter.calls, 0);
    type({dn(3), up(3)});  // "2" now starts nothing
    EXPECT_EQ(counter.calls, 0);
}

// The modifiers that the listener keeps back for a step are held with it: a
// replay gives the system the user's keys in the order they were pressed.
TEST_F(Sequences, AReplayIncludesTheKeptModifiersInPressOrder) {
    struct Case {
        const char* what;
        bool answer;
        std::vector<Typed> typed;  // after ctrl down, a down, a up
        std::string received;
        int fired;
    } cases[] = {
        {"ctrl released, then a miss", false, {up(LEFT_CTRL), dn(X), up(X)}, "+29 +30 -30 -29 +45 -45", 0},
        {"a miss with ctrl still held", false, {dn(X), up(X), up(LEFT_CTRL)}, "+29 +30 -30 +45 -45 -29", 0},
        {"fired and let through", true, {up(LEFT_CTRL), dn(B), up(B)}, "+29 +30 -30 -29 +48 -48", 1},
        // ctrl+b is not the second step: the sequence gives up and the
        // user's ctrl+a comes first.
        {"ctrl held into the next key", false, {dn(B), up(B), up(LEFT_CTRL)}, "+29 +30 -30 +48 -48 -29", 0},
        {"taken by the firing", false, {up(LEFT_CTRL), dn(B), up(B)}, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        Counter counter;
        counter.answer = c.answer;
        keyboard::add_hotkey("ctrl+a, b", counter.callback(), {}, true);
        type({dn(LEFT_CTRL), dn(A), up(A)});
        EXPECT_EQ(received(), "");
        type(c.typed);
        EXPECT_EQ(counter.calls, c.fired);
        EXPECT_EQ(received(), c.received);
        EXPECT_TRUE(backend->held_by_system().empty());
    }
}

// A modifier of the last step: firing with a true result gives it to the
// system with the held events, so the system sees ctrl+b and later its
// release; a false result swallows all of it.
TEST_F(Sequences, TheModifiersOfTheLastStepGoWithItsVerdict) {
    for (bool answer : {true, false}) {
        SCOPED_TRACE(answer);
        fresh();
        Counter counter;
        counter.answer = answer;
        keyboard::add_hotkey("a, ctrl+b", counter.callback(), {}, true);
        type({dn(A), up(A), dn(LEFT_CTRL), dn(B), up(B), up(LEFT_CTRL)});
        EXPECT_EQ(counter.calls, 1);
        EXPECT_EQ(received(), answer ? "+30 -30 +29 +48 -48 -29" : "");
        EXPECT_TRUE(backend->held_by_system().empty());
    }
}

// Hotkeys that share their first steps hold one copy of the events: what
// the system receives is the same as with either hotkey alone.
TEST_F(Sequences, HotkeysSharingFirstStepsHoldOneCopy) {
    struct Case {
        const char* what;
        bool answer;
        int second;
        std::string received;
        int fired_b, fired_c;
    } cases[] = {
        {"a, c fires and takes a", false, C, "+45 -45", 0, 1},
        {"a, b fires and takes a", false, B, "+45 -45", 1, 0},
        {"a, c fires and lets a through once", true, C, "+30 -30 +46 -46 +45 -45", 0, 1},
        {"a miss gives a once", true, X, "+30 -30 +45 -45 +45 -45", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        Counter b, cc;
        b.answer = c.answer;
        cc.answer = c.answer;
        keyboard::add_hotkey("a, b", b.callback(), {}, true);
        keyboard::add_hotkey("a, c", cc.callback(), {}, true);
        // Both are back at their first step after it.
        type({dn(A), up(A), dn(c.second), up(c.second), dn(X), up(X)});
        EXPECT_EQ(received(), c.received);
        EXPECT_EQ(b.calls, c.fired_b);
        EXPECT_EQ(cc.calls, c.fired_c);
    }
}

// The replayed keys come back marked as this process's own: the hotkey does
// not take them for typed keys and re-arm on them, whenever they arrive.
// Another program's injected keys are typed keys to it and to every hook.
TEST_F(Sequences, ReplayedKeysAreNotTakenForTypedOnes) {
    using Echo = ScriptedBackend::Echo;
    struct Case {
        Echo echo;
        int seen;  // events the plain hooks see
    } cases[] = {{Echo::off, 5}, {Echo::own, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.echo));
        fresh();
        backend->set_echo(c.echo);
        Counter counter;
        std::atomic<int> seen{0};
        keyboard::hook([&](const KeyboardEvent&) { ++seen; });
        keyboard::add_hotkey("a, b", counter.callback(), {}, true);
        type({dn(A), up(A), dn(X)});  // a miss: the A events and x are injected
        backend->settle();
        type({up(X), dn(B)});
        drain();
        EXPECT_EQ(counter.calls, 0);
        EXPECT_EQ(seen, c.seen);
        EXPECT_EQ(received(), "+30 -30 +45 -45 +48");
    }
    // Unmarked, the same keys are another program's typing: every hook sees
    // them (the hotkey starts over on them), and nothing is left down.
    fresh();
    backend->set_echo(Echo::foreign);
    Counter counter;
    std::atomic<int> seen{0};
    keyboard::hook([&](const KeyboardEvent&) { ++seen; });
    keyboard::add_hotkey("a, b", counter.callback(), {}, true);
    type({dn(A), up(A), dn(X)});
    backend->settle();
    type({up(X)});
    backend->settle();
    drain();
    EXPECT_GE(seen, 7);
    EXPECT_EQ(counter.calls, 0);
    EXPECT_TRUE(backend->held_by_system().empty());
}

TEST_F(Sequences, RemovingAMultiStepHotkeyLeavesNothingBehind) {
    for (bool in_progress : {false, true}) {
        SCOPED_TRACE(in_progress);
        fresh();
        Counter counter;
        Remover remove = keyboard::add_hotkey("a, b", counter.callback(), {}, true);
        // Reach step 1 and fall back a few times.
        for (int i = 0; i < 3; ++i) type({dn(A), up(A), dn(X), up(X)});
        backend->clear_received();
        if (in_progress) type({dn(A), up(A)});
        remove();
        // What it held reaches the system.
        EXPECT_EQ(received(), in_progress ? "+30 -30" : "");
        EXPECT_EQ(blocking_hooks(), 0u);
        EXPECT_EQ(lib->hooks.size(), 0u);
        EXPECT_EQ(lib->hotkeys.size(), 0u);
        EXPECT_EQ(steps_under(true, {A}), 0);
        EXPECT_EQ(steps_under(true, {B}), 0);
        EXPECT_EQ(listener().multi_step_blocking, 0);
        // Events after the removal meet nothing.
        EXPECT_EQ(tap(B), std::make_pair(true, true));
        EXPECT_EQ(tap(A), std::make_pair(true, true));
        EXPECT_EQ(counter.calls, 0);
        // A second run fails at its steps.
        EXPECT_THROW(remove(), keyboard::ValueError);
    }
}

TEST_F(Sequences, ACallbackMayRemoveItsOwnHotkey) {
    std::atomic<int> calls{0};
    keyboard::add_hotkey(
        "a, b",
        [&] {
            ++calls;
            keyboard::remove_hotkey("a, b");
            return true;
        },
        {}, true);
    type({dn(A), up(A), dn(B), up(B)});
    EXPECT_EQ(calls, 1);
    // What was held back still reaches the system, before b.
    EXPECT_EQ(received(), "+30 -30 +48 -48");
    EXPECT_EQ(lib->hotkeys.size(), 0u);
    EXPECT_EQ(blocking_hooks(), 0u);
    EXPECT_EQ(tap(A), std::make_pair(true, true));
}

// ---- Remapping and waiting --------------------------------------------------------------

TEST_F(Hotkeys, RemapHotkeySendsTheOtherHotkeyInItsPlace) {
    keyboard::remap_hotkey("a", "q+b");
    EXPECT_FALSE(backend->down(A));
    EXPECT_EQ(backend->injected(), (std::vector<Injected>{pressed(Q), pressed(B), released(B), released(Q)}));
    EXPECT_FALSE(backend->up(A));  // its key-down was withheld, so it is too
    EXPECT_EQ(backend->injected().size(), 4u);
    keyboard::unremap_hotkey("a");
    EXPECT_EQ(lib->hotkeys.size(), 0u);
    EXPECT_EQ(tap(A), std::make_pair(true, true));
}

TEST_F(Hotkeys, RemapHotkeyLiftsTheModifiersThatAreAllowed) {
    struct Case {
        const char* src;
        std::vector<int> modifiers;
        std::vector<Injected> expected;
    } cases[] = {
        {"shift+a", {LEFT_SHIFT}, {released(LEFT_SHIFT), pressed(B), released(B), pressed(LEFT_SHIFT)}},
        {"ctrl+shift+a",
         {LEFT_CTRL, LEFT_SHIFT},
         {released(LEFT_CTRL), released(LEFT_SHIFT), pressed(B), released(B), pressed(LEFT_SHIFT), pressed(LEFT_CTRL)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.src);
        fresh();
        keyboard::remap_hotkey(c.src, "b");
        // The modifiers reached the system before the hotkey came (a key
        // typed with them, then released).
        for (int code : c.modifiers) EXPECT_FALSE(backend->down(code));  // held back
        EXPECT_FALSE(backend->down(S));  // in no hotkey: the modifiers go first, then s
        EXPECT_TRUE(backend->up(S));
        backend->clear_injected();
        EXPECT_FALSE(backend->down(A));
        EXPECT_EQ(backend->injected(), c.expected);
    }
}

TEST_F(Hotkeys, WaitReturnsAfterTheFirstFiringAndLeavesNothingRegistered) {
    for (bool suppress : {false, true}) {
        SCOPED_TRACE(suppress);
        fresh();
        auto returned = std::make_shared<std::atomic<bool>>(false);
        std::thread waiter([returned, suppress] {
            keyboard::wait("ctrl+a", suppress);
            *returned = true;
        });
        while (lib->hotkeys.size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        backend->down(LEFT_CTRL);
        EXPECT_FALSE(*returned);
        EXPECT_EQ(backend->down(A), !suppress);  // the wake-up callback answers false
        waiter.join();
        EXPECT_TRUE(*returned);
        EXPECT_EQ(lib->hotkeys.size(), 0u);
        EXPECT_EQ(handlers_under(suppress, {LEFT_CTRL, A}), 0);
        EXPECT_EQ(handlers_under(suppress, {A, RIGHT_CTRL}), 0);
    }
}

TEST_F(Hotkeys, WaitWithoutAHotkeyNeverReturnsAndStartsNothing) {
    std::vector<std::shared_ptr<std::atomic<bool>>> flags;
    for (std::optional<Key> hotkey : {std::optional<Key>{}, std::optional<Key>{""}, std::optional<Key>{0}}) {
        auto returned = std::make_shared<std::atomic<bool>>(false);
        std::thread([returned, hotkey] {
            keyboard::wait(hotkey);
            *returned = true;
        }).detach();  // stays asleep until the process ends
        flags.push_back(returned);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const auto& returned : flags) EXPECT_FALSE(*returned);
    EXPECT_FALSE(listener().listening());
    EXPECT_EQ(lib->hotkeys.size(), 0u);
}

// ---- Processing thread lagging behind ---------------------------------------------

// A gate that holds the processing thread in a key hook until opened.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, open = false;
    void hold() {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    void wait_entered() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entered; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

// A hotkey without suppression is judged on the processing thread, in the
// order of the events, however far that thread lags behind: a slow key hook
// or a slow callback of another hotkey cannot make "a, x, b" fire or
// "a, b" miss.
TEST_F(Hotkeys, AMultiStepHotkeyWithoutSuppressionJudgesMissesInEventOrder) {
    enum class Slow { key_hook, other_hotkey };
    struct Case {
        const char* what;
        int gate_key;                  // the processing thread waits in this key's key-down
        std::vector<int> before_gate;  // taps handled before the gate closes
        std::vector<int> behind_gate;  // taps the listening thread sees while it is closed
        int fired;
    } cases[] = {
        {"A, X, B reached late must not fire", C, {}, {A, X, B}, 0},
        {"A, B, X with B reached late must fire", B, {A}, {X}, 1},
    };
    for (Slow slow : {Slow::key_hook, Slow::other_hotkey}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (slow == Slow::key_hook ? ", slow key hook" : ", slow hotkey"));
            fresh();
            std::atomic<int> fired{0};
            keyboard::add_hotkey("a, b", [&] { ++fired; }, {}, false);
            auto gate = std::make_shared<Gate>();
            if (slow == Slow::key_hook)
                keyboard::on_press_key(c.gate_key, [gate](const KeyboardEvent&) { gate->hold(); });
            else
                keyboard::add_hotkey(c.gate_key, [gate] { gate->hold(); });
            for (int code : c.before_gate) tap(code);
            drain();
            tap(c.gate_key);
            gate->wait_entered();
            for (int code : c.behind_gate) tap(code);
            gate->release();
            drain();
            EXPECT_EQ(fired, c.fired);
            EXPECT_TRUE(backend->injected().empty());
        }
    }
}

// What a callback on the processing thread registers sees the events that
// came after the one it handles, however far that thread lags behind: also
// keys that nothing would have seen when the listening thread took them.
TEST_F(Hotkeys, WhatTheProcessingThreadRegistersSeesTheEventsQueuedBehind) {
    using Register = std::function<Remover(std::atomic<int>&)>;
    struct Case {
        const char* what;
        Register add;
        std::vector<int> behind_gate;  // taps the listening thread sees while the gate is closed
        int seen;
    } cases[] = {
        {"a hotkey", [](std::atomic<int>& n) { return keyboard::add_hotkey(X, [&n] { ++n; }); }, {X}, 1},
        {"a key hook", [](std::atomic<int>& n) { return keyboard::on_press_key(X, [&n](const KeyboardEvent&) { ++n; }); },
         {B, X}, 1},
        {"a plain hook",
         [](std::atomic<int>& n) {
             return keyboard::hook([&n](const KeyboardEvent& e) {
                 if (e.event_type == KEY_DOWN) ++n;
             });
         },
         {A, B, X}, 4},  // and the key-down of C itself: plain hooks run after the key hooks
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        std::atomic<int> seen{0};
        std::optional<Remover> added;
        auto gate = std::make_shared<Gate>();
        keyboard::on_press_key(C, [&, gate](const KeyboardEvent&) {
            gate->hold();
            added = c.add(seen);
        });
        tap(C);
        gate->wait_entered();
        for (int code : c.behind_gate) tap(code);
        gate->release();
        drain();
        EXPECT_EQ(seen, c.seen);
        tap(X);  // and what comes later, as usual
        drain();
        EXPECT_EQ(seen, c.seen + 1);
        if (added) (*added)();
    }
}

// The time-out between steps counts from when the events were captured: a
// processing thread held up for longer than the time-out changes nothing.
TEST_F(Hotkeys, AStepTimeOutUsesTheCaptureTimeOfTheEvents) {
    struct Case {
        double b_after;  // seconds after A's key-up that B was captured
        int fired;
    } cases[] = {{0.5, 1}, {1.5, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.b_after);
        fresh();
        std::atomic<int> fired{0};
        keyboard::add_hotkey("a, b", [&] { ++fired; }, {}, false, 1);
        auto gate = std::make_shared<Gate>();
        keyboard::on_press_key(C, [gate](const KeyboardEvent&) { gate->hold(); });
        const double t = keyboard::now();
        at(t, KEY_DOWN, C);
        gate->wait_entered();
        at(t, KEY_UP, C);
        at(t + 0.1, KEY_DOWN, A);
        at(t + 0.2, KEY_UP, A);
        at(t + 0.2 + c.b_after, KEY_DOWN, B);
        gate->release();
        drain();
        EXPECT_EQ(fired, c.fired);
    }
}

}  // namespace
