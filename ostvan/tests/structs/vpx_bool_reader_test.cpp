// The partition's boolean decoder against the tests' own encoder, the branch
// model and its probability table, and the quantization tables.
#include "structs/vpx_bool_reader.h"

#include <gtest/gtest.h>

#include <random>

#include "bool_encoder.h"
#include "packet_source.h"
#include "structs/quantization_tables.h"

namespace ostvan {
namespace {

using test::BoolEncoder;
using test::Counts;
using test::Source;

VPXBoolReader reader_over(Source& s) {
    auto r = VPXBoolReader::create(s);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return std::move(r).value();
}

Branch branch(unsigned zeros, unsigned ones) { return Branch{static_cast<uint16_t>(zeros << 8 | ones)}; }

// The decisions of the deflate engine's correction coder for two of its
// streams, coded through one context per decision kind (17 used flags in one
// context, then a decision and an exponential code): the encoder must give
// that coder's bytes, and the reader the same decisions.
TEST(VPXBoolReader, AgreesWithTheCorrectionCoderVectors) {
    struct Decision {
        int context;
        bool bit;
    };
    auto flags = [](int used) {
        std::vector<Decision> d;
        for (int t = 0; t < 17; ++t) d.push_back({0, t == used});
        return d;
    };
    // Contexts: 0 used flags, 1 decision, 2.. unary 0.., 10.. mantissa 0..
    auto one_of_type_2 = flags(2);
    one_of_type_2.insert(one_of_type_2.end(), {{1, false}, {2, false}});
    auto five_of_type_0 = flags(0);
    five_of_type_0.insert(five_of_type_0.end(),
                          {{1, false}, {2, true}, {3, true}, {4, true}, {5, false}, {11, false}, {10, false}});
    struct Case {
        std::vector<Decision> decisions;
        std::vector<uint8_t> bytes;
    } cases[] = {{one_of_type_2, {0x1F, 0xC0}}, {five_of_type_0, {0x40, 0x2B, 0xC0}}};
    for (const auto& c : cases) {
        BoolEncoder enc;
        Counts counts[20];
        for (const auto& d : c.decisions) enc.put(d.bit, counts[d.context]);
        EXPECT_EQ(enc.finish(), c.bytes);

        Source s(c.bytes);
        VPXBoolReader r = reader_over(s);
        Branch branches[20];
        for (const auto& d : c.decisions) {
            auto bit = r.decode_bit(branches[d.context]);
            ASSERT_TRUE(bit.ok());
            EXPECT_EQ(bit.value(), d.bit);
        }
    }
}

TEST(VPXBoolReader, GivesBackRandomDecisionsOverRandomBranchStates) {
    std::mt19937 rng(46);
    for (int round = 0; round < 6; ++round) {
        // Round 0 has strongly skewed branches (long runs of 0xFF bytes and carries).
        const size_t n = 100000;
        std::vector<Counts> enc_model(64);
        std::vector<Branch> dec_model(64);
        for (size_t i = 0; i < enc_model.size(); ++i) {
            unsigned z = 1 + rng() % 255, o = 1 + rng() % 255;
            if (round == 0) z = 255, o = 1 + rng() % 2;
            enc_model[i] = Counts{z, o};
            dec_model[i] = branch(z, o);
        }
        std::vector<std::pair<uint8_t, bool>> decisions(n);
        BoolEncoder enc;
        for (auto& [ctx, bit] : decisions) {
            ctx = static_cast<uint8_t>(rng() % 64);
            const unsigned p = enc_model[ctx].prob();
            bit = (rng() % 256) >= p;  // as the model expects, mostly
            if (rng() % 16 == 0) bit = !bit;
            enc.put(bit, enc_model[ctx]);
        }
        const auto bytes = enc.finish();
        Source s(bytes, {1, 3, 2, 7});
        VPXBoolReader r = reader_over(s);
        for (size_t i = 0; i < n; ++i) {
            auto bit = r.decode_bit(dec_model[decisions[i].first]);
            ASSERT_TRUE(bit.ok());
            ASSERT_EQ(bit.value(), decisions[i].second) << "round " << round << " decision " << i;
        }
        for (size_t i = 0; i < enc_model.size(); ++i)
            EXPECT_EQ(dec_model[i].counts, enc_model[i].zeros << 8 | enc_model[i].ones);
    }
}

TEST(VPXBoolReader, StartAndEndOfTheStream) {
    {  // no data: every decision reads 0, without error
        Source s({});
        VPXBoolReader r = reader_over(s);
        Branch b;
        for (int i = 0; i < 5000; ++i) {
            auto bit = r.decode_bit(b);
            ASSERT_TRUE(bit.ok());
            ASSERT_FALSE(bit.value());
        }
    }
    // ... until the reader would read more zero bytes past the end than its
    // limit: code 3. A fresh branch's decision takes one bit, so the bits
    // read by then are the data's and the limit's, less the window's 56
    // read ahead.
    for (size_t data : {size_t{0}, size_t{100}}) {
        for (size_t limit : {size_t{7}, size_t{64}}) {
            Source s(std::vector<uint8_t>(data, 0));
            auto created = VPXBoolReader::create(s, limit);
            ASSERT_TRUE(created.ok());
            VPXBoolReader r = std::move(created).value();
            size_t bits = 0;
            Status failed;
            for (; bits < 10000 && failed.ok(); ++bits) {
                Branch fresh;
                if (auto bit = r.decode_bit(fresh); !bit.ok()) failed = bit.take_error();
            }
            ASSERT_FALSE(failed.ok()) << data << " + " << limit;
            EXPECT_EQ(failed.error().exit_code(), 3);
            EXPECT_EQ(failed.error().message().rfind("failed to fill whole buffer\n at ", 0), 0u);
            EXPECT_GE(bits, 8 * (data + limit) - 56) << data << " + " << limit;
            EXPECT_LE(bits, 8 * (data + limit) + 1) << data << " + " << limit;
        }
    }
    {  // more zero bytes past the end than the limit at the start
        Source s({1, 2});
        auto r = VPXBoolReader::create(s, 4);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().exit_code(), 3);
    }
    for (uint8_t first : {0x80, 0xFF}) {
        Source s({first, 0});
        auto r = VPXBoolReader::create(s);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().exit_code(), 7);
        EXPECT_EQ(r.error().message().substr(0, 19), "StreamInconsistent\n");
    }
    {  // fresh branch: p = 128, split 64 after the start
        Source below({0x3F, 0xFF}), at({0x40});
        Branch b1, b2;
        VPXBoolReader r1 = reader_over(below), r2 = reader_over(at);
        EXPECT_FALSE(r1.decode_bit(b1).value());
        EXPECT_TRUE(r2.decode_bit(b2).value());
        Source top({0x7F});
        EXPECT_TRUE(VPXBoolReader::create(top).ok());
    }
}

TEST(VPXBoolReader, SourceFailuresAreConverted) {
    // At the start, and at a top-up once the first bytes are used.
    for (size_t len : {size_t{0}, size_t{9}}) {
        Source s(std::vector<uint8_t>(len, 0x11), {}, true);
        auto created = VPXBoolReader::create(s);
        Status failed;
        if (created.ok()) {
            VPXBoolReader r = std::move(created).value();
            Branch b;
            for (int i = 0; i < 1000 && failed.ok(); ++i)
                if (auto bit = r.decode_bit(b); !bit.ok()) failed = bit.take_error();
        } else {
            failed = created.take_error();
        }
        ASSERT_FALSE(failed.ok()) << len;
        EXPECT_EQ(failed.error().exit_code(), 33);
        EXPECT_EQ(failed.error().message().rfind("receiving on a closed channel\n at ", 0), 0u);
    }
}

TEST(VPXBoolReader, MultiBitReads) {
    // tree of 3 bits (5), exponent 11 then a sentinel, exponent 3 with sign
    // and residual (value -6), exponent 0.
    BoolEncoder enc;
    Counts tree[8], expo[11], expo2[11], sign, resid[2], sentinel;
    for (int i = 0, t = 1, v = 5; i < 3; ++i) {
        const bool bit = (v >> (2 - i)) & 1;
        enc.put(bit, tree[t]);
        t = 2 * t + bit;
    }
    for (int i = 0; i < 11; ++i) enc.put(true, expo[i]);
    enc.put(true, sentinel);
    for (int i = 0; i < 3; ++i) enc.put(true, expo2[i]);
    enc.put(false, expo2[3]);
    enc.put(false, sign);
    enc.put(true, resid[1]);
    enc.put(false, resid[0]);
    Counts zero[11];
    enc.put(false, zero[0]);
    const auto bytes = enc.finish();

    Source s(bytes);
    VPXBoolReader r = reader_over(s);
    Branch btree[8], bexpo[11], bexpo2[11], bsign, bresid[2], bsentinel, bzero[11];
    EXPECT_EQ(r.decode_tree(btree, 3).value(), 5u);
    EXPECT_EQ(r.decode_exponent(bexpo).value(), 11u);
    EXPECT_TRUE(r.decode_bit(bsentinel).value());  // no twelfth exponent decision was made
    const unsigned e = r.decode_exponent(bexpo2).value();
    EXPECT_EQ(e, 3u);
    const int sgn = r.decode_sign(bsign).value();
    const uint32_t residual = r.decode_residual_bits(bresid, e - 1).value();
    EXPECT_EQ(residual, 2u);
    EXPECT_EQ(assemble_value(e, sgn, residual), -6);
    EXPECT_EQ(r.decode_exponent(bzero).value(), 0u);
    EXPECT_EQ(assemble_value(0, 1, 0), 0);
    EXPECT_EQ(assemble_value(1, 1, 0), 1);
    EXPECT_EQ(assemble_value(11, 1, 1023), 2047);
}

TEST(Branch, UpdatesAndProbabilities) {
    struct Case {
        unsigned zeros, ones;
        bool bit;
        unsigned after_zeros, after_ones;
    } cases[] = {
        {1, 1, false, 2, 1},     {1, 1, true, 1, 2},        {255, 1, false, 255, 1},
        {255, 10, false, 129, 5}, {255, 255, false, 129, 128}, {255, 255, true, 128, 129},
        {254, 3, false, 255, 3}, {1, 255, false, 2, 255},
    };
    for (const auto& c : cases) {
        Branch b = branch(c.zeros, c.ones);
        b.record(c.bit);
        EXPECT_EQ(b.counts >> 8, c.after_zeros) << c.zeros << "," << c.ones << " " << c.bit;
        EXPECT_EQ(b.counts & 0xFF, c.after_ones) << c.zeros << "," << c.ones << " " << c.bit;
    }
    EXPECT_EQ(Branch{}.counts, 0x0101);
    EXPECT_EQ(PROB_LOOKUP[0x0101], 128);
    EXPECT_EQ(PROB_LOOKUP[0x0102], 85);
    EXPECT_EQ(PROB_LOOKUP[0xFF01], 255);
    EXPECT_EQ(PROB_LOOKUP[0x01FF], 1);
    EXPECT_EQ(PROB_LOOKUP[0x0201], 170);
}

TEST(QuantizationTables, OrderAndNoiseThresholds) {
    JpegHeader h;
    h.component_count = 2;
    h.components[0].qtable = 1;
    h.components[1].qtable = 2;
    for (int i = 0; i < 64; ++i) h.qtables[1][i] = static_cast<uint16_t>(100 + i);
    // Table 2 in natural positions: row 0 from column 1 and column 0 from row 1.
    const uint16_t row0[7] = {2, 4, 8, 1, 0, 9, 3};
    const uint16_t col0[7] = {2, 4, 8, 1, 0, 9, 5};
    for (int zz = 0; zz < 64; ++zz) {
        const int nat = kZigzagToNatural[zz];
        uint16_t q = 50;
        if (nat >= 1 && nat <= 7) q = row0[nat - 1];
        if (nat % 8 == 0 && nat > 0) q = col0[nat / 8 - 1];
        h.qtables[2][zz] = q;
    }
    const auto t = QuantizationTables::construct_quantization_tables(h);
    ASSERT_EQ(t.size(), 2u);
    // Zigzag position 2 is row 1, column 0; position 5 is row 0, column 2.
    EXPECT_EQ(t[0].quantization_table[8], 102);
    EXPECT_EQ(t[0].quantization_table[2], 105);
    EXPECT_EQ(t[0].quantization_table[63], 163);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            EXPECT_EQ(t[0].quantization_table_transposed[8 * c + r], t[0].quantization_table[8 * r + c]);
    for (int i = 0; i < 14; ++i) EXPECT_EQ(t[0].edge_noise_thresholds[i], 0) << i;  // q >= 9
    // F = 931 at index 0: q 2 -> 2; F = 985, 968 with q 4, 8 -> 1, 0; q 1 -> 3; q 0 -> 3; q 9 -> 0;
    // q 3 with F = 1020 -> m 340 -> 2; column: F = 932, 985, 967, 1020, 969, 1020, 1020.
    const uint8_t expect[14] = {2, 1, 0, 3, 3, 0, 2, 2, 1, 0, 3, 3, 0, 1};
    for (int i = 0; i < 14; ++i) EXPECT_EQ(t[1].edge_noise_thresholds[i], expect[i]) << i;
    JpegHeader empty;
    EXPECT_TRUE(QuantizationTables::construct_quantization_tables(empty).empty());
}

TEST(QuantizationTables, ThresholdsForF931) {
    JpegHeader h;
    h.component_count = 1;
    h.components[0].qtable = 0;
    const std::pair<uint16_t, uint8_t> cases[] = {{1, 3}, {2, 2}, {4, 1}, {8, 0}, {0, 3}, {9, 0}, {3, 2}, {5, 1}};
    for (auto [q, threshold] : cases) {
        h.qtables[0][1] = q;  // zigzag 1 = row 0, column 1: F = 931
        EXPECT_EQ(QuantizationTables::construct_quantization_tables(h)[0].edge_noise_thresholds[0], threshold) << q;
    }
}

}  // namespace
}  // namespace ostvan
