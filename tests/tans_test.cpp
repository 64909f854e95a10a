/*
 * Tests a table-driven ANS coder whose tables have L states, 1024 in every example. The cases run
 * from normalizing histograms into counts, through building decode and encode tables and writing
 * and reading count tables, to encoding and decoding symbol streams in three layouts. Helpers draw
 * symbols from weights, encode them, place the section as a decoder would find it (v9 layouts gain
 * trailing padding), split it into streams and decode into 8-byte rows. A bit-at-a-time Reference
 * decoder, built from the spread, state and bit-count rules, checks the table decoder entry by
 * entry and stream by stream. The stream suite runs once with the native kernel and once with the
 * portable one.
 */
#include "tans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "support.h"

namespace zarn::tans {
namespace {

using bits::Layout;

// ---------------------------------------------------------------- helpers

// Symbols drawn from a distribution given by weights.
std::vector<uint8_t> draw(const std::vector<double>& weights, size_t m, uint64_t seed) {
    // The same seed always gives the same symbols; a zero weight is never drawn, and each index is
    // stored as a byte.
    std::mt19937_64 rng(seed);
    std::discrete_distribution<int> d(weights.begin(), weights.end());
    std::vector<uint8_t> out(m);
    for (auto& s : out) s = static_cast<uint8_t>(d(rng));
    return out;
}

std::vector<uint16_t> counts_of(const std::vector<uint8_t>& syms, size_t n) {
    std::vector<uint32_t> h(n, 0);
    for (uint8_t s : syms) ++h[s];
    // Normalizing the drawn symbols' own histogram gives every drawn symbol a nonzero count, which
    // encoding needs.
    return normalize(h, n);
}

// A section as the decoder finds it inside a payload: version 8 sections
// carry their padding, version 9 sections are followed by the payload's.
struct Placed {
    // The section, followed for v9 by bits::PAD zero bytes that the decoder may read.
    Bytes buf;
    // The section's own length, without that padding.
    size_t size;
    bool v9;
};

Placed place(const Bytes& section, Layout layout) {
    Placed p{section, section.size(), layout != bits::LAYOUT_V8};
    if (p.v9) p.buf.resize(p.buf.size() + bits::PAD, 0);
    return p;
}

std::optional<bits::Streams> split(const Placed& p, bool one) {
    // The compact split sees both the readable size and the section size; the v8 split sees only
    // the section.
    if (p.v9) return bits::Stream::split_compact(p.buf.data(), p.buf.size(), p.size, one);
    return bits::Stream::split(p.buf.data(), p.size);
}

// Decodes m symbols from a section into 8-byte rows (a dense symbol array).
struct Decoded {
    std::vector<uint8_t> symbols;
    bool overrun;
};
Decoded decode_rows(const Bytes& section, const std::vector<uint16_t>& counts, Layout layout, size_t m) {
    DecodeTable t;
    EXPECT_TRUE(DecodeTable::rebuild(t, counts, counts.size()));
    const bool one = layout == bits::LAYOUT_V9_SINGLE;
    Placed p = place(section, layout);
    auto st = split(p, one);
    EXPECT_TRUE(st.has_value());
    // One spare row beyond m, marked 0xEE; only the first m bytes are kept.
    std::vector<uint8_t> out(m + 8, 0xEE);
    Decoded d;
    // A row stride of 8 packs the rows back to back, so the output holds the symbols in input
    // order.
    d.overrun = decode8_rows_with(t, *st, m, 8, one, out.data(), out.size());
    out.resize(m);
    d.symbols = out;
    return d;
}

Bytes encode(const std::vector<uint8_t>& syms, const std::vector<uint16_t>& counts, Layout layout) {
    auto et = EncodeTable::build(counts, counts.size());
    EXPECT_TRUE(et.has_value());
    // Scratch space the encoder uses.
    std::vector<uint32_t> work;
    Bytes out;
    encode8_into(syms.data(), syms.size(), *et, work, layout, out);
    return out;
}

// The decoder written straight from the definitions, one bit at a time: the
// spread, the entries (v from c to 2c - 1 over a symbol's positions), the
// 10-bit initial state and the nb bits after each symbol.
struct Reference {
    // Symbol decoded at each state.
    uint8_t sym[L];
    // Bits read after leaving that state.
    uint32_t nb[L];
    // Start of the next state's range; the bits read are added to it.
    uint32_t base[L];

    explicit Reference(const std::vector<uint16_t>& c) {
        uint32_t j = 0;
        for (size_t s = 0; s < c.size(); ++s)
            for (uint32_t r = 0; r < c[s]; ++r, ++j) sym[(j * 643) % 1024] = static_cast<uint8_t>(s);
        std::vector<uint32_t> v(c.begin(), c.end());
        for (uint32_t p = 0; p < L; ++p) {
            // v starts at the symbol's count and rises once per position of that symbol, in table
            // order.
            uint32_t val = v[sym[p]]++;
            uint32_t lg = 0;
            while ((2u << lg) <= val) ++lg;
            nb[p] = 10 - lg;
            base[p] = (val << nb[p]) - 1024;
        }
    }

    static uint32_t bits_at(const uint8_t* d, size_t len, size_t& pos, uint32_t n) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < n; ++i, ++pos) {
            // Bits are read lowest first within each byte; past len they read as zero while pos
            // keeps counting.
            uint32_t b = pos / 8 < len ? (d[pos / 8] >> (pos % 8)) & 1 : 0;
            v |= b << i;
        }
        return v;
    }

    // Decodes `count` symbols from one stream; false when it ran past `len`.
    bool stream(const uint8_t* d, size_t len, size_t count, std::vector<uint8_t>& out) const {
        size_t pos = 0;
        uint32_t x = bits_at(d, len, pos, 10);
        for (size_t i = 0; i < count; ++i) {
            out.push_back(sym[x]);
            x = base[x] + bits_at(d, len, pos, nb[x]);
        }
        // An overrun means more bits were read than the stream holds.
        return pos <= 8 * len;
    }
};

// Distributions shaped like the code sections of real blocks.
struct Dist {
    const char* name;
    size_t n;
    std::vector<double> w;
};

std::vector<Dist> distributions() {
    std::vector<Dist> d;
    // Weights 1, r, r squared and so on.
    auto geometric = [](size_t n, double r) {
        std::vector<double> w(n);
        double v = 1;
        for (auto& x : w) x = v, v *= r;
        return w;
    };
    d.push_back({"ll_like", 38, geometric(38, 0.7)});
    d.push_back({"ml_like", 54, geometric(54, 0.85)});
    d.push_back({"of_like", 30, std::vector<double>(30, 1.0)});
    // Only symbol 5 has weight.
    d.push_back({"one_symbol", 38, std::vector<double>(38, 0.0)});
    d.back().w[5] = 1;
    d.push_back({"all_64", 64, std::vector<double>(64, 1.0)});
    std::vector<double> skew(64, 1e-4);
    skew[0] = 1;
    // Symbol 0 dominates the other 63.
    d.push_back({"skewed_64", 64, skew});
    d.push_back({"two_symbols", 2, {1.0, 3.0}});
    return d;
}

// ---------------------------------------------------------------- normalize

TEST(TansNormalize, Examples) {
    struct Case {
        std::vector<uint32_t> hist;
        std::vector<uint16_t> counts;
    } cases[] = {
        {{3, 1, 1}, {616, 204, 204}},                // shares 614/204/204, remainder to the largest
        {{0, 7, 0}, {0, 1024, 0}},                   // one symbol takes the table
        {{0, 0, 0}, {1024, 0, 0}},                   // nothing: all to symbol 0
        {{3, 3, 1}, {440, 438, 146}},                // a tie: the lower symbol takes the rest
        {{1000000, 1, 1}, {1022, 1, 1}},             // tiny shares still get 1, paid by the largest
        {{100000, 1}, {1023, 1}},                    //
        {{1, 5, 5, 1}, {85, 428, 426, 85}},          //
    };
    // For {1, 5, 5, 1}, 1024/12 floors to 85 and 5120/12 to 426. The 1022 so placed leave 2, which
    // go to symbol 1, the lower of the tied largest.
    for (const auto& c : cases) {
        EXPECT_EQ(normalize(c.hist, c.hist.size()), c.counts) << ::testing::PrintToString(c.hist);
    }
}

TEST(TansNormalize, ReadsOnlyTheFirstNSymbols) {
    std::vector<uint32_t> hist = {1, 1, 1000};
    // Only the first two entries count, so the 1000 is ignored and two equal shares split the
    // table.
    EXPECT_EQ(normalize(hist, 2), (std::vector<uint16_t>{512, 512}));
}

TEST(TansNormalize, RandomHistogramsSumToTheTable) {
    std::mt19937_64 rng(7);
    for (int it = 0; it < 2000; ++it) {
        size_t n = 1 + rng() % 64;
        std::vector<uint32_t> h(n);
        // Random right shifts spread the values over many magnitudes; about a third are zero.
        for (auto& x : h) x = (rng() % 3 == 0) ? 0 : static_cast<uint32_t>(rng() >> (rng() % 64));
        auto c = normalize(h, n);
        ASSERT_EQ(std::accumulate(c.begin(), c.end(), 0u), L);
        bool any = std::any_of(h.begin(), h.end(), [](uint32_t x) { return x != 0; });
        // When any entry is nonzero, exactly the nonzero entries keep a nonzero count. An all-zero
        // histogram gives everything to symbol 0 and is not checked.
        for (size_t s = 0; s < n && any; ++s) ASSERT_EQ(c[s] != 0, h[s] != 0) << s;
    }
}

TEST(TansNormalizeDeathTest, AlphabetTooLarge) {
    std::vector<uint32_t> h(65, 1);
    // 65 exceeds the alphabet limit; 70 exceeds the 65 entries given.
    EXPECT_DEATH(normalize(h, 65), "n_symbols <= MAX_SYMBOLS");
    EXPECT_DEATH(normalize(h, 70), "hist.len\\(\\) >= n_symbols");
}

// ---------------------------------------------------------------- tables

TEST(TansTables, SpreadStartsAtZeroThenSteps643) {
    DecodeTable t;
    ASSERT_TRUE(DecodeTable::rebuild(t, std::vector<uint16_t>{1, 1, 1022}, 3));
    // Entry fields: nb in bits 0 to 7, symbol in bits 8 to 15, a mask in bits 16 to 31, base from
    // bit 32.
    EXPECT_EQ((t.entry[0] >> 8) & 0xFF, 0u);
    // The second symbol's only copy sits at the spread's second position, 643.
    EXPECT_EQ((t.entry[643] >> 8) & 0xFF, 1u);
    // A count of 1 sheds all 10 bits and its base is 0.
    EXPECT_EQ(t.entry[0], uint64_t{10} | uint64_t{1023} << 16);

    ASSERT_TRUE(DecodeTable::rebuild(t, std::vector<uint16_t>{1024}, 1));
    // With one symbol of count 1024, val is 1024 + p, nb is 0 and base is p, so each state leads
    // to itself.
    for (uint32_t p = 0; p < L; ++p) ASSERT_EQ(t.entry[p], uint64_t{p} << 32) << p;  // nb 0, symbol 0
}

TEST(TansTables, DecodeEntriesFollowTheDefinition) {
    for (const auto& counts : {std::vector<uint16_t>{616, 204, 204}, std::vector<uint16_t>{1, 1000, 0, 23},
                               std::vector<uint16_t>(64, 16)}) {
        DecodeTable t;
        ASSERT_TRUE(DecodeTable::rebuild(t, counts, counts.size()));
        Reference ref(counts);
        for (uint32_t p = 0; p < L; ++p) {
            const uint64_t e = t.entry[p];
            // Every field is compared with the reference, for tables that include a count of 0 and
            // a uniform 64-symbol case.
            ASSERT_EQ(e & 0xFF, ref.nb[p]);
            ASSERT_EQ((e >> 8) & 0xFF, ref.sym[p]);
            ASSERT_EQ((e >> 16) & 0xFFFF, (1u << ref.nb[p]) - 1);
            ASSERT_EQ(e >> 32, ref.base[p]);
            // Every next state stays inside the table.
            ASSERT_LT((e >> 32) + ((e >> 16) & 0xFFFF), L);
        }
    }
}

TEST(TansTables, EncodeTableLayout) {
    const std::vector<uint16_t> counts = {616, 204, 204};
    auto et = EncodeTable::build(counts, 3);
    ASSERT_TRUE(et);
    ASSERT_EQ(et->state.size(), L);
    ASSERT_EQ(et->symbol.size(), 256u);
    Reference ref(counts);
    // Entries cum(s) .. cum(s) + c(s) - 1 list L + the positions of s, rising.
    size_t at = 0;
    // For each symbol in turn, its entries are L plus its positions, in rising order.
    for (uint8_t s = 0; s < 3; ++s) {
        for (uint32_t p = 0; p < L; ++p) {
            if (ref.sym[p] == s) {
                ASSERT_EQ(et->state[at++], L + p);
            }
        }
    }
    // c = 616: k = 1; c = 204: k = 3.
    EXPECT_EQ(et->symbol[0].bits_delta, (1u << 16) - (616u << 1));
    // state_delta is the symbol's cumulative start minus its count: 0 - 616 here, and 820 - 204
    // for symbol 2, since 616 + 204 = 820.
    EXPECT_EQ(et->symbol[0].state_delta, -616);
    EXPECT_EQ(et->symbol[1].bits_delta, (3u << 16) - (204u << 3));
    EXPECT_EQ(et->symbol[2].state_delta, 820 - 204);
    // Entries for symbols past n stay zero.
    EXPECT_EQ(et->symbol[3].bits_delta, 0u);
    // A symbol owning the whole table: the delta wraps.
    auto full = EncodeTable::build(std::vector<uint16_t>{1024}, 1);
    // Here k is 0, so the delta is 0 - 1024 taken modulo 2^32.
    EXPECT_EQ(full->symbol[0].bits_delta, static_cast<uint32_t>(0u - 1024u));
}

TEST(TansTables, Refusals) {
    struct Case {
        std::vector<uint16_t> counts;
        size_t n;
    } cases[] = {
        {{1023}, 1},                  // sums to 1023
        {{512, 511}, 2},              //
        {{1024, 1}, 2},               // sums to 1025
        {{}, 0},                      // no symbols
        {std::vector<uint16_t>(65, 0), 65},
        {{1024}, 2},                  // fewer counts than symbols
    };
    // Each malformed table is refused by both builders.
    for (const auto& c : cases) {
        DecodeTable t;
        EXPECT_FALSE(DecodeTable::rebuild(t, c.counts, c.n)) << c.n;
        EXPECT_FALSE(EncodeTable::build(c.counts, c.n).has_value()) << c.n;
    }
}

// ---------------------------------------------------------------- count tables

TEST(TansCounts, WriteExamples) {
    Bytes out;
    write_counts(std::vector<uint16_t>{1024, 0, 0}, 3, out);
    // The first byte is the symbol count, followed by the packed widths and values.
    EXPECT_EQ(out, (Bytes{3, 0x0B, 0x00, 0x00}));
    // widths 1 and 2: count 1 is width 1; count 3 is width 2 and one value bit.
    out.clear();
    write_counts(std::vector<uint16_t>{1, 3}, 2, out);
    EXPECT_EQ(out, (Bytes{2, 0x21, 0x01}));
}

TEST(TansCounts, ReadExamples) {
    std::array<uint16_t, MAX_SYMBOLS> c{};
    // True selects the v8 format. The result is the number of bytes used, so the trailing 0xAA is
    // left unread.
    auto r = v7_decode::tans_counts(Bytes{3, 0x0B, 0x00, 0x00, 0xAA}.data(), 5, true, 38, c);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 4u);
    EXPECT_EQ(c[0], 1024);
    EXPECT_EQ(c[1], 0);
    EXPECT_EQ(c[2], 0);

    // Version 7: n, then n u16 counts.
    c = {};
    // Counts are little-endian: 0x00, 0x02 is 512.
    Bytes v7 = {2, 0x00, 0x02, 0x00, 0x02, 0x77};
    r = v7_decode::tans_counts(v7.data(), v7.size(), false, 32, c);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 5u);
    EXPECT_EQ(c[0], 512);
    EXPECT_EQ(c[1], 512);
}

TEST(TansCounts, RoundTripRandom) {
    std::mt19937_64 rng(11);
    for (int it = 0; it < 500; ++it) {
        const size_t alphabet = std::vector<size_t>{38, 54, 30, 26, 64}[it % 5];
        std::vector<uint32_t> h(alphabet);
        for (auto& x : h) x = rng() % 4 ? 0 : static_cast<uint32_t>(rng() % 5000);
        auto counts = normalize(h, alphabet);
        Bytes t;
        write_counts(counts, alphabet, t);
        // The reader must stop at its own end, consuming every byte but this one.
        t.push_back(0xFF);  // the streams that follow
        std::array<uint16_t, MAX_SYMBOLS> back{};
        auto r = v7_decode::tans_counts(t.data(), t.size(), true, alphabet, back);
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(*r, t.size() - 1);
        ASSERT_TRUE(std::equal(counts.begin(), counts.end(), back.begin()));
    }
}

TEST(TansCounts, Errors) {
    struct Case {
        Bytes b;
        bool v8;
        size_t alphabet;
        const char* error;
    } cases[] = {
        {{}, true, 38, "v7: table truncated"},
        {{}, false, 32, "v7: table truncated"},
        {{0, 0x0B}, true, 38, "v7: table symbol count"},
        {{39, 0x0B}, true, 38, "v7: table symbol count"},
        {{33, 0, 4}, false, 32, "v7: table symbol count"},
        {{2, 0, 4, 0}, false, 32, "v7: table truncated"},  // needs 5 bytes
        {{1}, true, 38, "v8: table truncated"},
        {{1, 0x0C, 0}, true, 38, "v8: table count width"},  // width 12
        {{1, 0x0F, 0}, true, 38, "v8: table count width"},
        {{1, 0x0B}, true, 38, "v8: table truncated"},       // ends inside the value bits
        {{3, 0x11}, true, 38, "v8: table truncated"},       // the third width does not fit
    };
    for (const auto& c : cases) {
        std::array<uint16_t, MAX_SYMBOLS> counts{};
        auto r = v7_decode::tans_counts(c.b.data(), c.b.size(), c.v8, c.alphabet, counts);
        ASSERT_FALSE(r.ok()) << c.error;
        // Each case must fail with exactly this message.
        EXPECT_EQ(r.error(), CodecError::corrupted(c.error)) << c.error;
    }
    // Two widths of 1 fill the second byte exactly: fine.
    std::array<uint16_t, MAX_SYMBOLS> counts{};
    EXPECT_TRUE(v7_decode::tans_counts(Bytes{2, 0x11}.data(), 2, true, 38, counts).ok());
}

// ---------------------------------------------------------------- streams

// The stream tests run with the processor's kernel and with the portable one.
class TansStreams : public ::testing::TestWithParam<bool> {
protected:
    // force_portable is a global switch; TearDown restores it so later tests use the native
    // kernel.
    void SetUp() override { force_portable = GetParam(); }
    void TearDown() override { force_portable = false; }
};
INSTANTIATE_TEST_SUITE_P(Kernels, TansStreams, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "portable" : "native"; });

TEST_P(TansStreams, OneSymbolStreamIsItsInitialState) {
    std::vector<uint16_t> counts(38, 0);
    counts[5] = 1024;
    for (size_t m : {size_t{1}, size_t{1000}}) {
        std::vector<uint8_t> syms(m, 5);
        // With count 1024 every state reads 0 bits, so the section is just the initial state in
        // two bytes, whatever m is.
        EXPECT_EQ(encode(syms, counts, bits::LAYOUT_V9_SINGLE), (Bytes{0, 0})) << m;
        auto d = decode_rows(Bytes{0, 0}, counts, bits::LAYOUT_V9_SINGLE, m);
        EXPECT_FALSE(d.overrun);
        EXPECT_EQ(d.symbols, syms);
    }
}

TEST_P(TansStreams, EmptySingleStream) {
    DecodeTable t;
    ASSERT_TRUE(DecodeTable::rebuild(t, std::vector<uint16_t>{1024}, 1));
    const Bytes buf(16, 0);
    uint8_t out[8];
    for (size_t len : {0, 1, 2}) {
        auto st = bits::Stream::split_compact(buf.data(), len + 8, len, true);
        ASSERT_TRUE(st);
        // No symbols are read, yet the 10-bit initial state needs two bytes: lengths 0 and 1
        // overrun, length 2 does not.
        EXPECT_EQ(decode8_rows_with(t, *st, 0, 8, true, out, 0), len < 2) << len;
    }
}

TEST_P(TansStreams, FewSymbolsInEightStreams) {
    // Streams without symbols still carry their 10-bit state: 2 bytes each.
    const std::vector<uint16_t> counts = {512, 512};
    const std::vector<uint8_t> syms = {1, 0, 1};
    Bytes s = encode(syms, counts, bits::LAYOUT_V8);
    // Seven 3-byte little-endian stream lengths, then eight 2-byte streams, then the 8 bytes of
    // padding a v8 section carries.
    ASSERT_EQ(s.size(), 21 + 8 * 2 + 8u);
    for (size_t k = 0; k < 7; ++k) EXPECT_EQ(s[3 * k] | s[3 * k + 1] << 8 | s[3 * k + 2] << 16, 2) << k;
    auto d = decode_rows(s, counts, bits::LAYOUT_V8, 3);
    EXPECT_FALSE(d.overrun);
    EXPECT_EQ(d.symbols, syms);
}

// Every layout, around the one-stream boundary and the fast paths' edges,
// against both the table decoder and the bit-by-bit reference.
TEST_P(TansStreams, RoundTripAllLayouts) {
    const size_t sizes[] = {0, 1, 3, 7, 8, 9, 31, 32, 33, 40, 1023, 1024, 1025, 4099, 87382};
    uint64_t seed = 1;
    for (const auto& dist : distributions()) {
        for (size_t m : sizes) {
            auto syms = draw(dist.w, m, seed++);
            std::vector<uint16_t> counts = counts_of(syms, dist.n);
            for (Layout layout : {bits::LAYOUT_V8, bits::LAYOUT_V9, bits::LAYOUT_V9_SINGLE}) {
                // Sizes above 5000 are not tried in the single-stream layout.
                if (layout == bits::LAYOUT_V9_SINGLE && m > 5000) continue;
                SCOPED_TRACE(::testing::Message() << dist.name << " m=" << m << " layout=" << int(layout));
                Bytes s = encode(syms, counts, layout);
                auto d = decode_rows(s, counts, layout, m);
                ASSERT_FALSE(d.overrun);
                ASSERT_EQ(d.symbols, syms);

                // The reference decoder reads the same streams.
                const bool one = layout == bits::LAYOUT_V9_SINGLE;
                Placed p = place(s, layout);
                auto st = split(p, one);
                ASSERT_TRUE(st);
                Reference ref(counts);
                std::vector<std::vector<uint8_t>> per(8);
                for (size_t k = 0; k < (one ? 1u : 8u); ++k) {
                    // Stream k holds symbols k, k + 8 and so on: for m = 9, stream 0 gets 2
                    // symbols and each other stream 1.
                    size_t cnt = one ? m : (m + 7 - k) / 8;
                    ASSERT_TRUE(ref.stream((*st)[k].data, (*st)[k].len, cnt, per[k]));
                }
                for (size_t i = 0; i < m; ++i) {
                    // Symbol i sits in stream i % 8 at index i / 8.
                    ASSERT_EQ(one ? per[0][i] : per[i % 8][i / 8], syms[i]) << i;
                }
            }
        }
    }
}

// Symbols taken from real files: executables' bytes folded to 64 symbols,
// text folded to 38 (skewed and lumpy, unlike any synthetic shape).
TEST_P(TansStreams, RealDataRoundTrip) {
    struct Source {
        const char* dir;
        size_t alphabet;
    } sources[] = {{"/usr/bin", 64}, {"/usr/share/man", 38}, {"/usr/include", 54}};
    for (const auto& src : sources) {
        const auto data = test::corpus(src.dir, 200000);
        // A missing directory skips that source.
        if (data.empty()) continue;
        for (size_t m : {size_t{1000}, size_t{87382}}) {
            std::vector<uint8_t> syms(std::min(m, data.size()));
            // Bytes are folded modulo the alphabet; no more symbols than the corpus holds are
            // taken.
            for (size_t i = 0; i < syms.size(); ++i) syms[i] = static_cast<uint8_t>(data[i] % src.alphabet);
            const auto counts = counts_of(syms, src.alphabet);
            for (Layout layout : {bits::LAYOUT_V8, bits::LAYOUT_V9, bits::LAYOUT_V9_SINGLE}) {
                auto d = decode_rows(encode(syms, counts, layout), counts, layout, syms.size());
                ASSERT_FALSE(d.overrun) << src.dir;
                ASSERT_EQ(d.symbols, syms) << src.dir << " layout " << int(layout);
            }
        }
    }
}

TEST_P(TansStreams, ShortenedStreamIsAnOverrun) {
    const auto syms = draw(std::vector<double>{5, 3, 1, 1}, 3000, 99);
    const auto counts = counts_of(syms, 4);
    DecodeTable t;
    ASSERT_TRUE(DecodeTable::rebuild(t, counts, 4));
    std::vector<uint8_t> out(3000 + 8);
    for (Layout layout : {bits::LAYOUT_V9, bits::LAYOUT_V9_SINGLE}) {
        const bool one = layout == bits::LAYOUT_V9_SINGLE;
        Placed p = place(encode(syms, counts, layout), layout);
        auto st = split(p, one);
        ASSERT_TRUE(st);
        for (size_t k = 0; k < (one ? 1u : 8u); ++k) {
            bits::Streams cut = *st;
            // Cutting one byte from any single stream must report an overrun.
            cut[k].len -= 1;
            EXPECT_TRUE(decode8_rows_with(t, cut, 3000, 8, one, out.data(), out.size())) << k;
            // Spare bytes after the last bit are fine.
            bits::Streams more = *st;
            // A byte is added only while the new length still leaves 8 readable bytes after it.
            if (more[k].len + 8 < more[k].avail) {
                more[k].len += 1;
                EXPECT_FALSE(decode8_rows_with(t, more, 3000, 8, one, out.data(), out.size())) << k;
            }
        }
    }
}

// Damaged streams decode to something, report the overrun, and never read
// outside their readable bytes (checked by the sanitizers).
TEST_P(TansStreams, GarbageStreamsStayInBounds) {
    // Two bits a symbol: 400 symbols a stream outrun every length tried.
    const std::vector<uint16_t> counts = {256, 256, 256, 256};
    DecodeTable t;
    ASSERT_TRUE(DecodeTable::rebuild(t, counts, 4));
    for (size_t len : {0, 1, 5, 9, 64}) {
        Bytes buf = test::random_bytes(len + 8, len);
        bits::Streams st;
        // All eight streams read the same random bytes, with 8 readable bytes beyond len.
        for (auto& s : st) s = bits::Stream{buf.data(), buf.size(), len};
        std::vector<uint8_t> out(8 * 400);
        // With every count at 256, each symbol costs 2 bits, so 400 symbols need 10 + 800 bits.
        // That is more than the 512 bits of the longest stream, in both the eight-stream call and
        // the single-stream call.
        bool over = decode8_rows_with(t, st, 8 * 400, 8, false, out.data(), out.size());
        EXPECT_TRUE(over) << len;
        over = decode8_rows_with(t, st, 400, 8, true, out.data(), out.size());
        EXPECT_TRUE(over) << len;
    }
}

TEST_P(TansStreams, RowsLeaveOtherColumnsAlone) {
    const auto syms = draw(std::vector<double>{1, 2, 3}, 2000, 5);
    const auto counts = counts_of(syms, 3);
    DecodeTable t;
    ASSERT_TRUE(DecodeTable::rebuild(t, counts, 3));
    Placed p = place(encode(syms, counts, bits::LAYOUT_V9), bits::LAYOUT_V9);
    auto st = split(p, false);
    // Stride 24 with output starting 8 bytes in: symbols must land in columns 8 to 15 while every
    // other byte keeps 0xEE; 2000 symbols fill 250 rows.
    std::vector<uint8_t> rows(250 * 24, 0xEE);
    ASSERT_FALSE(decode8_rows_with(t, *st, 2000, 24, false, rows.data() + 8, rows.size() - 8));
    for (size_t i = 0; i < rows.size(); ++i) {
        const size_t col = i % 24;
        if (col >= 8 && col < 16) {
            ASSERT_EQ(rows[i], syms[(i / 24) * 8 + col - 8]) << i;
        } else {
            ASSERT_EQ(rows[i], 0xEE) << i;
        }
    }
}

TEST_P(TansStreams, Single3MatchesSeparateDecodes) {
    const auto dists = distributions();
    for (size_t m : {0, 1, 5, 8, 63, 64, 65, 1024}) {
        std::vector<uint8_t> syms[3];
        std::vector<uint16_t> counts[3];
        Placed placed[3];
        DecodeTable tables[3];
        bits::Stream streams[3];
        for (int k = 0; k < 3; ++k) {
            syms[k] = draw(dists[k].w, m, 100 + m + k);
            counts[k] = counts_of(syms[k], dists[k].n);
            placed[k] = place(encode(syms[k], counts[k], bits::LAYOUT_V9_SINGLE), bits::LAYOUT_V9_SINGLE);
            ASSERT_TRUE(DecodeTable::rebuild(tables[k], counts[k], dists[k].n));
            // Three single-stream sections, one for each of the first three distributions, are
            // decoded together.
            streams[k] = (*split(placed[k], true))[0];
        }
        // One spare row beyond what m symbols need.
        std::vector<uint8_t> rows((m + 7) / 8 * 24 + 24, 0xEE);
        ASSERT_FALSE(decode_single3(tables[0], tables[1], tables[2], streams[0], streams[1], streams[2], m, 24,
                                    rows.data(), rows.size()));
        for (size_t i = 0; i < m; ++i) {
            // Stream k's symbol i sits in row i / 8 at column 8k + i % 8.
            for (int k = 0; k < 3; ++k) ASSERT_EQ(rows[(i / 8) * 24 + 8 * k + i % 8], syms[k][i]) << m << " " << i;
        }
        if (m == 0) continue;
        // Cutting one byte from the middle stream must report an overrun.
        streams[1].len -= 1;
        EXPECT_TRUE(decode_single3(tables[0], tables[1], tables[2], streams[0], streams[1], streams[2], m, 24,
                                   rows.data(), rows.size()));
    }
}

TEST(TansStreamsDeathTest, SymbolWithoutCount) {
    auto et = EncodeTable::build(std::vector<uint16_t>{1024, 0}, 2);
    std::vector<uint32_t> work;
    Bytes out;
    const uint8_t syms[] = {0, 1};
    // Symbol 1 has count 0, so encoding it aborts.
    EXPECT_DEATH(encode8_into(syms, 2, *et, work, bits::LAYOUT_V9_SINGLE, out), "without a count");
}

}  // namespace
}  // namespace zarn::tans
