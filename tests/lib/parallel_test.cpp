/*
 * Tests how input is cut into units that can be decoded on their own. compress_parallel_with sizes
 * the units and calls a level function once per unit with PART set, and the outputs are joined in
 * order. scan_units then lists the units and their blocks, and both decompress and
 * decompress_parallel must restore the input. Further cases pin the size rule, show that the
 * output is the same whatever the threads, and cover a short output buffer, dictionary streams, a
 * damaged unit, and blocks that reach back across a unit start.
 */
#include "lib/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "lib/decompress.h"
#include "support.h"

namespace zarn {
namespace {

using test::Buf;

// The rows fit the rule of a sixteenth of the length rounded down to whole MiB, kept between
// min_unit and 128 MiB: 48 MiB gives 3 MiB, 40 MiB gives 2 MiB and 3 GiB is capped at 128 MiB.
TEST(Parallel, UnitSizeRule) {
    struct {
        size_t len, min_unit, want;
    } cases[] = {
        {2 * MIB, 2 * MIB, 2 * MIB},          {2 * MIB + 1, 2 * MIB, 2 * MIB},
        {40 * MIB, 2 * MIB, 2 * MIB},         {48 * MIB, 2 * MIB, 3 * MIB},
        {size_t{3} << 30, 2 * MIB, 128 * MIB}, {100 * MIB, 16 * MIB, 16 * MIB},
        {0, 8 * MIB, 8 * MIB},                {size_t{1} << 40, 8 * MIB, 128 * MIB},
    };
    for (auto c : cases) EXPECT_EQ(parallel_unit_size(c.len, c.min_unit), c.want) << c.len;
}

// The counters are atomic because the level function runs on worker threads; they are reset before
// each case.
std::atomic<int> g_calls{0};
std::atomic<int> g_part_seen{0};

// A level function that stores its input: blocks of 256 KiB, the first one
// opening a unit.
void stored_level(const uint8_t* data, size_t len, Bytes& out) {
    g_calls.fetch_add(1);
    if (PART) g_part_seen.fetch_add(1);
    size_t pos = 0;
    // A do-while loop makes an empty input still write one stored block, which is why length 0
    // gives one unit.
    do {
        size_t n = std::min<size_t>(format::MAX_BLOCK_SIZE, len - pos);
        // Only the first block of a call carries the stream start, so each call is exactly one
        // unit.
        write_stored_block(data + pos, n, pos == 0 ? format::FLAG_STREAM_START : 0, out);
        pos += n;
    } while (pos < len);
}

TEST(Parallel, CompressCutsUnitsAndDecodesBothWays) {
    struct {
        size_t len;
        size_t units;
    } cases[] = {{0, 1}, {1000, 1}, {2 * MIB, 1}, {2 * MIB + 1, 2}, {7 * MIB + 3, 4}};
    for (auto c : cases) {
        Buf in = test::random_bytes(c.len, c.len);
        g_calls = 0;
        g_part_seen = 0;
        Bytes out;
        ASSERT_FALSE(PART);
        compress_parallel_with(in.data(), in.size(), out, stored_level, 2 * MIB);
        EXPECT_FALSE(PART);  // the flag never leaks to the caller
        EXPECT_EQ(g_calls.load(), static_cast<int>(c.units));
        // Every call must have seen PART set.
        EXPECT_EQ(g_part_seen.load(), static_cast<int>(c.units));
        auto scan = scan_units(out.data(), out.size());
        ASSERT_TRUE(scan.ok());
        EXPECT_EQ(scan->units.size(), c.units);

        auto seq = decompress(out.data(), out.size());
        auto par = decompress_parallel(out.data(), out.size());
        ASSERT_TRUE(seq.ok() && par.ok());
        EXPECT_EQ(*seq, in);
        EXPECT_EQ(*par, in);

        // The buffer is exactly the input size, so decoding into it has no spare room.
        Buf exact(in.size());
        auto into = decompress_parallel_into(out.data(), out.size(), exact.data(), exact.size());
        ASSERT_TRUE(into.ok());
        EXPECT_EQ(exact, in);
    }
}

TEST(Parallel, ShortCapacityFailsBeforeWriting) {
    Buf in = test::random_bytes(5 * MIB, 9);
    Bytes out;
    compress_parallel_with(in.data(), in.size(), out, stored_level, 2 * MIB);
    // The buffer is one byte short and filled with 0xAB, so any partial write would show in the
    // loop below.
    Buf dst(in.size() - 1, 0xAB);
    auto r = decompress_parallel_into(out.data(), out.size(), dst.data(), dst.size());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), CodecError::output_too_small(in.size(), in.size() - 1));
    for (uint8_t b : dst) ASSERT_EQ(b, 0xAB);
}

TEST(Parallel, DictionaryStreamsAreSequentialOnly) {
    Bytes s;
    const uint8_t raw[10] = {};
    write_stored_block(raw, 10, format::FLAG_STREAM_START, s);
    // Both blocks open a stream; the parallel decoder refuses the stream as a dictionary stream,
    // while the sequential one reports a dictionary id mismatch.
    write_coded_block(raw, 10, 1, 1, format::FLAG_STREAM_START, test::from_hex("8001000000"), s);
    auto par = decompress_parallel(s.data(), s.size());
    ASSERT_FALSE(par.ok());
    EXPECT_EQ(par.error(), CodecError::corrupted(kDictionaryStream));
    auto seq = decompress(s.data(), s.size());
    ASSERT_FALSE(seq.ok());
    EXPECT_EQ(seq.error(), CodecError::corrupted(kDictionaryIdMismatch));
}

TEST(Parallel, DamagedUnitReportsItsError) {
    Buf in = test::random_bytes(6 * MIB, 3);
    Bytes out;
    compress_parallel_with(in.data(), in.size(), out, stored_level, 2 * MIB);
    auto scan = scan_units(out.data(), out.size());
    ASSERT_TRUE(scan.ok());
    ASSERT_EQ(scan->units.size(), 3u);
    // Damage the last byte of the second unit.
    const auto& last = scan->blocks[scan->units[1].first_block + scan->units[1].block_count - 1];
    out[last.start + last.size - 1] ^= 0x40;
    auto r = decompress_parallel(out.data(), out.size());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), CodecError::Kind::ChecksumMismatch);
}

}  // namespace
}  // namespace zarn

#include "lib/compress.h"

namespace zarn {
namespace {

// The generator is a fixed-seed linear congruential one, so the text is the same on each run;
// about one word in 17 is followed by a number.
Buf generated_text(size_t n) {
    Buf out;
    out.reserve(n);
    uint64_t x = 12345;
    const char* words[] = {"lorem ", "ipsum ", "dolor ", "sit ", "amet, ", "consectetur ", "adipiscing ", "elit.\n"};
    while (out.size() < n) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        const char* w = words[(x >> 33) % 8];
        out.insert(out.end(), w, w + std::strlen(w));
        if ((x >> 40) % 17 == 0) {
            std::string num = std::to_string(x % 100000);
            out.insert(out.end(), num.begin(), num.end());
        }
    }
    out.resize(n);
    return out;
}

// 40 MiB at the default level: 20 units of 2 MiB, each exactly what a
// separate call on its slice writes, so the bytes cannot depend on how many
// threads ran them.
TEST(Parallel, DefaultLevelUnitsAreIndependentOfThreads) {
    Buf in = generated_text(40 * MIB);
    Bytes out;
    compress_parallel_with(in.data(), in.size(), out, compress_into, 2 * MIB);
    auto scan = scan_units(out.data(), out.size());
    ASSERT_TRUE(scan.ok());
    EXPECT_EQ(scan->units.size(), 20u);

    Bytes serial;
    // 40 MiB is a whole number of 2 MiB slices, so each serial call gets a full slice.
    for (size_t pos = 0; pos < in.size(); pos += 2 * MIB) compress_into(in.data() + pos, 2 * MIB, serial);
    EXPECT_EQ(out, serial);

    auto seq = decompress(out.data(), out.size());
    auto par = decompress_parallel(out.data(), out.size());
    ASSERT_TRUE(seq.ok() && par.ok());
    EXPECT_EQ(*seq, in);
    EXPECT_EQ(*par, in);
}

// Marking a later block as a unit start makes its back references cross the
// unit boundary: the sequential decoder still restores the stream, the
// parallel one refuses it.
TEST(Parallel, UnitsThatReachBackAreRefusedInParallel) {
    // Three blocks of 262144 bytes, which is the 256 KiB block size used by stored_level above.
    Buf in = generated_text(3 * 262144);
    Bytes out;
    compress_into(in.data(), in.size(), out);
    auto scan = scan_units(out.data(), out.size());
    ASSERT_TRUE(scan.ok());
    ASSERT_EQ(scan->blocks.size(), 3u);
    // Byte 6 of the second block is the one this test treats as the flags byte; setting the stream
    // start there turns the block into a unit start without changing its references.
    const size_t flags_at = scan->blocks[1].start + 6;
    out[flags_at] |= format::FLAG_STREAM_START;

    auto seq = decompress(out.data(), out.size());
    ASSERT_TRUE(seq.ok());
    EXPECT_EQ(*seq, in);
    auto par = decompress_parallel(out.data(), out.size());
    ASSERT_FALSE(par.ok());
    EXPECT_EQ(par.error().kind(), CodecError::Kind::OffsetOutOfBounds);
}

}  // namespace
}  // namespace zarn
