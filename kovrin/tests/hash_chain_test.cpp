// Insertion, renumbering and walks of the hash chains.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "hash_chain.h"

namespace kovrin::hash_chain {
namespace {

using hash_algorithm::Crc32cHash;
using hash_algorithm::LibdeflateHash3;
using hash_algorithm::LibdeflateHash4Fast;
using hash_algorithm::ZlibRotatingHashFixed;
using Rotating = HashChainDefault<ZlibRotatingHashFixed<5, 32767>>;
using Crc = HashChainDefault<Crc32cHash>;

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

uint16_t newest(const HashTable& t) { return *std::max_element(t.head, t.head + 65536); }

// `n` pseudo-random letters of `alphabet`: long chains with many repeats.
std::vector<uint8_t> letters(size_t n, uint32_t seed, const std::string& alphabet) {
    std::vector<uint8_t> text(n);
    for (auto& b : text) {
        seed = seed * 1103515245u + 12345u;
        b = uint8_t(alphabet[(seed >> 16) % alphabet.size()]);
    }
    return text;
}

std::vector<uint32_t> walk(ChainIterator it) {
    std::vector<uint32_t> out;
    for (uint32_t d = it.next(); d != 0; d = it.next()) out.push_back(d);
    return out;
}

TEST(HashChain, FirstByteIsTablePositionEight) {
    const auto b = bytes_of("abcdef");
    Rotating c;
    c.update_hash(b, 0, 1);
    const uint32_t h = c.hash(b.data());
    EXPECT_EQ(c.table().head[h], 8);
    EXPECT_EQ(c.table().next(8), 0u);
    EXPECT_EQ(newest(c.table()), 8);
}

// Only positions with a full hash window enter: the count is cut by the
// hash's lookahead.
TEST(HashChain, InsertionCountCutByLookahead) {
    struct Case {
        size_t bytes_left;
        uint32_t length;
        int inserted3;
        int inserted4;
    };
    const Case cases[] = {{11, 10, 9, 8}, {12, 10, 10, 9}, {2, 1, 0, 0}, {3, 1, 1, 0}, {4, 1, 1, 1}, {100, 0, 0, 0}};
    const std::vector<uint8_t> text = bytes_of("the quick brown fox jumps over the lazy dog; 0123456789");
    for (const Case& k : cases) {
        std::span<const uint8_t> b(text.data(), k.bytes_left);
        // Distinct leading bytes so that every position hashes apart.
        Rotating r;
        Crc c;
        HashChainLibflate4 l;
        r.update_hash(b, 0, k.length);
        c.update_hash(b, 0, k.length);
        l.update_hash(b, 0, k.length);
        EXPECT_EQ(newest(r.table()), k.inserted3 ? 8 + k.inserted3 - 1 : 0) << k.bytes_left << "/" << k.length;
        EXPECT_EQ(newest(c.table()), k.inserted4 ? 8 + k.inserted4 - 1 : 0) << k.bytes_left << "/" << k.length;
        EXPECT_EQ(newest(l.table4()), k.inserted4 ? 8 + k.inserted4 - 1 : 0) << k.bytes_left << "/" << k.length;
        EXPECT_EQ(newest(l.table3()), k.inserted3 ? 8 + k.inserted3 - 1 : 0) << k.bytes_left << "/" << k.length;
    }
}

// Renumbering happens before an insertion whose table position reaches
// 65032, for any length (0 included), and drops positions 32256 and below.
TEST(HashChain, Renumbering) {
    const auto a = bytes_of("aaaa"), b = bytes_of("bbbb"), c = bytes_of("cdef");
    struct Case {
        uint32_t position;
        uint32_t length;
        bool renumbers;
    };
    const Case cases[] = {{65032, 1, true}, {65032, 0, true}, {65031, 1, false}, {65031, 5, false}, {65100, 3, true}};
    for (const Case& k : cases) {
        Rotating r;
        r.set_total_shift(0);
        r.update_hash(a, 32256, 1);
        r.update_hash(b, 32257, 1);
        const auto text = bytes_of("cdefghijkl");
        r.update_hash(text, k.position, k.length);
        const HashTable& t = r.table();
        if (k.renumbers) {
            EXPECT_EQ(r.total_shift(), RESHIFT);
            EXPECT_EQ(t.head[r.hash(a.data())], 0);
            EXPECT_EQ(t.head[r.hash(b.data())], 1);
            if (k.length > 0) {
                EXPECT_EQ(t.head[r.hash(c.data())], k.position - RESHIFT);
            }
        } else {
            EXPECT_EQ(r.total_shift(), 0u);
            EXPECT_EQ(t.head[r.hash(a.data())], 32256);
            EXPECT_EQ(newest(t), k.position + k.length - 1);
        }
    }
    // The table position 65032 itself is recorded as 32776.
    Rotating r;
    r.set_total_shift(0);
    r.update_hash(c, 65032, 1);
    EXPECT_EQ(r.table().head[r.hash(c.data())], 32776);
}

// A long stream renumbers many times; every position within a deflate
// window stays reachable, with the distance it has in the stream.
TEST(HashChain, RenumberingKeepsTheWindow) {
    std::vector<uint8_t> text(200000);
    for (size_t i = 0; i < text.size(); ++i) text[i] = uint8_t("abcab"[i % 5]);
    Rotating r;
    for (uint32_t p = 0; p + 3 < text.size(); ++p) {
        if (p > 40000 && p % 997 == 0) {
            const auto d = walk(r.iterate<0>(text.data() + p, p));
            ASSERT_FALSE(d.empty());
            EXPECT_EQ(d.front(), 5u);
            // The walk reaches back beyond 32768 and never past position 0.
            EXPECT_GE(d.back(), 32768u);
            for (uint32_t x : d) EXPECT_EQ(x % 5, 0u);
        }
        r.update_hash(std::span<const uint8_t>(text).subspan(p), p, 1);
    }
    // Renumbered at stream positions 65024, 97280, 129536, 161792 and 194048.
    EXPECT_EQ(r.total_shift(), 5 * RESHIFT - 8);
}

// The packed links stay those of the chain followed 1 to 4 times through
// insertions of every batch size and through renumberings, for a rolled and
// a computed hash.
template <class Chain>
void expect_links_follow_the_chain() {
    const std::vector<uint8_t> text = letters(150000, 12345, "abcdefgh");
    Chain c;
    uint32_t p = 0;
    for (uint32_t n = 1; p + n <= text.size(); n = n % 300 + 1) {
        c.update_hash(std::span<const uint8_t>(text).subspan(p), p, n);
        p += n;
    }
    const HashTable& t = c.table();
    ASSERT_NE(t.links, nullptr);
    // The last positions lack a whole hash window and were never inserted.
    const uint32_t live = std::min<uint32_t>(p - 1, uint32_t(text.size()) - Chain::N) - c.total_shift();
    for (uint32_t e = 1; e <= live; ++e) {
        uint32_t f = e;
        for (uint32_t k = 0; k < LINK_LANES; ++k) {
            f = t.next(f);
            ASSERT_EQ(uint16_t(t.links[e] >> (16 * k)), f) << e << " lane " << k;
        }
    }
    EXPECT_EQ(c.total_shift(), 3 * RESHIFT - 8);  // three renumberings
}

TEST(HashChain, LinksFollowTheChain) {
    expect_links_follow_the_chain<Rotating>();
    expect_links_follow_the_chain<Crc>();
}

// A chain with packed links and one with the plain chain offer the same
// candidates in the same order at every position, across renumberings.
TEST(HashChain, PackedAndPlainChainsWalkAlike) {
    const std::vector<uint8_t> text = letters(100000, 777, "abcd");
    Rotating deep;
    Rotating plain(ZlibRotatingHashFixed<5, 32767>{}, false);
    ASSERT_EQ(plain.table().links, nullptr);
    for (uint32_t p = 0; p + 3 <= text.size(); ++p) {
        const std::span<const uint8_t> rest = std::span<const uint8_t>(text).subspan(p);
        if (p % 97 == 0) {
            ASSERT_EQ(walk(deep.iterate<0>(rest.data(), p)), walk(plain.iterate<0>(rest.data(), p))) << p;
            ASSERT_EQ(walk(deep.iterate<1>(rest.data(), p)), walk(plain.iterate<1>(rest.data(), p))) << p;
        }
        deep.update_hash(rest, p, 1);
        plain.update_hash(rest, p, 1);
    }
}

// Every hash stays below the number of values it names, so the head
// entries past it are never written and a renumbering may leave them.
TEST(HashChain, HashesStayBelowTheirValues) {
    using namespace hash_algorithm;
    const std::vector<uint8_t> text = letters(1 << 16, 99, std::string("\x00\x01\x7f\x80\xfe\xff" "abcXYZ", 12));
    const std::vector<uint8_t> noise = [] {
        std::vector<uint8_t> v(1 << 16);
        uint32_t seed = 7;
        for (auto& b : v) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
        return v;
    }();
    const auto max_of = [&](auto hash) {
        uint32_t m = 0;
        for (const auto* t : {&text, &noise})
            for (size_t i = 0; i + 4 <= t->size(); ++i) m = std::max(m, hash(t->data() + i));
        return m;
    };
    EXPECT_LT(max_of(ZlibRotatingHashFixed<5, 32767>{}), hash_values(ZlibRotatingHashFixed<5, 32767>{}));
    EXPECT_EQ(hash_values(ZlibRotatingHashFixed<5, 32767>{}), 32768u);
    for (const ZlibRotatingHash h : {ZlibRotatingHash{32767, 5}, ZlibRotatingHash{1023, 3}, ZlibRotatingHash{65535, 6}}) {
        EXPECT_LT(max_of(h), hash_values(h)) << h.mask;
        EXPECT_EQ(hash_values(h), uint32_t(h.mask) + 1);
    }
    EXPECT_LT(max_of(MiniZHash{}), hash_values(MiniZHash{}));
    EXPECT_LT(max_of(LibdeflateHash3{}), hash_values(LibdeflateHash3{}));
    EXPECT_LT(max_of(RandomVectorHash{}), hash_values(RandomVectorHash{}));
    EXPECT_EQ(hash_values(Crc32cHash{}), 65536u);
    // The names are tight: the most frequent reach their last value's half.
    EXPECT_GE(max_of(MiniZHash{}), hash_values(MiniZHash{}) / 2);
    EXPECT_GE(max_of(RandomVectorHash{}), hash_values(RandomVectorHash{}) / 2);
}

// Walks at offset 1 offer the cursor itself (distance 1) when its hash
// equals the next position's; over a run that is always so.
TEST(HashChain, OffsetOneOffersDistanceOneFirst) {
    const auto run = bytes_of("zzzzzzzzzz");
    Rotating r;
    r.update_hash(run, 0, 3);
    EXPECT_EQ(walk(r.iterate<1>(run.data() + 3, 3)), (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(walk(r.iterate<0>(run.data() + 3, 3)), (std::vector<uint32_t>{1, 2, 3}));
    const auto mixed = bytes_of("abcabcx");
    Rotating m;
    m.update_hash(mixed, 0, 3);
    // Cursor at 3 ("abc"), one ahead "bcx": hashes differ, nothing at distance 1.
    EXPECT_TRUE(walk(m.iterate<1>(mixed.data() + 3, 3)).empty());
    EXPECT_EQ(walk(m.iterate<0>(mixed.data() + 3, 3)), (std::vector<uint32_t>{3}));
}

// libdeflate's chain offers the newest 3-byte position first and then the
// 4-byte chain, so a position in both comes twice.
TEST(HashChain, Libflate4VisitsTwice) {
    const auto text = bytes_of("abcdXabcYabcdZabcd");
    HashChainLibflate4 l;
    l.update_hash(text, 0, 14);
    // Cursor at 14 ("abcd"): the 3-byte head is 9 ("abcd" at 9), then the
    // 4-byte chain holds 9 and 0.
    EXPECT_EQ(walk(l.iterate<0>(text.data() + 14, 14)), (std::vector<uint32_t>{5, 5, 14}));
    // Offset 1 looks at the 4-byte table only ("bcd" + end: nothing there).
    HashChainLibflate4 m;
    const auto run = bytes_of("qqqqqqqq");
    m.update_hash(run, 0, 2);
    EXPECT_EQ(walk(m.iterate<1>(run.data() + 2, 2)), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(walk(m.iterate<0>(run.data() + 2, 2)), (std::vector<uint32_t>{1, 1, 2}));
}

TEST(HashChain, Libflate4RenumbersBothTables) {
    const auto a = bytes_of("abcd"), c = bytes_of("cdef");
    HashChainLibflate4 l;
    l.set_total_shift(0);
    l.update_hash(a, 40000, 1);
    l.update_hash(c, 65032, 1);
    EXPECT_EQ(l.total_shift(), RESHIFT);
    EXPECT_EQ(l.table4().head[LibdeflateHash4Fast{}(a.data())], 40000 - RESHIFT);
    EXPECT_EQ(l.table3().head[LibdeflateHash3{}(a.data())], 40000 - RESHIFT);
    EXPECT_EQ(l.table3().head[LibdeflateHash3{}(c.data())], 32776);
}

}  // namespace
}  // namespace kovrin::hash_chain
