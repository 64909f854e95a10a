// The JPEG header kept raw in the container: frame, tables, restart interval
// and the current scan, parsed segment by segment into a JpegHeader that the
// row decoder and the re-encoder walk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "ostvan_error.h"

namespace ostvan {

// A cursor over bytes held in memory; short reads are I/O errors (code 3).
class SliceReader {
public:
    SliceReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    size_t position() const { return pos_; }
    size_t remaining() const { return size_ - pos_; }
    // False at the end of the bytes.
    bool read_byte(uint8_t& out) {
        if (pos_ == size_) return false;
        out = data_[pos_++];
        return true;
    }
    // The next n bytes in place, or a short read.
    Result<const uint8_t*> read_exact(size_t n, Location where = Location::here());

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Encode table of one Huffman table.
struct HuffCodes {
    // Entry s: code << (s & 15); entry 256 + s: the same with the low (s & 15) bits set.
    std::array<uint32_t, 512> shifted{};
    std::array<uint16_t, 256> code{};
    std::array<uint16_t, 256> length{};  // 0: no code
    std::array<uint8_t, 256> length_plus_size{};
    uint16_t max_eob_run = 0;

    // From the 16 counts and the symbol values behind them.
    static Result<HuffCodes> construct_from_segment(const uint8_t* bytes, size_t size);
};

// Decode tree of one Huffman table.
struct HuffTree {
    static constexpr uint16_t kNoCode = 0xFFFF;
    struct Peek {
        uint8_t symbol;
        uint8_t length;  // 255: no code of at most 8 bits starts here
    };
    // Children [bit 0, bit 1]: 1..255 inner node, 256 + s leaf of s, kNoCode none.
    std::array<std::array<uint16_t, 2>, 256> nodes{};
    std::array<Peek, 256> peek{};

    static Result<HuffTree> construct_hufftree(const HuffCodes& codes, bool accept_overflow);
};

enum class JpegType : uint8_t { Unknown = 0, Sequential = 1, Progressive = 2 };

enum class ParseSegmentResult : uint8_t { Continue, EOI, SOS };

struct FrameComponent {
    uint32_t h_samp = 0xFFFFFFFFu;
    uint32_t v_samp = 0xFFFFFFFFu;
    uint32_t blocks_per_mcu = 0xFFFFFFFFu;
    uint32_t block_rows = 0xFFFFFFFFu;
    uint32_t blocks_per_row = 0xFFFFFFFFu;
    uint32_t block_count = 0xFFFFFFFFu;
    uint32_t used_rows = 0xFFFFFFFFu;
    uint32_t used_cols = 0xFFFFFFFFu;
    uint32_t used_blocks = 0xFFFFFFFFu;
    uint32_t index = 0xFFFFFFFFu;
    uint8_t qtable = 0xFF;
    uint8_t dc_table = 0xFF;
    uint8_t ac_table = 0xFF;
    uint8_t id = 0xFF;
};

struct JpegHeader {
    std::array<std::array<HuffTree, 4>, 2> huffman_trees{};   // [class][slot], class 0 = DC
    std::array<std::array<uint16_t, 64>, 4> qtables{};        // zigzag order, as DQT lists them
    std::array<std::array<HuffCodes, 4>, 2> huffman_codes{};
    std::array<std::array<bool, 4>, 2> table_present{};
    std::array<FrameComponent, 4> components{};
    uint32_t component_count = 0;
    uint32_t scan_component_count = 0;
    std::array<uint32_t, 4> scan_components{};
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t max_h = 0;
    uint32_t max_v = 0;
    uint32_t mcu_count = 0;
    uint32_t restart_interval = 0;
    uint32_t mcuv = 1;
    uint32_t mcuh = 1;
    uint8_t spectral_start = 0;
    uint8_t spectral_end = 0;
    uint8_t approx_high = 0;
    uint8_t approx_low = 0;
    JpegType jpeg_type = JpegType::Unknown;

    // Reads segments until a scan header (true: the reader stands where its
    // coded data begins) or the end of the bytes (false). Continues on the
    // tables of earlier calls.
    Result<bool> parse(SliceReader& reader, const DecoderFeatures& features);
    // A sequential file whose first scan holds every frame component.
    Result<bool> is_single_scan() const;

private:
    Result<ParseSegmentResult> parse_next_segment(SliceReader& reader, const DecoderFeatures& features);
    Status parse_sof(uint8_t marker, const uint8_t* body, size_t len, const DecoderFeatures& features);
    Status parse_dht(const uint8_t* body, size_t len, const DecoderFeatures& features);
    Status parse_dqt(const uint8_t* body, size_t len, const DecoderFeatures& features);
    Status parse_sos(const uint8_t* body, size_t len);
    Status complete_after_sos();
};

// Code 42 "SOF too small" when position + needed exceeds length, whatever the
// segment.
Status ensure_space(const uint8_t* segment, size_t length, size_t position, size_t needed,
                    Location where = Location::here());

}  // namespace ostvan
