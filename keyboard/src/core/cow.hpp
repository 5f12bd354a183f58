// Lists and tables of lists that one thread walks while others change them.
//
// A walk takes a snapshot under a short lock: a shared pointer to an
// immutable vector of the items. It walks it without any lock and sees
// exactly the items that were there when it took it; each change takes effect
// for the walks that start after it, and a removed item goes with the last
// snapshot that holds it. No lock is held while a walk calls an item.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace keyboard::detail {

// What a walk sees of one list: the items that were in it when the snapshot
// was taken, in order.
template <class T>
class ListSnapshot {
public:
    using Items = std::vector<T>;
    using iterator = typename Items::const_iterator;

    ListSnapshot() = default;
    explicit ListSnapshot(std::shared_ptr<const Items> items) : items_(std::move(items)) {}

    iterator begin() const { return (items_ ? *items_ : none()).begin(); }
    iterator end() const { return (items_ ? *items_ : none()).end(); }
    bool empty() const noexcept { return !items_ || items_->empty(); }
    std::size_t size() const noexcept { return items_ ? items_->size() : 0; }

    // The snapshot itself, for code written against a pointer to the list.
    const ListSnapshot& operator*() const noexcept { return *this; }
    const ListSnapshot* operator->() const noexcept { return this; }

private:
    static const Items& none() {
        static const Items empty;
        return empty;
    }
    std::shared_ptr<const Items> items_;
};

// A list of items (hooks, handlers, multi-step hotkeys) in insertion order;
// the same item may be in it more than once. Changes go to a linked list with
// an index by the items' hash, so a removal does not search the list; the
// vector that walks see is built again by the first walk after a change (a
// copy of the list, once per change however many walks follow).
template <class T, class Hash = std::hash<T>>
class CowList {
public:
    using Snapshot = ListSnapshot<T>;

    CowList() = default;
    CowList(const CowList&) = delete;
    CowList& operator=(const CowList&) = delete;

    Snapshot snapshot() const {
        std::lock_guard lock(mutex_);
        if (!current_) current_ = std::make_shared<const std::vector<T>>(items_.begin(), items_.end());
        return Snapshot(current_);
    }

    void push_back(T item) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
        index_[items_.back()].push_back(std::prev(items_.end()));
        current_ = nullptr;
    }

    // Removes the first occurrence; false when there is none.
    bool remove_first(const T& item) {
        std::lock_guard lock(mutex_);
        auto found = index_.find(item);
        if (found == index_.end()) return false;
        items_.erase(found->second.front());
        found->second.erase(found->second.begin());
        if (found->second.empty()) index_.erase(found);
        current_ = nullptr;
        return true;
    }

    // Removes every occurrence; how many there were.
    std::size_t remove_all(const T& item) {
        std::lock_guard lock(mutex_);
        auto found = index_.find(item);
        if (found == index_.end()) return 0;
        const std::size_t count = found->second.size();
        for (auto at : found->second) items_.erase(at);
        index_.erase(found);
        current_ = nullptr;
        return count;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        items_.clear();
        index_.clear();
        current_ = nullptr;
    }

    bool empty() const { return size() == 0; }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    using Items = std::list<T>;

    mutable std::mutex mutex_;
    Items items_;
    // Per item, where its occurrences are, first to last.
    std::unordered_map<T, std::vector<typename Items::iterator>, Hash> index_;
    // What walks see; null after a change until the next walk.
    mutable std::shared_ptr<const std::vector<T>> current_;
};

// A table of lists under keys (scan codes or scan-code combinations). Each
// list is an immutable vector, replaced by a changed copy on every change to
// it: a change costs the length of its own list, whatever the table holds. A
// key keeps its entry once filed, also when its list becomes empty; only
// clear() takes the entries away.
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
        std::lock_guard lock(mutex_);
        auto at = lists_.find(key);
        return at == lists_.end() ? Lookup{} : Lookup(at->second);
    }

    // Whether the list under a key holds an item now (lookup() without the
    // snapshot).
    template <class Q>
    bool contains(const Q& key) const {
        std::lock_guard lock(mutex_);
        auto at = lists_.find(key);
        return at != lists_.end() && !at->second->empty();
    }

    // A copy of the whole table, for inspection (linear in its size).
    Snapshot snapshot() const {
        std::lock_guard lock(mutex_);
        return std::make_shared<const Map>(lists_);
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
        ListPtr& list = lists_[key];
        auto changed = list ? std::make_shared<List>(*list) : std::make_shared<List>();
        changed->push_back(std::move(item));
        list = std::move(changed);
        ++items_;
    }

    // Removes the first occurrence of `item` under `key`. False when it is not there.
    bool remove_first(const K& key, const T& item) {
        std::lock_guard lock(mutex_);
        auto at = lists_.find(key);
        if (at == lists_.end()) return false;
        const List& list = *at->second;
        auto found = std::find(list.begin(), list.end(), item);
        if (found == list.end()) return false;
        auto changed = std::make_shared<List>(list.begin(), found);
        changed->insert(changed->end(), std::next(found), list.end());
        at->second = std::move(changed);
        --items_;
        return true;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        lists_.clear();
        items_ = 0;
    }

    // No key has an entry (none filed since the table was made or cleared).
    bool empty() const {
        std::lock_guard lock(mutex_);
        return lists_.empty();
    }
    // Items in all lists together.
    std::size_t item_count() const {
        std::lock_guard lock(mutex_);
        return items_;
    }

private:
    mutable std::mutex mutex_;
    Map lists_;
    std::size_t items_ = 0;
};

}  // namespace keyboard::detail
