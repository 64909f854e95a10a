// Page models: the value helpers, the exactness of doubles, the model
// headers, hostile headers for unmodel, and every page of the real files.
#include "parquet/model.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>

#include "parquet/fixture_pages.h"
#include "parquet/rle.h"
#include "support.h"

namespace zarn::parquet {
namespace {

using test::from_hex;

// Packs each value as four little-endian bytes, the plain layout these tests use for 32-bit
// values.
Bytes u32s(std::initializer_list<uint32_t> v) {
    Bytes out;
    for (uint32_t x : v) append_u32le(out, x);
    return out;
}

// Packs each double by its bit pattern as eight little-endian bytes.
Bytes f64s(std::initializer_list<double> v) {
    Bytes out;
    for (double x : v) append_u64le(out, std::bit_cast<uint64_t>(x));
    return out;
}

// A chunk with only its type and levels set; the defaults give a required column that is not
// nested.
Chunk column(int32_t type, uint16_t def = 0, uint16_t rep = 0) {
    Chunk c;
    c.physical_type = type;
    c.max_def_level = def;
    c.max_rep_level = rep;
    return c;
}

Page page_of(int32_t type, int32_t encoding, int64_t values = 0, int64_t nulls = 0) {
    Page p;
    p.page_type = type;
    p.encoding = encoding;
    p.num_values = values;
    p.num_nulls = nulls;
    return p;
}

// Rebuilds a page from a model's header and body alone, with no chunk or page record.
std::optional<Bytes> restore(const Model& m) {
    return unmodel(m.header.data(), m.header.size(), m.body.data(), m.body.size());
}

TEST(ParquetModel, ValueHelpers) {
    const Bytes hundreds = u32s({100, 200, 300, 400});
    // common_power gives the largest k where 10^k divides every value: 100 to 400 all divide by
    // 100, but 100 does not divide by 1000, so the result is 2. For 2e9 and 1e9 it is 9.
    EXPECT_EQ(common_power(hundreds.data(), hundreds.size(), 4), 2u);
    const Bytes signs = u32s({static_cast<uint32_t>(-10), 10});
    EXPECT_EQ(common_power(signs.data(), signs.size(), 4), 0u);  // 2^32 - 10 is not a multiple of 10
    const Bytes billions = u32s({2000000000u, 1000000000u});
    EXPECT_EQ(common_power(billions.data(), billions.size(), 4), 9u);
    // scaled divides each value of the given width by 10^power when its flag is true and
    // multiplies when it is false, so 100 to 400 become 1 to 4. A trailing partial value is
    // dropped.
    EXPECT_EQ(scaled(hundreds.data(), hundreds.size(), 4, 2, true), u32s({1, 2, 3, 4}));
    EXPECT_EQ(scaled(hundreds.data(), hundreds.size() - 1, 4, 2, true), u32s({1, 2, 3}));  // whole values only
    EXPECT_EQ(scaled(u32s({1, 2}).data(), 8, 4, 2, false), u32s({100, 200}));
    // As 32 bits, 0xFFFFFFFF is -1, and ten times that is -10, which is 0xFFFFFFF6.
    EXPECT_EQ(scaled(u32s({0xFFFFFFFF}).data(), 4, 4, 1, false), u32s({0xFFFFFFF6}));  // wraps at the width
    // deltas keeps the first value as its difference from 0 and each later value as its difference
    // from the one before: 100, 200 - 100 and so on, and for -10 then 10 the second is 10 - (-10)
    // = 20.
    EXPECT_EQ(deltas(hundreds.data(), hundreds.size(), 4), u32s({100, 100, 100, 100}));
    EXPECT_EQ(deltas(signs.data(), signs.size(), 4), u32s({static_cast<uint32_t>(-10), 20}));
    // undeltas must invert deltas at every width from 1 to 8 on 296 random bytes. Bytes that do
    // not fill a whole value are dropped, so at width 3 only 294 come back.
    for (unsigned w = 1; w <= 8; ++w) {
        const Bytes r = test::random_bytes(8 * 37, w);
        const Bytes d = deltas(r.data(), r.size(), w);
        EXPECT_EQ(undeltas(d.data(), d.size(), w), Bytes(r.begin(), r.begin() + static_cast<ptrdiff_t>(r.size() / w * w)));
    }
    Bytes p;
    // planes splits values of width 2 into byte planes: the values 0102, 0304 and 0506 give their
    // first bytes 01, 03, 05 and then their second bytes 02, 04, 06. unplanes reverses this.
    planes(from_hex("010203040506").data(), 6, 2, p);
    EXPECT_EQ(p, from_hex("010305020406"));
    Bytes back;
    unplanes(p.data(), p.size(), 2, back);
    EXPECT_EQ(back, from_hex("010203040506"));
    const Bytes ints = from_hex("9600000000000000" "E1000000000000000");
    // undecimal reads 8-byte integers and divides each by 10^2, so the integer 150 gives 1.5.
    EXPECT_EQ(undecimal(ints.data(), 16, 2), f64s({1.5, 2.25}));
}

TEST(ParquetModel, DoubleExactnessEdges) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double sub = std::numeric_limits<double>::denorm_min();
    struct Case {
        const char* what;
        double v;
        std::optional<unsigned> first_k;  // the first k from 0 to 4 that restores it
    } cases[] = {
        {"integer", 42.0, 0},
        {"a half", 0.5, 1},
        {"a half away from zero", -2.5, 1},
        {"two decimals", 2.25, 2},
        {"four decimals", 12.3456, 4},
        {"five decimals", 1.23456, std::nullopt},
        {"just below 9e15", 8999999999999998.0, 0},
        {"9e15", 9e15, std::nullopt},
        {"-9e15", -9e15, std::nullopt},
        {"negative zero", -0.0, std::nullopt},
        {"positive zero", 0.0, 0},
        {"NaN", nan, std::nullopt},
        {"infinity", inf, std::nullopt},
        {"minus infinity", -inf, std::nullopt},
        {"subnormal", sub, std::nullopt},
        {"one tenth", 0.1, 1},
    };
    // For each value the loop finds the smallest k from 0 to 4 at which decimal_integers accepts
    // it. -2.5 is accepted at k = 1 and 12.3456 needs k = 4. 9e15, -9e15, negative zero, NaN, the
    // infinities and the subnormal are never accepted.
    for (const auto& c : cases) {
        std::optional<unsigned> got;
        const Bytes v = f64s({c.v});
        for (unsigned k = 0; k <= 4 && !got; ++k) {
            if (decimal_integers(v.data(), 1, k)) got = k;
        }
        EXPECT_EQ(got, c.first_k) << c.what;
    }
    // 1.5 and 2.25 together need k = 2: integers 150 and 225.
    const Bytes pair = f64s({1.5, 2.25});
    // At k = 1, 2.25 gives 22.5, which is not an integer, so the pair is refused. At k = 2 both
    // values become 8-byte little-endian integers.
    EXPECT_FALSE(decimal_integers(pair.data(), 2, 1));
    auto ints = decimal_integers(pair.data(), 2, 2);
    ASSERT_TRUE(ints);
    EXPECT_EQ(*ints, from_hex("9600000000000000" "E100000000000000"));
}

TEST(ParquetModel, PlainPages) {
    // Whatever wins must restore; the written forms restore as the
    // documented headers say.
    const Bytes hundreds = u32s({100, 200, 300, 400});
    // Any mode the model picks for four 32-bit dictionary values must restore them byte for byte,
    // and the mode in header[0] is at most 2 here.
    auto m = model(hundreds.data(), hundreds.size(), column(1), page_of(DICTIONARY_PAGE, 0));
    ASSERT_TRUE(m);
    EXPECT_LE(m->header[0], 2);
    EXPECT_EQ(restore(*m), hundreds);
    // A header and body written by hand, not by model, must still restore the same four values, so
    // unmodel reads this header form without help from model.
    const Bytes h2 = from_hex("0200040402");
    const Bytes b2 = from_hex("01010101000000000000000000000000");
    EXPECT_EQ(unmodel(h2.data(), h2.size(), b2.data(), b2.size()), hundreds);

    const Bytes pair = f64s({1.5, 2.25});
    Bytes planed;
    // The body is built with planes over two 8-byte integers. unmodel must undo the planes and
    // turn the integers back into 1.5 and 2.25.
    planes(from_hex("9600000000000000" "4B00000000000000").data(), 16, 8, planed);
    const Bytes h3 = from_hex("0300020802");
    EXPECT_EQ(unmodel(h3.data(), h3.size(), planed.data(), planed.size()), pair);

    struct Case {
        const char* what;
        Bytes page;
        Chunk chunk;
        Page record;
        bool modelled;
        int max_mode;
    } cases[] = {
        {"negative zero keeps to mode 1", f64s({-0.0, 1.0, 2.0, 3.0}), column(5), page_of(DICTIONARY_PAGE, 0), true, 1},
        {"float", test::random_bytes(64, 1), column(4), page_of(DICTIONARY_PAGE, 2), true, 1},
        {"boolean", from_hex("FF"), column(0), page_of(DATA_PAGE, 0, 8), false, 0},
        {"fixed bytes", from_hex("0102"), column(7), page_of(DATA_PAGE, 0, 1), false, 0},
        {"partial value", from_hex("010203040506"), column(1), page_of(DATA_PAGE, 0, 2), false, 0},
        {"empty dictionary", {}, column(1), page_of(DICTIONARY_PAGE, 0), false, 0},
        {"index page", u32s({1}), column(1), page_of(INDEX_PAGE, 0), false, 0},
        {"delta encoding", u32s({1}), column(1), page_of(DATA_PAGE, 5, 1), false, 0},
        {"no schema leaf", u32s({1}), column(1, 0xFFFF), page_of(DATA_PAGE, 0, 1), false, 0},
        {"levels only", from_hex("0200000003FF"), column(1, 1), page_of(DATA_PAGE, 0, 8), false, 0},
        {"level section cut", from_hex("0900000003FF"), column(1, 1), page_of(DATA_PAGE, 0, 8), false, 0},
        {"byte array past the end", from_hex("0200000061620500000063"), column(6), page_of(DICTIONARY_PAGE, 0), false, 0},
    };
    // Where a case gives no model, nothing else is checked; where it does, the mode must stay at
    // or below max_mode and the page must restore. The refusals cover booleans, fixed bytes, a
    // partial value, an empty dictionary, index pages, a delta encoding, a column with no schema
    // leaf and level sections that leave no values or run past the page.
    for (const auto& c : cases) {
        auto got = model(c.page.data(), c.page.size(), c.chunk, c.record);
        ASSERT_EQ(got.has_value(), c.modelled) << c.what;
        if (!got) continue;
        EXPECT_LE(got->header[0], c.max_mode) << c.what;
        EXPECT_EQ(restore(*got), c.page) << c.what;
    }

    // Two length-prefixed byte arrays on a dictionary page. Mode 4 gives exactly this header and
    // body, which unmodel turns back into the page.
    const Bytes strings = from_hex("02000000616201000000" "63");
    auto s = model(strings.data(), strings.size(), column(6), page_of(DICTIONARY_PAGE, 0));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->header, from_hex("040002"));
    EXPECT_EQ(s->body, from_hex("0201000000000000616263"));
    EXPECT_EQ(restore(*s), strings);
}

TEST(ParquetModel, IndexPages) {
    // 1000 present indices at bit width 5, as DuckDB writes them.
    std::vector<uint32_t> idx(1000);
    const Bytes noise = test::random_bytes(idx.size(), 5);
    // About 220 in 256 indices follow i % 3 and the rest are noise below 32, so every index fits
    // in 5 bits.
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = noise[i] < 220 ? i % 3 : noise[i] % 32;
    // The page opens with its bit width byte, and the runs follow it.
    Bytes page = {5};
    const Bytes runs = rle_encode_duckdb(idx, 5);
    page.insert(page.end(), runs.begin(), runs.end());
    // As a v2 data page with encoding 8, 1000 values and no nulls, the page gets this exact header
    // and must restore.
    auto m = model(page.data(), page.size(), column(6, 1), page_of(DATA_PAGE_V2, 8, 1000, 0));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->header, from_hex("0600E807010502"));
    EXPECT_EQ(restore(*m), page);

    // Ten values with two nulls expect eight indices; seven are not enough.
    Bytes seven = {3};
    const Bytes r7 = rle_encode({1, 2, 3, 4, 5, 6, 7}, 3);
    seven.insert(seven.end(), r7.begin(), r7.end());
    EXPECT_FALSE(model(seven.data(), seven.size(), column(6, 1), page_of(DATA_PAGE_V2, 8, 10, 2)));
    Bytes wide = page;
    // A width byte of 33 is more than the 32 bits an index can hold, so there is no model.
    wide[0] = 33;
    EXPECT_FALSE(model(wide.data(), wide.size(), column(6, 1), page_of(DATA_PAGE_V2, 8, 1000, 0)));
    // A count beyond the decoding cap gives no model.
    EXPECT_FALSE(model(page.data(), page.size(), column(6, 1), page_of(DATA_PAGE_V2, 8, INT64_MAX, 0)));
}

TEST(ParquetModel, UnmodelHeaders) {
    struct Case {
        const char* what;
        Bytes header, body;
        std::optional<Bytes> want;
    } cases[] = {
        {"generic indices", from_hex("0500020103"), from_hex("0102"), from_hex("0303110000")},
        {"writer 0 works as generic", from_hex("060002010300"), from_hex("0102"), from_hex("0303110000")},
        {"empty header", {}, {}, std::nullopt},
        {"header cut in a varint", from_hex("0180"), {}, std::nullopt},
        {"mode 7", from_hex("0700000800"), {}, std::nullopt},
        {"writer 3", from_hex("06000201030" "3"), from_hex("0102"), std::nullopt},
        {"mode 6 without writer", from_hex("0600020103"), from_hex("0102"), std::nullopt},
        {"bit width 33", from_hex("0500020121"), from_hex("0102"), std::nullopt},
        {"count times width differs", from_hex("0100020400"), from_hex("01020304"), std::nullopt},
        {"count times width overflows", from_hex("0100FFFFFFFFFFFFFFFF7F0800"), {}, std::nullopt},
        {"zero width", from_hex("0000000000"), {}, std::nullopt},
        {"scaled wide values", from_hex("0100010902"), from_hex("000000000000000001"), std::nullopt},
        {"summed wide values", from_hex("0200010900"), from_hex("000000000000000001"), std::nullopt},
        {"wide values unscaled", from_hex("0100010900"), from_hex("010203040506070809"), from_hex("010203040506070809")},
        {"byte arrays, none", from_hex("040200"), from_hex("AABB"), from_hex("AABB")},
        {"byte arrays, none but bytes left", from_hex("040200"), from_hex("AABBCC"), std::nullopt},
        {"byte arrays, a length past the bytes", from_hex("040001"), from_hex("05000000AA"), std::nullopt},
        {"byte arrays, huge count", from_hex("0400FFFFFFFFFFFFFFFF7F"), {}, std::nullopt},
        {"prefix clamped to the body", from_hex("000900"), from_hex("AABB"), std::nullopt},
        {"prefix clamped, raw", from_hex("0009000100"), from_hex("AABB"), from_hex("AABB")},
        {"raw", from_hex("0000020400"), from_hex("0102030405060708"), from_hex("0102030405060708")},
    };
    // Each header and body must give back exactly the wanted page, or nothing when the mode,
    // width, writer or counts in the header do not fit the body.
    for (const auto& c : cases) {
        EXPECT_EQ(unmodel(c.header.data(), c.header.size(), c.body.data(), c.body.size()), c.want) << c.what;
    }
}

// Every page of the fixture files, decompressed: a model restores its page.
TEST(ParquetModel, RealPagesRestore) {
    // Counts modelled pages by mode. Pages that give no model still count in pages_seen but are
    // not checked.
    std::map<int, size_t> modes;
    size_t pages_seen = 0;
    for (const char* name : test::kParquetFiles) {
        SCOPED_TRACE(name);
        const Bytes file = test::read_file(test::kParquetFixtures + name + ".parquet");
        auto meta = chunks(file.data(), file.size());
        ASSERT_TRUE(meta);
        for (const Chunk& c : meta->chunks) {
            auto ps = pages(file.data(), file.size(), c);
            ASSERT_TRUE(ps);
            for (const Page& p : *ps) {
                auto bytes = test::page_values(file, c, p);
                ASSERT_TRUE(bytes) << "page at " << p.header_offset;
                ++pages_seen;
                auto m = model(bytes->data(), bytes->size(), c, p);
                if (!m) continue;
                ++modes[m->header[0]];
                EXPECT_EQ(restore(*m), *bytes) << "page at " << p.header_offset;
            }
        }
    }
    // The printed tally shows how often each mode is chosen across the fixtures. The checks below
    // only need the fixtures to reach byte arrays, dictionary indices and at least one of modes 1
    // to 3.
    for (auto [mode, n] : modes) std::printf("model mode %d: %zu pages\n", mode, n);
    EXPECT_GT(pages_seen, 100u);
    EXPECT_GT(modes[4], 0u);                // byte arrays
    EXPECT_GT(modes[5] + modes[6], 0u);     // dictionary indices
    EXPECT_GT(modes[1] + modes[2] + modes[3], 0u);
}

}  // namespace
}  // namespace zarn::parquet
