// The adaptive binary coder: the arithmetic and model moves that fix its
// stored format, round trips of random decisions, and a decoder fed bytes
// no encoder wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "reflate/coder.h"

namespace zarn::reflate::coder {
namespace {

// Models touched by one coded decision and where each must end up; every
// other model stays fresh.
struct Moved {
    // Position of the model in the 512-entry array that a case starts from.
    size_t index;
    uint16_t prob;
    uint8_t seen;
};

// Each case codes from its start models and checks the finished bytes, but only when a case pins
// them. It then checks every model against the start with only the listed moves applied. Finally
// it decodes the bytes from the same start, and the decoder's probabilities must match the
// encoder's.
TEST(ReflateCoder, EdgeCases) {
    struct Case {
        const char* name;
        std::vector<Bit> start;  // the models before coding
        std::function<void(Encoder&, Bit*)> code;
        std::function<void(Decoder&, Bit*)> decode;  // must read back what `code` coded
        std::vector<Moved> moved;
        Bytes bytes;  // the finished stream, when it is pinned
    };
    const std::vector<Bit> fresh(512);
    std::vector<Bit> sure(512);
    // The expected moves imply a rate of seen + 1, capped at 7. Here 65000 + ((65535 − 65000) >>
    // 5) = 65000 + 16 = 65016, and seen goes from 4 to 5.
    sure[0] = {65000, 4};
    std::vector<Bit> settled(512);
    // At seen 7 the rate is already capped: prob moves by (65535 − 32768) >> 7 and seen stays 7.
    settled[0] = {32768, 7};

    auto one_bit = [](unsigned b) {
        return [b](Encoder& e, Bit* m) { e.bit(m[0], b); };
    };
    auto reads_bit = [](unsigned b) {
        return [b](Decoder& d, Bit* m) { EXPECT_EQ(d.bit(m[0]), b); };
    };
    auto counted = [](uint32_t v) {
        // The Count gets its own copy of the leading models and is copied back, so any model the
        // count moved shows up in `m` for the comparison below.
        return [v](Encoder& e, Bit* m) {
            Count c;
            std::copy(m, m + c.size(), c.begin());
            EXPECT_TRUE(e.count(c, v));
            std::copy(c.begin(), c.end(), m);
        };
    };
    auto reads_count = [](uint32_t v) {
        return [v](Decoder& d, Bit* m) {
            Count c;
            std::copy(m, m + c.size(), c.begin());
            EXPECT_EQ(d.count(c), v);
            std::copy(c.begin(), c.end(), m);
        };
    };
    // A fresh model (32768, seen 0) after one decision at rate 1: a 1 gives 32768 + (32767 >> 1) =
    // 49151, and a 0 gives 32768 − (32768 >> 1) = 16384.
    const uint16_t ONE = 49151, ZERO = 16384;
    const Case cases[] = {
        {"nothing coded finishes as 0xFF", fresh, [](Encoder&, Bit*) {}, [](Decoder&, Bit*) {}, {}, {0xFF}},
        {"fresh model after a 1", fresh, one_bit(1), reads_bit(1), {{0, ONE, 1}}, {0x7F}},
        {"fresh model after a 0", fresh, one_bit(0), reads_bit(0), {{0, ZERO, 1}}, {0xFF}},
        {"sure model after a 1 moves at rate 5", sure, one_bit(1), reads_bit(1), {{0, 65016, 5}}, {}},
        {"settled model stays at rate 7", settled, one_bit(1), reads_bit(1), {{0, 32768 + (32767 >> 7), 7}}, {}},
        {"count 0", fresh, counted(0), reads_count(0), {{0, ZERO, 1}}, {}},
        {"count 1", fresh, counted(1), reads_count(1), {{0, ONE, 1}, {1, ZERO, 1}}, {}},
        {"count 5",
         fresh,
         counted(5),
         reads_count(5),
         {{0, ONE, 1}, {1, ONE, 1}, {2, ONE, 1}, {3, ZERO, 1}, {33, ZERO, 1}, {32, ONE, 1}},
         {}},
        {"largest count uses models 0..31 and 32..61",
         fresh,
         counted(COUNT_LIMIT - 1),
         reads_count(COUNT_LIMIT - 1),
         [&] {
             // 2^31 − 1 has 31 significant bits: 31 ones under models 0..30 and the closing zero
             // under 31. Its 30 lower bits are all ones under models 32..61.
             std::vector<Moved> m;
             for (size_t j = 0; j < 31; ++j) m.push_back({j, ONE, 1});
             m.push_back({31, ZERO, 1});
             for (size_t i = 0; i < 30; ++i) m.push_back({32 + i, ONE, 1});
             return m;
         }(),
         {}},
        {"9-bit tree value 256",
         fresh,
         [](Encoder& e, Bit* m) { e.tree(m, 9, 256); },
         [](Decoder& d, Bit* m) { EXPECT_EQ(d.tree(m, 9), 256u); },
         {{1, ONE, 1}, {3, ZERO, 1}, {6, ZERO, 1}, {12, ZERO, 1}, {24, ZERO, 1}, {48, ZERO, 1}, {96, ZERO, 1},
          {192, ZERO, 1}, {384, ZERO, 1}},
         {}},
        {"3-bit tree shares models 1..7",
         fresh,
         [](Encoder& e, Bit* m) { e.tree(m, 3, 5); },
         [](Decoder& d, Bit* m) { EXPECT_EQ(d.tree(m, 3), 5u); },
         {{1, ONE, 1}, {3, ZERO, 1}, {6, ONE, 1}},
         {}},
    };
    // The expectations trace count 5 as three ones under models 0–2 and a zero under 3. Its lower
    // bits then go under model 32 + bit position: bit 1 (0) under 33, bit 0 (1) under 32. Trees go
    // MSB first from node 1, with node = 2·node + bit, so 256 in 9 bits walks 1, 3, 6, …, 384.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bit> m = c.start;
        Encoder e;
        c.code(e, m.data());
        const Bytes out = e.finish();
        // An empty `bytes` means the stream is not pinned, so only the models and the read-back
        // are checked.
        if (!c.bytes.empty()) {
            EXPECT_EQ(out, c.bytes);
        }
        std::vector<Bit> want = c.start;
        for (const Moved& mv : c.moved) want[mv.index] = {mv.prob, mv.seen};
        for (size_t i = 0; i < m.size(); ++i) {
            EXPECT_EQ(m[i].prob, want[i].prob) << "model " << i;
            EXPECT_EQ(m[i].seen, want[i].seen) << "model " << i;
        }
        // The decoder starts from the same models the encoder started from; otherwise its
        // adaptation would diverge and the probability comparison below would fail.
        std::vector<Bit> dm = c.start;
        Decoder d(out.data(), out.size());
        c.decode(d, dm.data());
        for (size_t i = 0; i < m.size(); ++i) EXPECT_EQ(dm[i].prob, m[i].prob) << "decoder model " << i;
    }

    // Values the decoder could never be given back are refused.
    Count c{};
    Encoder e;
    // COUNT_LIMIT is one past the largest value in the "largest count" case.
    EXPECT_FALSE(e.count(c, COUNT_LIMIT));
    EXPECT_EQ(c[0].seen, 0);
    EXPECT_EQ(e.finish(), Bytes{0xFF});

    // 32 ones: no zero is read, the value starts at 2^31.
    const Bytes zeros(8, 0);
    Decoder d(zeros.data(), zeros.size());
    Count all_ones{};
    // Every model sits at 65535, so the zero bytes keep reading ones.
    for (Bit& b : all_ones) b = {65535, 7};
    // That is the prefix's 32 ones and then 31 ones below 2^31. The decoder can therefore return
    // counts of COUNT_LIMIT or more, which the encoder refuses; ArbitraryBytesDecodeAndCodeBack
    // stops at such a count.
    EXPECT_EQ(d.count(all_ones), 0xFFFFFFFFu);
}

TEST(ReflateCoder, ShortInputReadsAsZeros) {
    for (const Bytes& in : {Bytes{}, Bytes{0x12}, Bytes{0x12, 0x34}, Bytes{0x12, 0x34, 0x56}}) {
        Bytes padded = in;
        padded.resize(16, 0);
        // Each input is compared with itself padded by zeros to 16 bytes. Each decoder adapts its
        // own fresh model, so the two agree bit by bit only if reading past the end yields zero
        // bytes.
        Decoder a(in.data(), in.size()), b(padded.data(), padded.size());
        Bit ma, mb;
        for (int i = 0; i < 200; ++i) ASSERT_EQ(a.bit(ma), b.bit(mb)) << "input of " << in.size() << ", bit " << i;
    }
}

// Decisions as the correction coder makes them: bits under a few models of
// different skew, counts and trees, interleaved.
struct Op {
    // `model` matters only for kind 0 and picks one of four bit models; `value` is the decision to
    // code.
    unsigned kind;  // 0 bit, 1 count, 2 tree of 9, 3 tree of 16
    unsigned model;
    uint32_t value;
};

std::vector<Op> random_ops(uint32_t seed, size_t n, double p_one) {
    std::mt19937 rng(seed);
    std::bernoulli_distribution one(p_one);
    std::geometric_distribution<uint32_t> small(0.05);
    std::vector<Op> ops;
    for (size_t i = 0; i < n; ++i) {
        // Five draws in eight become bits. The rest split evenly among count, 9-bit tree and
        // 16-bit tree, using a second draw of the generator.
        const unsigned kind = rng() % 8 < 5 ? 0 : rng() % 3 + 1;
        switch (kind) {
            case 0: ops.push_back({0, static_cast<unsigned>(rng() % 4), one(rng) ? 1u : 0u}); break;
            // One count in sixteen is a 31-bit value, up to 2^31 − 1, to reach the longest
            // prefixes. The others are geometric with mean about 19.
            case 1: ops.push_back({1, 0, rng() % 16 == 0 ? static_cast<uint32_t>(rng() >> 1) : small(rng)}); break;
            case 2: ops.push_back({2, 0, static_cast<uint32_t>(rng() % 512)}); break;
            default: ops.push_back({3, 0, static_cast<uint32_t>(rng() % 65536)}); break;
        }
    }
    return ops;
}

Bytes encode(const std::vector<Op>& ops) {
    zlib::Models m;
    Encoder e;
    for (const Op& op : ops) {
        switch (op.kind) {
            // Models 0 and 1 map to token_same and models 2 and 3 to token_kind. `decode` must use
            // the same mapping, or the two sides adapt different models.
            case 0: e.bit(op.model < 2 ? m.token_same[op.model] : m.token_kind[op.model - 2], op.value); break;
            case 1: EXPECT_TRUE(e.count(m.token_count, op.value)); break;
            case 2: e.tree(m.lengths.data(), 9, op.value); break;
            default: m.distances.put(e, op.value); break;
        }
    }
    return e.finish();
}

// Decoding starts from fresh Models, just as `encode` did, and replays the same kinds in the same
// order.
std::vector<uint32_t> decode(const Bytes& in, const std::vector<Op>& ops) {
    zlib::Models m;
    Decoder d(in.data(), in.size());
    std::vector<uint32_t> out;
    for (const Op& op : ops) {
        switch (op.kind) {
            case 0: out.push_back(d.bit(op.model < 2 ? m.token_same[op.model] : m.token_kind[op.model - 2])); break;
            case 1: out.push_back(d.count(m.token_count)); break;
            case 2: out.push_back(d.tree(m.lengths.data(), 9)); break;
            default: out.push_back(m.distances.get(d)); break;
        }
    }
    return out;
}

TEST(ReflateCoder, RandomRoundTrips) {
    struct Case {
        uint32_t seed;
        size_t n;
        double p_one;
    };
    // The cases cover no decisions, a single decision, and bit streams skewed to almost all zeros,
    // almost all ones, or entirely one value.
    for (const Case& c : {Case{1, 0, 0.5}, Case{2, 1, 0.5}, Case{3, 20000, 0.5}, Case{4, 20000, 0.01},
                          Case{5, 20000, 0.999}, Case{6, 20000, 0.0}, Case{7, 20000, 1.0}}) {
        SCOPED_TRACE(c.seed);
        const auto ops = random_ops(c.seed, c.n, c.p_one);
        const Bytes bytes = encode(ops);
        const auto got = decode(bytes, ops);
        ASSERT_EQ(got.size(), ops.size());
        for (size_t i = 0; i < ops.size(); ++i) ASSERT_EQ(got[i], ops[i].value) << "decision " << i;
    }
}

TEST(ReflateCoder, CertainDecisionsCostAlmostNothing) {
    // 100,000 zeros under one model: the clamp keeps each near 0.003 bits.
    for (unsigned b : {0u, 1u}) {
        Encoder e;
        Bit m;
        for (int i = 0; i < 100000; ++i) e.bit(m, b);
        const Bytes out = e.finish();
        // At about 0.003 bits each, 100,000 decisions take about 300 bits, or roughly 38 bytes, so
        // 64 bytes leaves room for the flush.
        EXPECT_LT(out.size(), 64u) << "bit " << b;
        Decoder d(out.data(), out.size());
        Bit dm;
        for (int i = 0; i < 100000; ++i) ASSERT_EQ(d.bit(dm), b) << i;
    }
}

TEST(ReflateCoder, ArbitraryBytesDecodeAndCodeBack) {
    // Whatever a decoder reads from bytes no encoder wrote, an encoder codes
    // to a stream that reads back the same decisions.
    std::mt19937 rng(11);
    // Sizes of 0 and around 4 bytes exercise reads that run past the end almost at once.
    for (size_t size : {0, 1, 3, 4, 5, 100, 5000}) {
        Bytes junk(size);
        for (auto& b : junk) b = static_cast<uint8_t>(rng());
        auto ops = random_ops(static_cast<uint32_t>(size), 3000, 0.5);
        const auto got = decode(junk, ops);
        std::vector<Op> seen = ops;
        size_t keep = 0;
        for (; keep < ops.size(); ++keep) {
            if (ops[keep].kind == 1 && got[keep] >= COUNT_LIMIT) break;
            seen[keep].value = got[keep];
        }
        seen.resize(keep);
        // The decisions read from junk are coded for real and read back with fresh models; only
        // the kept prefix is compared.
        const auto again = decode(encode(seen), seen);
        for (size_t i = 0; i < keep; ++i) ASSERT_EQ(again[i], got[i]) << "size " << size << ", decision " << i;
    }
}

TEST(ReflateCoder, ModelsStartAsSpecified) {
    const zlib::Models m;
    EXPECT_EQ(m.lengths.size(), 512u);
    EXPECT_EQ(m.distances.size(), 65536u);
    EXPECT_EQ(m.header_bytes.size(), 256u);
    // The skewed bits start at 65000 and is_stored starts at 536, all with seen 4; every other
    // sampled model starts fresh at 32768 with seen 0.
    for (const Bit* b : {&m.token_same[0], &m.token_same[1], &m.final_same, &m.count_same, &m.type_same,
                         &m.header_same}) {
        EXPECT_EQ(b->prob, 65000);
        EXPECT_EQ(b->seen, 4);
    }
    EXPECT_EQ(m.is_stored.prob, 536);
    EXPECT_EQ(m.is_stored.seen, 4);
    for (const Bit* b : {&m.token_kind[0], &m.token_kind[1], &m.len_same, &m.dist_same, &m.in_chain,
                         &m.chain_index[0], &m.stored_len[63], &m.token_count[5], &m.header_len[40]}) {
        EXPECT_EQ(b->prob, 32768);
        EXPECT_EQ(b->seen, 0);
    }
    for (size_t i : {size_t{1}, size_t{7}, size_t{255}, size_t{511}}) {
        EXPECT_EQ(m.lengths[i].prob, 32768);
        EXPECT_EQ(m.lengths[i].seen, 0);
        // i % 256 keeps the same sample indices inside the 256 header_bytes models.
        EXPECT_EQ(m.header_bytes[i % 256].prob, 32768);
        EXPECT_EQ(m.header_bytes[i % 256].seen, 0);
    }
    EXPECT_EQ(m.distances.size(), 65536u);
    // The sampled nodes include deep ones near 65535, which a fresh tree must report as fresh
    // without having coded anything.
    for (uint32_t node : {1u, 9u, 255u, 256u, 40000u, 65535u}) {
        EXPECT_EQ(m.distances.node(node).prob, 32768);
        EXPECT_EQ(m.distances.node(node).seen, 0);
    }
}

// The distance tree makes its lower levels on demand, but must code exactly
// as one tree of 2^16 models: the same bytes, and every model in the same
// state afterwards.
TEST(ReflateCoder, DistanceTreeCodesAsOneTree) {
    // Index 0 is never used, because tree nodes start at 1.
    std::vector<Bit> flat(65536);
    zlib::DistanceTree tree;
    Encoder a, b;
    // Repeats and neighbours (65535 twice; 300, 301, 300; 0x1234, 0x1235) share long paths, so
    // adapted nodes are coded again.
    std::vector<uint32_t> values = {0, 1, 255, 256, 257, 32767, 65535, 65535, 300, 301, 300, 0x1234, 0x1235};
    // The top 16 bits of a 32-bit product spread 400 more values over 0..65535.
    for (uint32_t i = 0; i < 400; ++i) values.push_back((i * 2654435761u) >> 16);
    for (uint32_t v : values) {
        a.tree(flat.data(), 16, v);
        tree.put(b, v);
    }
    const Bytes coded = a.finish();
    EXPECT_EQ(b.finish(), coded);
    // Every node is checked, including those the on-demand tree never had to make.
    for (uint32_t node = 1; node < 65536; ++node) {
        ASSERT_EQ(tree.node(node).prob, flat[node].prob) << node;
        ASSERT_EQ(tree.node(node).seen, flat[node].seen) << node;
    }
    Decoder d(coded.data(), coded.size());
    // Decoding uses a new tree, so it rebuilds the same nodes in the same order as `tree` did
    // while encoding.
    zlib::DistanceTree again;
    for (uint32_t v : values) ASSERT_EQ(again.get(d), v);
}

}  // namespace
}  // namespace zarn::reflate::coder
