// The fingerprint table file: layout, the eight-ids rule, growth through
// table.tmp, reopening, and damaged files.
#include <algorithm>
#include <filesystem>
#include <map>

#include "bytes.h"
#include "lib/fixture.h"
#include "lib/index_log.h"
#include "lib/table.h"

namespace zarn_store {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
}

std::vector<uint32_t> sorted(std::vector<uint32_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(StoreTable, FreshFileLayout) {
    TempDir d;
    auto t = Table::open(d / "table");
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->capacity(), 65536u);
    EXPECT_EQ(t->count(), 0u);
    std::string f = read_text(d / "table");
    ASSERT_EQ(f.size(), 786448u);
    auto* p = reinterpret_cast<const uint8_t*>(f.data());
    EXPECT_EQ(zarn::load_u64le(p), 65536u);
    EXPECT_EQ(zarn::load_u64le(p + 8), 0u);
    bool all_empty = true;
    for (size_t i = 0; i < 65536; ++i) {
        all_empty &= zarn::load_u64le(p + 16 + 12 * i) == 0 && zarn::load_u32le(p + 24 + 12 * i) == kNoId;
    }
    EXPECT_TRUE(all_empty);
}

TEST(StoreTable, NinthIdReplacesTheSmallest) {
    TempDir d;
    auto t = Table::open(d / "table");
    ASSERT_TRUE(t.ok());
    // Home slot at the very end: the run wraps to slot 0.
    const uint64_t fp = 0xABCD0000FFFFull;
    for (uint32_t id = 1; id <= 9; ++id) ASSERT_TRUE(t->insert(fp, id).ok());
    EXPECT_EQ(t->count(), 8u);
    EXPECT_EQ(t->lookup(fp), (std::vector<uint32_t>{9, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(t->lookup(fp + 1).empty());
    // A tenth copy of the new id itself: the smallest (2) goes.
    ASSERT_TRUE(t->insert(fp, 9).ok());
    EXPECT_EQ(t->lookup(fp), (std::vector<uint32_t>{9, 9, 3, 4, 5, 6, 7, 8}));
    // Fingerprint 0 is an ordinary value.
    ASSERT_TRUE(t->insert(0, 4).ok());
    EXPECT_EQ(t->lookup(0), std::vector<uint32_t>{4});
}

// Removing an id leaves every other (fingerprint, id) findable: runs that
// cross the removed slots, wrap at the end of the table and share homes.
TEST(StoreTable, RemovingAnIdKeepsTheOthersFindable) {
    TempDir d;
    auto t = Table::open(d / "table");
    ASSERT_TRUE(t.ok());
    const uint64_t cap = t->capacity();
    std::multimap<uint64_t, uint32_t> model;
    // Crowded homes: 600 fingerprints on 40 homes, a few of them at the end.
    for (uint32_t k = 0; k < 600; ++k) {
        const uint64_t home = k % 40 < 4 ? cap - 1 - k % 4 : (mix(k % 40) % 64) * 64;
        const uint64_t fp = (uint64_t{k} << 32) * cap | home;
        const uint32_t id = k % 7;
        ASSERT_TRUE(t->insert(fp, id).ok());
        model.emplace(fp, id);
    }
    for (uint32_t gone : {3u, 0u}) {
        t->remove(gone);
        for (auto it = model.begin(); it != model.end();) it = it->second == gone ? model.erase(it) : std::next(it);
        EXPECT_EQ(t->count(), model.size());
        for (const auto& [fp, id] : model) {
            std::vector<uint32_t> want;
            for (auto [a, b] = model.equal_range(fp); a != b; ++a) want.push_back(a->second);
            EXPECT_EQ(sorted(t->lookup(fp)), sorted(want)) << "fingerprint " << fp;
        }
    }
}

TEST(StoreTable, GrowsThroughATemporaryFileAndReopens) {
    TempDir d;
    auto t = Table::open(d / "table");
    ASSERT_TRUE(t.ok());
    const uint32_t kInserts = 40000;
    // 20000 fingerprints, most of them holding two ids.
    auto fp_of = [](uint32_t i) { return mix(i % 20000 + 1); };
    for (uint32_t i = 0; i < 32768; ++i) ASSERT_TRUE(t->insert(fp_of(i), i).ok());
    EXPECT_EQ(t->capacity(), 65536u);
    EXPECT_EQ(t->count(), 32768u);
    std::map<uint64_t, std::vector<uint32_t>> before;
    for (uint32_t k = 0; k < 20000; ++k) before[fp_of(k)] = sorted(t->lookup(fp_of(k)));

    // The insert that finds count 32768 grows first.
    ASSERT_TRUE(t->insert(mix(999999), 32768).ok());
    EXPECT_EQ(t->capacity(), 131072u);
    EXPECT_EQ(t->count(), 32769u);
    EXPECT_EQ(std::filesystem::file_size(d / "table"), 16u + 12u * 131072u);
    EXPECT_FALSE(std::filesystem::exists(d / "table.tmp"));
    for (auto& [fp, ids] : before) {
        auto got = t->lookup(fp);
        EXPECT_EQ(got, sorted(got)) << "grown runs hold ids in ascending order";
        EXPECT_EQ(got, ids);
    }

    for (uint32_t i = 32769; i < kInserts; ++i) ASSERT_TRUE(t->insert(fp_of(i), i).ok());
    std::map<uint64_t, std::vector<uint32_t>> after;
    for (uint32_t k = 0; k < 20000; ++k) after[fp_of(k)] = sorted(t->lookup(fp_of(k)));
    t->sync();
    t = Error::other("closed");
    auto again = Table::open(d / "table");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->capacity(), 131072u);
    EXPECT_EQ(again->count(), uint64_t{kInserts});
    for (auto& [fp, ids] : after) EXPECT_EQ(sorted(again->lookup(fp)), ids);
    EXPECT_EQ(again->lookup(mix(999999)), std::vector<uint32_t>{32768});
}

TEST(StoreTable, DamagedFiles) {
    // Too short to hold a header: replaced by a fresh table.
    for (size_t len : {0, 1, 15}) {
        TempDir d;
        write_text(d / "table", std::string(len, '\x7f'));
        auto t = Table::open(d / "table");
        ASSERT_TRUE(t.ok()) << len;
        EXPECT_EQ(t->capacity(), 65536u);
        EXPECT_EQ(std::filesystem::file_size(d / "table"), 786448u);
    }
    auto header = [](uint64_t capacity, uint64_t count, size_t slots) {
        zarn::Bytes b;
        zarn::append_u64le(b, capacity);
        zarn::append_u64le(b, count);
        b.resize(16 + 12 * slots, 0xFF);
        return std::string(b.begin(), b.end());
    };
    const std::vector<std::pair<const char*, std::string>> refused = {
        {"capacity 0", header(0, 0, 0)},
        {"not a power of two", header(3, 0, 3)},
        {"length does not match", header(4, 0, 5)},
        {"a partial slot", header(4, 0, 4) + "x"},
        // 16 + 12 * 2^62 wraps to 16 in 64 bits.
        {"huge capacity wrapping to the header's length", header(uint64_t{1} << 62, 0, 0)},
        {"huge capacity", header(uint64_t{1} << 63, 0, 1)},
    };
    for (const auto& [what, bytes] : refused) {
        TempDir d;
        write_text(d / "table", bytes);
        auto t = Table::open(d / "table");
        ASSERT_FALSE(t.ok()) << what;
        EXPECT_EQ(t.error().message(), "store: table header") << what;
        EXPECT_EQ(t.error().kind(), ErrorKind::InvalidData);
    }
}

TEST(StoreTable, FullTableWithAStaleCountStillEnds) {
    TempDir d;
    // Four slots, all occupied, though the header counts none: what an
    // abnormal end can leave behind.
    zarn::Bytes b;
    zarn::append_u64le(b, 4);
    zarn::append_u64le(b, 0);
    for (uint32_t i = 0; i < 4; ++i) {
        zarn::append_u64le(b, 100 + i);
        zarn::append_u32le(b, i);
    }
    write_text(d / "table", std::string(b.begin(), b.end()));
    auto t = Table::open(d / "table");
    ASSERT_TRUE(t.ok());
    EXPECT_TRUE(t->lookup(7).empty());
    EXPECT_EQ(t->lookup(102), std::vector<uint32_t>{2});
    ASSERT_TRUE(t->insert(7, 9).ok());
    EXPECT_EQ(t->capacity(), 8u);
    EXPECT_EQ(t->count(), 5u);
    EXPECT_EQ(t->lookup(7), std::vector<uint32_t>{9});
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(t->lookup(100 + i), std::vector<uint32_t>{i});
}

TEST(StoreTable, FailedGrowthKeepsTheOldTable) {
    TempDir d;
    zarn::Bytes b;
    zarn::append_u64le(b, 2);
    zarn::append_u64le(b, 1);
    zarn::append_u64le(b, 0);
    zarn::append_u32le(b, kNoId);
    zarn::append_u64le(b, 5);  // at its home slot, 1
    zarn::append_u32le(b, 0);
    write_text(d / "table", std::string(b.begin(), b.end()));
    auto t = Table::open(d / "table");
    ASSERT_TRUE(t.ok());
    // A directory where the temporary file must go.
    std::filesystem::create_directory(d / "table.tmp");
    std::filesystem::create_directory(d / "table.tmp/x");
    EXPECT_FALSE(t->insert(6, 1).ok());
    EXPECT_EQ(t->capacity(), 2u);
    EXPECT_EQ(t->lookup(5), std::vector<uint32_t>{0});
    EXPECT_TRUE(t->lookup(6).empty());
    std::filesystem::remove_all(d / "table.tmp");
    // A leftover temporary file is simply truncated by the next growth.
    write_text(d / "table.tmp", "leftover");
    ASSERT_TRUE(t->insert(6, 1).ok());
    EXPECT_EQ(t->capacity(), 4u);
    EXPECT_EQ(t->lookup(6), std::vector<uint32_t>{1});
}

}  // namespace
}  // namespace zarn_store
