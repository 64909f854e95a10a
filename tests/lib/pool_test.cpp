#include "lib/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace zarn {
namespace {

TEST(Pool, ThreadsIsAtLeastOne) { EXPECT_GE(threads(), 1u); }

TEST(Pool, EveryUnitRunsExactlyOnce) {
    for (size_t workers : {1, 2, 3, 8, 64}) {
        for (size_t n : {0, 1, 2, 3, 7, 100, 1000}) {
            std::vector<std::atomic<int>> runs(n);
            std::mutex m;
            std::set<std::thread::id> ids;
            auto r = par_units(
                n,
                [&](size_t i) -> Result<void> {
                    runs[i].fetch_add(1);
                    std::lock_guard<std::mutex> lock(m);
                    ids.insert(std::this_thread::get_id());
                    return {};
                },
                workers);
            ASSERT_TRUE(r.ok());
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(runs[i].load(), 1) << "unit " << i << " of " << n;
            EXPECT_LE(ids.size(), std::min(workers, n));  // never more threads than min(workers, n)
        }
    }
}

TEST(Pool, InfallibleUnits) {
    std::atomic<size_t> sum{0};
    par_units(100, [&](size_t i) { sum.fetch_add(i); }, 4);
    EXPECT_EQ(sum.load(), 4950u);
}

TEST(Pool, SequentialFirstErrorStopsTheRest) {
    std::vector<int> ran;
    auto r = par_units(
        10,
        [&](size_t i) -> Result<void> {
            ran.push_back(static_cast<int>(i));
            if (i == 3) return CodecError::corrupted("unit 3");
            if (i == 5) return CodecError::corrupted("unit 5");
            return {};
        },
        1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), CodecError::corrupted("unit 3"));
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
}

// Every unit fails; each error says which thread produced it. The calling
// thread's error wins whenever it ran a unit.
TEST(Pool, CallingThreadsErrorWins) {
    const auto caller = std::this_thread::get_id();
    for (int round = 0; round < 200; ++round) {
        std::atomic<bool> caller_ran{false};
        auto r = par_units(
            8,
            [&](size_t i) -> Result<void> {
                bool on_caller = std::this_thread::get_id() == caller;
                if (on_caller) caller_ran = true;
                return CodecError::offset_out_of_bounds(on_caller ? 1 : 0, i);
            },
            4);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().offset(), caller_ran ? 1u : 0u);
    }
}

TEST(Pool, ErrorStopsUnitsNotYetStarted) {
    std::atomic<int> ran{0};
    auto r = par_units(
        100000,
        [&](size_t i) -> Result<void> {
            ran.fetch_add(1);
            if (i == 0) return CodecError::corrupted("first");
            std::this_thread::yield();
            return {};
        },
        4);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), CodecError::corrupted("first"));
    EXPECT_LT(ran.load(), 100000);
}

TEST(Pool, WorkersAdoptTheDecodeContext) {
    // A unit decoded by a worker sits as deep as one decoded by the caller,
    // and the caller's context is untouched afterwards.
    const DecodeContext saved = decode_context();
    decode_context().depth = 5;
    std::atomic<unsigned> wrong{0};
    par_units(
        256,
        [&](size_t) {
            if (decode_context().depth != 5) ++wrong;
            ++decode_context().depth;  // a nested decode inside the unit
            std::this_thread::yield();
            --decode_context().depth;
        },
        4);
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_EQ(decode_context().depth, 5u);
    decode_context() = saved;
}

TEST(Pool, WorkersFailedAllocationReachesTheCaller) {
    // Units on workers run out of memory; the caller's units succeed. The
    // allocation failure is the caller's to report, as if it had met it.
    const auto caller = std::this_thread::get_id();
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> thrown{0};
        auto run = [&] {
            return par_units(
                64,
                [&](size_t) -> Result<void> {
                    if (std::this_thread::get_id() == caller) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        return {};
                    }
                    ++thrown;
                    throw std::bad_alloc();
                },
                4);
        };
        EXPECT_THROW((void)run(), std::bad_alloc) << round;
        EXPECT_GT(thrown.load(), 0);
    }
}

}  // namespace
}  // namespace zarn
