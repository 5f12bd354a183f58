// Key name tables of the Windows backend, built from the current keyboard
// layout: which names a key gives in a modifier state (to_name), which keys
// give a name, best first (from_name), and which virtual key goes with a scan
// code (scan_code_to_vk).
#include <algorithm>
#include <cstdint>
#include <stdexcept>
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
    return {modifiers_preference(key.modifiers), line.position, keypad, key.extended, key.vk, key.scan_code};
}

// ---- The system's layout --------------------------------------------------------

namespace {

// Appends the characters of an answer: `length` of them, up to the first NUL.
void append_answer(std::wstring& out, const WCHAR* buffer, int length) {
    const WCHAR* end = std::find(buffer, buffer + length, L'\0');
    out.append(buffer, end);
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
        std::wstring text;
        const int result = append_to_unicode(vk, scan, state, text);
        return {result, std::move(text)};
    }
    std::wstring key_name(MessageForm key) override {
        std::wstring name;
        append_key_name(key, name);
        return name;
    }
    unsigned vk_to_char(int vk) override { return MapVirtualKeyW(static_cast<UINT>(vk), MAPVK_VK_TO_CHAR); }

    int append_to_unicode(int vk, int scan, const std::array<BYTE, 256>& state, std::wstring& out) override {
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
        append_answer(out, buffer.data(), std::min(result < 0 ? -result : result, static_cast<int>(buffer.size())));
        return result;
    }
    void append_key_name(MessageForm key, std::wstring& out) override {
        std::array<WCHAR, 32> buffer{};
        const std::uint32_t param = (static_cast<std::uint32_t>(key.scan & 0xFF) << 16) |
                                    (static_cast<std::uint32_t>(key.extended) << 24);
        const int length = GetKeyNameTextW(static_cast<LONG>(param), buffer.data(), static_cast<int>(buffer.size()));
        append_answer(out, buffer.data(), std::clamp(length, 0, static_cast<int>(buffer.size())));
    }
};

}  // namespace

std::shared_ptr<Layout> system_layout() {
    static const std::shared_ptr<Layout> layout = std::make_shared<SystemLayout>();
    return layout;
}

// ---- Candidate names ----------------------------------------------------------

namespace {

// The key state of a modifier tuple: shift; ctrl and alt together for alt gr;
// the three lock keys switched on.
void set_modifier_state(std::array<BYTE, 256>& state, Modifiers modifiers) noexcept {
    state[0x10] = (modifiers & modifier_bit::shift) ? 0x80 : 0;
    state[0x11] = state[0x12] = (modifiers & modifier_bit::alt_gr) ? 0x80 : 0;
    state[0x14] = (modifiers & modifier_bit::caps_lock) ? 0x01 : 0;
    state[0x90] = (modifiers & modifier_bit::num_lock) ? 0x01 : 0;
    state[0x91] = (modifiers & modifier_bit::scroll_lock) ? 0x01 : 0;
}

// Whether an answer of the layout's text for a key gives a candidate: any
// characters, a dead key's included.
bool gives_text(int result, const std::wstring& characters) noexcept { return result != 0 && !characters.empty(); }

// Whether the name the system gives a key is the key's own. For an extended
// key the system answers with the plain key's name when it has none of its
// own: that name belongs to the other key.
template <class PlainName>
bool is_own_key_name(const std::wstring& name, MessageForm form, PlainName plain_name) {
    return !name.empty() && !(form.extended && name == plain_name());
}

// The candidates of a key in their order, from its four sources (`none` where
// a source gives nothing): the layout's text, the layout's key name, the
// mapped character, and the backend's own name of the virtual key, which
// comes first for a keypad key and last for any other.
template <class T, class Add>
void candidates_in_order(bool is_keypad, const T& official, const T& text, const T& key_name, const T& character,
                         const T& none, Add add) {
    if (is_keypad && official != none) add(official);
    if (text != none) add(text);
    if (key_name != none) add(key_name);
    if (character != none) add(character);
    if (!is_keypad && official != none) add(official);
}

}  // namespace

std::vector<std::string> NameTables::event_names_from(Layout& layout, int scan_code, int vk, int is_extended,
                                                      Modifiers modifiers) {
    const MessageForm form = message_form(scan_code, vk);
    const bool is_keypad = is_keypad_key(form.scan, vk, is_extended);
    set_modifier_state(keyboard_state_, modifiers);

    // The key-down of the key's own scan byte: the prefix would read as the
    // key-up bit.
    const auto [unicode_result, characters] = layout.to_unicode(vk, form.scan & 0xFF, keyboard_state_);
    const std::string text = gives_text(unicode_result, characters) ? to_utf8(characters) : std::string();
    const std::wstring key_name = layout.key_name(form);
    const std::string own_name =
        is_own_key_name(key_name, form, [&] { return layout.key_name({form.scan, 0}); }) ? to_utf8(key_name) : std::string();
    const unsigned character = layout.vk_to_char(vk) & 0xFF;
    const std::string character_name = character != 0 ? latin1_character(character) : std::string();

    std::vector<std::string> names;
    candidates_in_order(is_keypad, std::string(official_virtual_key(vk)), text, own_name, character_name, std::string(),
                        [&](const std::string& name) { names.push_back(name); });
    return names;
}

// ---- Records --------------------------------------------------------------------

namespace {

std::size_t record_hash(const NameKey& key) noexcept {
    const auto packed = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(key.scan_code)) << 32) ^
                        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(key.vk)) << 16) ^
                        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(key.extended)) << 8) ^ key.modifiers;
    return static_cast<std::size_t>(mix_bits(packed));
}

constexpr std::uint32_t no_record = ~std::uint32_t{0};
constexpr std::string_view alt_gr_name = "alt gr";

}  // namespace

const NameTables::Forms& NameTables::forms(TextPool::Id id) {
    if (id < forms_.size() && forms_[id].lower != TextPool::none) return forms_[id];
    const std::string text(texts_.text(id));
    const std::string lower = lower_case(text);
    const std::string name = normalize_name(text);
    Forms made;
    made.lower = lower == text ? id : texts_.intern(lower);
    // Most texts are their own canonical name, and their own lower case.
    made.name = name == text ? id : texts_.intern(name);
    if (made.lower == id) {
        made.lower_name = made.name;
    } else {
        const std::string lower_name = normalize_name(lower);
        made.lower_name = lower_name == lower ? made.lower : texts_.intern(lower_name);
    }
    if (forms_.size() < texts_.size()) forms_.resize(texts_.size());
    forms_[id] = made;
    return forms_[id];
}

const NameTables::Record* NameTables::record_of(const NameKey& key) const noexcept {
    if (record_slots_.empty()) return nullptr;
    const std::size_t mask = record_slots_.size() - 1;
    for (std::size_t at = record_hash(key) & mask; record_slots_[at] != no_record; at = (at + 1) & mask)
        if (records_[record_slots_[at]].key == key) return &records_[record_slots_[at]];
    return nullptr;
}

void NameTables::index_records(std::size_t room) {
    std::size_t capacity = 64;
    while (capacity < 2 * std::max(room, records_.size())) capacity *= 2;
    record_slots_.assign(capacity, no_record);
    for (std::uint32_t index = 0; index < records_.size(); ++index) {
        std::size_t at = record_hash(records_[index].key) & (capacity - 1);
        while (record_slots_[at] != no_record) at = (at + 1) & (capacity - 1);
        record_slots_[at] = index;
    }
}

void NameTables::add_record(const NameKey& key, std::size_t count, bool alt_gr) {
    if (count > 127) throw std::length_error("a key has at most 127 candidate names");
    const Record record{key, static_cast<std::uint32_t>(candidate_texts_.size() - count),
                        static_cast<std::uint8_t>(count), alt_gr};
    if (2 * (records_.size() + 1) > record_slots_.size()) index_records(2 * (records_.size() + 1));
    const std::size_t mask = record_slots_.size() - 1;
    std::size_t at = record_hash(key) & mask;
    for (; record_slots_[at] != no_record; at = (at + 1) & mask) {
        if (records_[record_slots_[at]].key == key) {
            records_[record_slots_[at]] = record;
            return;
        }
    }
    record_slots_[at] = static_cast<std::uint32_t>(records_.size());
    records_.push_back(record);
}

std::vector<std::string> NameTables::record_names(const Record& record) const {
    if (record.alt_gr) return {std::string(alt_gr_name)};
    std::vector<std::string> names;
    names.reserve(2u * record.count);
    for (std::uint32_t i = 0; i < record.count; ++i) names.emplace_back(texts_.text(candidate_texts_[record.first + i]));
    for (std::uint32_t i = 0; i < record.count; ++i)
        names.emplace_back(texts_.text(forms_[candidate_texts_[record.first + i]].lower));
    return names;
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

    // ---- The layout's answers, each question asked once ----
    //
    // Nothing but the questions here: the answers are kept as they come, the
    // characters of all of them in one buffer, and made into texts and records
    // once the last one is in. The system's calls leave little of our data in
    // the caches, so work between two of them costs more than the same work
    // done in one go afterwards.
    //
    // (code, virtual key) pairs: every scan code, plain and with the 0xE0
    // prefix, and Pause, with the virtual key the layout gives it; then the
    // scan code the layout gives each virtual key.
    constexpr std::size_t coded = 2 * 256 + 1;
    std::array<int, coded + 256> answered_pairs;  // the virtual keys, then the scan codes
    for (int prefix : {0, 0xE000})
        for (int sc = 0; sc < 256; ++sc) answered_pairs[(prefix ? 256 : 0) + sc] = layout.vk_of_scan_code(prefix | sc);
    answered_pairs[2 * 256] = layout.vk_of_scan_code(PAUSE_SCAN_CODE);
    for (int vk = 0; vk < 256; ++vk) answered_pairs[coded + vk] = layout.scan_code_of_vk(vk);

    // Codes follow the one rule of key_code(), whichever way the layout wrote them.
    std::array<std::pair<int, int>, coded + 256> pairs;
    const auto pair_of = [](int code, int vk) {
        const MessageForm form = message_form(code, vk);
        return std::pair<int, int>{code == 0 ? 0 : key_code(vk, form.scan, form.extended), vk};
    };
    for (std::size_t i = 0; i < 2 * 256; ++i)
        pairs[i] = pair_of((i < 256 ? 0 : 0xE000) | static_cast<int>(i & 0xFF), answered_pairs[i]);
    pairs[2 * 256] = pair_of(PAUSE_SCAN_CODE, answered_pairs[2 * 256]);
    for (int vk = 0; vk < 256; ++vk) pairs[coded + static_cast<std::size_t>(vk)] = pair_of(answered_pairs[coded + static_cast<std::size_t>(vk)], vk);

    // An answer: its characters in `units`, and ToUnicode's result.
    struct Answer {
        std::uint32_t offset;
        std::uint32_t length;
        int result;
    };
    constexpr std::uint32_t none = ~std::uint32_t{0};
    // A distinct pair with a virtual key, and where its answers are.
    struct Key {
        int scan_code, vk;
        MessageForm form;
        std::uint32_t row;         // its eight texts: text_answers[row + m], m as in distinct_modifiers
        std::uint32_t name;        // name_answers: its key name
        std::uint32_t plain_name;  // the plain key's name, for a named extended key; none otherwise
        std::uint32_t character;   // MapVirtualKey's character, its low byte
    };
    std::wstring units;
    units.reserve(4096);
    std::vector<Answer> text_answers, name_answers;
    text_answers.reserve(1024);
    name_answers.reserve(256);
    std::vector<Key> keys;
    keys.reserve(512);
    ByteKeyedMap named(512);       // each pair once
    ByteKeyedMap text_rows(256);   // (virtual key, scan byte) -> its row of texts
    ByteKeyedMap names(256);       // message form -> its answer in name_answers
    ByteKeyedMap characters(256);  // virtual key -> character
    const auto ask_text = [&](int vk, int scan) {
        const auto offset = static_cast<std::uint32_t>(units.size());
        const int result = layout.append_to_unicode(vk, scan, keyboard_state_, units);
        text_answers.push_back({offset, static_cast<std::uint32_t>(units.size()) - offset, result});
    };
    const auto name_of = [&](MessageForm form) -> std::uint32_t {
        const std::uint64_t key = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(form.scan)) << 1) |
                                  static_cast<std::uint64_t>(form.extended & 1);
        const auto [index, added] =
            names.try_emplace(static_cast<std::uint8_t>(form.scan), key, static_cast<std::uint32_t>(name_answers.size()));
        if (added) {
            const auto offset = static_cast<std::uint32_t>(units.size());
            layout.append_key_name(form, units);
            name_answers.push_back({offset, static_cast<std::uint32_t>(units.size()) - offset, 0});
        }
        return index;
    };

    for (const auto& [scan_code, vk] : pairs) {
        // The first pair met with a virtual key decides.
        auto [recorded, added] = scan_code_to_vk_.try_emplace(scan_code, vk);
        if (!added && recorded == 0) recorded = vk;
        // A code without a virtual key is no key of the layout: the system
        // never reports it and cannot send it.
        if (vk == 0) continue;
        const auto vk_byte = static_cast<std::uint8_t>(vk);
        if (!named.try_emplace(vk_byte, (static_cast<std::uint64_t>(static_cast<std::uint32_t>(scan_code)) << 8) | vk_byte, 0)
                 .second)
            continue;
        Key key{scan_code, vk, message_form(scan_code, vk), 0, 0, none, 0};
        // The key-down of the key's own scan byte: the prefix would read as
        // the key-up bit.
        const int scan = key.form.scan & 0xFF;
        const auto [row, new_row] = text_rows.try_emplace(
            vk_byte, (static_cast<std::uint64_t>(static_cast<std::uint32_t>(vk)) << 32) | static_cast<std::uint32_t>(scan),
            static_cast<std::uint32_t>(text_answers.size()));
        key.row = row;
        // In the order of before: the first tuple's text, the key's name and
        // character, then the other tuples' texts.
        if (new_row) {
            set_modifier_state(keyboard_state_, distinct_modifiers[0]);
            ask_text(vk, scan);
        }
        key.name = name_of(key.form);
        // For an extended key the system answers with the plain key's name
        // when it has none of its own.
        if (key.form.extended && name_answers[key.name].length != 0) key.plain_name = name_of({key.form.scan, 0});
        {
            auto [character, new_character] = characters.try_emplace(vk_byte, static_cast<std::uint32_t>(vk), 0);
            if (new_character) character = layout.vk_to_char(vk) & 0xFF;
            key.character = character;
        }
        if (new_row) {
            for (std::size_t m = 1; m < distinct_modifiers.size(); ++m) {
                set_modifier_state(keyboard_state_, distinct_modifiers[m]);
                ask_text(vk, scan);
            }
        }
        keys.push_back(key);
    }
    // The key state of the last tuple, as every request leaves it.
    if (!keys.empty()) set_modifier_state(keyboard_state_, distinct_modifiers.back());

    // ---- The answers made into texts and records ----

    // Room for a layout's keys in the eight tuples and their few hundred texts.
    texts_.reserve(512, 4096);
    records_.reserve(2048);
    candidate_texts_.reserve(8192);

    // Texts of one UTF-16 unit below 0x100, the most common by far, by unit:
    // the layout's characters and most of its texts.
    std::array<TextPool::Id, 256> single{};
    single.fill(TextPool::none);
    const auto single_text = [&](unsigned unit) {
        TextPool::Id& id = single[unit];
        if (id == TextPool::none) {
            const WCHAR character = static_cast<WCHAR>(unit);
            std::string utf8;
            append_utf8(utf8, &character, 1);
            id = texts_.intern(utf8);
        }
        return id;
    };
    std::string utf8;
    const auto intern = [&](const Answer& answer) {
        const WCHAR* text = units.data() + answer.offset;
        if (answer.length == 1 && text[0] < 0x100) return single_text(text[0]);
        utf8.clear();
        append_utf8(utf8, text, answer.length);
        return texts_.intern(utf8);
    };
    const auto view = [&](const Answer& answer) { return std::wstring_view(units.data() + answer.offset, answer.length); };

    // Whether the layout's text for a key gives a candidate: any characters,
    // a dead key's included.
    std::vector<TextPool::Id> row_texts(text_answers.size());
    for (std::size_t i = 0; i < text_answers.size(); ++i) {
        const Answer& answer = text_answers[i];
        row_texts[i] = answer.result != 0 && answer.length != 0 ? intern(answer) : TextPool::none;
    }
    std::vector<TextPool::Id> name_texts(name_answers.size(), TextPool::none);
    std::array<TextPool::Id, 256> officials{};
    officials.fill(TextPool::none);
    std::array<bool, 256> official_made{};

    for (const Key& key : keys) {
        const bool is_keypad = is_keypad_key(key.form.scan, key.vk, key.form.extended);
        TextPool::Id official = TextPool::none;
        if (key.vk >= 0 && key.vk < 256) {
            const auto at = static_cast<std::size_t>(key.vk);
            if (!official_made[at]) {
                official_made[at] = true;
                if (const std::string_view name = official_virtual_key(key.vk); !name.empty()) officials[at] = texts_.intern(name);
            }
            official = officials[at];
        }
        // The name the system gives a key is the key's own unless it is the
        // plain key's name given to an extended key.
        TextPool::Id key_name = TextPool::none;
        const Answer& name = name_answers[key.name];
        if (name.length != 0 && !(key.plain_name != none && view(name) == view(name_answers[key.plain_name]))) {
            if (name_texts[key.name] == TextPool::none) name_texts[key.name] = intern(name);
            key_name = name_texts[key.name];
        }
        const TextPool::Id character = key.character != 0 ? single_text(key.character) : TextPool::none;
        for (std::size_t m = 0; m < distinct_modifiers.size(); ++m) {
            std::size_t count = 0;
            candidates_in_order(is_keypad, official, row_texts[key.row + m], key_name, character, TextPool::none,
                                [&](TextPool::Id id) {
                                    candidate_texts_.push_back(id);
                                    ++count;
                                });
            // Each pair once, each tuple once: the keys are distinct.
            if (count != 0)
                records_.push_back({{key.scan_code, key.vk, key.form.extended, distinct_modifiers[m]},
                                    static_cast<std::uint32_t>(candidate_texts_.size() - count),
                                    static_cast<std::uint8_t>(count), false});
        }
    }
    // The texts' forms and the index of the records.
    for (TextPool::Id id = 0, candidates = static_cast<TextPool::Id>(texts_.size()); id < candidates; ++id) forms(id);
    index_records(records_.size() + 2 * distinct_modifiers.size());
}

void NameTables::store_candidates(const NameKey& key, const std::vector<std::string>& candidates) {
    for (const std::string& candidate : candidates) forms(texts_.intern(candidate));
    for (const std::string& candidate : candidates) candidate_texts_.push_back(texts_.find(candidate));
    add_record(key, candidates.size(), false);
}

void NameTables::add_alt_gr_keys() {
    alt_gr_text_ = texts_.intern(alt_gr_name);
    for (int extended = 0; extended <= 1; ++extended)
        for (const Modifiers modifiers : distinct_modifiers)
            add_record({ALT_GR_SCAN_CODE, ALT_GR_VK, extended, modifiers}, 0, true);
}

void NameTables::order_from_name() {
    // Each name's keys in the order of (modifier rank, position of the name
    // in the record, keypad, extended, virtual key, scan code), the order key,
    // and then the modifier bits, so that keys that differ only in lock-key
    // tuples still come in a stable order.
    //
    // The records of one key (scan code, virtual key, extended) stand one
    // after another, as the fill makes them: such runs are put in the order
    // of (keypad, extended, virtual key, scan code), runs of one key are
    // joined, and within a key its records go by (rank, modifier bits) into
    // one sequence per rank. Each rank then gives its lines position by
    // position, in the order of its sequence.
    struct Run {
        int keypad, extended, vk, scan_code;
        std::uint32_t begin, end;
        auto order() const noexcept { return std::tuple{keypad, extended, vk, scan_code}; }
    };
    std::vector<Run> runs;
    for (std::uint32_t index = 0; index < records_.size(); ++index) {
        const NameKey& key = records_[index].key;
        if (!runs.empty()) {
            const NameKey& last = records_[runs.back().begin].key;
            if (key.scan_code == last.scan_code && key.vk == last.vk && key.extended == last.extended) {
                runs.back().end = index + 1;
                continue;
            }
        }
        const int keypad = is_keypad_key(message_form(key.scan_code, key.vk).scan, key.vk, key.extended) ? 1 : 0;
        runs.push_back({keypad, key.extended, key.vk, key.scan_code, index, index + 1});
    }
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) {
        if (a.order() != b.order()) return a.order() < b.order();
        return a.begin < b.begin;
    });

    constexpr int ranks = 16;
    static_assert(modifiers_preference(0xFF) < ranks);
    std::array<std::uint32_t, ranks + 1> rank_starts{};
    for (const Record& record : records_) ++rank_starts[static_cast<std::size_t>(modifiers_preference(record.key.modifiers)) + 1];
    for (std::size_t r = 1; r <= ranks; ++r) rank_starts[r] += rank_starts[r - 1];
    std::array<std::uint32_t, ranks + 1> rank_ends = rank_starts;
    std::vector<std::uint32_t> ranked(records_.size());
    std::vector<std::uint32_t> group;  // the records of one key, by (rank, modifier bits)
    const auto sort_key = [this](std::uint32_t index) {
        const Modifiers modifiers = records_[index].key.modifiers;
        return modifiers_preference(modifiers) * 256 + modifiers;
    };
    for (std::size_t first = 0; first < runs.size();) {
        std::size_t last = first + 1;
        while (last < runs.size() && runs[last].order() == runs[first].order()) ++last;
        group.clear();
        for (std::size_t r = first; r < last; ++r)
            for (std::uint32_t index = runs[r].begin; index < runs[r].end; ++index) group.push_back(index);
        for (std::size_t i = 1; i < group.size(); ++i)  // few records: an insertion sort
            for (std::size_t j = i; j > 0 && sort_key(group[j - 1]) > sort_key(group[j]); --j)
                std::swap(group[j - 1], group[j]);
        for (const std::uint32_t index : group)
            ranked[rank_ends[static_cast<std::size_t>(modifiers_preference(records_[index].key.modifiers))]++] = index;
        first = last;
    }

    // The name of each position of each record, position by position in the
    // order of `ranked`; none past a record's last line. Each name's lines
    // counted on the way.
    std::uint32_t positions = 0;
    for (const Record& record : records_) positions = std::max<std::uint32_t>(positions, record.alt_gr ? 2u : 2u * record.count);
    const std::size_t count = records_.size();
    std::vector<TextPool::Id> names(positions * count, TextPool::none);
    list_starts_.assign(texts_.size() + 1, 0);
    std::size_t lines = 0;
    const auto set_name = [&](std::size_t position, std::size_t i, TextPool::Id name) {
        names[position * count + i] = name;
        ++list_starts_[name + 1];
        ++lines;
    };
    for (std::size_t i = 0; i < count; ++i) {
        const Record& record = records_[ranked[i]];
        if (record.alt_gr) {
            set_name(1, i, alt_gr_text_);
            continue;
        }
        for (std::uint32_t c = 0; c < record.count; ++c) {
            const Forms& forms = forms_[candidate_texts_[record.first + c]];
            set_name(c, i, forms.name);
            set_name(record.count + c, i, forms.lower_name);
        }
    }
    // The lines in order, rank by rank, and within a rank position by
    // position, placed under their names.
    for (std::size_t t = 1; t < list_starts_.size(); ++t) list_starts_[t] += list_starts_[t - 1];
    lines_.resize(lines);
    for (std::size_t r = 0; r < ranks; ++r)
        for (std::uint32_t position = 0; position < positions; ++position)
            for (std::uint32_t i = rank_starts[r]; i < rank_starts[r + 1]; ++i)
                if (const TextPool::Id name = names[position * count + i]; name != TextPool::none)
                    lines_[list_starts_[name]++] = (ranked[i] << 8) | position;
    // Each start was moved to the next name's start: move them back.
    for (std::size_t t = list_starts_.size() - 1; t > 0; --t) list_starts_[t] = list_starts_[t - 1];
    list_starts_[0] = 0;
}

// ---- Lookups --------------------------------------------------------------------

std::string_view NameTables::event_name(const NameKey& key) {
    if (const Record* record = record_of(key)) {
        if (record->alt_gr) return alt_gr_name;
        return texts_.text(candidate_texts_[record->first]);
    }
    auto at = made_by_hook_.find(key);
    if (at == made_by_hook_.end())
        at = made_by_hook_
                 .emplace(key, event_names_from(*layout_, key.scan_code, key.vk, key.extended, key.modifiers))
                 .first;
    return at->second.empty() ? std::string_view() : std::string_view(at->second.front());
}

NamePairs NameTables::map_name(const std::string& name) {
    struct Cursor {
        bool started = false;
        bool finished = false;
        std::size_t at = 0;
        std::size_t end = 0;
    };
    return NamePairs([tables = shared_from_this(), name, cursor = Cursor{}]() mutable -> std::optional<NamePair> {
        if (cursor.finished) return std::nullopt;
        if (!cursor.started) {
            cursor.started = true;
            tables->setup();
            const TextPool::Id id = tables->texts_.find(name);
            const auto& starts = tables->list_starts_;
            if (id == TextPool::none || id + 1 >= starts.size() || starts[id] == starts[id + 1]) {
                cursor.finished = true;
                throw ValueError("Key name " + quoted(name) + " is not mapped to any known key.");
            }
            cursor.at = starts[id];
            cursor.end = starts[id + 1];
        }
        if (cursor.at >= cursor.end) {
            cursor.finished = true;
            return std::nullopt;
        }
        const NameKey& key = tables->records_[tables->lines_[cursor.at++] >> 8].key;
        return NamePair{key.scan_code != 0 ? key.scan_code : -key.vk, modifier_names(key.modifiers)};
    });
}

int NameTables::vk_for_scan_code(int scan_code) const {
    if (!filled()) return 0;
    const int* vk = scan_code_to_vk_.find(scan_code);
    return vk ? *vk : 0;
}

// ---- Copies for tests -------------------------------------------------------------

NameTables::ToName NameTables::to_name() const {
    ToName copy = made_by_hook_;
    for (const Record& record : records_) copy.insert_or_assign(record.key, record_names(record));
    return copy;
}

NameTables::FromName NameTables::from_name() const {
    FromName copy;
    for (std::size_t t = 0; t + 1 < list_starts_.size(); ++t) {
        if (list_starts_[t] == list_starts_[t + 1]) continue;
        std::vector<NumberedNameKey>& lines = copy[std::string(texts_.text(static_cast<TextPool::Id>(t)))];
        for (std::uint32_t i = list_starts_[t]; i < list_starts_[t + 1]; ++i)
            lines.push_back({static_cast<int>(lines_[i] & 0xFF), records_[lines_[i] >> 8].key});
    }
    return copy;
}

std::unordered_map<int, int> NameTables::scan_code_to_vk() const {
    std::unordered_map<int, int> copy;
    scan_code_to_vk_.for_each([&](int code, int vk) { copy.emplace(code, vk); });
    return copy;
}

}  // namespace keyboard::detail::win
