// The record image: the column-oriented form of one unit of line-oriented
// text. Header, column types, a table of stream lengths and the streams, all
// counts as varints:
//
//   "ZARNREC1" | mode | delimiter | ncols | nrecords | trailing flag |
//   ncols type bytes | nstreams | nstreams lengths | streams
//
// The mode's own streams come first, then each column's streams in column
// order. This module writes images and makes the structural checks every
// reader runs before it decodes a column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../bytes.h"
#include "../error.h"
#include "column.h"

namespace zarn::record {

enum class ImageMode : uint8_t {
    Delimited = 1,
    Sql = 2,
    JsonLines = 3,
    LogTemplates = 4,
};

inline constexpr char IMAGE_MAGIC[8] = {'Z', 'A', 'R', 'N', 'R', 'E', 'C', '1'};

// Limits every image keeps and every reader enforces.
inline constexpr uint64_t MAX_TABLE_COLUMNS = 64;     // Delimited and Sql
inline constexpr uint64_t MAX_KEYED_COLUMNS = 4096;   // JsonLines and LogTemplates
inline constexpr uint64_t RECORDS_PER_IMAGE_BYTE = 64;

// Writes a whole image. `types` holds one byte per column; the streams are the
// mode's own streams followed by the columns'.
Bytes write_image(uint8_t mode, uint8_t delimiter, uint64_t columns, uint64_t records, uint8_t trailing,
                  std::span<const uint8_t> types, std::span<const Bytes> streams);

// A structurally sound image, as views into its bytes.
struct ImageView {
    ImageMode mode;
    uint8_t delimiter;
    uint64_t columns;
    uint64_t records;
    uint8_t trailing;
    ByteView types;
    std::vector<ByteView> streams;
};

// Reads the header and stream table and checks them in the fixed order: magic,
// counts, sizes, types, stream table, trailing bytes, then the presence of the
// mode's own streams (and, in Delimited, the kinds length). Every failure is
// CorruptedBitstream with a "record image: " text.
Result<ImageView> read_image(const uint8_t* data, size_t len);

// Number of streams of the mode itself, ahead of the column streams.
inline constexpr size_t mode_stream_count(ImageMode m) {
    switch (m) {
        case ImageMode::Delimited: return 2;
        case ImageMode::Sql: return 1;
        case ImageMode::JsonLines: return 3;
        case ImageMode::LogTemplates: return 4;
    }
    return 0;
}

}  // namespace zarn::record
