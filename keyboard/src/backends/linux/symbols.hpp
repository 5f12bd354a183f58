// What the console types for a keymap symbol: the character of each symbol
// as the console itself lists it, the dead keys, and the letters that a
// keymap writes with one symbol for both cases.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "keyboard/backend.hpp"

namespace keyboard::detail::nix {

// Symbol prefixes removed by cleanup_key, each once, in this order.
inline constexpr std::array<std::string_view, 4> symbol_prefixes{"Meta_", "Control_", "dead_", "KP_"};

// The characters of the console's own symbols: the "0x00XX<tab>name" lines of
// `dumpkeys --long-info`, whose value is the Latin-1 character the key types.
// Control characters and DEL are left out: they name keys, not characters.
struct SymbolCharacters {
    std::unordered_map<std::string, char32_t> by_symbol;

    static SymbolCharacters from_long_info(std::string_view long_info_text);
    // The character of a bare symbol (no "+" and no prefix), if it has one.
    std::optional<char32_t> of(std::string_view symbol) const;
};

// A dead key: the character it stands for (what its events are named), and
// the character the console types for it when space follows.
struct DeadKey {
    std::string_view symbol;  // without "dead_"
    std::string_view stands_for;
    std::string_view with_space;
};
// The dead key of a symbol without its "dead_" prefix, if it is one of the
// accents that have a spacing character.
const DeadKey* dead_key(std::string_view symbol);

// One keymap symbol as a name: the canonical name, whether it is a keypad
// symbol, and what pressing it types as far as that name goes.
struct SymbolName {
    std::string name;
    bool is_keypad = false;
    PairTypes types = PairTypes::character;
    const DeadKey* dead = nullptr;  // for a dead key with a spacing character
};
// The steps of cleanup_key, with two additions where a symbol is known:
// a symbol with a character (from `characters`, or written "U+XXXX") is named
// by that character, and a dead key by the character it stands for. A
// Meta_ or Control_ symbol does not type its name's character. Raises
// ValueError for a symbol that cleans up to nothing.
SymbolName describe_symbol(std::string_view symbol, const SymbolCharacters& characters);

// One "compose 'd' 'b' to r" line of `dumpkeys --compose-only`: the dead
// key's character (as it types with space), the base and the result.
struct Composition {
    char32_t dead = 0;
    char32_t base = 0;
    char32_t result = 0;
    friend bool operator==(const Composition&, const Composition&) = default;
};
// The lines whose result is a character (a quoted one, a symbol of
// `characters`, or "U+XXXX"); others are left out.
std::vector<Composition> find_compositions(std::string_view compose_text, const SymbolCharacters& characters);

// The one symbol of a keycode line that keymaps(5) gives both cases: an ASCII
// letter, with or without "+". Returns the symbol of the other case, keeping
// the "+".
std::optional<std::string> other_case_letter(std::string_view symbol);

}  // namespace keyboard::detail::nix
