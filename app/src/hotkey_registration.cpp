#include "hotkey_registration.hpp"

#include <algorithm>
#include <tuple>
#include <variant>
#include <vector>

#include "keyboard/keyboard.hpp"

namespace camera {

namespace {

// A number is a scan code to the keyboard library, like a text naming a key.
keyboard::Key key_of(const std::variant<int, std::string>& argument) {
    return std::visit([](auto value) { return keyboard::Key(value); }, argument);
}

}  // namespace

HotkeyCombinations library_combinations(const std::variant<int, std::string>& argument) {
    return keyboard::parse_hotkey_combinations(key_of(argument));
}

void register_hotkeys(const Config& config, HeldHotkeys& held, HotkeyFired fired) {
    for (std::size_t i = 0; i < hotkey_roles.size(); ++i) {
        const keyboard::Key hotkey = key_of(config.hotkey_argument(i));
        // The keyboard repeats the last key of a held chord, and the library
        // fires the hotkey at every repeat: a firing is a new press only after
        // a key of the chord came up. The key hooks run on the processing
        // thread in the order of the events, like the hotkeys' callbacks.
        const auto steps = keyboard::parse_hotkey_combinations(hotkey);
        std::vector<int> chord;
        if (!steps.empty()) {
            for (const keyboard::ScanCodes& codes : steps.back()) chord.insert(chord.end(), codes.begin(), codes.end());
        }
        std::sort(chord.begin(), chord.end());
        chord.erase(std::unique(chord.begin(), chord.end()), chord.end());
        held.add(i, chord);
        for (int code : chord) {
            keyboard::on_release_key(code, [&held](const keyboard::KeyboardEvent& event) {
                held.key_up(event.scan_code);
                return true;
            });
        }
        keyboard::add_hotkey(
            hotkey, [&held, fired](std::size_t role, const std::string& tag) { fired(role, tag, !held.fired(role)); },
            std::tuple{i, std::string(hotkey_roles[i].tag)});
    }
}

}  // namespace camera
