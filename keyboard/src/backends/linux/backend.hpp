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
#include "backends/linux/symbols.hpp"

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
    // What each pair of a name types (PairTypes::other for a pair that is
    // not registered under the name).
    std::unordered_map<std::string, std::unordered_map<NameKey, PairTypes, NameKeyHash>> types;
    // The dead keys with a spacing character, with that character, in keymap order.
    std::vector<std::pair<NameKey, char32_t>> dead_keys;
    // Characters that no key types alone: the dead key and the key after it
    // that the console composes to the character.
    std::unordered_map<std::string, std::vector<NameKey>> compositions;

    // Empty when there is no entry.
    const std::vector<std::string>& names_of(NameKey key) const;
    const std::vector<NameKey>& pairs_of(const std::string& name) const;
    PairTypes types_of(const std::string& name, NameKey key) const;
    // Both maps hold at least one entry: the build is not run again.
    bool filled() const noexcept { return !to_name.empty() && !from_name.empty(); }
};

// A keymap symbol as a canonical key name, and whether it is a keypad symbol
// ("KP_..."). Raises ValueError for a symbol that cleans up to nothing. A
// dead key is named by the character it stands for (describe_symbol).
std::pair<std::string, bool> cleanup_key(std::string_view symbol);
// Adds the name to the key's names and the key to the name's pairs, each
// once; a pair registered again keeps what types the name best (a key that
// types the character over a dead key over anything else).
void register_key(KeyTables& tables, NameKey key, const std::string& name, PairTypes types = PairTypes::character);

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
// A line with one ASCII letter gives the letter both cases, as keymaps(5)
// reads it: the other case with shift and with shift and alt gr, in the
// keymaps that the text's "keymaps" line defines (without one: the plain and
// the shift keymap). Symbols are named by the characters of `characters`
// (describe_symbol).
// A synonym adds to each of the two names the pairs of the other that it
// does not hold yet, so a list never holds a pair twice; a pair that a
// synonym adds does not type the name's character.
// The sided modifier names each name their own key code: left ctrl 29,
// right ctrl 97, left shift 42, right shift 54, left alt 56, right alt 100,
// left windows 125, right windows 126 (without modifiers); captured events
// keep the keymap's first name.
void register_keycode_lines(KeyTables& tables, std::string_view keys_text, const Warn& warn = {},
                            const SymbolCharacters& characters = {});
void add_default_names(KeyTables& tables);
void add_sided_names(KeyTables& tables);
void merge_synonyms(KeyTables& tables, std::string_view long_info_text, const Warn& warn = {},
                    const SymbolCharacters& characters = {});
// The compositions of `dumpkeys --compose-only` that the keymap can type: a
// dead key whose spacing character is the composition's, then a key that
// types the base, for a character that no key types alone. The first one wins.
void add_compositions(KeyTables& tables, std::string_view compose_text, const SymbolCharacters& characters = {});
// The keymaps of the text's "keymaps 0-2,4-5,8,12" line, by number (the
// ones below 16); without such a line the plain and the shift keymap.
std::set<int> defined_keymaps(std::string_view keys_text);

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
// `dumpkeys --keys-only`, `dumpkeys --long-info` and `dumpkeys --compose-only`. All or nothing: a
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
    // The pairs of a name; a "left "/"right " name without pairs of its own
    // gives those of the name without the side.
    std::vector<NamePair> pairs_for(const std::string& name) const;
    // The composition that types a character, as pairs; empty when none.
    std::vector<NamePair> sequence_for(const std::string& name) const;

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
    // A dead key, then the key the console composes with it to the character.
    std::vector<NamePair> key_sequence(const std::string& name) override;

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
