// The record stream: how an opened container is described (one record per
// piece, payloads in the plain and raw streams), the Builder that walkers
// write it with, and the Reader that parses it back into segments.
//
// A Builder belongs to one walk on one thread. A Reader and its segments are
// slices of the side info, the body and the base, which must outlive them;
// they are read-only and may be shared by any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "../bytes.h"
#include "../deflate.h"

namespace zarn::deflate {

using View = std::span<const uint8_t>;

namespace kovrin {
struct Parsed;
}

enum class RecordKind : uint8_t {
    Gap = 0,
    Kovrin = 1,
    PngKovrin = 2,
    StoredJpeg = 3,
    KovrinJpeg = 4,
    KovrinNested = 5,
    StoredNested = 6,
    KovrinChunked = 7,
    KovrinChunkedNested = 8,
    Reflate = 9,
    ReflateNested = 10,
    PngReflate = 11,
    ReflateJpeg = 12,
    Snappy = 13,
    SnappyModelled = 14,
    Zstd = 15,
    ZstdModelled = 16,
    ZstdNested = 17,
    Planes = 18,
    PlanesAgainstBase = 19,
};
inline constexpr unsigned RECORD_KINDS = 20;

// The deepest level a nest block may describe below the top-level input:
// walks open nested containers at depths 1 to 3 and no deeper, so a record
// stream that nests further is damaged (and would otherwise recurse on).
inline constexpr unsigned MAX_NEST_DEPTH = 3;

// The most that the plain and raw streams of one description may hold.
inline constexpr uint64_t PARTS_CAP = uint64_t{8} << 30;
// The cap that walks and Builders start from: PARTS_CAP unless a test has
// lowered it (0 puts it back), for every thread at once.
uint64_t parts_cap();
void set_parts_cap_for_tests(uint64_t cap);

// A byte range being described, written in ascending order of its pieces.
// Bytes that no record claims collect in the pending gap (covered .. gap_end)
// and become a Gap record at the next flush.
class Builder {
public:
    // A description that begins at offset `at` of the data.
    Builder(uint64_t at, unsigned depth, bool kovrin_only) : covered(at), gap_end(at), depth(depth), kovrin_only(kovrin_only) {}

    // Flushes the gap up to `start`, then writes the kind byte and counts the
    // record. The caller writes the kind's fields and payloads, then calls
    // end_piece.
    void segment(View data, RecordKind kind, uint64_t start);
    void end_piece(uint64_t end) { covered = gap_end = end; }
    // Writes the pending gap, if any, as a Gap record.
    void flush(View data);
    // Splices the description of data[start, end), made at this same level.
    void lay(View data, const Parts& sub, uint64_t start, uint64_t end);
    // A nest block for `sub` (after the caller's kind byte and fields).
    void nest(const Parts& sub);
    // The same, taking sub's plain stream as this one's when it is the first.
    void nest(Parts&& sub);
    // Uncompressed member data[start, end): a packed JPEG image or a nested
    // container when either pays; otherwise it stays in the gap.
    void stored(View data, uint64_t start, uint64_t end);
    // The raw deflate stream that begins at `start` and lies within
    // data[start, end), recorded as the first engine that re-creates it
    // allows: (true, its consumed length), or (false, 0) with the Builder
    // untouched. `window_bits` is what the stream's zlib header names, 0
    // when it has none.
    std::pair<bool, uint64_t> deflate(View data, uint64_t start, uint64_t end, uint8_t window_bits = 0);
    // The stream at `start` that the kovrin engine parsed, recorded in
    // chunks re-created independently; false with the Builder untouched
    // when any chunk fails, the chunks do not pay or do not make the stream.
    // Its inflated bytes are taken from `parsed` when they are kept.
    bool deflate_chunked(View data, uint64_t start, kovrin::Parsed& parsed);
    // Ends the description at `end`; none when it holds only gaps or its
    // streams pass the cap.
    std::optional<Parts> into_parts(View data, uint64_t end);

    // `bytes` opened as a container one level below `depth`; none at the
    // deepest level, for JPEG-signed bytes, and for what is no container.
    static std::optional<Parts> nested(unsigned depth, bool kovrin_only, View bytes);

    // Appends a stream's inflated bytes to the plain stream, taking them.
    void take_plain(Bytes& bytes);
    // A nest block for `sub` when present, else the plain length and the
    // parse's inflated bytes, taken from it.
    void nest_or_keep(const std::optional<Parts>& sub, kovrin::Parsed& parsed);
    // Field writers for the caller of segment.
    void put(uint64_t v);
    void put_bytes(View b) { append(records, b.data(), b.size()); }

    Bytes plain;
    Bytes raw;
    Bytes records;
    uint64_t count = 0;
    uint64_t covered = 0;
    uint64_t gap_end = 0;
    unsigned depth = 0;
    bool found = false;
    bool kovrin_only = false;
    uint64_t cap = parts_cap();
};

// Bytes that begin like a JPEG image (FF D8 FF, at least 4 bytes): offered
// to the JPEG packer, never opened as a container.
bool jpeg_signed(View b);

// The most inflated bytes a stream found in `range` bytes may yield:
// 200 x range within 256 MiB and 8 GiB.
uint64_t plain_text_limit(uint64_t range);

// The most bytes any deflate stream of `n` bytes inflates to, whoever wrote
// it: a match of 258 bytes costs two bits at least.
uint64_t deflate_bound(uint64_t n);

// The most bytes the inflated data of a stream recorded among `level` bytes
// can hold: what the opening accepts, and what deflate can make.
uint64_t inflated_limit(uint64_t level);

// The most content any zstd frame of `n` bytes holds, whoever wrote it: a
// block yields 128 KiB at most and takes four bytes at least (its header
// and one repeated byte).
uint64_t frame_bound(uint64_t n);

// One chunk of a chunked stream as the reader hands it on.
struct ChunkEntry {
    View blob;
    uint64_t plain_len = 0;
    uint8_t start_bit = 0;  // as stored; production checks its range
};

// One IDAT chunk of a PNG record: its data length and its stored CRC.
struct PngEntry {
    uint64_t len = 0;
    View crc;
};

// The reading cursor over one level's three streams.
struct Reader {
    View records;
    View plain;
    View raw;
    uint64_t count = 0;
    size_t rec_pos = 0;
    size_t plain_pos = 0;
    size_t raw_pos = 0;
    unsigned depth = 0;  // nest blocks above this level
    // The most bytes this level's records can describe (the object's length
    // at the top): no JPEG image restored here is built longer than its
    // record allows within it, since no record stores an image's length.
    uint64_t limit = UINT64_MAX;
    // zlib::PAD zero bytes follow the plain stream in memory (a top-level
    // body laid out for it), so the stream that ends it closes in place.
    bool plain_padded = false;

    // The nest block at the cursor, whose content holds `content_limit`
    // bytes at most; none when damaged or nested too deep.
    std::optional<Reader> inner(uint64_t content_limit);
    // The chunk list at the cursor; none when damaged.
    std::optional<std::vector<ChunkEntry>> chunks();

    std::optional<uint64_t> varint();
    std::optional<uint8_t> byte();
    std::optional<View> fixed(size_t n);
    std::optional<View> take_plain(uint64_t n);
    std::optional<View> take_raw(uint64_t n);
    bool consumed() const {
        return rec_pos == records.size() && plain_pos == plain.size() && raw_pos == raw.size();
    }
};

// Segments, one per record, in the declared order of their variants. A JPEG
// segment's `most` is the longest image its level allows.
namespace seg {
struct Gap { View raw; };
struct Kovrin { View corrections; View plain; };
struct KovrinJpeg { View corrections; View jpeg; uint64_t most = UINT64_MAX; };
struct KovrinNested { View corrections; Reader inner; };
struct KovrinChunked { View plain; std::vector<ChunkEntry> chunks; };
struct KovrinChunkedNested { Reader inner; std::vector<ChunkEntry> chunks; };
struct Reflate { View side; View plain; };
struct ReflateNested { View side; Reader inner; };
struct Snappy { uint8_t recipe; View plain; };
struct SnappyModelled { uint8_t recipe; View model; View values; };
struct Zstd { uint8_t recipe; View plain; };
struct ZstdModelled { uint8_t recipe; View model; View values; };
struct ZstdNested { uint8_t recipe; Reader inner; };
struct Planes { uint8_t width; View planes; };
struct PlanesAgainstBase { uint8_t width; View base; View planes; };
struct PngReflate { View header; View side; View plain; View adler; std::vector<PngEntry> chunks; };
struct ReflateJpeg { View side; View jpeg; uint64_t most = UINT64_MAX; };
struct StoredNested { Reader inner; };
struct PngKovrin { View header; View corrections; View plain; View adler; std::vector<PngEntry> chunks; };
struct StoredJpeg { View jpeg; uint64_t most = UINT64_MAX; };
}  // namespace seg

using Seg = std::variant<seg::Gap, seg::Kovrin, seg::KovrinJpeg, seg::KovrinNested, seg::KovrinChunked,
                         seg::KovrinChunkedNested, seg::Reflate, seg::ReflateNested, seg::Snappy, seg::SnappyModelled,
                         seg::Zstd, seg::ZstdModelled, seg::ZstdNested, seg::Planes, seg::PlanesAgainstBase,
                         seg::PngReflate, seg::ReflateJpeg, seg::StoredNested, seg::PngKovrin, seg::StoredJpeg>;

// The segments that parsing reserves up front for a claimed count over
// record_bytes bytes of records: never more than those bytes can hold (two
// bytes a record at least), nor more than 1,048,576.
uint64_t segments_to_reserve(uint64_t count, size_t record_bytes);

// Parses the whole record stream of `view` (whose cursor must stand at the
// start); none unless exactly `count` records use up all three streams.
// `base` is what a base-delta object was made against, empty otherwise.
std::optional<std::vector<Seg>> segments_with(Reader view, View base);
std::optional<std::vector<Seg>> segments_with(View records, View plain, View raw, uint64_t count, View base);
// The same test without keeping the segments: a record stream's count is
// only a claim, and millions of records fit in a few bytes of side info.
bool records_parse(Reader view, View base);
// The record at the cursor of `view`, which moves past it; none when it
// does not parse.
std::optional<Seg> next_segment(Reader& view, View base);

}  // namespace zarn::deflate
