// The second test program of the virtual machine (see run.sh): the library on
// the console keymap that is loaded, the kernel's built-in one or one that
// loadkeys loaded before the program started. It types text through the
// library and reads what the console received from /dev/tty1 (raw mode, the
// keyboard in Unicode mode); it presses keys on a uinput keyboard of its own
// as the user and reads what the library sends from the library's virtual
// keyboard.
//
//   guest_layouts stock | us | de-latin1 | fr-latin1 | us-intl
//
// Prints one "ok  " or "FAIL" line per check and at the end
// "KEYBOARD-QEMU-LAYOUT <layout>: PASS" or "... FAIL <count> of <n> checks".
#include <fcntl.h>
#include <linux/kd.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "keyboard/keyboard.hpp"

#include "guest_support.hpp"

namespace {

// Bytes as C escapes, for the report.
std::string shown(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
            out += buffer;
        }
    }
    return out + "\"";
}

// The key-downs that an event device reports, read on a thread of its own.
class SentKeys {
public:
    explicit SentKeys(const std::string& path) : state_(std::make_shared<State>()) {
        state_->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::thread([state = state_] {
            Record r;
            while (::read(state->fd, &r, sizeof r) == static_cast<ssize_t>(sizeof r)) {
                if (r.type != EV_KEY_ || r.value != 1) continue;
                std::lock_guard lock(state->mutex);
                state->downs.push_back(r.code);
            }
        }).detach();
    }
    std::vector<int> take(std::size_t at_least) {
        wait_until([&] {
            std::lock_guard lock(state_->mutex);
            return state_->downs.size() >= at_least;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::lock_guard lock(state_->mutex);
        return std::exchange(state_->downs, {});
    }

private:
    struct State {
        int fd = -1;
        std::mutex mutex;
        std::vector<int> downs;
    };
    std::shared_ptr<State> state_;
};

// The first console in raw mode: what its keyboard typed, byte for byte.
class Console {
public:
    Console() {
        fd_ = ::open("/dev/tty1", O_RDWR | O_NOCTTY | O_CLOEXEC);
        ::ioctl(fd_, KDSKBMODE, K_UNICODE);
        termios t{};
        ::tcgetattr(fd_, &t);
        ::cfmakeraw(&t);
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        ::tcsetattr(fd_, TCSANOW, &t);
    }
    bool open() const { return fd_ >= 0; }
    // Everything that arrives until nothing more has come for a while, once
    // at least `expected` bytes have come (at most `longest` seconds).
    std::string read_quiet(double quiet_seconds = 0.8, double longest = 20, std::size_t expected = 0) {
        std::string text;
        const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(longest));
        auto last = Clock::now();
        while (Clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char buffer[256];
                const ssize_t n = ::read(fd_, buffer, sizeof buffer);
                if (n > 0) {
                    text.append(buffer, static_cast<std::size_t>(n));
                    last = Clock::now();
                    continue;
                }
            }
            const double quiet = text.size() >= expected ? quiet_seconds : longest;
            if (std::chrono::duration<double>(Clock::now() - last).count() > quiet) break;
        }
        return text;
    }
    // What the console received while `action` ran; when `expected` bytes
    // are awaited, a shorter quiet after them ends the wait.
    std::string typed_by(const std::function<void()>& action, std::size_t expected = 0) {
        read_quiet(0.2);
        action();
        return expected ? read_quiet(0.3, 20, expected) : read_quiet();
    }

private:
    int fd_ = -1;
};

struct LayoutFacts {
    int minus_key;               // the main minus key
    std::vector<std::string> words;  // typed as they are
};

const std::map<std::string, LayoutFacts> layouts{
    {"stock", {12, {"Hello World", "a-b"}}},
    {"us", {12, {"Hello World", "a-b"}}},
    {"de-latin1", {53, {"Hello World", "Z\u00FCrich", "^e", "\u00EA", "\u00C4rger"}}},
    {"fr-latin1", {7, {"Hello World", "No\u00EBl", "^e", "\u00EAtre"}}},
    // Its apostrophe and quotation mark come from two dead keys and space.
    {"us-intl", {12, {"Hello World", "it's", "\"a\"", "\u00E7a"}}},
};

}  // namespace

int main(int argc, char** argv) {
    const std::string layout = argc > 1 ? argv[1] : "stock";
    const auto facts = layouts.find(layout);
    if (facts == layouts.end()) {
        std::printf("KEYBOARD-QEMU-LAYOUT %s: FAIL unknown layout\n", layout.c_str());
        return 2;
    }
    Console console;
    check(console.open(), "the first console opens");
    UserKeyboard user("User Keyboard", "layout-user-keyboard/1");

    std::mutex heard_mutex;
    std::vector<keyboard::KeyboardEvent> heard;
    try {
        keyboard::hook([&](const keyboard::KeyboardEvent& e) {
            std::lock_guard lock(heard_mutex);
            heard.push_back(e);
            return false;
        });
    } catch (const keyboard::Error& e) {
        std::printf("KEYBOARD-QEMU-LAYOUT %s: FAIL hook: %s: %s\n", layout.c_str(), e.kind(), e.what());
        return 1;
    }
    const std::string own = event_path_of_phys("keyboard-library/" + std::to_string(::getpid()) + "/", true);
    SentKeys sent(own);
    auto name_heard = [&](int code, std::size_t from) -> std::string {
        std::string name = "(none)";
        wait_until([&] {
            std::lock_guard lock(heard_mutex);
            for (std::size_t i = from; i < heard.size(); ++i)
                if (heard[i].scan_code == code && heard[i].event_type == "down") {
                    name = heard[i].name.value_or("(no name)");
                    return true;
                }
            return false;
        });
        return name;
    };
    auto heard_count = [&] {
        std::lock_guard lock(heard_mutex);
        return heard.size();
    };

    // --- Every printable ASCII character, as itself ------------------------
    std::string ascii;
    for (char c = 0x20; c < 0x7F; ++c) ascii += c;
    const std::string typed = console.typed_by([&] { keyboard::write(ascii, 0, true, false); }, ascii.size());
    check(typed == ascii, layout + ": write of the printable ASCII characters types " + shown(typed));
    for (const std::string& word : facts->second.words) {
        const std::string got = console.typed_by([&] { keyboard::write(word, 0, true, false); }, word.size());
        check(got == word, layout + ": write(" + shown(word) + ") types " + shown(got));
    }

    // --- The minus key ------------------------------------------------------
    const int minus = facts->second.minus_key;
    sent.take(0);
    const std::string dash = console.typed_by([&] { keyboard::write("-", 0, true, false); }, 1);
    const std::vector<int> dash_keys = sent.take(1);
    check(dash == "-" && dash_keys == std::vector<int>{minus},
          layout + ": write(\"-\") presses the minus key " + std::to_string(minus) + ": sent " +
              std::to_string(dash_keys.empty() ? -1 : dash_keys.front()) + ", typed " + shown(dash));
    const keyboard::ScanCodes dash_codes = keyboard::key_to_scan_codes("-");
    check(!dash_codes.empty() && dash_codes.front() == minus, layout + ": key_to_scan_codes(\"-\") begins with the minus key");
    std::size_t from = heard_count();
    console.typed_by([&] { user.chord({}, minus); }, 1);
    const std::string minus_name = name_heard(minus, from);
    check(minus_name == "-", layout + ": the minus key's events are named " + shown(minus_name));

    // --- Letters in both cases ----------------------------------------------
    bool g_found = false;
    try {
        const keyboard::ScanCodes codes = keyboard::key_to_scan_codes("G");
        g_found = codes == keyboard::ScanCodes{34};
    } catch (const keyboard::Error&) {
    }
    check(g_found, layout + ": key_to_scan_codes(\"G\") is the g key");
    from = heard_count();
    const std::string shifted_g = console.typed_by([&] { user.chord({42}, 34); }, 1);
    const std::string g_name = name_heard(34, from);
    check(g_name == "G" && shifted_g == "G", layout + ": shift+g is named " + shown(g_name) + " and types " + shown(shifted_g));

    // --- Dead keys: named by their accent ------------------------------------
    if (layout == "de-latin1") {
        from = heard_count();
        const std::string after_dead = console.typed_by([&] {
            user.chord({}, 41);  // dead circumflex, then space
            user.chord({}, 57);
        }, 1);
        const std::string dead_name = name_heard(41, from);
        check(dead_name == "^" && after_dead == "^",
              layout + ": the dead circumflex key is named " + shown(dead_name) + " (with space it types " + shown(after_dead) + ")");
        // The acute accent has no key that types it: never the dead key on its own.
        const std::string acute = console.typed_by([&] { keyboard::write("\u00B4e", 0, true, false); });
        check(acute.find("\u00E9") == std::string::npos && acute.size() >= 1 && acute.back() == 'e',
              layout + ": write(\"\u00B4e\") does not compose with the e: " + shown(acute));
    }

    // --- Each side of a modifier ---------------------------------------------
    const struct {
        const char* name;
        int code;
    } sides[] = {{"right ctrl", 97}, {"right alt", 100}, {"right shift", 54}, {"right windows", 126},
                 {"left ctrl", 29},  {"left alt", 56},   {"left shift", 42},  {"left windows", 125}};
    for (const auto& side : sides) {
        sent.take(0);
        keyboard::send(side.name);
        const std::vector<int> keys = sent.take(1);
        check(keys == std::vector<int>{side.code}, layout + ": send(\"" + side.name + "\") sends key " +
                                                         std::to_string(side.code) + ", sent " +
                                                         std::to_string(keys.empty() ? -1 : keys.front()));
    }
    std::atomic<int> fired{0};
    keyboard::add_hotkey("left ctrl+a", [&] {
        ++fired;
        return true;
    });
    const int a_key = layout == "fr-latin1" ? 16 : 30;
    console.typed_by([&] { user.chord({97}, a_key); }, 1);
    check(fired == 0, layout + ": left ctrl+a does not fire on right ctrl");
    console.typed_by([&] { user.chord({29}, a_key); }, 1);
    check(wait_until([&] { return fired == 1; }), layout + ": left ctrl+a fires on left ctrl");

    if (failures == 0)
        std::printf("KEYBOARD-QEMU-LAYOUT %s: PASS (%d checks)\n", layout.c_str(), checks);
    else
        std::printf("KEYBOARD-QEMU-LAYOUT %s: FAIL %d of %d checks\n", layout.c_str(), failures, checks);
    std::fflush(stdout);
    return failures == 0 ? 0 : 1;
}
