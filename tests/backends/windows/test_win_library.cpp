// The library on its Windows backend, with real key events: key names through
// the layout, a blocking hook that swallows a key, hotkeys fired by injected
// input with and without suppression, and keys marked as not to be reported.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "keyboard/injection_mark.hpp"
#include "keyboard/keyboard.hpp"
#include "win_support.hpp"
#include "backends/windows/backend.hpp"

namespace {

using keyboard::KEY_DOWN;
using keyboard::KEY_UP;
using keyboard::KeyboardEvent;
using keyboard::ScanCodes;
using namespace keyboard::testing::win;

TEST(WinKeyNames, SidedModifierJoinsLeftCodesThenRightCodes) {
    keyboard::detail::win::WindowsKeyboard layout;
    const ScanCodes left = codes_of(layout.map_name("left ctrl"));
    const ScanCodes right = codes_of(layout.map_name("right ctrl"));
    ASSERT_FALSE(left.empty());
    ASSERT_FALSE(right.empty());
    ScanCodes expected = left;
    for (int code : right)
        if (std::find(expected.begin(), expected.end(), code) == expected.end()) expected.push_back(code);

    const ScanCodes ctrl = keyboard::key_to_scan_codes("ctrl");
    EXPECT_EQ(ctrl, expected);
    EXPECT_EQ(ctrl.front(), 29);
    EXPECT_EQ(keyboard::key_to_scan_codes("a"), ScanCodes{30});
    EXPECT_EQ(keyboard::key_to_scan_codes("A"), ScanCodes{30});
    try {
        keyboard::key_to_scan_codes("no such key");
        FAIL() << "no error";
    } catch (const keyboard::ValueError& e) {
        EXPECT_STREQ(e.what(), "Key 'no such key' is not mapped to any known key.");
    }
}

// One observer hook for the whole process, installed before the library's
// hook (which lives as long as the process): it sees what the library lets
// through.
class WinLibrary : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        watcher_ = new WatcherProcess;  // another process's hook, installed before the library's
        observer_ = new ObserverHook;  // kept until the process ends, like the library's hook
        // Start the listener and wait until its hook reports keys.
        Log<KeyboardEvent> started;
        auto remove = keyboard::hook([&started](const KeyboardEvent& e) {
            started.add(e);
            return true;
        });
        bool seen = false;
        // The hook is installed on the listening thread some time after the
        // listener starts: tap until a key comes back. Not the sentinel: taps
        // still on their way when a test begins would be taken for its own.
        for (int attempt = 0; attempt < 400 && !seen; ++attempt) {
            tap(kProbeVk, kProbeScan);
            seen = started.wait_until([](const auto& items) { return !items.empty(); }, 50ms);
        }
        remove();
        ASSERT_TRUE(seen) << "the library's hook never reported a key";
    }

    void SetUp() override {
        ASSERT_NE(observer_, nullptr);
        ASSERT_TRUE(watcher_->ready()) << "key_watcher.exe did not start: " << watcher_->why_not_ready();
        sentinels_tapped_ = 0;
        sentinel_ups_ = 0;
        observer_sentinel_ups_before_ = observer_->sentinel_ups();
        remove_recorder_ = keyboard::hook([this](const KeyboardEvent& e) {
            if (e.scan_code == kProbeScan) return true;  // a late start-up probe
            if (e.scan_code == kSentinelScan && e.event_type == KEY_UP) ++sentinel_ups_;
            events_.add(e);
            return true;
        });
        observer_->seen.clear();
    }
    void TearDown() override { keyboard::unhook_all(); }

    // Taps the sentinel and waits until the library and the observer have seen
    // it released. The recorder runs on the processing thread after the
    // hotkey handlers of the same event, so by then every event injected
    // before has been handled on both of the library's threads.
    // Every sentinel tapped in a test is counted, those of watcher_position()
    // included: the one that ends the wait is this one, not an earlier one
    // still on its way (it could come after a test cleared what it recorded).
    void settle() {
        const std::size_t target = ++sentinels_tapped_;
        tap_sentinel();
        EXPECT_TRUE(events_.wait_until([this, target](const auto&) { return sentinel_ups_ >= target; }))
            << "the library never reported the sentinel";
        EXPECT_TRUE(observer_->seen.wait_until([target](const auto&) {
            return observer_->sentinel_ups() - observer_sentinel_ups_before_ >= target;
        })) << "the observer never saw the sentinel";
    }

    static void type_ctrl_shift_a() {
        key_down(VK_LCONTROL, 0x1D);
        key_down(VK_LSHIFT, 0x2A);
        tap('A', 0x1E);
        key_up(VK_LSHIFT, 0x2A);
        key_up(VK_LCONTROL, 0x1D);
    }

    // The position in the watching process's records after every key
    // injected so far. Its records come through a pipe some time after the
    // hook saw the keys (those of the sentinels tapped while the suite
    // started may still be on their way), so its size alone says nothing:
    // a sentinel of its own, numbered in its extra information, is tapped,
    // and the position is the one after that sentinel's key-up. The system
    // skips a hook that does not answer in time, and a busy machine can make
    // the watching process that late: then a new sentinel is tapped, until
    // one of them comes through.
    static std::size_t watcher_position() {
        static ULONG_PTR count = 0;
        std::vector<ULONG_PTR> marks;
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        std::size_t at = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            marks.push_back(kSentinelMarkTag | ++count);
            ++sentinels_tapped_;
            tap(kSentinelVk, kSentinelScan, 0, marks.back());
            const bool seen = watcher_->seen.wait_until(
                [&](const std::vector<Seen>& items) {
                    for (std::size_t i = 0; i < items.size(); ++i)
                        if (items[i].vk == kSentinelVk && !items[i].down() &&
                            std::find(marks.begin(), marks.end(), items[i].extra) != marks.end()) {
                            at = i + 1;
                            return true;
                        }
                    return false;
                },
                2s);
            if (seen) return at;
        }
        ADD_FAILURE() << "the watching process never saw the sentinel";
        return watcher_->size();
    }
    // What the watching process saw from position `from` on, up to the
    // present (watcher_position()), without the sentinels.
    static std::vector<Seen> watched_since(std::size_t from) {
        const std::size_t to = watcher_position();
        std::vector<Seen> out;
        const std::vector<Seen> all = watcher_->seen.items();
        for (std::size_t i = from; i < to && i < all.size(); ++i)
            if (all[i].vk != kSentinelVk) out.push_back(all[i]);
        return out;
    }
    static std::size_t count_vk(const std::vector<Seen>& seen, DWORD vk) {
        return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [vk](const Seen& s) { return s.vk == vk; }));
    }

    // The tag above the number of a sentinel tapped for the watching process.
    static constexpr ULONG_PTR kSentinelMarkTag = ULONG_PTR{0x53454E54} << 32;  // "SENT"
    static WatcherProcess* watcher_;
    static ObserverHook* observer_;
    // The sentinels tapped in this test, and their key-ups that the library
    // and the observer reported.
    static inline std::size_t sentinels_tapped_ = 0;
    static inline std::size_t observer_sentinel_ups_before_ = 0;
    std::atomic<std::size_t> sentinel_ups_{0};
    Log<KeyboardEvent> events_;
    keyboard::Remover remove_recorder_;
};
WatcherProcess* WinLibrary::watcher_ = nullptr;
ObserverHook* WinLibrary::observer_ = nullptr;

TEST_F(WinLibrary, BlockingHookSwallowsTheKey) {
    keyboard::hook([](const KeyboardEvent& e) { return e.scan_code != 48; }, /*suppress=*/true);
    from_other_thread([] {
        tap('B', 0x30);
        tap('N', 0x31);
    });
    settle();
    EXPECT_TRUE(observer_->seen_vk('B').empty()) << "the rejected key reached the other hook";
    EXPECT_EQ(observer_->seen_vk('N').size(), 2u);
    EXPECT_FALSE(GetAsyncKeyState('B') & 0x8000);
}

TEST_F(WinLibrary, HotkeyFiresFromInjectedInput) {
    std::atomic<int> fired{0};
    keyboard::add_hotkey("ctrl+shift+a", [&fired] { ++fired; });
    from_other_thread(type_ctrl_shift_a);
    settle();
    EXPECT_EQ(fired.load(), 1);
    // Without suppression every key reaches the other hook.
    EXPECT_EQ(observer_->seen_vk(VK_LCONTROL).size(), 2u);
    EXPECT_EQ(observer_->seen_vk(VK_LSHIFT).size(), 2u);
    EXPECT_EQ(observer_->seen_vk('A').size(), 2u);
}

TEST_F(WinLibrary, SuppressedHotkeyKeepsItsKeysFromTheOtherHook) {
    std::atomic<int> fired{0};
    keyboard::add_hotkey("ctrl+shift+a", [&fired] { ++fired; }, {}, /*suppress=*/true);
    from_other_thread(type_ctrl_shift_a);
    settle();
    EXPECT_EQ(fired.load(), 1);
    EXPECT_TRUE(observer_->seen_vk(VK_LCONTROL).empty());
    EXPECT_TRUE(observer_->seen_vk(VK_LSHIFT).empty());
    EXPECT_TRUE(observer_->seen_vk('A').empty());
    // Another key still passes.
    from_other_thread([] { tap('N', 0x31); });
    settle();
    EXPECT_EQ(observer_->seen_vk('N').size(), 2u);
}

TEST_F(WinLibrary, MarkedKeysAreNotReportedAndDoNotSpoilHotkeys) {
    std::atomic<int> fired{0};
    keyboard::add_hotkey("ctrl+shift+a", [&fired] { ++fired; });
    from_other_thread([] {
        // Held while the hotkey is typed, as the camera tool holds keypad 4.
        keybd_event(VK_NUMPAD4, 0x4B, 0, keyboard::unreported_injection_mark());
        type_ctrl_shift_a();
        keybd_event(VK_NUMPAD4, 0x4B, KEYEVENTF_KEYUP, keyboard::unreported_injection_mark());
    });
    settle();
    EXPECT_EQ(fired.load(), 1);
    for (const KeyboardEvent& e : events_.items()) EXPECT_NE(e.scan_code, 0x4B) << "a marked key was reported";
    EXPECT_EQ(observer_->seen_vk(VK_NUMPAD4).size(), 2u);
}

TEST_F(WinLibrary, SuppressedHotkeyKeyIsWithheldFromAnotherProcessWhileHeld) {
    std::atomic<int> fired{0};
    keyboard::add_hotkey("ctrl+shift+a", [&fired] { ++fired; }, {}, /*suppress=*/true);
    std::size_t from = watcher_position();
    from_other_thread([] {
        key_down(VK_LCONTROL, 0x1D);
        key_down(VK_LSHIFT, 0x2A);
        key_down('A', 0x1E);
    });
    // While the keys are held, the other process has not seen the hotkey's key.
    const std::vector<Seen> held = watched_since(from);
    EXPECT_EQ(fired.load(), 1);
    EXPECT_EQ(count_vk(held, 'A'), 0u);
    from = watcher_position();
    from_other_thread([] {
        key_up('A', 0x1E);
        key_up(VK_LSHIFT, 0x2A);
        key_up(VK_LCONTROL, 0x1D);
    });
    const std::vector<Seen> released = watched_since(from);
    EXPECT_EQ(count_vk(released, 'A'), 0u) << "a key-up without its key-down";
    // The modifiers that reached the other process were released there too.
    std::vector<Seen> all = held;
    all.insert(all.end(), released.begin(), released.end());
    for (const DWORD vk : {DWORD{VK_LCONTROL}, DWORD{VK_LSHIFT}}) {
        const auto downs = std::count_if(all.begin(), all.end(), [vk](const Seen& s) { return s.vk == vk && s.down(); });
        const auto ups = std::count_if(all.begin(), all.end(), [vk](const Seen& s) { return s.vk == vk && !s.down(); });
        EXPECT_EQ(downs, ups) << "left down: " << vk;
    }
    settle();
}

// Keys the library kept back and gives back reach another process in the
// order typed, with the key that ended the wait after them, and each key-up
// after its key-down.
TEST_F(WinLibrary, KeptKeysReachAnotherProcessInTheOrderTyped) {
    struct Case {
        const char* what;
        const char* hotkey;
        bool answer;
        void (*typing)();
        std::vector<std::pair<DWORD, bool>> expected;  // vk, down
    } cases[] = {
        {"a miss gives back the first step", "a, b", false,
         [] {
             tap('A', 0x1E);
             tap('X', 0x2D);
         },
         {{'A', true}, {'A', false}, {'X', true}, {'X', false}}},
        {"a kept-back ctrl goes before the key that lets it go", "ctrl+b", false,
         [] {
             key_down(VK_LCONTROL, 0x1D);
             tap('A', 0x1E);
             key_up(VK_LCONTROL, 0x1D);
         },
         {{VK_LCONTROL, true}, {'A', true}, {'A', false}, {VK_LCONTROL, false}}},
        {"a hotkey that lets its keys pass gives them with ctrl", "ctrl+a", true,
         [] {
             key_down(VK_LCONTROL, 0x1D);
             tap('A', 0x1E);
             key_up(VK_LCONTROL, 0x1D);
         },
         {{VK_LCONTROL, true}, {'A', true}, {'A', false}, {VK_LCONTROL, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool answer = c.answer;
        keyboard::Remover remove = keyboard::add_hotkey(c.hotkey, [answer] { return answer; }, {}, /*suppress=*/true);
        const std::size_t from = watcher_position();
        from_other_thread(c.typing);
        std::vector<std::pair<DWORD, bool>> seen;
        for (const Seen& s : watched_since(from)) seen.emplace_back(s.vk, s.down());
        EXPECT_EQ(seen, c.expected);
        remove();
        settle();
    }
}

TEST_F(WinLibrary, HotkeysFireOnTheirOwnKeysOnly) {
    LockKeyState num_off{VK_NUMLOCK, 0x45, false};
    struct Case {
        const char* hotkey;
        WORD vk, scan;
        DWORD flags;
        int fires;
    };
    const std::vector<Case> cases{
        {"volume mute", VK_VOLUME_MUTE, 0x20, KEYEVENTF_EXTENDEDKEY, 1},
        {"d", VK_VOLUME_MUTE, 0x20, KEYEVENTF_EXTENDEDKEY, 0},
        {"d", 'D', 0x20, 0, 1},
        {"4", VK_LEFT, 0x4B, KEYEVENTF_EXTENDEDKEY, 0},  // the arrow, num lock off
        {"left", VK_LEFT, 0x4B, KEYEVENTF_EXTENDEDKEY, 1},
        {"left ctrl", VK_RCONTROL, 0x1D, KEYEVENTF_EXTENDEDKEY, 0},
        {"right ctrl", VK_RCONTROL, 0x1D, KEYEVENTF_EXTENDEDKEY, 1},
        {"right ctrl", VK_PAUSE, 0x45, 0, 0},
        {"pause", VK_PAUSE, 0x45, 0, 1},
        {"/", VK_DIVIDE, 0x35, KEYEVENTF_EXTENDEDKEY, 1},
        {"right alt", VK_RMENU, 0x38, KEYEVENTF_EXTENDEDKEY, 1},
        {"left alt", VK_RMENU, 0x38, KEYEVENTF_EXTENDEDKEY, 0},
        {"pause", VK_NUMLOCK, 0x45, KEYEVENTF_EXTENDEDKEY, 0},  // last: it switches num lock on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hotkey + std::string(" on vk ") + std::to_string(c.vk));
        std::atomic<int> fired{0};
        auto remove = keyboard::add_hotkey(c.hotkey, [&fired] { ++fired; });
        from_other_thread([&c] { tap(c.vk, c.scan, c.flags); });
        settle();
        remove();
        EXPECT_EQ(fired.load(), c.fires);
    }
}

TEST_F(WinLibrary, SendPressesTheKeyThatTheNameGives) {
    struct Case {
        const char* name;
        DWORD vk, scan, extended;
    };
    const std::vector<Case> cases{
        {"right alt", VK_RMENU, 0x38, LLKHF_EXTENDED},
        {"pause", VK_PAUSE, 0x45, 0},
        {"print screen", VK_SNAPSHOT, 0x37, LLKHF_EXTENDED},
        {"scroll lock", VK_SCROLL, 0x46, 0},
        {"right ctrl", VK_RCONTROL, 0x1D, LLKHF_EXTENDED},
        {"volume mute", VK_VOLUME_MUTE, 0x20, LLKHF_EXTENDED},
        {"left windows", VK_LWIN, 0x5B, LLKHF_EXTENDED},
        {"f13", VK_F13, 0x64, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t from = watcher_position();
        keyboard::send(c.name);
        if (c.vk == VK_SCROLL) keyboard::send(c.name);  // back to the state before
        const std::vector<Seen> seen = watched_since(from);
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen[0].vk, c.vk);
        EXPECT_EQ(seen[0].scan_code, c.scan);
        EXPECT_EQ(seen[0].flags & LLKHF_EXTENDED, c.extended);
        EXPECT_TRUE(seen[0].down());
        EXPECT_FALSE(seen[1].down());
    }
    settle();
}

// ---- What the user's window receives ------------------------------------------

// Characters typed the layout way reach the window as written, each with the
// key and the modifiers that type it.
TEST_F(WinLibrary, WriteTheLayoutWayKeepsEveryCharacterAsWritten) {
    FocusedWindow window;
    ASSERT_TRUE(window.focused());
    const std::vector<std::pair<const char*, std::wstring>> texts{
        {"Hello, World! aA", L"Hello, World! aA"},
        {"QWERTY qwerty 1!2@ -_=+", L"QWERTY qwerty 1!2@ -_=+"},
    };
    for (const auto& [text, expected] : texts) {
        SCOPED_TRACE(text);
        window.chars.clear();
        const std::size_t from = watcher_->size();
        keyboard::write(text, 0, true, /*exact=*/false);
        EXPECT_EQ(window.wait_for(expected.size()), expected);
        // Every character through a key of the layout, none as Unicode input.
        EXPECT_EQ(count_vk(watched_since(from), VK_PACKET), 0u);
    }
    settle();
}

// A punctuation key is named by the character it types, under that character
// and under the keysym-style name of it ("minus" is "-"): the name gives the
// main key, which is sent and typed with it, and the key's events carry it.
TEST_F(WinLibrary, PunctuationKeysAreTheCharactersTheyType) {
    struct Case {
        const char* character;
        const char* word;
        WORD vk;
        WORD scan;
        std::wstring typed;
    };
    const std::vector<Case> cases{
        {"`", "grave", VK_OEM_3, 0x29, L"`"},
        {"'", "apostrophe", VK_OEM_7, 0x28, L"'"},
        {"-", "minus", VK_OEM_MINUS, 0x0C, L"-"},
    };
    FocusedWindow window;
    ASSERT_TRUE(window.focused());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(keyboard::key_to_scan_codes(c.character).front(), c.scan);
        EXPECT_EQ(keyboard::key_to_scan_codes(c.word), keyboard::key_to_scan_codes(c.character));
        for (const char* name : {c.character, c.word}) {
            SCOPED_TRACE(name);
            window.chars.clear();
            const std::size_t from = watcher_->size();
            keyboard::send(name);
            const std::vector<Seen> seen = watched_since(from);
            ASSERT_EQ(seen.size(), 2u);
            EXPECT_EQ(seen[0].vk, static_cast<DWORD>(c.vk));
            EXPECT_EQ(seen[0].scan_code, static_cast<DWORD>(c.scan));
            EXPECT_EQ(window.wait_for(1), c.typed);
        }
        window.chars.clear();
        const std::size_t from = watcher_->size();
        keyboard::write(c.character, 0, true, /*exact=*/false);
        EXPECT_EQ(window.wait_for(1), c.typed);
        EXPECT_EQ(count_vk(watched_since(from), c.vk), 2u);

        // The key typed by another program is reported by its character (and
        // types it: waiting for that keeps its character out of the next case).
        // The sentinel of watched_since may still be on its way to this
        // process's hook: everything sent before is let in first.
        settle();
        events_.clear();
        window.chars.clear();
        from_other_thread([&c] { tap(c.vk, c.scan); });
        EXPECT_EQ(window.wait_for(1), c.typed);
        settle();
        const std::vector<KeyboardEvent> events = events_.items();
        ASSERT_GE(events.size(), 1u);
        EXPECT_EQ(events[0].scan_code, c.scan);
        EXPECT_EQ(events[0].name, c.character);
    }
}

// send("alt gr") comes as the alt gr key comes: left ctrl with the alt gr
// scan code, then the extended right alt; a second process using the
// library reports one alt gr press and one release.
TEST_F(WinLibrary, SendAltGrIsTheAltGrKeyToAnotherProcess) {
    WatcherProcess reporter(L"key_reporter.exe");
    ASSERT_TRUE(reporter.ready()) << "key_reporter.exe did not start: " << reporter.why_not_ready();
    const std::size_t from = watcher_->size();
    keyboard::send("alt gr");
    const std::vector<Seen> seen = watched_since(from);
    ASSERT_EQ(seen.size(), 4u);
    const DWORD left_ctrl = VK_LCONTROL, right_alt = VK_RMENU;
    for (const std::size_t i : {0u, 2u}) {
        EXPECT_EQ(seen[i].vk, left_ctrl) << i;
        EXPECT_EQ(seen[i].scan_code, 541u) << i;
        EXPECT_EQ(seen[i].flags & LLKHF_EXTENDED, 0u) << i;
    }
    for (const std::size_t i : {1u, 3u}) {
        EXPECT_EQ(seen[i].vk, right_alt) << i;
        EXPECT_EQ(seen[i].scan_code, 0x38u) << i;
        EXPECT_EQ(seen[i].flags & LLKHF_EXTENDED, static_cast<DWORD>(LLKHF_EXTENDED)) << i;
    }
    EXPECT_TRUE(seen[0].down() && seen[1].down() && !seen[2].down() && !seen[3].down());

    // What the other process reported, its sentinel keys left out.
    std::vector<std::string> reported;
    reporter.lines.wait_until([&reported](const std::vector<std::string>& lines) {
        reported.clear();
        for (const std::string& line : lines)
            if (line.find(" 118 ") == std::string::npos) reported.push_back(line);
        return reported.size() >= 2;
    });
    EXPECT_EQ(reported, (std::vector<std::string>{"down 541 alt gr", "up 541 alt gr"}));
}

// Keypad digits typed with num lock on, recorded and played back, type the
// digits again; a keypad digit has a name of its own that sends it.
TEST_F(WinLibrary, KeypadDigitsArePlayedAndSentAsThemselves) {
    // The window first: its thread's key state then follows num lock.
    FocusedWindow window;
    ASSERT_TRUE(window.focused());
    LockKeyState num_lock{VK_NUMLOCK, 0x45, true};

    // Recorded by the fixture's hook, which as the first plain handler ends
    // the handling of each event (a recording hook after it would see none).
    // Num lock's own tap reaches the hook first.
    settle();
    events_.clear();
    from_other_thread([] {
        tap(VK_NUMPAD1, 0x4F);
        tap(VK_NUMPAD2, 0x50);
        tap(VK_NUMPAD3, 0x51);
    });
    settle();
    std::vector<KeyboardEvent> recorded;
    for (const KeyboardEvent& e : events_.items())
        if (e.scan_code != kSentinelScan) recorded.push_back(e);
    ASSERT_EQ(recorded.size(), 6u);
    EXPECT_EQ(recorded[0].name, "1");
    EXPECT_EQ(window.wait_for(3), L"123");

    window.chars.clear();
    std::size_t from = watcher_->size();
    keyboard::play(recorded, 0);
    EXPECT_EQ(window.wait_for(3), L"123");
    const std::vector<Seen> played = watched_since(from);
    EXPECT_EQ(count_vk(played, VK_NUMPAD1) + count_vk(played, VK_NUMPAD2) + count_vk(played, VK_NUMPAD3), 6u);

    // "keypad 8" is keypad 8; "num 8" stays a name of the main row's 8.
    EXPECT_EQ(keyboard::key_to_scan_codes("keypad 8"), ScanCodes{0x48});
    EXPECT_EQ(keyboard::key_to_scan_codes("num 8").front(), 0x09);
    window.chars.clear();
    from = watcher_->size();
    keyboard::send("keypad 8");
    const std::vector<Seen> sent = watched_since(from);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].vk, static_cast<DWORD>(VK_NUMPAD8));
    EXPECT_EQ(sent[0].scan_code, 0x48u);
    EXPECT_EQ(window.wait_for(1), L"8");
}

// With num lock off a keypad digit's code is its navigation key, as the key
// itself is: sent, it moves instead of typing.
TEST_F(WinLibrary, KeypadCodeWithNumLockOffIsTheNavigationKey) {
    LockKeyState num_lock{VK_NUMLOCK, 0x45, false};
    const std::size_t from = watcher_->size();
    keyboard::send("keypad 8");
    const std::vector<Seen> sent = watched_since(from);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].vk, static_cast<DWORD>(VK_UP));
    EXPECT_EQ(sent[0].scan_code, 0x48u);
    EXPECT_EQ(sent[0].flags & LLKHF_EXTENDED, 0u);
}

}  // namespace
