// What the virtual machine's test programs share: the check lines they print,
// waits, the kernel's device list, and a keyboard of the user's made through
// uinput. Included after the library's header: the kernel's macros (KEY_DOWN,
// KEY_UP, ...) would take the names the header declares.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include <linux/input.h>
#include <linux/uinput.h>

namespace {

using Clock = std::chrono::steady_clock;

int failures = 0;
int checks = 0;

bool check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    std::fflush(stdout);
    ++checks;
    if (!ok) ++failures;
    return ok;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits until the condition holds; the bound only keeps a broken build from
// hanging the suite.
bool wait_until(const std::function<bool()>& condition, double seconds = 30) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The event device of the entry in the kernel's device list whose physical
// place text is `phys` (or begins with it when `prefix`); empty when none.
std::string event_path_of_phys(const std::string& phys, bool prefix = false) {
    std::istringstream list(read_text("/proc/bus/input/devices"));
    std::string line, entry_phys;
    while (std::getline(list, line)) {
        if (line.rfind("P: Phys=", 0) == 0) entry_phys = line.substr(8);
        if (line.rfind("H: Handlers=", 0) == 0) {
            const bool match = prefix ? entry_phys.rfind(phys, 0) == 0 : entry_phys == phys;
            const auto at = line.find("event");
            if (match && at != std::string::npos) {
                std::size_t end = at + 5;
                while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
                return "/dev/input/" + line.substr(at, end - at);
            }
        }
        if (line.empty()) entry_phys.clear();
    }
    return {};
}

// Whether this process holds the file open.
struct Record {
    std::int64_t seconds, microseconds;
    std::uint16_t type, code;
    std::int32_t value;
};
static_assert(sizeof(Record) == sizeof(input_event));

constexpr int EV_SYN_ = EV_SYN, EV_KEY_ = EV_KEY, KEY_MAX_ = KEY_MAX;

// A keyboard of the user's, made through uinput.
class UserKeyboard {
public:
    UserKeyboard(std::string name, std::string phys) : name_(std::move(name)), phys_(std::move(phys)) { create(); }
    ~UserKeyboard() { destroy(); }

    void create() {
        fd_ = ::open("/dev/uinput", O_WRONLY | O_CLOEXEC);
        ::ioctl(fd_, UI_SET_EVBIT, EV_KEY_);
        for (int code = 1; code <= 255; ++code) ::ioctl(fd_, UI_SET_KEYBIT, code);
        ::ioctl(fd_, UI_SET_PHYS, phys_.c_str());
        uinput_user_dev setup{};
        std::memcpy(setup.name, name_.data(), std::min<std::size_t>(name_.size(), sizeof setup.name - 1));
        setup.id = {BUS_USB, 0x1234, 0x5678, 1};
        if (::write(fd_, &setup, sizeof setup) != static_cast<ssize_t>(sizeof setup)) std::printf("setup write failed\n");
        ::ioctl(fd_, UI_DEV_CREATE);
        wait_until([&] { return !event_path_of_phys(phys_).empty(); });
        path_ = event_path_of_phys(phys_);
    }
    void destroy() {
        if (fd_ < 0) return;
        ::ioctl(fd_, UI_DEV_DESTROY);
        ::close(fd_);
        fd_ = -1;
    }
    const std::string& path() const { return path_; }

    void key(int code, int value) {
        const Record records[2] = {{0, 0, EV_KEY_, static_cast<std::uint16_t>(code), value}, {0, 0, EV_SYN_, 0, 0}};
        if (::write(fd_, records, sizeof records) != static_cast<ssize_t>(sizeof records)) std::printf("key write failed\n");
    }
    void tap(int code) {
        key(code, 1);
        key(code, 0);
    }
    // The modifiers down in order, a tap of the key, the modifiers up in reverse.
    void chord(std::initializer_list<int> modifiers, int code) {
        for (int m : modifiers) key(m, 1);
        tap(code);
        for (auto m = std::rbegin(modifiers); m != std::rend(modifiers); ++m) key(*m, 0);
    }

private:
    std::string name_, phys_, path_;
    int fd_ = -1;
};

}  // namespace
