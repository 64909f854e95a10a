// Zip archives, PyTorch checkpoints and safetensors files from their real
// producers (tests/deflate/fixtures.d/zip.sh, torch.sh, safetensors.sh)
// through the C interface: every file restores at the max and ultra levels
// on one thread and in units, the same bytes on one processor and on eight,
// and the fine-tuned pairs restore through the base-delta calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>

#include "bytes.h"
#include "deflate.h"
#include "deflate/corpus.h"
#include "deflate/records.h"
#include "deflate/roundtrip.h"
#include "deflate/zip.h"
#include "support.h"
#include "zarn.h"

namespace zarn::deflate {
namespace {

using test::on_processors;
using zarn::test::read_file;

std::vector<std::string> files(const std::string& family, const std::string& sub = "") {
    const std::string dir = test::fixtures_dir(family) + sub;
    std::vector<std::string> out;
    if (std::filesystem::is_directory(dir))
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (e.is_regular_file()) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    EXPECT_FALSE(out.empty()) << dir << " is empty: run tests/deflate/fixtures.sh";
    return out;
}

std::string base_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

Bytes compress(const Bytes& in, int32_t level, uint32_t threads) {
    uint8_t* out = nullptr;
    size_t n = 0;
    EXPECT_EQ(zarn_compress2(in.data(), in.size(), level, 0, threads, &out, &n), 0);
    Bytes b(out, out + n);
    zarn_free(out, n);
    return b;
}

Bytes restore(const Bytes& packed) {
    uint8_t* out = nullptr;
    size_t n = 0;
    EXPECT_EQ(zarn_decompress2(packed.data(), packed.size(), &out, &n), 0);
    Bytes b(out, out + n);
    zarn_free(out, n);
    return b;
}

// Level 3 in units, and the same description on one processor and on
// eight; with `whole`, levels 3 and 4 on one thread and in units, and the
// same output on one processor and on eight.
void round_trips(const std::string& path, bool whole) {
    const Bytes in = read_file(path);
    ASSERT_FALSE(in.empty()) << path;
    for (int32_t level : {3, 4}) {
        for (uint32_t threads : {0u, 1u}) {
            if (!whole && (level == 4 || threads == 1)) continue;
            const Bytes packed = compress(in, level, threads);
            EXPECT_EQ(restore(packed), in) << path << " level " << level << " threads " << threads;
        }
    }
    auto one = on_processors(1, [&] { return open_with(in.data(), in.size(), false); });
    auto eight = on_processors(8, [&] { return open_with(in.data(), in.size(), false); });
    ASSERT_EQ(one.has_value(), eight.has_value()) << path;
    if (one) {
        EXPECT_EQ(one->side, eight->side) << path;
        EXPECT_EQ(one->data, eight->data) << path;
    }
    if (whole) {
        EXPECT_EQ(on_processors(1, [&] { return compress(in, 3, 0); }), on_processors(8, [&] { return compress(in, 3, 0); }))
            << path;
    }
}

TEST(ZipFixtures, RoundTripsThroughTheCInterface) {
    std::vector<std::string> all;
    for (const char* family : {"zip", "torch", "safetensors"})
        for (auto& f : files(family)) all.push_back(f);
    all.push_back(std::string(ZARN_TEST_DATA) + "/deflate/bf16.pt");
    if (!zarn::test::kSanitized) {
        for (const char* jar : {"system-commons-cli.jar", "system-commons-io.jar"})
            all.push_back(test::fixtures_dir("zip") + "/large/" + jar);
    }
    // The whole matrix on every third file (every file in the long set);
    // under the sanitizers every fourth file at level 3 alone.
    const bool long_run = zarn::test::long_run();
    for (size_t i = 0; i < all.size(); ++i) {
        if (zarn::test::kSanitized && !long_run && i % 4 != 0) continue;
        round_trips(all[i], long_run || (!zarn::test::kSanitized && i % 3 == 0));
    }
}

// The system's jars and the JDK's sources, and more than 65,535 entries.
TEST(ZipFixturesLong, LargeArchivesRoundTrip) {
    for (const auto& f : files("zip", "/large")) round_trips(f, false);
}

// Top-level records of each kind: re-created deflate streams, opened stored
// members, and gaps.
struct Tally {
    size_t deflated = 0;   // method-8 entries of kSmallStream bytes or more
    size_t recorded = 0;   // records that re-create a stream
    size_t stored = 0;     // stored members opened or packed
};

// Streams under this size are not worth a record: the recipe would not be
// a quarter of the stream.
constexpr uint64_t kSmallStream = 64;

Tally tally(const Bytes& a) {
    Tally t;
    if (auto e = zip_entries(a))
        for (const auto& z : *e) t.deflated += z.method == 8 && z.end - z.start >= kSmallStream;
    auto p = open_parts(a.data(), a.size(), 0, false);
    if (!p) return t;
    auto segs = segments_with(p->records, p->plain, p->raw, p->count, {});
    EXPECT_TRUE(segs);
    if (!segs) return t;
    for (const Seg& s : *segs) {
        if (std::holds_alternative<seg::Gap>(s)) continue;
        if (std::holds_alternative<seg::StoredNested>(s) || std::holds_alternative<seg::StoredJpeg>(s)) ++t.stored;
        else ++t.recorded;
    }
    return t;
}

TEST(ZipFixtures, EntriesRecorded) {
    size_t infozip_deflated = 0, infozip_recorded = 0;
    const auto all = files("zip");
    for (size_t i = 0; i < all.size(); ++i) {
        if (zarn::test::kSanitized && i % 2 != 0) continue;  // a sample under the sanitizers
        const std::string& f = all[i];
        const std::string name = base_name(f);
        const Bytes a = read_file(f);
        const Tally t = tally(a);
        if (name.rfind("py-", 0) == 0 || name.rfind("openjdk", 0) == 0) {
            // Python's zipfile and OpenJDK's jar deflate with zlib.
            EXPECT_GE(t.recorded, t.deflated) << name;
        }
        if (name.rfind("infozip-", 0) == 0) {
            infozip_deflated += t.deflated;
            infozip_recorded += t.recorded;
        }
        if (name == "py-stored-containers.zip") {
            EXPECT_GE(t.stored, 2u) << name;  // the zip and the gzip file
        }
        if (name == "cut.zip") {
            EXPECT_GE(t.recorded, 4u) << name;
        }
        if (name == "infozip-streamed.zip") {
            EXPECT_EQ(t.deflated, 1u) << name;
        }
    }
    ASSERT_GT(infozip_deflated, 0u);
    // More than 65,535 entries: the count comes from the Zip64 record.
    auto many = zip_entries(read_file(test::fixtures_dir("zip") + "/large/py-many.zip"));
    ASSERT_TRUE(many);
    EXPECT_EQ(many->size(), 65600u);
    std::cout << "Info-ZIP: " << infozip_recorded << " of " << infozip_deflated << " deflated entries recorded\n";
    EXPECT_GT(infozip_recorded, 0u);
}

// The fine-tuned copies against their models, and the committed pair.
TEST(ZipFixtures, PairsRestoreAgainstTheirBase) {
    std::vector<std::pair<std::string, std::string>> pairs = {
        {std::string(ZARN_TEST_DATA) + "/deflate/bf16.pt", std::string(ZARN_TEST_DATA) + "/deflate/bf16_tuned.pt"}};
    for (const char* dtype : {"bf16", "f16", "f32"}) {
        pairs.push_back({test::fixtures_dir("torch") + "/" + dtype + ".pt",
                         test::fixtures_dir("torch") + "/" + dtype + "_tuned.pt"});
        pairs.push_back({test::fixtures_dir("safetensors") + "/" + dtype + ".safetensors",
                         test::fixtures_dir("safetensors") + "/" + dtype + "-tuned.safetensors"});
    }
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (zarn::test::kSanitized && i % 3 != 0) continue;
        const Bytes base = read_file(pairs[i].first), data = read_file(pairs[i].second);
        ASSERT_FALSE(base.empty() || data.empty()) << pairs[i].first;
        // The storages match by key under another top directory.
        auto opened = open_against(data.data(), data.size(), base.data(), base.size());
        ASSERT_TRUE(opened) << pairs[i].second;
        for (int32_t ultra : {0, 1}) {
            uint8_t* out = nullptr;
            size_t n = 0;
            ASSERT_EQ(zarn_compress_with_base(base.data(), base.size(), data.data(), data.size(), ultra, &out, &n), 0);
            const Bytes delta(out, out + n);
            zarn_free(out, n);
            uint8_t* back = nullptr;
            size_t m = 0;
            ASSERT_EQ(zarn_decompress_with_base(base.data(), base.size(), delta.data(), delta.size(), &back, &m), 0)
                << pairs[i].second;
            EXPECT_EQ(Bytes(back, back + m), data) << pairs[i].second << " ultra " << ultra;
            zarn_free(back, m);
            // The delta beats the tuned file coded alone.
            EXPECT_LT(delta.size(), compress(data, 3, 1).size()) << pairs[i].second;
        }
    }
}

}  // namespace
}  // namespace zarn::deflate
