// The hotkey engine against the bare design (bare.hpp), measured in the same
// run and printed as ratios (library / bare; lower is better for times and
// memory, higher is better for throughput):
//   - the listening thread's cost per event with 1, 100 and 10,000 single-step
//     hotkeys, 1,000 multi-step ones, and one multi-step hotkey going through
//     its steps beside 10,000 single-step ones (median and 99th percentile);
//   - the time from an event reaching the listener to the hotkey's callback;
//   - the time to register 100k hotkeys;
//   - add + remove pairs per second with 1k, 10k and 100k hotkeys registered;
//   - heap bytes per registered hotkey.
// Optional argument: a scale factor for the number of samples (default 1).
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bare.hpp"
#include "idle_backend.hpp"
#include "keyboard/keyboard.hpp"
#include "core/library.hpp"

namespace {

using keyboard::KEY_DOWN;
using keyboard::KEY_UP;
using keyboard::KeyboardEvent;
using Clock = std::chrono::steady_clock;

double scale = 1;

int scaled(int n) { return std::max(1, static_cast<int>(n * scale)); }

struct Stats {
    double median = 0;
    double p99 = 0;
};

Stats stats_of(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
    return {at(0.5), at(0.99)};
}

double since(Clock::time_point t0) { return std::chrono::duration<double, std::nano>(Clock::now() - t0).count(); }

// What a hotkey's callback does: counts and notes the time.
struct Probe {
    std::atomic<int> fired{0};
    std::atomic<Clock::time_point> at{};
    void hit() {
        at.store(Clock::now());
        fired.fetch_add(1);
    }
};

// The two designs behind one face.
struct Subject {
    virtual ~Subject() = default;
    virtual void add(const std::string& text, Probe* probe) = 0;
    virtual void remove_last() = 0;
    virtual bool event(const KeyboardEvent& event) = 0;
    virtual void drain() = 0;
};

struct Library : Subject {
    keyboard::detail::Library* lib;
    std::vector<keyboard::Remover> removers;
    Library() {
        keyboard::detail::load_with_backend(std::make_shared<bench::IdleBackend>());
        lib = &keyboard::detail::library();
        lib->listener.start_if_necessary();
    }
    void add(const std::string& text, Probe* probe) override {
        removers.push_back(keyboard::add_hotkey(text, [probe] { probe->hit(); }));
    }
    void remove_last() override {
        keyboard::remove_hotkey(removers.back());
        removers.pop_back();
    }
    bool event(const KeyboardEvent& e) override { return lib->listener.direct_callback(e); }
    void drain() override {
        while (lib->listener.done_count() < lib->listener.queued_count()) std::this_thread::yield();
    }
};

struct Bare : Subject {
    bare::Design design{bench::code_of};
    std::vector<std::uint64_t> ids;
    void add(const std::string& text, Probe* probe) override {
        ids.push_back(design.add(text, [probe] { probe->hit(); }));
    }
    void remove_last() override {
        design.remove(ids.back());
        ids.pop_back();
    }
    bool event(const KeyboardEvent& e) override { return design.on_event(e); }
    void drain() override {
        while (design.handled() < design.handed()) std::this_thread::yield();
    }
};

std::string single_text(int i) { return "ctrl+k" + std::to_string(i); }
// Single-step hotkeys registered beside the measured ones, on keys of their own.
std::string beside_text(int i) { return "ctrl+k" + std::to_string(20000 + i); }

void add_beside(Subject& s, int count, Probe* probe) {
    for (int i = 0; i < count; ++i) s.add(beside_text(i), probe);
}
std::string multi_text(int i) { return "ctrl+k" + std::to_string(i) + ", k" + std::to_string(50000 + i); }

KeyboardEvent down(int code) { return KeyboardEvent(KEY_DOWN, code, std::nullopt, 1.0); }
KeyboardEvent up(int code) { return KeyboardEvent(KEY_UP, code, std::nullopt, 1.0); }

// Typing with hotkey chords in between: eight letters, then ctrl + one of
// the hotkeys' keys; for multi-step hotkeys the chord is followed by the
// second step half of the time and by more letters (a miss) otherwise.
std::vector<KeyboardEvent> typing(int hotkeys, bool multi, int rounds) {
    std::mt19937 random(7);
    std::vector<KeyboardEvent> events;
    for (int r = 0; r < rounds; ++r) {
        for (int l = 0; l < 8; ++l) {
            const int letter = 100 + static_cast<int>(random() % 26);
            events.push_back(down(letter));
            events.push_back(up(letter));
        }
        const int h = static_cast<int>(random() % static_cast<unsigned>(hotkeys));
        events.push_back(down(29));
        events.push_back(down(1000 + h));
        events.push_back(up(1000 + h));
        events.push_back(up(29));
        if (multi && random() % 2) {
            events.push_back(down(1000 + 50000 + h));
            events.push_back(up(1000 + 50000 + h));
        }
    }
    return events;
}

void print_row(const char* what, Stats lib, Stats bare, const char* unit) {
    std::printf("  %-34s library %9.0f %9.0f  bare %9.0f %9.0f %s   ratio %5.2f %5.2f\n", what, lib.median, lib.p99,
                bare.median, bare.p99, unit, lib.median / bare.median, lib.p99 / bare.p99);
}

// ---- Listening-thread cost per event --------------------------------------------

// Both designs take turns over the same events, so that both meet the same
// load on a shared machine.
std::pair<Stats, Stats> listening_cost(Subject& lib, Subject& bare, int hotkeys, bool multi, int beside) {
    Probe probe;
    for (Subject* s : {&lib, &bare}) {
        add_beside(*s, beside, &probe);
        for (int i = 0; i < hotkeys; ++i) s->add(multi ? multi_text(i) : single_text(i), &probe);
    }
    const std::vector<KeyboardEvent> events = typing(hotkeys, multi, scaled(400));
    std::vector<double> samples[2];
    for (int round = 0; round < 11; ++round) {
        for (int side = 0; side < 2; ++side) {
            Subject& s = side == 0 ? lib : bare;
            for (const KeyboardEvent& e : events) {
                const auto t0 = Clock::now();
                s.event(e);
                if (round > 0) samples[side].push_back(since(t0));  // the first round warms up
            }
            s.drain();
        }
    }
    return {stats_of(std::move(samples[0])), stats_of(std::move(samples[1]))};
}

// ---- Event to callback --------------------------------------------------------------

Stats latency(Subject& s, int hotkeys, bool multi, int beside) {
    Probe probe;
    add_beside(s, beside, &probe);
    for (int i = 0; i < hotkeys; ++i) s.add(multi ? multi_text(i) : single_text(i), &probe);
    std::vector<double> samples;
    std::mt19937 random(11);
    const int count = scaled(1000);
    for (int n = 0; n < count; ++n) {
        const int h = static_cast<int>(random() % static_cast<unsigned>(hotkeys));
        const int before = probe.fired.load();
        s.event(down(29));
        if (multi) {
            s.event(down(1000 + h));
            s.event(up(1000 + h));
            s.event(up(29));
            s.drain();
        }
        const int key = multi ? 1000 + 50000 + h : 1000 + h;
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // the processing thread goes to sleep
        const auto t0 = Clock::now();
        s.event(down(key));
        while (probe.fired.load() == before) {
        }
        samples.push_back(std::chrono::duration<double, std::nano>(probe.at.load() - t0).count());
        s.event(up(key));
        if (!multi) s.event(up(29));
        s.drain();
    }
    return stats_of(std::move(samples));
}

// ---- Registration -----------------------------------------------------------------------

double seconds_to_register(Subject& s, int count) {
    Probe probe;
    const auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) s.add(single_text(i), &probe);
    return since(t0) * 1e-9;
}

// ---- Add and remove ---------------------------------------------------------------------

double pairs_per_second(Subject& s, int registered) {
    Probe probe;
    for (int i = 0; i < registered; ++i) s.add(single_text(i), &probe);
    const int pairs = scaled(5000);
    const auto t0 = Clock::now();
    for (int j = 0; j < pairs; ++j) {
        s.add(single_text(registered + j), &probe);
        s.remove_last();
    }
    return pairs / (since(t0) * 1e-9);
}

// ---- Memory -----------------------------------------------------------------------------

double bytes_per_hotkey(Subject& s, int count, std::vector<std::string>& texts) {
    Probe probe;
    const std::size_t before = mallinfo2().uordblks;
    for (int i = 0; i < count; ++i) s.add(texts[static_cast<std::size_t>(i)], &probe);
    const std::size_t after = mallinfo2().uordblks;
    return static_cast<double>(after - before) / count;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) scale = std::atof(argv[1]);
    if (scale <= 0) scale = 1;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    std::printf("listening thread, ns per event              median       p99         median       p99\n");
    struct Load {
        const char* name;
        int hotkeys;
        bool multi;
        int beside = 0;  // single-step hotkeys on other keys
    };
    const Load one_multi_beside{"1 multi-step beside 10,000 single", 1, true, 10000};
    const Load loads[] = {{"1 single-step hotkey", 1, false},
                          {"100 single-step hotkeys", 100, false},
                          {"10,000 single-step hotkeys", 10000, false},
                          {"1,000 multi-step hotkeys", 1000, true},
                          one_multi_beside};
    for (const Load& load : loads) {
        Library lib;
        Bare bare;
        const auto [l, b] = listening_cost(lib, bare, load.hotkeys, load.multi, load.beside);
        print_row(load.name, l, b, "ns");
    }

    std::printf("event to callback, ns\n");
    for (const Load& load :
         {Load{"10,000 single-step hotkeys", 10000, false}, Load{"1,000 multi-step hotkeys", 1000, true}, one_multi_beside}) {
        Library lib;
        Bare bare;
        const Stats l = latency(lib, load.hotkeys, load.multi, load.beside);
        const Stats b = latency(bare, load.hotkeys, load.multi, load.beside);
        print_row(load.name, l, b, "ns");
    }

    std::printf("registration, seconds\n");
    {
        const int count = 100000;
        Library lib;
        Bare bare;
        const double l = seconds_to_register(lib, count);
        const double b = seconds_to_register(bare, count);
        std::printf("  100,000 single-step hotkeys       library %9.3f s      bare %9.3f s      ratio %5.2f\n", l, b, l / b);
    }

    std::printf("add + remove, pairs per second\n");
    for (int registered : {1000, 10000, 100000}) {
        Library lib;
        Bare bare;
        const double l = pairs_per_second(lib, registered);
        const double b = pairs_per_second(bare, registered);
        std::printf("  with %-7d registered            library %10.0f/s  bare %10.0f/s   ratio %5.2f (bare / library %5.2f)\n",
                    registered, l, b, l / b, b / l);
    }

    std::printf("heap per registered hotkey, bytes\n");
    {
        const int count = 10000;
        std::vector<std::string> texts;
        for (int i = 0; i < count; ++i) texts.push_back(single_text(i));
        Library lib;
        lib.removers.reserve(count);
        Bare bare;
        bare.ids.reserve(count);
        bare.design.add("k1", [] {});  // the tables' first allocations
        keyboard::add_hotkey("k1", [] {});
        const double l = bytes_per_hotkey(lib, count, texts);
        const double b = bytes_per_hotkey(bare, count, texts);
        std::printf("  10,000 single-step hotkeys        library %9.0f B      bare %9.0f B      ratio %5.2f\n", l, b, l / b);
    }
    return 0;
}
