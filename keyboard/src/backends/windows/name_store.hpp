// Compact storage for the name tables: texts kept once each in one buffer and
// known by number, and a flat map from 64-bit keys to 32-bit values. Both are
// filled once and then only read, so readers on other threads need no lock
// once the filling thread has published them. Plain data, independent of
// <windows.h>.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keyboard::detail::win {

// Spreads the bits of a key over the whole word (a 64-bit finaliser).
constexpr std::uint64_t mix_bits(std::uint64_t x) noexcept {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    x ^= x >> 33;
    return x;
}

// Open addressing with linear probing; the table doubles before it is half
// full. The key ~0 is reserved.
class NumberMap {
public:
    static constexpr std::uint64_t empty_key = ~std::uint64_t{0};

    explicit NumberMap(std::size_t expected = 0) { reserve(expected); }

    // Room for `expected` keys without growing.
    void reserve(std::size_t expected) {
        std::size_t capacity = 16;
        while (capacity < 2 * expected) capacity *= 2;
        if (capacity > keys_.size()) rehash(capacity);
    }

    // The value of `key`, or nullptr.
    const std::uint32_t* find(std::uint64_t key) const noexcept {
        if (keys_.empty()) return nullptr;
        for (std::size_t at = slot(key);; at = (at + 1) & mask()) {
            if (keys_[at] == key) return &values_[at];
            if (keys_[at] == empty_key) return nullptr;
        }
    }

    // The value of `key`, `value` being stored first when the key is new; and
    // whether it was.
    std::pair<std::uint32_t&, bool> try_emplace(std::uint64_t key, std::uint32_t value) {
        if (2 * (size_ + 1) > keys_.size()) rehash(keys_.empty() ? 16 : 2 * keys_.size());
        std::size_t at = slot(key);
        for (; keys_[at] != empty_key; at = (at + 1) & mask())
            if (keys_[at] == key) return {values_[at], false};
        keys_[at] = key;
        values_[at] = value;
        ++size_;
        return {values_[at], true};
    }

    std::size_t size() const noexcept { return size_; }

    // Calls visit(key, value) for every key, in no particular order.
    template <class Visit>
    void for_each(Visit visit) const {
        for (std::size_t at = 0; at < keys_.size(); ++at)
            if (keys_[at] != empty_key) visit(keys_[at], values_[at]);
    }

private:
    std::size_t mask() const noexcept { return keys_.size() - 1; }
    std::size_t slot(std::uint64_t key) const noexcept { return static_cast<std::size_t>(mix_bits(key)) & mask(); }

    void rehash(std::size_t capacity) {
        std::vector<std::uint64_t> keys(capacity, empty_key);
        std::vector<std::uint32_t> values(capacity);
        keys.swap(keys_);
        values.swap(values_);
        for (std::size_t at = 0; at < keys.size(); ++at) {
            if (keys[at] == empty_key) continue;
            std::size_t to = slot(keys[at]);
            while (keys_[to] != empty_key) to = (to + 1) & mask();
            keys_[to] = keys[at];
            values_[to] = values[at];
        }
    }

    std::vector<std::uint64_t> keys_;
    std::vector<std::uint32_t> values_;
    std::size_t size_ = 0;
};

// A map from 64-bit keys to 32-bit values for keys that come with a small
// number of their own (0-255, such as a virtual key or a scan byte) that few
// keys share: a chain per small number, in one vector, so a lookup compares
// a key or two and hashes nothing.
class ByteKeyedMap {
public:
    static constexpr std::uint32_t end = ~std::uint32_t{0};

    explicit ByteKeyedMap(std::size_t expected = 0) {
        heads_.fill(end);
        nodes_.reserve(expected);
    }

    // The value of `key` (whose small number is `byte`), `value` being stored
    // first when the key is new; and whether it was.
    std::pair<std::uint32_t&, bool> try_emplace(std::uint8_t byte, std::uint64_t key, std::uint32_t value) {
        std::uint32_t* link = &heads_[byte];
        for (; *link != end; link = &nodes_[*link].next)
            if (nodes_[*link].key == key) return {nodes_[*link].value, false};
        *link = static_cast<std::uint32_t>(nodes_.size());
        nodes_.push_back({key, value, end});
        return {nodes_.back().value, true};
    }

private:
    struct Node {
        std::uint64_t key;
        std::uint32_t value;
        std::uint32_t next;
    };
    std::array<std::uint32_t, 256> heads_;
    std::vector<Node> nodes_;
};

// Key code -> virtual key. The codes of keys, plain (0-255) and with the 0xE0
// prefix, sit in an array; any other code in a map.
class KeyCodeMap {
public:
    // The virtual key of `code`, `vk` being stored first when the code is new;
    // and whether it was.
    std::pair<int&, bool> try_emplace(int code, int vk) {
        if (const int at = index_of(code); at >= 0) {
            const bool added = !present_[static_cast<std::size_t>(at)];
            if (added) {
                present_[static_cast<std::size_t>(at)] = true;
                vks_[static_cast<std::size_t>(at)] = vk;
            }
            return {vks_[static_cast<std::size_t>(at)], added};
        }
        const auto [index, added] = others_.try_emplace(static_cast<std::uint32_t>(code), static_cast<std::uint32_t>(other_vks_.size()));
        if (added) other_vks_.push_back(vk);
        return {other_vks_[index], added};
    }

    // The virtual key of `code`, or nullptr.
    const int* find(int code) const noexcept {
        if (const int at = index_of(code); at >= 0)
            return present_[static_cast<std::size_t>(at)] ? &vks_[static_cast<std::size_t>(at)] : nullptr;
        const std::uint32_t* index = others_.find(static_cast<std::uint32_t>(code));
        return index ? &other_vks_[*index] : nullptr;
    }

    // Calls visit(code, vk) for every code, in no particular order.
    template <class Visit>
    void for_each(Visit visit) const {
        for (int at = 0; at < 512; ++at)
            if (present_[static_cast<std::size_t>(at)]) visit(at < 256 ? at : 0xE000 | (at - 256), vks_[static_cast<std::size_t>(at)]);
        others_.for_each([&](std::uint64_t code, std::uint32_t index) {
            visit(static_cast<int>(static_cast<std::uint32_t>(code)), other_vks_[index]);
        });
    }

private:
    static int index_of(int code) noexcept {
        if (code >= 0 && code <= 0xFF) return code;
        if ((code & ~0xFF) == 0xE000) return 256 + (code & 0xFF);
        return -1;
    }

    std::array<int, 512> vks_{};
    std::array<bool, 512> present_{};
    NumberMap others_;
    std::vector<int> other_vks_;
};

// Distinct texts, each stored once, back to back in one buffer, and known by
// its number (numbered from 0 in the order they were first met).
class TextPool {
public:
    using Id = std::uint32_t;
    static constexpr Id none = ~Id{0};

    void reserve(std::size_t texts, std::size_t bytes) {
        spans_.reserve(texts);
        bytes_.reserve(bytes);
        if (slots_.size() < 2 * texts) rehash(capacity_for(texts));
    }

    // The number of `text`, which is added when it is new.
    Id intern(std::string_view text) {
        if (2 * (spans_.size() + 1) > slots_.size()) rehash(capacity_for(spans_.size() + 1));
        const std::uint64_t hash = hash_of(text);
        std::size_t at = static_cast<std::size_t>(hash) & mask();
        for (; slots_[at] != none; at = (at + 1) & mask())
            if (hashes_[slots_[at]] == hash && this->text(slots_[at]) == text) return slots_[at];
        const Id id = static_cast<Id>(spans_.size());
        spans_.push_back({static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(text.size())});
        hashes_.push_back(hash);
        bytes_.append(text);
        slots_[at] = id;
        return id;
    }

    // The number of `text`, or none.
    Id find(std::string_view text) const noexcept {
        if (slots_.empty()) return none;
        const std::uint64_t hash = hash_of(text);
        for (std::size_t at = static_cast<std::size_t>(hash) & mask(); slots_[at] != none; at = (at + 1) & mask())
            if (hashes_[slots_[at]] == hash && this->text(slots_[at]) == text) return slots_[at];
        return none;
    }

    // The text of a number. The view stays valid until the next new text.
    std::string_view text(Id id) const noexcept {
        const Span& span = spans_[id];
        return {bytes_.data() + span.offset, span.size};
    }

    std::size_t size() const noexcept { return spans_.size(); }

private:
    struct Span {
        std::uint32_t offset;
        std::uint32_t size;
    };

    static std::uint64_t hash_of(std::string_view text) noexcept {
        std::uint64_t hash = 0xCBF29CE484222325ull ^ text.size();
        for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
        return mix_bits(hash);
    }
    static std::size_t capacity_for(std::size_t texts) noexcept {
        std::size_t capacity = 64;
        while (capacity < 2 * texts) capacity *= 2;
        return capacity;
    }
    std::size_t mask() const noexcept { return slots_.size() - 1; }

    void rehash(std::size_t capacity) {
        slots_.assign(capacity, none);
        for (Id id = 0; id < spans_.size(); ++id) {
            std::size_t at = static_cast<std::size_t>(hashes_[id]) & mask();
            while (slots_[at] != none) at = (at + 1) & mask();
            slots_[at] = id;
        }
    }

    std::string bytes_;
    std::vector<Span> spans_;
    std::vector<std::uint64_t> hashes_;  // of each text, by number
    std::vector<Id> slots_;
};

}  // namespace keyboard::detail::win
