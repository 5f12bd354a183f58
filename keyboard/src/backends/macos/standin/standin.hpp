// Control of the stand-in system interfaces that the macOS backend is built
// against on other systems (see backends/macos/platform.hpp): tests script the
// keyboard input sources and their layouts, the effective user id and refusals,
// read back every posted event and every call that broke the interfaces'
// rules, and feed key events to the event taps that a run loop serves.
#pragma once

#if defined(__APPLE__) && !defined(KEYBOARD_DARWIN_STANDIN)
#error "On Apple systems the stand-in system interfaces need KEYBOARD_DARWIN_STANDIN."
#endif

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backends/macos/platform.hpp"

namespace keyboard::detail::darwin::standin {

// What a layout gives one key: UTF-16 units without modifiers and with shift.
// A dead key (of either column) types nothing when it goes down with dead
// keys on: it enters a dead-key state, and the next key down types the
// terminator (its display text unless given) when it is the space key, and
// the terminator followed by its own text for any other key. With dead keys
// suppressed (kUCKeyTranslateNoDeadKeysBit) and for the display action it
// gives its display text like any other key.
struct ScriptedKey {
    std::u16string unshifted;
    std::u16string shifted;
    bool unshifted_dead = false;
    bool shifted_dead = false;
    std::u16string unshifted_terminator{};
    std::u16string shifted_terminator{};
};
// Key codes without an entry give nothing.
using ScriptedLayout = std::map<int, ScriptedKey>;

// One event handed to CGEventPost (keyboard events) or posted through
// post_system_defined_event (system-defined events).
struct Posted {
    enum class Kind { keyboard, system_defined };
    Kind kind = Kind::keyboard;
    CGEventTapLocation location = kCGHIDEventTap;
    // keyboard events
    CGEventType type = kCGEventNull;  // flags-changed for a modifier key
    int key_code = 0;
    bool key_down = false;            // as created
    std::int64_t user_data = 0;       // kCGEventSourceUserData
    CGEventFlags flags = 0;
    bool flags_set = false;                              // CGEventSetFlags was called
    std::optional<CGEventSourceStateID> source_state;    // of the event source it was made from
    std::optional<std::u16string> unicode;               // the units given to CGEventKeyboardSetUnicodeString
    UniCharCount unicode_length = 0;                     // the length given with them
    // system-defined events
    SystemDefinedEvent system;
};

// An event tap as created, with what became of it.
struct TapRecord {
    CGEventTapLocation location;
    CGEventTapPlacement placement;
    CGEventTapOptions options;
    CGEventMask mask;
    bool has_user_info;
    bool enabled = false;
    bool alive = true;  // not yet released
};

struct RunCall {
    bool default_mode;
    CFTimeInterval seconds;
    bool return_after_source_handled;
};

// What became of a fed event.
enum class Fed { passed, dropped, replaced, not_delivered };

// An event that the taps of a run loop were given (fed by a test or posted
// by a program), with what they made of it.
struct Delivery {
    CGEventType type;
    int key_code;
    CGEventFlags flags;
    std::int64_t user_data;
    Fed result;
};

// A fresh system: no input source, effective user id 0, keyboard type 40,
// nothing refused, posted or created. Objects still alive (and run loops
// still running) are left to whoever holds them but no longer counted.
void reset();

// The current keyboard input source: with Unicode key layout data made from
// `layout`, or (nullopt) a source without such data.
void set_current_source(std::optional<ScriptedLayout> layout);
// No current keyboard input source at all.
void remove_current_source();
// The current ASCII-capable keyboard layout source, as above.
void set_ascii_capable_source(std::optional<ScriptedLayout> layout);
void remove_ascii_capable_source();
void set_keyboard_type(UInt8 type);
void set_effective_user_id(uid_t uid);
// When set, CGEventTapCreate gives no tap.
void refuse_taps(bool refuse);
// The keys the hardware holds (CGEventSourceKeyState of the HID system state
// and of the combined session state). A fed key-down or key-up of a key code
// below 128 presses or releases its key, whether or not a tap gets the event;
// the keys of flags-changed events (modifiers, whose events do not say which
// way the key went) are set here.
void set_key_state(int key_code, bool down);
// The system disables every tap, as when a callback took too long; the notice
// that tells the taps so comes when a test feeds it. Events fed meanwhile
// reach no tap.
void disable_taps();
// When set, CGEventCreateKeyboardEvent and CGEventSourceCreate give nothing.
void refuse_events(bool refuse);

std::vector<Posted> posted();
void clear_posted();
std::vector<TapRecord> taps();
std::vector<RunCall> run_calls();
// Calls of UCKeyTranslate and of LMGetKbdType since the last reset.
int translations();
int keyboard_type_queries();
// Objects made by a Create or Copy function and not yet released.
int live_objects();
// Every call that broke a rule of the interfaces: a wrong argument, an
// object used or released after its end, a release of what the caller does not own.
std::vector<std::string> misuses();
// The events handed to taps since the last reset, in order.
std::vector<Delivery> deliveries();

// Waits until a run loop is inside CFRunLoopRunInMode with an enabled tap.
bool wait_until_listening(std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Hands a key event of the session to the enabled taps of a running loop
// whose mask takes its type, and waits until they have returned. What a tap
// that only listens (kCGEventTapOptionListenOnly) returns does not count: the
// event goes on as it was. A notice
// that the tap was disabled (kCGEventTapDisabledByTimeout or ...ByUserInput)
// disables every tap first, then reaches it. An event that no tap takes
// goes on at once (not_delivered). Events posted through CGEventPost at the
// HID or the session location travel the same way, after those fed or
// posted before them; nobody waits for them.
Fed feed(CGEventType type, int key_code, CGEventFlags flags = 0, std::int64_t user_data = 0);
// Waits until every fed or posted event has been through the taps.
bool wait_until_delivered(std::chrono::milliseconds timeout = std::chrono::seconds(20));
// The system invalidates every event tap (as when its connection ends): the
// taps' run loop sources leave their run loops.
void invalidate_taps();

}  // namespace keyboard::detail::darwin::standin
