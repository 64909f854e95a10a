// Get: chains of deltas fetched and decoded, the chain cap, packs and the
// last decoded pack, the object cache, and the errors of damaged stores; in a
// local directory and in a bucket.
#include <algorithm>

#include "lib/base.h"
#include "lib/fixture.h"
#include "lib/location.h"
#include "lib/max.h"
#include "lib/pack.h"
#include "lib/store.h"

namespace zarn_store {
namespace {

using test::FaultyBackend;
using test::Place;
using test::random_bytes;
using test::write_text;

// Each TEST_P of this fixture runs twice through ZARN_STORE_AT_BOTH: once with the objects in a
// local directory and once under a prefix of a bucket on the S3 test server.
class StoreGet : public test::StoreAt {};
ZARN_STORE_AT_BOTH(StoreGet);

// The store owns the backend, and backend points into it. The pointer is valid only while store is
// alive, so tests read the recorded reads and writes through it while they hold the Opened.
struct Opened {
    std::unique_ptr<Store> store;
    FaultyBackend* backend;
};

// Wraps the place's own backend in a FaultyBackend with no failing keys, so every read the store
// makes is recorded.
Opened open_faulty(const Place& d) {
    auto b = std::make_unique<FaultyBackend>(d.backend());
    FaultyBackend* raw = b.get();
    auto s = Store::open_with(d.path(), std::move(b));
    EXPECT_TRUE(s.ok());
    return {std::move(*s), raw};
}

// Builds an entry named "o<id>" that is its own root. Depth, raw and stored are taken as given, so
// callers can describe chains or lengths that no stored bytes match.
Entry entry(uint32_t id, std::optional<uint32_t> base, uint64_t depth, uint64_t raw, uint64_t stored) {
    Entry e;
    e.id = id;
    e.name = "o" + std::to_string(id);
    e.base = base;
    e.depth = depth;
    e.raw = raw;
    e.stored = stored;
    e.root = id;
    return e;
}

// Writes versions 0..n-1 as a chain: 0 alone, each later one a delta
// against the one before, with their index lines.
std::vector<zarn::Bytes> write_chain(Place& d, size_t n) {
    // Version 0 is 300000 random bytes from seed 1. Version i copies version i-1 and overwrites
    // 1000 bytes at offset i*20000 with bytes from seed 10+i; for example, version 3 differs from
    // version 2 at bytes 60000..60999. The patch stays in range only while i*20000+1000 <= 300000,
    // that is, for n up to 15.
    std::vector<zarn::Bytes> v{random_bytes(300000, 1)};
    for (size_t i = 1; i < n; ++i) {
        zarn::Bytes next = v.back();
        zarn::Bytes patch = random_bytes(1000, 10 + i);
        std::copy(patch.begin(), patch.end(), next.begin() + static_cast<ptrdiff_t>(i * 20000));
        v.push_back(next);
    }
    std::string log;
    for (size_t i = 0; i < n; ++i) {
        zarn::Bytes enc;
        // Object 0 is encoded on its own. Each later object is encoded against its predecessor,
        // which matches the base i-1 and depth i its log line records.
        if (i == 0) {
            zarn::compress_into_max(v[0].data(), v[0].size(), enc);
        } else {
            zarn::compress_with_base(v[i - 1], v[i], enc, false);
        }
        d.write(std::to_string(i), std::string(enc.begin(), enc.end()));
        // raw is the plain length and stored is the encoded length, so each line agrees with the
        // bytes just written.
        log += index_line(entry(static_cast<uint32_t>(i), i ? std::optional<uint32_t>(static_cast<uint32_t>(i - 1)) : std::nullopt,
                                i, v[i].size(), enc.size()));
    }
    // The whole log is written once, after every object exists, so the store opened next sees the
    // complete chain.
    write_text(d / "index", log);
    return v;
}

TEST_P(StoreGet, ChainOfFiveAndTheCache) {
    Place d(where());
    auto v = write_chain(d, 5);
    auto o = open_faulty(d);
    // Object 4 sits at depth 4, so the whole chain 0..4 has to be fetched and decoded in turn.
    auto got = o.store->get(4);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, v[4]);
    auto reads = o.backend->reads();
    // Sorted because only the set of keys read matters here, not the order in which the store
    // fetched them.
    std::sort(reads.begin(), reads.end());
    EXPECT_EQ(reads, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    // Every object decoded on the way is cached: nothing more is read.
    o.backend->clear_reads();
    EXPECT_EQ(*o.store->get(4), v[4]);
    EXPECT_EQ(*o.store->get(2), v[2]);
    EXPECT_TRUE(o.backend->reads().empty());
}

TEST_P(StoreGet, CachedMiddleShortensTheChain) {
    Place d(where());
    auto v = write_chain(d, 5);
    auto o = open_faulty(d);
    // fetch(2) decodes and caches 0, 1 and 2. retain then drops all but 2, so the get of 4 must
    // start from the cached 2 and read only 3 and 4.
    ASSERT_TRUE(o.store->fetch(2).ok());
    o.backend->clear_reads();
    o.store->cache.retain([](uint32_t id) { return id == 2; });
    auto got = o.store->get(4);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, v[4]);
    auto reads = o.backend->reads();
    std::sort(reads.begin(), reads.end());
    EXPECT_EQ(reads, (std::vector<std::string>{"3", "4"}));
}

TEST_P(StoreGet, ChainCapAndDamagedChains) {
    Place d(where());
    std::string log;
    // Objects 0..5 form one chain with depths 0..5. The test expects depth 5 to be refused as
    // deeper than the cap.
    for (uint32_t i = 0; i < 6; ++i) log += index_line(entry(i, i ? std::optional<uint32_t>(i - 1) : std::nullopt, i, 10, 10));
    log += index_line(entry(6, 9, 1, 10, 10));  // a base beyond the entries
    log += index_line(entry(7, std::nullopt, 0, 10, 10));
    log += index_line(entry(8, std::nullopt, 0, 10, 10));
    // A deletion line for 8, so get(8) must report the deletion rather than a missing object.
    log += "D\t8\n";
    write_text(d / "index", log);
    auto o = open_faulty(d);
    auto deep = o.store->get(5);
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().message(), "store: chain deeper than the cap");
    // The cap is judged from the index alone: the refused get read nothing.
    EXPECT_TRUE(o.backend->reads().empty());
    // Object 6 names base 9, which has no entry, and 9 is itself beyond the entries; both report
    // no such object.
    EXPECT_EQ(o.store->get(6).error().message(), "store: no such object");
    EXPECT_EQ(o.store->get(9).error().message(), "store: no such object");
    EXPECT_EQ(o.store->get(8).error().message(), "store: object deleted");
    // Object 7 has an index line but no stored bytes, so the backend's NotFound kind comes
    // through.
    auto missing = o.store->get(7);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    // Bytes that are no container.
    d.write("7", "not a container at all");
    auto damaged = o.store->get(7);
    ASSERT_FALSE(damaged.ok());
    EXPECT_EQ(damaged.error().kind(), ErrorKind::InvalidData);
}

TEST_P(StoreGet, ObjectStoredAloneDespiteItsLogLine) {
    // What a rewrite leaves when its backend write landed and its log append
    // did not: the log names a base, the object is stored alone.
    Place d(where());
    // Object 1 is overwritten with a standalone encoding while its log line still names 0 as its
    // base.
    auto v = write_chain(d, 2);
    zarn::Bytes alone;
    zarn::compress_into_max(v[1].data(), v[1].size(), alone);
    d.write("1", std::string(alone.begin(), alone.end()));
    auto o = open_faulty(d);
    // log_behind is still false after the open. It is set only by the get below, when the stored
    // form disagrees with the log.
    EXPECT_FALSE(o.store->log_behind);
    auto got = o.store->get(1);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, v[1]);
    EXPECT_TRUE(o.store->log_behind);
}

TEST_P(StoreGet, ObjectStoredAgainstAnAncestorDespiteItsLogLine) {
    // A root rewritten as a delta against a shallow ancestor of its old
    // chain, its new log line lost.
    Place d(where());
    auto v = write_chain(d, 5);
    zarn::Bytes against_1;
    // Object 4 is re-encoded against 1 while the log still says it is a delta against 3. The get
    // must still produce v[4] and mark the log as behind.
    zarn::compress_with_base(v[1], v[4], against_1, false);
    d.write("4", std::string(against_1.begin(), against_1.end()));
    auto o = open_faulty(d);
    auto got = o.store->get(4);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, v[4]);
    EXPECT_TRUE(o.store->log_behind);
}

TEST_P(StoreGet, RootRewriteWhoseLogLineIsLost) {
    Place d(where());
    auto v = write_chain(d, 5);  // object 4 has depth 4 and is its own root
    // The log as first written. It is put back at the end, so the second open sees only the stale
    // lines.
    const std::string log = test::read_text(d / "index");
    {
        auto o = open_faulty(d);
        ASSERT_TRUE(o.store->shorten(3).ok());  // depth 3: nothing to do
        EXPECT_EQ(o.store->entries[3].base, 2u);
        // Replacing the index file with a directory makes the log append fail. shorten(4) then
        // reports an error, yet the entry in memory ends at depth 2 or less and the log is marked
        // behind.
        std::filesystem::remove(d / "index");
        std::filesystem::create_directory(d / "index");
        EXPECT_FALSE(o.store->shorten(4).ok());
        EXPECT_TRUE(o.store->log_behind);
        EXPECT_LE(o.store->entries[4].depth, 2u);
        EXPECT_EQ(*o.store->get(4), v[4]);
        std::filesystem::remove(d / "index");
        write_text(d / "index", log);
    }
    // A fresh open reads the old log, which still calls 4 a delta against 3, so get must decode
    // whatever form 4 was rewritten to.
    auto o = open_faulty(d);
    auto got = o.store->get(4);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, v[4]);
}

TEST_P(StoreGet, PacksDecodeOnceAndCheckTheirMembers) {
    Place d(where());
    auto o = open_faulty(d);
    auto& s = *o.store;
    // Three puts under the name "a" stay pending until flush, and get(1) is served from them
    // before any flush.
    for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(s.put_bytes("a", random_bytes(1000 + i, i)).ok());
    EXPECT_EQ(*s.get(1), random_bytes(1001, 1));  // from pending
    ASSERT_TRUE(s.flush().ok());
    for (uint32_t i = 4; i < 6; ++i) ASSERT_TRUE(s.put_bytes("b", random_bytes(2000, i)).ok());
    ASSERT_TRUE(s.flush().ok());
    o.backend->clear_reads();
    // With the remembered pack dropped, the next get has to read a pack from the backend.
    s.last_pack.reset();
    EXPECT_EQ(*s.get(0), random_bytes(1000, 0));
    EXPECT_EQ(*s.get(2), random_bytes(1002, 2));
    // Objects 0..2 were flushed into the pack at key 3, and 4..5 went into the pack at key 6. Both
    // gets here are served by one read of pack 3.
    EXPECT_EQ(o.backend->reads(), std::vector<std::string>{"3"});
    EXPECT_EQ(*s.get(5), random_bytes(2000, 5));
    EXPECT_EQ(s.last_pack->first, 6u);
    EXPECT_EQ(*s.get(1), random_bytes(1001, 1));
    // Getting 5 replaces the remembered pack with 6, so getting 1 reads pack 3 again.
    EXPECT_EQ(o.backend->reads(), (std::vector<std::string>{"3", "6", "3"}));
    // Entries that do not fit their pack.
    s.entries[1].raw = 5;
    EXPECT_EQ(s.get(1).error().message(), "store: object length");
    s.entries[1].pack->member = 7;
    EXPECT_EQ(s.get(1).error().message(), "store: pack member");
    s.entries[1].pack = PackLoc{kNoId, 0};
    EXPECT_EQ(s.get(1).error().message(), "store: object not flushed");
}

TEST(StoreCache, FirstInFirstOutWithinTheBudget) {
    auto obj = [](size_t n) { return std::make_shared<Cached>(zarn::Bytes(n, 1)); };
    ObjectCache c(100);
    // The budget is 100 bytes of object data, and eviction takes the oldest ids first.
    c.remember(1, obj(60));
    c.remember(2, obj(30));
    c.remember(3, obj(1));  // 91 bytes: all fit
    EXPECT_EQ(c.ids(), (std::vector<uint32_t>{1, 2, 3}));
    c.remember(4, obj(20));  // 111: the oldest goes
    EXPECT_EQ(c.ids(), (std::vector<uint32_t>{2, 3, 4}));
    EXPECT_NE(c.find(2), nullptr);
    EXPECT_EQ(c.find(1), nullptr);
    c.remember(2, obj(10));  // remembered again: moves to the end
    EXPECT_EQ(c.ids(), (std::vector<uint32_t>{3, 4, 2}));
    // After the re-remember the cache holds 3, 4 and 2, which is 1 + 20 + 10 = 31 bytes.
    EXPECT_EQ(c.bytes(), 31u);
    c.remember(5, obj(101));  // above the budget: not kept
    EXPECT_EQ(c.find(5), nullptr);
    c.remember(6, obj(0));
    c.remember(7, obj(100));  // exactly the budget: evicts all of non-zero length
    // Holding 31 bytes, adding 6 (0 bytes) and 7 (100 bytes) goes over 100, so 3, 4 and 2 leave.
    // The empty 6 stays, for 0 + 100 = 100 bytes.
    EXPECT_EQ(c.ids(), (std::vector<uint32_t>{6, 7}));
    EXPECT_EQ(c.bytes(), 100u);
}

TEST(StoreCache, APutCachesItsObjectWithItsOwnIndex) {
    Place d(test::Where::Local);
    Opened o = open_faulty(d);
    // source_text fails the test if fewer bytes are found, and resize fixes the length at exactly
    // 400000 whatever the corpus returned.
    zarn::Bytes text = test::source_text(400000);
    text.resize(400000);
    auto id = o.store->put_bytes("text", text);
    ASSERT_TRUE(id.ok());
    auto cached = o.store->cache.find(*id);
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(cached->bytes(), text);
    EXPECT_GT(cached->index().size(), 100u);
    // The index cached by the put must equal one built from the plain bytes from scratch.
    EXPECT_EQ(cached->index().pairs(), zarn::BaseIndex(text).pairs());
}

TEST(StoreCache, PlainFormAndIndexAreBuiltOnce) {
    auto c = std::make_shared<Cached>(random_bytes(100000, 4));
    const zarn::BaseIndex* first = &c->index();
    std::vector<std::thread> askers;
    std::vector<const zarn::BaseIndex*> seen(4);
    // Four threads ask for the index at once, and each must get the same object as the first call,
    // so it is built once and never replaced.
    for (int i = 0; i < 4; ++i) askers.emplace_back([&, i] { seen[i] = &c->index(); });
    for (auto& t : askers) t.join();
    for (auto* p : seen) EXPECT_EQ(p, first);
    // Building the index from the bytes given at construction leaves plain() empty.
    EXPECT_FALSE(c->plain().has_value());
}

}  // namespace
}  // namespace zarn_store
