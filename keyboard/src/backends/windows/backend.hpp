// The Windows keyboard backend: key name tables built from the keyboard
// layout, the low-level keyboard hook that turns system key events into
// KeyboardEvents, and key injection. Internal: the library reaches it through
// make_windows_backend(); tests use the pieces directly.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <array>
#include <chrono>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "keyboard/backend.hpp"
#include "keyboard/injection_mark.hpp"
#include "backends/windows/tables.hpp"

namespace keyboard::detail::win {

// The names of a modifier tuple, in their fixed order.
std::vector<std::string> modifier_names(Modifiers modifiers);

// What to_name is keyed by: one key of the layout under one modifier tuple.
struct NameKey {
    int scan_code = 0;  // 0-255, an 0xE0/0xE1-prefixed code, or 541 for alt gr
    int vk = 0;         // virtual-key code, 0-255
    int extended = 0;   // extended-key flag, 0 or 1
    Modifiers modifiers = 0;
    friend bool operator==(const NameKey&, const NameKey&) = default;
};

struct NameKeyHash {
    std::size_t operator()(const NameKey& key) const noexcept {
        const auto packed = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(key.scan_code)) << 24) ^
                            (static_cast<std::uint64_t>(key.vk & 0xFF) << 16) ^
                            (static_cast<std::uint64_t>(key.extended & 1) << 8) ^ key.modifiers;
        return std::hash<std::uint64_t>{}(packed);
    }
};

// A name key together with the position, in its to_name record, of the name
// under which it is listed, and whether that name is the text the layout
// types for the key under its modifiers.
struct NumberedNameKey {
    int position = 0;
    NameKey key;
    bool typed = false;
    friend bool operator==(const NumberedNameKey&, const NumberedNameKey&) = default;
};

// (typed, modifier rank, position, keypad, extended, virtual key, scan code),
// typed being 0 for a key that types the name and 1 otherwise: the order in
// which the keys of one name are offered, best first. A key that types a
// character comes before a key that is only named so (shift+a before the
// plain a key, whose key name is "A"). Of two keys that give a name equally
// well, the keypad key (which gives it only with num lock off) comes after
// the key of its own.
using OrderKey = std::tuple<int, int, int, int, int, int, int>;
OrderKey order_key(const NumberedNameKey& line) noexcept;

// The answers of the keyboard layout that the name tables are made of. The
// system's layout answers through user32 (system_layout()); the fill asks
// each distinct question once.
class Layout {
public:
    virtual ~Layout() = default;
    // MapVirtualKeyExW(code, MAPVK_VSC_TO_VK_EX): the virtual key of a scan
    // code, which may carry the 0xE0 or 0xE1 prefix; 0 when it has none.
    virtual int vk_of_scan_code(int code) = 0;
    // MapVirtualKeyExW(vk, MAPVK_VK_TO_VSC_EX): the scan code of a virtual key.
    virtual int scan_code_of_vk(int vk) = 0;
    // ToUnicode for a key-down of (vk, scan byte) in the given key state: its
    // result (negative for a dead key) and the characters it gave. Leaves no
    // dead-key state behind in the layout.
    virtual std::pair<int, std::wstring> to_unicode(int vk, int scan, const std::array<BYTE, 256>& state) = 0;
    // GetKeyNameTextW for a key in its message form; empty when unnamed.
    virtual std::wstring key_name(MessageForm key) = 0;
    // MapVirtualKeyW(vk, MAPVK_VK_TO_CHAR).
    virtual unsigned vk_to_char(int vk) = 0;
};

// The system's current keyboard layout, through user32.
std::shared_ptr<Layout> system_layout();

// The scan-code, virtual-key and name tables of the current keyboard layout,
// filled once per process.
//
// to_name: the names that a name key gives, its record. A record of the fill
// holds the key's candidate names followed by their lower-cased copies; the
// alt gr keys' records hold "alt gr". from_name: the keys that a canonical
// name gives, best first, each with the position in its record of the name
// that the canonical name was made from. scan_code_to_vk: the virtual key of
// each scan code met.
//
// Threads: setup() fills everything under the tables lock and publishes it
// with the filled flag. Afterwards from_name and scan_code_to_vk are only
// read. to_name gains the records of name keys that the fill did not make
// through event_name(), which only the listening thread calls (after setup(),
// before which no hook exists), without the lock; no other thread reads
// to_name while a listening thread runs.
class NameTables : public std::enable_shared_from_this<NameTables> {
public:
    using ToName = std::unordered_map<NameKey, std::vector<std::string>, NameKeyHash>;
    using FromName = std::unordered_map<std::string, std::vector<NumberedNameKey>>;

    explicit NameTables(std::shared_ptr<Layout> layout = system_layout()) : layout_(std::move(layout)) {}

    // Fills the tables from the layout and orders from_name, the first time;
    // later calls return at once.
    void setup();
    bool filled() const noexcept { return filled_.load(std::memory_order_acquire); }

    // The candidate names of one name key, from the layout. Call it under the
    // lock or on the listening thread only.
    std::vector<std::string> get_event_names(int scan_code, int vk, int is_extended, Modifiers modifiers);

    // The name a key event reports: the first name of the key's record, or of
    // one made from get_event_names() and kept; empty when the key has no
    // name. The view stays valid as long as the tables. Listening thread only.
    std::string_view event_name(const NameKey& key);

    // The (scan code, modifiers) pairs of a canonical name, made on demand;
    // the first request fills the tables and raises ValueError for a name
    // without keys.
    NamePairs map_name(const std::string& name);

    // The virtual key that goes with a key code when the key is injected:
    // 0 when the code has none or the tables are not filled yet.
    int vk_for_scan_code(int scan_code) const;
    // The virtual key to send for a key code: the one the key gives with num
    // lock in the given state. A keypad digit key (and keypad decimal) gives
    // its keypad virtual key with num lock on, the navigation key's with it
    // off, as the key itself does; any other key its vk_for_scan_code().
    int vk_to_send(int scan_code, bool num_lock) const;

    // Steps of the fill, exposed so that their rules can be checked on their
    // own. Callers hold the tables lock or own the tables alone.
    // Records a key's candidates and their lower-cased copies, in place of
    // any record the key had, and lists the key under the canonical form of
    // each; the candidate at `typed` (if any) is the text the key types.
    void store_candidates(const NameKey& key, const std::vector<std::string>& candidates, int typed = -1);
    // The sixteen alt gr name keys (scan code 541, virtual key 162).
    void add_alt_gr_keys();
    // Puts every name's list of keys in order_key order, without repeats.
    void order_from_name();

    // The tables, for tests; see the threading note above.
    const ToName& to_name() const noexcept { return to_name_; }
    const FromName& from_name() const noexcept { return from_name_; }
    const std::unordered_map<int, int>& scan_code_to_vk() const noexcept { return scan_code_to_vk_; }
    const std::array<BYTE, 256>& keyboard_state() const noexcept { return keyboard_state_; }

private:
    class Answers;
    // A key's candidate names, and the position among them of the text the
    // key types (-1 when it types none).
    struct Candidates {
        std::vector<std::string> names;
        int typed = -1;
    };
    void fill_from_layout();
    Candidates candidates(Answers& answers, int scan_code, int vk, int is_extended, Modifiers modifiers);

    std::shared_ptr<Layout> layout_;
    std::mutex tables_lock_;
    std::atomic<bool> filled_{false};
    ToName to_name_;
    FromName from_name_;
    std::unordered_map<int, int> scan_code_to_vk_;
    // Key code -> the keypad virtual key it gives with num lock on, for the
    // codes whose first virtual key is another.
    std::unordered_map<int, int> num_lock_vk_;
    // The key state of the last name request; only the modifier bytes change.
    std::array<BYTE, 256> keyboard_state_{};
};

// The INPUT records that type a text as Unicode input: a press per UTF-16
// code unit, in order, then a release per code unit in the same order, each
// carrying `mark` as its extra information.
std::vector<INPUT> unicode_input_records(std::u32string_view text, ULONG_PTR mark);

// How long the system lets one call of a low-level hook procedure run before
// it lets the event pass and may remove the hook (at most 1 s).
std::chrono::milliseconds system_hook_time_out() noexcept;

// The thread message that asks the listening thread to install its hook anew.
inline constexpr UINT REINSTALL_HOOK_MESSAGE = WM_APP + 0x4B;
// The thread message that asks the listening thread to run the tasks posted.
inline constexpr UINT RUN_TASKS_MESSAGE = WM_APP + 0x4C;

class WindowsKeyboard : public Backend {
public:
    WindowsKeyboard() : tables_(std::make_shared<NameTables>()) {}
    ~WindowsKeyboard() override;

    void init() override { tables_->setup(); }
    // Installs the hook on this thread and serves it until WM_QUIT. OSError
    // when the system refuses the hook.
    void listen(Callback callback) override;
    // listen(), telling `running` once the hook is installed.
    void start_listening(Callback callback, std::function<void()> running) override;
    NamePairs map_name(const std::string& name) override { return tables_->map_name(name); }
    void press(int scan_code) override { send_event(scan_code, 0); }
    void release(int scan_code) override { send_event(scan_code, KEYEVENTF_KEYUP); }
    void type_unicode(char32_t character) override;
    bool reports_callback_errors() const override { return true; }
    bool can_suppress() const override { return true; }
    bool shares_key_state() const override { return true; }
    // Runs the task between two hook calls, from the message loop.
    bool post(std::function<void()> task) override;

    // ---- The pieces of listen(), for tests ----
    // Fills the tables and makes `callback` the receiver of process_key().
    void bind(Callback callback);
    // bind(), then installs the low-level hook for the calling thread;
    // OSError when the system refuses it.
    void prepare_intercept(Callback callback);
    // The call that installs the hook: SetWindowsHookExW, unless a test
    // stands in for the system refusing it.
    using SetHook = HHOOK(WINAPI*)(int, HOOKPROC, HINSTANCE, DWORD);
    static inline std::atomic<SetHook> set_windows_hook{&SetWindowsHookExW};
    // The calling thread's message loop; removes the hook when it ends.
    void message_loop();
    // After a hook call that took this long or longer, the hook is installed
    // anew; half the system's time-out unless a test sets it.
    void set_overrun_limit(std::chrono::milliseconds limit) noexcept { overrun_limit_ = limit; }
    // The installed hook, for tests that play the system removing it.
    HHOOK hook_handle() const noexcept { return keyboard_hook_; }
    // The hook procedure: -1 swallows the event, otherwise CallNextHookEx.
    LRESULT hook_procedure(int nCode, WPARAM wParam, LPARAM lParam) noexcept;
    // Translates one event and returns the callback's verdict.
    bool process_key(const std::string& event_type, int vk, int scan_code, int is_extended);

    // ---- Injection ----
    // One key event through keybd_event (alt gr: left ctrl with scan code 541
    // and the extended right alt, through SendInput), marked as this
    // process's own; flags 0 or KEYEVENTF_KEYUP.
    void send_event(int code, DWORD event_type);
    // Types a whole text with one SendInput call, marked as this process's own.
    void type_unicode_text(std::u32string_view text);

    NameTables& tables() noexcept { return *tables_; }
    // Flags tracked from the events; read them only on the listening thread or
    // after it ended.
    bool shift_is_pressed() const noexcept { return shift_is_pressed_; }
    bool altgr_is_pressed() const noexcept { return altgr_is_pressed_; }
    bool ignore_next_right_alt() const noexcept { return ignore_next_right_alt_; }
    // Whether num lock is on: as the listening thread last saw it, or (before
    // it saw a key) as the calling thread's key state has it.
    bool num_lock_on() const noexcept;

private:
    // False, with the system's error code kept in GetLastError, when refused.
    bool install_hook() noexcept;
    void reinstall_hook() noexcept;
    void remove_hook() noexcept;

    std::shared_ptr<NameTables> tables_;
    // The process's own mark on the keys it injects.
    const ULONG_PTR injection_mark_ = unreported_injection_mark();
    std::chrono::milliseconds overrun_limit_ = system_hook_time_out() / 2;
    Callback callback_;
    HHOOK keyboard_hook_ = nullptr;
    std::atomic<DWORD> listening_thread_{0};
    std::mutex tasks_mutex_;
    std::deque<std::pair<std::uint64_t, std::function<void()>>> tasks_;
    std::uint64_t next_task_ = 0;
    void run_tasks() noexcept;
    bool shift_is_pressed_ = false;
    bool altgr_is_pressed_ = false;
    bool ignore_next_right_alt_ = false;
    // Num lock as of the last key the hook saw: 1 on, 0 off, -1 no key yet.
    // A thread's own key state follows the keys only as far as the thread
    // reads key messages, so a thread that sends need not know it; the
    // listening thread learns it at every key.
    std::atomic<int> num_lock_seen_{-1};
};

}  // namespace keyboard::detail::win
