// Runs as the test program of a small virtual machine whose kernel has evdev
// and uinput loaded (see run.sh). The backend creates its virtual output
// keyboard through uinput, finds it in the kernel's device list, and the keys
// it sends come back from the keyboard's event device, named after the keymap.
//
// Prints "KEYBOARD-QEMU-RESULT: PASS" or "KEYBOARD-QEMU-RESULT: FAIL <why>".
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "keyboard/errors.hpp"
#include "keyboard/queue.hpp"
#include "nixcommon.hpp"
#include "nixkeyboard.hpp"

namespace nix = keyboard::detail::nix;

namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int failures = 0;

void check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok) ++failures;
}

std::string names(const std::vector<std::string>& list) {
    std::string text = "(";
    for (std::size_t i = 0; i < list.size(); ++i) text += (i ? ", " : "") + list[i];
    return text + ")";
}

}  // namespace

int main(int argc, char** argv) {
    const std::string data = argc > 1 ? argv[1] : "/data";
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    nix::LinuxSystem system = nix::LinuxSystem::real();
    // The console keymap as dumpkeys printed it on the build machine.
    system.run_program = [&](const std::vector<std::string>& command) {
        return read_text(data + (command.at(1) == "--keys-only" ? "/dumpkeys-keys-only.txt"
                                                                 : "/dumpkeys-long-info.txt"));
    };
    auto backend = std::make_shared<nix::LinuxBackend>(system);

    try {
        backend->init();
    } catch (const keyboard::Error& e) {
        std::printf("KEYBOARD-QEMU-RESULT: FAIL init: %s: %s\n", e.kind(), e.what());
        return 1;
    }

    // The virtual keyboard is in the kernel's list as a keyboard.
    const std::string devices = read_text("/proc/bus/input/devices");
    std::printf("--- /proc/bus/input/devices\n%s---\n", devices.c_str());
    const auto at = devices.find("N: Name=\"Virtual Keyboard\"");
    check(at != std::string::npos, "the virtual keyboard is listed");
    std::string virtual_path;
    if (at != std::string::npos) {
        const auto paths = nix::parse_proc_devices(std::string_view(devices).substr(at), "kbd");
        check(!paths.empty(), "the virtual keyboard has the kbd handler and an event device");
        if (!paths.empty()) virtual_path = paths.front();
    }

    keyboard::Queue<keyboard::KeyboardEvent> events;
    std::thread([&] {
        try {
            backend->listen([&](const keyboard::KeyboardEvent& e) {
                events.put(e);
                return true;
            });
        } catch (const keyboard::Error& e) {
            std::printf("listen ended: %s: %s\n", e.kind(), e.what());
        }
    }).detach();
    // Events written before a reader has opened its device are not queued
    // for it: wait until this process holds the virtual keyboard's file open.
    bool opened = false;
    for (int i = 0; i < 1000 && !opened; ++i) {
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ignored;
            if (std::filesystem::read_symlink(fd.path(), ignored) == virtual_path) opened = true;
        }
        if (!opened) usleep(10000);
    }
    check(opened, "a reader has opened " + virtual_path);

    backend->press(30);
    backend->release(30);
    backend->press(42);
    backend->press(30);
    backend->release(30);
    backend->release(42);

    const struct {
        const char* type;
        int code;
        const char* name;
        std::vector<std::string> modifiers;
    } expected[] = {
        {"down", 30, "a", {}},  {"up", 30, "a", {}},           {"down", 42, "shift", {}},
        {"down", 30, "A", {"shift"}}, {"up", 30, "A", {"shift"}}, {"up", 42, "shift", {"shift"}},
    };
    for (const auto& x : expected) {
        const auto e = events.get(10.0);
        if (!e) {
            check(false, std::string("no event for ") + x.type + " " + std::to_string(x.code));
            break;
        }
        const std::string what = "event " + std::string(e->event_type) + " " + std::to_string(e->scan_code) + " " +
                                 e->name.value_or("?") + " " + names(e->modifiers.value_or(std::vector<std::string>{})) +
                                 " from " + e->device.value_or("?");
        check(e->event_type == x.type && e->scan_code == x.code && e->name == x.name && e->modifiers == x.modifiers &&
                  e->device == virtual_path,
              what);
    }

    if (failures == 0)
        std::printf("KEYBOARD-QEMU-RESULT: PASS\n");
    else
        std::printf("KEYBOARD-QEMU-RESULT: FAIL %d checks\n", failures);
    std::fflush(stdout);
    _exit(failures == 0 ? 0 : 1);
}
