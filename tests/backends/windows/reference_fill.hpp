// The name tables of a layout built the straightforward way: every name key's
// candidates asked of the layout, each name lower-cased and normalised where
// it stands, maps of strings, and a sort of every name's list. The backend's
// own fill must give exactly these tables.
#pragma once

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "keyboard/canonical_names.hpp"
#include "core/utf8.hpp"
#include "backends/windows/backend.hpp"

namespace keyboard::testing::win {

using detail::win::Layout;
using detail::win::MessageForm;
using detail::win::Modifiers;
using detail::win::NameKey;
using detail::win::NameKeyHash;
using detail::win::NumberedNameKey;

struct ReferenceTables {
    std::unordered_map<NameKey, std::vector<std::string>, NameKeyHash> to_name;
    std::unordered_map<std::string, std::vector<NumberedNameKey>> from_name;
    std::unordered_map<int, int> scan_code_to_vk;
};

namespace reference {

inline std::string utf8_of(const std::wstring& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t unit = static_cast<char16_t>(text[i]);
        const bool high = unit >= 0xD800 && unit < 0xDC00;
        if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            detail::utf8::append(out, 0x10000 + ((unit - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit < 0xE000) {
            detail::utf8::append(out, 0xFFFD);
        } else {
            detail::utf8::append(out, unit);
        }
    }
    return out;
}

inline std::wstring utf16_of(const std::string& text) {
    std::wstring out;
    for (std::size_t pos = 0; pos < text.size();) {
        const detail::utf8::Decoded d = detail::utf8::decode(text, pos);
        if (d.code_point >= 0x10000) {
            out += static_cast<wchar_t>(0xD800 + ((d.code_point - 0x10000) >> 10));
            out += static_cast<wchar_t>(0xDC00 + ((d.code_point - 0x10000) & 0x3FF));
        } else {
            out += static_cast<wchar_t>(d.code_point);
        }
        pos += d.length;
    }
    return out;
}

// Lower case of every character through the system's invariant mapping.
inline std::string lower_case(const std::string& text) {
    const std::wstring wide = utf16_of(text);
    if (wide.empty()) return text;
    const int length = static_cast<int>(wide.size());
    const int size =
        LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), length, nullptr, 0, nullptr, nullptr, 0);
    if (size <= 0) return text;
    std::wstring lower(static_cast<std::size_t>(size), L'\0');
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), length, lower.data(), size, nullptr, nullptr,
                  0);
    return utf8_of(lower);
}

// A key's candidate names, and the position of the text it types (-1: none).
struct Candidates {
    std::vector<std::string> names;
    int typed = -1;
};

inline Candidates candidates(Layout& layout, std::array<BYTE, 256>& state, const NameKey& key) {
    using namespace detail::win;
    Candidates out;
    std::vector<std::string>& names = out.names;
    const MessageForm form = message_form(key.scan_code, key.vk);
    const bool keypad = is_keypad_key(form.scan, key.vk, key.extended);
    const std::string official(official_virtual_key(key.vk));
    state[0x10] = (key.modifiers & modifier_bit::shift) ? 0x80 : 0;
    state[0x11] = state[0x12] = (key.modifiers & modifier_bit::alt_gr) ? 0x80 : 0;
    state[0x14] = (key.modifiers & modifier_bit::caps_lock) ? 0x01 : 0;
    state[0x90] = (key.modifiers & modifier_bit::num_lock) ? 0x01 : 0;
    state[0x91] = (key.modifiers & modifier_bit::scroll_lock) ? 0x01 : 0;
    const auto [result, text] = layout.to_unicode(key.vk, form.scan & 0xFF, state);
    const auto add_text = [&] {
        if (result == 0 || text.empty()) return;
        if (result > 0) out.typed = static_cast<int>(names.size());
        names.push_back(utf8_of(text));
    };
    // A keypad key is named first by its own name, or by the one visible
    // character it types when that differs.
    const bool other_character = result == 1 && text.size() == 1 && text[0] > L' ' && text[0] != 0x7F &&
                                 utf8_of(text) != official;
    if (keypad && !official.empty() && other_character) add_text();
    if (keypad && !official.empty()) names.push_back(official);
    if (!(keypad && !official.empty() && other_character)) add_text();
    const std::wstring name = layout.key_name(form);
    if (!name.empty() && !(form.extended && name == layout.key_name({form.scan, 0}))) names.push_back(utf8_of(name));
    const unsigned character = layout.vk_to_char(key.vk) & 0xFF;
    if (character != 0) names.push_back(utf8_of(std::wstring(1, static_cast<wchar_t>(character))));
    if (!keypad && !official.empty()) names.push_back(official);
    if (keypad && !official.empty() && ((key.vk >= 0x60 && key.vk <= 0x6F) || key.vk == 0x0D))
        names.push_back("keypad " + official);
    return out;
}

}  // namespace reference

inline ReferenceTables reference_fill(Layout& layout) {
    using namespace detail::win;
    ReferenceTables tables;
    std::array<BYTE, 256> state{};
    std::vector<std::pair<int, int>> pairs;
    const auto add = [&](int code, int vk) {
        const MessageForm form = message_form(code, vk);
        pairs.emplace_back(code == 0 ? 0 : key_code(vk, form.scan, form.extended), vk);
    };
    for (int prefix : {0, 0xE000})
        for (int sc = 0; sc < 256; ++sc) add(prefix | sc, layout.vk_of_scan_code(prefix | sc));
    add(PAUSE_SCAN_CODE, layout.vk_of_scan_code(PAUSE_SCAN_CODE));
    for (int vk = 0; vk < 256; ++vk) add(layout.scan_code_of_vk(vk), vk);

    std::set<std::pair<int, int>> named;
    for (const auto& [scan_code, vk] : pairs) {
        const auto [recorded, added] = tables.scan_code_to_vk.try_emplace(scan_code, vk);
        if (!added && recorded->second == 0) recorded->second = vk;
        if (vk == 0 || !named.insert({scan_code, vk}).second) continue;
        for (const Modifiers modifiers : distinct_modifiers) {
            const NameKey key{scan_code, vk, message_form(scan_code, vk).extended, modifiers};
            auto [names, typed] = reference::candidates(layout, state, key);
            if (names.empty()) continue;
            const std::size_t n = names.size();
            for (std::size_t i = 0; i < n; ++i) names.push_back(reference::lower_case(names[i]));
            for (std::size_t i = 0; i < names.size(); ++i)
                tables.from_name[normalize_name(names[i])].push_back({static_cast<int>(i), key, static_cast<int>(i) == typed});
            tables.to_name[key] = std::move(names);
        }
    }
    for (int extended = 0; extended <= 1; ++extended) {
        for (const Modifiers modifiers : distinct_modifiers) {
            const NameKey key{ALT_GR_SCAN_CODE, ALT_GR_VK, extended, modifiers};
            tables.to_name[key] = {"alt gr"};
            tables.from_name["alt gr"].push_back({1, key, false});
        }
    }
    for (auto& [name, lines] : tables.from_name) {
        std::sort(lines.begin(), lines.end(), [](const NumberedNameKey& a, const NumberedNameKey& b) {
            const auto ka = order_key(a), kb = order_key(b);
            if (ka != kb) return ka < kb;
            return a.key.modifiers < b.key.modifiers;
        });
        lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    }
    return tables;
}

}  // namespace keyboard::testing::win
