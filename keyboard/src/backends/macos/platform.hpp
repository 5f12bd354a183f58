// The system interfaces the macOS keyboard backend uses: text input sources
// and key layouts (Carbon), Quartz event services, CoreFoundation run loops,
// AppKit system-defined events and the effective user id.
//
// On Apple systems this header brings in the real frameworks. Where
// KEYBOARD_DARWIN_STANDIN is defined (the backend's test build, on every
// system, a Mac included), and on every other system, it declares the few
// types, constants and functions the backend uses, with the same names and
// meanings, in the backend's own namespace; standin/standin.cpp implements them
// as a scriptable layout, a record of posted events and an event tap that tests
// feed (see standin/standin.hpp). The backend's code is the same on both.
#pragma once

#include <cstdint>

#if defined(__APPLE__) && !defined(KEYBOARD_DARWIN_STANDIN)

// Old SDKs define check(), verify() and require() without a prefix unless told not to.
#ifndef __ASSERT_MACROS_DEFINE_VERSIONS_WITHOUT_UNDERSCORES
#define __ASSERT_MACROS_DEFINE_VERSIONS_WITHOUT_UNDERSCORES 0
#endif
#include <ApplicationServices/ApplicationServices.h>
#include <Carbon/Carbon.h>
#include <IOKit/hidsystem/IOLLEvent.h>
#include <dispatch/dispatch.h>
#include <pthread.h>
#include <unistd.h>

#else  // the stand-in

namespace keyboard::detail::darwin {

namespace standin {
class String;
class Data;
class InputSource;
class Event;
class EventSource;
class MachPort;
class RunLoopSource;
class RunLoop;
class Allocator;
class TapProxy;
class Queue;
}  // namespace standin

// --- CoreFoundation ---------------------------------------------------------

using UInt8 = std::uint8_t;
using UInt16 = std::uint16_t;
using UInt32 = std::uint32_t;
using SInt32 = std::int32_t;
using Boolean = unsigned char;
using CFIndex = long;
using CFTimeInterval = double;
using OSStatus = std::int32_t;
using OptionBits = UInt32;

struct CFRange {
    CFIndex location;
    CFIndex length;
};
inline CFRange CFRangeMake(CFIndex location, CFIndex length) { return CFRange{location, length}; }

using CFTypeRef = const void*;
using CFStringRef = const standin::String*;
using CFDataRef = const standin::Data*;
using CFAllocatorRef = const standin::Allocator*;
using CFMachPortRef = standin::MachPort*;
using CFRunLoopSourceRef = standin::RunLoopSource*;
using CFRunLoopRef = standin::RunLoop*;
using CFRunLoopMode = CFStringRef;

extern const CFAllocatorRef kCFAllocatorDefault;
extern const CFRunLoopMode kCFRunLoopDefaultMode;

// Results of CFRunLoopRunInMode.
enum : SInt32 {
    kCFRunLoopRunFinished = 1,
    kCFRunLoopRunStopped = 2,
    kCFRunLoopRunTimedOut = 3,
    kCFRunLoopRunHandledSource = 4,
};

void CFRelease(CFTypeRef object);
CFIndex CFDataGetLength(CFDataRef data);
void CFDataGetBytes(CFDataRef data, CFRange range, UInt8* buffer);

CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef allocator, CFMachPortRef port, CFIndex order);
void CFMachPortInvalidate(CFMachPortRef port);
Boolean CFMachPortIsValid(CFMachPortRef port);
CFRunLoopRef CFRunLoopGetCurrent();
void CFRunLoopAddSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFRunLoopMode mode);
void CFRunLoopRemoveSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFRunLoopMode mode);
SInt32 CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds, Boolean return_after_source_handled);
void CFRunLoopStop(CFRunLoopRef loop);

// --- Text input sources and key layouts -------------------------------------

using UniChar = std::uint16_t;
using UniCharCount = unsigned long;
using TISInputSourceRef = standin::InputSource*;
struct UCKeyboardLayout;  // the layout data; only ever read through UCKeyTranslate

extern const CFStringRef kTISPropertyUnicodeKeyLayoutData;

enum : UInt16 { kUCKeyActionDown = 0, kUCKeyActionUp = 1, kUCKeyActionAutoKey = 2, kUCKeyActionDisplay = 3 };
enum : UInt32 { kUCKeyTranslateNoDeadKeysBit = 0 };
enum : UInt32 { shiftKey = 0x0200 };  // the event-record modifier bit of shift

TISInputSourceRef TISCopyCurrentKeyboardInputSource();
TISInputSourceRef TISCopyCurrentASCIICapableKeyboardLayoutInputSource();
void* TISGetInputSourceProperty(TISInputSourceRef source, CFStringRef property);
UInt8 LMGetKbdType();
OSStatus UCKeyTranslate(const UCKeyboardLayout* layout, UInt16 virtual_key_code, UInt16 key_action,
                        UInt32 modifier_key_state, UInt32 keyboard_type, OptionBits options,
                        UInt32* dead_key_state, UniCharCount max_length, UniCharCount* actual_length,
                        UniChar unicode_string[]);

// --- Quartz event services ---------------------------------------------------

using CGKeyCode = std::uint16_t;
using CGEventFlags = std::uint64_t;
using CGEventMask = std::uint64_t;
using CGEventRef = standin::Event*;
using CGEventSourceRef = standin::EventSource*;
using CGEventTapProxy = standin::TapProxy*;

enum CGEventTapLocation : UInt32 { kCGHIDEventTap = 0, kCGSessionEventTap = 1, kCGAnnotatedSessionEventTap = 2 };
enum CGEventTapPlacement : UInt32 { kCGHeadInsertEventTap = 0, kCGTailAppendEventTap = 1 };
enum CGEventTapOptions : UInt32 { kCGEventTapOptionDefault = 0, kCGEventTapOptionListenOnly = 1 };
enum CGEventSourceStateID : SInt32 {
    kCGEventSourceStatePrivate = -1,
    kCGEventSourceStateCombinedSessionState = 0,
    kCGEventSourceStateHIDSystemState = 1,
};
enum CGEventType : UInt32 {
    kCGEventNull = 0,
    kCGEventLeftMouseDown = 1,
    kCGEventKeyDown = 10,
    kCGEventKeyUp = 11,
    kCGEventFlagsChanged = 12,
    kCGEventTapDisabledByTimeout = 0xFFFFFFFE,
    kCGEventTapDisabledByUserInput = 0xFFFFFFFF,
};
enum CGEventField : UInt32 { kCGKeyboardEventKeycode = 9, kCGEventSourceUserData = 42 };

inline constexpr CGEventFlags kCGEventFlagMaskAlphaShift = 0x00010000;
inline constexpr CGEventFlags kCGEventFlagMaskShift = 0x00020000;
inline constexpr CGEventFlags kCGEventFlagMaskControl = 0x00040000;
inline constexpr CGEventFlags kCGEventFlagMaskAlternate = 0x00080000;
inline constexpr CGEventFlags kCGEventFlagMaskCommand = 0x00100000;
inline constexpr CGEventFlags kCGEventFlagMaskNumericPad = 0x00200000;
inline constexpr CGEventFlags kCGEventFlagMaskSecondaryFn = 0x00800000;

// The device-dependent flags: one bit for each key of a modifier with sides.
inline constexpr CGEventFlags NX_DEVICELCTLKEYMASK = 0x00000001;
inline constexpr CGEventFlags NX_DEVICELSHIFTKEYMASK = 0x00000002;
inline constexpr CGEventFlags NX_DEVICERSHIFTKEYMASK = 0x00000004;
inline constexpr CGEventFlags NX_DEVICELCMDKEYMASK = 0x00000008;
inline constexpr CGEventFlags NX_DEVICERCMDKEYMASK = 0x00000010;
inline constexpr CGEventFlags NX_DEVICELALTKEYMASK = 0x00000020;
inline constexpr CGEventFlags NX_DEVICERALTKEYMASK = 0x00000040;
inline constexpr CGEventFlags NX_DEVICERCTLKEYMASK = 0x00002000;

constexpr CGEventMask CGEventMaskBit(CGEventType type) { return CGEventMask{1} << type; }

using CGEventTapCallBack = CGEventRef (*)(CGEventTapProxy proxy, CGEventType type, CGEventRef event,
                                          void* user_info);

CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef source, CGKeyCode virtual_key, bool key_down);
CGEventSourceRef CGEventSourceCreate(CGEventSourceStateID state);
void CGEventSetFlags(CGEventRef event, CGEventFlags flags);
CGEventFlags CGEventGetFlags(CGEventRef event);
std::int64_t CGEventGetIntegerValueField(CGEventRef event, CGEventField field);
void CGEventSetIntegerValueField(CGEventRef event, CGEventField field, std::int64_t value);
void CGEventKeyboardSetUnicodeString(CGEventRef event, UniCharCount length, const UniChar unicode_string[]);
void CGEventPost(CGEventTapLocation location, CGEventRef event);
CFMachPortRef CGEventTapCreate(CGEventTapLocation location, CGEventTapPlacement placement,
                               CGEventTapOptions options, CGEventMask events_of_interest,
                               CGEventTapCallBack callback, void* user_info);
void CGEventTapEnable(CFMachPortRef tap, bool enable);
// Whether the key is down in the given state table now.
bool CGEventSourceKeyState(CGEventSourceStateID state_id, CGKeyCode key);

// --- Threads and dispatch queues ---------------------------------------------

using dispatch_queue_t = standin::Queue*;
using dispatch_function_t = void (*)(void* context);

// The queue whose work the main thread runs while it runs its run loop.
dispatch_queue_t dispatch_get_main_queue();
void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
// Non-zero on the process's main thread.
int pthread_main_np();

// --- Process ----------------------------------------------------------------

using uid_t = UInt32;
using pid_t = SInt32;
uid_t geteuid();
pid_t getpid();

}  // namespace keyboard::detail::darwin

#endif  // the stand-in

namespace keyboard::detail::darwin {

// The arguments of AppKit's
// +[NSEvent otherEventWithType:location:modifierFlags:timestamp:windowNumber:
//   context:subtype:data1:data2:] for one system-defined event.
struct SystemDefinedEvent {
    unsigned long type = 0;          // NSEventType
    double x = 0, y = 0;             // location
    unsigned long modifier_flags = 0;
    double timestamp = 0;
    long window_number = 0;
    bool has_context = false;        // always false: no graphics context
    short subtype = 0;
    long long data1 = 0;             // NSInteger (64 bits on macOS)
    long long data2 = 0;
    std::int64_t user_data = 0;      // kCGEventSourceUserData of the Quartz form
    friend bool operator==(const SystemDefinedEvent&, const SystemDefinedEvent&) = default;
};

// Makes the AppKit event, takes its Quartz form, gives it the user data and
// posts it at the HID event tap (location 0). Nothing is reported when the event cannot be made.
void post_system_defined_event(const SystemDefinedEvent& event);

}  // namespace keyboard::detail::darwin
