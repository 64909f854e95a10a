// Run stream decoding, present values and the three writers' run splitting.
#include "parquet/rle.h"

#include <gtest/gtest.h>

#include <numeric>

#include "support.h"

namespace zarn::parquet {
namespace {

using test::from_hex;

// n consecutive values starting at `from`.
std::vector<uint32_t> iota(size_t n, uint32_t from = 0) {
    std::vector<uint32_t> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

// a followed by b; a is taken by value, so the caller's vector is not changed.
std::vector<uint32_t> cat(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<uint32_t> same(size_t n, uint32_t v) { return std::vector<uint32_t>(n, v); }

// The packed bytes of `values` at `bw`, as every bit-packed group holds them.
Bytes packed(const std::vector<uint32_t>& values, unsigned bw) {
    // Each value is put at bw bits and flush pads the last byte, the same body a bit-packed group
    // holds.
    Bits b;
    for (uint32_t v : values) b.put(v, bw);
    b.flush();
    return b.out;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(ParquetRle, Decode) {
    struct Case {
        const char* what;
        Bytes data;
        unsigned bw;
        uint64_t max_count;
        std::optional<std::vector<uint32_t>> want;
    } cases[] = {
        {"empty data, no count", {}, 3, 0, std::vector<uint32_t>{}},
        {"data with no count", from_hex("0205"), 3, 0, std::nullopt},
        {"an RLE run may pass the count by 8", from_hex("1005"), 3, 1, same(8, 5)},
        {"but not by 9", from_hex("1405"), 3, 1, std::nullopt},
        {"bit-packed, lowest bits first", from_hex("03A5"), 1, 8, std::vector<uint32_t>{1, 0, 1, 0, 0, 1, 0, 1}},
        {"a run after the count", from_hex("10050205"), 3, 8, std::nullopt},
        {"RLE value cut short", from_hex("1001"), 16, 8, std::nullopt},
        {"group data cut short", from_hex("03FF"), 2, 8, std::nullopt},
        {"header cut short", from_hex("80"), 2, 8, std::nullopt},
        {"bit width 0 needs no bytes", from_hex("0300"), 0, 8, std::nullopt},  // trailing byte after the count
        {"bit width 0 run", from_hex("03"), 0, 8, same(8, 0)},
        {"wide values", from_hex("04FFFFFFFF"), 32, 2, same(2, 0xFFFFFFFF)},
        {"groups far beyond the count", from_hex("4100"), 0, 1, std::nullopt},
        {"huge group count", from_hex("FFFFFFFFFFFFFFFF7F"), 1, 8, std::nullopt},
        {"a 2^61 RLE run", from_hex("8080808080808080400A"), 8, UINT64_MAX, std::nullopt},
    };
    // Each case decodes with a count cap. The result may run past max_count when a run or group
    // ends beyond it, as the cases show. Data that goes on after the count is met is refused, as
    // are cut-off headers, values or groups and a leftover byte at width 0.
    for (const auto& c : cases) {
        auto got = rle_decode(c.data.data(), c.data.size(), c.bw, c.max_count);
        EXPECT_EQ(got, c.want) << c.what;
    }
    // A count beyond the decoding cap fails instead of materialising it,
    // however large the caller's count; a long run below it decodes.
    for (uint64_t n : {kMaxDecodedValues + 1, uint64_t{1} << 40, uint64_t{1} << 20}) {
        // One RLE run of n copies of 1 at width 1 takes only a few bytes however large n is, so
        // only the decoding cap decides the result.
        Bits run;
        run.repeated(n, 1, 1);
        auto got = rle_decode(run.out.data(), run.out.size(), 1, UINT64_MAX);
        ASSERT_EQ(got.has_value(), n <= kMaxDecodedValues) << n;
        if (got) {
            EXPECT_EQ(got->size(), n);
        }
    }
}

TEST(ParquetRle, RoundTripsEveryWriterAtEveryWidth) {
    // Every width from 0 to 32 and every writer must round-trip. At width 32 the mask is written
    // out, since shifting 1u by 32 is undefined in C++.
    for (unsigned bw = 0; bw <= 32; ++bw) {
        const uint32_t mask = bw == 32 ? 0xFFFFFFFFu : (1u << bw) - 1;
        const auto raw = test::random_bytes(3000, bw);
        std::vector<uint32_t> values;
        for (size_t i = 0; i < raw.size(); ++i) {
            // A random byte that is a multiple of 4 adds a run of byte / 4 copies, up to 63, and 0
            // adds nothing; any other byte adds one value. Multiplying by 2654435761 spreads the
            // byte over 32 bits before the mask.
            const size_t run = raw[i] % 4 == 0 ? raw[i] / 4 : 1;  // mixed runs and noise
            values.insert(values.end(), run, (raw[i] * 2654435761u) & mask);
        }
        for (uint8_t w : {WRITER_GENERIC, WRITER_POLARS, WRITER_DUCKDB}) {
            auto runs = *rle_encode_as(w, values, bw);
            // The decoder is capped at the value count but can return padding past it, so the
            // result is cut back before the comparison.
            auto back = rle_decode(runs.data(), runs.size(), bw, values.size());
            ASSERT_TRUE(back) << bw << " " << int{w};
            ASSERT_GE(back->size(), values.size());
            back->resize(values.size());
            EXPECT_EQ(*back, values) << bw << " " << int{w};
        }
    }
    // Writer 3 has no encoder, so rle_encode_as gives nothing.
    EXPECT_FALSE(rle_encode_as(3, {1}, 1));
}

TEST(ParquetRle, WriterVectors) {
    const auto v40 = iota(40), v35 = iota(35);
    // Polars pads a short last block with the entries left from the block
    // before it: 35 values end with 32, 33, 34 and then 3 to 7.
    std::vector<uint32_t> v35_padded = iota(32);
    for (uint32_t x : {32, 33, 34, 3, 4, 5, 6, 7}) v35_padded.push_back(x);
    std::vector<uint32_t> v260 = iota(260);
    // DuckDB packs blocks of 256, so the second block of 260 values holds 256 to 259 and then
    // entries 4 to 255 left over from the first block.
    std::vector<uint32_t> v260_second = iota(4, 256);
    for (uint32_t i = 4; i < 256; ++i) v260_second.push_back(i);
    std::vector<uint32_t> duck_short = {9, 9, 9, 1};
    // A short first block is padded with zeros to 256 entries.
    duck_short.resize(256, 0);
    const auto distinct8 = iota(8, 1);

    struct Case {
        const char* what;
        uint8_t writer;
        std::vector<uint32_t> values;
        unsigned bw;
        Bytes want;
    } cases[] = {
        {"generic: short run", WRITER_GENERIC, same(3, 7), 3, from_hex("0607")},
        {"generic: padded group", WRITER_GENERIC, {1, 2, 3}, 2, join({from_hex("03"), packed({1, 2, 3, 0, 0, 0, 0, 0}, 2)})},
        {"generic: long run", WRITER_GENERIC, same(20, 5), 3, from_hex("2805")},
        {"generic: group then run", WRITER_GENERIC, cat(distinct8, same(8, 9)), 4,
         join({from_hex("03"), packed(distinct8, 4), from_hex("1009")})},
        {"generic: 63 groups close a run", WRITER_GENERIC, iota(520), 10,
         join({from_hex("7F"), packed(iota(504), 10), from_hex("05"), packed(iota(16, 504), 10)})},
        {"generic: run then one", WRITER_GENERIC, cat(same(8, 9), {4}), 8, from_hex("10090204")},
        {"generic: nine", WRITER_GENERIC, same(9, 9), 8, from_hex("1209")},
        {"generic: empty", WRITER_GENERIC, {}, 3, {}},
        {"polars: three", WRITER_POLARS, {1, 2, 3}, 2, join({from_hex("03"), packed({1, 2, 3, 0, 0, 0, 0, 0}, 2)})},
        {"polars: 40", WRITER_POLARS, v40, 6, join({from_hex("0B"), packed(v40, 6)})},
        {"polars: 35", WRITER_POLARS, v35, 6, join({from_hex("0B"), packed(v35_padded, 6)})},
        {"polars: 3 then 20 copies", WRITER_POLARS, cat({1, 2, 3}, same(20, 7)), 3,
         join({from_hex("03"), packed({1, 2, 3, 7, 7, 7, 7, 7}, 3), from_hex("1E07")})},
        {"polars: 3 then 10 copies", WRITER_POLARS, cat({1, 2, 3}, same(10, 7)), 3,
         join({from_hex("05"), packed(cat(cat({1, 2, 3}, same(10, 7)), {0, 0, 0}), 3)})},
        {"polars: eight", WRITER_POLARS, same(8, 9), 8, join({from_hex("03"), packed(same(8, 9), 8)})},
        {"polars: nine", WRITER_POLARS, same(9, 9), 8, from_hex("1209")},
        // Each bit-packed run pads its short last block from a fresh
        // scratch: the 5 values after the RLE run end with zeros, not with
        // what the first run's last block left.
        {"polars: a second run pads with zeros", WRITER_POLARS, cat(cat(iota(40), same(12, 63)), iota(5, 1)), 6,
         join({from_hex("0B"), packed(iota(40), 6), from_hex("183F03"), packed({1, 2, 3, 4, 5, 0, 0, 0}, 6)})},
        {"polars: the 8,192-value flush", WRITER_POLARS, iota(8200), 14,
         join({from_hex("8110"), packed(iota(8192), 14), from_hex("03"), packed(iota(8, 8192), 14)})},
        {"generic: bit width 0", WRITER_GENERIC, same(3, 0), 0, from_hex("06")},
        {"polars: bit width 0", WRITER_POLARS, same(3, 0), 0, from_hex("03")},
        {"polars: bit width 0, a long run", WRITER_POLARS, same(20, 0), 0, from_hex("28")},
        {"duckdb: bit width 0", WRITER_DUCKDB, same(3, 0), 0, from_hex("06")},
        {"generic: a two-byte value", WRITER_GENERIC, same(20, 0x1234), 13, from_hex("283412")},
        {"polars: a three-byte value", WRITER_POLARS, same(9, 0x012345), 17, from_hex("12452301")},
        {"duckdb: a two-byte value", WRITER_DUCKDB, same(5, 0x1234), 16, from_hex("0A3412")},
        {"duckdb: two runs", WRITER_DUCKDB, {9, 9, 9, 9, 1}, 4, from_hex("08090201")},
        {"duckdb: short block", WRITER_DUCKDB, {9, 9, 9, 1}, 4, join({from_hex("41"), packed(duck_short, 4)})},
        {"duckdb: 260", WRITER_DUCKDB, v260, 9,
         join({from_hex("41"), packed(iota(256), 9), from_hex("41"), packed(v260_second, 9)})},
        {"duckdb: empty", WRITER_DUCKDB, {}, 4, {}},
    };
    // Each writer must give exactly these bytes. The generic writer closes a bit-packed run after
    // 63 groups, so 520 values split into 504 and the last 16. Polars flushes after 8,192 values.
    // DuckDB pads a short block from the block before it.
    for (const auto& c : cases) {
        EXPECT_EQ(*rle_encode_as(c.writer, c.values, c.bw), c.want) << c.what;
    }
    Bits b;
    // A 300-long run of a 16-bit value is one varint header followed by the value in two
    // little-endian bytes.
    b.repeated(300, 0x0102, 16);
    EXPECT_EQ(b.out, from_hex("D8040201"));
}

TEST(ParquetRle, PresentValues) {
    Chunk flat;
    flat.max_def_level = 0;
    flat.max_rep_level = 0;
    Chunk optional = flat;
    optional.max_def_level = 1;
    Chunk nested = flat;
    nested.max_def_level = 3;
    nested.max_rep_level = 1;
    auto page = [](int32_t type, int64_t values, int64_t nulls) {
        Page p;
        p.page_type = type;
        p.num_values = values;
        p.num_nulls = nulls;
        return p;
    };
    // Definition levels 1,0,1,1,0,1,1,1 at bit width 1: six present.
    const Bytes v1 = from_hex("02000000" "03ED" "AABB");
    // Repetition levels first, then levels 3,3,2,3 at bit width 2.
    const Bytes v1_nested = from_hex("020000000402" "03000000" "03EF00");
    struct Case {
        const char* what;
        Bytes bytes;
        Chunk chunk;
        Page record;
        std::optional<uint64_t> want;
    } cases[] = {
        {"v2 counts", {}, optional, page(DATA_PAGE_V2, 10, 2), 8},
        {"v2 more nulls than values", {}, optional, page(DATA_PAGE_V2, 2, 5), 0},
        {"v2 extreme counts", {}, optional, page(DATA_PAGE_V2, INT64_MAX, INT64_MIN), INT64_MAX},
        {"required column", {}, flat, page(DATA_PAGE, 7, 0), 7},
        {"required, negative", {}, flat, page(DATA_PAGE, -7, 0), 0},
        {"definition levels", v1, optional, page(DATA_PAGE, 8, 0), 6},
        {"fewer values than levels", v1, optional, page(DATA_PAGE, 4, 0), 3},
        {"levels past the count", v1, optional, page(DATA_PAGE, 0, 0), std::nullopt},
        {"nested levels", v1_nested, nested, page(DATA_PAGE, 4, 0), 3},
        {"level section cut", from_hex("05000000" "03ED"), optional, page(DATA_PAGE, 8, 0), std::nullopt},
        {"no level length", from_hex("0500"), optional, page(DATA_PAGE, 8, 0), std::nullopt},
        {"repetition section cut", from_hex("09000000"), nested, page(DATA_PAGE, 8, 0), std::nullopt},
    };
    for (const auto& c : cases) {
        // For v2 pages the count is values minus nulls, clamped at 0 below and at INT64_MAX when
        // the difference overflows. A required column gives num_values, with negatives giving 0.
        // Otherwise the count is the number of the first num_values levels equal to the maximum,
        // so 1,0,1,1 gives 3 for four values. With a count of 0, any level data is refused.
        EXPECT_EQ(present_values(c.bytes.data(), c.bytes.size(), c.chunk, c.record), c.want) << c.what;
    }
}

}  // namespace
}  // namespace zarn::parquet
