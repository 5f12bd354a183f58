// Keys named and characters typed on the real console keymaps: the output
// of the real dumpkeys for the kernel's built-in map and for the us,
// de-latin1 and fr-latin1 keymaps after loadkeys (data/README.md), with the
// library writing text through the backend onto a device that records what
// it is sent.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "backends/linux/backend.hpp"
#include "keyboard/keyboard.hpp"
#include "nix_test_support.hpp"

namespace {

namespace nix = keyboard::detail::nix;
using keyboard::KeyboardEvent;

std::string data(const std::string& name) { return nix_test::read_file(KEYBOARD_NIX_TEST_DATA "/" + name); }

// Records what is sent; never has anything to read.
class SentKeys : public nix::InputDevice {
public:
    nix::EventTuple read_event() override { throw keyboard::OSError("nothing to read"); }
    void write_event(int type, int code, int value) override {
        std::lock_guard lock(mutex_);
        if (type == nix::EV_KEY) sent_.push_back(value ? code : -code);
    }
    // Key codes as sent: a key-down as its code, a key-up as minus its code.
    std::vector<int> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(sent_, {});
    }

private:
    std::mutex mutex_;
    std::vector<int> sent_;
};

struct Layout {
    const char* name;
    const char* keys_file;
    const char* compose_file = "dumpkeys-compose-only.txt";
};
const Layout stock{"stock", "dumpkeys-keys-only.txt"};
const Layout us{"us", "dumpkeys-us-keys-only.txt"};
const Layout de{"de-latin1", "dumpkeys-de-latin1-keys-only.txt"};
const Layout fr{"fr-latin1", "dumpkeys-fr-latin1-keys-only.txt"};
const Layout us_intl{"us-intl.iso15", "dumpkeys-us-intl-iso15-keys-only.txt", "dumpkeys-us-intl-iso15-compose-only.txt"};

// The backend on a layout, as dumpkeys prints it.
std::shared_ptr<nix::LinuxBackend> backend_on(const Layout& layout, std::shared_ptr<SentKeys> device) {
    nix::LinuxSystem system;
    system.effective_uid = [] { return 0u; };
    system.open_devices = [device]() -> std::shared_ptr<nix::InputDevice> { return device; };
    const std::string keys = data(layout.keys_file);
    const std::string long_info = data("dumpkeys-long-info-full.txt");
    const std::string compose = data(layout.compose_file);
    system.run_program = [=](const std::vector<std::string>& argv) {
        return argv.at(1) == "--keys-only" ? keys : argv.at(1) == "--long-info" ? long_info : compose;
    };
    return std::make_shared<nix::LinuxBackend>(system);
}

// The library on a layout.
struct OnLayout {
    std::shared_ptr<SentKeys> device = std::make_shared<SentKeys>();
    std::shared_ptr<nix::LinuxBackend> backend;

    explicit OnLayout(const Layout& layout) : backend(backend_on(layout, device)) {
        keyboard::detail::load_with_backend(backend);
    }
    std::vector<int> written(const std::string& text) {
        keyboard::write(text, 0, true, false);
        return device->take();
    }
    // The name of a key-down of `code` while the keys of `held` are down.
    std::string name_of(int code, const std::vector<int>& held = {}) {
        backend->build_tables();
        auto handle = [&](int c, int value) { return backend->handle_record({1.0, nix::EV_KEY, c, value, "kbd"}); };
        for (int h : held) handle(h, 1);
        const std::string name = handle(code, 1)->name.value_or("");
        handle(code, 0);
        for (int h : held) handle(h, 0);
        return name;
    }
};

// The keys of a pressed-and-released key with modifiers held around it.
std::vector<int> tap(int code, std::vector<int> held = {}) {
    std::vector<int> keys;
    for (int h : held) keys.push_back(h);
    keys.push_back(code);
    keys.push_back(-code);
    for (int h : held) keys.push_back(-h);
    return keys;
}
std::vector<int> then(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// The start of a character typed by its code point (ctrl, shift, u down).
const std::vector<int> unicode_start{29, 42, 22};

constexpr int shift = 42, alt_gr = 100, space = 57;

// ---------------------------------------------------------------------------

// What write(character) sends on each layout: the key that types the
// character, with the modifiers its column needs; for a character of a dead
// key, the dead key and then space; for one the console composes, the dead
// key and then the base; the code point only where the layout has none.
TEST(LinuxLayouts, EachCharacterIsTypedByTheKeysThatProduceIt) {
    const struct {
        const Layout* layout;
        const char* text;
        std::vector<int> keys;
    } cases[] = {
        // A lone letter on a keycode line is both cases.
        {&stock, "g", tap(34)},
        {&stock, "G", tap(34, {shift})},
        {&stock, "H", tap(35, {shift})},
        {&stock, "W", tap(17, {shift})},
        {&us, "Q", tap(16, {shift})},
        // The minus key, not keypad minus.
        {&stock, "-", tap(12)},
        {&us, "-", tap(12)},
        {&de, "-", tap(53)},
        {&fr, "-", tap(7)},
        {&stock, "^", tap(7, {shift})},
        {&stock, "`", tap(41)},
        {&stock, "'", tap(40)},
        // de-latin1
        {&de, "Z", tap(21, {shift})},
        {&de, "z", tap(21)},
        {&de, "A", tap(30, {shift})},
        {&de, "\u00FC", tap(26)},
        {&de, "\u00DC", tap(26, {shift})},
        {&de, "@", tap(16, {alt_gr})},
        {&de, "\u00B5", tap(50, {alt_gr})},  // the keysym mu is the micro sign
        {&de, "^", then(tap(41), tap(space))},  // dead_circumflex, then space
        {&de, "`", then(tap(13, {shift}), tap(space))},
        {&de, "~", then(tap(27, {alt_gr}), tap(space))},
        {&de, "\u00E9", then(tap(13), tap(18))},  // dead_acute, then e
        {&de, "\u00EA", then(tap(41), tap(18))},
        // "tilde" is a synonym of "asciitilde": the name reaches the ~ key,
        // which does not type U+02DC.
        {&stock, "\u02DC", unicode_start},
        // The acute accent: dead_acute with space types an apostrophe.
        {&de, "\u00B4", unicode_start},
        // fr-latin1
        {&fr, "A", tap(16, {shift})},
        {&fr, "a", tap(16)},
        {&fr, "1", tap(2, {shift})},
        {&fr, "\u00E9", tap(3)},
        {&fr, "\u00EB", then(tap(26, {shift}), tap(18))},  // dead_diaeresis, then e
        {&fr, "^", then(tap(10, {alt_gr}), tap(space))},  // the first of its two dead circumflex keys
        {&fr, "\u00A8", unicode_start},  // dead_diaeresis with space types a quotation mark
        // us-intl.iso15: no key types an apostrophe or a quotation mark; the
        // dead acute and the dead diaeresis do, when space follows.
        {&us_intl, "'", then(tap(40), tap(space))},
        {&us_intl, "\"", then(tap(40, {shift}), tap(space))},
        {&us_intl, "\u00E7", then(tap(40), tap(46))},  // its own table: dead_acute, then c
        {&us_intl, "\u00B4", unicode_start},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layout->name) + " " + c.text);
        OnLayout on(*c.layout);
        std::vector<int> keys = on.written(c.text);
        if (c.keys == unicode_start) keys.resize(std::min<std::size_t>(keys.size(), 3));
        EXPECT_EQ(keys, c.keys);
    }
}

TEST(LinuxLayouts, WordsAreTypedAsWritten) {
    const struct {
        const Layout* layout;
        const char* text;
        std::vector<int> keys;
    } cases[] = {
        {&stock, "Hi W", then(then(tap(35, {shift}), tap(23)), then(tap(space), tap(17, {shift})))},
        {&de, "Z\u00FC", then(tap(21, {shift}), tap(26))},
        {&fr, "No\u00EBl", then(then(tap(49, {shift}), tap(24)), then(then(tap(26, {shift}), tap(18)), tap(38)))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layout->name) + " " + c.text);
        OnLayout on(*c.layout);
        EXPECT_EQ(on.written(c.text), c.keys);
    }
}

// Every printable ASCII character and every Latin-1 letter that a layout
// types with one key is typed with that key, and the key's events (with the
// same modifiers held) are named by that character: no character of these
// layouts goes through the code-point fallback or through a dead key.
TEST(LinuxLayouts, EveryCharacterAKeyTypesIsNamedAndTypedAsItself) {
    const struct {
        const Layout* layout;
        std::string dead;  // the ASCII characters that only a dead key gives
    } cases[] = {{&stock, ""}, {&us, ""}, {&de, "^`~"}, {&fr, "^`~"}};
    const std::map<std::string, int> modifier_codes{{"shift", shift}, {"alt gr", alt_gr}};
    for (const auto& c : cases) {
        OnLayout on(*c.layout);
        std::vector<std::string> characters;
        for (char ch = 0x21; ch < 0x7F; ++ch) characters.emplace_back(1, ch);
        for (const char* latin : {"\u00E4", "\u00C4", "\u00F6", "\u00D6", "\u00FC", "\u00DC", "\u00DF"})
            if (c.layout == &de) characters.emplace_back(latin);
        for (const char* latin : {"\u00E9", "\u00E8", "\u00E0", "\u00E7", "\u00F9"})
            if (c.layout == &fr) characters.emplace_back(latin);
        for (const std::string& character : characters) {
            SCOPED_TRACE(std::string(c.layout->name) + " " + character);
            const std::vector<int> keys = on.written(character);
            if (c.dead.find(character) != std::string::npos) {
                ASSERT_GE(keys.size(), 4u);
                EXPECT_EQ(std::vector<int>(keys.end() - 2, keys.end()), tap(space));
                continue;
            }
            // Modifiers down, the key down and up, modifiers up.
            ASSERT_GE(keys.size(), 2u);
            ASSERT_EQ(keys.size() % 2, 0u);
            const std::size_t held_count = keys.size() / 2 - 1;
            const std::vector<int> held(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(held_count));
            const int code = keys[held_count];
            EXPECT_EQ(keys, tap(code, held));
            for (int h : held) EXPECT_TRUE(h == shift || h == alt_gr) << h;
            EXPECT_EQ(on.name_of(code, held), character);
        }
    }
}

// Events are named by the character the key types with the modifiers held.
TEST(LinuxLayouts, EventsAreNamedByWhatTheKeyTypes) {
    const struct {
        const Layout* layout;
        int code;
        std::vector<int> held;
        const char* name;
    } cases[] = {
        {&stock, 34, {}, "g"},
        {&stock, 34, {shift}, "G"},
        {&stock, 12, {}, "-"},
        {&de, 41, {}, "^"},        // dead_circumflex
        {&de, 13, {}, "\u00B4"},   // dead_acute
        {&de, 13, {shift}, "`"},   // dead_grave
        {&de, 27, {alt_gr}, "~"},  // dead_tilde
        {&de, 40, {shift}, "\u00C4"},
        {&de, 50, {alt_gr}, "\u00B5"},
        {&fr, 26, {shift}, "\u00A8"},  // dead_diaeresis
        {&fr, 16, {shift}, "A"},
        {&fr, 7, {}, "-"},
        {&stock, 97, {}, "ctrl"},  // either side reports the modifier
        {&stock, 54, {}, "shift"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layout->name) + " " + std::to_string(c.code));
        OnLayout on(*c.layout);
        EXPECT_EQ(on.name_of(c.code, c.held), c.name);
    }
}

TEST(LinuxLayouts, EachSideOfAModifierIsItsOwnKey) {
    for (const Layout* layout : {&stock, &de, &fr}) {
        SCOPED_TRACE(layout->name);
        OnLayout on(*layout);
        const struct {
            const char* name;
            keyboard::ScanCodes codes;
        } cases[] = {
            {"left ctrl", {29}},     {"right ctrl", {97}},      {"ctrl", {29, 97}},
            {"left shift", {42}},    {"right shift", {54}},     {"shift", {42, 54}},
            {"left alt", {56}},      {"right alt", {100}},      {"left windows", {125}},
            {"right windows", {126}}, {"windows", {125, 126}},
        };
        for (const auto& c : cases) EXPECT_EQ(keyboard::key_to_scan_codes(c.name), c.codes) << c.name;
        keyboard::send("right ctrl+right alt+right shift+right windows");
        EXPECT_EQ(on.device->take(), (std::vector<int>{97, 100, 54, 126, -126, -54, -100, -97}));
    }
}

TEST(LinuxLayouts, KeyNamesOfTheCharactersLookUpTheirKeys) {
    OnLayout on(stock);
    EXPECT_EQ(keyboard::key_to_scan_codes("G"), keyboard::ScanCodes{34});
    EXPECT_EQ(keyboard::key_to_scan_codes("minus").front(), 12);
    EXPECT_EQ(keyboard::key_to_scan_codes("tilde"), (keyboard::ScanCodes{27, 41})) << "a synonym of asciitilde";
    const keyboard::ScanCodes dash = keyboard::key_to_scan_codes("-");
    EXPECT_EQ(dash.front(), 12) << "the main minus key first";
    EXPECT_NE(std::find(dash.begin(), dash.end(), 74), dash.end()) << "then keypad minus";
}

}  // namespace
