// Sub-streams of the interleaved sections of a coded block, as both entropy
// decoders (tANS codes, Huffman literals) read them, and the bit writer and
// sub-stream tables their encoders write them with.
//
// A section's symbols are dealt round-robin over eight sub-streams (or, in
// version 9, kept in one stream when there are few of them). Every stream is
// a little-endian bit stream filled from bit 0 of its first byte upward.
//
// Reading: every Stream handed out by a splitter has at least PAD readable
// bytes after its data (`len <= avail - PAD`), so a decoder may take 8-byte
// loads anywhere inside its data without bounds checks. Near and past the end
// of the readable area, `peek` clamps its load; a decoder that consumed more
// bits than `len` holds reports an overrun instead of failing on the read.
//
// Writing: a Writer appends one stream to a byte buffer with a 64-bit
// accumulator that stores 8 bytes at a time; a SectionWriter frames the
// streams of one section with the sub-stream table of the chosen layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "bytes.h"
#include "error.h"

namespace zarn::bits {

// Sub-streams of an interleaved section.
inline constexpr size_t STREAMS = 8;
// Readable bytes every stream has beyond its data.
inline constexpr size_t PAD = 8;
// A version 9 section of at most this many symbols is one stream.
inline constexpr size_t SINGLE_STREAM_MAX = 1024;
// Slack a Writer keeps beyond the bound it is given, for its 8-byte stores.
inline constexpr size_t WRITER_SLACK = 16;

inline constexpr const char* kV7TableTruncated = "v7: sub-stream table truncated";
inline constexpr const char* kV7OutOfSection = "v7: sub-stream out of section";
inline constexpr const char* kV7TrailingBytes = "v7: section has trailing bytes";
inline constexpr const char* kV8Table = "v8: sub-stream table";
inline constexpr const char* kV9Table = "v9: sub-stream table";
inline constexpr const char* kOver16MB = "sub-stream over 16 MB";

struct Stream;
using Streams = std::array<Stream, STREAMS>;

// One sub-stream as a decoder sees it.
struct Stream {
    const uint8_t* data = nullptr;  // first byte of the stream
    size_t avail = 0;               // bytes readable from `data` on
    size_t len = 0;                 // bytes of coded data

    // A version 8 section: a table of seven 3-byte lengths, eight streams,
    // then PAD zero bytes. None when the table does not fit the section.
    static std::optional<Streams> split(const uint8_t* section, size_t size);

    // A version 9 section of `size` bytes with `readable` bytes from its start
    // to the end of the padded payload. With `one_stream` the whole section
    // is stream 0 and streams 1-7 are empty (at the section's end); otherwise
    // a table of seven LEB128 lengths leads eight streams. None when invalid.
    static std::optional<Streams> split_compact(const uint8_t* section, size_t readable, size_t size,
                                                bool one_stream);

    // A version 7 section: a table of eight u32 lengths, then eight streams
    // that each carry their own PAD bytes.
    static Result<Streams> split_v7(const uint8_t* section, size_t size);

    // Byte position up to which an 8-byte load at that position stays
    // readable (inclusive). Decoders run their unchecked loop below it.
    size_t fast_limit() const { return avail - PAD; }

    // 64 bits of the stream from byte `pos` on, little-endian. Positions past
    // the last 8 readable bytes load those bytes shifted down, so the bytes
    // beyond `avail` read as zero; nothing past `avail` is ever touched.
    uint64_t load(size_t pos) const {
        if (pos <= avail - PAD) return load_u64le(data + pos);
        size_t over = pos - (avail - PAD);
        if (over >= 8) return 0;
        return load_u64le(data + avail - PAD) >> (8 * over);
    }

    // At least 57 bits of the stream from bit `bitpos` on (bit 0 of the result
    // is the bit at `bitpos`); the same clamping as `load`.
    uint64_t peek(size_t bitpos) const { return load(bitpos >> 3) >> (bitpos & 7); }

    // True when a decoder that consumed `bits` bits read past the data.
    bool overrun(size_t bits) const { return bits > 8 * len; }
};

// The bit cursor of one stream for decoders that go symbol by symbol; the
// fast loops of the decoders keep their own cursors in registers.
struct Reader {
    Stream s;
    size_t bitpos = 0;

    explicit Reader(const Stream& st) : s(st) {}
    uint64_t peek() const { return s.peek(bitpos); }
    // The next n bits (n <= 57), consumed.
    uint64_t take(unsigned n) {
        uint64_t v = n ? s.peek(bitpos) & ((uint64_t{1} << n) - 1) : 0;
        bitpos += n;
        return v;
    }
    void skip(unsigned n) { bitpos += n; }
    bool overrun() const { return s.overrun(bitpos); }
};

// Appends one stream to a byte buffer. Between two flushes at most 56 bits
// may be added (after a flush at most 7 bits are pending).
class Writer {
public:
    Writer() = default;

    // Starts a stream at the end of `out` that will take at most `bound`
    // bytes; WRITER_SLACK more bytes are reserved for the wide stores.
    void begin(Bytes& out, size_t bound) {
        out_ = &out;
        start_ = out.size();
        out.resize(start_ + bound + WRITER_SLACK);
        p_ = out.data() + start_;
        end_ = out.data() + out.size();
        acc_ = 0;
        nacc_ = 0;
    }

    // Adds the low n bits of v; v must have no bits at or above n.
    void add(uint64_t v, unsigned n) {
        acc_ |= v << nacc_;
        nacc_ += n;
    }

    // Stores the whole bytes of the accumulator.
    void flush() {
        store_u64le(p_, acc_);
        p_ += nacc_ >> 3;
        acc_ >>= nacc_ & ~7u;
        nacc_ &= 7;
    }

    void put(uint64_t v, unsigned n) {
        add(v, n);
        flush();
    }

    // Bytes written so far, a final partial byte counted.
    size_t size() const { return static_cast<size_t>(p_ - (out_->data() + start_)) + (nacc_ + 7) / 8; }

    // Closes the stream with its partial byte (zero bits above the last bit),
    // trims the buffer to the stream's end and returns the stream's length.
    size_t finish();

private:
    Bytes* out_ = nullptr;
    size_t start_ = 0;
    uint8_t* p_ = nullptr;
    uint8_t* end_ = nullptr;
    uint64_t acc_ = 0;
    unsigned nacc_ = 0;
};

// Stream layouts of a section, as the encoders take them.
enum Layout : uint8_t {
    LAYOUT_V8 = 0,         // 7 three-byte lengths, 8 streams, PAD zero bytes
    LAYOUT_V9 = 1,         // 7 LEB128 lengths, 8 streams
    LAYOUT_V9_SINGLE = 2,  // one stream, no table
};

// The layout a version 9 section of `symbols` symbols is written in.
inline Layout compact_layout(size_t symbols) { return symbols <= SINGLE_STREAM_MAX ? LAYOUT_V9_SINGLE : LAYOUT_V9; }

// Inserts the version 9 sub-stream table in front of the streams that start
// at `section_start` in `out`: with eight stream lengths, the LEB128 lengths
// of streams 0-6; with one length, nothing (a single stream has no table).
void write_streams_compact(Bytes& out, size_t section_start, std::span<const size_t> lens);

// Frames the streams of one section: construct, then for each stream in turn
// `begin` a Writer, write its bits and `end` it, then `finish`. In the single
// layout exactly one stream is written, else exactly eight.
class SectionWriter {
public:
    SectionWriter(Bytes& out, Layout layout);

    // Starts the next stream, of at most `bound` bytes.
    Writer& begin(size_t bound) {
        w_.begin(*out_, bound);
        return w_;
    }
    // Closes the stream begun last and records its length.
    void end();
    // Writes what follows the last stream, or the table in front of the first.
    void finish();

private:
    Bytes* out_;
    Layout layout_;
    size_t start_;
    size_t count_ = 0;
    std::array<size_t, STREAMS> lens_{};
    Writer w_;
};

}  // namespace zarn::bits
