// Eight threads add and remove hotkeys, hooks and key hooks while synthetic
// key events flow through the listener. Meant to run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/library.hpp"
#include "scripted_backend.hpp"

namespace {

using keyboard::Callback;
using keyboard::HotkeyCallback;
using keyboard::KeyboardEvent;
using keyboard::Remover;

constexpr int kWorkers = 8;
constexpr int kFeeders = 4;
constexpr int kEvents = 100000;

// Per worker, texts that are equal as hotkeys but distinct as handles, so
// that every worker owns the handles it removes by.
const char* const kSingleStep[kWorkers] = {"ctrl+b", "ctrl +b", "ctrl+ b", "ctrl + b",
                                           "Ctrl+b", "CTRL+b", "Ctrl + b", "CTRL +b"};
const char* const kMultiStep[kWorkers] = {"a, b", "a,b", "c, d", "c,d", "a, b, c", "a,b,c", "x, a", "x,a"};
const char* const kKeyHook[kWorkers] = {"left ctrl", "Left Ctrl", "LEFT CTRL", "left_ctrl",
                                        "Left_Ctrl", "LEFT_CTRL", "left CTRL", "Left ctrl"};

struct Tally {
    std::atomic<std::uint64_t> registrations{0};
    std::atomic<std::uint64_t> first_removal_failed{0};
    std::atomic<std::uint64_t> second_removal_wrong{0};
    std::atomic<std::uint64_t> callbacks{0};
};

// Runs a removal twice: the first must work, the second must raise the
// error of a remover that already ran (KeyError or ValueError).
template <class Remove>
void remove_twice(Tally& tally, Remove remove) {
    try {
        remove();
    } catch (...) {
        ++tally.first_removal_failed;
    }
    try {
        remove();
        ++tally.second_removal_wrong;
    } catch (const keyboard::KeyError&) {
    } catch (const keyboard::ValueError&) {
    } catch (...) {
        ++tally.second_removal_wrong;
    }
}

void work(int id, const std::atomic<bool>& running, Tally& tally) {
    std::mt19937 random(static_cast<unsigned>(id) * 7919u + 1u);
    auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
    while (running.load()) {
        const int op = static_cast<int>(random() % 5);
        const bool suppress = chance(50);
        ++tally.registrations;
        switch (op) {
            case 0: {  // single-step hotkey, removed by one of its three handles
                const bool answer = chance(50);
                HotkeyCallback callback = [&tally, answer] { return ++tally.callbacks, answer; };
                Remover remover = keyboard::add_hotkey(kSingleStep[id], callback, {}, suppress, 1, chance(30));
                std::this_thread::yield();
                switch (random() % 3) {
                    case 0: remove_twice(tally, [&] { keyboard::remove_hotkey(kSingleStep[id]); }); break;
                    case 1: remove_twice(tally, [&] { keyboard::remove_hotkey(remover); }); break;
                    default: remove_twice(tally, [&] { keyboard::remove_hotkey(callback); }); break;
                }
                break;
            }
            case 1: {  // multi-step hotkey, left in place for a while
                const bool answer = chance(50);
                Remover remover = keyboard::add_hotkey(
                    kMultiStep[id], [&tally, answer] { return ++tally.callbacks, answer; }, {}, suppress,
                    chance(50) ? 1.0 : 0.0, chance(30));
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
                if (chance(50))
                    remove_twice(tally, remover);
                else
                    remove_twice(tally, [&] { keyboard::remove_hotkey(kMultiStep[id]); });
                break;
            }
            case 2: {  // hook, with or without suppression
                Callback callback = [&tally](const KeyboardEvent&) { return ++tally.callbacks, false; };
                // A blocking hook that answered false would keep events from the
                // queue; this one lets everything through.
                Callback blocking = [&tally](const KeyboardEvent&) { return ++tally.callbacks, true; };
                Callback chosen = suppress ? blocking : callback;
                Remover remover = keyboard::hook(chosen, suppress);
                std::this_thread::yield();
                if (chance(50))
                    remove_twice(tally, [&] { keyboard::unhook(chosen); });
                else
                    remove_twice(tally, remover);
                break;
            }
            case 3: {  // key hook, removed by its key or its remover
                Callback callback = [&tally](const KeyboardEvent&) { return ++tally.callbacks, true; };
                Remover remover = keyboard::hook_key(kKeyHook[id], callback, suppress);
                std::this_thread::yield();
                if (chance(50))
                    remove_twice(tally, [&] { keyboard::unhook_key(kKeyHook[id]); });
                else
                    remove_twice(tally, remover);
                break;
            }
            default: {  // filtered hooks and a pressed-key question
                // The key as a list of id + 1 times "b": the same key, a handle of this worker's own.
                const keyboard::Key b(keyboard::Key::List(static_cast<std::size_t>(id) + 1, "b"));
                Remover remover = chance(50)
                                      ? keyboard::on_press([&tally](const KeyboardEvent&) { ++tally.callbacks; })
                                      : keyboard::on_release_key(b, [&tally](const KeyboardEvent&) { ++tally.callbacks; });
                (void)keyboard::is_pressed("ctrl+b");
                remove_twice(tally, remover);
                break;
            }
        }
    }
}

TEST(Stress, RegistrationsComeAndGoWhileEventsFlow) {
    auto backend = keyboard::testing::load_scripted();
    backend->set_echo(true);  // replays come back through the loop, marked as this process's own
    auto& listener = keyboard::detail::library().listener;

    // Installed before everything else: the first blocking hook counts every
    // event that direct_callback handles, the first plain handler every event
    // that reaches the plain handlers.
    std::atomic<std::uint64_t> reached{0}, handled{0};
    keyboard::hook([&](const KeyboardEvent&) { return ++reached, true; }, true);
    keyboard::hook([&](const KeyboardEvent&) { return ++handled, false; });

    ::testing::internal::CaptureStderr();
    std::atomic<bool> running{true};
    Tally tally;
    std::vector<std::thread> workers;
    for (int id = 0; id < kWorkers; ++id) workers.emplace_back(work, id, std::cref(running), std::ref(tally));

    const int keys[] = {30, 48, 46, 32, 45, 29, 42, 57373};  // a b c d x, left ctrl, left shift, right ctrl
    std::atomic<std::uint64_t> fed{0};
    std::vector<std::thread> feeders;
    for (int f = 0; f < kFeeders; ++f) {
        feeders.emplace_back([&, f] {
            std::mt19937 random(static_cast<unsigned>(f) + 100u);
            for (int i = 0; i < kEvents / kFeeders; ++i) {
                const int code = keys[random() % std::size(keys)];
                if (random() % 2)
                    backend->down(code);
                else
                    backend->up(code);
                ++fed;
            }
        });
    }
    for (auto& t : feeders) t.join();
    running = false;
    for (auto& t : workers) t.join();
    keyboard::testing::drain();
    const std::string errors = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(fed, static_cast<std::uint64_t>(kEvents));
    // No event lost: every event that the blocking hooks saw was queued (no
    // hook or handler failed on the listening thread), and every queued
    // event was processed and reached the plain handlers.
    EXPECT_EQ(listener.queued_count(), reached.load());
    EXPECT_EQ(listener.done_count(), listener.queued_count());
    EXPECT_EQ(handled.load(), listener.done_count());
    EXPECT_EQ(reached.load(), fed.load());  // none skipped, none taken for typed ones
    EXPECT_EQ(errors, "");

    EXPECT_GT(tally.registrations.load(), static_cast<std::uint64_t>(kWorkers));
    EXPECT_EQ(tally.first_removal_failed.load(), 0u);
    EXPECT_EQ(tally.second_removal_wrong.load(), 0u);

    // Everything the workers registered is gone again.
    auto& lib = keyboard::detail::library();
    EXPECT_EQ(lib.hotkeys.size(), 0u);
    EXPECT_EQ(lib.hooks.size(), 4u);  // the two counting hooks
    EXPECT_EQ(listener.blocking_hooks.size(), 1u);
    EXPECT_EQ(listener.handlers.size(), 1u);
    for (const auto* table : {&listener.blocking_hotkeys, &listener.nonblocking_hotkeys}) {
        const auto snapshot = table->snapshot();
        for (const auto& [combination, list] : *snapshot) EXPECT_TRUE(list->empty());
    }
    for (const auto* table : {&listener.blocking_steps, &listener.nonblocking_steps}) {
        const auto snapshot = table->snapshot();
        for (const auto& [combination, list] : *snapshot) EXPECT_TRUE(list->empty());
    }
    EXPECT_EQ(listener.multi_step_blocking, 0);
    EXPECT_EQ(listener.multi_step_nonblocking, 0);
    for (const auto* table : {&listener.blocking_keys, &listener.nonblocking_keys}) {
        const auto snapshot = table->snapshot();
        for (const auto& [code, list] : *snapshot) EXPECT_TRUE(list->empty());
    }
    RecordProperty("registrations", std::to_string(tally.registrations.load()));
    RecordProperty("events_queued", std::to_string(listener.queued_count()));
}

}  // namespace
