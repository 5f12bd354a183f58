// A thread-safe first-in first-out queue without a size limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "keyboard/deadline.hpp"

namespace keyboard {

template <class T>
class Queue {
public:
    void put(T item) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
    }

    // Waits while the queue is empty.
    T get() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !items_.empty(); });
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    // Waits at most `timeout` seconds (for ever when the clock cannot count
    // that long); nothing when the queue stayed empty.
    std::optional<T> get(double timeout) {
        const detail::Deadline deadline = detail::timeout_deadline(timeout);
        std::unique_lock lock(mutex_);
        if (!detail::wait_until(ready_, lock, deadline, [&] { return !items_.empty(); })) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    std::optional<T> try_get() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    // The items now waiting, in order, left in the queue.
    std::vector<T> contents() const {
        std::lock_guard lock(mutex_);
        return {items_.begin(), items_.end()};
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
};

}  // namespace keyboard
