// A thread-safe first-in first-out queue without a size limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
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
            items_.emplace_back(std::move(item));
        }
        ready_.notify_one();
    }

    // Waits while the queue is empty.
    T get() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !empty_locked(); });
        return take_front();
    }

    // Waits at most `timeout` seconds (for ever when the clock cannot count
    // that long); nothing when the queue stayed empty.
    std::optional<T> get(double timeout) {
        const detail::Deadline deadline = detail::timeout_deadline(timeout);
        std::unique_lock lock(mutex_);
        if (!detail::wait_until(ready_, lock, deadline, [&] { return !empty_locked(); })) return std::nullopt;
        return take_front();
    }

    std::optional<T> try_get() {
        std::lock_guard lock(mutex_);
        if (empty_locked()) return std::nullopt;
        return take_front();
    }

    // The items now waiting, in order, left in the queue.
    std::vector<T> contents() const {
        std::lock_guard lock(mutex_);
        std::vector<T> waiting;
        waiting.reserve(items_.size() - front_);
        for (std::size_t at = front_; at < items_.size(); ++at) waiting.push_back(*items_[at]);
        return waiting;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size() - front_;
    }

private:
    bool empty_locked() const noexcept { return front_ == items_.size(); }

    // The items live in one vector read from `front_` on; it is emptied (and
    // keeps its capacity) each time the reader catches up, so a steady flow
    // allocates nothing. An item read is destroyed there at once: the queue
    // keeps nothing of it (a type that is only copied leaves a whole copy).
    // Items are only ever move-constructed, never assigned.
    T take_front() {
        T item = std::move(*items_[front_]);
        items_[front_].reset();
        if (++front_ == items_.size()) {
            items_.clear();
            front_ = 0;
        } else if (front_ >= 1024 && 2 * front_ >= items_.size()) {
            // A reader that never catches up: the items waiting move to the
            // front, into places already read (no allocation), and the rest go.
            const std::size_t waiting = items_.size() - front_;
            for (std::size_t at = 0; at < waiting; ++at) {
                items_[at].emplace(std::move(*items_[front_ + at]));
                items_[front_ + at].reset();
            }
            while (items_.size() > waiting) items_.pop_back();
            front_ = 0;
        }
        return item;
    }

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::optional<T>> items_;  // empty before front_
    std::size_t front_ = 0;                // items_ before it have been read
};

}  // namespace keyboard
