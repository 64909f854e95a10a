// Every file of the real-producer corpus (tests/jpeg/fixtures.sh): accepted
// ones parse and write back byte for byte with 1 and with 16 workers, and
// their header blob parses to the same structure; the others are refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "jpeg/corpus.h"
#include "jpeg/parser.h"
#include "jpeg/writer.h"
#include "support.h"

namespace zarn::jpg {
namespace {

namespace fs = std::filesystem;
using test::files_in;
using test::fixtures_dir;

// Why a file is not one the codec takes, read from its markers (a report
// for the table, not a second parser).
std::string refusal_reason(const std::vector<uint8_t>& d) {
    // This tail test runs before the marker walk, so a file ending in FF 00 FF D9 gets this reason
    // no matter what its segments hold.
    if (d.size() >= 4 && d[d.size() - 4] == 0xFF && d[d.size() - 3] == 0x00 && d[d.size() - 2] == 0xFF &&
        d[d.size() - 1] == 0xD9)
        return "a whole fill byte after the scan data";
    // The walk starts at 2, past the two-byte SOI, and stops once fewer than five bytes remain;
    // falling out of the loop gives "damaged".
    for (size_t i = 2; i + 4 < d.size();) {
        if (d[i] != 0xFF) return "no marker where one must start";
        const uint8_t m = d[i + 1];
        if (m == 0xFF) return "0xFF fill before a marker";
        if (m == 0xD9) return "end of image";
        // The big-endian length counts its own two bytes, so the next marker sits at i + 2 + len:
        // for example, 0x00 0x11 at i = 2 puts it at 21.
        const size_t len = size_t{d[i + 2]} << 8 | d[i + 3];
        if (m == 0xC2 || m == 0xC6 || m == 0xCA || m == 0xCE) return "progressive frame";
        // The progressive test runs first, so 0xCA and 0xCE never reach this line; this line then
        // takes 0xCB and 0xCF, leaving only 0xC3 and 0xC7 for the lossless test.
        if (m >= 0xC9 && m <= 0xCF && m != 0xCC) return "arithmetic coding";
        if (m == 0xC3 || m == 0xC7 || m == 0xCB || m == 0xCF) return "lossless frame";
        // In SOF0/SOF1, after the length come the precision (i+4), then height and width (two
        // bytes each), then the component count (i+9); the bound keeps both reads inside the data.
        if ((m == 0xC0 || m == 0xC1) && i + 9 < d.size()) {
            if (d[i + 4] != 8) return std::to_string(d[i + 4]) + "-bit samples";
            if (d[i + 9] > 4) return std::to_string(d[i + 9]) + " components";
        }
        if (m == 0xDC) return "DNL segment";
        // The skip stops at 0xFF followed by anything other than 0x00 stuffing or RST0–RST7, so
        // restart markers inside the data are passed over; FF FF stops it and is then reported as
        // fill.
        if (m == 0xDA) {
            // Skip the entropy-coded data to the next marker.
            i += 2 + len;
            while (i + 1 < d.size() && !(d[i] == 0xFF && d[i + 1] != 0 && (d[i + 1] < 0xD0 || d[i + 1] > 0xD7))) ++i;
            // continue avoids the second i += 2 + len below.
            continue;
        }
        i += 2 + len;
    }
    return "damaged";
}

// Counted per producer: files examined, files both writes re-created byte for byte, and files
// refused.
struct Tally {
    int files = 0, identical = 0, refused = 0;
};

// The same parse result from the header blob and its pad lists, but no planes.
void expect_header_parse(const Jpeg& full, const std::string& name) {
    const Bytes blob = header_blob(full);
    auto lists = pad_lists(full);
    PadSource src{lists};
    const auto head = parse_with(blob, &src, 1, blob.size() * 64);
    ASSERT_TRUE(head) << name;
    // Every pad list must be used up by the header parse, with none left over.
    EXPECT_EQ(src.next, lists.size()) << name;
    ASSERT_EQ(head->parts.size(), full.parts.size()) << name;
    for (size_t i = 0; i < full.parts.size(); ++i) {
        // Matching variant alternatives first keeps the std::get calls below from throwing.
        ASSERT_EQ(head->parts[i].index(), full.parts[i].index()) << name;
        if (const Raw* r = std::get_if<Raw>(&full.parts[i])) {
            EXPECT_EQ(std::get<Raw>(head->parts[i]).bytes, r->bytes) << name;
        } else {
            const Scan& a = std::get<Scan>(full.parts[i]);
            const Scan& b = std::get<Scan>(head->parts[i]);
            EXPECT_EQ(a.pads, b.pads) << name;
            EXPECT_EQ(a.restart_interval, b.restart_interval) << name;
            ASSERT_EQ(a.selections.size(), b.selections.size()) << name;
            for (size_t j = 0; j < a.selections.size(); ++j) {
                EXPECT_EQ(a.selections[j].component, b.selections[j].component) << name;
                EXPECT_EQ(a.selections[j].td, b.selections[j].td) << name;
                EXPECT_EQ(a.selections[j].ta, b.selections[j].ta) << name;
            }
        }
    }
    EXPECT_EQ(head->width, full.width) << name;
    EXPECT_EQ(head->height, full.height) << name;
    EXPECT_EQ(head->mcus_per_row, full.mcus_per_row) << name;
    EXPECT_EQ(head->mcu_rows, full.mcu_rows) << name;
    ASSERT_EQ(head->components.size(), full.components.size()) << name;
    for (size_t c = 0; c < full.components.size(); ++c) {
        const Component &a = full.components[c], &b = head->components[c];
        EXPECT_TRUE(a.id == b.id && a.h == b.h && a.v == b.v && a.tq == b.tq && a.blocks_per_row == b.blocks_per_row &&
                    a.block_rows == b.block_rows && a.width_blocks == b.width_blocks &&
                    a.height_blocks == b.height_blocks)
            << name;
    }
    // Its planes are its caller's to make, once the streams prove them.
    EXPECT_TRUE(head->planes.empty()) << name;
    // All four quantization slots are compared, including the undefined ones.
    for (size_t q = 0; q < 4; ++q) {
        EXPECT_EQ(head->quant[q].defined, full.quant[q].defined) << name;
        EXPECT_EQ(head->quant[q].values, full.quant[q].values) << name;
    }
    ASSERT_EQ(head->scan_tables.size(), full.scan_tables.size()) << name;
    for (size_t t = 0; t < full.scan_tables.size(); ++t)
        for (int c = 0; c < 2; ++c)
            for (int s = 0; s < 4; ++s) {
                const auto &a = full.scan_tables[t][c][s], &b = head->scan_tables[t][c][s];
                // Each table slot must be null in both parses or set in both; only then are counts
                // and symbols compared.
                ASSERT_EQ(a == nullptr, b == nullptr) << name;
                if (a) {
                    EXPECT_TRUE(a->counts == b->counts && a->symbols == b->symbols) << name;
                }
            }
}

TEST(JpegCorpus, EveryProducerRecreatesOrRefuses) {
    const fs::path root = fixtures_dir();
    const auto accept = files_in(root / "accept");
    const auto refuse = files_in(root / "refuse");
    // These minimum counts make an absent or partial corpus fail instead of passing with nothing
    // checked.
    ASSERT_GE(accept.size(), 150u) << "no JPEG corpus in " << root << ": run tests/jpeg/fixtures.sh";
    ASSERT_GE(refuse.size(), 10u) << "no JPEG corpus in " << root << ": run tests/jpeg/fixtures.sh";
    std::map<std::string, Tally> table;
    auto producer = [](const fs::path& p) {
        const std::string s = p.filename().string();
        // A name without '-' gives the whole filename, since substr to npos takes everything.
        return s.substr(0, s.find('-'));
    };
    size_t n = 0;
    for (const auto& path : accept) {
        // Under the sanitizers every third file, and all small ones.
        const auto bytes = zarn::test::read_file(path.string());
        // n only advances under the sanitizers, counting every accepted file, so there a file over
        // 40000 bytes is kept only when n was a multiple of 3.
        if (zarn::test::kSanitized && n++ % 3 != 0 && bytes.size() > 40000) continue;
        const std::string name = path.filename().string();
        Tally& t = table[producer(path)];
        ++t.files;
        const auto one = parse_with(bytes, nullptr, 1);
        const auto many = parse_with(bytes, nullptr, 16);
        // A file counts as accepted only when both worker counts parse it.
        if (!one || !many) {
            ADD_FAILURE() << name << ": refused (" << refusal_reason(bytes) << ")";
            ++t.refused;
            continue;
        }
        // The parallel parse must give the same planes and pad lists as the serial one.
        EXPECT_TRUE(one->planes == many->planes) << name << ": planes differ between 1 and 16 workers";
        EXPECT_EQ(pad_lists(*one), pad_lists(*many)) << name;
        // Both writes start from the single-worker parse, and the file counts as identical only if
        // both reproduce the input exactly.
        const auto w1 = write(*one, 1);
        const auto w16 = write(*one, 16);
        ASSERT_TRUE(w1 && w16) << name << ": write failed";
        if (*w1 == bytes && *w16 == bytes) {
            ++t.identical;
        } else {
            ADD_FAILURE() << name << ": parse -> write differs (" << w1->size() << "/" << w16->size() << " vs "
                          << bytes.size() << " bytes)";
        }
        // The header-blob parse is checked even when the write-back differed.
        expect_header_parse(*one, name);
    }
    for (const auto& path : refuse) {
        const auto bytes = zarn::test::read_file(path.string());
        // The suffix keeps a producer's refuse files in their own row, apart from its accept
        // files.
        Tally& t = table[producer(path) + " (to refuse)"];
        ++t.files;
        // A refuse file passes only when both worker counts reject it.
        const bool refused = !parse_with(bytes, nullptr, 1) && !parse_with(bytes, nullptr, 16);
        EXPECT_TRUE(refused) << path.filename() << " was accepted";
        if (refused) {
            ++t.refused;
            std::printf("  %-40s refused (%s)\n", path.filename().c_str(), refusal_reason(bytes).c_str());
        }
    }
    std::printf("  %-28s %6s %10s %8s\n", "producer", "files", "identical", "refused");
    // std::map iterates in key order, so the rows print sorted by producer name.
    for (const auto& [name, t] : table) std::printf("  %-28s %6d %10d %8d\n", name.c_str(), t.files, t.identical, t.refused);
}

}  // namespace
}  // namespace zarn::jpg
