// The correction coder: exact bytes of the smallest streams, the probability
// table and count update, round trips over all kinds, and damaged input.
#include <gtest/gtest.h>

#include <random>

#include "statistical_codec.h"

namespace kovrin::statistical_codec {
namespace {

using bool_coder::VP8Context;
using Bytes = std::vector<uint8_t>;

Bytes encode(const std::vector<std::pair<CorrectionType, uint32_t>>& corrections) {
    Bytes out;
    PredictionEncoderCabac enc(out);
    for (const auto& [t, v] : corrections) enc.encode_correction(t, v);
    enc.finish();
    return out;
}

TEST(CorrectionCoder, Vectors) {
    struct Case {
        const char* name;
        std::vector<std::pair<CorrectionType, uint32_t>> corrections;
        Bytes bytes;
    };
    const Case cases[] = {
        {"nothing", {}, {}},
        {"zeros only", {{CorrectionType::TokenCount, 0}, {CorrectionType::EndOfBlocks, 0}, {CorrectionType::MatchLength, 0}}, {}},
        {"type 2 value 1", {{CorrectionType::MatchLength, 1}}, {0x1F, 0xC0}},
        {"type 0 value 5", {{CorrectionType::TokenCount, 5}}, {0x40, 0x2B, 0xC0}},
    };
    for (const auto& c : cases) EXPECT_EQ(encode(c.corrections), c.bytes) << c.name;

    // Empty bytes read as no kind used: zeros, and nothing read.
    Bytes empty;
    PredictionDecoderCabac dec(empty);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(dec.decode_correction(static_cast<CorrectionType>(i % 17)).value(), 0u);
}

TEST(CorrectionCoder, ProbabilityTableAndCountUpdate) {
    struct P {
        uint8_t c0, c1, p;
    };
    for (const P p : {P{1, 1, 128}, P{2, 1, 170}, P{3, 1, 192}, P{1, 2, 85}, P{255, 1, 255}, P{255, 255, 128}, P{1, 255, 1},
                      P{7, 0, 1}, P{0, 9, 1}})
        EXPECT_EQ(bool_coder::prob(p.c0, p.c1), p.p) << int(p.c0) << "," << int(p.c1);

    struct U {
        uint8_t c0, c1;
        bool bit;
        uint8_t n0, n1;
    };
    for (const U u : {U{1, 1, false, 2, 1}, U{254, 9, false, 255, 9}, U{255, 9, false, 129, 5}, U{255, 1, false, 255, 1},
                      U{255, 0, false, 255, 0}, U{3, 255, true, 2, 129}, U{255, 255, true, 128, 129}}) {
        VP8Context c{u.c0, u.c1};
        c.record(u.bit);
        EXPECT_EQ(c.c0, u.n0);
        EXPECT_EQ(c.c1, u.n1);
    }
}

TEST(CorrectionCoder, RandomRoundTrips) {
    std::mt19937_64 rng(7107);
    for (int round = 0; round < 40; ++round) {
        std::vector<std::pair<CorrectionType, uint32_t>> seq;
        const size_t n = 1 + rng() % 5000;
        // Some kinds never see a value; zeros dominate; wide values and long runs mix across kinds.
        const uint32_t silent = static_cast<uint32_t>(rng());
        for (size_t i = 0; i < n; ++i) {
            const auto t = static_cast<uint32_t>(round % 3 == 0 ? rng() % 3 : rng() % 17);
            uint32_t v = 0;
            const uint64_t r = rng() % 100;
            if (!((silent >> t) & 1) && r < 12) {
                v = r < 2 ? static_cast<uint32_t>(rng()) | 0x80000000u : r < 4 ? 0xFFFFFFFFu : static_cast<uint32_t>(1 + rng() % 20);
            }
            seq.emplace_back(static_cast<CorrectionType>(t), v);
        }
        const Bytes bytes = encode(seq);
        PredictionDecoderCabac dec(bytes);
        for (size_t i = 0; i < seq.size(); ++i) {
            auto got = dec.decode_correction(seq[i].first);
            ASSERT_TRUE(got.ok());
            ASSERT_EQ(got.value(), seq[i].second) << "round " << round << " correction " << i;
        }
    }
}

TEST(CorrectionCoder, RunsMergeAcrossKinds) {
    // Zeros of one kind between values of others form one run; a value of the
    // same kind ends it. The same stream, however the zeros interleave.
    const auto a = encode({{CorrectionType::MatchLength, 0}, {CorrectionType::TokenCount, 3}, {CorrectionType::MatchLength, 0},
                           {CorrectionType::TokenCount, 4}, {CorrectionType::MatchLength, 2}, {CorrectionType::MatchLength, 0}});
    const auto b = encode({{CorrectionType::MatchLength, 0}, {CorrectionType::MatchLength, 0}, {CorrectionType::TokenCount, 3},
                           {CorrectionType::TokenCount, 4}, {CorrectionType::MatchLength, 2}, {CorrectionType::MatchLength, 0}});
    EXPECT_EQ(a, b);
}

TEST(CorrectionCoder, PastTheEndAUsedKindReadsOne) {
    const Bytes bytes = encode({{CorrectionType::StoredLength, 9}});
    PredictionDecoderCabac dec(bytes);
    EXPECT_EQ(dec.decode_correction(CorrectionType::StoredLength).value(), 9u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(dec.decode_correction(CorrectionType::StoredLength).value(), 1u);
    EXPECT_EQ(dec.decode_correction(CorrectionType::TokenCount).value(), 0u);
}

TEST(CorrectionCoder, DamagedBytesStayBounded) {
    // Ones without end: the unary prefix is refused at its 4096th one, never read on and on.
    const Bytes ones(4096, 0xFF);
    PredictionDecoderCabac dec(ones);
    bool refused = false;
    for (int i = 0; i < 2000 && !refused; ++i) {
        auto r = dec.decode_correction(static_cast<CorrectionType>(i % 17));
        if (!r.ok()) {
            refused = true;
            EXPECT_EQ(r.error().exit_code(), kovrin_error::ExitCode::InvalidDeflate);
            EXPECT_EQ(r.error().message().rfind("unary code too long\n at ", 0), 0u);
        }
    }
    EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace kovrin::statistical_codec
