// The scan writer's parallel path against its sequential one: bands coded
// into words on several threads and joined must give the bytes one thread
// gives, whatever the worker count and the room reserved up front.
#include <gtest/gtest.h>

#include <filesystem>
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
    for (uint32_t held = 0; held < 32; ++held) {
        for (size_t n = 0; n <= words.size(); ++n) {
            const std::span<const uint32_t> run(words.data(), n);
            Bytes one, bulk;
            {
                BitOut a(one), b(bulk);
                const uint64_t lead = 0x5A5A5A5Bu & ((uint64_t{1} << held) - 1);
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

}  // namespace
}  // namespace zarn::jpg
