// The weights envelope: generated safetensors files through the writer and
// reader, the declines that leave the output as it was, and damage.
#include "weights/envelope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "lib/compress_fast.h"
#include "lib/decompress.h"
#include "record/varint.h"
#include "support.h"

namespace zarn::weights {
namespace {

// A safetensors file: bf16 weights of 2.5 chunks, f32 values, i8 bytes and
// a small f16 tensor, each as a normal distribution of trained weights.
Bytes safetensors_file(size_t bf16_values, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> g(0, 0.02f);
    Bytes bf16(2 * bf16_values), f32(4 * 20000), i8(30000), f16(2 * 3000);
    for (size_t i = 0; i < bf16_values; ++i) {
        const float f = g(rng);
        uint32_t b;
        std::memcpy(&b, &f, 4);
        store_u16le(bf16.data() + 2 * i, static_cast<uint16_t>(b >> 16));
    }
    for (size_t i = 0; i < 20000; ++i) {
        const float f = g(rng);
        std::memcpy(f32.data() + 4 * i, &f, 4);
    }
    for (auto& v : i8) v = static_cast<uint8_t>(static_cast<int>(std::lround(g(rng) * 400)));
    for (size_t i = 0; i < 3000; ++i) store_u16le(f16.data() + 2 * i, static_cast<uint16_t>(0x2000 + rng() % 512));
    std::string h = "{\"__metadata__\":{\"format\":\"pt\"}";
    size_t at = 0;
    Bytes body;
    auto add = [&](const char* name, const char* dtype, const Bytes& b, size_t width) {
        h += std::string(",\"") + name + "\":{\"dtype\":\"" + dtype + "\",\"shape\":[" + std::to_string(b.size() / width) +
             "],\"data_offsets\":[" + std::to_string(at) + "," + std::to_string(at + b.size()) + "]}";
        at += b.size();
        body.insert(body.end(), b.begin(), b.end());
    };
    add("w", "BF16", bf16, 2);
    add("f", "F32", f32, 4);
    add("q", "I8", i8, 1);
    add("h", "F16", f16, 2);
    h += "}";
    Bytes out(8 + h.size() + body.size());
    store_u64le(out.data(), h.size());
    std::memcpy(out.data() + 8, h.data(), h.size());
    std::memcpy(out.data() + 8 + h.size(), body.data(), body.size());
    return out;
}

Result<Bytes> kept(const uint8_t* d, size_t n) { return decompress(d, n); }

Result<Bytes> unwrap(const Bytes& e, size_t workers = threads()) {
    auto r = unwrap_envelope(e.data(), e.size(), kept, workers);
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : Result<Bytes>(CodecError::corrupted("none"));
}

TEST(WeightEnvelope, RoundTripAndWorkers) {
    const Bytes f = safetensors_file(1310000, 1);
    Bytes one = {0xEE}, eight = {0xEE};
    ASSERT_TRUE(write_envelope(f.data(), f.size(), one, compress_into_fast, 1));
    ASSERT_TRUE(write_envelope(f.data(), f.size(), eight, compress_into_fast, 8));
    EXPECT_EQ(one, eight);
    ASSERT_EQ(one[0], 0xEE);
    const Bytes e(one.begin() + 1, one.end());
    EXPECT_EQ(std::memcmp(e.data(), "ZARNWGT1", 8), 0);
    Bytes plain;
    compress_into_fast(f.data(), f.size(), plain);
    EXPECT_LT(e.size(), plain.size());
    for (size_t w : {size_t{1}, size_t{8}}) {
        auto r = unwrap(e, w);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(*r, f);
    }
}

TEST(WeightEnvelope, Declines) {
    const Bytes f = safetensors_file(40000, 2);
    Bytes out = {1, 2, 3};
    auto declines = [&](const uint8_t* d, size_t n) {
        const bool w = write_envelope(d, n, out, compress_into_fast);
        return !w && out == Bytes{1, 2, 3};
    };
    EXPECT_TRUE(declines(f.data(), 65535));  // too short, whatever it holds
    {
        PartScope part;
        EXPECT_TRUE(declines(f.data(), f.size()));  // nested
    }
    const Bytes noise = test::random_bytes(200000, 3);
    EXPECT_TRUE(declines(noise.data(), noise.size()));  // no weight file
    // Tensors of noise plan nothing.
    Bytes noisy = f;
    const Bytes r = test::random_bytes(f.size(), 4);
    const size_t header = 8 + load_u64le(f.data());
    std::copy(r.begin() + static_cast<ptrdiff_t>(header), r.end(), noisy.begin() + static_cast<ptrdiff_t>(header));
    EXPECT_TRUE(declines(noisy.data(), noisy.size()));
    // Tensors covering less than a quarter of the input.
    Bytes padded = f;
    padded.resize(f.size() * 5, 0);
    EXPECT_TRUE(declines(padded.data(), padded.size()));
    EXPECT_TRUE(write_envelope(f.data(), f.size(), out, compress_into_fast));

    EXPECT_FALSE(unwrap_envelope(reinterpret_cast<const uint8_t*>("ZARNWGT1"), 8, kept));
    EXPECT_FALSE(unwrap_envelope(f.data(), f.size(), kept));
}

std::string text(const Result<Bytes>& r) {
    if (r.ok()) return "ok";
    return r.error().text() ? r.error().text() : r.error().message();
}

// Hand-made envelopes: the table and length checks.
TEST(WeightEnvelope, TableChecks) {
    Bytes k;
    const Bytes keptraw = test::from_string("kept bytes");
    compress_into_fast(keptraw.data(), keptraw.size(), k);
    auto env = [&](uint64_t L, uint64_t n, uint64_t K, const Bytes& table, const Bytes& tail = {}) {
        Bytes e = test::from_string("ZARNWGT1");
        for (uint64_t v : {L, n, K, uint64_t{k.size()}}) record::put_varint(e, v);
        e.insert(e.end(), table.begin(), table.end());
        e.insert(e.end(), k.begin(), k.end());
        e.insert(e.end(), tail.begin(), tail.end());
        return e;
    };
    auto r = unwrap(env(10, 0, 10, {}));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, keptraw);
    EXPECT_EQ(text(unwrap(env(10, 0, 11, {}))), "weights: envelope");
    EXPECT_EQ(text(unwrap(env(uint64_t{1} << 45, 0, 10, {}))), "weights: envelope");
    EXPECT_EQ(text(unwrap(env(uint64_t{1} << 40, 0, 10, {}))), "weights: envelope");
    EXPECT_EQ(text(unwrap(env(11, 0, 10, {}))), "weights: region table");
    EXPECT_EQ(text(unwrap(env(10, 0, 10, {}, {0}))), "weights: payloads");
    EXPECT_EQ(text(unwrap(env(9, 0, 9, {}))), "weights: kept length");
    Bytes cut = test::from_string("ZARNWGT1");
    for (uint64_t v : {20, 1, 10, 0}) record::put_varint(cut, v);
    cut.insert(cut.end(), {0, 10});
    EXPECT_EQ(text(unwrap(cut)), "weights: truncated table");
    EXPECT_EQ(text(unwrap(env(20, 1, 10, {11, 10, 1, 0}))), "weights: region table");  // gaps beyond kept
    // A huge row count in a tiny envelope fails on the table, not on memory.
    EXPECT_EQ(text(unwrap(env(20, 40, 10, {0, 10, 1, 0}))), "record image: truncated varint");
    // A region of two chunk sizes with one chunk fails before the output
    // is allocated; with the right chunk count it reaches the chunks.
    const Bytes pay = {0, 0, 1, 0, 1, 4, 0, 0, 0, 0};
    EXPECT_EQ(text(unwrap(env(2097162, 1, 10, {0, 0x80, 0x80, 0x80, 1, 1, 10}, pay))), "weights: chunks");
    EXPECT_EQ(text(unwrap(env(1048586, 1, 10, {0, 0x80, 0x80, 0x40, 1, 10}, pay))), "weights: truncated stream");
    const Bytes two = {0, 0, 1, 0, 2, 4, 4, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(text(unwrap(env(1048586, 1, 10, {0, 0x80, 0x80, 0x40, 1, 15}, two))), "weights: chunks");
}

// Every truncation of a real envelope is an error; a flipped byte is an
// error or, where the format cannot tell (the envelope has no checksum of
// its own), wrong bytes, and never a crash.
TEST(WeightEnvelope, Damage) {
    const Bytes f = safetensors_file(40000, 5);
    Bytes e;
    ASSERT_TRUE(write_envelope(f.data(), f.size(), e, compress_into_fast));
    for (size_t n = 9; n < e.size(); n += n < 200 ? 1 : 997)
        ASSERT_FALSE(unwrap(Bytes(e.begin(), e.begin() + static_cast<ptrdiff_t>(n))).ok()) << n;
    size_t errors = 0, flips = 0;
    for (size_t i = 8; i < e.size(); i += i < 300 ? 1 : 211) {
        Bytes d = e;
        d[i] ^= 0x01;
        auto r = unwrap(d);
        ++flips;
        // A flip the kept stream's container ignores may restore the input.
        errors += !r.ok();
    }
    EXPECT_GT(errors * 10, flips * 9);
}

// An object as 0.31.1 wrote it at level 3 (tests/data/weights/bf16-hash.zarn)
// restores: a safetensors file of one bf16 tensor whose sign, exponent and
// mantissa bits come from a multiplicative hash of the element's index.
TEST(WeightEnvelope, StoredObjectRestores) {
    const std::string h = R"({"w":{"dtype":"BF16","shape":[128,256],"data_offsets":[0,65536]}})";
    Bytes f(8 + h.size() + 65536);
    store_u64le(f.data(), h.size());
    std::memcpy(f.data() + 8, h.data(), h.size());
    for (uint32_t i = 0; i < 32768; ++i) {
        const uint32_t x = i * 2654435761u;
        const uint32_t v = (x >> 31) << 15 | (122 + ((x >> 27) & 1)) << 7 | ((x >> 20) & 1);
        store_u16le(f.data() + 8 + h.size() + 2 * i, static_cast<uint16_t>(v));
    }
    const Bytes object = test::read_file(std::string(ZARN_TEST_DATA) + "/weights/bf16-hash.zarn");
    ASSERT_EQ(std::memcmp(object.data(), kEnvelopeMagic, 8), 0);
    auto r = decompress(object.data(), object.size());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), f);
}

}  // namespace
}  // namespace zarn::weights
