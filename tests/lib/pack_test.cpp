/*
 * Tests the pack container, whose header is the magic "ZARNPACK", a varint object count, and the
 * varint length of a compressed list of zigzag length deltas; the list is followed by the coded
 * body. Packs are built with compress_pack through pack_of, or assembled by hand with raw_pack so
 * that count, list and body can disagree on purpose. They are read back through decompress_pack,
 * decompress_pack_object, decompress_pack_joined, the plain decompress and the C interface. The
 * damaged cases pin the exact error text that each header fault gives.
 */
#include "lib/pack.h"

#include <gtest/gtest.h>

#include <cstring>

#include "lib/cold.h"
#include "lib/decompress.h"
#include "lib/max.h"
#include "record/varint.h"
#include "support.h"
#include "zarn.h"

namespace zarn {
namespace {

using test::Buf;

// The views point into the callers' buffers, so the objects must stay alive until compress_pack
// returns; the level function is passed on unchanged.
Bytes pack_of(const std::vector<Buf>& objects, LevelFn level = compress_into_max) {
    std::vector<PackObject> views;
    for (const Buf& o : objects) views.push_back({o.data(), o.size()});
    Bytes out;
    compress_pack(views, out, level);
    return out;
}

// The decoded length list of a pack.
Bytes list_of(const Bytes& pack) {
    // Skips the eight magic bytes and discards the object count; the varint read next is the coded
    // list's length, and the list starts right after it.
    size_t cur = 8;
    (void)format::get_varint(pack.data(), pack.size(), cur);
    auto l = format::get_varint(pack.data(), pack.size(), cur);
    auto list = decompress(pack.data() + cur, *l);
    return list.ok() ? *list : Bytes{};
}

TEST(Pack, LengthListIsZigzagDeltas) {
    Bytes p = pack_of({{1, 2, 3, 4, 5}, {6, 7, 8}, {9, 10, 11}});
    // Lengths 5, 3, 3 give deltas +5, -2, 0, which zigzag to 10, 3, 0.
    EXPECT_EQ(list_of(p), (Bytes{10, 3, 0}));
    EXPECT_EQ(std::memcmp(p.data(), "ZARNPACK", 8), 0);
    // The count 3 is below 128, so its varint is the single byte right after the magic.
    EXPECT_EQ(p[8], 3);
}

TEST(Pack, RoundTrips) {
    Buf text = test::corpus("/usr/include", 300000);
    // Covers no objects, a single empty object, empty objects around a one-byte one, one large
    // object, and mixed sizes that include incompressible bytes.
    std::vector<std::vector<Buf>> cases = {
        {},
        {{}},
        {{}, {'a'}, {}, {}},
        {text},
        {Buf(text.begin(), text.begin() + 1000), {}, test::random_bytes(5000, 1), text},
    };
    for (const auto& objects : cases) {
        for (LevelFn level : {compress_into_max, compress_into_max_long}) {
            Bytes p = pack_of(objects, level);
            auto all = decompress_pack(p.data(), p.size());
            ASSERT_TRUE(all.ok()) << all.error().message();
            ASSERT_EQ(all->size(), objects.size());
            Bytes joined;
            for (size_t i = 0; i < objects.size(); ++i) {
                EXPECT_TRUE((*all)[i] == objects[i]);
                auto one = decompress_pack_object(p.data(), p.size(), i);
                ASSERT_TRUE(one.ok());
                EXPECT_TRUE(*one == objects[i]);
                append(joined, objects[i].data(), objects[i].size());
            }
            // The plain decoder treats a pack as the concatenation of its objects, and
            // decompressed_len must agree with that concatenation.
            auto j = decompress(p.data(), p.size());
            ASSERT_TRUE(j.ok());
            EXPECT_EQ(*j, joined);
            auto len = decompressed_len(p.data(), p.size());
            ASSERT_TRUE(len.ok());
            EXPECT_EQ(*len, joined.size());
            EXPECT_EQ(zarn_pack_len(p.data(), p.size()), static_cast<int64_t>(objects.size()));
            // An index equal to the count is the first one past the end and must be refused with
            // the pack's own error text.
            auto missing = decompress_pack_object(p.data(), p.size(), objects.size());
            ASSERT_FALSE(missing.ok());
            EXPECT_STREQ(missing.error().text(), kPackNoSuchObject);
        }
    }
}

TEST(Pack, ManyEqualLengthsAreReadable) {
    // 3000 objects of one length: the list codes into a few dozen bytes.
    std::vector<Buf> objects(3000, Buf{'o', 'b', 'j'});
    // A distinct third byte keeps the objects' contents apart, while every length delta after the
    // first stays zero.
    for (size_t i = 0; i < objects.size(); ++i) objects[i][2] = static_cast<uint8_t>(i);
    Bytes p = pack_of(objects);
    auto all = decompress_pack(p.data(), p.size());
    ASSERT_TRUE(all.ok()) << all.error().message();
    ASSERT_EQ(all->size(), 3000u);
    EXPECT_TRUE((*all)[2999] == objects[2999]);
}

// Each of the list and the body is coded separately with compress_into_max, and the count is
// written as given, so a test can make the header contradict the list or the body.
Bytes raw_pack(uint32_t count, const Bytes& list, const Bytes& body_content) {
    Bytes coded_list, body;
    compress_into_max(list.data(), list.size(), coded_list);
    compress_into_max(body_content.data(), body_content.size(), body);
    Bytes p = {'Z', 'A', 'R', 'N', 'P', 'A', 'C', 'K'};
    record::put_varint(p, count);
    record::put_varint(p, coded_list.size());
    append(p, coded_list.data(), coded_list.size());
    append(p, body.data(), body.size());
    return p;
}

TEST(Pack, DamagedPacks) {
    Bytes good = pack_of({{1, 2, 3}, {4}});
    struct Case {
        Bytes pack;
        const char* text;
    };
    // Zigzag of +big is big << 1, so the first length decodes to 2^63-1, and the zero delta
    // repeats it for the second object.
    const uint64_t big = (uint64_t{1} << 63) - 1;
    Bytes two_big;
    record::put_varint(two_big, big << 1);  // +big
    record::put_varint(two_big, 0);         // +0: the total passes 2^64
    // The lengths decode to 1 and then 1 - 3 = -2, a negative length.
    Bytes negative;
    record::put_varint(negative, 2);  // +1
    record::put_varint(negative, 5);  // -3
    // In order: a pack cut to its magic and count, a wrong magic, an unterminated count varint, a
    // list length of 50 with one byte after it, five objects but two list bytes, a negative
    // length, and lengths 3 and 3 (zigzag 6 then 0) totalling 6 against a 5-byte body.
    Case cases[] = {
        {Bytes(good.begin(), good.begin() + 9), kNotAPack},
        {{'Z', 'A', 'R', 'N', 'P', 'A', 'C', 'X', 0, 0}, kNotAPack},
        {{'Z', 'A', 'R', 'N', 'P', 'A', 'C', 'K', 0x80, 0x80}, kPackCount},
        {{'Z', 'A', 'R', 'N', 'P', 'A', 'C', 'K', 1, 50, 0}, kPackIndex},
        {raw_pack(5, {2, 2}, {}), kPackCount},  // more objects than list bytes
        {raw_pack(2, negative, {}), kPackLength},
        {raw_pack(2, {6, 0}, {1, 2, 3, 4, 5}), kPackLengths},
    };
    for (const Case& c : cases) {
        auto r = decompress_pack(c.pack.data(), c.pack.size());
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_STREQ(r.error().text(), c.text);
        // The plain decoder must also refuse every one of these packs, not only the pack reader.
        auto j = decompress(c.pack.data(), c.pack.size());
        ASSERT_FALSE(j.ok());
    }
    // The two huge lengths are checked through the joined path and the single-object path, since
    // these are separate ways to read the lengths.
    Bytes huge = raw_pack(2, two_big, {});
    auto r = decompress_pack_joined(huge.data(), huge.size());
    ASSERT_FALSE(r.ok());
    EXPECT_STREQ(r.error().text(), kPackLengths);
    auto obj = decompress_pack_object(huge.data(), huge.size(), 1);
    ASSERT_FALSE(obj.ok());
    EXPECT_STREQ(obj.error().text(), kPackLengths);
    // Nine bytes hold the magic and the count but no list length, so counting fails with -1.
    EXPECT_EQ(zarn_pack_len(good.data(), 9), -1);
}

TEST(Pack, CountingKeepsNoLengths) {
    // Sixteen million empty objects in a few KB: counting them, or
    // extracting one, must not hold eight bytes per object.
    constexpr uint32_t kCount = 16u << 20;
    // Zero bytes decode to a first length of 0 and zero deltas after it, so all 16 Mi objects are
    // empty.
    const Bytes list(kCount, 0);  // zigzag(0) each
    const Bytes p = raw_pack(kCount, list, {});
    ASSERT_LT(p.size(), 64u << 10);
    // Everything that runs inside the lambda counts towards the measured peak memory growth.
    const uint64_t grown = test::peak_rss_growth([&] {
        EXPECT_EQ(zarn_pack_len(p.data(), p.size()), int64_t{kCount});
        uint8_t* obj = nullptr;
        size_t n = 0;
        EXPECT_EQ(zarn_unpack_object(p.data(), p.size(), kCount - 1, &obj, &n), 0);
        EXPECT_EQ(n, 0u);
        auto total = decompressed_len(p.data(), p.size());
        EXPECT_TRUE(total.ok() && *total == 0);
        // Restoring them all sums the lengths as they are read.
        uint8_t out[1];
        // A capacity of zero is enough here, because the total restored length is zero.
        EXPECT_EQ(zarn_decompress(p.data(), p.size(), out, 0), 0);
        EXPECT_EQ(zarn_decompress_parallel(p.data(), p.size(), out, sizeof out), 0);
        EXPECT_EQ(zarn_decompress2(p.data(), p.size(), &obj, &n), 0);
        EXPECT_EQ(n, 0u);
        auto joined = decompress(p.data(), p.size());
        EXPECT_TRUE(joined.ok() && joined->empty());
    });
    // The decoded list (one byte an object) is all that may stay: a few
    // copies of it, but far from the eight bytes an object (128 MB) of a kept
    // length table. AddressSanitizer keeps up to 256 MB of freed buffers in
    // quarantine, more the more threads free them, so only the Release run
    // can tell the two apart.
    if (!test::kSanitized) {
        // 6 bytes an object is about 96 MiB: room for a few one-byte-per-object copies of the
        // list, but below the 128 MiB of a kept eight-byte length table.
        EXPECT_LT(grown, uint64_t{kCount} * 6) << grown;
    }
}

TEST(Pack, CountBeyondThirtyTwoBitsIsRefused) {
    if constexpr (sizeof(size_t) < 8) GTEST_SKIP() << "a 32-bit size_t cannot name 2^32 objects";
    // Refused before the arrays are read, so two entries are enough.
    const uint8_t a[] = {1};
    const uint8_t* ptrs[] = {a, a};
    const uint64_t lens[] = {1, 1};
    uint8_t* out = nullptr;
    size_t n = 0;
    // Both 2^32 and 2^32 + 2 are refused, so the check is not only for an exact power of two.
    EXPECT_EQ(zarn_pack(ptrs, lens, size_t{1} << 32, 3, &out, &n), -1);
    EXPECT_EQ(zarn_pack(ptrs, lens, (size_t{1} << 32) + 2, 3, &out, &n), -1);
}

TEST(Pack, ColdBodyOverEightMiBIsOneEnvelope) {
    // Units of a body would each be a cold envelope, and cold envelopes do
    // not concatenate: the body must be one envelope, whatever its size.
    if (test::kSanitized) GTEST_SKIP() << "about ten seconds of the cold coder: release builds only";
    // The corpus may hold less than was asked for, so the size is checked before the test relies
    // on it.
    Buf body = test::corpus("/usr/lib/x86_64-linux-gnu", (9 << 20) + 4096);
    ASSERT_GT(body.size(), size_t{9} << 20);
    // The 100-byte first object is a cut point inside the body; restoring the pack joined must
    // give the whole corpus slice back.
    Bytes p = pack_of({Buf(body.begin(), body.begin() + 100), Buf(body.begin() + 100, body.end())},
                      compress_into_cold);
    // The body must start with the cold magic itself, which shows it is one envelope and not a
    // sequence of units.
    auto view = pack_envelope(p.data(), p.size());
    ASSERT_TRUE(view.ok());
    EXPECT_EQ(std::memcmp(view->body, "ZARNCOLD", 8), 0);
    auto back = decompress_pack_joined(p.data(), p.size());
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_TRUE(*back == body);
}

TEST(Pack, CInterface) {
    const uint8_t a[] = {1, 2, 3};
    // A null pointer is given only with a zero length, and the third length takes just the first
    // two bytes of a.
    const uint8_t* ptrs[] = {a, nullptr, a};
    const uint64_t lens[] = {3, 0, 2};
    uint8_t* out = nullptr;
    size_t n = 0;
    // Zero objects with null arrays is a valid call and produces an output that must be freed.
    EXPECT_EQ(zarn_pack(nullptr, nullptr, 0, 3, &out, &n), 0);
    zarn_free(out, n);
    // Levels 2 and 7 are refused, while 3 and 6 are accepted in this file.
    EXPECT_EQ(zarn_pack(ptrs, lens, 3, 2, &out, &n), -1);
    EXPECT_EQ(zarn_pack(ptrs, lens, 3, 7, &out, &n), -1);
    EXPECT_EQ(zarn_pack(nullptr, lens, 3, 3, &out, &n), -1);
    ASSERT_EQ(zarn_pack(ptrs, lens, 3, 6, &out, &n), 0);
    EXPECT_EQ(zarn_pack_len(out, n), 3);
    uint8_t* obj = nullptr;
    size_t obj_len = 0;
    ASSERT_EQ(zarn_unpack_object(out, n, 2, &obj, &obj_len), 0);
    EXPECT_EQ(Bytes(obj, obj + obj_len), (Bytes{1, 2}));
    zarn_free(obj, obj_len);
    ASSERT_EQ(zarn_unpack_object(out, n, 1, &obj, &obj_len), 0);
    EXPECT_EQ(obj_len, 0u);
    // Even an empty object comes back as a non-null pointer.
    EXPECT_NE(obj, nullptr);
    // An index past the end returns -2, which keeps it apart from the -1 returned for bad
    // arguments.
    EXPECT_EQ(zarn_unpack_object(out, n, 3, &obj, &obj_len), -2);
    EXPECT_EQ(zarn_unpack_object(nullptr, n, 0, &obj, &obj_len), -1);
    zarn_free(out, n);
}

}  // namespace
}  // namespace zarn
