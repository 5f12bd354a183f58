// The texts a sequence of key events typed; recording key events and playing
// them back.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <optional>

#include "hotkeys/engine.hpp"
#include "keyboard/platform.hpp"
#include "core/library.hpp"

namespace keyboard {

// ---- Typed strings ---------------------------------------------------------------

TypedStrings::TypedStrings(EventSource next_event, bool allow_backspace, std::string_view system)
    : next_event_(std::move(next_event)),
      allow_backspace_(allow_backspace),
      backspace_name_(system == "Darwin" ? "delete" : "backspace") {}

std::optional<std::string> TypedStrings::next() {
    while (!exhausted_) {
        std::optional<KeyboardEvent> event = next_event_ ? next_event_() : std::nullopt;
        if (!event) {
            exhausted_ = true;
            break;
        }
        if (!event->name) continue;  // nothing to type without a name
        const std::string& own_name = *event->name;
        const bool down = event->event_type == KEY_DOWN;
        const std::string name = own_name == "space" ? std::string(" ") : own_name;

        if (own_name.find("shift") != std::string::npos) {
            shift_ = down;
        } else if (own_name == "caps lock" && down) {
            caps_ = !caps_;
        } else if (allow_backspace_ && own_name == backspace_name_ && down) {
            const std::vector<detail::Character> chars = detail::characters(current_);
            if (!chars.empty()) current_.resize(current_.size() - chars.back().bytes.size());
        } else if (down) {
            const std::vector<detail::Character> chars = detail::characters(name);
            if (chars.size() == 1) {
                current_ += shift_ != caps_ ? detail::to_utf8(detail::to_upper(chars.front().code_point)) : name;
            } else {
                std::string text = std::move(current_);
                current_.clear();
                return text;
            }
        }
    }
    if (finished_) return std::nullopt;
    finished_ = true;
    return std::move(current_);
}

TypedStrings get_typed_strings(TypedStrings::EventSource next_event, bool allow_backspace) {
    return TypedStrings(std::move(next_event), allow_backspace, detail::system_name());
}

std::vector<std::string> get_typed_strings(const std::vector<KeyboardEvent>& events, bool allow_backspace) {
    TypedStrings strings(
        [&events, at = std::size_t{0}]() mutable -> std::optional<KeyboardEvent> {
            if (at == events.size()) return std::nullopt;
            return events[at++];
        },
        allow_backspace, detail::system_name());
    std::vector<std::string> texts;
    while (std::optional<std::string> text = strings.next()) texts.push_back(std::move(*text));
    return texts;
}

// ---- Recording --------------------------------------------------------------------

namespace {

// The latest recording of each loaded library: its queue and the remover of
// its hook. Callers may start and stop recordings from any thread.
struct Recording {
    const detail::Library* library = nullptr;
    std::pair<std::shared_ptr<EventQueue>, Remover> queue_and_remover;
};

// Made on first use (a static initializer of another file may come first)
// and kept for the life of the process, like the library state it refers to.
struct LatestRecording {
    std::mutex lock;
    Recording recording;
};

LatestRecording& latest_recording() {
    static LatestRecording* const latest = new LatestRecording;
    return *latest;
}

}  // namespace

namespace {

// Starts a recording whose hook is `put`, and makes it the latest.
std::pair<std::shared_ptr<EventQueue>, Remover> start_recording_through(std::shared_ptr<EventQueue> queue,
                                                                        Callback put) {
    detail::Library& lib = detail::library();
    Remover remover = hook(std::move(put));
    std::pair<std::shared_ptr<EventQueue>, Remover> started{std::move(queue), remover};
    LatestRecording& state = latest_recording();
    std::lock_guard lock(state.lock);
    state.recording = {&lib, started};
    return started;
}

}  // namespace

std::pair<std::shared_ptr<EventQueue>, Remover> start_recording(std::shared_ptr<EventQueue> recorded_events_queue) {
    std::shared_ptr<EventQueue> queue = recorded_events_queue ? std::move(recorded_events_queue)
                                                              : std::make_shared<EventQueue>();
    return start_recording_through(queue, [queue](const KeyboardEvent& event) { queue->put(event); });
}

std::vector<KeyboardEvent> stop_recording() {
    const detail::Library& lib = detail::library();
    std::pair<std::shared_ptr<EventQueue>, Remover> latest;
    {
        LatestRecording& state = latest_recording();
        std::lock_guard lock(state.lock);
        if (state.recording.library != &lib) throw ValueError("Must call \"start_recording\" before.");
        latest = state.recording.queue_and_remover;
    }
    unhook(latest.second);
    return latest.first->contents();
}

std::vector<KeyboardEvent> record(const Key& until, bool suppress, bool trigger_on_release) {
    detail::KeyboardListener& listener = detail::library().listener;
    // With suppression the stop hotkey decides on the listening thread before
    // its own event is handed on: from that event on nothing is recorded, so
    // the suppressed stop key is not.
    auto cut = std::make_shared<std::atomic<std::uint64_t>>(UINT64_MAX);
    auto queue = std::make_shared<EventQueue>();
    start_recording_through(queue, [queue, cut, &listener](const KeyboardEvent& event) {
        if (listener.done_count() < cut->load()) queue->put(event);
    });
    auto fired = std::make_shared<detail::Event>();
    Remover stop = add_hotkey(
        until,
        [fired, cut, suppress, &listener] {
            if (suppress && listener.on_listening_thread()) cut->store(std::min(cut->load(), listener.queued_count()));
            fired->set();
        },
        {}, suppress, 1, trigger_on_release);
    fired->wait();
    remove_hotkey(stop);
    // The events typed before the stop are recorded before it ends. (Not on
    // the library's own threads, which would wait for themselves.)
    if (!detail::this_thread_is_daemon) {
        const std::uint64_t typed_before = listener.queued_count();
        while (listener.done_count() < typed_before) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::vector<KeyboardEvent> events = stop_recording();
    if (suppress && trigger_on_release) {
        // The stop key's key-downs waited for its key-up and went with it:
        // they never reached the system, nor do they belong to the recording.
        const ParsedHotkey parsed = parse_hotkey(until);
        std::vector<ScanCode> stop_codes;
        if (!parsed.empty())
            for (const ScanCodes& key : parsed.back()) stop_codes.insert(stop_codes.end(), key.begin(), key.end());
        while (!events.empty() && events.back().event_type == KEY_DOWN &&
               std::find(stop_codes.begin(), stop_codes.end(), events.back().scan_code) != stop_codes.end())
            events.pop_back();
    }
    return events;
}

void play(const std::vector<KeyboardEvent>& events, double speed_factor) {
    const std::vector<ScanCode> state = stash_state();
    std::optional<double> last_time;
    for (const KeyboardEvent& event : events) {
        if (speed_factor > 0 && last_time) {
            // Events out of time order follow at once.
            const double pause = (event.time - *last_time) / speed_factor;
            if (pause > 0) detail::sleep_seconds(pause);
        }
        last_time = event.time;
        const Key key = event.scan_code != 0 ? Key(event.scan_code) : Key(event.name.value_or(""));
        if (event.event_type == KEY_DOWN)
            press(key);
        else
            release(key);
    }
    restore_modifiers(state);
}

}  // namespace keyboard
