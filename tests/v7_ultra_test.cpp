/*
 * Tests the match finder kept in UltraState. Its head and hash tables map hashed four-byte keys to
 * positions, and its tree holds two links per position, indexed modulo the window through mask.
 * walk inserts one position and, when asked, appends candidates of rising length and returns best
 * and high. insert_until inserts positions up to a target and may skip ahead inside runs. With
 * logging on, each walk adds to undo_log, and undo takes those walks back. The tests call clear
 * before any walk and check each result against byte-by-byte comparison.
 */
#include "v7_ultra.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "bytes.h"
#include "support.h"

namespace zarn::v7_ultra {
namespace {

using test::Buf;

// Gives the hash slot that a walk at p uses: the four little-endian bytes at p, hashed with the
// state's shift. It needs p + 4 <= src.size().
uint32_t tree_index(const UltraState& s, const Buf& src, uint64_t p) {
    return tree_hash(load_u32le(src.data() + p), s.shift);
}

// Counts equal bytes from a and b, stopping when b + k reaches the end. Callers pass a < b, so a +
// k stays in range too. For "xyzwxyzw", a=0 and b=4 give 4.
uint64_t brute_common(const Buf& src, uint64_t a, uint64_t b) {
    uint64_t k = 0;
    while (b + k < src.size() && src[a + k] == src[b + k]) ++k;
    return k;
}

// Checks what every walk promises about its candidates; returns the walk.
WalkResult checked_walk(UltraState& s, const Buf& src, uint64_t p, uint64_t limit) {
    // Only candidates appended by this walk are checked, starting at index before.
    const size_t before = s.candidates.size();
    // The first new candidate must beat the longest one already listed, or 2 when the list is
    // empty, so the shortest possible match is 3 bytes.
    const uint32_t floor_len = before ? s.candidates.back().len : 2;
    const WalkResult r = s.walk(src.data(), src.size(), p, limit, false, true);
    uint32_t last = floor_len;
    for (size_t i = before; i < s.candidates.size(); ++i) {
        const Candidate c = s.candidates[i];
        EXPECT_GT(c.len, last) << "p=" << p;
        EXPECT_GE(c.dist, 1u);
        EXPECT_LE(c.dist, std::min<uint64_t>(p, MAX_DISTANCE));
        // Stops before p - c.dist could underflow once a bad distance has already been reported.
        if (c.dist == 0 || c.dist > p) return r;
        const uint64_t real = brute_common(src, p - c.dist, p);
        // A length must be the true common length, capped at limit - p. For example, 19 equal
        // bytes with limit = p + 4 give 4.
        EXPECT_EQ(c.len, std::min(real, limit - p)) << "p=" << p << " dist=" << c.dist;
        // high must reach at least the end of the uncapped match in the earlier copy.
        EXPECT_GE(r.high, p - c.dist + real);
        last = c.len;
    }
    // With no new candidate, best stays at floor_len, e.g. 2 on an empty list.
    EXPECT_EQ(r.best, last);
    EXPECT_GE(r.high, p);
    EXPECT_LE(r.high, src.size());
    return r;
}

// Going by the table, the hash bits are the bit width of n clamped to 12..20, and the window is
// the smallest power of two not below n, clamped to 65536..8388608. For example, n=100000 gives 17
// bits and a 131072 window.
TEST(UltraState, SizesFollowInputLength) {
    struct Case {
        uint64_t n;
        unsigned hb;
        uint64_t window;
    } cases[] = {
        {0, 12, 65536},
        {1, 12, 65536},
        {1000, 12, 65536},
        {4095, 12, 65536},
        {4096, 13, 65536},
        {65536, 17, 65536},
        {65537, 17, 131072},
        {100000, 17, 131072},
        {(1u << 19) - 1, 19, 524288},
        {1u << 19, 20, 524288},
        {8388607, 20, 8388608},
        {8388608, 20, 8388608},
        {uint64_t{5} << 30, 20, 8388608},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hash_bits_for(c.n), c.hb) << c.n;
        EXPECT_EQ(window_for(c.n), c.window) << c.n;
    }

    auto s = UltraState::create();
    EXPECT_EQ(s->head.size(), HEAD_ENTRIES);
    EXPECT_TRUE(std::all_of(s->head.begin(), s->head.end(), [](uint32_t e) { return e == NONE; }));
    EXPECT_TRUE(s->hash.empty());
    EXPECT_TRUE(s->tree.empty());
    EXPECT_EQ(s->shift, 20u);
    EXPECT_FALSE(s->has_saved_stats);

    s->mark = 77;
    s->has_saved_stats = true;
    s->head[5] = 3;
    // clear sizes hash to 1 << hash bits and tree to two slots per window position. It sets mask
    // to window - 1 and resets mark, saved stats and every head entry. The new shift of 15 matches
    // 32 minus 17, as the default 20 matches 32 minus 12.
    s->clear(100000);
    EXPECT_EQ(s->hash.size(), size_t{1} << 17);
    EXPECT_EQ(s->tree.size(), 2u * 131072);
    EXPECT_EQ(s->shift, 15u);
    EXPECT_EQ(s->mask, 131071u);
    EXPECT_EQ(s->mark, 0u);
    EXPECT_FALSE(s->has_saved_stats);
    EXPECT_EQ(s->head[5], NONE);
}

// Pins exact outputs so that any change to either hash function fails here.
TEST(UltraState, HashKeys) {
    // "abcd" and 01 02 03 04, little-endian.
    EXPECT_EQ(tree_hash(0x64636261, 20), 1584u);
    EXPECT_EQ(head_hash(0x64636261), 16141u);
    EXPECT_EQ(tree_hash(0x04030201, 12), 254941u);
    EXPECT_EQ(head_hash(0x04030201), 31293u);
    // The head key ignores the fourth byte.
    EXPECT_EQ(head_hash(0xFF636261), head_hash(0x00636261));
}

// At position 0 there is no earlier node, so best stays at 2 and high at p. Stale links are
// overwritten with NONE, and both tables now point at 0.
TEST(UltraState, FirstPositionOfAHashFindsNothing) {
    const Buf src = test::from_string("abcdefgh");
    auto s = UltraState::create();
    s->clear(src.size());
    s->tree[0] = s->tree[1] = 5;  // stale links must not survive
    const WalkResult r = s->walk(src.data(), src.size(), 0, src.size(), false, true);
    EXPECT_EQ(r.best, 2u);
    EXPECT_EQ(r.high, 0u);
    EXPECT_TRUE(s->candidates.empty());
    EXPECT_EQ(s->tree[0], NONE);
    EXPECT_EQ(s->tree[1], NONE);
    EXPECT_EQ(s->hash[tree_index(*s, src, 0)], 0u);
    EXPECT_EQ(s->head[head_hash(load_u32le(src.data()))], 0u);

    // Without collect, best is 0.
    EXPECT_EQ(s->walk(src.data(), src.size(), 1, src.size(), false, false).best, 0u);
}

// The walk at 4 matches all four remaining bytes at distance 4, so high = 0 + 4. Because the
// comparison ran to the end of input, node 4's slots (tree[8], tree[9]) are set to NONE instead of
// keeping the stale 1s.
TEST(UltraState, AgreementToTheEndEmptiesBothSlots) {
    const Buf src = test::from_string("xyzwxyzw");
    auto s = UltraState::create();
    s->clear(src.size());
    s->walk(src.data(), src.size(), 0, src.size(), false, false);
    s->tree[8] = s->tree[9] = 1;
    const WalkResult r = s->walk(src.data(), src.size(), 4, src.size(), false, true);
    ASSERT_EQ(s->candidates.size(), 1u);
    EXPECT_EQ(s->candidates[0], (Candidate{4, 4}));
    EXPECT_EQ(r.best, 4u);
    EXPECT_EQ(r.high, 4u);
    EXPECT_EQ(s->tree[8], NONE);
    EXPECT_EQ(s->tree[9], NONE);
    EXPECT_EQ(s->hash[tree_index(*s, src, 4)], 4u);
}

// The input is 20 'a's then 'b', and the walk with limit 0 only inserts position 0. The walk at 1
// shares 19 bytes with position 0, but limit 5 caps the candidate at 4, while high still measures
// 0 + 19.
TEST(UltraState, LimitCapsCandidatesButNotHigh) {
    Buf src(20, 'a');
    src.push_back('b');
    auto s = UltraState::create();
    s->clear(src.size());
    s->walk(src.data(), src.size(), 0, 0, false, false);
    const WalkResult r = s->walk(src.data(), src.size(), 1, 1 + 4, false, true);
    ASSERT_EQ(s->candidates.size(), 1u);
    EXPECT_EQ(s->candidates[0], (Candidate{4, 1}));
    EXPECT_EQ(r.best, 4u);
    EXPECT_EQ(r.high, 19u);  // 0 + 19 equal bytes, measured to the end

    // A candidate must beat what the list already holds.
    s->candidates.assign(1, Candidate{10, 99});
    // From position 2 the run holds 18 more equal bytes, which beats the seeded length of 10.
    s->walk(src.data(), src.size(), 2, src.size(), false, true);
    ASSERT_EQ(s->candidates.size(), 2u);
    EXPECT_EQ(s->candidates[1].len, 18u);
}

// 100 'a's are followed by 'b' and random bytes. Asking for position 2 from inside the run moves
// mark past the target, to 91.
TEST(UltraState, InsertionSkipsThroughRuns) {
    Buf src(100, 'a');
    const Buf tail = test::random_bytes(100, 7);
    src.insert(src.end(), tail.begin(), tail.end());
    src[100] = 'b';
    auto s = UltraState::create();
    s->clear(src.size());
    s->insert_until(src.data(), src.size(), 1, false);
    EXPECT_EQ(s->mark, 1u);
    s->insert_until(src.data(), src.size(), 2, false);
    EXPECT_EQ(s->mark, 91u);  // 9 before the run's end
    s->insert_until(src.data(), src.size(), 92, false);
    EXPECT_GE(s->mark, 92u);
}

// Three copies of a 16-byte pattern sit at 0, MAX_DISTANCE and 0x800020, with tails "0X", "2" and
// "0X".
TEST(UltraState, DistanceLimitEndsWalks) {
    const uint64_t p1 = MAX_DISTANCE;
    const uint64_t p2 = 0x800020;
    Buf src(p2 + 64, 0);
    const char pattern[] = "PATTERN16BYTES!!";
    auto put = [&](uint64_t at, const char* tail) {
        std::memcpy(src.data() + at, pattern, 16);
        std::memcpy(src.data() + at + 16, tail, std::strlen(tail));
    };
    put(0, "0X");
    put(p1, "2");
    put(p2, "0X");
    auto s = UltraState::create();
    s->clear(src.size());
    // Limit 0 without collect only inserts position 0.
    s->walk(src.data(), src.size(), 0, 0, false, false);

    // Position 0 lies exactly MAX_DISTANCE back, and the tails differ after 16 bytes.
    s->walk(src.data(), src.size(), p1, src.size(), false, true);
    ASSERT_EQ(s->candidates.size(), 1u);
    EXPECT_EQ(s->candidates[0], (Candidate{16, static_cast<uint32_t>(MAX_DISTANCE)}));

    // Position 0 would match 18 bytes but lies beyond reach.
    s->candidates.clear();
    s->walk(src.data(), src.size(), p2, src.size(), false, true);
    ASSERT_EQ(s->candidates.size(), 1u);
    EXPECT_EQ(s->candidates[0], (Candidate{16, static_cast<uint32_t>(p2 - p1)}));
}

// Strings inserted in increasing order form a chain down the smaller
// side; a string below them all must walk the whole chain to reach the
// oldest one, which only happens within the 64-node budget.
TEST(UltraState, WalkVisitsAtMost64Nodes) {
    // Each record is 16 bytes starting "KEY:" plus a key byte, so all records share a hash slot.
    // The first and last records agree on 12 bytes. With 64 earlier nodes the oldest is reached at
    // distance p - 16. With 65 the budget ends first, leaving the 4-byte "KEY:" match of the
    // previous record at distance 16.
    for (uint64_t chain : {64, 65}) {
        Buf src(16, '.');
        auto record = [&](uint8_t key, const char* rest) {
            const size_t at = src.size();
            src.resize(at + 16, '-');
            std::memcpy(src.data() + at, "KEY:", 4);
            src[at + 4] = key;
            std::memcpy(src.data() + at + 5, rest, std::strlen(rest));
        };
        record(0x09, "ZZZZZZZabcd");
        for (uint64_t j = 1; j < chain; ++j) record(static_cast<uint8_t>(0x10 + j), "");
        record(0x09, "ZZZZZZZwxyz");
        auto s = UltraState::create();
        s->clear(src.size());
        for (uint64_t j = 0; j < chain; ++j) s->walk(src.data(), src.size(), 16 + 16 * j, 0, false, false);
        const uint64_t p = 16 + 16 * chain;
        const WalkResult r = s->walk(src.data(), src.size(), p, src.size(), false, true);
        EXPECT_EQ(r.best, chain == 64 ? 12u : 4u) << chain;
        EXPECT_EQ(s->candidates.back().dist, chain == 64 ? p - 16 : 16u) << chain;
    }
}

// Random bytes with copied stretches keep every tree shallow, so a walk
// must find the longest earlier match in its tree.
TEST(UltraState, FindsLongestMatchInShallowTrees) {
    for (uint64_t seed : {1, 2, 3}) {
        Buf src = test::random_bytes(6000, seed);
        const Buf pick = test::random_bytes(64, seed + 100);
        for (size_t i = 0; i + 1 < pick.size(); i += 2) {
            // from reaches at most 255*20, to lies at least 200 further on, and len is 3 to 42. A
            // copy happens only if 64 spare bytes remain after it.
            const size_t from = pick[i] * 20, to = from + 200 + pick[i + 1] * 20, len = 3 + pick[i] % 40;
            if (to + len + 64 < src.size()) std::memmove(src.data() + to, src.data() + from, len);
        }
        auto s = UltraState::create();
        s->clear(src.size());
        // Position 0 ends every walk that reaches it, so it stays out.
        for (uint64_t p = 1; p + 4 <= src.size(); ++p) {
            s->candidates.clear();
            checked_walk(*s, src, p, src.size());
            uint64_t want = 0;
            // Brute force takes the longest match among earlier positions in the same hash slot.
            for (uint64_t q = 1; q < p; ++q)
                if (tree_index(*s, src, q) == tree_index(*s, src, p)) want = std::max(want, brute_common(src, q, p));
            const uint32_t got = s->candidates.empty() ? 0 : s->candidates.back().len;
            // Matches shorter than 3 cannot beat the starting floor of 2, so they count as none.
            EXPECT_EQ(got, want >= 3 ? want : 0) << "seed=" << seed << " p=" << p;
        }
    }
}

// Three letters make many equal keys, so trees grow deep. The text input comes from system headers
// when present, otherwise from a fixed string.
TEST(UltraState, CandidatesAreRealMatches) {
    const Buf found = test::corpus("/usr/include", 40000);
    const Buf text = found.empty() ? test::from_string(std::string(3000, 'q') + "some text, some text") : found;
    const Buf small_alphabet = [] {
        Buf b = test::random_bytes(20000, 9);
        for (auto& c : b) c = static_cast<uint8_t>('a' + c % 3);
        return b;
    }();
    for (const Buf* src : {&text, &small_alphabet}) {
        auto s = UltraState::create();
        s->clear(src->size());
        for (uint64_t p = 0; p + 4 <= src->size(); ++p) {
            s->candidates.clear();
            // The limit varies so that capping gets checked. For example, p=305 gives limit 311,
            // so candidates are capped at 6 bytes.
            const uint64_t limit = std::min<uint64_t>(src->size(), p + 1 + p % 300);
            checked_walk(*s, *src, p, limit);
            // Returns on the first failure so one bug does not report thousands of times.
            if (HasFailure()) return;
        }
    }
}

// Copies the tables and mark so they can be compared after undo.
struct Snapshot {
    std::vector<uint32_t> hash, head, tree;
    uint64_t mark;
};
Snapshot snap(const UltraState& s) { return {s.hash, s.head, s.tree, s.mark}; }

TEST(UltraState, UndoRestoresTablesAndLoggedNodes) {
    Buf runs(3000, 'r');
    const Buf noise = test::random_bytes(3000, 5);
    runs.insert(runs.begin() + 1500, noise.begin(), noise.end());
    struct Case {
        const char* name;
        Buf src;
        bool skips;
    } cases[] = {{"random", test::random_bytes(6000, 4), false}, {"runs", runs, true}};
    for (const auto& c : cases) {
        auto s = UltraState::create();
        s->clear(c.src.size());
        s->insert_until(c.src.data(), c.src.size(), 1000, false);
        const Snapshot before = snap(*s);
        // Passing true logs each walk. On the run input, skipping means mark moves further than
        // the number of walks logged.
        s->insert_until(c.src.data(), c.src.size(), 5000, true);
        const uint64_t end = s->mark;
        const uint64_t walks = s->undo_log.size();
        EXPECT_EQ(end - before.mark > walks, c.skips) << c.name;
        s->undo();
        EXPECT_TRUE(s->undo_log.empty());
        // undo moves mark back by one position per logged walk.
        EXPECT_EQ(s->mark, end - walks) << c.name;
        EXPECT_EQ(s->hash, before.hash) << c.name;
        EXPECT_EQ(s->head, before.head) << c.name;
        for (uint64_t k = 0; k < walks; ++k) {
            // Logged walks are taken to be the positions just before end. Their node is the
            // position modulo the window, and each node has two slots.
            const uint64_t node = (end - 1 - k) & s->mask;
            EXPECT_EQ(s->tree[2 * node], NONE);
            EXPECT_EQ(s->tree[2 * node + 1], NONE);
        }
        // Walks also relink older nodes; those links are not taken back.
        if (!c.skips) {
            EXPECT_EQ(s->mark, before.mark) << c.name;
        }
    }
}

TEST(UltraState, DeterministicAndReusable) {
    const Buf man = test::corpus("/usr/share/man", 30000);
    const Buf a = man.empty() ? test::random_bytes(30000, 11) : man;
    const Buf other = test::random_bytes(70000, 12);
    // run clears the state, then for every third position it inserts up to p and walks p with
    // collect on.
    auto run = [](UltraState& s, const Buf& src) {
        s.clear(src.size());
        std::vector<Candidate> all;
        for (uint64_t p = 0; p + 4 <= src.size(); p += 3) {
            s.insert_until(src.data(), src.size(), p, false);
            s.candidates.clear();
            s.walk(src.data(), src.size(), p, src.size(), false, true);
            // The walk already inserted p, so the next insert_until must start after it.
            s.mark = p + 1;
            all.insert(all.end(), s.candidates.begin(), s.candidates.end());
        }
        return all;
    };
    auto fresh = UltraState::create();
    const auto first = run(*fresh, a);
    EXPECT_FALSE(first.empty());
    auto reused = UltraState::create();
    run(*reused, other);
    // After a larger input with a bigger window, clear must rebuild tables that are identical to a
    // fresh state's, or the candidates or tables here would differ.
    EXPECT_EQ(run(*reused, a), first);
    EXPECT_EQ(reused->hash, fresh->hash);
    EXPECT_EQ(reused->head, fresh->head);
    EXPECT_EQ(reused->tree, fresh->tree);
}

}  // namespace
}  // namespace zarn::v7_ultra
