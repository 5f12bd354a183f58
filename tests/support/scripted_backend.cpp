#include "scripted_backend.hpp"

#include <thread>

#include "keyboard/errors.hpp"
#include "core/library.hpp"

namespace keyboard::testing {

ScriptedBackend::ScriptedBackend() = default;

std::shared_ptr<ScriptedBackend> ScriptedBackend::with_us_layout(Missing missing) {
    auto backend = std::make_shared<ScriptedBackend>();
    backend->set_missing(missing);
    // Scan codes of a PC keyboard's first set.
    const char* row1 = "qwertyuiop";
    const char* row2 = "asdfghjkl";
    const char* row3 = "zxcvbnm";
    for (int i = 0; row1[i]; ++i) backend->set_name(std::string(1, row1[i]), {{16 + i, {}}});
    for (int i = 0; row2[i]; ++i) backend->set_name(std::string(1, row2[i]), {{30 + i, {}}});
    for (int i = 0; row3[i]; ++i) backend->set_name(std::string(1, row3[i]), {{44 + i, {}}});
    for (int i = 1; i <= 9; ++i) backend->set_name(std::to_string(i), {{1 + i, {}}});
    backend->set_name("0", {{11, {}}});
    backend->set_name("A", {{30, {"shift"}}});
    backend->set_name("esc", {{1, {}}});
    backend->set_name("enter", {{28, {}}, {57372, {}}});
    backend->set_name("space", {{57, {}}});
    backend->set_name("tab", {{15, {}}});
    backend->set_name("left ctrl", {{29, {}}});
    backend->set_name("right ctrl", {{57373, {}}});
    backend->set_name("left shift", {{42, {}}});
    backend->set_name("right shift", {{54, {}}});
    backend->set_name("left alt", {{56, {}}});
    backend->set_name("right alt", {{57400, {}}});
    backend->set_name("alt gr", {{541, {}}});
    backend->set_name("left windows", {{57435, {}}});
    backend->set_name("right windows", {{57436, {}}});
    for (int i = 1; i <= 10; ++i) backend->set_name("f" + std::to_string(i), {{58 + i, {}}});
    backend->set_name("+", {{13, {"shift"}}});
    backend->set_name(",", {{51, {}}});
    return backend;
}

void ScriptedBackend::set_name(const std::string& canonical_name, std::vector<NamePair> pairs) {
    std::lock_guard lock(mutex_);
    names_[canonical_name] = std::move(pairs);
}

void ScriptedBackend::set_missing(Missing missing) {
    std::lock_guard lock(mutex_);
    missing_ = missing;
}

void ScriptedBackend::on_init(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    init_hook_ = std::move(hook);
}

int ScriptedBackend::init_calls() const {
    std::lock_guard lock(mutex_);
    return init_calls_;
}

int ScriptedBackend::map_name_calls() const {
    std::lock_guard lock(mutex_);
    return map_name_calls_;
}

void ScriptedBackend::set_reports_callback_errors(bool reports) {
    std::lock_guard lock(mutex_);
    reports_errors_ = reports;
}

bool ScriptedBackend::reports_callback_errors() const {
    std::lock_guard lock(mutex_);
    return reports_errors_;
}

void ScriptedBackend::set_echo(Echo echo) {
    std::lock_guard lock(mutex_);
    echo_ = echo;
}

void ScriptedBackend::settle() {
    auto reached = std::make_shared<std::promise<bool>>();
    auto answer = reached->get_future();
    Request barrier{KeyboardEvent(KEY_DOWN, 0), reached};
    barrier.barrier = true;
    enqueue(std::move(barrier));
    answer.get();
}

int ScriptedBackend::skipped_echoes() const {
    std::lock_guard lock(mutex_);
    return skipped_echoes_;
}

void ScriptedBackend::init() {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        ++init_calls_;
        hook = init_hook_;
    }
    if (hook) hook();
}

void ScriptedBackend::enqueue(Request request) {
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
    }
    requests_ready_.notify_one();
}

bool ScriptedBackend::feed(const KeyboardEvent& event) {
    auto verdict = std::make_shared<std::promise<bool>>();
    auto answer = verdict->get_future();
    enqueue({event, verdict});
    return answer.get();
}

bool ScriptedBackend::down(int scan_code, const std::string& name) {
    return feed(KeyboardEvent(KEY_DOWN, scan_code, name.empty() ? std::nullopt : std::optional<std::string>(name)));
}

bool ScriptedBackend::up(int scan_code, const std::string& name) {
    return feed(KeyboardEvent(KEY_UP, scan_code, name.empty() ? std::nullopt : std::optional<std::string>(name)));
}

void ScriptedBackend::wait_for_the_event_decided(std::unique_lock<std::mutex>& lock) {
    if (std::this_thread::get_id() == listening_thread_) return;
    decided_.wait(lock, [&] { return !deciding_; });
}

void ScriptedBackend::listen(Callback callback) {
    {
        std::lock_guard lock(mutex_);
        listening_thread_ = std::this_thread::get_id();
    }
    for (;;) {
        Request request;
        {
            std::unique_lock lock(mutex_);
            requests_ready_.wait(lock, [&] { return !requests_.empty(); });
            request = std::move(requests_.front());
            requests_.pop_front();
        }
        if (request.barrier) {
            request.verdict->set_value(true);
            continue;
        }
        if (request.task) {
            request.task();
            continue;
        }
        if (request.own) {
            std::lock_guard lock(mutex_);
            ++skipped_echoes_;
            continue;
        }
        bool verdict = true;
        std::exception_ptr error;
        {
            std::lock_guard lock(mutex_);
            deciding_ = true;
        }
        try {
            verdict = callback(request.event);
        } catch (...) {
            error = std::current_exception();
        }
        {
            // A failing callback lets the event through, as the system
            // does when a hook fails.
            std::lock_guard lock(mutex_);
            if (verdict || error || !can_suppress_) {
                const bool down = request.event.event_type == KEY_DOWN;
                if (down || request.event.event_type == KEY_UP)
                    receive_locked({down ? Received::down : Received::up, request.event.scan_code, false, 0});
            }
            deciding_ = false;
        }
        decided_.notify_all();
        if (request.verdict) {
            if (error)
                request.verdict->set_exception(error);
            else
                request.verdict->set_value(verdict);
        }
    }
}

NamePairs ScriptedBackend::map_name(const std::string& name) {
    return NamePairs([this, name, started = false, pairs = std::vector<NamePair>{},
                      at = std::size_t{0}]() mutable -> std::optional<NamePair> {
        if (!started) {
            started = true;
            std::lock_guard lock(mutex_);
            ++map_name_calls_;
            auto found = names_.find(name);
            if (found == names_.end()) {
                if (missing_ == Missing::value_error)
                    throw ValueError("Key name " + quoted(name) + " is not mapped to any known key.");
            } else {
                pairs = found->second;
            }
        }
        if (at >= pairs.size()) return std::nullopt;
        return pairs[at++];
    });
}

void ScriptedBackend::press(int scan_code) {
    Echo echo;
    {
        std::unique_lock lock(mutex_);
        wait_for_the_event_decided(lock);
        injected_.push_back({Injected::press, scan_code, 0});
        receive_locked({Received::down, scan_code, true, 0});
        echo = echo_;
    }
    if (echo != Echo::off) enqueue({KeyboardEvent(KEY_DOWN, scan_code), nullptr, echo == Echo::own});
}

void ScriptedBackend::release(int scan_code) {
    Echo echo;
    {
        std::unique_lock lock(mutex_);
        wait_for_the_event_decided(lock);
        injected_.push_back({Injected::release, scan_code, 0});
        receive_locked({Received::up, scan_code, true, 0});
        echo = echo_;
    }
    if (echo != Echo::off) enqueue({KeyboardEvent(KEY_UP, scan_code), nullptr, echo == Echo::own});
}

void ScriptedBackend::type_unicode(char32_t character) {
    std::unique_lock lock(mutex_);
    wait_for_the_event_decided(lock);
    injected_.push_back({Injected::type, 0, character});
    receive_locked({Received::type, 0, true, character});
}

void ScriptedBackend::receive_locked(const Received& received) {
    received_.push_back(received);
    if (received.kind == Received::type) return;
    const bool down = received.kind == Received::down;
    if (received.injected && !shares_key_state_) {
        if (down)
            held_by_library_device_.insert(received.scan_code);
        else
            held_by_library_device_.erase(received.scan_code);
        return;
    }
    if (down)
        held_by_user_device_.insert(received.scan_code);
    else
        held_by_user_device_.erase(received.scan_code);
}

std::vector<ScriptedBackend::Received> ScriptedBackend::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

void ScriptedBackend::clear_received() {
    std::lock_guard lock(mutex_);
    received_.clear();
}

std::vector<int> ScriptedBackend::held_by_system() const {
    std::lock_guard lock(mutex_);
    std::set<int> held = held_by_user_device_;
    held.insert(held_by_library_device_.begin(), held_by_library_device_.end());
    return {held.begin(), held.end()};
}

void ScriptedBackend::set_can_suppress(bool can) {
    std::lock_guard lock(mutex_);
    can_suppress_ = can;
}

void ScriptedBackend::set_shares_key_state(bool shares) {
    std::lock_guard lock(mutex_);
    shares_key_state_ = shares;
}

bool ScriptedBackend::post(std::function<void()> task) {
    Request request{KeyboardEvent(KEY_DOWN, 0), nullptr};
    request.task = std::move(task);
    enqueue(std::move(request));
    return true;
}

bool ScriptedBackend::can_suppress() const {
    std::lock_guard lock(mutex_);
    return can_suppress_;
}

bool ScriptedBackend::shares_key_state() const {
    std::lock_guard lock(mutex_);
    return shares_key_state_;
}

std::vector<ScriptedBackend::Injected> ScriptedBackend::injected() const {
    std::lock_guard lock(mutex_);
    return injected_;
}

void ScriptedBackend::clear_injected() {
    std::lock_guard lock(mutex_);
    injected_.clear();
}

std::shared_ptr<ScriptedBackend> load_scripted(ScriptedBackend::Missing missing) {
    auto backend = ScriptedBackend::with_us_layout(missing);
    detail::load_with_backend(backend);
    return backend;
}

void drain() {
    auto& listener = detail::library().listener;
    const auto target = listener.queued_count();
    while (listener.done_count() < target) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

}  // namespace keyboard::testing
