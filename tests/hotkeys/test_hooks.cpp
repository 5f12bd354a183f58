// Hooks, key hooks, blocking and remapping keys, unhooking, and pressed-key
// questions, driven through the scripted backend.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/library.hpp"
#include "scripted_library.hpp"

namespace {

using keyboard::Callback;
using keyboard::Key;
using keyboard::KEY_DOWN;
using keyboard::KEY_UP;
using keyboard::KeyboardEvent;
using keyboard::Remover;
using keyboard::testing::drain;
using keyboard::testing::ScriptedBackend;
using Injected = ScriptedBackend::Injected;

// The log lines expected below, such as "down 30", spell these numbers out as text, so changing a
// code here means changing those strings too. Ctrl has two codes because each side is its own key.
constexpr int ESC = 1, Q = 16, A = 30, S = 31, B = 48, LEFT_CTRL = 29, RIGHT_CTRL = 57373, LEFT_SHIFT = 42;

// Events as "down 30", collected from any thread.
class Log {
public:
    // Blocking hooks call this while the backend is still feeding the event, plain handlers call
    // it from the processing thread, so the append needs the lock.
    void add(const KeyboardEvent& e) {
        std::lock_guard lock(mutex_);
        lines_.push_back(e.event_type + " " + std::to_string(e.scan_code));
    }
    // Hands back a copy taken under the lock, so a test can compare it while another thread may
    // still be adding lines.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // A callback that logs and answers `result`.
    Callback logging(bool result) {
        // Holds a bare pointer to this Log, so no event may reach the callback once the Log is
        // gone. The answer is captured by value, which lets one Log serve several callbacks with
        // different answers.
        return [this, result](const KeyboardEvent& e) {
            add(e);
            return result;
        };
    }

private:
    // Mutable because lines() is const and still has to lock.
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

using Lines = std::vector<std::string>;

// Adds nothing to the shared fixture; it gives the tests of this suite their own name.
struct Hooks : keyboard::testing::ScriptedLibrary {};

// What each kind of hook does with the event when its callback answers false.
TEST_F(Hooks, EachKindOfHookAndWhatAFalseResultMeans) {
    struct Case {
        const char* kind;
        // Every kind of registration is wrapped to the same signature, so one loop body can drive
        // them all.
        std::function<Remover(Callback)> install;
        bool let_through;  // direct_callback's verdict
        bool queued;       // reaches the processing thread and the plain handlers
        // The last two false rows differ here: a blocking hook runs before the key is recorded as
        // pressed, so its refusal leaves no trace, while a blocking key hook runs after the
        // recording and its refusal comes too late to undo it.
        bool recorded;     // counts as physically pressed
    } cases[] = {
        {"plain handler", [](Callback c) { return keyboard::hook(c); }, true, true, true},
        {"blocking hook", [](Callback c) { return keyboard::hook(c, true); }, false, false, false},
        {"non-blocking key hook", [](Callback c) { return keyboard::hook_key("a", c); }, true, true, true},
        {"blocking key hook", [](Callback c) { return keyboard::hook_key("a", c, true); }, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // The counts below are per case: they hold only when no hook, queued event or pressed key
        // is carried over from the case before.
        fresh();
        Log hooked, plain;
        c.install(hooked.logging(false));
        keyboard::hook(plain.logging(false));  // a plain handler after it
        EXPECT_EQ(backend->down(A), c.let_through);
        // Plain handlers and non-blocking key hooks run on the processing thread after down() has
        // returned, so the logs are complete only once that thread has caught up.
        drain();
        EXPECT_EQ(hooked.lines(), Lines{"down 30"});
        // Read after the drain and still 1, so this counts the events queued so far, not those
        // waiting.
        EXPECT_EQ(listener().queued_count(), c.queued ? 1u : 0u);
        EXPECT_EQ(plain.lines().size(), c.queued ? 1u : 0u);
        EXPECT_EQ(keyboard::is_pressed(A), c.recorded);
        // Key hooks see their key only.
        backend->down(B);
        drain();
        // Derived from the label text: "plain handler" and "blocking hook" lack the word "key" and
        // expect both A and B, two lines; the two key hook labels contain it and expect A alone. A
        // new label has to keep to this.
        const bool all_keys = std::string(c.kind).find("key") == std::string::npos;
        EXPECT_EQ(hooked.lines().size(), all_keys ? 2u : 1u);
    }
}

// For plain handlers true ends the walk, the reverse of blocking hooks, where false does. Either
// way the system still gets the key, since a plain handler has no say in the verdict.
TEST_F(Hooks, PlainHandlerAnsweringTrueHidesTheEventFromLaterHandlers) {
    Log first, second;
    keyboard::hook(first.logging(true));
    keyboard::hook(second.logging(false));
    EXPECT_TRUE(backend->down(A));
    drain();
    EXPECT_EQ(first.lines(), Lines{"down 30"});
    EXPECT_TRUE(second.lines().empty());
}

TEST_F(Hooks, BlockingHookAnsweringFalseStopsTheLaterBlockingHooks) {
    Log first, second;
    // The comma logs every event first and then answers whether it is not A, so 30 is refused and
    // 48 accepted. The second hook therefore logs 48 alone. No drain is needed: blocking hooks
    // have run by the time down() returns.
    keyboard::hook([&](const KeyboardEvent& e) { return first.add(e), e.scan_code != A; }, true);
    keyboard::hook(second.logging(true), true);
    EXPECT_FALSE(backend->down(A));
    EXPECT_TRUE(backend->down(B));
    EXPECT_EQ(first.lines(), (Lines{"down 30", "down 48"}));
    EXPECT_EQ(second.lines(), Lines{"down 48"});
}

TEST_F(Hooks, OnPressWithSuppressionWithholdsKeyDownsItDoesNotAccept) {
    // A callback that returns nothing counts as false: every key-down is withheld.
    // A key-up goes where its key-down went: a withheld key is not released.
    keyboard::Remover remove = keyboard::on_press([](const KeyboardEvent&) {}, true);
    EXPECT_FALSE(backend->down(A));
    EXPECT_FALSE(backend->up(A));
    // Left installed, the first hook would go on refusing every key-down, including the A that the
    // next callback accepts.
    remove();
    keyboard::on_press([](const KeyboardEvent& e) { return e.scan_code == A; }, true);
    EXPECT_TRUE(backend->down(A));
    EXPECT_FALSE(backend->down(B));
    EXPECT_FALSE(backend->up(B));
    EXPECT_TRUE(backend->up(A));
    // Covers the whole test: the first tap of A left nothing, B was withheld both ways, and only
    // the second tap of A went through.
    EXPECT_EQ(received(), "+30 -30");
}

TEST_F(Hooks, OnPressAndOnReleaseFilterTheEventsOfLaterPlainHandlers) {
    struct Case {
        const char* what;
        std::function<Remover(Callback)> install;
        Lines filtered;  // what the filter's callback sees
        Lines later;     // what a plain handler added after it sees
    } cases[] = {
        {"on_press", [](Callback c) { return keyboard::on_press(c); }, {"down 30", "down 48"}, {"down 30", "down 48"}},
        {"on_release", [](Callback c) { return keyboard::on_release(c); }, {"up 30", "up 48"}, {"up 30", "up 48"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        Log filtered, later;
        c.install(filtered.logging(false));
        keyboard::hook(later.logging(false));
        // Feeds down 30, up 30, down 48, up 48; on_press passes on the two downs and on_release
        // the two ups.
        for (int code : {A, B}) {
            EXPECT_TRUE(backend->down(code));
            EXPECT_TRUE(backend->up(code));
        }
        drain();
        EXPECT_EQ(filtered.lines(), c.filtered);
        // The filter answers true for the events it skips, which ends the
        // walk: the later handler sees only what the filter passed on.
        EXPECT_EQ(later.lines(), c.later);
    }
}

// Key hooks are kept apart from the plain handlers, so an event that on_press_key skips does not
// end the plain handlers' walk as one skipped by on_press does. That is why the plain log holds
// all four events.
TEST_F(Hooks, OnPressKeyAndOnReleaseKeyWithoutSuppressionNeverStopAnything) {
    Log presses, releases, plain;
    keyboard::on_press_key("a", presses.logging(false));
    keyboard::on_release_key("a", releases.logging(false));
    keyboard::hook(plain.logging(false));
    for (int code : {A, B}) {
        EXPECT_TRUE(backend->down(code));
        EXPECT_TRUE(backend->up(code));
    }
    drain();
    EXPECT_EQ(presses.lines(), Lines{"down 30"});
    EXPECT_EQ(releases.lines(), Lines{"up 30"});
    EXPECT_EQ(plain.lines(), (Lines{"down 30", "up 30", "down 48", "up 48"}));
}

TEST_F(Hooks, OnPressKeyWithSuppressionWithholdsOnlyTheKeyDownsOfItsKey) {
    // A callback that returns nothing counts as false, so the key-down of 30 is refused, while 48
    // never meets the hook.
    keyboard::on_press_key("a", [](const KeyboardEvent&) {}, true);
    EXPECT_FALSE(backend->down(A));
    EXPECT_FALSE(backend->up(A));  // its key-down never reached the system
    EXPECT_TRUE(backend->down(B));
    EXPECT_TRUE(backend->up(B));
    EXPECT_EQ(received(), "+48 -48");
}

TEST_F(Hooks, BlockKeyOnCtrlBlocksBothSidesUntilUnblocked) {
    keyboard::block_key("ctrl");
    // Each side is released before the next goes down, so the second answer of is_pressed rests on
    // the right ctrl alone.
    for (int code : {LEFT_CTRL, RIGHT_CTRL}) {
        EXPECT_FALSE(backend->down(code)) << code;
        // Recorded as physically pressed before the key hooks run.
        EXPECT_TRUE(keyboard::is_pressed("ctrl")) << code;
        EXPECT_FALSE(backend->up(code)) << code;
    }
    EXPECT_TRUE(backend->down(A));
    // Only the key exactly as it was given names the block.
    EXPECT_THROW(keyboard::unblock_key("left ctrl"), keyboard::KeyError);
    keyboard::unblock_key("ctrl");
    for (int code : {LEFT_CTRL, RIGHT_CTRL}) {
        EXPECT_TRUE(backend->down(code)) << code;
        EXPECT_TRUE(backend->up(code)) << code;
    }
}

TEST_F(Hooks, RemapKeySendsTheOtherHotkeyInsteadOfTheKey) {
    keyboard::remap_key("a", "q+b");
    EXPECT_FALSE(backend->down(A));
    // The list of injected events grows until it is cleared, so the next check repeats these two
    // presses, then adds two for the repeat and two releases in reverse order: six in all.
    EXPECT_EQ(backend->injected(), (std::vector<Injected>{pressed(Q), pressed(B)}));
    EXPECT_FALSE(backend->down(A));  // a typematic repeat sends the key-downs again
    EXPECT_FALSE(backend->up(A));
    EXPECT_EQ(backend->injected(),
              (std::vector<Injected>{pressed(Q), pressed(B), pressed(Q), pressed(B), released(B), released(Q)}));
    // A blocking key hook's false result keeps the events from the queue.
    EXPECT_EQ(listener().queued_count(), 0u);
    // Being the target of a remap does not block a key: B typed by the user still passes.
    EXPECT_TRUE(backend->down(B));

    // Dropping the six events makes the last check speak only for the A typed after the unremap.
    backend->clear_injected();
    keyboard::unremap_key("a");
    EXPECT_TRUE(backend->down(A));
    EXPECT_TRUE(backend->injected().empty());
}

// Which handles unhook takes for each kind of registration.
TEST_F(Hooks, UnhookFindsARegistrationByItsHandlesOnly) {
    enum class By { callback, remover, key };
    struct Case {
        const char* what;
        // The rows show which handles exist: hook and hook_key file the caller's own callback,
        // on_press and on_press_key do not. A key handle is matched as it was given, so "a", "A"
        // and 30 are three different handles, and a list must have the same order.
        std::function<Remover(Callback)> install;
        By by;
        Key key;           // with By::key
        bool found;
    } cases[] = {
        {"hook by callback", [](Callback c) { return keyboard::hook(c); }, By::callback, {}, true},
        {"hook by remover", [](Callback c) { return keyboard::hook(c); }, By::remover, {}, true},
        {"blocking hook by callback", [](Callback c) { return keyboard::hook(c, true); }, By::callback, {}, true},
        {"on_press by own callback", [](Callback c) { return keyboard::on_press(c); }, By::callback, {}, false},
        {"on_release by remover", [](Callback c) { return keyboard::on_release(c); }, By::remover, {}, true},
        {"hook_key by key", [](Callback c) { return keyboard::hook_key("a", c); }, By::key, "a", true},
        {"hook_key by callback", [](Callback c) { return keyboard::hook_key("a", c); }, By::callback, {}, true},
        {"hook_key by other case", [](Callback c) { return keyboard::hook_key("a", c); }, By::key, "A", false},
        {"hook_key by scan code", [](Callback c) { return keyboard::hook_key("a", c); }, By::key, A, false},
        {"hook_key of a code by code", [](Callback c) { return keyboard::hook_key(A, c); }, By::key, A, true},
        {"on_press_key by own callback", [](Callback c) { return keyboard::on_press_key("a", c); }, By::callback, {}, false},
        {"on_release_key by key", [](Callback c) { return keyboard::on_release_key("a", c); }, By::key, "a", true},
        {"key list by equal list", [](Callback c) { return keyboard::hook_key({"a", "b"}, c); }, By::key, {"a", "b"}, true},
        {"key list by other order", [](Callback c) { return keyboard::hook_key({"a", "b"}, c); }, By::key, {"b", "a"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        Log seen;
        // The same Callback goes to the registration and to unhook. Copies of it count as one
        // handle, which the rows found by callback rely on.
        Callback callback = seen.logging(true);
        Remover remover = c.install(callback);
        // Taken after the registration, so a failed unhook can be shown to have left every handle
        // where it was.
        const std::size_t entries = lib->hooks.size();
        auto unhook = [&] {
            switch (c.by) {
                case By::callback: keyboard::unhook(callback); break;
                case By::remover: keyboard::unhook(remover); break;
                case By::key: keyboard::unhook_key(c.key); break;
            }
        };
        if (!c.found) {
            EXPECT_THROW(unhook(), keyboard::KeyError);
            EXPECT_EQ(lib->hooks.size(), entries);  // nothing changed
            continue;
        }
        unhook();
        EXPECT_EQ(lib->hooks.size(), 0u);
        backend->down(A);
        backend->up(A);
        drain();
        EXPECT_TRUE(seen.lines().empty());
        // The remover has run: a second run fails at its first step.
        EXPECT_THROW(remover(), keyboard::KeyError);
        // A handle works once: the successful unhook used it up, whichever of the three kinds it
        // was.
        EXPECT_THROW(unhook(), keyboard::KeyError);
    }
}

TEST_F(Hooks, UnhookOfAnUnknownHandleNamesItInTheKeyError) {
    keyboard::hook_key("a", [](const KeyboardEvent&) { return true; });
    try {
        // The hook was filed under "a", so the upper-case text is unknown, and the error shows the
        // handle that was asked for, in quotes.
        keyboard::unhook("A");
        FAIL();
    } catch (const keyboard::KeyError& e) {
        EXPECT_STREQ(e.what(), "'A'");
    }
}

TEST_F(Hooks, OnRemoveRunsWhenTheRemoverDoes) {
    int removed = 0;
    // The third argument is run by the remover and not at registration: the count is 0 after
    // hook() and 1 after remove().
    Remover remove = keyboard::hook([](const KeyboardEvent&) { return false; }, false, [&] { ++removed; });
    EXPECT_EQ(removed, 0);
    remove();
    EXPECT_EQ(removed, 1);
}

// The registry and the handler list can disagree here: after first() the list holds no copy of the
// callback, yet the registry still has the second registration until it is unhooked.
TEST_F(Hooks, APlainHandlerHookedTwiceLeavesWithTheFirstRemover) {
    Log seen;
    Callback callback = seen.logging(false);
    Remover first = keyboard::hook(callback);
    Remover second = keyboard::hook(callback);
    first();  // removes every occurrence of the callback
    backend->down(A);
    drain();
    EXPECT_TRUE(seen.lines().empty());
    // The shared handle names the later registration, which still removes.
    EXPECT_NO_THROW(keyboard::unhook(callback));
    EXPECT_EQ(lib->hooks.size(), 0u);
    // Unhooking by the callback already removed the second registration, so its own remover finds
    // its handle gone.
    EXPECT_THROW(second(), keyboard::KeyError);
    EXPECT_THROW(keyboard::unhook(callback), keyboard::KeyError);
}

// Two registrations under the same key: each remover removes its own hook,
// in either order; afterwards nothing is installed and unhooking either
// handle again is a KeyError.
TEST_F(Hooks, RemoversOfTheSameKeyHookedTwiceAlwaysRemove) {
    struct Pair {
        const char* what;
        // Factories rather than ready removers, because each pair is registered anew for each of
        // the two orders.
        std::function<Remover()> first, second;
    } pairs[] = {
        {"two key hooks", [] { return keyboard::hook_key("a", [](const KeyboardEvent&) { return false; }, true); },
         [] { return keyboard::hook_key("a", [](const KeyboardEvent&) { return false; }, true); }},
        {"block_key and remap_key", [] { return keyboard::block_key("a"); }, [] { return keyboard::remap_key("a", "b"); }},
    };
    for (const Pair& p : pairs) {
        for (bool first_first : {true, false}) {
            SCOPED_TRACE(std::string(p.what) + (first_first ? ", first first" : ", second first"));
            fresh();
            Remover first = p.first();
            Remover second = p.second();
            (first_first ? first : second)();
            EXPECT_FALSE(backend->down(A));  // the other one still withholds it
            // Ends the withheld press, so that the A fed after both removals is a new press and
            // not a repeat of this one.
            backend->up(A);
            (first_first ? second : first)();
            EXPECT_EQ(lib->hooks.size(), 0u);
            // When remap_key is the one still installed, the A above has sent "b"; without
            // clearing, the later check for no injected events would fail on it.
            backend->clear_injected();
            EXPECT_TRUE(backend->down(A));
            EXPECT_TRUE(backend->up(A));
            EXPECT_TRUE(backend->injected().empty());
            EXPECT_THROW(keyboard::unhook("a"), keyboard::KeyError);
            EXPECT_THROW(keyboard::unhook(first), keyboard::KeyError);
            EXPECT_THROW(keyboard::unhook(second), keyboard::KeyError);
            // The list found below belongs to this snapshot, so the snapshot has to stay in scope
            // while the list is read.
            auto keys = listener().blocking_keys.snapshot();
            const auto* left = listener().blocking_keys.find(*keys, A);
            // Removal may leave the key's entry behind with an empty list, so both forms count as
            // nothing installed.
            EXPECT_TRUE(!left || left->empty());
        }
    }
}

TEST_F(Hooks, RemoversAfterUnhookAllFailWhereTheirTableLostThem) {
    int plain_removed = 0, blocking_removed = 0;
    auto nothing = [](const KeyboardEvent&) { return true; };
    Remover plain = keyboard::hook(nothing, false, [&] { ++plain_removed; });
    Remover blocking = keyboard::hook(nothing, true, [&] { ++blocking_removed; });
    Remover key_hook = keyboard::hook_key("a", nothing);
    keyboard::unhook_all();
    EXPECT_EQ(lib->hooks.size(), 0u);  // the registry lets go of their handles
    EXPECT_TRUE(listener().blocking_hooks.empty());
    EXPECT_TRUE(listener().handlers.empty());
    EXPECT_TRUE(listener().nonblocking_keys.empty());

    // Taking an absent callback out of the plain handlers is no error, so this remover runs to its
    // end and calls its on-remove function. The blocking one fails at its table first, which is
    // why its count stays 0.
    EXPECT_NO_THROW(plain());
    EXPECT_EQ(plain_removed, 1);
    EXPECT_THROW(blocking(), keyboard::ValueError);
    EXPECT_EQ(blocking_removed, 0);
    EXPECT_THROW(key_hook(), keyboard::ValueError);
    EXPECT_EQ(lib->hooks.size(), 0u);
    // A second run fails at its own handle, which is gone.
    EXPECT_THROW(plain(), keyboard::KeyError);
    EXPECT_EQ(plain_removed, 1);
}

// One registration for each kind of table, all writing to one Log, so a single empty log speaks
// for all of them. The verdicts alone would not: the blocking callbacks answer true and would let
// A through anyway.
TEST_F(Hooks, UnhookAllEmptiesEveryTableOfHooksAndHotkeys) {
    Log seen;
    keyboard::hook(seen.logging(false));
    keyboard::hook(seen.logging(true), true);
    keyboard::hook_key("a", seen.logging(true));
    keyboard::hook_key("a", seen.logging(true), true);
    // A hotkey callback gets no event, so it logs a made-up one; "down -1" in a failure would
    // point to the hotkey.
    keyboard::add_hotkey("a", [&] { seen.add(KeyboardEvent(KEY_DOWN, -1)); });
    keyboard::unhook_all();
    EXPECT_TRUE(backend->down(A));
    EXPECT_TRUE(backend->up(A));
    drain();
    EXPECT_TRUE(seen.lines().empty());
}

TEST_F(Hooks, UnhookAllBeforeAnythingWasHookedStartsTheListener) {
    // Nothing has started the listener yet, so the start seen below comes from unhook_all itself.
    EXPECT_FALSE(listener().listening());
    keyboard::unhook_all();
    EXPECT_TRUE(listener().listening());
    EXPECT_EQ(lib->hooks.size(), 0u);
    EXPECT_TRUE(backend->down(A));
}

TEST_F(Hooks, HookKeyOfAnUnmappedKeyRegistersNothingButStartsTheListener) {
    try {
        // The listener is started before the key is looked up, so the failed call leaves it
        // running with an empty registry.
        keyboard::hook_key("nosuchkey", [](const KeyboardEvent&) { return true; });
        FAIL();
    } catch (const keyboard::ValueError& e) {
        EXPECT_STREQ(e.what(), "Key 'nosuchkey' is not mapped to any known key.");
    }
    EXPECT_TRUE(listener().listening());
    EXPECT_EQ(lib->hooks.size(), 0u);
}

TEST_F(Hooks, IsPressedAsksThePhysicallyPressedKeys) {
    // The first question starts the listener, and with no event fed yet every key counts as up.
    for (int code : {ESC, A, LEFT_CTRL}) EXPECT_FALSE(keyboard::is_pressed(code)) << "right after the start";
    EXPECT_TRUE(listener().listening());

    // A scan code is answered without any name lookup.
    backend->down(A);
    // Counted after the key-down, so lookups made by the start or by feeding the event are not
    // blamed on the two questions below.
    const int lookups = backend->map_name_calls();
    EXPECT_TRUE(keyboard::is_pressed(A));
    EXPECT_FALSE(keyboard::is_pressed(B));
    EXPECT_EQ(backend->map_name_calls(), lookups);
    backend->up(A);

    // A step counts while all its keys are down; other keys do not matter.
    backend->down(LEFT_SHIFT);
    EXPECT_FALSE(keyboard::is_pressed("shift+s"));
    backend->down(S);
    EXPECT_TRUE(keyboard::is_pressed("shift+s"));
    backend->down(B);
    EXPECT_TRUE(keyboard::is_pressed("shift+s"));
    backend->up(LEFT_SHIFT);
    EXPECT_FALSE(keyboard::is_pressed("shift+s"));

    // A sided modifier counts when either side is down.
    EXPECT_FALSE(keyboard::is_pressed("ctrl"));
    // "ctrl" is satisfied by 29 or 57373 and "left ctrl" by 29 alone, so the right side answers
    // the first and not the second. S and B are still down here and make no difference.
    backend->down(RIGHT_CTRL);
    EXPECT_TRUE(keyboard::is_pressed("ctrl"));
    EXPECT_FALSE(keyboard::is_pressed("left ctrl"));
}

TEST_F(Hooks, IsPressedRefusesMultiStepHotkeys) {
    try {
        keyboard::is_pressed("a, b");
        FAIL();
    } catch (const keyboard::ValueError& e) {
        EXPECT_STREQ(e.what(), "Impossible to check if multi-step hotkeys are pressed (`a+b` is ok, `a, b` isn't).");
    }
    // A single step fails with the same error type when its key is unknown, so the type alone does
    // not tell the two causes apart.
    EXPECT_THROW(keyboard::is_pressed("nosuchkey"), keyboard::ValueError);
}

// The opposite of block_key, whose key does count as pressed: this hook refuses the event before
// it is recorded.
TEST_F(Hooks, AKeyRejectedByABlockingHookDoesNotCountAsPressed) {
    keyboard::hook([](const KeyboardEvent& e) { return e.scan_code != A; }, true);
    EXPECT_FALSE(backend->down(A));
    EXPECT_FALSE(keyboard::is_pressed("a"));
}

// The first blocking key hook that answers false decides: the later ones of
// the key do not run, and the event is withheld.
TEST_F(Hooks, BlockingKeyHooksStopAtTheFirstFalseResult) {
    struct Case {
        bool first, second;
        bool verdict;
        // In the last row the second hook would have accepted the key, but the first refusal
        // settles it, so the log stays empty and the verdict is false.
        Lines seen_by_second;
    } cases[] = {
        {true, true, true, {"down 30"}},
        {true, false, false, {"down 30"}},
        {false, true, false, {}},
    };
    for (const Case& c : cases) {
        fresh();
        Log first, second;
        keyboard::hook_key("a", first.logging(c.first), true);
        keyboard::hook_key("a", second.logging(c.second), true);
        EXPECT_EQ(backend->down(A), c.verdict);
        EXPECT_EQ(first.lines(), Lines{"down 30"});
        EXPECT_EQ(second.lines(), c.seen_by_second);
    }
}

}  // namespace
