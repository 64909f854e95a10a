/*
 * Tests the decoder's entry points (decompress, decompress_into, decompressed_len,
 * total_uncompressed_len and embedded_envelopes) on small hand-built inputs: stored blocks, raw
 * 36-byte headers with chosen fields, and "ZARNGZIP" or "ZARNDEFL" envelopes with crafted side
 * info. Most tests feed one input to several entry points and expect the same result or the same
 * CodecError from each. Damaged checksums, unsupported flags, truncated or overflowing side info,
 * inflated size claims and deep nesting must each end in an error instead of a crash or a large
 * allocation.
 */
#include "lib/decompress.h"

#include <gtest/gtest.h>

#include <cstring>

#include "format/checksum.h"
#include "lib/block_stream.h"
#include "record/varint.h"
#include "support.h"

namespace zarn {
namespace {

using format::BlockHeader;
using test::Buf;
using E = CodecError;

// Any nonzero `start` marks the block as a stream start; passing 0 gives a continuation block that
// only makes sense behind another block.
Buf stored(const std::string& s, uint16_t start = format::FLAG_STREAM_START) {
    return test::stored_block(s, start != 0);
}

Buf cat(std::initializer_list<Buf> parts) { return test::concat(parts); }

// A 36-byte header with the given fields, then `payload`.
Buf block(uint16_t version, uint16_t flags, uint32_t raw, uint32_t items, uint32_t section, const Buf& payload,
          uint32_t checksum = 0) {
    // Builds the header field by field, so a test can set values the encoder would never write
    // together.
    BlockHeader h;
    h.version = version;
    h.flags = flags;
    h.checksum = checksum;
    h.raw_len = raw;
    h.item_count = items;
    h.section_len = section;
    // The section counts toward the payload, so the rest is literals: a 5-byte payload with a
    // 1-byte section gives literals_len 4.
    h.literals_len = static_cast<uint32_t>(payload.size() - section);
    // For versions other than 6 the literals length field is written as zero.
    if (version != 6) h.literals_len = 0;
    Bytes out;
    h.write(out);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Decompress, StoredStreamsRestore) {
    struct Case {
        Buf in;
        std::string want;
    } cases[] = {
        {{}, ""},
        {stored("abc"), "abc"},
        {stored(""), ""},
        {cat({stored("hello "), stored("world", 0)}), "hello world"},
        {cat({stored("unit one,"), stored(" unit two")}), "unit one, unit two"},
    };
    // Each case goes through all three decoding paths, and they must agree on both content and
    // length.
    for (const auto& c : cases) {
        auto r = decompress(c.in.data(), c.in.size());
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(str(*r), c.want);
        auto n = decompressed_len(c.in.data(), c.in.size());
        ASSERT_TRUE(n.ok());
        EXPECT_EQ(*n, c.want.size());
        // The buffer is exactly the expected length, so decompress_into has no spare room.
        Buf out(c.want.size());
        auto into = decompress_into(c.in.data(), c.in.size(), out.data(), out.size());
        ASSERT_TRUE(into.ok());
        EXPECT_EQ(*into, c.want.size());
        EXPECT_EQ(std::string(out.begin(), out.end()), c.want);
    }
}

TEST(Decompress, BlockStreamErrors) {
    // Two blocks of 6 and 5 bytes, 11 in all; the capacity case below gives it 10.
    Buf two = cat({stored("hello "), stored("world", 0)});

    Buf bad_crc = stored("abc");
    // Bytes 8 to 11 of the header hold the checksum; 0x1A2B no longer matches the CRC32C of "abc",
    // and both errors report the stored and the computed value.
    store_u32le(bad_crc.data() + 8, 0x1A2B);

    Buf old_sum = stored("abc");  // flag 0x20 clear: checksum32 is accepted
    // Bytes 6 and 7 hold the flags; with 0x20 clear the checksum is checked as checksum32 instead
    // of CRC32C, which is why the old-style sum is written next.
    store_u16le(old_sum.data() + 6, 0x03);
    store_u32le(old_sum.data() + 8, format::checksum32(reinterpret_cast<const uint8_t*>("abc"), 3));

    // Flag 0x04 is refused as Huffman-coded tokens before any of the payload is read.
    Buf huffman = block(6, 0x24, 4, 1, 1, Buf{0x04, 'a', 'b', 'c', 'd'});
    // Claims two items while the token section is only 1 byte long, so the counts cannot agree.
    Buf mismatch = block(6, 0x20, 4, 2, 1, Buf{0x04, 'a', 'b', 'c', 'd'});
    // A coded block from the library's own writer whose token bytes carry a dictionary id the
    // decoder rejects.
    Buf dict9 = [] {
        Bytes out;
        const uint8_t raw[10] = {};
        write_coded_block(raw, 10, 1, 1, format::FLAG_STREAM_START, test::from_hex("8001000000"), out);
        return out;
    }();
    // A version 7 header with a 26-byte section; the single nonzero byte is enough to trip the
    // dictionary id check.
    Buf dict7 = [] {
        Buf p(26, 0);
        p[2] = 7;
        return block(7, 0x22, 100, 1, 26, p);
    }();

    // into_err is expected from decompress_into with `cap` bytes of room, whole_err from the
    // allocating decompress; the stray-bytes case shows the two can name different errors.
    struct Case {
        const char* name;
        Buf in;
        size_t cap;
        E into_err;
        E whole_err;
    } cases[] = {
        {"capacity one short", two, 10, E::output_too_small(11, 10), E::invalid_magic() /* unused */},
        {"checksum changed", bad_crc, 3, E::checksum_mismatch(0x1A2B, format::crc32c(reinterpret_cast<const uint8_t*>("abc"), 3)),
         E::checksum_mismatch(0x1A2B, format::crc32c(reinterpret_cast<const uint8_t*>("abc"), 3))},
        {"three stray bytes", cat({two, Buf{1, 2, 3}}), 64, E::corrupted(format::kTrailingBlock),
         E::corrupted(format::kTrailingHeader)},
        {"huffman tokens", huffman, 64, E::corrupted(kHuffmanTokens), E::corrupted(kHuffmanTokens)},
        {"token section mismatch", mismatch, 64, E::corrupted(kTokenSectionMismatch),
         E::corrupted(kTokenSectionMismatch)},
        {"v9 dictionary id", dict9, 64, E::corrupted(kDictionaryIdMismatch), E::corrupted(kDictionaryIdMismatch)},
        {"v7 dictionary id", dict7, 128, E::corrupted(kDictionaryIdMismatch), E::corrupted(kDictionaryIdMismatch)},
        {"base envelope", cat({test::from_string("ZARNBASE"), Buf(8, 0)}), 64, E::corrupted(kBaseEnvelopeNeedsBase),
         E::corrupted(kBaseEnvelopeNeedsBase)},
    };
    for (const auto& c : cases) {
        Buf out(c.cap);
        auto into = decompress_into(c.in.data(), c.in.size(), out.data(), out.size());
        ASSERT_FALSE(into.ok()) << c.name;
        EXPECT_EQ(into.error(), c.into_err) << c.name << ": " << into.error().debug();
        // The allocating decoder sizes its own output, so a too-small capacity cannot happen there
        // and that case's whole_err is never compared.
        if (std::string(c.name) == "capacity one short") continue;
        auto whole = decompress(c.in.data(), c.in.size());
        ASSERT_FALSE(whole.ok()) << c.name;
        EXPECT_EQ(whole.error(), c.whole_err) << c.name << ": " << whole.error().debug();
    }

    // Run after the failures: a checksum32 sum with flag 0x20 clear decodes normally.
    auto ok = decompress(old_sum.data(), old_sum.size());
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_EQ(str(*ok), "abc");
}

TEST(Decompress, ShortMagicsAreTriedAsBlockStreams) {
    // 15 bytes starting "ZARNBASE" and 9 bytes starting "ZARNPACK" are not
    // envelopes; the block reader sees a compact header lead there instead.
    Buf base15 = cat({test::from_string("ZARNBASE"), Buf(7, 0)});
    Buf pack9 = cat({test::from_string("ZARNPACK"), Buf{1}});
    // The error must not be the base-envelope one and must equal what total_uncompressed_len
    // gives, which shows these inputs took the block-stream path.
    for (const Buf& in : {base15, pack9}) {
        auto r = decompress(in.data(), in.size());
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error(), E::corrupted(kBaseEnvelopeNeedsBase));
        auto direct = total_uncompressed_len(in.data(), in.size());
        ASSERT_FALSE(direct.ok());
        EXPECT_EQ(r.error(), direct.error());
    }
}

// An embedded "ZARNGZIP" envelope after plain blocks: its side info records
// one stream of plain length 5.
Buf gzip_envelope(uint64_t original, const Buf& tail) {
    // Layout: magic, varint original length, varint side-info length, side info, then `tail` as
    // the blocks that follow.
    Bytes side;
    record::put_varint(side, 1);  // count
    record::put_varint(side, 0);  // a, skipped
    record::put_varint(side, 0);  // b, skipped
    record::put_varint(side, 5);  // t: plain length
    // Eight zero bytes end the one member's record.
    side.insert(side.end(), 8, 0);
    Bytes env = test::from_string("ZARNGZIP");
    record::put_varint(env, original);
    record::put_varint(env, side.size());
    env.insert(env.end(), side.begin(), side.end());
    env.insert(env.end(), tail.begin(), tail.end());
    return env;
}

TEST(Decompress, EmbeddedEnvelopeErrors) {
    Buf lead = stored("abc");
    struct Case {
        const char* name;
        Buf in;
        E err;
    } cases[] = {
        {"no blocks behind", cat({lead, gzip_envelope(9, {})}), E::corrupted(format::kTruncatedHeader)},
        {"blocks past the plain length", cat({lead, gzip_envelope(9, stored("123456"))}),
         E::corrupted(kEmbeddedDoesNotClose)},
        {"blocks meet the plain length but nothing re-creates the stream",
         cat({lead, gzip_envelope(9, stored("12345"))}), E::corrupted(kEmbeddedDoesNotClose)},
        {"side info that does not read", cat({lead, test::from_string("ZARNGZIP"), Buf{9, 2, 5, 0x80}}),
         E::corrupted(kEmbeddedDoesNotClose)},
    };
    // embedded_envelopes returns a value only once it detects an envelope; each error must also
    // come out of decompress and decompressed_len unchanged.
    for (const auto& c : cases) {
        auto det = embedded_envelopes(c.in.data(), c.in.size());
        ASSERT_TRUE(det.has_value()) << c.name;
        ASSERT_FALSE(det->ok()) << c.name;
        EXPECT_EQ(det->error(), c.err) << c.name << ": " << det->error().debug();
        auto whole = decompress(c.in.data(), c.in.size());
        ASSERT_FALSE(whole.ok());
        EXPECT_EQ(whole.error(), c.err) << c.name;
        auto len = decompressed_len(c.in.data(), c.in.size());
        ASSERT_FALSE(len.ok());
        EXPECT_EQ(len.error(), c.err) << c.name;
    }
    // A plain stream is not such a stream.
    Buf plain = cat({lead, stored("x", 0)});
    // Two stored blocks with no envelope give no value at all, rather than an error.
    EXPECT_FALSE(embedded_envelopes(plain.data(), plain.size()).has_value());
}

// Hostile side info: skips far past the end and counts that overflow the
// running sum must be refused, not followed.
TEST(Decompress, EmbeddedSideInfoCannotEscape) {
    Bytes side;
    record::put_varint(side, 3);
    for (int i = 0; i < 3; ++i) {
        record::put_varint(side, 0);
        record::put_varint(side, 0);
        // Three such lengths add past 2^64, so a running sum without overflow checks would wrap to
        // a small number.
        record::put_varint(side, UINT64_MAX);  // plain lengths that overflow when summed
        side.insert(side.end(), 8, 0);
    }
    Bytes skip_far;
    record::put_varint(skip_far, 1);
    // A skip count far larger than the side info itself.
    record::put_varint(skip_far, UINT64_MAX / 2);  // skip beyond the side info
    for (const Bytes& s : {side, skip_far}) {
        Bytes env = test::from_string("ZARNGZIP");
        // The envelope claims an original length of 1 byte.
        record::put_varint(env, 1);
        record::put_varint(env, s.size());
        env.insert(env.end(), s.begin(), s.end());
        Buf in = cat({stored("abc"), env});
        auto r = decompress(in.data(), in.size());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), E::corrupted(kEmbeddedDoesNotClose));
    }
}

// Headers of a few bytes can each claim 256 KiB; the claim alone must not
// make the decoder reserve it.
TEST(Decompress, ClaimedTotalsDoNotReserveMemoryUpFront) {
    Bytes in;
    BlockHeader h;
    h.flags = format::FLAG_CRC32C;
    h.raw_len = format::MAX_BLOCK_SIZE;
    h.item_count = 1;
    h.literals_len = 1;
    // Compact headers carry no payload, so 50000 of them take up little space while each claims a
    // full block.
    for (int i = 0; i < 50000; ++i) h.write_compact(in);  // claims ~12 GiB
    auto n = decompressed_len(in.data(), in.size());
    ASSERT_TRUE(n.ok());
    // The expected total is computed in 64 bits so the product cannot wrap.
    EXPECT_EQ(*n, uint64_t{50000} * format::MAX_BLOCK_SIZE);
    auto r = decompress(in.data(), in.size());  // fails at the first block, cheaply
    EXPECT_FALSE(r.ok());
}

TEST(Decompress, NestingDepthIsBounded) {
    // A deflate envelope whose side info is itself such an envelope, many
    // levels deep: parse_any decodes each side info recursively.
    Bytes inner = stored("abc");
    // Each level puts a stored "x" block in front of a "ZARNDEFL" envelope whose side info is the
    // whole previous level, 64 levels deep.
    for (int i = 0; i < 64; ++i) {
        Bytes env = test::from_string("ZARNDEFL");
        record::put_varint(env, 3);
        record::put_varint(env, inner.size());
        env.insert(env.end(), inner.begin(), inner.end());
        inner = cat({stored("x"), env});
    }
    auto r = decompress(inner.data(), inner.size());
    EXPECT_FALSE(r.ok());
    auto n = decompressed_len(inner.data(), inner.size());
    EXPECT_FALSE(n.ok());
}

}  // namespace
}  // namespace zarn
