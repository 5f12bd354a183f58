// The macOS keyboard backend: key names from the current keyboard layout,
// key, media-key and Unicode injection through Quartz events, and an event
// tap that reports every key event. Internal: the library reaches it through
// make_darwin_backend(); tests use the pieces directly.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "darwin/platform.hpp"
#include "darwin/tables.hpp"
#include "keyboard/backend.hpp"

namespace keyboard::detail::darwin {

// What the layout gives one key without modifiers and with shift: up to four
// UTF-16 units, each kept as a character of its own (a surrogate pair stays
// two characters; a lone surrogate is written as its three-byte sequence).
struct LayoutTexts {
    std::string unshifted;
    std::string shifted;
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
    // is `text` (unshifted tried first for each key), with whether shift is needed.
    std::optional<std::pair<int, bool>> find(std::string_view text) const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::vector<LayoutTexts> texts_;
};

// Reads the texts of key codes 0-127 from the current keyboard input source,
// or from the ASCII-capable layout source when the current one has no
// Unicode key layout. Raises OSError when neither has one.
std::vector<LayoutTexts> read_current_layout();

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

// The five entries of the record of held modifiers.
struct HeldModifiers {
    bool shift = false, caps = false, alt = false, ctrl = false, cmd = false;
    friend bool operator==(const HeldModifiers&, const HeldModifiers&) = default;
};

// The flag word of an injected key for a set of held-modifier bits.
CGEventFlags event_flags(unsigned held_bits) noexcept;

// The system-defined event of a media scan code (128 and above).
SystemDefinedEvent media_key_event(int scan_code, bool key_down) noexcept;

// Injects key events and answers name questions for the backend.
//
// Threads: press and release may run on any thread at once. The record of
// held modifiers is one atomic word; a press takes the flags from the word as
// it was before its own change and a release from the word after its change,
// each in the same atomic step as the change.
class KeyController {
public:
    using Pause = std::function<void()>;
    // Waits 0.01 seconds: the pause after each injected keyboard key.
    static void default_pause();

    explicit KeyController(std::shared_ptr<LayoutTable> table = LayoutTable::process_table(),
                           Pause pause = default_pause);

    void press(int key_code);
    void release(int key_code);
    NamePair map_char(const std::string& character) const;
    std::optional<std::string> map_scan_code(int scan_code) const;

    HeldModifiers current_modifiers() const noexcept;
    const KeyMap& key_map() const noexcept { return key_map_; }

private:
    void post_key(int key_code, bool key_down, CGEventFlags flags);

    KeyMap key_map_;
    std::atomic<unsigned> held_{0};  // one bit per HeldModifier
    Pause pause_;
};

// Types a text as its UTF-16 units, without a key of the layout: a key-down
// and a key-up event (key code 0) carrying the text, from an event source of
// the HID system state, posted at the session event tap.
void type_unicode_text(const std::u16string& text);

// The event tap that reports key events. run() serves the tap in the calling
// thread's run loop, in slices of 5 seconds, until stop().
class KeyEventListener {
public:
    using Callback = Backend::Callback;
    using Namer = std::function<std::optional<std::string>(int)>;

    KeyEventListener(Callback callback, Namer namer, bool blocking = false);
    ~KeyEventListener();
    KeyEventListener(const KeyEventListener&) = delete;
    KeyEventListener& operator=(const KeyEventListener&) = delete;

    // Raises OSError when the system gives no tap.
    void run();
    // Ends run() (from any thread) after the event in hand.
    void stop();

    // The tap callback: reports the event and passes it on unchanged (drops
    // it, unreported, while blocking).
    CGEventRef handler(CGEventTapProxy proxy, CGEventType type, CGEventRef event);
    // "down", "up" or the empty text for an event of the given type, key name and flags.
    static std::string event_type_of(CGEventType type, const std::optional<std::string>& key_name,
                                     CGEventFlags flags);

    static constexpr CGEventMask kEventMask = CGEventMaskBit(kCGEventKeyDown) | CGEventMaskBit(kCGEventKeyUp) |
                                              CGEventMaskBit(kCGEventFlagsChanged);
    static constexpr CFTimeInterval kRunSliceSeconds = 5.0;

    const bool blocking;

private:
    static CGEventRef tap_callback(CGEventTapProxy proxy, CGEventType type, CGEventRef event, void* user_info);

    Callback callback_;
    Namer namer_;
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
    };

    DarwinKeyboard();  // reads the layout
    explicit DarwinKeyboard(Options options);

    void init() override;
    void listen(Callback callback) override;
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
};

}  // namespace keyboard::detail::darwin
