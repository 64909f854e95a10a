// The zstd frame decoder: one whole RFC 8878 frame to its content and the size each block produced.
//
// It accepts only what a re-creatable frame can be: no dictionary, no
// skippable frame, nothing after the frame. A refused frame yields nothing and
// no reason; the caller keeps its bytes as they are. The window size is never
// enforced (matches may reach back to the start of the content) and raw blocks
// may exceed 128 KiB. Pure functions: any number of threads may decode at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "../bytes.h"

namespace zarn::rezstd::decode {

// A backward bit reader over one bitstream that is read from its end, as the
// FSE and Huffman streams of RFC 8878 are. Reading past the start yields zero
// bits; finished() tells whether the stream was consumed exactly.
class BitReader {
public:
    // Nothing for an empty stream or one whose last byte (holding the end
    // mark) is zero.
    static std::optional<BitReader> make(const uint8_t* data, size_t len);

    // The next n bits (n <= 57), most significant first; never fails.
    uint64_t read(unsigned n) {
        refill();
        uint64_t v = peek(n);
        consumed_ += n;
        return v;
    }
    // True only when every byte is loaded and exactly all bits were read.
    bool finished() {
        refill();
        return pos_ == 0 && consumed_ == 64;
    }

    // Loads whole bytes while at least 8 bits are consumed and bytes remain.
    void refill() {
        if (consumed_ >= 8 && pos_ > 0) {
            size_t k = consumed_ >> 3;
            if (k > pos_) k = pos_;
            pos_ -= k;
            consumed_ -= static_cast<uint32_t>(8 * k);
            container_ = load_u64le(data_ + pos_);
        }
    }
    // The next n bits (n <= 57) without consuming them.
    uint64_t peek(unsigned n) const {
        if (consumed_ >= 64) return 0;
        return ((container_ << consumed_) >> 1) >> (63 - n);
    }
    void skip(unsigned n) { consumed_ += n; }
    uint32_t consumed() const { return consumed_; }
    size_t pos() const { return pos_; }
    // More bits were read than the stream holds.
    bool overread() const { return consumed_ > 64; }

private:
    const uint8_t* data_ = nullptr;
    size_t pos_ = 0;          // bytes not yet loaded, from the start
    uint64_t container_ = 0;  // loaded bits, the next to read at the top
    uint32_t consumed_ = 0;   // bits of the container already read, from its top
};

// A normalised FSE distribution as a table description carries it.
struct NCount {
    std::array<int16_t, 256> counts{};  // -1: probability below one
    unsigned max_symbol = 0;            // highest symbol read
    unsigned log = 0;                   // accuracy log
    size_t bytes = 0;                   // bytes the description used
};

// Reads a table description whose symbols go up to max_symbol; nothing when
// it is malformed or does not fit in the bytes.
std::optional<NCount> read_ncount(const uint8_t* data, size_t len, unsigned max_symbol);

// An FSE decoding table of up to 2^9 cells.
struct FseDTable {
    struct Cell {
        uint16_t baseline;
        uint8_t symbol;
        uint8_t nb_bits;
    };
    std::array<Cell, 512> cells{};
    uint32_t log = 0;

    // Spreads the counts over 2^log cells; nothing when they cannot form a
    // table (log above 9, all cells taken by low-probability symbols, a
    // spread that does not close).
    static std::optional<FseDTable> build(const int16_t* counts, unsigned max_symbol, unsigned log);
    // The one-cell table of a symbol that every code of a block repeats.
    static FseDTable rle(uint8_t symbol);
};

// A Huffman decoding table, indexed by the next max_bits bits.
struct HufDTable {
    struct Cell {
        uint8_t symbol;
        uint8_t nb_bits;
    };
    std::array<Cell, 4096> cells{};
    uint32_t max_bits = 0;
};

// A sequence table cell with its code's meaning folded in: the value's
// baseline and extra-bit count next to the next-state fields.
struct SeqCell {
    uint32_t base;   // value of the code before its extra bits
    uint16_t next;   // next-state baseline
    uint8_t nb_bits; // next-state bits
    uint8_t extra;   // extra bits of the value
};

// The state that one compressed block hands to the next within a frame.
struct Tables {
    std::optional<HufDTable> huf;
    std::optional<FseDTable> ll, of, ml;
    std::array<uint32_t, 3> rep = {1, 4, 8};
    // ll, of and ml with their codes folded in, made when a table is set so
    // that a repeated table costs nothing.
    std::array<SeqCell, 512> xll, xof, xml;
};

// Reads a Huffman tree description; `used` is set to its length.
std::optional<HufDTable> read_huf_table(const uint8_t* data, size_t len, size_t& used);

// Decodes exactly n symbols from one stream into out; false unless the
// stream is consumed exactly.
bool huf_decode(const uint8_t* stream, size_t len, size_t n, const HufDTable& table, uint8_t* out);

struct Frame {
    Bytes content;
    std::vector<uint32_t> block_sizes;  // content bytes of each block, in frame order
};

// Decodes one frame that fills the whole input. Refused as well when the
// frame declares or produces more than `limit` content bytes, which stops the
// decoding as soon as it is passed.
std::optional<Frame> decompress_blocks(const uint8_t* data, size_t len, size_t limit);

}  // namespace zarn::rezstd::decode
