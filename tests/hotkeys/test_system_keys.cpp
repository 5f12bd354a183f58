// What the system receives and holds while suppressing hotkeys, key hooks,
// remaps, typing, reading and recording act on the user's keys, through the
// scripted backend. Keys are written by name in the scripts ("+ctrl +a -a
// -ctrl": ctrl down, a down, a up, ctrl up) and compared as kind and scan
// code, whether the system got the user's own event or a copy injected in
// its place.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// The keys of the scripted US layout, by the short names the scripts use.
struct KeyName {
    std::string script;
    int code;
    std::string canonical;  // the name the backend reports with the event
};

std::vector<KeyName> make_key_names() {
    std::vector<KeyName> names = {
        {"ctrl", 29, "left ctrl"},       {"rctrl", 57373, "right ctrl"}, {"shift", 42, "left shift"},
        {"rshift", 54, "right shift"},   {"alt", 56, "left alt"},        {"ralt", 57400, "right alt"},
        {"esc", 1, "esc"},               {"f1", 59, "f1"},               {"space", 57, "space"},
    };
    const std::string rows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
    const int first_code[] = {16, 30, 44};
    for (int row = 0; row < 3; ++row)
        for (std::size_t i = 0; i < rows[row].size(); ++i) {
            const std::string letter(1, rows[row][i]);
            names.push_back({letter, first_code[row] + static_cast<int>(i), letter});
        }
    for (int digit = 0; digit <= 9; ++digit)
        names.push_back({std::to_string(digit), digit == 0 ? 11 : digit + 1, std::to_string(digit)});
    return names;
}

const std::vector<KeyName>& key_names() {
    static const std::vector<KeyName> names = make_key_names();
    return names;
}

const KeyName& key_named(std::string_view script) {
    for (const KeyName& key : key_names())
        if (script == key.script) return key;
    ADD_FAILURE() << "no key named " << script;
    static const KeyName none{"?", 0, "?"};
    return none;
}

int code_of(std::string_view script) { return key_named(script).code; }

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find(' ', at), text.size());
        if (end > at) out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// "+ctrl +a -a" -> "+29 +30 -30": the form received() is compared in.
std::string codes(std::string_view script) {
    std::string out;
    for (std::string_view word : words(script)) {
        if (!out.empty()) out += ' ';
        out += word.front();
        out += std::to_string(code_of(word.substr(1)));
    }
    return out;
}

std::string render(const std::vector<ScriptedBackend::Received>& received) {
    std::string out;
    for (const auto& r : received) {
        if (!out.empty()) out += ' ';
        if (r.kind == ScriptedBackend::Received::type)
            out += "~" + std::to_string(static_cast<unsigned>(r.character));
        else
            out += (r.kind == ScriptedBackend::Received::down ? "+" : "-") + std::to_string(r.scan_code);
    }
    return out;
}

std::string render(const std::vector<ScriptedBackend::Injected>& injected) {
    std::string out;
    for (const auto& i : injected) {
        if (!out.empty()) out += ' ';
        if (i.kind == ScriptedBackend::Injected::type)
            out += "~" + std::to_string(static_cast<unsigned>(i.character));
        else
            out += (i.kind == ScriptedBackend::Injected::press ? "+" : "-") + std::to_string(i.scan_code);
    }
    return out;
}

std::string render(const std::vector<KeyboardEvent>& events) {
    std::string out;
    for (const KeyboardEvent& e : events) {
        if (!out.empty()) out += ' ';
        out += (e.event_type == KEY_DOWN ? "+" : "-") + std::to_string(e.scan_code);
    }
    return out;
}

// A hotkey's callback: counts its calls, does what the test asks (type a
// text...) and answers what the test set. Shared with the callback, so that
// it outlives the library that calls it.
struct Fired {
    explicit Fired(bool answer = false, std::function<void()> action = {}) : answer(answer), action(std::move(action)) {}
    std::atomic<int> calls{0};
    const bool answer;
    const std::function<void()> action;
};

HotkeyCallback callback_of(const std::shared_ptr<Fired>& fired) {
    return [fired] {
        ++fired->calls;
        if (fired->action) fired->action();
        return fired->answer;
    };
}

void type_hi() { keyboard::write("hi", 0, true, false); }

struct SystemKeys : keyboard::testing::ScriptedLibrary {
    // Feeds the user's events of a script, one at a time, each with its key's
    // name and the current time.
    void type(std::string_view script) {
        for (std::string_view word : words(script)) {
            const KeyName& key = key_named(word.substr(1));
            if (word.front() == '+')
                backend->down(key.code, key.canonical);
            else
                backend->up(key.code, key.canonical);
        }
    }
    std::string received() { return render(backend->received()); }
    std::string injected() { return render(backend->injected()); }

    std::shared_ptr<Fired> hotkey(const char* text, bool suppress, bool answer = false, bool on_release = false,
                                  double timeout = 1, std::function<void()> action = {}) {
        auto fired = std::make_shared<Fired>(answer, std::move(action));
        keyboard::add_hotkey(text, callback_of(fired), {}, suppress, timeout, on_release);
        return fired;
    }

    // Once the user let go of every key: the system holds nothing, and the
    // library knows it.
    void expect_nothing_held() {
        EXPECT_EQ(backend->held_by_system(), std::vector<int>{});
        EXPECT_EQ(lib->keys_down_in_system(), std::vector<int>{});
    }
    // On a backend whose injected keys share the user's key state the
    // library's idea of the system's keys is the system's.
    void expect_library_knows_the_system() {
        EXPECT_EQ(lib->keys_down_in_system(), backend->held_by_system());
    }

    // Waits until the system has received `expected` or ten seconds passed;
    // gives what it received.
    std::string wait_for_received(const std::string& expected) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string got = received();
        while (got != expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            got = received();
        }
        return got;
    }
};

// ---- Hotkeys whose callbacks type, and typing while keys are held -------------------

// j fires ctrl+j; ctrl, held back for it, is taken with it: the
// text is typed with no key of the user down in the system, and nothing is
// pressed again afterwards for a ctrl the system never got.
TEST_F(SystemKeys, ASuppressingHotkeyThatTypesLeavesNothingHeld) {
    struct Case {
        const char* what;
        bool answer;
        const char* typed;
        const char* expected;
    } cases[] = {
        {"j released first", false, "+ctrl +j -j -ctrl", "+h -h +i -i"},
        {"ctrl released first", false, "+ctrl +j -ctrl -j", "+h -h +i -i"},
        // The user's keys reach the system once the callback has typed.
        {"the callback lets the keys through", true, "+ctrl +j -j -ctrl", "+h -h +i -i +ctrl +j -j -ctrl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        auto fired = hotkey("ctrl+j", true, c.answer, false, 1, type_hi);
        type(c.typed);
        EXPECT_EQ(received(), codes(c.expected));
        EXPECT_EQ(fired->calls, 1);
        EXPECT_FALSE(keyboard::is_pressed("ctrl"));
        expect_nothing_held();
    }
}

// The user holds ctrl while write() or restore_state(stash_state()) runs on
// another thread, then types a with it.
TEST_F(SystemKeys, TypingOrRestoringWhileTheUserHoldsAModifier) {
    struct Case {
        const char* what;
        bool suppressing_hotkey;  // a suppressing "ctrl+j" holds ctrl back
        std::function<void()> run;
        const char* expected;
    } cases[] = {
        // Held back, ctrl is not down in the system: there is nothing to
        // release or press again, and it comes before the a it goes with.
        {"write, ctrl held back", true, type_hi, "+h -h +i -i +ctrl +a -a -ctrl"},
        {"stash and restore, ctrl held back", true, [] { keyboard::restore_state(keyboard::stash_state()); },
         "+ctrl +a -a -ctrl"},
        {"write, ctrl in the system", false, type_hi, "+ctrl -ctrl +h -h +i -i +ctrl +a -a -ctrl"},
        {"stash and restore, ctrl in the system", false, [] { keyboard::restore_state(keyboard::stash_state()); },
         "+ctrl -ctrl +ctrl +a -a -ctrl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        lib->listener.start_if_necessary();
        std::shared_ptr<Fired> fired;
        if (c.suppressing_hotkey) fired = hotkey("ctrl+j", true);
        type("+ctrl");
        c.run();
        expect_library_knows_the_system();
        type("+a -a -ctrl");
        EXPECT_EQ(received(), codes(c.expected));
        if (fired) {
            EXPECT_EQ(fired->calls, 0);
        }
        expect_nothing_held();
    }
}

// ---- read_hotkey ------------------------------------------------------------------------

// read_hotkey suppresses by default; the key-downs reached the system, so
// their key-ups do too.
TEST_F(SystemKeys, ReadHotkeyLeavesNothingHeld) {
    struct Case {
        const char* what;
        const char* while_reading;
        const char* after;
        const char* expected;
    } cases[] = {
        {"a released first", "+ctrl +a -a", "-ctrl", "+ctrl +a -a -ctrl"},
        {"ctrl released first", "+ctrl +a -ctrl", "-a", "+ctrl +a -ctrl -a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        lib->listener.start_if_necessary();
        const std::size_t before = listener().blocking_hooks.size();
        auto name = std::async(std::launch::async, [] { return keyboard::read_hotkey(); });
        while (listener().blocking_hooks.size() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        type(c.while_reading);
        EXPECT_EQ(name.get(), "ctrl+a");
        type(c.after);
        EXPECT_EQ(received(), codes(c.expected));
        EXPECT_FALSE(keyboard::is_pressed("ctrl"));
        EXPECT_FALSE(keyboard::is_pressed("a"));
        expect_nothing_held();
    }
}

// ---- A lone tap of a held-back modifier ------------------------------------------------

// The tap reaches the system as a tap and leaves nothing for write() or
// play() to press again when they restore the keys held.
TEST_F(SystemKeys, ALoneTapOfAHeldBackModifierLeavesNoPhantom) {
    const std::vector<KeyboardEvent> x_tap{KeyboardEvent(KEY_DOWN, code_of("x")), KeyboardEvent(KEY_UP, code_of("x"))};
    struct Case {
        const char* what;
        const char* tap;
        std::function<void()> then;
        const char* expected;
    } cases[] = {
        {"shift, then write", "+shift -shift", [] { keyboard::write("x", 0, true, false); }, "+shift -shift +x -x"},
        {"shift, then play", "+shift -shift", [&] { keyboard::play(x_tap, 0); }, "+shift -shift +x -x"},
        {"right shift, then write", "+rshift -rshift", [] { keyboard::write("x", 0, true, false); },
         "+rshift -rshift +x -x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        auto fired = hotkey("shift+a", true);
        type(c.tap);
        expect_nothing_held();
        c.then();
        EXPECT_EQ(received(), codes(c.expected));
        EXPECT_EQ(fired->calls, 0);
        expect_nothing_held();
    }
}

// ---- Key-ups of keys the system holds -----------------------------------------------

TEST_F(SystemKeys, NoKeyUpIsWithheldWhoseKeyDownReachedTheSystem) {
    struct Case {
        const char* what;
        const char* hotkey;
        bool on_release, answer;
        const char* typed;
        const char* expected;
        int fired;
    } cases[] = {
        {"a, ctrl+b let through", "a, ctrl+b", false, true, "+a -a +ctrl +b -b -ctrl", "+a -a +ctrl +b -b -ctrl", 1},
        {"a, ctrl+b swallowed", "a, ctrl+b", false, false, "+a -a +ctrl +b -b -ctrl", "", 1},
        // x went down under ctrl, which is no part of the hotkey: it reached
        // the system. Its key-up, alone under x, fires the hotkey.
        {"x on release, ctrl released first", "x", true, false, "+ctrl +x -ctrl -x", "+ctrl +x -ctrl -x", 1},
        {"x on release let through, ctrl released first", "x", true, true, "+ctrl +x -ctrl -x", "+ctrl +x -ctrl -x",
         1},
        // c went down under alt and reached the system; its key-up, alone
        // under c, arms the second step, and x fires and is swallowed.
        {"alt+c then x under c, x", "c, x", false, false, "+alt +c -alt -c +x -x", "+alt +c -alt -c", 1},
        {"alt+c then x under c, x, let through", "c, x", false, true, "+alt +c -alt -c +x -x",
         "+alt +c -alt -c +x -x", 1},
        // x reached the system before the hotkey was pressed; the firing
        // takes ctrl and a only.
        {"ctrl+x+a pressed x first", "ctrl+x+a", false, false, "+x +ctrl +a -a -x -ctrl", "+x -x", 1},
        {"ctrl+x+a pressed x first, let through", "ctrl+x+a", false, true, "+x +ctrl +a -a -x -ctrl",
         "+x +ctrl +a -a -x -ctrl", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        auto fired = hotkey(c.hotkey, true, c.answer, c.on_release);
        type(c.typed);
        EXPECT_EQ(received(), codes(c.expected));
        EXPECT_EQ(fired->calls, c.fired);
        expect_nothing_held();
    }
}

// ---- Double taps ---------------------------------------------------------------------------

TEST_F(SystemKeys, DoubleTapHotkeys) {
    struct Case {
        const char* what;
        bool on_release, answer;
        const char* typed;
        const char* expected;
        int fired;
    } cases[] = {
        {"two taps, swallowed", false, false, "+a -a +a -a", "", 1},
        {"two taps, let through", false, true, "+a -a +a -a", "+a -a +a -a", 1},
        {"two taps on release, swallowed", true, false, "+a -a +a -a", "", 1},
        {"two taps on release, let through", true, true, "+a -a +a -a", "+a -a +a -a", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        auto fired = hotkey("a, a", true, c.answer, c.on_release);
        type(c.typed);
        EXPECT_EQ(received(), codes(c.expected));
        EXPECT_EQ(fired->calls, c.fired);
        expect_nothing_held();
    }
}

// One tap never fires "a, a", and reaches the system once the second step
// has timed out, without another key to show it.
TEST_F(SystemKeys, ASingleTapOfADoubleTapHotkeyIsLetThroughAtTheTimeOut) {
    for (const bool on_release : {false, true}) {
        SCOPED_TRACE(on_release ? "on release" : "on key-down");
        fresh();
        auto fired = hotkey("a, a", true, false, on_release, 0.2);
        type("+a -a");
        EXPECT_EQ(wait_for_received(codes("+a -a")), codes("+a -a"));
        EXPECT_EQ(fired->calls, 0);
        expect_nothing_held();
    }
}

// ---- Rollover inside a step ------------------------------------------------------------

TEST_F(SystemKeys, RolloverInsideAStepLosesDelaysOrReordersNothing) {
    struct Case {
        const char* what;
        const char* hotkey;
        bool answer;
        const char* before;
        std::function<void()> between;
        const char* after;
        const char* expected;
        int fired;
    } cases[] = {
        // j comes while ctrl+k is held: a key the step does not hold, so
        // the step gives up and ctrl+k reaches the system before j.
        {"ctrl+k rolling into j", "ctrl+k, x", false, "+ctrl +k +j -k -j -ctrl", {}, "", "+ctrl +k +j -k -j -ctrl",
         0},
        // ctrl's key-up completes ctrl+k and arms x; j, still under k, misses.
        {"ctrl+k rolling into j, ctrl released first", "ctrl+k, x", false, "+ctrl +k -ctrl +j -k -j", {}, "",
         "+ctrl +k -ctrl +j -k -j", 0},
        {"ctrl+k rolling into j, ctrl released under j", "ctrl+k, x", false, "+ctrl +k +j -ctrl -k -j", {}, "",
         "+ctrl +k +j -ctrl -k -j", 0},
        {"c, a typed with rollover", "c, a", false, "+c +a -c -a", {}, "", "+c +a -c -a", 0},
        // ctrl+a is complete at ctrl's key-up, which arms b; a's key-up
        // goes with its held key-down.
        {"ctrl released before a, let through", "ctrl+a, b", true, "+ctrl +a -ctrl -a +b -b", {}, "",
         "+ctrl +a -ctrl -a +b -b", 1},
        {"ctrl released before a, swallowed", "ctrl+a, b", false, "+ctrl +a -ctrl -a +b -b", {}, "", "", 1},
        {"remove_all_hotkeys with a held", "a, b", false, "+a", [] { keyboard::remove_all_hotkeys(); }, "-a",
         "+a -a", 0},
        {"remove_all_hotkeys with ctrl+k held", "ctrl+k, x", false, "+ctrl +k", [] { keyboard::remove_all_hotkeys(); },
         "-k -ctrl", "+ctrl +k -k -ctrl", 0},
        {"remove_all_hotkeys with c held, a rolling in", "c, a", false, "+c", [] { keyboard::remove_all_hotkeys(); },
         "+a -c -a", "+c +a -c -a", 0},
        {"remove_all_hotkeys after c rolled into a", "c, a", false, "+c +a", [] { keyboard::remove_all_hotkeys(); },
         "-c -a", "+c +a -c -a", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        auto fired = hotkey(c.hotkey, true, c.answer);
        type(c.before);
        if (c.between) {
            c.between();
            backend->settle();  // what the removal gives back goes out on the listening thread
            expect_library_knows_the_system();
        }
        type(c.after);
        EXPECT_EQ(received(), codes(c.expected));
        EXPECT_EQ(fired->calls, c.fired);
        expect_nothing_held();
    }
}

// ---- What a firing swallowed stays swallowed ------------------------------------------

TEST_F(SystemKeys, AKeySwallowedByAFiringHotkeyIsNeverTypedLater) {
    struct Case {
        const char* what;
        std::vector<const char*> hotkeys;  // all suppressing, all answering false
        const char* typed;
        const char* expected;
        std::vector<int> fired;
    } cases[] = {
        // "b" fires and swallows b; "b, x" held b too and misses on c.
        {"b beside b, x, typed b c", {"b", "b, x"}, "+b -b +c -c", "+c -c", {1, 0}},
        // The firing swallowed a and b; x, pressed while b is still down,
        // finds the hotkey back at its first step.
        {"a, b firing, x before b's release", {"a, b"}, "+a -a +b +x -b -x", "+x -x", {1}},
        {"a, b firing beside a, b, c", {"a, b", "a, b, c"}, "+a -a +b -b +x -x", "+x -x", {1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        std::vector<std::shared_ptr<Fired>> fired;
        for (const char* text : c.hotkeys) fired.push_back(hotkey(text, true));
        type(c.typed);
        EXPECT_EQ(received(), codes(c.expected));
        for (std::size_t i = 0; i < fired.size(); ++i) EXPECT_EQ(fired[i]->calls, c.fired[i]) << c.hotkeys[i];
        expect_nothing_held();
    }
}

// ---- trigger_on_release letting the keys through ---------------------------------------

TEST_F(SystemKeys, TriggerOnReleaseLettingTheKeysThroughKeepsTheHeldOnes) {
    struct Case {
        const char* what;
        const char* hotkey;
        bool answer;
        const char* typed;
        const char* expected;
    } cases[] = {
        {"a, b let through", "a, b", true, "+a -a +b -b", "+a -a +b -b"},
        {"a, ctrl+b let through", "a, ctrl+b", true, "+a -a +ctrl +b -b -ctrl", "+a -a +ctrl +b -b -ctrl"},
        {"a, b swallowed", "a, b", false, "+a -a +b -b", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        auto fired = hotkey(c.hotkey, true, c.answer, true);
        type(c.typed);
        EXPECT_EQ(received(), codes(c.expected));
        EXPECT_EQ(fired->calls, 1);
        expect_nothing_held();
    }
}

// ---- The modifiers the user holds ------------------------------------------------------

TEST_F(SystemKeys, KeysKeepTheModifiersTheUserHolds) {
    struct Case {
        const char* what;
        const char* hotkey;  // suppressing, answering `answer`
        bool answer;
        std::function<void()> also;  // registered beside it
        const char* before;
        std::function<void()> between;
        const char* after;
        const char* expected;
        int fired;
    } cases[] = {
        {"ctrl+a let through", "ctrl+a", true, {}, "+ctrl +a -a -ctrl", {}, "", "+ctrl +a -a -ctrl", 1},
        // The remap's w is a key-down the system receives: ctrl comes first.
        {"ctrl+b remapped to w", "ctrl+a", false, [] { keyboard::remap_key("b", "w"); }, "+ctrl +b -b -ctrl", {}, "",
         "+ctrl +w -w -ctrl", 0},
        {"ctrl held over unhook_all", "ctrl+a", false, {}, "+ctrl", [] { keyboard::unhook_all(); }, "+x -x -ctrl",
         "+ctrl +x -x -ctrl", 0},
        {"ctrl held over remove_all_hotkeys", "ctrl+a", false, {}, "+ctrl", [] { keyboard::remove_all_hotkeys(); },
         "+x -x -ctrl", "+ctrl +x -x -ctrl", 0},
        {"ctrl+shift chord", "ctrl+shift+a", false, {}, "+ctrl +shift -shift -ctrl", {}, "",
         "+ctrl +shift -shift -ctrl", 0},
        {"ctrl+shift chord, ctrl released first", "ctrl+shift+a", false, {}, "+ctrl +shift -ctrl -shift", {}, "",
         "+ctrl +shift -ctrl -shift", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        auto fired = hotkey(c.hotkey, true, c.answer);
        if (c.also) c.also();
        type(c.before);
        if (c.between) {
            c.between();
            backend->settle();  // what the removal gives back goes out on the listening thread
            expect_library_knows_the_system();
        }
        type(c.after);
        EXPECT_EQ(received(), codes(c.expected));
        EXPECT_EQ(fired->calls, c.fired);
        expect_nothing_held();
    }
}

// ---- Removing a remap while its source is held -----------------------------------------

TEST_F(SystemKeys, RemovingARemapWhileItsSourceIsHeldReleasesTheTarget) {
    enum class Removal { remover, unremap_key, unhook_all };
    const char* const shown[] = {"by its remover", "by unremap_key", "by unhook_all"};
    for (const Removal removal : {Removal::remover, Removal::unremap_key, Removal::unhook_all}) {
        SCOPED_TRACE(shown[static_cast<int>(removal)]);
        fresh();
        Remover remover = keyboard::remap_key("b", "w");
        type("+b");
        EXPECT_EQ(received(), codes("+w"));
        switch (removal) {
            case Removal::remover: remover(); break;
            case Removal::unremap_key: keyboard::unremap_key("b"); break;
            case Removal::unhook_all: keyboard::unhook_all(); break;
        }
        EXPECT_EQ(backend->held_by_system(), std::vector<int>{});
        expect_library_knows_the_system();
        // b's key-down never reached the system: nor does its key-up.
        type("-b");
        EXPECT_EQ(received(), codes("+w -w"));
        expect_nothing_held();
    }
}

// ---- Suppressing and non-suppressing hotkeys fire alike ----------------------------------

TEST_F(SystemKeys, SuppressingAndNonSuppressingHotkeysFireAtTheSameEvents) {
    struct Case {
        const char* what;
        const char* hotkey;  // answering false
        bool on_release;
        bool block_x;
        const char* typed;
        const char* plain_expected;       // what the system receives without suppression
        const char* suppressed_expected;  // and with it
    } cases[] = {
        {"shift on release", "shift", true, false, "+shift -shift", "+shift -shift", ""},
        {"ctrl+shift on release", "ctrl+shift", true, false, "+ctrl +shift -shift -ctrl", "+ctrl +shift -shift -ctrl",
         ""},
        {"right shift on release", "right shift", true, false, "+rshift -rshift", "+rshift -rshift", ""},
        {"shift on its key-down", "shift", false, false, "+shift -shift", "+shift -shift", ""},
        // ctrl's own key-down makes the keys held ctrl+a.
        {"a, then ctrl", "ctrl+a", false, false, "+a +ctrl -ctrl -a", "+a +ctrl -ctrl -a", "+a -a"},
        // A blocked key's own events reach no hotkey, either way; a modifier
        // kept back for the hotkey reaches the system as it does without.
        {"x blocked", "x", false, true, "+x -x", "", ""},
        {"x blocked under ctrl", "ctrl+x", false, true, "+ctrl +x -x -ctrl", "+ctrl -ctrl", "+ctrl -ctrl"},
    };
    for (const Case& c : cases) {
        for (const bool suppress : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (suppress ? ", suppressing" : ", not suppressing"));
            fresh();
            if (c.block_x) keyboard::block_key("x");
            auto fired = hotkey(c.hotkey, suppress, false, c.on_release);
            type(c.typed);
            drain();
            EXPECT_EQ(fired->calls, c.block_x ? 0 : 1);
            EXPECT_EQ(received(), codes(suppress ? c.suppressed_expected : c.plain_expected));
            expect_nothing_held();
        }
    }
}

// block_key suppresses delivery only: the key counts as pressed.
TEST_F(SystemKeys, ABlockedKeyIsPressedForTheQueries) {
    keyboard::block_key("x");
    type("+x");
    EXPECT_TRUE(keyboard::is_pressed("x"));
    EXPECT_EQ(backend->held_by_system(), std::vector<int>{});
    expect_library_knows_the_system();
    type("-x");
    EXPECT_FALSE(keyboard::is_pressed("x"));
    EXPECT_EQ(received(), "");
}

// ---- Time-outs, and the order of replayed modifiers -----------------------------------

// What a step held goes to the system when the step times out, with no
// further key to show it.
TEST_F(SystemKeys, WithheldKeysAreLetGoAtTheStepTimeOut) {
    struct Case {
        const char* what;
        const char* hotkey;
        const char* typed;
        const char* at_time_out;
        const char* then;
    } cases[] = {
        {"ctrl+k typed", "ctrl+k, 2", "+ctrl +k -k -ctrl", "+ctrl +k -k -ctrl", ""},
        {"ctrl still held", "ctrl+k, 2", "+ctrl +k -k", "+ctrl +k -k", "-ctrl"},
        // Replayed in the order pressed: shift before ctrl.
        {"shift then ctrl still held", "ctrl+shift+k, 2", "+shift +ctrl +k -k", "+shift +ctrl +k -k",
         "-ctrl -shift"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        auto fired = hotkey(c.hotkey, true, false, false, 0.3);
        type(c.typed);
        EXPECT_EQ(wait_for_received(codes(c.at_time_out)), codes(c.at_time_out));
        expect_library_knows_the_system();
        type(c.then);
        EXPECT_EQ(received(), codes(std::string(c.at_time_out) + " " + c.then));
        EXPECT_EQ(fired->calls, 0);
        expect_nothing_held();
    }
}

TEST_F(SystemKeys, AReplayPressesTheWithheldModifiersInTheOrderPressed) {
    struct Case {
        const char* what;
        const char* typed;
    } cases[] = {
        {"shift then ctrl", "+shift +ctrl +k -k +y -y -ctrl -shift"},
        {"ctrl then shift", "+ctrl +shift +k -k +y -y -shift -ctrl"},
        {"right ctrl then shift", "+rctrl +shift +k -k +y -y -shift -rctrl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        auto fired = hotkey("ctrl+shift+k, x", true);
        type(c.typed);
        EXPECT_EQ(received(), codes(c.typed));
        EXPECT_EQ(fired->calls, 0);
        expect_nothing_held();
    }
}

// ---- A backend that cannot suppress -----------------------------------------------------

// Every user key reaches the system anyway; the library injects nothing on
// their behalf, and its own keyboard holds nothing.
TEST_F(SystemKeys, OnABackendThatCannotSuppressNothingIsInjectedForTheUsersKeys) {
    struct Case {
        const char* what;
        std::function<void()> action;  // of the callback
        const char* typed;
        const char* injected;
        const char* expected;
        int fired;
    } cases[] = {
        {"ctrl alone", {}, "+ctrl -ctrl", "", "+ctrl -ctrl", 0},
        {"ctrl+c", {}, "+ctrl +c -c -ctrl", "", "+ctrl +c -c -ctrl", 0},
        {"ctrl+a fires", {}, "+ctrl +a -a -ctrl", "", "+ctrl +a -a -ctrl", 1},
        // The callback's own keys still come, on the library's keyboard,
        // before the event it fired on.
        {"ctrl+a fires and types", [] { keyboard::write("x", 0, true, false); }, "+ctrl +a -a -ctrl", "+x -x",
         "+ctrl +x -x +a -a -ctrl", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        backend->set_can_suppress(false);
        backend->set_shares_key_state(false);
        auto fired = hotkey("ctrl+a", true, false, false, 1, c.action);
        type("+ctrl");
        EXPECT_EQ(lib->keys_down_in_system(), std::vector<int>{});  // the library's keyboard holds nothing
        type(std::string_view(c.typed).substr(std::string_view("+ctrl ").size()));
        EXPECT_EQ(injected(), codes(c.injected));
        EXPECT_EQ(received(), codes(c.expected));
        EXPECT_EQ(fired->calls, c.fired);
        expect_nothing_held();
    }
}

// ---- Recording up to a suppressed stop key ----------------------------------------------

TEST_F(SystemKeys, RecordDoesNotRecordTheSuppressedStopKey) {
    for (const bool on_release : {false, true}) {
        SCOPED_TRACE(on_release ? "stops on release" : "stops on key-down");
        fresh();
        lib->listener.start_if_necessary();
        auto recorded = std::async(std::launch::async, [on_release] { return keyboard::record("esc", true, on_release); });
        while (lib->hotkeys.size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        type(on_release ? "+a -a +esc -esc" : "+a -a +esc");
        const std::vector<KeyboardEvent> events = recorded.get();
        if (!on_release) type("-esc");
        EXPECT_EQ(render(events), codes("+a -a"));
        EXPECT_EQ(received(), codes("+a -a"));
        expect_nothing_held();
    }
}

// ---- Key hooks added while their key is held -------------------------------------------

TEST_F(SystemKeys, AKeyHookAddedWhileItsKeyIsHeldLetsItsKeyUpThrough) {
    struct Case {
        const char* what;
        std::function<void()> add;
        const char* after;
    } cases[] = {
        {"block_key", [] { keyboard::block_key("a"); }, "-a"},
        // The repeat is blocked; the key-up goes with the first key-down.
        {"block_key, then a repeat", [] { keyboard::block_key("a"); }, "+a -a"},
        // The remap pressed no w: it has none to release.
        {"remap_key", [] { keyboard::remap_key("a", "w"); }, "-a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        lib->listener.start_if_necessary();
        type("+a");
        c.add();
        type(c.after);
        EXPECT_EQ(received(), codes("+a -a"));
        EXPECT_FALSE(keyboard::is_pressed("a"));
        expect_nothing_held();
    }
}

// ---- The engine's own bookkeeping -------------------------------------------------------------

// A held-back modifier's auto-repeat is the same key held: after a firing
// that swallowed it, it is pressed again once before the next key the user
// types with it, and not at all once the user let it go. (Its repeats stay
// held back with it: they show nothing new about the hotkeys.)
TEST_F(SystemKeys, AModifiersAutoRepeatCountsOnceAmongTheHeldModifiers) {
    struct Case {
        const char* what;
        const char* hotkey;
        const char* typed;
        const char* expected;
    } cases[] = {
        {"ctrl still held", "ctrl+a", "+ctrl +ctrl +ctrl +a -a +b -b -ctrl", "+ctrl +b -b -ctrl"},
        {"ctrl let go", "ctrl+a", "+ctrl +ctrl +a -a -ctrl +b -b", "+b -b"},
        {"shift then ctrl still held", "ctrl+shift+a", "+shift +ctrl +ctrl +ctrl +a -a +b -b -ctrl -shift",
         "+shift +ctrl +b -b -ctrl -shift"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        auto fired = hotkey(c.hotkey, true);
        type(c.typed);
        EXPECT_EQ(received(), codes(c.expected));
        EXPECT_EQ(fired->calls, 1);
        expect_nothing_held();
    }
}

// A key swallowed or remapped by a key hook between the steps of an armed
// "a, b" still breaks the sequence: the held a reaches the system before
// anything that key brings.
TEST_F(SystemKeys, AKeyHookedKeyBetweenTheStepsIsAMiss) {
    struct Case {
        const char* what;
        std::function<void()> add;
        const char* expected;
    } cases[] = {
        {"blocked x", [] { keyboard::block_key("x"); }, "+a -a +b -b"},
        {"x remapped to w", [] { keyboard::remap_key("x", "w"); }, "+a -a +w -w +b -b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        auto fired = hotkey("a, b", true);
        c.add();
        type("+a -a +x -x +b -b");
        EXPECT_EQ(received(), codes(c.expected));
        EXPECT_EQ(fired->calls, 0);
        expect_nothing_held();
    }
}

// The last step sends the hotkey back to its first step whatever the
// callback answers: the held b's auto-repeat does not fire it again.
TEST_F(SystemKeys, TheLastStepGoesBackToTheFirstWhenItFires) {
    for (const bool answer : {true, false}) {
        SCOPED_TRACE(answer ? "let through" : "swallowed");
        fresh();
        auto fired = hotkey("a, b", true, answer);
        type("+a -a +b +b +b -b");
        EXPECT_EQ(fired->calls, 1);
        // What becomes of the repeats of a swallowed key-down is no concern
        // here; let through, every key reaches the system in order.
        if (answer) {
            EXPECT_EQ(received(), codes("+a -a +b +b +b -b"));
        }
        expect_nothing_held();
    }
}

// Two hotkeys hold a's events, and one of them b's as well; when that one
// gives up while the other still holds the older events, nothing overtakes
// them: with nothing fired, the system receives every key as typed, less
// the blocked ones.
TEST_F(SystemKeys, AReplayKeepsTheOrderOfEventsSharedByTwoHotkeys) {
    struct Case {
        const char* what;
        const char* second;  // beside "a, b, d"
        bool block_x;
        const char* typed;
        const char* expected;
    } cases[] = {
        // c breaks "a, b, d" but belongs to the last step of the other.
        {"c under a, b+c", "a, b+c", false, "+a -a +b -b +c -c +y -y", "+a -a +b -b +c -c +y -y"},
        // The blocked x breaks "a, b, d" and reaches nothing itself.
        {"blocked x under a, b+x", "a, b+x", true, "+a -a +b -b +x -x +y -y", "+a -a +b -b +y -y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        if (c.block_x) keyboard::block_key("x");
        auto first = hotkey("a, b, d", true);
        auto second = hotkey(c.second, true);
        type(c.typed);
        EXPECT_EQ(received(), codes(c.expected));
        EXPECT_EQ(first->calls, 0);
        EXPECT_EQ(second->calls, 0);
        expect_nothing_held();
    }
}

// Two hotkeys that both take in the held-back ctrl give it to the system once.
TEST_F(SystemKeys, TwoHotkeysTakingInOneHeldBackModifierDeliverItOnce) {
    struct Case {
        const char* what;
        bool answer;
        const char* typed;
        const char* expected;
        int fired_x;
    } cases[] = {
        {"a miss after ctrl's release", false, "+ctrl +a -a -ctrl +z -z", "+ctrl +a -a -ctrl +z -z", 0},
        {"a miss with ctrl held", false, "+ctrl +a -a +z -z -ctrl", "+ctrl +a -a +z -z -ctrl", 0},
        {"one fires and lets through", true, "+ctrl +a -a -ctrl +x -x", "+ctrl +a -a -ctrl +x -x", 1},
        {"one fires and swallows", false, "+ctrl +a -a -ctrl +x -x", "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        auto x = hotkey("ctrl+a, x", true, c.answer);
        auto y = hotkey("ctrl+a, y", true, c.answer);
        type(c.typed);
        EXPECT_EQ(received(), codes(c.expected));
        EXPECT_EQ(x->calls, c.fired_x);
        EXPECT_EQ(y->calls, 0);
        expect_nothing_held();
    }
}

}  // namespace
