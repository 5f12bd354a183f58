// Helpers for the tests of the Windows backend under a real user32: reported
// events in comparable form, a second low-level hook that records what reaches
// it, a backend listening on its own thread, key injection, and a thread-safe
// log to wait on.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "keyboard/keyboard_event.hpp"
#include "backends/windows/backend.hpp"

namespace keyboard::testing::win {

using namespace std::chrono_literals;

// Generous: a wait ends as soon as its condition holds; this only bounds a
// failing test.
inline constexpr std::chrono::seconds kPatience{20};

// What a reported event carries, for comparing whole sequences.
struct Reported {
    std::string event_type;
    int scan_code;
    std::optional<std::string> name;
    bool is_keypad;
    friend bool operator==(const Reported&, const Reported&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Reported& r) {
        return out << r.event_type << " " << r.scan_code << " " << r.name.value_or("<none>") << " keypad "
                   << r.is_keypad;
    }
};

inline Reported reported(const KeyboardEvent& e) {
    return {e.event_type, e.scan_code, e.name, e.is_keypad && std::get<bool>(*e.is_keypad)};
}

template <class T>
class Log {
public:
    void add(T item) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(item));
        }
        changed_.notify_all();
    }
    std::vector<T> items() const {
        std::lock_guard lock(mutex_);
        return items_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        items_.clear();
    }
    // Waits until `done` holds for the items; false after `patience`.
    bool wait_until(const std::function<bool(const std::vector<T>&)>& done,
                    std::chrono::milliseconds patience = kPatience) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return done(items_); });
    }
    // Waits until some item satisfies `match`.
    bool wait_for(const std::function<bool(const T&)>& match) const {
        return wait_until([&](const std::vector<T>& items) {
            for (const T& item : items)
                if (match(item)) return true;
            return false;
        });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<T> items_;
};

// The distinct codes of a name lookup, in its order.
inline std::vector<int> codes_of(NamePairs pairs) {
    std::vector<int> out;
    while (auto pair = pairs.next())
        if (std::find(out.begin(), out.end(), pair->scan_code) == out.end()) out.push_back(pair->scan_code);
    return out;
}

// ---- Injection -------------------------------------------------------------------

inline void send_key(WORD vk, WORD scan, DWORD flags, ULONG_PTR extra = 0) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = vk;
    input.ki.wScan = scan;
    input.ki.dwFlags = flags;
    input.ki.dwExtraInfo = extra;
    SendInput(1, &input, sizeof(INPUT));
}
inline void key_down(WORD vk, WORD scan, DWORD flags = 0, ULONG_PTR extra = 0) { send_key(vk, scan, flags, extra); }
inline void key_up(WORD vk, WORD scan, DWORD flags = 0, ULONG_PTR extra = 0) {
    send_key(vk, scan, flags | KEYEVENTF_KEYUP, extra);
}
inline void tap(WORD vk, WORD scan, DWORD flags = 0, ULONG_PTR extra = 0) {
    key_down(vk, scan, flags, extra);
    key_up(vk, scan, flags, extra);
}

// Runs `body` on a thread of its own and waits for it.
inline void from_other_thread(const std::function<void()>& body) { std::thread(body).join(); }

// F24: a key that nothing else in the tests uses; tapped at the end of a
// sequence, it shows that every event before it has been handled.
inline constexpr WORD kSentinelVk = VK_F24;
inline constexpr WORD kSentinelScan = 0x76;
inline void tap_sentinel() { tap(kSentinelVk, kSentinelScan); }
// F23, as unused: tapped until a hook under test is seen to be in place.
inline constexpr WORD kProbeVk = VK_F23;
inline constexpr WORD kProbeScan = 0x6E;

// ---- A second low-level hook -----------------------------------------------------

struct Seen {
    WPARAM message = 0;
    DWORD vk = 0;
    DWORD scan_code = 0;
    DWORD flags = 0;
    ULONG_PTR extra = 0;
    bool down() const { return message == WM_KEYDOWN || message == WM_SYSKEYDOWN; }
};

// A plain low-level keyboard hook on its own thread that records every event
// it receives and passes it on. Install it before the hook under test: the
// system calls the most recent hook first, so this one sees only what the
// other lets through.
class ObserverHook {
public:
    ObserverHook() {
        std::promise<void> ready;
        thread_ = std::thread([this, &ready] {
            thread_id_ = GetCurrentThreadId();
            MSG msg;
            PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // make the message queue
            current() = this;
            hook_ = SetWindowsHookExW(WH_KEYBOARD_LL, &ObserverHook::procedure, GetModuleHandleW(nullptr), 0);
            ready.set_value();
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
            UnhookWindowsHookEx(hook_);
        });
        ready.get_future().wait();
    }
    ~ObserverHook() {
        PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
        thread_.join();
    }
    ObserverHook(const ObserverHook&) = delete;
    ObserverHook& operator=(const ObserverHook&) = delete;

    bool installed() const { return hook_ != nullptr; }
    Log<Seen> seen;

    std::vector<Seen> seen_vk(DWORD vk) const {
        std::vector<Seen> out;
        for (const Seen& s : seen.items())
            if (s.vk == vk) out.push_back(s);
        return out;
    }
    // Waits until a key-up of `vk` has come by.
    bool wait_for_vk_up(DWORD vk) const {
        return seen.wait_for([vk](const Seen& s) { return s.vk == vk && !s.down(); });
    }
    bool wait_sentinel_up() const { return wait_for_vk_up(kSentinelVk); }
    // Key-ups of the sentinel seen since the hook was installed, whatever was
    // cleared from `seen` meanwhile.
    std::size_t sentinel_ups() const { return sentinel_ups_; }

private:
    static ObserverHook*& current() {
        thread_local ObserverHook* self = nullptr;
        return self;
    }
    static LRESULT CALLBACK procedure(int code, WPARAM message, LPARAM data) {
        if (code >= 0 && current()) {
            const auto* record = reinterpret_cast<const KBDLLHOOKSTRUCT*>(data);
            const bool up = message == WM_KEYUP || message == WM_SYSKEYUP;
            if (record->vkCode == kSentinelVk && up) ++current()->sentinel_ups_;
            current()->seen.add({message, record->vkCode, record->scanCode, record->flags, record->dwExtraInfo});
        }
        return CallNextHookEx(nullptr, code, message, data);
    }

    std::thread thread_;
    DWORD thread_id_ = 0;
    HHOOK hook_ = nullptr;
    std::atomic<std::size_t> sentinel_ups_{0};
};

// ---- The backend listening on its own thread -----------------------------------

// Runs the backend's hook and message loop on a thread of its own (the
// listening thread), every reported event going to `callback`; ends the loop
// with WM_QUIT when destroyed.
class Listening {
public:
    Listening(detail::win::WindowsKeyboard& backend, Backend::Callback callback) {
        std::promise<void> ready;
        thread_ = std::thread([&backend, &ready, callback = std::move(callback), this]() mutable {
            thread_id_ = GetCurrentThreadId();
            MSG msg;
            PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
            backend.prepare_intercept(std::move(callback));
            ready.set_value();
            backend.message_loop();
        });
        ready.get_future().wait();
    }
    ~Listening() { stop(); }
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;

    void stop() {
        if (!thread_.joinable()) return;
        PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
        thread_.join();
    }

private:
    std::thread thread_;
    DWORD thread_id_ = 0;
};

// Switches a lock key (caps lock, num lock, scroll lock) to the wanted state
// and back again when destroyed, so that one test leaves no toggle behind.
class LockKeyState {
public:
    LockKeyState(WORD vk, WORD scan, bool on) : vk_(vk), scan_(scan), was_on_(is_on(vk)) { set(on); }
    ~LockKeyState() { set(was_on_); }
    LockKeyState(const LockKeyState&) = delete;
    LockKeyState& operator=(const LockKeyState&) = delete;

    static bool is_on(WORD vk) { return (GetKeyState(vk) & 1) != 0; }

private:
    void set(bool on) {
        if (is_on(vk_) != on) tap(vk_, scan_);
    }
    WORD vk_;
    WORD scan_;
    bool was_on_;
};

}  // namespace keyboard::testing::win

namespace keyboard::testing::win {

// ---- A watching hook in another process -----------------------------------------

// key_watcher.exe (next to the test program) started as a process of its own,
// its reports collected in `seen`. Start it before the hook under test: the
// system calls the most recent hook first, so it sees only what that one lets
// through. Another program next to the test program can be started the same
// way; every line it writes but "ready" is kept in `lines`.
class WatcherProcess {
public:
    explicit WatcherProcess(const wchar_t* program = L"key_watcher.exe") : program_(program) {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE out_read = nullptr, out_write = nullptr, in_read = nullptr;
        if (!CreatePipe(&out_read, &out_write, &inherit, 0) || !CreatePipe(&in_read, &in_write_, &inherit, 0)) return;
        SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(in_write_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = in_read;
        si.hStdOutput = out_write;
        si.hStdError = out_write;
        std::wstring exe = watcher_path();
        std::wstring command_line = L"\"" + exe + L"\"";
        PROCESS_INFORMATION pi{};
        const bool started = CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                            CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
        if (!started) start_error_ = GetLastError();
        CloseHandle(out_write);
        CloseHandle(in_read);
        if (!started) {
            CloseHandle(out_read);
            return;
        }
        process_ = pi.hProcess;
        CloseHandle(pi.hThread);
        reader_ = std::thread([this, out_read] { read_lines(out_read); });
        std::unique_lock lock(ready_mutex_);
        ready_changed_.wait_for(lock, kPatience, [this] { return ready_ || ended_; });
    }
    ~WatcherProcess() {
        if (in_write_) CloseHandle(in_write_);  // the watcher ends when its input closes
        if (process_) {
            if (WaitForSingleObject(process_, 10000) == WAIT_TIMEOUT) TerminateProcess(process_, 9);
            CloseHandle(process_);
        }
        if (reader_.joinable()) reader_.join();
    }
    WatcherProcess(const WatcherProcess&) = delete;
    WatcherProcess& operator=(const WatcherProcess&) = delete;

    bool ready() const {
        std::lock_guard lock(ready_mutex_);
        return ready_;
    }
    // Why `ready()` is false, for a failure message: the error of the
    // process's creation, or how it ended and what it printed.
    std::string why_not_ready() const {
        std::ostringstream why;
        if (!process_) {
            why << "CreateProcessW failed with error " << start_error_;
            return why.str();
        }
        DWORD code = 0;
        if (WaitForSingleObject(process_, 0) == WAIT_OBJECT_0 && GetExitCodeProcess(process_, &code))
            why << "it exited with status " << code;
        else
            why << "it printed no \"ready\" in " << kPatience.count() << " s";
        for (const std::string& line : lines.items()) why << "\n  " << line;
        return why.str();
    }
    Log<Seen> seen;
    Log<std::string> lines;

    // The records from position `from` on, once `count` of them satisfy `match`
    // (or what there is after the patience ran out).
    std::vector<Seen> wait_for_records(std::size_t from, std::size_t count,
                                       const std::function<bool(const Seen&)>& match) const {
        std::vector<Seen> out;
        seen.wait_until([&](const std::vector<Seen>& items) {
            out.clear();
            for (std::size_t i = from; i < items.size(); ++i)
                if (match(items[i])) out.push_back(items[i]);
            return out.size() >= count;
        });
        return out;
    }
    std::size_t size() const { return seen.items().size(); }

private:
    std::wstring watcher_path() const {
        std::wstring path(MAX_PATH, L'\0');
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        path.resize(length);
        return path.substr(0, path.find_last_of(L"\\/") + 1) + program_;
    }
    void read_lines(HANDLE pipe) {
        std::string pending;
        char buffer[4096];
        DWORD read = 0;
        while (ReadFile(pipe, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
            pending.append(buffer, read);
            std::size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.rfind("ready", 0) == 0) {
                    std::lock_guard lock(ready_mutex_);
                    ready_ = true;
                    ready_changed_.notify_all();
                    continue;
                }
                lines.add(line);
                unsigned long long message = 0, extra = 0;
                unsigned long vk = 0, scan = 0, flags = 0;
                if (std::sscanf(line.c_str(), "%llx %lx %lx %lx %llx", &message, &vk, &scan, &flags, &extra) == 5)
                    seen.add({static_cast<WPARAM>(message), vk, scan, flags, static_cast<ULONG_PTR>(extra)});
            }
        }
        CloseHandle(pipe);
        std::lock_guard lock(ready_mutex_);
        ended_ = true;
        ready_changed_.notify_all();
    }

    std::wstring program_;
    HANDLE process_ = nullptr;
    DWORD start_error_ = 0;
    HANDLE in_write_ = nullptr;
    std::thread reader_;
    mutable std::mutex ready_mutex_;
    std::condition_variable ready_changed_;
    bool ready_ = false;
    bool ended_ = false;
};

// ---- A focused window ---------------------------------------------------------------

// A window of its own thread that has the keyboard focus, as the window a
// user types into: the characters that reach it (WM_CHAR, after
// TranslateMessage) are collected in `chars`. A message-only window: it needs
// no display.
class FocusedWindow {
public:
    FocusedWindow() {
        std::promise<void> ready;
        thread_ = std::thread([this, &ready] {
            thread_id_ = GetCurrentThreadId();
            WNDCLASSW type{};
            type.lpfnWndProc = &FocusedWindow::procedure;
            type.hInstance = GetModuleHandleW(nullptr);
            type.lpszClassName = L"keyboard-tests-focused-window";
            RegisterClassW(&type);  // fails harmlessly when registered already
            window_ = CreateWindowExW(0, type.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      type.hInstance, nullptr);
            if (window_) {
                SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
                SetForegroundWindow(window_);
                SetFocus(window_);
                focused_ = GetFocus() == window_;
            }
            ready.set_value();
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
            if (window_) DestroyWindow(window_);
        });
        ready.get_future().wait();
    }
    ~FocusedWindow() {
        PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
        thread_.join();
    }
    FocusedWindow(const FocusedWindow&) = delete;
    FocusedWindow& operator=(const FocusedWindow&) = delete;

    bool focused() const { return focused_; }
    Log<wchar_t> chars;

    // The characters received so far.
    std::wstring text() const {
        const std::vector<wchar_t> all = chars.items();
        return std::wstring(all.begin(), all.end());
    }
    // Waits until `count` characters have arrived; what arrived by then.
    std::wstring wait_for(std::size_t count, std::chrono::milliseconds patience = kPatience) const {
        chars.wait_until([count](const std::vector<wchar_t>& items) { return items.size() >= count; }, patience);
        return text();
    }

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<FocusedWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self && message == WM_CHAR) self->chars.add(static_cast<wchar_t>(wParam));
        return DefWindowProcW(window, message, wParam, lParam);
    }

    std::thread thread_;
    DWORD thread_id_ = 0;
    HWND window_ = nullptr;
    bool focused_ = false;
};

}  // namespace keyboard::testing::win
