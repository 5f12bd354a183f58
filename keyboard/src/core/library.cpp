#include "core/library.hpp"

#include <algorithm>
#include <chrono>

#include "keyboard/deadline.hpp"
#include "keyboard/platform.hpp"

namespace keyboard {

// ---- Key -----------------------------------------------------------------

namespace {

std::size_t utf8_length(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::size_t mix(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2));
}

}  // namespace

Key Key::from_parsed(const ParsedHotkey& parsed) {
    List steps;
    for (const HotkeyStep& step : parsed) {
        List keys;
        for (const ScanCodes& codes : step) keys.emplace_back(List(codes.begin(), codes.end()));
        steps.emplace_back(std::move(keys));
    }
    return Key(std::move(steps));
}

std::size_t Key::length() const {
    if (is_number()) return 1;
    if (is_str()) return utf8_length(str());
    return list().size();
}

std::string Key::repr() const {
    if (is_number()) return std::to_string(number());
    if (is_str()) return quoted(str());
    std::string text = "[";
    for (const Key& key : list()) {
        if (text.size() > 1) text += ", ";
        text += key.repr();
    }
    return text + "]";
}

std::size_t Key::hash() const noexcept {
    if (is_number()) return mix(1, std::hash<int>{}(number()));
    if (is_str()) return mix(2, std::hash<std::string>{}(str()));
    std::size_t seed = 3;
    for (const Key& key : list()) seed = mix(seed, key.hash());
    return seed;
}

// ---- Handle --------------------------------------------------------------

std::size_t Handle::hash() const noexcept {
    return key_ ? key_->hash() : std::hash<const void*>{}(identity_);
}

std::string Handle::repr() const {
    if (key_) return key_->repr();
    char text[32];
    std::snprintf(text, sizeof text, "<function at %p>", identity_);
    return text;
}

namespace detail {

// ---- Tables ----------------------------------------------------------------

void PressedEvents::put(const KeyboardEvent& event) {
    const std::size_t at = position(event.scan_code);
    if (at != codes_.size() && codes_[at] == event.scan_code) {
        events_[at] = event;
        return;
    }
    // Mostly the highest code held (or the only one): appended, nothing moves.
    if (at == codes_.size())
        events_.push_back(event);
    else
        events_.insert(events_.begin() + static_cast<std::ptrdiff_t>(at), event);
    try {
        codes_.insert(codes_.begin() + static_cast<std::ptrdiff_t>(at), event.scan_code);
    } catch (...) {
        events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(at));
        throw;
    }
}

bool PressedEvents::erase(ScanCode code) {
    const std::size_t at = position(code);
    if (at == codes_.size() || codes_[at] != code) return false;
    codes_.erase(codes_.begin() + static_cast<std::ptrdiff_t>(at));
    if (at + 1 == events_.size())
        events_.pop_back();
    else
        events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
}

const KeyboardEvent* PressedEvents::find(ScanCode code) const {
    const std::size_t at = position(code);
    return at == codes_.size() || codes_[at] != code ? nullptr : &events_[at];
}

bool PressedEvents::contains(ScanCode code) const { return find(code) != nullptr; }

void RemoverRegistry::set(const Handle& handle, Remover remover) {
    std::lock_guard lock(mutex_);
    if (const Key* key = handle.key())
        by_key_.insert_or_assign(*key, std::move(remover));
    else
        by_function_.insert_or_assign(handle.identity(), std::move(remover));
}

const Remover* RemoverRegistry::find(const Handle& handle) const {
    if (const Key* key = handle.key()) {
        auto at = by_key_.find(*key);
        return at == by_key_.end() ? nullptr : &at->second;
    }
    auto at = by_function_.find(handle.identity());
    return at == by_function_.end() ? nullptr : &at->second;
}

Remover RemoverRegistry::get(const Handle& handle) const {
    std::lock_guard lock(mutex_);
    const Remover* remover = find(handle);
    if (!remover) throw KeyError(handle.repr());
    return *remover;
}

void RemoverRegistry::erase(const Handle& handle) {
    std::lock_guard lock(mutex_);
    const std::size_t erased = handle.key() ? by_key_.erase(*handle.key()) : by_function_.erase(handle.identity());
    if (erased == 0) throw KeyError(handle.repr());
}

void RemoverRegistry::erase_if_is(const Handle& handle, const Handle& remover) {
    std::lock_guard lock(mutex_);
    if (const Key* key = handle.key()) {
        auto at = by_key_.find(*key);
        if (at != by_key_.end() && Handle(at->second) == remover) by_key_.erase(at);
    } else {
        auto at = by_function_.find(handle.identity());
        if (at != by_function_.end() && Handle(at->second) == remover) by_function_.erase(at);
    }
}

bool RemoverRegistry::contains(const Handle& handle) const {
    std::lock_guard lock(mutex_);
    return find(handle) != nullptr;
}

void RemoverRegistry::clear() {
    std::unordered_map<const void*, Remover> functions;
    std::unordered_map<Key, Remover, KeyHash> keys;
    {
        std::lock_guard lock(mutex_);
        functions.swap(by_function_);
        keys.swap(by_key_);
    }
    // The removers go once the lock is free: they may hold the last
    // reference to something that removes entries itself.
}

std::size_t RemoverRegistry::size() const {
    std::lock_guard lock(mutex_);
    return by_function_.size() + by_key_.size();
}

void Event::set() {
    {
        std::lock_guard lock(mutex_);
        flag_ = true;
    }
    changed_.notify_all();
}

void Event::clear() {
    std::lock_guard lock(mutex_);
    flag_ = false;
}

bool Event::is_set() const {
    std::lock_guard lock(mutex_);
    return flag_;
}

void Event::wait() {
    while (!wait(0.5)) {
    }
}

bool Event::wait(double timeout) {
    const Deadline deadline = timeout_deadline(timeout);
    std::unique_lock lock(mutex_);
    return wait_until(changed_, lock, deadline, [&] { return flag_; });
}

// ---- Library -------------------------------------------------------------

bool Library::is_modifier_code(ScanCode code) {
    const std::vector<ScanCode>* codes = modifier_scan_codes_.load(std::memory_order_acquire);
    if (!codes) {
        // Look every modifier name up before publishing, so that no reader
        // ever sees a partial set. Concurrent first questions may both look
        // up; the first to publish wins and the same set results.
        auto filled = std::make_unique<std::vector<ScanCode>>();
        for (const std::string& name : all_modifiers())
            for (ScanCode c : key_to_scan_codes(name, false)) filled->push_back(c);
        std::sort(filled->begin(), filled->end());
        filled->erase(std::unique(filled->begin(), filled->end()), filled->end());
        if (filled->empty()) return false;  // asked again next time
        std::lock_guard lock(modifier_fill_lock_);
        codes = modifier_scan_codes_.load(std::memory_order_acquire);
        if (!codes) {
            for (ScanCode c : *filled)
                if (c >= 0 && c < modifier_bit_codes)
                    modifier_bits_[static_cast<std::size_t>(c) / 64].fetch_or(std::uint64_t{1} << (static_cast<unsigned>(c) % 64),
                                                                            std::memory_order_relaxed);
            codes = filled.release();  // kept for the life of the process
            modifier_scan_codes_.store(codes, std::memory_order_release);
        }
    }
    if (code >= 0 && code < modifier_bit_codes) {
        const std::uint64_t word = modifier_bits_[static_cast<std::size_t>(code) / 64].load(std::memory_order_relaxed);
        return (word >> (static_cast<unsigned>(code) % 64) & 1) != 0;
    }
    return std::binary_search(codes->begin(), codes->end(), code);
}

void Library::judge_misses(const KeyboardEvent& event, const PressedKeys& pressed, bool suppress) {
    detail::judge_misses(*this, event, pressed, suppress);
}

std::uint64_t Library::add_release(std::function<void()> release) {
    std::lock_guard lock(releases_lock_);
    releases_.emplace(++next_release_, std::move(release));
    return next_release_;
}

void Library::release_one(std::uint64_t id) {
    std::function<void()> release;
    {
        std::lock_guard lock(releases_lock_);
        auto at = releases_.find(id);
        if (at == releases_.end()) return;
        release = std::move(at->second);
        releases_.erase(at);
    }
    release();
}

void Library::release_all() {
    std::map<std::uint64_t, std::function<void()>> all;
    {
        std::lock_guard lock(releases_lock_);
        all.swap(releases_);
    }
    for (auto& [id, release] : all) release();
}

namespace {

// Constant-initialized, so that it holds before any code of the process runs.
constinit std::atomic<Library*> current{nullptr};

// Every state ever loaded stays reachable: its daemon threads may still run.
// Made on first use (a static initializer of another file may come first) and
// never destroyed (those threads may run until the process has ended).
struct Loaded {
    std::mutex lock;
    std::vector<Library*> all;
};

Loaded& loaded() {
    static Loaded* const state = new Loaded;
    return *state;
}

}  // namespace

Library& library() {
    Library* lib = current.load(std::memory_order_acquire);
    if (lib) return *lib;
    Loaded& state = loaded();
    std::lock_guard lock(state.lock);
    lib = current.load(std::memory_order_acquire);
    if (!lib) {
        // Chosen once by the system's name; the state lives until the
        // process ends (its daemon threads may run until the very end).
        lib = new Library(choose_backend(system_name())());
        state.all.push_back(lib);
        current.store(lib, std::memory_order_release);
    }
    return *lib;
}

}  // namespace detail

void detail::load_with_backend(std::shared_ptr<Backend> backend) {
    Loaded& state = loaded();
    std::lock_guard lock(state.lock);
    state.all.push_back(new Library(std::move(backend)));
    current.store(state.all.back(), std::memory_order_release);
}

}  // namespace keyboard
