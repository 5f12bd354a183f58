// System-defined (media key) events through AppKit, reached by way of the
// Objective-C runtime so that the backend stays plain C++. Apple builds on the
// real frameworks only: on the stand-in, standin/standin.cpp posts these events.
#if defined(__APPLE__) && !defined(KEYBOARD_DARWIN_STANDIN)

#include <objc/message.h>
#include <objc/runtime.h>

#include "backends/macos/platform.hpp"

namespace keyboard::detail::darwin {

namespace {

// objc_msgSend must be called through a pointer of the method's exact type.
template <class Result, class... Args>
Result send_message(id receiver, const char* selector, Args... args) {
    using Method = Result (*)(id, SEL, Args...);
    return reinterpret_cast<Method>(&objc_msgSend)(receiver, sel_registerName(selector), args...);
}

id class_named(const char* name) { return reinterpret_cast<id>(objc_getClass(name)); }

}  // namespace

void post_system_defined_event(const SystemDefinedEvent& event) {
    id event_class = class_named("NSEvent");
    id pool_class = class_named("NSAutoreleasePool");
    if (!event_class || !pool_class) return;
    // The AppKit event is autoreleased: give it a pool of its own, on
    // whatever thread this runs.
    id pool = send_message<id>(pool_class, "new");
    id ns_event = send_message<id, unsigned long, CGPoint, unsigned long, double, long, id, short, long, long>(
        event_class, "otherEventWithType:location:modifierFlags:timestamp:windowNumber:context:subtype:data1:data2:",
        event.type, CGPointMake(event.x, event.y), event.modifier_flags, event.timestamp, event.window_number,
        static_cast<id>(nullptr), event.subtype, static_cast<long>(event.data1), static_cast<long>(event.data2));
    if (ns_event) {
        if (CGEventRef quartz = send_message<CGEventRef>(ns_event, "CGEvent")) {
            CGEventSetIntegerValueField(quartz, kCGEventSourceUserData, event.user_data);
            CGEventPost(kCGHIDEventTap, quartz);
        }
    }
    if (pool) send_message<void>(pool, "drain");
}

}  // namespace keyboard::detail::darwin

#endif
