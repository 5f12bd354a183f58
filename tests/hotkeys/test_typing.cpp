// Stashing and restoring the pressed keys, and typing text, through a
// scripted backend that notes every injection.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hotkeys/engine.hpp"
#include "keyboard/platform.hpp"
#include "core/library.hpp"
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

// One injection, as the system receives it.
struct Injection {
    Injected what;
    friend bool operator==(const Injection&, const Injection&) = default;
};

std::ostream& operator<<(std::ostream& out, const Injection& i) {
    const char* kind = i.what.kind == Injected::press ? "press" : i.what.kind == Injected::release ? "release" : "type";
    out << kind << ' ';
    if (i.what.kind == Injected::type)
        out << "U+" << std::hex << static_cast<unsigned>(i.what.character) << std::dec;
    else
        out << i.what.scan_code;
    return out;
}

// Hands everything to a scripted backend and notes each injection; press
// and release can be made to fail for one scan code.
class WatchingBackend : public Backend {
public:
    explicit WatchingBackend(std::shared_ptr<ScriptedBackend> inner) : inner_(std::move(inner)) {}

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
    std::vector<keyboard::NamePair> key_sequence(const std::string& name) override {
        const auto it = sequences.find(name);
        return it == sequences.end() ? std::vector<keyboard::NamePair>{} : it->second;
    }
    // The keys that type a name one after another (a dead key and a base).
    std::map<std::string, std::vector<keyboard::NamePair>> sequences;
    bool can_suppress() const override { return inner_->can_suppress(); }
    bool shares_key_state() const override { return inner_->shares_key_state(); }
    bool post(std::function<void()> task) override { return inner_->post(std::move(task)); }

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
        std::lock_guard lock(mutex_);
        injections_.push_back({what});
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
    std::shared_ptr<WatchingBackend> backend = std::make_shared<WatchingBackend>(scripted);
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

    static Injection pressed(int code) { return {{Injected::press, code, 0}}; }
    static Injection released(int code) { return {{Injected::release, code, 0}}; }
    static Injection typed(char32_t c) { return {{Injected::type, 0, c}}; }
    static std::vector<Injection> tapped(int code) { return {pressed(code), released(code)}; }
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

TEST_F(Typing, StashReleasesEveryHeldKeyAscending) {
    hold({Q, LEFT_SHIFT, A});
    EXPECT_EQ(keyboard::stash_state(), (std::vector<ScanCode>{Q, A, LEFT_SHIFT}));
    EXPECT_EQ(backend->injections(), (std::vector<Injection>{released(Q), released(A), released(LEFT_SHIFT)}));
    // The user still holds them.
    EXPECT_EQ(recorded(), (std::vector<ScanCode>{Q, A, LEFT_SHIFT}));
    // Nothing is down in the system any more: a second stash releases nothing.
    backend->clear();
    EXPECT_EQ(keyboard::stash_state(), std::vector<ScanCode>{});
    EXPECT_TRUE(backend->injections().empty());
}

// The keys this process injects come back marked as its own and are not
// taken for the user's; another program's injected keys are.
TEST_F(Typing, StashedKeyUpsCountOnlyWhenAnotherProgramSentThem) {
    using Echo = ScriptedBackend::Echo;
    struct Case {
        Echo echo;
        std::vector<ScanCode> still_held;
    } cases[] = {
        {Echo::own, {A, LEFT_SHIFT}},
        {Echo::foreign, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.echo));
        scripted->set_echo(c.echo);
        hold({A, LEFT_SHIFT});
        keyboard::stash_state();
        scripted->settle();
        EXPECT_EQ(recorded(), c.still_held);
        scripted->set_echo(Echo::off);
        scripted->up(A);
        scripted->up(LEFT_SHIFT);
    }
}

TEST_F(Typing, RestoreStateReleasesThenPressesWithTheReplayFlag) {
    hold({A, Q});
    keyboard::restore_state({LEFT_SHIFT, A, LEFT_SHIFT, RIGHT_CTRL});
    EXPECT_EQ(backend->injections(),
              (std::vector<Injection>{released(Q), pressed(LEFT_SHIFT), pressed(RIGHT_CTRL)}));
}

TEST_F(Typing, RestoreStateToTheRecordedKeysInjectsNothing) {
    hold({A, Q});
    keyboard::restore_state({Q, A});
    EXPECT_TRUE(backend->injections().empty());
}

TEST_F(Typing, RestoreStateLowersTheFlagWhenAnInjectionFails) {
    hold({A, Q});
    backend->failing_code = LEFT_SHIFT;
    EXPECT_THROW(keyboard::restore_state({LEFT_SHIFT, RIGHT_CTRL}), keyboard::OSError);
    // What was done stays done; nothing after the failure happens.
    EXPECT_EQ(backend->injections(),
              (std::vector<Injection>{released(Q), released(A), pressed(LEFT_SHIFT)}));
}

TEST_F(Typing, RestoreModifiersKeepsOnlyTheModifiers) {
    struct Case {
        std::vector<ScanCode> given;
        std::vector<Injection> expected;
    } cases[] = {
        {{LEFT_SHIFT, A, RIGHT_CTRL},
         {released(Q), released(A), pressed(LEFT_SHIFT), pressed(RIGHT_CTRL)}},
        // No modifier among them: every held key goes, nothing is pressed.
        {{A, Q, B}, {released(Q), released(A)}},
        {{}, {released(Q), released(A)}},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard lock(lib->pressed_events_lock);
            lib->system_keys.clear();  // each case starts from the user's keys alone
        }
        hold({A, Q});
        keyboard::restore_modifiers(c.given);
        EXPECT_EQ(backend->injections(), c.expected);
    }
}

// ---- write ---------------------------------------------------------------------------

TEST_F(Typing, ExactWayTypesCharactersAndSendsLineFeedAndBackspace) {
    keyboard::write("a\nb\b\r\t\xC3\xA9", 0, true, true);
    EXPECT_EQ(backend->injections(), concat({{typed(U'a')}, tapped(ENTER), {typed(U'b')}, tapped(BACKSPACE),
                                             {typed(U'\r'), typed(U'\t'), typed(U'\u00E9')}}));
    EXPECT_FALSE(lib->listener.listening());  // write starts nothing
}

TEST_F(Typing, LayoutWayLooksCharactersUpByTheirCanonicalNames) {
    // " " is "space", "\t" "tab", "\r" and "\n" "enter"; "A" is its own name,
    // typed with the shift that the layout asks for.
    keyboard::write("aA \t\r\n", 0, true, false);
    EXPECT_EQ(backend->injections(),
              concat({tapped(A), {pressed(LEFT_SHIFT)}, tapped(A), {released(LEFT_SHIFT)}, tapped(SPACE),
                      tapped(TAB), tapped(ENTER), tapped(ENTER)}));
}

TEST_F(Typing, LayoutWayHoldsModifiersInTheirOrderAndReleasesThemInTheSameOrder) {
    scripted->set_name("@", {{B, {"ctrl", "alt"}}, {Q, {}}});
    keyboard::write("@", 0, true, false);
    EXPECT_EQ(backend->injections(),
              concat({{pressed(LEFT_CTRL), pressed(LEFT_ALT)}, tapped(B),
                      {released(LEFT_CTRL), released(LEFT_ALT)}}));
}

// A key is pressed for a character only when it types that character: a key
// that types it, else a dead key standing for it and then space, else the
// keys the layout composes it from, else the character itself. Keys that
// merely have the name (a control column, a synonym) are never pressed.
TEST_F(Typing, LayoutWayPressesOnlyKeysThatTypeTheCharacter) {
    using keyboard::PairTypes;
    const struct {
        const char* what;
        std::vector<keyboard::NamePair> pairs;
        std::vector<keyboard::NamePair> sequence;
        std::vector<Injection> injected;
    } cases[] = {
        {"a key that types it, after others",
         {{B, {}, PairTypes::other}, {Q, {"shift"}, PairTypes::dead_key}, {A, {}, PairTypes::character}},
         {},
         tapped(A)},
        {"a dead key, then space",
         {{B, {}, PairTypes::other}, {Q, {"shift"}, PairTypes::dead_key}},
         {{A, {}}},
         concat({{pressed(LEFT_SHIFT)}, tapped(Q), {released(LEFT_SHIFT)}, tapped(SPACE)})},
        {"a composition", {{B, {}, PairTypes::other}}, {{Q, {}}, {A, {"shift"}}},
         concat({tapped(Q), {pressed(LEFT_SHIFT)}, tapped(A), {released(LEFT_SHIFT)}})},
        {"nothing that types it", {{B, {}, PairTypes::other}}, {}, {typed(U'\u00A8')}},
    };
    for (const auto& c : cases) {
        scripted->set_name("\u00A8", c.pairs);
        backend->sequences["\u00A8"] = c.sequence;
        backend->clear();
        keyboard::write("\u00A8", 0, true, false);
        EXPECT_EQ(backend->injections(), c.injected) << c.what;
    }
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

// A delay that cannot be slept is refused before anything is typed or
// released: the keys the user holds stay down.
TEST_F(Typing, AnInvalidDelayFailsBeforeAnyKeyChanges) {
    struct Case {
        double delay;
        const char* message;
    } cases[] = {
        {-1, "sleep length must be non-negative"},
        {std::numeric_limits<double>::quiet_NaN(), "Invalid value NaN (not a number)"},
    };
    keyboard::detail::set_sleep_for_testing(nullptr);
    hold({LEFT_SHIFT});
    for (const Case& c : cases) {
        try {
            keyboard::write("ab", c.delay, true, false);
            ADD_FAILURE() << c.delay;
        } catch (const keyboard::ValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_TRUE(backend->injections().empty());
        EXPECT_EQ(keyboard::stash_state(), std::vector<ScanCode>{LEFT_SHIFT});  // still down in the system
        keyboard::restore_state({LEFT_SHIFT});
        backend->clear();
    }
}

// A modifier the user still holds is down again after write, however the
// system echoes the injected keys; the other stashed key stays up.
TEST_F(Typing, WriteStashesFirstAndPressesTheStashedModifiersAgain) {
    for (auto echo : {ScriptedBackend::Echo::off, ScriptedBackend::Echo::own}) {
        SCOPED_TRACE(static_cast<int>(echo));
        scripted->set_echo(echo);
        hold({A, LEFT_SHIFT});
        keyboard::write("b", 0, true, false);
        scripted->settle();
        EXPECT_EQ(backend->injections(), concat({{released(A), released(LEFT_SHIFT)}, tapped(B), {pressed(LEFT_SHIFT)}}));
        EXPECT_EQ(recorded(), (std::vector<ScanCode>{A, LEFT_SHIFT}));
        scripted->set_echo(ScriptedBackend::Echo::off);
        scripted->up(A);
        scripted->up(LEFT_SHIFT);
    }
}

TEST_F(Typing, AStashedModifierIsPressedAgainByALaterRestore) {
    scripted->set_echo(true);
    hold({A, LEFT_SHIFT});
    keyboard::write("", 0, false, false);  // the stash alone
    scripted->settle();
    backend->clear();
    keyboard::restore_modifiers({A, LEFT_SHIFT});
    EXPECT_EQ(backend->injections(), std::vector<Injection>{pressed(LEFT_SHIFT)});
    // The user lets go of shift: the system's state follows the user again.
    scripted->up(LEFT_SHIFT);
    backend->clear();
    keyboard::restore_modifiers({});
    EXPECT_EQ(backend->injections(), std::vector<Injection>{});
}

TEST_F(Typing, WithoutRestoreTheStashedKeysStayReleased) {
    hold({A, LEFT_SHIFT});
    keyboard::write("b", 0, false, false);
    EXPECT_EQ(backend->injections(), concat({{released(A), released(LEFT_SHIFT)}, tapped(B)}));
}

TEST_F(Typing, AnEmptyTextInjectsOnlyTheStashAndTheRestore) {
    hold({A, LEFT_SHIFT});
    keyboard::write("");
    EXPECT_EQ(backend->injections(), (std::vector<Injection>{released(A), released(LEFT_SHIFT), pressed(LEFT_SHIFT)}));
}

TEST_F(Typing, AnErrorStopsTypingAndSkipsTheRestore) {
    scripted->set_name("@", {{B, {"hyper"}}});  // a modifier name without a mapping
    hold({LEFT_SHIFT});
    EXPECT_THROW(keyboard::write("a@b", 0, true, false), keyboard::ValueError);
    EXPECT_EQ(backend->injections(), concat({{released(LEFT_SHIFT)}, tapped(A)}));
}

}  // namespace
