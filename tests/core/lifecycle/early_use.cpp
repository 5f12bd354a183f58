// Uses the library from a namespace-scope initializer. This file is linked
// before the library, so its initializers run before any of the library's.
#include "early_use.hpp"

namespace keyboard::testing {

namespace {

EarlyUse use_the_library() {
    EarlyUse use;
    use.backend = ScriptedBackend::with_us_layout();
    detail::load_with_backend(use.backend);
    use.left_shift_is_modifier = is_modifier(42);
    use.a_is_modifier = is_modifier(30);
    use.normalized = normalize_name("LEFT_CONTROL");
    use.parsed = parse_hotkey("ctrl+a");
    send("shift+a");
    use.sent = use.backend->injected();
    try {
        stop_recording();
    } catch (const ValueError& e) {
        use.stop_before_start = e.what();
    }
    start_recording();
    use.backend->down(30);
    use.backend->up(30);
    drain();
    use.recorded = stop_recording();
    use.json = KeyboardEvent(KEY_DOWN, 30, "a", 1.5).to_json();
    return use;
}

const EarlyUse used = use_the_library();

}  // namespace

const EarlyUse& early_use() { return used; }

}  // namespace keyboard::testing
