// Key arguments to scan codes: key lookup through the backend and hotkey text
// parsing.
#include <algorithm>
#include <string_view>

#include "core/library.hpp"
#include "core/utf8.hpp"

namespace keyboard {

namespace {

// Byte length of the white-space character at text[i], 0 when there is none.
// The same characters as a regular expression's \s on text.
std::size_t space_at(std::string_view text, std::size_t i) {
    if (i >= text.size()) return 0;
    const detail::utf8::Decoded d = detail::utf8::decode(text, i);
    const char32_t c = d.code_point;
    const bool space = c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x85 || c == 0xA0 ||
                       c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
                       c == 0x205F || c == 0x3000;
    return space ? d.length : 0;
}

// Splits at every match of "<optional space><sep><optional space>" (with
// `space_before`) or "<sep><optional space>", leftmost first, keeping empty
// pieces.
std::vector<std::string_view> split(std::string_view text, char sep, bool space_before) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t match_end = 0;
        if (text[i] == sep) {
            match_end = i + 1;
        } else if (space_before) {
            std::size_t s = space_at(text, i);
            if (s && i + s < text.size() && text[i + s] == sep) match_end = i + s + 1;
        }
        if (!match_end) {
            ++i;
            continue;
        }
        match_end += space_at(text, match_end);
        pieces.push_back(text.substr(start, i - start));
        start = i = match_end;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

void append_distinct(ScanCodes& codes, ScanCode code) {
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
}

// All codes the backend gives for a canonical name, each once, in order.
// Key and value errors of the backend give no codes; the message is kept.
ScanCodes backend_codes(const std::string& name, std::string& error) {
    ScanCodes codes;
    try {
        NamePairs pairs = detail::library().os_keyboard->map_name(name);
        while (auto pair = pairs.next()) append_distinct(codes, pair->scan_code);
    } catch (const ValueError& e) {
        codes.clear();
        error = std::string("ValueError(") + quoted(e.what()) + ")";
    } catch (const KeyError& e) {
        codes.clear();
        error = std::string("KeyError(") + quoted(e.what()) + ")";
    }
    return codes;
}

ScanCodes step_key_codes(const Key& key) {
    if (key.is_number()) return {key.number()};
    if (key.is_list()) {
        ScanCodes codes;
        for (const Key& code : key.list()) {
            if (!code.is_number()) throw ValueError("Unexpected key type in a parsed hotkey, value (" + key.repr() + ")");
            codes.push_back(code.number());
        }
        return codes;
    }
    throw ValueError("Unexpected key type in a parsed hotkey, value (" + key.repr() + ")");
}

// A list of lists stands for a hotkey that is already parsed: steps of keys
// of scan codes.
ParsedHotkey as_parsed(const Key::List& steps) {
    ParsedHotkey parsed;
    for (const Key& step : steps) {
        HotkeyStep keys;
        if (step.is_list()) {
            for (const Key& key : step.list()) keys.push_back(step_key_codes(key));
        } else {
            keys.push_back(step_key_codes(step));
        }
        parsed.push_back(std::move(keys));
    }
    return parsed;
}

}  // namespace

ScanCodes key_to_scan_codes(const Key& key, bool error_if_missing) {
    if (key.is_number()) return {key.number()};
    if (key.is_list()) {
        ScanCodes codes;
        for (const Key& element : key.list()) {
            ScanCodes more = key_to_scan_codes(element);
            codes.insert(codes.end(), more.begin(), more.end());
        }
        return codes;
    }
    const std::string normalized = normalize_name(key.str());
    const auto& sided = sided_modifiers();
    if (std::find(sided.begin(), sided.end(), normalized) != sided.end()) {
        ScanCodes codes = key_to_scan_codes("left " + normalized, false);
        for (ScanCode code : key_to_scan_codes("right " + normalized, false)) append_distinct(codes, code);
        return codes;
    }
    std::string error;
    ScanCodes codes = backend_codes(normalized, error);
    if (codes.empty() && error_if_missing)
        throw ValueError("Key " + key.repr() + " is not mapped to any known key.", error.empty() ? "None" : error);
    return codes;
}

ParsedHotkey parse_hotkey(const Key& hotkey) {
    if (hotkey.is_number() || hotkey.length() == 1) return {{key_to_scan_codes(hotkey)}};
    if (hotkey.is_list()) {
        const Key::List& keys = hotkey.list();
        if (std::any_of(keys.begin(), keys.end(), [](const Key& k) { return k.is_list(); })) return as_parsed(keys);
        HotkeyStep step;
        for (const Key& key : keys) step.push_back(key_to_scan_codes(key));
        return {step};
    }
    ParsedHotkey parsed;
    for (std::string_view step_text : split(hotkey.str(), ',', false)) {
        HotkeyStep step;
        for (std::string_view name : split(step_text, '+', true)) step.push_back(key_to_scan_codes(std::string(name)));
        parsed.push_back(std::move(step));
    }
    return parsed;
}

ParsedHotkey detail::parse_mapped_hotkey(const Key& hotkey) {
    ParsedHotkey parsed = parse_hotkey(hotkey);
    for (const HotkeyStep& step : parsed)
        for (const ScanCodes& key : step)
            if (key.empty()) throw ValueError("Key " + hotkey.repr() + " holds a key that is not mapped to any known key.");
    return parsed;
}

bool is_modifier(const Key& key) {
    if (key.is_str()) return is_in_all_modifiers(key.str());
    if (key.is_number()) return detail::library().is_modifier_code(key.number());
    return false;
}

}  // namespace keyboard
