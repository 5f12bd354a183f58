// The first hook registered from a DLL's static initializer, while the
// system's loader lock is held: no thread can run until the DLL has loaded,
// so the start must not wait for its listening thread. The DLL loads, and
// its hook hears keys once the listening thread runs.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <thread>

namespace {

using Counter = int (*)();

// A function of the DLL (through the generic function type, which any other converts from).
Counter counter_of(HMODULE dll, const char* name) {
    return reinterpret_cast<Counter>(reinterpret_cast<void (*)()>(GetProcAddress(dll, name)));
}

TEST(WinLoad, AHookRegisteredWhileADllLoadsDoesNotHoldTheLoadUpAndHearsKeys) {
    // A start that waits for its listening thread never returns here: the
    // test then fails on its time-out.
    HMODULE dll = LoadLibraryW(L"hook_at_load.dll");
    ASSERT_NE(dll, nullptr) << GetLastError();
    const Counter registered = counter_of(dll, "hook_at_load_registered");
    const Counter downs = counter_of(dll, "hook_at_load_downs");
    ASSERT_NE(registered, nullptr);
    ASSERT_NE(downs, nullptr);
    EXPECT_EQ(registered(), 1);
    // The hook is installed once the listening thread runs: a key is sent
    // until the DLL's hook has heard one, for at most a minute.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (downs() == 0 && std::chrono::steady_clock::now() < give_up) {
        keybd_event(VK_F13, 0, 0, 0);
        keybd_event(VK_F13, 0, KEYEVENTF_KEYUP, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GT(downs(), 0);
}

}  // namespace
