// Parquet's RLE/bit-packing hybrid: decoding a run stream, counting the
// present values of a data page, and re-encoding indices byte for byte as
// three writer families split their runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "../bytes.h"
#include "meta.h"

namespace zarn::parquet {

// Writer families whose run splitting the re-encoders reproduce.
enum Writer : uint8_t { WRITER_GENERIC = 0, WRITER_POLARS = 1, WRITER_DUCKDB = 2 };

// Most values one decoding may materialise, whatever a page header claims.
inline constexpr uint64_t kMaxDecodedValues = uint64_t{1} << 24;

// The re-encoders' bit writer. Values are not masked to their width: a wider
// value spills into the bits of the values after it.
struct Bits {
    Bytes out;
    uint64_t acc = 0;
    unsigned pending = 0;

    void put(uint32_t value, unsigned bw) {
        acc |= uint64_t{value} << pending;
        pending += bw;
        while (pending >= 8) {
            out.push_back(static_cast<uint8_t>(acc));
            acc >>= 8;
            pending -= 8;
        }
    }
    // Writes a partial byte, if any, as a whole one.
    void flush() {
        if (pending == 0) return;
        out.push_back(static_cast<uint8_t>(acc));
        acc = 0;
        pending = 0;
    }
    // One RLE run: the header count × 2, then the value in ceil(bw / 8)
    // bytes, little-endian. bw is at most 32.
    void repeated(uint64_t count, uint32_t value, unsigned bw);
};

// Decodes a run stream of bit width `bw` (0 to 32) that should hold
// `max_count` values; none when it is damaged, holds runs beyond them, or
// would pass kMaxDecodedValues. A padded last group may add up to 255 values.
std::optional<std::vector<uint32_t>> rle_decode(const uint8_t* data, size_t len, unsigned bw, uint64_t max_count);

// The number of non-null values of a decompressed data page (for a
// DATA_PAGE_V2 its values section only); none when its levels do not decode.
std::optional<uint64_t> present_values(const uint8_t* page, size_t len, const Chunk& chunk, const Page& record);

// The run stream of `values` at bit width `bw` (at most 32) as each writer
// family writes it.
Bytes rle_encode(const std::vector<uint32_t>& values, unsigned bw);
Bytes rle_encode_polars(const std::vector<uint32_t>& values, unsigned bw);
Bytes rle_encode_duckdb(const std::vector<uint32_t>& values, unsigned bw);
// The re-encoder of a writer id; none for an unknown id.
std::optional<Bytes> rle_encode_as(uint8_t writer, const std::vector<uint32_t>& values, unsigned bw);

// Bits needed for the levels up to `max_level`.
unsigned bit_width(uint64_t max_level);

}  // namespace zarn::parquet
