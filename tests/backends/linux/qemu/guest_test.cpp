// The test program of a small virtual machine whose kernel has evdev and
// uinput loaded (see run.sh). It uses the library as a program would, through
// its public operations only, with the console keymap of the real dumpkeys.
// The user's keyboards are uinput keyboards of their own, made here with the
// kernel's requests; what the library sends is read back from its virtual
// keyboard's event device by a reader of this program's own.
//
//   guest_test                  the whole suite
//   guest_test sender           (started by the suite) sends "z" through the
//                               library of another process
//   guest_test start-no-input   (started by the suite) starts listening with
//                               no event device that can be opened
//   guest_test start-nothing    (started by the suite) starts listening with
//                               no keyboard and no uinput
//   guest_test send-without-uinput  (started by the suite) sends a key the
//                               first keyboard does not have, without uinput
//   guest_test without-uinput   the suite's second part, run after the uinput
//                               module was removed: keys go through the
//                               emulated PS/2 keyboard's own event device
//
// Prints one "ok  " or "FAIL" line per check and at the end
// "KEYBOARD-QEMU-RESULT: PASS" or "KEYBOARD-QEMU-RESULT: FAIL <count> checks"
// (the second part: "KEYBOARD-QEMU-RESULT-WITHOUT-UINPUT: ...").
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "keyboard/keyboard.hpp"

#include "guest_support.hpp"

extern char** environ;

namespace {

bool process_has_open(pid_t pid, const std::string& path) {
    std::error_code ignored;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
        std::error_code e;
        if (std::filesystem::read_symlink(fd.path(), e) == path) return true;
    }
    return false;
}

// The keys an event device holds down now, as the kernel keeps them
// (EVIOCGKEY), in ascending order; nothing when it cannot be asked.
std::optional<std::vector<int>> keys_down_on(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    unsigned char bits[(KEY_MAX_ + 1) / 8] = {};
    const int got = ::ioctl(fd, EVIOCGKEY(sizeof bits), bits);
    ::close(fd);
    if (got < 0) return std::nullopt;
    std::vector<int> down;
    for (int code = 0; code <= KEY_MAX_; ++code)
        if (bits[code / 8] >> (code % 8) & 1) down.push_back(code);
    return down;
}

std::string codes_text(const std::optional<std::vector<int>>& codes) {
    if (!codes) return " (cannot be asked)";
    std::string text;
    for (int code : *codes) text += " " + std::to_string(code);
    return text.empty() ? " none" : text;
}

std::string records_text(const std::vector<std::pair<int, int>>& records) {
    std::string text;
    for (const auto& [code, value] : records) text += " " + std::to_string(code) + ":" + std::to_string(value);
    return text.empty() ? " none" : text;
}

// A keyboard of the user's, made through uinput with the kernel's requests.
// Reads an event device on a thread of its own and keeps its key records.
// The thread outlives the reader, so what it fills is shared with it.
class RawReader {
public:
    explicit RawReader(const std::string& path) : state_(std::make_shared<State>()) {
        state_->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::thread([state = state_] {
            Record r;
            while (::read(state->fd, &r, sizeof r) == static_cast<ssize_t>(sizeof r)) {
                if (r.type != EV_KEY_) continue;
                std::lock_guard lock(state->mutex);
                state->keys.push_back({r.code, r.value});
            }
        }).detach();
    }
    bool open() const { return state_->fd >= 0; }
    std::vector<std::pair<int, int>> take() {
        std::lock_guard lock(state_->mutex);
        auto keys = std::move(state_->keys);
        state_->keys.clear();
        return keys;
    }
    std::size_t size() {
        std::lock_guard lock(state_->mutex);
        return state_->keys.size();
    }
    // Waits for `count` key records (or gives up after the bound) and gives them all.
    std::vector<std::pair<int, int>> take(std::size_t count, double seconds = 30) {
        wait_until([&] { return size() >= count; }, seconds);
        return take();
    }
    // Waits for the record (or gives up after the bound) and gives every
    // record before it; it and what came after it are dropped.
    std::vector<std::pair<int, int>> take_until(std::pair<int, int> last, double seconds = 30) {
        std::vector<std::pair<int, int>> before;
        wait_until(
            [&] {
                std::lock_guard lock(state_->mutex);
                const auto at = std::find(state_->keys.begin(), state_->keys.end(), last);
                if (at == state_->keys.end()) return false;
                before.assign(state_->keys.begin(), at);
                state_->keys.clear();
                return true;
            },
            seconds);
        return before;
    }

private:
    struct State {
        int fd = -1;
        std::mutex mutex;
        std::vector<std::pair<int, int>> keys;
    };
    std::shared_ptr<State> state_;
};

// Every event the library reports, in order.
class Heard {
public:
    void add(const keyboard::KeyboardEvent& e) {
        std::lock_guard lock(mutex_);
        events_.push_back(e);
    }
    std::vector<keyboard::KeyboardEvent> all() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    // Waits for an event of that scan code and type from that device after
    // position `from`; its position, or nothing.
    std::optional<std::size_t> wait_for(int code, const std::string& type, const std::string& device,
                                        std::size_t from = 0, double seconds = 30) {
        std::optional<std::size_t> found;
        wait_until(
            [&] {
                std::lock_guard lock(mutex_);
                for (std::size_t i = from; i < events_.size(); ++i)
                    if (events_[i].scan_code == code && events_[i].event_type == type && events_[i].device == device) {
                        found = i;
                        return true;
                    }
                return false;
            },
            seconds);
        return found;
    }

private:
    std::mutex mutex_;
    std::vector<keyboard::KeyboardEvent> events_;
};

std::string describe(const keyboard::KeyboardEvent& e) {
    std::string mods;
    for (const auto& m : e.modifiers.value_or(std::vector<std::string>{})) mods += (mods.empty() ? "" : ",") + m;
    return e.event_type + " " + std::to_string(e.scan_code) + " '" + e.name.value_or("?") + "' (" + mods + ") from " +
           e.device.value_or("?");
}

// Runs this program again with one argument; gives its exit status and
// output, or nothing when it did not end within the bound (it is killed).
struct ChildRun {
    pid_t pid = -1;
    int output = -1;
    int go = -1;  // the child's standard input: a byte lets it go on
};
ChildRun start_child(const std::string& mode) {
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), const_cast<char*>(mode.c_str()), nullptr};
    ChildRun run;
    if (::posix_spawn(&run.pid, "/proc/self/exe", &actions, nullptr, argv, environ) != 0) run.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    run.output = out[0];
    run.go = in[1];
    return run;
}
std::optional<std::string> finish_child(ChildRun& run, double seconds = 60) {
    std::string text;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) {
            ::kill(run.pid, SIGKILL);
            ::waitpid(run.pid, nullptr, 0);
            return std::nullopt;
        }
        pollfd p{run.output, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(run.output, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(run.output);
    ::close(run.go);
    ::waitpid(run.pid, nullptr, 0);
    return text;
}

// ---------------------------------------------------------------------------
// The child programs

// Another program that uses the library: its keys are keys like any other's
// for this one. It waits for a byte before it sends, and for the end of its
// input before it ends, so that its keyboard is read before it goes.
int run_sender() {
    keyboard::release("z");  // makes the virtual keyboard
    std::printf("READY %d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
    char byte;
    if (::read(0, &byte, 1) != 1) return 2;
    keyboard::send("z");
    while (::read(0, &byte, 1) > 0) {
    }
    return 0;
}

// Starts listening where nothing can be heard; prints the error it got.
int run_start(bool hide_everything) {
    if (::unshare(CLONE_NEWNS) != 0) {
        std::printf("unshare failed: %s\n", std::strerror(errno));
        return 2;
    }
    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    if (hide_everything) {
        // No /dev/uinput, no event device, and a device list without keyboards.
        if (::mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0 || ::mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0) {
            std::printf("mount failed: %s\n", std::strerror(errno));
            return 2;
        }
        std::filesystem::create_directories("/proc/bus/input");
        std::ofstream("/proc/bus/input/devices") << "";
    } else if (::mount("tmpfs", "/dev/input", "tmpfs", 0, nullptr) != 0) {
        // The keyboards are listed but none of their event devices can be opened.
        std::printf("mount failed: %s\n", std::strerror(errno));
        return 2;
    }
    try {
        keyboard::hook([](const keyboard::KeyboardEvent&) { return true; });
        std::printf("RESULT hook returned\n");
    } catch (const keyboard::Error& e) {
        std::printf("RESULT %s: %s\n", e.kind(), e.what());
    }
    std::fflush(stdout);
    _exit(0);
}

// Sends keys where there is no uinput: they go to the first keyboard, and
// a key it does not have fails instead of being dropped by the kernel.
int run_send_without_uinput() {
    if (::unshare(CLONE_NEWNS) != 0) return 2;
    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    std::filesystem::create_directories("/tmp/input");
    if (::mount("/dev/input", "/tmp/input", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0) {
        std::printf("mount failed: %s\n", std::strerror(errno));
        return 2;
    }
    std::filesystem::create_directories("/dev/input");
    if (::mount("/tmp/input", "/dev/input", nullptr, MS_BIND, nullptr) != 0) return 2;
    try {
        keyboard::send(KEY_MAX_);
        std::printf("RESULT sent\n");
    } catch (const keyboard::Error& e) {
        std::printf("RESULT %s: %s\n", e.kind(), e.what());
    }
    std::fflush(stdout);
    _exit(0);
}

// ---------------------------------------------------------------------------
// The suite

// Key codes of the stock keymap.
constexpr int ESC = 1, BACKSPACE = 14, Q = 16, W = 17, E = 18, R = 19, T = 20, I = 23, O = 24, A = 30, S = 31,
              D = 32, J = 36, F = 33, H = 35, K = 37, B = 48, C = 46, X = 45, Z = 44, M = 50, SPACE = 57, LEFT_CTRL = 29,
              LEFT_SHIFT = 42, LEFT_ALT = 56, F7 = 65, F8 = 66, F9 = 67, F12 = 88;

// Taps a key nobody uses on the keyboard and waits until the library heard
// it: what came before it from that keyboard has been heard too.
bool settle(Heard& heard, UserKeyboard& keyboard, double seconds = 30) {
    const std::size_t from = heard.size();
    keyboard.tap(F12);
    return heard.wait_for(F12, "up", keyboard.path(), from, seconds).has_value();
}

std::string own_virtual_keyboard() { return event_path_of_phys("keyboard-library/" + std::to_string(::getpid()) + "/", true); }

int run_suite() {
    UserKeyboard user("Virtual Keyboard", "user-keyboard/1");  // the same name as the library's own
    check(!user.path().empty(), "the user's keyboard is listed: " + user.path());

    // --- Starting: real dumpkeys, the devices open at once ------------------
    Heard heard;
    try {
        // False: the handlers after it (word listeners, recordings) see the event too.
        keyboard::hook([&](const keyboard::KeyboardEvent& e) {
            heard.add(e);
            return false;
        });
    } catch (const keyboard::Error& e) {
        std::printf("KEYBOARD-QEMU-RESULT: FAIL hook: %s: %s\n", e.kind(), e.what());
        return 1;
    }
    check(process_has_open(::getpid(), user.path()), "when hook() returns, the user's keyboard is open");
    const std::string own = own_virtual_keyboard();
    check(!own.empty(), "the library's virtual keyboard is listed: " + own);
    check(!process_has_open(::getpid(), own), "the library does not read its own virtual keyboard");
    RawReader sent(own);
    check(sent.open(), "a reader of the virtual keyboard's event device");

    // --- Naming through the keymap of the real dumpkeys ---------------------
    {
        const std::size_t from = heard.size();
        user.tap(A);
        user.key(LEFT_SHIFT, 1);
        user.tap(A);
        user.key(LEFT_SHIFT, 0);
        check(settle(heard, user), "the user's keys are heard");
        const auto all = heard.all();
        std::vector<std::string> got;
        for (std::size_t i = from; i < all.size() && got.size() < 6; ++i) got.push_back(describe(all[i]));
        const std::vector<std::string> expected = {
            "down 30 'a' () from " + user.path(),          "up 30 'a' () from " + user.path(),
            "down 42 'shift' () from " + user.path(),      "down 30 'A' (shift) from " + user.path(),
            "up 30 'A' (shift) from " + user.path(),       "up 42 'shift' (shift) from " + user.path()};
        for (std::size_t i = 0; i < expected.size(); ++i)
            check(i < got.size() && got[i] == expected[i], "event " + (i < got.size() ? got[i] : "missing"));
    }

    // --- The hotkey engine --------------------------------------------------
    {
        std::atomic<int> single{0}, steps{0};
        keyboard::add_hotkey("ctrl+alt+k", [&] { ++single; });
        keyboard::add_hotkey("ctrl+b, c", [&] { ++steps; });
        user.chord({LEFT_CTRL, LEFT_ALT}, K);
        check(wait_until([&] { return single == 1; }), "the hotkey ctrl+alt+k fires");
        user.chord({LEFT_CTRL}, B);
        user.tap(C);
        check(wait_until([&] { return steps == 1; }), "the two-step hotkey ctrl+b, c fires");
        check(settle(heard, user) && single == 1 && steps == 1, "each fires once");
        keyboard::unhook_all_hotkeys();
    }
    {
        sent.take();
        keyboard::add_abbreviation("tw", "two words");
        user.tap(T);
        user.tap(W);
        user.tap(SPACE);
        // Three backspaces (the word and its space), then the text.
        const std::vector<int> expected = {BACKSPACE, BACKSPACE, BACKSPACE, T, W, O, SPACE, W, O, R, D, S};
        std::vector<int> downs;
        wait_until([&] {
            for (const auto& [code, value] : sent.take())
                if (value == 1) downs.push_back(code);
            return downs.size() >= expected.size();
        });
        check(downs == expected, "the abbreviation 'tw' is typed as three backspaces and 'two words' (" +
                                     std::to_string(downs.size()) + " keys)");
    }

    // --- The library's own keys: sent, never heard, never left held ---------
    {
        const std::size_t from = heard.size();
        sent.take();
        keyboard::press("shift+x");
        keyboard::release("shift+x");
        keyboard::send("ctrl+alt+t");
        keyboard::write("hello");
        keyboard::start_recording();
        user.tap(ESC);
        check(settle(heard, user), "esc recorded");
        auto recorded = keyboard::stop_recording();
        std::vector<keyboard::KeyboardEvent> esc;
        for (const auto& e : recorded)
            if (e.scan_code == ESC) esc.push_back(e);
        check(esc.size() == 2, "the recording holds esc down and up");
        keyboard::play(esc, 0);
        const auto keys = sent.take(4 + 6 + 10 + 2);
        check(keys.size() == 22 && keys[0] == std::pair{LEFT_SHIFT, 1} && keys[1] == std::pair{X, 1} &&
                  keys[2] == std::pair{X, 0} && keys[3] == std::pair{LEFT_SHIFT, 0} &&
                  keys.back() == std::pair{ESC, 0},
              "press, release, send, write and play reach the virtual keyboard (" + std::to_string(keys.size()) +
                  " key records)");
        check(settle(heard, user), "later keys are heard");
        bool own_heard = false;
        for (const auto& e : heard.all()) own_heard |= e.device == own;
        check(!own_heard, "no key from the library's own virtual keyboard is reported");
        const char* names[] = {"shift", "x", "ctrl", "alt", "t", "h", "e", "l", "o", "esc"};
        std::string held;
        for (const char* name : names)
            if (keyboard::is_pressed(name)) held += std::string(" ") + name;
        check(held.empty(), "no key is left counted as held after press/release/send/write/play:" + held);
        check(keyboard::stash_state().empty(), "stash_state finds nothing held");
        (void)from;
    }

    // --- Typing while the user holds modifiers -----------------------------
    // From a hotkey's callback, with the user still holding its ctrl and
    // shift: the text goes out plain, nothing is released or pressed on the
    // user's behalf, and the virtual keyboard holds nothing afterwards, also
    // once the user lets go. (The virtual keyboard is a keyboard of its own:
    // it cannot release the user's keys, and what it presses stays pressed.)
    for (const bool suppress : {false, true}) {
        const std::string what = suppress ? " (suppressing)" : "";
        std::atomic<int> written{0};
        keyboard::Remover hotkey = keyboard::add_hotkey(
            "ctrl+shift+x",
            [&] {
                keyboard::write("hi");
                ++written;
            },
            {}, suppress);
        sent.take();
        user.key(LEFT_CTRL, 1);
        user.key(LEFT_SHIFT, 1);
        user.tap(X);
        check(wait_until([&] { return written == 1; }), "the hotkey ctrl+shift+x fires and writes" + what);
        keyboard::send(F12);  // after the written keys on the virtual keyboard
        const auto typed = sent.take_until({F12, 1});
        check(typed == (std::vector<std::pair<int, int>>{{H, 1}, {H, 0}, {I, 1}, {I, 0}}),
              "the virtual keyboard types h and i, nothing else:" + records_text(typed) + what);
        const auto held = keys_down_on(own);
        check(held && held->empty(), "the virtual keyboard holds no key after write:" + codes_text(held) + what);
        user.key(LEFT_SHIFT, 0);
        user.key(LEFT_CTRL, 0);
        check(settle(heard, user), "the user lets go" + what);
        const auto after = keys_down_on(own);
        check(after && after->empty(), "nor once the user let go:" + codes_text(after) + what);
        hotkey();
    }

    // --- Key repeats, replayed and remapped ------------------------------------
    // The kernel drops a key-down of a key its device holds already: a
    // repeat goes out as a repeat record (value 2), or the hold is lost.
    {
        keyboard::start_recording();
        user.key(E, 1);
        for (int i = 0; i < 4; ++i) user.key(E, 2);
        user.key(E, 0);
        check(settle(heard, user), "a held e with its repeats is heard");
        std::vector<keyboard::KeyboardEvent> held_e;
        for (const auto& e : keyboard::stop_recording())
            if (e.scan_code == E) held_e.push_back(e);
        check(held_e.size() == 6, "the recording holds e down, its four repeats and its release (" +
                                      std::to_string(held_e.size()) + " events)");
        sent.take();
        keyboard::play(held_e, 0);
        keyboard::send(F12);
        const auto played = sent.take_until({F12, 1});
        const std::vector<std::pair<int, int>> held_with_repeats{{E, 1}, {E, 2}, {E, 2}, {E, 2}, {E, 2}, {E, 0}};
        check(played == held_with_repeats, "played back, e is held with its repeats:" + records_text(played));
    }
    {
        keyboard::Remover remap = keyboard::remap_key("f7", "f8");
        sent.take();
        user.key(F7, 1);
        for (int i = 0; i < 3; ++i) user.key(F7, 2);
        user.key(F7, 0);
        check(settle(heard, user), "a held f7 with its repeats is heard");
        keyboard::send(F12);
        const auto remapped = sent.take_until({F12, 1});
        const std::vector<std::pair<int, int>> f8_with_repeats{{F8, 1}, {F8, 2}, {F8, 2}, {F8, 2}, {F8, 0}};
        check(remapped == f8_with_repeats, "remapped to f8, f7's repeats are f8's:" + records_text(remapped));
        remap();
    }

    // --- Codes above 255 ---------------------------------------------------
    {
        sent.take();
        keyboard::press(300);
        keyboard::release(300);
        check(sent.take(2) == (std::vector<std::pair<int, int>>{{300, 1}, {300, 0}}),
              "key code 300 reaches the virtual keyboard");
        bool refused = false;
        try {
            keyboard::press(KEY_MAX_ + 1);
        } catch (const keyboard::ValueError&) {
            refused = true;
        }
        check(refused, "a code beyond the kernel's highest key code fails");
    }

    // --- Another process that uses the library ------------------------------
    {
        ChildRun child = start_child("sender");
        std::string line;
        char c;
        while (::read(child.output, &c, 1) == 1 && c != '\n') line += c;
        const std::string child_keyboard =
            event_path_of_phys("keyboard-library/" + line.substr(line.find(' ') + 1) + "/", true);
        check(!child_keyboard.empty(), "the other process's virtual keyboard is listed: " + child_keyboard);
        check(wait_until([&] { return process_has_open(::getpid(), child_keyboard); }),
              "a virtual keyboard that comes while listening is read");
        const std::size_t from = heard.size();
        (void)!::write(child.go, "g", 1);
        const auto down = heard.wait_for(Z, "down", child_keyboard, from);
        const auto up = heard.wait_for(Z, "up", child_keyboard, from);
        check(down && up && *down < *up, "the keys another process sends through the library are heard");
        finish_child(child);
        check(!keyboard::is_pressed("z"), "z is not held");
    }

    // --- Keyboards that come and go -----------------------------------------
    {
        auto later = std::make_unique<UserKeyboard>("Hotplug Keyboard", "user-keyboard/2");
        check(wait_until([&] { return process_has_open(::getpid(), later->path()); }),
              "a keyboard plugged in while listening is opened");
        std::size_t from = heard.size();
        later->tap(Q);
        check(heard.wait_for(Q, "up", later->path(), from).has_value(), "its keys are heard");
        later->key(Q, 1);
        check(wait_until([] { return keyboard::is_pressed("q"); }), "q held on it counts as held");
        from = heard.size();
        const std::string path = later->path();
        later->destroy();
        check(wait_until([] { return !keyboard::is_pressed("q"); }), "q counts as released when the keyboard goes");
        check(heard.wait_for(Q, "up", path, from).has_value(), "its key-up is reported");
        later->create();
        check(wait_until([&] { return process_has_open(::getpid(), later->path()); }),
              "the keyboard plugged in again is opened (" + later->path() + ")");
        from = heard.size();
        later->tap(W);
        check(heard.wait_for(W, "up", later->path(), from).has_value(), "its keys are heard again");
    }

    // --- Bursts -------------------------------------------------------------
    const int letters[] = {A, S, D, E, R, T, O, Q, W, B, C, X, Z, M};
    auto none_held = [&] {
        std::string held;
        for (int code : letters)
            if (keyboard::is_pressed(code)) held += " " + std::to_string(code);
        return held;
    };
    {
        // Hundreds of keys as fast as the keyboard gives them; a plain reader
        // of the keyboard beside the library shows what the kernel delivered.
        RawReader beside(user.path());
        check(settle(heard, user), "keys are heard before the burst");
        const std::size_t from = heard.size();
        for (int i = 0; i < 300; ++i) user.tap(letters[i % 14]);
        const std::size_t plain = beside.take(600, 5).size();
        // Keys taken back by the state after dropped records are not reported,
    // so later keys are waited for until one comes through.
    check(wait_until([&] { return settle(heard, user, 2); }, 120), "after a burst of 300 keys, later keys are heard");
        const auto all = heard.all();
        std::size_t seen = 0;
        bool in_order = true;
        std::map<int, bool> down;
        for (std::size_t i = from; i < all.size(); ++i) {
            if (all[i].device != user.path() || all[i].scan_code == F12) continue;
            ++seen;
            const bool is_down = all[i].event_type == "down";
            in_order &= down[all[i].scan_code] != is_down;
            down[all[i].scan_code] = is_down;
        }
        // How many arrive depends on how this machine schedules the writer
        // and the readers; the kernel drops records for any reader that falls
        // behind, and the library then follows the keyboard's state.
        std::printf("     the burst: the library heard %zu of 600 key events, a plain reader beside it %zu\n", seen,
                    plain);
        check(in_order, "every key's events alternate down and up");
        check(none_held().empty(), "no key of the burst is left held:" + none_held());
        std::atomic<int> fired{0};
        keyboard::Remover hotkey = keyboard::add_hotkey("ctrl+alt+j", [&] { ++fired; });
        user.chord({LEFT_CTRL, LEFT_ALT}, J);
        check(wait_until([&] { return fired == 1; }), "a hotkey registered after the burst fires");
        hotkey();
    }
    {
        // The listener held up while the keyboard sends: the kernel drops
        // records, and the pressed keys follow the keyboard anyway.
        std::mutex mutex;
        std::condition_variable changed;
        bool stalled = false, go_on = false;
        keyboard::Remover stall = keyboard::hook(
            [&](const keyboard::KeyboardEvent&) {
                std::unique_lock lock(mutex);
                if (!stalled) {
                    stalled = true;
                    changed.notify_all();
                    changed.wait(lock, [&] { return go_on; });
                }
                return true;
            },
            /*suppress=*/true);
        // f (not among the burst's keys) goes down and the listener is held
        // up on it; its key-up comes while nobody reads, and so is lost among
        // the dropped records.
        user.key(F, 1);
        {
            std::unique_lock lock(mutex);
            check(changed.wait_for(lock, std::chrono::seconds(30), [&] { return stalled; }), "the listener is held up");
        }
        user.key(F, 0);
        for (int i = 0; i < 300; ++i) user.tap(letters[i % 14]);
        user.key(LEFT_SHIFT, 1);
        user.key(A, 1);
        {
            std::lock_guard lock(mutex);
            go_on = true;
        }
        changed.notify_all();
        check(wait_until([] { return keyboard::is_pressed("shift") && keyboard::is_pressed(A); }),
              "after dropped records, the keys held on the keyboard count as held");
        check(settle(heard, user), "later keys are heard");
        stall();
        std::string held = none_held();
        if (keyboard::is_pressed(F)) held += " " + std::to_string(F);
        check(held == " " + std::to_string(A), "and only those:" + held);
        user.key(A, 0);
        user.key(LEFT_SHIFT, 0);
        check(wait_until([] { return !keyboard::is_pressed("shift") && !keyboard::is_pressed(A); }),
              "released, they count as released");
        std::atomic<int> fired{0};
        keyboard::add_hotkey("ctrl+alt+j", [&] { ++fired; });
        user.chord({LEFT_CTRL, LEFT_ALT}, J);
        check(wait_until([&] { return fired == 1; }), "a hotkey registered after the bursts fires");
    }

    // --- Starts that cannot hear anything, a send that cannot reach the kernel ---
    {
        const struct {
            const char* mode;
            const char* expected;
        } starts[] = {
            {"start-no-input", "RESULT OSError: [Errno 2] No such file or directory: '/dev/input/event"},
            {"start-nothing", "RESULT AssertionError: No keyboard to read and no virtual keyboard"},
            {"send-without-uinput", "RESULT OSError: Key code 767 is not a key of '/dev/input/event"},
        };
        for (const auto& start : starts) {
            ChildRun child = start_child(start.mode);
            const auto output = finish_child(child);
            std::string result;
            if (output) {
                const auto at = output->find("RESULT ");
                if (at != std::string::npos) result = output->substr(at, output->find('\n', at) - at);
            }
            check(output && result.rfind(start.expected, 0) == 0,
                  std::string(start.mode) + " fails at once: " + (output ? result : "no answer in time"));
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The second part: no uinput module (removed before this runs), so keys go
// out through the first keyboard's own event device, the emulated PS/2
// keyboard. The kernel hands what is written there back to every reader of
// the device: another program sees the keys, this process's hooks must not.
// The user's keys are records this program writes to the device itself, as
// another program would.

// The event device of the first keyboard in the kernel's list.
std::string first_keyboard() {
    std::istringstream list(read_text("/proc/bus/input/devices"));
    std::string line;
    while (std::getline(list, line)) {
        if (line.rfind("H: Handlers=", 0) != 0 || line.find("kbd") == std::string::npos) continue;
        const auto at = line.find("event");
        if (at == std::string::npos) continue;
        std::size_t end = at + 5;
        while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
        return "/dev/input/" + line.substr(at, end - at);
    }
    return {};
}

// Key records written to the keyboard's event device as a program of the user's would.
class TypedOnDevice {
public:
    explicit TypedOnDevice(const std::string& path) : fd_(::open(path.c_str(), O_WRONLY | O_CLOEXEC)) {}
    ~TypedOnDevice() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool open() const { return fd_ >= 0; }
    // The keys as (code, value), one packet each, in one write.
    void keys(std::initializer_list<std::pair<int, int>> keys) {
        std::vector<Record> records;
        for (const auto& [code, value] : keys) {
            records.push_back({0, 0, EV_KEY_, static_cast<std::uint16_t>(code), value});
            records.push_back({0, 0, EV_SYN_, 0, 0});
        }
        const auto size = static_cast<ssize_t>(records.size() * sizeof(Record));
        if (::write(fd_, records.data(), static_cast<std::size_t>(size)) != size) std::printf("key write failed\n");
    }

private:
    int fd_;
};

int run_without_uinput() {
    check(!std::filesystem::exists("/dev/uinput"), "the uinput module is gone");
    const std::string keyboard_path = first_keyboard();
    check(!keyboard_path.empty(), "the first keyboard: " + keyboard_path);
    Heard heard;
    try {
        keyboard::hook([&](const keyboard::KeyboardEvent& e) {
            heard.add(e);
            return false;
        });
    } catch (const keyboard::Error& e) {
        check(false, std::string("hook: ") + e.kind() + ": " + e.what());
        return 1;
    }
    RawReader other(keyboard_path);  // what any other program reading the keyboard gets
    TypedOnDevice user(keyboard_path);
    check(other.open() && user.open(), "a reader and a writer of the keyboard's event device");
    auto settle_here = [&] {
        const std::size_t from = heard.size();
        user.keys({{F12, 1}, {F12, 0}});
        return heard.wait_for(F12, "up", keyboard_path, from).has_value();
    };
    auto heard_code = [&](int code, std::size_t from) {
        const auto all = heard.all();
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].scan_code == code) return true;
        return false;
    };
    check(settle_here(), "the user's keys on it are heard");

    // What the library sends: other programs see it, its own hooks do not.
    {
        other.take();
        const std::size_t from = heard.size();
        keyboard::send("x");
        check(settle_here(), "keys after send(\"x\") are heard");
        const auto seen = other.take_until({F12, 1});
        check(seen == (std::vector<std::pair<int, int>>{{X, 1}, {X, 0}}),
              "another reader of the keyboard gets x:" + records_text(seen));
        check(!heard_code(X, from), "the process's own hooks do not hear x");
        check(!keyboard::is_pressed("x"), "x is not counted as held");
    }
    // A hotkey that sends its own key fires once for one press, not for ever.
    {
        std::atomic<int> fired{0};
        keyboard::Remover hotkey = keyboard::add_hotkey("f9", [&] {
            ++fired;
            keyboard::send("f9");
        });
        other.take();
        user.keys({{F9, 1}, {F9, 0}});
        check(wait_until([&] { return fired >= 1; }), "f9 pressed once fires the hotkey");
        check(!wait_until([&] { return fired >= 2; }, 1.0),
              "and only once, although its callback sends f9 (" + std::to_string(fired.load()) + " times)");
        hotkey();
        check(settle_here(), "later keys are heard");
        const auto seen = other.take_until({F12, 1});
        const auto f9s = std::count(seen.begin(), seen.end(), std::pair{F9, 1});
        check(f9s >= 2, "another reader gets the user's f9 and the one the callback sent (" + std::to_string(f9s) + ")");
    }
    // The library's key-up of a key the user holds takes it up in the kernel,
    // whose device then drops the user's own release: the key is not left
    // counted as held.
    {
        user.keys({{Q, 1}});
        check(wait_until([] { return keyboard::is_pressed("q"); }), "q held by the user counts as held");
        keyboard::send("q");
        user.keys({{Q, 0}});
        check(settle_here(), "keys after it are heard");
        check(!keyboard::is_pressed("q"), "after send(\"q\") and the user's release, q is not counted as held");
    }
    // A key the keyboard does not have cannot go out through it: an OSError,
    // and nothing the send pressed before it stays down (the lead's part:
    // the core releases what it pressed).
    {
        std::string error;
        try {
            keyboard::send(keyboard::Key::List{keyboard::Key(LEFT_CTRL), keyboard::Key(KEY_MAX_)});
        } catch (const keyboard::OSError& e) {
            error = e.what();
        } catch (const keyboard::Error& e) {
            error = std::string("not an OSError: ") + e.kind() + ": " + e.what();
        }
        check(error.rfind("Key code 767 is not a key of '" + keyboard_path + "'", 0) == 0,
              "ctrl and a key the keyboard lacks: " + error);
        const auto down = keys_down_on(keyboard_path);
        check(down && down->empty(), "the keyboard holds no key after the failed send:" + codes_text(down));
        other.take();
        keyboard::send("b");
        check(settle_here(), "keys after it are heard");
        const auto seen = other.take_until({F12, 1});
        check(seen == (std::vector<std::pair<int, int>>{{B, 1}, {B, 0}}), "a later b goes out alone:" + records_text(seen));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "sender") return run_sender();
    if (mode == "start-no-input") return run_start(false);
    if (mode == "start-nothing") return run_start(true);
    if (mode == "send-without-uinput") return run_send_without_uinput();
    if (mode == "without-uinput") {
        run_without_uinput();
        if (failures == 0)
            std::printf("KEYBOARD-QEMU-RESULT-WITHOUT-UINPUT: PASS (%d checks)\n", checks);
        else
            std::printf("KEYBOARD-QEMU-RESULT-WITHOUT-UINPUT: FAIL %d of %d checks\n", failures, checks);
        std::fflush(stdout);
        _exit(failures == 0 ? 0 : 1);
    }

    std::printf("processors: %u\n", std::thread::hardware_concurrency());
    check(std::thread::hardware_concurrency() >= 2, "two virtual processors");
    run_suite();
    if (failures == 0)
        std::printf("KEYBOARD-QEMU-RESULT: PASS (%d checks)\n", checks);
    else
        std::printf("KEYBOARD-QEMU-RESULT: FAIL %d of %d checks\n", failures, checks);
    std::fflush(stdout);
    _exit(failures == 0 ? 0 : 1);
}
