// The one small interface every platform backend implements, and how the
// library picks one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keyboard/keyboard_event.hpp"

namespace keyboard {

// What pressing a pair's key with its modifiers types, as write() needs to
// know it for a one-character name.
enum class PairTypes : std::uint8_t {
    character,  // the name's character itself
    dead_key,   // nothing yet: a dead key, which types the character when space follows
    other,      // something else: the key has the name, but another key types it
};

// One way to produce a key name: a scan code and the modifiers held with it.
struct NamePair {
    int scan_code = 0;
    std::vector<std::string> modifiers;
    PairTypes types = PairTypes::character;
    friend bool operator==(const NamePair&, const NamePair&) = default;
};

// The pairs of a name, produced one at a time. Nothing happens until the
// first pair is asked for; an unmapped name may then raise ValueError (or
// simply yield nothing).
class NamePairs {
public:
    using Next = std::function<std::optional<NamePair>()>;
    NamePairs() = default;
    explicit NamePairs(Next next) : next_(std::move(next)) {}
    // Pairs from a list that is already known.
    static NamePairs of(std::vector<NamePair> pairs);

    std::optional<NamePair> next() { return next_ ? next_() : std::nullopt; }

private:
    Next next_;
};

class Backend {
public:
    using Callback = std::function<bool(const KeyboardEvent&)>;

    virtual ~Backend() = default;
    // Prepares name tables, devices or the layout. Runs under the listener's
    // start-once lock before the listening thread exists.
    virtual void init() = 0;
    // The event loop, on the listening thread; normally never returns. A
    // false result of the callback asks to suppress the event.
    virtual void listen(Callback callback) = 0;
    // listen(), calling `running` once the event source runs (the hook
    // installed, the tap created), so that a failure before then fails the
    // call that starts the listener, which may try again later, rather than
    // ending the listening thread unnoticed. The default calls it at once:
    // for a backend whose init() meets every failure of the start.
    virtual void start_listening(Callback callback, std::function<void()> running) {
        running();
        listen(std::move(callback));
    }
    virtual NamePairs map_name(const std::string& name) = 0;
    virtual void press(int scan_code) = 0;
    virtual void release(int scan_code) = 0;
    // Types one character as itself rather than as a key of the layout.
    virtual void type_unicode(char32_t character) = 0;
    // The keys that type a one-character name one after another where no key
    // types it alone: a dead key and the key that completes it (the console's
    // compositions). Empty when the layout composes nothing to it.
    virtual std::vector<NamePair> key_sequence(const std::string& name) {
        (void)name;
        return {};
    }
    // True when the backend itself reports an error that leaves the callback
    // and goes on; otherwise the listener catches and reports it.
    virtual bool reports_callback_errors() const { return false; }
    // True when a false result of the callback keeps the event from the
    // system. Where it does not, every key the user types reaches the system
    // as typed, and the library injects nothing on its behalf.
    virtual bool can_suppress() const { return false; }
    // True when the keys this process injects and the user's keys share one
    // key state in the system: an injected key-up releases a key the user
    // holds. False where injected keys come from a keyboard of their own (a
    // virtual keyboard), which can only release what it pressed itself.
    virtual bool shares_key_state() const { return false; }
    // Runs `task` on the listening thread between two key events, once the
    // loop runs; false when the backend cannot (the caller then runs it
    // itself). Only a backend that can suppress needs to.
    virtual bool post(std::function<void()> task) {
        (void)task;
        return false;
    }
};

namespace detail {

using BackendFactory = std::function<std::shared_ptr<Backend>()>;

// The backend for a system name: "Windows", "Linux" or "Darwin". Any other
// name raises OSError "Unsupported platform '<name>'"; a backend that is not
// part of this build raises ImportError.
BackendFactory choose_backend(std::string_view system);

// Builds the platform's own backend (defined by the backend compiled in).
std::shared_ptr<Backend> make_windows_backend();
std::shared_ptr<Backend> make_linux_backend();
std::shared_ptr<Backend> make_darwin_backend();

// Loads the library on a given backend instead of the system's own. Tests
// use it; it must run before anything else touches the library. Calling it
// again replaces the library state with a fresh one (the previous state is
// left alive, since its threads may still run).
void load_with_backend(std::shared_ptr<Backend> backend);

}  // namespace detail
}  // namespace keyboard
