// Segment parser of the raw JPEG header, its Huffman tables and the MCU
// geometry derived once a scan header is read.
#include "jpeg/jpeg_header.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace ostvan {

namespace {

// Big-endian, as every JPEG segment length, dimension and 16-bit quantizer is.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Uppercase hex without zero padding: 0xE5 gives "E5", 0x05 gives "5".
std::string hex_upper(uint8_t b) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%X", b);
    return buf;
}

// The text for each frame type the reader refuses; nullptr for any other marker, which the caller
// then reports as unknown.
const char* refused_sof(uint8_t marker) {
    switch (marker) {
        case 0xC3: return "sof3 marker found, image is coded lossless";
        case 0xC5: return "sof5 marker found, image is coded diff. sequential";
        case 0xC6: return "sof6 marker found, image is coded diff. progressive";
        case 0xC7: return "sof7 marker found, image is coded diff. lossless";
        case 0xC9: return "sof9 marker found, image is coded arithm. sequential";
        case 0xCA: return "sof10 marker found, image is coded arithm. progressive";
        case 0xCB: return "sof11 marker found, image is coded arithm. lossless";
        case 0xCD: return "sof13 marker found, image is coded arithm. diff. sequential";
        case 0xCE: return "sof14 marker found, image is coded arithm. diff. progressive";
        case 0xCF: return "sof15 marker found, image is coded arithm. diff. lossless";
        default: return nullptr;
    }
}

// The geometry is computed in double precision, as the stored containers were.
uint32_t ceil_div_double(double num, double den) { return static_cast<uint32_t>(std::ceil(num / den)); }

}  // namespace

// Returns a pointer into the slice and copies nothing. The test n > size_ - pos_ cannot wrap for a
// huge n; a short read moves to the end, so every read after it fails too.
Result<const uint8_t*> SliceReader::read_exact(size_t n, Location where) {
    if (n > size_ - pos_) {
        pos_ = size_;
        return from_io(short_read(), where);
    }
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
}

// The bytes are not looked at: only that [position, position + needed) lies within length, tested
// without overflow. Every caller gets exit code 42 and the same "SOF too small" text.
Status ensure_space(const uint8_t*, size_t length, size_t position, size_t needed, Location where) {
    if (position > length || needed > length - position) return err_exit_code(42, "SOF too small", where);
    return {};
}

// Builds canonical codes from a DHT table: 16 counts of codes of length 1 to 16, then the symbols.
// Codes of one length count up, and each next length starts at the following code shifted left
// once: two codes of length 2 and one of length 3 give 00, 01 and 100. A symbol listed twice keeps
// its last code.
Result<HuffCodes> HuffCodes::construct_from_segment(const uint8_t* bytes, size_t size) {
    HuffCodes h;
    uint32_t code = 0;
    size_t k = 0;
    for (unsigned len = 1; len <= 16; ++len) {
        OSTVAN_TRY(ensure_space(bytes, size, len - 1, 1));
        const unsigned count = bytes[len - 1];
        for (unsigned i = 0; i < count; ++i) {
            OSTVAN_TRY(ensure_space(bytes, size, 0, k + 17));
            // The code no longer fits in len bits: the counts claim more codes than that length
            // allows.
            if ((code >> len) != 0)
                return err_exit_code(42, "invalid huffman code layout, too many codes for a given length");
            const uint8_t s = bytes[16 + (k % 256)];
            h.code[s] = static_cast<uint16_t>(code);
            h.length[s] = static_cast<uint16_t>(len);
            if (code == 0xFFFF) return err_exit_code(42, "huffman code too large");
            ++k;
            ++code;
        }
        code <<= 1;
    }
    // A symbol's low nibble is the number of extra bits after its code. For symbol 0x23 with code
    // 101: shifted holds 101000, the second half 101111 (extra bits all ones), and
    // length_plus_size 6.
    for (unsigned s = 0; s < 256; ++s) {
        const unsigned n = s & 15;
        h.shifted[s] = uint32_t{h.code[s]} << n;
        h.shifted[256 + s] = (uint32_t{h.code[s]} << n) | ((1u << n) - 1);
        h.length_plus_size[s] = static_cast<uint8_t>(h.length[s] + n);
    }
    // The highest EOB-run symbol (i << 4, i up to 14) that has a code allows runs up to 2^(i+1) -
    // 1, so 0x30 gives 15; with none, max_eob_run keeps the value it was constructed with.
    for (int i = 14; i >= 0; --i) {
        if (h.length[i << 4] != 0) {
            h.max_eob_run = static_cast<uint16_t>((2u << i) - 1);
            break;
        }
    }
    return h;
}

// Lays the codes out as a tree of at most 256 nodes, node 0 the root: entries below 256 are inner
// nodes, 256 + s the leaf of symbol s. Each code's bits but the last lead down from the root,
// opening nodes as needed; the last bit places the leaf.
Result<HuffTree> HuffTree::construct_hufftree(const HuffCodes& codes, bool accept_overflow) {
    HuffTree t;
    unsigned next_free = 1;
    for (unsigned s = 0; s < 256; ++s) {
        const unsigned len = codes.length[s];
        if (len == 0) continue;
        const unsigned code = codes.code[s];
        unsigned node = 0;
        bool placed = true;
        for (unsigned bit = len - 1; bit >= 1; --bit) {
            uint16_t& child = t.nodes[node][(code >> bit) & 1];
            if (child == 0) child = static_cast<uint16_t>(next_free++);
            node = child;
            // Past the 256 nodes the code cannot be placed: with accept_overflow its symbol is
            // left out of the tree; otherwise the table fails.
            if (node >= 256) {
                if (!accept_overflow) return err_exit_code(42, "Huffman table out of space");
                placed = false;
                break;
            }
        }
        if (placed) t.nodes[node][code & 1] = static_cast<uint16_t>(256 + s);
    }
    // Each branch no code reached now ends in kNoCode, so a walk through it stops.
    for (auto& n : t.nodes)
        for (auto& c : n)
            if (c == 0) c = kNoCode;
    // A lookup by the next 8 bits: the symbol and code length when a code of at most 8 bits starts
    // them, else length 255. Code 101 for symbol 0x23 fills all 32 entries 101xxxxx with {0x23,
    // 3}.
    for (unsigned v = 0; v < 256; ++v) {
        Peek p{0, 255};
        unsigned node = 0;
        for (unsigned i = 0; i < 8; ++i) {
            node = t.nodes[node][(v >> (7 - i)) & 1];
            if (node >= 256) {
                if (node != kNoCode) p = Peek{static_cast<uint8_t>(node - 256), static_cast<uint8_t>(i + 1)};
                break;
            }
        }
        t.peek[v] = p;
    }
    return t;
}

// Reads segments until a scan header (true) or the end of the image (false); the MCU geometry is
// set only on true.
Result<bool> JpegHeader::parse(SliceReader& reader, const DecoderFeatures& features) {
    for (;;) {
        OSTVAN_ASSIGN(const ParseSegmentResult r, parse_next_segment(reader, features));
        if (r == ParseSegmentResult::EOI) return false;
        if (r == ParseSegmentResult::SOS) return true;
    }
}

Result<ParseSegmentResult> JpegHeader::parse_next_segment(SliceReader& reader, const DecoderFeatures& features) {
    uint8_t b;
    // Input that ends before a marker counts as the end of the image, not as an error.
    if (!reader.read_byte(b)) return ParseSegmentResult::EOI;
    if (b != 0xFF) return err_exit_code(42, "invalid header encountered");
    OSTVAN_ASSIGN(const uint8_t* mp, reader.read_exact(1));
    const uint8_t marker = *mp;
    // EOI carries no length, so it is answered before one is read.
    if (marker == 0xD9) return ParseSegmentResult::EOI;
    OSTVAN_ASSIGN(const uint8_t* lp, reader.read_exact(2));
    const uint16_t seg_len = be16(lp);
    if (seg_len < 2) return err_exit_code(42, "segment is too short");
    const size_t len = seg_len - 2u;
    // The whole segment is read before its marker is judged, so a truncated segment fails as a
    // short read even where its marker would be refused.
    OSTVAN_ASSIGN(const uint8_t* body, reader.read_exact(len));

    if (marker < 0xC0 || marker == 0xFF) return err_exit_code(42, "unknown marker found: FF " + hex_upper(marker));
    switch (marker) {
        case 0xC0:
        case 0xC1:
        case 0xC2:
            // C0 and C1 are sequential Huffman frames, C2 progressive.
            OSTVAN_TRY(parse_sof(marker, body, len, features));
            return ParseSegmentResult::Continue;
        case 0xC4:
            OSTVAN_TRY(parse_dht(body, len, features));
            return ParseSegmentResult::Continue;
        case 0xDB:
            OSTVAN_TRY(parse_dqt(body, len, features));
            return ParseSegmentResult::Continue;
        case 0xDA:
            OSTVAN_TRY(parse_sos(body, len));
            // Each scan header recomputes the MCU geometry from the frame.
            OSTVAN_TRY(complete_after_sos());
            return ParseSegmentResult::SOS;
        case 0xDD:
            OSTVAN_TRY(ensure_space(body, len, 0, 2));
            restart_interval = be16(body);
            return ParseSegmentResult::Continue;
        case 0xD8:
            return err_exit_code(42, "soi marker found out of place");
        case 0xFE:
            return ParseSegmentResult::Continue;
        default:
            break;
    }
    // APP0 to APP15 and COM (above) are skipped; a restart marker outside a scan fails, and so
    // does any remaining marker, such as DAC (0xCC).
    if (marker >= 0xE0 && marker <= 0xEF) return ParseSegmentResult::Continue;
    if (marker >= 0xD0 && marker <= 0xD7) return err_exit_code(42, "rst marker found out of place");
    if (const char* text = refused_sof(marker)) return err_exit_code(42, text);
    return err_exit_code(42, "unknown marker found: FF " + hex_upper(marker));
}

Status JpegHeader::parse_sof(uint8_t marker, const uint8_t* body, size_t len, const DecoderFeatures& features) {
    if (jpeg_type != JpegType::Unknown) return err_exit_code(42, "image cannot have multiple SOF blocks");
    // The type is set before the frame is checked; a second SOF fails whatever the first held.
    jpeg_type = marker == 0xC2 ? JpegType::Progressive : JpegType::Sequential;
    OSTVAN_TRY(ensure_space(body, len, 0, 6));
    if (body[0] != 8) return err_exit_code(42, std::to_string(body[0]) + " bit data precision is not supported");
    height = be16(body + 1);
    width = be16(body + 3);
    if (height == 0 || width == 0) return err_exit_code(42, "image dimensions can't be zero");
    if (height > features.max_height || width > features.max_width)
        return err_exit_code(42, "image dimensions larger than " + std::to_string(features.max_width) + "x" +
                                     std::to_string(features.max_height));
    // Each component then takes 3 bytes: id, sampling byte, quantizer table slot.
    const unsigned count = body[5];
    if (count > 4)
        return err_exit_code(42, "image has " + std::to_string(count) + " components, max 4 are supported");
    component_count = count;
    for (unsigned i = 0; i < count; ++i) {
        const size_t at = 6 + 3 * size_t{i};
        OSTVAN_TRY(ensure_space(body, len, at, 3));
        FrameComponent& c = components[i];
        c.id = body[at];
        const uint8_t sampling = body[at + 1];
        // Horizontal or vertical factors above 2 fail with code 10; zero factors pass here and
        // fail in complete_after_sos.
        if (sampling > 0x2F || (sampling & 15) > 2) return err_exit_code(10, "Sampling type beyond to not supported");
        c.h_samp = sampling >> 4;
        c.v_samp = sampling & 15;
        if (body[at + 2] > 3) return err_exit_code(42, "quantizationTableValue too big");
        c.qtable = body[at + 2];
    }
    return {};
}

// A DHT segment can hold several tables, each a class and slot byte (class 0 or 1 high, slot 0 to
// 3 low), 16 counts and the symbols; a table for a slot already filled replaces it.
Status JpegHeader::parse_dht(const uint8_t* body, size_t len, const DecoderFeatures& features) {
    size_t p = 0;
    while (p < len) {
        const uint8_t b = body[p];
        // A byte that names no table stops the walk; the check after the loop then fails, since
        // bytes remain.
        if (b >= 32 || (b & 15) > 3) break;
        const unsigned cls = b >> 4, slot = b & 15;
        // Codes and tree are built before this table's length is checked; construct_from_segment
        // checks its own bounds.
        OSTVAN_ASSIGN(HuffCodes codes, HuffCodes::construct_from_segment(body + p + 1, len - p - 1));
        OSTVAN_ASSIGN(HuffTree tree, HuffTree::construct_hufftree(codes, features.accept_huffman_overflow));
        huffman_codes[cls][slot] = codes;
        huffman_trees[cls][slot] = tree;
        table_present[cls][slot] = true;
        OSTVAN_TRY(ensure_space(body, len, p, 17));
        size_t total = 0;
        for (size_t i = 1; i <= 16; ++i) total += body[p + i];
        // The next table starts after the 17 header bytes and the symbols: counts totalling 12 put
        // it 29 bytes on.
        p += 17 + total;
    }
    if (p != len) return err_exit_code(42, "size mismatch in dht marker");
    return {};
}

// Each table is a byte (precision 0 or 1 high, slot 0 to 3 low), then 64 entries of one byte, or
// of two for precision 1.
Status JpegHeader::parse_dqt(const uint8_t* body, size_t len, const DecoderFeatures& features) {
    size_t p = 0;
    while (p < len) {
        const uint8_t b = body[p];
        if (b > 31 || (b & 15) > 3) return err_exit_code(42, "DQT has invalid index");
        auto& table = qtables[b & 15];
        const bool wide = b > 15;
        const size_t size = wide ? 129 : 65;
        OSTVAN_TRY(ensure_space(body, len, p, size));
        for (size_t i = 0; i < 64; ++i) {
            const uint16_t q = wide ? be16(body + p + 1 + 2 * i) : body[p + 1 + i];
            table[i] = q;
            // A zero entry fails with code 43 under reject_dqt_zero; otherwise copying stops
            // there, the later entries keep what the slot held before, and the next table still
            // starts a full table on.
            if (q == 0) {
                if (features.reject_dqt_zero) return err_exit_code(43, "DQT has zero value");
                break;
            }
        }
        p += size;
    }
    return {};
}

// Names the scan's components by frame id with their DC and AC table slots, then reads the
// spectral selection and successive approximation.
Status JpegHeader::parse_sos(const uint8_t* body, size_t len) {
    OSTVAN_TRY(ensure_space(body, len, 0, 1));
    const unsigned n = body[0];
    if (n == 0) return err_exit_code(42, "zero components in scan");
    if (n > component_count)
        return err_exit_code(42, std::to_string(n) + " components in scan, only " + std::to_string(component_count) +
                                     " are allowed");
    for (unsigned i = 0; i < n; ++i) {
        OSTVAN_TRY(ensure_space(body, len, 1 + 2 * size_t{i}, 2));
        const uint8_t id = body[1 + 2 * i];
        // component_count stands for no match; with duplicate frame ids the first one matches.
        unsigned found = component_count;
        for (unsigned c = 0; c < component_count; ++c) {
            if (components[c].id == id) {
                found = c;
                break;
            }
        }
        if (found == component_count) return err_exit_code(42, "component id mismatch in start-of-scan");
        scan_components[i] = found;
        const uint8_t tables = body[2 + 2 * i];
        // DC slot high, AC slot low, each 0 to 3; above 63 the DC slot exceeds 3.
        if (tables > 63 || (tables & 15) > 3) return err_exit_code(42, "huffman table number mismatch");
        components[found].dc_table = tables >> 4;
        components[found].ac_table = tables & 15;
    }
    scan_component_count = n;
    // Ss, Se, and Ah and Al packed in one byte.
    OSTVAN_TRY(ensure_space(body, len, 1 + 2 * size_t{n}, 3));
    const uint8_t* s = body + 1 + 2 * n;
    spectral_start = s[0];
    spectral_end = s[1];
    approx_high = s[2] >> 4;
    approx_low = s[2] & 15;
    if (spectral_start > spectral_end || spectral_start > 63 || spectral_end > 63)
        return err_exit_code(42, "spectral selection parameter out of range");
    if (approx_high > 11 || approx_low > 11) return err_exit_code(42, "successive approximation parameter out of range");
    return {};
}

// The frame must have been read, with every component's sampling factors nonzero and its quantizer
// table's first entry nonzero.
Status JpegHeader::complete_after_sos() {
    if (component_count == 0) return err_exit_code(42, "header contains incomplete information");
    bool complete = jpeg_type != JpegType::Unknown;
    for (unsigned i = 0; i < component_count && complete; ++i) {
        const FrameComponent& c = components[i];
        if (c.h_samp == 0 || c.v_samp == 0 || qtables[c.qtable][0] == 0) complete = false;
    }
    if (!complete) return err_exit_code(42, "header contains incomplete information (components)");
    // max_h and max_v are only raised, so a later scan header recomputes the same values.
    for (unsigned i = 0; i < component_count; ++i) {
        max_h = std::max(max_h, components[i].h_samp);
        max_v = std::max(max_v, components[i].v_samp);
    }
    // Example: 1000 x 750 with max_h = max_v = 2 gives mcuh = ceil(1000 / 16) = 63 and mcuv =
    // ceil(750 / 16) = 47.
    mcuv = ceil_div_double(height, 8.0 * max_v);
    mcuh = ceil_div_double(width, 8.0 * max_h);
    if (mcuv == 0) return err_exit_code(42, "mcuv is zero");
    if (mcuh == 0) return err_exit_code(42, "mcuh is zero");
    mcu_count = mcuh * mcuv;
    // Continuing the example, a 2x2 luma component has 94 rows of 126 blocks, used_rows
    // ceil(93.75) = 94 and used_cols 125; a 1x1 chroma component has 47 rows of 63, used_rows
    // ceil(46.875) = 47 and used_cols ceil(62.5) = 63. Blocks beyond the used ones pad the MCUs.
    for (unsigned i = 0; i < component_count; ++i) {
        FrameComponent& c = components[i];
        c.blocks_per_mcu = c.v_samp * c.h_samp;
        c.block_rows = c.v_samp * mcuv;
        c.blocks_per_row = c.h_samp * mcuh;
        c.block_count = c.blocks_per_row * c.block_rows;
        c.used_rows = static_cast<uint32_t>(std::ceil(c.v_samp / (8.0 * max_v) * height));
        c.used_cols = static_cast<uint32_t>(std::ceil(c.h_samp / (8.0 * max_h) * width));
        c.used_blocks = c.used_rows * c.used_cols;
        c.index = i;
    }
    return {};
}

// One scan covers the image only for a sequential frame whose first scan holds every component; a
// progressive image never does.
Result<bool> JpegHeader::is_single_scan() const {
    switch (jpeg_type) {
        case JpegType::Unknown: return err_exit_code(42, "header contains incomplete information");
        case JpegType::Sequential: return component_count == scan_component_count;
        case JpegType::Progressive: return false;
    }
    return false;
}

}  // namespace ostvan
