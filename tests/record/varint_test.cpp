/*
 * Tests the variable-length integers: seven value bits per byte, lowest group first, with the high
 * bit marking that another byte follows. record::put_varint writes them, and record::get_varint
 * reads them at a cursor, returning a result or a corruption error. get_varint64 and the 32-bit
 * format::get_varint are checked against the same inputs. For example, 300 has low seven bits
 * 0x2C, which becomes 0xAC with the continuation bit, followed by 300 >> 7 = 2, giving AC02.
 */
#include "record/varint.h"

#include <gtest/gtest.h>

#include "support.h"

namespace zarn {
namespace {

using test::Buf;
using test::from_hex;

TEST(Varint, PutWritesShortestForm) {
    struct Case {
        uint64_t value;
        const char* hex;
    } cases[] = {
        {0, "00"},
        {127, "7F"},
        {128, "8001"},
        {300, "AC02"},
        {16384, "808001"},
        {0xFFFFFFFFull, "FFFFFFFF0F"},
        {UINT64_MAX, "FFFFFFFFFFFFFFFFFF01"},
    };
    // The largest 64-bit value needs ten bytes, the tenth holding only its top bit.
    for (const auto& c : cases) {
        Bytes out;
        record::put_varint(out, c.value);
        EXPECT_EQ(out, from_hex(c.hex)) << c.value;
    }
}

// Every read is checked with the value at the very end of the input (slow
// path) and with padding behind it (the 8-byte fast path), which must agree.
TEST(Varint, GetReadsWithAndWithoutSlack) {
    // A tenth byte's bits above bit 63 are dropped. Nine 0xFF bytes give 63 ones, and a final 02
    // adds only bit 64, so the result is INT64_MAX. Ten bytes that all continue are too long; a
    // run that ends on a continuing byte is truncated.
    struct Case {
        const char* hex;
        bool ok;
        uint64_t value;
        const char* error;
        size_t consumed;
    } cases[] = {
        {"00", true, 0, nullptr, 1},
        {"7F", true, 127, nullptr, 1},
        {"8001", true, 128, nullptr, 2},
        {"AC02", true, 300, nullptr, 2},
        {"FFFF7F", true, 2097151, nullptr, 3},
        {"808001", true, 16384, nullptr, 3},
        {"80808001", true, 1u << 21, nullptr, 4},
        {"FFFFFFFF0F", true, 0xFFFFFFFFull, nullptr, 5},
        {"FFFFFFFFFFFFFFFFFF7F", true, UINT64_MAX, nullptr, 10},
        {"FFFFFFFFFFFFFFFFFF02", true, INT64_MAX, nullptr, 10},
        {"FFFFFFFFFFFFFFFFFF01", true, UINT64_MAX, nullptr, 10},
        {"8000", true, 0, nullptr, 2},  // non-shortest forms still read
        {"FFFFFFFFFFFFFFFFFFFF", false, 0, record::kVarintTooLong, 0},
        {"80", false, 0, record::kTruncatedVarint, 0},
        {"", false, 0, record::kTruncatedVarint, 0},
        {"FFFFFFFFFFFFFFFFFF", false, 0, record::kTruncatedVarint, 0},
    };
    for (const auto& c : cases) {
        Buf exact = from_hex(c.hex);
        for (size_t pad : {0, 1, 7, 8, 16}) {
            Buf in = exact;
            // Padding bytes carry the continuation bit, so a reader that went past the value's own
            // last byte would read a different number.
            in.resize(exact.size() + pad, 0x80);  // slack that must not be read as part of a value
            // A failing input already ends in a continuing byte or runs too long, so padding is
            // only tried for valid inputs.
            if (!c.ok && pad) continue;            // padding would extend an incomplete varint
            size_t cur = 0;
            auto r = record::get_varint(in.data(), exact.size() + (c.ok ? pad : 0), cur);
            ASSERT_EQ(r.ok(), c.ok) << c.hex << " pad " << pad;
            if (c.ok) {
                EXPECT_EQ(*r, c.value) << c.hex;
                EXPECT_EQ(cur, c.consumed) << c.hex;
                size_t cur2 = 0;
                // get_varint64 returns an optional value rather than an error, and it is given the
                // whole padded buffer.
                auto r2 = get_varint64(in.data(), in.size(), cur2);
                ASSERT_TRUE(r2.has_value());
                EXPECT_EQ(*r2, c.value);
            } else {
                // The error must be the corruption error built from the case's message constant.
                EXPECT_EQ(r.error(), CodecError::corrupted(c.error)) << c.hex;
                size_t cur2 = 0;
                EXPECT_FALSE(get_varint64(in.data(), exact.size(), cur2).has_value());
            }
        }
    }
}

TEST(Varint, RoundTripsAcrossBoundariesAtAnyCursor) {
    std::vector<uint64_t> values;
    for (int bits = 0; bits <= 64; ++bits) {
        // Values sit around each power of two. When bits is 0, v - 1 is 0; when bits is 64, v + 1
        // wraps to 0.
        uint64_t v = bits == 64 ? UINT64_MAX : (uint64_t{1} << bits);
        values.push_back(v);
        values.push_back(v - 1);
        values.push_back(v + 1);
    }
    Bytes stream;
    for (uint64_t v : values) record::put_varint(stream, v);
    size_t cur = 0;
    for (uint64_t v : values) {
        auto r = record::get_varint(stream.data(), stream.size(), cur);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, v);
    }
    // The reads share one cursor, so each must stop exactly at the next value's first byte.
    EXPECT_EQ(cur, stream.size());
}

TEST(Varint, U32Reader) {
    struct Case {
        const char* hex;
        bool ok;
        uint32_t value;
    } cases[] = {
        {"FFFFFFFF0F", true, 0xFFFFFFFFu}, {"FFFFFFFF1F", true, 0xFFFFFFFFu}, {"FFFFFFFF80", false, 0},
        {"AC02", true, 300},               {"80", false, 0},                  {"", false, 0},
        {"FFFFFFFF", false, 0},
    };
    for (const auto& c : cases) {
        Buf in = from_hex(c.hex);
        size_t cur = 0;
        // The 32-bit reader takes at most five bytes and drops bits above 31, so a fifth byte of
        // 1F reads like 0F. A fifth byte that still continues fails.
        auto r = format::get_varint(in.data(), in.size(), cur);
        ASSERT_EQ(r.has_value(), c.ok) << c.hex;
        if (c.ok) {
            EXPECT_EQ(*r, c.value) << c.hex;
        }
    }
}

}  // namespace
}  // namespace zarn
