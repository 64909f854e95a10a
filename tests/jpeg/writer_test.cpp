// The scan writer's parallel path against its sequential one: bands coded
// into words on several threads and joined must give the bytes one thread
// gives, whatever the worker count and the room reserved up front; and its
// portable coder against the one the processor picks.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "jpeg/corpus.h"
#include "jpeg/parser.h"
#include "jpeg/scan.h"
#include "jpeg/writer.h"
#include "support.h"

namespace zarn::jpg {
namespace {

namespace fs = std::filesystem;

TEST(JpegWrite, BulkWordsMatchOneWordAtATime) {
    // Words with and without 0xFF bytes, behind every count of held bits,
    // in runs of odd and even length.
    const std::vector<uint32_t> words{0x12345678, 0xFFFFFFFF, 0x00FF00FF, 0x7FFFFFFF, 0xFF000000, 0x000000FF,
                                      0xABCDEF01, 0xFFFEFDFC, 0x80808080, 0x01FF7F80, 0x00000000};
    for (uint32_t held = 0; held < 64; ++held) {
        for (size_t n = 0; n <= words.size(); ++n) {
            const std::span<const uint32_t> run(words.data(), n);
            Bytes one, bulk;
            {
                BitOut a(one), b(bulk);
                const uint64_t lead = 0xFF5A5A5AFF5A5A5Bu & ((uint64_t{1} << held) - 1);
                a.put_bits(lead, held);
                b.put_bits(lead, held);
                for (uint32_t w : run) a.put_bits(w, 32);
                b.put_words(run);
                a.put_bits(0x5, 3);
                b.put_bits(0x5, 3);
                a.pad(false, 0);
                b.pad(false, 0);
                a.drain();
                b.drain();
            }
            ASSERT_EQ(one, bulk) << held << " held bits, " << n << " words";
        }
    }
}

TEST(JpegWrite, AnyWorkerCountWritesTheSameBytes) {
    const fs::path root = test::fixtures_dir();
    const auto accept = test::files_in(root / "accept");
    ASSERT_GE(accept.size(), 150u) << "no JPEG corpus in " << root << ": run tests/jpeg/fixtures.sh";
    // The kinds of scan that were cut into bands at 16 workers.
    std::set<std::string> kinds;
    size_t n = 0;
    for (const auto& path : accept) {
        const auto bytes = zarn::test::read_file(path.string());
        if (zarn::test::kSanitized && n++ % 4 != 0 && bytes.size() > 40000) continue;
        const auto j = parse_with(bytes, nullptr, 1);
        ASSERT_TRUE(j) << path.filename();
        bool banded = false;
        for (const Part& part : j->parts) {
            const Scan* scan = std::get_if<Scan>(&part);
            if (!scan || Layout::bands(Layout::of(*j, *scan), scan->restart_interval, 16).size() < 2) continue;
            banded = true;
            std::string kind = scan->restart_interval ? "restart" : "no restart";
            if (scan->selections.size() == 1) {
                kind += ", one component";
            } else {
                bool sub = false;
                for (const Component& c : j->components) sub = sub || c.h != j->h_max || c.v != j->v_max;
                kind += sub ? ", subsampled" : ", 4:4:4";
            }
            kinds.insert(kind);
        }
        // One band takes the sequential path, which the corpus test checks.
        if (!banded) continue;
        for (size_t workers : {size_t{2}, size_t{3}, size_t{8}, size_t{16}}) {
            ASSERT_EQ(write(*j, workers, bytes.size(), bytes.size()), bytes) << path.filename() << ", " << workers;
            ASSERT_FALSE(write(*j, workers, bytes.size() - 1, bytes.size())) << path.filename() << ", " << workers;
        }
        // The room reserved follows `expected`: none, too little, far too much.
        for (size_t expected : {size_t{0}, bytes.size() / 3, 4 * bytes.size()})
            ASSERT_EQ(write(*j, 5, UINT64_MAX, expected), bytes) << path.filename() << ", " << expected;
    }
    if (!zarn::test::kSanitized) {
        for (const char* kind : {"restart, 4:4:4", "restart, subsampled", "no restart, 4:4:4", "no restart, subsampled",
                                 "no restart, one component"})
            EXPECT_TRUE(kinds.count(kind)) << "no file of the corpus has a banded scan of kind " << kind;
    }
}

// Writes `j` with the portable coder forced or not, restoring the default.
std::optional<Bytes> write_forced(const Jpeg& j, bool portable, size_t workers) {
    force_portable_writer = portable;
    auto out = write(j, workers);
    force_portable_writer = false;
    return out;
}

TEST(JpegWrite, PortableCoderWritesTheSameBytes) {
    // Every file of the corpus, then the same files with coefficients of
    // every width put in: the bytes or the refusal (a width of 16, a
    // symbol the file's tables lack) agree on both coders.
    const auto accept = test::files_in(fs::path(test::fixtures_dir()) / "accept");
    ASSERT_GE(accept.size(), 150u) << "no JPEG corpus: run tests/jpeg/fixtures.sh";
    std::mt19937 rng(55);
    size_t n = 0, refused = 0, changed = 0;
    for (const auto& path : accept) {
        const auto bytes = zarn::test::read_file(path.string());
        if (zarn::test::kSanitized && n++ % 4 != 0 && bytes.size() > 40000) continue;
        auto j = parse_with(bytes, nullptr, 1);
        ASSERT_TRUE(j) << path.filename();
        for (size_t workers : {size_t{1}, size_t{16}})
            for (bool portable : {false, true})
                ASSERT_EQ(write_forced(*j, portable, workers), bytes) << path.filename() << ", " << workers;
        for (int round = 0; round < 3; ++round) {
            for (Plane& plane : j->planes) {
                if (plane.empty()) continue;
                for (int i = 0; i < 4; ++i) {
                    Block& b = plane[rng() % plane.size()];
                    // A value of `width` bits: -32768 is the one of 16.
                    const uint32_t width = 1 + rng() % (round == 0 ? 10 : 16);
                    const uint32_t v = (uint32_t{1} << (width - 1)) + rng() % (uint32_t{1} << (width - 1));
                    const auto c = static_cast<int32_t>(width == 16 ? 32768 : v);
                    b[rng() % 64] = static_cast<int16_t>(width == 16 || rng() % 2 ? -c : c);
                }
            }
            const auto fast = write_forced(*j, false, 1);
            ASSERT_EQ(write_forced(*j, true, 1), fast) << path.filename() << ", round " << round;
            ASSERT_EQ(write_forced(*j, true, 16), fast) << path.filename() << ", round " << round;
            refused += !fast;
            changed += fast && *fast != bytes;
        }
    }
    // Both outcomes were seen.
    EXPECT_GT(refused, 20u);
    EXPECT_GT(changed, 20u);
}

}  // namespace
}  // namespace zarn::jpg
