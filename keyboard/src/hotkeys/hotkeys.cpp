// The hotkey engine: scan-code combinations, single- and multi-step hotkeys,
// removing and remapping them, and waiting for one.
#include <algorithm>
#include <atomic>
#include <chrono>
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
// that undoes it.
template <class Table, class Handler>
Remover file_step(Library& lib, Table& table, Handler handler, const std::vector<ScanCodes>& combinations) {
    file_combinations(lib, table, handler, combinations);
    return [&lib, &table, handler, combinations = Combinations(combinations)] {
        unfile_combinations(lib, table, handler, combinations);
    };
}

// ---- Multi-step hotkeys ---------------------------------------------------------

struct HotkeyState;

}  // namespace

// The multi-step hotkeys of one library, and the events that the
// suppressing ones withhold. A withheld event is held once however many
// hotkeys hold it (hotkeys that share their first steps share it): it
// reaches the system at most once, when the last of its holders gives up,
// and never before an older event that is still held.
struct detail::HotkeyEngine {
    explicit HotkeyEngine(Library& lib) : lib(lib) {}

    struct Held {
        std::uint64_t serial;  // the listener's number of the event; 0: a modifier taken in
        KeyboardEvent event;
        std::vector<const HotkeyState*> holders;
    };

    Library& lib;
    CowList<std::shared_ptr<HotkeyState>> blocking;     // registered, with suppression
    CowList<std::shared_ptr<HotkeyState>> nonblocking;  // registered, without

    // Below: guarded by `mutex`, taken after a hotkey's own lock, never before.
    std::mutex mutex;
    std::deque<Held> held;
    // Modifiers whose key-down a replay pressed and whose key-up has not
    // reached the system yet.
    std::set<ScanCode> replayed_down;

    void hold(const HotkeyState* owner, std::uint64_t serial, const KeyboardEvent& event) {
        std::lock_guard lock(mutex);
        hold_locked(owner, serial, event);
    }
    // Holds the key-down of a modifier that the listener withheld for this
    // step, unless the owner holds that press already.
    void take_in_modifier(const HotkeyState* owner, const KeyboardEvent& down) {
        std::lock_guard lock(mutex);
        Held* last = last_of(down.scan_code);
        if (last && last->event.event_type == KEY_DOWN) {
            if (std::find(last->holders.begin(), last->holders.end(), owner) == last->holders.end())
                last->holders.push_back(owner);
            return;
        }
        held.push_back({0, down, {owner}});
    }
    // The owner gives up: what nobody holds any more is handed back for
    // replay, oldest first.
    std::vector<KeyboardEvent> let_go(const HotkeyState* owner) {
        std::lock_guard lock(mutex);
        for (Held& h : held) std::erase(h.holders, owner);
        return free_front();
    }
    // The owner used what it holds (its hotkey fired): gone for every holder.
    std::vector<KeyboardEvent> drop(const HotkeyState* owner) {
        std::lock_guard lock(mutex);
        std::erase_if(held, [&](const Held& h) { return holds(h, owner); });
        return free_front();
    }
    // The owner's events reach the system now, and are gone for every holder.
    std::vector<KeyboardEvent> deliver(const HotkeyState* owner) {
        std::lock_guard lock(mutex);
        std::vector<KeyboardEvent> out;
        for (const Held& h : held)
            if (holds(h, owner)) out.push_back(h.event);
        std::erase_if(held, [&](const Held& h) { return holds(h, owner); });
        std::vector<KeyboardEvent> rest = free_front();
        out.insert(out.end(), rest.begin(), rest.end());
        return out;
    }
    bool holds_down(const HotkeyState* owner, ScanCode code) {
        std::lock_guard lock(mutex);
        const Held* last = last_of(code);
        return last && last->event.event_type == KEY_DOWN && holds(*last, owner);
    }

    // Injects what a replay hands back, marked as this process's own.
    void replay(const std::vector<KeyboardEvent>& events) {
        for (const KeyboardEvent& event : events) {
            const bool down = event.event_type == KEY_DOWN;
            if (lib.is_modifier_code(event.scan_code)) {
                std::lock_guard lock(mutex);
                if (down)
                    replayed_down.insert(event.scan_code);
                else
                    replayed_down.erase(event.scan_code);
            }
            if (down)
                lib.inject_press(event.scan_code);
            else
                lib.inject_release(event.scan_code);
        }
    }

    void hold_locked(const HotkeyState* owner, std::uint64_t serial, const KeyboardEvent& event) {
        if (!held.empty() && held.back().serial == serial && serial != 0) {
            auto& holders = held.back().holders;
            if (std::find(holders.begin(), holders.end(), owner) == holders.end()) holders.push_back(owner);
            return;
        }
        held.push_back({serial, event, {owner}});
    }
    static bool holds(const Held& h, const HotkeyState* owner) {
        return std::find(h.holders.begin(), h.holders.end(), owner) != h.holders.end();
    }
    Held* last_of(ScanCode code) {
        for (auto h = held.rbegin(); h != held.rend(); ++h)
            if (h->event.scan_code == code) return &*h;
        return nullptr;
    }
    std::vector<KeyboardEvent> free_front() {
        std::vector<KeyboardEvent> out;
        while (!held.empty() && held.front().holders.empty()) {
            out.push_back(std::move(held.front().event));
            held.pop_front();
        }
        return out;
    }
};

namespace {

using detail::HotkeyEngine;
using detail::CowList;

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

// One multi-step hotkey. Each step's handler is filed once, at registration,
// and answers only while its step is the armed one; advancing changes
// `index`, nothing else. The listening thread (the miss check and, with
// suppression, the step handlers) and the processing thread (the step
// handlers without suppression) both drive it, so its changing fields are
// guarded by `mutex`; the user's callback and replays run without it.
struct HotkeyState {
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

    std::optional<bool> on_step(std::size_t step, const KeyboardEvent& event);
    // A miss: a key that the armed step does not hold, or a step that came
    // too late. Called with `mutex` held and a step past the first armed.
    bool is_miss(const KeyboardEvent& event) const {
        const std::vector<ScanCode>& allowed = allowed_keys_by_step[index];
        // A key-down of another key always breaks the sequence; a key-up
        // only where key-ups trigger (a key held from before may go up).
        if ((event.event_type == trigger || event.event_type == KEY_DOWN) &&
            !std::binary_search(allowed.begin(), allowed.end(), event.scan_code))
            return true;
        // Timed by when the event was captured, not by when it is handled.
        return timeout != 0 && event.time - last_update >= timeout;
    }
    // The modifiers held back for this step go with the event held for it.
    void take_in_pending_modifiers(const KeyboardEvent& event) {
        std::vector<KeyboardEvent> pending;
        {
            std::lock_guard lock(lib.pressed_events_lock);
            for (const KeyboardEvent& down : lib.pressed_events.events())
                if (down.scan_code != event.scan_code &&
                    lib.listener.modifier_states.get(down.scan_code) == detail::ModifierState::pending)
                    pending.push_back(down);
        }
        for (const KeyboardEvent& down : pending) engine.take_in_modifier(this, down);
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
    double last_update = 0;  // capture time of the event that armed the step
};

std::optional<bool> HotkeyState::on_step(std::size_t step, const KeyboardEvent& event) {
    const bool last = step + 1 == steps.size();
    const std::uint64_t serial = lib.listener.event_serial();
    {
        std::lock_guard lock(mutex);
        if (!live || index != step) return std::nullopt;
        if (!last) {
            // Every event under the step is held; its first key-up arms the next.
            if (event.event_type == KEY_UP) {
                index = step + 1;
                last_update = event.time;
            }
            if (suppress) {
                take_in_pending_modifiers(event);
                engine.hold(this, serial, event);
            }
            return false;
        }
        if (event.event_type == KEY_UP) index = 0;
    }
    const bool accepted = event.event_type == trigger && callback();
    std::vector<KeyboardEvent> replay;
    {
        std::lock_guard lock(mutex);
        if (!live) {
            // The callback removed its own hotkey; the remover gave up what
            // was held.
        } else if (!suppress) {
            // Its keys have reached the system already: nothing to replay.
            if (accepted) index = 0;
        } else if (accepted) {
            // Everything held reaches the system before the event, the
            // modifiers held back for this step included.
            take_in_pending_modifiers(event);
            replay = engine.deliver(this);
            index = 0;
        } else {
            // The hotkey used what it held; a key-down that leaves it at its
            // last step is held in their place.
            replay = engine.drop(this);
            if (index != 0) {
                take_in_pending_modifiers(event);
                engine.hold(this, serial, event);
            }
        }
    }
    engine.replay(replay);
    return accepted;
}

detail::StepHandler step_handler(std::weak_ptr<HotkeyState> weak, std::size_t step) {
    return [weak = std::move(weak), step](const KeyboardEvent& event) -> std::optional<bool> {
        std::shared_ptr<HotkeyState> state = weak.lock();
        if (!state) return std::nullopt;
        return state->on_step(step, event);
    };
}

// Takes a hotkey out of service: its handlers leave the tables (unless the
// tables were cleared), it leaves the engine, and what it held is given up.
void retire(const std::shared_ptr<HotkeyState>& state, bool remove_handlers) {
    std::vector<KeyboardEvent> replay;
    {
        std::lock_guard lock(state->mutex);
        if (remove_handlers)
            for (const Remover& remove : state->step_removers) remove();
        if (!state->live) return;
        state->live = false;
        state->index = 0;
        if (state->suppress) replay = state->engine.let_go(state.get());
    }
    auto& registered = state->suppress ? state->engine.blocking : state->engine.nonblocking;
    registered.remove_first(state);
    (state->suppress ? state->lib.listener.multi_step_blocking : state->lib.listener.multi_step_nonblocking) -= 1;
    detail::note_table_change();
    state->engine.replay(replay);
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

// A single-step hotkey as filed: all that its remover needs, in one block.
struct SingleStep : SelfHandle {
    SingleStep(Library& lib, detail::KeyboardListener::HotkeyTable& table, HotkeyHandler handler,
               const std::vector<ScanCodes>& combinations, const Key& hotkey, HotkeyCallback callback)
        : lib(lib),
          table(table),
          handler(std::move(handler)),
          combinations(combinations),
          hotkey(hotkey),
          callback(std::move(callback)) {}

    Library& lib;
    detail::KeyboardListener::HotkeyTable& table;
    const HotkeyHandler handler;
    const Combinations combinations;
    const Key hotkey;
    const HotkeyCallback callback;
};

Remover add_single_step(Library& lib, const Key& hotkey, HotkeyCallback callback,
                        const std::vector<ScanCodes>& combinations, bool suppress, bool on_release) {
    HotkeyHandler handler = [&lib, callback, on_release](const KeyboardEvent& event) -> bool {
        if (!on_release && event.event_type == KEY_UP && lib.logically_pressed_keys.contains(event.scan_code))
            return true;
        if (event.event_type == (on_release ? KEY_UP : KEY_DOWN)) return callback();
        return false;
    };
    auto& table = suppress ? lib.listener.blocking_hotkeys : lib.listener.nonblocking_hotkeys;
    file_combinations(lib, table, handler, combinations);
    auto single = std::make_shared<SingleStep>(lib, table, std::move(handler), combinations, hotkey, callback);
    Remover remover = [single] {
        unfile_combinations(single->lib, single->table, single->handler, single->combinations);
        erase_own_entries(single->lib, single->hotkey, single->callback, *single);
    };
    return file_hotkey(lib, hotkey, callback, single, std::move(remover));
}

Remover add_multi_step(Library& lib, const Key& hotkey, HotkeyCallback callback,
                       std::vector<std::vector<ScanCodes>> steps, bool suppress, double timeout, bool on_release) {
    auto state = std::make_shared<HotkeyState>(lib, std::move(steps), on_release, timeout, suppress, callback);
    auto& table = suppress ? lib.listener.blocking_steps : lib.listener.nonblocking_steps;
    for (std::size_t step = 0; step < state->steps.size(); ++step)
        state->step_removers.push_back(file_step(lib, table, step_handler(state, step), state->steps[step]));
    (suppress ? state->engine.blocking : state->engine.nonblocking).push_back(state);
    (suppress ? lib.listener.multi_step_blocking : lib.listener.multi_step_nonblocking) += 1;
    detail::note_table_change();

    auto self = std::make_shared<SelfHandle>();
    Remover remover = [&lib, state, hotkey, callback, self] {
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

void detail::judge_misses(Library& lib, const KeyboardEvent& event, bool suppress) {
    HotkeyEngine& engine = engine_of(lib);
    auto states = (suppress ? engine.blocking : engine.nonblocking).snapshot();
    for (const std::shared_ptr<HotkeyState>& state : *states) {
        if (state->index.load(std::memory_order_relaxed) == 0) continue;
        std::vector<KeyboardEvent> replay;
        {
            std::lock_guard lock(state->mutex);
            if (!state->live || state->index == 0 || !state->is_miss(event)) continue;
            state->index = 0;
            if (suppress) replay = engine.let_go(state.get());
        }
        engine.replay(replay);
    }
}

bool detail::take_over_press(Library& lib, ScanCode code) {
    HotkeyEngine& engine = engine_of(lib);
    bool taken = false;
    auto states = engine.blocking.snapshot();  // kept alive for the walk
    for (const std::shared_ptr<HotkeyState>& state : *states) {
        std::vector<KeyboardEvent> replay;
        {
            std::lock_guard lock(state->mutex);
            if (!state->live || !engine.holds_down(state.get(), code)) continue;
            taken = true;
            state->index = 0;
            replay = engine.let_go(state.get());
        }
        engine.replay(replay);
    }
    if (taken) return true;
    std::lock_guard lock(engine.mutex);
    return engine.replayed_down.contains(code);
}

bool detail::modifier_released(Library& lib, const KeyboardEvent& event, bool accept) {
    HotkeyEngine& engine = engine_of(lib);
    std::lock_guard lock(engine.mutex);
    const bool replayed = engine.replayed_down.erase(event.scan_code) != 0;
    if (accept) return true;
    HotkeyEngine::Held* down = engine.last_of(event.scan_code);
    if (down && down->event.event_type == KEY_DOWN && !down->holders.empty()) {
        engine.held.push_back({0, event, down->holders});
        return false;
    }
    return replayed;
}

Remover add_hotkey(const Key& hotkey, HotkeyCallback callback, std::tuple<>, bool suppress, double timeout,
                   bool trigger_on_release) {
    if (!callback) throw ValueError("A hotkey needs a callback.");
    Library& lib = detail::library();
    lib.listener.start_if_necessary();
    // A key without codes would make a hotkey that can never fire.
    std::vector<std::vector<ScanCodes>> steps = combinations_of(detail::parse_mapped_hotkey(hotkey));
    if (steps.size() <= 1)
        return add_single_step(lib, hotkey, std::move(callback), steps.empty() ? std::vector<ScanCodes>{} : steps.front(),
                               suppress, trigger_on_release);
    return add_multi_step(lib, hotkey, std::move(callback), std::move(steps), suppress, timeout, trigger_on_release);
}

void remove_hotkey(const Handle& hotkey_or_callback) { detail::library().hotkeys.get(hotkey_or_callback)(); }

void unhook_all_hotkeys() {
    Library& lib = detail::library();
    HotkeyEngine& engine = engine_of(lib);
    for (auto* registered : {&engine.blocking, &engine.nonblocking}) {
        auto states = registered->snapshot();  // kept alive for the walk
        for (const std::shared_ptr<HotkeyState>& state : *states) retire(state, false);
    }
    lib.listener.blocking_hotkeys.clear();
    lib.listener.nonblocking_hotkeys.clear();
    lib.listener.blocking_steps.clear();
    lib.listener.nonblocking_steps.clear();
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
