// Hotkey texts and key names: normalising, parsing into steps of scan codes
// and their combinations, through the Linux backend's real name tables.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    keyboard::fuzz::load_sample_library();
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const std::string name = keyboard::normalize_name(text);
        if (name.empty()) keyboard::fuzz::broken("a name normalised to nothing");
    } catch (const keyboard::ValueError&) {
        if (!text.empty()) keyboard::fuzz::broken("a non-empty name refused");
    }
    try {
        const keyboard::ParsedHotkey parsed = keyboard::parse_hotkey(text);
        for (const auto& step : parsed)
            for (const auto& key : step)
                for (std::size_t i = 0; i < key.size(); ++i)
                    for (std::size_t j = i + 1; j < key.size(); ++j)
                        if (key[i] == key[j]) keyboard::fuzz::broken("a scan code listed twice for one key", text);
        (void)keyboard::parse_hotkey_combinations(text);
        (void)keyboard::key_to_scan_codes(text, false);
        (void)keyboard::is_modifier(text);
    } catch (const keyboard::ValueError&) {
        // an unknown key name: refused with its message
    }
    return 0;
}
