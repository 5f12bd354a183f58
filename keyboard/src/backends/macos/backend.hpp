// The macOS keyboard backend: key names from the current keyboard layout,
// key, media-key and Unicode injection through Quartz events, and an event
// tap that reports every key event. Internal: the library reaches it through
// make_darwin_backend(); tests use the pieces directly.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backends/macos/platform.hpp"
#include "backends/macos/tables.hpp"
#include "keyboard/backend.hpp"

namespace keyboard::detail::darwin {

// What the layout gives one key without modifiers and with shift: up to four
// UTF-16 units, each kept as a character of its own (a surrogate pair stays
// two characters; a lone surrogate is written as its three-byte sequence).
// The texts are read with dead keys suppressed, so a dead key has the
// character it stands for; what pressing the key types is kept beside it: a
// dead key types nothing until the next key, and its character comes out
// when that is space (PairTypes::dead_key) or not at all (PairTypes::other).
struct LayoutTexts {
    std::string unshifted;
    std::string shifted;
    PairTypes unshifted_types = PairTypes::character;
    PairTypes shifted_types = PairTypes::character;
    friend bool operator==(const LayoutTexts&, const LayoutTexts&) = default;
};

// The texts of key codes 0-127 under the layout last read. Empty until the
// first read; afterwards always exactly 128 entries. A refresh replaces the
// entries under the lock, so a lookup never sees half of a pair.
class LayoutTable {
public:
    // The one table of the process.
    static std::shared_ptr<LayoutTable> process_table();

    void replace(std::vector<LayoutTexts> texts);
    std::optional<LayoutTexts> texts_of(int key_code) const;
    // The lowest key code whose unshifted text, or else whose shifted text,
    // is `text` (unshifted tried first for each key), with whether shift is
    // needed and what the key types: a key that types the text is found
    // before a dead key that stands for it.
    struct Found {
        int key_code;
        bool shift;
        PairTypes types;
    };
    std::optional<Found> find(std::string_view text) const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::vector<LayoutTexts> texts_;
};

// Reads the texts of key codes 0-127 from the current keyboard input source,
// or from the ASCII-capable layout source when the current one has no
// Unicode key layout. Raises OSError when neither has one.
//
// The text input source services may only be called on the main thread:
// called on another thread, the read is handed to the main thread's queue,
// which the main thread works through while it runs its run loop, and this
// thread waits for it. Raises OSError when the main thread does not get to
// it within `main_thread_wait` (a main thread that is blocked, for instance
// waiting for this thread).
inline constexpr std::chrono::milliseconds kMainThreadWait{5000};
std::vector<LayoutTexts> read_current_layout(std::chrono::milliseconds main_thread_wait = kMainThreadWait);

// The fixed names of the layout-independent keys, in canonical form.
const std::array<std::pair<int, std::string>, kFixedKeys.size()>& non_layout_keys();

// Translation between key codes and key names or characters. Every map made
// on one table reads and refreshes that table: constructing a map reads the
// current layout into it.
class KeyMap {
public:
    explicit KeyMap(std::shared_ptr<LayoutTable> table = LayoutTable::process_table());

    // (key code, modifiers) that give `character`: a fixed name (compared
    // with the lower-cased text), else the lowest key whose unshifted or
    // shifted text it is. ValueError "Unrecognized character: {}" otherwise.
    NamePair character_to_vk(const std::string& character) const;
    // The fixed name, else the layout text (shifted when "shift" is among the
    // modifiers). ValueError "Invalid scan code: {}" for a code outside the tables.
    std::string vk_to_character(int vk, const std::vector<std::string>& modifiers = {}) const;

    const std::shared_ptr<LayoutTable>& table() const { return table_; }

private:
    std::shared_ptr<LayoutTable> table_;
};

// The user data (kCGEventSourceUserData) of every event this process posts
// through the backend: a value of its own, so that its listener can pass
// these events on unreported while every other program sees them as it sees
// any injected key.
std::int64_t own_injection_mark() noexcept;

// The entries of the record of held modifiers: each is held while either of
// its keys is.
struct HeldModifiers {
    bool shift = false, caps = false, alt = false, ctrl = false, cmd = false;
    friend bool operator==(const HeldModifiers&, const HeldModifiers&) = default;
};

// The flag word of an injected key while the modifier keys of `held_keys`
// are held (bit i: kModifierKeys[i]): each key's entry flag and its own side bit.
CGEventFlags event_flags(unsigned held_keys) noexcept;

// The system-defined event of a media scan code (128 and above).
SystemDefinedEvent media_key_event(int scan_code, bool key_down, std::int64_t user_data = 0) noexcept;

// Injects key events and answers name questions for the backend.
//
// Every key event carries the flags of the modifier keys held through the
// controller after the event's own change: a modifier's press carries its
// own flag and its release does not, as the system's own flags-changed
// events do, so that every program reads them as a press and a release.
//
// Threads: press and release may run on any thread at once. The record of
// held modifier keys is one atomic word; each event's flags come from the
// same atomic step that makes its change.
class KeyController {
public:
    using Pause = std::function<void()>;
    // Waits 0.01 seconds: the pause after each injected keyboard key.
    static void default_pause();

    explicit KeyController(std::shared_ptr<LayoutTable> table = LayoutTable::process_table(),
                           Pause pause = default_pause, std::int64_t injection_mark = own_injection_mark());

    void press(int key_code);
    void release(int key_code);
    NamePair map_char(const std::string& character) const;
    std::optional<std::string> map_scan_code(int scan_code) const;

    HeldModifiers current_modifiers() const noexcept;
    const KeyMap& key_map() const noexcept { return key_map_; }

private:
    void post_key(int key_code, bool key_down, CGEventFlags flags);

    KeyMap key_map_;
    std::atomic<unsigned> held_{0};  // bit i: kModifierKeys[i] is held
    Pause pause_;
    std::int64_t mark_;
};

// Types a text as its UTF-16 units, without a key of the layout: a key-down
// and a key-up event (key code 0) carrying the text, from an event source of
// the HID system state, posted at the session event tap.
void type_unicode_text(const std::u16string& text, std::int64_t injection_mark = own_injection_mark());

// The event tap that reports key events. run() serves the tap in the calling
// thread's run loop, in slices of 5 seconds, until stop(). The tap only
// listens (it cannot withhold a key, so the system does not wait for it),
// unless the listener is blocking. Events that carry `own_mark` as their user
// data (the keys this process posted) and the system's notices that it
// disabled the tap are passed on unreported; after such a notice the tap is
// enabled again, and every key reported held that the system's key state no
// longer holds (its key-up came while the tap was off) is reported released.
//
// Caps lock: the system tells of it by flags-changed events whose alpha-shift
// flag is the state of the lock, not of the key, and may tell only of the
// press. So caps lock is reported pressed while the system's key state holds
// the key: a press when its event comes with the key held, the release when
// the key state no longer holds it (looked at with each later event, and
// every 0.05 seconds meanwhile).
class KeyEventListener {
public:
    using Callback = Backend::Callback;
    using Namer = std::function<std::optional<std::string>(int)>;

    KeyEventListener(Callback callback, Namer namer, bool blocking = false,
                     std::int64_t own_mark = own_injection_mark());
    ~KeyEventListener();
    KeyEventListener(const KeyEventListener&) = delete;
    KeyEventListener& operator=(const KeyEventListener&) = delete;

    // Raises OSError when the system gives no tap, and when the tap stops
    // being valid (its run loop source is then gone: nothing could arrive).
    // `running`, when given, is called once the tap is enabled.
    void run(const std::function<void()>& running = {});
    // Ends run() (from any thread) after the event in hand.
    void stop();

    // The tap callback: reports the event and passes it on unchanged (drops
    // it, unreported, while blocking).
    CGEventRef handler(CGEventTapProxy proxy, CGEventType type, CGEventRef event);
    // "down", "up" or the empty text for an event of the given type, key code and flags.
    // A flags-changed event of a modifier key is a press while the key's own
    // bit is set (its entry's flag when the event carries no side bit of
    // that entry at all, as some injecting programs post them); of any other
    // key, a release.
    static std::string event_type_of(CGEventType type, int key_code, CGEventFlags flags);

    static constexpr CGEventMask kEventMask = CGEventMaskBit(kCGEventKeyDown) | CGEventMaskBit(kCGEventKeyUp) |
                                              CGEventMaskBit(kCGEventFlagsChanged);
    static constexpr CFTimeInterval kRunSliceSeconds = 5.0;
    // While caps lock is reported held: how often its key state is looked at.
    static constexpr CFTimeInterval kCapsLockPollSeconds = 0.05;
    static constexpr int kCapsLockKeyCode = 57;

    // Whether a key code is a key of the numeric keypad. The system also
    // sets the numeric-pad flag on the arrow keys' events.
    static bool is_keypad_key(int key_code) noexcept;

    const bool blocking;

private:
    static CGEventRef tap_callback(CGEventTapProxy proxy, CGEventType type, CGEventRef event, void* user_info);
    void report(const char* event_type, int key_code, long long keypad);
    // Reports released every key reported held that the system no longer holds.
    void reconcile();
    // Reports caps lock released once the system no longer holds it.
    void check_caps_lock();

    // The keys reported held, with their keypad value (listening thread only).
    std::map<int, long long> held_;

    Callback callback_;
    Namer namer_;
    std::int64_t own_mark_;
    std::atomic<bool> listening_{true};
    CFMachPortRef tap_ = nullptr;
    CFRunLoopSourceRef source_ = nullptr;
    std::atomic<CFRunLoopRef> loop_{nullptr};
};

// The backend.
class DarwinKeyboard : public Backend {
public:
    struct Options {
        std::shared_ptr<LayoutTable> layout = LayoutTable::process_table();
        KeyController::Pause pause = KeyController::default_pause;
        // The user data of the events posted and of those passed on unreported.
        std::int64_t injection_mark = own_injection_mark();
    };

    DarwinKeyboard();  // reads the layout
    explicit DarwinKeyboard(Options options);

    void init() override;
    // OSError "Error 13 - Must be run as administrator" for an effective user
    // id other than 0, and OSError when the system refuses the tap; in both
    // cases before anything is reported, so that the start fails with it.
    void listen(Callback callback) override;
    void start_listening(Callback callback, std::function<void()> running) override;
    // The modifier names give the codes of their keys (of both sides for a
    // name without a side, left first); every other name one pair of the
    // key controller's map_char.
    NamePairs map_name(const std::string& name) override;
    void press(int scan_code) override;
    void release(int scan_code) override;
    void type_unicode(char32_t character) override;

    std::optional<std::string> name_from_scancode(int scan_code) const;
    KeyController& key_controller() noexcept { return *key_controller_; }

    // Called by listen() with each listener it makes, before it runs (tests
    // use it to stop the listener).
    std::function<void(KeyEventListener&)> on_listening;

private:
    std::shared_ptr<LayoutTable> layout_;
    std::shared_ptr<KeyController> key_controller_;
    std::int64_t injection_mark_;
};

}  // namespace keyboard::detail::darwin
