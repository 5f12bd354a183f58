#include "backends/linux/backend.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <exception>
#include <sstream>

#include "core/utf8.hpp"
#include "keyboard/canonical_names.hpp"

namespace keyboard::detail {

namespace nix {

// ---------------------------------------------------------------------------
// Modifiers

std::vector<std::string> modifier_names(Modifiers modifiers) {
    std::vector<std::string> names;
    for (const ModifierBit& m : modifiers_bits)
        if (modifiers & m.bit) names.emplace_back(m.name);
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<Modifiers> modifiers_of(const std::vector<std::string>& names) {
    Modifiers bits = 0;
    for (const std::string& name : names) {
        const auto m = std::find_if(modifiers_bits.begin(), modifiers_bits.end(),
                                    [&](const ModifierBit& b) { return b.name == name; });
        if (m == modifiers_bits.end()) return std::nullopt;
        bits |= m->bit;
    }
    // A tuple holds each name once, sorted: anything else is another tuple.
    if (modifier_names(bits) != names) return std::nullopt;
    return bits;
}

// ---------------------------------------------------------------------------
// Tables

const std::vector<std::string>& KeyTables::names_of(NameKey key) const {
    static const std::vector<std::string> none;
    const auto it = to_name.find(key);
    return it == to_name.end() ? none : it->second;
}

const std::vector<NameKey>& KeyTables::pairs_of(const std::string& name) const {
    static const std::vector<NameKey> none;
    const auto it = from_name.find(name);
    return it == from_name.end() ? none : it->second;
}

PairTypes KeyTables::types_of(const std::string& name, NameKey key) const {
    const auto of_name = types.find(name);
    if (of_name == types.end()) return PairTypes::other;
    const auto it = of_name->second.find(key);
    return it == of_name->second.end() ? PairTypes::other : it->second;
}

std::pair<std::string, bool> cleanup_key(std::string_view symbol) {
    SymbolName described = describe_symbol(symbol, SymbolCharacters{});
    return {std::move(described.name), described.is_keypad};
}

void register_key(KeyTables& tables, NameKey key, const std::string& name, PairTypes types) {
    auto& names = tables.to_name[key];
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    auto& keys = tables.from_name[name];
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    // The enumerators go from the best to the worst.
    const auto [it, added] = tables.types[name].try_emplace(key, types);
    if (!added && types < it->second) it->second = types;
}

namespace {

// White space as the dump's patterns know it.
bool is_space(char c) noexcept {
    const auto u = static_cast<unsigned char>(c);
    return u == ' ' || (u >= '\t' && u <= '\r') || (u >= 0x1C && u <= 0x1F);
}
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

std::size_t skip_spaces(std::string_view text, std::size_t at) {
    while (at < text.size() && is_space(text[at])) ++at;
    return at;
}

std::size_t line_end(std::string_view text, std::size_t at) { return std::min(text.find('\n', at), text.size()); }

std::size_t next_line(std::string_view text, std::size_t at) {
    const std::size_t end = text.find('\n', at);
    return end == std::string_view::npos ? std::string_view::npos : end + 1;
}

std::vector<std::string> split_symbols(std::string_view text) {
    std::vector<std::string> symbols;
    std::size_t at = 0;
    for (;;) {
        at = skip_spaces(text, at);
        if (at >= text.size()) break;
        std::size_t end = at;
        while (end < text.size() && !is_space(text[end])) ++end;
        symbols.emplace_back(text.substr(at, end - at));
        at = end;
    }
    return symbols;
}

}  // namespace

std::vector<KeycodeLine> find_keycode_lines(std::string_view text, const Warn& warn) {
    // ^keycode\s+(\d+)\s+=(.*?)$ with ^ and $ at every line: the white space
    // may run over line ends, the rest is the remainder of its line.
    std::vector<KeycodeLine> lines;
    constexpr std::string_view keyword = "keycode";
    for (std::size_t start = 0; start != std::string_view::npos && start <= text.size();) {
        std::size_t at = start;
        std::size_t after = std::string_view::npos;  // end of the match
        KeycodeLine line;
        if (text.substr(at).starts_with(keyword)) {
            at += keyword.size();
            std::size_t digits = skip_spaces(text, at);
            std::size_t digits_end = digits;
            while (digits_end < text.size() && is_digit(text[digits_end])) ++digits_end;
            const std::size_t equals = skip_spaces(text, digits_end);
            if (digits > at && digits_end > digits && equals > digits_end && equals < text.size() &&
                text[equals] == '=') {
                long long code = 0;
                for (std::size_t d = digits; d < digits_end && code <= INT_MAX; ++d) code = code * 10 + (text[d] - '0');
                line.scan_code = static_cast<int>(std::min<long long>(code, INT_MAX));
                after = line_end(text, equals + 1);
                line.symbols = split_symbols(text.substr(equals + 1, after - equals - 1));
                if (code > INT_MAX) {
                    if (warn)
                        warn("Skipped the keymap line " + quoted(std::string(text.substr(start, after - start))) +
                             ": its key code is out of range.");
                    start = next_line(text, after);
                    continue;
                }
            }
        }
        if (after != std::string_view::npos) {
            lines.push_back(std::move(line));
            start = next_line(text, after);
        } else {
            start = next_line(text, start);
        }
    }
    return lines;
}

std::vector<std::pair<std::string, std::string>> find_synonyms(std::string_view text) {
    // ^(\S+)\s+for (.+)$ with ^ and $ at every line.
    std::vector<std::pair<std::string, std::string>> synonyms;
    constexpr std::string_view keyword = "for ";
    for (std::size_t start = 0; start != std::string_view::npos && start < text.size();) {
        std::size_t word_end = start;
        while (word_end < text.size() && !is_space(text[word_end])) ++word_end;
        const std::size_t keyword_at = skip_spaces(text, word_end);
        std::size_t after = std::string_view::npos;
        if (word_end > start && keyword_at > word_end && text.substr(keyword_at).starts_with(keyword)) {
            const std::size_t target = keyword_at + keyword.size();
            const std::size_t end = line_end(text, target);
            if (end > target) {
                synonyms.emplace_back(std::string(text.substr(start, word_end - start)),
                                      std::string(text.substr(target, end - target)));
                after = end;
            }
        }
        start = next_line(text, after != std::string_view::npos ? after : start);
    }
    return synonyms;
}

namespace {
std::string line_text(const KeycodeLine& line) {
    std::string text = "keycode " + std::to_string(line.scan_code) + " =";
    for (const std::string& symbol : line.symbols) text += " " + symbol;
    return text;
}

// "<kind>: <message>" of the error being handled.
std::string current_error_text() {
    try {
        throw;
    } catch (const Error& e) {
        return std::string(e.kind()) + ": " + e.what();
    }
}
}  // namespace

std::set<int> defined_keymaps(std::string_view keys_text) {
    for (std::size_t at = 0; at < keys_text.size();) {
        const std::size_t end = line_end(keys_text, at);
        std::string_view line = keys_text.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with("keymaps") || line.size() < 8 || !is_space(line[7])) continue;
        std::set<int> keymaps;
        std::size_t i = skip_spaces(line, 7);
        // Ranges "a-b" and numbers "a", separated by commas.
        while (i < line.size() && is_digit(line[i])) {
            auto number = [&] {
                int value = 0;
                while (i < line.size() && is_digit(line[i]) && value < 1000) value = value * 10 + (line[i++] - '0');
                return value;
            };
            const int first = number();
            int last = first;
            if (i < line.size() && line[i] == '-') {
                ++i;
                if (i >= line.size() || !is_digit(line[i])) break;
                last = number();
            }
            for (int keymap = first; keymap <= std::min(last, 15); ++keymap) keymaps.insert(keymap);
            if (i < line.size() && line[i] == ',') ++i;
        }
        return keymaps;
    }
    return {0, 1};
}

void register_keycode_lines(KeyTables& tables, std::string_view keys_text, const Warn& warn,
                            const SymbolCharacters& characters) {
    const std::set<int> keymaps = defined_keymaps(keys_text);
    for (KeycodeLine line : find_keycode_lines(keys_text, warn)) {
        // A lone letter stands for both cases: the other case with shift, the
        // same again with alt gr (keymaps(5)).
        if (line.symbols.size() == 1) {
            if (const auto other = other_case_letter(line.symbols.front())) {
                const std::string same = line.symbols.front();
                line.symbols = {same};
                for (int keymap = 1; keymap <= 3 && keymaps.count(keymap); ++keymap)
                    line.symbols.push_back(keymap % 2 ? *other : same);
            }
        }
        // The whole line or nothing of it.
        std::vector<SymbolName> names;
        try {
            for (const std::string& symbol : line.symbols) names.push_back(describe_symbol(symbol, characters));
        } catch (const Error&) {
            if (warn) warn("Skipped the keymap line " + quoted(line_text(line)) + ": " + current_error_text());
            continue;
        }
        for (std::size_t column = 0; column < line.symbols.size(); ++column) {
            const NameKey key{line.scan_code, column_modifiers(column)};
            const SymbolName& name = names[column];
            register_key(tables, key, name.name, name.types);
            if (name.dead) tables.dead_keys.emplace_back(key, static_cast<char32_t>(name.dead->with_space.front()));
            if (name.is_keypad) {
                tables.keypad_scan_codes.insert(line.scan_code);
                register_key(tables, key, "keypad " + name.name, name.types);
            }
        }
    }
}

void add_default_names(KeyTables& tables) {
    // The windows keys get their name unless the keymap gives them another
    // one; a keymap that calls them alt keeps that and adds windows.
    for (int code : {125, 126}) {
        const auto& names = tables.names_of({code, 0});
        if (names.empty() || std::find(names.begin(), names.end(), "alt") != names.end())
            register_key(tables, {code, 0}, "windows");
    }
    if (tables.names_of({127, 0}).empty()) register_key(tables, {127, 0}, "menu");
}

void add_sided_names(KeyTables& tables) {
    // The kernel's key codes of the two keys of each modifier: the keymap
    // names both alike.
    struct Sides {
        const char* name;
        int left;
        int right;
    };
    static constexpr std::array<Sides, 4> sides{{
        {"ctrl", 29, 97},
        {"shift", 42, 54},
        {"alt", 56, 100},
        {"windows", 125, 126},
    }};
    for (const Sides& modifier : sides) {
        register_key(tables, {modifier.left, 0}, std::string("left ") + modifier.name);
        register_key(tables, {modifier.right, 0}, std::string("right ") + modifier.name);
    }
}

void merge_synonyms(KeyTables& tables, std::string_view long_info_text, const Warn& warn,
                    const SymbolCharacters& characters) {
    // A pair a synonym adds has the name for hotkeys; it types another name.
    auto add_missing = [&tables](const std::string& name, const std::vector<NameKey>& from) {
        auto& to = tables.from_name[name];
        for (const NameKey& key : from) {
            if (std::find(to.begin(), to.end(), key) != to.end()) continue;
            to.push_back(key);
            tables.types[name].try_emplace(key, PairTypes::other);
        }
    };
    for (const auto& [synonym_symbol, target_symbol] : find_synonyms(long_info_text)) {
        std::string synonym, target;
        try {
            synonym = describe_symbol(synonym_symbol, characters).name;
            target = describe_symbol(target_symbol, characters).name;
        } catch (const Error&) {
            if (warn)
                warn("Skipped the synonym line " + quoted(synonym_symbol + " for " + target_symbol) + ": " +
                     current_error_text());
            continue;
        }
        if (synonym == target) continue;
        const std::vector<NameKey> synonym_pairs = tables.pairs_of(synonym);
        if (synonym_pairs.empty() && tables.pairs_of(target).empty()) continue;  // nothing would change
        add_missing(target, synonym_pairs);
        const std::vector<NameKey> merged = tables.pairs_of(target);
        add_missing(synonym, merged);
    }
}

void add_compositions(KeyTables& tables, std::string_view compose_text, const SymbolCharacters& characters) {
    auto name_of = [](char32_t c) {
        std::string text;
        utf8::append(text, c);
        return normalize_name(text);
    };
    auto typing_pair = [&tables](const std::string& name) -> std::optional<NameKey> {
        for (const NameKey& key : tables.pairs_of(name))
            if (tables.types_of(name, key) == PairTypes::character) return key;
        return std::nullopt;
    };
    auto typed_otherwise = [&tables](const std::string& name) {
        for (const NameKey& key : tables.pairs_of(name))
            if (tables.types_of(name, key) != PairTypes::other) return true;
        return false;
    };
    const std::vector<Composition> found = find_compositions(compose_text, characters);
    for (const Composition& c : found) {
        const std::string result = name_of(c.result);
        if (tables.compositions.count(result)) continue;
        if (typed_otherwise(result)) continue;
        const auto dead = std::find_if(tables.dead_keys.begin(), tables.dead_keys.end(),
                                       [&](const auto& entry) { return entry.second == c.dead; });
        if (dead == tables.dead_keys.end()) continue;
        const auto base = typing_pair(name_of(c.base));
        if (!base) continue;
        tables.compositions[result] = {dead->first, *base};
    }
    // A dead key and space type the dead key's own character unless the
    // table gives that pair another one: the way to that character where
    // no key types it.
    const auto space = typing_pair(name_of(U' '));
    if (!space) return;
    for (const auto& [key, with_space] : tables.dead_keys) {
        const bool in_table = std::any_of(found.begin(), found.end(), [&, with = with_space](const Composition& c) {
            return c.dead == with && c.base == U' ';
        });
        const std::string result = name_of(with_space);
        if (in_table || tables.compositions.count(result) || typed_otherwise(result)) continue;
        tables.compositions[result] = {key, *space};
    }
}

void build_key_tables(KeyTables& tables, const ProgramRunner& run, uid_t effective_uid, const Warn& warn) {
    if (tables.filled()) return;
    ensure_root(effective_uid);
    // Built apart and taken only when every step went well.
    KeyTables built;
    const std::string keys = run({"dumpkeys", "--keys-only"});
    // The symbol list tells the character of each symbol.
    const std::string long_info = run({"dumpkeys", "--long-info"});
    const SymbolCharacters characters = SymbolCharacters::from_long_info(long_info);
    // The compositions of the dead keys.
    const std::string compose = run({"dumpkeys", "--compose-only"});
    register_keycode_lines(built, keys, warn, characters);
    add_default_names(built);
    add_sided_names(built);
    merge_synonyms(built, long_info, warn, characters);
    add_compositions(built, compose, characters);
    tables = std::move(built);
}

// ---------------------------------------------------------------------------
// KeyNames

KeyNames::KeyNames(ProgramRunner run, std::function<uid_t()> effective_uid, Warn warn)
    : run_(std::move(run)), effective_uid_(std::move(effective_uid)), warn_(std::move(warn)) {}

void KeyNames::build() {
    if (built_.load(std::memory_order_acquire)) return;
    std::lock_guard guard(build_lock_);
    if (built_.load(std::memory_order_relaxed)) return;
    build_key_tables(tables_, run_, effective_uid_(), warn_);
    built_.store(true, std::memory_order_release);
}

std::vector<NamePair> KeyNames::pairs_for(const std::string& name) const {
    std::vector<NamePair> pairs;
    auto add = [&](const std::string& key_name) {
        for (const NameKey& key : tables_.pairs_of(key_name))
            pairs.push_back({key.scan_code, modifier_names(key.modifiers), tables_.types_of(key_name, key)});
    };
    add(name);
    const std::size_t blank = name.find(' ');
    if (pairs.empty() && blank != std::string::npos) {
        const std::string side = name.substr(0, blank);
        if (side == "left" || side == "right") add(name.substr(blank + 1));
    }
    return pairs;
}

std::vector<NamePair> KeyNames::sequence_for(const std::string& name) const {
    std::vector<NamePair> pairs;
    const auto it = tables_.compositions.find(name);
    if (it == tables_.compositions.end()) return pairs;
    for (const NameKey& key : it->second) pairs.push_back({key.scan_code, modifier_names(key.modifiers)});
    return pairs;
}

// ---------------------------------------------------------------------------
// LinuxBackend

LinuxSystem LinuxSystem::real() {
    LinuxSystem system;
    system.effective_uid = [] { return ::geteuid(); };
    system.open_devices = [] { return aggregate_devices("kbd"); };
    system.run_program = [](const std::vector<std::string>& argv) { return nix::run_program(argv); };
    system.warn = [](const std::string& line) { Diagnostics::standard().err(line); };
    return system;
}

LinuxBackend::LinuxBackend(LinuxSystem system)
    : system_(std::move(system)),
      names_(std::make_shared<KeyNames>(system_.run_program, system_.effective_uid, system_.warn)) {}

void LinuxBackend::init() {
    // A start that cannot hear any key fails here, before the listener runs.
    build_device();
    device_->prepare_reading();
    build_tables();
}

void LinuxBackend::build_device() {
    if (device_built_.load(std::memory_order_acquire)) return;
    std::lock_guard guard(device_lock_);
    if (device_built_.load(std::memory_order_relaxed)) return;
    ensure_root(system_.effective_uid());
    device_ = system_.open_devices();
    device_built_.store(true, std::memory_order_release);
}

std::vector<std::string> LinuxBackend::held_modifiers() const {
    return {pressed_modifiers_.begin(), pressed_modifiers_.end()};
}

std::optional<KeyboardEvent> LinuxBackend::handle_record(const EventTuple& record) {
    if (record.type != EV_KEY) return std::nullopt;
    const bool is_down = record.value != 0;
    std::vector<std::string> held = held_modifiers();

    const KeyTables& t = tables();
    const std::vector<std::string>* names = nullptr;
    if (const auto bits = modifiers_of(held)) names = &t.names_of({record.code, *bits});
    if (!names || names->empty()) names = &t.names_of({record.code, 0});
    const std::string name = names->empty() ? std::string("unknown") : names->front();

    if (is_in_all_modifiers(name)) {
        if (is_down)
            pressed_modifiers_.insert(name);
        else
            pressed_modifiers_.erase(name);
    }
    const bool is_keypad = t.keypad_scan_codes.count(record.code) > 0;
    return KeyboardEvent(is_down ? KEY_DOWN : KEY_UP, record.code, name, record.time, record.device, std::move(held),
                         KeypadFlag(is_keypad));
}

void LinuxBackend::listen(Callback callback) {
    build_device();
    device_->prepare_reading();
    build_tables();
    for (;;) {
        const EventTuple record = device_->read_event();
        if (auto event = handle_record(record)) callback(*event);  // the verdict is not used
    }
}

NamePairs LinuxBackend::map_name(const std::string& name) {
    return NamePairs([names = names_, name, pairs = std::optional<std::vector<NamePair>>(),
                      at = std::size_t{0}]() mutable -> std::optional<NamePair> {
        if (!pairs) {
            names->build();
            pairs = names->pairs_for(name);
        }
        if (at >= pairs->size()) return std::nullopt;
        return (*pairs)[at++];
    });
}

std::vector<NamePair> LinuxBackend::key_sequence(const std::string& name) {
    names_->build();
    return names_->sequence_for(name);
}

void LinuxBackend::write_event(int scan_code, bool is_down) {
    if (scan_code < 0 || scan_code > highest_key_code)
        throw ValueError("Key code " + std::to_string(scan_code) + " cannot be sent: the kernel's key codes go from 0 to " +
                         std::to_string(highest_key_code) + ".");
    build_device();
    std::lock_guard guard(output_lock_);
    const auto at = static_cast<std::size_t>(scan_code);
    const int value = !is_down ? 0 : output_down_[at] ? 2 : 1;
    device_->write_event(EV_KEY, scan_code, value);
    output_down_[at] = is_down;
}

bool LinuxBackend::output_holds(int scan_code) const {
    if (scan_code < 0 || scan_code > highest_key_code) return false;
    std::lock_guard guard(output_lock_);
    return output_down_[static_cast<std::size_t>(scan_code)];
}

void LinuxBackend::press(int scan_code) { write_event(scan_code, true); }

void LinuxBackend::release(int scan_code) { write_event(scan_code, false); }

int LinuxBackend::first_scan_code(const std::string& name) {
    NamePairs pairs = map_name(name);
    const auto pair = pairs.next();
    if (!pair) throw ValueError("Key " + quoted(name) + " is not mapped to any known key.");
    return pair->scan_code;
}

void LinuxBackend::type_unicode(char32_t character) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string digits;
    auto value = static_cast<std::uint32_t>(character);
    do {
        digits.insert(digits.begin(), hex[value & 0xF]);
        value >>= 4;
    } while (value != 0);

    static const std::array<std::string, 3> chord{"ctrl", "shift", "u"};
    // The keys this call pressed and still holds, in the order pressed.
    std::vector<int> down;
    // Releases them all in that order, each tried also after one failed;
    // the first failure is the one to report.
    auto release_down = [&] {
        std::exception_ptr failure;
        for (int code : down) {
            try {
                release(code);
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
        }
        down.clear();
        if (failure) std::rethrow_exception(failure);
    };
    try {
        for (const std::string& name : chord) {
            const int code = first_scan_code(name);
            if (output_holds(code)) continue;  // the caller holds it: it stays so
            press(code);
            down.push_back(code);
        }
        for (char digit : digits) {
            const int code = first_scan_code(std::string(1, digit));
            press(code);
            down.push_back(code);
            release(code);
            down.pop_back();
        }
    } catch (...) {
        try {
            release_down();
        } catch (...) {
            // The error that stopped the typing is the one to report.
        }
        throw;
    }
    release_down();
}

}  // namespace nix

std::shared_ptr<Backend> make_linux_backend() { return std::make_shared<nix::LinuxBackend>(); }

}  // namespace keyboard::detail
