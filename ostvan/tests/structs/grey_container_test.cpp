// Containers built by hand, with no encoder: uniform grey pictures have only
// zero coefficients, which a partition with no coded data decodes to, so a
// container is the file's header, a pad bit and partition records whose
// segment sizes and overhang bits follow from the bits each block takes in
// the file's tables. Every one must restore to its file byte for byte, in
// one partition or several, with bytes after the image under both output
// assemblies.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>

#include <zlib.h>

#include "fixture_files.h"
#include "support.h"
#include "ostvan.h"
#include "jpeg/jpeg_header.h"

namespace ostvan {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using Bytes = std::vector<uint8_t>;

void le(Bytes& b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

struct Handoff {
    uint32_t luma_y_start, segment_size;
    uint8_t overhang_byte, overhang_bits;
};

struct Options {
    Bytes garbage;         // GRB section when not empty
    int encoder_version = -1;  // -1: short fixed header
    bool empty_garbage = false;  // a GRB section of no bytes (a file cut before its end)
    std::optional<std::array<uint32_t, 4>> max_dpos;  // EEE: the last block present per component
};

Bytes container(const Bytes& raw_header, const std::vector<Handoff>& handoffs, uint32_t declared,
                const Options& o) {
    Bytes body = {'H', 'D', 'R'};
    le(body, raw_header.size(), 4);
    body.insert(body.end(), raw_header.begin(), raw_header.end());
    body.insert(body.end(), {'P', '0', 'D', 0xFF, 'H', 'H', static_cast<uint8_t>(handoffs.size())});
    for (const auto& h : handoffs) {
        le(body, h.luma_y_start, 2);
        le(body, h.segment_size, 4);
        body.insert(body.end(), {h.overhang_byte, h.overhang_bits});
        body.insert(body.end(), 6, 0);  // DC predictors
    }
    if (!o.garbage.empty() || o.empty_garbage) {
        body.insert(body.end(), {'G', 'R', 'B'});
        le(body, o.garbage.size(), 4);
        body.insert(body.end(), o.garbage.begin(), o.garbage.end());
    }
    if (o.max_dpos) {
        body.insert(body.end(), {'E', 'E', 'E'});
        le(body, 0, 4);
        le(body, 0, 4);
        le(body, 0, 4);
        for (uint32_t d : *o.max_dpos) le(body, d, 4);
    }
    uLongf zlen = compressBound(body.size());
    Bytes z(zlen);
    EXPECT_EQ(compress2(z.data(), &zlen, body.data(), body.size(), 9), Z_OK);
    z.resize(zlen);
    Bytes c = {0xCF, 0x84, 1, 'Z', 0, 0, 0, 0};
    if (o.encoder_version >= 0) {
        c.insert(c.end(), {'K', 'Q', 0, 0, 0, 0, 0, static_cast<uint8_t>(o.encoder_version), 0, 0, 0, 0});
    } else {
        c.insert(c.end(), 12, 0);
    }
    le(c, declared, 4);
    le(c, z.size(), 4);
    c.insert(c.end(), z.begin(), z.end());
    c.insert(c.end(), {'C', 'M', 'P'});
    le(c, c.size() + 4, 4);
    return c;
}

TEST(GreyContainers, RestoreByteForByte) {
    const fs::path dir = fs::path(OSTVAN_FIXTURES) / "grey";
    const auto files = test::files_in(dir);
    ASSERT_EQ(files.size(), 36u) << "no grey pictures in " << dir << ": run ostvan/tests/fixtures.sh";
    int restored = 0, cut = 0;
    for (const auto& f : files) {
        // The sanitized build leaves out the largest pictures.
        if (zarn::test::kSanitized && f.filename().string().starts_with("1000x600")) continue;
        SCOPED_TRACE(f.filename().string());
        const Bytes file = read_file(f);
        JpegHeader h;
        SliceReader reader(file.data() + 2, file.size() - 2);
        auto scan = h.parse(reader, DecoderFeatures{});
        ASSERT_TRUE(scan.ok() && scan.value());
        const size_t start = 2 + reader.position();
        const Bytes raw(file.begin() + 2, file.begin() + static_cast<std::ptrdiff_t>(start));
        ASSERT_EQ(file[file.size() - 2], 0xFF);
        ASSERT_EQ(file.back(), 0xD9);
        const size_t scan_len = file.size() - 2 - start;

        // The bit position where every MCU row begins.
        const bool single = h.scan_component_count == 1;
        const uint32_t mcus = single ? h.components[0].used_blocks : h.mcu_count;
        const uint32_t per_row = single ? h.components[0].used_cols : h.mcuh;
        const uint32_t rows = (mcus + per_row - 1) / per_row;
        uint64_t bits_per_mcu = 0;
        for (uint32_t i = 0; i < h.scan_component_count; ++i) {
            const FrameComponent& c = h.components[h.scan_components[i]];
            const unsigned block = h.huffman_codes[0][c.dc_table].length[0] + h.huffman_codes[1][c.ac_table].length[0];
            bits_per_mcu += uint64_t{block} * (single ? 1 : c.blocks_per_mcu);
        }
        std::vector<uint64_t> row_bits;
        uint64_t bit = 0;
        for (uint32_t m = 0; m < mcus; ++m) {
            if (m % per_row == 0) row_bits.push_back(bit);
            bit += bits_per_mcu;
            if (h.restart_interval && (m + 1) % h.restart_interval == 0 && m + 1 < mcus) bit = (bit + 7) / 8 * 8 + 16;
        }
        ASSERT_EQ((bit + 7) / 8, scan_len) << "the blocks take other bits than the tables say";
        ASSERT_EQ(row_bits.size(), rows);

        const uint32_t luma_v = single ? 1 : h.components[0].v_samp;
        for (uint32_t parts : {1u, 2u, 3u}) {
            if (parts > rows) continue;
            std::vector<Handoff> handoffs;
            for (uint32_t i = 0; i < parts; ++i) {
                const uint32_t r = i * rows / parts;
                const uint64_t b = row_bits[r];
                const uint64_t end = i + 1 < parts ? row_bits[(i + 1) * rows / parts] / 8 : scan_len;
                handoffs.push_back({r * luma_v, static_cast<uint32_t>(end - b / 8), file[start + b / 8],
                                    static_cast<uint8_t>(b % 8)});
            }
            Bytes out;
            const Bytes c = container(raw, handoffs, static_cast<uint32_t>(file.size()), Options{});
            OstvanError e = restore_container(c.data(), c.size(), out);
            ASSERT_FALSE(e) << parts << " partitions: " << e.message();
            EXPECT_TRUE(out == file) << parts << " partitions";
            ++restored;

            // Bytes after the image: kept whole by encoder version 0, cut
            // to the declared size by version 55 (on the smaller pictures).
            if (h.width > 64) continue;
            Bytes tail = file;
            const Bytes trailing = {'t', 'a', 'i', 'l', 0, 0xFF};
            tail.insert(tail.end(), trailing.begin(), trailing.end());
            for (int version : {0, 55}) {
                Options o;
                o.garbage = {0xFF, 0xD9};
                o.garbage.insert(o.garbage.end(), trailing.begin(), trailing.end());
                o.encoder_version = version;
                const Bytes ct = container(raw, handoffs, static_cast<uint32_t>(tail.size()), o);
                e = restore_container(ct.data(), ct.size(), out);
                ASSERT_FALSE(e) << version << ": " << e.message();
                EXPECT_TRUE(out == tail) << version;
            }
        }

        // Files that ended early: declared size k, the EEE section naming
        // the last block present of each component (whole MCU rows up to
        // the one holding the k-th byte), no bytes after the image, and
        // partitions over the rows present only. The file's first k bytes
        // come back, in one partition and in two.
        for (const size_t kept : {size_t{1}, scan_len / 2, scan_len - 1}) {
            if (kept == 0 || kept >= scan_len) continue;
            const uint64_t last_bit = 8 * kept - 1;
            const uint32_t r = static_cast<uint32_t>(
                std::upper_bound(row_bits.begin(), row_bits.end(), last_bit) - row_bits.begin() - 1);
            std::array<uint32_t, 4> max_dpos{};
            for (uint32_t c = 0; c < h.component_count; ++c) {
                const FrameComponent& fc = h.components[c];
                const uint32_t per_mcu_row = single ? 1 : fc.v_samp;
                const uint32_t present = std::min((r + 1) * per_mcu_row, fc.block_rows);
                max_dpos[c] = present * fc.blocks_per_row - 1;
            }
            const size_t k = start + kept;
            for (uint32_t parts : {1u, 2u}) {
                if (parts > r + 1) continue;
                std::vector<Handoff> handoffs;
                for (uint32_t i = 0; i < parts; ++i) {
                    const uint32_t row = i * (r + 1) / parts;
                    const uint64_t b = row_bits[row];
                    // The last partition's size is cut to what the file kept.
                    const uint64_t end = i + 1 < parts ? row_bits[(i + 1) * (r + 1) / parts] / 8 : scan_len;
                    handoffs.push_back({row * luma_v, static_cast<uint32_t>(end - b / 8), file[start + b / 8],
                                        static_cast<uint8_t>(b % 8)});
                }
                Options o;
                o.empty_garbage = true;
                o.max_dpos = max_dpos;
                const Bytes c = container(raw, handoffs, static_cast<uint32_t>(k), o);
                Bytes out;
                OstvanError e = restore_container(c.data(), c.size(), out);
                ASSERT_FALSE(e) << "first " << k << " bytes, " << parts << " partitions: " << e.message();
                EXPECT_TRUE(out == Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(k)))
                    << "first " << k << " bytes, " << parts << " partitions";
                ++cut;
            }
        }
    }
    EXPECT_GE(restored, zarn::test::kSanitized ? 50 : 70);
    EXPECT_GE(cut, zarn::test::kSanitized ? 50 : 70);
}

}  // namespace
}  // namespace ostvan
