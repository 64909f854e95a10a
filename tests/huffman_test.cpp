/*
 * Tests code-length building, canonical codes and the packed version 8 length table. build_lengths
 * must give complete codes of at most MAX_BITS bits, with a length exactly for each present value.
 * When huffman_lengths::run's depth fits, it must equal that result at optimal cost; otherwise it
 * must equal package_merge::run. Golden lengths pin down the tie rules. kraft, cost and a min-heap
 * reference cost serve as checks.
 */
#include "huffman.h"

#include <gtest/gtest.h>

#include <functional>
#include <queue>
#include <random>
#include <vector>

#include "support.h"

namespace zarn::huffman {
namespace {

Counts counts_at(uint8_t first, std::initializer_list<uint64_t> values) {
    Counts c{};
    unsigned b = first;
    // Sets consecutive counts starting at value first; all other values stay 0.
    for (uint64_t v : values) c[b++] = v;
    return c;
}

std::vector<unsigned> lengths_at(const Lengths& l, uint8_t first, size_t n) {
    return std::vector<unsigned>(l.begin() + first, l.begin() + first + static_cast<ptrdiff_t>(n));
}

// Kraft sum of the present lengths in units of 2^-11.
uint64_t kraft(const Lengths& l) {
    uint64_t s = 0;
    for (uint8_t len : l)
        if (len) s += uint64_t{1} << (MAX_BITS - len);
    return s;
}

uint64_t cost(const Counts& c, const Lengths& l) {
    uint64_t s = 0;
    // The total coded bits: each count times its length.
    for (unsigned b = 0; b < 256; ++b) s += c[b] * l[b];
    return s;
}

// The cost of an optimal unrestricted code, by the textbook heap method.
uint64_t optimal_cost(const Counts& c) {
    std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<>> q;
    for (uint64_t v : c)
        if (v) q.push(v);
    // A lone value gets a 1-bit code, so its cost is its count; all-zero counts skip the loop and
    // give 0.
    if (q.size() == 1) return q.top();
    uint64_t total = 0;
    while (q.size() > 1) {
        uint64_t a = q.top();
        q.pop();
        uint64_t b = q.top();
        q.pop();
        // Every merge adds its weight once for each level it sits below; for counts 1, 1, 2, the
        // merges of 2 and then 4 total 6 = 1*2 + 1*2 + 2*1.
        total += a + b;
        q.push(a + b);
    }
    return total;
}

// Tie rules decide between codes of equal cost, so they are pinned down by
// exact lengths; the Fibonacci counts exercise the package-merge fallback.
TEST(HuffmanLengths, GoldenExamples) {
    struct Case {
        const char* what;
        uint8_t first;
        std::vector<uint64_t> counts;
        std::vector<unsigned> lengths;
    } cases[] = {
        {"newest equal-weight node first", 0x61, {4, 4, 3, 4, 3, 1, 3}, {3, 3, 3, 2, 3, 3, 3}},
        {"node beats leaf of equal weight", 0x61, {1, 2, 2, 2, 1, 3}, {3, 3, 3, 2, 3, 2}},
        {"package-merge at 11 bits",
         0x30,
         {1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987},
         {11, 11, 10, 9, 8, 7, 6, 5, 5, 5, 4, 4, 3, 3, 2, 2}},
        {"two symbols", 0xFE, {7, 1}, {1, 1}},
        {"one symbol", 0x00, {5}, {1}},
        {"one symbol at 255", 0xFF, {1}, {1}},
    };
    for (const auto& c : cases) {
        Counts counts{};
        for (size_t i = 0; i < c.counts.size(); ++i) counts[c.first + i] = c.counts[i];
        Lengths l = build_lengths(counts);
        EXPECT_EQ(lengths_at(l, c.first, c.counts.size()), c.lengths) << c.what;
        // Nothing outside the present values.
        EXPECT_EQ(kraft(l), [&] {
            uint64_t s = 0;
            for (unsigned v : c.lengths) s += uint64_t{1} << (MAX_BITS - v);
            return s;
        }()) << c.what;
    }
    // All-zero counts give all-zero lengths.
    EXPECT_EQ(build_lengths(Counts{}), Lengths{});
}

TEST(HuffmanLengths, UnrestrictedWalkReportsDepth) {
    Counts c = counts_at(0x30, {1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987});
    Lengths l{};
    // run returns the deepest length, 15 here, which is over the 11-bit limit; build_lengths
    // therefore falls back, as in the golden package-merge case.
    EXPECT_EQ(huffman_lengths::run(c, l), 15u);
    EXPECT_EQ(l[0x30], 15);
    EXPECT_EQ(l[0x3F], 1);
}

// Random histograms, flat to very skewed: complete codes within 11 bits;
// optimal whenever the unrestricted optimum fits; deterministic.
TEST(HuffmanLengths, RandomHistograms) {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 3000; ++round) {
        Counts c{};
        // Drawn values can repeat and overwrite each other, so the count of present values is
        // checked again below.
        const unsigned present = 2 + static_cast<unsigned>(rng() % 255);
        const int shape = round % 3;
        for (unsigned k = 0; k < present; ++k) {
            const unsigned b = static_cast<unsigned>(rng() % 256);
            uint64_t v;
            if (shape == 0) v = 1 + rng() % 4;               // many ties
            else if (shape == 1) v = 1 + rng() % 100000;     // general
            else v = uint64_t{1} << (rng() % 40);            // very skewed
            c[b] = v;
        }
        unsigned n = 0;
        for (uint64_t v : c) n += v != 0;
        // Fewer than two present values are skipped.
        if (n < 2) continue;

        const Lengths l = build_lengths(c);
        ASSERT_EQ(kraft(l), uint64_t{1} << MAX_BITS) << round;
        for (unsigned b = 0; b < 256; ++b) {
            ASSERT_EQ(l[b] == 0, c[b] == 0) << round;
            ASSERT_LE(l[b], MAX_BITS);
        }
        Lengths free{};
        const unsigned depth = huffman_lengths::run(c, free);
        if (depth <= MAX_BITS) {
            ASSERT_EQ(l, free);
            // When the unrestricted tree fits, the result must be that tree and must be optimal.
            ASSERT_EQ(cost(c, l), optimal_cost(c)) << round;
        } else {
            ASSERT_EQ(l, package_merge::run(c));
            // Otherwise the length limit can only cost bits, never save them.
            ASSERT_GE(cost(c, l), optimal_cost(c));
        }
        // The same counts must give the same lengths on a second call.
        ASSERT_EQ(build_lengths(c), l);
    }
}

// All 256 values with a geometric spread force the limit with a full alphabet.
TEST(HuffmanLengths, FullAlphabetUnderTheLimit) {
    Counts c{};
    // Counts of 2^(b % 48) repeat 48 weights across all 256 values, so the tree would be deeper
    // than 11 bits.
    for (unsigned b = 0; b < 256; ++b) c[b] = uint64_t{1} << (b % 48);
    const Lengths l = build_lengths(c);
    EXPECT_EQ(kraft(l), 2048u);
    for (uint8_t len : l) EXPECT_TRUE(len >= 1 && len <= 11);
    // Heavier values never get longer codes.
    for (unsigned a = 0; a < 256; ++a) {
        for (unsigned b = 0; b < 256; ++b) {
            if (c[a] > c[b]) {
                ASSERT_LE(l[a], l[b]);
            }
        }
    }
}

TEST(HuffmanCodes, Canonical) {
    Lengths l{};
    l[0x61] = 1;
    l[0x62] = 2;
    l[0x63] = 2;
    CanonicalCodes c = build_codes(l);
    // Unlike Codes in huff8, these codes are not reversed: the first bit is the most significant.
    EXPECT_EQ(c[0x61], 0b0);
    EXPECT_EQ(c[0x62], 0b10);
    EXPECT_EQ(c[0x63], 0b11);

    // The deflate example: lengths 3 3 3 3 3 2 4 4 for A..H.
    Lengths d{};
    const uint8_t dl[] = {3, 3, 3, 3, 3, 2, 4, 4};
    for (unsigned i = 0; i < 8; ++i) d[0x41 + i] = dl[i];
    c = build_codes(d);
    const uint16_t want[] = {0b010, 0b011, 0b100, 0b101, 0b110, 0b00, 0b1110, 0b1111};
    // Shorter lengths come first, and within a length codes go by value: F (length 2) gets 00, A
    // to E get 010 to 110, and G and H get 1110 and 1111.
    for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(c[0x41 + i], want[i]) << i;
}

std::string repeat(const std::string& s, size_t n) {
    std::string r;
    while (n--) r += s;
    return r;
}

TEST(HuffmanPack, TableBytes) {
    struct Case {
        const char* what;
        std::function<void(Lengths&)> fill;
        std::string hex;
    } cases[] = {
        // 16 zero runs of 16: nibbles 0 F repeated.
        {"all absent", [](Lengths&) {}, repeat("F0", 16)},
        {"all present", [](Lengths& l) { l.fill(8); }, repeat("88", 128)},
        // 0x00 len 1, 0x01..0x11 absent (17), 0x12 len 2, 0x13..0xFF absent (237).
        {"run of 17",
         [](Lengths& l) {
             // A 0 nibble starts a run of absent values whose length, less one, is the next
             // nibble; each byte holds its low nibble first.
             l[0x00] = 1;
             l[0x12] = 2;
         },
         // nibbles: 1 | 0 F | 0 0 | 2 | 0 F x14 (224) | 0 C (13)
         "010F20" + repeat("F0", 14) + "C0"},
        {"odd nibble count ends in a low nibble",
         [](Lengths& l) {
             for (unsigned b = 0; b < 255; ++b) l[b] = 9;
         },
         ""},
    };
    for (const auto& c : cases) {
        Lengths l{};
        c.fill(l);
        Bytes out = {0xAA};
        // n is the number of bytes appended; the 0xAA prefix must survive.
        size_t n = pack_lengths_v8(l, out);
        EXPECT_EQ(n + 1, out.size()) << c.what;
        EXPECT_EQ(out[0], 0xAA);
        Bytes table(out.begin() + 1, out.end());
        if (!c.hex.empty()) {
            EXPECT_EQ(table, test::from_hex(c.hex)) << c.what;
        } else {
            // 255 nibbles of 9, then 0 0: 257 nibbles, the last byte 0x00.
            ASSERT_EQ(table.size(), 129u);
            EXPECT_EQ(table[126], 0x99);
            // Its low nibble 9 is value 254, and its high nibble 0 starts the run for value 255;
            // the last byte holds the run count 0 (a run of 1) and a zero fill nibble.
            EXPECT_EQ(table[127], 0x09);
            EXPECT_EQ(table[128], 0x00);
        }
    }
}

}  // namespace
}  // namespace zarn::huffman
