// A second process that uses the library: every key event its listener
// reports becomes one line, "<event type> <scan code> <name>" ("ready" first,
// once its hook reports keys). It ends when its standard input closes.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <cstdio>

#include "keyboard/keyboard.hpp"

namespace {

constexpr int kSentinelScan = 0x76;  // F24, tapped until the hook reports it

void tap_sentinel() {
    INPUT records[2]{};
    for (INPUT& record : records) {
        record.type = INPUT_KEYBOARD;
        record.ki.wVk = VK_F24;
        record.ki.wScan = kSentinelScan;
    }
    records[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, records, sizeof(INPUT));
}

}  // namespace

int main() {
    std::atomic<bool> reporting{false};
    keyboard::hook([&reporting](const keyboard::KeyboardEvent& e) {
        if (!reporting) {
            reporting = e.scan_code == kSentinelScan;
            return true;
        }
        std::printf("%s %d %s\n", e.event_type.c_str(), e.scan_code, e.name.value_or("").c_str());
        std::fflush(stdout);
        return true;
    });
    // The listener installs its hook some time after it starts.
    for (int attempt = 0; attempt < 400 && !reporting; ++attempt) {
        tap_sentinel();
        Sleep(50);
    }
    if (!reporting) return 2;
    Sleep(100);  // the sentinel's key-up passes before the first report
    std::printf("ready\n");
    std::fflush(stdout);
    char buffer[64];
    DWORD read = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof(buffer), &read, nullptr) && read > 0) {
    }
    return 0;
}
