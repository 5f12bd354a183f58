#include "backends/linux/backend.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <exception>
#include <sstream>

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

std::pair<std::string, bool> cleanup_key(std::string_view symbol) {
    while (!symbol.empty() && symbol.front() == '+') symbol.remove_prefix(1);
    const bool is_keypad = symbol.starts_with("KP_");
    for (std::string_view prefix : symbol_prefixes)
        if (symbol.starts_with(prefix)) symbol.remove_prefix(prefix.size());
    std::string name(symbol);
    // The keymap's Remove is the key named delete, its Delete the backspace key.
    if (name == "Remove")
        name = "Delete";
    else if (name == "Delete")
        name = "Backspace";
    if (name.ends_with("_r")) name = "right " + name.substr(0, name.size() - 2);
    if (name.ends_with("_l")) name = "left " + name.substr(0, name.size() - 2);
    return {normalize_name(name), is_keypad};
}

void register_key(KeyTables& tables, NameKey key, const std::string& name) {
    auto& names = tables.to_name[key];
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    auto& keys = tables.from_name[name];
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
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

void register_keycode_lines(KeyTables& tables, std::string_view keys_text, const Warn& warn) {
    for (const KeycodeLine& line : find_keycode_lines(keys_text, warn)) {
        // The whole line or nothing of it.
        std::vector<std::pair<std::string, bool>> names;
        try {
            for (const std::string& symbol : line.symbols) names.push_back(cleanup_key(symbol));
        } catch (const Error&) {
            if (warn) warn("Skipped the keymap line " + quoted(line_text(line)) + ": " + current_error_text());
            continue;
        }
        for (std::size_t column = 0; column < line.symbols.size(); ++column) {
            const NameKey key{line.scan_code, column_modifiers(column)};
            const auto& [name, is_keypad] = names[column];
            register_key(tables, key, name);
            if (is_keypad) {
                tables.keypad_scan_codes.insert(line.scan_code);
                register_key(tables, key, "keypad " + name);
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

void merge_synonyms(KeyTables& tables, std::string_view long_info_text, const Warn& warn) {
    auto add_missing = [](std::vector<NameKey>& to, const std::vector<NameKey>& from) {
        for (const NameKey& key : from)
            if (std::find(to.begin(), to.end(), key) == to.end()) to.push_back(key);
    };
    for (const auto& [synonym_symbol, target_symbol] : find_synonyms(long_info_text)) {
        std::string synonym, target;
        try {
            synonym = cleanup_key(synonym_symbol).first;
            target = cleanup_key(target_symbol).first;
        } catch (const Error&) {
            if (warn)
                warn("Skipped the synonym line " + quoted(synonym_symbol + " for " + target_symbol) + ": " +
                     current_error_text());
            continue;
        }
        if (synonym == target) continue;
        const std::vector<NameKey> synonym_pairs = tables.pairs_of(synonym);
        if (synonym_pairs.empty() && tables.pairs_of(target).empty()) continue;  // nothing would change
        auto& target_pairs = tables.from_name[target];
        add_missing(target_pairs, synonym_pairs);
        const std::vector<NameKey> merged = target_pairs;
        add_missing(tables.from_name[synonym], merged);
    }
}

void build_key_tables(KeyTables& tables, const ProgramRunner& run, uid_t effective_uid, const Warn& warn) {
    if (tables.filled()) return;
    ensure_root(effective_uid);
    // Built apart and taken only when every step went well.
    KeyTables built;
    const std::string keys = run({"dumpkeys", "--keys-only"});
    register_keycode_lines(built, keys, warn);
    add_default_names(built);
    const std::string long_info = run({"dumpkeys", "--long-info"});
    merge_synonyms(built, long_info, warn);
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
            pairs.push_back({key.scan_code, modifier_names(key.modifiers)});
    };
    add(name);
    const std::size_t blank = name.find(' ');
    if (blank != std::string::npos) {
        const std::string side = name.substr(0, blank);
        if (side == "left" || side == "right") add(name.substr(blank + 1));
    }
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
