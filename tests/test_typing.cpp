// Stashing and restoring the pressed keys, and typing text, through a
// scripted backend that also notes the replay flag at every injection.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine.hpp"
#include "keyboard/platform.hpp"
#include "library.hpp"
#include "scripted_backend.hpp"

namespace {

using keyboard::Backend;
using keyboard::KeyboardEvent;
using keyboard::NamePairs;
using keyboard::ScanCode;
using keyboard::testing::ScriptedBackend;
using Injected = ScriptedBackend::Injected;

constexpr int A = 30, B = 48, Q = 16, SPACE = 57, TAB = 15, ENTER = 28, BACKSPACE = 14;
constexpr int LEFT_CTRL = 29, LEFT_SHIFT = 42, LEFT_ALT = 56, RIGHT_CTRL = 57373;

// One injection and whether the listener's replay flag was up meanwhile.
struct Injection {
    Injected what;
    bool replaying;
    friend bool operator==(const Injection&, const Injection&) = default;
};

std::ostream& operator<<(std::ostream& out, const Injection& i) {
    const char* kind = i.what.kind == Injected::press ? "press" : i.what.kind == Injected::release ? "release" : "type";
    out << kind << ' ';
    if (i.what.kind == Injected::type)
        out << "U+" << std::hex << static_cast<unsigned>(i.what.character) << std::dec;
    else
        out << i.what.scan_code;
    return out << (i.replaying ? " (replaying)" : "");
}

// Hands everything to a scripted backend and notes each injection with the
// replay flag as it stood at that moment; press and release can be made to
// fail for one scan code.
class FlagWatchingBackend : public Backend {
public:
    explicit FlagWatchingBackend(std::shared_ptr<ScriptedBackend> inner) : inner_(std::move(inner)) {}

    void init() override { inner_->init(); }
    void listen(Callback callback) override { inner_->listen(std::move(callback)); }
    NamePairs map_name(const std::string& name) override { return inner_->map_name(name); }
    void press(int code) override {
        note({Injected::press, code, 0});
        if (code == failing_code) throw keyboard::OSError("injection failed");
        inner_->press(code);
    }
    void release(int code) override {
        note({Injected::release, code, 0});
        if (code == failing_code) throw keyboard::OSError("injection failed");
        inner_->release(code);
    }
    void type_unicode(char32_t character) override {
        note({Injected::type, 0, character});
        inner_->type_unicode(character);
    }

    std::vector<Injection> injections() const {
        std::lock_guard lock(mutex_);
        return injections_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        injections_.clear();
    }

    int failing_code = -1;

private:
    void note(Injected what) {
        const bool replaying = keyboard::detail::library().listener.is_replaying;
        std::lock_guard lock(mutex_);
        injections_.push_back({what, replaying});
    }

    std::shared_ptr<ScriptedBackend> inner_;
    mutable std::mutex mutex_;
    std::vector<Injection> injections_;
};

std::mutex sleeps_mutex;
std::vector<double> sleeps;
void fake_sleep(double seconds) {
    std::lock_guard lock(sleeps_mutex);
    sleeps.push_back(seconds);
}
std::vector<double> taken_sleeps() {
    std::lock_guard lock(sleeps_mutex);
    return sleeps;
}

struct Typing : ::testing::Test {
    std::shared_ptr<ScriptedBackend> scripted = ScriptedBackend::with_us_layout();
    std::shared_ptr<FlagWatchingBackend> backend = std::make_shared<FlagWatchingBackend>(scripted);
    keyboard::detail::Library* lib = nullptr;

    void SetUp() override {
        scripted->set_name("backspace", {{BACKSPACE, {}}});
        keyboard::detail::load_with_backend(backend);
        lib = &keyboard::detail::library();
        {
            std::lock_guard lock(sleeps_mutex);
            sleeps.clear();
        }
        keyboard::detail::set_sleep_for_testing(fake_sleep);
    }
    void TearDown() override { keyboard::detail::set_sleep_for_testing(nullptr); }

    // Holds keys down as the user would: through the listener.
    void hold(std::initializer_list<int> codes) {
        lib->listener.start_if_necessary();
        for (int code : codes) scripted->down(code);
        backend->clear();
    }
    std::vector<ScanCode> recorded() {
        std::lock_guard lock(lib->pressed_events_lock);
        return lib->pressed_events.keys().to_vector();
    }

    static Injection pressed(int code, bool replaying = false) { return {{Injected::press, code, 0}, replaying}; }
    static Injection released(int code, bool replaying = false) { return {{Injected::release, code, 0}, replaying}; }
    static Injection typed(char32_t c) { return {{Injected::type, 0, c}, false}; }
    // A key pressed and released without the replay flag, as write types
    // the key of a character.
    static std::vector<Injection> tapped(int code) { return {pressed(code), released(code)}; }
    static std::vector<Injection> sent(int code) { return {pressed(code, true), released(code, true)}; }
};

std::vector<Injection> concat(std::initializer_list<std::vector<Injection>> parts) {
    std::vector<Injection> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// ---- stash_state, restore_state, restore_modifiers ----------------------------------------

TEST_F(Typing, StashWithNothingHeldInjectsNothingAndStartsNothing) {
    EXPECT_EQ(keyboard::stash_state(), std::vector<ScanCode>{});
    EXPECT_TRUE(backend->injections().empty());
    EXPECT_FALSE(lib->listener.listening());
}

TEST_F(Typing, StashReleasesEveryHeldKeyAscendingWithoutTheReplayFlag) {
    hold({Q, LEFT_SHIFT, A});
    EXPECT_EQ(keyboard::stash_state(), (std::vector<ScanCode>{Q, A, LEFT_SHIFT}));
    EXPECT_EQ(backend->injections(), (std::vector<Injection>{released(Q), released(A), released(LEFT_SHIFT)}));
    // The keys count as held until their key-ups come back through the listener.
    EXPECT_EQ(recorded(), (std::vector<ScanCode>{Q, A, LEFT_SHIFT}));
}

TEST_F(Typing, StashedKeyUpsThatComeBackLeaveTheTable) {
    scripted->set_echo(true);
    hold({A, LEFT_SHIFT});
    keyboard::stash_state();
    scripted->up(B);  // the echoes were queued before it: they are handled now
    EXPECT_EQ(recorded(), std::vector<ScanCode>{});
}

TEST_F(Typing, RestoreStateReleasesThenPressesWithTheReplayFlag) {
    hold({A, Q});
    keyboard::restore_state({LEFT_SHIFT, A, LEFT_SHIFT, RIGHT_CTRL});
    EXPECT_EQ(backend->injections(),
              (std::vector<Injection>{released(Q, true), pressed(LEFT_SHIFT, true), pressed(RIGHT_CTRL, true)}));
    EXPECT_FALSE(lib->listener.is_replaying);
}

TEST_F(Typing, RestoreStateToTheRecordedKeysInjectsNothing) {
    hold({A, Q});
    keyboard::restore_state({Q, A});
    EXPECT_TRUE(backend->injections().empty());
    EXPECT_FALSE(lib->listener.is_replaying);
}

TEST_F(Typing, RestoreStateLowersTheFlagWhenAnInjectionFails) {
    hold({A, Q});
    backend->failing_code = LEFT_SHIFT;
    EXPECT_THROW(keyboard::restore_state({LEFT_SHIFT, RIGHT_CTRL}), keyboard::OSError);
    EXPECT_FALSE(lib->listener.is_replaying);
    // What was done stays done; nothing after the failure happens.
    EXPECT_EQ(backend->injections(),
              (std::vector<Injection>{released(Q, true), released(A, true), pressed(LEFT_SHIFT, true)}));
}

TEST_F(Typing, RestoreModifiersKeepsOnlyTheModifiers) {
    struct Case {
        std::vector<ScanCode> given;
        std::vector<Injection> expected;
    } cases[] = {
        {{LEFT_SHIFT, A, RIGHT_CTRL},
         {released(Q, true), released(A, true), pressed(LEFT_SHIFT, true), pressed(RIGHT_CTRL, true)}},
        // No modifier among them: every held key goes, nothing is pressed.
        {{A, Q, B}, {released(Q, true), released(A, true)}},
        {{}, {released(Q, true), released(A, true)}},
    };
    hold({A, Q});
    for (const Case& c : cases) {
        backend->clear();
        keyboard::restore_modifiers(c.given);
        EXPECT_EQ(backend->injections(), c.expected);
    }
}

// ---- write ---------------------------------------------------------------------------

TEST_F(Typing, ExactWayTypesCharactersAndSendsLineFeedAndBackspace) {
    keyboard::write("a\nb\b\r\t\xC3\xA9", 0, true, true);
    EXPECT_EQ(backend->injections(), concat({{typed(U'a')}, sent(ENTER), {typed(U'b')}, sent(BACKSPACE),
                                             {typed(U'\r'), typed(U'\t'), typed(U'\u00E9')}}));
    EXPECT_FALSE(lib->listener.listening());  // write starts nothing
}

TEST_F(Typing, LayoutWayLooksCharactersUpByTheirCanonicalNames) {
    // " " is "space", "\t" "tab", "\r" and "\n" "enter"; "A" is its own name,
    // typed with the shift that the layout asks for.
    keyboard::write("aA \t\r\n", 0, true, false);
    EXPECT_EQ(backend->injections(),
              concat({tapped(A), {pressed(LEFT_SHIFT, true)}, tapped(A), {released(LEFT_SHIFT, true)}, tapped(SPACE),
                      tapped(TAB), tapped(ENTER), tapped(ENTER)}));
}

TEST_F(Typing, LayoutWayHoldsModifiersInTheirOrderAndReleasesThemInTheSameOrder) {
    scripted->set_name("@", {{B, {"ctrl", "alt"}}, {Q, {}}});
    keyboard::write("@", 0, true, false);
    EXPECT_EQ(backend->injections(),
              concat({{pressed(LEFT_CTRL, true), pressed(LEFT_ALT, true)}, tapped(B),
                      {released(LEFT_CTRL, true), released(LEFT_ALT, true)}}));
}

TEST_F(Typing, LayoutWayTypesUnmappedCharactersAsThemselves) {
    for (auto missing : {ScriptedBackend::Missing::value_error, ScriptedBackend::Missing::no_pairs}) {
        scripted->set_missing(missing);
        scripted->set_name("%", {});  // a name with no pair at all
        backend->clear();
        keyboard::write("\xC3\xA9%a", 0, true, false);
        EXPECT_EQ(backend->injections(), concat({{typed(U'\u00E9'), typed(U'%')}, tapped(A)}));
    }
}

TEST_F(Typing, ExactDefaultsToTheUnicodeWayOnWindowsOnly) {
    EXPECT_TRUE(keyboard::detail::exact_by_default("Windows"));
    EXPECT_FALSE(keyboard::detail::exact_by_default("Linux"));
    EXPECT_FALSE(keyboard::detail::exact_by_default("Darwin"));

    const std::vector<Injection> unicode_way{typed(U'a')};
    keyboard::write("a");
    EXPECT_EQ(backend->injections(), keyboard::detail::system_name() == "Windows" ? unicode_way : tapped(A));
    backend->clear();
    keyboard::detail::write_on("Windows", "a", 0, true, std::nullopt);
    EXPECT_EQ(backend->injections(), unicode_way);
    backend->clear();
    keyboard::detail::write_on("Linux", "a", 0, true, std::nullopt);
    EXPECT_EQ(backend->injections(), tapped(A));
    backend->clear();
    keyboard::detail::write_on("Windows", "a", 0, true, false);  // false chooses the layout everywhere
    EXPECT_EQ(backend->injections(), tapped(A));
}

TEST_F(Typing, DelayFollowsEveryTypedCharacterButTheUnicodeFallback) {
    struct Case {
        std::string text;
        bool exact;
        double delay;
        std::vector<double> expected;
    } cases[] = {
        {"a\xC3\xA9" "b", false, 0.25, {0.25, 0.25}},
        {"a\xC3\xA9\n", true, 0.5, {0.5, 0.5, 0.5}},
        {"ab", false, 0, {}},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard lock(sleeps_mutex);
            sleeps.clear();
        }
        keyboard::write(c.text, c.delay, true, c.exact);
        EXPECT_EQ(taken_sleeps(), c.expected) << c.text;
    }
}

TEST_F(Typing, ANegativeDelayFailsAfterTheFirstCharacter) {
    keyboard::detail::set_sleep_for_testing(nullptr);
    try {
        keyboard::write("ab", -1, true, false);
        FAIL();
    } catch (const keyboard::ValueError& e) {
        EXPECT_STREQ(e.what(), "sleep length must be non-negative");
    }
    EXPECT_EQ(backend->injections(), tapped(A));
}

TEST_F(Typing, WriteStashesFirstAndPressesTheStashedModifiersAgain) {
    hold({A, LEFT_SHIFT});
    keyboard::write("b", 0, true, false);
    // The stash's key-ups have not come back, so both keys still count as
    // held: a is released once more and shift is not pressed again.
    EXPECT_EQ(backend->injections(),
              concat({{released(A), released(LEFT_SHIFT)}, tapped(B), {released(A, true)}}));
}

TEST_F(Typing, AStashedModifierWhoseKeyUpCameBackIsPressedAgain) {
    scripted->set_echo(true);
    hold({A, LEFT_SHIFT});
    keyboard::write("", 0, false, false);  // the stash alone
    scripted->up(B);                        // let the echoed key-ups through
    EXPECT_EQ(recorded(), std::vector<ScanCode>{});
    backend->clear();
    keyboard::restore_modifiers({A, LEFT_SHIFT});
    EXPECT_EQ(backend->injections(), std::vector<Injection>{pressed(LEFT_SHIFT, true)});
}

TEST_F(Typing, WithoutRestoreTheStashedKeysStayReleased) {
    hold({A, LEFT_SHIFT});
    keyboard::write("b", 0, false, false);
    EXPECT_EQ(backend->injections(), concat({{released(A), released(LEFT_SHIFT)}, tapped(B)}));
}

TEST_F(Typing, AnEmptyTextInjectsOnlyTheStashAndTheRestore) {
    hold({A, LEFT_SHIFT});
    keyboard::write("");
    EXPECT_EQ(backend->injections(), (std::vector<Injection>{released(A), released(LEFT_SHIFT), released(A, true)}));
}

TEST_F(Typing, AnErrorStopsTypingAndSkipsTheRestore) {
    scripted->set_name("@", {{B, {"hyper"}}});  // a modifier name without a mapping
    hold({LEFT_SHIFT});
    EXPECT_THROW(keyboard::write("a@b", 0, true, false), keyboard::ValueError);
    EXPECT_EQ(backend->injections(), concat({{released(LEFT_SHIFT)}, tapped(A)}));
    EXPECT_FALSE(lib->listener.is_replaying);
}

}  // namespace
