// The store under faults: a writer process killed at random points and backend
// writes that fail at random, in a local directory and in a bucket; random
// damage to the local log and table.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/fixture.h"
#include "lib/index_log.h"
#include "lib/location.h"
#include "lib/store.h"
#include "zarn.h"
#include "zarn_store.h"

namespace zarn_store {
namespace {

using test::Place;
using test::read_text;
using test::source_text;
using test::TempDir;
using test::write_text;
namespace fs = std::filesystem;

// Objects are named "o <k> <size>" and their bytes follow from the name, so
// that whoever reads the log can tell what every object must hold: a prefix
// of one real text with a few edits keyed by k (versions of one text, which
// the store encodes as deltas when they are large).
struct Family {
    zarn::Bytes text;

    zarn::Bytes make(uint64_t k, size_t size) const {
        zarn::Bytes b(text.begin(), text.begin() + static_cast<ptrdiff_t>(size));
        uint64_t x = k * 0x9E3779B97F4A7C15ull + 1;
        for (int e = 0; e < 3 && size > 64; ++e) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::string patch = "<" + std::to_string(k) + ":" + std::to_string(e) + ">";
            size_t at = x % (size - patch.size());
            std::copy(patch.begin(), patch.end(), b.begin() + static_cast<ptrdiff_t>(at));
        }
        return b;
    }
    static std::string name(uint64_t k, size_t size) { return "o " + std::to_string(k) + " " + std::to_string(size); }

    // The bytes a logged object must hold; none for names not made here.
    std::optional<zarn::Bytes> expected(const std::string& name) const {
        unsigned long long k = 0, size = 0;
        if (std::sscanf(name.c_str(), "o %llu %llu", &k, &size) != 2 || size > text.size()) return std::nullopt;
        return make(k, size);
    }
};

zarn::Bytes get_bytes(zarn_store_t* s, uint32_t id, int32_t* rc) {
    uint8_t* out = nullptr;
    size_t len = 0;
    *rc = zarn_store_get(s, id, &out, &len);
    if (*rc != 0) return {};
    zarn::Bytes b(out, out + len);
    zarn_free(out, len);
    return b;
}

class StoreFaults : public test::StoreAt {};
ZARN_STORE_AT_BOTH(StoreFaults);

// Every live object the log names reads back as its name says.
void expect_logged_objects_intact(const Place& place, const Family& family, const std::string& round) {
    zarn_store_t* s = place.open();
    ASSERT_NE(s, nullptr) << round;
    auto entries = replay(fs::exists(place / "index") ? read_text(place / "index") : std::string());
    ASSERT_TRUE(entries.ok()) << round;
    for (const Entry& e : *entries) {
        if (e.deleted) continue;
        auto want = family.expected(e.name);
        if (!want) continue;
        int32_t rc = 0;
        zarn::Bytes got = get_bytes(s, e.id, &rc);
        EXPECT_EQ(rc, 0) << round << ": id " << e.id;
        EXPECT_TRUE(got == *want) << round << ": id " << e.id << " differs";
    }
    EXPECT_EQ(zarn_store_verify(s), 0) << round;
    zarn_store_close(s);
}

// The child's work until it is killed: puts small and large, gets, deletes,
// flushes and rebases, at random, writing one byte to `progress`
// after each. Forking is safe: the parent has no other threads while no
// store is open.
[[noreturn]] void child_work(const Place& place, const Family& family, uint64_t seed, int progress) {
    std::mt19937_64 rng(seed);
    zarn_store_t* s = place.open();
    if (s == nullptr) ::_exit(3);
    for (uint64_t k = seed * 1000;; ++k) {
        if (k > seed * 1000 && ::write(progress, "x", 1) != 1) ::_exit(7);
        const int64_t n = zarn_store_count(s);
        const auto pick = [&] { return static_cast<uint32_t>(rng() % static_cast<uint64_t>(std::max<int64_t>(n, 1))); };
        switch (rng() % 12) {
            case 0:
            case 1:
            case 2:
            case 3:
            case 10: {
                size_t size = 1 + rng() % 6000;
                zarn::Bytes b = family.make(k, size);
                if (zarn_store_put(s, Family::name(k, size).c_str(), b.data(), b.size()) < 0) ::_exit(4);
                break;
            }
            case 4: {
                size_t size = (256 << 10) + rng() % (64 << 10);
                zarn::Bytes b = family.make(k, size);
                if (zarn_store_put(s, Family::name(k, size).c_str(), b.data(), b.size()) < 0) ::_exit(4);
                break;
            }
            case 5:
            case 9: {
                uint8_t* out = nullptr;
                size_t len = 0;
                if (zarn_store_get(s, pick(), &out, &len) == 0) zarn_free(out, len);
                break;
            }
            case 6:
                (void)zarn_store_delete(s, pick());
                break;
            case 7:
            case 11:
                if (zarn_store_flush(s) != 0) ::_exit(5);
                break;
            case 8:
                (void)zarn_store_rebase(s, pick());
                break;
        }
    }
}

TEST_P(StoreFaults, KilledAtRandomPointsLosesNothingLogged) {
    Family family{source_text(320 << 10)};
    std::mt19937_64 rng(2024);
    // Every check reads the whole store back: a fresh store every 25 rounds
    // keeps that cost flat while each store still grows families of deltas.
    // Half the rounds in a bucket under the sanitizers, where a round takes about two seconds.
    constexpr int kRoundsPerStore = 25;
    const int kRounds = on_s3() && zarn::test::kSanitized ? 50 : 100;
    int completed_exits = 0;
    size_t logged = 0;
    bool delta_logged = false;
    std::vector<std::unique_ptr<Place>> stores;
    for (int round = 0; round < kRounds; ++round) {
        if (round % kRoundsPerStore == 0) stores.push_back(std::make_unique<Place>(where()));
        const Place& place = *stores.back();
        // The kill comes a random number of operations in (0: during the
        // open), then a random few milliseconds later, mid-operation or in
        // the writer's background writes: the same spread at any speed.
        const int ops = static_cast<int>(rng() % 7);
        const auto delay = std::chrono::microseconds(rng() % 4000);
        int progress[2];
        ASSERT_EQ(::pipe(progress), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(progress[0]);
            child_work(place, family, static_cast<uint64_t>(round) + 1, progress[1]);
        }
        ::close(progress[1]);
        char c;
        for (int i = 0; i < ops && ::read(progress[0], &c, 1) == 1; ++i) {
        }
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
        ::close(progress[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
            ++completed_exits;
            ADD_FAILURE() << "round " << round << ": the child ended on its own, status " << status;
        }
        expect_logged_objects_intact(place, family, "round " + std::to_string(round));
        if (HasFailure()) return;
        if (round % kRoundsPerStore == kRoundsPerStore - 1) {
            auto entries = replay(read_text(place / "index"));
            ASSERT_TRUE(entries.ok());
            logged += entries->size();
            delta_logged |= std::any_of(entries->begin(), entries->end(), [](const Entry& e) { return e.base.has_value(); });
        }
    }
    EXPECT_EQ(completed_exits, 0);
    // The rounds must have left objects behind, or they tested nothing.
    EXPECT_GT(logged, static_cast<size_t>(kRounds) * 2 / 5);
    EXPECT_TRUE(delta_logged) << "no delta was ever logged";
}

// A backend whose every write fails with probability 1/`one_in`.
class FlakyBackend final : public Backend {
public:
    FlakyBackend(std::unique_ptr<Backend> inner, uint64_t seed, unsigned one_in)
        : inner_(std::move(inner)), rng_(seed), one_in_(one_in) {}

    Result<zarn::Bytes> read(std::string_view key) override { return inner_->read(key); }
    Result<zarn::Bytes> read_expecting(std::string_view key, uint64_t len) override {
        return inner_->read_expecting(key, len);
    }
    Status write(std::string_view key, std::span<const uint8_t> bytes) override {
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (rng_() % one_in_ == 0) return Error::other("injected failure of " + std::string(key));
        }
        return inner_->write(key, bytes);
    }
    Status remove(std::string_view key) override { return inner_->remove(key); }
    bool exists(std::string_view key) override { return inner_->exists(key); }
    std::optional<uint64_t> len(std::string_view key) override { return inner_->len(key); }
    Result<Listing> list() override { return inner_->list(); }

private:
    std::unique_ptr<Backend> inner_;
    std::mutex mu_;
    std::mt19937_64 rng_;
    unsigned one_in_;
};

// Writes fail at random: the failure surfaces at the next flush (and sticks),
// and every object acknowledged by an earlier flush reads back after a
// reopen on a sound backend.
TEST_P(StoreFaults, FailingWritesKeepAcknowledgedObjects) {
    Family family{source_text(300 << 10)};
    int failures_seen = 0, sticky_seen = 0;
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        Place d(where());
        std::vector<std::pair<uint32_t, std::string>> acknowledged;
        {
            auto opened = Store::open_with(d.path(), std::make_unique<FlakyBackend>(d.backend(), seed, 6));
            ASSERT_TRUE(opened.ok());
            Store& s = **opened;
            std::vector<std::pair<uint32_t, std::string>> since_flush;
            std::mt19937_64 rng(seed);
            bool failed = false;
            for (uint64_t k = 0; k < 40 && !failed; ++k) {
                size_t size = rng() % 4 == 0 ? (256 << 10) + rng() % 4096 : 1 + rng() % 3000;
                std::string name = Family::name(k, size);
                auto id = s.put_bytes(name, family.make(k, size));
                if (!id.ok()) {
                    failed = true;
                    break;
                }
                since_flush.emplace_back(*id, name);
                if (k % 5 == 4) {
                    if (s.flush().ok()) {
                        acknowledged.insert(acknowledged.end(), since_flush.begin(), since_flush.end());
                        since_flush.clear();
                    } else {
                        failed = true;
                    }
                }
            }
            if (failed) {
                ++failures_seen;
                // A failed background write sticks to the handle: every later
                // operation that drains the writer reports it.
                Status again = s.flush();
                if (!again.ok() && again.error().message().starts_with("store: a write failed: ")) {
                    ++sticky_seen;
                    auto v = s.verify();
                    ASSERT_FALSE(v.failures.empty());
                    EXPECT_EQ(v.failures[0].first, kNoId);
                    EXPECT_FALSE(s.compact().ok());
                    EXPECT_FALSE(s.delete_object(0).ok());
                    EXPECT_FALSE(s.rebase(0).ok());
                }
            }
        }
        auto reopened = Store::open_with(d.path(), d.backend());
        ASSERT_TRUE(reopened.ok()) << "seed " << seed;
        for (const auto& [id, name] : acknowledged) {
            auto got = (*reopened)->get(id);
            ASSERT_TRUE(got.ok()) << "seed " << seed << " id " << id << ": " << got.error().message();
            EXPECT_TRUE(*got == *family.expected(name)) << "seed " << seed << " id " << id;
        }
        EXPECT_TRUE((*reopened)->verify().failures.empty()) << "seed " << seed;
    }
    EXPECT_GT(failures_seen, 4) << "the injected failures must have been met";
    EXPECT_GT(sticky_seen, 0) << "a background write must have failed";
}

// The last two concern the local files, index and table, alone: they run on a
// local directory only.

// The table is shared memory that outlives a dead process, the log only has
// what was written: after a crash the table may name ids that the next
// process hands out again, to small objects or to a pack. A large put that
// finds such an id among its candidates must still succeed.
TEST(StoreFaults, TableNamingAnUnloggedIdDoesNotBreakPuts) {
    Family family{source_text(300 << 10)};
    const zarn::Bytes big = family.make(1, 290 << 10);
    const zarn::Bytes small = family.make(2, 1000);
    const zarn::Bytes similar = family.make(3, 290 << 10);
    // The lost id 0 comes back as a small object, the lost id 1 as a pack.
    for (uint32_t lost : {0u, 1u}) {
        SCOPED_TRACE(lost);
        TempDir d;
        {
            // The object's write fails: its fingerprints are in the table, its
            // line never reaches the log.
            auto opened = Store::open_with(
                d.path(), std::make_unique<test::FaultyBackend>(d / "objects", std::set<std::string>{std::to_string(lost)}));
            ASSERT_TRUE(opened.ok());
            if (lost == 1) {
                ASSERT_TRUE((*opened)->put_bytes("first", small).ok());
            }
            auto id = (*opened)->put_bytes("lost", big);
            ASSERT_TRUE(id.ok());
            ASSERT_EQ(*id, lost);
            EXPECT_FALSE((*opened)->flush().ok());
        }
        zarn_store_t* s = zarn_store_open(d.path().c_str(), nullptr);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(zarn_store_count(s), 0);
        ASSERT_EQ(zarn_store_put(s, "small", small.data(), small.size()), 0);
        if (lost == 1) {
            ASSERT_EQ(zarn_store_flush(s), 0);  // the pack takes id 1
        }
        ASSERT_EQ(zarn_store_put(s, "similar", similar.data(), similar.size()), lost + 1);
        ASSERT_EQ(zarn_store_flush(s), 0);
        EXPECT_EQ(zarn_store_verify(s), 0);
        zarn_store_close(s);
    }
}

// A crash lost the log lines of two similar large objects, both in the
// table; the next process packs a small object under the second one's id,
// and a put that finds the pack among its candidates must not take it as a
// base.
TEST(StoreFaults, TableNamingAPackIdDoesNotBreakPuts) {
    TempDir d;
    Family family{source_text(300 << 10)};
    {
        zarn_store_t* s = zarn_store_open(d.path().c_str(), nullptr);
        ASSERT_NE(s, nullptr);
        for (uint64_t k = 0; k < 2; ++k) {
            const zarn::Bytes big = family.make(k, 290 << 10);
            ASSERT_EQ(zarn_store_put(s, "lost", big.data(), big.size()), static_cast<int64_t>(k));
        }
        zarn_store_close(s);
    }
    test::write_text(d / "index", "");
    zarn_store_t* s = zarn_store_open(d.path().c_str(), nullptr);
    ASSERT_NE(s, nullptr);
    const zarn::Bytes small = family.make(2, 1000);
    ASSERT_EQ(zarn_store_put(s, "small", small.data(), small.size()), 0);
    ASSERT_EQ(zarn_store_flush(s), 0);  // the pack takes id 1
    const zarn::Bytes similar = family.make(3, 290 << 10);
    ASSERT_EQ(zarn_store_put(s, "similar", similar.data(), similar.size()), 2);
    int32_t rc = 0;
    EXPECT_EQ(get_bytes(s, 2, &rc), similar);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(zarn_store_verify(s), 0);
    zarn_store_close(s);
}

// Random damage to `index` or `table` gives a failed open or a store that
// works: reads, verifies, totals and takes new objects without crashing.
TEST(StoreFaults, DamagedIndexOrTableNeverCrashesAnOpen) {
    TempDir d;
    const std::string pristine = d / "pristine";
    Family family{source_text(280 << 10)};
    {
        zarn_store_t* s = zarn_store_open(pristine.c_str(), nullptr);
        ASSERT_NE(s, nullptr);
        for (uint64_t k = 0; k < 12; ++k) {
            size_t size = k % 4 == 0 ? (256 << 10) + k * 100 : 100 + k * 50;
            zarn::Bytes b = family.make(k, size);
            ASSERT_GE(zarn_store_put(s, Family::name(k, size).c_str(), b.data(), b.size()), 0);
            if (k == 6) {
                ASSERT_EQ(zarn_store_flush(s), 0);
            }
        }
        ASSERT_EQ(zarn_store_delete(s, 2), 0);
        zarn_store_close(s);
    }
    const std::string index = read_text(pristine + "/index");
    const std::string table = read_text(pristine + "/table");
    std::mt19937_64 rng(77);
    int opened = 0, refused = 0;
    for (int round = 0; round < 100; ++round) {
        const std::string dir = d / ("r" + std::to_string(round));
        fs::copy(pristine, dir, fs::copy_options::recursive);
        const bool on_index = round % 2 == 0;
        std::string text = on_index ? index : table;
        switch (rng() % 4) {
            case 0:  // flipped bytes
                for (int i = 0, n = 1 + static_cast<int>(rng() % 8); i < n; ++i) text[rng() % text.size()] ^= static_cast<char>(1 + rng() % 255);
                break;
            case 1:  // cut short
                text.resize(rng() % text.size());
                break;
            case 2: {  // digits, tabs and newlines where fields are
                const char alphabet[] = "0123456789\t\n-:D9999999999";
                for (int i = 0, n = 1 + static_cast<int>(rng() % 6); i < n; ++i) {
                    text[rng() % text.size()] = alphabet[rng() % (sizeof alphabet - 1)];
                }
                break;
            }
            default: {  // a stretch of random bytes
                size_t at = rng() % text.size(), n = std::min<size_t>(1 + rng() % 64, text.size() - at);
                for (size_t i = 0; i < n; ++i) text[at + i] = static_cast<char>(rng());
                break;
            }
        }
        write_text(dir + (on_index ? "/index" : "/table"), text);
        zarn_store_t* s = zarn_store_open(dir.c_str(), nullptr);
        if (s == nullptr) {
            ++refused;
            fs::remove_all(dir);
            continue;
        }
        ++opened;
        const int64_t n = zarn_store_count(s);
        ASSERT_GE(n, 0);
        for (int64_t id = 0; id < std::min<int64_t>(n, 64); ++id) {
            int32_t rc = 0;
            (void)get_bytes(s, static_cast<uint32_t>(id), &rc);
            EXPECT_TRUE(rc == 0 || rc == -2);
        }
        uint64_t raw = 0, stored = 0;
        EXPECT_EQ(zarn_store_stats(s, &raw, &stored), 0);
        EXPECT_GE(zarn_store_verify(s), 0);
        zarn::Bytes b = family.make(999, 5000);
        (void)zarn_store_put(s, "after damage", b.data(), b.size());
        (void)zarn_store_rebase(s, static_cast<uint32_t>(rng() % static_cast<uint64_t>(n + 1)));
        (void)zarn_store_flush(s);
        EXPECT_GE(zarn_store_compact(s), -1);
        zarn_store_close(s);
        fs::remove_all(dir);
    }
    EXPECT_GT(opened, 0);
    EXPECT_GT(refused, 0);
}

// A large object put as a delta and read back, each in a child of its own:
// the delta encoder's workers together hold at most twice the object and
// the base, and decoding takes each output once at the length the index
// recorded instead of growing it (which held two copies). The bound is
// checked in Release: the sanitizers' quarantine keeps freed buffers.
TEST(StoreMemory, LargeDeltaPutAndGetStayInProportion) {
    if (zarn::test::kSanitized) GTEST_SKIP() << "memory bounds are checked in the Release run";
    TempDir dir;
    const size_t n = size_t{48} << 20;  // two units of the delta encoder
    zarn::Bytes base(n), next;
    std::mt19937_64 rng(41);
    for (size_t i = 0; i < n; i += 8) {
        const uint64_t v = rng() % 4096;  // compressible but not trivially
        std::memcpy(base.data() + i, &v, 8);
    }
    next = base;
    for (size_t k = 0; k < 64; ++k) next[rng() % n] ^= 0x5A;
    {
        zarn_store_t* s = zarn_store_open(dir.path().c_str(), nullptr);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(zarn_store_put(s, "base", base.data(), base.size()), 0);
        ASSERT_EQ(zarn_store_flush(s), 0);
        zarn_store_close(s);
    }
    const uint64_t put = zarn::test::peak_rss_growth([&] {
        zarn_store_t* s = zarn_store_open(dir.path().c_str(), nullptr);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(zarn_store_put(s, "next", next.data(), next.size()), 1);
        ASSERT_EQ(zarn_store_flush(s), 0);
        zarn_store_close(s);
    });
    ASSERT_NE(read_text(dir / "index").find("\n1\t0\t"), std::string::npos) << "not stored as a delta";
    const uint64_t get = zarn::test::peak_rss_growth([&] {
        zarn_store_t* s = zarn_store_open(dir.path().c_str(), nullptr);
        ASSERT_NE(s, nullptr);
        uint8_t* out = nullptr;
        size_t len = 0;
        ASSERT_EQ(zarn_store_get(s, 1, &out, &len), 0);
        EXPECT_TRUE(len == n && std::memcmp(out, next.data(), n) == 0);
        zarn_free(out, len);
        zarn_store_close(s);
    });
    // The put holds the base it decodes and the encoder's share (twice the
    // object and the base: 4n); the get the base and the object, then the
    // object and the host's copy (2n). Freed buffers the allocator keeps
    // add a little (a quarter of the object is room for them).
    EXPECT_LE(put, 5 * n + (8u << 20)) << "put grew " << put / 1e6 << " MB";
    EXPECT_LE(get, 2 * n + n / 4 + (8u << 20)) << "get grew " << get / 1e6 << " MB";
}

}  // namespace
}  // namespace zarn_store
