// Real record files through the transform and back: the small samples kept
// in tests/data/records, and the larger corpus that tests/record/fixtures.sh
// builds from data Debian ships (skipped, file by file, when it is absent).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "record/detect.h"
#include "record/image.h"
#include "record/inverse.h"
#include "record/texts.h"
#include "record/transform.h"
#include "support.h"

namespace zarn::record {
namespace {

namespace fs = std::filesystem;
using test::describe;

struct Expected {
    const char* name;
    const char* mode;  // nullptr: depends on the machine, not checked
};

// Samples kept in the tree.
constexpr Expected SAMPLES[] = {
    {"access.log", "log"},
    {"dpkg.log", "delim space 6"},
    {"iso_639-3.csv", "delim , 4"},
    {"iso_codes.jsonl", "json"},
    {"oui.mysql.sql", "sql"},
    {"oui.sqlite.sql", "none"},
    {"oui.tsv", "delim tab 4"},
};

// The generated corpus. Files whose quoted fields hold commas or whose
// comment lines pass a tenth of the lines are no tables.
constexpr Expected CORPUS[] = {
    {"access.log", "log"},
    {"alternatives.log", nullptr},
    {"apt-history.log", nullptr},
    {"debian.csv", "none"},
    {"dpkg.log", nullptr},
    {"iso3166.tab", "none"},
    {"iso_3166-1.csv", "delim , 4"},
    {"iso_3166-2.jsonl", "json"},
    {"iso_639-3.csv", "delim , 4"},
    {"iso_codes.jsonl", "json"},
    {"mam.csv", "none"},
    {"oui.csv", "none"},
    {"oui.mysql.sql", "sql"},
    {"oui.sqlite.sql", "none"},
    {"oui.tsv", "delim tab 4"},
    {"oui36.csv", "none"},
    {"ubuntu.csv", "none"},
    {"zone.tab", "none"},
    {"zone1970.tab", "none"},
};

std::string corpus_dir() {
    if (const char* dir = std::getenv("ZARN_RECORD_FIXTURES")) return dir;
    return std::string(ZARN_TEST_DATA) + "/../../build-fixtures/records";
}

// Prefixes longer than the records path's sample add time, not coverage.
constexpr size_t MAX_PREFIX = 4u << 20;

void check_round_trip(const Bytes& text, const std::string& what) {
    const auto image = transform(text.data(), text.size());
    if (!image) return;
    Bytes out;
    auto r = inverse_into(*image, out, text.size());
    ASSERT_TRUE(r.ok()) << what << ": " << r.error().message();
    ASSERT_TRUE(out == text) << what << ": the text came back different";
}

// Detection, the whole file and random prefixes cut anywhere (mid-line,
// mid-tuple, mid-record). Returns the row of the summary table.
std::string run_file(const std::string& path, const Expected& e, uint64_t seed) {
    const Bytes text = zarn::test::read_file(path);
    const std::string mode = describe(detect(text.data(), text.size()));
    if (e.mode) {
        EXPECT_EQ(mode, e.mode) << path;
    }
    const auto image = transform(text.data(), text.size());
    check_round_trip(text, path);

    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (int k = 0; k < 6; ++k) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const size_t cut = static_cast<size_t>(x % (std::min(text.size(), MAX_PREFIX) + 1));
        check_round_trip(Bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(cut)),
                         path + " cut at " + std::to_string(cut));
    }

    char row[160];
    std::snprintf(row, sizeof row, "  %-18s %10zu  %-14s %10s  %s\n", fs::path(path).filename().c_str(), text.size(),
                  mode.c_str(), image ? std::to_string(image->size()).c_str() : "-",
                  e.mode ? (mode == e.mode ? "as expected" : "UNEXPECTED") : "(machine's own)");
    return row;
}

void run_set(const std::string& dir, std::span<const Expected> files, bool optional) {
    std::string table = "  file                    bytes  mode                image\n";
    size_t found = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string path = dir + "/" + files[i].name;
        if (!fs::exists(path)) {
            EXPECT_TRUE(optional) << path << " is missing";
            continue;
        }
        ++found;
        table += run_file(path, files[i], i + 1);
    }
    if (found == 0) GTEST_SKIP() << "no files in " << dir << " (run tests/record/fixtures.sh)";
    std::printf("%s", table.c_str());
}

TEST(RecordCorpus, SamplesRoundTrip) { run_set(std::string(ZARN_TEST_DATA) + "/records", SAMPLES, false); }

TEST(RecordCorpus, GeneratedFilesRoundTrip) { run_set(corpus_dir(), CORPUS, true); }

}  // namespace
}  // namespace zarn::record
