// Key name tables of the Windows backend, built from the current keyboard
// layout: which names a key gives in a modifier state (to_name), which keys
// give a name, best first (from_name), and which virtual key goes with a scan
// code (scan_code_to_vk).
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <string>
#include <tuple>
#include <utility>

#include "keyboard/canonical_names.hpp"
#include "keyboard/errors.hpp"
#include "core/utf8.hpp"
#include "backends/windows/backend.hpp"

namespace keyboard::detail::win {

namespace {

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string to_utf8(const WCHAR* text, int length) {
    std::string out;
    out.reserve(static_cast<std::size_t>(std::max(length, 0)));
    for (int i = 0; i < length; ++i) {
        const char32_t unit = text[i];
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            utf8::append(out, 0x10000 + ((unit - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit < 0xE000) {
            utf8::append(out, 0xFFFD);
        } else {
            utf8::append(out, unit);
        }
    }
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
    const NameKey& key = line.key;
    const int keypad = is_keypad_key(message_form(key.scan_code, key.vk).scan, key.vk, key.extended) ? 1 : 0;
    return {modifiers_preference(key.modifiers), line.position, keypad, key.extended, key.vk, key.scan_code};
}

// ---- The system's layout --------------------------------------------------------

namespace {

// The characters of an answer: `length` of them, up to the first NUL.
std::wstring answer_text(const WCHAR* buffer, int length) {
    const WCHAR* end = std::find(buffer, buffer + length, L'\0');
    return std::wstring(buffer, end);
}

class SystemLayout final : public Layout {
public:
    int vk_of_scan_code(int code) override {
        return static_cast<int>(MapVirtualKeyExW(static_cast<UINT>(code), MAPVK_VSC_TO_VK_EX, nullptr));
    }
    int scan_code_of_vk(int vk) override {
        return static_cast<int>(MapVirtualKeyExW(static_cast<UINT>(vk), MAPVK_VK_TO_VSC_EX, nullptr));
    }
    std::pair<int, std::wstring> to_unicode(int vk, int scan, const std::array<BYTE, 256>& state) override {
        std::array<WCHAR, 32> buffer{};
        const auto uvk = static_cast<UINT>(vk);
        const auto usc = static_cast<UINT>(scan);
        const int result = ToUnicode(uvk, usc, state.data(), buffer.data(), static_cast<int>(buffer.size()), 0);
        // The answer need not end in a NUL: only its own characters count.
        const int length = std::min(result < 0 ? -result : result, static_cast<int>(buffer.size()));
        std::wstring text = answer_text(buffer.data(), length);
        if (result < 0) {
            // A dead key: the layout now waits for the key it combines with.
            // The same key again ends that wait.
            std::array<WCHAR, 32> scratch{};
            ToUnicode(uvk, usc, state.data(), scratch.data(), static_cast<int>(scratch.size()), 0);
        }
        return {result, std::move(text)};
    }
    std::wstring key_name(MessageForm key) override {
        std::array<WCHAR, 32> buffer{};
        const std::uint32_t param = (static_cast<std::uint32_t>(key.scan & 0xFF) << 16) |
                                    (static_cast<std::uint32_t>(key.extended) << 24);
        const int length = GetKeyNameTextW(static_cast<LONG>(param), buffer.data(), static_cast<int>(buffer.size()));
        return answer_text(buffer.data(), std::clamp(length, 0, static_cast<int>(buffer.size())));
    }
    unsigned vk_to_char(int vk) override { return MapVirtualKeyW(static_cast<UINT>(vk), MAPVK_VK_TO_CHAR); }
};

// Asks the layout behind it each distinct question once.
class LayoutMemo final : public Layout {
public:
    explicit LayoutMemo(Layout& layout) : layout_(layout) {
        vks_.reserve(1024);
        scan_codes_.reserve(512);
        texts_.reserve(8192);
        names_.reserve(1024);
        characters_.reserve(512);
    }

    int vk_of_scan_code(int code) override {
        return remember(vks_, static_cast<std::uint64_t>(code), [&] { return layout_.vk_of_scan_code(code); });
    }
    int scan_code_of_vk(int vk) override {
        return remember(scan_codes_, static_cast<std::uint64_t>(vk), [&] { return layout_.scan_code_of_vk(vk); });
    }
    std::pair<int, std::wstring> to_unicode(int vk, int scan, const std::array<BYTE, 256>& state) override {
        std::uint64_t key = (static_cast<std::uint64_t>(vk & 0xFFFF) << 16) | static_cast<std::uint64_t>(scan & 0xFFFF);
        for (const std::size_t at : {0x10u, 0x11u, 0x12u, 0x14u, 0x90u, 0x91u}) key = (key << 4) | (state[at] >> 4) | (state[at] & 0x0F);
        return remember(texts_, key, [&] { return layout_.to_unicode(vk, scan, state); });
    }
    std::wstring key_name(MessageForm key) override {
        const auto packed = (static_cast<std::uint64_t>(key.scan & 0xFFFF) << 1) | static_cast<std::uint64_t>(key.extended & 1);
        return remember(names_, packed, [&] { return layout_.key_name(key); });
    }
    unsigned vk_to_char(int vk) override {
        return remember(characters_, static_cast<std::uint64_t>(vk), [&] { return layout_.vk_to_char(vk); });
    }

private:
    template <class Map, class Ask>
    static const typename Map::mapped_type& remember(Map& memo, std::uint64_t key, Ask ask) {
        if (const auto found = memo.find(key); found != memo.end()) return found->second;
        return memo.emplace(key, ask()).first->second;
    }

    Layout& layout_;
    std::unordered_map<std::uint64_t, int> vks_;
    std::unordered_map<std::uint64_t, int> scan_codes_;
    std::unordered_map<std::uint64_t, std::pair<int, std::wstring>> texts_;
    std::unordered_map<std::uint64_t, std::wstring> names_;
    std::unordered_map<std::uint64_t, unsigned> characters_;
};

}  // namespace

std::shared_ptr<Layout> system_layout() {
    static const std::shared_ptr<Layout> layout = std::make_shared<SystemLayout>();
    return layout;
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
    LayoutMemo layout(*layout_);
    // (code, virtual key) pairs: every scan code, plain and with the 0xE0
    // prefix, and Pause, with the virtual key the layout gives it; then the
    // scan code the layout gives each virtual key. Codes follow the one rule
    // of key_code(), whichever way the layout wrote them.
    std::vector<std::pair<int, int>> pairs;
    pairs.reserve(2 * 256 + 1 + 256);
    const auto add = [&](int code, int vk) {
        const MessageForm form = message_form(code, vk);
        const int normal = code == 0 ? 0 : key_code(vk, form.scan, form.extended);
        pairs.emplace_back(normal, vk);
    };
    for (int prefix : {0, 0xE000})
        for (int sc = 0; sc < 256; ++sc) add(prefix | sc, layout.vk_of_scan_code(prefix | sc));
    add(PAUSE_SCAN_CODE, layout.vk_of_scan_code(PAUSE_SCAN_CODE));
    for (int vk = 0; vk < 256; ++vk) add(layout.scan_code_of_vk(vk), vk);

    std::unordered_set<std::uint64_t> named;  // each pair once
    named.reserve(pairs.size());
    to_name_.reserve(distinct_modifiers.size() * pairs.size());
    from_name_.reserve(2 * pairs.size());
    for (const auto& [scan_code, vk] : pairs) {
        // The first pair met with a virtual key decides.
        const auto [recorded, added] = scan_code_to_vk_.try_emplace(scan_code, vk);
        if (!added && recorded->second == 0) recorded->second = vk;
        // A code without a virtual key is no key of the layout: the system
        // never reports it and cannot send it.
        if (vk == 0) continue;
        if (!named.insert((static_cast<std::uint64_t>(static_cast<std::uint32_t>(scan_code)) << 8) |
                          static_cast<std::uint64_t>(vk & 0xFF))
                 .second)
            continue;
        const int extended = message_form(scan_code, vk).extended;
        for (const Modifiers modifiers : distinct_modifiers) {
            const NameKey key{scan_code, vk, extended, modifiers};
            std::vector<std::string> candidates = event_names_from(layout, scan_code, vk, extended, modifiers);
            if (!candidates.empty()) store_candidates(key, std::move(candidates));
        }
    }
}

void NameTables::store_candidates(const NameKey& key, std::vector<std::string> candidates) {
    std::vector<std::string> names = std::move(candidates);
    const std::size_t n = names.size();
    names.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) names.push_back(lower_case(names[i]));
    std::vector<std::string> canonical(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        // A lower-cased copy is often its candidate unchanged: one canonical form for both.
        canonical[i] = i >= n && names[i] == names[i - n] ? canonical[i - n] : normalize_name(names[i]);
        from_name_[canonical[i]].push_back({static_cast<int>(i), key});
    }
    to_name_.insert_or_assign(key, std::move(names));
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
        std::vector<std::pair<OrderKey, NumberedNameKey>> keyed;
        keyed.reserve(lines.size());
        for (const NumberedNameKey& line : lines) keyed.emplace_back(order_key(line), line);
        std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
            if (a.first != b.first) return a.first < b.first;
            return a.second.key.modifiers < b.second.key.modifiers;
        });
        lines.clear();
        for (const auto& [order, line] : keyed)
            if (lines.empty() || !(lines.back() == line)) lines.push_back(line);
    }
}

// ---- Candidate names ----------------------------------------------------------

std::vector<std::string> NameTables::event_names_from(Layout& layout, int scan_code, int vk, int is_extended,
                                                      Modifiers modifiers) {
    std::vector<std::string> names;
    const MessageForm form = message_form(scan_code, vk);
    const bool is_keypad = is_keypad_key(form.scan, vk, is_extended);
    const std::string_view official = official_virtual_key(vk);
    const bool is_official = !official.empty();

    if (is_keypad && is_official) names.emplace_back(official);

    keyboard_state_[0x10] = (modifiers & modifier_bit::shift) ? 0x80 : 0;
    keyboard_state_[0x11] = keyboard_state_[0x12] = (modifiers & modifier_bit::alt_gr) ? 0x80 : 0;  // ctrl + alt
    keyboard_state_[0x14] = (modifiers & modifier_bit::caps_lock) ? 0x01 : 0;
    keyboard_state_[0x90] = (modifiers & modifier_bit::num_lock) ? 0x01 : 0;
    keyboard_state_[0x91] = (modifiers & modifier_bit::scroll_lock) ? 0x01 : 0;

    // The key-down of the key's own scan byte: the prefix would read as the
    // key-up bit.
    const auto [unicode_result, characters] = layout.to_unicode(vk, form.scan & 0xFF, keyboard_state_);
    if (unicode_result != 0 && !characters.empty()) names.push_back(to_utf8(characters.data(), static_cast<int>(characters.size())));

    // The name the system gives the key itself. For an extended key the
    // system answers with the plain key's name when it has none of its own:
    // that name belongs to the other key.
    const std::wstring key_name = layout.key_name(form);
    if (!key_name.empty() && !(form.extended && key_name == layout.key_name({form.scan, 0})))
        names.push_back(to_utf8(key_name.data(), static_cast<int>(key_name.size())));

    const unsigned character = layout.vk_to_char(vk) & 0xFF;
    if (character != 0) names.push_back(latin1_character(character));

    if (!is_keypad && is_official) names.emplace_back(official);
    return names;
}

const std::vector<std::string>& NameTables::event_names(const NameKey& key) {
    auto at = to_name_.find(key);
    if (at == to_name_.end())
        at = to_name_.emplace(key, event_names_from(*layout_, key.scan_code, key.vk, key.extended, key.modifiers))
                 .first;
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
