// Damaged and hostile containers of every kind the codec writes: truncation,
// nesting and claimed sizes end in errors, never in crashes or unbounded
// allocation.
#include <gtest/gtest.h>

#include <cstring>

#include "lib/base.h"
#include "lib/capi.h"
#include "lib/cold.h"
#include "lib/decompress.h"
#include "lib/max.h"
#include "lib/pack.h"
#include "lib/records.h"
#include "record/varint.h"
#include "support.h"
#include "zarn.h"

namespace zarn {
namespace {

using test::Buf;

Bytes with_level(const Buf& in, int32_t level, uint32_t records = 0) {
    uint8_t* p = nullptr;
    size_t n = 0;
    EXPECT_EQ(zarn_compress2(in.data(), in.size(), level, records, 1, &p, &n), 0);
    Bytes out(p, p + n);
    zarn_free(p, n);
    return out;
}

// Every kind of container, for a text of a few blocks.
std::vector<std::pair<std::string, Bytes>> containers(const Buf& text) {
    std::vector<std::pair<std::string, Bytes>> c;
    for (int32_t level : {0, 1, 2, 3, 4, 6}) c.push_back({"level " + std::to_string(level), with_level(text, level)});
    Buf small(text.begin(), text.begin() + 20000);
    c.push_back({"cold", with_level(small, 5)});
    // A records envelope made directly, whatever the pay test says.
    Bytes rec;
    records_units(text.data(), text.size(), rec, compress_into_max);
    c.push_back({"records", rec});
    Bytes pack;
    const PackObject objects[] = {{text.data(), 1000}, {text.data() + 1000, text.size() - 1000}};
    compress_pack(objects, pack, compress_into_max);
    c.push_back({"pack", pack});
    return c;
}

TEST(Hostile, TruncatedContainersFail) {
    Buf text = test::corpus("/usr/include", 600000);
    for (const auto& [name, full] : containers(text)) {
        const Buf original = name == "cold" ? Buf(text.begin(), text.begin() + 20000) : text;
        auto whole = decompress(full.data(), full.size());
        ASSERT_TRUE(whole.ok()) << name;
        ASSERT_TRUE(*whole == original) << name;
        // Cuts everywhere in the first bytes, then spread over the rest.
        for (size_t cut = 0; cut < full.size(); cut += cut < 300 ? 1 : 997) {
            auto r = decompress(full.data(), cut);
            // A block stream cut between blocks is a shorter stream: it may
            // restore, but only to a prefix of the original.
            if (r.ok()) {
                ASSERT_TRUE(r->size() < original.size() &&
                            std::equal(r->begin(), r->end(), original.begin()))
                    << name << " cut at " << cut;
            }
            uint8_t out[64];
            (void)zarn_decompress(full.data(), cut, out, sizeof out);
            (void)zarn_decompressed_len(full.data(), cut);
        }
    }
}

TEST(Hostile, NestingIsBounded) {
    // A records envelope whose one raw unit is another records envelope,
    // sixty-four deep.
    Bytes inner = with_level({'x'}, 3);
    for (int depth = 0; depth < 64; ++depth) {
        Bytes e = {'Z', 'A', 'R', 'N', 'R', 'E', 'C', 'S', 1};
        record::put_varint(e, 1);
        record::put_varint(e, inner.size());
        e.push_back(0);
        append(e, inner.data(), inner.size());
        inner = std::move(e);
    }
    auto r = decompress(inner.data(), inner.size());
    ASSERT_FALSE(r.ok());
    EXPECT_STREQ(r.error().text(), kNestedTooDeep);
    uint8_t out[8];
    EXPECT_EQ(zarn_decompress(inner.data(), inner.size(), out, sizeof out), -2);
    EXPECT_EQ(zarn_decompress_parallel(inner.data(), inner.size(), out, sizeof out), -2);
}

// A records envelope of raw units, each holding `unit` and restoring to
// `raw_len` bytes.
Bytes records_of(const Bytes& unit, uint64_t raw_len, size_t units) {
    Bytes e = {'Z', 'A', 'R', 'N', 'R', 'E', 'C', 'S'};
    record::put_varint(e, units);
    for (size_t i = 0; i < units; ++i) {
        record::put_varint(e, raw_len);
        record::put_varint(e, unit.size());
        e.push_back(0);
    }
    for (size_t i = 0; i < units; ++i) append(e, unit.data(), unit.size());
    return e;
}

TEST(Hostile, NestingCountsTheSameOnEveryThread) {
    // Many units, each a chain of envelopes: whichever thread decodes a unit,
    // it counts from the outer envelope's depth. One level fewer decodes.
    for (int wraps : {6, 7}) {
        Bytes unit = with_level({'x'}, 0);
        for (int i = 0; i < wraps; ++i) unit = records_of(unit, 1, 1);
        const Bytes outer = records_of(unit, 1, 64);
        for (int round = 0; round < 20; ++round) {
            uint8_t out[64];
            const int64_t n = zarn_decompress(outer.data(), outer.size(), out, sizeof out);
            auto r = decompress(outer.data(), outer.size());
            if (wraps == 6) {
                ASSERT_EQ(n, 64) << round;
                ASSERT_TRUE(r.ok() && r->size() == 64) << round;
            } else {
                ASSERT_EQ(n, -2) << round;
                ASSERT_FALSE(r.ok()) << round;
                ASSERT_STREQ(r.error().text(), kNestedTooDeep) << round;
            }
        }
    }
}

TEST(Hostile, AllocatingDecoderFailsOnce) {
    // zarn_decompress2 decodes a damaged container once, in place, and
    // answers from that; only implausible claims go the general way.
    Buf text = test::corpus("/usr/include", 300000);
    for (const auto& [name, good] : containers(text)) {
        Bytes bad = good;
        bad[bad.size() - 40] ^= 0x21;
        uint8_t* p = nullptr;
        size_t n = 0;
        const auto way = capi::decode_in_place(bad.data(), bad.size(), &p, &n);
        if (way == capi::InPlace::Skipped) {
            EXPECT_FALSE(decompressed_len(bad.data(), bad.size()).ok()) << name;
        } else {
            EXPECT_EQ(way, capi::InPlace::Failed) << name;
        }
        EXPECT_EQ(zarn_decompress2(bad.data(), bad.size(), &p, &n), -2) << name;
        ASSERT_EQ(capi::decode_in_place(good.data(), good.size(), &p, &n), capi::InPlace::Done) << name;
        zarn_free(p, n);
    }
    // Four bytes of payload claiming 32 MiB: not reserved, decoded as it grows.
    const Bytes claim = {'Z', 'A', 'R', 'N', 'C', 'O', 'L', 'D', 1, 0x80, 0x80, 0x80, 0x10, 4, 0, 0, 0, 0, 1, 2, 3, 4};
    uint8_t* p = nullptr;
    size_t n = 0;
    EXPECT_EQ(capi::decode_in_place(claim.data(), claim.size(), &p, &n), capi::InPlace::Skipped);
    EXPECT_EQ(zarn_decompress2(claim.data(), claim.size(), &p, &n), -2);
}

TEST(Hostile, DeltaAgainstAnotherBaseFails) {
    Buf base = test::corpus("/usr/include", 300000);
    Buf src = base;
    src[1000] ^= 1;
    Bytes delta;
    compress_with_base(base, src, delta, false);
    auto ok = decompress_with_base(base, delta);
    ASSERT_TRUE(ok.ok());
    EXPECT_TRUE(*ok == src);
    Buf other = base;
    other[5] ^= 1;
    EXPECT_FALSE(decompress_with_base(other, delta).ok());
    for (size_t cut = 0; cut < delta.size(); cut += 1 + cut / 8) {
        auto r = decompress_with_base(base, std::span<const uint8_t>(delta.data(), cut));
        EXPECT_FALSE(r.ok()) << cut;
    }
}

}  // namespace
}  // namespace zarn
