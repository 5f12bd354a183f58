// The console keymap dump: the keycode lines of `dumpkeys --keys-only` and
// the synonyms of `dumpkeys --long-info` (the input holds both, split at the
// first NUL byte), as the backend builds its name tables from them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace nix = keyboard::detail::nix;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string keys = input.substr(0, split);
    const std::string long_info = split == std::string::npos ? std::string() : input.substr(split + 1);

    nix::KeyTables tables;
    try {
        (void)nix::find_keycode_lines(keys);
        (void)nix::find_synonyms(long_info);
    } catch (const keyboard::Error&) {
        // refused input (a key code out of range): its message names the fault
    }
    try {
        nix::build_key_tables(
            tables,
            [&](const std::vector<std::string>& argv) { return argv.at(1) == "--keys-only" ? keys : long_info; }, 0);
    } catch (const keyboard::Error&) {
        // refused input: its message names the fault
    }
    // Whatever was registered reads back both ways.
    for (const auto& [key, names] : tables.to_name)
        for (const std::string& name : names) {
            if (name.empty()) keyboard::fuzz::broken("an empty key name registered");
            const auto& pairs = tables.pairs_of(name);
            if (std::find(pairs.begin(), pairs.end(), key) == pairs.end())
                keyboard::fuzz::broken("a name not found back", name);
        }
    return 0;
}
