/*
 * Splits compression of large inputs into independently coded units run on the worker pool, and
 * decodes block streams whose scan finds several units by giving each unit its own output range
 * and thread. Compressed units are gathered in slots and joined in input order. Decoding first
 * scans the stream for its units and total length and checks that total against the capacity. It
 * falls back to the sequential decoder for fewer than two units.
 */
#include "parallel.h"

#include <algorithm>
#include <mutex>

#include "../v7_decode.h"
#include "block_decode.h"
#include "decompress.h"
#include "large_buffer.h"
#include "pool.h"

namespace zarn {

using namespace format;

size_t parallel_unit_size(size_t len, size_t min_unit) {
    // len 100 MiB gives 6.25 MiB, rounded down to 6 MiB and raised to a min_unit of 8 MiB; len 1
    // GiB gives 64 MiB.
    size_t u = std::min(len / 16, 128 * MIB);
    u -= u % MIB;
    return std::max(min_unit, u);
}

void compress_parallel_with(const uint8_t* data, size_t len, Bytes& out, LevelFn level, size_t min_unit) {
    const size_t u = parallel_unit_size(len, min_unit);
    // An input of one unit or less is coded in a single call, still marked as a part.
    if (len <= u) {
        PartScope part;
        level(data, len, out);
        return;
    }
    const size_t n = (len + u - 1) / u;
    struct Slot {
        std::mutex m;
        Bytes bytes;
    };
    std::vector<Slot> slots(n);
    par_units(n, [&](size_t i) {
        const size_t start = i * u;
        const size_t size = std::min(u, len - start);
        Bytes buf;
        buf.reserve(size / 2 + 1024);
        {
            PartScope part;
            level(data + start, size, buf);
        }
        std::lock_guard<std::mutex> lock(slots[i].m);
        slots[i].bytes = std::move(buf);
    });
    size_t total = 0;
    for (auto& s : slots) total += s.bytes.size();
    out.reserve(out.size() + total);
    // Joined in slot order, which is input order, after reserving their summed size.
    for (auto& s : slots) out.insert(out.end(), s.bytes.begin(), s.bytes.end());
}

namespace {

Result<void> decode_unit(const uint8_t* data, size_t len, const std::vector<BlockInfo>& blocks,
                         const ParallelUnit& unit, uint8_t* out) {
    // Each unit decodes from fresh tables, as the units were coded independently.
    v7_decode::reset_tables();
    uint8_t* const unit_start = out + unit.out_offset;
    uint8_t* const unit_end = unit_start + unit.out_len;
    for (uint64_t k = 0; k < unit.block_count; ++k) {
        const BlockInfo& b = blocks[unit.first_block + k];
        ZARN_TRY(BlockAt at, read_block(data, len, b.start));
        const uint8_t* r = data + at.payload;
        // The readable span runs from the payload to 8 bytes past the next block's start, clipped
        // at the input's end.
        const size_t r_len = std::min(at.next + 8, len) - at.payload;
        uint8_t* dst = out + b.out_offset;
        // Writes stop at the unit's end: the next unit belongs to another thread.
        ZARN_CHECK(decode_block_payload(at.header, r, r_len, dst, static_cast<size_t>(unit_end - dst), unit_start, {}));
    }
    return {};
}

Result<size_t> parallel_stream_into(const uint8_t* data, size_t len, uint8_t* out, size_t cap) {
    return decompress_parallel_impl(data, len, out, cap);
}

Result<Bytes> parallel_stream_to_buffer(const uint8_t* data, size_t len) {
    ZARN_TRY(uint64_t total, total_uncompressed_len(data, len));
    // Units need the whole output at once; a claim too large to take on
    // trust is decoded sequentially instead, growing with what decodes.
    if (!detail::reserve_up_front(total, len)) return detail::decode_stream_growing(data, len);
    Bytes out;
    reserve_large(out, static_cast<size_t>(total) + kOutputSlack);
    // The buffer gets kOutputSlack bytes beyond the claimed total and is cut back to the decoded
    // length n.
    out.resize(static_cast<size_t>(total) + kOutputSlack);
    ZARN_TRY(size_t n, decompress_parallel_impl(data, len, out.data(), out.size()));
    out.resize(n);
    return out;
}

}  // namespace

Result<void> decode_units_to(const uint8_t* data, size_t len, const std::vector<BlockInfo>& blocks,
                             const std::vector<ParallelUnit>& units, uint8_t* out) {
    return par_units(units.size(), [&](size_t i) { return decode_unit(data, len, blocks, units[i], out); });
}

Result<size_t> decompress_parallel_impl(const uint8_t* data, size_t len, uint8_t* out, size_t cap) {
    ZARN_TRY(StreamScan scan, scan_units(data, len));
    // The capacity is checked against the scanned total before any unit is written.
    if (scan.total > cap) return CodecError::output_too_small(scan.total, cap);
    if (scan.units.size() < 2) return decompress_sequential_impl(data, len, out, cap);
    ZARN_CHECK(decode_units_to(data, len, scan.blocks, scan.units, out));
    return static_cast<size_t>(scan.total);
}

Result<size_t> decompress_parallel_into(const uint8_t* data, size_t len, uint8_t* out, size_t cap) {
    return detail::decompress_into_with(data, len, out, cap, parallel_stream_into);
}

Result<Bytes> decompress_parallel(const uint8_t* data, size_t len) {
    return detail::decompress_with(data, len, parallel_stream_to_buffer);
}

}  // namespace zarn
