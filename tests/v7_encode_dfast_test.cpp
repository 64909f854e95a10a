#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "format/block_header.h"
#include "lib/block_stream.h"
#include "lib/decompress.h"
#include "support.h"
#include "v7_encode.h"

namespace zarn::v7_encode {
namespace {

using test::Buf;

struct Parse {
    Bytes literals;
    std::vector<Row> rows;
    Reps reps = FIRST_REPS;
};

Parse run(const Buf& src, size_t from, size_t block_len, std::span<const ldm::Far> far = {},
          size_t seed_from = 0) {
    static DfastTables tables;
    tables.prepare(src.size());
    tables.seed_range(src.data(), src.size(), seed_from, from);
    EncScratch scratch;
    Parse p;
    p.literals.assign({0xAA, 0xBB});  // what the buffer held stays in front
    find_sequences_dfast_far(src.data(), src.size(), from, block_len, tables, far, p.reps, p.literals, scratch);
    EXPECT_EQ(p.literals[0], 0xAA);
    EXPECT_EQ(p.literals[1], 0xBB);
    p.literals.erase(p.literals.begin(), p.literals.begin() + 2);
    for (size_t i = 0; i < scratch.rows(); ++i)
        p.rows.push_back({scratch.ll_codes[i], scratch.ml_codes[i], scratch.of_codes[i], scratch.extras[i]});
    return p;
}

// The rows encode_block_with makes of these sequences.
std::vector<Row> rows_of(std::initializer_list<Sequence> seqs) {
    Reps reps = FIRST_REPS;
    std::vector<Row> rows;
    for (const Sequence& s : seqs) rows.push_back(make_row(s.ll, s.ml, s.off, reps));
    return rows;
}

TEST(DoubleHash, TablesFollowTheInputLength) {
    DfastTables t;
    const std::pair<size_t, uint32_t> cases[][1] = {{{0, 10}}, {{511, 10}}, {{1000, 11}}, {{65536, 17}}};
    for (const auto& c : cases) {
        t.prepare(c[0].first);
        EXPECT_EQ(t.lb, c[0].second);
        EXPECT_EQ(t.sb, std::min<uint32_t>(c[0].second, 16));
    }
    t.prepare(size_t{1} << 30);
    EXPECT_EQ(t.lb, 17u);
    EXPECT_EQ(t.sb, 16u);
}

TEST(DoubleHash, ShortBlocksAreAllLiterals) {
    Buf src(40, 'a');
    for (size_t n : {0u, 1u, 9u}) {
        Parse p = run(src, 20, n);
        EXPECT_EQ(p.rows, rows_of({{static_cast<uint32_t>(n), 0, 0}}));
        EXPECT_EQ(p.literals, Buf(n, 'a'));
    }
}

TEST(DoubleHash, RunOfOneByte) {
    // At the buffer start the rep0 match at 1 cannot extend back past it.
    Buf src(1000, 'r');
    Parse p = run(src, 0, 1000);
    EXPECT_EQ(p.rows, rows_of({{1, 999, 1}, {0, 0, 0}}));
    EXPECT_EQ(p.literals, Buf{'r'});

    // Inside the run it extends back to the block start: no literals, and
    // the repeat code rotates.
    Buf long_run(2000, 'r');
    p = run(long_run, 1000, 1000, {}, 0);
    EXPECT_EQ(p.rows, rows_of({{0, 1000, 1}, {0, 0, 0}}));
    EXPECT_EQ(p.rows[0].of, 2);
    EXPECT_TRUE(p.literals.empty());
}

TEST(DoubleHash, MatchesReachHistoryButNotPastTheBlock) {
    Buf x = test::random_bytes(300, 1);
    Buf src = test::concat({x, test::random_bytes(100, 2), x, x});
    // Block: the second copy of x; its source lies in the history.
    Parse p = run(src, 400, 300, {}, 0);
    ASSERT_EQ(p.rows.size(), 2u);
    EXPECT_EQ(p.rows, rows_of({{0, 300, 400}, {0, 0, 0}}));
}

TEST(DoubleHash, FarMatchesAreCappedUnlessRepeated) {
    // A far record 9 MiB back: the first match is cut to 130 bytes, the rest
    // comes as a repeat match.
    const size_t gap = 9 << 20;
    Buf src(gap + 5000, 0);
    Buf x = test::random_bytes(5000, 3);
    std::memcpy(src.data(), x.data(), 5000);
    std::memcpy(src.data() + gap, x.data(), 5000);
    const ldm::Far far[] = {{static_cast<uint32_t>(gap), 5000, static_cast<uint32_t>(gap)}};
    Parse p = run(src, gap, 5000, far, gap);
    EXPECT_EQ(p.rows, rows_of({{0, 130, static_cast<uint32_t>(gap)}, {0, 4870, static_cast<uint32_t>(gap)}, {0, 0, 0}}));
    EXPECT_TRUE(p.literals.empty());

    // Records that end before the block are skipped; without a record the
    // same block is all literals (nothing in reach).
    const ldm::Far early[] = {{10, 40, 5}};
    p = run(src, gap, 5000, early, gap);
    EXPECT_EQ(p.rows, rows_of({{5000, 0, 0}}));
}

}  // namespace
}  // namespace zarn::v7_encode
