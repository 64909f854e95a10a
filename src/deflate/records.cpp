#include "records.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "../record/varint.h"
#include "kovrin.h"
#include "packer.h"

namespace zarn::deflate {

namespace {

// Segments reserved up front at most, whatever a count claims.
constexpr uint64_t MAX_RESERVED_SEGMENTS = 1'048'576;
// Chunk and PNG entries reserved up front at most.
constexpr uint64_t MAX_RESERVED_ENTRIES = 65'536;
// The shortest record: a kind byte and one single-byte field.
constexpr size_t MIN_RECORD_BYTES = 2;
// The bytes around the data of a PNG chunk: length, type and CRC.
constexpr uint64_t PNG_CHUNK_FRAME = 12;

std::atomic<uint64_t> test_cap{0};

}  // namespace

uint64_t parts_cap() {
    const uint64_t c = test_cap.load(std::memory_order_relaxed);
    return c ? c : PARTS_CAP;
}

void set_parts_cap_for_tests(uint64_t cap) { test_cap.store(cap, std::memory_order_relaxed); }

bool jpeg_signed(View b) { return b.size() >= 4 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF; }

uint64_t deflate_bound(uint64_t n) {
    constexpr uint64_t kPerByte = 258 * 8 / 2;
    return n > UINT64_MAX / kPerByte ? UINT64_MAX : n * kPerByte;
}

uint64_t inflated_limit(uint64_t level) { return std::min(plain_text_limit(level), deflate_bound(level)); }

uint64_t frame_bound(uint64_t n) {
    constexpr uint64_t kPerByte = (uint64_t{128} << 10) / 4;
    return n > UINT64_MAX / kPerByte ? UINT64_MAX : n * kPerByte;
}

// ---- writing

void Builder::put(uint64_t v) { record::put_varint(records, v); }

void Builder::flush(View data) {
    if (gap_end > covered) {
        records.push_back(static_cast<uint8_t>(RecordKind::Gap));
        put(gap_end - covered);
        append(raw, data.data() + covered, static_cast<size_t>(gap_end - covered));
        ++count;
    }
    covered = gap_end;
}

void Builder::segment(View data, RecordKind kind, uint64_t start) {
    gap_end = std::max(gap_end, start);
    flush(data);
    records.push_back(static_cast<uint8_t>(kind));
    ++count;
    found = true;
}

void Builder::lay(View data, const Parts& sub, uint64_t start, uint64_t end) {
    gap_end = std::max(gap_end, start);
    flush(data);
    append(records, sub.records.data(), sub.records.size());
    append(plain, sub.plain.data(), sub.plain.size());
    append(raw, sub.raw.data(), sub.raw.size());
    count += sub.count;
    found = true;
    end_piece(end);
}

void Builder::nest(const Parts& sub) {
    put(sub.count);
    put(sub.records.size());
    append(records, sub.records.data(), sub.records.size());
    put(sub.plain.size());
    put(sub.raw.size());
    append(plain, sub.plain.data(), sub.plain.size());
    append(raw, sub.raw.data(), sub.raw.size());
}

void Builder::nest(Parts&& sub) {
    put(sub.count);
    put(sub.records.size());
    append(records, sub.records.data(), sub.records.size());
    put(sub.plain.size());
    put(sub.raw.size());
    take_plain(sub.plain);
    append(raw, sub.raw.data(), sub.raw.size());
    sub = Parts{};
}

std::optional<Parts> Builder::nested(unsigned depth, bool kovrin_only, View bytes) {
    if (depth + 1 > MAX_NEST_DEPTH || jpeg_signed(bytes) || !is_container(bytes.data(), bytes.size()))
        return std::nullopt;
    return open_parts(bytes.data(), bytes.size(), depth + 1, kovrin_only);
}

void Builder::stored(View data, uint64_t start, uint64_t end) {
    const View m = data.subspan(static_cast<size_t>(start), static_cast<size_t>(end - start));
    if (jpeg_signed(m)) {
        // A JPEG image that does not pack well is never opened as a container.
        auto z = packer::transcode(m);
        if (!z || z->size() + 16 >= m.size()) return;
        segment(data, RecordKind::StoredJpeg, start);
        put(z->size());
        append(raw, z->data(), z->size());
        end_piece(end);
        return;
    }
    auto sub = nested(depth, kovrin_only, m);
    if (!sub) return;
    segment(data, RecordKind::StoredNested, start);
    nest(std::move(*sub));
    end_piece(end);
}

std::optional<Parts> Builder::into_parts(View data, uint64_t end) {
    if (!found) return std::nullopt;
    gap_end = std::max(gap_end, end);
    flush(data);
    if (plain.size() > cap || raw.size() > cap - plain.size()) return std::nullopt;
    return Parts{std::move(plain), std::move(raw), std::move(records), count};
}

// ---- reading

std::optional<uint64_t> Reader::varint() { return get_varint64(records.data(), records.size(), rec_pos); }

std::optional<uint8_t> Reader::byte() {
    if (rec_pos >= records.size()) return std::nullopt;
    return records[rec_pos++];
}

std::optional<View> Reader::fixed(size_t n) {
    if (records.size() - rec_pos < n) return std::nullopt;
    View v = records.subspan(rec_pos, n);
    rec_pos += n;
    return v;
}

namespace {

std::optional<View> take(View stream, size_t& pos, uint64_t n) {
    if (n > stream.size() - pos) return std::nullopt;
    View v = stream.subspan(pos, static_cast<size_t>(n));
    pos += static_cast<size_t>(n);
    return v;
}

}  // namespace

std::optional<View> Reader::take_plain(uint64_t n) { return take(plain, plain_pos, n); }
std::optional<View> Reader::take_raw(uint64_t n) { return take(raw, raw_pos, n); }

std::optional<Reader> Reader::inner(uint64_t content_limit) {
    if (depth >= MAX_NEST_DEPTH) return std::nullopt;
    auto n = varint();
    auto r = n ? varint() : std::nullopt;
    if (!r || *r > records.size() - rec_pos) return std::nullopt;
    auto recs = fixed(static_cast<size_t>(*r));
    auto q = varint();
    auto t = q ? varint() : std::nullopt;
    if (!t) return std::nullopt;
    auto p = take_plain(*q);
    auto w = p ? take_raw(*t) : std::nullopt;
    if (!w) return std::nullopt;
    Reader in;
    in.records = *recs;
    in.plain = *p;
    in.raw = *w;
    in.count = *n;
    in.depth = depth + 1;
    in.limit = content_limit;
    return in;
}

std::optional<std::vector<ChunkEntry>> Reader::chunks() {
    auto n = varint();
    if (!n) return std::nullopt;
    // The list is held to what a stream of this level can be: three bytes
    // of records an entry would otherwise claim a list of hundreds of MB.
    // Every chunk but the last holds the chunk minimum, and together they
    // hold no more than a stream here inflates to.
    const uint64_t most = inflated_limit(limit);
    uint64_t sum = 0;
    std::vector<ChunkEntry> out;
    out.reserve(static_cast<size_t>(std::min(*n, MAX_RESERVED_ENTRIES)));
    for (uint64_t i = 0; i < *n; ++i) {
        auto plain_len = varint();
        if (!plain_len || *plain_len > most - sum || !kovrin::chunk_fits(*plain_len, i + 1 == *n)) return std::nullopt;
        sum += *plain_len;
        auto blob_len = varint();
        auto bit = blob_len ? byte() : std::nullopt;
        auto blob = bit ? take_raw(*blob_len) : std::nullopt;
        if (!blob) return std::nullopt;
        out.push_back(ChunkEntry{*blob, *plain_len, *bit});
    }
    return out;
}

namespace {

// The PNG chunk table of a record.
std::optional<std::vector<PngEntry>> png_entries(Reader& r) {
    auto n = r.varint();
    // Each entry is a chunk of at least its length, type and CRC fields in
    // what this level restores.
    if (!n || *n > r.limit / PNG_CHUNK_FRAME) return std::nullopt;
    std::vector<PngEntry> out;
    out.reserve(static_cast<size_t>(std::min(*n, MAX_RESERVED_ENTRIES)));
    for (uint64_t i = 0; i < *n; ++i) {
        auto len = r.varint();
        auto crc = len ? r.fixed(4) : std::nullopt;
        if (!crc) return std::nullopt;
        out.push_back(PngEntry{*len, *crc});
    }
    return out;
}

// The record at the cursor, whose kind byte has been read.
template <class PngSeg>
std::optional<Seg> read_png(Reader& r) {
    auto header = r.fixed(2);
    auto s = header ? r.varint() : std::nullopt;
    auto p = s ? r.varint() : std::nullopt;
    auto adler = p ? r.fixed(4) : std::nullopt;
    auto entries = adler ? png_entries(r) : std::nullopt;
    auto side = entries ? r.take_raw(*s) : std::nullopt;
    auto plain = side ? r.take_plain(*p) : std::nullopt;
    if (!plain) return std::nullopt;
    return PngSeg{*header, *side, *plain, *adler, std::move(*entries)};
}

// A record of two raw payloads (kinds 4 and 12) or raw then plain (1 and 9).
template <class S, bool second_raw>
std::optional<Seg> read_pair(Reader& r) {
    auto a = r.varint();
    auto b = a ? r.varint() : std::nullopt;
    auto first = b ? r.take_raw(*a) : std::nullopt;
    if (!first) return std::nullopt;
    auto second = second_raw ? r.take_raw(*b) : r.take_plain(*b);
    if (!second) return std::nullopt;
    return S{*first, *second};
}

// A deflate stream's recipe and its packed image (kinds 4 and 12).
template <class S>
std::optional<Seg> read_jpeg(Reader& r) {
    auto s = read_pair<S, true>(r);
    if (s) std::get_if<S>(&*s)->most = inflated_limit(r.limit);
    return s;
}

// A record of a varint-sized raw payload and a nest block (kinds 5 and 10).
template <class S>
std::optional<Seg> read_raw_nested(Reader& r) {
    auto c = r.varint();
    auto first = c ? r.take_raw(*c) : std::nullopt;
    auto in = first ? r.inner(inflated_limit(r.limit)) : std::nullopt;
    if (!in) return std::nullopt;
    return S{*first, std::move(*in)};
}

// A recipe byte and a plain payload (kinds 13 and 15).
template <class S>
std::optional<Seg> read_recipe_plain(Reader& r) {
    auto recipe = r.byte();
    auto p = recipe ? r.varint() : std::nullopt;
    auto plain = p ? r.take_plain(*p) : std::nullopt;
    if (!plain) return std::nullopt;
    return S{*recipe, *plain};
}

// A recipe byte, a page model in the raw stream and its values (14 and 16).
template <class S>
std::optional<Seg> read_modelled(Reader& r) {
    auto recipe = r.byte();
    auto m = recipe ? r.varint() : std::nullopt;
    auto v = m ? r.varint() : std::nullopt;
    auto model = v ? r.take_raw(*m) : std::nullopt;
    auto values = model ? r.take_plain(*v) : std::nullopt;
    if (!values) return std::nullopt;
    return S{*recipe, *model, *values};
}

std::optional<Seg> read_record(Reader& r, View base) {
    auto kind = r.byte();
    if (!kind) return std::nullopt;
    switch (static_cast<RecordKind>(*kind)) {
        case RecordKind::Gap: {
            auto n = r.varint();
            auto raw = n ? r.take_raw(*n) : std::nullopt;
            if (!raw) return std::nullopt;
            return seg::Gap{*raw};
        }
        case RecordKind::Kovrin:
            return read_pair<seg::Kovrin, false>(r);
        case RecordKind::PngKovrin:
            return read_png<seg::PngKovrin>(r);
        case RecordKind::StoredJpeg: {
            auto n = r.varint();
            auto z = n ? r.take_raw(*n) : std::nullopt;
            if (!z) return std::nullopt;
            // A stored image is a member of this level.
            return seg::StoredJpeg{*z, r.limit};
        }
        case RecordKind::KovrinJpeg:
            return read_jpeg<seg::KovrinJpeg>(r);
        case RecordKind::KovrinNested:
            return read_raw_nested<seg::KovrinNested>(r);
        case RecordKind::StoredNested: {
            auto in = r.inner(r.limit);
            if (!in) return std::nullopt;
            return seg::StoredNested{std::move(*in)};
        }
        case RecordKind::KovrinChunked: {
            auto chunks = r.chunks();
            auto p = chunks ? r.varint() : std::nullopt;
            auto plain = p ? r.take_plain(*p) : std::nullopt;
            if (!plain) return std::nullopt;
            return seg::KovrinChunked{*plain, std::move(*chunks)};
        }
        case RecordKind::KovrinChunkedNested: {
            auto chunks = r.chunks();
            auto in = chunks ? r.inner(inflated_limit(r.limit)) : std::nullopt;
            if (!in) return std::nullopt;
            return seg::KovrinChunkedNested{std::move(*in), std::move(*chunks)};
        }
        case RecordKind::Reflate:
            return read_pair<seg::Reflate, false>(r);
        case RecordKind::ReflateNested:
            return read_raw_nested<seg::ReflateNested>(r);
        case RecordKind::PngReflate:
            return read_png<seg::PngReflate>(r);
        case RecordKind::ReflateJpeg:
            return read_jpeg<seg::ReflateJpeg>(r);
        case RecordKind::Snappy:
            return read_recipe_plain<seg::Snappy>(r);
        case RecordKind::SnappyModelled:
            return read_modelled<seg::SnappyModelled>(r);
        case RecordKind::Zstd:
            return read_recipe_plain<seg::Zstd>(r);
        case RecordKind::ZstdModelled:
            return read_modelled<seg::ZstdModelled>(r);
        case RecordKind::ZstdNested: {
            auto recipe = r.byte();
            // A frame's content is held to the plain text limit when opened,
            // and no frame within this level holds more than zstd can put in it.
            auto in = recipe ? r.inner(std::min(plain_text_limit(r.limit), frame_bound(r.limit))) : std::nullopt;
            if (!in) return std::nullopt;
            return seg::ZstdNested{*recipe, std::move(*in)};
        }
        case RecordKind::Planes: {
            auto w = r.byte();
            auto n = w ? r.varint() : std::nullopt;
            auto planes = n ? r.take_plain(*n) : std::nullopt;
            if (!planes) return std::nullopt;
            return seg::Planes{*w, *planes};
        }
        case RecordKind::PlanesAgainstBase: {
            auto w = r.byte();
            auto n = w ? r.varint() : std::nullopt;
            auto o = n ? r.varint() : std::nullopt;
            if (!o || *o > base.size() || *n > base.size() - *o) return std::nullopt;
            auto planes = r.take_plain(*n);
            if (!planes) return std::nullopt;
            return seg::PlanesAgainstBase{*w, base.subspan(static_cast<size_t>(*o), static_cast<size_t>(*n)), *planes};
        }
    }
    return std::nullopt;  // kind 20 or more
}

}  // namespace

uint64_t segments_to_reserve(uint64_t count, size_t record_bytes) {
    // A count is only a claim until its records are read; the bytes that
    // would hold them are not.
    return std::min({count, uint64_t{record_bytes / MIN_RECORD_BYTES}, MAX_RESERVED_SEGMENTS});
}

std::optional<std::vector<Seg>> segments_with(Reader view, View base) {
    std::vector<Seg> out;
    out.reserve(static_cast<size_t>(segments_to_reserve(view.count, view.records.size())));
    for (uint64_t i = 0; i < view.count; ++i) {
        auto s = read_record(view, base);
        if (!s) return std::nullopt;
        out.push_back(std::move(*s));
    }
    if (!view.consumed()) return std::nullopt;
    return out;
}

bool records_parse(Reader view, View base) {
    for (uint64_t i = 0; i < view.count; ++i)
        if (!read_record(view, base)) return false;
    return view.consumed();
}

std::optional<Seg> next_segment(Reader& view, View base) { return read_record(view, base); }

std::optional<std::vector<Seg>> segments_with(View records, View plain, View raw, uint64_t count, View base) {
    Reader r;
    r.records = records;
    r.plain = plain;
    r.raw = raw;
    r.count = count;
    return segments_with(r, base);
}

}  // namespace zarn::deflate
