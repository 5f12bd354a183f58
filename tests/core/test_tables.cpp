// The shared tables and the hand-over between the listening and the
// processing thread: what a walk sees while the tables change, against a
// plain model, and the order in which events arrive.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/cow.hpp"
#include "keyboard/function.hpp"
#include "keyboard/queue.hpp"
#include "core/scan_codes.hpp"
#include "scripted_library.hpp"

namespace {

using keyboard::detail::CowList;
using keyboard::detail::CowListMap;
using Fn = keyboard::Function<int()>;

std::vector<int> results(const auto& walk) {
    std::vector<int> out;
    for (const Fn& f : walk) out.push_back(f());
    return out;
}

Fn returning(int n) {
    return [n] { return n; };
}

// Random appends and removals against a vector, with snapshots kept across
// later changes: each snapshot must go on showing exactly the list of its
// moment, and the list must always equal the model.
TEST(Tables, SnapshotsOfAListKeepTheirMomentWhileItChanges) {
    std::mt19937 random(12345);
    CowList<Fn> list;
    std::vector<Fn> model;
    std::vector<Fn> pool;  // a few functions, so that the same one is in the list several times
    for (int i = 0; i < 40; ++i) pool.push_back(returning(i));
    struct Kept {
        CowList<Fn>::Snapshot snapshot;
        std::vector<int> expected;
    };
    std::vector<Kept> kept;
    for (int step = 0; step < 20000; ++step) {
        const Fn& f = pool[random() % pool.size()];
        switch (random() % 7) {
            case 0:
            case 1:
            case 2: {
                list.push_back(f);
                model.push_back(f);
                break;
            }
            case 3:
            case 4: {
                auto at = std::find(model.begin(), model.end(), f);
                EXPECT_EQ(list.remove_first(f), at != model.end());
                if (at != model.end()) model.erase(at);
                break;
            }
            case 5: {
                const auto count = static_cast<std::size_t>(std::count(model.begin(), model.end(), f));
                EXPECT_EQ(list.remove_all(f), count);
                std::erase(model, f);
                break;
            }
            default: {
                if (random() % 50 == 0) {
                    list.clear();
                    model.clear();
                }
                break;
            }
        }
        ASSERT_EQ(list.size(), model.size());
        if (step % 37 == 0) kept.push_back({list.snapshot(), results(model)});
        if (kept.size() > 30) kept.erase(kept.begin() + static_cast<long>(random() % kept.size()));
        if (step % 101 == 0) {
            ASSERT_EQ(results(list.snapshot()), results(model)) << "step " << step;
            for (const Kept& k : kept) ASSERT_EQ(results(k.snapshot), k.expected) << "step " << step;
        }
    }
}

// The same for the lists of a table, short ones most of the time: they cross
// between none, one item and more.
TEST(Tables, SnapshotsOfATablesListsKeepTheirMomentWhileTheyChange) {
    std::mt19937 random(777);
    CowListMap<int, Fn> map;
    std::vector<Fn> model[3];
    std::vector<Fn> pool;
    for (int i = 0; i < 5; ++i) pool.push_back(returning(i));
    struct Kept {
        CowListMap<int, Fn>::Lookup snapshot;
        std::vector<int> expected;
    };
    std::vector<Kept> kept;
    for (int step = 0; step < 20000; ++step) {
        const int key = static_cast<int>(random() % 3);
        const Fn& f = pool[random() % pool.size()];
        std::vector<Fn>& list = model[key];
        // Short lists most of the time: they cross between one item and more.
        if (random() % 2 && list.size() < 4) {
            map.append(key, f);
            list.push_back(f);
        } else {
            auto at = std::find(list.begin(), list.end(), f);
            EXPECT_EQ(map.remove_first(key, f), at != list.end());
            if (at != list.end()) list.erase(at);
        }
        if (step % 3 == 0) kept.push_back({map.lookup(key), results(list)});
        if (kept.size() > 20) kept.erase(kept.begin() + static_cast<long>(random() % kept.size()));
        if (step % 17 == 0) {
            for (int k = 0; k < 3; ++k) ASSERT_EQ(results(map.lookup(k)), results(model[k])) << "step " << step;
            for (const Kept& k : kept) ASSERT_EQ(results(k.snapshot), k.expected) << "step " << step;
        }
    }
}

TEST(Tables, AWalkIsNotDisturbedByChangesMadeDuringIt) {
    CowList<Fn> list;
    std::vector<Fn> fs;
    for (int i = 0; i < 6; ++i) fs.push_back(returning(i));
    for (const Fn& f : fs) list.push_back(f);
    std::vector<int> seen;
    for (const Fn& f : list.snapshot()) {
        const int n = f();
        seen.push_back(n);
        if (n == 1) {
            list.remove_first(fs[1]);  // itself
            list.remove_first(fs[2]);  // the one after it
            list.push_back(returning(99));
        }
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(results(list.snapshot()), (std::vector<int>{0, 3, 4, 5, 99}));
}

TEST(Tables, ListsUnderKeysChangeAloneAndKeepTheirEntries) {
    using Map = CowListMap<keyboard::ScanCodes, Fn, keyboard::detail::ScanCodesHash, keyboard::detail::ScanCodesEq>;
    Map map;
    EXPECT_TRUE(map.empty());
    const Fn a = returning(1), b = returning(2), c = returning(3);
    map.append({29, 30}, a);
    map.append({29, 30}, b);
    map.append({30}, c);
    map.append({29, 30}, a);
    const keyboard::ScanCode pressed[] = {29, 30};
    auto before = map.lookup(std::span<const keyboard::ScanCode>(pressed));
    EXPECT_TRUE(map.remove_first({29, 30}, a));
    EXPECT_FALSE(map.remove_first({30}, a));
    EXPECT_FALSE(map.remove_first({31}, a));
    EXPECT_EQ(results(before), (std::vector<int>{1, 2, 1}));
    EXPECT_EQ(results(map.lookup(keyboard::ScanCodes{29, 30})), (std::vector<int>{2, 1}));
    EXPECT_EQ(results(map.lookup(keyboard::ScanCodes{30})), (std::vector<int>{3}));
    EXPECT_TRUE(map.lookup(keyboard::ScanCodes{29}).empty());

    EXPECT_TRUE(map.remove_first({30}, c));
    EXPECT_FALSE(map.empty());  // the entry of (30,) stays, with an empty list
    const auto copy = map.snapshot();
    ASSERT_NE(Map::find(*copy, keyboard::ScanCodes{30}), nullptr);
    EXPECT_TRUE(Map::find(*copy, keyboard::ScanCodes{30})->empty());
    EXPECT_EQ(Map::find(*copy, keyboard::ScanCodes{29, 30})->size(), 2u);
    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(results(before), (std::vector<int>{1, 2, 1}));  // still what it was
}

// A table answers "nothing under this key" exactly while the key holds no
// item: the items of another key, and many items under one key removed down
// to a few, must never make a key with items look empty, nor the reverse.
TEST(Tables, KeysBesideOthersOrHoldingManyItemsAreNeverTakenForEmpty) {
    CowListMap<int, Fn> map;
    const int twin = 2;
    const Fn a = returning(1), b = returning(2);

    map.append(1, a);
    map.append(twin, b);
    EXPECT_TRUE(map.remove_first(1, a));
    EXPECT_FALSE(map.contains(1));
    EXPECT_TRUE(map.contains(twin));
    EXPECT_EQ(results(map.lookup(twin)), (std::vector<int>{2}));

    constexpr int many = 300;
    for (int i = 0; i < many; ++i) map.append(1, a);
    for (int i = 0; i < many - 10; ++i) EXPECT_TRUE(map.remove_first(1, a));
    EXPECT_TRUE(map.contains(1));
    EXPECT_EQ(map.lookup(1).size(), 10u);
    EXPECT_TRUE(map.contains(twin));
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(map.remove_first(1, a));
    EXPECT_FALSE(map.contains(1));
    EXPECT_TRUE(map.lookup(1).empty());

    map.clear();
    EXPECT_FALSE(map.contains(twin));
    map.append(twin, b);  // filed afresh after a clear
    EXPECT_TRUE(map.contains(twin));
    EXPECT_FALSE(map.contains(1));
}

// A removed item goes once no walk can see it any more.
TEST(Tables, ARemovedItemIsReleasedWhenTheLastWalkThatSawItEnds) {
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    CowList<Fn> list;
    Fn keep = returning(0);
    Fn f = [alive = std::move(alive)] { return *alive; };
    list.push_back(keep);
    list.push_back(f);
    {
        auto walk = list.snapshot();
        list.remove_first(f);
        f = {};
        EXPECT_FALSE(watch.expired());  // the walk still sees it
    }
    list.remove_first(keep);  // no walk left: nothing holds it any more
    EXPECT_TRUE(watch.expired());
}

// Events reach the processing side in the order they were handed over, with
// the consumer asleep and awake.
TEST(Tables, TheHandOverKeepsOrderWithoutLosingAWake) {
    keyboard::Queue<std::string> queue;
    constexpr int count = 20000;
    std::vector<std::string> seen;
    std::thread consumer([&] {
        for (int i = 0; i < count; ++i) seen.push_back(queue.get());
    });
    for (int i = 0; i < count; ++i) {
        queue.put("event " + std::to_string(i) + std::string(i % 40, 'x'));
        if (i % 1000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // let it fall asleep
    }
    consumer.join();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) ASSERT_EQ(seen[i], "event " + std::to_string(i) + std::string(i % 40, 'x'));
}

// One entry at a time, each after the consumer has taken the last one: the
// consumer goes to sleep between almost all of them, and a wake that is lost
// leaves the rest of the entries unread (the test then hangs and times out).
TEST(Tables, TheHandOverWakesASleepingConsumerForEveryEntry) {
    keyboard::Queue<int> queue;
    constexpr int count = 100000;
    std::atomic<int> taken{0};
    std::thread consumer([&] {
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(queue.get(), i);
            taken.store(i + 1, std::memory_order_release);
        }
    });
    for (int i = 0; i < count; ++i) {
        queue.put(i);
        if (i % 2 == 0)
            while (taken.load(std::memory_order_acquire) <= i) std::this_thread::yield();
    }
    consumer.join();
    EXPECT_EQ(taken.load(), count);
}

// A reader that never catches up with the writer: the items read go from the
// front while more come in behind, and every item comes out once, in order,
// with contents() and size() showing exactly those still waiting.
TEST(Tables, TheHandOverKeepsOrderWhileItsReaderLagsBehind) {
    keyboard::Queue<std::string> queue;
    int put = 0, got = 0;
    auto text = [](int i) { return "event " + std::to_string(i); };
    for (; put < 3000; ++put) queue.put(text(put));
    for (int round = 0; round < 20000; ++round) {
        ASSERT_EQ(queue.get(), text(got)) << "round " << round;
        ++got;
        queue.put(text(put++));
        if (round % 5 == 0) queue.put(text(put++));
        if (round % 997 == 0) {
            const std::vector<std::string> waiting = queue.contents();
            ASSERT_EQ(waiting.size(), static_cast<std::size_t>(put - got));
            ASSERT_EQ(queue.size(), waiting.size());
            for (std::size_t i = 0; i < waiting.size(); ++i) ASSERT_EQ(waiting[i], text(got + static_cast<int>(i)));
        }
    }
    while (auto item = queue.try_get()) ASSERT_EQ(*item, text(got++));
    EXPECT_EQ(got, put);
    EXPECT_EQ(queue.size(), 0u);
}

// An item read belongs to its reader alone: the queue keeps nothing of it,
// whether the item can only be copied or can be moved but not assigned, and
// however far the reader lags behind.
TEST(Tables, TheHandOverKeepsNothingOfAnItemRead) {
    struct CopiedOnly {  // a copy is all it has: what it was read from still holds its resource
        std::shared_ptr<int> resource;
        explicit CopiedOnly(std::shared_ptr<int> r) : resource(std::move(r)) {}
        CopiedOnly(const CopiedOnly&) = default;
        CopiedOnly& operator=(const CopiedOnly&) = default;
    };
    struct Fixed {  // moved, never assigned
        const int number;
        std::shared_ptr<int> resource;
    };
    keyboard::Queue<CopiedOnly> copied;
    keyboard::Queue<Fixed> fixed;
    std::vector<std::weak_ptr<int>> copied_watch, fixed_watch;
    constexpr int count = 3000;
    for (int i = 0; i < count; ++i) {
        auto a = std::make_shared<int>(i), b = std::make_shared<int>(i);
        copied_watch.push_back(a);
        fixed_watch.push_back(b);
        copied.put(CopiedOnly(std::move(a)));
        fixed.put(Fixed{i, std::move(b)});
    }
    for (int i = 0; i + 1 < count; ++i) {
        { const CopiedOnly item = copied.get(); }
        EXPECT_TRUE(copied_watch[i].expired()) << i;
        const std::optional<Fixed> item = fixed.get(1.0);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->number, i);
    }
    EXPECT_EQ(copied.size(), 1u);
    EXPECT_EQ(fixed.contents().size(), 1u);
    EXPECT_EQ(fixed.try_get()->number, count - 1);
}

struct HandOverOrder : keyboard::testing::ScriptedLibrary {};

// Nothing hooks "b" when it goes down, but the processing thread is still
// busy with "a", whose hook hooks "b": the key must wait its turn behind "a"
// and reach the new hook, as it would have with a processing thread that
// kept up.
TEST_F(HandOverOrder, AHookAddedWhileAnEarlierKeyIsHandledSeesTheNextKey) {
    constexpr int A = 30, B = 48;
    std::atomic<bool> entered{false}, go{false};
    std::atomic<int> b_seen{0};
    keyboard::on_press_key(A, [&](const keyboard::KeyboardEvent&) {
        entered = true;
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        keyboard::on_press_key(B, [&](const keyboard::KeyboardEvent&) { ++b_seen; });
    });
    backend->down(A);
    while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    backend->down(B);
    go = true;
    keyboard::testing::drain();
    EXPECT_EQ(b_seen, 1);
    backend->up(A);
    backend->up(B);
    keyboard::testing::drain();
}

}  // namespace
