// Canonical key names: the alias table of each system, the modifier name sets
// and normalize_name.
#include "keyboard/canonical_names.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "keyboard/errors.hpp"
#include "keyboard/platform.hpp"
#include "core/utf8.hpp"

namespace keyboard {

namespace detail::names {
#include "core/canonical_names_table.inc"
}  // namespace detail::names

namespace {

using namespace detail::names;

// The rows hold UTF-8 text; a compiler that writes narrow literals in another
// encoding would corrupt every non-ASCII row.
static_assert(std::string_view("\u00E9") == std::string_view("\xC3\xA9"),
              "narrow string literals must be UTF-8");

enum class SystemKind { other, darwin, on_linux };

SystemKind kind_of(std::string_view system) noexcept {
    if (system == "Darwin") return SystemKind::darwin;
    if (system == "Linux") return SystemKind::on_linux;
    return SystemKind::other;
}

NameTable build_table(std::span<const NameRow> additions) {
    NameTable table;
    table.reserve(std::size(kSharedRows) + additions.size());
    for (const NameRow& row : kSharedRows) table.insert_or_assign(std::string(row.alias), std::string(row.canonical));
    // An existing row takes the new value in place; a new name is added.
    for (const NameRow& row : additions) table.insert_or_assign(std::string(row.alias), std::string(row.canonical));
    return table;
}

// The tables are built on first use and never destroyed: the library's
// threads name keys until the very end of the process, also while a normal
// exit destroys the static objects.
const NameTable& table_for(SystemKind kind) {
    switch (kind) {
        case SystemKind::darwin: {
            static const NameTable& table = *new NameTable(build_table(kDarwinRows));
            return table;
        }
        case SystemKind::on_linux: {
            static const NameTable& table = *new NameTable(build_table(kLinuxRows));
            return table;
        }
        case SystemKind::other:
            break;
    }
    static const NameTable& table = *new NameTable(build_table({}));
    return table;
}

// The same rows as an open-addressed table made by the compiler, for
// normalize_name: a lookup hashes the name once and compares a text only
// where the hash matches, instead of walking the map's nodes.
struct AliasSlot {
    std::uint32_t hash = 0;
    std::uint16_t row = 0;  // 1 + the row's index among shared rows then additions; 0 for an empty slot
};

constexpr std::uint32_t alias_hash(std::string_view text) noexcept {
    std::uint32_t hash = 0x811C9DC5u;
    for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 0x01000193u;
    return hash ^ (hash >> 15);
}

template <std::size_t Additions>
class AliasIndex {
public:
    static constexpr std::size_t capacity = 2048;
    static_assert(std::size(kSharedRows) + Additions <= capacity / 4 * 3, "room for every row");

    template <std::size_t N>
    constexpr explicit AliasIndex(const NameRow (&additions)[N]) : additions_(additions) {
        static_assert(N == Additions);
        for (std::size_t i = 0; i < std::size(kSharedRows) + Additions; ++i) add(i);
    }
    constexpr explicit AliasIndex(std::nullptr_t) : additions_(nullptr) {
        for (std::size_t i = 0; i < std::size(kSharedRows); ++i) add(i);
    }

    // The canonical name of an alias, or nullptr.
    constexpr const std::string_view* find(std::string_view alias) const noexcept {
        const std::uint32_t hash = alias_hash(alias);
        for (std::size_t at = hash & (capacity - 1); slots_[at].row != 0; at = (at + 1) & (capacity - 1))
            if (slots_[at].hash == hash && row(slots_[at].row - 1u).alias == alias) return &row(slots_[at].row - 1u).canonical;
        return nullptr;
    }

private:
    constexpr const NameRow& row(std::size_t i) const noexcept {
        return i < std::size(kSharedRows) ? kSharedRows[i] : additions_[i - std::size(kSharedRows)];
    }
    // A later row of an alias takes its place, as in the map.
    constexpr void add(std::size_t i) {
        const std::string_view alias = row(i).alias;
        const std::uint32_t hash = alias_hash(alias);
        std::size_t at = hash & (capacity - 1);
        for (; slots_[at].row != 0; at = (at + 1) & (capacity - 1))
            if (slots_[at].hash == hash && row(slots_[at].row - 1u).alias == alias) break;
        slots_[at] = {hash, static_cast<std::uint16_t>(i + 1)};
    }

    const NameRow* additions_;
    std::array<AliasSlot, capacity> slots_{};
};

constexpr AliasIndex<std::size(kDarwinRows)> kDarwinIndex(kDarwinRows);
constexpr AliasIndex<std::size(kLinuxRows)> kLinuxIndex(kLinuxRows);
constexpr AliasIndex<0> kOtherIndex(nullptr);

const std::string_view* find_alias(SystemKind kind, std::string_view alias) noexcept {
    switch (kind) {
        case SystemKind::darwin: return kDarwinIndex.find(alias);
        case SystemKind::on_linux: return kLinuxIndex.find(alias);
        case SystemKind::other: break;
    }
    return kOtherIndex.find(alias);
}

// ---------------------------------------------------------------------------
// UTF-8 and lower case

constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Decoded {
    char32_t code_point;  // kInvalid for a byte that starts no valid sequence
    std::size_t length;   // bytes taken: 1 for an invalid byte
};

// The code point at text[pos]. A byte that does not start a well-formed
// sequence counts as one character of its own and is copied through unchanged.
Decoded decode(std::string_view text, std::size_t pos) noexcept {
    const detail::utf8::Decoded d = detail::utf8::decode(text, pos);
    return {d.valid ? d.code_point : kInvalid, d.length};
}

// Simple lower case of one code point (itself when it has none).
char32_t lower_code_point(char32_t cp) noexcept {
    const auto* end = std::end(kLowerRuns);
    const auto* run = std::upper_bound(std::begin(kLowerRuns), end, cp,
                                       [](char32_t value, const LowerRun& r) { return value < r.first; });
    if (run == std::begin(kLowerRuns)) return cp;
    --run;
    const char32_t offset = cp - run->first;
    if (offset % run->stride != 0 || offset / run->stride >= run->count) return cp;
    return static_cast<char32_t>(static_cast<std::int64_t>(cp) + run->delta);
}

SigmaClass sigma_class(char32_t cp) noexcept {
    if (cp == kInvalid) return SigmaClass::other;
    const auto* end = std::end(kSigmaRanges);
    const auto* range = std::upper_bound(std::begin(kSigmaRanges), end, cp,
                                         [](char32_t value, const SigmaRange& r) { return value < r.first; });
    if (range == std::begin(kSigmaRanges)) return SigmaClass::other;
    --range;
    return cp <= range->last ? range->cls : SigmaClass::other;
}

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;

// Lower case of a text of two or more characters that holds non-ASCII bytes,
// with blanks for underscores. Capital sigma takes its final form when a
// cased character comes before it and none after it (case-ignorable
// characters between are skipped).
std::string lower_unicode(std::string_view name, bool replace_underscores) {
    std::string out;
    out.reserve(name.size() + 2);
    bool cased_before = false;  // the last character that is not case-ignorable is cased
    for (std::size_t pos = 0; pos < name.size();) {
        const Decoded d = decode(name, pos);
        const std::size_t next = pos + d.length;
        if (d.code_point == kInvalid) {
            out += name[pos];
        } else if (d.code_point < 0x80) {
            char c = name[pos];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            else if (c == '_' && replace_underscores) c = ' ';
            out += c;
        } else if (d.code_point == kCapitalSigma) {
            bool final_form = cased_before;
            for (std::size_t ahead = next; final_form && ahead < name.size();) {
                const Decoded a = decode(name, ahead);
                const SigmaClass cls = sigma_class(a.code_point);
                if (cls != SigmaClass::ignorable) {
                    final_form = cls != SigmaClass::cased;
                    break;
                }
                ahead += a.length;
            }
            detail::utf8::append(out, final_form ? kFinalSigma : kSmallSigma);
        } else {
            const auto special = std::find_if(std::begin(kLowerSpecial), std::end(kLowerSpecial),
                                              [&](const LowerSpecial& s) { return s.code_point == d.code_point; });
            if (special != std::end(kLowerSpecial)) out += special->lower;
            else detail::utf8::append(out, lower_code_point(d.code_point));
        }
        const SigmaClass cls = sigma_class(d.code_point);
        if (cls != SigmaClass::ignorable) cased_before = cls == SigmaClass::cased;
        pos = next;
    }
    return out;
}

// More than one character (code point; an invalid byte counts as one)?
bool longer_than_one_character(std::string_view name) noexcept {
    if (name.size() <= 1) return false;
    return decode(name, 0).length < name.size();
}

// Steps before the lookup: lower case for names longer than one character,
// every underscore to a blank unless the name is "_".
std::string canonical_form(std::string_view name) {
    const bool lower = longer_than_one_character(name);
    const bool replace_underscores = name != "_";
    if (lower && std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return lower_unicode(name, replace_underscores);
    std::string out(name);
    for (char& c : out) {
        if (lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        else if (c == '_' && replace_underscores) c = ' ';
    }
    return out;
}

std::string normalize_in(SystemKind kind, std::string_view name) {
    if (name.empty())
        throw ValueError("Can only normalize non-empty string names. Unexpected " + quoted(std::string(name)));
    std::string result = canonical_form(name);
    if (const std::string_view* canonical = find_alias(kind, result)) result = *canonical;
    return result;
}

std::vector<std::string> make_all_modifiers(SystemKind kind) {
    if (kind == SystemKind::darwin) return {"alt", "ctrl", "shift", "windows"};
    std::vector<std::string> names{"alt", "alt gr", "ctrl", "shift", "windows"};
    for (const std::string& side : {std::string("left "), std::string("right ")})
        for (const std::string& name : sided_modifiers()) names.push_back(side + name);
    return names;
}

}  // namespace

const NameTable& canonical_names() { return table_for(kind_of(detail::system_name())); }

const NameTable& canonical_names_for(std::string_view system) { return table_for(kind_of(system)); }

std::string normalize_name(std::string_view name) { return normalize_in(kind_of(detail::system_name()), name); }

std::string normalize_name_for(std::string_view system, std::string_view name) {
    return normalize_in(kind_of(system), name);
}

// Like the tables, the name lists live until the process has ended.
const std::vector<std::string>& sided_modifiers() {
    static const std::vector<std::string>& names = *new std::vector<std::string>{"ctrl", "alt", "shift", "windows"};
    return names;
}

const std::vector<std::string>& all_modifiers_for(std::string_view system) {
    if (kind_of(system) == SystemKind::darwin) {
        static const std::vector<std::string>& names =
            *new std::vector<std::string>(make_all_modifiers(SystemKind::darwin));
        return names;
    }
    static const std::vector<std::string>& names = *new std::vector<std::string>(make_all_modifiers(SystemKind::other));
    return names;
}

const std::vector<std::string>& all_modifiers() { return all_modifiers_for(detail::system_name()); }

bool is_in_all_modifiers(std::string_view name) {
    const auto& names = all_modifiers();
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace keyboard
