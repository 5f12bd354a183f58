// Scan-code tuples: hashing and comparing them as spans, so that a table keyed
// by combinations can be read with the pressed keys without building a vector.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "keyboard/key.hpp"

namespace keyboard::detail {

struct ScanCodesHash {
    using is_transparent = void;
    std::size_t operator()(std::span<const ScanCode> codes) const noexcept {
        std::size_t h = 0xcbf29ce484222325ull;
        for (ScanCode c : codes) h = (h ^ static_cast<std::size_t>(static_cast<unsigned>(c))) * 0x100000001b3ull;
        return h;
    }
    // Not noexcept on purpose: the standard library's hash tables then keep
    // each key's hash in its node, so that a walk along a bucket compares
    // hashes instead of hashing every key it passes again.
    std::size_t operator()(const ScanCodes& codes) const { return (*this)(std::span<const ScanCode>(codes)); }
};

struct ScanCodesEq {
    using is_transparent = void;
    bool operator()(std::span<const ScanCode> a, std::span<const ScanCode> b) const noexcept {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
};

// The ascending scan codes of the keys held down, kept inline for the usual
// handful of keys so that the listening thread does not allocate for them.
class PressedKeys {
public:
    PressedKeys() noexcept {}
    explicit PressedKeys(std::span<const ScanCode> codes) { assign(codes); }
    PressedKeys(const PressedKeys& other) { assign(other.codes()); }
    PressedKeys(PressedKeys&& other) noexcept { take(other); }
    PressedKeys& operator=(const PressedKeys& other) {
        if (this != &other) assign(other.codes());
        return *this;
    }
    PressedKeys& operator=(PressedKeys&& other) noexcept {
        if (this != &other) take(other);
        return *this;
    }
    ~PressedKeys() = default;

    void push_back(ScanCode code) {
        if (size_ < inline_.size()) {
            inline_[size_++] = code;
            return;
        }
        if (spill_.empty()) spill_.assign(inline_.begin(), inline_.end());
        spill_.push_back(code);
        ++size_;
    }
    std::span<const ScanCode> codes() const noexcept {
        return spill_.empty() ? std::span<const ScanCode>(inline_.data(), size_) : std::span<const ScanCode>(spill_);
    }
    ScanCodes to_vector() const { return {codes().begin(), codes().end()}; }
    std::size_t size() const noexcept { return size_; }
    bool contains(ScanCode code) const noexcept { return std::ranges::binary_search(codes(), code); }

private:
    void assign(std::span<const ScanCode> codes) {
        if (codes.size() <= inline_.size()) {
            spill_.clear();
            std::copy(codes.begin(), codes.end(), inline_.begin());
        } else {
            spill_.assign(codes.begin(), codes.end());
        }
        size_ = codes.size();
    }
    void take(PressedKeys& other) noexcept {
        spill_ = std::move(other.spill_);
        other.spill_.clear();
        size_ = other.size_;
        inline_ = other.inline_;  // a fixed copy is cheaper than a counted one
        other.size_ = 0;
    }

    std::array<ScanCode, 14> inline_{};  // the first size_ hold the codes unless spilled
    std::size_t size_ = 0;
    std::vector<ScanCode> spill_;  // all the codes, once there are more than fit inline
};

}  // namespace keyboard::detail
