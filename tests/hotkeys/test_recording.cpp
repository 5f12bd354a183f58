// Typed strings, recording and playback, through the scripted backend.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hotkeys/engine.hpp"
#include "core/library.hpp"
#include "scripted_library.hpp"

namespace {

using keyboard::KEY_DOWN;
using keyboard::KEY_UP;
using keyboard::KeyboardEvent;
using keyboard::TypedStrings;
using keyboard::testing::drain;
using keyboard::testing::ScriptedBackend;
using Injected = ScriptedBackend::Injected;
using Events = std::vector<KeyboardEvent>;
using Texts = std::vector<std::string>;

constexpr int A = 30, B = 48, Z = 44, ESC = 1, LEFT_SHIFT = 42;

KeyboardEvent down(const std::string& name, double time = 0) { return KeyboardEvent(KEY_DOWN, 0, name, time); }
KeyboardEvent up(const std::string& name, double time = 0) { return KeyboardEvent(KEY_UP, 0, name, time); }
// A key-down and its key-up.
Events tap(const std::string& name) { return {down(name), up(name)}; }
Events join(std::initializer_list<Events> parts) {
    Events all;
    for (const Events& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Hands the events out one at a time.
TypedStrings::EventSource source_of(Events events) {
    return [events = std::move(events), at = std::size_t{0}]() mutable -> std::optional<KeyboardEvent> {
        if (at == events.size()) return std::nullopt;
        return events[at++];
    };
}
Texts all_texts(TypedStrings strings) {
    Texts texts;
    while (auto text = strings.next()) texts.push_back(*text);
    return texts;
}

std::mutex sleeps_mutex;
std::vector<double> sleeps;
void fake_sleep(double seconds) {
    std::lock_guard lock(sleeps_mutex);
    sleeps.push_back(seconds);
}

// ---- get_typed_strings --------------------------------------------------------------

TEST(TypedStrings, TheTextsThatEventsTyped) {
    const KeyboardEvent nameless(KEY_DOWN, 77);
    struct Case {
        const char* what;
        Events events;
        Texts expected;
        bool allow_backspace = true;
    } cases[] = {
        {"enter ends a text", join({tap("a"), tap("b"), tap("enter"), tap("c")}), {"ab", "c"}},
        {"shift", join({{down("shift")}, tap("a"), {up("shift")}, tap("b")}), {"Ab"}},
        {"caps lock", join({tap("caps lock"), tap("a")}), {"A"}},
        {"caps lock and shift", join({tap("caps lock"), {down("left shift")}, tap("a")}), {"a"}},
        {"backspace", join({tap("a"), tap("b"), tap("backspace")}), {"a"}},
        {"backspace not allowed", join({tap("a"), tap("b"), tap("backspace"), tap("c")}), {"ab", "c"}, false},
        {"backspace on nothing", join({tap("backspace"), tap("a")}), {"a"}},
        {"no events", {}, {""}},
        {"two long names in a row", join({tap("a"), tap("enter"), tap("tab")}), {"a", "", ""}},
        {"digits stay", join({{down("shift")}, tap("1"), tap("+")}), {"1+"}},
        {"either shift's release ends shift",
         join({{down("left shift"), down("right shift"), up("right shift")}, tap("a")}),
         {"a"}},
        {"space is a blank", join({tap("a"), tap("space"), tap("b")}), {"a b"}},
        {"delete ends a text here", join({tap("a"), tap("b"), tap("delete")}), {"ab", ""}},
        {"letters beyond ASCII", join({{down("shift")}, tap("\xC3\xA9"), tap("\xD0\xB6")}), {"\xC3\x89\xD0\x96"}},
        {"backspace takes a whole character", join({tap("a"), tap("\xC3\xA9"), tap("backspace")}), {"a"}},
        {"a key without a name is passed over", join({tap("a"), {nameless}, tap("b")}), {"ab"}},
    };
    for (const Case& c : cases) EXPECT_EQ(keyboard::get_typed_strings(c.events, c.allow_backspace), c.expected) << c.what;
}

TEST(TypedStrings, OnDarwinDeleteIsTheBackspaceKey) {
    const Events events = join({tap("a"), tap("b"), tap("delete"), tap("backspace")});
    EXPECT_EQ(all_texts(TypedStrings(source_of(events), true, "Darwin")), (Texts{"a", ""}));
    EXPECT_EQ(all_texts(TypedStrings(source_of(events), true, "Windows")), (Texts{"ab", ""}));
    EXPECT_EQ(all_texts(TypedStrings(source_of(events), false, "Darwin")), (Texts{"ab", "", ""}));
}

TEST(TypedStrings, EventsAreTakenOnlyAsFarAsTheNextTextNeeds) {
    // An endless source: "a", enter, "a", enter...
    int taken = 0;
    TypedStrings strings = keyboard::get_typed_strings([&taken]() -> std::optional<KeyboardEvent> {
        return taken++ % 2 == 0 ? down("a") : down("enter");
    });
    EXPECT_EQ(taken, 0);  // nothing happens before the first text is asked for
    for (int i = 0; i < 3; ++i) EXPECT_EQ(strings.next(), std::optional<std::string>("a"));
    EXPECT_EQ(taken, 6);
}

TEST(TypedStrings, AfterTheLastTextThereIsNothing) {
    TypedStrings strings = keyboard::get_typed_strings(source_of(tap("a")));
    EXPECT_EQ(strings.next(), std::optional<std::string>("a"));
    EXPECT_EQ(strings.next(), std::nullopt);
    EXPECT_EQ(strings.next(), std::nullopt);
}

// ---- Recording and playback -----------------------------------------------------------

struct Recording : keyboard::testing::ScriptedLibrary {
    void SetUp() override {
        taken_sleeps();  // nothing left over from an earlier test of this process
        keyboard::detail::set_sleep_for_testing(fake_sleep);
    }
    void TearDown() override { keyboard::detail::set_sleep_for_testing(nullptr); }

    std::size_t handlers() { return lib->listener.handlers.size(); }
    void hold(std::initializer_list<int> codes) {
        lib->listener.start_if_necessary();
        for (int code : codes) backend->down(code);
        backend->clear_injected();
    }
    static std::vector<double> taken_sleeps() {
        std::lock_guard lock(sleeps_mutex);
        std::vector<double> taken = sleeps;
        sleeps.clear();
        return taken;
    }
};

TEST_F(Recording, StopBeforeStartFails) {
    try {
        keyboard::stop_recording();
        FAIL();
    } catch (const keyboard::ValueError& e) {
        EXPECT_STREQ(e.what(), "Must call \"start_recording\" before.");
    }
}

TEST_F(Recording, StopGivesTheEventsInOrderAndLeavesThemInTheCallersQueue) {
    auto queue = std::make_shared<keyboard::EventQueue>();
    auto [given, remover] = keyboard::start_recording(queue);
    EXPECT_EQ(given, queue);
    EXPECT_EQ(handlers(), 1u);
    backend->down(A, "a");
    backend->up(A, "a");
    backend->down(Z, "z");
    drain();
    const Events recorded = keyboard::stop_recording();
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0], KeyboardEvent(KEY_DOWN, A, "a"));
    EXPECT_EQ(recorded[1], KeyboardEvent(KEY_UP, A, "a"));
    EXPECT_EQ(recorded[2], KeyboardEvent(KEY_DOWN, Z, "z"));
    EXPECT_EQ(queue->size(), 3u);
    EXPECT_EQ(handlers(), 0u);
    // The finished recording stays the latest: its hook cannot be removed twice.
    EXPECT_THROW(keyboard::stop_recording(), keyboard::KeyError);
}

TEST_F(Recording, ASecondStartReplacesTheLatestAndLeavesTheFirstRunning) {
    auto [first, remove_first] = keyboard::start_recording();
    auto [second, remove_second] = keyboard::start_recording();
    EXPECT_NE(first, second);
    backend->down(A, "a");
    drain();
    EXPECT_EQ(keyboard::stop_recording().size(), 1u);
    EXPECT_EQ(handlers(), 1u);  // the first one's hook
    backend->down(B, "b");
    drain();
    EXPECT_EQ(first->size(), 2u);
    EXPECT_EQ(second->size(), 1u);
    remove_first();
    EXPECT_EQ(handlers(), 0u);
}

TEST_F(Recording, RecordEndsAtEscape) {
    lib->listener.start_if_necessary();
    auto recorded = std::async(std::launch::async, [] { return keyboard::record(); });
    while (lib->hotkeys.size() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    backend->down(A, "a");
    backend->up(A, "a");
    backend->down(ESC, "esc");
    const Events events = recorded.get();
    // The ending key-down is there only if it reached the hook in time.
    ASSERT_GE(events.size(), 2u);
    ASSERT_LE(events.size(), 3u);
    EXPECT_EQ(events[0], KeyboardEvent(KEY_DOWN, A, "a"));
    EXPECT_EQ(events[1], KeyboardEvent(KEY_UP, A, "a"));
    drain();
    EXPECT_EQ(handlers(), 0u);
    EXPECT_EQ(lib->hotkeys.size(), 0u);
}

TEST_F(Recording, ARecordThatCannotWaitLeavesTheRecordingRunning) {
    EXPECT_THROW(keyboard::record("nosuchkey"), keyboard::ValueError);
    EXPECT_EQ(handlers(), 1u);
    backend->down(A, "a");
    drain();
    EXPECT_EQ(keyboard::stop_recording().size(), 1u);
}

TEST_F(Recording, PlayPausesByTheTimeStampsScaledBySpeed) {
    const Events events{KeyboardEvent(KEY_DOWN, A, "a", 10.0), KeyboardEvent(KEY_UP, A, "a", 10.5),
                        KeyboardEvent(KEY_DOWN, B, "b", 11.5), KeyboardEvent(KEY_UP, B, "b", 11.0)};
    struct Case {
        double speed_factor;
        std::vector<double> expected;  // the last event is out of order: no pause
    } cases[] = {{1.0, {0.5, 1.0}}, {2.0, {0.25, 0.5}}, {0.0, {}}, {-1.0, {}}};
    for (const Case& c : cases) {
        backend->clear_injected();
        keyboard::play(events, c.speed_factor);
        EXPECT_EQ(taken_sleeps(), c.expected) << c.speed_factor;
        EXPECT_EQ(backend->injected(),
                  (std::vector<Injected>{pressed(A), released(A), pressed(B), released(B)}));
    }
    EXPECT_FALSE(lib->listener.listening());
}

TEST_F(Recording, PlayWithRealPauses) {
    keyboard::detail::set_sleep_for_testing(nullptr);
    keyboard::replay({KeyboardEvent(KEY_DOWN, A, "a", 1.000), KeyboardEvent(KEY_UP, A, "a", 1.002)});
    EXPECT_EQ(backend->injected(), (std::vector<Injected>{pressed(A), released(A)}));
}

TEST_F(Recording, PlayStashesFirstPlaysByScanCodeOrNameAndRestoresModifiers) {
    hold({A, LEFT_SHIFT});
    keyboard::play({KeyboardEvent(KEY_DOWN, 0, "z"), KeyboardEvent(KEY_UP, 0, "z"), KeyboardEvent(KEY_DOWN, B, "x")});
    // The played key that is still down goes up, and shift, which the user
    // still holds, is down again; a stays released.
    EXPECT_EQ(backend->injected(), (std::vector<Injected>{released(A), released(LEFT_SHIFT), pressed(Z), released(Z),
                                                          pressed(B), released(B), pressed(LEFT_SHIFT)}));
}

TEST_F(Recording, PlayStopsAtAnEventThatCannotBeSent) {
    hold({LEFT_SHIFT});
    EXPECT_THROW(keyboard::play({KeyboardEvent(KEY_DOWN, A, "a"), KeyboardEvent(KEY_DOWN, 0, "nosuchkey"),
                                 KeyboardEvent(KEY_DOWN, B, "b")}),
                 keyboard::ValueError);
    EXPECT_EQ(backend->injected(), (std::vector<Injected>{released(LEFT_SHIFT), pressed(A)}));
}

TEST_F(Recording, RecordedEventsPlayBack) {
    keyboard::start_recording();
    backend->down(A, "a");
    backend->up(A, "a");
    drain();
    const Events events = keyboard::stop_recording();
    backend->clear_injected();
    keyboard::play(events, 0);
    EXPECT_EQ(backend->injected(), (std::vector<Injected>{pressed(A), released(A)}));
}

// The stop hotkey of a recording honours its options: with suppression its
// key is kept from the system, with trigger_on_release the recording ends on
// its key-up.
TEST_F(Recording, RecordHonoursSuppressAndTriggerOnRelease) {
    struct Case {
        bool suppress, on_release;
        bool down_verdict;  // what the system is told about the esc key-down
        std::size_t events;  // recorded when the recording ended
    } cases[] = {
        {false, false, true, 2},
        {true, false, false, 2},
        {false, true, true, 3},
        // The suppressed stop key is never recorded: it did not happen to the system.
        {true, true, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.suppress) + std::to_string(c.on_release));
        fresh();
        lib->listener.start_if_necessary();
        auto recorded = std::async(std::launch::async, [&c] { return keyboard::record("esc", c.suppress, c.on_release); });
        while (lib->hotkeys.size() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        backend->down(A, "a");
        backend->up(A, "a");
        EXPECT_EQ(backend->down(ESC, "esc"), c.down_verdict);
        drain();  // the key-down reached the recording hook
        if (c.on_release) {
            // Still recording: only the key-up ends it.
            EXPECT_NE(recorded.wait_for(std::chrono::milliseconds(200)), std::future_status::ready);
            backend->up(ESC, "esc");
        }
        const Events events = recorded.get();
        backend->up(ESC, "esc");
        ASSERT_GE(events.size(), c.events);
        EXPECT_EQ(events[c.events - 1].scan_code, c.events == 2 ? A : ESC);
        EXPECT_LE(events.size(), c.suppress ? c.events : c.events + 1);
    }
}

// A recording stopped by a suppressing hotkey, which fires on the listening
// thread, still holds every event typed before the stop, however far the
// processing thread lags behind.
TEST_F(Recording, AStopAheadOfTheProcessingThreadLosesNoEvent) {
    lib->listener.start_if_necessary();
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    keyboard::on_press_key(A, [opened](const KeyboardEvent&) { opened.wait(); });
    auto recorded = std::async(std::launch::async, [] { return keyboard::record("esc", true); });
    while (lib->hotkeys.size() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    backend->down(A, "a");
    backend->up(A, "a");
    EXPECT_FALSE(backend->down(ESC, "esc"));
    // Give an early stop every chance to show, then let the processing thread go on.
    EXPECT_NE(recorded.wait_for(std::chrono::milliseconds(200)), std::future_status::ready);
    open.set_value();
    const Events events = recorded.get();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], KeyboardEvent(KEY_DOWN, A, "a"));
    EXPECT_EQ(events[1], KeyboardEvent(KEY_UP, A, "a"));
    backend->up(ESC, "esc");
}

}  // namespace
