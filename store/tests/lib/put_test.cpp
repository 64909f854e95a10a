// The put path inside the store: scoring of candidates, the timing lines,
// and puts and flushes meeting failed writes (in a local directory and in a
// bucket).
#include <cstdlib>
#include <regex>

#include "lib/fixture.h"
#include "lib/location.h"
#include "lib/store.h"

namespace zarn_store {
namespace {

using test::FaultyBackend;
using test::Place;
using test::random_bytes;
using test::read_text;
using test::TempDir;

// Bundles a store with the faulty backend it owns; the raw pointer stays valid only as long as
// `store` lives, so it must not be kept past the store.
struct Opened {
    std::unique_ptr<Store> store;
    FaultyBackend* backend;
};

// Puts the objects under an `objects` subdirectory of `d`; the backend fails writes of the names
// in `fail`. The raw pointer is taken before the backend is moved into the store, because `b` is
// empty afterwards.
Opened open_faulty(const TempDir& d, std::set<std::string> fail = {}) {
    std::filesystem::create_directories(d / "objects");
    auto b = std::make_unique<FaultyBackend>(d / "objects", std::move(fail));
    FaultyBackend* raw = b.get();
    auto s = Store::open_with(d.path(), std::move(b));
    EXPECT_TRUE(s.ok());
    return {std::move(*s), raw};
}

// Same as above, but the faulty backend wraps the place's own backend, so a test can run against
// both a local directory and a bucket.
Opened open_faulty(const Place& d, std::set<std::string> fail = {}) {
    auto b = std::make_unique<FaultyBackend>(d.backend(), std::move(fail));
    FaultyBackend* raw = b.get();
    auto s = Store::open_with(d.path(), std::move(b));
    EXPECT_TRUE(s.ok());
    return {std::move(*s), raw};
}

class StorePutFailures : public test::StoreAt {};
ZARN_STORE_AT_BOTH(StorePutFailures);

// A store of `n` live entries whose table holds the given (fingerprint, id)s.
Opened scoring_store(const TempDir& d, uint32_t n, const std::vector<std::pair<uint64_t, uint32_t>>& held) {
    auto o = open_faulty(d);
    for (uint32_t i = 0; i < n; ++i) {
        Entry e;
        e.id = i;
        e.root = i;
        e.raw = 1 << 20;  // only large objects have fingerprints
        o.store->entries.push_back(e);
    }
    for (auto [f, id] : held) EXPECT_TRUE(o.store->table.insert(f, id).ok());
    return o;
}

TEST(StoreCandidates, VotesSharesAndCoverage) {
    TempDir d;
    auto o = scoring_store(d, 12, {{1, 4}, {1, 9}, {2, 4}, {3, 11}});
    o.store->entries[11].deleted = true;
    // Fingerprint 1 is held by 4 and 9, fingerprint 2 by 4, and fingerprint 3 only by the deleted
    // 11. Only 4 is listed, and it holds two of the three fingerprints.
    Scored s = o.store->candidates({1, 2, 3});
    ASSERT_EQ(s.list.size(), 1u);
    EXPECT_EQ(s.list[0].id, 4u);
    EXPECT_DOUBLE_EQ(s.list[0].share, 0.5);
    EXPECT_DOUBLE_EQ(s.list[0].holds, 2.0 / 3);
    EXPECT_DOUBLE_EQ(s.coverage, 2.0 / 3);  // the deleted holder of 3 does not count
    // A value three times counts three times.
    s = o.store->candidates({2, 2, 2, 3});
    EXPECT_DOUBLE_EQ(s.list[0].share, 0.75);
    EXPECT_DOUBLE_EQ(s.coverage, 0.75);
    s = o.store->candidates({});
    EXPECT_TRUE(s.list.empty());
    EXPECT_EQ(s.coverage, 0.0);
    s = o.store->candidates({77});
    EXPECT_TRUE(s.list.empty());
}

TEST(StoreCandidates, BandSecondAndFloor) {
    TempDir d;
    std::vector<std::pair<uint64_t, uint32_t>> held;
    // 20 votes for 3, 19 (exactly 0.95 of 20) for 7, 12 for 5, 12 for 6.
    for (uint64_t f = 0; f < 20; ++f) held.push_back({100 + f, 3});
    for (uint64_t f = 0; f < 19; ++f) held.push_back({200 + f, 7});
    for (uint64_t f = 0; f < 12; ++f) held.push_back({300 + f, 5});
    for (uint64_t f = 0; f < 12; ++f) held.push_back({400 + f, 6});
    auto o = scoring_store(d, 10, held);
    std::vector<uint64_t> fps;
    for (auto [f, id] : held) fps.push_back(f);
    // All 63 fingerprints are asked. Ids 3 and 7 are 20 and 19 votes, so 7 is within 0.95 of the
    // top and wins on the higher id. Ids 5 and 6 fall outside the band at 12.
    Scored s = o.store->candidates(fps);
    ASSERT_EQ(s.list.size(), 2u);
    EXPECT_EQ(s.list[0].id, 7u);  // the highest id within the band
    EXPECT_EQ(s.list[1].id, 3u);
    // Without 3 and 7: 5 and 6 tie, the higher id is best, the other second.
    s = o.store->candidates(std::vector<uint64_t>(fps.begin() + 39, fps.end()));
    ASSERT_EQ(s.list.size(), 2u);
    EXPECT_EQ(s.list[0].id, 6u);
    EXPECT_EQ(s.list[1].id, 5u);
    // With only half of 7's votes, 7 is no second candidate beside 3.
    std::vector<uint64_t> some(fps.begin(), fps.begin() + 20);
    some.insert(some.end(), fps.begin() + 20, fps.begin() + 29);
    s = o.store->candidates(some);
    ASSERT_EQ(s.list.size(), 1u);
    EXPECT_EQ(s.list[0].id, 3u);

    // The share floor: 19 of 1000 fingerprints gives nothing, 20 gives one.
    for (size_t votes : {19, 20}) {
        std::vector<uint64_t> list(fps.begin(), fps.begin() + static_cast<ptrdiff_t>(votes));
        for (uint64_t f = 0; list.size() < 1000; ++f) list.push_back(100000 + f);
        s = o.store->candidates(list);
        EXPECT_EQ(s.list.size(), votes == 20 ? 1u : 0u) << votes;
    }
}

TEST_P(StorePutFailures, SmallPutsStopAfterAFailedWrite) {
    Place d(where());
    // Object 0 fails to write. The large put is only queued, so it succeeds, and the failure shows
    // up at `drain`. After that, both small and large puts return the stored error, and no new id
    // is handed out.
    auto o = open_faulty(d, {"0"});
    auto& s = *o.store;
    ASSERT_TRUE(s.put_bytes("large", random_bytes(300000, 1)).ok());
    EXPECT_FALSE(s.writer->drain().ok());
    auto small = s.put_bytes("small", random_bytes(10, 2));
    ASSERT_FALSE(small.ok());
    EXPECT_EQ(small.error().message(), "store: a write failed: injected failure of 0");
    auto large = s.put_bytes("large", random_bytes(300000, 3));
    ASSERT_FALSE(large.ok());
    EXPECT_EQ(large.error().message(), "store: a write failed: injected failure of 0");
    EXPECT_EQ(s.count(), 1u);
}

TEST_P(StorePutFailures, APutWhoseFlushFailsKeepsItsId) {
    Place d(where());
    // Nine puts of 240 KiB reach 2160 KiB, which is past 2 MiB, so the ninth triggers a flush into
    // pack id 9, and that write fails.
    auto o = open_faulty(d, {"9"});
    auto& s = *o.store;
    for (uint32_t i = 0; i < 9; ++i) {
        auto id = s.put_bytes("", random_bytes(240 << 10, i));
        ASSERT_TRUE(id.ok()) << i;
        EXPECT_EQ(*id, i);
    }
    // The flush at the ninth put failed writing pack 9: everything waits.
    EXPECT_EQ(s.count(), 9u);
    // The failed flush keeps all nine pending, so `get` still serves them, and a later flush fails
    // again on the same pack.
    EXPECT_EQ(s.pending.size(), 9u);
    EXPECT_EQ(*s.get(3), random_bytes(240 << 10, 3));
    EXPECT_FALSE(s.flush().ok());
}

TEST_P(StorePutFailures, AFailedPackLineStillReservesThePackId) {
    Place d(where());
    {
        auto o = open_faulty(d);
        auto& s = *o.store;
        for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(s.put_bytes("m", random_bytes(100, i)).ok());
        // The log cannot be opened for appending.
        std::filesystem::create_directory(d / "index");
        EXPECT_FALSE(s.flush().ok());
        EXPECT_TRUE(d.has("3"));
        EXPECT_EQ(s.count(), 4u);  // pack 3 stays taken
        std::filesystem::remove(d / "index");
        auto next = s.put_bytes("n", random_bytes(100, 9));
        ASSERT_TRUE(next.ok());
        // Id 3 stays reserved, so the next put gets 4 and its flush makes pack 5, which brings the
        // count to 6.
        EXPECT_EQ(*next, 4u);
        ASSERT_TRUE(s.flush().ok());
        EXPECT_EQ(s.count(), 6u);
        EXPECT_EQ(*s.get(1), random_bytes(100, 1));
    }
    auto o = open_faulty(d);
    EXPECT_EQ(o.store->count(), 6u);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(*o.store->get(i), random_bytes(100, i));
    EXPECT_EQ(*o.store->get(4), random_bytes(100, 9));
    // With no log line for 3, the reopened store treats that id as a deleted entry.
    EXPECT_EQ(o.store->get(3).error().message(), "store: object deleted");  // a lost id
}

TEST_P(StorePutFailures, AFailedPackSidecarCommitsTheFlush) {
    Place d(where());
    // Only the pack's sidecar write fails. The flush reports the error, but the pack and its log
    // line count: pending is cleared, pack id 2 is taken, and a second flush has nothing left to
    // do.
    auto o = open_faulty(d, {"2.index"});
    auto& s = *o.store;
    for (uint32_t i = 0; i < 2; ++i) ASSERT_TRUE(s.put_bytes("m", random_bytes(100, i)).ok());
    EXPECT_FALSE(s.flush().ok());
    EXPECT_TRUE(s.pending.empty());
    EXPECT_EQ(s.count(), 3u);
    EXPECT_TRUE(s.flush().ok());
    EXPECT_EQ(*s.get(1), random_bytes(100, 1));
}

TEST(StoreTiming, LinesOnStandardError) {
    TempDir d;
    auto o = open_faulty(d);
    ::setenv("ZARN_STORE_TIMING", "", 1);
    testing::internal::CaptureStderr();
    zarn::Bytes first = random_bytes(400000, 1);
    ASSERT_TRUE(o.store->put_bytes("a", first).ok());
    // Half the first object and half new bytes: coverage about one half,
    // so the samples are compared.
    zarn::Bytes second = first;
    zarn::Bytes fresh = random_bytes(200000, 2);
    // The first 200000 of 400000 bytes are replaced, so about half of the first object's
    // fingerprints remain.
    std::copy(fresh.begin(), fresh.end(), second.begin());
    ASSERT_TRUE(o.store->put_bytes("b", second).ok());
    std::string err = testing::internal::GetCapturedStderr();
    ::unsetenv("ZARN_STORE_TIMING");
    const std::string num = "[0-9]+\\.[0-9]{2}";
    // The first put finds an empty table: no candidates and coverage zero.
    EXPECT_TRUE(std::regex_search(err, std::regex("(^|\n)  candidates 0:  \\(coverage 0\\.000\\)\n"))) << err;
    EXPECT_TRUE(std::regex_search(
        err, std::regex("\n  timing 0: fingerprints " + num + ", candidates " + num + ", alone " + num + ", queued " +
                        num + ", table insert " + num + ", cache " + num + "  total " + num + " s \\([0-9]+ MB/s\\)\n")))
        << err;
    EXPECT_TRUE(std::regex_search(
        err, std::regex("\n  candidates 1: 0 \\(0\\.[0-9]{3}, holds 0\\.[0-9]{2}\\) \\(coverage 0\\.[0-9]{3}\\)\n")))
        << err;
    EXPECT_TRUE(std::regex_search(err, std::regex("\n  sample 1: delta [0-9]+ B against alone [0-9]+ B \\([0-9]+%\\)\n")))
        << err;
    EXPECT_TRUE(std::regex_search(err, std::regex("\n  timing 1: fingerprints " + num + ", candidates " + num +
                                                  ", base fetched " + num + ", second candidate " + num + ", sample " +
                                                  num + ", .*  total " + num + " s \\([0-9]+ MB/s\\)\n")))
        << err;
    // Without the switch nothing is printed.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(o.store->put_bytes("c", random_bytes(300000, 3)).ok());
    // After `unsetenv`, a put prints nothing at all to standard error.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace zarn_store
