#include <gtest/gtest.h>

#include <mutex>

#include "core/library.hpp"
#include "scripted_backend.hpp"
#include "scripted_library.hpp"

namespace {

using keyboard::KEY_DOWN;
using keyboard::KEY_UP;
using keyboard::KeyboardEvent;
using keyboard::ScanCodes;
using keyboard::testing::ScriptedBackend;
using Injected = ScriptedBackend::Injected;

constexpr int LEFT_CTRL = 29, LEFT_SHIFT = 42, A = 30, B = 48;

struct Listener : ::testing::Test {
    std::shared_ptr<ScriptedBackend> backend = keyboard::testing::load_scripted();
    keyboard::detail::Library& lib = keyboard::detail::library();
    keyboard::detail::KeyboardListener& listener = lib.listener;

    void SetUp() override { listener.start_if_necessary(); }

    // What the system received, as "+29 -29" (key-downs and key-ups).
    std::string received() { return keyboard::testing::ScriptedLibrary::received_text(backend->received()); }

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

// A modifier that a suppressing hotkey may use is kept back until the next
// event shows whether one does; whatever it turns out to be, the system gets
// the user's keys in the order typed, and every key-up where its key-down went.
TEST_F(Listener, AModifierIsKeptBackUntilTheNextEventDecides) {
    struct Case {
        const char* what;
        ScanCodes combination;  // of the blocking hotkey
        bool verdict;
        std::vector<std::pair<bool, int>> typed;  // down?, code
        std::string received;
    } cases[] = {
        {"another key follows: ctrl goes first", {LEFT_CTRL, B}, false,
         {{true, LEFT_CTRL}, {true, A}, {false, A}, {false, LEFT_CTRL}}, "+29 +30 -30 -29"},
        {"a lone tap reaches the system as a tap", {LEFT_CTRL, B}, false,
         {{true, LEFT_CTRL}, {false, LEFT_CTRL}}, "+29 -29"},
        {"the hotkey takes all four", {LEFT_CTRL, A}, false,
         {{true, LEFT_CTRL}, {true, A}, {false, A}, {false, LEFT_CTRL}}, ""},
        {"a hotkey that lets its keys pass gets them with ctrl", {LEFT_CTRL, A}, true,
         {{true, LEFT_CTRL}, {true, A}, {false, A}, {false, LEFT_CTRL}}, "+29 +30 -30 -29"},
        {"two kept modifiers go in the order pressed", {LEFT_CTRL, LEFT_SHIFT, B}, true,
         {{true, LEFT_SHIFT}, {true, LEFT_CTRL}, {true, A}, {false, A}, {false, LEFT_CTRL}, {false, LEFT_SHIFT}},
         "+42 +29 +30 -30 -29 -42"},
        {"a chord of modifiers is not split into taps", {LEFT_CTRL, B}, false,
         {{true, LEFT_CTRL}, {true, LEFT_SHIFT}, {false, LEFT_SHIFT}, {false, LEFT_CTRL}}, "+29 +42 -42 -29"},
        {"a key held from before goes up in its place", {LEFT_CTRL, B}, false,
         {{true, A}, {true, LEFT_CTRL}, {false, A}, {false, LEFT_CTRL}}, "+30 +29 -30 -29"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        backend = keyboard::testing::load_scripted();
        auto& fresh_lib = keyboard::detail::library();
        fresh_lib.listener.start_if_necessary();
        for (int code : c.combination)
            if (keyboard::is_modifier(code)) fresh_lib.listener.filtered_modifiers.add(code, 1);
        const bool verdict = c.verdict;
        fresh_lib.listener.blocking_hotkeys.append(
            c.combination, keyboard::HotkeyHandler([verdict](const KeyboardEvent&) { return verdict; }));
        for (auto [down, code] : c.typed) down ? backend->down(code) : backend->up(code);
        EXPECT_EQ(received(), c.received);
        EXPECT_TRUE(backend->held_by_system().empty());
        EXPECT_TRUE(fresh_lib.keys_down_in_system().empty());
    }
}

// The user still holds the modifier that a hotkey took: the next key that
// reaches the system comes with it.
TEST_F(Listener, AModifierAHotkeyTookIsPressedAgainForTheNextKey) {
    blocking_hotkey({LEFT_CTRL, A}, false);
    EXPECT_FALSE(backend->down(LEFT_CTRL));
    EXPECT_FALSE(backend->down(A));
    EXPECT_FALSE(backend->up(A));
    EXPECT_EQ(received(), "");
    EXPECT_FALSE(backend->down(B));  // ctrl first: injected, and b after it
    EXPECT_TRUE(backend->up(B));
    EXPECT_TRUE(backend->up(LEFT_CTRL));
    EXPECT_EQ(received(), "+29 +48 -48 -29");
    EXPECT_TRUE(lib.logically_pressed_keys().empty());
}

TEST_F(Listener, EmptyHotkeyListsStillKeepModifiersBack) {
    keyboard::HotkeyHandler h = [](const KeyboardEvent&) { return false; };
    listener.blocking_hotkeys.append({LEFT_CTRL, A}, h);
    listener.blocking_hotkeys.remove_first({LEFT_CTRL, A}, h);
    // counts are zero: no modifier is a hotkey's
    EXPECT_TRUE(backend->down(LEFT_CTRL));
    EXPECT_TRUE(backend->down(A));
    EXPECT_TRUE(backend->injected().empty());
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
    EXPECT_FALSE(backend->down(A));  // presses left ctrl, then a in its place
    backend->settle();
    keyboard::testing::drain();
    EXPECT_EQ(backend->injected(), (std::vector<Injected>{{Injected::press, LEFT_CTRL}, {Injected::press, A}}));
    EXPECT_EQ(backend->skipped_echoes(), 2);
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
    EXPECT_TRUE(lib.logically_pressed_keys().empty());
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
    // The failing hook let the key through: the user holds it.
    EXPECT_EQ(pressed(), (ScanCodes{A, B}));
}

TEST_F(Listener, ErrorInNonBlockingHookDoesNotStopProcessingNorTheOtherCallbacks) {
    std::atomic<int> plain{0};
    listener.nonblocking_keys.append(A, [](const KeyboardEvent&) -> bool { throw keyboard::ValueError("boom"); });
    listener.add_handler([&](const KeyboardEvent&) { return ++plain, false; });
    testing::internal::CaptureStderr();
    backend->down(A);
    backend->down(B);
    keyboard::testing::drain();
    testing::internal::GetCapturedStderr();
    // The failing key hook keeps nothing else from the event.
    EXPECT_EQ(plain, 2);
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
// any event, whatever hotkeys and modifiers there are.
TEST_F(Listener, AnOtherEventTypeIsReported) {
    struct Case {
        const char* what;
        bool blocking_hotkey;
        bool hold_ctrl;
        int code;
    } cases[] = {
        {"no blocking hotkey", false, true, A},
        {"no modifier held", true, false, A},
        {"a held modifier", true, true, A},
        {"a modifier of a hotkey itself", true, false, LEFT_CTRL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        backend = keyboard::testing::load_scripted();
        std::atomic<int> seen{0};
        keyboard::hook([&](const KeyboardEvent& e) {
            if (e.event_type == "repeat") ++seen;
        });
        if (c.blocking_hotkey) keyboard::add_hotkey("ctrl+b", [] { return true; }, {}, true);
        if (c.hold_ctrl) backend->down(LEFT_CTRL);
        EXPECT_TRUE(backend->feed(KeyboardEvent("repeat", c.code)));
        keyboard::testing::drain();
        EXPECT_EQ(seen, 1);
    }
}

// Keys filed under a combination whose every handler was removed: no hotkey
// is there, so a kept-back modifier goes first when such a combination comes.
TEST_F(Listener, AnEmptyHandlerListIsNoHotkey) {
    keyboard::add_hotkey("ctrl+a", [] {}, {}, true);
    keyboard::Remover gone = keyboard::add_hotkey("ctrl+b", [] {}, {}, true);
    gone();
    EXPECT_FALSE(backend->down(LEFT_CTRL));
    EXPECT_FALSE(backend->down(B));  // (29, 48): an entry with no handler
    EXPECT_EQ(received(), "+29 +48");
}

// A modifier that is no longer in any hotkey but was kept back: its own
// key-up makes it a tap.
TEST_F(Listener, AKeptBackModifiersOwnKeyUpMakesItATap) {
    keyboard::add_hotkey("ctrl+b", [] {}, {}, true);  // keeps modifiers kept back
    keyboard::Remover shift_a = keyboard::add_hotkey("shift+a", [] {}, {}, true);
    EXPECT_FALSE(backend->down(LEFT_SHIFT));
    shift_a();
    EXPECT_FALSE(backend->up(LEFT_SHIFT));  // both injected, in order
    EXPECT_EQ(received(), "+42 -42");
    EXPECT_TRUE(backend->held_by_system().empty());
}

}  // namespace
