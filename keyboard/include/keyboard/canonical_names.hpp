// Canonical key names: the alias table and name normalisation.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace keyboard {

namespace detail {
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
}  // namespace detail

// alias -> canonical name
using NameTable = std::unordered_map<std::string, std::string, detail::StringHash, std::equal_to<>>;

// The table of the system this library runs on ("Windows", "Linux" or "Darwin").
const NameTable& canonical_names();
// The table as it is on the named system: the shared rows plus that system's
// additions. Any other name gives the shared rows alone.
const NameTable& canonical_names_for(std::string_view system);

// Canonical form of a key name: lower case for names longer than one
// character, underscores to blanks (except the name "_"), then one lookup in
// the alias table. An empty name raises ValueError.
std::string normalize_name(std::string_view name);
// The same against the table of the named system.
std::string normalize_name_for(std::string_view system, std::string_view name);

// "ctrl", "alt", "shift", "windows": names that stand for a left and a right key.
const std::vector<std::string>& sided_modifiers();
// Every modifier key name of the running system / of the named system.
const std::vector<std::string>& all_modifiers();
const std::vector<std::string>& all_modifiers_for(std::string_view system);
bool is_in_all_modifiers(std::string_view name);

}  // namespace keyboard
