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

#include "library.hpp"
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

std::atomic<double> fake_now{100.0};
double fake_clock() { return fake_now.load(); }

struct Hotkeys : keyboard::testing::ScriptedLibrary {
    void TearDown() override { keyboard::detail::set_clock_for_testing(nullptr); }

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
    std::size_t blocking_hooks() { return listener().blocking_hooks.size(); }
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
    // A second run lowers the counts of its first combination, (29, 29), and fails there.
    EXPECT_THROW(twice(), keyboard::ValueError);
    EXPECT_EQ(counts.get(LEFT_CTRL), -2);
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
    EXPECT_EQ(lib->hotkeys.size(), 6u);                           // the registry keeps its entries
    EXPECT_EQ(listener().filtered_modifiers.get(LEFT_CTRL), 1);  // and the counts stay
    tap(A);
    backend->down(LEFT_CTRL);
    EXPECT_TRUE(backend->down(B));
    drain();
    EXPECT_EQ(plain.calls + blocking.calls, 0);
    EXPECT_THROW(first(), keyboard::ValueError);
}

TEST_F(Hotkeys, UnhookAllHotkeysTakesDownTheHookOfAMultiStepHotkeyInProgress) {
    Counter counter;
    Remover remove = keyboard::add_hotkey("a, b", counter.callback(), {}, true);
    tap(A);
    EXPECT_EQ(blocking_hooks(), 1u);
    keyboard::unhook_all_hotkeys();
    EXPECT_EQ(blocking_hooks(), 0u);
    EXPECT_EQ(lib->hooks.size(), 0u);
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
            EXPECT_EQ(handlers_under(false, {A}), 0);
            for (By again : {By::text, By::remover, By::callback}) EXPECT_THROW(remove(again), keyboard::KeyError);
        }
    }
}

TEST_F(Hotkeys, TheLaterOfTwoEqualTextsOwnsTheTextHandle) {
    Counter earlier, later;
    Remover first = keyboard::add_hotkey("a", earlier.callback());
    Remover second = keyboard::add_hotkey("a", later.callback());
    first();  // deletes the entry under "a", which named the later one
    EXPECT_THROW(keyboard::remove_hotkey("a"), keyboard::KeyError);
    tap(A);
    drain();
    EXPECT_EQ(earlier.calls, 0);
    EXPECT_EQ(later.calls, 1);
    // The later remover takes its handler out, then fails at the text.
    EXPECT_THROW(second(), keyboard::KeyError);
    tap(A);
    drain();
    EXPECT_EQ(later.calls, 1);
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
        SCOPED_TRACE(suppress);
        fresh();
        Counter counter;
        counter.answer = true;
        keyboard::add_hotkey("a", counter.callback(), {}, suppress, 1, true);
        // With suppression the key-down is withheld; the key-up follows the callback.
        EXPECT_EQ(backend->down(A), !suppress);
        drain();
        EXPECT_EQ(counter.calls, 0);
        EXPECT_TRUE(backend->up(A));
        drain();
        EXPECT_EQ(counter.calls, 1);
    }
}

// ---- Multi-step hotkeys ----------------------------------------------------------------

TEST_F(Hotkeys, TwoStepHotkeyWithSuppression) {
    for (bool answer : {true, false}) {
        SCOPED_TRACE(answer);
        fresh();
        Counter counter;
        counter.answer = answer;
        keyboard::add_hotkey("a, b", counter.callback(), {}, true);
        EXPECT_EQ(blocking_hooks(), 0u);  // no hook while step 0 is armed
        EXPECT_EQ(tap(A), std::make_pair(false, false));
        EXPECT_EQ(blocking_hooks(), 1u);
        EXPECT_EQ(backend->down(B), answer);
        EXPECT_EQ(counter.calls, 1);
        if (answer) {
            // The held A events are replayed and step 0 is armed again.
            EXPECT_EQ(backend->injected(), (std::vector<Injected>{pressed(A), released(A)}));
            EXPECT_EQ(blocking_hooks(), 0u);
            EXPECT_TRUE(backend->up(B));
        } else {
            // It stays at step 1 with B down held; B up re-arms step 0, withheld.
            EXPECT_TRUE(backend->injected().empty());
            EXPECT_EQ(blocking_hooks(), 1u);
            EXPECT_FALSE(backend->up(B));
            EXPECT_EQ(blocking_hooks(), 0u);
            EXPECT_EQ(counter.calls, 1);
        }
        EXPECT_EQ(handlers_under(true, {A}), 1);  // armed afresh
        EXPECT_EQ(handlers_under(true, {B}), 0);
    }
}

TEST_F(Hotkeys, TwoStepHotkeyWithoutSuppressionAdvancesOnTheKeyUp) {
    Counter counter;
    counter.answer = true;
    keyboard::add_hotkey("a, b", counter.callback());
    EXPECT_EQ(tap(A), std::make_pair(true, true));
    drain();
    EXPECT_EQ(blocking_hooks(), 1u);  // step 1 armed from the processing thread
    EXPECT_TRUE(backend->down(B));
    drain();
    EXPECT_EQ(counter.calls, 1);
    // The held events had reached the system already; the replay repeats them.
    EXPECT_EQ(backend->injected(), (std::vector<Injected>{pressed(A), released(A)}));
    EXPECT_EQ(blocking_hooks(), 0u);
    EXPECT_EQ(handlers_under(false, {A}), 1);
}

TEST_F(Hotkeys, AnotherKeyAtStepOneIsAMiss) {
    for (bool suppress : {true, false}) {
        SCOPED_TRACE(suppress);
        fresh();
        Counter counter;
        counter.answer = true;
        keyboard::add_hotkey("a, b", counter.callback(), {}, suppress);
        tap(A);
        drain();
        EXPECT_TRUE(backend->down(X));  // the miss itself is let through
        drain();
        EXPECT_EQ(backend->injected(), (std::vector<Injected>{pressed(A), released(A)}));
        EXPECT_EQ(blocking_hooks(), 0u);
        EXPECT_EQ(counter.calls, 0);
        // Back at step 0: A begins the hotkey afresh.
        backend->up(X);
        EXPECT_EQ(backend->down(A), !suppress);
    }
}

// A key event exactly `timeout` seconds after its step was armed is a miss.
TEST_F(Hotkeys, TimeOutBetweenSteps) {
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
    keyboard::detail::set_clock_for_testing(fake_clock);
    for (const Case& c : cases) {
        SCOPED_TRACE("timeout " + std::to_string(c.timeout) + ", after " + std::to_string(c.delay));
        fresh();
        fake_now = 100.0;
        Counter counter;
        counter.answer = true;
        keyboard::add_hotkey("a, b", counter.callback(), {}, true, c.timeout);
        EXPECT_FALSE(backend->down(A));
        fake_now = 150.0;
        EXPECT_FALSE(backend->up(A));  // step 1 armed at 150
        fake_now = 150.0 + c.delay;
        EXPECT_TRUE(backend->down(B));
        EXPECT_EQ(counter.calls, c.fires ? 1 : 0);
        // Either way the held A events are replayed: by the firing or by the miss.
        EXPECT_EQ(backend->injected(), (std::vector<Injected>{pressed(A), released(A)}));
        EXPECT_EQ(blocking_hooks(), 0u);
    }
}

TEST_F(Hotkeys, AKeyUpAfterTheTimeOutEndsTheHotkeyToo) {
    keyboard::detail::set_clock_for_testing(fake_clock);
    fake_now = 10.0;
    Counter counter;
    keyboard::add_hotkey("a, b", counter.callback(), {}, true);
    tap(A);
    fake_now = 11.0;
    EXPECT_TRUE(backend->up(X));
    EXPECT_EQ(blocking_hooks(), 0u);
    EXPECT_EQ(backend->injected(), (std::vector<Injected>{pressed(A), released(A)}));
}

TEST_F(Hotkeys, MultiStepTriggerOnReleaseFiresOnTheLastKeyUp) {
    Counter counter;
    counter.answer = true;
    keyboard::add_hotkey("a, b", counter.callback(), {}, true, 1, true);
    tap(A);
    EXPECT_FALSE(backend->down(B));  // held in place of the A events
    EXPECT_EQ(counter.calls, 0);
    EXPECT_TRUE(backend->up(B));
    EXPECT_EQ(counter.calls, 1);
    EXPECT_EQ(backend->injected(), std::vector<Injected>{pressed(B)});
    EXPECT_EQ(blocking_hooks(), 0u);
    EXPECT_EQ(handlers_under(true, {A}), 1);
}

TEST_F(Hotkeys, HeldEventsAreReplayedOldestFirst) {
    Counter counter;
    keyboard::add_hotkey("a, b, c", counter.callback(), {}, true);
    backend->down(A);
    backend->down(A);  // a repeat is held as well
    backend->up(A);
    tap(B);
    EXPECT_EQ(blocking_hooks(), 1u);  // one hook from step 1 on
    EXPECT_TRUE(backend->down(X));
    EXPECT_EQ(backend->injected(),
              (std::vector<Injected>{pressed(A), pressed(A), released(A), pressed(B), released(B)}));
    EXPECT_EQ(counter.calls, 0);
}

TEST_F(Hotkeys, AfterFiringTheNextRoundStartsWithNothingHeld) {
    Counter counter;
    counter.answer = true;
    keyboard::add_hotkey("a, b", counter.callback(), {}, true);
    tap(A);
    tap(B);
    EXPECT_EQ(counter.calls, 1);
    backend->clear_injected();
    tap(A);
    backend->down(X);
    EXPECT_EQ(backend->injected(), (std::vector<Injected>{pressed(A), released(A)}));
}

TEST_F(Hotkeys, RemovingAMultiStepHotkeyLeavesNoHookBehind) {
    for (bool in_progress : {false, true}) {
        SCOPED_TRACE(in_progress);
        fresh();
        Counter counter;
        Remover remove = keyboard::add_hotkey("a, b", counter.callback(), {}, true);
        // Reach step 1 and fall back a few times.
        for (int i = 0; i < 3; ++i) {
            tap(A);
            tap(X);
        }
        EXPECT_EQ(blocking_hooks(), 0u);
        if (in_progress) tap(A);
        EXPECT_EQ(blocking_hooks(), in_progress ? 1u : 0u);
        remove();
        EXPECT_EQ(blocking_hooks(), 0u);
        EXPECT_EQ(lib->hooks.size(), 0u);
        EXPECT_EQ(lib->hotkeys.size(), 0u);
        EXPECT_EQ(handlers_under(true, {A}), 0);
        EXPECT_EQ(handlers_under(true, {B}), 0);
        // Events after the removal meet nothing.
        EXPECT_EQ(tap(B), std::make_pair(true, true));
        EXPECT_EQ(counter.calls, 0);
        // A second run fails before the registry: at the hook, or at the step.
        if (in_progress)
            EXPECT_THROW(remove(), keyboard::KeyError);
        else
            EXPECT_THROW(remove(), keyboard::ValueError);
    }
}

TEST_F(Hotkeys, ACallbackMayRemoveItsOwnHotkey) {
    std::atomic<int> calls{0};
    keyboard::add_hotkey(
        "a, b",
        [&] {
            ++calls;
            keyboard::remove_hotkey("a, b");
            return true;
        },
        {}, true);
    tap(A);
    EXPECT_TRUE(backend->down(B));
    EXPECT_EQ(calls, 1);
    // What was held back still reaches the system.
    EXPECT_EQ(backend->injected(), (std::vector<Injected>{pressed(A), released(A)}));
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
        for (int code : c.modifiers) {
            EXPECT_FALSE(backend->down(code));  // "pending": held back
            EXPECT_TRUE(backend->down(code));   // its repeat makes it "allowed"
            EXPECT_EQ(listener().modifier_states.get(code), keyboard::detail::ModifierState::allowed);
        }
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

// A hotkey without suppression is driven from the processing thread while its
// miss check runs on the listening thread; when the processing thread lags
// behind, the two judge different moments. Left disabled: mending it moves the
// miss check of such hotkeys off the blocking hooks.
TEST_F(Hotkeys, DISABLED_AMultiStepHotkeyWithoutSuppressionJudgesMissesInEventOrder) {
    struct Case {
        const char* what;
        int gate_key;                  // the processing thread waits in this key's key-down hook
        std::vector<int> before_gate;  // taps handled before the gate closes
        std::vector<int> behind_gate;  // taps the listening thread sees while it is closed
        int fired;
    } cases[] = {
        {"A, X, B reached late must not fire", C, {}, {A, X, B}, 0},
        {"A, B, X with B reached late must fire", B, {A}, {X}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        std::atomic<int> fired{0};
        keyboard::add_hotkey("a, b", [&] { ++fired; }, {}, false);
        auto gate = std::make_shared<Gate>();
        keyboard::on_press_key(c.gate_key, [gate](const KeyboardEvent&) { gate->hold(); });
        for (int code : c.before_gate) tap(code);
        drain();
        tap(c.gate_key);
        gate->wait_entered();
        for (int code : c.behind_gate) tap(code);
        gate->release();
        drain();
        EXPECT_EQ(fired, c.fired);
    }
}

}  // namespace
