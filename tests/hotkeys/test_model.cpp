// A model-based test of suppression: random registrations and random typing
// from a seed, run through the public API on the scripted backend, and
// compared with a small reference model of what the user's system should
// receive. A failing case is shrunk and printed with its seed.
//
//   KEYBOARD_MODEL_SEEDS=20000 ./test_model     more seeds
//   KEYBOARD_MODEL_SEED=1234 ./test_model       one seed, printed in full
//   KEYBOARD_MODEL_FIRST_SEED=5000 ./test_model another range of seeds
//
// The model (one place, `model()` below) reads the rules this way:
//  - P is the set of keys the user physically holds; a key-up still holds
//    its own key. A blocking hook's rejected events are seen by nothing: the
//    key is not in P, judges nothing, reaches nobody. A key withheld by a key
//    hook (block_key, a remap's source) is in P and is judged for misses of
//    the multi-step hotkeys, but reaches no hotkey, word listener or system;
//    a remap's target comes after the modifiers kept back and with those
//    owed to the user.
//  - A key-down's fate: swallowed when a suppressing hotkey fires on it (or
//    on a later event while holding it) and its callback answers false;
//    otherwise delivered. Holding only delays; it never reorders. A repeat
//    of a key whose press a hotkey took is taken too, unless a suppressing
//    hotkey fires on the repeat.
//  - A key-up reaches the system exactly when the system holds the key
//    then: after a write() from a callback released it, it does not. A
//    key-up is never kept for its own sake; it waits behind what is kept.
//  - write() releases what the system holds when its callback runs (a
//    suppressing hotkey's before the event is decided, another's after)
//    and presses the modifiers again. What the misses of the event let go
//    reaches the system before any callback runs on the event.
//  - Only suppressing hotkeys' callbacks type (write) here: they run on the
//    listening thread, in step with the typing. Other callbacks and word
//    listeners run on the processing thread while the typing goes on, so
//    which of the user's later keys their write() would find held is a
//    matter of timing; they send keys of their own or nothing.
//  - A modifier key-down, while a suppressing hotkey is registered and some
//    hotkey names the modifier, waits for the next event the hotkeys see:
//    swallowed with it when a suppressing hotkey fires on it and answers
//    false, kept with it when a hotkey keeps it, else delivered before it.
//  - A modifier a hotkey took that the user still holds is pressed again (in
//    the order pressed) before the next key-down delivered, as the user held
//    it when that key-down was typed.
//  - Hotkey steps match when P equals one of their combinations. Multi-step
//    hotkeys: events that match the armed step are held; the first key-up
//    that matches the step arms the next; at a step past the first (or the
//    first while it holds events) a key-down outside the step's keys, or
//    after which P is within none of its combinations, (and, with
//    trigger_on_release, a key-up outside them) or an event `timeout` after
//    arming is a miss: back to step 0, held events delivered, the event
//    judged again. With trigger_on_release a key-up at the last step that
//    does not fire, once the step holds key-downs of its own, leaves the
//    combination (a miss).
//  - Non-suppressing hotkeys run the same state machine; they only count.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/library.hpp"
#include "scripted_backend.hpp"

namespace {

using keyboard::KEY_DOWN;
using keyboard::KEY_UP;
using keyboard::KeyboardEvent;
using keyboard::Remover;
using keyboard::testing::ScriptedBackend;

// ---- Keys ----------------------------------------------------------------------

// The keys the user types (scan codes of the scripted US layout).
struct TypedKey {
    const char* name;
    int code;
    bool modifier;
};
const std::vector<TypedKey> typed_keys = {
    {"a", 30, false},          {"s", 31, false},           {"d", 32, false},          {"b", 48, false},
    {"x", 45, false},          {"space", 57, false},       {"left ctrl", 29, true},   {"right ctrl", 57373, true},
    {"left shift", 42, true},  {"right shift", 54, true},  {"left alt", 56, true},
};
// Typed once at the end of every scenario, after every time-out: no
// registration uses it.
constexpr int HARMLESS = 63;  // f5
// Keys only callbacks send: the typing never uses them.
const std::string output_letters = "qwerty";
const std::vector<int> output_codes = {16, 17, 18, 19, 20, 21};
// Keys only remaps send, each to one remap: z c v n.
const std::vector<int> remap_targets = {44, 46, 47, 49};

const TypedKey* typed_key(int code) {
    for (const TypedKey& k : typed_keys)
        if (k.code == code) return &k;
    return nullptr;
}
bool is_user_code(int code) { return code == HARMLESS || typed_key(code) != nullptr; }
bool is_modifier_code(int code) {
    const TypedKey* k = typed_key(code);
    return k && k->modifier;
}
std::string code_name(int code) {
    if (code == HARMLESS) return "f5";
    if (const TypedKey* k = typed_key(code)) return k->name;
    for (std::size_t i = 0; i < output_codes.size(); ++i)
        if (output_codes[i] == code) return std::string(1, output_letters[i]);
    for (std::size_t i = 0; i < remap_targets.size(); ++i)
        if (remap_targets[i] == code) return std::string(1, "zcvn"[i]);
    return std::to_string(code);
}

// The keys a hotkey may name, with the scan codes each stands for.
struct HotkeyKey {
    const char* name;
    std::vector<int> codes;
};
const std::vector<HotkeyKey> hotkey_keys = {
    {"a", {30}},     {"s", {31}},         {"b", {48}},         {"d", {32}},          {"ctrl", {29, 57373}},
    {"shift", {42, 54}}, {"alt", {56, 57400}}, {"left ctrl", {29}}, {"right shift", {54}}, {"x", {45}},
};

// ---- Scenarios -----------------------------------------------------------------------

// What a callback does besides answering.
struct Output {
    enum Kind { none, send, write } kind = none;
    std::string text;    // one output letter for send, one or two for write
    bool exact = false;  // write: as characters rather than layout keys
};

struct HotkeyReg {
    std::vector<std::vector<int>> steps;  // indices into hotkey_keys
    bool suppress = false;
    bool on_release = false;
    double timeout = 1;
    bool answer = false;
    Output output;
};

struct BlockReg {
    enum Kind { block_key, blocking_hook, remap } kind = block_key;
    int code = 0;    // a typed key
    int target = 0;  // remap: an output key
};

struct WordReg {
    std::string word;  // typed letters, completed by space
    Output output;
    bool abbreviation = false;  // add_abbreviation(word, replacement) instead of a callback
    std::string replacement;
};

struct Action {
    enum Kind { down, up, remove_hotkey, remove_block, remove_word, unhook_all_hotkeys, unhook_all } kind = down;
    int code = 0;     // down, up
    double time = 0;  // down, up: seconds after the scenario's start
    int which = 0;    // remove_*: index of the registration
    bool is_key() const { return kind == down || kind == up; }
};

struct Scenario {
    std::uint64_t seed = 0;
    bool can_suppress = true;
    std::vector<HotkeyReg> hotkeys;
    std::vector<BlockReg> blocks;
    std::vector<WordReg> words;
    std::vector<Action> actions;  // as generated or shrunk; see normalized()
};

std::string hotkey_text(const HotkeyReg& h) {
    std::string text;
    for (std::size_t s = 0; s < h.steps.size(); ++s) {
        if (s) text += ", ";
        for (std::size_t k = 0; k < h.steps[s].size(); ++k) {
            if (k) text += "+";
            text += hotkey_keys[h.steps[s][k]].name;
        }
    }
    return text;
}

double longest_timeout(const Scenario& sc) {
    double longest = 2;  // word listeners
    for (const HotkeyReg& h : sc.hotkeys) longest = std::max(longest, h.timeout);
    return longest;
}

// The actions as run: key-ups only of keys held, removals only of what is
// still registered, and at the end every held key released, then a pause
// beyond every time-out and one harmless tap.
std::vector<Action> normalized(const Scenario& sc) {
    std::vector<Action> out;
    std::vector<int> held;  // in press order
    std::vector<bool> hotkey_on(sc.hotkeys.size(), true), block_on(sc.blocks.size(), true),
        word_on(sc.words.size(), true);
    double time = 0;
    for (const Action& a : sc.actions) {
        switch (a.kind) {
            case Action::down:
                if (std::find(held.begin(), held.end(), a.code) == held.end()) held.push_back(a.code);
                break;
            case Action::up: {
                auto at = std::find(held.begin(), held.end(), a.code);
                if (at == held.end()) continue;
                held.erase(at);
                break;
            }
            case Action::remove_hotkey:
                if (a.which >= static_cast<int>(hotkey_on.size()) || !hotkey_on[a.which]) continue;
                hotkey_on[a.which] = false;
                break;
            case Action::remove_block:
                if (a.which >= static_cast<int>(block_on.size()) || !block_on[a.which]) continue;
                block_on[a.which] = false;
                break;
            case Action::remove_word:
                if (a.which >= static_cast<int>(word_on.size()) || !word_on[a.which]) continue;
                word_on[a.which] = false;
                break;
            case Action::unhook_all_hotkeys: std::fill(hotkey_on.begin(), hotkey_on.end(), false); break;
            case Action::unhook_all:
                std::fill(hotkey_on.begin(), hotkey_on.end(), false);
                std::fill(block_on.begin(), block_on.end(), false);
                std::fill(word_on.begin(), word_on.end(), false);
                break;
        }
        if (a.is_key()) time = std::max(time, a.time);
        Action copy = a;
        if (copy.is_key()) copy.time = time;
        out.push_back(copy);
    }
    for (int code : held) out.push_back({Action::up, code, time += 0.05, 0});
    time += longest_timeout(sc) + 1;
    out.push_back({Action::down, HARMLESS, time, 0});
    out.push_back({Action::up, HARMLESS, time + 0.05, 0});
    return out;
}

// Short names for typing cases by hand: "+lctrl +a -a -lctrl".
int alias(const std::string& name) {
    static const std::map<std::string, int> codes = {
        {"a", 30},      {"s", 31},     {"d", 32},      {"b", 48},      {"x", 45},     {"space", 57},
        {"lctrl", 29},  {"rctrl", 57373}, {"lshift", 42}, {"rshift", 54}, {"lalt", 56}, {"f5", HARMLESS},
    };
    return codes.at(name);
}

// ---- Generator --------------------------------------------------------------------

std::optional<std::uint64_t> env_number(const char* name) {
    const char* text = std::getenv(name);
    if (!text || !*text) return std::nullopt;
    return std::strtoull(text, nullptr, 10);
}

// KEYBOARD_MODEL_RACY_WRITES=1 lets non-suppressing callbacks write and
// word listeners be abbreviations, as on the processing thread: what they
// release then depends on how far the typing has got, and a run may differ
// from the model without a fault.
bool racy_writes() {
    static const bool on = env_number("KEYBOARD_MODEL_RACY_WRITES").value_or(0) != 0;
    return on;
}

struct Generator {
    std::mt19937_64 rng;
    explicit Generator(std::uint64_t seed) : rng(seed) {}

    int below(int n) { return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(rng)); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng); }
    template <class T>
    const T& pick(const std::vector<T>& v) { return v[below(static_cast<int>(v.size()))]; }

    Output output() {
        Output out;
        const int r = below(10);
        if (r < 6) return out;
        if (r < 8) {
            out.kind = Output::send;
            out.text = std::string(1, output_letters[below(6)]);
        } else {
            out.kind = Output::write;
            out.text = std::string(1, output_letters[below(6)]);
            if (chance(0.5)) out.text += output_letters[below(6)];
            out.exact = chance(0.5);
        }
        return out;
    }

    // A step of distinct keys whose codes do not overlap, at most one of them
    // not a modifier most of the time.
    std::vector<int> step() {
        const int size = chance(0.4) ? 1 : chance(0.75) ? 2 : 3;
        std::vector<int> keys;
        std::set<int> codes;
        for (int tries = 0; static_cast<int>(keys.size()) < size && tries < 20; ++tries) {
            // Favour a, s, ctrl and shift, so that hotkeys meet each other.
            const int k = chance(0.6) ? std::vector<int>{0, 1, 4, 5}[below(4)] : below(static_cast<int>(hotkey_keys.size()));
            bool clash = false;
            for (int code : hotkey_keys[k].codes) clash = clash || codes.count(code);
            if (clash) continue;
            keys.push_back(k);
            for (int code : hotkey_keys[k].codes) codes.insert(code);
        }
        return keys;
    }

    HotkeyReg hotkey() {
        HotkeyReg h;
        const int steps = chance(0.55) ? 1 : chance(0.75) ? 2 : 3;
        for (int i = 0; i < steps; ++i) h.steps.push_back(step());
        h.suppress = chance(0.6);
        h.on_release = chance(0.2);
        h.timeout = std::vector<double>{0, 0.5, 1, 1, 2}[below(5)];
        h.answer = chance(0.5);
        h.output = output();
        // The same draws either way, so that a seed names the same case.
        if (!h.suppress && h.output.kind == Output::write && !racy_writes())
            h.output = {Output::send, h.output.text.substr(0, 1)};
        return h;
    }

    // One code standing for a hotkey key (a side of a modifier).
    int code_of(int hotkey_key) { return pick(hotkey_keys[hotkey_key].codes); }
    // A typed key: mostly one that some hotkey names.
    int some_key(const Scenario& sc, bool modifier) {
        std::vector<int> candidates;
        for (const HotkeyReg& h : sc.hotkeys)
            for (const auto& s : h.steps)
                for (int k : s) {
                    const int code = code_of(k);
                    if (typed_key(code) && is_modifier_code(code) == modifier) candidates.push_back(code);
                }
        if (!candidates.empty() && chance(0.7)) return pick(candidates);
        std::vector<int> all;
        for (const TypedKey& k : typed_keys)
            if (k.modifier == modifier) all.push_back(k.code);
        return pick(all);
    }

    Scenario scenario(std::uint64_t seed, bool can_suppress) {
        Scenario sc;
        sc.seed = seed;
        sc.can_suppress = can_suppress;
        const int hotkeys = 1 + below(4);
        for (int i = 0; i < hotkeys; ++i) sc.hotkeys.push_back(hotkey());
        if (chance(0.25)) {
            const int blocks = 1 + below(2);
            for (int i = 0; i < blocks; ++i) {
                BlockReg b;
                b.kind = static_cast<BlockReg::Kind>(below(3));
                b.code = chance(0.85) ? some_key(sc, false) : some_key(sc, true);
                b.target = remap_targets[i];
                sc.blocks.push_back(b);
            }
        }
        if (chance(0.15)) {
            const std::string letters = "asdbx";
            WordReg w;
            w.word = std::string(1, letters[below(5)]) + letters[below(5)];
            w.output = output();
            if (w.output.kind == Output::write) w.output = {Output::send, w.output.text.substr(0, 1)};
            if (w.output.kind == Output::send && w.output.text.empty()) w.output.text = "q";
            if (chance(0.4)) {
                w.output = {};
                w.replacement = std::string(1, output_letters[below(6)]) + output_letters[below(6)];
                w.abbreviation = racy_writes();
            }
            sc.words.push_back(w);
        }

        double t = 0;
        auto gap = [&] { return t += 0.01 * (1 + below(10)); };
        auto key = [&](Action::Kind kind, int code) { sc.actions.push_back({kind, code, gap(), 0}); };
        const int gestures = 4 + below(14);
        for (int g = 0; g < gestures; ++g) {
            switch (below(sc.words.empty() ? 10 : 12)) {
                case 10:
                case 11: {  // a word listener's word, then space
                    const std::string& word = pick(sc.words).word;
                    for (char c : word) {
                        const int code = alias(std::string(1, c));
                        key(Action::down, code);
                        key(Action::up, code);
                    }
                    key(Action::down, 57);
                    key(Action::up, 57);
                    break;
                }
                case 0:
                case 1: {  // a tap
                    const int k = some_key(sc, chance(0.15));
                    key(Action::down, k);
                    key(Action::up, k);
                    break;
                }
                case 2:
                case 3: {  // one of the hotkeys' steps, modifiers first, released in any order
                    const HotkeyReg& h = pick(sc.hotkeys);
                    const auto& s = pick(h.steps);
                    std::vector<int> codes;
                    for (int k : s) codes.push_back(code_of(k));
                    std::stable_partition(codes.begin(), codes.end(), is_modifier_code);
                    if (chance(0.2)) std::shuffle(codes.begin(), codes.end(), rng);
                    for (int c : codes)
                        if (typed_key(c)) key(Action::down, c);
                    if (chance(0.2) && !codes.empty() && typed_key(codes.back())) key(Action::down, codes.back());
                    if (chance(0.5)) std::shuffle(codes.begin(), codes.end(), rng);
                    for (int c : codes)
                        if (typed_key(c)) key(Action::up, c);
                    break;
                }
                case 4: {  // modifiers held around one or two keys
                    const int m = some_key(sc, true);
                    key(Action::down, m);
                    const int taps = 1 + below(2);
                    for (int i = 0; i < taps; ++i) {
                        const int k = some_key(sc, false);
                        key(Action::down, k);
                        key(Action::up, k);
                    }
                    key(Action::up, m);
                    break;
                }
                case 5: {  // rollover: the next key pressed before the previous one is released
                    const int k1 = some_key(sc, chance(0.2)), k2 = some_key(sc, chance(0.2));
                    key(Action::down, k1);
                    key(Action::down, k2);
                    key(Action::up, k1);
                    key(Action::up, k2);
                    break;
                }
                case 6: {  // auto-repeat
                    const int k = some_key(sc, chance(0.3));
                    const int repeats = 2 + below(3);
                    for (int i = 0; i < repeats; ++i) key(Action::down, k);
                    key(Action::up, k);
                    break;
                }
                case 7: {  // a key pressed now and released some gestures later
                    key(Action::down, some_key(sc, chance(0.5)));
                    break;
                }
                case 8: {  // a pause
                    t += std::vector<double>{0.3, 0.6, 1.0, 1.5, 2.5}[below(5)];
                    if (chance(0.3)) key(Action::up, some_key(sc, chance(0.5)));  // maybe lets go of a held key
                    break;
                }
                case 9: {  // a removal, now and then
                    if (!chance(0.4)) break;
                    Action a;
                    const int r = below(10);
                    if (r < 5) {
                        a.kind = Action::remove_hotkey;
                        a.which = below(static_cast<int>(sc.hotkeys.size()));
                    } else if (r < 7 && !sc.blocks.empty()) {
                        a.kind = Action::remove_block;
                        a.which = below(static_cast<int>(sc.blocks.size()));
                    } else if (r < 8 && !sc.words.empty()) {
                        a.kind = Action::remove_word;
                    } else {
                        a.kind = r < 9 ? Action::unhook_all_hotkeys : Action::unhook_all;
                    }
                    sc.actions.push_back(a);
                    break;
                }
            }
        }
        return sc;
    }
};

// ---- The reference model ------------------------------------------------------------

// One key event as the system receives it.
struct Item {
    bool down;
    int code;
    friend bool operator==(const Item&, const Item&) = default;
};

struct Expected {
    std::vector<int> fires;       // per hotkey
    std::vector<int> word_fires;  // per word listener
    std::vector<Item> stream;     // the user's keys the system receives, in order
    std::vector<bool> swallowed;  // per normalized action (key-downs)
    std::vector<int> pressed_after;  // per normalized action: is_pressed(its key) after it (-1: no key)
};

namespace model_detail {

using Keys = std::set<int>;

// Whether the held keys can all be given to distinct keys of the step
// (`full`: and every key of the step is used).
bool matches(const Keys& held, const std::vector<int>& step, bool full) {
    std::vector<bool> used(step.size(), false);
    for (int code : held) {
        bool found = false;
        for (std::size_t j = 0; j < step.size() && !found; ++j) {
            const auto& codes = hotkey_keys[step[j]].codes;
            if (!used[j] && std::find(codes.begin(), codes.end(), code) != codes.end()) used[j] = found = true;
        }
        if (!found) return false;
    }
    return !full || held.size() == step.size();
}

bool in_keys(int code, const std::vector<int>& step) {
    for (int k : step) {
        const auto& codes = hotkey_keys[k].codes;
        if (std::find(codes.begin(), codes.end(), code) != codes.end()) return true;
    }
    return false;
}

struct HotkeyState {
    bool active = true;
    std::size_t step = 0;
    double armed = 0;
    std::vector<int> held;  // action indices (non-suppressing hotkeys hold them only in name)
    std::size_t step_held = 0;  // how many of them were held before the step was armed
    static HotkeyState removed() {
        HotkeyState h;
        h.active = false;
        return h;
    }
};

}  // namespace model_detail

// `base`: the capture time of the scenario's start, so that time-outs are
// judged on the very numbers the library compares.
Expected model(const Scenario& sc, const std::vector<Action>& actions, double base = 0) {
    using namespace model_detail;
    Expected ex;
    ex.fires.assign(sc.hotkeys.size(), 0);
    ex.word_fires.assign(sc.words.size(), 0);
    ex.swallowed.assign(actions.size(), false);
    ex.pressed_after.assign(actions.size(), -1);

    std::vector<HotkeyState> hk(sc.hotkeys.size());
    std::vector<bool> block_on(sc.blocks.size(), true), word_on(sc.words.size(), true);
    struct WordState {
        std::string current;
        double last = -1;
    };
    std::vector<WordState> ws(sc.words.size());

    Keys pressed;                             // P
    std::vector<bool> hidden(actions.size(), false);  // withheld by a hook: no hotkey takes it
    std::vector<bool> remap_down(actions.size(), false);  // a remap presses its target in its place
    std::vector<int> waiting_modifiers;       // modifier key-downs waiting for the next event
    Keys press_taken;                         // keys whose press a firing hotkey took, until their key-up
    // Per write() a callback runs: the first of the user's events the system
    // had not received yet when it ran (it releases what the system holds).
    std::vector<std::size_t> writes;

    // A blocking hook hides the key's events from everything; a key hook
    // (block_key, a remap's source) keeps them from the system and from
    // every handler, but the key counts as pressed.
    auto blocked = [&](int code, bool by_hook) {
        for (std::size_t b = 0; b < sc.blocks.size(); ++b)
            if (block_on[b] && sc.blocks[b].code == code && (sc.blocks[b].kind == BlockReg::blocking_hook) == by_hook)
                return true;
        return false;
    };
    auto suppressing_registered = [&] {
        for (std::size_t n = 0; n < hk.size(); ++n)
            if (hk[n].active && sc.hotkeys[n].suppress) return true;
        return false;
    };
    auto named_by_a_hotkey = [&](int code) {
        for (std::size_t n = 0; n < hk.size(); ++n)
            if (hk[n].active)
                for (const auto& s : sc.hotkeys[n].steps)
                    if (in_keys(code, s)) return true;
        return false;
    };
    // The key hook that decides first on the key is a remap: its target goes
    // to the system in the key's place.
    auto remapped = [&](int code) {
        for (std::size_t b = 0; b < sc.blocks.size(); ++b)
            if (block_on[b] && sc.blocks[b].code == code && sc.blocks[b].kind != BlockReg::blocking_hook)
                return sc.blocks[b].kind == BlockReg::remap;
        return false;
    };
    // The first event still kept from the system: everything typed before it
    // has reached the system or was swallowed, everything after waits behind.
    // A key-up is never kept for its own sake: where its key-down reached the
    // system it only waits behind what is kept before it.
    auto first_withheld = [&] {
        std::size_t first = actions.size();
        for (std::size_t n = 0; n < hk.size(); ++n)
            if (hk[n].active && sc.hotkeys[n].suppress)
                for (int e : hk[n].held)
                    if (!ex.swallowed[e] && actions[e].kind == Action::down) first = std::min<std::size_t>(first, e);
        for (int e : waiting_modifiers)
            if (!ex.swallowed[e]) first = std::min<std::size_t>(first, e);
        return first;
    };
    auto take = [&](int e) {
        ex.swallowed[e] = true;
        if (pressed.count(actions[e].code)) press_taken.insert(actions[e].code);
    };

    for (std::size_t i = 0; i < actions.size(); ++i) {
        const Action& a = actions[i];
        switch (a.kind) {
            case Action::remove_hotkey: hk[a.which] = HotkeyState::removed(); continue;
            case Action::remove_block: block_on[a.which] = false; continue;
            case Action::remove_word: word_on[a.which] = false; continue;
            case Action::unhook_all:
                std::fill(block_on.begin(), block_on.end(), false);
                std::fill(word_on.begin(), word_on.end(), false);
                [[fallthrough]];
            case Action::unhook_all_hotkeys:
                for (auto& h : hk) h = HotkeyState::removed();
                waiting_modifiers.clear();
                continue;
            default: break;
        }
        const bool down = a.kind == Action::down;
        const int code = a.code;
        const bool repeat = down && pressed.count(code);
        if (!down) press_taken.erase(code);
        if (blocked(code, true)) {
            // Not pressed, not judged, seen by nobody.
            hidden[i] = true;
            ex.swallowed[i] = down;
            if (!down) pressed.erase(code);
            ex.pressed_after[i] = pressed.count(code);
            continue;
        }
        if (down) pressed.insert(code);
        const Keys held_now = pressed;  // a key-up still holds its own key
        if (!down) pressed.erase(code);
        ex.pressed_after[i] = pressed.count(code);
        const bool withheld_by_key_hook = blocked(code, false);
        hidden[i] = withheld_by_key_hook;
        // Misses first, every hotkey's: what a hotkey lets go on this event
        // (events typed before it) reaches the system before anything else
        // happens for the event, the callbacks that run on it included.
        for (std::size_t n = 0; n < hk.size(); ++n) {
            HotkeyState& h = hk[n];
            if (!h.active) continue;
            const HotkeyReg& reg = sc.hotkeys[n];
            const std::size_t last = reg.steps.size() - 1;
            auto miss = [&] {
                h.held.clear();  // delivered, unless swallowed already
                h.step = 0;
                h.step_held = 0;
            };
            // Whether the armed step holds key-downs of its own.
            auto step_begun = [&] {
                for (std::size_t e = h.step_held; e < h.held.size(); ++e)
                    if (actions[h.held[e]].kind == Action::down) return true;
                return false;
            };
            if (h.step > 0 && reg.timeout > 0 && (base + a.time) - (base + h.armed) >= reg.timeout) miss();
            if (h.step > 0 || !h.held.empty()) {
                // A key outside the step, or keys held that no combination of
                // the step takes in, miss.
                const auto& s = reg.steps[h.step];
                const bool outside = !in_keys(code, s);
                if ((down || reg.on_release) && outside) miss();
                else if (down && !matches(held_now, s, false)) miss();
                else if (reg.on_release && !down && h.step == last && step_begun() && !matches(held_now, s, true))
                    miss();
            }
        }
        const std::size_t withheld_before = first_withheld();

        // Then the steps and the firing, in registration order.
        bool fired_suppressing = false, swallowing = false, write_after = false;
        std::vector<std::size_t> holders;  // the suppressing hotkeys that hold the event
        for (std::size_t n = 0; n < hk.size(); ++n) {
            HotkeyState& h = hk[n];
            if (!h.active) continue;
            const HotkeyReg& reg = sc.hotkeys[n];
            const std::size_t last = reg.steps.size() - 1;
            auto hold = [&] {
                h.held.push_back(static_cast<int>(i));
                if (reg.suppress) holders.push_back(n);
            };
            auto fire = [&] {
                ++ex.fires[n];
                if (reg.output.kind == Output::write && sc.can_suppress) {
                    // A suppressing hotkey's callback runs before the event is
                    // decided; another's after it.
                    if (reg.suppress)
                        writes.push_back(std::min(withheld_before, i));
                    else
                        write_after = true;
                }
                if (reg.suppress) {
                    fired_suppressing = true;
                    if (!reg.answer) {
                        swallowing = true;
                        for (int e : h.held)
                            if (actions[e].kind == Action::down) take(e);
                        if (down) take(static_cast<int>(i));
                    }
                }
                h.held.clear();
                h.step = 0;
                h.step_held = 0;
            };
            if (withheld_by_key_hook) continue;  // judged for misses only
            const auto& s = reg.steps[h.step];
            if (h.step < last) {
                if (matches(held_now, s, true)) hold();
                if (!down && matches(held_now, s, true)) {
                    ++h.step;
                    h.armed = a.time;
                    h.step_held = h.held.size();
                }
            } else if (!reg.on_release) {
                if (down && matches(held_now, s, true)) fire();
            } else if (down) {
                if (matches(held_now, s, true)) hold();
            } else if (matches(held_now, s, true)) {
                fire();
            }
        }
        if (withheld_by_key_hook) {
            ex.swallowed[i] = down;
            if (down && remapped(code)) {
                // The target comes after the modifiers kept back, and with
                // those owed to the user.
                remap_down[i] = true;
                waiting_modifiers.clear();
            }
            continue;
        }

        // A repeat of a key whose press a hotkey took goes with it, unless a
        // hotkey fires on the repeat itself.
        const bool repeat_taken = repeat && press_taken.count(code) && !fired_suppressing;
        if (repeat_taken) ex.swallowed[i] = true;

        // Modifiers waiting for the next event: swallowed with a hotkey that
        // takes it, otherwise delivered before it (or kept with it).
        if (swallowing) {
            for (int e : waiting_modifiers) take(e);
            waiting_modifiers.clear();
        } else if (repeat_taken) {
        } else if (!holders.empty()) {
            // Kept with the event, by the hotkeys that keep it.
            for (std::size_t n : holders) {
                HotkeyState& h = hk[n];
                if (!h.active || h.held.empty() || h.held.back() != static_cast<int>(i)) continue;
                const std::size_t at = h.held.size() - 1;
                h.held.insert(h.held.begin() + static_cast<std::ptrdiff_t>(at), waiting_modifiers.begin(),
                              waiting_modifiers.end());
                if (h.step_held > at) h.step_held += waiting_modifiers.size();
            }
            waiting_modifiers.clear();
        } else if (down && is_modifier_code(code) && !fired_suppressing && sc.can_suppress &&
                   suppressing_registered() && (named_by_a_hotkey(code) || !waiting_modifiers.empty())) {
            waiting_modifiers.push_back(static_cast<int>(i));
        } else {
            waiting_modifiers.clear();
        }

        // Word listeners see the key-downs of keys that are not modifiers.
        if (down && !is_modifier_code(code)) {
            const std::string name = code_name(code);
            for (std::size_t w = 0; w < ws.size(); ++w) {
                if (!word_on[w]) continue;
                WordState& st = ws[w];
                if (st.last >= 0 && (base + a.time) - (base + st.last) > 2) st.current.clear();
                st.last = a.time;
                if (name == "space" && st.current == sc.words[w].word) {
                    ++ex.word_fires[w];
                    st.current.clear();
                    if (sc.words[w].abbreviation && sc.can_suppress) write_after = true;  // it types with write()
                } else if (name.size() > 1) {
                    st.current.clear();
                } else {
                    st.current += name;
                }
            }
        }
        if (write_after) writes.push_back(std::min(first_withheld(), i + 1));
    }

    // What reaches the system, in the order typed.
    std::sort(writes.begin(), writes.end());
    std::size_t next_write = 0;
    Keys system, user;
    std::map<int, bool> swallowed_by_hotkey;  // per modifier: its last key-down
    std::map<int, std::size_t> pressed_at;    // per key: when the user pressed it
    for (std::size_t i = 0; i < actions.size(); ++i) {
        // write() releases every key the system holds, then presses the
        // modifiers again.
        for (; next_write < writes.size() && writes[next_write] <= i; ++next_write)
            for (auto at = system.begin(); at != system.end();) at = is_modifier_code(*at) ? std::next(at) : system.erase(at);
        const Action& a = actions[i];
        if (!a.is_key()) continue;
        if (!sc.can_suppress) {
            ex.stream.push_back({a.kind == Action::down, a.code});
            continue;
        }
        if (a.kind == Action::down) {
            if (!user.count(a.code)) pressed_at[a.code] = i;
            user.insert(a.code);
            if (ex.swallowed[i] && !remap_down[i]) {
                swallowed_by_hotkey[a.code] = !hidden[i];
                continue;
            }
            swallowed_by_hotkey[a.code] = false;
            std::vector<std::pair<std::size_t, int>> again;
            for (int m : user)
                if (m != a.code && is_modifier_code(m) && !system.count(m) && swallowed_by_hotkey[m])
                    again.push_back({pressed_at[m], m});
            std::sort(again.begin(), again.end());
            for (auto [at, m] : again) {
                ex.stream.push_back({true, m});
                system.insert(m);
            }
            if (remap_down[i]) continue;  // its target is no key of the user's
            ex.stream.push_back({true, a.code});
            system.insert(a.code);
        } else {
            user.erase(a.code);
            if (system.count(a.code)) {
                ex.stream.push_back({false, a.code});
                system.erase(a.code);
            }
        }
    }
    return ex;
}

// ---- Running a scenario on the library --------------------------------------------------

// What the callbacks saw, from the threads they run on.
struct Shared {
    explicit Shared(std::size_t hotkeys, std::size_t words) : fires(hotkeys), word_fires(words) {}
    std::vector<std::atomic<int>> fires;
    std::vector<std::atomic<int>> word_fires;
    ScriptedBackend* backend = nullptr;
    std::mutex mutex;
    std::vector<std::pair<std::size_t, std::size_t>> write_spans;  // received() ranges typed by write()
    std::vector<std::string> errors;

    void perform(const Output& out) {
        try {
            if (out.kind == Output::send) {
                keyboard::send(out.text);
            } else if (out.kind == Output::write) {
                // write() lets go of the keys held and presses the modifiers
                // again; what it sends is kept out of the checks of order.
                const std::size_t begin = backend->received().size();
                keyboard::write(out.text, 0, true, out.exact);
                const std::size_t end = backend->received().size();
                std::lock_guard lock(mutex);
                write_spans.push_back({begin, end});
            }
        } catch (const std::exception& e) {
            std::lock_guard lock(mutex);
            errors.push_back(std::string("callback output failed: ") + e.what());
        }
    }
};

struct Observed {
    std::vector<int> fires, word_fires;
    std::vector<ScriptedBackend::Received> received;
    std::vector<std::pair<std::size_t, std::size_t>> write_spans;
    std::vector<int> held_by_system, keys_down_in_system;
    std::vector<int> still_pressed;  // typed keys is_pressed() still reports
    std::vector<int> pressed_after;  // per action: is_pressed(its key) after it (-1: no key)
    std::vector<std::string> errors;  // failures seen while running (is_pressed during typing, throws)
};

// Waits until the processing thread has handled everything queued.
void wait_processed() {
    auto& listener = keyboard::detail::library().listener;
    const auto target = listener.queued_count();
    while (listener.done_count() < target) std::this_thread::yield();
}

Observed run(const Scenario& sc, const std::vector<Action>& actions, double base) {
    std::shared_ptr<ScriptedBackend> backend = keyboard::testing::load_scripted();
    keyboard::detail::Library& lib = keyboard::detail::library();
    backend->set_can_suppress(sc.can_suppress);
    backend->set_shares_key_state(sc.can_suppress);
    auto shared = std::make_shared<Shared>(sc.hotkeys.size(), sc.words.size());
    shared->backend = backend.get();
    Observed ob;

    std::vector<Remover> hotkey_removers, block_removers, word_removers;
    for (std::size_t n = 0; n < sc.hotkeys.size(); ++n) {
        const HotkeyReg& h = sc.hotkeys[n];
        keyboard::HotkeyCallback callback = [shared, n, h] {
            ++shared->fires[n];
            shared->perform(h.output);
            return h.answer;
        };
        hotkey_removers.push_back(
            keyboard::add_hotkey(hotkey_text(h), callback, {}, h.suppress, h.timeout, h.on_release));
    }
    for (const BlockReg& b : sc.blocks) {
        switch (b.kind) {
            case BlockReg::block_key: block_removers.push_back(keyboard::block_key(b.code)); break;
            case BlockReg::blocking_hook:
                block_removers.push_back(keyboard::hook(
                    [code = b.code](const KeyboardEvent& e) { return e.scan_code != code; }, true));
                break;
            case BlockReg::remap: block_removers.push_back(keyboard::remap_key(b.code, b.target)); break;
        }
    }
    for (std::size_t w = 0; w < sc.words.size(); ++w) {
        const WordReg& reg = sc.words[w];
        if (reg.abbreviation) {
            // Plain hooks run in the order added: the two around the
            // abbreviation's own see what it typed, and count it.
            auto begin = std::make_shared<std::atomic<std::size_t>>(0);
            Remover before = keyboard::hook([shared, begin](const KeyboardEvent&) {
                *begin = shared->backend->received().size();
                return false;
            });
            Remover abbreviation = keyboard::add_abbreviation(reg.word, reg.replacement, false, 2);
            Remover after = keyboard::hook([shared, begin, w](const KeyboardEvent&) {
                const std::size_t end = shared->backend->received().size();
                if (end > *begin) {
                    std::lock_guard lock(shared->mutex);
                    shared->write_spans.push_back({*begin, end});
                    ++shared->word_fires[w];
                }
                return false;
            });
            word_removers.push_back([before, abbreviation, after]() mutable {
                before();
                abbreviation();
                after();
            });
            continue;
        }
        keyboard::HotkeyCallback callback = [shared, w, reg] {
            ++shared->word_fires[w];
            shared->perform(reg.output);
            return false;
        };
        word_removers.push_back(keyboard::add_word_listener(reg.word, callback, {"space"}, false, 2));
    }

    ob.pressed_after.assign(actions.size(), -1);
    auto attempt = [&](const char* what, const std::function<void()>& f) {
        try {
            f();
        } catch (const std::exception& e) {
            ob.errors.push_back(std::string(what) + " threw: " + e.what());
        }
    };
    for (std::size_t i = 0; i < actions.size(); ++i) {
        const Action& a = actions[i];
        switch (a.kind) {
            case Action::down:
            case Action::up: {
                const bool down = a.kind == Action::down;
                const std::string name = code_name(a.code);
                backend->feed(KeyboardEvent(down ? KEY_DOWN : KEY_UP, a.code, name, base + a.time));
                wait_processed();
                ob.pressed_after[i] = keyboard::is_pressed(a.code);
                break;
            }
            case Action::remove_hotkey: attempt("a hotkey's remover", [&] { hotkey_removers[a.which](); }); break;
            case Action::remove_block: attempt("a block's remover", [&] { block_removers[a.which](); }); break;
            case Action::remove_word: attempt("a word listener's remover", [&] { word_removers[a.which](); }); break;
            case Action::unhook_all_hotkeys: attempt("unhook_all_hotkeys", [] { keyboard::unhook_all_hotkeys(); }); break;
            case Action::unhook_all: attempt("unhook_all", [] { keyboard::unhook_all(); }); break;
        }
        if (!a.is_key()) wait_processed();
    }
    wait_processed();
    backend->settle();
    wait_processed();

    for (auto& f : shared->fires) ob.fires.push_back(f.load());
    for (auto& f : shared->word_fires) ob.word_fires.push_back(f.load());
    ob.received = backend->received();
    {
        std::lock_guard lock(shared->mutex);
        ob.write_spans = shared->write_spans;
        ob.errors.insert(ob.errors.end(), shared->errors.begin(), shared->errors.end());
    }
    ob.held_by_system = backend->held_by_system();
    ob.keys_down_in_system = lib.keys_down_in_system();
    for (const TypedKey& k : typed_keys)
        if (keyboard::is_pressed(k.code)) ob.still_pressed.push_back(k.code);
    return ob;
}

// ---- The checks --------------------------------------------------------------------------

enum class Fault { none, run_error, order, modifiers, left_down, fire_count, up_without_down };

const char* fault_name(Fault f) {
    switch (f) {
        case Fault::none: return "none";
        case Fault::run_error: return "an error or a wrong is_pressed() while typing";
        case Fault::order: return "(a) the user's keys reach the system otherwise than the model says";
        case Fault::modifiers: return "(b) a key-down reaches the system without the modifiers the user holds";
        case Fault::left_down: return "(c) something is left down at the end";
        case Fault::fire_count: return "(d) a hotkey or word listener fires a number of times the model does not";
        case Fault::up_without_down: return "(e) the system receives a key-up of a key it does not hold";
    }
    return "?";
}

// Whether the entry is one write() injected. A span may also take in the
// user's event the listening thread let through meanwhile: never excluded.
bool written(const Observed& ob, std::size_t at) {
    if (!ob.received[at].injected) return false;
    for (auto [begin, end] : ob.write_spans)
        if (at >= begin && at < end) return true;
    return false;
}

// The user's keys in what the system received, write() spans left out.
std::vector<Item> user_stream(const Observed& ob) {
    std::vector<Item> out;
    for (std::size_t i = 0; i < ob.received.size(); ++i) {
        const auto& r = ob.received[i];
        if (r.kind == ScriptedBackend::Received::type || written(ob, i) || !is_user_code(r.scan_code)) continue;
        out.push_back({r.kind == ScriptedBackend::Received::down, r.scan_code});
    }
    return out;
}

std::string show(const std::vector<Item>& items) {
    std::string s;
    for (const Item& it : items) s += std::string(s.empty() ? "" : " ") + (it.down ? "+" : "-") + code_name(it.code);
    return s.empty() ? "(nothing)" : s;
}

std::string show_codes(const std::vector<int>& codes) {
    std::string s;
    for (int c : codes) s += std::string(s.empty() ? "" : " ") + code_name(c);
    return "{" + s + "}";
}

struct Verdict {
    Fault fault = Fault::none;
    std::vector<std::string> messages;
};

Verdict check(const Scenario& sc, const std::vector<Action>& actions, const Expected& ex, const Observed& ob) {
    Verdict v;
    auto fail = [&](Fault f, const std::string& message) {
        if (v.fault == Fault::none) v.fault = f;
        v.messages.push_back(std::string(fault_name(f)) + ": " + message);
    };
    for (const std::string& e : ob.errors) fail(Fault::run_error, e);
    for (std::size_t i = 0; i < actions.size(); ++i)
        if (ob.pressed_after[i] != ex.pressed_after[i]) {
            fail(Fault::run_error, "is_pressed(" + code_name(actions[i].code) + ") is " +
                                       (ob.pressed_after[i] ? "true" : "false") + " after event #" + std::to_string(i));
            break;
        }

    // (a) order
    const std::vector<Item> got = user_stream(ob);
    if (got != ex.stream) fail(Fault::order, "expected " + show(ex.stream) + "\n      received " + show(got));

    // (b) modifiers: each delivered key-down that is no modifier, matched in
    // order with the typed key-downs the model lets through, finds the
    // system holding the modifiers the user held then (blocked ones aside).
    {
        std::map<int, std::vector<std::set<int>>> wanted;  // per key: the modifiers at each delivered key-down
        std::set<int> user;
        for (std::size_t i = 0; i < actions.size(); ++i) {
            const Action& a = actions[i];
            if (!a.is_key()) continue;
            if (a.kind == Action::up) {
                user.erase(a.code);
                continue;
            }
            user.insert(a.code);
            if (is_modifier_code(a.code) || (sc.can_suppress && ex.swallowed[i])) continue;
            std::set<int> mods;
            for (int m : user)
                if (is_modifier_code(m)) mods.insert(m);
            wanted[a.code].push_back(mods);
        }
        // Modifiers whose key-down a block swallowed never reach the system.
        std::map<int, std::size_t> seen;
        std::set<int> system;
        for (const Item& it : got) {
            if (!it.down) {
                system.erase(it.code);
                continue;
            }
            system.insert(it.code);
            if (is_modifier_code(it.code)) continue;
            std::size_t& k = seen[it.code];
            const auto& list = wanted[it.code];
            if (k >= list.size()) {
                ++k;
                continue;
            }
            std::set<int> expected_mods = list[k++];
            std::set<int> system_mods;
            for (int m : system)
                if (is_modifier_code(m)) system_mods.insert(m);
            // A blocked modifier is held by the user but never by the system.
            for (auto at = expected_mods.begin(); at != expected_mods.end();) {
                bool is_blocked = false;
                for (const BlockReg& b : sc.blocks) is_blocked = is_blocked || b.code == *at;
                at = is_blocked && !system_mods.count(*at) ? expected_mods.erase(at) : std::next(at);
            }
            if (system_mods != expected_mods) {
                fail(Fault::modifiers, "+" + code_name(it.code) + " reached the system holding " +
                                           show_codes({system_mods.begin(), system_mods.end()}) + ", the user holding " +
                                           show_codes({expected_mods.begin(), expected_mods.end()}));
                break;
            }
        }
    }

    // (c) nothing left down
    if (!ob.held_by_system.empty()) fail(Fault::left_down, "the system holds " + show_codes(ob.held_by_system));
    if (!ob.keys_down_in_system.empty())
        fail(Fault::left_down, "keys_down_in_system() gives " + show_codes(ob.keys_down_in_system));
    if (!ob.still_pressed.empty()) fail(Fault::left_down, "is_pressed() still true for " + show_codes(ob.still_pressed));

    // (d) fire counts
    for (std::size_t n = 0; n < ex.fires.size(); ++n)
        if (ex.fires[n] != ob.fires[n])
            fail(Fault::fire_count, "hotkey #" + std::to_string(n) + " '" + hotkey_text(sc.hotkeys[n]) + "' fired " +
                                        std::to_string(ob.fires[n]) + " times, the model says " + std::to_string(ex.fires[n]));
    for (std::size_t w = 0; w < ex.word_fires.size(); ++w)
        if (ex.word_fires[w] != ob.word_fires[w])
            fail(Fault::fire_count, "word listener '" + sc.words[w].word + "' fired " + std::to_string(ob.word_fires[w]) +
                                        " times, the model says " + std::to_string(ex.word_fires[w]));

    // (e) per key (and per keyboard, where the library's keys come from one
    // of their own) never a key-up of a key not held
    {
        std::set<std::pair<bool, int>> held;
        for (std::size_t i = 0; i < ob.received.size(); ++i) {
            const auto& r = ob.received[i];
            if (r.kind == ScriptedBackend::Received::type || written(ob, i)) continue;
            const std::pair<bool, int> key{sc.can_suppress ? false : r.injected, r.scan_code};
            if (r.kind == ScriptedBackend::Received::down) {
                held.insert(key);
            } else if (!held.erase(key)) {
                fail(Fault::up_without_down, std::string(r.injected ? "injected " : "") + "-" + code_name(r.scan_code) +
                                                 " at #" + std::to_string(i) + " of what the system received");
                break;
            }
        }
    }
    return v;
}

// ---- Printing and shrinking --------------------------------------------------------------

std::string show_output(const Output& out) {
    if (out.kind == Output::send) return "; send(\"" + out.text + "\")";
    if (out.kind == Output::write) return "; write(\"" + out.text + "\", exact=" + (out.exact ? "true" : "false") + ")";
    return "";
}

std::string describe(const Scenario& sc, const std::vector<Action>& actions, const Expected& ex, const Observed& ob,
                     const Verdict& v) {
    std::ostringstream out;
    out << "seed " << sc.seed << (sc.can_suppress ? "" : ", backend that cannot suppress") << "\n";
    for (std::size_t n = 0; n < sc.hotkeys.size(); ++n) {
        const HotkeyReg& h = sc.hotkeys[n];
        out << "  hotkey #" << n << ": add_hotkey(\"" << hotkey_text(h) << "\", [] { " << show_output(h.output).substr(h.output.kind ? 2 : 0)
            << (h.output.kind ? "; " : "") << "return " << (h.answer ? "true" : "false") << "; }, suppress="
            << (h.suppress ? "true" : "false") << ", timeout=" << h.timeout
            << ", trigger_on_release=" << (h.on_release ? "true" : "false") << ")\n";
    }
    for (std::size_t b = 0; b < sc.blocks.size(); ++b) {
        const BlockReg& r = sc.blocks[b];
        out << "  block #" << b << ": "
            << (r.kind == BlockReg::block_key   ? "block_key(" + code_name(r.code) + ")"
                : r.kind == BlockReg::remap     ? "remap_key(" + code_name(r.code) + ", " + code_name(r.target) + ")"
                                                : "hook(false for " + code_name(r.code) + ", suppress=true)")
            << "\n";
    }
    for (std::size_t w = 0; w < sc.words.size(); ++w) {
        if (sc.words[w].abbreviation)
            out << "  word #" << w << ": add_abbreviation(\"" << sc.words[w].word << "\", \"" << sc.words[w].replacement
                << "\")\n";
        else
            out << "  word #" << w << ": add_word_listener(\"" << sc.words[w].word << "\""
                << show_output(sc.words[w].output) << ")\n";
    }
    out << "  typed (+down -up @seconds; * swallowed by the model):\n   ";
    int column = 0;
    for (std::size_t i = 0; i < actions.size(); ++i) {
        const Action& a = actions[i];
        std::ostringstream item;
        switch (a.kind) {
            case Action::down:
            case Action::up:
                item << (a.kind == Action::down ? "+" : "-") << code_name(a.code) << "@" << a.time
                     << (ex.swallowed[i] ? "*" : "");
                break;
            case Action::remove_hotkey: item << "[remove hotkey #" << a.which << "]"; break;
            case Action::remove_block: item << "[remove block #" << a.which << "]"; break;
            case Action::remove_word: item << "[remove word #" << a.which << "]"; break;
            case Action::unhook_all_hotkeys: item << "[unhook_all_hotkeys]"; break;
            case Action::unhook_all: item << "[unhook_all]"; break;
        }
        out << " " << item.str();
        if (++column % 10 == 0) out << "\n   ";
    }
    out << "\n  fires: expected";
    for (int f : ex.fires) out << " " << f;
    out << ", got";
    for (int f : ob.fires) out << " " << f;
    out << "\n  user's keys expected: " << show(ex.stream) << "\n  user's keys received: " << show(user_stream(ob));
    out << "\n  everything received:";
    for (std::size_t i = 0; i < ob.received.size(); ++i) {
        const auto& r = ob.received[i];
        out << " ";
        if (r.kind == ScriptedBackend::Received::type)
            out << "'" << static_cast<char>(r.character) << "'";
        else
            out << (r.kind == ScriptedBackend::Received::down ? "+" : "-") << code_name(r.scan_code) << (r.injected ? "^" : "");
    }
    out << "   (^ injected)\n";
    for (const std::string& m : v.messages) out << "  " << m << "\n";
    return out.str();
}

struct Outcome {
    Verdict verdict;
    std::vector<Action> actions;
    Expected expected;
    Observed observed;
};

std::atomic<long> evaluations{0};
void evaluations_reported() {
    std::printf("[ model    ] %ld scenarios run so far, each on a library of its own\n", evaluations.load());
}

Outcome evaluate(const Scenario& sc) {
    ++evaluations;
    Outcome o;
    o.actions = normalized(sc);
    // A base in the future: a timer of the library, if it has one, never runs
    // out before the events that decide; the capture times decide alone.
    const double base = keyboard::now() + 30;
    o.expected = model(sc, o.actions, base);
    o.observed = run(sc, o.actions, base);
    o.verdict = check(sc, o.actions, o.expected, o.observed);
    return o;
}

// Registrations removed keep the removals of the others pointing at them.
Scenario without_registration(const Scenario& sc, Action::Kind removal, int which) {
    Scenario out = sc;
    if (removal == Action::remove_hotkey) out.hotkeys.erase(out.hotkeys.begin() + which);
    if (removal == Action::remove_block) out.blocks.erase(out.blocks.begin() + which);
    if (removal == Action::remove_word) out.words.erase(out.words.begin() + which);
    out.actions.clear();
    for (Action a : sc.actions) {
        if (a.kind == removal) {
            if (a.which == which) continue;
            if (a.which > which) --a.which;
        }
        out.actions.push_back(a);
    }
    return out;
}

// Shrinks while the same kind of fault persists.
Scenario shrink(Scenario sc, Fault fault) {
    // Every run leaves a library with its two threads behind: a bounded number.
    int budget = 400;
    auto still_fails = [&](const Scenario& candidate) {
        if (candidate.hotkeys.empty() || --budget < 0) return false;
        return evaluate(candidate).verdict.fault == fault;
    };
    for (bool progress = true; progress && budget > 0;) {
        progress = false;
        auto accept = [&](const Scenario& candidate) {
            if (!still_fails(candidate)) return false;
            sc = candidate;
            progress = true;
            return true;
        };
        // Registrations.
        for (int n = static_cast<int>(sc.hotkeys.size()) - 1; n >= 0; --n) accept(without_registration(sc, Action::remove_hotkey, n));
        for (int n = static_cast<int>(sc.blocks.size()) - 1; n >= 0; --n) accept(without_registration(sc, Action::remove_block, n));
        for (int n = static_cast<int>(sc.words.size()) - 1; n >= 0; --n) accept(without_registration(sc, Action::remove_word, n));
        // Actions: runs of them, halving.
        for (std::size_t chunk = std::max<std::size_t>(1, sc.actions.size() / 2); chunk >= 1; chunk /= 2) {
            for (std::size_t start = 0; start + chunk <= sc.actions.size();) {
                Scenario candidate = sc;
                candidate.actions.erase(candidate.actions.begin() + start, candidate.actions.begin() + start + chunk);
                if (!accept(candidate)) start += chunk;
            }
            if (chunk == 1) break;
        }
        // Simpler registrations.
        for (std::size_t n = 0; n < sc.hotkeys.size(); ++n) {
            auto vary = [&](auto change) {
                Scenario candidate = sc;
                if (change(candidate.hotkeys[n])) accept(candidate);
            };
            vary([](HotkeyReg& h) { return h.output.kind != Output::none && (h.output = {}, true); });
            vary([](HotkeyReg& h) { return h.on_release && !(h.on_release = false); });
            vary([](HotkeyReg& h) { return h.timeout != 0 && h.timeout != 1 && (h.timeout = 1, true); });
            for (std::size_t s = 0; s < sc.hotkeys[n].steps.size(); ++s) {
                vary([s](HotkeyReg& h) {
                    if (h.steps.size() < 2 || s >= h.steps.size()) return false;
                    h.steps.erase(h.steps.begin() + s);
                    return true;
                });
                for (std::size_t k = 0; s < sc.hotkeys[n].steps.size() && k < sc.hotkeys[n].steps[s].size(); ++k)
                    vary([s, k](HotkeyReg& h) {
                        if (s >= h.steps.size() || h.steps[s].size() < 2 || k >= h.steps[s].size()) return false;
                        h.steps[s].erase(h.steps[s].begin() + k);
                        return true;
                    });
            }
        }
        for (std::size_t w = 0; w < sc.words.size(); ++w) {
            Scenario candidate = sc;
            if (candidate.words[w].output.kind != Output::none) {
                candidate.words[w].output = {};
                accept(candidate);
            }
        }
        // Shorter pauses: every gap of the typing at most 0.05 s.
        {
            Scenario candidate = sc;
            double shift = 0, previous = 0;
            bool changed = false;
            for (Action& a : candidate.actions) {
                if (!a.is_key()) continue;
                const double gap = a.time - previous;
                previous = a.time;
                if (gap > 0.05) {
                    shift += gap - 0.05;
                    changed = true;
                }
                a.time -= shift;
            }
            if (changed) accept(candidate);
        }
    }
    return sc;
}

// ---- The tests ---------------------------------------------------------------------------------

// How many failing seeds of each kind are shrunk and shown.
std::size_t shrunk_per_fault() { return env_number("KEYBOARD_MODEL_SHRINK").value_or(3); }

void run_seeds(bool can_suppress, std::uint64_t default_count) {
    std::uint64_t first = env_number("KEYBOARD_MODEL_FIRST_SEED").value_or(1);
    std::uint64_t count = env_number("KEYBOARD_MODEL_SEEDS").value_or(default_count);
    const std::optional<std::uint64_t> single = env_number("KEYBOARD_MODEL_SEED");
    if (single) {
        first = *single;
        count = 1;
    }
    std::map<Fault, int> failures;
    std::map<Fault, std::vector<std::uint64_t>> seeds;  // the first few of each kind
    for (std::uint64_t seed = first; seed < first + count; ++seed) {
        const Scenario sc = Generator(seed).scenario(seed, can_suppress);
        const Outcome o = evaluate(sc);
        if (single) std::printf("%s", describe(sc, o.actions, o.expected, o.observed, o.verdict).c_str());
        if (o.verdict.fault == Fault::none) continue;
        ++failures[o.verdict.fault];
        if (seeds[o.verdict.fault].size() < shrunk_per_fault()) seeds[o.verdict.fault].push_back(seed);
    }
    // The first cases of each kind of fault, shrunk; the same small case once.
    std::set<std::string> shown;
    for (auto [fault, n] : failures) {
        std::ostringstream report;
        report << n << " of " << count << " seeds: " << fault_name(fault) << "\n";
        for (std::uint64_t seed : seeds[fault]) {
            const Scenario small = shrink(Generator(seed).scenario(seed, can_suppress), fault);
            const Outcome o = evaluate(small);
            std::string text = describe(small, o.actions, o.expected, o.observed, o.verdict);
            const std::string body = text.substr(text.find('\n'));
            if (!shown.insert(body).second) continue;
            report << "shrunk from seed " << seed << " (KEYBOARD_MODEL_SEED=" << seed << " shows it whole):\n" << text;
        }
        ADD_FAILURE() << report.str();
    }
    evaluations_reported();
}

// ---- The model against the rules' own examples ---------------------------------------------

// "+a -a @2 +b": key events 0.05 s apart; "@t" moves the clock to t.
std::vector<Action> typed(const std::string& text) {
    std::vector<Action> out;
    std::istringstream in(text);
    double t = 0;
    for (std::string word; in >> word;) {
        if (word[0] == '@') {
            t = std::stod(word.substr(1));
            continue;
        }
        out.push_back({word[0] == '+' ? Action::down : Action::up, alias(word.substr(1)), t += 0.05, 0});
    }
    return out;
}

std::vector<Item> items(const std::string& text) {
    std::vector<Item> out;
    std::istringstream in(text);
    for (std::string word; in >> word;) out.push_back({word[0] == '+', alias(word.substr(1))});
    return out;
}

HotkeyReg hotkey(const std::string& text, bool suppress, bool answer, bool on_release = false, double timeout = 1) {
    HotkeyReg h;
    h.suppress = suppress;
    h.answer = answer;
    h.on_release = on_release;
    h.timeout = timeout;
    std::istringstream steps(text);
    for (std::string step; std::getline(steps, step, ',');) {
        h.steps.emplace_back();
        std::istringstream keys(step);
        for (std::string key; std::getline(keys, key, '+');) {
            key.erase(0, key.find_first_not_of(' '));
            key.erase(key.find_last_not_of(' ') + 1);
            std::size_t k = 0;
            while (hotkey_keys[k].name != key) ++k;
            h.steps.back().push_back(static_cast<int>(k));
        }
    }
    return h;
}

// The hotkey, its callback typing with write().
HotkeyReg writing(HotkeyReg h) {
    h.output = {Output::write, "q", false};
    return h;
}

TEST(HotkeyModel, TheModelGivesTheRulesOwnExamples) {
    constexpr bool S = true, N = false;   // suppress or not
    constexpr bool T = true, F = false;   // the callback's answer
    struct Case {
        const char* what;
        std::vector<HotkeyReg> hotkeys;
        std::vector<BlockReg> blocks;
        const char* typing;
        const char* received;  // before the harmless tap at the end
        std::vector<int> fires;
    } cases[] = {
        {"a suppressing shift fires on shift", {hotkey("shift", S, F)}, {}, "+lshift -lshift", "", {1}},
        {"its repeats fire too", {hotkey("shift", S, T)}, {}, "+lshift +lshift -lshift", "+lshift +lshift -lshift", {2}},
        {"a then ctrl fires ctrl+a", {hotkey("ctrl+a", S, F)}, {}, "+a +lctrl -lctrl -a", "+a -a", {1}},
        {"a key-up follows its key-down", {hotkey("d", S, F)}, {}, "+d +b -d -b", "+b -b", {1}},
        {"a swallowed modifier is pressed again before the next key",
         {hotkey("ctrl+a", S, F)}, {}, "+lctrl +a -a +s -s -lctrl", "+lctrl +s -s -lctrl", {1}},
        {"a modifier tap stays a tap", {hotkey("ctrl+a", S, F)}, {}, "+lctrl -lctrl", "+lctrl -lctrl", {0}},
        {"a chord of modifiers only, as pressed", {hotkey("ctrl+shift+a", S, F)}, {}, "+lctrl +lshift -lshift -lctrl",
         "+lctrl +lshift -lshift -lctrl", {0}},
        {"trigger on release, true", {hotkey("a", S, T, true)}, {}, "+a +a -a", "+a +a -a", {1}},
        {"trigger on release, false", {hotkey("ctrl+a", S, F, true)}, {}, "+lctrl +a -a -lctrl", "", {1}},
        {"trigger on release, left without firing", {hotkey("ctrl+a", S, F, true)}, {}, "+lctrl +s -s -lctrl",
         "+lctrl +s -s -lctrl", {0}},
        {"a time-out delivers a step's keys", {hotkey("ctrl+s, d", S, F)}, {}, "+lctrl +s -s -lctrl",
         "+lctrl +s -s -lctrl", {0}},
        {"the next step in time fires", {hotkey("ctrl+s, d", S, F)}, {}, "+lctrl +s -s -lctrl +d -d", "", {1}},
        {"the next step too late", {hotkey("ctrl+s, d", S, F)}, {}, "+lctrl +s -s -lctrl @2 +d -d",
         "+lctrl +s -s -lctrl +d -d", {0}},
        {"the last step's modifiers go with its verdict, true", {hotkey("a, ctrl+b", S, T)}, {},
         "+a -a +lctrl +b -b -lctrl", "+a -a +lctrl +b -b -lctrl", {1}},
        {"the last step's modifiers go with its verdict, false", {hotkey("a, ctrl+b", S, F)}, {},
         "+a -a +lctrl +b -b -lctrl", "", {1}},
        {"a miss with ctrl still held", {hotkey("ctrl+a, b", S, F)}, {}, "+lctrl +a -a +x -x -lctrl",
         "+lctrl +a -a +x -x -lctrl", {0}},
        {"a key-up outside the step is no miss, and keeps its place", {hotkey("ctrl+a, b", S, T)}, {},
         "+lctrl +a -a -lctrl +b -b", "+lctrl +a -a -lctrl +b -b", {1}},
        {"and is swallowed with the rest", {hotkey("ctrl+a, b", S, F)}, {}, "+lctrl +a -a -lctrl +b -b", "", {1}},
        {"with the key-up trigger another key's key-down is a miss", {hotkey("a, b", S, T, true)}, {}, "+a -a +x -x",
         "+a -a +x -x", {0}},
        {"double tap", {hotkey("a, a", S, F)}, {}, "+a -a +a -a", "", {1}},
        {"a single tap of a double tap comes after the time-out", {hotkey("a, a", S, F)}, {}, "+a -a", "+a -a", {0}},
        {"one tap never fires a, a", {hotkey("a, a", S, F, true)}, {}, "+a -a", "+a -a", {0}},
        {"a repeat after firing does not fire again", {hotkey("s, a", N, F)}, {}, "+s -s +a +a -a", "+s -s +a +a -a", {1}},
        {"shared first steps, one copy", {hotkey("a, b", S, F), hotkey("a, s", S, F)}, {}, "+a -a +s -s", "", {0, 1}},
        {"shared first steps, a miss delivers once", {hotkey("a, b", S, T), hotkey("a, s", S, T)}, {}, "+a -a +x -x",
         "+a -a +x -x", {0, 0}},
        {"swallowed is never delivered by another's miss", {hotkey("a", S, F), hotkey("a, b", S, T)}, {}, "+a -a +x -x",
         "+x -x", {1, 0}},
        {"without suppression nothing is held", {hotkey("s, s", N, F)}, {}, "+s -s +s -s", "+s -s +s -s", {1}},
        {"releasing the first step's modifier between steps", {hotkey("s+alt, alt+a", N, F, true)}, {},
         "+lalt +s -s -lalt +lalt +a -lalt -a", "+lalt +s -s -lalt +lalt +a -lalt -a", {1}},
        {"a blocked key counts as pressed", {hotkey("a", S, F)}, {{BlockReg::block_key, 45, 0}}, "+x +a -a -x", "+a -a",
         {0}},
        {"a blocking hook's key is not pressed", {hotkey("a", S, F)}, {{BlockReg::blocking_hook, 45, 0}}, "+x +a -a -x", "",
         {1}},
        {"a blocked key between the steps is a miss", {hotkey("a, b", S, T)}, {{BlockReg::block_key, 45, 0}},
         "+a -a +x -x +b -b", "+a -a +b -b", {0}},
        {"a key held from the step before is a miss", {hotkey("ctrl+a, b", S, F)}, {}, "+lctrl +a -a +b -b -lctrl",
         "+lctrl +a -a +b -b -lctrl", {0}},
        {"a repeat of a taken key is taken", {hotkey("ctrl", S, F)}, {}, "+lctrl +a +lctrl -lctrl -a",
         "+lctrl +a -lctrl -a", {1}},
        {"a key write() released goes up once", {writing(hotkey("ctrl+a", N, F))}, {}, "+lctrl +a -lctrl -a",
         "+lctrl +a -lctrl", {1}},
        {"write() presses the modifiers again", {writing(hotkey("ctrl+a", N, F))}, {}, "+lctrl +a -a -lctrl",
         "+lctrl +a -lctrl", {1}},
        {"a miss lets go before the callbacks of its event run", {writing(hotkey("right shift+b", S, T)),
         hotkey("b, shift", S, F)}, {}, "+b +rshift -b -rshift", "+b +rshift -rshift", {1, 0}},
        {"a remap's target comes with the modifiers owed", {hotkey("ctrl", S, F)}, {{BlockReg::remap, 30, 44}},
         "+lctrl +a -a -lctrl", "+lctrl -lctrl", {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scenario sc;
        sc.hotkeys = c.hotkeys;
        sc.blocks = c.blocks;
        sc.actions = typed(c.typing);
        const Expected ex = model(sc, normalized(sc));
        EXPECT_EQ(show(ex.stream), show(items(std::string(c.received) + " +f5 -f5")));
        EXPECT_EQ(ex.fires, c.fires);
    }
}

// Every scenario makes a library of its own, whose two threads stay for
// good: under a sanitizer, which makes each of them dear in memory and
// time, and under Wine, where starting a thread is slow, far fewer seeds by
// default (KEYBOARD_MODEL_SEEDS still decides). The native run has them all.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || defined(_WIN32)
#define KEYBOARD_MODEL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define KEYBOARD_MODEL_SANITIZED 1
#endif
#endif
#ifdef KEYBOARD_MODEL_SANITIZED
constexpr std::uint64_t seeds_that_suppress = 300, seeds_that_cannot = 150;
#else
constexpr std::uint64_t seeds_that_suppress = 3000, seeds_that_cannot = 1500;
#endif

TEST(HotkeyModel, WhatTheSystemReceivesFollowsTheModel) { run_seeds(true, seeds_that_suppress); }

// A backend that cannot suppress: every key reaches the system as typed,
// nothing is injected on the user's behalf, hotkeys fire as elsewhere.
TEST(HotkeyModel, ABackendThatCannotSuppressGetsEveryKeyAsTyped) { run_seeds(false, seeds_that_cannot); }

}  // namespace
