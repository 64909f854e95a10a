#include "deflate/maps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "reflate/mod.h"

namespace zarn::deflate {
namespace {

TEST(Maps, LargestFirstIsStable) {
    const uint64_t sizes[] = {5, 9, 9, 1};
    EXPECT_EQ(largest_first(4, [&](size_t i) { return sizes[i]; }), (std::vector<size_t>{1, 2, 0, 3}));
    // On one worker the items run in that order; results still come by item.
    std::vector<size_t> ran;
    auto r = each_sized(
        4, [&](size_t i) { return sizes[i]; },
        [&](size_t i) {
            ran.push_back(i);
            return i * 10;
        },
        1);
    EXPECT_EQ(ran, (std::vector<size_t>{1, 2, 0, 3}));
    EXPECT_EQ(r, (std::vector<size_t>{0, 10, 20, 30}));
    // each keeps index order.
    ran.clear();
    each(
        3,
        [&](size_t i) {
            ran.push_back(i);
            return 0;
        },
        1);
    EXPECT_EQ(ran, (std::vector<size_t>{0, 1, 2}));
}

TEST(Maps, FewItemsUseFewThreads) {
    const auto caller = std::this_thread::get_id();
    bool ran = false;
    EXPECT_TRUE(each(0, [&](size_t) { return ran = true; }, 8).empty());
    EXPECT_FALSE(ran);
    const auto one = each(1, [&](size_t) { return std::this_thread::get_id() == caller; }, 8);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_TRUE(one[0]);

    // Three items on eight workers: three threads, all running at once.
    std::mutex m;
    std::set<std::thread::id> ids;
    std::atomic<int> waiting{0};
    auto r = each(
        3,
        [&](size_t i) {
            {
                std::lock_guard<std::mutex> lock(m);
                ids.insert(std::this_thread::get_id());
            }
            waiting.fetch_add(1);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (waiting.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            return waiting.load() >= 3 ? i : 99;
        },
        8);
    EXPECT_EQ(r, (std::vector<size_t>{0, 1, 2}));
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_TRUE(ids.count(caller));
}

TEST(Maps, ResultsComeByItemWhateverFinishesFirst) {
    for (size_t workers : {1, 2, 8}) {
        auto r = each_sized(
            40, [](size_t i) { return uint64_t{i % 7}; },
            [](size_t i) -> std::optional<size_t> {
                if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
                if (i % 5 == 0) return std::nullopt;  // a piece that fails reports it itself
                return i * i;
            },
            workers);
        ASSERT_EQ(r.size(), 40u);
        for (size_t i = 0; i < 40; ++i) EXPECT_EQ(r[i], i % 5 ? std::optional<size_t>(i * i) : std::nullopt);
    }
}

// Threads inside any item of any map at this moment, and the most seen.
std::atomic<size_t> busy{0}, most{0};
thread_local int items_here = 0;

struct Busy {
    Busy() {
        if (items_here++ == 0) {
            const size_t b = busy.fetch_add(1) + 1;
            size_t m = most.load();
            while (b > m && !most.compare_exchange_weak(m, b)) {
            }
        }
    }
    ~Busy() {
        if (--items_here == 0) busy.fetch_sub(1);
    }
};

TEST(Maps, NestedMapsBorrowOnlyIdleWorkers) {
    // Production around reflate::close: an outer map whose items run maps of
    // their own never has more than threads() threads busy.
    const size_t procs = threads();
    for (size_t outer_items : {size_t{2}, procs, 3 * procs}) {
        most = 0;
        auto r = each_sized(
            outer_items, [](size_t i) { return uint64_t{i}; },
            [&](size_t i) {
                Busy b;
                auto inner = reflate::each(8, [&](size_t k) {
                    Busy bb;
                    auto innermost = each(4, [&](size_t j) {
                        Busy bbb;
                        std::this_thread::sleep_for(std::chrono::microseconds(300));
                        return j;
                    });
                    return i * 100 + k + innermost[3];
                });
                size_t sum = 0;
                for (size_t v : inner) sum += v;
                return sum;
            },
            procs);
        for (size_t i = 0; i < outer_items; ++i) EXPECT_EQ(r[i], 8 * (i * 100 + 3) + 28);
        EXPECT_LE(most.load(), procs) << outer_items << " outer items";
        // With idle processors beside two outer items, the inner maps use them.
        if (outer_items == 2 && procs >= 4) {
            EXPECT_GT(most.load(), 2u);
        }
    }
}

}  // namespace
}  // namespace zarn::deflate
