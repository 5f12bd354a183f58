// Hooks on every key event, key hooks on single keys, and questions about the
// keys held down now.
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <utility>
#include <memory>
#include <optional>

#include "core/library.hpp"

namespace keyboard {

namespace {

// What a remover needs to find its own entry in a registry: its handle,
// filled in right after the remover is made. A Handle does not own the
// function it names, so keeping it here makes no reference cycle.
struct SelfHandle {
    std::optional<Handle> handle;
};

Callback press_filter(Callback callback) {
    return [callback = std::move(callback)](const KeyboardEvent& event) {
        return event.event_type == KEY_UP ? true : callback(event);
    };
}

Callback release_filter(Callback callback) {
    return [callback = std::move(callback)](const KeyboardEvent& event) {
        return event.event_type == KEY_DOWN ? true : callback(event);
    };
}

}  // namespace

Remover hook(Callback callback, bool suppress, Remover on_remove) {
    detail::Library& lib = detail::library();
    detail::KeyboardListener& listener = lib.listener;
    if (suppress) {
        listener.start_if_necessary();
        listener.blocking_hooks.push_back(callback);
    } else {
        listener.add_handler(callback);
    }

    auto self = std::make_shared<SelfHandle>();
    // The registry entries go only where they still name this remover: the
    // same callback or key registered again owns its own entries. Its entry
    // under itself is its alone, so a second run fails there.
    Remover remover = [&lib, callback, suppress, on_remove = std::move(on_remove), self, ran = std::make_shared<std::atomic<bool>>(false)] {
        // A second run fails at its own handle; a run after unhook_all, which
        // let go of the handles, finds them gone and goes on.
        if (ran->exchange(true)) throw KeyError(self->handle->repr());
        lib.hooks.erase_if_is(*self->handle, *self->handle);
        lib.hooks.erase_if_is(callback, *self->handle);
        if (suppress) {
            if (!lib.listener.blocking_hooks.remove_first(callback))
                throw ValueError("The hook is not among the blocking hooks any more.");
        } else {
            lib.listener.remove_handler(callback);
        }
        if (on_remove) on_remove();
    };
    self->handle.emplace(remover);

    lib.hooks.set(callback, remover);
    lib.hooks.set(remover, remover);
    return remover;
}

Remover on_press(Callback callback, bool suppress) { return hook(press_filter(std::move(callback)), suppress); }

Remover on_release(Callback callback, bool suppress) { return hook(release_filter(std::move(callback)), suppress); }

namespace {

// hook_key, with something to do once the hook is gone.
Remover hook_key_with(const Key& key, Callback callback, bool suppress, std::function<void()> on_remove) {
    detail::Library& lib = detail::library();
    detail::KeyboardListener& listener = lib.listener;
    listener.start_if_necessary();
    auto& table = suppress ? listener.blocking_keys : listener.nonblocking_keys;
    const ScanCodes scan_codes = key_to_scan_codes(key);
    for (ScanCode code : scan_codes) table.append(code, callback);

    auto self = std::make_shared<SelfHandle>();
    Remover remover = [&lib, &table, callback, key, scan_codes, self, on_remove = std::move(on_remove),
                       ran = std::make_shared<std::atomic<bool>>(false)] {
        if (ran->exchange(true)) throw KeyError(self->handle->repr());
        lib.hooks.erase_if_is(*self->handle, *self->handle);
        lib.hooks.erase_if_is(callback, *self->handle);
        lib.hooks.erase_if_is(key, *self->handle);
        for (ScanCode code : scan_codes)
            if (!table.remove_first(code, callback))
                throw ValueError("The key hook is not among the hooks of scan code " + std::to_string(code) + " any more.");
        if (on_remove) on_remove();
    };
    self->handle.emplace(remover);

    lib.hooks.set(callback, remover);
    lib.hooks.set(key, remover);
    lib.hooks.set(remover, remover);
    return remover;
}

}  // namespace

Remover hook_key(const Key& key, Callback callback, bool suppress) {
    return hook_key_with(key, std::move(callback), suppress, {});
}

Remover on_press_key(const Key& key, Callback callback, bool suppress) {
    return hook_key(key, press_filter(std::move(callback)), suppress);
}

Remover on_release_key(const Key& key, Callback callback, bool suppress) {
    return hook_key(key, release_filter(std::move(callback)), suppress);
}

Remover block_key(const Key& key) {
    return hook_key(key, [](const KeyboardEvent&) { return false; }, true);
}

namespace {

// A remapped key: whether the library holds its target down for it.
struct Remap {
    std::mutex mutex;
    bool target_down = false;
    std::uint64_t release_id = 0;

    // Who turns it from down to up releases the target: once.
    bool lift() {
        std::lock_guard lock(mutex);
        return std::exchange(target_down, false);
    }
};

}  // namespace

Remover remap_key(const Key& src, const Key& dst) {
    detail::Library& lib = detail::library();
    auto remap = std::make_shared<Remap>();
    Callback handler = [&lib, remap, dst](const KeyboardEvent& event) {
        if (event.event_type == KEY_DOWN) {
            // In place of the key: after what the user typed before it and
            // with the modifiers the user holds. Each repeat presses again.
            lib.listener.deliver_before_own_keys();
            {
                std::lock_guard lock(remap->mutex);
                remap->target_down = true;
            }
            press(dst);
        } else if (remap->lift()) {
            release(dst);
        }
        return false;
    };
    // Going while the key is held (its remover, or unhook_all), the remap
    // releases what it pressed.
    const std::uint64_t release_id = lib.add_release([remap, dst] {
        if (remap->lift()) release(dst);
    });
    return hook_key_with(src, std::move(handler), true, [&lib, release_id] { lib.release_one(release_id); });
}

void unhook(const Handle& remove) { detail::library().hooks.get(remove)(); }

void unhook_all() {
    detail::Library& lib = detail::library();
    detail::KeyboardListener& listener = lib.listener;
    listener.start_if_necessary();
    listener.blocking_keys.clear();
    listener.nonblocking_keys.clear();
    listener.blocking_hooks.clear();
    listener.handlers.clear();
    // What the registrations held in the system is released, and nothing
    // keeps their removers any more (they stay callable, and fail).
    lib.release_all();
    lib.hooks.clear();
    lib.word_listeners.clear();
    unhook_all_hotkeys();
}

bool is_pressed(const Key& hotkey) {
    detail::Library& lib = detail::library();
    lib.listener.start_if_necessary();
    if (hotkey.is_number()) {
        std::lock_guard lock(lib.pressed_events_lock);
        return lib.pressed_events.contains(hotkey.number());
    }

    const ParsedHotkey steps = parse_hotkey(hotkey);
    if (steps.size() > 1)
        throw ValueError("Impossible to check if multi-step hotkeys are pressed (`a+b` is ok, `a, b` isn't).");
    if (steps.empty()) return true;

    detail::PressedKeys pressed;
    {
        std::lock_guard lock(lib.pressed_events_lock);
        pressed = lib.pressed_events.keys();
    }
    for (const ScanCodes& key : steps.front())
        if (std::none_of(key.begin(), key.end(), [&](ScanCode code) { return pressed.contains(code); })) return false;
    return true;
}

}  // namespace keyboard
