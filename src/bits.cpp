/*
 * Splits coded sections into their sub-streams for the decoders, in the version 7, 8 and 9 table
 * layouts, and writes sections in the version 8 and 9 layouts. The splitters check each table
 * against the section and hand out Streams whose avail keeps PAD readable bytes past len, which
 * Stream's unchecked 8-byte loads rely on. On the write side a SectionWriter re-begins its one
 * Writer for each stream and records each length in end. Its finish either appends the padding
 * (version 8) or inserts the LEB128 table at the offset taken at construction (version 9).
 */
#include "bits.h"

#include "record/varint.h"

namespace zarn::bits {

namespace {

// Reads one 3-byte little-endian length of the version 8 table, 0 to 2^24 - 1.
uint32_t load_u24le(const uint8_t* p) { return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16); }

}  // namespace

std::optional<Streams> Stream::split(const uint8_t* section, size_t size) {
    // The table (21 bytes) and the trailing padding (8) must fit.
    if (size < 29) return std::nullopt;
    // Streams must end before the padding, yet each avail runs to the section's end, so avail -
    // len >= PAD for every stream.
    const size_t end = size - PAD;
    Streams out;
    size_t start = 21;
    for (size_t k = 0; k < STREAMS; ++k) {
        size_t len;
        if (k < STREAMS - 1) {
            len = load_u24le(section + 3 * k);
            // Comparing against end - start cannot overflow, and start stays at most end because
            // each accepted len fits.
            if (len > end - start) return std::nullopt;
        } else {
            // The last stream has no table entry and takes the rest: size 40 with seven zero
            // lengths gives it 40 - 8 - 21 = 11 bytes.
            len = end - start;
        }
        out[k] = Stream{section + start, size - start, len};
        start += len;
    }
    return out;
}

std::optional<Streams> Stream::split_compact(const uint8_t* section, size_t readable, size_t size,
                                             bool one_stream) {
    // A section always lies inside a payload that has PAD readable bytes
    // behind it, so fewer than PAD readable bytes cannot be a real section.
    if (readable < PAD || size > readable - PAD) return std::nullopt;
    Streams out;
    if (one_stream) {
        out[0] = Stream{section, readable, size};
        // The empty streams point at the section's end, which the check above leaves at least PAD
        // readable bytes.
        for (size_t k = 1; k < STREAMS; ++k) out[k] = Stream{section + size, readable - size, 0};
        return out;
    }
    // The lengths may be read from the padding: only their sum is held
    // against the section.
    uint64_t lens[STREAMS - 1];
    uint64_t sum = 0;
    size_t cur = 0;
    for (size_t k = 0; k < STREAMS - 1; ++k) {
        auto v = format::get_varint(section, readable, cur);
        if (!v) return std::nullopt;
        lens[k] = *v;
        sum += *v;
    }
    // cur is where the varints stopped, so the table plus the seven lengths must fit in size;
    // stream 7 gets the remainder.
    if (cur + sum > size) return std::nullopt;
    size_t start = cur;
    for (size_t k = 0; k < STREAMS; ++k) {
        size_t len = k < STREAMS - 1 ? static_cast<size_t>(lens[k]) : size - start;
        // Each stream's start must keep PAD readable bytes for the wide loads.
        if (readable - start < PAD) return std::nullopt;
        out[k] = Stream{section + start, readable - start, len};
        start += len;
    }
    return out;
}

Result<Streams> Stream::split_v7(const uint8_t* section, size_t size) {
    constexpr size_t table = 4 * STREAMS;
    if (size < table) return CodecError::corrupted(kV7TableTruncated);
    Streams out;
    size_t start = table;
    for (size_t k = 0; k < STREAMS; ++k) {
        size_t len = load_u32le(section + 4 * k);
        // A stored length includes the stream's own PAD bytes, so it must be at least PAD: a
        // stored 20 gives avail 20 and len 12.
        if (len < PAD || len > size - start) return CodecError::corrupted(kV7OutOfSection);
        out[k] = Stream{section + start, len, len - PAD};
        start += len;
    }
    if (start != size) return CodecError::corrupted(kV7TrailingBytes);
    return out;
}

size_t Writer::finish() {
    flush();
    // The flush stored the partial byte already, zero-filled above its bits.
    uint8_t* base = out_->data() + start_;
    // A pending partial byte (nacc_ from 1 to 7) counts as one more byte.
    size_t len = static_cast<size_t>(p_ - base) + (nacc_ ? 1 : 0);
    ZARN_ASSERT(p_ + 8 <= end_, "bit writer past its bound");
    // Drops the slack and the unused bound, so the next stream or table starts right after this
    // stream.
    out_->resize(start_ + len);
    acc_ = 0;
    nacc_ = 0;
    return len;
}

void write_streams_compact(Bytes& out, size_t section_start, std::span<const size_t> lens) {
    ZARN_ASSERT(lens.size() == 1 || lens.size() == STREAMS, "sub-stream count");
    ZARN_ASSERT(section_start <= out.size(), "sub-stream table outside the buffer");
    if (lens.size() == 1) return;
    Bytes table;
    for (size_t k = 0; k < STREAMS - 1; ++k) record::put_varint(table, lens[k]);
    // Inserting shifts the streams already written behind the table; stream 7's length is never
    // stored.
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(section_start), table.begin(), table.end());
}

SectionWriter::SectionWriter(Bytes& out, Layout layout) : out_(&out), layout_(layout), start_(out.size()) {
    // Version 8 reserves its 21-byte table up front; end fills it in.
    if (layout_ == LAYOUT_V8) out.resize(start_ + 3 * (STREAMS - 1), 0);
}

void SectionWriter::end() {
    size_t len = w_.finish();
    ZARN_ASSERT(count_ < (layout_ == LAYOUT_V9_SINGLE ? 1 : STREAMS), "too many sub-streams");
    lens_[count_] = len;
    // Stream 7 gets no entry: split gives it the rest of the section.
    if (layout_ == LAYOUT_V8 && count_ < STREAMS - 1) {
        ZARN_ASSERT(len < (size_t{1} << 24), kOver16MB);
        uint8_t* t = out_->data() + start_ + 3 * count_;
        t[0] = static_cast<uint8_t>(len);
        t[1] = static_cast<uint8_t>(len >> 8);
        t[2] = static_cast<uint8_t>(len >> 16);
    }
    ++count_;
}

void SectionWriter::finish() {
    switch (layout_) {
        case LAYOUT_V8:
            ZARN_ASSERT(count_ == STREAMS, "missing sub-streams");
            // split subtracts these PAD zero bytes before sizing the last stream.
            out_->resize(out_->size() + PAD, 0);
            break;
        case LAYOUT_V9:
            ZARN_ASSERT(count_ == STREAMS, "missing sub-streams");
            write_streams_compact(*out_, start_, std::span<const size_t>(lens_.data(), STREAMS));
            break;
        case LAYOUT_V9_SINGLE:
            ZARN_ASSERT(count_ == 1, "missing sub-streams");
            break;
    }
}

}  // namespace zarn::bits
