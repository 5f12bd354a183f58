#include "backends/linux/symbols.hpp"

#include <array>

#include "core/utf8.hpp"
#include "keyboard/canonical_names.hpp"

namespace keyboard::detail::nix {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A symbol written as "U+XXXX": the console types that character.
std::optional<char32_t> unicode_symbol(std::string_view symbol) {
    if (symbol.size() < 6 || symbol.size() > 8 || !symbol.starts_with("U+")) return std::nullopt;
    char32_t value = 0;
    for (char c : symbol.substr(2)) {
        const int digit = hex_value(c);
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<char32_t>(digit);
    }
    if (value < 0x20 || value == 0x7F || value > 0x10FFFF) return std::nullopt;
    return value;
}

std::string character_name(char32_t character) {
    std::string text;
    utf8::append(text, character);
    return normalize_name(text);
}

// The accents whose dead keys the console knows by a spacing character; the
// second character is what the console types for the dead key and a space
// (its own table: an apostrophe for the acute, a quotation mark for the
// diaeresis, and so on).
constexpr std::array<DeadKey, 13> dead_keys{{
    {"grave", "`", "`"},
    {"acute", "\u00B4", "'"},
    {"circumflex", "^", "^"},
    {"tilde", "~", "~"},
    {"diaeresis", "\u00A8", "\""},
    {"cedilla", "\u00B8", ","},
    {"macron", "\u00AF", "_"},
    {"breve", "\u02D8", "U"},
    {"abovedot", "\u02D9", "."},
    {"abovering", "\u02DA", "*"},
    {"doubleacute", "\u02DD", "="},
    {"caron", "\u02C7", "c"},
    {"ogonek", "\u02DB", "k"},
}};

}  // namespace

SymbolCharacters SymbolCharacters::from_long_info(std::string_view text) {
    SymbolCharacters characters;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        // 0x00XX, a tab, the name: the symbols of the Latin-1 characters.
        if (line.size() < 8 || !line.starts_with("0x00") || line[6] != '\t') continue;
        const int high = hex_value(line[4]);
        const int low = hex_value(line[5]);
        if (high < 0 || low < 0) continue;
        const auto value = static_cast<char32_t>(high * 16 + low);
        if (value < 0x20 || (value >= 0x7F && value < 0xA0)) continue;
        std::string_view name = line.substr(7);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        if (name.empty() || name.find_first_of(" \t") != std::string_view::npos) continue;
        characters.by_symbol.emplace(std::string(name), value);
    }
    return characters;
}

std::optional<char32_t> SymbolCharacters::of(std::string_view symbol) const {
    if (const auto it = by_symbol.find(std::string(symbol)); it != by_symbol.end()) return it->second;
    return unicode_symbol(symbol);
}

const DeadKey* dead_key(std::string_view symbol) {
    // The console's own names for some of them.
    if (symbol == "kbreve") symbol = "breve";
    if (symbol == "kdoubleacute") symbol = "doubleacute";
    if (symbol == "kcaron") symbol = "caron";
    if (symbol == "kogonek") symbol = "ogonek";
    for (const DeadKey& key : dead_keys)
        if (key.symbol == symbol) return &key;
    return nullptr;
}

SymbolName describe_symbol(std::string_view symbol, const SymbolCharacters& characters) {
    while (!symbol.empty() && symbol.front() == '+') symbol.remove_prefix(1);
    SymbolName result;
    result.is_keypad = symbol.starts_with("KP_");
    bool is_dead = false;
    for (std::string_view prefix : symbol_prefixes) {
        if (!symbol.starts_with(prefix)) continue;
        symbol.remove_prefix(prefix.size());
        // A meta symbol types escape first, a control symbol a control
        // character: neither types the character of its name.
        if (prefix == "Meta_" || prefix == "Control_") result.types = PairTypes::other;
        if (prefix == "dead_") is_dead = true;
    }
    if (is_dead) {
        if (const DeadKey* key = dead_key(symbol)) {
            result.name = normalize_name(key->stands_for);
            result.dead = key;
            if (result.types == PairTypes::character)
                result.types = key->stands_for == key->with_space ? PairTypes::dead_key : PairTypes::other;
            return result;
        }
        result.types = PairTypes::other;
    } else if (const auto character = characters.of(symbol)) {
        result.name = character_name(*character);
        return result;
    }
    std::string name(symbol);
    // The keymap's Remove is the key named delete, its Delete the backspace key.
    if (name == "Remove")
        name = "Delete";
    else if (name == "Delete")
        name = "Backspace";
    if (name.ends_with("_r")) name = "right " + name.substr(0, name.size() - 2);
    if (name.ends_with("_l")) name = "left " + name.substr(0, name.size() - 2);
    result.name = normalize_name(name);
    return result;
}

namespace {

// A quoted character at `at` ('x', '\'', '\\'), moving past it.
std::optional<char32_t> quoted_character(std::string_view line, std::size_t& at) {
    if (at >= line.size() || line[at] != '\'') return std::nullopt;
    std::size_t i = at + 1;
    if (i < line.size() && line[i] == '\\') ++i;
    if (i >= line.size()) return std::nullopt;
    const utf8::Decoded d = utf8::decode(line, i);
    i += d.length;
    if (i >= line.size() || line[i] != '\'') return std::nullopt;
    at = i + 1;
    return d.code_point;
}

}  // namespace

std::vector<Composition> find_compositions(std::string_view text, const SymbolCharacters& characters) {
    std::vector<Composition> found;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        constexpr std::string_view keyword = "compose '";
        if (!line.starts_with(keyword)) continue;
        std::size_t i = keyword.size() - 1;
        Composition c;
        const auto dead = quoted_character(line, i);
        if (!dead || i >= line.size() || line[i] != ' ') continue;
        ++i;
        const auto base = quoted_character(line, i);
        if (!base || !line.substr(i).starts_with(" to ")) continue;
        i += 4;
        std::optional<char32_t> result = quoted_character(line, i);
        if (!result) {
            std::string_view symbol = line.substr(i);
            while (!symbol.empty() && (symbol.back() == ' ' || symbol.back() == '\t')) symbol.remove_suffix(1);
            result = characters.of(symbol);
        }
        if (!result) continue;
        c.dead = *dead;
        c.base = *base;
        c.result = *result;
        found.push_back(c);
    }
    return found;
}

std::optional<std::string> other_case_letter(std::string_view symbol) {
    std::string_view plus;
    if (symbol.starts_with("+")) {
        plus = symbol.substr(0, 1);
        symbol.remove_prefix(1);
    }
    if (symbol.size() != 1) return std::nullopt;
    const char c = symbol.front();
    if (c >= 'a' && c <= 'z') return std::string(plus) + static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') return std::string(plus) + static_cast<char>(c - 'A' + 'a');
    return std::nullopt;
}

}  // namespace keyboard::detail::nix
