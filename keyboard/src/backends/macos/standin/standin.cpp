// The stand-in system interfaces: portable C++ that behaves as the macOS
// backend expects of the real ones, and keeps a record for tests.
#include "backends/macos/standin/standin.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "keyboard/deadline.hpp"

namespace keyboard::detail::darwin {

namespace standin {

// --- Objects ----------------------------------------------------------------

class Object {
public:
    virtual ~Object() = default;
    int references = 1;
    unsigned generation = 0;  // the reset() after which it was made
};

class String {
public:
    explicit String(const char* text_) : text(text_) {}
    const char* text;
};

class Allocator {};
class TapProxy {};
class Queue {};

class Data {
public:
    std::vector<UInt8> bytes;
};

class InputSource final : public Object {
public:
    std::optional<Data> layout;  // owned by the source: never released on its own
};

class EventSource final : public Object {
public:
    CGEventSourceStateID state = kCGEventSourceStateHIDSystemState;
};

// What an event holds; copied when the system hands a posted event on.
struct EventData {
    CGEventType type = kCGEventNull;
    int key_code = 0;
    bool key_down = false;  // as created
    CGEventFlags flags = 0;
    bool flags_set = false;
    std::int64_t user_data = 0;
    std::optional<CGEventSourceStateID> source_state;
    std::optional<std::u16string> unicode;
    UniCharCount unicode_length = 0;
};

class Event final : public Object {
public:
    EventData data;
};

class MachPort final : public Object {
public:
    CGEventTapCallBack callback = nullptr;
    void* user_info = nullptr;
    CGEventMask mask = 0;
    bool enabled = false;
    bool valid = true;
    std::shared_ptr<TapRecord> record;
};

class RunLoopSource final : public Object {
public:
    MachPort* port = nullptr;  // retained
};

// Run loops belong to their thread and are never released.
class RunLoop {
public:
    struct Entry {
        RunLoopSource* source;  // retained
        CFRunLoopMode mode;
    };
    std::vector<Entry> sources;
    bool running = false;
    bool stop_requested = false;  // a stop that comes between two runs ends the next one
};

namespace {

const String unicode_layout_key{"TISPropertyUnicodeKeyLayoutData"};
Queue the_main_queue;
// Set while the program starts, before main() runs: the main thread.
const std::thread::id main_thread = std::this_thread::get_id();
const String default_mode{"kCFRunLoopDefaultMode"};
TapProxy the_proxy;

struct SourceScript {
    bool exists = false;
    std::optional<ScriptedLayout> layout;
};

// An event on its way to the taps: one fed by a test (which waits for it)
// or one that was posted (which nobody waits for).
struct Pending {
    EventData data;
    Fed result = Fed::not_delivered;
    bool done = false;
};

struct State {
    std::mutex mutex;
    std::condition_variable changed;

    SourceScript current;
    SourceScript ascii_capable;
    UInt8 keyboard_type = 40;
    uid_t euid = 0;
    bool refuse_taps = false;
    bool refuse_events = false;
    std::array<bool, 128> keys_down{};  // the hardware's key state

    // Objects made before the last reset() stay alive for whoever still holds
    // them (a listener of an earlier test), but no longer count.
    unsigned generation = 0;
    std::unordered_map<const void*, std::unique_ptr<Object>> live;
    std::vector<Posted> posted;
    std::vector<std::shared_ptr<TapRecord>> taps;
    std::vector<RunCall> run_calls;
    std::vector<std::string> misuses;
    std::vector<Delivery> deliveries;
    int translations = 0;
    int keyboard_type_queries = 0;

    std::vector<std::unique_ptr<RunLoop>> loops;
    std::deque<std::shared_ptr<Pending>> pending;
    int delivering = 0;  // taken from `pending`, still with the taps
    // Work for the main thread, which it does while it runs its run loop.
    std::deque<std::pair<void*, dispatch_function_t>> main_queue;
};

// Never destroyed: threads of the library may still wait in a run loop when
// the process ends.
State& state() {
    static State* const the_state = new State;
    return *the_state;
}

using Lock = std::unique_lock<std::mutex>;

void misuse(State& s, std::string what) { s.misuses.push_back(std::move(what)); }

template <class T>
T* make(State& s) {
    auto owned = std::make_unique<T>();
    T* raw = owned.get();
    raw->generation = s.generation;
    s.live.emplace(static_cast<const void*>(raw), std::move(owned));
    return raw;
}

// The object behind a pointer when it is alive and of the expected kind.
template <class T>
T* alive(State& s, const void* pointer, const char* function) {
    const auto found = pointer ? s.live.find(pointer) : s.live.end();
    T* object = found == s.live.end() ? nullptr : dynamic_cast<T*>(found->second.get());
    if (!object) misuse(s, std::string(function) + ": not a live object of the right kind");
    return object;
}

void release_locked(State& s, const void* pointer, const char* function) {
    const auto found = pointer ? s.live.find(pointer) : s.live.end();
    if (found == s.live.end()) {
        misuse(s, std::string(function) + ": release of an object that is not alive or not owned");
        return;
    }
    if (--found->second->references > 0) return;
    std::unique_ptr<Object> owned = std::move(found->second);
    s.live.erase(found);
    if (auto* source = dynamic_cast<RunLoopSource*>(owned.get())) release_locked(s, source->port, "source end");
    if (auto* port = dynamic_cast<MachPort*>(owned.get())) port->record->alive = false;
}

// Layout data: a magic word, then for each key code 0-127 the unshifted and
// the shifted units, each as a count byte followed by the units (low byte first).
constexpr char kMagic[4] = {'S', 'K', 'L', '1'};

Data encode(const ScriptedLayout& layout) {
    Data data;
    data.bytes.assign(std::begin(kMagic), std::end(kMagic));
    const auto put = [&](const std::u16string& units) {
        const std::size_t count = std::min<std::size_t>(units.size(), 255);
        data.bytes.push_back(static_cast<UInt8>(count));
        for (std::size_t i = 0; i < count; ++i) {
            data.bytes.push_back(static_cast<UInt8>(units[i] & 0xFF));
            data.bytes.push_back(static_cast<UInt8>(units[i] >> 8));
        }
    };
    // Per key and column: the display text, whether it is dead, the terminator.
    const auto put_column = [&](const std::u16string& text, bool dead, const std::u16string& terminator) {
        put(text);
        data.bytes.push_back(dead ? 1 : 0);
        put(terminator.empty() ? text : terminator);
    };
    for (int code = 0; code < 128; ++code) {
        const auto key = layout.find(code);
        if (key == layout.end()) {
            put_column({}, false, {});
            put_column({}, false, {});
            continue;
        }
        put_column(key->second.unshifted, key->second.unshifted_dead, key->second.unshifted_terminator);
        put_column(key->second.shifted, key->second.shifted_dead, key->second.shifted_terminator);
    }
    return data;
}

TISInputSourceRef copy_source(State& s, const SourceScript& script) {
    if (!script.exists) return nullptr;
    InputSource* source = make<InputSource>(s);
    if (script.layout) source->layout = encode(*script.layout);
    return source;
}

// The live source whose layout data this is.
const Data* data_alive(State& s, CFDataRef data, const char* function) {
    for (const auto& [pointer, object] : s.live)
        if (auto* source = dynamic_cast<InputSource*>(object.get()))
            if (source->layout && &*source->layout == data) return data;
    misuse(s, std::string(function) + ": data of no live input source");
    return nullptr;
}

RunLoop& current_loop(State& s) {
    thread_local RunLoop* loop = nullptr;
    if (!loop) {
        s.loops.push_back(std::make_unique<RunLoop>());
        loop = s.loops.back().get();
    }
    return *loop;
}

bool is_notice(CGEventType type) {
    return type == kCGEventTapDisabledByTimeout || type == kCGEventTapDisabledByUserInput;
}

// Whether a tap gets an event of this type now: a notice that the system
// disabled a tap goes to the tap whatever its state; a key event to an
// enabled tap whose mask takes it.
bool takes(const MachPort& port, CGEventType type) {
    if (!port.valid) return false;
    if (is_notice(type)) return true;
    return port.enabled && type < 64 && (port.mask & (CGEventMask{1} << type)) != 0;
}

bool has_tap_for(const RunLoop& loop, CFRunLoopMode mode, CGEventType type) {
    return std::any_of(loop.sources.begin(), loop.sources.end(), [&](const RunLoop::Entry& entry) {
        return entry.mode == mode && takes(*entry.source->port, type);
    });
}

bool on_main_thread() { return std::this_thread::get_id() == main_thread; }

// The text input source services work only on the main thread (elsewhere
// current systems stop the process).
void require_main_thread(State& s, const char* function) {
    if (!on_main_thread()) misuse(s, std::string(function) + ": called off the main thread");
}

bool has_sources(const RunLoop& loop, CFRunLoopMode mode) {
    // The main thread's loop always serves the main queue.
    if (on_main_thread()) return true;
    return std::any_of(loop.sources.begin(), loop.sources.end(),
                       [&](const RunLoop::Entry& entry) { return entry.mode == mode; });
}

// Some run loop serves, or will serve, a tap that gets an event of this type.
bool session_has_tap_for(const State& s, CGEventType type) {
    return std::any_of(s.loops.begin(), s.loops.end(), [&](const std::unique_ptr<RunLoop>& loop) {
        return has_tap_for(*loop, kCFRunLoopDefaultMode, type);
    });
}

// The key codes of the modifier keys, whose key events the system hands on
// as flags-changed events.
bool is_modifier_key_code(int key_code) { return key_code >= 54 && key_code <= 63; }

void remove_source_everywhere(State& s, MachPort* port) {
    for (const std::unique_ptr<RunLoop>& loop : s.loops) {
        for (auto entry = loop->sources.begin(); entry != loop->sources.end();) {
            if (entry->source->port != port) {
                ++entry;
                continue;
            }
            RunLoopSource* source = entry->source;
            entry = loop->sources.erase(entry);
            release_locked(s, source, "source invalidation");
        }
    }
}

}  // namespace

// --- Control ----------------------------------------------------------------

void reset() {
    State& s = state();
    Lock lock(s.mutex);
    s.current = {};
    s.ascii_capable = {};
    s.keyboard_type = 40;
    s.euid = 0;
    s.refuse_taps = false;
    s.refuse_events = false;
    s.keys_down = {};
    ++s.generation;
    // Events still on their way go on to the system.
    for (const std::shared_ptr<Pending>& pending : s.pending) pending->done = true;
    s.pending.clear();
    s.changed.notify_all();
    s.posted.clear();
    s.taps.clear();
    s.run_calls.clear();
    s.misuses.clear();
    s.deliveries.clear();
    s.translations = 0;
    s.keyboard_type_queries = 0;
}

void set_current_source(std::optional<ScriptedLayout> layout) {
    State& s = state();
    Lock lock(s.mutex);
    s.current = SourceScript{true, std::move(layout)};
}

void remove_current_source() {
    State& s = state();
    Lock lock(s.mutex);
    s.current = {};
}

void set_ascii_capable_source(std::optional<ScriptedLayout> layout) {
    State& s = state();
    Lock lock(s.mutex);
    s.ascii_capable = SourceScript{true, std::move(layout)};
}

void remove_ascii_capable_source() {
    State& s = state();
    Lock lock(s.mutex);
    s.ascii_capable = {};
}

void set_keyboard_type(UInt8 type) {
    State& s = state();
    Lock lock(s.mutex);
    s.keyboard_type = type;
}

void set_effective_user_id(uid_t uid) {
    State& s = state();
    Lock lock(s.mutex);
    s.euid = uid;
}

void refuse_taps(bool refuse) {
    State& s = state();
    Lock lock(s.mutex);
    s.refuse_taps = refuse;
}

void set_key_state(int key_code, bool down) {
    State& s = state();
    Lock lock(s.mutex);
    if (key_code >= 0 && key_code < static_cast<int>(s.keys_down.size()))
        s.keys_down[static_cast<std::size_t>(key_code)] = down;
}

void disable_taps() {
    State& s = state();
    Lock lock(s.mutex);
    for (const auto& [pointer, object] : s.live) {
        if (auto* port = dynamic_cast<MachPort*>(object.get())) {
            port->enabled = false;
            port->record->enabled = false;
        }
    }
    s.changed.notify_all();
}

void refuse_events(bool refuse) {
    State& s = state();
    Lock lock(s.mutex);
    s.refuse_events = refuse;
}

std::vector<Posted> posted() {
    State& s = state();
    Lock lock(s.mutex);
    return s.posted;
}

void clear_posted() {
    State& s = state();
    Lock lock(s.mutex);
    s.posted.clear();
}

std::vector<TapRecord> taps() {
    State& s = state();
    Lock lock(s.mutex);
    std::vector<TapRecord> records;
    for (const auto& record : s.taps) records.push_back(*record);
    return records;
}

std::vector<RunCall> run_calls() {
    State& s = state();
    Lock lock(s.mutex);
    return s.run_calls;
}

int translations() {
    State& s = state();
    Lock lock(s.mutex);
    return s.translations;
}

int keyboard_type_queries() {
    State& s = state();
    Lock lock(s.mutex);
    return s.keyboard_type_queries;
}

int live_objects() {
    State& s = state();
    Lock lock(s.mutex);
    return static_cast<int>(std::count_if(s.live.begin(), s.live.end(),
                                          [&](const auto& entry) { return entry.second->generation == s.generation; }));
}

std::vector<std::string> misuses() {
    State& s = state();
    Lock lock(s.mutex);
    return s.misuses;
}

std::vector<Delivery> deliveries() {
    State& s = state();
    Lock lock(s.mutex);
    return s.deliveries;
}

bool wait_until_listening(std::chrono::milliseconds timeout) {
    State& s = state();
    Lock lock(s.mutex);
    return s.changed.wait_for(lock, timeout, [&] {
        return std::any_of(s.loops.begin(), s.loops.end(), [](const std::unique_ptr<RunLoop>& loop) {
            return loop->running && has_tap_for(*loop, kCFRunLoopDefaultMode, kCGEventKeyDown);
        });
    });
}

bool wait_until_delivered(std::chrono::milliseconds timeout) {
    State& s = state();
    Lock lock(s.mutex);
    return s.changed.wait_for(lock, timeout, [&] { return s.pending.empty() && s.delivering == 0; });
}

Fed feed(CGEventType type, int key_code, CGEventFlags flags, std::int64_t user_data) {
    State& s = state();
    Lock lock(s.mutex);
    // The hardware's state changes whatever the taps see.
    if ((type == kCGEventKeyDown || type == kCGEventKeyUp) && key_code >= 0 &&
        key_code < static_cast<int>(s.keys_down.size()))
        s.keys_down[static_cast<std::size_t>(key_code)] = type == kCGEventKeyDown;
    // An event that no tap gets goes straight on to the system.
    if (!session_has_tap_for(s, type)) return Fed::not_delivered;
    auto pending = std::make_shared<Pending>();
    pending->data.type = type;
    pending->data.key_code = key_code;
    pending->data.key_down = type == kCGEventKeyDown;
    pending->data.flags = flags;
    pending->data.user_data = user_data;
    s.pending.push_back(pending);
    s.changed.notify_all();
    if (!s.changed.wait_for(lock, std::chrono::seconds(60), [&] { return pending->done; }))
        s.pending.erase(std::remove(s.pending.begin(), s.pending.end(), pending), s.pending.end());
    return pending->result;
}

void invalidate_taps() {
    State& s = state();
    Lock lock(s.mutex);
    for (const auto& [pointer, object] : s.live) {
        if (auto* port = dynamic_cast<MachPort*>(object.get()); port && port->valid) {
            port->valid = false;
            remove_source_everywhere(s, port);
        }
    }
    s.changed.notify_all();
}

}  // namespace standin

// --- The interfaces -----------------------------------------------------------

using namespace standin;

const CFAllocatorRef kCFAllocatorDefault = nullptr;
const CFRunLoopMode kCFRunLoopDefaultMode = &default_mode;
const CFStringRef kTISPropertyUnicodeKeyLayoutData = &unicode_layout_key;

void CFRelease(CFTypeRef object) {
    State& s = state();
    Lock lock(s.mutex);
    release_locked(s, object, "CFRelease");
}

CFIndex CFDataGetLength(CFDataRef data) {
    State& s = state();
    Lock lock(s.mutex);
    if (!data_alive(s, data, "CFDataGetLength")) return 0;
    return static_cast<CFIndex>(data->bytes.size());
}

void CFDataGetBytes(CFDataRef data, CFRange range, UInt8* buffer) {
    State& s = state();
    Lock lock(s.mutex);
    if (!data_alive(s, data, "CFDataGetBytes")) return;
    const auto size = static_cast<CFIndex>(data->bytes.size());
    if (range.location < 0 || range.length < 0 || range.location + range.length > size) {
        misuse(s, "CFDataGetBytes: range outside the data");
        return;
    }
    if (range.length > 0)
        std::memcpy(buffer, data->bytes.data() + range.location, static_cast<std::size_t>(range.length));
}

CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef, CFMachPortRef port, CFIndex) {
    State& s = state();
    Lock lock(s.mutex);
    if (!alive<MachPort>(s, port, "CFMachPortCreateRunLoopSource")) return nullptr;
    RunLoopSource* source = make<RunLoopSource>(s);
    ++port->references;
    source->port = port;
    return source;
}

void CFMachPortInvalidate(CFMachPortRef port) {
    State& s = state();
    Lock lock(s.mutex);
    if (!alive<MachPort>(s, port, "CFMachPortInvalidate") || !port->valid) return;
    // Its run loop source is invalidated with it and leaves every run loop.
    port->valid = false;
    remove_source_everywhere(s, port);
    s.changed.notify_all();
}

Boolean CFMachPortIsValid(CFMachPortRef port) {
    State& s = state();
    Lock lock(s.mutex);
    return alive<MachPort>(s, port, "CFMachPortIsValid") && port->valid;
}

CFRunLoopRef CFRunLoopGetCurrent() {
    State& s = state();
    Lock lock(s.mutex);
    return &current_loop(s);
}

void CFRunLoopAddSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFRunLoopMode mode) {
    State& s = state();
    Lock lock(s.mutex);
    if (!loop || !alive<RunLoopSource>(s, source, "CFRunLoopAddSource")) return;
    ++source->references;
    loop->sources.push_back({source, mode});
    s.changed.notify_all();
}

void CFRunLoopRemoveSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFRunLoopMode mode) {
    State& s = state();
    Lock lock(s.mutex);
    if (!loop) return;
    const auto entry = std::find_if(loop->sources.begin(), loop->sources.end(), [&](const RunLoop::Entry& e) {
        return e.source == source && e.mode == mode;
    });
    if (entry == loop->sources.end()) return;
    loop->sources.erase(entry);
    release_locked(s, source, "CFRunLoopRemoveSource");
    s.changed.notify_all();
}

SInt32 CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds, Boolean return_after_source_handled) {
    State& s = state();
    Lock lock(s.mutex);
    RunLoop& loop = current_loop(s);
    s.run_calls.push_back({mode == kCFRunLoopDefaultMode, seconds, return_after_source_handled != 0});
    // A mode without sources has nothing to wait for.
    if (!has_sources(loop, mode)) return kCFRunLoopRunFinished;
    // As on the real system, a length beyond what the clock counts runs for ever.
    const Deadline deadline = deadline_after(seconds);
    loop.running = true;
    s.changed.notify_all();
    const auto finish = [&](SInt32 result) {
        loop.running = false;
        s.changed.notify_all();
        return result;
    };
    for (;;) {
        const bool main_work = on_main_thread();
        const bool woken = wait_until(s.changed, lock, deadline, [&] {
            return loop.stop_requested || !has_sources(loop, mode) || (main_work && !s.main_queue.empty()) ||
                   (!s.pending.empty() && has_tap_for(loop, mode, s.pending.front()->data.type));
        });
        if (loop.stop_requested) {
            loop.stop_requested = false;
            return finish(kCFRunLoopRunStopped);
        }
        if (!has_sources(loop, mode)) return finish(kCFRunLoopRunFinished);
        if (!woken) return finish(kCFRunLoopRunTimedOut);
        if (main_work && !s.main_queue.empty()) {
            const auto [context, work] = s.main_queue.front();
            s.main_queue.pop_front();
            lock.unlock();
            work(context);
            lock.lock();
            if (return_after_source_handled) return finish(kCFRunLoopRunHandledSource);
            continue;
        }

        const std::shared_ptr<Pending> pending = s.pending.front();
        s.pending.pop_front();
        ++s.delivering;
        const CGEventType type = pending->data.type;
        std::vector<MachPort*> taps;
        for (const RunLoop::Entry& entry : loop.sources) {
            MachPort* port = entry.source->port;
            if (entry.mode != mode || !takes(*port, type)) continue;
            if (is_notice(type)) {
                // The system disables the tap, then tells it so.
                port->enabled = false;
                port->record->enabled = false;
            }
            ++port->references;  // kept while its callback runs
            taps.push_back(port);
        }
        Event* const event = make<Event>(s);
        event->data = pending->data;
        CGEventRef passed = event;
        lock.unlock();
        for (MachPort* port : taps) {
            if (!passed) break;
            CGEventRef returned = port->callback(&the_proxy, type, passed, port->user_info);
            // A tap that only listens cannot drop or replace the event.
            if (port->record->options != kCGEventTapOptionListenOnly) passed = returned;
        }
        lock.lock();
        for (MachPort* port : taps) release_locked(s, port, "run loop");
        pending->result = passed == event ? Fed::passed : passed ? Fed::replaced : Fed::dropped;
        release_locked(s, event, "run loop");
        s.deliveries.push_back({pending->data.type, pending->data.key_code, pending->data.flags,
                                pending->data.user_data, pending->result});
        pending->done = true;
        --s.delivering;
        s.changed.notify_all();
        if (return_after_source_handled) return finish(kCFRunLoopRunHandledSource);
    }
}

void CFRunLoopStop(CFRunLoopRef loop) {
    State& s = state();
    Lock lock(s.mutex);
    if (!loop) return;
    loop->stop_requested = true;
    s.changed.notify_all();
}

TISInputSourceRef TISCopyCurrentKeyboardInputSource() {
    State& s = state();
    Lock lock(s.mutex);
    require_main_thread(s, "TISCopyCurrentKeyboardInputSource");
    return copy_source(s, s.current);
}

TISInputSourceRef TISCopyCurrentASCIICapableKeyboardLayoutInputSource() {
    State& s = state();
    Lock lock(s.mutex);
    require_main_thread(s, "TISCopyCurrentASCIICapableKeyboardLayoutInputSource");
    return copy_source(s, s.ascii_capable);
}

void* TISGetInputSourceProperty(TISInputSourceRef source, CFStringRef property) {
    State& s = state();
    Lock lock(s.mutex);
    require_main_thread(s, "TISGetInputSourceProperty");
    if (!alive<InputSource>(s, source, "TISGetInputSourceProperty")) return nullptr;
    if (property != kTISPropertyUnicodeKeyLayoutData) {
        misuse(s, "TISGetInputSourceProperty: unexpected property");
        return nullptr;
    }
    return source->layout ? static_cast<void*>(&*source->layout) : nullptr;
}

UInt8 LMGetKbdType() {
    State& s = state();
    Lock lock(s.mutex);
    ++s.keyboard_type_queries;
    return s.keyboard_type;
}

OSStatus UCKeyTranslate(const UCKeyboardLayout* layout, UInt16 virtual_key_code, UInt16 key_action,
                        UInt32 modifier_key_state, UInt32 keyboard_type, OptionBits options,
                        UInt32* dead_key_state, UniCharCount max_length, UniCharCount* actual_length,
                        UniChar unicode_string[]) {
    constexpr OSStatus kParamErr = -50;
    State& s = state();
    Lock lock(s.mutex);
    ++s.translations;
    const auto* bytes = reinterpret_cast<const UInt8*>(layout);
    const auto fail = [&](const char* what) {
        misuse(s, std::string("UCKeyTranslate: ") + what);
        return kParamErr;
    };
    if (!bytes || std::memcmp(bytes, kMagic, sizeof kMagic) != 0) return fail("not key layout data");
    // The display action with dead keys suppressed, as the layout is read;
    // or a key going down with dead keys on, as typing goes.
    constexpr OptionBits no_dead_keys = OptionBits{1} << kUCKeyTranslateNoDeadKeysBit;
    if (key_action != kUCKeyActionDisplay && key_action != kUCKeyActionDown) return fail("unexpected key action");
    if (key_action == kUCKeyActionDisplay && options != no_dead_keys) return fail("unexpected options");
    if (options != no_dead_keys && options != 0) return fail("unexpected options");
    if (keyboard_type != s.keyboard_type) return fail("keyboard type other than the current one");
    if (!dead_key_state) return fail("no dead-key state");
    if (key_action == kUCKeyActionDisplay && *dead_key_state != 0) return fail("dead-key state not 0");
    if (!actual_length || !unicode_string) return fail("no output");
    if (virtual_key_code >= 128) return fail("key code outside the layout");
    int slot;
    if (modifier_key_state == 0) slot = 0;
    else if (modifier_key_state == (shiftKey >> 8)) slot = 1;
    else return fail("unexpected modifier state");

    // A column: the display text, the dead flag, the terminator.
    struct Column {
        std::u16string text;
        bool dead = false;
        std::u16string terminator;
    };
    const auto column_of = [&](int code, int column) {
        const UInt8* at = bytes + sizeof kMagic;
        const auto skip_text = [&] { at += 1 + 2 * at[0]; };
        for (int skip = 0; skip < code * 2 + column; ++skip) {
            skip_text();
            ++at;
            skip_text();
        }
        const auto read_text = [&] {
            std::u16string text;
            for (UInt8 i = 0; i < at[0]; ++i) text += static_cast<char16_t>(at[1 + 2 * i] | (at[2 + 2 * i] << 8));
            skip_text();
            return text;
        };
        Column c;
        c.text = read_text();
        c.dead = *at++ != 0;
        c.terminator = read_text();
        return c;
    };
    const Column key = column_of(virtual_key_code, slot);
    std::u16string out;
    if (key_action == kUCKeyActionDown && options == 0 && *dead_key_state != 0) {
        // The key after a dead key: space gives the terminator alone.
        const UInt32 dead = *dead_key_state - 1;
        const Column pending = column_of(static_cast<int>(dead / 2), static_cast<int>(dead % 2));
        *dead_key_state = 0;
        out = pending.terminator;
        if (!(virtual_key_code == 49 && slot == 0)) out += key.text;
    } else if (key_action == kUCKeyActionDown && options == 0 && key.dead) {
        *dead_key_state = static_cast<UInt32>(virtual_key_code * 2 + slot) + 1;
    } else {
        out = key.text;
    }
    const UniCharCount count = std::min<UniCharCount>(out.size(), max_length);
    for (UniCharCount i = 0; i < count; ++i) unicode_string[i] = static_cast<UniChar>(out[i]);
    *actual_length = count;
    return 0;
}

CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef source, CGKeyCode virtual_key, bool key_down) {
    State& s = state();
    Lock lock(s.mutex);
    if (s.refuse_events) return nullptr;
    std::optional<CGEventSourceStateID> state_id;
    if (source) {
        if (!alive<EventSource>(s, source, "CGEventCreateKeyboardEvent")) return nullptr;
        state_id = source->state;
    }
    Event* event = make<Event>(s);
    // A modifier key's event is a flags-changed event.
    event->data.type = is_modifier_key_code(virtual_key) ? kCGEventFlagsChanged
                       : key_down                       ? kCGEventKeyDown
                                                        : kCGEventKeyUp;
    event->data.key_code = virtual_key;
    event->data.key_down = key_down;
    event->data.source_state = state_id;
    return event;
}

CGEventSourceRef CGEventSourceCreate(CGEventSourceStateID state_id) {
    State& s = state();
    Lock lock(s.mutex);
    if (s.refuse_events) return nullptr;
    EventSource* source = make<EventSource>(s);
    source->state = state_id;
    return source;
}

void CGEventSetFlags(CGEventRef event, CGEventFlags flags) {
    State& s = state();
    Lock lock(s.mutex);
    if (!alive<Event>(s, event, "CGEventSetFlags")) return;
    event->data.flags = flags;
    event->data.flags_set = true;
}

CGEventFlags CGEventGetFlags(CGEventRef event) {
    State& s = state();
    Lock lock(s.mutex);
    return alive<Event>(s, event, "CGEventGetFlags") ? event->data.flags : 0;
}

std::int64_t CGEventGetIntegerValueField(CGEventRef event, CGEventField field) {
    State& s = state();
    Lock lock(s.mutex);
    if (!alive<Event>(s, event, "CGEventGetIntegerValueField")) return 0;
    if (field == kCGKeyboardEventKeycode) return event->data.key_code;
    if (field == kCGEventSourceUserData) return event->data.user_data;
    misuse(s, "CGEventGetIntegerValueField: unexpected field");
    return 0;
}

void CGEventSetIntegerValueField(CGEventRef event, CGEventField field, std::int64_t value) {
    State& s = state();
    Lock lock(s.mutex);
    if (!alive<Event>(s, event, "CGEventSetIntegerValueField")) return;
    if (field == kCGKeyboardEventKeycode) event->data.key_code = static_cast<int>(value);
    else if (field == kCGEventSourceUserData) event->data.user_data = value;
    else misuse(s, "CGEventSetIntegerValueField: unexpected field");
}

void CGEventKeyboardSetUnicodeString(CGEventRef event, UniCharCount length, const UniChar unicode_string[]) {
    State& s = state();
    Lock lock(s.mutex);
    if (!alive<Event>(s, event, "CGEventKeyboardSetUnicodeString")) return;
    event->data.unicode = std::u16string(reinterpret_cast<const char16_t*>(unicode_string), length);
    event->data.unicode_length = length;
}

void CGEventPost(CGEventTapLocation location, CGEventRef event) {
    State& s = state();
    Lock lock(s.mutex);
    if (!alive<Event>(s, event, "CGEventPost")) return;
    const EventData& data = event->data;
    Posted record;
    record.kind = Posted::Kind::keyboard;
    record.location = location;
    record.type = data.type;
    record.key_code = data.key_code;
    record.key_down = data.key_down;
    record.flags = data.flags;
    record.flags_set = data.flags_set;
    record.user_data = data.user_data;
    record.source_state = data.source_state;
    record.unicode = data.unicode;
    record.unicode_length = data.unicode_length;
    s.posted.push_back(std::move(record));
    // Posted at the HID or the session location, the event goes on to the
    // session's taps as the user's keys do; the caller's event stays its own.
    if ((location == kCGHIDEventTap || location == kCGSessionEventTap) && session_has_tap_for(s, data.type)) {
        auto pending = std::make_shared<Pending>();
        pending->data = data;
        s.pending.push_back(std::move(pending));
        s.changed.notify_all();
    }
}

CFMachPortRef CGEventTapCreate(CGEventTapLocation location, CGEventTapPlacement placement,
                               CGEventTapOptions options, CGEventMask events_of_interest,
                               CGEventTapCallBack callback, void* user_info) {
    State& s = state();
    Lock lock(s.mutex);
    if (s.refuse_taps) return nullptr;
    if (!callback) {
        misuse(s, "CGEventTapCreate: no callback");
        return nullptr;
    }
    MachPort* port = make<MachPort>(s);
    port->callback = callback;
    port->user_info = user_info;
    port->mask = events_of_interest;
    port->record = std::make_shared<TapRecord>(
        TapRecord{location, placement, options, events_of_interest, user_info != nullptr});
    s.taps.push_back(port->record);
    return port;
}

void CGEventTapEnable(CFMachPortRef tap, bool enable) {
    State& s = state();
    Lock lock(s.mutex);
    if (!alive<MachPort>(s, tap, "CGEventTapEnable")) return;
    tap->enabled = enable;
    tap->record->enabled = enable;
    s.changed.notify_all();
}

bool CGEventSourceKeyState(CGEventSourceStateID state_id, CGKeyCode key) {
    State& s = state();
    Lock lock(s.mutex);
    if (state_id != kCGEventSourceStateHIDSystemState && state_id != kCGEventSourceStateCombinedSessionState) {
        misuse(s, "CGEventSourceKeyState: not a state table of the system");
        return false;
    }
    return key < s.keys_down.size() && s.keys_down[key];
}

uid_t geteuid() {
    State& s = state();
    Lock lock(s.mutex);
    return s.euid;
}

pid_t getpid() { return 4242; }

dispatch_queue_t dispatch_get_main_queue() { return &the_main_queue; }

void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
    State& s = state();
    Lock lock(s.mutex);
    if (queue != &the_main_queue || !work) {
        misuse(s, "dispatch_async_f: not the main queue, or no work");
        return;
    }
    s.main_queue.emplace_back(context, work);
    s.changed.notify_all();
}

int pthread_main_np() { return on_main_thread() ? 1 : 0; }

void post_system_defined_event(const SystemDefinedEvent& event) {
    State& s = state();
    Lock lock(s.mutex);
    Posted record;
    record.kind = Posted::Kind::system_defined;
    record.location = kCGHIDEventTap;
    record.system = event;
    s.posted.push_back(std::move(record));
}

}  // namespace keyboard::detail::darwin
