#include "ldm.h"

#include <gtest/gtest.h>

#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "support.h"

namespace zarn {
namespace {

using ldm::Anchor;
using ldm::Far;
using ldm::Matches;
using test::Buf;
using test::random_bytes;

constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * 1024;

// A four-byte value that makes its position a long-match candidate.
uint32_t candidate_word() {
    for (uint32_t w = 0x01020304;; ++w) {
        uint8_t b[4];
        store_u32le(b, w);
        if (ldm::anchor_value(b) < 0x10000000 && !ldm::is_run4(b)) return w;
    }
}

// Checks everything a consumer of the list relies on, byte by byte.
void expect_valid(const Buf& buf, const Matches& m) {
    uint64_t end = 0;
    for (const Far& f : m.list) {
        ASSERT_GE(f.pos, end);
        ASSERT_GE(f.len, 32u);
        ASSERT_GE(f.dist, 32u);
        ASSERT_LE(f.dist, f.pos);
        ASSERT_LT(f.dist, 1u << 27);
        ASSERT_LE(uint64_t{f.pos} + f.len, buf.size());
        ASSERT_EQ(0, std::memcmp(buf.data() + f.pos, buf.data() + f.pos - f.dist, f.len));
        end = uint64_t{f.pos} + f.len;
    }
}

TEST(Ldm, FingerprintValues) {
    Buf b(40);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(ldm::fingerprint(b.data()), 0xce1fe9bd05b7a8d2ull);
    EXPECT_EQ(ldm::anchor_value(b.data()), 0x3ddbb100u);
    Buf zeros(32, 0);
    EXPECT_EQ(ldm::fingerprint(zeros.data()), 0u);
}

// The fingerprints are stored by the object store: these values must never
// change.
TEST(Ldm, SparseAnchorsGolden) {
    Buf buf = random_bytes(64 * KiB, 7);
    std::vector<Anchor> out;
    ldm::sparse_anchors(buf.data(), buf.size(), 1000, out);
    ASSERT_EQ(out.size(), 63u);
    EXPECT_EQ(out[0], (Anchor{0x873f4931b4ed8df4ull, 1950}));
    EXPECT_EQ(out[1], (Anchor{0x99789c51297c10ull, 2749}));
    EXPECT_EQ(out[2], (Anchor{0x426c9896f1af8f6bull, 3895}));
    EXPECT_EQ(out.back(), (Anchor{0xc0eda0755f35711bull, 66068}));
    uint64_t x = 0, sum = 0;
    for (const Anchor& a : out) {
        x ^= a.fingerprint;
        sum += a.pos;
    }
    EXPECT_EQ(x, 0xfc54016cbb43ce82ull);
    EXPECT_EQ(sum, 2215776u);
}

TEST(Ldm, SparseAnchorsShiftWithBaseAndAppend) {
    Buf buf = test::corpus("/usr/include", 256 * KiB);
    if (buf.size() < 64 * KiB) buf = random_bytes(256 * KiB, 3);
    std::vector<Anchor> at0, at_far;
    ldm::sparse_anchors(buf.data(), buf.size(), 0, at0);
    ASSERT_FALSE(at0.empty());
    const uint64_t shift = uint64_t{5} << 40;
    ldm::sparse_anchors(buf.data(), buf.size(), shift, at_far);
    ASSERT_EQ(at0.size(), at_far.size());
    for (size_t i = 0; i < at0.size(); ++i) {
        EXPECT_EQ(at0[i].fingerprint, at_far[i].fingerprint);
        EXPECT_EQ(at0[i].pos + shift, at_far[i].pos);
        EXPECT_EQ(at0[i].fingerprint, ldm::fingerprint(buf.data() + at0[i].pos));
        if (i) {
            EXPECT_LT(at0[i - 1].pos, at0[i].pos);
        }
        EXPECT_LT(at0[i].pos + 32, buf.size());
    }

    // Appending keeps what was there: both calls in call order.
    std::vector<Anchor> both = at0;
    ldm::sparse_anchors(buf.data(), buf.size(), shift, both);
    ASSERT_EQ(both.size(), 2 * at0.size());
    EXPECT_TRUE(std::equal(at0.begin(), at0.end(), both.begin()));
    EXPECT_TRUE(std::equal(at_far.begin(), at_far.end(), both.begin() + at0.size()));
}

TEST(Ldm, SparseAnchorsSkipTheLast32Positions) {
    // An anchor word placed at every position: only p < len - 32 qualifies.
    uint32_t w = 0;
    for (uint32_t v = 0x01020304;; ++v) {
        uint8_t b[4];
        store_u32le(b, v);
        if (ldm::anchor_value(b) < 0x400000 && !ldm::is_run4(b)) {
            w = v;
            break;
        }
    }
    for (size_t len : {0, 4, 32, 33, 36, 40, 100}) {
        Buf buf(len, 0);
        std::vector<Anchor> out;
        for (size_t at = 0; at + 4 <= len; at += 4) {
            Buf probe = buf;
            store_u32le(probe.data() + at, w);
            out.clear();
            ldm::sparse_anchors(probe.data(), probe.size(), 0, out);
            // Zeros around the word never qualify, so the word alone decides.
            bool want = at + 32 < len;
            ASSERT_EQ(out.size(), want ? 1u : 0u) << "len " << len << " at " << at;
            if (want) {
                EXPECT_EQ(out[0].pos, at);
            }
        }
    }
}

// The vector selection must pick exactly the positions the portable one does,
// runs included (they are dropped after the vector test).
TEST(Ldm, SelectPathsAgree) {
    Buf rnd = random_bytes(64 * KiB, 5);
    Buf text = test::corpus("/usr/include", 64 * KiB);
    Buf runs(64 * KiB);
    for (size_t i = 0; i < runs.size(); ++i) runs[i] = static_cast<uint8_t>((i / 5) * 37 % 7);
    size_t hits = 0;
    for (const Buf* b : {&rnd, &text, &runs}) {
        for (size_t p = 0; p + 19 <= b->size(); ++p) {
            for (unsigned shift : {22u, 28u, 31u}) {
                uint32_t want = ldm::select16_portable(b->data() + p, shift);
                ASSERT_EQ(ldm::select16(b->data() + p, shift), want) << p << " " << shift;
                hits += want != 0;
            }
        }
    }
    EXPECT_GT(hits, 1000u);
}

TEST(Ldm, RunsGiveNothing) {
    for (int v : {0, 0x41, 0xFF}) {
        Buf buf(300 * KiB, static_cast<uint8_t>(v));
        std::vector<Anchor> out;
        ldm::sparse_anchors(buf.data(), buf.size(), 0, out);
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(Matches::find(buf.data(), buf.size(), false).empty());
        EXPECT_TRUE(Matches::find(buf.data(), buf.size(), true).empty());
    }
}

// A 32-byte repeat at distance 32 whose second copy starts at position 64:
// found once the buffer is 97 bytes long, but not at 96, where the scan stops
// after position 63; under 96 bytes nothing is scanned at all.
TEST(Ldm, ShortInputs) {
    Buf x = random_bytes(32, 11);
    store_u32le(x.data(), candidate_word());
    Buf head = random_bytes(32, 12);
    head[31] = static_cast<uint8_t>(x[31] ^ 1);  // no backward extension
    Buf buf = test::concat({head, x, x, Buf{static_cast<uint8_t>(x[0] ^ 1)}});
    ASSERT_EQ(buf.size(), 97u);

    Matches m = Matches::find(buf.data(), 97, false);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m.list[0], (Far{64, 32, 32}));

    for (size_t len : {0, 1, 32, 64, 95, 96}) EXPECT_TRUE(Matches::find(buf.data(), len, false).empty()) << len;
    Buf rep = test::concat({x, x, x});
    EXPECT_TRUE(Matches::find(rep.data(), 95, false).empty());
}

// X (64 KiB), 192 KiB of other bytes, X again, 64 KiB more: one match that
// covers the second copy exactly.
TEST(Ldm, OneFarCopyGolden) {
    Buf x = random_bytes(64 * KiB, 21);
    Buf mid = random_bytes(192 * KiB, 22);
    Buf tail = random_bytes(64 * KiB, 23);
    tail[0] = static_cast<uint8_t>(mid[0] ^ 0x5A);  // the copy ends with X
    Buf buf = test::concat({x, mid, x, tail});
    for (int run = 0; run < 2; ++run) {
        Matches m = Matches::find(buf.data(), buf.size(), false);
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m.list[0], (Far{256 * KiB, 64 * KiB, 256 * KiB}));
    }
}

// A delta's scan: history [0, from) is a source only, and a copy broken by
// a small delete resumes on its own diagonal although a later duplicate of
// the text is what the table saw last.
TEST(Ldm, FindFromFollowsTheCopy) {
    const Buf p = random_bytes(32 * KiB, 31), q = random_bytes(32 * KiB, 32), other = random_bytes(16 * KiB, 33);
    const Buf q_cut(q.begin() + 7, q.end());
    const Buf history = test::concat({p, q, other, q_cut, other});
    const Buf buf = test::concat({history, p, q_cut});
    const uint32_t from = static_cast<uint32_t>(history.size());
    const Matches m = Matches::find_from(buf.data(), buf.size(), from);
    expect_valid(buf, m);
    ASSERT_EQ(m.size(), 2u);
    constexpr uint32_t piece = 32 * KiB;
    EXPECT_EQ(m.list[0], (Far{from, piece, from}));
    EXPECT_EQ(m.list[1], (Far{from + piece, piece - 7, from - 7}));

    // The same buffer scanned whole finds the history's own repeats and no
    // match that starts inside the history when scanned from `from`.
    const Matches whole = Matches::find(buf.data(), buf.size(), false);
    expect_valid(buf, whole);
    EXPECT_LT(whole.list.front().pos, from);
    for (const Far& f : m.list) EXPECT_GE(f.pos, from);

    // Nothing to scan past the last 32 bytes, and sources never before 0.
    EXPECT_TRUE(Matches::find_from(buf.data(), buf.size(), buf.size() - 32).empty());
    const Matches self = Matches::find_from(buf.data(), buf.size(), 0);
    expect_valid(buf, self);
}

// Only repeat: the first MiB copied to 5 MiB of a 7 MiB buffer. With the early
// stop the scan gives up at 3.5 MiB having covered nothing.
TEST(Ldm, EarlyStop) {
    Buf buf = random_bytes(7 * MiB, 31);
    std::memcpy(buf.data() + 5 * MiB, buf.data(), MiB);
    buf[6 * MiB] = static_cast<uint8_t>(buf[MiB] ^ 1);

    EXPECT_TRUE(Matches::find(buf.data(), buf.size(), true).empty());
    Matches m = Matches::find(buf.data(), buf.size(), false);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m.list[0], (Far{5 * MiB, MiB, 5 * MiB}));
}

// Real data: every reported match holds, and the result is a function of the
// input alone.
TEST(Ldm, RealDataValidAndDeterministic) {
    struct Src {
        const char* dir;
        size_t limit;
    } srcs[] = {{"/usr/include", 6 * MiB}, {"/usr/bin", 6 * MiB}};
    for (const Src& s : srcs) {
        Buf buf = test::corpus(s.dir, s.limit);
        if (buf.size() < MiB) continue;
        // A second copy far back, so long-range matches must show up.
        Buf twice = test::concat({buf, Buf(buf.begin(), buf.begin() + MiB)});
        for (bool early : {false, true}) {
            Matches a = Matches::find(twice.data(), twice.size(), early);
            Matches b = Matches::find(twice.data(), twice.size(), early);
            EXPECT_EQ(a.list, b.list) << s.dir;
            expect_valid(twice, a);
            if (!early) {
                uint64_t tail_covered = 0;
                for (const Far& f : a.list)
                    if (f.pos >= buf.size()) tail_covered += f.len;
                EXPECT_GT(tail_covered, MiB / 2) << s.dir;
            }
        }
    }
}

TEST(Ldm, LengthLimit) {
    EXPECT_TRUE(ldm::find_allowed(0));
    EXPECT_TRUE(ldm::find_allowed((uint64_t{1} << 32) - 1));
    EXPECT_FALSE(ldm::find_allowed(uint64_t{1} << 32));
    EXPECT_FALSE(ldm::find_allowed(uint64_t{1} << 40));
}

#if defined(__linux__) && UINTPTR_MAX > 0xFFFFFFFFu
// A 4 GiB buffer would wrap the 32-bit positions of a match: it gets none.
// The mapping is never written, so it costs address space only.
TEST(Ldm, FourGiBGetsNoMatches) {
    const size_t len = size_t{1} << 32;
    void* p = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) GTEST_SKIP() << "cannot map 4 GiB of address space";
    Matches m = Matches::find(static_cast<const uint8_t*>(p), len, false);
    munmap(p, len);
    EXPECT_TRUE(m.empty());
}
#endif

}  // namespace
}  // namespace zarn
