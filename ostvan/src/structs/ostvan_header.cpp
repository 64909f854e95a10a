// Reads the compressed header: inflates it through zlib under the size limit,
// reads its sections as their bytes arrive and derives the partitions' bounds.
#include "structs/ostvan_header.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace ostvan {

namespace {

// The inflated bytes of one zlib stream, read on demand. Refuses to produce
// more than `limit` bytes, so that a small section cannot expand without
// bound; bytes of the section behind the end of the stream are never read.
class Inflater {
public:
    // Only stores the input and limit; zlib is not touched until start() succeeds, and read() must
    // not be called before that.
    Inflater(const uint8_t* in, size_t size, uint64_t limit) : in_(in), in_left_(size), limit_(limit) {}
    // started_ is set only after inflateInit returned Z_OK, so a failed or missing start() never
    // reaches inflateEnd.
    ~Inflater() {
        if (started_) inflateEnd(&zs_);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    Status start() {
        // Zeroing leaves zalloc, zfree and opaque null, so zlib uses its default allocator, and
        // leaves avail_in at 0 as inflateInit expects.
        std::memset(&zs_, 0, sizeof zs_);
        if (int rc = inflateInit(&zs_); rc != Z_OK) return failure(rc);
        started_ = true;
        buf_.resize(kBuffer);
        return {};
    }

    // Up to n bytes; fewer only where the inflated data ends.
    Result<size_t> read(uint8_t* dst, size_t n) {
        size_t done = 0;
        // When the buffer is drained it is refilled; a refill that still leaves head_ == tail_
        // means the stream has ended, so the loop returns a short count instead of blocking.
        while (done < n) {
            if (head_ == tail_) {
                OSTVAN_TRY(fill());
                if (head_ == tail_) break;
            }
            const size_t k = std::min(n - done, tail_ - head_);
            std::memcpy(dst + done, buf_.data() + head_, k);
            head_ += k;
            done += k;
        }
        return done;
    }

    // Exactly n bytes, or code 3 for data that ends inside the field.
    Status read_exact(uint8_t* dst, size_t n, Location where = Location::here()) {
        OSTVAN_ASSIGN(const size_t got, read(dst, n));
        // For example, asking for 4 bytes when only 2 inflate gives got = 2 and a short-read error
        // located at the caller's site.
        if (got < n) return from_io(short_read(), where);
        return {};
    }

    Result<uint32_t> read_u32(Location where = Location::here()) {
        uint8_t b[4];
        OSTVAN_TRY(read_exact(b, 4, where));
        // Little-endian: the bytes 01 02 03 04 give 0x04030201.
        return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    }

    // Appends n bytes as they arrive: nothing is reserved for a stated length.
    Status append(std::vector<uint8_t>& out, uint64_t n, Location where = Location::here()) {
        // The output grows by at most 64 KiB per round, so a stated length of 0xFFFFFFFF allocates
        // only as much as really inflates before the short read or the size limit stops it.
        while (n > 0) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(n, kBuffer));
            const size_t old = out.size();
            out.resize(old + want);
            OSTVAN_ASSIGN(const size_t got, read(out.data() + old, want));
            // Shrinks back to the bytes actually produced, so on a short read `out` holds no zero
            // padding.
            out.resize(old + got);
            if (got < want) return from_io(short_read(), where);
            n -= got;
        }
        return {};
    }

private:
    static constexpr size_t kBuffer = 64 * 1024;

    OstvanError failure(int rc) {
        // zlib's own message is preferred; zError gives the generic text for the return code.
        const char* text = zs_.msg ? zs_.msg : zError(rc);
        return from_io(IoError{IoKind::Other, text, {}});
    }

    Status fill() {
        // Every call refills from the start of the buffer and loops until it holds at least one
        // byte or the stream has ended.
        head_ = tail_ = 0;
        while (!ended_ && tail_ == 0) {
            if (zs_.avail_in == 0 && in_left_ > 0) {
                // avail_in is a uInt, so the input is fed in chunks of at most 2^30 bytes, the
                // next only after zlib has consumed the previous one.
                const size_t k = std::min<size_t>(in_left_, 1u << 30);
                zs_.next_in = const_cast<Bytef*>(in_);
                zs_.avail_in = static_cast<uInt>(k);
                in_ += k;
                in_left_ -= k;
            }
            // One byte past the limit is enough to know it is exceeded.
            const uint64_t room = limit_ - produced_ + 1;
            zs_.next_out = buf_.data();
            // Example: limit 100 with 98 produced gives room 3, so at most 3 bytes come out; 101
            // in total trips the check below.
            zs_.avail_out = static_cast<uInt>(std::min<uint64_t>(kBuffer, room));
            const int rc = inflate(&zs_, Z_NO_FLUSH);
            // tail_ becomes the number of bytes this inflate call produced.
            tail_ = static_cast<size_t>(zs_.next_out - buf_.data());
            produced_ += tail_;
            if (produced_ > limit_) return err_exit_code(102, "Too big compressed header");
            if (rc == Z_STREAM_END) {
                ended_ = true;
            } else if (rc == Z_OK || rc == Z_BUF_ERROR) {
                // A section that ends inside the stream ends its data there.
                if (tail_ == 0 && (rc == Z_BUF_ERROR || (zs_.avail_in == 0 && in_left_ == 0))) ended_ = true;
            } else {
                // Any other zlib result, such as corrupt data, ends reading with zlib's message.
                return failure(rc);
            }
        }
        return {};
    }

    z_stream zs_{};
    const uint8_t* in_;
    size_t in_left_;
    uint64_t limit_;
    uint64_t produced_ = 0;
    bool started_ = false;
    bool ended_ = false;
    std::vector<uint8_t> buf_;
    size_t head_ = 0;
    size_t tail_ = 0;
};

}  // namespace

std::unique_ptr<OstvanHeader> OstvanHeader::create() { return std::unique_ptr<OstvanHeader>(new OstvanHeader()); }

Status OstvanHeader::read_compressed_ostvan_header(const uint8_t* section, size_t size,
                                                   const DecoderFeatures& features) {
    // Both the section and the size the JPEG file claims are checked before any inflating starts.
    if (size > features.max_jpeg_size) return err_exit_code(102, "Too big compressed header");
    if (declared_jpeg_size > features.max_jpeg_size)
        return err_exit_code(102, "Only support images < " + std::to_string(features.max_jpeg_size / 1048576) +
                                      " megs");

    // The inflated total is held to the same limit as the JPEG file itself.
    Inflater in(section, size, features.max_jpeg_size);
    OSTVAN_TRY_CTX(in.start());

    uint8_t tag[3];
    // The section must begin with "HDR", a 4-byte length and that many bytes of the file's own
    // header.
    OSTVAN_TRY_CTX(in.read_exact(tag, 3));
    if (std::memcmp(tag, "HDR", 3) != 0) return err_exit_code(102, "HDR marker not found");
    std::vector<uint8_t> raw;
    OSTVAN_ASSIGN_CTX(const uint32_t hdr_len, in.read_u32());
    OSTVAN_TRY_CTX(in.append(raw, hdr_len));
    // The JPEG end-of-image marker is the default for the trailing bytes; a later "GRB" section
    // replaces it.
    if (rinfo.garbage_data.empty()) rinfo.garbage_data = {0xFF, 0xD9};

    for (;;) {
        OSTVAN_ASSIGN_CTX(const size_t got, in.read(tag, 3));
        // Fewer than three bytes left, including one or two stray bytes, ends the list of
        // sections.
        if (got < 3) break;
        if (tag[0] == 'C' && tag[1] == 'R' && tag[2] == 'S') {
            OSTVAN_ASSIGN_CTX(uint32_t n, in.read_u32());
            // Values are pushed one at a time, so a large count allocates only what really
            // inflates.
            for (; n > 0; --n) {
                OSTVAN_ASSIGN_CTX(const uint32_t v, in.read_u32());
                rinfo.restart_counts.push_back(v);
            }
            rinfo.restart_counts_present = true;
        } else if (tag[0] == 'P' && tag[1] == '0' && tag[2] == 'D') {
            uint8_t pad;
            OSTVAN_TRY_CTX(in.read_exact(&pad, 1));
            // "P0D" is a single byte.
            rinfo.pad_bit = pad;
        } else if (tag[0] == 'H' && tag[1] == 'H') {
            // The third tag byte is the record count (0 to 255); `first` is where this section's
            // records begin, so ends are linked only within the section.
            const size_t first = thread_handoffs.size();
            for (unsigned i = 0; i < tag[2]; ++i) {
                // Each partition gets its channels and its job: refused
                // before one is recorded that no packet can reach.
                if (thread_handoffs.size() == kMaxPartitions)
                    return err_exit_code(102, "more than " + std::to_string(kMaxPartitions) + " partitions");
                // Each record has 14 bytes, all little-endian: 2-byte start row, 4-byte segment
                // size, overhang byte, overhang bit count, then three signed 16-bit DC values.
                uint8_t r[14];
                OSTVAN_TRY_CTX(in.read_exact(r, sizeof r));
                ThreadHandoff h;
                h.luma_y_start = uint32_t{r[0]} | uint32_t{r[1]} << 8;
                h.segment_size = uint32_t{r[2]} | uint32_t{r[3]} << 8 | uint32_t{r[4]} << 16 | uint32_t{r[5]} << 24;
                h.overhang_byte = r[6];
                h.num_overhang_bits = r[7];
                for (int k = 0; k < 3; ++k)
                    h.last_dc[k] = static_cast<int16_t>(static_cast<uint16_t>(r[8 + 2 * k] | r[9 + 2 * k] << 8));
                thread_handoffs.push_back(h);
            }
            // Each record ends where the next of the same section starts.
            for (size_t i = first; i + 1 < thread_handoffs.size(); ++i)
                thread_handoffs[i].luma_y_end = thread_handoffs[i + 1].luma_y_start;
        } else if (tag[0] == 'F' && tag[1] == 'R' && tag[2] == 'S') {
            OSTVAN_ASSIGN_CTX(const uint32_t n, in.read_u32());
            // "FRS" is a 4-byte length followed by that many bytes.
            OSTVAN_TRY_CTX(in.append(rinfo.restart_errors, n));
        } else if (tag[0] == 'G' && tag[1] == 'R' && tag[2] == 'B') {
            OSTVAN_ASSIGN_CTX(const uint32_t n, in.read_u32());
            // "GRB" discards the default or an earlier "GRB" before its bytes are appended.
            rinfo.garbage_data.clear();
            OSTVAN_TRY_CTX(in.append(rinfo.garbage_data, n));
        } else if (tag[0] == 'E' && tag[1] == 'E' && tag[2] == 'E') {
            OSTVAN_ASSIGN_CTX(rinfo.eee_first, in.read_u32());
            OSTVAN_ASSIGN_CTX(rinfo.eee_second, in.read_u32());
            OSTVAN_ASSIGN_CTX(const uint32_t third, in.read_u32());
            // The third field must fit a byte, going through convert_int.
            OSTVAN_ASSIGN_CTX(rinfo.eee_third, convert_int<uint8_t>(third));
            for (auto& d : rinfo.max_dpos) {
                OSTVAN_ASSIGN_CTX(d, in.read_u32());
            }
            // The "EEE" section marks a file that ended early; it enables the truncation bounds
            // and the segment budget below.
            rinfo.early_eof = true;
        } else {
            return err_exit_code(102, "unknown data found");
        }
    }

    // The raw header is moved into place only after every section has been read.
    rinfo.raw_jpeg_header = std::move(raw);
    raw_jpeg_header_read_index = 0;
    SliceReader reader(rinfo.raw_jpeg_header.data(), rinfo.raw_jpeg_header.size());
    // parse reports whether a scan follows; the reader's position is where header parsing stopped.
    OSTVAN_ASSIGN_CTX(const bool scan, jpeg_header.parse(reader, features));
    raw_jpeg_header_read_index = reader.position();
    // Every later step needs the geometry of a scan.
    if (!scan) return err_exit_code(42, "header contains incomplete information");

    rinfo.truncate_components.init(jpeg_header);
    if (rinfo.early_eof)
        OSTVAN_TRY_CTX(rinfo.truncate_components.set_truncation_bounds(jpeg_header, rinfo.max_dpos));

    if (rinfo.truncate_components.info.empty()) return err_exit_code(42, "header contains incomplete information");
    if (thread_handoffs.empty()) return err_exit_code(102, "no partitions in the compressed header");

    // Rows of the first component bound every partition: with 50 rows, a start of 60 becomes 50.
    const uint32_t rows = rinfo.truncate_components.info[0].rows;
    for (auto& h : thread_handoffs) {
        h.luma_y_start = std::min(h.luma_y_start, rows);
        h.luma_y_end = std::min(h.luma_y_end, rows);
    }
    // The last partition always runs to the bottom of the image.
    thread_handoffs.back().luma_y_end = rows;
    // The encoder cut the image into consecutive bands; a band that starts
    // above its predecessor would make partitions decode rows again.
    for (size_t i = 1; i < thread_handoffs.size(); ++i)
        if (thread_handoffs[i].luma_y_start < thread_handoffs[i - 1].luma_y_start)
            return err_exit_code(102, "partitions out of order");

    if (rinfo.early_eof) {
        OSTVAN_ASSIGN_CTX(const uint32_t garbage, convert_int<uint32_t>(rinfo.garbage_data.size()));
        OSTVAN_ASSIGN_CTX(const uint32_t index, convert_int<uint32_t>(raw_jpeg_header_read_index));
        // Example: declared size 10000, garbage 2 and header index 600 give 9396; earlier segments
        // of 4000 and 3000 leave 2396, so a last segment of 3000 is cut to 2396.
        uint32_t budget = declared_jpeg_size - (garbage + index) - 2;
        for (size_t i = 0; i + 1 < thread_handoffs.size(); ++i) budget -= thread_handoffs[i].segment_size;
        if (budget < thread_handoffs.back().segment_size) thread_handoffs.back().segment_size = budget;
    }
    return {};
}

Result<uint32_t> OstvanHeader::read_ostvan_fixed_header(const uint8_t* b, DecoderFeatures& features) {
    // Little-endian 32-bit read at byte offset `at`; the caller must supply all 28 bytes.
    const auto le32 = [&](size_t at) {
        return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
    };
    if (b[0] != 0xCF || b[1] != 0x84) return err_exit_code(102, "header doesn't match");
    if (b[2] != 1) return err_exit_code(13, "incompatible file with version " + std::to_string(b[2]));
    // Accepts exactly the two type bytes that differ from 'Z' at most in bit 1.
    if ((b[3] | 2) != 'Z') return err_exit_code(102, "Unknown filetype in header " + std::to_string(b[3]));
    // "KQ" at bytes 8 and 9 selects the extended layout: extension value at 10, flag byte at 14,
    // encoder version at 15 and revision at 16; otherwise the revision sits at 8.
    if (b[8] == 'K' && b[9] == 'Q') {
        extension_value = le32(10);
        // The switches are set only when bit 7 of the flag byte is set; otherwise `features` keeps
        // its values.
        if (b[14] & 0x80) {
            features.dc_wrap16_second = (b[14] & 1) != 0;
            features.dc_wrap16_first = (b[14] & 2) != 0;
        }
        encoder_version = b[15];
        revision = le32(16);
    } else {
        extension_value.reset();
        encoder_version = 0;
        revision = le32(8);
    }
    // The declared JPEG size is at byte 20; the compressed header's size, at 24, is returned.
    declared_jpeg_size = le32(20);
    return le32(24);
}

Result<bool> OstvanHeader::advance_next_header_segment(const DecoderFeatures& features) {
    const auto& raw = rinfo.raw_jpeg_header;
    // The index is clamped, so an index past the end parses an empty slice.
    const size_t from = std::min(raw_jpeg_header_read_index, raw.size());
    SliceReader reader(raw.data() + from, raw.size() - from);
    OSTVAN_ASSIGN_CTX(const bool scan, jpeg_header.parse(reader, features));
    // The reader's position is relative to the slice, so it is added to the slice's start.
    raw_jpeg_header_read_index = from + reader.position();
    return scan;
}

}  // namespace ostvan
