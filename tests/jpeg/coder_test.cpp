// The range coder and bit models against the format's own vectors, and
// decoding what the encoder wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "jpeg/coder.h"
#include "support.h"

namespace zarn::jpg {
namespace {

TEST(JpegCoder, ModelUpdatesAndRates) {
    EXPECT_EQ(RATE[0], 43690u);
    EXPECT_EQ(RATE[255], 255u);
    BitModel m;
    std::vector<uint16_t> ps;
    for (uint32_t b : {1u, 1u, 0u}) {
        update(m, b);
        ps.push_back(m.p);
    }
    EXPECT_EQ(ps, (std::vector<uint16_t>{54612, 58981, 42129}));
    BitModel zero;
    update(zero, 0);
    EXPECT_EQ(zero.p, 10923);
    // The count saturates; p may leave the clamp, the bound may not.
    BitModel low;
    for (int i = 0; i < 600; ++i) update(low, 0);
    EXPECT_EQ(low.count, 255);
    EXPECT_LT(low.p, 32);
    EXPECT_EQ(bound_of(0xFFFFFFFF, low), 0xFFFFu * 32);
}

// Every state a model reaches from the fresh one, count by count and then
// with the count saturated: the decoder leaves out the upper clamp of the
// bound on the strength of this.
TEST(JpegCoder, UpdatedModelsStayBelowTheUpperClamp) {
    // The values of p reachable at the current count, as a list and as marks.
    std::vector<uint16_t> at{BitModel{}.p}, next;
    std::vector<uint8_t> seen(65536);
    uint32_t highest = 0, lowest = 65535;
    const auto step = [&](uint16_t p, uint32_t count, uint32_t bit) {
        highest = std::max<uint32_t>(highest, p), lowest = std::min<uint32_t>(lowest, p);
        BitModel m{p, static_cast<uint16_t>(count)};
        update(m, bit);
        return m.p;
    };
    for (uint32_t count = 0; count < 255; ++count) {
        next.clear();
        for (const uint16_t p : at)
            for (uint32_t bit : {0u, 1u}) {
                const uint16_t q = step(p, count, bit);
                if (!seen[q]) seen[q] = 1, next.push_back(q);
            }
        for (const uint16_t q : next) seen[q] = 0;
        at.swap(next);
    }
    // The count saturates: everything the reachable values lead to.
    for (const uint16_t p : at) seen[p] = 1;
    for (size_t i = 0; i < at.size(); ++i)
        for (uint32_t bit : {0u, 1u}) {
            const uint16_t q = step(at[i], 255, bit);
            if (!seen[q]) seen[q] = 1, at.push_back(q);
        }
    EXPECT_EQ(highest, kHighestReachable);
    EXPECT_EQ(lowest, 0u);
    const BitModel top{static_cast<uint16_t>(kHighestReachable), 255}, low{3, 255};
    for (const BitModel& m : {top, low, BitModel{}})
        EXPECT_EQ(bound_of_updated(0xFFFFFFFF, m), bound_of(0xFFFFFFFF, m));
}

// The branch-free decision against the branched one: the update for every
// model state and bit, then whole streams decoded both ways through models
// of every kind of state (fresh, skewed either way, past both clamps),
// where range and code take the states a real stream gives them.
TEST(JpegCoder, SelectDecodingIsTheBranchedDecoding) {
    for (uint32_t p = 0; p < 65536; ++p)
        for (uint32_t count = 0; count < 256; ++count)
            for (const uint32_t bit : {0u, 1u}) {
                BitModel a{static_cast<uint16_t>(p), static_cast<uint16_t>(count)}, b = a;
                update(a, bit);
                update_with(b, bit ? ~0u : 0u);
                ASSERT_TRUE(a.p == b.p && a.count == b.count) << p << " " << count << " " << bit;
            }
    std::mt19937_64 rng(55);
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> stream(64 + rng() % 4096);
        // Runs of one byte as well as noise: codes near 0 and near the range.
        for (auto& x : stream) x = round % 3 == 0 ? static_cast<uint8_t>(rng()) : (round % 3 == 1 ? 0x00 : 0xFF);
        for (size_t i = 0; i < stream.size(); i += 1 + rng() % 64) stream[i] = static_cast<uint8_t>(rng());
        std::vector<BitModel> branched(64);
        for (auto& m : branched) {
            const uint32_t kind = static_cast<uint32_t>(rng() % 4);
            m.p = kind == 0 ? 32768 : static_cast<uint16_t>(kind == 1 ? rng() % 64 : (kind == 2 ? 65535 - rng() % 200 : rng()));
            m.count = static_cast<uint16_t>(rng() % 256);
        }
        std::vector<BitModel> selected = branched;
        model::Dec a(stream), b(stream);
        for (int i = 0; i < 20000; ++i) {
            const size_t k = rng() % branched.size();
            const uint32_t x = a.decode_bit(branched[k]), y = b.decode_bit_select(selected[k]);
            ASSERT_EQ(x, y) << round << " " << i;
            ASSERT_EQ(a.code(), b.code()) << round << " " << i;
            ASSERT_TRUE(branched[k].p == selected[k].p && branched[k].count == selected[k].count);
            if (i % 7 == 0) {
                ASSERT_EQ(a.decode_direct(), b.decode_direct());
            }
        }
    }
}

// The block loop's reads: with `reserve` before each block of decisions,
// the unchecked reads give what the checked ones give, up to the end of the
// stream and for many blocks past it (the tail buffer, whose zeros the
// cursor goes back to). Exactly sized streams, so that a sanitizer sees any
// read past them.
TEST(JpegCoder, ReadsInRoomAreTheCheckedReads) {
    std::mt19937_64 rng(56);
    const size_t room = model::Dec::kBlockBytes;
    for (const size_t size : {size_t{0}, size_t{1}, size_t{4}, size_t{5}, size_t{6}, size_t{300}, room - 1, room,
                              room + 1, 3 * room + 17}) {
        std::vector<uint8_t> stream(size);
        for (auto& x : stream) x = static_cast<uint8_t>(rng());
        model::Dec checked(stream), in_room(stream);
        std::vector<BitModel> a(16), b(16);
        // A block of 1000 decisions reads at most 2000 bytes; the direct
        // half of them reads 62 bytes a block however skewed the models
        // have become, 18 KB over the blocks.
        for (int block = 0; block < 300; ++block) {
            in_room.reserve();
            for (int i = 0; i < 1000; ++i) {
                const size_t k = rng() % a.size();
                const uint32_t kind = std::min<uint32_t>(static_cast<uint32_t>(rng() % 4), 2);
                const uint32_t x = kind == 0 ? checked.decode_bit(a[k])
                                             : (kind == 1 ? checked.decode_bit_select(a[k]) : checked.decode_direct());
                const uint32_t y = kind == 0 ? in_room.decode_bit_in_room(b[k])
                                             : (kind == 1 ? in_room.decode_bit_select_in_room(b[k])
                                                          : in_room.decode_direct_in_room());
                ASSERT_EQ(x, y) << size << " " << block << " " << i;
                ASSERT_EQ(checked.code(), in_room.code()) << size << " " << block << " " << i;
            }
        }
    }
}

TEST(JpegCoder, StreamVectors) {
    const std::vector<uint32_t> bits{1, 0, 1, 1, 0, 0, 0, 0};
    struct Case {
        const char* name;
        bool direct;
        std::vector<uint32_t> bits;
        std::vector<uint8_t> stream;
    };
    const Case cases[] = {
        {"nothing", false, {}, {0, 0, 0, 0, 0}},
        {"modelled", false, bits, {0x00, 0x71, 0x4B, 0x7C, 0x0B, 0x6A}},
        {"direct", true, bits, {0x00, 0x4E, 0xFF, 0xFF, 0xFB, 0x00}},
        {"a hundred ones", false, std::vector<uint32_t>(100, 1), {0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        coder::Encoder enc;
        BitModel m;
        for (uint32_t b : c.bits) c.direct ? enc.encode_direct(b) : enc.encode_bit(m, b);
        EXPECT_EQ(enc.finish(), c.stream) << c.name;
        model::Dec dec(c.stream);
        BitModel d;
        std::vector<uint32_t> back;
        for (size_t i = 0; i < c.bits.size(); ++i) back.push_back(c.direct ? dec.decode_direct() : dec.decode_bit(d));
        EXPECT_EQ(back, c.bits) << c.name;
    }
}

TEST(JpegCoder, ShortStreamsAndCarries) {
    EXPECT_EQ(model::Dec(std::span<const uint8_t>{}).code(), 0u);
    const uint8_t one[] = {0x12};
    EXPECT_EQ(model::Dec(one).code(), 0u);
    const uint8_t three[] = {0x12, 0x34, 0x56};
    EXPECT_EQ(model::Dec(three).code(), 0x34560000u);
    // Random decisions under a few models, mixed with direct bits, come
    // back; long runs of likely bits drive carries through held 0xFF bytes.
    const auto noise = zarn::test::random_bytes(20000, 50);
    for (int skew : {0, 1, 2}) {
        coder::Encoder enc;
        std::array<BitModel, 4> models{};
        std::vector<uint32_t> bits;
        for (size_t i = 0; i < noise.size(); ++i) {
            const uint32_t b = skew == 0 ? noise[i] & 1 : (skew == 1 ? noise[i] < 250 : noise[i] < 5);
            bits.push_back(b);
            i % 7 == 3 ? enc.encode_direct(b) : enc.encode_bit(models[i % 4], b);
        }
        const Bytes stream = enc.finish();
        EXPECT_EQ(stream[0], 0);
        model::Dec dec(stream);
        std::array<BitModel, 4> back{};
        size_t wrong = 0;
        for (size_t i = 0; i < bits.size(); ++i)
            wrong += (i % 7 == 3 ? dec.decode_direct() : dec.decode_bit(back[i % 4])) != bits[i];
        EXPECT_EQ(wrong, 0u) << skew;
        // Past the end the decoder keeps going on zeros.
        for (int i = 0; i < 100; ++i) (void)dec.decode_bit(back[0]);
    }
}

// The byte output as the format states it: a cache byte and a count of
// held-back bytes, written out when no carry can reach them any more.
struct HeldBack {
    Bytes out;
    uint64_t low = 0;
    uint32_t range = 0xFFFFFFFF;
    uint8_t cache = 0;
    uint64_t pending = 1;
    size_t carries_over_ff = 0;  // carries that turned held 0xFF bytes into 0x00
    void shift() {
        if ((low >> 24) != 0xFF) {
            const uint8_t carry = static_cast<uint8_t>(low >> 32);
            if (carry && pending > 1) ++carries_over_ff;
            out.push_back(static_cast<uint8_t>(cache + carry));
            for (; pending > 1; --pending) out.push_back(static_cast<uint8_t>(0xFF + carry));
            cache = static_cast<uint8_t>(low >> 24);
            pending = 1;
        } else {
            ++pending;
        }
        low = (low << 8) & 0xFFFFFFFF;
    }
    void bit(BitModel& m, uint32_t b) {
        const uint32_t bound = bound_of(range, m);
        if (b) {
            range = bound;
        } else {
            low += bound;
            range -= bound;
        }
        update(m, b);
        while (range < (1u << 24)) {
            range <<= 8;
            shift();
        }
    }
    void direct(uint32_t b) {
        const uint32_t before = range;
        range >>= 1;
        if (!b) low += range;
        if (before < (1u << 25)) {
            range <<= 8;
            shift();
        }
    }
    Bytes finish() {
        for (int i = 0; i < 5; ++i) shift();
        return out;
    }
};

// The encoder writes every byte at once and adds a carry to the bytes
// written; streams long enough to grow the buffer many times, with carries
// over held 0xFF bytes, come out as the format's byte output makes them,
// through the checked calls and through the block loop's (room made once
// per 1000 decisions), with its decisions branched on and selected.
TEST(JpegCoder, BufferedOutputIsTheHeldBackByteOutput) {
    const auto noise = zarn::test::random_bytes(400000, 51);
    size_t carries = 0;
    for (int skew : {0, 1, 2}) {
        HeldBack ref;
        coder::Encoder checked, in_room, selected;
        std::array<BitModel, 3> mr{}, mc{}, mi{}, ms{};
        for (size_t i = 0; i < noise.size(); ++i) {
            const uint32_t b = skew == 0 ? noise[i] & 1 : (skew == 1 ? noise[i] < 252 : noise[i] < 3);
            if (i % 1000 == 0) {
                in_room.reserve(coder::Encoder::kBlockBytes);
                selected.reserve(coder::Encoder::kBlockBytes);
            }
            if (i % 5 == 2) {
                ref.direct(b);
                checked.encode_direct(b);
                in_room.encode_direct_in_room(b);
                selected.encode_direct_in_room(b);
            } else {
                ref.bit(mr[i % 3], b);
                checked.encode_bit(mc[i % 3], b);
                in_room.encode_bit_in_room(mi[i % 3], b);
                selected.encode_bit_select_in_room(ms[i % 3], b);
            }
        }
        const Bytes want = ref.finish();
        EXPECT_GT(want.size(), 2 * coder::Encoder::kBlockBytes) << skew;  // grown twice at least
        EXPECT_EQ(checked.finish(), want) << skew;
        EXPECT_EQ(in_room.finish(), want) << skew;
        EXPECT_EQ(selected.finish(), want) << skew;
        carries += ref.carries_over_ff;
    }
    EXPECT_GT(carries, 0u);
}

}  // namespace
}  // namespace zarn::jpg
