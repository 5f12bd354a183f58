// Copy-on-write containers for tables that one thread walks while others
// change them. A reader takes a snapshot (one reference count, no allocation)
// and walks it without any lock; a writer copies, changes and publishes. Each
// change takes effect for the walks that start after it.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace keyboard::detail {

template <class T>
class CowList {
public:
    using Items = std::vector<T>;
    using Snapshot = std::shared_ptr<const Items>;

    CowList() : items_(std::make_shared<const Items>()) {}

    Snapshot snapshot() const {
        std::lock_guard lock(mutex_);
        return items_;
    }

    void push_back(T item) {
        std::lock_guard lock(mutex_);
        auto next = std::make_shared<Items>(*items_);
        next->push_back(std::move(item));
        items_ = std::move(next);
    }

    // Removes the first occurrence; false when there is none.
    bool remove_first(const T& item) {
        std::lock_guard lock(mutex_);
        auto at = std::find(items_->begin(), items_->end(), item);
        if (at == items_->end()) return false;
        auto next = std::make_shared<Items>(*items_);
        next->erase(next->begin() + (at - items_->begin()));
        items_ = std::move(next);
        return true;
    }

    // Removes every occurrence; how many there were.
    std::size_t remove_all(const T& item) {
        std::lock_guard lock(mutex_);
        auto count = static_cast<std::size_t>(std::count(items_->begin(), items_->end(), item));
        if (count == 0) return 0;
        auto next = std::make_shared<Items>(*items_);
        std::erase(*next, item);
        items_ = std::move(next);
        return count;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        items_ = std::make_shared<const Items>();
    }

    bool empty() const { return snapshot()->empty(); }
    std::size_t size() const { return snapshot()->size(); }

private:
    mutable std::mutex mutex_;
    Snapshot items_;
};

// A table of lists under keys (scan codes or scan-code combinations), copied
// on write. Lists are shared between versions of the table and never change
// once published.
template <class K, class T, class Hash = std::hash<K>, class Eq = std::equal_to<>>
class CowListMap {
public:
    using List = std::vector<T>;
    using ListPtr = std::shared_ptr<const List>;
    using Map = std::unordered_map<K, ListPtr, Hash, Eq>;
    using Snapshot = std::shared_ptr<const Map>;

    CowListMap() : map_(std::make_shared<const Map>()) {}

    Snapshot snapshot() const {
        std::lock_guard lock(mutex_);
        return map_;
    }

    // The list under a key in a snapshot; null when the key has no entry.
    template <class Q>
    static const List* find(const Map& map, const Q& key) {
        auto at = map.find(key);
        return at == map.end() ? nullptr : at->second.get();
    }

    void append(const K& key, T item) {
        std::lock_guard lock(mutex_);
        auto next = std::make_shared<Map>(*map_);
        auto& slot = (*next)[key];
        auto list = slot ? std::make_shared<List>(*slot) : std::make_shared<List>();
        list->push_back(std::move(item));
        slot = std::move(list);
        map_ = std::move(next);
    }

    // Removes the first occurrence of `item` under `key`, leaving the entry in
    // place even when its list becomes empty. False when it is not there.
    bool remove_first(const K& key, const T& item) {
        std::lock_guard lock(mutex_);
        auto at = map_->find(key);
        if (at == map_->end() || !at->second) return false;
        const List& old = *at->second;
        auto pos = std::find(old.begin(), old.end(), item);
        if (pos == old.end()) return false;
        auto list = std::make_shared<List>(old);
        list->erase(list->begin() + (pos - old.begin()));
        auto next = std::make_shared<Map>(*map_);
        (*next)[key] = std::move(list);
        map_ = std::move(next);
        return true;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        map_ = std::make_shared<const Map>();
    }

    bool empty() const { return snapshot()->empty(); }

private:
    mutable std::mutex mutex_;
    Snapshot map_;
};

}  // namespace keyboard::detail
