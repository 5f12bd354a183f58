// Every name of the layout's name table, end to end under a real user32: the
// key a name lookup gives, what a watching hook in another process sees when
// the backend sends that key, and the code the backend reports when that same
// key event comes from another program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "keyboard/canonical_names.hpp"
#include "keyboard/injection_mark.hpp"
#include "keyboard/keyboard_event.hpp"
#include "win_support.hpp"
#include "backends/windows/backend.hpp"

namespace {

using keyboard::KEY_DOWN;
using keyboard::KeyboardEvent;
using keyboard::NamePairs;
using namespace keyboard::detail::win;
using namespace keyboard::testing::win;

// ---- Names: which keys a name gives -------------------------------------------

class LayoutNames : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tables_ = std::make_shared<NameTables>();
        tables_->setup();
    }
    static void TearDownTestSuite() { tables_.reset(); }
    static std::shared_ptr<NameTables> tables_;
};
std::shared_ptr<NameTables> LayoutNames::tables_;

TEST_F(LayoutNames, EachNameGivesItsOwnKeyFirstAndNoOtherKeysName) {
    struct Case {
        const char* name;
        int first;                 // the code that sending the name presses
        std::vector<int> never;    // codes of other keys
    };
    const std::vector<Case> cases{
        {"right ctrl", 0xE01D, {PAUSE_SCAN_CODE, 0x1D}},
        {"left ctrl", 0x1D, {0xE01D, PAUSE_SCAN_CODE}},
        {"ctrl", 0x1D, {PAUSE_SCAN_CODE}},
        {"pause", PAUSE_SCAN_CODE, {0x45, 0xE045}},
        {"num lock", 0x45, {PAUSE_SCAN_CODE}},
        {"d", 0x20, {0xE020}},
        {"volume mute", 0xE020, {0x20}},
        {"right alt", 0xE038, {0x38}},
        {"print screen", 0xE037, {0x37}},
        {"scroll lock", 0x46, {0xE046}},
        {"break", 0xE046, {0x46}},
        {"/", 0x35, {}},
        {"left windows", 0xE05B, {}},
        {"insert", 0xE052, {}},
        {"delete", 0xE053, {}},
        {"home", 0xE047, {}},
        {"up", 0xE048, {}},
        {"f13", 0x64, {}},
        {"f24", 0x76, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<int> codes = codes_of(tables_->map_name(c.name));
        ASSERT_FALSE(codes.empty());
        EXPECT_EQ(codes.front(), c.first) << std::hex << codes.front();
        for (int other : c.never) EXPECT_THAT(codes, ::testing::Not(::testing::Contains(other))) << std::hex << other;
    }
    // Keypad divide and keypad enter are keys of their own, named like the main keys.
    EXPECT_THAT(codes_of(tables_->map_name("/")), ::testing::Contains(0xE035));
    EXPECT_THAT(codes_of(tables_->map_name("enter")), ::testing::ElementsAre(0x1C, 0xE01C));
}

TEST_F(LayoutNames, ExtendedKeysCarryThePrefixAndOnlyThey) {
    for (const auto& [key, names] : tables_->to_name()) {
        if (key.scan_code == ALT_GR_SCAN_CODE) continue;
        const bool prefixed = has_extended_prefix(key.scan_code);
        EXPECT_EQ(key.extended, (prefixed || key.vk == NUM_LOCK_VK) ? 1 : 0)
            << std::hex << key.scan_code << " " << key.vk;
        EXPECT_NE(key.vk, 0) << std::hex << key.scan_code;
    }
}

// ---- Sending and reporting every name -------------------------------------------

class EveryName : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(watcher_.ready()) << "key_watcher.exe did not start: " << watcher_.why_not_ready();
        backend_ = std::make_shared<WindowsKeyboard>();
        listening_ = std::make_unique<Listening>(*backend_, [this](const KeyboardEvent& e) {
            events_.add(e);
            return true;
        });
    }
    void TearDown() override { listening_.reset(); }

    WatcherProcess watcher_;
    std::shared_ptr<WindowsKeyboard> backend_;
    Log<KeyboardEvent> events_;
    std::unique_ptr<Listening> listening_;
};

// Whether the key with this code (in any of the virtual keys the layout gives
// it, such as a keypad key with num lock on and off) is named `name`.
bool names_key(const NameTables& tables, const std::string& name, int code, int vk) {
    for (const auto& [key, names] : tables.to_name()) {
        if (code > 0 ? key.scan_code != code : (key.scan_code != 0 || key.vk != vk)) continue;
        for (const std::string& candidate : names)
            if (keyboard::normalize_name(candidate) == name) return true;
    }
    return false;
}

TEST_F(EveryName, SentAsTheKeyItNamesAndReportedWithTheSameCode) {
    const NameTables& tables = backend_->tables();
    std::set<std::string> names;
    for (const auto& [name, lines] : tables.from_name()) names.insert(name);
    ASSERT_GT(names.size(), 100u);
    for (int n = 13; n <= 24; ++n) EXPECT_EQ(names.count("f" + std::to_string(n)), 1u) << n;

    const ULONG_PTR mark = keyboard::unreported_injection_mark();
    int checked = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const int code = codes_of(backend_->map_name(name)).front();
        const std::size_t from = watcher_.size();
        from_other_thread([&] {
            backend_->press(code);
            backend_->release(code);
        });
        if (code == ALT_GR_SCAN_CODE) {
            const auto seen = watcher_.wait_for_records(from, 4, [mark](const Seen& s) { return s.extra == mark; });
            ASSERT_EQ(seen.size(), 4u);
            EXPECT_EQ(seen[0].vk, static_cast<DWORD>(VK_LCONTROL));
            EXPECT_EQ(seen[0].scan_code, static_cast<DWORD>(ALT_GR_SCAN_CODE));
            EXPECT_EQ(seen[1].vk, static_cast<DWORD>(VK_RMENU));
            EXPECT_EQ(seen[1].flags & LLKHF_EXTENDED, static_cast<DWORD>(LLKHF_EXTENDED));
            continue;
        }
        const auto seen = watcher_.wait_for_records(from, 2, [mark](const Seen& s) { return s.extra == mark; });
        ASSERT_EQ(seen.size(), 2u) << "the watcher did not see the key";
        EXPECT_TRUE(seen[0].down());
        EXPECT_FALSE(seen[1].down());
        const int vk = static_cast<int>(seen[0].vk);
        const int extended = static_cast<int>(seen[0].flags & LLKHF_EXTENDED);
        const int seen_code = key_code(vk, static_cast<int>(seen[0].scan_code), extended);
        EXPECT_NE(vk, 0) << "sent without a virtual key";
        // The key that arrived is the key that the name gave.
        EXPECT_EQ(seen_code != 0 ? seen_code : -vk, code)
            << std::hex << "vk " << vk << " scan " << seen[0].scan_code << " flags " << seen[0].flags;
        EXPECT_TRUE(names_key(tables, name, code, vk)) << "the key that arrived is not named so";

        // The same key event from another program is reported with that code.
        const std::size_t reported_from = events_.items().size();
        from_other_thread([&] {
            for (const Seen& s : seen) {
                DWORD flags = s.down() ? 0 : KEYEVENTF_KEYUP;
                if (s.flags & LLKHF_EXTENDED) flags |= KEYEVENTF_EXTENDEDKEY;
                send_key(static_cast<WORD>(s.vk), static_cast<WORD>(s.scan_code), flags);
            }
        });
        std::vector<KeyboardEvent> reports;
        events_.wait_until([&](const std::vector<KeyboardEvent>& items) {
            reports.assign(items.begin() + static_cast<std::ptrdiff_t>(std::min(reported_from, items.size())),
                           items.end());
            return reports.size() >= 2;
        });
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0].event_type, KEY_DOWN);
        EXPECT_EQ(reports[0].scan_code, code) << std::hex << reports[0].scan_code;
        EXPECT_EQ(reports[1].scan_code, code) << std::hex << reports[1].scan_code;
        ++checked;
    }
    EXPECT_GT(checked, 100);
}

TEST_F(EveryName, PressOfAKeypadCodeUsesTheVirtualKeyOfTheNumLockState) {
    // The layout gives scan code 75 both VK_LEFT (as a scan code) and
    // VK_NUMPAD4 (as a virtual key's scan code); the key gives VK_NUMPAD4
    // with num lock on and VK_LEFT with it off, and so does a press.
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "num lock on" : "num lock off");
        LockKeyState num_lock{VK_NUMLOCK, 0x45, on};
        const std::size_t from = watcher_.size();
        from_other_thread([this] {
            backend_->press(75);
            backend_->release(75);
        });
        const auto seen = watcher_.wait_for_records(from, 2, [](const Seen& s) { return s.scan_code == 75; });
        ASSERT_EQ(seen.size(), 2u);
        for (const Seen& s : seen) {
            EXPECT_EQ(s.vk, static_cast<DWORD>(on ? VK_NUMPAD4 : VK_LEFT));
            EXPECT_EQ(s.flags & LLKHF_EXTENDED, 0u);
        }
    }
}

}  // namespace
