/*
 * Re-encodes the coefficients held in block images as JPEG entropy-coded scan data, for sequential
 * scans and for progressive DC and AC first and refinement scans. recode_one_mcu_row walks the
 * blocks with JpegPositionState and Huffman-codes each one through the header's HuffCodes. At
 * restart points and at the scan's end it flushes the EOB run and correction bits, pads the byte
 * and writes RST markers. JpegIncrementalWriter::process_row calls it for each completed MCU row,
 * and jpeg_write_entire_scan drives that over the RowSpec row order. BandIndex caches, per
 * component and al, which blocks hold values of magnitude 2^al or more, so one-component AC scans
 * can pass over runs of empty blocks in one step.
 */
#include "jpeg/jpeg_write.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <string>

namespace ostvan {

namespace {

unsigned magnitude_bits(int32_t v) {
    // Negating in unsigned arithmetic keeps INT32_MIN defined; -5 gives 5, which is 3 bits.
    const uint32_t a = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
    return static_cast<unsigned>(std::bit_width(a));
}

// Symbol t followed by the (t & 15) low bits of x (of x - 1 when x < 0).
void write_symbol(BitWriter& w, const HuffCodes& h, unsigned t, int32_t x) {
    const uint32_t a = x < 0 ? 0u - static_cast<uint32_t>(x) : static_cast<uint32_t>(x);
    // shifted[t] holds the code moved up by the size, and XOR fills the zero low bits with |x|.
    // For x < 0 the table's set low bits invert it: x = -5 with size 3 gives 111 ^ 101 = 010, the
    // low bits of -6.
    w.write((x < 0 ? h.shifted[256 + t] : h.shifted[t]) ^ a, h.length_plus_size[t]);
}

void write_eobrun(BitWriter& w, const HuffCodes& ac, uint16_t& eob_run) {
    if (eob_run == 0) return;
    // Codes the EOBn symbol with n = floor(log2 run), then n extra bits: a run of 5 gives n = 2,
    // symbol 0x20, then 5 - 4 = 1 in 2 bits.
    const unsigned n = static_cast<unsigned>(std::bit_width(eob_run)) - 1;
    const unsigned t = n << 4;
    w.write(ac.code[t], ac.length[t]);
    w.write(eob_run - (1u << n), n);
    eob_run = 0;
}

OstvanError no_eob_symbol(Location where = Location::here()) {
    return err_exit_code(42, "there must be at least one EOB symbol run in the huffman table to encode EOBs", where);
}

// The coefficient at zigzag position k divided by 2^al, rounded toward zero.
int32_t scaled(const AlignedBlock& b, unsigned k, unsigned al) {
    const int32_t v = b.raw[ZIGZAG_TO_TRANSPOSED[k]];
    // Adding 2^al - 1 before the arithmetic shift of a negative value rounds toward zero: -5 with
    // al 1 gives -4 >> 1 = -2, the mirror of 5 >> 1.
    return (v < 0 ? v + ((1 << al) - 1) : v) >> al;
}

Status encode_ac_first(BitWriter& w, const HuffCodes& ac, const AlignedBlock& b, const JpegHeader& h,
                       JpegPositionState& state) {
    unsigned r = 0;
    for (unsigned k = h.spectral_start; k <= h.spectral_end; ++k) {
        const int32_t c = scaled(b, k, h.approx_low);
        if (c == 0) {
            ++r;
            continue;
        }
        // A pending EOB run from earlier blocks must be coded before this block's first symbol.
        write_eobrun(w, ac, state.eob_run);
        for (; r >= 16; r -= 16) write_symbol(w, ac, 0xF0, 0);
        write_symbol(w, ac, (r << 4) | magnitude_bits(c), c);
        r = 0;
    }
    // Trailing zeros end the block with an EOB. Instead of being coded, the run grows, and it is
    // written once it reaches max_eob_run or later by the caller.
    if (r > 0) {
        if (ac.max_eob_run == 0) return no_eob_symbol();
        if (++state.eob_run == ac.max_eob_run) write_eobrun(w, ac, state.eob_run);
    }
    return {};
}

Status encode_ac_refine(BitWriter& w, const HuffCodes& ac, const AlignedBlock& b, const JpegHeader& h,
                        JpegPositionState& state, std::vector<uint8_t>& crbits) {
    const unsigned ss = h.spectral_start, se = h.spectral_end;
    std::array<int32_t, 64> c{};
    // e ends as the last position whose scaled value is +1 or -1, the values newly significant at
    // this bit; -1 means there are none.
    int e = -1;
    for (unsigned k = ss; k <= se; ++k) {
        c[k] = scaled(b, k, h.approx_low);
        if (c[k] == 1 || c[k] == -1) e = static_cast<int>(k);
    }
    unsigned k = ss;
    if (e >= 0) {
        // This block codes symbols, so an earlier EOB run and the correction bits gathered with it
        // must go first.
        if (state.eob_run > 0) {
            write_eobrun(w, ac, state.eob_run);
            encode_crbits(w, crbits);
        }
        unsigned r = 0;
        for (; k <= static_cast<unsigned>(e); ++k) {
            if (c[k] == 0) {
                // Only zeros count toward the run. At 16 a ZRL is written, followed by the
                // correction bits pending so far.
                if (++r == 16) {
                    write_symbol(w, ac, 0xF0, 0);
                    encode_crbits(w, crbits);
                    r = 0;
                }
            } else if (c[k] == 1 || c[k] == -1) {
                // A newly significant value is coded with its run and size 1, with the sign bit
                // from write_symbol, then the correction bits of the values passed over.
                write_symbol(w, ac, (r << 4) | 1, c[k]);
                encode_crbits(w, crbits);
                r = 0;
            } else {
                // A value significant in an earlier scan gets only its bit at this level, held in
                // crbits until the next symbol.
                crbits.push_back(static_cast<uint8_t>(c[k] & 1));
            }
        }
    }
    // Past e, the bits of earlier significant values join crbits and are written after the EOB run
    // that covers them.
    for (; k <= se; ++k)
        if (c[k] != 0) crbits.push_back(static_cast<uint8_t>(c[k] & 1));
    // Unless the last newly significant value sits at spectral_end, the block ends with an EOB and
    // so joins the run.
    if (e < static_cast<int>(se)) {
        if (ac.max_eob_run == 0) return no_eob_symbol();
        if (++state.eob_run == ac.max_eob_run) {
            write_eobrun(w, ac, state.eob_run);
            encode_crbits(w, crbits);
        }
    }
    return {};
}

// What a scan walk needs of its header, checked once so that the walk
// divides by nothing zero and indexes nothing outside its tables.
Status check_scan(const JpegHeader& h, Location where = Location::here()) {
    // approx_low below 16 keeps 1 << al and the shifts in scaled defined.
    bool ok = h.jpeg_type != JpegType::Unknown && h.mcuh > 0 && h.scan_component_count >= 1 &&
              h.scan_component_count <= 4 && h.component_count <= 4 && h.spectral_start <= h.spectral_end &&
              h.spectral_end < 64 && h.approx_low < 16;
    for (uint32_t i = 0; ok && i < h.scan_component_count; ++i) {
        const uint32_t ci = h.scan_components[i];
        ok = ci < h.component_count && ci < 4;
        if (!ok) break;
        const FrameComponent& c = h.components[ci];
        ok = c.h_samp >= 1 && c.v_samp >= 1 && c.blocks_per_row >= 1 && c.blocks_per_mcu >= 1 && c.dc_table < 4 &&
             c.ac_table < 4;
    }
    if (!ok) return err_exit_code(42, "header contains incomplete information (scan)", where);
    return {};
}

}  // namespace

const BandIndex::Level& BandIndex::level(unsigned component, unsigned al) {
    // Each (component, al) level is built on first use and kept in levels_, so later calls return
    // the same object.
    std::unique_ptr<Level>& slot = levels_[component][al];
    if (slot) return *slot;
    slot = std::make_unique<Level>();
    Level& level = *slot;
    const BlockBasedImage& image = images_[component];
    constexpr uint32_t kPage = BlockBasedImage::kPageBlocks;
    const std::vector<int16_t>& dcs = image.dcs();
    level.begin = image.dpos_offset();
    level.end = static_cast<uint32_t>(level.begin + dcs.size());
    level.first_page = level.begin / kPage;
    // The level covers raster positions begin .. end - 1, one for each DC of the image. pages
    // counts every page from first_page to the page of end - 1, and is 0 when there are no DCs.
    const uint32_t pages = dcs.empty() ? 0 : (level.end - 1) / kPage - level.first_page + 1;
    level.groups.assign(pages, 0);
    level.dc_bits.assign(pages, 0);
    level.slot.assign(pages, Level::kNone);
    // |v| >= 2^al, that is v + 2^al - 1 outside 0 .. 2^(al+1) - 2 taken
    // unsigned.
    const int32_t least = int32_t{1} << al;
    const uint32_t inside = 2 * static_cast<uint32_t>(least) - 2;
    for (size_t i = 0; i < dcs.size(); ++i) {
        const uint32_t pos = static_cast<uint32_t>(level.begin + i);
        // Example with al 1: least is 2 and inside is 2. The value 1 gives 2 and -1 gives 0, so
        // neither is flagged. The value 2 gives 3, and -2 wraps to 2^32 - 1, so both are flagged.
        // The bit goes to position pos % kPage of its page's dc_bits word.
        const uint64_t bit = static_cast<uint32_t>(dcs[i] + least - 1) > inside;
        level.dc_bits[pos / kPage - level.first_page] |= bit << (pos % kPage);
    }
    size_t ac_pages = 0;
    // Only pages the image stores get room in blocks, so the reserve counts just those.
    for (uint32_t g = 0; g < pages; ++g) ac_pages += image.page(level.first_page + g) != nullptr;
    level.blocks.reserve(ac_pages * kPage);
    for (uint32_t g = 0; g < pages; ++g) {
        // Bit 0 of a group stands for element 0, the DC, and is set if any DC of the page passes
        // the test.
        level.groups[g] = level.dc_bits[g] != 0 ? 1 : 0;
        const BlockBasedImage::Page* page = image.page(level.first_page + g);
        if (!page) continue;
        // slot maps the page to its place in blocks; pages without storage keep kNone and read as
        // all zeros.
        level.slot[g] = static_cast<uint32_t>(level.blocks.size() / kPage);
        // Blocks of the page outside the image are all zeros, as element 0
        // of every block is: one comparison an element, into bytes of 0 or
        // 1, eight of which one multiplication gathers into a byte's bits.
        for (const AlignedBlock& b : page->blocks) {
            uint8_t flags[64];
            for (unsigned e = 0; e < 64; ++e) flags[e] = static_cast<uint32_t>(b.raw[e] + least - 1) > inside;
            uint64_t m = 0;
            for (unsigned k = 0; k < 8; ++k) {
                uint64_t x = 0;
                for (unsigned j = 0; j < 8; ++j) x |= uint64_t{flags[8 * k + j]} << (8 * j);
                // Byte j of x is the flag of element 8k + j, and the multiplication carries it to
                // bit 56 + j with no carries between terms. After the shift, bit e of m is the
                // flag of element e in raw order.
                m |= (x * 0x0102040810204080u) >> 56 << (8 * k);
            }
            level.blocks.push_back(m);
            // groups[g] is the OR of every block mask in the page, so next_in can reject a whole
            // page with one test.
            level.groups[g] |= m;
        }
    }
    return level;
}

uint32_t BandIndex::Level::next_in(uint32_t from, uint64_t band) const {
    constexpr uint32_t kPage = BlockBasedImage::kPageBlocks;
    uint32_t p = std::max(from, begin);
    while (p < end) {
        const uint32_t g = p / kPage - first_page;
        if ((groups[g] & band) == 0) {
            // No block of this page has anything in the band, so the walk jumps to the next page's
            // first position.
            p = (p / kPage + 1) * kPage;
            continue;
        }
        // A block's word is its AC mask, or 0 when the page has no storage, with its DC flag as
        // bit 0.
        const uint64_t word = (slot[g] == kNone ? 0 : blocks[size_t{slot[g]} * kPage + p % kPage]) |
                              (dc_bits[g] >> (p % kPage) & 1);
        if (word & band) return p;
        ++p;
    }
    return UINT32_MAX;
}

void encode_block_seq(BitWriter& w, const HuffCodes& dc, const HuffCodes& ac, const std::array<int16_t, 64>& zz) {
    write_symbol(w, dc, magnitude_bits(zz[0]), zz[0]);
    uint64_t nonzero = 0;
    // Bit k marks a nonzero AC value, so countr_zero finds each one in zigzag order and the zeros
    // between give the run. Values at 1 and 20 code run 0, then one ZRL, then run 2.
    for (unsigned k = 1; k < 64; ++k) nonzero |= uint64_t{zz[k] != 0} << k;
    unsigned next = 1;  // first position not yet coded
    while (nonzero != 0) {
        const unsigned k = static_cast<unsigned>(std::countr_zero(nonzero));
        nonzero &= nonzero - 1;
        unsigned r = k - next;
        for (; r >= 16; r -= 16) write_symbol(w, ac, 0xF0, 0);
        write_symbol(w, ac, (r << 4) | magnitude_bits(zz[k]), zz[k]);
        next = k + 1;
    }
    // The EOB is left out only when position 63 was the last one coded.
    if (next < 64) write_symbol(w, ac, 0x00, 0);
}

void encode_eobrun(BitWriter& w, const HuffCodes& ac, JpegPositionState& state) {
    write_eobrun(w, ac, state.eob_run);
}

void encode_crbits(BitWriter& w, std::vector<uint8_t>& bits) {
    // Each queued byte is one bit of value 0 or 1, and the queue is emptied after writing.
    for (uint8_t b : bits) w.write(b, 1);
    bits.clear();
}

Result<bool> recode_one_mcu_row(BitWriter& w, uint32_t first_mcu, std::array<int16_t, 4>& last_dc,
                                const std::vector<BlockBasedImage>& images, const JpegHeader& header,
                                const ReconstructionInfo& rinfo, uint32_t scan_index, BandIndex* index) {
    OSTVAN_TRY_CTX(check_scan(header));
    JpegPositionState state = JpegPositionState::at_mcu(header, first_mcu);
    const uint32_t interval = header.restart_interval;
    // The number of restart intervals before first_mcu: interval 4 and first_mcu 12 start at RST
    // number 3.
    uint32_t restart_number = interval > 0 ? first_mcu / interval : 0;
    std::vector<uint8_t> crbits;
    const bool progressive = header.jpeg_type == JpegType::Progressive;
    const bool ac_scan = progressive && header.spectral_end != 0;
    const bool refinement = progressive && header.approx_high != 0;
    const unsigned al = header.approx_low;

    // An AC scan of one component walks the blocks of the rectangle the
    // image covers (used_rows x used_cols) in raster order. A block with no
    // element of magnitude 2^al or more in the band ends in zeros: it only
    // lengthens the EOB run. A run of such blocks is passed over at once, up
    // to the last one before the run's end, a restart point or a full EOB
    // run, which are written as they always are.
    const BandIndex::Level* level = nullptr;
    uint64_t band = 0;
    uint32_t next_coded = 0;  // the first block at or after the walk with something in the band
    const FrameComponent& sc = header.components[header.scan_components[0]];
    const uint64_t cols = sc.used_cols, rows = sc.used_rows, per_row = sc.blocks_per_row;
    // The skip needs one component, an image for it, a used rectangle inside the block grid, and a
    // grid of exactly blocks_per_row * block_rows blocks, so that raster positions and rank agree.
    if (index && ac_scan && header.scan_component_count == 1 && header.scan_components[0] < images.size() &&
        cols >= 1 && cols <= per_row && rows >= 1 && rows <= sc.block_rows &&
        uint64_t{sc.block_count} == per_row * sc.block_rows) {
        level = &index->level(header.scan_components[0], al);
        for (unsigned k = header.spectral_start; k <= header.spectral_end; ++k)
            band |= uint64_t{1} << ZIGZAG_TO_TRANSPOSED[k];
        next_coded = level->next_in(state.dpos, band);
    }
    // Blocks of the rectangle before raster position `p` (within it).
    const auto rank = [&](uint64_t p) { return p / per_row * cols + std::min(p % per_row, cols); };

    for (;;) {
        if (state.component >= images.size())
            return err_exit_code(42, "scan component " + std::to_string(state.component) + " has no block image");
        const FrameComponent& fc = header.components[state.component];
        const HuffCodes& dc_codes = header.huffman_codes[0][fc.dc_table];
        const HuffCodes& ac_codes = header.huffman_codes[1][fc.ac_table];
        if (level && ac_codes.max_eob_run > 0) {
            const uint64_t p = state.dpos;
            // next_coded is searched again only once the walk has passed it.
            if (next_coded < p) next_coded = level->next_in(state.dpos, band);
            if (p < next_coded && p % per_row < cols && p / per_row < rows) {
                const uint64_t end = std::min<uint64_t>(next_coded, rows * per_row);
                // The room stops one short of max_eob_run, so the block that fills the run is
                // coded normally and writes it.
                const uint64_t eob_room =
                    state.eob_run + 1u < ac_codes.max_eob_run ? ac_codes.max_eob_run - 1u - state.eob_run : 0;
                // The -1 leaves the last empty block before end to the normal path, which counts
                // it and detects the scan's end. restarts_left - 1 does the same for the block
                // that reaches a restart.
                uint64_t n = std::min<uint64_t>(rank(end) - rank(p) - 1, eob_room);
                if (interval > 0) n = std::min<uint64_t>(n, state.restarts_left - 1u);
                if (n > 0) {
                    const uint64_t q = rank(p) + n;
                    state.eob_run = static_cast<uint16_t>(state.eob_run + n);
                    if (interval > 0) state.restarts_left -= static_cast<uint32_t>(n);
                    // Turns the rectangle rank back into a raster position: with cols 5 and
                    // blocks_per_row 6, q 24 is row 4, column 4, so dpos is 28.
                    state.dpos = static_cast<uint32_t>(q / cols * per_row + q % cols);
                    continue;
                }
            }
        }
        const BlockBasedImage& image = images[state.component];
        int16_t dc;
        const AlignedBlock& ac = image.block_at(state.dpos, dc);
        int16_t& pred = last_dc[state.component];

        if (!progressive) {
            std::array<int16_t, 64> zz;
            for (unsigned k = 1; k < 64; ++k) zz[k] = ac.raw[ZIGZAG_TO_TRANSPOSED[k]];
            // The DC is coded as the difference from the component's previous DC, which last_dc
            // keeps across calls.
            zz[0] = static_cast<int16_t>(dc - pred);
            pred = dc;
            encode_block_seq(w, dc_codes, ac_codes, zz);
        } else if (!ac_scan && refinement) {
            // DC refinement sends only bit al of the DC, raw, with no Huffman code.
            w.write((static_cast<uint16_t>(dc) >> al) & 1u, 1);
        } else if (!ac_scan) {
            // A DC first scan codes the DC shifted right by al, as a difference from the previous
            // shifted value.
            const int16_t v = static_cast<int16_t>(dc >> al);
            const int16_t diff = static_cast<int16_t>(v - pred);
            write_symbol(w, dc_codes, magnitude_bits(diff), diff);
            pred = v;
        } else {
            const auto encode = [&](const AlignedBlock& block) {
                return refinement ? encode_ac_refine(w, ac_codes, block, header, state, crbits)
                                  : encode_ac_first(w, ac_codes, block, header, state);
            };
            if (header.spectral_start != 0) {
                OSTVAN_TRY_CTX(encode(ac));
            } else {
                // A band that starts at the DC (no file has one) takes it too.
                AlignedBlock whole = ac;
                whole.raw[0] = dc;
                OSTVAN_TRY_CTX(encode(whole));
            }
        }

        const uint32_t mcu_before = state.mcu;
        const McuStatus status = state.next_mcu_pos(header);
        // In a one-component progressive scan next_mcu_pos leaves mcu unchanged, so row_complete
        // stays false and the call runs through restarts to the scan's end.
        const bool row_complete = state.mcu != mcu_before && state.mcu % header.mcuh == 0;
        if (status == McuStatus::InProgress) {
            // The row's last partial byte stays pending for the next row.
            if (row_complete) return false;
            continue;
        }

        // state.component already names the next block. The open EOB run and its correction bits
        // must end before the pad and the marker.
        if (ac_scan) {
            const HuffCodes& current_ac = header.huffman_codes[1][header.components[state.component].ac_table];
            write_eobrun(w, current_ac, state.eob_run);
            if (refinement) encode_crbits(w, crbits);
        }
        w.pad(rinfo.pad_bit.value_or(0));
        if (status == McuStatus::ScanComplete) return true;

        bool marker = true;
        // When restart counts are recorded, markers stop after that many for this scan.
        if (rinfo.restart_counts_present && !rinfo.restart_counts.empty()) {
            if (scan_index >= rinfo.restart_counts.size())
                return err_exit_code(42, "scan " + std::to_string(scan_index) + " has no restart count");
            marker = restart_number < rinfo.restart_counts[scan_index];
        }
        if (marker) {
            // RST markers cycle through 0xD0 .. 0xD7 by restart number.
            w.write_raw(0xFF, static_cast<uint8_t>(0xD0 + restart_number % 8));
            ++restart_number;
        }
        // After a restart the interval countdown starts again and the DC predictions reset to 0.
        state.restarts_left = interval;
        last_dc.fill(0);
        if (row_complete) return false;
    }
}

Result<bool> JpegIncrementalWriter::process_row(uint32_t mcu_row, bool completes_mcu_row,
                                                const std::vector<BlockBasedImage>& images) {
    // A row that does not complete an MCU row writes nothing yet.
    if (!completes_mcu_row) return false;
    writer_.ensure_capacity(kCapacityHint);
    // The row's first MCU is mcu_row * mcuh.
    OSTVAN_ASSIGN_CTX(const bool done, recode_one_mcu_row(writer_, mcu_row * header_.mcuh, last_dc_, images, header_,
                                                          rinfo_, scan_index_, index_));
    return done;
}

Result<std::vector<uint8_t>> jpeg_write_entire_scan(const std::vector<BlockBasedImage>& images,
                                                    const JpegHeader& header, const ReconstructionInfo& rinfo,
                                                    uint32_t scan_index, BandIndex* index) {
    const TruncateComponents& truncate = rinfo.truncate_components;
    // The row order interleaves at most three components.
    if (images.empty() || images.size() > 3 || truncate.info.size() < images.size())
        return err_exit_code(42, "unsupported number of components for the scan writer: " +
                                     std::to_string(images.size()));
    if (truncate.mcuv == 0) return err_exit_code(42, "header contains incomplete information (mcuv)");
    std::array<uint32_t, 4> coded_rows{};
    for (size_t i = 0; i < images.size(); ++i) coded_rows[i] = truncate.info[i].rows;

    JpegIncrementalWriter writer(header, rinfo, scan_index);
    std::optional<BandIndex> own;
    // Without a caller's index, one is built here and lives until the whole scan is written.
    if (!index) index = &own.emplace(images);
    writer.use_index(index);
    for (uint32_t step = 0;; ++step) {
        const RowSpec spec = RowSpec::get_row_spec_from_index(step, images, truncate.mcuv, coded_rows);
        // Rows beyond the last MCU row all skip; a header whose row order
        // never says done ends here.
        if (spec.done || spec.mcu_row > truncate.mcuv) break;
        if (spec.skip) continue;
        OSTVAN_ASSIGN_CTX(const bool complete, writer.process_row(spec.mcu_row, spec.completes_mcu_row, images));
        if (complete) break;
    }
    writer.writer().flush();
    return writer.writer().take_data();
}

}  // namespace ostvan
