// Lists and tables of lists that one thread walks while others change them.
//
// A reader takes a snapshot under a short lock: a reference to the list's
// storage, its length and the number of the last change, no copy and no
// allocation. It walks the snapshot without any lock and sees exactly the
// items that were in the list when the snapshot was taken: each change takes
// effect for the walks that start after it.
//
// A writer changes only the list concerned, in constant time on average. An
// append fills the next free slot of the list's storage (slots below a
// reader's length never move); a removal stamps its slot with the number of
// the change, so that older snapshots still see the item and newer ones skip
// it. Storage that is full or holds more removed slots than live ones is
// replaced by a fresh copy of the live items; the old one stays with the
// snapshots that still hold it and goes with the last of them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

namespace keyboard::detail {

// The change counter of the listener whose processing thread this is (null
// on every other thread). Every change to a table made on that thread counts
// in it: the listener then knows whether the events queued behind may see
// something they did not when they were queued.
extern thread_local std::atomic<std::uint64_t>* processing_thread_changes;

// Counts a change to a table the listener reads, when made on a processing
// thread.
inline void note_table_change() noexcept {
    if (std::atomic<std::uint64_t>* changes = processing_thread_changes)
        changes->fetch_add(1, std::memory_order_release);
}

namespace cow {

// The change number of a slot that no change has removed yet.
inline constexpr std::uint64_t live_slot = std::numeric_limits<std::uint64_t>::max();
// The change number of a removed slot whose item has been destroyed already
// (no snapshot could see it any more).
inline constexpr std::uint64_t destroyed_slot = 0;

// The slots of one list, allocated in one piece with its reference count.
template <class T>
class Storage {
public:
    struct Slot {
        T item;
        std::atomic<std::uint64_t> removed_at{live_slot};
    };

    static Storage* make(std::size_t capacity) {
        void* memory = ::operator new(sizeof(Storage) + capacity * sizeof(Slot));
        return new (memory) Storage(capacity);
    }

    void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() noexcept {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            this->~Storage();
            ::operator delete(this);
        }
    }
    // Whether the caller's reference is the only one: then no walk can be
    // reading the slots (new walks start only under the owner's lock).
    bool sole_owner() const noexcept { return refs_.load(std::memory_order_acquire) == 1; }

    Slot* slots() noexcept { return reinterpret_cast<Slot*>(this + 1); }
    const Slot* slots() const noexcept { return reinterpret_cast<const Slot*>(this + 1); }
    std::size_t capacity() const noexcept { return capacity_; }
    std::size_t used() const noexcept { return used_; }

    // Writer only, under the owner's lock, with used() < capacity().
    void push(T item) {
        new (&slots()[used_]) Slot{std::move(item)};
        ++used_;
    }

private:
    explicit Storage(std::size_t capacity) : capacity_(static_cast<std::uint32_t>(capacity)) {}
    ~Storage() {
        for (std::size_t i = 0; i < used_; ++i) {
            Slot& slot = slots()[i];
            if (slot.removed_at.load(std::memory_order_relaxed) != destroyed_slot) slot.item.~T();
        }
    }

    std::atomic<std::uint32_t> refs_{1};
    std::uint32_t capacity_;
    std::size_t used_ = 0;
};

// A counted reference to a Storage.
template <class T>
class StorageRef {
public:
    StorageRef() = default;
    explicit StorageRef(Storage<T>* adopted) noexcept : storage_(adopted) {}
    StorageRef(const StorageRef& other) noexcept : storage_(other.storage_) {
        if (storage_) storage_->retain();
    }
    StorageRef(StorageRef&& other) noexcept : storage_(std::exchange(other.storage_, nullptr)) {}
    StorageRef& operator=(StorageRef other) noexcept {
        std::swap(storage_, other.storage_);
        return *this;
    }
    ~StorageRef() {
        if (storage_) storage_->release();
    }
    Storage<T>* get() const noexcept { return storage_; }
    Storage<T>* operator->() const noexcept { return storage_; }
    explicit operator bool() const noexcept { return storage_ != nullptr; }

private:
    Storage<T>* storage_ = nullptr;
};

}  // namespace cow

// What a walk sees of one list: the items that were in it when the snapshot
// was taken, in order.
template <class T>
class ListSnapshot {
    using Slot = typename cow::Storage<T>::Slot;

public:
    class iterator {
    public:
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using reference = const T&;
        using pointer = const T*;
        using iterator_category = std::forward_iterator_tag;

        iterator() = default;
        iterator(const Slot* at, const Slot* end, std::uint64_t version) : at_(at), end_(end), version_(version) {
            skip();
        }
        explicit iterator(const T* single) : single_(single) {}
        const T& operator*() const noexcept { return single_ ? *single_ : at_->item; }
        const T* operator->() const noexcept { return &**this; }
        iterator& operator++() {
            if (single_) {
                single_ = nullptr;
                return *this;
            }
            ++at_;
            skip();
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const iterator& a, const iterator& b) noexcept {
            return a.at_ == b.at_ && a.single_ == b.single_;
        }

    private:
        void skip() {
            while (at_ != end_ && at_->removed_at.load(std::memory_order_relaxed) <= version_) ++at_;
        }
        const Slot* at_ = nullptr;
        const Slot* end_ = nullptr;
        std::uint64_t version_ = 0;
        const T* single_ = nullptr;  // a list of one item, held by the snapshot itself
    };

    ListSnapshot() = default;
    ListSnapshot(cow::StorageRef<T> storage, std::size_t length, std::size_t live, std::uint64_t version)
        : storage_(std::move(storage)), length_(length), live_(live), version_(version) {}
    explicit ListSnapshot(const T& single) : live_(1), single_(single) {}

    iterator begin() const {
        if (live_ == 1 && !storage_) return iterator(&single_);
        if (!storage_) return {};
        const Slot* slots = storage_->slots();
        return iterator(slots, slots + length_, version_);
    }
    iterator end() const {
        if (!storage_) return {};
        const Slot* slots = storage_->slots();
        return iterator(slots + length_, slots + length_, version_);
    }
    bool empty() const noexcept { return live_ == 0; }
    std::size_t size() const noexcept { return live_; }
    std::vector<T> to_vector() const { return {begin(), end()}; }

    // The snapshot itself, for code written against a pointer to the list.
    const ListSnapshot& operator*() const noexcept { return *this; }
    const ListSnapshot* operator->() const noexcept { return this; }

private:
    cow::StorageRef<T> storage_;
    std::size_t length_ = 0;
    std::size_t live_ = 0;
    std::uint64_t version_ = 0;
    T single_{};
};

namespace cow {

// One list's storage and counts. Every member runs under the owner's lock;
// `version` is the owner's change counter, bumped by the caller.
//
// With InlineOne, a list of one item keeps it in place of storage (most lists
// of a table hold one), and a walk takes a copy of the item instead of a
// reference to storage; positions then mean nothing to the caller.
template <class T, bool InlineOne = false>
class ListState {
public:
    static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();

    ListSnapshot<T> snapshot(std::uint64_t version) const {
        if (inline_one()) return ListSnapshot<T>(single_);
        if (!storage_ || live_ == 0) return {};
        return ListSnapshot<T>(storage_, storage_->used(), live_, version);
    }

    std::size_t live() const noexcept { return live_; }
    std::size_t used() const noexcept { return storage_ ? storage_->used() : 0; }

    // Appends; true when the slots moved to fresh storage (positions change).
    bool append(T item) {
        if constexpr (InlineOne) {
            if (live_ == 0 && !storage_) {
                single_ = std::move(item);
                live_ = 1;
                return false;
            }
            if (inline_one()) {
                StorageRef<T> fresh(Storage<T>::make(2));
                fresh->push(std::exchange(single_, T{}));
                storage_ = std::move(fresh);
            }
        }
        bool moved = false;
        if (!storage_ || storage_->used() == storage_->capacity()) {
            rebuild(std::max<std::size_t>(1, 2 * live_));
            moved = true;
        }
        storage_->push(std::move(item));
        ++live_;
        return moved;
    }

    // The position of the first live slot holding `item` at or after `from`.
    template <class Q>
    std::size_t find(const Q& item, std::size_t from = 0) const {
        if (inline_one()) return from == 0 && single_ == item ? 0 : npos;
        for (std::size_t i = from; i < used(); ++i) {
            const auto& slot = storage_->slots()[i];
            if (slot.removed_at.load(std::memory_order_relaxed) == live_slot && slot.item == item) return i;
        }
        return npos;
    }

    bool is_live(std::size_t at) const {
        return at < used() && storage_->slots()[at].removed_at.load(std::memory_order_relaxed) == live_slot;
    }
    const T& item(std::size_t at) const { return storage_->slots()[at].item; }

    // Removes the live slot at `at` as change `version`; true when the slots
    // moved to fresh storage (positions change).
    bool remove(std::size_t at, std::uint64_t version) {
        if (inline_one()) {
            // Walks hold copies of their own: the item can go at once.
            single_ = T{};
            live_ = 0;
            return true;
        }
        stamp(at, version);
        return compact_if_sparse();
    }

    // Marks the live slot at `at` removed by change `version`.
    void stamp(std::size_t at, std::uint64_t version) {
        auto& slot = storage_->slots()[at];
        --live_;
        if (storage_->sole_owner()) {
            // No walk holds the storage: the item can go at once.
            slot.removed_at.store(destroyed_slot, std::memory_order_relaxed);
            slot.item.~T();
        } else {
            slot.removed_at.store(version, std::memory_order_relaxed);
        }
    }

    // Moves the live items to fresh storage once removed slots outnumber
    // them, and lets the storage go once none is left; true when it did
    // (positions change).
    bool compact_if_sparse() {
        if (!storage_) return false;
        if constexpr (InlineOne) {
            if (live_ == 1) {
                for_each_live([&](std::size_t, const T& item) { single_ = item; });
                storage_ = {};
                return true;
            }
        }
        if (live_ != 0 && storage_->used() - live_ <= live_ / 2 + 2) return false;
        if (live_ == 0)
            storage_ = {};
        else
            rebuild(live_);
        return true;
    }

    // Writer's walk over the live items, in order.
    template <class F>
    void for_each_live(F&& f) const {
        if (inline_one()) return f(std::size_t{0}, single_);
        for (std::size_t i = 0; i < used(); ++i)
            if (is_live(i)) f(i, storage_->slots()[i].item);
    }

private:
    bool inline_one() const noexcept { return InlineOne && live_ == 1 && !storage_; }

    // Moves the live items to fresh storage of `capacity` slots.
    void rebuild(std::size_t capacity) {
        StorageRef<T> fresh(Storage<T>::make(std::max(capacity, live_)));
        for_each_live([&](std::size_t, const T& item) { fresh->push(item); });
        storage_ = std::move(fresh);
    }

    StorageRef<T> storage_;
    std::size_t live_ = 0;
    T single_{};  // the item of a list of one, with InlineOne
};

}  // namespace cow

// A list of items (hooks, handlers) in insertion order; the same item may be
// in it more than once. Items are found again by equality, through an index
// by their hash, so removals do not search the list.
template <class T, class Hash = std::hash<T>>
class CowList {
public:
    using Snapshot = ListSnapshot<T>;

    CowList() = default;
    CowList(const CowList&) = delete;
    CowList& operator=(const CowList&) = delete;

    Snapshot snapshot() const {
        if (live_.load(std::memory_order_acquire) == 0) return {};
        std::lock_guard lock(mutex_);
        return state_.snapshot(version_);
    }

    void push_back(T item) {
        std::lock_guard lock(mutex_);
        ++version_;
        const std::size_t at = state_.used();
        if (state_.append(item))
            reindex();
        else
            index_[item].push_back(at);
        live_.store(state_.live(), std::memory_order_release);
        note_table_change();
    }

    // Removes the first occurrence; false when there is none.
    bool remove_first(const T& item) {
        std::lock_guard lock(mutex_);
        auto found = index_.find(item);
        if (found == index_.end()) return false;
        const std::size_t at = found->second.front();
        found->second.erase(found->second.begin());
        if (found->second.empty()) index_.erase(found);
        remove_at(at);
        return true;
    }

    // Removes every occurrence; how many there were.
    std::size_t remove_all(const T& item) {
        std::lock_guard lock(mutex_);
        auto found = index_.find(item);
        if (found == index_.end()) return 0;
        const std::size_t count = found->second.size();
        ++version_;
        for (std::size_t at : found->second) state_.stamp(at, version_);
        index_.erase(found);
        if (state_.compact_if_sparse()) reindex();
        live_.store(state_.live(), std::memory_order_release);
        note_table_change();
        return count;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        ++version_;
        state_ = {};
        index_.clear();
        live_.store(0, std::memory_order_release);
        note_table_change();
    }

    bool empty() const { return size() == 0; }
    std::size_t size() const { return live_.load(std::memory_order_acquire); }

private:
    void remove_at(std::size_t at) {
        ++version_;
        if (state_.remove(at, version_)) reindex();
        live_.store(state_.live(), std::memory_order_release);
        note_table_change();
    }

    void reindex() {
        index_.clear();
        state_.for_each_live([&](std::size_t at, const T& item) { index_[item].push_back(at); });
    }

    mutable std::mutex mutex_;
    std::uint64_t version_ = 1;
    cow::ListState<T> state_;
    std::unordered_map<T, std::vector<std::size_t>, Hash> index_;
    std::atomic<std::size_t> live_{0};
};

// Per hash slot of a table, how many live items are filed under keys of that
// slot, so that a reader learns without the table's lock that a key holds
// none (the usual answer on the event path: most keys held are no hotkey).
// Written under the table's lock only, read by anyone. A count that reaches
// its top stays there until the table is cleared: a slot may then claim
// items it lacks (the reader takes the lock and finds none), never the
// reverse.
class PresenceFilter {
public:
    static constexpr std::size_t slot_count = std::size_t{1} << 16;

    PresenceFilter() : counts_(new std::atomic<std::uint8_t>[slot_count]()) {}

    static std::size_t slot_of(std::size_t hash) noexcept {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(hash) * 0x9e3779b97f4a7c15ull) >> 48);
    }
    bool may_hold(std::size_t slot) const noexcept { return counts_[slot].load(std::memory_order_acquire) != 0; }

    // Writer only, under the table's lock.
    void add(std::size_t slot) noexcept {
        const std::uint8_t now = counts_[slot].load(std::memory_order_relaxed);
        if (now != top) counts_[slot].store(static_cast<std::uint8_t>(now + 1), std::memory_order_release);
    }
    void remove(std::size_t slot) noexcept {
        const std::uint8_t now = counts_[slot].load(std::memory_order_relaxed);
        if (now != top && now != 0) counts_[slot].store(static_cast<std::uint8_t>(now - 1), std::memory_order_release);
    }
    void reset(std::size_t slot) noexcept { counts_[slot].store(0, std::memory_order_release); }

private:
    static constexpr std::uint8_t top = std::numeric_limits<std::uint8_t>::max();
    std::unique_ptr<std::atomic<std::uint8_t>[]> counts_;
};

// A table of lists under keys (scan codes or scan-code combinations). A key
// keeps its entry once filed, also when its list becomes empty; only clear()
// takes the entries away.
template <class K, class T, class Hash = std::hash<K>, class Eq = std::equal_to<>>
class CowListMap {
public:
    using List = std::vector<T>;
    using ListPtr = std::shared_ptr<const List>;
    using Map = std::unordered_map<K, ListPtr, Hash, Eq>;
    using Snapshot = std::shared_ptr<const Map>;
    using Lookup = ListSnapshot<T>;

    CowListMap() = default;
    CowListMap(const CowListMap&) = delete;
    CowListMap& operator=(const CowListMap&) = delete;

    // The list under a key as it stands now (empty when the key has none).
    template <class Q>
    Lookup lookup(const Q& key) const {
        if (live_.load(std::memory_order_acquire) == 0 || !filter_.may_hold(slot_of(key))) return {};
        std::lock_guard lock(mutex_);
        auto at = lists_.find(key);
        return at == lists_.end() ? Lookup{} : at->second.snapshot(version_);
    }

    // Whether the list under a key holds an item now (lookup() without the
    // snapshot).
    template <class Q>
    bool contains(const Q& key) const {
        if (live_.load(std::memory_order_acquire) == 0 || !filter_.may_hold(slot_of(key))) return false;
        std::lock_guard lock(mutex_);
        auto at = lists_.find(key);
        return at != lists_.end() && at->second.live() != 0;
    }

    // A copy of the whole table, for inspection (linear in its size).
    Snapshot snapshot() const {
        auto copy = std::make_shared<Map>();
        std::lock_guard lock(mutex_);
        for (const auto& [key, state] : lists_) {
            auto list = std::make_shared<List>();
            state.for_each_live([&](std::size_t, const T& item) { list->push_back(item); });
            copy->emplace(key, std::move(list));
        }
        return copy;
    }

    // The list under a key in a copy taken by snapshot(); null when the key
    // has no entry.
    template <class Q>
    static const List* find(const Map& map, const Q& key) {
        auto at = map.find(key);
        return at == map.end() ? nullptr : at->second.get();
    }

    void append(const K& key, T item) {
        std::lock_guard lock(mutex_);
        ++version_;
        auto at = lists_.find(key);
        if (at == lists_.end()) at = lists_.emplace(key, cow::ListState<T, true>{}).first;
        at->second.append(std::move(item));
        // Counted before the item counts as live: a reader that sees it live
        // sees the slot taken.
        filter_.add(slot_of(key));
        has_entries_.store(true, std::memory_order_release);
        live_.fetch_add(1, std::memory_order_release);
        note_table_change();
    }

    // Removes the first occurrence of `item` under `key`. False when it is not there.
    bool remove_first(const K& key, const T& item) {
        std::lock_guard lock(mutex_);
        auto at = lists_.find(key);
        if (at == lists_.end()) return false;
        const std::size_t pos = at->second.find(item);
        if (pos == cow::ListState<T, true>::npos) return false;
        ++version_;
        at->second.remove(pos, version_);
        filter_.remove(slot_of(key));
        live_.fetch_sub(1, std::memory_order_release);
        note_table_change();
        return true;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        ++version_;
        for (const auto& entry : lists_) filter_.reset(slot_of(entry.first));
        lists_.clear();
        has_entries_.store(false, std::memory_order_release);
        live_.store(0, std::memory_order_release);
        note_table_change();
    }

    // No key has an entry (none filed since the table was made or cleared).
    bool empty() const { return !has_entries_.load(std::memory_order_acquire); }
    // Items in all lists together.
    std::size_t item_count() const { return live_.load(std::memory_order_acquire); }

private:
    template <class Q>
    static std::size_t slot_of(const Q& key) {
        return PresenceFilter::slot_of(Hash{}(key));
    }

    mutable std::mutex mutex_;
    std::uint64_t version_ = 1;
    std::unordered_map<K, cow::ListState<T, true>, Hash, Eq> lists_;
    PresenceFilter filter_;
    std::atomic<bool> has_entries_{false};
    std::atomic<std::size_t> live_{0};
};

}  // namespace keyboard::detail
