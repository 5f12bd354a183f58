#include "backends/macos/backend.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <thread>

#include "core/generic.hpp"
#include "keyboard/canonical_names.hpp"
#include "keyboard/errors.hpp"
#include "core/utf8.hpp"

namespace keyboard::detail::darwin {

namespace {

constexpr UniCharCount kMaxUnits = 4;

// The units in UTF-8 form, each as a character of its own (a surrogate unit
// takes the three-byte form of its value).
std::string text_of(const std::array<UniChar, kMaxUnits>& units, UniCharCount count) {
    std::string text;
    for (UniCharCount i = 0; i < std::min(count, kMaxUnits); ++i) utf8::append(text, units[i]);
    return text;
}

// The layout data of an input source, or null.
CFDataRef layout_data_of(TISInputSourceRef source) {
    if (!source) return nullptr;
    return static_cast<CFDataRef>(TISGetInputSourceProperty(source, kTISPropertyUnicodeKeyLayoutData));
}

// Lower case for the comparison with the fixed names. Those hold only ASCII
// letters, digits, blanks and U+0192, so folding A-Z, U+0191 and the Kelvin
// sign decides every match exactly as a full lower-case mapping would: any
// other character either stays itself or lower-cases to something that no
// fixed name holds.
std::string lower_for_fixed_names(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if (text.compare(i, 2, "\xC6\x91") == 0) {  // U+0191 -> U+0192
            out += "\xC6\x92";
            ++i;
        } else if (text.compare(i, 3, "\xE2\x84\xAA") == 0) {  // U+212A KELVIN SIGN -> k
            out += 'k';
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The index of a modifier key in kModifierKeys.
std::optional<std::size_t> modifier_index(int key_code) noexcept {
    for (std::size_t i = 0; i < kModifierKeys.size(); ++i)
        if (kModifierKeys[i].key_code == key_code) return i;
    return std::nullopt;
}

bool is_tap_disabled_notice(CGEventType type) noexcept {
    return type == kCGEventTapDisabledByTimeout || type == kCGEventTapDisabledByUserInput;
}

void append_utf16(std::u16string& out, char32_t cp) {
    if (cp > 0x10FFFF) cp = 0xFFFD;
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (cp >> 10));
        out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
        out += static_cast<char16_t>(cp);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Layout table and key map

std::shared_ptr<LayoutTable> LayoutTable::process_table() {
    // Never destroyed: the listening thread reads it until the process has ended.
    static const std::shared_ptr<LayoutTable>& table =
        *new std::shared_ptr<LayoutTable>(std::make_shared<LayoutTable>());
    return table;
}

void LayoutTable::replace(std::vector<LayoutTexts> texts) {
    texts.resize(kLayoutKeyCount);
    std::lock_guard lock(mutex_);
    texts_ = std::move(texts);
}

std::optional<LayoutTexts> LayoutTable::texts_of(int key_code) const {
    std::lock_guard lock(mutex_);
    if (key_code < 0 || static_cast<std::size_t>(key_code) >= texts_.size()) return std::nullopt;
    return texts_[static_cast<std::size_t>(key_code)];
}

std::optional<LayoutTable::Found> LayoutTable::find(std::string_view text) const {
    std::lock_guard lock(mutex_);
    std::optional<Found> dead;
    for (std::size_t code = 0; code < texts_.size(); ++code) {
        const LayoutTexts& key = texts_[code];
        for (const bool shift : {false, true}) {
            if ((shift ? key.shifted : key.unshifted) != text) continue;
            const Found found{static_cast<int>(code), shift, shift ? key.shifted_types : key.unshifted_types};
            if (found.types == PairTypes::character) return found;
            if (!dead) dead = found;
        }
    }
    return dead;
}

std::size_t LayoutTable::size() const {
    std::lock_guard lock(mutex_);
    return texts_.size();
}

namespace {

std::vector<LayoutTexts> read_layout_here() {
    TISInputSourceRef source = TISCopyCurrentKeyboardInputSource();
    CFDataRef data = layout_data_of(source);
    if (!data) {
        if (source) CFRelease(source);
        source = TISCopyCurrentASCIICapableKeyboardLayoutInputSource();
        data = layout_data_of(source);
    }
    if (!data) {
        if (source) CFRelease(source);
        throw OSError("Cannot read the keyboard layout: no input source has Unicode key layout data.");
    }

    // Translations read a private copy of the data.
    const CFIndex length = CFDataGetLength(data);
    std::vector<UInt8> copy(static_cast<std::size_t>(std::max<CFIndex>(length, 0)), 0);
    CFDataGetBytes(data, CFRangeMake(0, length), copy.data());
    const auto* layout = reinterpret_cast<const UCKeyboardLayout*>(copy.data());

    constexpr UInt32 shift_state = (static_cast<UInt32>(shiftKey) >> 8) & 0xFF;
    constexpr OptionBits no_dead_keys = OptionBits{1} << kUCKeyTranslateNoDeadKeysBit;
    // What pressing the key types with dead keys on: nothing, for a dead key,
    // which then types its character before the space key, or not.
    constexpr UInt16 space_key = 49;
    const auto types_of = [&](UInt16 key, UInt32 modifiers, const std::string& display) {
        UInt32 state = 0;
        UniCharCount length = 0;
        std::array<UniChar, kMaxUnits> units{};
        UCKeyTranslate(layout, key, kUCKeyActionDown, modifiers, LMGetKbdType(), 0, &state, kMaxUnits, &length,
                       units.data());
        if (state == 0) return PairTypes::character;
        length = 0;
        units = {};
        UCKeyTranslate(layout, space_key, kUCKeyActionDown, 0, LMGetKbdType(), 0, &state, kMaxUnits, &length,
                       units.data());
        return text_of(units, length) == display ? PairTypes::dead_key : PairTypes::other;
    };
    std::vector<LayoutTexts> texts(kLayoutKeyCount);
    for (int code = 0; code < kLayoutKeyCount; ++code) {
        UInt32 dead_key_state = 0;
        UniCharCount actual = 0;
        std::array<UniChar, kMaxUnits> plain{};
        std::array<UniChar, kMaxUnits> shifted{};
        const auto key = static_cast<UInt16>(code);
        UCKeyTranslate(layout, key, kUCKeyActionDisplay, 0, LMGetKbdType(), no_dead_keys, &dead_key_state, kMaxUnits,
                       &actual, plain.data());
        texts[static_cast<std::size_t>(code)].unshifted = text_of(plain, actual);
        UCKeyTranslate(layout, key, kUCKeyActionDisplay, shift_state, LMGetKbdType(), no_dead_keys, &dead_key_state,
                       kMaxUnits, &actual, shifted.data());
        texts[static_cast<std::size_t>(code)].shifted = text_of(shifted, actual);
        LayoutTexts& read = texts[static_cast<std::size_t>(code)];
        read.unshifted_types = types_of(key, 0, read.unshifted);
        read.shifted_types = types_of(key, shift_state, read.shifted);
    }
    CFRelease(source);  // the layout data belongs to the source
    return texts;
}

// A read handed to the main thread. The waiting thread may give up; the job
// then finishes on its own, holding its share.
struct LayoutRead {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::vector<LayoutTexts> texts;
    std::exception_ptr error;
};

void read_layout_job(void* context) {
    const std::unique_ptr<std::shared_ptr<LayoutRead>> job(static_cast<std::shared_ptr<LayoutRead>*>(context));
    LayoutRead& read = **job;
    std::vector<LayoutTexts> texts;
    std::exception_ptr error;
    try {
        texts = read_layout_here();
    } catch (...) {
        error = std::current_exception();
    }
    {
        std::lock_guard lock(read.mutex);
        read.texts = std::move(texts);
        read.error = error;
        read.done = true;
    }
    read.done_changed.notify_all();
}

}  // namespace

std::vector<LayoutTexts> read_current_layout(std::chrono::milliseconds main_thread_wait) {
    if (pthread_main_np()) return read_layout_here();
    auto read = std::make_shared<LayoutRead>();
    dispatch_async_f(dispatch_get_main_queue(), new std::shared_ptr<LayoutRead>(read), &read_layout_job);
    std::unique_lock lock(read->mutex);
    if (!read->done_changed.wait_for(lock, main_thread_wait, [&] { return read->done; }))
        throw OSError(
            "Cannot read the keyboard layout: macOS reads it only on the main thread, which did not get to it. "
            "Make the first call of the keyboard library, and the one that first starts its listener, on the "
            "main thread, or keep the main thread running its run loop.");
    if (read->error) std::rethrow_exception(read->error);
    return std::move(read->texts);
}

const std::array<std::pair<int, std::string>, kFixedKeys.size()>& non_layout_keys() {
    using Names = std::array<std::pair<int, std::string>, kFixedKeys.size()>;
    // Never destroyed, like the name tables it is made from.
    static const Names& table = *[] {
        auto* names = new Names;
        for (std::size_t i = 0; i < kFixedKeys.size(); ++i)
            (*names)[i] = {kFixedKeys[i].key_code, normalize_name_for("Darwin", kFixedKeys[i].given_name)};
        return names;
    }();
    return table;
}

KeyMap::KeyMap(std::shared_ptr<LayoutTable> table) : table_(std::move(table)) {
    table_->replace(read_current_layout());
}

NamePair KeyMap::character_to_vk(const std::string& character) const {
    const std::string lowered = lower_for_fixed_names(character);
    for (const auto& [code, name] : non_layout_keys())
        if (name == lowered) return NamePair{code, {}};
    if (const auto found = table_->find(character)) {
        NamePair pair{found->key_code, {}, found->types};
        if (found->shift) pair.modifiers.push_back("shift");
        return pair;
    }
    throw ValueError("Unrecognized character: " + character);
}

std::string KeyMap::vk_to_character(int vk, const std::vector<std::string>& modifiers) const {
    for (const auto& [code, name] : non_layout_keys())
        if (code == vk) return name;
    if (const auto texts = table_->texts_of(vk)) {
        const bool shift = std::find(modifiers.begin(), modifiers.end(), "shift") != modifiers.end();
        return shift ? texts->shifted : texts->unshifted;
    }
    throw ValueError("Invalid scan code: " + std::to_string(vk));
}

// ---------------------------------------------------------------------------
// Key sender

std::int64_t own_injection_mark() noexcept {
    // A tag in the high half, this process's id in the low half.
    static const std::int64_t mark =
        static_cast<std::int64_t>((std::uint64_t{0x4B424F57} << 32) | static_cast<std::uint32_t>(getpid()));
    return mark;
}

CGEventFlags event_flags(unsigned held_keys) noexcept {
    CGEventFlags flags = 0;
    for (std::size_t i = 0; i < kModifierKeys.size(); ++i)
        if (held_keys & (1u << i)) flags |= kModifierKeys[i].flag | kModifierKeys[i].side;
    return flags;
}

SystemDefinedEvent media_key_event(int scan_code, bool key_down, std::int64_t user_data) noexcept {
    const long long state = key_down ? kMediaKeyDownState : kMediaKeyUpState;
    SystemDefinedEvent event;
    event.type = kSystemDefinedEventType;
    event.modifier_flags = static_cast<unsigned long>(state);
    event.subtype = kMediaKeySubtype;
    event.data1 = static_cast<long long>(static_cast<unsigned long long>(scan_code - kMediaKeyBase) << 16) | state;
    event.data2 = -1;
    event.user_data = user_data;
    return event;
}

void KeyController::default_pause() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

KeyController::KeyController(std::shared_ptr<LayoutTable> table, Pause pause, std::int64_t injection_mark)
    : key_map_(std::move(table)), pause_(std::move(pause)), mark_(injection_mark) {}

void KeyController::press(int key_code) {
    if (key_code >= kMediaKeyBase) {
        post_system_defined_event(media_key_event(key_code, true, mark_));
        return;
    }
    unsigned after;
    if (const auto index = modifier_index(key_code)) {
        const unsigned bit = 1u << *index;
        after = held_.fetch_or(bit) | bit;
    } else {
        after = held_.load();
    }
    post_key(key_code, true, event_flags(after));
}

void KeyController::release(int key_code) {
    if (key_code >= kMediaKeyBase) {
        post_system_defined_event(media_key_event(key_code, false, mark_));
        return;
    }
    unsigned after;
    if (const auto index = modifier_index(key_code)) {
        const unsigned bit = 1u << *index;
        after = held_.fetch_and(~bit) & ~bit;
    } else {
        after = held_.load();
    }
    post_key(key_code, false, event_flags(after));
}

void KeyController::post_key(int key_code, bool key_down, CGEventFlags flags) {
    if (CGEventRef event = CGEventCreateKeyboardEvent(nullptr, static_cast<CGKeyCode>(key_code), key_down)) {
        CGEventSetFlags(event, flags);
        CGEventSetIntegerValueField(event, kCGEventSourceUserData, mark_);
        CGEventPost(kCGHIDEventTap, event);
        CFRelease(event);
    }
    if (pause_) pause_();
}

NamePair KeyController::map_char(const std::string& character) const {
    const auto media = std::find(kMediaKeys.begin(), kMediaKeys.end(), character);
    if (media != kMediaKeys.end()) return NamePair{kMediaKeyBase + static_cast<int>(media - kMediaKeys.begin()), {}};
    return key_map_.character_to_vk(character);
}

std::optional<std::string> KeyController::map_scan_code(int scan_code) const {
    if (scan_code >= kMediaKeyBase) {
        const auto type = static_cast<std::size_t>(scan_code - kMediaKeyBase);
        if (type < kMediaKeys.size()) return std::string(kMediaKeys[type]);
        return std::nullopt;
    }
    return key_map_.vk_to_character(scan_code);
}

HeldModifiers KeyController::current_modifiers() const noexcept {
    const unsigned bits = held_.load();
    const auto held = [bits](HeldModifier entry) {
        for (std::size_t i = 0; i < kModifierKeys.size(); ++i)
            if (kModifierKeys[i].entry == entry && (bits & (1u << i))) return true;
        return false;
    };
    return HeldModifiers{held(HeldModifier::shift), held(HeldModifier::caps), held(HeldModifier::alt),
                         held(HeldModifier::ctrl), held(HeldModifier::cmd)};
}

void type_unicode_text(const std::u16string& text, std::int64_t injection_mark) {
    CGEventSourceRef source = CGEventSourceCreate(kCGEventSourceStateHIDSystemState);
    static_assert(sizeof(char16_t) == sizeof(UniChar));
    const auto* units = reinterpret_cast<const UniChar*>(text.data());
    for (const bool key_down : {true, false}) {
        if (CGEventRef event = CGEventCreateKeyboardEvent(source, 0, key_down)) {
            CGEventKeyboardSetUnicodeString(event, static_cast<UniCharCount>(text.size()), units);
            CGEventSetIntegerValueField(event, kCGEventSourceUserData, injection_mark);
            CGEventPost(kCGSessionEventTap, event);
            CFRelease(event);
        }
    }
    if (source) CFRelease(source);
}

// ---------------------------------------------------------------------------
// Event-tap listener

KeyEventListener::KeyEventListener(Callback callback, Namer namer, bool blocking_, std::int64_t own_mark)
    : blocking(blocking_), callback_(std::move(callback)), namer_(std::move(namer)), own_mark_(own_mark) {}

KeyEventListener::~KeyEventListener() {
    if (source_) {
        if (CFRunLoopRef loop = loop_.load()) CFRunLoopRemoveSource(loop, source_, kCFRunLoopDefaultMode);
        CFRelease(source_);
    }
    if (tap_) {
        CFMachPortInvalidate(tap_);
        CFRelease(tap_);
    }
}

void KeyEventListener::run(const std::function<void()>& running) {
    // Only a blocking listener needs its verdicts honoured: a tap that only
    // listens holds up no keystroke.
    const CGEventTapOptions options = blocking ? kCGEventTapOptionDefault : kCGEventTapOptionListenOnly;
    tap_ = CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, options, kEventMask,
                            &KeyEventListener::tap_callback, this);
    if (!tap_)
        throw OSError(
            "Cannot create the keyboard event tap: the process may not observe keyboard events "
            "(grant it accessibility or input monitoring access).");
    source_ = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap_, 0);
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    loop_.store(loop);
    CFRunLoopAddSource(loop, source_, kCFRunLoopDefaultMode);
    CGEventTapEnable(tap_, true);
    if (running) running();
    while (listening_.load()) {
        const bool caps_held = held_.count(kCapsLockKeyCode) != 0;
        const SInt32 result =
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, caps_held ? kCapsLockPollSeconds : kRunSliceSeconds, false);
        // An invalidated tap takes its source out of the loop, which then
        // returns at once, every time: give up rather than spin.
        if (result == kCFRunLoopRunFinished || !CFMachPortIsValid(tap_))
            throw OSError("The keyboard event tap was invalidated by the system: key events are no longer reported.");
        if (caps_held) {
            try {
                check_caps_lock();
            } catch (...) {
                report_error("Error in keyboard hook", std::current_exception());
            }
        }
    }
}

bool KeyEventListener::is_keypad_key(int key_code) noexcept {
    switch (key_code) {
        case 65: case 67: case 69: case 71: case 75: case 76: case 78: case 81: case 82: case 83: case 84:
        case 85: case 86: case 87: case 88: case 89: case 91: case 92: case 95:
            return true;
        default:
            return false;
    }
}

void KeyEventListener::report(const char* event_type, int key_code, long long keypad) {
    if (std::string_view(event_type) == KEY_DOWN) {
        // The loop's slice ends, so that the next one watches caps lock's key.
        if (key_code == kCapsLockKeyCode && !held_.count(key_code))
            if (CFRunLoopRef loop = loop_.load()) CFRunLoopStop(loop);
        held_[key_code] = keypad;
    } else if (std::string_view(event_type) == KEY_UP)
        held_.erase(key_code);
    callback_(KeyboardEvent(event_type, key_code, namer_(key_code), std::nullopt, std::nullopt, std::nullopt,
                            KeypadFlag{keypad}));
}

void KeyEventListener::reconcile() {
    std::vector<std::pair<int, long long>> released;
    for (const auto& [code, keypad] : held_)
        if (!CGEventSourceKeyState(kCGEventSourceStateHIDSystemState, static_cast<CGKeyCode>(code)))
            released.emplace_back(code, keypad);
    for (const auto& [code, keypad] : released) report(KEY_UP.c_str(), code, keypad);
}

void KeyEventListener::check_caps_lock() {
    const auto held = held_.find(kCapsLockKeyCode);
    if (held == held_.end()) return;
    if (!CGEventSourceKeyState(kCGEventSourceStateHIDSystemState, kCapsLockKeyCode))
        report(KEY_UP.c_str(), kCapsLockKeyCode, held->second);
}

void KeyEventListener::stop() {
    listening_.store(false);
    if (CFRunLoopRef loop = loop_.load()) CFRunLoopStop(loop);
}

CGEventRef KeyEventListener::tap_callback(CGEventTapProxy proxy, CGEventType type, CGEventRef event,
                                          void* user_info) {
    // No error may unwind into the system's code: report it and pass the event on.
    try {
        return static_cast<KeyEventListener*>(user_info)->handler(proxy, type, event);
    } catch (...) {
        report_error("Error in keyboard hook", std::current_exception());
        return event;
    }
}

CGEventRef KeyEventListener::handler(CGEventTapProxy, CGEventType type, CGEventRef event) {
    if (is_tap_disabled_notice(type)) {
        // The system stopped sending events (a callback took too long, or
        // secure input); the notice is no key event. Keys released meanwhile
        // were never reported released.
        CGEventTapEnable(tap_, true);
        if (!blocking) reconcile();
        return event;
    }
    if (blocking) return nullptr;
    const auto scan_code = static_cast<int>(CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode));
    const bool caps_lock_event = type == kCGEventFlagsChanged && scan_code == kCapsLockKeyCode;
    // Released before this event came.
    if (!caps_lock_event) check_caps_lock();
    // A key this process posted itself: the system and other programs see
    // it, this process's hooks and hotkeys do not.
    if (CGEventGetIntegerValueField(event, kCGEventSourceUserData) == own_mark_) return event;
    const CGEventFlags flags = CGEventGetFlags(event);
    const auto is_keypad =
        is_keypad_key(scan_code) ? static_cast<long long>(flags & kCGEventFlagMaskNumericPad) : 0LL;
    if (caps_lock_event) {
        // Pressed while the system holds the key, whatever the lock's state.
        const bool key_held = CGEventSourceKeyState(kCGEventSourceStateHIDSystemState, kCapsLockKeyCode);
        const bool reported = held_.count(kCapsLockKeyCode) != 0;
        if (!reported) report(KEY_DOWN.c_str(), scan_code, is_keypad);
        // A press whose key is up again by now: a press and a release.
        if (!key_held) report(KEY_UP.c_str(), scan_code, is_keypad);
        return event;
    }
    const std::string event_type = event_type_of(type, scan_code, flags);
    report(event_type.c_str(), scan_code, is_keypad);
    return event;  // the callback's verdict is not honoured: nothing is withheld
}

std::string KeyEventListener::event_type_of(CGEventType type, int key_code, CGEventFlags flags) {
    if (type == kCGEventKeyDown) return KEY_DOWN;
    if (type == kCGEventKeyUp) return KEY_UP;
    if (type != kCGEventFlagsChanged) return std::string();
    const auto index = modifier_index(key_code);
    if (!index) return KEY_UP;
    const ModifierKey& key = kModifierKeys[*index];
    CGEventFlags sides = 0;  // the side bits of the key's entry
    for (const ModifierKey& other : kModifierKeys)
        if (other.entry == key.entry) sides |= other.side;
    const bool held = (flags & sides) != 0 ? (flags & key.side) != 0 : (flags & key.flag) != 0;
    return held ? KEY_DOWN : KEY_UP;
}

// ---------------------------------------------------------------------------
// The backend

DarwinKeyboard::DarwinKeyboard() : DarwinKeyboard(Options{}) {}

DarwinKeyboard::DarwinKeyboard(Options options)
    : layout_(std::move(options.layout)),
      key_controller_(std::make_shared<KeyController>(layout_, std::move(options.pause), options.injection_mark)),
      injection_mark_(options.injection_mark) {}

void DarwinKeyboard::init() {
    // Reads the current layout again into the shared table; the controller
    // and its record of held modifiers stay as they are.
    KeyMap refreshed(layout_);
}

void DarwinKeyboard::listen(Callback callback) { start_listening(std::move(callback), [] {}); }

void DarwinKeyboard::start_listening(Callback callback, std::function<void()> running) {
    if (geteuid() != 0) throw OSError("Error 13 - Must be run as administrator");
    KeyEventListener listener(
        std::move(callback), [this](int code) { return name_from_scancode(code); }, false, injection_mark_);
    if (on_listening) on_listening(listener);
    listener.run(running);
}

NamePairs DarwinKeyboard::map_name(const std::string& given_name) {
    // The library names a key once through the name table, and a few of the
    // names it gives are aliases once more on a Mac: the backspace character
    // becomes "backspace", the key a Mac calls "delete", and "altgr" becomes
    // "alt gr", which is "alt". Following the alias reaches the key; every
    // other name (the media keys' "KEYTYPE_..." among them) stays as it is.
    const NameTable& aliases = canonical_names_for("Darwin");
    const auto alias = aliases.find(std::string_view(given_name));
    const std::string name = alias != aliases.end() ? std::string(alias->second) : given_name;
    const std::string lowered = lower_for_fixed_names(name);
    for (const ModifierName& modifier : kModifierNames) {
        if (modifier.name != lowered) continue;
        std::vector<NamePair> pairs;
        for (int code : modifier.key_codes)
            if (code >= 0) pairs.push_back(NamePair{code, {}});
        return NamePairs::of(std::move(pairs));
    }
    return NamePairs([controller = key_controller_, name, asked = false]() mutable -> std::optional<NamePair> {
        if (asked) return std::nullopt;
        asked = true;
        return controller->map_char(name);
    });
}

void DarwinKeyboard::press(int scan_code) { key_controller_->press(scan_code); }

void DarwinKeyboard::release(int scan_code) { key_controller_->release(scan_code); }

void DarwinKeyboard::type_unicode(char32_t character) {
    std::u16string text;
    append_utf16(text, character);
    type_unicode_text(text, injection_mark_);
}

std::optional<std::string> DarwinKeyboard::name_from_scancode(int scan_code) const {
    return key_controller_->map_scan_code(scan_code);
}

}  // namespace keyboard::detail::darwin

#if defined(KEYBOARD_HAVE_DARWIN_BACKEND)
namespace keyboard::detail {
std::shared_ptr<Backend> make_darwin_backend() { return std::make_shared<darwin::DarwinKeyboard>(); }
}  // namespace keyboard::detail
#endif
