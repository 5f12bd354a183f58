// The base of the keyboard listener: a handler list, a hand-over of events, and
// a listening and a processing thread started once, on first need.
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
#include "core/handover.hpp"
#include "keyboard/errors.hpp"
#include "keyboard/function.hpp"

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
        Entry(const Event& event, Note&& note, std::uint64_t unseen_at)
            : event(event), note(std::move(note)), unseen_at(unseen_at) {}
        Event event;
        Note note;
        // 0 for an event that something on the processing thread saw when
        // it was handed over; else 1 + the processing thread's change count
        // then (nothing saw it, and nothing will unless that count moves).
        std::uint64_t unseen_at;
    };

    // How far the processing thread had got, taken before the listening
    // thread looks at what would see an event (see pass_by).
    struct Progress {
        std::uint64_t entries_done;
        std::uint64_t changes;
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
    // reported and the loop goes on with the next event. An event that
    // nothing saw when it was handed over is skipped while no table has
    // changed on this thread since: nothing would see it now either.
    [[noreturn]] void process() {
        processing_thread_changes = &changes_;
        std::uint64_t entries_done = 0;
        for (;;) {
            Entry& entry = queue.front();
            if (entry.unseen_at != changes_.load(std::memory_order_relaxed) + 1) {
                try {
                    if (pre_process_event(entry.event, entry.note)) invoke_handlers(entry.event);
                } catch (...) {
                    report_error("Error while processing a key event", std::current_exception());
                }
            }
            queue.pop_front();
            entries_done_.store(++entries_done, std::memory_order_release);
            done_.fetch_add(1, std::memory_order_release);
        }
    }

    // The listening thread only, before it looks up what would see an event.
    Progress progress() const noexcept {
        const std::uint64_t entries_done = entries_done_.load(std::memory_order_acquire);
        // After the entries: what they changed is counted.
        return {entries_done, changes_.load(std::memory_order_acquire)};
    }

    // Hands an event that something on the processing thread sees over to
    // it (the listening thread only).
    void put(const Event& event, Note&& note = {}) {
        last_seen_entry_ = ++entries_put_;
        hand_over(event, std::move(note), 0);
    }

    // For an event that nothing on the processing thread would see now (the
    // listening thread only), with the progress taken before that was looked
    // up. The event is let go, counting as handed over and done, unless
    // something the processing thread still has to run may register what
    // should see it first: then it is handed over behind the earlier events
    // and looked up again when its turn comes. Only an event that something
    // saw, or one whose turn comes after a table changed on the processing
    // thread, runs anything there; so the event is let go while every event
    // still queued is one that nothing saw and no such change was made since
    // they were queued.
    void pass_by(const Event& event, Note&& note, Progress before) {
        const bool idle = before.entries_done == entries_put_;
        const bool nothing_runs = last_seen_entry_ <= before.entries_done && before.changes == tail_changes_ &&
                                  tail_from_ <= before.entries_done + 1;
        if (idle || nothing_runs) {
            queued_.store(queued_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            done_.fetch_add(1, std::memory_order_release);
            return;
        }
        if (last_seen_entry_ == entries_put_ || before.changes != tail_changes_) {
            // The first of a run of unseen events queued under one count.
            tail_from_ = entries_put_ + 1;
            tail_changes_ = before.changes;
        }
        ++entries_put_;
        hand_over(event, std::move(note), before.changes + 1);
    }
    void pass_by(const Event& event, Note&& note = {}) { pass_by(event, std::move(note), progress()); }

    // Events handed over so far, and events the processing thread finished.
    std::uint64_t queued_count() const noexcept { return queued_.load(std::memory_order_relaxed); }
    std::uint64_t done_count() const noexcept { return done_.load(std::memory_order_acquire); }

    CowList<Handler> handlers;
    HandOver<Entry> queue;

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

    void hand_over(const Event& event, Note&& note, std::uint64_t unseen_at) {
        queued_.store(queued_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        queue.emplace(event, std::move(note), unseen_at);
    }

    std::atomic<bool> listening_{false};
    std::atomic<std::uint64_t> queued_{0};  // written by the listening thread only
    std::atomic<std::uint64_t> done_{0};
    // Changes to tables made on the processing thread (see
    // processing_thread_changes).
    std::atomic<std::uint64_t> changes_{0};
    // Entries the processing thread finished.
    std::atomic<std::uint64_t> entries_done_{0};
    // The listening thread's own: entries handed over, the number of the
    // last that something saw, and where the run of unseen entries queued
    // under the change count tail_changes_ begins.
    std::uint64_t entries_put_ = 0;
    std::uint64_t last_seen_entry_ = 0;
    std::uint64_t tail_from_ = 1;
    std::uint64_t tail_changes_ = 0;
};

}  // namespace keyboard::detail
