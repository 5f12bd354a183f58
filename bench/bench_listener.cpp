// The listening thread's path per key event (direct_callback and the hand-over
// to the processing thread), with few and with many hotkeys registered, and
// the per-event helpers it relies on.
#include <benchmark/benchmark.h>

#include "idle_backend.hpp"
#include "keyboard/keyboard.hpp"
#include "core/library.hpp"

namespace {

using bench::IdleBackend;

keyboard::detail::KeyboardListener& listener_with_hotkeys(int count, bool blocking) {
    keyboard::detail::load_with_backend(std::make_shared<IdleBackend>());
    auto& listener = keyboard::detail::library().listener;
    listener.start_if_necessary();
    auto& table = blocking ? listener.blocking_hotkeys : listener.nonblocking_hotkeys;
    for (int i = 0; i < count; ++i)
        table.append({29, 1000 + i}, keyboard::HotkeyHandler([](const keyboard::KeyboardEvent&) { return true; }));
    return listener;
}

void wait_for_processing(keyboard::detail::KeyboardListener& listener) {
    while (listener.done_count() < listener.queued_count()) {
    }
}

void BM_DirectCallback(benchmark::State& state) {
    auto& listener = listener_with_hotkeys(static_cast<int>(state.range(0)), state.range(1) != 0);
    const keyboard::KeyboardEvent down(keyboard::KEY_DOWN, 130, "d");
    const keyboard::KeyboardEvent up(keyboard::KEY_UP, 130, "d");
    for (auto _ : state) {
        benchmark::DoNotOptimize(listener.direct_callback(down));
        benchmark::DoNotOptimize(listener.direct_callback(up));
    }
    state.SetItemsProcessed(state.iterations() * 2);
    wait_for_processing(listener);
}
// hotkeys registered x blocking (modifiers are kept back for them)
BENCHMARK(BM_DirectCallback)->ArgsProduct({{0, 100, 10000}, {0, 1}});

void BM_NormalizeName(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(keyboard::normalize_name("Left_Control"));
        benchmark::DoNotOptimize(keyboard::normalize_name("a"));
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_NormalizeName);

void BM_EventConstruction(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(keyboard::KeyboardEvent(keyboard::KEY_DOWN, 30, "a"));
}
BENCHMARK(BM_EventConstruction);

void BM_ToJson(benchmark::State& state) {
    const keyboard::KeyboardEvent e(keyboard::KEY_DOWN, 30, "a", 1734800000.25, std::nullopt, std::nullopt, false);
    for (auto _ : state) benchmark::DoNotOptimize(e.to_json());
}
BENCHMARK(BM_ToJson);

void BM_ParseHotkey(benchmark::State& state) {
    keyboard::detail::load_with_backend(std::make_shared<IdleBackend>());
    for (auto _ : state) benchmark::DoNotOptimize(keyboard::parse_hotkey("ctrl+shift+a, s"));
}
BENCHMARK(BM_ParseHotkey);

}  // namespace
