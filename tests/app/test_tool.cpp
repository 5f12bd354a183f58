// camera_rotation.exe itself, started by this test in a work directory of its
// own: the help text byte for byte, the start-up errors, and an end-to-end run
// in which this process presses the tool's hotkeys and watches the tool's
// numeric-keypad keys and wheel events in low-level hooks of its own.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keyboard/injection_mark.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

// The tool's path as the build wrote it; a Unix path (a build for Wine) is
// reached through Wine's drive Z:.
std::wstring tool_path() {
    std::string path = CAMERA_ROTATION_EXE;
    if (path.starts_with("/")) {
        for (char& c : path) {
            if (c == '/') c = '\\';
        }
        path = "Z:" + path;
    }
    return widen(path);
}

// A fresh directory under the temporary folder, removed again at the end.
class WorkDir {
public:
    WorkDir() {
        static std::atomic<int> counter{0};
        wchar_t temp[MAX_PATH + 1];
        GetTempPathW(MAX_PATH + 1, temp);
        path_ = std::filesystem::path(temp) /
                (L"camera-rotation-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter));
        std::filesystem::create_directories(path_);
    }
    ~WorkDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    void write(const char* name, const std::string& bytes) const {
        std::ofstream out(path_ / name, std::ios::binary);
        out << bytes;
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The tool running in a work directory, its standard output and standard
// error read through pipes (so it writes UTF-8), its standard input NUL.
class ToolProcess {
public:
    explicit ToolProcess(const WorkDir& dir) {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE out_read, out_write, err_read, err_write;
        CreatePipe(&out_read, &out_write, &inherit, 0);
        CreatePipe(&err_read, &err_write, &inherit, 0);
        SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
        HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                 nullptr);

        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = nul;
        si.hStdOutput = out_write;
        si.hStdError = err_write;
        // The tool inherits only its pipes: were it to inherit this process's
        // own standard handles, a tool left running would keep the test
        // runner waiting for the end of this test's output.
        for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
            HANDLE own = GetStdHandle(which);
            if (own != nullptr && own != INVALID_HANDLE_VALUE) SetHandleInformation(own, HANDLE_FLAG_INHERIT, 0);
        }
        const std::wstring exe = tool_path();
        std::wstring command_line = L"\"" + exe + L"\"";
        PROCESS_INFORMATION pi{};
        started_ = CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                  nullptr, dir.path().c_str(), &si, &pi);
        if (!started_) start_error_ = GetLastError();
        CloseHandle(out_write);
        CloseHandle(err_write);
        CloseHandle(nul);
        if (!started_) {
            CloseHandle(out_read);
            CloseHandle(err_read);
            return;
        }
        process_ = pi.hProcess;
        CloseHandle(pi.hThread);
        // The tool ends with this process, however this process ends.
        job_ = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (job_ != nullptr) {
            SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits);
            AssignProcessToJobObject(job_, process_);
        }
        readers_.emplace_back([this, out_read] { read_all(out_read, out_); });
        readers_.emplace_back([this, err_read] { read_all(err_read, err_); });
    }

    ~ToolProcess() {
        if (process_ != nullptr) {
            if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 99);
            WaitForSingleObject(process_, 30000);
        }
        stop_reading_ = true;
        for (auto& reader : readers_) reader.join();
        if (process_ != nullptr) CloseHandle(process_);
        if (job_ != nullptr) CloseHandle(job_);
    }

    bool started() const { return started_; }
    DWORD start_error() const { return start_error_; }

    std::string out() {
        std::lock_guard lock(mutex_);
        return out_;
    }
    std::string err() {
        std::lock_guard lock(mutex_);
        return err_;
    }

    // Waits until the predicate holds for standard output or the time is up.
    bool wait_for_out(const std::function<bool(const std::string&)>& ready, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!ready(out())) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    bool wait_for_line(const std::string& line, std::chrono::milliseconds timeout) {
        return wait_for_out([&](const std::string& out) { return out.find(line + "\r\n") != std::string::npos; },
                            timeout);
    }

    void terminate() {
        if (process_ != nullptr) TerminateProcess(process_, 99);
    }

    // The exit status, or nothing while the tool still runs after `timeout`.
    std::optional<DWORD> wait_exit(std::chrono::milliseconds timeout) {
        if (process_ == nullptr) return std::nullopt;
        if (WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
        DWORD status = 0;
        GetExitCodeProcess(process_, &status);
        // Let the readers take the last bytes.
        for (auto& reader : readers_) reader.join();
        readers_.clear();
        return status;
    }

private:
    // Reads until the pipe breaks or, once the tool has ended, stays empty for
    // a while: under Wine a pipe does not always report its end when the
    // process that wrote to it is terminated.
    void read_all(HANDLE pipe, std::string& into) {
        char buffer[4096];
        int idle_after_exit = 0;
        for (;;) {
            DWORD available = 0;
            if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) break;
            if (available > 0) {
                DWORD n = 0;
                if (!ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &n, nullptr)) break;
                std::lock_guard lock(mutex_);
                into.append(buffer, n);
                idle_after_exit = 0;
                continue;
            }
            if (stop_reading_) break;
            if (WaitForSingleObject(process_, 0) == WAIT_OBJECT_0 && ++idle_after_exit > 20) break;
            Sleep(5);
        }
        CloseHandle(pipe);
    }

    bool started_ = false;
    DWORD start_error_ = 0;
    HANDLE process_ = nullptr;
    HANDLE job_ = nullptr;
    std::atomic<bool> stop_reading_{false};
    std::mutex mutex_;
    std::string out_, err_;
    std::vector<std::thread> readers_;
};

// Low-level keyboard and mouse hooks of this process, on a thread of their
// own that serves them in its message loop.
struct InputEvent {
    bool wheel = false;
    DWORD vk = 0, scan = 0, flags = 0;
    ULONG_PTR extra = 0;
    bool up = false;
    int delta = 0;
    Clock::time_point at;
};

class InputProbe {
public:
    InputProbe() {
        std::promise<DWORD> id;
        auto ready = id.get_future();
        thread_ = std::thread([this, &id] { serve(id); });
        thread_id_ = ready.get();
    }
    ~InputProbe() {
        PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
        thread_.join();
    }
    bool hooked() const { return hooked_; }

    std::vector<InputEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    bool wait_for(const std::function<bool(const std::vector<InputEvent>&)>& ready, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!ready(events())) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

private:
    static LRESULT CALLBACK keyboard_proc(int code, WPARAM wparam, LPARAM lparam) {
        if (code == HC_ACTION) {
            const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
            InputEvent e;
            e.vk = k->vkCode;
            e.scan = k->scanCode;
            e.flags = k->flags;
            e.extra = k->dwExtraInfo;
            e.up = wparam == WM_KEYUP || wparam == WM_SYSKEYUP;
            e.at = Clock::now();
            current_->add(e);
        }
        return CallNextHookEx(nullptr, code, wparam, lparam);
    }
    static LRESULT CALLBACK mouse_proc(int code, WPARAM wparam, LPARAM lparam) {
        if (code == HC_ACTION && wparam == WM_MOUSEWHEEL) {
            const auto* m = reinterpret_cast<const MSLLHOOKSTRUCT*>(lparam);
            InputEvent e;
            e.wheel = true;
            e.delta = static_cast<short>(HIWORD(m->mouseData));
            e.extra = m->dwExtraInfo;
            e.at = Clock::now();
            current_->add(e);
        }
        return CallNextHookEx(nullptr, code, wparam, lparam);
    }
    void add(const InputEvent& e) {
        std::lock_guard lock(mutex_);
        events_.push_back(e);
    }
    void serve(std::promise<DWORD>& id) {
        current_ = this;
        MSG msg;
        PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // make the message queue
        HHOOK keyboard = SetWindowsHookExW(WH_KEYBOARD_LL, keyboard_proc, GetModuleHandleW(nullptr), 0);
        HHOOK mouse = SetWindowsHookExW(WH_MOUSE_LL, mouse_proc, GetModuleHandleW(nullptr), 0);
        hooked_ = keyboard != nullptr && mouse != nullptr;
        id.set_value(GetCurrentThreadId());
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (keyboard) UnhookWindowsHookEx(keyboard);
        if (mouse) UnhookWindowsHookEx(mouse);
        current_ = nullptr;
    }

    static inline InputProbe* current_ = nullptr;
    std::thread thread_;
    DWORD thread_id_ = 0;
    std::atomic<bool> hooked_{false};
    std::mutex mutex_;
    std::vector<InputEvent> events_;
};

// Presses the keys in order and releases them in reverse, as a user would.
void press_hotkey(std::initializer_list<BYTE> keys) {
    for (BYTE vk : keys) keybd_event(vk, static_cast<BYTE>(MapVirtualKeyW(vk, 0)), 0, 0);
    for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) {
        keybd_event(*it, static_cast<BYTE>(MapVirtualKeyW(*it, 0)), KEYEVENTF_KEYUP, 0);
    }
}

// ---- configurations -----------------------------------------------------------

constexpr const char* hotkeys_json = R"({
    "hot_key_to_left": "f7", "hot_key_to_right": "f8",
    "hot_key_left_right": "shift+f7", "hot_key_right_left": "shift+f8",
    "hot_key_stop": "ctrl+shift+f9", "hot_key_mw_start": "f11", "hot_key_mw_stop": "f12"
  })";

std::string config_with(const std::string& hot_key, int left_right_num = 2,
                        const std::string& mouse_wheel = R"([{"speed": 120, "Interval_time": 500, "cycles": 3}])") {
    return R"({"hot_key": )" + hot_key + R"(, "left_right_num": )" + std::to_string(left_right_num) +
           R"(, "mouse_wheel": )" + mouse_wheel + R"(, "extra": [1, 2]})";
}

std::string help_text(const char* to_left, const char* to_right, const char* left_right, const char* right_left,
                      const char* stop, const char* mw_start, const char* mw_stop, int left_right_num) {
    std::string h;
    auto line = [&h](const std::string& text) { h += text + "\r\n"; };
    line("------ 快捷键说明 ------");
    line(std::string("先左后右快捷键： ") + left_right);
    line(std::string("先右后左快捷键： ") + right_left);
    line("转动次数： " + std::to_string(left_right_num));
    line(std::string("停止快捷键： ") + stop);
    line(std::string("一直左转快捷键： ") + to_left);
    line(std::string("一直右转快捷键： ") + to_right);
    line(std::string("鼠标滚轮开始快捷键： ") + mw_start);
    line(std::string("鼠标滚轮停止快捷键： ") + mw_stop);
    line("  ");
    line("------ 配置文件说明 ------");
    line("speed: 正值滚轮向上滚，负值向下滚。数值越大，滚动越快。");
    line("Interval_time: 滚动间隔时间，单位毫秒");
    line("cycles: 循环执行次数");
    return h;
}

const std::string standard_help =
    help_text("f7", "f8", "shift+f7", "shift+f8", "ctrl+shift+f9", "f11", "f12", 2);

// ---- help text ------------------------------------------------------------------

class ToolHelpText : public ::testing::TestWithParam<const char*> {};

TEST_P(ToolHelpText, IsPrintedByteForByteAndTheToolThenWaitsForHotkeys) {
    WorkDir dir;
    dir.write("config.json", std::string(GetParam()) + config_with(hotkeys_json));
    ToolProcess tool(dir);
    ASSERT_TRUE(tool.started()) << "CreateProcessW failed with error " << tool.start_error();
    tool.wait_for_out([](const std::string& out) { return out.size() >= standard_help.size(); }, 60s);
    EXPECT_EQ(tool.out(), standard_help);
    // Registered and waiting: still running, nothing more printed, no error.
    EXPECT_EQ(tool.wait_exit(2s), std::nullopt) << tool.err();
    EXPECT_EQ(tool.out(), standard_help);
    EXPECT_EQ(tool.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Encodings, ToolHelpText, ::testing::Values("", "\xEF\xBB\xBF"),
                         [](const auto& info) { return std::string(info.index == 0 ? "plain" : "utf8_bom"); });

TEST(ToolStartup, ANumberBeyondDoubleRangeInAnIgnoredMemberDoesNotStopIt) {
    WorkDir dir;
    std::string config = config_with(hotkeys_json);
    config.replace(config.find(R"("extra": [1, 2])"), 15, R"("extra": [1e400, -1e999])");
    dir.write("config.json", config);
    ToolProcess tool(dir);
    ASSERT_TRUE(tool.started()) << "CreateProcessW failed with error " << tool.start_error();
    tool.wait_for_out([](const std::string& out) { return out.size() >= standard_help.size(); }, 60s);
    EXPECT_EQ(tool.out(), standard_help);
    EXPECT_EQ(tool.wait_exit(2s), std::nullopt) << tool.err();
    EXPECT_EQ(tool.err(), "");
}

// ---- start-up errors -------------------------------------------------------------

struct StartupError {
    const char* name;
    std::optional<std::string> config;  // none: no config.json at all
    std::string expected_out;
    std::string error_start;            // the error's kind and the beginning of its message
    std::string error_part;             // and a part of it
};
void PrintTo(const StartupError& c, std::ostream* os) { *os << c.name; }

class ToolStartupErrors : public ::testing::TestWithParam<StartupError> {};

TEST_P(ToolStartupErrors, EndTheToolWithStatusOne) {
    const StartupError& c = GetParam();
    WorkDir dir;
    if (c.config) dir.write("config.json", *c.config);
    ToolProcess tool(dir);
    ASSERT_TRUE(tool.started()) << "CreateProcessW failed with error " << tool.start_error();
    EXPECT_EQ(tool.wait_exit(60s), std::optional<DWORD>(1));
    EXPECT_EQ(tool.out(), c.expected_out);
    const std::string err = tool.err();
    EXPECT_TRUE(err.starts_with(c.error_start)) << err;
    EXPECT_NE(err.find(c.error_part), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("\r\n")) << err;
}

std::string without_stop() {
    std::string hot_key = hotkeys_json;
    const auto at = hot_key.find(R"("hot_key_stop": "ctrl+shift+f9", )");
    return hot_key.erase(at, std::string(R"("hot_key_stop": "ctrl+shift+f9", )").size());
}

// hotkeys_json with hot_key_mw_stop set to this JSON text.
std::string with_mw_stop(const std::string& value) {
    std::string hot_key = hotkeys_json;
    const auto at = hot_key.find(R"("f12")");
    return hot_key.replace(at, 5, value);
}
std::string with_unknown_key() { return with_mw_stop(R"("ctrl+nosuchkey")"); }

// A configuration whose left_right_num is nested `levels` arrays deep.
std::string with_deep_left_right_num(std::size_t levels) {
    std::string config = config_with(hotkeys_json);
    const std::string member = R"("left_right_num": 2)";
    return config.replace(config.find(member), member.size(),
                          R"("left_right_num": )" + std::string(levels, '[') + "2" + std::string(levels, ']'));
}

// Notepad's "Unicode": UTF-16, little-endian, with its byte-order mark.
std::string as_utf16(const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolStartupErrors,
    ::testing::Values(
        StartupError{"no_config_json", std::nullopt, "", "OSError: ", "config.json"},
        StartupError{"missing_hot_key_stop", config_with(without_stop()), "", "KeyError: 'hot_key_stop'\r\n", ""},
        StartupError{"not_json", std::string("{\"hot_key\": {"), "", "ValueError: ", "parse error"},
        StartupError{"not_an_object", std::string("[1, 2, 3]"), "", "KeyError: 'hot_key'\r\n", ""},
        // The help text comes first, then registration rejects the key.
        StartupError{"unknown_key_name", config_with(with_unknown_key()),
                     help_text("f7", "f8", "shift+f7", "shift+f8", "ctrl+shift+f9", "f11", "ctrl+nosuchkey", 2),
                     "ValueError: ", "Key 'nosuchkey' is not mapped to any known key."},
        // A number is a scan code; one beyond the scan codes' range does not
        // wrap around onto another key.
        StartupError{"scan_code_out_of_range", config_with(with_mw_stop("4294967360")),
                     help_text("f7", "f8", "shift+f7", "shift+f8", "ctrl+shift+f9", "f11", "4294967360", 2),
                     "ValueError: hot_key_mw_stop: scan code 4294967360 is out of range", ""},
        // Before the help text: sweeps without steps, one hotkey for two roles.
        StartupError{"left_right_num_zero", config_with(hotkeys_json, 0), "",
                     "ValueError: left_right_num must be a number above 0, not 0\r\n", ""},
        StartupError{"left_right_num_negative", config_with(hotkeys_json, -1), "",
                     "ValueError: left_right_num must be a number above 0, not -1\r\n", ""},
        StartupError{"one_hotkey_for_two_roles", config_with(with_mw_stop(R"("shift+ctrl+f9")")), "",
                     "ValueError: hot_key_stop and hot_key_mw_stop have the same hotkey ('ctrl+shift+f9' and "
                     "'shift+ctrl+f9'): one press would fire both\r\n",
                     ""},
        StartupError{"deeply_nested_left_right_num", with_deep_left_right_num(10250), "",
                     "ValueError: arrays and objects nested deeper than 1000 levels in 'left_right_num'\r\n", ""},
        StartupError{"utf16_file", as_utf16(config_with(hotkeys_json)), "",
                     "ValueError: ./config.json is UTF-16 (little-endian) text; the tool reads UTF-8 (with or "
                     "without a byte-order mark) and the system's ANSI code page\r\n",
                     ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The deepest values the tool takes are copied and shown.
TEST(ToolStartup, AValueNestedAsDeepAsAllowedIsShown) {
    WorkDir dir;
    dir.write("config.json", with_deep_left_right_num(999));
    ToolProcess tool(dir);
    ASSERT_TRUE(tool.started()) << "CreateProcessW failed with error " << tool.start_error();
    const std::string shown = "转动次数： " + std::string(999, '[') + "2" + std::string(999, ']') + "\r\n";
    EXPECT_TRUE(tool.wait_for_out([&](const std::string& out) { return out.find(shown) != std::string::npos; }, 60s))
        << tool.out() << tool.err();
    EXPECT_EQ(tool.wait_exit(2s), std::nullopt) << tool.err();
}

// ---- end to end -------------------------------------------------------------------

constexpr DWORD vk_numpad4 = VK_NUMPAD4, vk_numpad6 = VK_NUMPAD6;

// The tool marks its keys with its own process's mark: the tag above its process id.
bool is_tool_key(const InputEvent& e, DWORD vk) {
    return !e.wheel && e.vk == vk && (e.extra >> 32) == (keyboard::unreported_injection_mark(0) >> 32);
}

std::size_t count_keys(const std::vector<InputEvent>& events, DWORD vk, bool up) {
    std::size_t n = 0;
    for (const auto& e : events) n += is_tool_key(e, vk) && e.up == up;
    return n;
}

// Ends this process with a message when a test is stuck, rather than leaving
// the test runner waiting: the phase tells where it stuck.
class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, std::function<void()> before_exit)
        : thread_([this, limit, before_exit = std::move(before_exit)] {
              std::unique_lock lock(mutex_);
              if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "stuck for %lld s in: %s\n", static_cast<long long>(limit.count()), phase_);
                  std::fflush(stderr);
                  before_exit();
                  ExitProcess(3);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }
    void phase(const char* what) {
        std::lock_guard lock(mutex_);
        phase_ = what;
    }

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    const char* phase_ = "start-up";
    std::thread thread_;
};

class ToolEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(probe.hooked());
        dir.write("config.json",
                  config_with(hotkeys_json, 2,
                              R"([{"speed": 120, "Interval_time": 100, "cycles": 2},
                                  {"speed": -240, "Interval_time": 0, "cycles": 1}])"));
        tool.emplace(dir);
        ASSERT_TRUE(tool->started());
        ASSERT_TRUE(tool->wait_for_out([](const std::string& out) { return out.size() >= standard_help.size(); }, 60s));
        ASSERT_EQ(tool->out().substr(0, standard_help.size()), standard_help);
    }

    // Presses a hotkey until the tool presses `vk`: the tool registers its
    // hotkeys only after the help text. The index of that key-down.
    std::optional<std::size_t> start_steps(std::initializer_list<BYTE> hotkey, DWORD vk) {
        const std::size_t before = probe.events().size();
        for (int attempt = 0; attempt < 30; ++attempt) {
            press_hotkey(hotkey);
            std::optional<std::size_t> found;
            probe.wait_for(
                [&](const std::vector<InputEvent>& events) {
                    for (std::size_t i = before; i < events.size(); ++i) {
                        if (is_tool_key(events[i], vk) && !events[i].up) {
                            found = i;
                            return true;
                        }
                    }
                    return false;
                },
                1s);
            if (found) return found;
        }
        return std::nullopt;
    }

    InputProbe probe;
    WorkDir dir;
    std::optional<ToolProcess> tool;
    Watchdog watchdog{150s, [this] {
                          if (tool) tool->terminate();
                      }};
};

// Holding a hotkey while the keyboard repeats its key-down every 33 ms, as a
// user holding it a little long: one step, held its full 0.3 s.
TEST_F(ToolEndToEnd, AHotkeyHeldWhileTheKeyboardRepeatsItIsOnePress) {
    const std::initializer_list<BYTE> stop{VK_LCONTROL, VK_LSHIFT, VK_F9};
    watchdog.phase("registrations");
    ASSERT_TRUE(start_steps({VK_F7}, vk_numpad4)) << tool->out() << tool->err();
    press_hotkey(stop);
    ASSERT_TRUE(probe.wait_for([](const auto& events) { return count_keys(events, vk_numpad4, true) >= 1; }, 10s));
    ASSERT_TRUE(tool->wait_for_line("stop", 10s));
    std::this_thread::sleep_for(200ms);
    const std::size_t before = probe.events().size();
    const std::size_t out_before = tool->out().size();

    watchdog.phase("holding f7");
    const BYTE f7 = VK_F7, scan = static_cast<BYTE>(MapVirtualKeyW(VK_F7, 0));
    keybd_event(f7, scan, 0, 0);
    for (int repeat = 0; repeat < 22; ++repeat) {  // 0.75 s
        std::this_thread::sleep_for(33ms);
        keybd_event(f7, scan, 0, 0);
    }
    keybd_event(f7, scan, KEYEVENTF_KEYUP, 0);
    ASSERT_TRUE(probe.wait_for(
        [&](const auto& events) {
            for (std::size_t i = before; i < events.size(); ++i) {
                if (is_tool_key(events[i], vk_numpad4) && events[i].up) return true;
            }
            return false;
        },
        10s));
    std::this_thread::sleep_for(1s);  // well before the next step, 3.3 s after the first
    press_hotkey(stop);
    ASSERT_TRUE(probe.wait_for([&](const auto& events) { return events.size() > before + 30; }, 10s));

    const auto all = probe.events();
    const std::vector<InputEvent> events(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_EQ(count_keys(events, vk_numpad4, false), 1u);
    EXPECT_EQ(count_keys(events, vk_numpad4, true), 1u);
    std::optional<Clock::time_point> down, up;
    for (const auto& e : events) {
        if (is_tool_key(e, vk_numpad4)) (e.up ? up : down) = e.at;
    }
    ASSERT_TRUE(down && up);
    // The step's own hold, not cut short by a repeat (a hold is 0.3 s).
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(*up - *down), 250ms);
    const std::string out = tool->out().substr(out_before);
    std::size_t steps = 0;
    for (std::size_t at = out.find("rotate_camera_to_left\r\n"); at != std::string::npos;
         at = out.find("rotate_camera_to_left\r\n", at + 1)) {
        ++steps;
    }
    EXPECT_EQ(steps, 1u) << out;
}

TEST_F(ToolEndToEnd, HotkeysFromAnotherProcessTurnTheCameraAndTheWheel) {
    const std::initializer_list<BYTE> to_left{VK_F7}, to_right{VK_F8}, stop{VK_LCONTROL, VK_LSHIFT, VK_F9},
        mw_start{VK_F11}, mw_stop{VK_F12};

    // Stop while a left step holds numeric-keypad 4: the key comes up at once,
    // long before its 0.3 s hold is over. The tool's own key must not keep
    // the stop hotkey from matching. On a slow machine the stop may come too
    // late for the hold; then try again.
    watchdog.phase("stop during a left step");
    bool cut_short = false;
    for (int attempt = 0; attempt < 3 && !cut_short; ++attempt) {
        const auto down = start_steps(to_left, vk_numpad4);
        ASSERT_TRUE(down) << "numeric-keypad 4 never went down; stdout:\n" << tool->out() << "stderr:\n" << tool->err();
        press_hotkey(stop);
        std::optional<InputEvent> up;
        probe.wait_for(
            [&](const std::vector<InputEvent>& events) {
                for (std::size_t i = *down + 1; i < events.size(); ++i) {
                    if (is_tool_key(events[i], vk_numpad4) && events[i].up) {
                        up = events[i];
                        return true;
                    }
                }
                return false;
            },
            5s);
        ASSERT_TRUE(up) << "numeric-keypad 4 stayed down";
        const auto events = probe.events();
        const InputEvent& pressed = events[*down];
        EXPECT_EQ(pressed.scan, 0x4Bu);
        EXPECT_TRUE(pressed.flags & LLKHF_INJECTED);
        EXPECT_FALSE(pressed.flags & LLKHF_EXTENDED);
        const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(up->at - pressed.at);
        std::printf("numeric-keypad 4 held %lld ms before the stop released it (attempt %d)\n",
                    static_cast<long long>(held.count()), attempt + 1);
        cut_short = held < 300ms;
        ASSERT_TRUE(tool->wait_for_line("stop", 10s));
    }
    EXPECT_TRUE(cut_short) << "the stop hotkey never cut a step short";

    // After the stop no further step begins.
    const std::size_t downs_after_stop = count_keys(probe.events(), vk_numpad4, false);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(count_keys(probe.events(), vk_numpad4, false), downs_after_stop);

    watchdog.phase("a right step");
    // A right step runs its full hold; then stop in its pause.
    const auto right = start_steps(to_right, vk_numpad6);
    ASSERT_TRUE(right);
    EXPECT_TRUE(probe.wait_for([](const auto& events) { return count_keys(events, vk_numpad6, true) >= 1; }, 10s));
    press_hotkey(stop);
    EXPECT_TRUE(tool->wait_for_line("rotate_camera_to_right", 10s));

    watchdog.phase("the wheel programme");
    // The wheel programme: 120, 120, -240, announced and reported.
    press_hotkey(mw_start);
    auto wheel_deltas = [&] {
        std::vector<int> deltas;
        for (const auto& e : probe.events()) {
            if (e.wheel) deltas.push_back(e.delta);
        }
        return deltas;
    };
    ASSERT_TRUE(probe.wait_for(
        [](const auto& events) {
            return std::count_if(events.begin(), events.end(), [](const InputEvent& e) { return e.wheel; }) >= 3;
        },
        20s))
        << tool->out();
    const std::vector<int> deltas = wheel_deltas();
    const std::vector<int> first_run(deltas.begin(), deltas.begin() + 3);
    EXPECT_EQ(first_run, (std::vector<int>{120, 120, -240}));
    press_hotkey(mw_stop);
    ASSERT_TRUE(tool->wait_for_line("mouse wheel control stop.", 10s));
    std::this_thread::sleep_for(500ms);  // a running interval (0.1 s) may still end
    const std::size_t wheel_after_stop = wheel_deltas().size();
    std::this_thread::sleep_for(2500ms);  // longer than the pause between runs
    EXPECT_EQ(wheel_deltas().size(), wheel_after_stop);

    watchdog.phase("checking the output");
    const std::string out = tool->out();
    for (const char* line : {"rotate_camera_to_left", "stop", "mouse wheel control running",
                             "mouse wheel speed= 120 times= 0", "mouse wheel speed= 120 times= 1",
                             "mouse wheel speed= -240 times= 0", "mouse wheel control stop."}) {
        EXPECT_NE(out.find(std::string("\r\n") + line + "\r\n"), std::string::npos) << line << " missing in\n" << out;
    }
    EXPECT_EQ(tool->err(), "");

    // No numeric-keypad key is left down.
    const auto events = probe.events();
    EXPECT_EQ(count_keys(events, vk_numpad4, false), count_keys(events, vk_numpad4, true));
    EXPECT_EQ(count_keys(events, vk_numpad6, false), count_keys(events, vk_numpad6, true));
}

}  // namespace
