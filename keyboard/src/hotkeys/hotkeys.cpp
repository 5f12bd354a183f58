// The hotkey engine: scan-code combinations, single- and multi-step hotkeys,
// removing and remapping them, and waiting for one.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/library.hpp"

namespace keyboard {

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

// The combinations of one step in one block: each one's length, then its codes.
class Combinations {
public:
    explicit Combinations(const std::vector<ScanCodes>& combinations) {
        std::size_t size = 0;
        for (const ScanCodes& combination : combinations) size += 1 + combination.size();
        codes_.reserve(size);
        for (const ScanCodes& combination : combinations) {
            codes_.push_back(static_cast<ScanCode>(combination.size()));
            codes_.insert(codes_.end(), combination.begin(), combination.end());
        }
    }
    template <class F>
    void for_each(F&& f) const {
        for (auto at = codes_.begin(); at != codes_.end();) {
            const auto end = at + 1 + *at;
            f(ScanCodes(at + 1, end));
            at = end;
        }
    }

private:
    ScanCodes codes_;
};

// Files `handler` under every combination of one step, counting the
// modifiers of each combination.
template <class Table, class Handler>
void file_combinations(Library& lib, Table& table, const Handler& handler, const std::vector<ScanCodes>& combinations) {
    for (const ScanCodes& combination : combinations) {
        for (ScanCode code : combination)
            if (lib.is_modifier_code(code)) lib.listener.filtered_modifiers.add(code, 1);
        table.append(combination, handler);
    }
}

// Undoes file_combinations; fails at the first combination that no longer
// holds the handler.
template <class Table, class Handler>
void unfile_combinations(Library& lib, Table& table, const Handler& handler, const Combinations& combinations) {
    combinations.for_each([&](const ScanCodes& combination) {
        for (ScanCode code : combination)
            if (lib.is_modifier_code(code)) lib.listener.filtered_modifiers.add(code, -1);
        if (!table.remove_first(combination, handler))
            throw ValueError("The hotkey handler is not filed under " + combination_repr(combination) + " any more.");
    });
}

// Files `handler` under every combination of one step; returns the remover
// that undoes it. A remover that runs a second time, or after the tables were
// cleared, finds its handlers gone and changes nothing.
template <class Table, class Handler>
Remover file_step(Library& lib, Table& table, Handler handler, const std::vector<ScanCodes>& combinations) {
    std::lock_guard registering(lib.registration_lock);
    file_combinations(lib, table, handler, combinations);
    auto filed = std::make_shared<std::atomic<bool>>(true);
    const std::uint64_t generation = lib.hotkey_generation.load();
    const bool nothing_filed = combinations.empty();
    return [&lib, &table, handler, filed, generation, nothing_filed, combinations = Combinations(combinations)] {
        if (nothing_filed) return;
        std::lock_guard registering(lib.registration_lock);
        if (!filed->exchange(false) || lib.hotkey_generation.load() != generation) {
            std::string where = "any combination";
            combinations.for_each([&](const ScanCodes& first) {
                if (where == "any combination") where = combination_repr(first);
            });
            throw ValueError("The hotkey handler is not filed under " + where + " any more.");
        }
        unfile_combinations(lib, table, handler, combinations);
    };
}

// ---- Multi-step hotkeys ---------------------------------------------------------

struct HotkeyState;

}  // namespace

// The multi-step hotkeys of one library, and the clock that lets go what the
// suppressing ones hold once their step times out.
struct detail::HotkeyEngine {
    explicit HotkeyEngine(Library& lib) : lib(lib) {}

    Library& lib;
    CowList<std::shared_ptr<HotkeyState>> blocking;     // registered, with suppression
    CowList<std::shared_ptr<HotkeyState>> nonblocking;  // registered, without

    // Steps waiting for their time-out, by when it comes.
    std::mutex clock_mutex;
    std::condition_variable clock_changed;
    struct Armed {
        std::weak_ptr<HotkeyState> state;
        std::uint64_t arming;  // which arming of the step the time-out is for
    };
    std::multimap<std::chrono::steady_clock::time_point, Armed> deadlines;
    bool clock_running = false;

    void time_out_at(std::chrono::steady_clock::time_point when, Armed armed);
    void run_clock();
};

namespace {

using detail::HotkeyEngine;
using detail::CowList;
using detail::StepAnswer;

std::mutex engine_lock;

HotkeyEngine& engine_of(Library& lib) {
    if (HotkeyEngine* engine = lib.hotkey_engine.load(std::memory_order_acquire)) return *engine;
    std::lock_guard lock(engine_lock);
    HotkeyEngine* engine = lib.hotkey_engine.load(std::memory_order_acquire);
    if (!engine) {
        engine = new HotkeyEngine(lib);  // lives as long as its library: for good
        lib.hotkey_engine.store(engine, std::memory_order_release);
    }
    return *engine;
}

// One multi-step hotkey (or a release-triggered hotkey of one step, which
// holds its key-downs until its key-up). Each step's handler is filed once,
// at registration, and answers only while its step is the armed one. With
// suppression everything that changes it runs on the listening thread (its
// handlers, the miss check, its time-out and its retirement), and what it
// holds is kept by the listener; without, the processing thread drives its
// steps and it holds nothing. Its changing fields are guarded by `mutex`;
// the user's callback runs without it.
struct HotkeyState : std::enable_shared_from_this<HotkeyState> {
    HotkeyState(Library& lib, std::vector<std::vector<ScanCodes>> steps, bool on_release, double timeout,
                bool suppress, HotkeyCallback callback)
        : lib(lib),
          engine(engine_of(lib)),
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

    StepAnswer on_step(std::size_t step, const KeyboardEvent& event);
    // Whether the event breaks the sequence: a key that the armed step does
    // not hold, or a step that came too late. Called with `mutex` held, while
    // a step past the first is armed or the first holds events.
    bool is_miss(const KeyboardEvent& event, const detail::PressedKeys& pressed) const {
        const std::vector<ScanCode>& allowed = allowed_keys_by_step[index];
        // A key-down of another key always breaks the sequence; a key-up
        // only where key-ups trigger (a key held from before may go up).
        if ((event.event_type == trigger || event.event_type == KEY_DOWN) &&
            !std::binary_search(allowed.begin(), allowed.end(), event.scan_code))
            return true;
        // So does a key-down after which the keys held can no longer make the
        // step: ctrl still held into a step without it.
        if (event.event_type == KEY_DOWN && !could_still_make(pressed)) return true;
        // And a key-up that breaks a chord the step holds keys of, without
        // completing it (a key withheld by a key hook went up first, say).
        if (event.event_type == KEY_UP && own && !makes(pressed)) return true;
        // Timed by when the event was captured, not by when it is handled.
        return index != 0 && timeout != 0 && event.time - last_update >= timeout;
    }
    // Whether the keys held are one combination of the armed step.
    bool makes(const detail::PressedKeys& pressed) const {
        for (const ScanCodes& combination : steps[index])
            if (std::ranges::equal(pressed.codes(), combination)) return true;
        return false;
    }
    // Whether the keys held are all within one combination of the armed step.
    bool could_still_make(const detail::PressedKeys& pressed) const {
        for (const ScanCodes& combination : steps[index])
            if (std::ranges::all_of(pressed.codes(),
                                    [&](ScanCode code) { return std::ranges::binary_search(combination, code); }))
                return true;
        return false;
    }
    // Back to the first step, letting go what it holds (listening thread,
    // `mutex` held).
    void start_over() {
        index = 0;
        own = false;
        ++armed;
        if (holding) {
            holding = false;
            lib.listener.let_go(this);
        }
    }
    StepAnswer hold() {
        holding = true;
        return {StepAnswer::hold, this};
    }

    // Fixed at registration.
    Library& lib;
    HotkeyEngine& engine;
    const std::vector<std::vector<ScanCodes>> steps;
    std::vector<std::vector<ScanCode>> allowed_keys_by_step;  // ascending, per step
    const std::string trigger;                                // KEY_DOWN or KEY_UP
    const double timeout;                                     // 0: no time limit
    const bool suppress;
    const HotkeyCallback callback;
    std::vector<Remover> step_removers;

    std::mutex mutex;
    // The armed step; read without the lock for the quick test of the miss
    // check, changed only with it.
    std::atomic<std::size_t> index{0};
    // False once the hotkey is removed or the hotkey tables were cleared.
    bool live = true;
    std::atomic<bool> holding{false};  // the listener keeps events for it
    bool own = false;              // the armed step holds key-downs of its own chord
    std::uint64_t moved_at = 0;    // the event that last moved it to another step
    std::uint64_t armed = 0;       // counts every arming: a time-out is for one
    double last_update = 0;        // capture time of the event that armed the step
};

StepAnswer HotkeyState::on_step(std::size_t step, const KeyboardEvent& event) {
    const bool last = step + 1 == steps.size();
    // The event's number on the thread that runs the step.
    const std::uint64_t serial = suppress ? lib.listener.event_serial() : lib.listener.done_count() + 1;
    const bool down = event.event_type == KEY_DOWN;
    {
        std::lock_guard lock(mutex);
        if (!live || index != step) return {};
        // An event moves a hotkey by one step at most.
        if (moved_at == serial) return {};
        if (!last) {
            // Every event under the step is held; its first key-up arms the next.
            if (down) own = true;
            if (!down) {
                index = step + 1;
                own = false;
                moved_at = serial;
                last_update = event.time;
                const std::uint64_t arming = ++armed;
                // What it holds is let go at the time-out, whether or not
                // another key comes.
                if (suppress && timeout > 0 && timeout < 1e9)
                    engine.time_out_at(std::chrono::steady_clock::now() +
                                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(timeout)),
                                       {weak_from_this(), arming});
            }
            return suppress ? hold() : StepAnswer{StepAnswer::pass};
        }
        if (event.event_type != trigger) {
            // The key-downs of a step that fires on its key-up wait for it.
            if (down) {
                own = true;
                return suppress ? hold() : StepAnswer{StepAnswer::pass};
            }
            return {};
        }
        index = 0;
        own = false;
        moved_at = serial;
        ++armed;
    }
    // A failing callback lets the event through, and what the hotkey held with it.
    bool accepted = true;
    try {
        accepted = callback();
    } catch (...) {
        detail::report_error("Error in hotkey callback", std::current_exception());
    }
    std::lock_guard lock(mutex);
    if (suppress && holding) {
        holding = false;
        // Fired: what it held reaches the system before the event, or never.
        if (accepted)
            lib.listener.let_go(this);
        else
            lib.listener.take(this);
    }
    return {accepted ? StepAnswer::pass : StepAnswer::take};
}

detail::StepHandler step_handler(std::weak_ptr<HotkeyState> weak, std::size_t step) {
    return [weak = std::move(weak), step](const KeyboardEvent& event) -> StepAnswer {
        std::shared_ptr<HotkeyState> state = weak.lock();
        if (!state) return {};
        return state->on_step(step, event);
    };
}

}  // namespace

void HotkeyEngine::time_out_at(std::chrono::steady_clock::time_point when, Armed armed) {
    {
        std::lock_guard lock(clock_mutex);
        deadlines.emplace(when, std::move(armed));
        if (!clock_running) {
            clock_running = true;
            std::thread([this] {
                this_thread_is_daemon = true;
                run_clock();
            }).detach();
        }
    }
    clock_changed.notify_all();
}

void HotkeyEngine::run_clock() {
    std::unique_lock lock(clock_mutex);
    for (;;) {
        if (deadlines.empty()) {
            // Idle for a while: the thread goes, the next time-out starts one.
            if (!clock_changed.wait_for(lock, std::chrono::seconds(2), [&] { return !deadlines.empty(); })) {
                clock_running = false;
                return;
            }
            continue;
        }
        const auto first = deadlines.begin()->first;
        if (std::chrono::steady_clock::now() < first) {
            clock_changed.wait_until(lock, first);
            continue;
        }
        Armed due = std::move(deadlines.begin()->second);
        deadlines.erase(deadlines.begin());
        lock.unlock();
        if (std::shared_ptr<HotkeyState> state = due.state.lock()) {
            // Judged where its events are: the step may have moved on since.
            lib.listener.run_on_listening_thread([state, arming = due.arming] {
                {
                    std::lock_guard guard(state->mutex);
                    if (!state->live || state->index == 0 || state->armed != arming) return;
                    state->start_over();
                }
                state->lib.listener.settle_withheld();
            });
        }
        lock.lock();
    }
}

namespace {

// Takes a hotkey out of service: its handlers leave the tables (unless the
// tables were cleared), it leaves the engine, and what it held reaches the
// system, in its place among the events (on the listening thread).
void retire(const std::shared_ptr<HotkeyState>& state, bool remove_handlers) {
    {
        std::lock_guard lock(state->mutex);
        if (!state->live) {
            if (remove_handlers)
                for (const Remover& remove : state->step_removers) remove();  // fails: removed already
            return;
        }
        state->live = false;
    }
    if (remove_handlers)
        for (const Remover& remove : state->step_removers) remove();
    auto& registered = state->suppress ? state->engine.blocking : state->engine.nonblocking;
    registered.remove_first(state);
    (state->suppress ? state->lib.listener.multi_step_blocking : state->lib.listener.multi_step_nonblocking) -= 1;
    if (state->suppress)
        state->lib.listener.run_on_listening_thread([state] {
            {
                std::lock_guard lock(state->mutex);
                state->index = 0;
                state->holding = false;
                state->lib.listener.let_go(state.get());
            }
            state->lib.listener.settle_withheld();
        });
}

// Files the three registry entries; the remover deletes only the entries
// that still name it.
Remover file_hotkey(Library& lib, const Key& hotkey, const HotkeyCallback& callback,
                    const std::shared_ptr<SelfHandle>& self, Remover remover) {
    self->handle.emplace(remover);
    lib.hotkeys.set(hotkey, remover);
    lib.hotkeys.set(remover, remover);
    lib.hotkeys.set(callback, remover);
    return remover;
}

void erase_own_entries(Library& lib, const Key& hotkey, const HotkeyCallback& callback, const SelfHandle& self) {
    const Handle& me = *self.handle;
    lib.hotkeys.erase_if_is(hotkey, me);
    lib.hotkeys.erase_if_is(*self.handle, me);
    lib.hotkeys.erase_if_is(callback, me);
}

Remover add_single_step(Library& lib, const Key& hotkey, HotkeyCallback callback,
                        const std::vector<ScanCodes>& combinations, bool suppress, bool on_release) {
    // Fires on every key-down that completes the step (or its key-up); a
    // key-up goes where its key-down went.
    HotkeyHandler handler = [callback, on_release](const KeyboardEvent& event) -> bool {
        if (event.event_type == (on_release ? KEY_UP : KEY_DOWN)) return callback();
        return true;
    };
    auto& table = suppress ? lib.listener.blocking_hotkeys : lib.listener.nonblocking_hotkeys;
    auto self = std::make_shared<SelfHandle>();
    std::lock_guard registering(lib.registration_lock);
    Remover remove_step = file_step(lib, table, std::move(handler), combinations);
    Remover remover = [&lib, remove_step, hotkey, callback, self] {
        std::lock_guard registering(lib.registration_lock);
        remove_step();
        erase_own_entries(lib, hotkey, callback, *self);
    };
    return file_hotkey(lib, hotkey, callback, self, std::move(remover));
}

Remover add_multi_step(Library& lib, const Key& hotkey, HotkeyCallback callback,
                       std::vector<std::vector<ScanCodes>> steps, bool suppress, double timeout, bool on_release) {
    auto state = std::make_shared<HotkeyState>(lib, std::move(steps), on_release, timeout, suppress, callback);
    auto& table = suppress ? lib.listener.blocking_steps : lib.listener.nonblocking_steps;
    auto self = std::make_shared<SelfHandle>();
    std::lock_guard registering(lib.registration_lock);
    for (std::size_t step = 0; step < state->steps.size(); ++step)
        state->step_removers.push_back(file_step(lib, table, step_handler(state, step), state->steps[step]));
    (suppress ? state->engine.blocking : state->engine.nonblocking).push_back(state);
    (suppress ? lib.listener.multi_step_blocking : lib.listener.multi_step_nonblocking) += 1;

    Remover remover = [&lib, state, hotkey, callback, self] {
        std::lock_guard registering(lib.registration_lock);
        retire(state, true);
        erase_own_entries(lib, hotkey, callback, *self);
    };
    return file_hotkey(lib, hotkey, callback, self, std::move(remover));
}

}  // namespace

namespace {
std::vector<std::vector<ScanCodes>> combinations_of(const ParsedHotkey& parsed) {
    std::vector<std::vector<ScanCodes>> steps;
    for (const HotkeyStep& step : parsed) steps.push_back(combine_step(step));
    return steps;
}
}  // namespace

std::vector<std::vector<ScanCodes>> parse_hotkey_combinations(const Key& hotkey) {
    return combinations_of(parse_hotkey(hotkey));
}

Remover detail::add_hotkey_step(HotkeyHandler handler, const std::vector<ScanCodes>& combinations, bool suppress) {
    Library& lib = library();
    KeyboardListener& listener = lib.listener;
    return file_step(lib, suppress ? listener.blocking_hotkeys : listener.nonblocking_hotkeys, std::move(handler),
                     combinations);
}

// ---- The engine as the listener meets it ------------------------------------------

void detail::judge_misses(Library& lib, const KeyboardEvent& event, const detail::PressedKeys& pressed, bool suppress) {
    HotkeyEngine& engine = engine_of(lib);
    auto states = (suppress ? engine.blocking : engine.nonblocking).snapshot();
    for (const std::shared_ptr<HotkeyState>& state : *states) {
        if (state->index.load(std::memory_order_relaxed) == 0 && !(suppress && state->holding.load(std::memory_order_relaxed))) continue;
        std::lock_guard lock(state->mutex);
        if (!state->live || (state->index == 0 && !state->holding) || !state->is_miss(event, pressed)) continue;
        state->start_over();
    }
}

Remover add_hotkey(const Key& hotkey, HotkeyCallback callback, std::tuple<>, bool suppress, double timeout,
                   bool trigger_on_release) {
    if (!callback) throw ValueError("A hotkey needs a callback.");
    Library& lib = detail::library();
    lib.listener.start_if_necessary();
    // A key without codes would make a hotkey that can never fire.
    std::vector<std::vector<ScanCodes>> steps = combinations_of(detail::parse_mapped_hotkey(hotkey));
    // A suppressing hotkey that fires on its key-up holds its key-downs
    // until then, as the last step of a multi-step hotkey does.
    if (steps.empty() || (steps.size() == 1 && !(suppress && trigger_on_release)))
        return add_single_step(lib, hotkey, std::move(callback), steps.empty() ? std::vector<ScanCodes>{} : steps.front(),
                               suppress, trigger_on_release);
    return add_multi_step(lib, hotkey, std::move(callback), std::move(steps), suppress, timeout, trigger_on_release);
}

void remove_hotkey(const Handle& hotkey_or_callback) { detail::library().hotkeys.get(hotkey_or_callback)(); }

void unhook_all_hotkeys() {
    Library& lib = detail::library();
    HotkeyEngine& engine = engine_of(lib);
    {
        std::lock_guard registering(lib.registration_lock);
        for (auto* registered : {&engine.blocking, &engine.nonblocking}) {
            auto states = registered->snapshot();  // kept alive for the walk
            for (const std::shared_ptr<HotkeyState>& state : *states) retire(state, false);
        }
        lib.listener.blocking_hotkeys.clear();
        lib.listener.nonblocking_hotkeys.clear();
        lib.listener.blocking_steps.clear();
        lib.listener.nonblocking_steps.clear();
        // No hotkey is left to count a modifier: none is kept back any more.
        lib.listener.filtered_modifiers.clear();
        lib.hotkey_generation.fetch_add(1);
        // The removers stay callable (they fail), but nothing keeps them.
        lib.hotkeys.clear();
    }
    if (lib.listener.listening() && lib.listener.suppressing())
        lib.listener.run_on_listening_thread([&lib] { lib.listener.let_go_modifiers(); });
}

Remover remap_hotkey(const Key& src, const Key& dst, bool suppress, bool trigger_on_release) {
    Library& lib = detail::library();
    HotkeyCallback handler = [&lib, dst] {
        // The modifiers the user holds in the system are lifted around dst.
        std::vector<ScanCode> lifted;
        for (ScanCode code : lib.logically_pressed_keys())
            if (lib.is_modifier_code(code)) lifted.push_back(code);
        for (ScanCode code : lifted) release(code);
        send(dst);
        for (auto code = lifted.rbegin(); code != lifted.rend(); ++code) press(*code);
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
