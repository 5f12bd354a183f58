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

// A hotkey that holds a key is removed (by its remover, by unhook_all_hotkeys
// or by unhook_all) while the user releases that key: whichever comes first,
// the system gets the key once, down then up, and holds nothing after.
TEST(Stress, RemovalsRacingAHeldKeyLeaveNothingDown) {
    auto backend = keyboard::testing::load_scripted();
    backend->set_echo(true);
    auto& lib = keyboard::detail::library();
    lib.listener.start_if_necessary();
    constexpr int A = 30, B = 48;
    int unbalanced = 0, held_after = 0;
    for (int round = 0; round < 600; ++round) {
        backend->clear_received();
        Remover remover = keyboard::add_hotkey("a, b", [] { return false; }, {}, true);
        keyboard::add_hotkey("ctrl+b", [] { return false; }, {}, true);
        backend->down(A);  // held by the first step
        std::thread remove([&, way = round % 3] {
            if (way == 0)
                remover();
            else if (way == 1)
                keyboard::unhook_all_hotkeys();
            else
                keyboard::unhook_all();
        });
        backend->up(A);
        remove.join();
        keyboard::unhook_all_hotkeys();
        backend->settle();
        std::vector<std::pair<bool, int>> got;
        for (const auto& r : backend->received())
            if (r.kind != keyboard::testing::ScriptedBackend::Received::type)
                got.emplace_back(r.kind == keyboard::testing::ScriptedBackend::Received::down, r.scan_code);
        if (got != std::vector<std::pair<bool, int>>{{true, A}, {false, A}}) ++unbalanced;
        if (!backend->held_by_system().empty() || !lib.keys_down_in_system().empty()) ++held_after;
        // A key that is no hotkey's passes as it is.
        backend->down(B);
        backend->up(B);
    }
    EXPECT_EQ(unbalanced, 0);
    EXPECT_EQ(held_after, 0);
}

// Registering races clearing: every hotkey is either wholly filed or wholly
// gone, its remover never fails with anything but a removal error, and once
// all is cleared nothing fires, no modifier is counted and no multi-step
// hotkey is left.
TEST(Stress, RegistrationAndClearingAreIndivisible) {
    auto backend = keyboard::testing::load_scripted();
    auto& lib = keyboard::detail::library();
    auto& listener = lib.listener;
    listener.start_if_necessary();
    std::atomic<bool> running{true};
    std::atomic<int> wrong_errors{0};
    std::atomic<int> fired{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t) + 7u);
            while (running.load()) {
                const char* text = random() % 2 ? "ctrl+shift+b" : "ctrl+a, b";
                Remover remover = keyboard::add_hotkey(text, [&] { return ++fired, true; }, {}, random() % 2 == 0);
                try {
                    remover();
                } catch (const keyboard::KeyError&) {
                } catch (const keyboard::ValueError&) {
                } catch (...) {
                    ++wrong_errors;
                }
            }
        });
    threads.emplace_back([&] {
        for (int i = 0; i < 3000; ++i) keyboard::unhook_all_hotkeys();
        running = false;
    });
    for (auto& t : threads) t.join();
    keyboard::unhook_all_hotkeys();
    EXPECT_EQ(wrong_errors, 0);
    for (const auto& [code, count] : listener.filtered_modifiers.copy()) EXPECT_EQ(count, 0) << code;
    EXPECT_EQ(listener.multi_step_blocking, 0);
    EXPECT_EQ(listener.multi_step_nonblocking, 0);
    EXPECT_EQ(lib.hotkeys.size(), 0u);
    fired = 0;
    for (int code : {29, 42, 30, 48}) backend->down(code);
    for (int code : {48, 30, 42, 29}) backend->up(code);
    keyboard::testing::drain();
    EXPECT_EQ(fired, 0);
}

// A program that reloads its hotkeys: after each unhook_all nothing of the
// earlier registrations is kept, however many cycles it makes.
TEST(Stress, ReloadingHotkeysKeepsNothingOfTheEarlierOnes) {
    auto backend = keyboard::testing::load_scripted();
    auto& lib = keyboard::detail::library();
    auto& listener = lib.listener;
    for (int cycle = 0; cycle < 2000; ++cycle) {
        keyboard::add_hotkey("ctrl+shift+" + std::to_string(cycle % 9 + 1), [] {});
        keyboard::add_hotkey("a, b", [] { return true; }, {}, true);
        keyboard::add_hotkey(std::string("f") + std::to_string(cycle % 10 + 1), [] {}, {}, false, 1, true);
        keyboard::hook_key("q", [](const KeyboardEvent&) { return true; });
        keyboard::remap_key("w", "e");
        keyboard::add_word_listener("pet", [] {});
        keyboard::unhook_all();
        ASSERT_EQ(lib.hotkeys.size(), 0u) << cycle;
        ASSERT_EQ(lib.hooks.size(), 0u) << cycle;
        ASSERT_EQ(lib.word_listeners.size(), 0u) << cycle;
    }
    EXPECT_TRUE(listener.blocking_hotkeys.empty());
    EXPECT_TRUE(listener.nonblocking_hotkeys.empty());
    EXPECT_TRUE(listener.blocking_steps.empty());
    EXPECT_EQ(listener.blocking_keys.item_count(), 0u);
    EXPECT_TRUE(listener.filtered_modifiers.copy().empty());
}

}  // namespace
