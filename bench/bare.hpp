// The bare design the benchmarks compare the library with: the same job (a
// listening thread that keeps the pressed keys and decides, a processing
// thread that runs the hotkeys without suppression, hotkeys registered and
// removed by their text, their callback or their remover) written for speed
// and nothing else: a hash lookup of the pressed keys, short locks, one list
// copied per change, a ring hand-over, an armed step per multi-step hotkey.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/scan_codes.hpp"
#include "handover.hpp"
#include "keyboard/keyboard_event.hpp"

namespace bare {

using keyboard::KeyboardEvent;
using Codes = std::vector<int>;
using Hash = keyboard::detail::ScanCodesHash;
using Eq = keyboard::detail::ScanCodesEq;

struct Hotkey;

// What a combination's list holds: the hotkey and the step it belongs to.
struct Filed {
    Hotkey* hotkey;
    std::size_t step;
};

struct Hotkey {
    std::string text;
    std::function<void()> callback;
    std::vector<Codes> steps;  // one combination per step, ascending codes
    std::atomic<std::size_t> armed{0};
};

class Design {
public:
    explicit Design(std::function<int(std::string_view)> code_of) : code_of_(std::move(code_of)) {
        pressed_.reserve(32);
        let_through_.reserve(32);
        processing_ = std::thread([this] { process(); });
    }
    ~Design() {
        stop_ = true;
        queue_.emplace(KeyboardEvent(), keyboard::detail::PressedKeys{});
        processing_.join();
    }

    // "ctrl+k1, k2": steps split by commas, keys by plus signs.
    std::uint64_t add(const std::string& text, std::function<void()> callback) {
        auto hotkey = std::make_unique<Hotkey>();
        hotkey->text = text;
        hotkey->callback = std::move(callback);
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t end = text.find(',', start);
            if (end == std::string::npos) end = text.size();
            Codes codes;
            std::string_view step(text.data() + start, end - start);
            std::size_t at = 0;
            while (at <= step.size()) {
                std::size_t plus = step.find('+', at);
                if (plus == std::string_view::npos) plus = step.size();
                std::string_view name = step.substr(at, plus - at);
                while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
                while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
                codes.push_back(code_of_(name));
                at = plus + 1;
            }
            std::sort(codes.begin(), codes.end());
            hotkey->steps.push_back(std::move(codes));
            start = end + 1;
        }
        std::lock_guard lock(mutex_);
        const std::uint64_t id = ++next_id_;
        for (std::size_t s = 0; s < hotkey->steps.size(); ++s) file(hotkey->steps[s], {hotkey.get(), s});
        by_text_.emplace(hotkey->text, id);
        by_callback_.emplace(hotkey.get(), id);
        hotkeys_.emplace(id, std::move(hotkey));
        return id;
    }

    void remove(std::uint64_t id) {
        std::unique_ptr<Hotkey> gone;
        {
            std::lock_guard lock(mutex_);
            auto at = hotkeys_.find(id);
            if (at == hotkeys_.end()) return;
            gone = std::move(at->second);
            hotkeys_.erase(at);
            for (const Codes& codes : gone->steps) unfile(codes, gone.get());
            by_text_.erase(gone->text);
            by_callback_.erase(gone.get());
        }
        // A walk in progress may still hold the hotkey: it is kept.
        retire(std::move(gone));
    }

    // The listening thread's work for one event; whether it may pass. The
    // keys held keep their latest key-down, and the keys let through are
    // kept apart, both under one short lock, as other threads ask for them.
    bool on_event(const KeyboardEvent& event) {
        const bool down = event.event_type == keyboard::KEY_DOWN;
        const int code = event.scan_code;
        keyboard::detail::PressedKeys snapshot;  // as the event saw them
        {
            std::lock_guard lock(pressed_mutex_);
            auto at = std::lower_bound(pressed_.begin(), pressed_.end(), code,
                                       [](const auto& entry, int c) { return entry.first < c; });
            const bool held = at != pressed_.end() && at->first == code;
            if (down) {
                if (held)
                    at->second = event;
                else
                    at = pressed_.emplace(at, code, event);
            }
            for (const auto& entry : pressed_) snapshot.push_back(entry.first);
            if (!down && held) pressed_.erase(at);
            if (down) {
                if (std::find(let_through_.begin(), let_through_.end(), code) == let_through_.end())
                    let_through_.push_back(code);
            } else {
                std::erase(let_through_, code);
            }
        }
        bool wanted = false;
        {
            std::lock_guard lock(mutex_);
            wanted = !armed_.empty() || table_.contains(snapshot.codes());
        }
        if (wanted) {
            ++handed_;
            queue_.emplace(event, snapshot);
        }
        return true;
    }

    std::uint64_t handled() const { return handled_.load(std::memory_order_acquire); }
    // Events handed to the processing thread (the listening thread only).
    std::uint64_t handed() const { return handed_; }

private:
    using List = std::vector<Filed>;

    void file(const Codes& codes, Filed filed) {
        auto& slot = table_[codes];
        auto next = slot ? std::make_shared<List>(*slot) : std::make_shared<List>();
        next->push_back(filed);
        slot = std::move(next);
    }
    void unfile(const Codes& codes, Hotkey* hotkey) {
        auto at = table_.find(codes);
        if (at == table_.end()) return;
        auto next = std::make_shared<List>(*at->second);
        std::erase_if(*next, [&](const Filed& f) { return f.hotkey == hotkey; });
        if (next->empty())
            table_.erase(at);
        else
            at->second = std::move(next);
        std::erase(armed_, hotkey);
    }
    void retire(std::unique_ptr<Hotkey> hotkey) {
        std::lock_guard lock(retired_mutex_);
        retired_.push_back(std::move(hotkey));
    }

    void process() {
        for (;;) {
            auto& [event, pressed] = queue_.front();
            if (stop_) return;
            std::shared_ptr<const List> list;
            std::vector<Hotkey*> armed;
            {
                std::lock_guard lock(mutex_);
                if (auto at = table_.find(pressed.codes()); at != table_.end()) list = at->second;
                armed = armed_;
            }
            const bool down = event.event_type == keyboard::KEY_DOWN;
            // Misses: a key-down outside the armed step disarms.
            if (down)
                for (Hotkey* hotkey : armed) {
                    const Codes& step = hotkey->steps[hotkey->armed];
                    if (!std::binary_search(step.begin(), step.end(), event.scan_code)) disarm(hotkey);
                }
            if (list)
                for (const Filed& filed : *list) {
                    Hotkey* hotkey = filed.hotkey;
                    if (hotkey->armed != filed.step) continue;
                    if (filed.step + 1 == hotkey->steps.size()) {
                        if (down) {
                            hotkey->callback();
                            if (filed.step != 0) disarm(hotkey);
                        }
                    } else if (!down) {
                        hotkey->armed = filed.step + 1;
                        std::lock_guard lock(mutex_);
                        if (filed.step == 0) armed_.push_back(hotkey);
                    }
                }
            queue_.pop_front();
            handled_.fetch_add(1, std::memory_order_release);
        }
    }
    void disarm(Hotkey* hotkey) {
        hotkey->armed = 0;
        std::lock_guard lock(mutex_);
        std::erase(armed_, hotkey);
    }

    std::function<int(std::string_view)> code_of_;
    std::mutex mutex_;
    std::unordered_map<Codes, std::shared_ptr<const List>, Hash, Eq> table_;
    std::vector<Hotkey*> armed_;
    std::unordered_map<std::uint64_t, std::unique_ptr<Hotkey>> hotkeys_;
    std::unordered_map<std::string, std::uint64_t> by_text_;
    std::unordered_map<const void*, std::uint64_t> by_callback_;
    std::uint64_t next_id_ = 0;
    std::mutex retired_mutex_;
    std::vector<std::unique_ptr<Hotkey>> retired_;

    std::mutex pressed_mutex_;
    std::vector<std::pair<int, KeyboardEvent>> pressed_;  // ascending codes
    std::vector<int> let_through_;
    HandOver<std::pair<KeyboardEvent, keyboard::detail::PressedKeys>> queue_;
    std::uint64_t handed_ = 0;  // listening thread only
    std::atomic<std::uint64_t> handled_{0};
    std::atomic<bool> stop_{false};
    std::thread processing_;
};

}  // namespace bare
