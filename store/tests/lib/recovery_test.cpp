// The store after damage from outside, through the C interface on a local
// directory and in a bucket: a lost log line followed by a compaction, a
// base that is missing or damaged, an index line with a huge id, a second
// handle on one directory, and leftovers of a killed writer.
#include <chrono>
#include <filesystem>
#include <string>

#include "lib/fixture.h"
#include "lib/index_log.h"
#include "lib/location.h"
#include "zarn.h"
#include "zarn_store.h"

namespace zarn_store {
namespace {

using s3::testing::peak_rss;
using test::Place;
using test::read_text;
using test::source_text;
using test::TempDir;
using test::write_text;
namespace fs = std::filesystem;

// Versions of one real text: each a few edits away from the first.
zarn::Bytes version(const zarn::Bytes& text, uint32_t k) {
    zarn::Bytes b = text;
    for (uint32_t e = 0; e < 3; ++e) {
        const std::string patch = "<version " + std::to_string(k) + "." + std::to_string(e) + ">";
        const size_t at = (size_t{k} * 7919 + e * 104729) % (b.size() - patch.size());
        std::copy(patch.begin(), patch.end(), b.begin() + static_cast<ptrdiff_t>(at));
    }
    return b;
}

// 0 and the bytes, or the failure code and nothing.
int32_t get(zarn_store_t* s, uint32_t id, zarn::Bytes* out) {
    uint8_t* p = nullptr;
    size_t len = 0;
    const int32_t rc = zarn_store_get(s, id, &p, &len);
    if (rc == 0) {
        out->assign(p, p + len);
        zarn_free(p, len);
    }
    return rc;
}

int64_t put(zarn_store_t* s, const std::string& name, const zarn::Bytes& b) {
    return zarn_store_put(s, name.c_str(), b.data(), b.size());
}

// The entries the log of a place replays into.
Entries logged(const Place& place) {
    auto e = replay(read_text(place / "index"));
    EXPECT_TRUE(e.ok());
    return e.ok() ? std::move(*e) : Entries{};
}

class StoreRecovery : public test::StoreAt {};
ZARN_STORE_AT_BOTH(StoreRecovery);

// A rebase whose log line is lost (the log cannot be opened for appending),
// then a compaction: the compaction must not remove the old base, which the
// log still names, and a fetch that finds that base gone reads the object
// alone.
TEST_P(StoreRecovery, LostRebaseLineThenCompactionKeepsTheObject) {
    Place place(where());
    const zarn::Bytes text = source_text(300 << 10);
    std::vector<zarn::Bytes> versions;
    zarn_store_t* s = place.open();
    ASSERT_NE(s, nullptr);
    for (uint32_t k = 0; k < 21; ++k) {
        versions.push_back(version(text, k));
        ASSERT_EQ(put(s, "v" + std::to_string(k), versions.back()), k);
    }
    ASSERT_EQ(zarn_store_flush(s), 0);
    ASSERT_EQ(logged(place)[1].base, std::optional<uint32_t>(0)) << "object 1 must be a delta against 0";
    ASSERT_EQ(zarn_store_delete(s, 0), 0);

    // The log cannot take the rebase's line: a directory stands in its place.
    fs::rename(place / "index", place / "index.saved");
    fs::create_directory(place / "index");
    EXPECT_EQ(zarn_store_rebase(s, 1), -2);
    EXPECT_EQ(zarn_store_compact(s), -1) << "a compaction must wait while the log is behind";
    fs::remove(place / "index");
    fs::rename(place / "index.saved", place / "index");
    zarn::Bytes got;
    EXPECT_EQ(get(s, 1, &got), 0);
    EXPECT_EQ(got, versions[1]);
    zarn_store_close(s);

    s = place.open();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(get(s, 1, &got), 0);
    EXPECT_EQ(got, versions[1]);
    EXPECT_EQ(zarn_store_verify(s), 0);
    zarn_store_close(s);

    // The old base gone after all: the log still names it, the object reads alone.
    place.remove("0");
    s = place.open();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(get(s, 1, &got), 0);
    EXPECT_EQ(got, versions[1]);
    zarn_store_close(s);
}

// A lost deletion line is the same case: memory calls the object deleted,
// the log live, and a compaction must not remove it.
TEST_P(StoreRecovery, LostDeletionLineThenCompactionKeepsTheObject) {
    Place place(where());
    const zarn::Bytes text = source_text(300 << 10);
    const zarn::Bytes v0 = version(text, 0);
    zarn_store_t* s = place.open();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(put(s, "v0", v0), 0);
    ASSERT_EQ(zarn_store_flush(s), 0);
    fs::rename(place / "index", place / "index.saved");
    fs::create_directory(place / "index");
    EXPECT_EQ(zarn_store_delete(s, 0), -2);
    EXPECT_EQ(zarn_store_compact(s), -1);
    fs::remove(place / "index");
    fs::rename(place / "index.saved", place / "index");
    zarn_store_close(s);
    s = place.open();
    ASSERT_NE(s, nullptr);
    zarn::Bytes got;
    EXPECT_EQ(get(s, 0, &got), 0);
    EXPECT_EQ(got, v0);
    zarn_store_close(s);
}

// A base that is missing or damaged does not block later puts of similar
// content: they go on without it, on every retry and after a reopen, and
// verify reports the objects that need it.
TEST_P(StoreRecovery, BrokenBaseDoesNotBlockLaterPuts) {
    const zarn::Bytes text = source_text(300 << 10);
    enum class Damage { Removed, Flipped, Truncated };
    for (Damage damage : {Damage::Removed, Damage::Flipped, Damage::Truncated}) {
        SCOPED_TRACE(static_cast<int>(damage));
        Place place(where());
        zarn_store_t* s = place.open();
        ASSERT_NE(s, nullptr);
        for (uint32_t k = 0; k < 4; ++k) ASSERT_EQ(put(s, "v" + std::to_string(k), version(text, k)), k);
        zarn_store_close(s);
        // Which earlier version each one takes as its base follows the
        // text; what matters is that 1 to 3 all rest on 0.
        const auto lines = logged(place);
        for (uint32_t k = 1; k < 4; ++k) {
            std::optional<uint32_t> at = k;
            for (int steps = 0; at && *at != 0 && steps < 4; ++steps) at = lines[*at].base;
            ASSERT_EQ(at, std::optional<uint32_t>(0)) << "version " << k << " must rest on version 0";
        }
        if (damage == Damage::Removed) {
            place.remove("0");
        } else {
            std::string bytes = place.read("0");
            if (damage == Damage::Flipped) {
                bytes[bytes.size() / 2] ^= 0x20;
            } else {
                bytes.resize(bytes.size() - 1);
            }
            place.write("0", bytes);
        }
        for (int open = 0; open < 2; ++open) {
            s = place.open();
            ASSERT_NE(s, nullptr);
            for (uint32_t retry = 0; retry < 2; ++retry) {
                const uint32_t k = 4 + static_cast<uint32_t>(open) * 2 + retry;
                const int64_t id = put(s, "v" + std::to_string(k), version(text, k));
                ASSERT_EQ(id, k) << "open " << open << ", retry " << retry;
            }
            ASSERT_EQ(zarn_store_flush(s), 0);
            zarn_store_close(s);
        }
        s = place.open();
        ASSERT_NE(s, nullptr);
        for (uint32_t k = 4; k < 8; ++k) {
            zarn::Bytes got;
            EXPECT_EQ(get(s, k, &got), 0) << k;
            EXPECT_EQ(got, version(text, k)) << k;
        }
        EXPECT_EQ(zarn_store_verify(s), 4) << "the broken chain 0 to 3, and nothing else";
        zarn_store_close(s);
    }
}

// What the store cannot tell (the README's limits, measured): a whole object
// replaced by another valid object of the same lengths, and, in a bucket, a
// prefix that two store directories share, read back as success with the
// other object's bytes, and verify finds nothing.
TEST_P(StoreRecovery, UndetectedReplacementsReadAsSuccess) {
    const zarn::Bytes a = zarn::test::random_bytes(300 << 10, 1), b = zarn::test::random_bytes(300 << 10, 2);
    Place place(where());
    zarn_store_t* s = place.open();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(put(s, "a", a), 0);
    ASSERT_EQ(put(s, "b", b), 1);
    zarn_store_close(s);
    ASSERT_EQ(place.size_of("0"), place.size_of("1")) << "incompressible objects of one length are stored alike";
    const std::string first = place.read("0");
    place.write("0", place.read("1"));
    place.write("1", first);
    s = place.open();
    ASSERT_NE(s, nullptr);
    zarn::Bytes got;
    EXPECT_EQ(get(s, 0, &got), 0);
    EXPECT_EQ(got, b);
    EXPECT_EQ(zarn_store_verify(s), 0);
    zarn_store_close(s);
    if (!on_s3()) return;

    // A second store directory on the same prefix hands out id 0 again.
    TempDir other;
    zarn_store_t* t = zarn_store_open(other.path().c_str(), place.url());
    ASSERT_NE(t, nullptr);
    const zarn::Bytes c = zarn::test::random_bytes(300 << 10, 3);
    ASSERT_EQ(put(t, "c", c), 0);
    zarn_store_close(t);
    s = place.open();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(get(s, 0, &got), 0);
    EXPECT_EQ(got, c);
    EXPECT_EQ(zarn_store_verify(s), 0);
    zarn_store_close(s);
}

// One index line with a huge id: lost ids below it cost nothing, so memory
// follows the log, not the largest id.
TEST(StoreRecoveryLocal, HugeIdInTheLogOpensInLittleMemory) {
    for (uint32_t top : {20000000u, 4000000000u}) {
        SCOPED_TRACE(top);
        TempDir d;
        write_text(d / "index", std::to_string(top) + "\t-\t0\t5\t0\t-\t" + std::to_string(top) + "\tbig id\n");
        const uint64_t before = peak_rss();
        const auto t0 = std::chrono::steady_clock::now();
        zarn_store_t* s = zarn_store_open(d.path().c_str(), nullptr);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(zarn_store_count(s), int64_t{top} + 1);
        zarn::Bytes got;
        EXPECT_EQ(get(s, 0, &got), -2);
        EXPECT_EQ(get(s, top - 1, &got), -2);
        EXPECT_EQ(zarn_store_delete(s, 7), 0);
        EXPECT_EQ(zarn_store_rebase(s, 7), 0);
        const zarn::Bytes small = version(source_text(2000), 1);
        EXPECT_EQ(put(s, "after", small), int64_t{top} + 1);
        ASSERT_EQ(zarn_store_flush(s), 0);
        EXPECT_EQ(zarn_store_verify(s), 1) << "the logged object has no stored bytes";
        EXPECT_EQ(zarn_store_compact(s), 0);
        uint64_t raw = 0, stored = 0;
        EXPECT_EQ(zarn_store_stats(s, &raw, &stored), 0);
        EXPECT_EQ(raw, 5u + small.size());
        zarn_store_close(s);
        s = zarn_store_open(d.path().c_str(), nullptr);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(zarn_store_count(s), int64_t{top} + 3);
        EXPECT_EQ(get(s, top + 1, &got), 0);
        EXPECT_EQ(got, small);
        zarn_store_close(s);
        EXPECT_LT(peak_rss() - before, uint64_t{64} << 20);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    }
}

// One handle per directory, in this process or another, on either place:
// a second open fails until the first handle closes.
TEST_P(StoreRecovery, SecondHandleOnOneDirectoryIsRefused) {
    Place place(where());
    zarn_store_t* first = place.open();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(place.open(), nullptr);
    const zarn::Bytes small = version(source_text(2000), 1);
    ASSERT_EQ(put(first, "a", small), 0);
    zarn_store_close(first);
    zarn_store_t* again = place.open();
    ASSERT_NE(again, nullptr);
    zarn::Bytes got;
    EXPECT_EQ(get(again, 0, &got), 0);
    EXPECT_EQ(got, small);
    zarn_store_close(again);
}

// Temporary files of a killed writer go at the next open; files of other
// names stay.
TEST(StoreRecoveryLocal, StaleTemporariesGoAtOpen) {
    TempDir d;
    zarn_store_t* s = zarn_store_open(d.path().c_str(), nullptr);
    ASSERT_NE(s, nullptr);
    zarn_store_close(s);
    const char* stale[] = {"objects/5.tmp", "objects/5.index.tmp", "objects/4294967294.tmp", "table.tmp"};
    const char* foreign[] = {"objects/notes.tmp", "objects/x5.tmp", "objects/5.tmp.tmp", "objects/5", "index.tmp", "mine.tmp"};
    for (const char* name : stale) write_text(d / name, "partial");
    for (const char* name : foreign) write_text(d / name, "keep");
    s = zarn_store_open(d.path().c_str(), nullptr);
    ASSERT_NE(s, nullptr);
    zarn_store_close(s);
    for (const char* name : stale) EXPECT_FALSE(fs::exists(d / name)) << name;
    for (const char* name : foreign) EXPECT_TRUE(fs::exists(d / name)) << name;
}

}  // namespace
}  // namespace zarn_store
