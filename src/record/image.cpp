/*
 * Writes and checks the record image layout. write_image sizes one buffer exactly from the counts,
 * type bytes and stream lengths, then fills it front to back with the same varint encoding that
 * varint_len measures. read_image walks that layout with a single advancing position and returns
 * views into the caller's bytes, so those bytes must outlive the ImageView. Its checks run in a
 * fixed order, so an image with several faults reports the first one met. Its final mode switch
 * guarantees at least mode_stream_count(mode) streams.
 */
#include "image.h"

#include <algorithm>
#include <cstring>

#include "varint.h"

namespace zarn::record {

namespace {

constexpr const char* kMagic = "record image: magic";
constexpr const char* kTruncated = "record image: truncated";
constexpr const char* kHeaderSizes = "record image: header sizes";
constexpr const char* kTruncatedTypes = "record image: truncated types";
constexpr const char* kStreamCount = "record image: stream count";
constexpr const char* kStreamLength = "record image: stream length";
constexpr const char* kTruncatedStream = "record image: truncated stream";
constexpr const char* kTrailingBytes = "record image: trailing bytes";
constexpr const char* kMode = "record image: mode";
constexpr const char* kMissingKind = "record image: missing kind";
constexpr const char* kMissingRaw = "record image: missing raw";
constexpr const char* kKindLength = "record image: kind length";
constexpr const char* kMissingFrame = "record image: missing frame";
constexpr const char* kMissingPaths = "record image: missing paths";
constexpr const char* kMissingOrder = "record image: missing order";
constexpr const char* kMissingTemplates = "record image: missing templates";
constexpr const char* kMissingTemplateIds = "record image: missing template ids";

// The smallest image: magic, mode, delimiter and two one-byte counts.
constexpr size_t MIN_IMAGE = 12;

// Counts the bytes of the varint written below, one per seven bits: 127 takes 1 byte, 128 takes 2
// and 16384 takes 3, and zero still takes one.
constexpr size_t varint_len(uint64_t v) {
    size_t n = 1;
    while (v > 127) {
        v >>= 7;
        ++n;
    }
    return n;
}

// Whether the mode byte names a mode whose columns are keyed by path or
// template rather than by position in a row.
constexpr bool keyed_mode(uint8_t mode) {
    // Any other byte, an unknown mode included, counts as unkeyed, so read_image holds it to the
    // 64-column table limit before it rejects the mode itself.
    return mode == static_cast<uint8_t>(ImageMode::JsonLines) || mode == static_cast<uint8_t>(ImageMode::LogTemplates);
}

}  // namespace

Bytes write_image(uint8_t mode, uint8_t delimiter, uint64_t columns, uint64_t records, uint8_t trailing,
                  std::span<const uint8_t> types, std::span<const Bytes> streams) {
    ZARN_ASSERT(types.size() == columns, "record image: one type byte per column");
    // The size counts the magic, the mode and delimiter bytes, both header varints, the trailing
    // flag, one type byte per column and the stream count; each stream then adds its length varint
    // and its bytes.
    size_t size = sizeof(IMAGE_MAGIC) + 2 + varint_len(columns) + varint_len(records) + 1 + types.size() +
                  varint_len(streams.size());
    for (const auto& s : streams) size += varint_len(s.size()) + s.size();

    // One buffer of the exact size, filled front to back.
    Bytes out(size);
    uint8_t* p = out.data();
    auto bytes = [&p](const uint8_t* src, size_t n) {
        if (n) std::memcpy(p, src, n);
        p += n;
    };
    // Low seven bits first, with the high bit set on every byte but the last: 300 is written as
    // 0xAC 0x02.
    auto varint = [&p](uint64_t v) {
        while (v > 127) {
            *p++ = static_cast<uint8_t>((v & 0x7F) | 0x80);
            v >>= 7;
        }
        *p++ = static_cast<uint8_t>(v);
    };
    bytes(reinterpret_cast<const uint8_t*>(IMAGE_MAGIC), sizeof(IMAGE_MAGIC));
    *p++ = mode;
    *p++ = delimiter;
    varint(columns);
    varint(records);
    *p++ = trailing;
    bytes(types.data(), types.size());
    varint(streams.size());
    for (const auto& s : streams) varint(s.size());
    for (const auto& s : streams) bytes(s.data(), s.size());
    ZARN_ASSERT(p == out.data() + out.size(), "record image: size computed ahead");
    return out;
}

Result<ImageView> read_image(const uint8_t* data, size_t len) {
    if (len < MIN_IMAGE || std::memcmp(data, IMAGE_MAGIC, sizeof(IMAGE_MAGIC)) != 0) {
        return CodecError::corrupted(kMagic);
    }
    // The magic fills bytes 0 to 7, so mode and delimiter sit at offsets 8 and 9 and the varints
    // start at 10; MIN_IMAGE keeps these reads in range.
    const uint8_t mode = data[8];
    const uint8_t delimiter = data[9];
    size_t pos = 10;
    ZARN_TRY(const uint64_t columns, get_varint(data, len, pos));
    ZARN_TRY(const uint64_t records, get_varint(data, len, pos));
    // At least the trailing flag byte must remain, which also keeps len - pos from wrapping below.
    if (pos >= len) return CodecError::corrupted(kTruncated);

    const uint64_t max_columns = keyed_mode(mode) ? MAX_KEYED_COLUMNS : MAX_TABLE_COLUMNS;
    if (columns > max_columns) return CodecError::corrupted(kHeaderSizes);
    // Saturating: no image comes near the length where the product wraps.
    const uint64_t max_records =
        len > (UINT64_MAX - 1) / RECORDS_PER_IMAGE_BYTE ? UINT64_MAX : RECORDS_PER_IMAGE_BYTE * len + 1;
    // Records are bounded by the image length: an image of 100 bytes may claim at most 6401
    // records.
    if (records > max_records) return CodecError::corrupted(kHeaderSizes);
    // pos < len holds here and columns is at most 4096, so neither side can wrap; the bytes left
    // must hold the flag plus one type byte per column.
    if (len - pos < 1 + columns) return CodecError::corrupted(kTruncatedTypes);

    const uint8_t trailing = data[pos++];
    const ByteView types(data + pos, static_cast<size_t>(columns));
    pos += static_cast<size_t>(columns);

    ZARN_TRY(const uint64_t nstreams, get_varint(data, len, pos));
    // At most three streams per column plus four, the largest number of streams any mode has of
    // its own.
    if (nstreams > 3 * columns + 4) return CodecError::corrupted(kStreamCount);

    // Every length takes at least one byte, so the bytes left bound the count
    // worth reserving for.
    std::vector<uint64_t> lengths;
    lengths.reserve(static_cast<size_t>(std::min<uint64_t>(nstreams, len - pos)));
    for (uint64_t k = 0; k < nstreams; ++k) {
        ZARN_TRY(const uint64_t n, get_varint(data, len, pos));
        lengths.push_back(n);
    }

    std::vector<ByteView> streams;
    streams.reserve(lengths.size());
    // Offsets are summed in 64 bits, so a length large enough to wrap the sum is reported as a bad
    // stream length rather than passing the truncation check.
    uint64_t at = pos;
    for (const uint64_t n : lengths) {
        const uint64_t end = at + n;
        if (end < at) return CodecError::corrupted(kStreamLength);
        if (end > len) return CodecError::corrupted(kTruncatedStream);
        streams.emplace_back(data + at, static_cast<size_t>(n));
        at = end;
    }
    if (at != len) return CodecError::corrupted(kTrailingBytes);

    const size_t have = streams.size();
    // Each mode needs its own streams present; in Delimited the first stream holds one kind byte
    // per record, so its size must equal the record count.
    switch (mode) {
        case static_cast<uint8_t>(ImageMode::Delimited):
            if (have == 0) return CodecError::corrupted(kMissingKind);
            if (have == 1) return CodecError::corrupted(kMissingRaw);
            if (streams[0].size() != records) return CodecError::corrupted(kKindLength);
            break;
        case static_cast<uint8_t>(ImageMode::Sql):
            if (have == 0) return CodecError::corrupted(kMissingFrame);
            break;
        case static_cast<uint8_t>(ImageMode::JsonLines):
            if (have == 0) return CodecError::corrupted(kMissingPaths);
            if (have == 1) return CodecError::corrupted(kMissingFrame);
            if (have == 2) return CodecError::corrupted(kMissingOrder);
            break;
        case static_cast<uint8_t>(ImageMode::LogTemplates):
            if (have == 0) return CodecError::corrupted(kMissingKind);
            if (have == 1) return CodecError::corrupted(kMissingRaw);
            if (have == 2) return CodecError::corrupted(kMissingTemplates);
            if (have == 3) return CodecError::corrupted(kMissingTemplateIds);
            break;
        default:
            return CodecError::corrupted(kMode);
    }
    return ImageView{static_cast<ImageMode>(mode), delimiter, columns, records, trailing, types, std::move(streams)};
}

}  // namespace zarn::record
