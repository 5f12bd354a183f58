// The hotkey engine: scan-code combinations, single- and multi-step hotkeys,
// removing and remapping them, and waiting for one.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "library.hpp"

namespace keyboard {

namespace detail {

namespace {

std::atomic<double (*)()> test_clock{nullptr};

}  // namespace

double monotonic() {
    if (double (*clock)() = test_clock.load(std::memory_order_acquire)) return clock();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void set_clock_for_testing(double (*clock)()) { test_clock.store(clock, std::memory_order_release); }

}  // namespace detail

namespace {

using detail::Library;

// A remover's own handle, filled in right after the remover is made (a
// Handle does not own the function it names: no reference cycle).
struct SelfHandle {
    std::optional<Handle> handle;
};

std::string combination_repr(const ScanCodes& codes) {
    std::string text = "(";
    for (std::size_t i = 0; i < codes.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(codes[i]);
    }
    if (codes.size() == 1) text += ",";
    return text + ")";
}

// Every combination of one step: one code of each key, in the order of the
// Cartesian product (the last key's codes change fastest), each sorted.
std::vector<ScanCodes> combine_step(const HotkeyStep& step) {
    std::vector<ScanCodes> combinations;
    if (std::any_of(step.begin(), step.end(), [](const ScanCodes& key) { return key.empty(); })) return combinations;
    // Their number is the product of the keys' code counts: a long text of
    // keys with several codes each ("ctrl+ctrl+...") would take the process's
    // time and memory for ever. No keyboard holds such a step.
    constexpr std::size_t most_combinations = 4096;
    std::size_t count = 1;
    for (const ScanCodes& key : step) {
        if (key.size() > most_combinations / count)
            throw ValueError("A hotkey step has more than " + std::to_string(most_combinations) +
                             " scan-code combinations; it cannot be pressed.");
        count *= key.size();
    }
    std::vector<std::size_t> at(step.size(), 0);
    for (;;) {
        ScanCodes combination;
        combination.reserve(step.size());
        for (std::size_t k = 0; k < step.size(); ++k) combination.push_back(step[k][at[k]]);
        std::sort(combination.begin(), combination.end());
        combinations.push_back(std::move(combination));
        std::size_t k = step.size();
        while (k > 0 && ++at[k - 1] == step[k - 1].size()) at[--k] = 0;
        if (k == 0) return combinations;
    }
}

bool truthy(const Key& key) {
    if (key.is_number()) return key.number() != 0;
    if (key.is_str()) return !key.str().empty();
    return !key.list().empty();
}

// Injects held events again, oldest first.
void replay_held(const std::vector<KeyboardEvent>& events) {
    for (const KeyboardEvent& event : events) {
        if (event.event_type == KEY_DOWN)
            press(event.scan_code);
        else
            release(event.scan_code);
    }
}

// ---- Multi-step hotkeys ---------------------------------------------------------

// The state of one multi-step hotkey. The listening thread (catch_misses, and
// the step handlers with suppression) and the processing thread (the step
// handlers without) both drive it, so everything below `mutex` is guarded by
// it. The user's callback and the replay of held events run without it.
//
// Handlers and the catch_misses hook refer to the state weakly; the state is
// owned by the hotkey's remover, so nothing forms a reference cycle.
struct HotkeyState : std::enable_shared_from_this<HotkeyState> {
    HotkeyState(Library& lib, std::vector<std::vector<ScanCodes>> steps, bool on_release, double timeout,
                bool suppress, HotkeyCallback callback)
        : lib(lib),
          steps(std::move(steps)),
          trigger(on_release ? KEY_UP : KEY_DOWN),
          timeout(timeout),
          suppress(suppress),
          callback(std::move(callback)) {
        for (const auto& combinations : this->steps) {
            std::vector<ScanCode> allowed;
            for (const ScanCodes& combination : combinations) allowed.insert(allowed.end(), combination.begin(), combination.end());
            std::sort(allowed.begin(), allowed.end());
            allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
            allowed_keys_by_step.push_back(std::move(allowed));
        }
    }

    // Arms step `new_index`. Called with `mutex` held.
    void set_index(std::size_t new_index);
    // A miss: the armed step leaves the tables, step 0 is armed again, and
    // the held events are handed back for replay. Called with `mutex` held.
    std::vector<KeyboardEvent> fail() {
        remove_last_step();
        std::vector<KeyboardEvent> held = std::move(suppressed_events);
        suppressed_events.clear();
        set_index(0);
        return held;
    }

    // Fixed at registration.
    Library& lib;
    const std::vector<std::vector<ScanCodes>> steps;
    std::vector<std::vector<ScanCode>> allowed_keys_by_step;  // ascending, per step
    const std::string trigger;                                // KEY_DOWN or KEY_UP
    const double timeout;                                     // 0: no time limit
    const bool suppress;
    const HotkeyCallback callback;
    Callback catch_misses;  // set once, right after construction

    std::mutex mutex;
    std::size_t index = 0;
    // Counts armings, so that a handler called for a step that has been left
    // meanwhile (a walk over an older table, another thread) does nothing.
    std::uint64_t arming = 0;
    // False once the hotkey is removed or its handlers were cleared away.
    bool live = true;
    Remover remove_catch_misses;  // empty until the first arming
    Remover remove_last_step;
    std::vector<KeyboardEvent> suppressed_events;
    double last_update = -std::numeric_limits<double>::infinity();
};

HotkeyHandler intermediate_step_handler(std::weak_ptr<HotkeyState> weak, std::uint64_t arming, std::size_t next) {
    return [weak = std::move(weak), arming, next](const KeyboardEvent& event) {
        std::shared_ptr<HotkeyState> state = weak.lock();
        if (!state) return true;
        std::lock_guard lock(state->mutex);
        if (!state->live || state->arming != arming) return true;
        if (event.event_type == KEY_UP) {
            state->remove_last_step();
            state->set_index(next);
        }
        state->suppressed_events.push_back(event);
        return false;
    };
}

HotkeyHandler last_step_handler(std::weak_ptr<HotkeyState> weak, std::uint64_t arming) {
    return [weak = std::move(weak), arming](const KeyboardEvent& event) {
        std::shared_ptr<HotkeyState> state = weak.lock();
        if (!state) return true;
        std::uint64_t current;
        {
            std::lock_guard lock(state->mutex);
            if (!state->live || state->arming != arming) return true;
            if (event.event_type == KEY_UP) {
                state->remove_last_step();
                state->set_index(0);
            }
            current = state->arming;
        }
        const bool accepted = event.event_type == state->trigger && state->callback();
        std::vector<KeyboardEvent> held;
        {
            std::lock_guard lock(state->mutex);
            if (!state->live) {
                // The callback removed its own hotkey: nothing to re-arm, but
                // what was held back still reaches the system.
                if (!accepted) return false;
                held = std::move(state->suppressed_events);
                state->suppressed_events.clear();
            } else if (state->arming != current) {
                return accepted;  // another thread moved the hotkey on meanwhile
            } else if (accepted) {
                held = state->fail();
            } else {
                state->suppressed_events.assign(1, event);
                return false;
            }
        }
        replay_held(held);
        return true;
    };
}

bool catch_misses(const std::weak_ptr<HotkeyState>& weak, const KeyboardEvent& event) {
    std::shared_ptr<HotkeyState> state = weak.lock();
    if (!state) return true;
    std::vector<KeyboardEvent> held;
    {
        std::lock_guard lock(state->mutex);
        if (!state->live || state->index == 0) return true;
        const std::vector<ScanCode>& allowed = state->allowed_keys_by_step[state->index];
        bool miss = event.event_type == state->trigger &&
                    !std::binary_search(allowed.begin(), allowed.end(), event.scan_code);
        if (!miss && state->timeout != 0) miss = detail::monotonic() - state->last_update >= state->timeout;
        if (!miss) return true;
        held = state->fail();
    }
    replay_held(held);
    return true;
}

void HotkeyState::set_index(std::size_t new_index) {
    index = new_index;
    ++arming;
    if (new_index == 0) {
        if (remove_catch_misses) remove_catch_misses();
        remove_catch_misses = Remover([] {});
    }
    if (new_index == 1) {
        remove_catch_misses();
        remove_catch_misses = hook(catch_misses, true);
    }
    HotkeyHandler handler = index + 1 == steps.size() ? last_step_handler(weak_from_this(), arming)
                                                      : intermediate_step_handler(weak_from_this(), arming, index + 1);
    remove_last_step = detail::add_hotkey_step(std::move(handler), steps[index], suppress);
    last_update = detail::monotonic();
}

// Multi-step hotkeys that may still have handlers or a hook installed, so that
// clearing the hotkey tables can take their hooks down too.
std::mutex multi_step_lock;
std::vector<std::weak_ptr<HotkeyState>> multi_step_states;

void remember(const std::shared_ptr<HotkeyState>& state) {
    std::lock_guard lock(multi_step_lock);
    std::erase_if(multi_step_states, [](const std::weak_ptr<HotkeyState>& s) { return s.expired(); });
    multi_step_states.push_back(state);
}

std::vector<std::shared_ptr<HotkeyState>> remembered(const Library& lib) {
    std::vector<std::shared_ptr<HotkeyState>> states;
    std::lock_guard lock(multi_step_lock);
    for (const auto& weak : multi_step_states)
        if (auto state = weak.lock(); state && &state->lib == &lib) states.push_back(std::move(state));
    return states;
}

// Files the three registry entries and makes the remover find its own.
Remover file_hotkey(Library& lib, const Key& hotkey, const HotkeyCallback& callback,
                    const std::shared_ptr<SelfHandle>& self, Remover remover) {
    self->handle.emplace(remover);
    lib.hotkeys.set(hotkey, remover);
    lib.hotkeys.set(remover, remover);
    lib.hotkeys.set(callback, remover);
    return remover;
}

Remover add_single_step(Library& lib, const Key& hotkey, HotkeyCallback callback,
                        const std::vector<ScanCodes>& combinations, bool suppress, bool on_release) {
    HotkeyHandler handler = [&lib, callback, on_release](const KeyboardEvent& event) -> bool {
        if (!on_release && event.event_type == KEY_UP && lib.logically_pressed_keys.contains(event.scan_code))
            return true;
        if (event.event_type == (on_release ? KEY_UP : KEY_DOWN)) return callback();
        return false;
    };
    Remover step_remover = detail::add_hotkey_step(std::move(handler), combinations, suppress);
    auto self = std::make_shared<SelfHandle>();
    Remover remover = [&lib, step_remover, hotkey, callback, self] {
        step_remover();
        lib.hotkeys.erase(hotkey);
        lib.hotkeys.erase(*self->handle);
        lib.hotkeys.erase(callback);
    };
    return file_hotkey(lib, hotkey, callback, self, std::move(remover));
}

Remover add_multi_step(Library& lib, const Key& hotkey, HotkeyCallback callback,
                       std::vector<std::vector<ScanCodes>> steps, bool suppress, double timeout, bool on_release) {
    auto state = std::make_shared<HotkeyState>(lib, std::move(steps), on_release, timeout, suppress, callback);
    state->catch_misses = [weak = std::weak_ptr<HotkeyState>(state)](const KeyboardEvent& event) {
        return catch_misses(weak, event);
    };
    {
        std::lock_guard lock(state->mutex);
        state->set_index(0);
    }
    remember(state);

    auto self = std::make_shared<SelfHandle>();
    Remover remover = [&lib, state, hotkey, callback, self] {
        {
            std::lock_guard lock(state->mutex);
            state->live = false;
            state->remove_catch_misses();
            state->remove_last_step();
        }
        lib.hotkeys.erase(hotkey);
        lib.hotkeys.erase(*self->handle);
        lib.hotkeys.erase(callback);
    };
    return file_hotkey(lib, hotkey, callback, self, std::move(remover));
}

}  // namespace

std::vector<std::vector<ScanCodes>> parse_hotkey_combinations(const Key& hotkey) {
    std::vector<std::vector<ScanCodes>> steps;
    for (const HotkeyStep& step : parse_hotkey(hotkey)) steps.push_back(combine_step(step));
    return steps;
}

Remover detail::add_hotkey_step(HotkeyHandler handler, const std::vector<ScanCodes>& combinations, bool suppress) {
    Library& lib = library();
    KeyboardListener& listener = lib.listener;
    KeyboardListener::HotkeyTable& table = suppress ? listener.blocking_hotkeys : listener.nonblocking_hotkeys;
    for (const ScanCodes& combination : combinations) {
        for (ScanCode code : combination)
            if (lib.is_modifier_code(code)) listener.filtered_modifiers.add(code, 1);
        table.append(combination, handler);
    }
    return [&lib, &table, handler, combinations] {
        for (const ScanCodes& combination : combinations) {
            for (ScanCode code : combination)
                if (lib.is_modifier_code(code)) lib.listener.filtered_modifiers.add(code, -1);
            if (!table.remove_first(combination, handler))
                throw ValueError("The hotkey handler is not filed under " + combination_repr(combination) + " any more.");
        }
    };
}

Remover add_hotkey(const Key& hotkey, HotkeyCallback callback, std::tuple<>, bool suppress, double timeout,
                   bool trigger_on_release) {
    if (!callback) throw ValueError("A hotkey needs a callback.");
    Library& lib = detail::library();
    lib.listener.start_if_necessary();
    std::vector<std::vector<ScanCodes>> steps = parse_hotkey_combinations(hotkey);
    if (steps.size() <= 1)
        return add_single_step(lib, hotkey, std::move(callback), steps.empty() ? std::vector<ScanCodes>{} : steps.front(),
                               suppress, trigger_on_release);
    return add_multi_step(lib, hotkey, std::move(callback), std::move(steps), suppress, timeout, trigger_on_release);
}

void remove_hotkey(const Handle& hotkey_or_callback) { detail::library().hotkeys.get(hotkey_or_callback)(); }

void unhook_all_hotkeys() {
    Library& lib = detail::library();
    // Multi-step hotkeys past their first step have a hook installed that
    // would otherwise stay for good and fail at its next miss.
    for (const std::shared_ptr<HotkeyState>& state : remembered(lib)) {
        std::lock_guard lock(state->mutex);
        if (!state->live) continue;
        state->live = false;
        if (state->index != 0) {
            try {
                state->remove_catch_misses();
            } catch (const Error&) {
                // unhook_all emptied the blocking hooks already.
            }
            state->remove_catch_misses = Remover([] {});
        }
    }
    lib.listener.blocking_hotkeys.clear();
    lib.listener.nonblocking_hotkeys.clear();
}

Remover remap_hotkey(const Key& src, const Key& dst, bool suppress, bool trigger_on_release) {
    Library& lib = detail::library();
    HotkeyCallback handler = [&lib, dst] {
        const std::vector<ScanCode> allowed = lib.listener.modifier_states.codes_in(detail::ModifierState::allowed);
        for (ScanCode code : allowed) release(code);
        send(dst);
        for (auto code = allowed.rbegin(); code != allowed.rend(); ++code) press(*code);
        return false;
    };
    return add_hotkey(src, std::move(handler), {}, suppress, 1, trigger_on_release);
}

void wait(const std::optional<Key>& hotkey, bool suppress, bool trigger_on_release) {
    if (hotkey && truthy(*hotkey)) {
        auto fired = std::make_shared<detail::Event>();
        Remover remove = add_hotkey(*hotkey, [fired] { fired->set(); }, {}, suppress, 1, trigger_on_release);
        fired->wait();
        remove_hotkey(remove);
        return;
    }
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1000000));
}

}  // namespace keyboard
