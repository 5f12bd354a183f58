// The bare design's hand-over from the listening thread to the processing
// thread: a first-in first-out queue for one producer and one consumer,
// without a size limit. Entries are built in place in blocks of preallocated
// slots and handled in place; a block that has been read is kept for reuse,
// so a steady flow allocates nothing. The producer never waits, and it wakes the consumer
// only when the consumer has gone to sleep on an empty queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

namespace bare {

template <class T, std::size_t BlockSize = 256>
class HandOver {
    struct Block {
        alignas(T) unsigned char slots[BlockSize][sizeof(T)];
        std::atomic<Block*> next{nullptr};
        T* at(std::size_t i) noexcept { return std::launder(reinterpret_cast<T*>(slots[i])); }
    };

public:
    HandOver() : write_block_(new Block), read_block_(write_block_) {}
    HandOver(const HandOver&) = delete;
    HandOver& operator=(const HandOver&) = delete;
    ~HandOver() {
        while (read_count_ != published_.load(std::memory_order_acquire)) pop_front();
        for (Block* block = read_block_; block;) delete std::exchange(block, block->next.load());
        delete spare_.load();
    }

    // Producer only: builds an entry at the back from `args`.
    template <class... Args>
    void emplace(Args&&... args) {
        if (write_index_ == BlockSize) {
            Block* block = spare_.exchange(nullptr, std::memory_order_acquire);
            if (block)
                block->next.store(nullptr, std::memory_order_relaxed);
            else
                block = new Block;
            write_block_->next.store(block, std::memory_order_release);
            write_block_ = block;
            write_index_ = 0;
        }
        new (write_block_->slots[write_index_]) T(std::forward<Args>(args)...);
        ++write_index_;
        published_.fetch_add(1, std::memory_order_seq_cst);
        // Only the first entry after the consumer went to sleep takes the lock
        // and wakes it; the flag changes only under the lock.
        if (sleeping_.load(std::memory_order_seq_cst)) {
            std::lock_guard lock(sleep_mutex_);
            if (sleeping_.load(std::memory_order_relaxed)) {
                sleeping_.store(false, std::memory_order_relaxed);
                wake_.notify_one();
            }
        }
    }

    // Consumer only: the entry at the front, waiting while there is none.
    T& front() {
        if (published_.load(std::memory_order_acquire) == read_count_) {
            std::unique_lock lock(sleep_mutex_);
            for (;;) {
                sleeping_.store(true, std::memory_order_seq_cst);
                if (published_.load(std::memory_order_seq_cst) != read_count_) break;
                wake_.wait(lock);
            }
            sleeping_.store(false, std::memory_order_relaxed);
        }
        if (read_index_ == BlockSize) {
            Block* done = read_block_;
            read_block_ = done->next.load(std::memory_order_acquire);
            read_index_ = 0;
            Block* empty = nullptr;
            if (!spare_.compare_exchange_strong(empty, done, std::memory_order_release)) delete done;
        }
        return *read_block_->at(read_index_);
    }

    // Consumer only: drops the entry front() gave.
    void pop_front() {
        (void)front();
        read_block_->at(read_index_)->~T();
        ++read_index_;
        ++read_count_;
    }

private:
    // Producer's side.
    Block* write_block_;
    std::size_t write_index_ = 0;
    // Entries published so far, modulo 2^32.
    alignas(64) std::atomic<std::uint32_t> published_{0};
    // Whether the consumer sleeps or is about to; changed under sleep_mutex_.
    std::atomic<bool> sleeping_{false};
    std::mutex sleep_mutex_;
    std::condition_variable wake_;
    std::atomic<Block*> spare_{nullptr};
    // Consumer's side.
    alignas(64) Block* read_block_;
    std::size_t read_index_ = 0;
    std::uint32_t read_count_ = 0;
};

}  // namespace bare
