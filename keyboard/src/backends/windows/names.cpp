// Key name tables of the Windows backend, built from the current keyboard
// layout: which names a key gives in a modifier state (to_name), which keys
// give a name, best first (from_name), and which virtual key goes with a scan
// code (scan_code_to_vk).
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "keyboard/canonical_names.hpp"
#include "keyboard/errors.hpp"
#include "core/utf8.hpp"
#include "backends/windows/backend.hpp"

namespace keyboard::detail::win {

namespace {

// Appends the UTF-8 form of UTF-16 text; a lone surrogate becomes U+FFFD.
void append_utf8(std::string& out, const WCHAR* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        const char32_t unit = text[i];
        if (unit < 0x80) {
            out += static_cast<char>(unit);
        } else if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            utf8::append(out, 0x10000 + ((unit - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit < 0xE000) {
            utf8::append(out, 0xFFFD);
        } else {
            utf8::append(out, unit);
        }
    }
}

std::string to_utf8(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    append_utf8(out, text.data(), text.size());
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
    return to_utf8(lower);
}

std::string latin1_character(unsigned code) {
    const WCHAR unit = static_cast<WCHAR>(code);
    std::string out;
    append_utf8(out, &unit, 1);
    return out;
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
    return {line.typed ? 0 : 1, modifiers_preference(key.modifiers), line.position, keypad, key.extended, key.vk,
            key.scan_code};
}

// ---- The system's layout --------------------------------------------------------

namespace {

// The characters of an answer: `length` of them, up to the first NUL.
std::wstring answer_text(const WCHAR* buffer, int length) {
    return std::wstring(buffer, std::find(buffer, buffer + length, L'\0'));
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
        if (result < 0) {
            // A dead key: the layout now waits for the key it combines with.
            // The same key again ends that wait.
            std::array<WCHAR, 32> scratch{};
            ToUnicode(uvk, usc, state.data(), scratch.data(), static_cast<int>(scratch.size()), 0);
        }
        // The answer need not end in a NUL: only its own characters count.
        const int length = std::min(result < 0 ? -result : result, static_cast<int>(buffer.size()));
        return {result, answer_text(buffer.data(), length)};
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

}  // namespace

std::shared_ptr<Layout> system_layout() {
    static const std::shared_ptr<Layout> layout = std::make_shared<SystemLayout>();
    return layout;
}

// ---- Candidate names ----------------------------------------------------------

// The layout's answers for the fill or for one key: each distinct question
// asked once, the key state set to the modifiers of every text asked for.
class NameTables::Answers {
public:
    Answers(Layout& layout, std::array<BYTE, 256>& state) : layout_(layout), state_(state) {}

    const std::pair<int, std::wstring>& text(int vk, int scan, Modifiers modifiers) {
        state_[0x10] = (modifiers & modifier_bit::shift) ? 0x80 : 0;
        state_[0x11] = state_[0x12] = (modifiers & modifier_bit::alt_gr) ? 0x80 : 0;  // ctrl + alt
        state_[0x14] = (modifiers & modifier_bit::caps_lock) ? 0x01 : 0;
        state_[0x90] = (modifiers & modifier_bit::num_lock) ? 0x01 : 0;
        state_[0x91] = (modifiers & modifier_bit::scroll_lock) ? 0x01 : 0;
        const auto question = std::tuple{vk, scan, modifiers};
        auto found = texts_.find(question);
        if (found == texts_.end()) found = texts_.emplace(question, layout_.to_unicode(vk, scan, state_)).first;
        return found->second;
    }
    const std::wstring& name(MessageForm key) {
        const auto question = std::pair{key.scan, key.extended};
        auto found = names_.find(question);
        if (found == names_.end()) found = names_.emplace(question, layout_.key_name(key)).first;
        return found->second;
    }
    unsigned character(int vk) {
        auto found = characters_.find(vk);
        if (found == characters_.end()) found = characters_.emplace(vk, layout_.vk_to_char(vk)).first;
        return found->second;
    }

private:
    Layout& layout_;
    std::array<BYTE, 256>& state_;
    std::map<std::tuple<int, int, Modifiers>, std::pair<int, std::wstring>> texts_;
    std::map<std::pair<int, int>, std::wstring> names_;
    std::map<int, unsigned> characters_;
};

NameTables::Candidates NameTables::candidates(Answers& answers, int scan_code, int vk, int is_extended,
                                              Modifiers modifiers) {
    Candidates out;
    std::vector<std::string>& names = out.names;
    const MessageForm form = message_form(scan_code, vk);
    const bool is_keypad = is_keypad_key(form.scan, vk, is_extended);
    const std::string_view official = official_virtual_key(vk);

    // The layout's text for a key-down of the key's own scan byte (the prefix
    // would read as the key-up bit): any characters, a dead key's included.
    // A positive result is text the key types.
    const auto& [result, characters] = answers.text(vk, form.scan & 0xFF, modifiers);
    const std::string text = result != 0 && !characters.empty() ? to_utf8(characters) : std::string();
    const auto add_text = [&] {
        if (text.empty()) return;
        if (result > 0) out.typed = static_cast<int>(names.size());
        names.push_back(text);
    };

    // The backend's own name of the virtual key comes first for a keypad
    // key, unless the key types one visible character other than that name
    // (keypad decimal types "." or ","): a key is named by what it types.
    const bool types_other_character = result == 1 && characters.size() == 1 && characters[0] > L' ' &&
                                       characters[0] != 0x7F && text != official;
    if (is_keypad && !official.empty()) {
        if (types_other_character) add_text();
        names.emplace_back(official);
        if (!types_other_character) add_text();
    } else {
        add_text();
    }

    // The name the system gives the key itself. For an extended key the
    // system answers with the plain key's name when it has none of its own:
    // that name belongs to the other key.
    const std::wstring& key_name = answers.name(form);
    if (!key_name.empty() && !(form.extended && key_name == answers.name({form.scan, 0})))
        names.push_back(to_utf8(key_name));

    const unsigned character = answers.character(vk) & 0xFF;
    if (character != 0) names.push_back(latin1_character(character));

    // The backend's own name: last for any other key.
    if (!is_keypad && !official.empty()) names.emplace_back(official);
    // A keypad key of the digit and operator block, and keypad enter, also
    // answer to "keypad " and their own name ("keypad 8"): "num 8" and the
    // like are other names of the main keys.
    if (is_keypad && !official.empty() && ((vk >= 0x60 && vk <= 0x6F) || vk == 0x0D))
        names.push_back("keypad " + std::string(official));
    return out;
}

std::vector<std::string> NameTables::get_event_names(int scan_code, int vk, int is_extended, Modifiers modifiers) {
    Answers answers(*layout_, keyboard_state_);
    return candidates(answers, scan_code, vk, is_extended, modifiers).names;
}

// ---- Filling ----------------------------------------------------------------

void NameTables::setup() {
    std::lock_guard lock(tables_lock_);
    if (filled_.load(std::memory_order_relaxed)) return;
    fill_from_layout();
    add_alt_gr_keys();
    // Ordered before the lock is released, so that no reader ever meets a
    // list that is being made.
    order_from_name();
    filled_.store(true, std::memory_order_release);
}

void NameTables::fill_from_layout() {
    Layout& layout = *layout_;
    Answers answers(layout, keyboard_state_);
    // (code, virtual key) pairs: every scan code, plain and with the 0xE0
    // prefix, and Pause, with the virtual key the layout gives it; then the
    // scan code the layout gives each virtual key. Codes follow the one rule
    // of key_code(), whichever way the layout wrote them.
    std::vector<std::pair<int, int>> pairs;
    const auto add = [&](int code, int vk) {
        const MessageForm form = message_form(code, vk);
        pairs.emplace_back(code == 0 ? 0 : key_code(vk, form.scan, form.extended), vk);
    };
    for (int prefix : {0, 0xE000})
        for (int sc = 0; sc < 256; ++sc) add(prefix | sc, layout.vk_of_scan_code(prefix | sc));
    add(PAUSE_SCAN_CODE, layout.vk_of_scan_code(PAUSE_SCAN_CODE));
    for (int vk = 0; vk < 256; ++vk) add(layout.scan_code_of_vk(vk), vk);

    std::set<std::pair<int, int>> named;  // each pair once
    for (const auto& [scan_code, vk] : pairs) {
        // The first pair met with a virtual key decides.
        const auto [recorded, added] = scan_code_to_vk_.try_emplace(scan_code, vk);
        if (!added && recorded->second == 0) recorded->second = vk;
        // A code without a virtual key is no key of the layout: the system
        // never reports it and cannot send it.
        if (vk == 0 || !named.insert({scan_code, vk}).second) continue;
        const int extended = message_form(scan_code, vk).extended;
        for (const Modifiers modifiers : distinct_modifiers) {
            const Candidates found = candidates(answers, scan_code, vk, extended, modifiers);
            if (!found.names.empty()) store_candidates({scan_code, vk, extended, modifiers}, found.names, found.typed);
        }
    }
    // A keypad digit key shares its code with a navigation key (keypad 8 and
    // up are both 0x48); with num lock on it gives the digit's virtual key.
    for (const auto& [scan_code, vk] : pairs) {
        const bool num_lock_vk = (vk >= 0x60 && vk <= 0x69) || vk == 0x6E;
        if (num_lock_vk && scan_code != 0 && scan_code_to_vk_.at(scan_code) != vk) num_lock_vk_.try_emplace(scan_code, vk);
    }
}

void NameTables::store_candidates(const NameKey& key, const std::vector<std::string>& candidates, int typed) {
    std::vector<std::string> names = candidates;
    for (const std::string& candidate : candidates) names.push_back(lower_case(candidate));
    for (std::size_t i = 0; i < names.size(); ++i)
        from_name_[normalize_name(names[i])].push_back({static_cast<int>(i), key, static_cast<int>(i) == typed});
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
        std::sort(lines.begin(), lines.end(), [](const NumberedNameKey& a, const NumberedNameKey& b) {
            const OrderKey ka = order_key(a), kb = order_key(b);
            if (ka != kb) return ka < kb;
            return a.key.modifiers < b.key.modifiers;
        });
        lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    }
}

// ---- Lookups --------------------------------------------------------------------

std::string_view NameTables::event_name(const NameKey& key) {
    auto at = to_name_.find(key);
    if (at == to_name_.end())
        at = to_name_.emplace(key, get_event_names(key.scan_code, key.vk, key.extended, key.modifiers)).first;
    return at->second.empty() ? std::string_view() : std::string_view(at->second.front());
}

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

int NameTables::vk_to_send(int scan_code, bool num_lock) const {
    if (num_lock && filled()) {
        if (const auto found = num_lock_vk_.find(scan_code); found != num_lock_vk_.end()) return found->second;
    }
    return vk_for_scan_code(scan_code);
}

}  // namespace keyboard::detail::win
