// The base of the keyboard listener: a handler list, a queue of events from
// the listening to the processing thread, and the two threads, started once,
// on first need.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "core/cow.hpp"
#include "keyboard/errors.hpp"
#include "keyboard/function.hpp"
#include "keyboard/queue.hpp"

namespace keyboard::detail {

// Set on the threads the library starts for good; delayed calls inherit it.
extern thread_local bool this_thread_is_daemon;

// One lock for every listener of the process: only one start at a time.
std::mutex& start_once_lock();

// Prints "<where>: <kind>: <message>" (or "<kind>: <message>" without a
// place) on standard error for the error being handled.
void report_error(std::string_view where, std::exception_ptr error);

// Event: what handlers see. Note: what the producer attaches to each queued
// event for the processing thread (nothing by default).
template <class Event, class Note = std::monostate>
class GenericListener {
public:
    using Handler = Function<bool(const Event&)>;
    struct Entry {
        Event event;
        Note note;
    };

    GenericListener() = default;
    GenericListener(const GenericListener&) = delete;
    GenericListener& operator=(const GenericListener&) = delete;
    // Listeners live as long as the process: their threads are never joined.
    virtual ~GenericListener() = default;

    // Runs init() and starts both threads, once. A failed init() leaves the
    // listener stopped and passes the error on; the next call tries again.
    void start_if_necessary() {
        std::lock_guard lock(start_once_lock());
        if (listening_.load(std::memory_order_relaxed)) return;
        init();
        listening_.store(true, std::memory_order_release);
        std::thread([this] {
            this_thread_is_daemon = true;
            run_listen();
        }).detach();
        std::thread([this] {
            this_thread_is_daemon = true;
            process();
        }).detach();
    }

    bool listening() const noexcept { return listening_.load(std::memory_order_acquire); }

    void add_handler(Handler handler) {
        start_if_necessary();
        handlers.push_back(std::move(handler));
    }

    // Removes every occurrence; nothing happens when there is none.
    void remove_handler(const Handler& handler) { handlers.remove_all(handler); }

    // Walks a snapshot of the handlers; stops at the first true result. A
    // failing handler is reported and counts as false.
    bool invoke_handlers(const Event& event) {
        auto snapshot = handlers.snapshot();
        for (const Handler& handler : snapshot) {
            try {
                if (handler(event)) return true;
            } catch (...) {
                report_error("Error in handler", std::current_exception());
            }
        }
        return false;
    }

    // The processing thread's loop. An error while one event is handled is
    // reported and the loop goes on with the next event.
    [[noreturn]] void process() {
        for (;;) {
            Entry entry = queue.get();
            try {
                if (pre_process_event(entry.event, entry.note)) invoke_handlers(entry.event);
            } catch (...) {
                report_error("Error while processing a key event", std::current_exception());
            }
            done_.fetch_add(1, std::memory_order_release);
        }
    }

    // Hands an event over to the processing thread, behind the earlier
    // ones (the listening thread only).
    void put(const Event& event, Note&& note = {}) {
        queued_.store(queued_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        queue.put(Entry{event, std::move(note)});
    }

    // Whether the processing thread has finished every event handed over
    // (the listening thread only): then nothing it still has to run can
    // register what would see the next one. Taken before the listening
    // thread looks at what sees that event, so that what those events
    // registered is in the tables it reads.
    bool processing_idle() const noexcept {
        return done_.load(std::memory_order_acquire) == queued_.load(std::memory_order_relaxed);
    }

    // For an event that nothing on the processing thread sees while it is
    // idle: the event is let go without waking it, counted as handed over
    // and done (the listening thread only).
    void pass_by() {
        queued_.store(queued_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        done_.fetch_add(1, std::memory_order_release);
    }

    // Events handed over so far, and events the processing thread finished.
    std::uint64_t queued_count() const noexcept { return queued_.load(std::memory_order_relaxed); }
    std::uint64_t done_count() const noexcept { return done_.load(std::memory_order_acquire); }

    CowList<Handler> handlers;
    Queue<Entry> queue;

protected:
    virtual void init() = 0;
    virtual void listen() = 0;
    // Whether the plain handlers see the event.
    virtual bool pre_process_event(const Event&, const Note&) {
        throw NotImplementedError("This method should be implemented in the child class.");
    }

private:
    void run_listen() {
        try {
            listen();
        } catch (...) {
            report_error("The listening thread stopped", std::current_exception());
        }
    }

    std::atomic<bool> listening_{false};
    std::atomic<std::uint64_t> queued_{0};  // written by the listening thread only
    std::atomic<std::uint64_t> done_{0};
};

}  // namespace keyboard::detail
