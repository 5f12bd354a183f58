// A second process that watches the keyboard: a low-level hook that writes one
// line per key event it receives ("ready" first), "<message> <vk> <scan>
// <flags> <extra>" in hexadecimal, and passes every event on. It ends when its
// standard input closes.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <thread>

namespace {

LRESULT CALLBACK watch(int code, WPARAM message, LPARAM data) {
    if (code >= 0) {
        const auto* record = reinterpret_cast<const KBDLLHOOKSTRUCT*>(data);
        std::printf("%llx %lx %lx %lx %llx\n", static_cast<unsigned long long>(message), record->vkCode,
                    record->scanCode, record->flags, static_cast<unsigned long long>(record->dwExtraInfo));
        std::fflush(stdout);
    }
    return CallNextHookEx(nullptr, code, message, data);
}

}  // namespace

int main() {
    const DWORD self = GetCurrentThreadId();
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    const HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, watch, GetModuleHandleW(nullptr), 0);
    if (!hook) return 2;
    std::thread([self] {
        char buffer[64];
        DWORD read = 0;
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof(buffer), &read, nullptr) && read > 0) {
        }
        PostThreadMessageW(self, WM_QUIT, 0, 0);
    }).detach();
    std::printf("ready\n");
    std::fflush(stdout);
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    UnhookWindowsHookEx(hook);
    return 0;
}
