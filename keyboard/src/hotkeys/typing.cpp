// Stashing and restoring the keys held down, and typing text.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <set>
#include <thread>

#include "hotkeys/engine.hpp"
#include "keyboard/deadline.hpp"
#include "keyboard/platform.hpp"
#include "core/library.hpp"
#include "core/utf8.hpp"

namespace keyboard {

namespace detail {

// ---- Text as characters ------------------------------------------------------

std::vector<Character> characters(std::string_view text) {
    std::vector<Character> result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const utf8::Decoded d = utf8::decode(text, i);
        result.push_back({d.code_point, text.substr(i, d.length)});
        i += d.length;
    }
    return result;
}

std::size_t character_count(std::string_view text) { return characters(text).size(); }

std::string to_utf8(char32_t c) {
    std::string out;
    utf8::append(out, c);
    return out;
}

char32_t to_upper(char32_t c) {
    if (c >= U'a' && c <= U'z') return c - 0x20;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;       // à..þ, not ÷
    if (c == 0xFF) return 0x178;                                     // ÿ
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;    // α..ω
    if (c == 0x3C2) return 0x3A3;                                    // final sigma
    if (c >= 0x430 && c <= 0x44F) return c - 0x20;                   // а..я
    if (c >= 0x450 && c <= 0x45F) return c - 0x50;                   // ѐ..џ
    return c;
}

// ---- Pauses --------------------------------------------------------------------

namespace {

std::atomic<void (*)(double)> test_sleeper{nullptr};

}  // namespace

void sleep_seconds(double seconds) {
    check_sleep_length(seconds);
    if (void (*sleeper)(double) = test_sleeper.load(std::memory_order_acquire)) return sleeper(seconds);
    sleep_for_seconds(seconds);
}

void set_sleep_for_testing(void (*sleeper)(double)) { test_sleeper.store(sleeper, std::memory_order_release); }

// ---- Typing ----------------------------------------------------------------------

namespace {

// How the layout types a character: a key that types it, or else a dead key
// that types it when space follows; neither when the layout has no such key
// (whether the lookup fails or yields nothing).
struct LayoutKey {
    std::vector<NamePair> keys;  // pressed one after the other
};

std::optional<NamePair> first_pair_that_types(Backend& backend, std::string_view name, std::optional<NamePair>* dead) {
    try {
        NamePairs pairs = backend.map_name(normalize_name(name));
        while (std::optional<NamePair> pair = pairs.next()) {
            if (pair->types == PairTypes::character) return pair;
            if (dead && !*dead && pair->types == PairTypes::dead_key) *dead = std::move(pair);
        }
    } catch (const ValueError&) {
    } catch (const KeyError&) {
    }
    return std::nullopt;
}

std::optional<LayoutKey> layout_key(Backend& backend, std::string_view character) {
    std::optional<NamePair> dead;
    if (auto pair = first_pair_that_types(backend, character, &dead)) return LayoutKey{{std::move(*pair)}};
    // A dead key is never pressed on its own: its character comes out when
    // the space key follows it.
    if (dead) {
        if (auto space = first_pair_that_types(backend, " ", nullptr))
            return LayoutKey{{std::move(*dead), std::move(*space)}};
    }
    try {
        std::vector<NamePair> keys = backend.key_sequence(normalize_name(character));
        if (!keys.empty()) return LayoutKey{std::move(keys)};
    } catch (const ValueError&) {
    } catch (const KeyError&) {
    }
    return std::nullopt;
}

// Presses and releases the pair's key with its modifiers held. Nothing it
// pressed stays down when a key fails part-way.
void press_pair(Library& lib, const NamePair& pair) {
    std::vector<std::string> held;
    bool key_held = false;
    try {
        for (const std::string& modifier : pair.modifiers) {
            press(modifier);
            held.push_back(modifier);
        }
        lib.inject_press(pair.scan_code);
        key_held = true;
        lib.inject_release(pair.scan_code);
        key_held = false;
        for (const std::string& modifier : pair.modifiers) {
            release(modifier);
            held.erase(std::find(held.begin(), held.end(), modifier));
        }
    } catch (...) {
        try {
            if (key_held) lib.inject_release(pair.scan_code);
            for (auto modifier = held.rbegin(); modifier != held.rend(); ++modifier) release(*modifier);
        } catch (...) {
        }
        throw;
    }
}

}  // namespace

bool exact_by_default(std::string_view system) { return system == "Windows"; }

void write_on(std::string_view system, const std::string& text, double delay, bool restore_state_after,
              std::optional<bool> exact) {
    check_sleep_length(delay);  // refused before anything is released or typed
    Library& lib = library();
    Backend& backend = *lib.os_keyboard;
    const bool as_unicode = exact ? *exact : exact_by_default(system);
    const std::vector<ScanCode> state = stash_state();

    for (const Character& character : characters(text)) {
        if (as_unicode) {
            if (character.code_point == U'\n' || character.code_point == U'\b')
                send(std::string(character.bytes));
            else
                backend.type_unicode(character.code_point);
        } else {
            const std::optional<LayoutKey> key = layout_key(backend, character.bytes);
            if (!key) {
                backend.type_unicode(character.code_point);
                continue;
            }
            for (const NamePair& pair : key->keys) press_pair(lib, pair);
        }
        if (delay != 0) sleep_seconds(delay);
    }

    if (restore_state_after) restore_modifiers(state);
}

}  // namespace detail

std::vector<ScanCode> stash_state() {
    detail::Library& lib = detail::library();
    const std::vector<ScanCode> state = lib.keys_down_in_system();  // ascending
    for (ScanCode code : state) lib.inject_release(code);
    return state;
}

void restore_state(const std::vector<ScanCode>& scan_codes) {
    detail::Library& lib = detail::library();
    const std::vector<ScanCode> down = lib.keys_down_in_system();
    const std::set<ScanCode> recorded(down.begin(), down.end());
    const std::set<ScanCode> target(scan_codes.begin(), scan_codes.end());
    for (ScanCode code : recorded)
        if (!target.contains(code)) lib.inject_release(code);
    for (ScanCode code : target) {
        if (recorded.contains(code)) continue;
        // A key the user let go of while it was stashed stays up: pressed
        // again, nobody would release it.
        bool let_go;
        {
            std::lock_guard lock(lib.pressed_events_lock);
            let_go = lib.system_keys.let_go_while_lifted(code);
        }
        if (!let_go) lib.inject_press(code);
    }
}

void restore_modifiers(const std::vector<ScanCode>& scan_codes) {
    std::vector<ScanCode> modifiers;
    for (ScanCode code : scan_codes)
        if (is_modifier(code)) modifiers.push_back(code);
    restore_state(modifiers);
}

void write(const std::string& text, double delay, bool restore_state_after, std::optional<bool> exact) {
    detail::write_on(detail::system_name(), text, delay, restore_state_after, exact);
}

}  // namespace keyboard
