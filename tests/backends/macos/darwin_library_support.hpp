// A fresh keyboard library on a fresh macOS backend over a fresh stand-in
// system for each test, and the events its hooks saw, as text.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "darwin_support.hpp"
#include "keyboard/keyboard.hpp"
#include "scripted_backend.hpp"

namespace keyboard::testing::darwin {

class FreshDarwinLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        stop_listening();
        standin::reset();
        standin::set_current_source(us_layout());
        backend_ = std::make_shared<kb::DarwinKeyboard>(
            kb::DarwinKeyboard::Options{std::make_shared<kb::LayoutTable>(), [] {}});
        backend_->on_listening = [this](kb::KeyEventListener& listener) { listener_ = &listener; };
        keyboard::detail::load_with_backend(backend_);
        log_ = std::make_shared<Log>();
    }
    void TearDown() override { stop_listening(); }

    // Ends the listener of the library made last, if its tap lives: the
    // stand-in hands each event to one run loop.
    void stop_listening() {
        const auto alive = [] {
            for (const standin::TapRecord& tap : standin::taps())
                if (tap.alive) return true;
            return false;
        };
        if (listener_ && alive()) {
            listener_.load()->stop();
            for (int i = 0; i < 4000 && alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_FALSE(alive()) << "the listener did not stop";
        }
        listener_ = nullptr;
    }

    // A hook that records every event (starts the listener).
    void record() {
        keyboard::hook([log = log_](const KeyboardEvent& event) {
            std::string line = event.event_type + " " + event.name.value_or("?");
            if (event.is_keypad && std::holds_alternative<long long>(*event.is_keypad) &&
                std::get<long long>(*event.is_keypad) != 0)
                line += " (keypad)";
            std::lock_guard lock(log->mutex);
            log->lines.push_back(line);
            return false;
        });
    }
    // What the hooks saw, once everything fed has been through.
    std::vector<std::string> seen() {
        EXPECT_TRUE(standin::wait_until_delivered());
        keyboard::testing::drain();
        std::lock_guard lock(log_->mutex);
        return log_->lines;
    }

    struct Log {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<kb::DarwinKeyboard> backend_;
    std::atomic<kb::KeyEventListener*> listener_{nullptr};
    // A new one for each library: the listeners of earlier ones still run.
    std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

}  // namespace keyboard::testing::darwin
