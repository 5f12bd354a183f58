#include <gtest/gtest.h>

#include <mutex>

#include "core/library.hpp"
#include "scripted_backend.hpp"

namespace {

using keyboard::KEY_DOWN;
using keyboard::KEY_UP;
using keyboard::KeyboardEvent;
using keyboard::ScanCodes;
using keyboard::detail::ModifierState;
using keyboard::detail::Origin;
using keyboard::testing::ScriptedBackend;
using Injected = ScriptedBackend::Injected;

constexpr int LEFT_CTRL = 29, LEFT_SHIFT = 42, A = 30, B = 48;

struct Listener : ::testing::Test {
    std::shared_ptr<ScriptedBackend> backend = keyboard::testing::load_scripted();
    keyboard::detail::Library& lib = keyboard::detail::library();
    keyboard::detail::KeyboardListener& listener = lib.listener;

    void SetUp() override { listener.start_if_necessary(); }

    ScanCodes pressed() {
        std::lock_guard lock(lib.pressed_events_lock);
        return lib.pressed_events.keys().to_vector();
    }
    // A blocking hotkey under `combination` answering `verdict`, counted in
    // the modifier counts the way hotkey registration counts it.
    void blocking_hotkey(ScanCodes combination, bool verdict) {
        for (int code : combination)
            if (keyboard::is_modifier(code)) listener.filtered_modifiers.add(code, 1);
        listener.blocking_hotkeys.append(combination, keyboard::HotkeyHandler([verdict](const KeyboardEvent&) { return verdict; }));
    }
};

TEST(TransitionTable, AllRows) {
    using S = ModifierState;
    struct Row {
        S state;
        bool down;
        Origin origin;
        bool should_press;
        std::optional<bool> accept;
        S next;
    } rows[] = {
        {S::free, false, Origin::modifier, false, true, S::free},
        {S::free, true, Origin::modifier, false, false, S::pending},
        {S::pending, false, Origin::modifier, true, true, S::free},
        {S::pending, true, Origin::modifier, false, true, S::allowed},
        {S::suppressed, false, Origin::modifier, false, false, S::free},
        {S::suppressed, true, Origin::modifier, false, false, S::suppressed},
        {S::allowed, false, Origin::modifier, false, true, S::free},
        {S::allowed, true, Origin::modifier, false, true, S::allowed},
        {S::free, false, Origin::hotkey, false, {}, S::free},
        {S::free, true, Origin::hotkey, false, {}, S::free},
        {S::pending, false, Origin::hotkey, false, {}, S::suppressed},
        {S::pending, true, Origin::hotkey, false, {}, S::suppressed},
        {S::suppressed, false, Origin::hotkey, false, {}, S::suppressed},
        {S::suppressed, true, Origin::hotkey, false, {}, S::suppressed},
        {S::allowed, false, Origin::hotkey, false, {}, S::allowed},
        {S::allowed, true, Origin::hotkey, false, {}, S::allowed},
        {S::free, false, Origin::other, false, true, S::free},
        {S::free, true, Origin::other, false, true, S::free},
        {S::pending, false, Origin::other, true, true, S::allowed},
        {S::pending, true, Origin::other, true, true, S::allowed},
        {S::suppressed, false, Origin::other, false, false, S::allowed},
        {S::suppressed, true, Origin::other, true, true, S::allowed},
        {S::allowed, false, Origin::other, false, true, S::allowed},
        {S::allowed, true, Origin::other, false, true, S::allowed},
    };
    for (const Row& r : rows) {
        const auto& t = keyboard::detail::transition_table(r.state, r.down, r.origin);
        SCOPED_TRACE(std::string(to_string(r.state)) + (r.down ? " down " : " up ") + std::to_string(int(r.origin)));
        EXPECT_EQ(t.should_press, r.should_press);
        EXPECT_EQ(t.new_accept, r.accept);
        EXPECT_EQ(t.new_state, r.next);
    }
}

TEST_F(Listener, ModifierHeldBackThenPressedWhenAnotherKeyFollows) {
    blocking_hotkey({LEFT_CTRL, B}, false);  // "a" is in no combination
    EXPECT_FALSE(backend->down(LEFT_CTRL));
    EXPECT_EQ(listener.modifier_states.get(LEFT_CTRL), ModifierState::pending);
    EXPECT_TRUE(backend->down(A));
    EXPECT_EQ(backend->injected(), (std::vector<Injected>{{Injected::press, LEFT_CTRL}}));
    EXPECT_EQ(listener.modifier_states.get(LEFT_CTRL), ModifierState::allowed);
    EXPECT_TRUE(backend->up(A));
    EXPECT_TRUE(backend->up(LEFT_CTRL));
    EXPECT_EQ(listener.modifier_states.get(LEFT_CTRL), ModifierState::free);

    // a lone tap: held back, then pressed on its own key-up
    backend->clear_injected();
    EXPECT_FALSE(backend->down(LEFT_CTRL));
    EXPECT_TRUE(backend->up(LEFT_CTRL));
    EXPECT_EQ(backend->injected(), (std::vector<Injected>{{Injected::press, LEFT_CTRL}}));
    EXPECT_EQ(listener.modifier_states.get(LEFT_CTRL), ModifierState::free);
}

TEST_F(Listener, BlockingHotkeyHidesAllFourEvents) {
    blocking_hotkey({LEFT_CTRL, A}, false);
    EXPECT_FALSE(backend->down(LEFT_CTRL));
    EXPECT_FALSE(backend->down(A));
    EXPECT_EQ(listener.modifier_states.get(LEFT_CTRL), ModifierState::suppressed);
    EXPECT_FALSE(backend->up(A));
    EXPECT_EQ(listener.modifier_states.get(LEFT_CTRL), ModifierState::suppressed);
    EXPECT_FALSE(backend->up(LEFT_CTRL));
    EXPECT_EQ(listener.modifier_states.get(LEFT_CTRL), ModifierState::free);
    EXPECT_TRUE(backend->injected().empty());
    EXPECT_TRUE(lib.logically_pressed_keys.empty());
}

TEST_F(Listener, TwoPendingModifiersArePressedInAscendingOrder) {
    blocking_hotkey({LEFT_CTRL, LEFT_SHIFT, B}, true);
    EXPECT_FALSE(backend->down(LEFT_SHIFT));
    EXPECT_FALSE(backend->down(LEFT_CTRL));
    EXPECT_TRUE(backend->down(A));
    EXPECT_EQ(backend->injected(),
              (std::vector<Injected>{{Injected::press, LEFT_CTRL}, {Injected::press, LEFT_SHIFT}}));
    EXPECT_EQ(listener.modifier_states.get(LEFT_CTRL), ModifierState::allowed);
    EXPECT_EQ(listener.modifier_states.get(LEFT_SHIFT), ModifierState::allowed);
}

TEST_F(Listener, EmptyHotkeyListsStillRunTheStateMachine) {
    keyboard::HotkeyHandler h = [](const KeyboardEvent&) { return false; };
    listener.blocking_hotkeys.append({LEFT_CTRL, A}, h);
    listener.blocking_hotkeys.remove_first({LEFT_CTRL, A}, h);
    // counts are zero: origin "other" even for the modifier itself
    EXPECT_TRUE(backend->down(LEFT_CTRL));
    EXPECT_TRUE(backend->down(A));
    EXPECT_TRUE(backend->injected().empty());
    EXPECT_EQ(listener.modifier_states.get(LEFT_CTRL), ModifierState::free);
}

TEST_F(Listener, WithoutBlockingHotkeysEverythingPasses) {
    EXPECT_TRUE(backend->down(LEFT_CTRL));
    EXPECT_TRUE(backend->down(A));
    EXPECT_TRUE(backend->up(A));
    EXPECT_TRUE(backend->up(LEFT_CTRL));
    EXPECT_TRUE(backend->injected().empty());
}

// The held-back modifier that the listener presses itself comes back marked
// as this process's own: no hook, no table and no queue sees it.
TEST_F(Listener, ItsOwnPressOfAHeldBackModifierIsNotSeenAgain) {
    backend->set_echo(true);
    blocking_hotkey({LEFT_CTRL, B}, false);
    std::atomic<int> hooked{0};
    listener.blocking_hooks.push_back([&](const KeyboardEvent&) { return ++hooked, true; });
    EXPECT_FALSE(backend->down(LEFT_CTRL));
    EXPECT_TRUE(backend->down(A));  // presses left ctrl
    backend->settle();
    keyboard::testing::drain();
    EXPECT_EQ(backend->injected(), (std::vector<Injected>{{Injected::press, LEFT_CTRL}}));
    EXPECT_EQ(backend->skipped_echoes(), 1);
    EXPECT_EQ(hooked, 2);
    EXPECT_EQ(listener.queued_count(), 2u);
}

TEST_F(Listener, RejectionByBlockingHookLeavesTablesAndQueueAlone) {
    std::atomic<int> later{0};
    listener.blocking_hooks.push_back([](const KeyboardEvent& e) { return e.scan_code != A; });
    listener.blocking_hooks.push_back([&](const KeyboardEvent&) {
        ++later;
        return true;
    });
    EXPECT_FALSE(backend->down(A));
    EXPECT_EQ(later, 0);
    EXPECT_TRUE(pressed().empty());
    EXPECT_EQ(listener.queued_count(), 0u);
    EXPECT_FALSE(backend->up(A));  // its key-up finds nothing to remove
    EXPECT_TRUE(backend->down(B));
    EXPECT_EQ(later, 1);
    EXPECT_EQ(pressed(), ScanCodes{B});
}

TEST_F(Listener, RejectionByBlockingKeyHookStillRecordsThePress) {
    listener.blocking_keys.append(A, [](const KeyboardEvent&) { return false; });
    EXPECT_FALSE(backend->down(A));
    EXPECT_EQ(pressed(), ScanCodes{A});
    EXPECT_EQ(listener.queued_count(), 0u);
    EXPECT_FALSE(lib.logically_pressed_keys.contains(A));
    EXPECT_FALSE(backend->up(A));
    EXPECT_TRUE(pressed().empty());
}

TEST_F(Listener, ProcessingThreadSeesTheKeysHeldWhenTheEventHappened) {
    // The non-blocking table is read with the tuple direct_callback took: the
    // key-up of "a" still holds "a", and a late key-down is not matched
    // against keys released since.
    std::mutex m;
    std::vector<std::string> fired;
    std::promise<void> release_gate;
    auto gate = release_gate.get_future().share();
    listener.nonblocking_keys.append(LEFT_CTRL, [gate](const KeyboardEvent& e) {
        if (e.event_type == KEY_DOWN) gate.wait();  // keep the processing thread busy
        return true;
    });
    listener.nonblocking_hotkeys.append({LEFT_CTRL, A}, [&](const KeyboardEvent& e) {
        std::lock_guard lock(m);
        fired.push_back(e.event_type);
        return true;
    });
    backend->down(LEFT_CTRL);
    backend->down(A);
    backend->up(A);
    backend->up(LEFT_CTRL);  // all released before the processing thread reaches "a"
    release_gate.set_value();
    keyboard::testing::drain();
    EXPECT_EQ(fired, (std::vector<std::string>{KEY_DOWN, KEY_UP}));
}

TEST_F(Listener, RepeatsReplaceThePressedEvent) {
    backend->feed(KeyboardEvent(KEY_DOWN, A, "a", 1.0));
    backend->feed(KeyboardEvent(KEY_DOWN, A, "a", 2.0));
    std::lock_guard lock(lib.pressed_events_lock);
    EXPECT_EQ(lib.pressed_events.size(), 1u);
    EXPECT_EQ(lib.pressed_events.find(A)->time, 2.0);
}

TEST_F(Listener, UnknownEventsSkipPlainHandlersOnly) {
    std::atomic<int> key_hook{0}, plain{0};
    listener.nonblocking_keys.append(0, [&](const KeyboardEvent&) { return ++key_hook, true; });
    listener.add_handler([&](const KeyboardEvent&) { return ++plain, false; });
    backend->down(0, "unknown");
    backend->down(0, "x");
    backend->down(0);
    keyboard::testing::drain();
    EXPECT_EQ(key_hook, 3);
    EXPECT_EQ(plain, 1);
}

TEST_F(Listener, ErrorLeavingTheCallbackIsReportedAndTheNextEventHandled) {
    listener.blocking_hooks.push_back([](const KeyboardEvent& e) -> bool {
        if (e.scan_code == A) throw keyboard::ValueError("hook failed");
        return true;
    });
    testing::internal::CaptureStderr();
    EXPECT_TRUE(backend->down(A));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ValueError: hook failed"), std::string::npos) << err;
    EXPECT_TRUE(backend->down(B));
    EXPECT_EQ(pressed(), ScanCodes{B});
}

TEST_F(Listener, ErrorInNonBlockingHookDoesNotStopProcessing) {
    std::atomic<int> plain{0};
    listener.nonblocking_keys.append(A, [](const KeyboardEvent&) -> bool { throw keyboard::ValueError("boom"); });
    listener.add_handler([&](const KeyboardEvent&) { return ++plain, false; });
    testing::internal::CaptureStderr();
    backend->down(A);
    backend->down(B);
    keyboard::testing::drain();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(plain, 1);
    EXPECT_EQ(listener.done_count(), 2u);
}

}  // namespace

namespace {

// Events flow through both threads while other threads send keys and change
// every table the listener reads; run under ThreadSanitizer this shows the
// tables are shared safely.
TEST_F(Listener, TrafficWhileOtherThreadsSendAndChangeTables) {
    backend->set_echo(true);  // sent keys come back as events, as on a real system
    std::atomic<bool> stop{false};
    std::atomic<int> seen{0};
    listener.add_handler([&](const KeyboardEvent&) { return ++seen, false; });

    std::vector<std::thread> workers;
    workers.emplace_back([&] {
        while (!stop) keyboard::send("ctrl+a, b");
    });
    workers.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            keyboard::Callback hook = [](const KeyboardEvent& e) { return e.scan_code != 999; };
            listener.blocking_hooks.push_back(hook);
            listener.blocking_keys.append(A, hook);
            listener.nonblocking_keys.append(B, hook);
            keyboard::HotkeyHandler handler = [](const KeyboardEvent&) { return true; };
            listener.blocking_hotkeys.append({LEFT_CTRL, A}, handler);
            listener.nonblocking_hotkeys.append({LEFT_CTRL, A}, handler);
            listener.filtered_modifiers.add(LEFT_CTRL, 1);
            listener.blocking_hooks.remove_first(hook);
            listener.blocking_keys.remove_first(A, hook);
            listener.nonblocking_keys.remove_first(B, hook);
            listener.blocking_hotkeys.remove_first({LEFT_CTRL, A}, handler);
            listener.nonblocking_hotkeys.remove_first({LEFT_CTRL, A}, handler);
            listener.filtered_modifiers.add(LEFT_CTRL, -1);
            if (i % 50 == 0) listener.blocking_hotkeys.clear();
        }
    });
    workers.emplace_back([&] {
        while (!stop) {
            (void)keyboard::is_modifier(LEFT_CTRL);
            std::lock_guard lock(lib.pressed_events_lock);
            (void)lib.pressed_events.keys();
        }
    });
    for (int i = 0; i < 3000; ++i) {
        backend->down(i % 2 ? A : LEFT_CTRL);
        backend->up(i % 2 ? A : LEFT_CTRL);
    }
    stop = true;
    for (auto& t : workers) t.join();
    backend->set_echo(false);
    backend->down(B);  // after every echo already queued
    keyboard::testing::drain();
    // The sent keys come back as this process's own and are skipped; every
    // queued event is processed.
    EXPECT_EQ(listener.done_count(), listener.queued_count());
    EXPECT_GT(seen, 0);
}

// An event type other than a key-down or a key-up is queued and reported like
// any event; it fails only where the modifier state machine has to look a
// transition up for it.
TEST_F(Listener, AnOtherEventTypeIsReportedAndFailsOnlyWhereATransitionIsLookedUp) {
    struct Case {
        const char* what;
        bool blocking_hotkey;
        bool hold_ctrl;
        int code;
        bool reported;
    } cases[] = {
        {"no blocking hotkey", false, true, A, true},
        {"no modifier to update", true, false, A, true},
        {"a held modifier to update", true, true, A, false},
        {"a modifier of a hotkey itself", true, false, LEFT_CTRL, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        backend = keyboard::testing::load_scripted();
        auto& lib2 = keyboard::detail::library();
        std::atomic<int> seen{0};
        keyboard::hook([&](const KeyboardEvent& e) {
            if (e.event_type == "repeat") ++seen;
        });
        if (c.blocking_hotkey) keyboard::add_hotkey("ctrl+b", [] { return true; }, {}, true);
        if (c.hold_ctrl) backend->down(LEFT_CTRL);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(backend->feed(KeyboardEvent("repeat", c.code)));
        const std::string report = testing::internal::GetCapturedStderr();
        keyboard::testing::drain();
        EXPECT_EQ(seen, c.reported ? 1 : 0);
        EXPECT_EQ(report.find("No modifier transition for the event type 'repeat'") != std::string::npos, !c.reported);
        (void)lib2;
    }
}

// Keys filed under a combination whose every handler was removed: the
// modifier state machine counts no hotkey there, so a held-back modifier is
// pressed when such a combination comes.
TEST_F(Listener, AnEmptyHandlerListIsNoHotkey) {
    keyboard::add_hotkey("ctrl+a", [] {}, {}, true);
    keyboard::Remover gone = keyboard::add_hotkey("ctrl+b", [] {}, {}, true);
    gone();
    EXPECT_FALSE(backend->down(LEFT_CTRL));
    EXPECT_TRUE(backend->down(B));  // (29, 48): an entry with no handler
    EXPECT_EQ(backend->injected(), (std::vector<Injected>{{Injected::press, LEFT_CTRL}}));
}

// A modifier that is no longer in any hotkey but was held back: its own
// key-up is among the keys the state machine updates, so its key-down is
// pressed before the key-up goes through.
TEST_F(Listener, AHeldBackModifiersOwnKeyUpPressesIt) {
    keyboard::add_hotkey("ctrl+b", [] {}, {}, true);  // keeps the state machine running
    keyboard::Remover shift_a = keyboard::add_hotkey("shift+a", [] {}, {}, true);
    EXPECT_FALSE(backend->down(LEFT_SHIFT));
    EXPECT_EQ(listener.modifier_states.get(LEFT_SHIFT), ModifierState::pending);
    shift_a();
    EXPECT_TRUE(backend->up(LEFT_SHIFT));
    EXPECT_EQ(backend->injected(), (std::vector<Injected>{{Injected::press, LEFT_SHIFT}}));
    EXPECT_EQ(listener.modifier_states.get(LEFT_SHIFT), ModifierState::allowed);
}

}  // namespace
