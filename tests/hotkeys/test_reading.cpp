// Reading events, keys and hotkeys, and standard hotkey names, through the
// scripted backend.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/library.hpp"
#include "scripted_library.hpp"

namespace {

using keyboard::Key;
using keyboard::KEY_DOWN;
using keyboard::KEY_UP;
using keyboard::KeyboardEvent;
using keyboard::ScanCode;
using keyboard::testing::drain;
using keyboard::testing::ScriptedBackend;
using Names = std::vector<std::string>;

constexpr int A = 30, Z = 44, LEFT_CTRL = 29, NAMELESS = 99;

struct Reading : keyboard::testing::ScriptedLibrary {
    bool down(int code, const std::string& name) { return backend->down(code, name); }
    bool up(int code, const std::string& name) { return backend->up(code, name); }
    std::vector<ScanCode> recorded() {
        std::lock_guard lock(lib->pressed_events_lock);
        return lib->pressed_events.keys().to_vector();
    }

    // Runs a reading operation on a thread of its own and returns once its
    // hook is installed, so that the events fed next reach it.
    template <class F>
    auto start_reading(F read, bool suppress) {
        const std::size_t before = hooks_installed(suppress);
        auto result = std::async(std::launch::async, std::move(read));
        while (hooks_installed(suppress) == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return result;
    }
    std::size_t hooks_installed(bool suppress) {
        return suppress ? listener().blocking_hooks.size() : listener().handlers.size();
    }
    // Everything a reading operation installed is gone again.
    void expect_nothing_left() {
        EXPECT_EQ(listener().blocking_hooks.size(), 0u);
        EXPECT_EQ(listener().handlers.size(), 0u);
        EXPECT_EQ(lib->hooks.size(), 0u);
    }
};

// ---- get_hotkey_name --------------------------------------------------------------------

TEST_F(Reading, HotkeyNamesPutModifiersFirstAndCleanTheNames) {
    struct Case {
        Names names;
        std::string expected;
    } cases[] = {
        {{"right shift", "a", "left ctrl", "+"}, "ctrl+shift+a+plus"},
        // "alt gr" is not in the modifier order: it sorts with the other keys.
        {{"windows", "alt gr", "z", "alt"}, "alt+windows+alt gr+z"},
        {{"+", "plus"}, "plus"},
        {{"left"}, "left"},  // the arrow key: only "left " with a blank goes
        {{"left ctrl", "right ctrl", "ctrl"}, "ctrl"},
        {{"Left_Ctrl", "F1", "b", "a"}, "ctrl+a+b+f1"},
        {{"shift", "space", "windows", "ctrl", "alt"}, "ctrl+alt+shift+windows+space"},
        {{}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(keyboard::get_hotkey_name(c.names), c.expected) << c.expected;
    EXPECT_EQ(keyboard::get_hotkey_name({"a", "shift"}), "shift+a");
    EXPECT_EQ(keyboard::get_hotkey_name({}), "");  // an empty list of names, not the held keys
    EXPECT_FALSE(listener().listening());          // names given: nothing starts
}

TEST_F(Reading, AnEmptyNameIsRefused) {
    try {
        keyboard::get_hotkey_name(Names{"a", ""});
        FAIL();
    } catch (const keyboard::ValueError& e) {
        EXPECT_STREQ(e.what(), "Can only normalize non-empty string names. Unexpected ''");
    }
}

TEST_F(Reading, WithoutNamesTheHeldKeysAreNamed) {
    EXPECT_EQ(keyboard::get_hotkey_name(), "");
    EXPECT_TRUE(listener().listening());
    down(A, "a");
    down(LEFT_CTRL, "left ctrl");
    down(NAMELESS, "");  // a key without a name has none to give
    EXPECT_EQ(keyboard::get_hotkey_name(), "ctrl+a");
}

// ---- read_event and read_key -------------------------------------------------------------

TEST_F(Reading, ReadEventGivesTheNextEventAndRemovesItsHook) {
    for (bool suppress : {false, true}) {
        listener().start_if_necessary();
        auto event = start_reading([suppress] { return keyboard::read_event(suppress); }, suppress);
        // With suppression the event is withheld and never recorded as held.
        EXPECT_EQ(down(A, "a"), !suppress);
        const KeyboardEvent got = event.get();
        EXPECT_EQ(got.event_type, KEY_DOWN);
        EXPECT_EQ(got.scan_code, A);
        EXPECT_EQ(got.name, std::optional<std::string>("a"));
        EXPECT_EQ(recorded(), suppress ? std::vector<ScanCode>{} : std::vector<ScanCode>{A});
        expect_nothing_left();
        up(A, "a");
        drain();
    }
}

TEST_F(Reading, ReadersOnSeveralThreadsEachGetTheEvent) {
    listener().start_if_necessary();
    auto first = start_reading([] { return keyboard::read_event(); }, false);
    auto second = start_reading([] { return keyboard::read_event(); }, false);
    down(Z, "z");
    EXPECT_EQ(first.get().scan_code, Z);
    EXPECT_EQ(second.get().scan_code, Z);
    expect_nothing_left();
}

TEST_F(Reading, LaterEventsDoNotHoldTheDeliveringThread) {
    listener().start_if_necessary();
    auto event = start_reading([] { return keyboard::read_event(true); }, true);
    // Three events reach the hook before the reader takes the first: the
    // listening thread must not wait for room.
    down(A, "a");
    up(A, "a");
    down(Z, "z");
    EXPECT_EQ(event.get().scan_code, A);
    EXPECT_TRUE(down(A, "a"));
}

TEST_F(Reading, ReadKeyGivesTheNameOrTheScanCode) {
    listener().start_if_necessary();
    auto named = start_reading([] { return keyboard::read_key(); }, false);
    down(A, "a");
    EXPECT_EQ(named.get(), Key("a"));
    auto nameless = start_reading([] { return keyboard::read_key(); }, false);
    down(NAMELESS, "");
    EXPECT_EQ(nameless.get(), Key(NAMELESS));
    expect_nothing_left();
}

// ---- read_hotkey --------------------------------------------------------------------------

TEST_F(Reading, ReadHotkeyNamesWhatWasHeldAtTheFirstKeyUp) {
    struct Case {
        bool suppress;
        bool ctrl_first;  // release ctrl before a
    } cases[] = {{true, false}, {true, true}, {false, false}, {false, true}};
    for (const Case& c : cases) {
        listener().start_if_necessary();
        auto hotkey = start_reading([s = c.suppress] { return keyboard::read_hotkey(s); }, c.suppress);
        EXPECT_TRUE(down(LEFT_CTRL, "left ctrl"));
        EXPECT_TRUE(down(A, "a"));
        // Its key-down reached the system: so does the key-up, or the key
        // would stay down there.
        EXPECT_TRUE(c.ctrl_first ? up(LEFT_CTRL, "left ctrl") : up(A, "a"));
        EXPECT_EQ(hotkey.get(), "ctrl+a") << c.suppress << c.ctrl_first;
        expect_nothing_left();
        // The released key is not held any more, withheld or not.
        EXPECT_EQ(recorded(), std::vector<ScanCode>{c.ctrl_first ? A : LEFT_CTRL});
        up(c.ctrl_first ? A : LEFT_CTRL, "");
        drain();
        EXPECT_EQ(recorded(), std::vector<ScanCode>{});
    }
}

// Reading with suppression, or a blocking hook that withholds or fails on a
// key-up, leaves no key pressed for good: once the keys are up nothing
// counts as held and other hotkeys fire again.
TEST_F(Reading, NoPhantomKeyAfterAWithheldOrFailedKeyUp) {
    enum class Way { read_hotkey, read_event, false_hook, throwing_hook };
    for (Way way : {Way::read_hotkey, Way::read_event, Way::false_hook, Way::throwing_hook}) {
        SCOPED_TRACE(static_cast<int>(way));
        fresh();
        std::atomic<int> fired{0};
        keyboard::add_hotkey("z", [&] { ++fired; });
        EXPECT_TRUE(down(LEFT_CTRL, "left ctrl"));
        EXPECT_TRUE(down(A, "a"));
        switch (way) {
            case Way::read_hotkey: {
                auto hotkey = start_reading([] { return keyboard::read_hotkey(); }, true);
                EXPECT_TRUE(up(A, "a"));  // its key-down reached the system
                EXPECT_EQ(hotkey.get(), "ctrl+a");
                break;
            }
            case Way::read_event: {
                auto event = start_reading([] { return keyboard::read_event(true); }, true);
                EXPECT_TRUE(up(A, "a"));
                EXPECT_EQ(event.get().event_type, KEY_UP);
                break;
            }
            case Way::false_hook: {
                keyboard::Remover remove = keyboard::hook([](const KeyboardEvent& e) { return e.event_type != KEY_UP; }, true);
                EXPECT_TRUE(up(A, "a"));
                remove();
                break;
            }
            case Way::throwing_hook: {
                keyboard::Remover remove = keyboard::hook(
                    [](const KeyboardEvent& e) -> bool {
                        if (e.event_type == KEY_UP) throw keyboard::ValueError("hook failed");
                        return true;
                    },
                    true);
                EXPECT_TRUE(up(A, "a"));  // reported, and the event goes on
                remove();
                break;
            }
        }
        EXPECT_FALSE(keyboard::is_pressed("a"));
        EXPECT_TRUE(keyboard::is_pressed("ctrl"));
        EXPECT_TRUE(up(LEFT_CTRL, "left ctrl"));
        EXPECT_FALSE(keyboard::is_pressed("ctrl"));
        EXPECT_EQ(recorded(), std::vector<ScanCode>{});
        EXPECT_TRUE(backend->held_by_system().empty());
        EXPECT_TRUE(down(Z, "z"));
        drain();
        EXPECT_EQ(fired, 1);
        expect_nothing_left();
    }
}

TEST_F(Reading, ReadHotkeyOfASingleKey) {
    listener().start_if_necessary();
    auto hotkey = start_reading([] { return keyboard::read_hotkey(); }, true);
    down(Z, "z");
    up(Z, "z");
    EXPECT_EQ(hotkey.get(), "z");
}

TEST_F(Reading, ReadHotkeyWithANamelessHeldKeyFailsAfterRemovingItsHook) {
    listener().start_if_necessary();
    down(NAMELESS, "");
    auto hotkey = start_reading([] { return keyboard::read_hotkey(); }, true);
    down(A, "a");
    up(A, "a");
    try {
        hotkey.get();
        FAIL();
    } catch (const keyboard::ValueError& e) {
        EXPECT_STREQ(e.what(), "Can only normalize non-empty string names. Unexpected ''");
    }
    expect_nothing_left();
}

}  // namespace
