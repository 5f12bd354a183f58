// Word listeners: a callback for a word typed and completed by a trigger key;
// abbreviations, which type a replacement in its place.
#include <atomic>
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "hotkeys/engine.hpp"
#include "core/library.hpp"

namespace keyboard {

namespace {

// A remover's own handle, filled in right after the remover is made.
struct SelfHandle {
    std::optional<Handle> handle;
};

// What one word listener has seen: the characters typed since the last
// reset, and the time of the last key event it considered (-1: none yet).
// Only its word handler touches it, on the processing thread; the lock
// keeps that so should handlers ever run elsewhere.
struct WordState {
    std::mutex mutex;
    std::string current;
    double time = -1;
};

struct WordSettings {
    std::string word;
    HotkeyCallback callback;
    std::vector<std::string> triggers;
    bool match_suffix;
    double timeout;
};

Callback word_handler(std::shared_ptr<const WordSettings> settings, std::shared_ptr<WordState> state) {
    return [settings = std::move(settings), state = std::move(state)](const KeyboardEvent& event) {
        // Key releases, modifiers and nameless keys change nothing, not even
        // the time of the last key. A modifier is known by its name or by its
        // key: the name of one side ("right shift", "command" on macOS) need
        // not be among the modifier names, but its key is a key of one.
        if (event.event_type == KEY_UP || !event.name) return false;
        const std::string& name = *event.name;
        if (is_in_all_modifiers(name) || detail::library().is_modifier_code(event.scan_code)) return false;

        const WordSettings& s = *settings;
        {
            std::lock_guard lock(state->mutex);
            if (s.timeout != 0 && event.time - state->time > s.timeout) state->current.clear();
            state->time = event.time;
            const bool matches = state->current == s.word || (s.match_suffix && state->current.ends_with(s.word));
            const bool trigger = std::find(s.triggers.begin(), s.triggers.end(), name) != s.triggers.end();
            if (!(trigger && matches)) {
                if (detail::character_count(name) > 1)
                    state->current.clear();
                else
                    state->current += name;
                return false;
            }
        }
        // An error here leaves the matched text in place: the next trigger
        // within the time-out matches again.
        s.callback();
        std::lock_guard lock(state->mutex);
        state->current.clear();
        return false;
    };
}

}  // namespace

Remover add_word_listener(const std::string& word, HotkeyCallback callback, const std::vector<std::string>& triggers,
                          bool match_suffix, double timeout) {
    if (!callback) throw ValueError("A word listener needs a callback.");
    detail::Library& lib = detail::library();
    auto settings = std::make_shared<const WordSettings>(
        WordSettings{word, std::move(callback), triggers, match_suffix, timeout});
    Callback handler = word_handler(settings, std::make_shared<WordState>());
    Remover remove_hook = hook(handler);

    auto self = std::make_shared<SelfHandle>();
    Remover remover = [&lib, remove_hook, word, handler, self, ran = std::make_shared<std::atomic<bool>>(false)] {
        // A second run fails at its own handle; a run after unhook_all, which
        // let go of the handles, finds them gone and goes on. Only the
        // entries that still name this remover go: the same word registered
        // again owns its own.
        if (ran->exchange(true)) throw KeyError(self->handle->repr());
        lib.word_listeners.erase_if_is(*self->handle, *self->handle);
        lib.word_listeners.erase_if_is(word, *self->handle);
        lib.word_listeners.erase_if_is(handler, *self->handle);
        remove_hook();
    };
    self->handle.emplace(remover);

    lib.word_listeners.set(word, remover);
    lib.word_listeners.set(handler, remover);
    lib.word_listeners.set(remover, remover);
    return remover;
}

void remove_word_listener(const Handle& word_or_handler) { detail::library().word_listeners.get(word_or_handler)(); }

Remover add_abbreviation(const std::string& source_text, const std::string& replacement_text, bool match_suffix,
                         double timeout) {
    // One backspace for each character of the word and one for the trigger,
    // which the application has received already.
    std::string replacement(detail::character_count(source_text) + 1, '\b');
    replacement += replacement_text;
    HotkeyCallback type_replacement = [replacement] { write(replacement); };
    return add_word_listener(source_text, std::move(type_replacement), {"space"}, match_suffix, timeout);
}

}  // namespace keyboard
