/*
 * Tests for the cold envelope: cold_of compresses with compress_into_cold, and the tests decode
 * the result through decompress, decompress_into, zarn_decompress and zarn_decompress_parallel, or
 * read its layout with cold_envelope. The hand-built envelopes show that layout: the eight bytes
 * "ZARNCOLD", a varint chunk count, then per chunk a varint raw length, a varint payload length
 * and four checksum bytes, and after all entries the payloads. The tests check round trips,
 * identical chunked output for any worker count, checksum failures, claimed lengths that cost
 * nothing until decoded, rejected malformed layouts and the model gate's bounds.
 */
#include "lib/cold.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "cm.h"
#include "format/checksum.h"
#include "lib/decompress.h"
#include "record/varint.h"
#include "support.h"
#include "zarn.h"

namespace zarn {
namespace {

using test::Buf;

// Starts from an empty buffer, so the result is exactly the envelope.
Bytes cold_of(const Buf& in) {
    Bytes out;
    compress_into_cold(in.data(), in.size(), out);
    return out;
}

TEST(Cold, EmptyInputEnvelope) {
    Bytes e = cold_of({});
    // Even empty input gives one chunk: count 1, raw length 0, payload length 4, four checksum
    // bytes and a four-byte payload.
    EXPECT_EQ(e, test::concat({{'Z', 'A', 'R', 'N', 'C', 'O', 'L', 'D', 1, 0, 4, 1, 0, 0, 0, 0, 0, 0, 0}}));
    auto back = decompress(e.data(), e.size());
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(back->empty());
    // A chunk count of zero with nothing after it is also accepted and decodes to nothing.
    Bytes no_chunks = {'Z', 'A', 'R', 'N', 'C', 'O', 'L', 'D', 0};
    back = decompress(no_chunks.data(), no_chunks.size());
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(back->empty());
}

TEST(Cold, RoundTrips) {
    Buf text = test::corpus("/usr/include", 200000);
    Buf bin = test::read_file("/bin/ls");
    bin.resize(std::min<size_t>(bin.size(), 100000));
    // One byte, a run of zeros, text, a binary and random bytes.
    for (const Buf& in : {Buf{'a'}, Buf(5000, 0), text, bin, test::random_bytes(20000, 3)}) {
        Bytes e = cold_of(in);
        EXPECT_EQ(std::memcmp(e.data(), "ZARNCOLD", 8), 0);
        auto back = decompress(e.data(), e.size());
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_TRUE(*back == in);
        Buf out(in.size());
        // The parallel entry point returns the number of bytes written.
        EXPECT_EQ(zarn_decompress_parallel(e.data(), e.size(), out.data(), out.size()),
                  static_cast<int64_t>(in.size()));
        EXPECT_TRUE(out == in);
        if (!in.empty()) {
            // One byte short must fail with OutputBufferTooSmall; empty input is skipped because
            // size - 1 would wrap.
            auto small = decompress_into(e.data(), e.size(), out.data(), out.size() - 1);
            ASSERT_FALSE(small.ok());
            EXPECT_EQ(small.error().kind(), CodecError::Kind::OutputBufferTooSmall);
        }
    }
    // Text codes well beyond the block levels.
    Bytes max;
    uint8_t* p = nullptr;
    size_t n = 0;
    // The output is allocated by the library and released with zarn_free, which takes its length.
    ASSERT_EQ(zarn_compress2(text.data(), text.size(), 3, 0, 1, &p, &n), 0);
    zarn_free(p, n);
    // Cold output must be under 90% of that size: size * 10 < n * 9.
    EXPECT_LT(cold_of(text).size() * 10, n * 9);
}

TEST(Cold, ChunksGiveTheSameBytesOnAnyWorkers) {
    Buf in = test::concat({test::corpus("/usr/include", 150000), test::random_bytes(1000, 1)});
    Bytes one;
    // 151000 bytes in 40000-byte chunks give three full chunks and a 31000-byte tail, the four
    // units checked below.
    compress_cold_chunked(in.data(), in.size(), one, 40000, 1);
    for (size_t workers : {2u, 8u}) {
        Bytes many;
        compress_cold_chunked(in.data(), in.size(), many, 40000, workers);
        EXPECT_EQ(many, one);
    }
    auto env = cold_envelope(one.data(), one.size());
    ASSERT_TRUE(env.has_value());
    ASSERT_EQ(env->units.size(), 4u);
    EXPECT_EQ(env->units[3].raw_len, in.size() - 120000);
    auto back = decompress(one.data(), one.size());
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(*back == in);
}

TEST(Cold, DamageIsFoundByTheChecksum) {
    Buf text = test::corpus("/usr/include", 20000);
    Bytes e = cold_of(text);
    auto env = cold_envelope(e.data(), e.size());
    ASSERT_TRUE(env.has_value());
    // Offset of the first payload, taken from the pointer cold_envelope returns into e.
    const size_t payload_at = static_cast<size_t>(env->units[0].payload - e.data());
    Bytes bad = e;
    // One bit flipped 100 bytes into the first payload.
    bad[payload_at + 100] ^= 0x10;
    auto r = decompress(bad.data(), bad.size());
    ASSERT_FALSE(r.ok());
    EXPECT_STREQ(r.error().text(), kColdChecksum);
    // The C entry point reports this failure as -2.
    EXPECT_EQ(zarn_decompress(bad.data(), bad.size(), text.data(), text.size()), -2);
}

TEST(Cold, ClaimedLengthsCostNothingUpFront) {
    // A hundred chunks each claiming 32 MiB behind four bytes of payload: an
    // error, found without reserving 3 GiB or decoding 32 MiB of garbage.
    Bytes e = {'Z', 'A', 'R', 'N', 'C', 'O', 'L', 'D'};
    record::put_varint(e, 100);
    for (int i = 0; i < 100; ++i) {
        // 32 << 20 = 33554432 bytes claimed per chunk.
        record::put_varint(e, 32 << 20);
        record::put_varint(e, 4);
        e.insert(e.end(), {1, 0, 0, 0});
    }
    // The 400 zero bytes are the hundred four-byte payloads.
    e.resize(e.size() + 400, 0);
    auto r = decompress(e.data(), e.size());
    ASSERT_FALSE(r.ok());
    EXPECT_STREQ(r.error().text(), kColdChecksum);
    auto len = decompressed_len(e.data(), e.size());
    ASSERT_TRUE(len.ok());
    // decompressed_len only sums the claims: 100 * 2^25 = 3355443200, without decoding.
    EXPECT_EQ(*len, uint64_t{100} << 25);
}

TEST(Cold, MalformedEnvelopesAreNotColdEnvelopes) {
    Bytes good = cold_of({'x', 'y'});
    // Builds a one-chunk envelope with the given lengths, then sum_bytes checksum bytes and
    // payload payload bytes, all zero.
    auto entry = [](uint32_t raw, uint32_t plen, size_t sum_bytes, size_t payload) {
        Bytes e = {'Z', 'A', 'R', 'N', 'C', 'O', 'L', 'D', 1};
        record::put_varint(e, raw);
        record::put_varint(e, plen);
        e.resize(e.size() + sum_bytes + payload, 0);
        return e;
    };
    const Bytes cases[] = {
        entry((32 << 20) + 1, 4, 4, 4),       // raw length too long
        entry(1, 4, 3, 0),                    // checksum past the end
        entry(1, 4, 4, 3),                    // payload past the end
        test::concat({good, {0}}),            // bytes after the last payload
        {'Z', 'A', 'R', 'N', 'C', 'O', 'L', 'D'},
    };
    // The last case ends after the magic with no chunk count.
    for (const Bytes& c : cases) EXPECT_FALSE(cold_envelope(c.data(), c.size()).has_value());
    EXPECT_TRUE(cold_envelope(good.data(), good.size()).has_value());
}

// An envelope of a few bytes whose chunks each claim 32 MiB.
Bytes claiming_envelope(int chunks) {
    Bytes e = {'Z', 'A', 'R', 'N', 'C', 'O', 'L', 'D'};
    record::put_varint(e, static_cast<uint32_t>(chunks));
    for (int i = 0; i < chunks; ++i) {
        record::put_varint(e, 32 << 20);
        record::put_varint(e, 4);
        e.insert(e.end(), {1, 2, 3, 4});
    }
    // Each payload differs in its last byte.
    for (int i = 0; i < chunks; ++i) e.insert(e.end(), {0x5a, 0xa5, 0x3c, static_cast<uint8_t>(i)});
    return e;
}

TEST(Cold, ClaimsStartOneModelAtATime) {
    // Every chunk model is sized by its claim, so eight at once would take
    // gigabytes; a tiny envelope may run one, whatever the thread count.
    const Bytes e = claiming_envelope(8);
    // 8 magic + 1 count + 8 * (4 + 1 + 4) entry bytes + 32 payload bytes = 113.
    ASSERT_LT(e.size(), 160u);
    const uint64_t one_model = cm::model_bytes(COLD_CHUNK);
    const uint64_t grown = test::peak_rss_growth([&] {
        // The host's buffer of the claimed size: only what decodes is touched.
        const size_t cap = size_t{8} << 25;
        std::unique_ptr<uint8_t[]> out(new uint8_t[cap]);
        EXPECT_EQ(zarn_decompress(e.data(), e.size(), out.get(), cap), -2);
        EXPECT_EQ(zarn_decompress_parallel(e.data(), e.size(), out.get(), cap), -2);
    });
    // Growth below one and a half models means at most one model was in flight.
    EXPECT_LT(grown, one_model + one_model / 2) << "models in flight: about " << grown / one_model;
}

TEST(Cold, GateBoundsModelsByInput) {
    // Inputs of zero bytes up to one byte under 1 MiB get one model; 5 MiB gets five.
    EXPECT_EQ(ModelGate::models_for(0), 1u);
    EXPECT_EQ(ModelGate::models_for(145), 1u);
    EXPECT_EQ(ModelGate::models_for((size_t{1} << 20) - 1), 1u);
    EXPECT_EQ(ModelGate::models_for(size_t{5} << 20), 5u);
}

}  // namespace
}  // namespace zarn
