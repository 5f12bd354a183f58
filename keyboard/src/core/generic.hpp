// The base of the keyboard listener: a handler list, a queue of events from
// the listening to the processing thread, and the two threads, started once,
// on first need.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <string>
#include <thread>
#include <typeinfo>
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

// What the listening thread tells the start that launched it: its event
// source runs (no error), or why it cannot. Told once; later tellings are ignored.
class StartReport {
public:
    // True when this was the first telling.
    bool tell(std::exception_ptr error) noexcept {
        {
            std::lock_guard lock(mutex_);
            if (told_) return false;
            told_ = true;
            error_ = std::move(error);
        }
        changed_.notify_all();
        return true;
    }
    std::exception_ptr wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return told_; });
        return error_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool told_ = false;
    std::exception_ptr error_;
};

// The report of the start that launched this listening thread, while it runs listen().
extern thread_local StartReport* this_thread_start_report;

// True while no thread that this one starts can run before this one goes on:
// on Windows, while it holds the system's loader lock (in a DLL's static
// initializer), for a new thread waits for that lock before it runs any code.
bool new_threads_wait_for_this_one() noexcept;

// The name of a type as written in the source ("std::runtime_error").
std::string readable_type_name(const std::type_info& type);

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

    // Runs init() and starts both threads, once. The listening thread is
    // waited for until its event source runs (see listening_started). A
    // failed init(), or an event source that cannot start, leaves the
    // listener stopped and passes the error on; the next call tries again.
    void start_if_necessary() {
        std::lock_guard lock(start_once_lock());
        if (listening_.load(std::memory_order_relaxed)) return;
        init();
        auto report = std::make_shared<StartReport>();
        // A listening thread that cannot run before this one goes on is not
        // waited for: told now, the start goes on, and a failure of the event
        // source is reported from that thread, as one after it ran.
        if (new_threads_wait_for_this_one()) report->tell(nullptr);
        std::thread([this, report] {
            this_thread_is_daemon = true;
            run_listen(report);
        }).detach();
        if (std::exception_ptr error = report->wait()) std::rethrow_exception(error);
        listening_.store(true, std::memory_order_release);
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
    // The event source's loop, on the listening thread. It calls
    // listening_started() once the source runs; an error that leaves it
    // before then fails the start that launched it.
    virtual void listen() = 0;
    // From listen() only, once its event source runs: the start returns.
    void listening_started() noexcept {
        if (this_thread_start_report) this_thread_start_report->tell(nullptr);
    }
    // Whether the plain handlers see the event.
    virtual bool pre_process_event(const Event&, const Note&) {
        throw NotImplementedError("This method should be implemented in the child class.");
    }

private:
    void run_listen(const std::shared_ptr<StartReport>& report) {
        this_thread_start_report = report.get();
        try {
            listen();
            report->tell(nullptr);  // returned: ran, if only for a moment
        } catch (...) {
            // Before the source ran, the start fails with it.
            if (!report->tell(std::current_exception()))
                report_error("The listening thread stopped", std::current_exception());
        }
        this_thread_start_report = nullptr;
    }

    std::atomic<bool> listening_{false};
    std::atomic<std::uint64_t> queued_{0};  // written by the listening thread only
    std::atomic<std::uint64_t> done_{0};
};

}  // namespace keyboard::detail
