// The Linux keyboard backend: key names from the console keymap (as the
// program dumpkeys prints it), the event loop over the keyboard devices, and
// key injection through the virtual output keyboard.
//
// Internal: the library reaches it through make_linux_backend(); tests use
// its functions directly, with the system calls replaced where they need to.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "keyboard/backend.hpp"
#include "keyboard/errors.hpp"
#include "keyboard/keyboard_event.hpp"
#include "backends/linux/devices.hpp"

namespace keyboard::detail::nix {

// ---------------------------------------------------------------------------
// Keymap columns. Column i of a keycode line holds the symbol of the keymap
// whose modifier bits are the low four bits of i.

using Modifiers = std::uint8_t;

struct ModifierBit {
    std::string_view name;
    Modifiers bit;
};
// In bit order. The names sorted as text give the order of modifier tuples.
inline constexpr std::array<ModifierBit, 4> modifiers_bits{{
    {"shift", 1},
    {"alt gr", 2},
    {"ctrl", 4},
    {"alt", 8},
}};

constexpr Modifiers column_modifiers(std::size_t column) noexcept { return static_cast<Modifiers>(column & 0xF); }
// The names of a set of bits in ascending text order: "alt", "alt gr", "ctrl", "shift".
std::vector<std::string> modifier_names(Modifiers modifiers);
// The bits of a sorted name tuple; nothing when it holds a name that no
// keymap column carries (such as "windows" or "left ctrl").
std::optional<Modifiers> modifiers_of(const std::vector<std::string>& names);

// Symbol prefixes removed by cleanup_key, each once, in this order.
inline constexpr std::array<std::string_view, 4> symbol_prefixes{"Meta_", "Control_", "dead_", "KP_"};

// One key code under one set of keymap modifiers.
struct NameKey {
    int scan_code = 0;
    Modifiers modifiers = 0;
    friend bool operator==(const NameKey&, const NameKey&) = default;
};
struct NameKeyHash {
    std::size_t operator()(const NameKey& key) const noexcept {
        return std::hash<long long>{}((static_cast<long long>(key.scan_code) << 4) | key.modifiers);
    }
};

// The name tables: names per key code and modifiers (the first one names
// captured events), pairs per name (for hotkeys and sending), keypad codes.
struct KeyTables {
    std::unordered_map<NameKey, std::vector<std::string>, NameKeyHash> to_name;
    std::unordered_map<std::string, std::vector<NameKey>> from_name;
    std::set<int> keypad_scan_codes;

    // Empty when there is no entry.
    const std::vector<std::string>& names_of(NameKey key) const;
    const std::vector<NameKey>& pairs_of(const std::string& name) const;
    // Both maps hold at least one entry: the build is not run again.
    bool filled() const noexcept { return !to_name.empty() && !from_name.empty(); }
};

// A keymap symbol as a canonical key name, and whether it is a keypad symbol
// ("KP_..."). Raises ValueError for a symbol that cleans up to nothing.
std::pair<std::string, bool> cleanup_key(std::string_view symbol);
// Adds the name to the key's names and the key to the name's pairs, each once.
void register_key(KeyTables& tables, NameKey key, const std::string& name);

// One "keycode N = symbols..." line of the keymap dump.
struct KeycodeLine {
    int scan_code = 0;
    std::vector<std::string> symbols;
    friend bool operator==(const KeycodeLine&, const KeycodeLine&) = default;
};
// Where the build reports what it skips.
using Warn = std::function<void(const std::string& line)>;

// Lines that begin with "keycode", in text order. Indented lines (the
// per-keymap form of a sparse keymap) do not count; a line whose key code
// is out of range is skipped with a warning.
std::vector<KeycodeLine> find_keycode_lines(std::string_view text, const Warn& warn = {});
// "Home            for Find" lines: (synonym, target) symbol pairs in text order.
std::vector<std::pair<std::string, std::string>> find_synonyms(std::string_view text);

// The steps of the build that work on text: the keycode lines of
// `dumpkeys --keys-only`, the names for keys a keymap may leave unnamed
// (windows on 125 and 126, menu on 127), the synonyms of `dumpkeys --long-info`.
// A line with a symbol that names nothing is skipped whole, with a warning.
// A synonym adds to each of the two names the pairs of the other that it
// does not hold yet, so a list never holds a pair twice.
void register_keycode_lines(KeyTables& tables, std::string_view keys_text, const Warn& warn = {});
void add_default_names(KeyTables& tables);
void merge_synonyms(KeyTables& tables, std::string_view long_info_text, const Warn& warn = {});

// ---------------------------------------------------------------------------
// Running dumpkeys.

// Runs a program found through PATH with an argument vector (no shell) and
// gives its standard output, line ends turned into "\n" (in program.cpp).
// OSError when it cannot be started, when it has not ended (its output closed
// and the program exited) after `timeout` seconds, or when it writes more
// than `output_limit` bytes; CalledProcessError when it ends with a non-zero
// status. On every error the program, with its process group, is killed and
// reaped before the error leaves.
using ProgramRunner = std::function<std::string(const std::vector<std::string>& argv)>;
constexpr double program_timeout = 20;
// A keymap dump is some hundred kilobytes.
constexpr std::size_t program_output_limit = std::size_t{16} << 20;
std::string run_program(const std::vector<std::string>& argv, double timeout = program_timeout,
                        std::size_t output_limit = program_output_limit);
// "\r\n" and a lone "\r" become "\n".
std::string universal_newlines(std::string_view text);

// Public, in keyboard/errors.hpp.
using keyboard::CalledProcessError;

// Fills the tables unless they are filled already: needs root, runs
// `dumpkeys --keys-only` and `dumpkeys --long-info`. All or nothing: a
// failure leaves the tables as they were, and the next call builds again.
void build_key_tables(KeyTables& tables, const ProgramRunner& run, uid_t effective_uid, const Warn& warn = {});

// ---------------------------------------------------------------------------
// The backend.

// What the backend takes from the system; tests replace parts of it.
struct LinuxSystem {
    std::function<uid_t()> effective_uid;
    // The keyboard devices merged into one (aggregate_devices("kbd")).
    std::function<std::shared_ptr<InputDevice>()> open_devices;
    ProgramRunner run_program;
    // Warnings of the table build (standard error).
    Warn warn;

    static LinuxSystem real();
};

// Name tables built once, on first need, by whichever thread needs them.
class KeyNames {
public:
    KeyNames(ProgramRunner run, std::function<uid_t()> effective_uid, Warn warn = {});
    // Builds the tables the first time; afterwards returns at once.
    void build();
    // After build(): the tables, only read from then on.
    const KeyTables& tables() const noexcept { return tables_; }
    // The pairs of a name, then those of the name without "left "/"right ".
    std::vector<NamePair> pairs_for(const std::string& name) const;

private:
    ProgramRunner run_;
    std::function<uid_t()> effective_uid_;
    Warn warn_;
    std::mutex build_lock_;
    std::atomic<bool> built_{false};
    KeyTables tables_;
};

class LinuxBackend : public Backend {
public:
    explicit LinuxBackend(LinuxSystem system = LinuxSystem::real());

    void init() override;
    void listen(Callback callback) override;
    NamePairs map_name(const std::string& name) override;
    // A key goes down once: pressed again while the output holds it (a key
    // repeat being played back or remapped), it goes out as the kernel's
    // repeat record (value 2), since the kernel drops a second key-down.
    // Errors of the device (OSError, when the key cannot go out) pass to the
    // caller; the key then counts as it was.
    void press(int scan_code) override;
    void release(int scan_code) override;
    // Presses ctrl, shift and u, types the code point's hexadecimal digits
    // and releases the three. A key of the chord that the output holds
    // already is neither pressed nor released. On any error every key this
    // call pressed is released before the error (the first one) goes on.
    void type_unicode(char32_t character) override;

    // Whether the output holds the key down through this backend.
    bool output_holds(int scan_code) const;

    // The device, built once (root required); later calls return at once.
    void build_device();
    void build_tables() { names_->build(); }
    const KeyTables& tables() const noexcept { return names_->tables(); }

    // One record of the device as the listen loop sees it: a KeyboardEvent
    // for a key record (updating the held modifiers), nothing otherwise.
    // Listening thread only.
    std::optional<KeyboardEvent> handle_record(const EventTuple& record);
    // The held modifier names, sorted. Listening thread only.
    std::vector<std::string> held_modifiers() const;

private:
    void write_event(int scan_code, bool is_down);
    int first_scan_code(const std::string& name);

    LinuxSystem system_;
    std::shared_ptr<KeyNames> names_;
    std::mutex device_lock_;
    std::atomic<bool> device_built_{false};
    std::shared_ptr<InputDevice> device_;
    mutable std::mutex output_lock_;  // held over each write, so that a key's records keep their order
    std::vector<bool> output_down_ = std::vector<bool>(highest_key_code + 1, false);  // guarded by output_lock_
    std::set<std::string> pressed_modifiers_;  // listening thread only
};

}  // namespace keyboard::detail::nix
