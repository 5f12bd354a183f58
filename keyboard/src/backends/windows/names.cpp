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
    made.name = texts_.intern(name);
    // A lower-cased copy is often its text unchanged: one canonical name for both.
    made.lower_name = made.lower == id ? made.name : texts_.intern(normalize_name(lower));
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

    // Room for a layout's keys in the eight tuples and their few hundred texts.
    texts_.reserve(512, 4096);
    records_.reserve(2048);
    candidate_texts_.reserve(8192);

    // The layout's answers, each question asked once and each answer kept as
    // the number of its candidate's text (none where it gives no candidate).
    NumberMap named(512);                 // each pair once
    NumberMap text_rows(256);             // (virtual key, scan byte) -> its row of texts
    std::vector<TextPool::Id> row_texts;  // a row: the text in each tuple of distinct_modifiers
    NumberMap characters(256);            // virtual key -> character
    NumberMap own_names(256);             // message form -> the key's own name
    NumberMap answered_names(256);        // message form -> index into key_names
    std::vector<std::wstring> key_names;
    std::string utf8;
    const auto intern = [&](const std::wstring& text) {
        utf8.clear();
        append_utf8(utf8, text.data(), text.size());
        return texts_.intern(utf8);
    };
    const auto form_key = [](MessageForm form) {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(form.scan)) << 1) |
               static_cast<std::uint64_t>(form.extended & 1);
    };
    const auto key_name_index = [&](MessageForm form) {
        const auto [index, added] = answered_names.try_emplace(form_key(form), static_cast<std::uint32_t>(key_names.size()));
        if (added) key_names.push_back(layout.key_name(form));
        return index;
    };
    const auto own_name = [&](MessageForm form) {
        auto [id, added] = own_names.try_emplace(form_key(form), TextPool::none);
        if (added) {
            const std::uint32_t index = key_name_index(form);
            if (is_own_key_name(key_names[index], form, [&] { return key_names[key_name_index({form.scan, 0})]; }))
                id = intern(key_names[index]);
        }
        return id;
    };
    const auto character_of = [&](int vk) {
        auto [id, added] = characters.try_emplace(static_cast<std::uint32_t>(vk), TextPool::none);
        if (added) {
            const unsigned character = layout.vk_to_char(vk) & 0xFF;
            if (character != 0) id = texts_.intern(latin1_character(character));
        }
        return id;
    };
    // The row of texts of (virtual key, scan byte), and whether it is new.
    const auto text_row = [&](int vk, int scan) {
        const std::uint64_t key = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(vk)) << 32) |
                                  static_cast<std::uint64_t>(static_cast<std::uint32_t>(scan));
        const auto [row, added] = text_rows.try_emplace(key, static_cast<std::uint32_t>(row_texts.size()));
        if (added) row_texts.resize(row_texts.size() + distinct_modifiers.size());
        return std::pair<std::uint32_t, bool>{row, added};
    };

    for (const auto& [scan_code, vk] : pairs) {
        // The first pair met with a virtual key decides.
        auto [recorded, added] = scan_code_to_vk_.try_emplace(scan_code, vk);
        if (!added && recorded == 0) recorded = vk;
        // A code without a virtual key is no key of the layout: the system
        // never reports it and cannot send it.
        if (vk == 0) continue;
        if (!named.try_emplace((static_cast<std::uint64_t>(static_cast<std::uint32_t>(scan_code)) << 8) |
                                   static_cast<std::uint64_t>(vk & 0xFF),
                               0)
                 .second)
            continue;
        const MessageForm form = message_form(scan_code, vk);
        const bool is_keypad = is_keypad_key(form.scan, vk, form.extended);
        const std::string_view official = official_virtual_key(vk);
        const TextPool::Id official_id = official.empty() ? TextPool::none : texts_.intern(official);
        // The key-down of the key's own scan byte: the prefix would read as
        // the key-up bit.
        const int scan = form.scan & 0xFF;
        const auto [row, new_row] = text_row(vk, scan);
        TextPool::Id key_name = TextPool::none, character = TextPool::none;
        for (std::size_t m = 0; m < distinct_modifiers.size(); ++m) {
            const Modifiers modifiers = distinct_modifiers[m];
            set_modifier_state(keyboard_state_, modifiers);
            if (new_row) {
                const auto [result, characters] = layout.to_unicode(vk, scan, keyboard_state_);
                row_texts[row + m] = gives_text(result, characters) ? intern(characters) : TextPool::none;
            }
            const TextPool::Id text = row_texts[row + m];
            if (m == 0) {
                key_name = own_name(form);
                character = character_of(vk);
            }
            std::size_t count = 0;
            candidates_in_order(is_keypad, official_id, text, key_name, character, TextPool::none, [&](TextPool::Id id) {
                candidate_texts_.push_back(id);
                ++count;
            });
            // Each pair once, each tuple once: the keys are distinct.
            if (count != 0)
                records_.push_back({{scan_code, vk, form.extended, modifiers},
                                    static_cast<std::uint32_t>(candidate_texts_.size() - count),
                                    static_cast<std::uint8_t>(count), false});
        }
    }
    // The texts' forms and the index of the records once all answers are in:
    // work that does not wait for the layout, done in one go.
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
