// What one opening may inflate in all: the streams of serial walks up to
// the budget, the items of parallel walks all or none whatever the timing,
// nested streams counted with the rest, and through the C interface the
// nested archives and the stream of empty blocks that once took gigabytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bytes.h"
#include "deflate.h"
#include "deflate/budget.h"
#include "deflate/fakes.h"
#include "deflate/roundtrip.h"
#include "deflate/walks.h"
#include "support.h"
#include "tar_writer.h"

namespace zarn::deflate {
namespace {

using test::kinds_of;
using test::raw_deflate;

constexpr int kReflate = 9, kReflateNested = 10, kStoredNested = 6;

Bytes text(size_t n, unsigned seed) {
    Bytes out;
    for (size_t i = 0; out.size() < n; ++i) {
        const std::string line = "member " + std::to_string((i * 7919 + seed) % 1000) + " of the budget tests\n";
        out.insert(out.end(), line.begin(), line.end());
    }
    out.resize(n);
    return out;
}

// A whole gzip member of `content`, as zlib writes it.
Bytes gzip_of(const Bytes& content) { return raw_deflate(content, 6, 31); }

// Every opening of this scope starts from `bytes`.
struct BudgetOf {
    explicit BudgetOf(uint64_t bytes) { set_opening_budget_for_tests(bytes); }
    ~BudgetOf() { set_opening_budget_for_tests(0); }
};

// The input opened as compression opens it, within its budget; what is
// described closes to the input.
std::optional<Parts> opens_and_closes(const Bytes& in) {
    auto p = within_budget(in.size(), [&] { return open_parts(in.data(), in.size(), 0, false); });
    if (p) {
        EXPECT_EQ(close_inner_with(test::reader_of(*p), false, {}), in);
        EXPECT_EQ(close_inner_with(test::reader_of(*p), true, {}), in);
    }
    return p;
}

bool opens(const Bytes& in) { return opens_and_closes(in).has_value(); }

int count(const std::vector<int>& kinds, int kind) { return static_cast<int>(std::count(kinds.begin(), kinds.end(), kind)); }

constexpr size_t kMember = size_t{64} << 10;

TEST(OpeningBudget, SerialWalkStopsWhereItRunsOut) {
    // Members are opened one after another: those that fit are recorded,
    // the one that does not and all after it stay in the final gap.
    Bytes gz;
    for (unsigned i = 0; i < 4; ++i) {
        const Bytes m = gzip_of(text(kMember, i));
        gz.insert(gz.end(), m.begin(), m.end());
    }
    const std::pair<uint64_t, int> cases[] = {
        {4 * kMember, 4}, {4 * kMember - 1, 3}, {2 * kMember + 100, 2}, {kMember, 1}};
    for (const auto& [budget, recorded] : cases) {
        BudgetOf b(budget);
        auto p = opens_and_closes(gz);
        ASSERT_TRUE(p) << budget;
        EXPECT_EQ(count(kinds_of(*p), kReflate), recorded) << budget;
    }
    BudgetOf none(kMember - 1);
    EXPECT_FALSE(opens(gz));
    // A base is opened again by the decoder of a delta made against it, so
    // it opens as it always has, whatever the budget.
    auto base = open_parts(gz.data(), gz.size(), 0, false);
    ASSERT_TRUE(base);
    EXPECT_EQ(count(kinds_of(*base), kReflate), 4);
    EXPECT_TRUE(open_with(gz.data(), gz.size(), false));
    EXPECT_FALSE(open_bounded(gz.data(), gz.size()));
}

TEST(OpeningBudget, ParallelWalkIsWholeOrNothing) {
    // Tar members are opened on the worker pool: which of them would take
    // the last bytes depends on timing, so an archive that does not fit as
    // a whole is not opened at all, on any number of workers, every time.
    std::vector<std::pair<std::string, Bytes>> files;
    for (unsigned i = 0; i < 6; ++i) files.push_back({"m" + std::to_string(i) + ".gz", gzip_of(text(kMember, i))});
    const Bytes tar = zarn::test::tar_of(files);
    for (int round = 0; round < 3; ++round) {
        for (size_t workers : {size_t{1}, size_t{8}}) {
            test::on_processors(workers, [&] {
                {
                    BudgetOf b(6 * kMember);
                    auto p = opens_and_closes(tar);
                    ASSERT_TRUE(p) << workers;
                    EXPECT_EQ(count(kinds_of(*p), kStoredNested), 6) << workers;
                }
                BudgetOf b(6 * kMember - 1);
                EXPECT_FALSE(opens(tar)) << workers;
            });
        }
    }
}

// The kinds of the records in the nest block of the top level's first
// nested record; empty when there is none.
std::vector<int> nested_kinds(const Parts& p) {
    auto segs = segments_with(test::reader_of(p), {});
    EXPECT_TRUE(segs);
    std::vector<int> out;
    if (!segs) return out;
    for (const Seg& s : *segs) {
        if (const auto* n = std::get_if<seg::ReflateNested>(&s)) {
            auto inner = segments_with(n->inner, {});
            EXPECT_TRUE(inner);
            if (inner)
                for (const Seg& i : *inner) out.push_back(test::kKindOfSegment[i.index()]);
            break;
        }
    }
    return out;
}

TEST(OpeningBudget, NestedStreamsCountWithTheRest) {
    // A gzip of a tar of two gzip files: the tar's bytes, then each inner
    // member's, come out of the one budget, in the order the walks meet them.
    const Bytes tar = zarn::test::tar_of({{"a.gz", gzip_of(text(kMember, 1))}, {"b.gz", gzip_of(text(kMember, 2))}});
    const Bytes gz = gzip_of(tar);
    const std::pair<uint64_t, int> cases[] = {
        {tar.size() + 2 * kMember, 2}, {tar.size() + 2 * kMember - 1, 1}, {tar.size() + kMember, 1}, {tar.size(), 0}};
    for (const auto& [budget, inner] : cases) {
        BudgetOf b(budget);
        auto p = opens_and_closes(gz);
        ASSERT_TRUE(p) << budget;
        // Without an inner member recorded the tar is kept as it inflates.
        EXPECT_EQ(count(kinds_of(*p), inner ? kReflateNested : kReflate), 1) << budget;
        EXPECT_EQ(count(nested_kinds(*p), kStoredNested), inner) << budget;
    }
    BudgetOf b(tar.size() - 1);
    EXPECT_FALSE(opens(gz));
}

// Compressed at the max and ultra levels on every processor, `input`
// restores exactly, and the call's peak memory grows less than `bound`.
void compresses_within(const Bytes& input, uint64_t bound, const std::string& what) {
    for (int32_t level : {3, 4}) {
        const uint64_t grown = zarn::test::peak_rss_growth([&] {
            const Bytes packed = test::max_level(input, 0, level);
            test::restores(packed, input, what);
        });
        EXPECT_LT(grown, bound) << what << " level " << level << ": " << (grown >> 20) << " MiB";
    }
}

TEST(OpeningBudget, NestedArchivesCostInProportion) {
    // Zips of 4 (and 16) zips of 4 (16) zips of 4 (16) entries of 64 MiB
    // of zeros: 4 GiB (256 GiB) in 2,462 (15,986) bytes, which the walk
    // once inflated and held to the last before compressing them plainly.
    // The opening now stops at 1,032 times their size, before any engine
    // holds an entry, and they are coded plainly.
    const std::string dir = std::string(ZARN_TEST_DATA) + "/deflate/";
    for (const char* name : {"zip_nested_4x4x4.zip", "zip_nested_42style.zip"}) {
        const Bytes zip = zarn::test::read_file(dir + name);
        ASSERT_FALSE(zip.empty()) << name;
        EXPECT_FALSE(opens(zip)) << name;
        compresses_within(zip, uint64_t{64} << 20, name);
    }
}

TEST(OpeningBudget, EmptyBlocksCostInProportion) {
    // A gzip member of a million empty stored blocks (5 MB): the engines
    // would hold a few hundred bytes for each; it stays as it is stored.
    Bytes gz = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 3};
    const uint8_t empty[] = {0x00, 0x00, 0x00, 0xFF, 0xFF};
    for (int i = 0; i < 1000000; ++i) gz.insert(gz.end(), std::begin(empty), std::end(empty));
    // The final empty block, then the CRC-32 and length of nothing.
    const uint8_t last[] = {0x01, 0x00, 0x00, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};
    gz.insert(gz.end(), std::begin(last), std::end(last));
    EXPECT_FALSE(opens(gz));
    // Ultra's own working memory is most of what this takes.
    compresses_within(gz, uint64_t{160} << 20, "empty blocks");
}

}  // namespace
}  // namespace zarn::deflate
