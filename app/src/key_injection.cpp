/*
 * Turns key names into keybd_event calls and remembers which keys are down. Presses and releases
 * look the name up first, then pass through inject, which sends the event and updates held_ under
 * one lock. Closing takes the same lock, so no press can slip in after the final releases.
 */
#include "key_injection.hpp"

#include <cctype>

#include "errors.hpp"
#include "keyboard/injection_mark.hpp"

namespace camera {

const std::map<std::string, std::uint8_t>& key_map_contents() {
    static const std::map<std::string, std::uint8_t> table = [] {
        std::map<std::string, std::uint8_t> t;
        for (int i = 0; i < 10; ++i) t[std::string(1, static_cast<char>('0' + i))] = static_cast<std::uint8_t>(0x30 + i);
        for (int i = 0; i < 26; ++i) t[std::string(1, static_cast<char>('A' + i))] = static_cast<std::uint8_t>(0x41 + i);
        // The N keeps keypad digits apart from the top row: "N7" gives 0x67, "7" gives 0x37.
        for (int i = 0; i < 10; ++i) t[std::string{'N', static_cast<char>('0' + i)}] = static_cast<std::uint8_t>(0x60 + i);  // VK_NUMPAD0..9
        return t;
    }();
    return table;
}

KeyInjector::KeyInjector(Seam& seam) : seam_(seam), key_map_(key_map_contents()) {}

std::uint8_t KeyInjector::virtual_key(std::string_view key) const {
    std::string name(key);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto found = key_map_.find(name);
    if (found == key_map_.end()) throw Error("KeyError", quote(name));
    return found->second;
}

void KeyInjector::inject(std::uint8_t vk, bool up) {
    std::lock_guard lock(mutex_);
    // Once closed, events are dropped silently, but an unknown name still throws because its
    // lookup comes earlier.
    if (closed_) return;
    const auto scan_code = static_cast<std::uint8_t>(seam_.map_virtual_key(vk, map_vk_to_scan_code));
    seam_.keybd_event(vk, scan_code, up ? key_event_key_up : 0, keyboard::unreported_injection_mark());
    if (up) {
        held_.erase(vk);
    } else {
        held_.insert(vk);
    }
}

void KeyInjector::key_down(std::string_view key) { inject(virtual_key(key), false); }

void KeyInjector::key_up(std::string_view key) { inject(virtual_key(key), true); }

void KeyInjector::key_press(std::string_view key) {
    key_down(key);
    // The mutex is free during this wait, so closing can lift the key midway; the key_up below
    // then does nothing.
    seam_.sleep(0.02);
    key_up(key);
}

void KeyInjector::release_held_keys_and_close() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    for (std::uint8_t vk : held_) {
        const auto scan_code = static_cast<std::uint8_t>(seam_.map_virtual_key(vk, map_vk_to_scan_code));
        seam_.keybd_event(vk, scan_code, key_event_key_up, keyboard::unreported_injection_mark());
    }
    held_.clear();
    closed_ = true;
}

}  // namespace camera
