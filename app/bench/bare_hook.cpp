// The baseline of the idle benchmark: a program that installs one low-level
// keyboard hook, passes every event on, and waits in its message loop.
#include <windows.h>

namespace {

LRESULT CALLBACK pass_on(int code, WPARAM wparam, LPARAM lparam) { return CallNextHookEx(nullptr, code, wparam, lparam); }

}  // namespace

int main() {
    HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, pass_on, GetModuleHandleW(nullptr), 0);
    if (hook == nullptr) return 1;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    UnhookWindowsHookEx(hook);
    return 0;
}
