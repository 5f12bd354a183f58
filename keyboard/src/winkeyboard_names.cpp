// Key name tables of the Windows backend, built from the current keyboard
// layout: which names a key gives in a modifier state (to_name), which keys
// give a name, best first (from_name), and which virtual key goes with a scan
// code (scan_code_to_vk).
#include <algorithm>
#include <string>
#include <utility>

#include "keyboard/canonical_names.hpp"
#include "keyboard/errors.hpp"
#include "winkeyboard.hpp"

namespace keyboard::detail::win {

namespace {

std::string to_utf8(const WCHAR* text, int length) {
    if (length <= 0) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring to_utf16(const std::string& text) {
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), size);
    return out;
}

// The text of a buffer: up to its first NUL, or all of it when it has none.
std::string buffer_text(const std::array<WCHAR, 32>& buffer) {
    const auto end = std::find(buffer.begin(), buffer.end(), L'\0');
    return to_utf8(buffer.data(), static_cast<int>(end - buffer.begin()));
}

// Lower case of every character, one-character texts included.
std::string lower_case(const std::string& text) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out = text;
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    std::wstring wide = to_utf16(text);
    const int length = static_cast<int>(wide.size());
    const int size = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), length, nullptr, 0, nullptr,
                                   nullptr, 0);
    if (size <= 0) return text;
    std::wstring lower(static_cast<std::size_t>(size), L'\0');
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), length, lower.data(), size, nullptr, nullptr, 0);
    return to_utf8(lower.data(), size);
}

std::string latin1_character(unsigned code) {
    const WCHAR unit = static_cast<WCHAR>(code);
    return to_utf8(&unit, 1);
}

}  // namespace

std::vector<std::string> modifier_names(Modifiers modifiers) {
    std::vector<std::string> names;
    for (const ModifierName& m : modifier_order)
        if (modifiers & m.bit) names.emplace_back(m.name);
    return names;
}

OrderKey order_key(const NumberedNameKey& line) noexcept {
    return {modifiers_preference(line.key.modifiers), line.position, line.key.extended, line.key.vk,
            line.key.scan_code};
}

// ---- Filling ----------------------------------------------------------------

void NameTables::setup() {
    std::lock_guard lock(tables_lock_);
    if (filled_.load(std::memory_order_relaxed)) return;
    fill_from_layout();
    add_alt_gr_keys();
    // Ordered before the lock is released, so that no reader ever meets a
    // list that is being replaced.
    order_from_name();
    filled_.store(true, std::memory_order_release);
}

void NameTables::fill_from_layout() {
    std::vector<std::pair<int, int>> pairs;  // (scan code, virtual key)
    pairs.reserve(512);
    for (UINT sc = 0; sc < 256; ++sc)
        pairs.emplace_back(static_cast<int>(sc), static_cast<int>(MapVirtualKeyExW(sc, MAPVK_VSC_TO_VK_EX, nullptr)));
    for (UINT vk = 0; vk < 256; ++vk)
        pairs.emplace_back(static_cast<int>(MapVirtualKeyExW(vk, MAPVK_VK_TO_VSC_EX, nullptr)), static_cast<int>(vk));

    for (const auto& [scan_code, vk] : pairs) {
        scan_code_to_vk_.try_emplace(scan_code, vk);  // the first pair met decides
        for (int extended = 0; extended <= 1; ++extended) {
            for (const Modifiers modifiers : distinct_modifiers) {
                const NameKey key{scan_code, vk, extended, modifiers};
                const std::vector<std::string> candidates = get_event_names(scan_code, vk, extended, modifiers);
                if (!candidates.empty()) store_candidates(key, candidates);
            }
        }
    }
}

void NameTables::store_candidates(const NameKey& key, const std::vector<std::string>& candidates) {
    std::vector<std::string> names = candidates;
    names.reserve(2 * candidates.size());
    for (const std::string& name : candidates) names.push_back(lower_case(name));
    for (std::size_t i = 0; i < names.size(); ++i)
        from_name_[normalize_name(names[i])].push_back({static_cast<int>(i), key});
    to_name_[key] = std::move(names);
}

void NameTables::add_alt_gr_keys() {
    for (int extended = 0; extended <= 1; ++extended) {
        for (const Modifiers modifiers : distinct_modifiers) {
            const NameKey key{ALT_GR_SCAN_CODE, ALT_GR_VK, extended, modifiers};
            to_name_[key] = {"alt gr"};
            from_name_["alt gr"].push_back({1, key});
        }
    }
}

void NameTables::order_from_name() {
    for (auto& [name, lines] : from_name_) {
        // The modifier bits last, so that lines with equal order keys (which
        // differ only in lock-key tuples) still come in a stable order.
        std::sort(lines.begin(), lines.end(), [](const NumberedNameKey& a, const NumberedNameKey& b) {
            const OrderKey ka = order_key(a), kb = order_key(b);
            if (ka != kb) return ka < kb;
            return a.key.modifiers < b.key.modifiers;
        });
        lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    }
}

// ---- Candidate names ----------------------------------------------------------

std::vector<std::string> NameTables::get_event_names(int scan_code, int vk, int is_extended, Modifiers modifiers) {
    std::vector<std::string> names;
    const bool is_keypad = is_keypad_key(scan_code, vk, is_extended);
    const std::string_view official = official_virtual_key(vk);
    const bool is_official = !official.empty();

    if (is_keypad && is_official) names.emplace_back(official);

    keyboard_state_[0x10] = (modifiers & modifier_bit::shift) ? 0x80 : 0;
    keyboard_state_[0x11] = keyboard_state_[0x12] = (modifiers & modifier_bit::alt_gr) ? 0x80 : 0;  // ctrl + alt
    keyboard_state_[0x14] = (modifiers & modifier_bit::caps_lock) ? 0x01 : 0;
    keyboard_state_[0x90] = (modifiers & modifier_bit::num_lock) ? 0x01 : 0;
    keyboard_state_[0x91] = (modifiers & modifier_bit::scroll_lock) ? 0x01 : 0;

    const auto uvk = static_cast<UINT>(vk);
    const auto usc = static_cast<UINT>(scan_code);
    const int unicode_result = ToUnicode(uvk, usc, keyboard_state_.data(), unicode_buffer_.data(),
                                         static_cast<int>(unicode_buffer_.size()), 0);
    if (unicode_result != 0) {
        std::string text = buffer_text(unicode_buffer_);
        if (!text.empty()) {
            names.push_back(std::move(text));
            // Again with the same arguments: clears the dead-key state that
            // the first call may have left in the layout.
            ToUnicode(uvk, usc, keyboard_state_.data(), unicode_buffer_.data(),
                      static_cast<int>(unicode_buffer_.size()), 0);
        }
    }

    const std::uint32_t key_param =
        (static_cast<std::uint32_t>(scan_code) << 16) | (static_cast<std::uint32_t>(is_extended) << 24);
    const int name_result =
        GetKeyNameTextW(static_cast<LONG>(key_param), name_buffer_.data(), static_cast<int>(name_buffer_.size()));
    if (name_result != 0) {
        std::string text = buffer_text(name_buffer_);
        if (!text.empty()) names.push_back(std::move(text));
    }

    const unsigned character = MapVirtualKeyW(uvk, MAPVK_VK_TO_CHAR) & 0xFF;
    if (character != 0) names.push_back(latin1_character(character));

    if (!is_keypad && is_official) names.emplace_back(official);
    return names;
}

const std::vector<std::string>& NameTables::event_names(const NameKey& key) {
    auto at = to_name_.find(key);
    if (at == to_name_.end())
        at = to_name_.emplace(key, get_event_names(key.scan_code, key.vk, key.extended, key.modifiers)).first;
    return at->second;
}

// ---- Lookups --------------------------------------------------------------------

NamePairs NameTables::map_name(const std::string& name) {
    struct Cursor {
        bool started = false;
        bool finished = false;
        const std::vector<NumberedNameKey>* lines = nullptr;
        std::size_t at = 0;
    };
    return NamePairs([tables = shared_from_this(), name, cursor = Cursor{}]() mutable -> std::optional<NamePair> {
        if (cursor.finished) return std::nullopt;
        if (!cursor.started) {
            cursor.started = true;
            tables->setup();
            const auto found = tables->from_name_.find(name);
            if (found == tables->from_name_.end() || found->second.empty()) {
                cursor.finished = true;
                throw ValueError("Key name " + quoted(name) + " is not mapped to any known key.");
            }
            cursor.lines = &found->second;
        }
        if (cursor.at >= cursor.lines->size()) {
            cursor.finished = true;
            return std::nullopt;
        }
        const NameKey& key = (*cursor.lines)[cursor.at++].key;
        return NamePair{key.scan_code != 0 ? key.scan_code : -key.vk, modifier_names(key.modifiers)};
    });
}

int NameTables::vk_for_scan_code(int scan_code) const {
    if (!filled()) return 0;
    const auto found = scan_code_to_vk_.find(scan_code);
    return found == scan_code_to_vk_.end() ? 0 : found->second;
}

}  // namespace keyboard::detail::win
