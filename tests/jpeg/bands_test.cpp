// Model bands: the warm-up band and the parallel bands after it, stream
// lists that do not depend on the worker count, and damaged lists.
#include <gtest/gtest.h>

#include <random>

#include "jpeg/corpus.h"
#include "jpeg/model.h"
#include "support.h"

namespace zarn::jpg::model {
namespace {

Jpeg gray(uint64_t blocks_per_row, uint64_t rows, uint16_t q = 1) {
    Jpeg j;
    Component c;
    c.blocks_per_row = blocks_per_row;
    c.block_rows = rows;
    j.components = {c};
    j.planes.emplace_back(blocks_per_row * rows);
    j.quant[0].defined = 1;
    j.quant[0].values.fill(q);
    return j;
}

std::vector<std::span<const uint8_t>> spans(const std::vector<Bytes>& s) {
    return {s.begin(), s.end()};
}

void fill(Jpeg& j, uint64_t seed) {
    std::mt19937_64 rng(seed);
    for (auto& plane : j.planes)
        for (auto& b : plane) {
            b[0] = static_cast<int16_t>(rng() % 201) - 100;
            for (int z = 1; z < 64; ++z) b[z] = rng() % 5 == 0 ? static_cast<int16_t>(rng() % 15) - 7 : 0;
        }
}

TEST(JpegBands, StreamLists) {
    // One band: the warm-up stream is empty.
    const Jpeg one = gray(1, 1);
    const auto s = encode(one, 1);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, (std::vector<Bytes>{{0, 0, 0, 0, 0}, {0x00, 0xFF, 0xF7, 0xF7, 0x80, 0x00}}));

    // Several components of several samplings, with bands of no rows (2
    // rows in 4 bands) and bands of many.
    struct Case {
        const char* name;
        uint64_t rows, n;
    };
    for (const Case& c : {Case{"2 rows, 4 bands", 2, 4}, Case{"70 rows, 3 bands", 70, 3}, Case{"40 rows, 8 bands", 40, 8}}) {
        Jpeg j = gray(5, c.rows, 3);
        Component chroma = j.components[0];
        chroma.blocks_per_row = 3;
        chroma.block_rows = (c.rows + 1) / 2;
        chroma.tq = 1;
        j.components.push_back(chroma);
        j.planes.emplace_back(chroma.blocks_per_row * chroma.block_rows);
        j.quant[1] = {1, {}};
        j.quant[1].values.fill(7);
        fill(j, c.rows);
        const auto one_worker = encode(j, c.n, 1);
        const auto many = encode(j, c.n, 16);
        ASSERT_TRUE(one_worker && many) << c.name;
        EXPECT_EQ(*one_worker, *many) << c.name;
        ASSERT_EQ(one_worker->size(), c.n + 1) << c.name;
        for (uint64_t k = 0; k <= c.n; ++k) {
            const auto [first, last] = band_rows(c.rows, k, c.n);
            const auto [cf, cl] = band_rows(chroma.block_rows, k, c.n);
            if (first == last && cf == cl) {
                EXPECT_EQ((*one_worker)[k], Bytes(5, 0)) << c.name << " band " << k;
            }
        }
        for (size_t workers : {1, 16}) {
            const auto planes = decode(spans(*one_worker), j.components, j.quant, workers);
            ASSERT_TRUE(planes) << c.name;
            EXPECT_TRUE(planes->size() == 2 && (*planes)[0] == j.planes[0] && (*planes)[1] == j.planes[1]) << c.name;
        }
    }
}

TEST(JpegBands, DamagedLists) {
    Jpeg j = gray(6, 80, 2);
    fill(j, 9);
    const auto s = encode(j, 4);
    ASSERT_TRUE(s);
    EXPECT_FALSE(decode({}, j.components, j.quant));
    const std::vector<std::span<const uint8_t>> only{(*s)[0]};
    EXPECT_FALSE(decode(only, j.components, j.quant));
    // Swapped bands, a missing band, a band cut short: no result or other
    // planes, never a crash.
    auto swapped = spans(*s);
    std::swap(swapped[1], swapped[2]);
    auto fewer = spans(*s);
    fewer.pop_back();
    auto cut = spans(*s);
    cut[3] = cut[3].first(cut[3].size() / 2);
    for (const auto& list : {swapped, fewer, cut}) {
        const auto planes = decode(list, j.components, j.quant);
        if (planes) {
            EXPECT_FALSE((*planes)[0] == j.planes[0]);
        }
    }
    // A list naming many bands: most have no rows and cost no copy of the
    // contexts; those with rows read their empty streams as zeros, which
    // announce more coefficients than a block holds.
    std::vector<Bytes> many(10001, Bytes(5, 0));
    many[0] = (*s)[0];
    EXPECT_FALSE(decode(spans(many), j.components, j.quant));
    // Coded so, 16 rows in 10000 bands come back.
    Jpeg low = gray(6, 16, 2);
    fill(low, 4);
    const auto wide = encode(low, 10000);
    ASSERT_TRUE(wide);
    const auto planes = decode(spans(*wide), low.components, low.quant);
    ASSERT_TRUE(planes);
    EXPECT_TRUE((*planes)[0] == low.planes[0]);
}

// A band of zero blocks drives every model it uses to the clamp, where a
// decision costs the least: about the most blocks a stream of its length
// holds. The bound keeps them, and a stream 4 % shorter (about what the
// models' training costs here) could not hold them: such a list is refused
// before any band decodes, as is one naming a band its stream cannot fill.
TEST(JpegBands, StreamsHoldWhatTheEncoderWrites) {
    EXPECT_EQ(most_blocks(0), 0u);
    EXPECT_EQ(most_blocks(4), 0u);
    EXPECT_EQ(most_blocks(5), 11399u / 13);
    const Jpeg flat = gray(512, 512);
    const auto s = encode(flat, 1);
    ASSERT_TRUE(s);
    const uint64_t blocks = 512 * 512, len = (*s)[1].size(), shorter = len - len / 25;
    EXPECT_LE(blocks, most_blocks(len));
    EXPECT_GT(blocks, most_blocks(shorter)) << len << " bytes";
    const auto planes = decode(spans(*s), flat.components, flat.quant);
    ASSERT_TRUE(planes);
    EXPECT_TRUE((*planes)[0] == flat.planes[0]);

    auto cut = spans(*s);
    cut[1] = cut[1].first(shorter);
    EXPECT_FALSE(streams_hold(cut, flat.components));
    EXPECT_FALSE(decode(cut, flat.components, flat.quant));
    // A frame of 65535 x 65535 blocks in two streams of 5 bytes.
    Component huge = flat.components[0];
    huge.blocks_per_row = huge.block_rows = 65535;
    const Bytes five(5, 0);
    const std::vector<std::span<const uint8_t>> two{five, five};
    EXPECT_FALSE(streams_hold(two, {huge}));
    EXPECT_TRUE(streams_hold(two, {Component{}}));
}

// The planes of the producer corpus through 4 bands.
TEST(JpegBands, CorpusRoundTrip) {
    const auto files = test::files_in(test::fixtures_dir() + "/accept");
    ASSERT_GE(files.size(), 150u) << "no JPEG corpus in " << test::fixtures_dir() << ": run tests/jpeg/fixtures.sh";
    size_t n = 0;
    for (const auto& path : files) {
        if (n++ % (zarn::test::kSanitized ? 12 : 3) != 0) continue;
        const auto bytes = zarn::test::read_file(path.string());
        const auto jpeg = parse_with(bytes);
        ASSERT_TRUE(jpeg) << path.filename();
        const auto s = encode(*jpeg, 4);
        ASSERT_TRUE(s) << path.filename();
        const auto planes = decode(spans(*s), jpeg->components, jpeg->quant);
        ASSERT_TRUE(planes) << path.filename();
        for (size_t c = 0; c < jpeg->components.size(); ++c)
            EXPECT_TRUE((*planes)[c] == jpeg->planes[c]) << path.filename() << ": component " << c;
    }
}

}  // namespace
}  // namespace zarn::jpg::model
