// A backend driven by the tests: names map to the pairs a test gives, every
// injected key is recorded, and events are fed to the listener's callback on
// the listening thread with its verdict handed back.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "keyboard/backend.hpp"
#include "keyboard/keyboard.hpp"

namespace keyboard::testing {

class ScriptedBackend : public Backend {
public:
    // How an unmapped name fails: a ValueError at the first pair (as on
    // Windows and macOS) or no pairs at all (as on Linux).
    enum class Missing { value_error, no_pairs };

    struct Injected {
        enum Kind { press, release, type } kind;
        int scan_code = 0;        // press and release
        char32_t character = 0;   // type
        friend bool operator==(const Injected&, const Injected&) = default;
    };

    ScriptedBackend();
    // A small US-like layout: letters, digits, both sides of ctrl, shift, alt
    // and windows, alt gr, space, enter, esc, f1... (see the source).
    static std::shared_ptr<ScriptedBackend> with_us_layout(Missing missing = Missing::value_error);

    void set_name(const std::string& canonical_name, std::vector<NamePair> pairs);
    void set_missing(Missing missing);
    // Run by init() before it counts a success; throw from it to fail init.
    void on_init(std::function<void()> hook);
    int init_calls() const;
    int map_name_calls() const;
    // Whether the core should catch errors leaving the callback (a backend
    // that reports them itself says false).
    void set_reports_callback_errors(bool reports);

    // Feeds one event to the listening thread's callback and returns its
    // verdict. Needs a started listener.
    bool feed(const KeyboardEvent& event);
    bool down(int scan_code, const std::string& name = {});
    bool up(int scan_code, const std::string& name = {});
    // What becomes of the keys injected through press/release. A real
    // system sends every injected key back through the event loop; the
    // backends mark the keys this process injects and skip them there.
    enum class Echo {
        off,      // nothing comes back
        own,      // back through the loop marked as this process's own: skipped
        foreign,  // back unmarked, as another program's injected keys: reported
    };
    // The echo comes asynchronously, on the listening thread, after the
    // event being decided.
    void set_echo(Echo echo);
    void set_echo(bool echo) { set_echo(echo ? Echo::own : Echo::off); }
    // Returns once the listening thread has dealt with everything queued so
    // far, echoes included.
    void settle();
    // How many echoed keys the event loop skipped as this process's own.
    int skipped_echoes() const;

    std::vector<Injected> injected() const;
    void clear_injected();

    // What the system receives, in order: the user's events that reach it
    // (those let through, or all of them where the backend cannot suppress)
    // and what the library injects. An event let through reaches the system
    // once the callback has returned, after what was injected meanwhile.
    struct Received {
        enum Kind { down, up, type } kind;
        int scan_code = 0;
        bool injected = false;
        char32_t character = 0;
        friend bool operator==(const Received&, const Received&) = default;
    };
    std::vector<Received> received() const;
    void clear_received();
    // The keys the system holds down now, ascending. Where injected keys
    // come from a keyboard of their own, a key is down while either the
    // user's keyboard or the library's holds it, and each releases only its
    // own keys.
    std::vector<int> held_by_system() const;
    // Whether the backend keeps a suppressed event from the system (default
    // true), and whether injected keys share the user's key state (default
    // true): the Windows way. Linux and macOS say false to both.
    void set_can_suppress(bool can);
    void set_shares_key_state(bool shares);

    // Backend
    void init() override;
    void listen(Callback callback) override;
    NamePairs map_name(const std::string& name) override;
    void press(int scan_code) override;
    void release(int scan_code) override;
    void type_unicode(char32_t character) override;
    bool reports_callback_errors() const override;
    bool can_suppress() const override;
    bool shares_key_state() const override;
    // Runs the task on the listening thread, in turn with the events fed.
    bool post(std::function<void()> task) override;

private:
    // Under mutex_.
    void receive_locked(const Received& received);
    // A key injected by another thread while the listening thread decides an
    // event reaches the system after that event, as on Windows, where the
    // injection waits for the hook to be done with the event before.
    void wait_for_the_event_decided(std::unique_lock<std::mutex>& lock);

    struct Request {
        Request() = default;
        Request(KeyboardEvent event, std::shared_ptr<std::promise<bool>> verdict, bool own = false)
            : event(std::move(event)), verdict(std::move(verdict)), own(own) {}
        KeyboardEvent event{KEY_DOWN, 0};
        std::shared_ptr<std::promise<bool>> verdict;  // null for echoed keys
        bool own = false;      // injected by this process: not reported
        bool barrier = false;  // no event: answers once reached
        std::function<void()> task;  // no event: runs once reached
    };
    void enqueue(Request request);

    mutable std::mutex mutex_;
    std::condition_variable requests_ready_;
    std::deque<Request> requests_;
    std::map<std::string, std::vector<NamePair>> names_;
    std::vector<Injected> injected_;
    std::function<void()> init_hook_;
    Missing missing_ = Missing::value_error;
    int init_calls_ = 0;
    int map_name_calls_ = 0;
    Echo echo_ = Echo::off;
    int skipped_echoes_ = 0;
    bool reports_errors_ = false;
    bool can_suppress_ = true;
    bool shares_key_state_ = true;
    std::vector<Received> received_;
    std::thread::id listening_thread_;
    bool deciding_ = false;
    std::condition_variable decided_;
    std::set<int> held_by_user_device_;     // keys down through the user's events
    std::set<int> held_by_library_device_;  // keys down through injections (own keyboard only)
};

// Loads the library on a fresh scripted backend and returns it.
std::shared_ptr<ScriptedBackend> load_scripted(ScriptedBackend::Missing missing = ScriptedBackend::Missing::value_error);

// Waits until the processing thread has handled every event queued so far.
void drain();

}  // namespace keyboard::testing
