// The record inverse: the exact text back from a record image. Every column
// is rendered into a pooled column table, then the lines, tuples or frame of
// the image's mode are assembled around the rendered values in one pass.
//
// Nothing is reserved from a count in the image before the bytes behind it
// have been read: the values are rendered against a budget, and the output
// is sized once, exactly, from what was rendered and read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../bytes.h"
#include "../error.h"
#include "column.h"
#include "transform.h"

namespace zarn::record {

// No image the transform makes stands for a longer text; the inverse accepts
// no larger cap.
inline constexpr uint64_t MAX_TEXT = MAX_UNIT - 1;

// An image that names more text than the caller's cap.
inline constexpr const char* kTextTooLong = "record image: text too long";

// Zero bytes after each column text, so that values can be moved as 16- and
// 32-byte blocks without reading past the buffer.
inline constexpr size_t TABLE_PAD = 32;

// The rendered values of one column: their text back to back, then TABLE_PAD
// zero bytes; value i ends at ends[i] and starts where value i - 1 ends.
struct ColTable {
    Bytes text;
    std::vector<uint32_t> ends;

    size_t text_len() const { return text.size() - TABLE_PAD; }
};

// Per thread, the tables of the last successful inverse, kept for their
// capacity. Empty while a call is using them.
extern thread_local std::vector<ColTable> TABLES;

// A column decoder with what bounds the text of its values: at most `width`
// bytes a value plus `spill` bytes in all (the streams that hold whole values
// verbatim).
struct ColumnReader {
    Decoded decoder;
    uint64_t width;
    uint64_t spill;
};

// Takes the thread's pooled tables, one per reader, and renders counts[c]
// values of column c into table c. The text of all columns together must stay
// within `budget` bytes ("record image: text too long"). On failure the
// tables are released and the pool stays empty.
Result<std::vector<ColTable>> decode_columns(std::span<ColumnReader> readers, std::span<const uint64_t> counts,
                                             uint64_t budget);

// Makes the tables the thread's pool, releasing what the pool held.
void return_tables(std::vector<ColTable> tables);

// The output being assembled: sized once for `extra` bytes besides the
// values, plus the text of all tables, plus room for the last block move.
struct Rows {
    uint8_t* begin;
    uint8_t* at;

    static Rows start(Bytes& out, std::span<const ColTable> tables, uint64_t extra);
    // Cuts the output to what was written.
    void finish(Bytes& out) const {
        ZARN_ASSERT(at >= begin && static_cast<size_t>(at - begin) + TABLE_PAD <= out.size(),
                    "record inverse: output sized ahead");
        out.resize(static_cast<size_t>(at - begin));
    }
};

// Empties `out` and writes the text the image stands for. A damaged image, or
// one whose text would exceed `cap` bytes (the unit's known length, at most
// MAX_TEXT), gives CorruptedBitstream with a "record image: " text and leaves
// `out` empty. With REC_TIMING set in the environment, a Delimited image also
// prints its decode and assembly times to standard error.
Result<void> inverse_into(ByteView image, Bytes& out, uint64_t cap);
inline Result<void> inverse_into(ByteView image, Bytes& out) { return inverse_into(image, out, MAX_TEXT); }

}  // namespace zarn::record
