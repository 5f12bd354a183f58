// Reading what the user presses: the next event, the next key, the next
// hotkey, and the standard name of a set of keys.
#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "core/library.hpp"

namespace keyboard {

namespace {

// The fixed order of the modifiers in a hotkey name; every other key comes
// after them.
int modifier_rank(const std::string& name) {
    static const std::array<std::string, 4> order{"ctrl", "alt", "shift", "windows"};
    for (std::size_t i = 0; i < order.size(); ++i)
        if (order[i] == name) return static_cast<int>(i);
    return 5;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// "left shift" and "right shift" are both "shift"; "+" is "plus".
std::string clean(std::string name) {
    replace_all(name, "left ", "");
    replace_all(name, "right ", "");
    replace_all(name, "+", "plus");
    return name;
}

std::string hotkey_name_of(const std::vector<std::string>& canonical) {
    std::set<std::string> distinct;
    for (const std::string& name : canonical) distinct.insert(clean(name));
    std::vector<std::string> names(distinct.begin(), distinct.end());
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return modifier_rank(a) < modifier_rank(b);  // names of one rank stay in text order
    });
    std::string text;
    for (const std::string& name : names) {
        if (!text.empty()) text += '+';
        text += name;
    }
    return text;
}

// Room for one event: the first one that comes is kept; later ones, which
// nobody will take, are dropped rather than held up.
struct EventSlot {
    std::mutex mutex;
    std::condition_variable filled;
    std::optional<KeyboardEvent> event;

    void put(const KeyboardEvent& e) {
        {
            std::lock_guard lock(mutex);
            if (event) return;
            event = e;
        }
        filled.notify_all();
    }
    KeyboardEvent take() {
        std::unique_lock lock(mutex);
        filled.wait(lock, [&] { return event.has_value(); });
        KeyboardEvent e = std::move(*event);
        event.reset();
        return e;
    }
};

}  // namespace

std::string get_hotkey_name(const std::optional<std::vector<std::string>>& names) {
    std::vector<std::string> canonical;
    if (!names) {
        detail::Library& lib = detail::library();
        lib.listener.start_if_necessary();
        std::lock_guard lock(lib.pressed_events_lock);
        for (const KeyboardEvent& event : lib.pressed_events.events())
            if (event.name) canonical.push_back(*event.name);  // a key without a name has none to give
    } else {
        canonical.reserve(names->size());
        for (const std::string& name : *names) canonical.push_back(normalize_name(name));
    }
    return hotkey_name_of(canonical);
}

KeyboardEvent read_event(bool suppress) {
    auto slot = std::make_shared<EventSlot>();
    Remover remover = hook([slot](const KeyboardEvent& event) { slot->put(event); }, suppress);
    KeyboardEvent event = slot->take();
    unhook(remover);
    return event;
}

Key read_key(bool suppress) {
    KeyboardEvent event = read_event(suppress);
    if (event.name && !event.name->empty()) return Key(*event.name);
    return Key(event.scan_code);
}

std::string read_hotkey(bool suppress) {
    auto queue = std::make_shared<EventQueue>();
    Callback filter = [queue](const KeyboardEvent& event) {
        queue->put(event);
        return event.event_type == KEY_DOWN;
    };
    Remover remover = hook(filter, suppress);
    KeyboardEvent released;
    do released = queue->get();
    while (released.event_type != KEY_UP);
    unhook(remover);

    std::vector<std::string> names;
    {
        detail::Library& lib = detail::library();
        std::lock_guard lock(lib.pressed_events_lock);
        for (const KeyboardEvent& event : lib.pressed_events.events()) names.push_back(event.name.value_or(""));
    }
    names.push_back(released.name.value_or(""));
    // A held key without a name makes normalize_name fail, as it should:
    // such a hotkey cannot be named.
    return get_hotkey_name(names);
}

}  // namespace keyboard
