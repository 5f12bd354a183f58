// The Linux backend's operations on a scripted device and the captured
// keymap: naming events, held modifiers, lookups, injection, Unicode typing,
// building once from several threads, and the library on top of it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "keyboard/keyboard.hpp"
#include "core/library.hpp"
#include "nix_test_support.hpp"
#include "backends/linux/backend.hpp"

namespace keyboard {
void PrintTo(const NamePair& pair, std::ostream* out) {
    *out << "(" << pair.scan_code << ", " << ::testing::PrintToString(pair.modifiers) << ")";
}
}  // namespace keyboard

namespace {

namespace nix = keyboard::detail::nix;
using keyboard::KeyboardEvent;
using keyboard::NamePair;
using Names = std::vector<std::string>;

std::string data(const std::string& name) { return nix_test::read_file(KEYBOARD_NIX_TEST_DATA "/" + name); }

// Ends a listen loop at the end of a script.
struct EndOfScript {};

// A device whose records the test gives; it records what is written to it.
class ScriptDevice : public nix::InputDevice {
public:
    using Write = std::tuple<int, int, int>;

    // Records to read; after the last one a read throws EndOfScript, unless
    // the device waits for more (feed()).
    explicit ScriptDevice(std::vector<nix::EventTuple> records = {}, bool waits = false) : waits_(waits) {
        for (auto& r : records) records_.push_back(std::move(r));
    }
    void feed(nix::EventTuple record) {
        {
            std::lock_guard lock(mutex_);
            records_.push_back(std::move(record));
        }
        ready_.notify_all();
    }
    nix::EventTuple read_event() override {
        std::unique_lock lock(mutex_);
        if (waits_) ready_.wait(lock, [&] { return !records_.empty(); });
        if (records_.empty()) throw EndOfScript{};
        nix::EventTuple record = std::move(records_.front());
        records_.pop_front();
        return record;
    }
    void write_event(int type, int code, int value) override {
        std::lock_guard lock(mutex_);
        // A refused write sends nothing, as a uinput write that fails.
        if (failing_.count(calls_++)) throw keyboard::OSError("[Errno 5] Input/output error: '/dev/uinput'");
        writes_.emplace_back(type, code, value);
    }
    // The writes (counted from 0 over every call) that fail with OSError.
    void fail_writes(std::set<std::size_t> calls) {
        std::lock_guard lock(mutex_);
        failing_ = std::move(calls);
    }
    std::vector<Write> writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<nix::EventTuple> records_;
    std::vector<Write> writes_;
    std::set<std::size_t> failing_;
    std::size_t calls_ = 0;
    const bool waits_;
};

// The system as the backend sees it: a user id, the device, dumpkeys answering
// from the captured output. Counts what the backend asks for.
struct FakeSystem {
    std::atomic<uid_t> uid{0};
    std::atomic<int> device_opens{0};
    std::atomic<int> program_runs{0};
    std::shared_ptr<ScriptDevice> device = std::make_shared<ScriptDevice>();
    std::string keys = data("dumpkeys-keys-only.txt");
    std::string long_info = data("dumpkeys-long-info.txt");
    std::string compose = data("dumpkeys-compose-only.txt");

    nix::LinuxSystem system() {
        nix::LinuxSystem s;
        s.effective_uid = [this] { return uid.load(); };
        s.open_devices = [this]() -> std::shared_ptr<nix::InputDevice> {
            ++device_opens;
            return device;
        };
        s.run_program = [this](const std::vector<std::string>& argv) {
            ++program_runs;
            return argv.at(1) == "--keys-only" ? keys : argv.at(1) == "--long-info" ? long_info : compose;
        };
        return s;
    }
    std::shared_ptr<nix::LinuxBackend> backend() { return std::make_shared<nix::LinuxBackend>(system()); }
};

nix::EventTuple key(int code, int value, double time = 1.5, const std::string& device = "/dev/input/event1") {
    return {time, nix::EV_KEY, code, value, device};
}
nix::EventTuple other(int type, int code = 0, int value = 0) { return {1.0, type, code, value, "/dev/input/event1"}; }

std::vector<NamePair> all_pairs(keyboard::NamePairs pairs) {
    std::vector<NamePair> out;
    while (auto p = pairs.next()) out.push_back(*p);
    return out;
}

// Runs listen over the records and gives the events the callback saw.
std::vector<KeyboardEvent> listen_over(nix::LinuxBackend& backend, FakeSystem& fake,
                                       std::vector<nix::EventTuple> records) {
    for (auto& r : records) fake.device->feed(std::move(r));
    std::vector<KeyboardEvent> seen;
    EXPECT_THROW(backend.listen([&](const KeyboardEvent& e) {
        seen.push_back(e);
        return false;  // ignored: nothing is ever suppressed
    }),
                 EndOfScript);
    return seen;
}

// ---------------------------------------------------------------------------
// listen

TEST(NixListen, NamesKeyEventsUnderTheHeldModifiers) {
    FakeSystem fake;
    auto backend = fake.backend();
    const struct {
        nix::EventTuple record;
        const char* event_type;
        const char* name;
        Names modifiers;
        bool keypad;
    } cases[] = {
        {key(42, 1), "down", "shift", {}, false},
        {key(30, 1), "down", "A", {"shift"}, false},
        {key(30, 2), "down", "A", {"shift"}, false},  // auto-repeat
        {key(42, 2), "down", "shift", {"shift"}, false},
        {key(42, 0), "up", "shift", {"shift"}, false},
        {key(30, 0), "up", "a", {}, false},
        {key(125, 1), "down", "windows", {}, false},
        {key(30, 1), "down", "a", {"windows"}, false},  // no column carries windows
        {key(125, 0), "up", "windows", {"windows"}, false},
        {key(250, 1), "down", "unknown", {}, false},
        {key(79, 1), "down", "1", {}, true},
        {key(100, 1), "down", "alt gr", {}, false},
        {key(3, 1), "down", "@", {"alt gr"}, false},
        {key(29, 1), "down", "ctrl", {"alt gr"}, false},
        {key(30, 1), "down", "a", {"alt gr", "ctrl"}, false},  // no such column: the plain name
    };
    std::vector<nix::EventTuple> records;
    for (const auto& c : cases) {
        records.push_back(other(nix::EV_SYN));
        records.push_back(other(4 /* EV_MSC */, 4, 30));
        records.push_back(c.record);
    }
    const auto seen = listen_over(*backend, fake, records);
    ASSERT_EQ(seen.size(), std::size(cases)) << "only key records give events";
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& c = cases[i];
        EXPECT_EQ(seen[i].event_type, c.event_type);
        EXPECT_EQ(seen[i].scan_code, c.record.code);
        EXPECT_EQ(seen[i].name, c.name);
        EXPECT_EQ(seen[i].modifiers, c.modifiers);
        EXPECT_EQ(seen[i].is_keypad, keyboard::KeypadFlag(c.keypad));
        EXPECT_EQ(seen[i].time, 1.5) << "the record's own time";
        EXPECT_EQ(seen[i].device, "/dev/input/event1");
    }
}

TEST(NixListen, HeldModifiersAreNamesNotKeys) {
    FakeSystem fake;
    auto backend = fake.backend();
    const auto seen = listen_over(*backend, fake,
                                  {key(42, 1), key(54, 1), key(42, 0), key(30, 1), key(54, 0), key(29, 0), key(30, 0)});
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(seen[1].modifiers, Names{"shift"});
    EXPECT_EQ(seen[2].modifiers, Names{"shift"});
    // One shift up removes "shift" although the other is still down.
    EXPECT_EQ(seen[3].name, "a");
    EXPECT_EQ(seen[3].modifiers, Names{});
    EXPECT_EQ(seen[4].modifiers, Names{});
    // A modifier up whose down came before listening started removes nothing.
    EXPECT_EQ(seen[5].name, "ctrl");
    EXPECT_EQ(seen[6].modifiers, Names{});
    EXPECT_TRUE(backend->held_modifiers().empty());
}

TEST(NixListen, BuildsDeviceAndTablesFirstAndLetsCallbackErrorsOut) {
    FakeSystem fake;
    auto backend = fake.backend();
    fake.device->feed(key(30, 1));
    fake.device->feed(key(30, 0));
    int calls = 0;
    try {
        backend->listen([&](const KeyboardEvent&) -> bool {
            ++calls;
            throw keyboard::ValueError("from the callback");
        });
        FAIL();
    } catch (const keyboard::ValueError& e) {
        EXPECT_STREQ(e.what(), "from the callback");
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(fake.device_opens, 1);
    EXPECT_EQ(fake.program_runs, 3);
}

// With only the virtual keyboard, nothing can be heard: the start fails at
// once with why, through the library too, and the next start tries again.
TEST(NixListen, AStartThatCannotHearAnyKeySaysSoAtOnce) {
    nix_test::TempDir dir;
    const std::string control = dir / "uinput";
    nix_test::write_file(control, "");
    FakeSystem fake;
    nix::LinuxSystem system = fake.system();
    std::atomic<int> opens{0};
    system.open_devices = [&]() -> std::shared_ptr<nix::InputDevice> {
        ++opens;
        return std::make_shared<nix::EventDevice>("uinput Fake Device", ::open(control.c_str(), O_WRONLY | O_CLOEXEC));
    };
    auto backend = std::make_shared<nix::LinuxBackend>(system);
    try {
        backend->init();
        FAIL() << "no error";
    } catch (const keyboard::OSError& e) {
        EXPECT_STREQ(e.what(), nix::only_virtual_keyboard_message);
    }
    backend->press(30);  // sending still works
    EXPECT_EQ(nix_test::records_of(nix_test::read_file(control)).size(), 2u);

    keyboard::detail::load_with_backend(backend);
    EXPECT_THROW(keyboard::hook([](const KeyboardEvent&) { return true; }), keyboard::OSError);
    EXPECT_THROW(keyboard::on_press([](const KeyboardEvent&) { return true; }), keyboard::OSError);
    EXPECT_EQ(opens, 1) << "the device is made once";
}

TEST(NixListen, NotRootFailsBeforeAnyDeviceIsOpened) {
    FakeSystem fake;
    fake.uid = 1000;
    auto backend = fake.backend();
    for (auto operation : std::vector<std::function<void()>>{
             [&] { backend->init(); },
             [&] { backend->listen([](const KeyboardEvent&) { return true; }); },
             [&] { backend->press(30); },
             [&] { backend->release(30); },
             [&] { backend->type_unicode(U'x'); },
             [&] { backend->map_name("a").next(); },
         }) {
        try {
            operation();
            ADD_FAILURE() << "no error";
        } catch (const keyboard::ImportError& e) {
            EXPECT_STREQ(e.what(), "You must be root to use this library on linux.");
        }
    }
    EXPECT_EQ(fake.device_opens, 0);
    EXPECT_EQ(fake.program_runs, 0);
    // Once root, the next use builds.
    fake.uid = 0;
    backend->init();
    EXPECT_EQ(fake.device_opens, 1);
    EXPECT_EQ(fake.program_runs, 3);
}

// ---------------------------------------------------------------------------
// map_name

TEST(NixMapName, GivesPairsLazilyInOrder) {
    FakeSystem fake;
    auto backend = fake.backend();
    keyboard::NamePairs pairs = backend->map_name("a");
    EXPECT_EQ(fake.program_runs, 0) << "nothing happens before the first pair";
    EXPECT_EQ(pairs.next(), (NamePair{30, {}}));
    EXPECT_EQ(pairs.next(), std::nullopt);
    EXPECT_EQ(fake.program_runs, 3);
    EXPECT_EQ(fake.device_opens, 0) << "looking names up opens no device";

    const struct {
        const char* name;
        std::vector<NamePair> pairs;
    } cases[] = {
        {"A", {{30, {"shift"}}}},
        {"ctrl", {{29, {}}, {97, {}}}},
        {"left ctrl", {{29, {}}}},  // each side its own key
        {"right shift", {{54, {}}}},
        {"left", {{105, {}}, {105, {"shift"}}, {105, {"alt gr"}}}},  // the arrow key alone
        {"no such key", {}},
        {"@", {{3, {"shift"}}, {3, {"alt gr"}}}},
        {"keypad 1", {{79, {}}, {79, {"shift"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(all_pairs(backend->map_name(c.name)), c.pairs);
    }
    EXPECT_EQ(fake.program_runs, 3);
}

// ---------------------------------------------------------------------------
// press, release, type_unicode

using Writes = std::vector<ScriptDevice::Write>;
ScriptDevice::Write down(int code) { return {nix::EV_KEY, code, 1}; }
ScriptDevice::Write up(int code) { return {nix::EV_KEY, code, 0}; }

TEST(NixInjection, PressAndReleaseWriteKeyRecords) {
    FakeSystem fake;
    auto backend = fake.backend();
    backend->press(30);
    backend->release(30);
    // Codes above 255 reach the device; the virtual keyboard has them all.
    backend->press(nix::highest_key_code);
    backend->release(300);
    EXPECT_EQ(fake.device->writes(), (Writes{down(30), up(30), down(nix::highest_key_code), up(300)}));
    EXPECT_EQ(fake.device_opens, 1);
    EXPECT_EQ(fake.program_runs, 0) << "sending keys builds no tables";
    EXPECT_TRUE(backend->held_modifiers().empty());
}

TEST(NixInjection, CodesBeyondTheKernelsHighestKeyFailAndSendNothing) {
    FakeSystem fake;
    auto backend = fake.backend();
    for (int code : {nix::highest_key_code + 1, 65535, -1}) {
        SCOPED_TRACE(code);
        try {
            backend->press(code);
            FAIL() << "no error";
        } catch (const keyboard::ValueError& e) {
            EXPECT_NE(std::string(e.what()).find(std::to_string(code)), std::string::npos) << e.what();
        }
        EXPECT_THROW(backend->release(code), keyboard::ValueError);
    }
    EXPECT_TRUE(fake.device->writes().empty());
}

TEST(NixInjection, TypesUnicodeAsCtrlShiftUAndHexDigits) {
    FakeSystem fake;
    auto backend = fake.backend();
    // ctrl 29, shift 42, u 22; e 18, 9 10, 1 2, f 33, 6 7, 0 11.
    backend->type_unicode(U'\u00e9');
    EXPECT_EQ(fake.device->writes(), (Writes{down(29), down(42), down(22), down(18), up(18), down(10), up(10), up(29),
                                             up(42), up(22)}));
    fake.device = std::make_shared<ScriptDevice>();
    auto again = fake.backend();
    again->type_unicode(U'\U0001F600');
    EXPECT_EQ(again->map_name("0").next(), (NamePair{11, {}}));
    EXPECT_EQ(fake.device->writes(),
              (Writes{down(29), down(42), down(22), down(2), up(2), down(33), up(33), down(7), up(7), down(11), up(11),
                      down(11), up(11), up(29), up(42), up(22)}));
}

// The virtual keyboard holds a key once: a key pressed again while it holds
// it (a held key's repeats, played back or remapped) goes out as the
// kernel's repeat record, which the kernel passes on, where a second
// key-down would be dropped.
TEST(NixInjection, AKeyPressedAgainWhileHeldGoesOutAsARepeat) {
    FakeSystem fake;
    auto backend = fake.backend();
    backend->press(30);
    backend->press(30);
    backend->press(30);
    backend->press(31);
    backend->release(30);
    backend->press(30);
    backend->release(30);
    backend->release(30);
    backend->release(31);
    EXPECT_EQ(fake.device->writes(), (Writes{down(30), {nix::EV_KEY, 30, 2}, {nix::EV_KEY, 30, 2}, down(31), up(30),
                                             down(30), up(30), up(30), up(31)}));
    EXPECT_FALSE(backend->output_holds(30));
}

// A press the device refuses leaves the key up: the next press is a key-down
// again; a refused release leaves it held.
TEST(NixInjection, ARefusedWriteIsAnOSErrorAndTheKeyStaysAsItWas) {
    FakeSystem fake;
    auto backend = fake.backend();
    fake.device->fail_writes({0, 2});
    EXPECT_THROW(backend->press(30), keyboard::OSError);
    EXPECT_FALSE(backend->output_holds(30));
    backend->press(30);
    EXPECT_THROW(backend->release(30), keyboard::OSError);
    EXPECT_TRUE(backend->output_holds(30));
    backend->press(30);
    backend->release(30);
    EXPECT_EQ(fake.device->writes(), (Writes{down(30), {nix::EV_KEY, 30, 2}, up(30)}));
}

// A write that fails part-way through the typing of one character: the
// error goes on, and every key the typing pressed comes up first (each
// release is tried, also after another one failed).
TEST(NixInjection, TypingThatFailsPartWayReleasesWhatItPressed) {
    // Writes of U+00E9: 0 ctrl, 1 shift, 2 u down; 3 e down, 4 e up; 5 9 down,
    // 6 9 up; 7 ctrl, 8 shift, 9 u up.
    const struct {
        const char* what;
        std::set<std::size_t> failing;
        Writes written;
    } cases[] = {
        {"the first key", {0}, Writes{}},
        {"u of the chord", {2}, Writes{down(29), down(42), up(29), up(42)}},
        {"a digit's press", {5}, Writes{down(29), down(42), down(22), down(18), up(18), up(29), up(42), up(22)}},
        {"a digit's release", {4},
         Writes{down(29), down(42), down(22), down(18), up(29), up(42), up(22), up(18)}},
        {"the release of ctrl", {7},
         Writes{down(29), down(42), down(22), down(18), up(18), down(10), up(10), up(42), up(22)}},
        {"the releases of ctrl and shift", {7, 8},
         Writes{down(29), down(42), down(22), down(18), up(18), down(10), up(10), up(22)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSystem fake;
        auto backend = fake.backend();
        fake.device->fail_writes(c.failing);
        EXPECT_THROW(backend->type_unicode(U'\u00e9'), keyboard::OSError);
        EXPECT_EQ(fake.device->writes(), c.written);
    }
}

// Keys of the chord that the caller holds already stay held: typing neither
// presses them again nor releases them.
TEST(NixInjection, TypingLeavesTheKeysTheCallerHoldsHeld) {
    FakeSystem fake;
    auto backend = fake.backend();
    backend->press(42);
    backend->type_unicode(U'\u00e9');
    EXPECT_EQ(fake.device->writes(),
              (Writes{down(42), down(29), down(22), down(18), up(18), down(10), up(10), up(29), up(22)}));
    EXPECT_TRUE(backend->output_holds(42));
    EXPECT_FALSE(backend->output_holds(29));
}

// A name without a key stops the typing, and every key it pressed comes up.
TEST(NixInjection, TypingStopsAtAnUnmappedNameReleasingWhatItPressed) {
    const struct {
        const char* what;
        const char* keymap;
        const char* missing;
        Writes written;
    } cases[] = {
        {"a digit", "keycode 29 = Control\nkeycode 42 = Shift\nkeycode 22 = u\nkeycode 18 = e\n", "'9'",
         Writes{down(29), down(42), down(22), down(18), up(18), up(29), up(42), up(22)}},
        {"u of the chord", "keycode 29 = Control\nkeycode 42 = Shift\n", "'u'", Writes{down(29), down(42), up(29), up(42)}},
        {"ctrl, the first", "keycode 42 = Shift\n", "'ctrl'", Writes{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSystem fake;
        fake.keys = c.keymap;
        auto backend = fake.backend();
        try {
            backend->type_unicode(U'\u00e9');
            FAIL();
        } catch (const keyboard::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), "Key " + std::string(c.missing) + " is not mapped to any known key.");
        }
        EXPECT_EQ(fake.device->writes(), c.written);
    }
}

// ---------------------------------------------------------------------------
// Building once

TEST(NixBuild, ThreadsThatNeedTheBackendAtOnceBuildItOnce) {
    FakeSystem fake;
    auto backend = fake.backend();
    constexpr int threads = 8;
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::thread> workers;
    std::atomic<int> found{0};
    for (int i = 0; i < threads; ++i)
        workers.emplace_back([&, i] {
            start.wait();
            if (i % 2) {
                backend->press(30);
            } else if (auto pair = backend->map_name("shift").next()) {
                found += pair->scan_code == 42;
            }
        });
    go.set_value();
    for (auto& w : workers) w.join();
    EXPECT_EQ(fake.device_opens, 1);
    EXPECT_EQ(fake.program_runs, 3);
    EXPECT_EQ(found, threads / 2);
    EXPECT_EQ(fake.device->writes().size(), static_cast<std::size_t>(threads / 2));
}

TEST(NixBuild, TheLibraryPicksThisBackendOnLinux) {
    auto backend = keyboard::detail::make_linux_backend();
    ASSERT_NE(dynamic_cast<nix::LinuxBackend*>(backend.get()), nullptr);
    EXPECT_FALSE(backend->reports_callback_errors());
    EXPECT_NE(dynamic_cast<nix::LinuxBackend*>(keyboard::detail::choose_backend("Linux")().get()), nullptr);
}

// The machine's own keymap through the real system, where dumpkeys can run.
TEST(NixBuild, NamesFromTheRealKeymap) {
    if (::geteuid() != 0) GTEST_SKIP() << "dumpkeys needs root";
    auto backend = std::make_shared<nix::LinuxBackend>();
    std::vector<NamePair> pairs;
    try {
        pairs = all_pairs(backend->map_name("esc"));
    } catch (const keyboard::Error& e) {
        GTEST_SKIP() << "dumpkeys cannot run here: " << e.what();
    }
    ASSERT_FALSE(pairs.empty());
    EXPECT_EQ(pairs.front(), (NamePair{1, {}}));
}

// ---------------------------------------------------------------------------
// The library on this backend

TEST(NixLibrary, HotkeysAndSendingThroughTheBackend) {
    FakeSystem fake;
    fake.device = std::make_shared<ScriptDevice>(std::vector<nix::EventTuple>{}, /*waits=*/true);
    auto backend = fake.backend();
    keyboard::detail::load_with_backend(backend);

    std::promise<void> fired;
    auto fired_once = std::make_shared<std::once_flag>();
    keyboard::add_hotkey("ctrl+a", [&fired, fired_once] {
        std::call_once(*fired_once, [&] { fired.set_value(); });
        return true;
    });
    EXPECT_EQ(fake.device_opens, 1);
    EXPECT_EQ(fake.program_runs, 3);

    fake.device->feed(key(29, 1));
    fake.device->feed(key(30, 1));
    ASSERT_EQ(fired.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);

    const auto before = fake.device->writes().size();
    keyboard::send("shift+a");
    const auto writes = fake.device->writes();
    EXPECT_EQ(Writes(writes.begin() + static_cast<std::ptrdiff_t>(before), writes.end()),
              (Writes{down(42), down(30), up(30), up(42)}));
}

}  // namespace

namespace {

// The kernel drops records while the listener is behind: what the library
// counts as pressed follows the keyboard's own state afterwards, and the
// changes are reported as events.
TEST(NixLibrary, AfterDroppedRecordsThePressedKeysFollowTheKeyboard) {
    nix_test::TempDir dir;
    nix_test::Fifo keyboard_fifo(dir / "event1");
    nix_test::FakeEvdev evdev;
    evdev.keys_down[keyboard_fifo.path()] = {42};  // shift is what the keyboard holds now
    FakeSystem fake;
    nix::LinuxSystem system = fake.system();
    system.open_devices = [&]() -> std::shared_ptr<nix::InputDevice> {
        nix::ReadingOptions options;
        options.ioctl = evdev.ioctl();
        return std::make_shared<nix::AggregatedEventDevice>(
            std::vector<std::shared_ptr<nix::EventDevice>>{std::make_shared<nix::EventDevice>(keyboard_fifo.path())},
            nullptr, options);
    };
    auto backend = std::make_shared<nix::LinuxBackend>(system);
    keyboard::detail::load_with_backend(backend);
    auto heard = std::make_shared<keyboard::Queue<KeyboardEvent>>();
    keyboard::hook([heard](const KeyboardEvent& e) {
        heard->put(e);
        return false;
    });

    // a and s go down, then the mark: the keyboard says only shift is down.
    keyboard_fifo.send(nix_test::key_packet(1, 30, 1) + nix_test::key_packet(1, 31, 1) +
                       nix_test::record_bytes(2, 0, nix::EV_SYN, nix::SYN_DROPPED, 0));
    std::vector<std::string> seen;
    while (seen.size() < 5) {
        const auto e = heard->get(60.0);
        if (!e) break;
        seen.push_back(e->event_type + " " + e->name.value_or("?"));
    }
    EXPECT_EQ(seen, (Names{"down a", "down s", "up a", "up s", "down shift"}));
    EXPECT_TRUE(keyboard::is_pressed("shift"));
    EXPECT_FALSE(keyboard::is_pressed("a"));
    EXPECT_FALSE(keyboard::is_pressed("s"));

    // The keyboard goes: shift comes up. (The listening thread has then
    // nothing left to read when the test process ends.)
    keyboard_fifo.close();
    const auto gone = heard->get(60.0);
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(gone->event_type + " " + gone->name.value_or("?"), "up shift");
    EXPECT_FALSE(keyboard::is_pressed("shift"));
}

}  // namespace
