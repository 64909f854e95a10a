// Delete, rebase, verify, compact and the totals, driven through the C
// interface on real text, with the log and the stored objects checked from
// outside the store; in a local directory and in a bucket.
#include <filesystem>
#include <string>
#include <vector>

#include "lib/fixture.h"
#include "lib/index_log.h"
#include "lib/location.h"
#include "lib/store.h"
#include "zarn.h"
#include "zarn_store.h"

namespace zarn_store {
namespace {

using test::read_text;
using test::Place;
using test::source_text;
namespace fs = std::filesystem;

constexpr size_t kLarge = 300 << 10;

zarn::Bytes get_bytes(zarn_store_t* s, uint32_t id, int32_t* rc = nullptr) {
    uint8_t* out = nullptr;
    size_t len = 0;
    int32_t r = zarn_store_get(s, id, &out, &len);
    if (rc != nullptr) *rc = r;
    if (r != 0) return {};
    zarn::Bytes b(out, out + len);
    zarn_free(out, len);
    return b;
}

int64_t put(zarn_store_t* s, const char* name, const zarn::Bytes& b) { return zarn_store_put(s, name, b.data(), b.size()); }

// The later version of a text: a few replaced words.
zarn::Bytes edit(zarn::Bytes b, int seed) {
    for (int k = 0; k < 4; ++k) {
        std::string patch = " changed " + std::to_string(seed) + "/" + std::to_string(k) + " ";
        size_t at = (b.size() / 5) * static_cast<size_t>(k + 1) - static_cast<size_t>(seed) * 97;
        std::copy(patch.begin(), patch.end(), b.begin() + static_cast<ptrdiff_t>(at));
    }
    return b;
}

// The replayed entry of every id, as the log now says.
Entries logged(const std::string& dir) {
    auto r = replay(read_text(dir + "/index"));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : Entries{};
}

class StoreMaintenance : public test::StoreAt {};
ZARN_STORE_AT_BOTH(StoreMaintenance);

TEST_P(StoreMaintenance, NullArgumentsAndEmptyStore) {
    uint64_t raw = 1, stored = 1;
    EXPECT_EQ(zarn_store_stats(nullptr, &raw, &stored), -1);
    EXPECT_EQ(zarn_store_delete(nullptr, 0), -1);
    EXPECT_EQ(zarn_store_rebase(nullptr, 0), -1);
    EXPECT_EQ(zarn_store_verify(nullptr), -1);
    EXPECT_EQ(zarn_store_compact(nullptr), -1);
    Place d(where());
    zarn_store_t* s = d.open();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(zarn_store_stats(s, nullptr, &stored), -1);
    EXPECT_EQ(zarn_store_stats(s, &raw, nullptr), -1);
    ASSERT_EQ(zarn_store_stats(s, &raw, &stored), 0);
    EXPECT_EQ(raw, 0u);
    EXPECT_EQ(stored, 0u);
    EXPECT_EQ(zarn_store_compact(s), 0);
    EXPECT_EQ(zarn_store_verify(s), 0);
    EXPECT_EQ(zarn_store_delete(s, 0), -2);
    EXPECT_EQ(zarn_store_rebase(s, 7), -2);
    zarn_store_close(s);
    EXPECT_FALSE(fs::exists(d / "index"));
}

TEST_P(StoreMaintenance, DeleteTwiceAndTheNameMap) {
    Place d(where());
    zarn_store_t* s = d.open();
    ASSERT_NE(s, nullptr);
    const zarn::Bytes small = source_text(2000);
    ASSERT_EQ(put(s, "x", small), 0);
    ASSERT_EQ(put(s, "a", small), 1);
    ASSERT_EQ(put(s, "a", edit(small, 1)), 2);
    ASSERT_EQ(zarn_store_flush(s), 0);
    EXPECT_EQ(zarn_store_id_of(s, "a"), 2);

    ASSERT_EQ(zarn_store_delete(s, 1), 0);
    EXPECT_EQ(zarn_store_id_of(s, "a"), 2);
    const std::string once = read_text(d / "index");
    EXPECT_TRUE(once.ends_with("D\t1\n"));
    ASSERT_EQ(zarn_store_delete(s, 1), 0);
    EXPECT_EQ(read_text(d / "index"), once);
    // A pack member's sidecar records the deletion alone.
    EXPECT_EQ(d.read("1.index"), "D\t1\n");
    int32_t rc = 0;
    get_bytes(s, 1, &rc);
    EXPECT_EQ(rc, -2);

    ASSERT_EQ(zarn_store_delete(s, 2), 0);
    EXPECT_EQ(zarn_store_id_of(s, "a"), -1);
    EXPECT_EQ(zarn_store_id_of(s, "x"), 0);
    EXPECT_EQ(zarn_store_delete(s, 99), -2);
    EXPECT_EQ(get_bytes(s, 0), small);
    zarn_store_close(s);

    s = d.open();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(zarn_store_id_of(s, "a"), -1);
    get_bytes(s, 2, &rc);
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(get_bytes(s, 0), small);
    // The pack stays: its member 0 is live, and packs are not read by verify.
    EXPECT_EQ(zarn_store_verify(s), 0);
    EXPECT_EQ(zarn_store_compact(s), 0);
    EXPECT_TRUE(d.has("3"));
    zarn_store_close(s);
}

// A deleted delta's base stays while the delta lives; deleting both frees
// exactly their files. Stats count deleted bytes until then.
TEST_P(StoreMaintenance, CompactKeepsNeededBasesAndFreesTheRest) {
    Place d(where());
    zarn_store_t* s = d.open();
    ASSERT_NE(s, nullptr);
    const zarn::Bytes v0 = source_text(kLarge);
    const zarn::Bytes v1 = edit(v0, 1);
    const zarn::Bytes other = source_text(kLarge + 1000);
    ASSERT_EQ(put(s, "v", v0), 0);
    ASSERT_EQ(put(s, "v", v1), 1);
    ASSERT_EQ(put(s, "small", source_text(500)), 2);
    ASSERT_EQ(zarn_store_flush(s), 0);
    auto entries = logged(d.path());
    ASSERT_EQ(entries.size(), 4u);
    ASSERT_EQ(entries[1].base, std::optional<uint32_t>(0)) << "the second version must be a delta";

    uint64_t raw = 0, stored = 0;
    ASSERT_EQ(zarn_store_stats(s, &raw, &stored), 0);
    EXPECT_EQ(raw, v0.size() + v1.size() + 500);
    const uint64_t f0 = d.size_of("0").value_or(0), f1 = d.size_of("1").value_or(0);
    const uint64_t f3 = d.size_of("3").value_or(0);
    ASSERT_GT(f0 * f1 * f3, 0u);
    EXPECT_EQ(stored, f0 + f1 + f3);

    ASSERT_EQ(zarn_store_delete(s, 0), 0);
    EXPECT_EQ(zarn_store_compact(s), 0);
    EXPECT_TRUE(d.has("0"));
    EXPECT_EQ(get_bytes(s, 1), v1);
    ASSERT_EQ(zarn_store_stats(s, &raw, &stored), 0);
    EXPECT_EQ(raw, v1.size() + 500);
    EXPECT_EQ(stored, f0 + f1 + f3) << "a deleted object counts until compacted away";

    // A pack stays while its own entry lives, even with every member deleted.
    ASSERT_EQ(zarn_store_delete(s, 2), 0);
    ASSERT_EQ(zarn_store_delete(s, 1), 0);
    EXPECT_EQ(zarn_store_compact(s), static_cast<int64_t>(f0 + f1));
    EXPECT_FALSE(d.has("0"));
    EXPECT_FALSE(d.has("1"));
    EXPECT_TRUE(d.has("3"));
    ASSERT_EQ(zarn_store_stats(s, &raw, &stored), 0);
    EXPECT_EQ(raw, 0u);
    EXPECT_EQ(stored, f3);
    EXPECT_EQ(zarn_store_compact(s), 0);
    const std::string log = read_text(d / "index");
    zarn_store_close(s);
    EXPECT_EQ(read_text(d / "index"), log) << "compaction writes nothing to the log";

    // After a reopen the removed objects are deleted entries whose stored
    // bytes no longer count.
    s = d.open();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(zarn_store_stats(s, &raw, &stored), 0);
    EXPECT_EQ(raw, 0u);
    EXPECT_EQ(stored, f3);
    EXPECT_EQ(zarn_store_verify(s), 0);
    EXPECT_EQ(zarn_store_compact(s), 0);
    zarn_store_close(s);
}

TEST_P(StoreMaintenance, RebaseTurnsADeltaIntoAnObjectStoredAlone) {
    Place d(where());
    zarn_store_t* s = d.open();
    ASSERT_NE(s, nullptr);
    const zarn::Bytes v0 = source_text(kLarge);
    const zarn::Bytes v1 = edit(v0, 1);
    const zarn::Bytes v2 = edit(v1, 2);
    ASSERT_EQ(put(s, "v", v0), 0);
    ASSERT_EQ(put(s, "v", v1), 1);
    ASSERT_EQ(put(s, "v", v2), 2);
    ASSERT_EQ(put(s, "small", source_text(700)), 3);
    ASSERT_EQ(zarn_store_flush(s), 0);
    auto before = logged(d.path());
    ASSERT_EQ(before[1].base, std::optional<uint32_t>(0));
    ASSERT_TRUE(before[2].base.has_value()) << "the third version must be a delta";

    // Nothing to do: stored alone, a pack member, a pending or deleted object.
    ASSERT_EQ(put(s, "waiting", source_text(300)), 5);
    const std::string log = read_text(d / "index");
    for (uint32_t id : {0u, 3u, 4u, 5u}) EXPECT_EQ(zarn_store_rebase(s, id), 0) << id;
    EXPECT_EQ(read_text(d / "index"), log);
    EXPECT_EQ(zarn_store_rebase(s, 6), -2);

    ASSERT_EQ(zarn_store_rebase(s, 1), 0);
    auto after = logged(d.path());
    const Entry& e = after[1];
    EXPECT_FALSE(e.base.has_value());
    EXPECT_EQ(e.depth, 0u);
    EXPECT_EQ(e.root, 1u);
    EXPECT_EQ(e.raw, v1.size());
    EXPECT_EQ(e.stored, d.size_of("1").value_or(0));
    EXPECT_GT(e.stored, before[1].stored);
    const std::string last_line = index_line(e);
    EXPECT_TRUE(read_text(d / "index").ends_with(last_line));
    EXPECT_EQ(d.read("1.index"), last_line);
    EXPECT_TRUE(last_line.starts_with("1\t-\t0\t")) << last_line;
    EXPECT_TRUE(last_line.ends_with("\t-\t1\tv\n")) << last_line;
    zarn_store_close(s);

    s = d.open();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(get_bytes(s, 1), v1);
    EXPECT_EQ(get_bytes(s, 2), v2);
    EXPECT_EQ(get_bytes(s, 0), v0);
    // The rebased object no longer needs the first version; the third frees
    // it too unless it was built on the first itself.
    ASSERT_EQ(zarn_store_delete(s, 0), 0);
    const uint64_t f0 = d.size_of("0").value_or(0);
    const bool third_on_second = before[2].base == std::optional<uint32_t>(1);
    EXPECT_EQ(zarn_store_compact(s), third_on_second ? static_cast<int64_t>(f0) : 0);
    EXPECT_EQ(get_bytes(s, 2), v2);
    EXPECT_EQ(zarn_store_verify(s), 0);
    zarn_store_close(s);
}

TEST_P(StoreMaintenance, VerifyCountsALostObject) {
    Place d(where());
    zarn_store_t* s = d.open();
    ASSERT_NE(s, nullptr);
    const zarn::Bytes text = source_text(kLarge);
    ASSERT_EQ(put(s, "text", text), 0);
    ASSERT_EQ(put(s, "noise", test::random_bytes(kLarge, 5)), 1);
    ASSERT_EQ(put(s, "small", source_text(900)), 2);
    EXPECT_EQ(zarn_store_verify(s), 0);
    zarn_store_close(s);
    ASSERT_TRUE(logged(d.path())[1].base == std::nullopt);
    d.remove("1");

    s = d.open();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(zarn_store_verify(s), 1);
    // The pure-C++ form names the failing id.
    zarn_store_close(s);
    auto opened = Store::open_with(d.path(), d.backend());
    ASSERT_TRUE(opened.ok());
    auto v = (*opened)->verify();
    EXPECT_EQ(v.read, 2u);
    ASSERT_EQ(v.failures.size(), 1u);
    EXPECT_EQ(v.failures[0].first, 1u);
}

// After a rewrite whose log line was lost, memory and the log disagree on
// bases: compaction must not act on either until a reopen.
TEST_P(StoreMaintenance, CompactWaitsWhileTheLogIsBehind) {
    Place d(where());
    auto opened = Store::open_with(d.path(), d.backend());
    ASSERT_TRUE(opened.ok());
    Store& s = **opened;
    ASSERT_TRUE(s.put_bytes("a", source_text(kLarge)).ok());
    ASSERT_TRUE(s.delete_object(0).ok());
    s.log_behind = true;
    EXPECT_FALSE(s.compact().ok());
    EXPECT_TRUE(d.has("0"));
    s.log_behind = false;
    auto freed = s.compact();
    ASSERT_TRUE(freed.ok());
    EXPECT_GT(*freed, 0u);
    EXPECT_FALSE(d.has("0"));
}

// A host object named like a pack is skipped by verify and, not being in
// the name map after a reopen, loses its name.
TEST_P(StoreMaintenance, AnObjectNamedLikeAPack) {
    Place d(where());
    zarn_store_t* s = d.open();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(put(s, "pack of lies", source_text(kLarge)), 0);
    zarn_store_close(s);
    d.remove("0");
    s = d.open();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(zarn_store_verify(s), 0);
    EXPECT_EQ(zarn_store_id_of(s, "pack of lies"), -1);
    zarn_store_close(s);
}

}  // namespace
}  // namespace zarn_store
