// The deflate stream decision: which engine re-creates a stream found in a
// container, and whether its inflated bytes are kept as they are, packed as
// a JPEG image or opened as a nested container.
#include <algorithm>

#include "../lib/pool.h"
#include "../reflate/mod.h"
#include "kovrin.h"
#include "packer.h"
#include "records.h"

namespace zarn::deflate {

namespace {

constexpr uint64_t MIN_PLAIN_LIMIT = uint64_t{256} << 20;
constexpr uint64_t MAX_PLAIN_LIMIT = uint64_t{8} << 30;
constexpr size_t REFLATE_CHUNK = size_t{1} << 20;
// Inflated bytes from which the kovrin engine works in chunks.
constexpr size_t CHUNKED_FROM = size_t{16} << 20;

// A recipe pays when the stream is at least four times its size.
bool pays(uint64_t consumed, size_t recipe) { return 4 * uint64_t{recipe} <= consumed; }

}  // namespace

void Builder::take_plain(Bytes& bytes) {
    // The first stream's inflated bytes become the plain stream as they are:
    // a single large stream is not held twice.
    if (plain.empty()) {
        plain = std::move(bytes);
    } else {
        append(plain, bytes.data(), bytes.size());
    }
}

uint64_t plain_text_limit(uint64_t range) {
    if (range > MAX_PLAIN_LIMIT / 200) return MAX_PLAIN_LIMIT;
    return std::clamp(200 * range, MIN_PLAIN_LIMIT, MAX_PLAIN_LIMIT);
}

std::pair<bool, uint64_t> Builder::deflate(View data, uint64_t start, uint64_t end, uint8_t window_bits) {
    if (start > end || end > data.size()) return {false, 0};
    const View input = data.subspan(static_cast<size_t>(start), static_cast<size_t>(end - start));
    const uint64_t limit = plain_text_limit(end - start);

    if (!kovrin_only) {
        // Inflating stops at the limit, so a small bomb costs little.
        auto o = reflate::open_in(input.data(), input.size(), REFLATE_CHUNK, threads(), limit, window_bits);
        if (o && pays(o->consumed, o->side.size()) && o->plain.size() <= limit) {
            if (!jpeg_signed(o->plain)) {
                auto sub = nested(depth, kovrin_only, o->plain);
                segment(data, sub ? RecordKind::ReflateNested : RecordKind::Reflate, start);
                put(o->side.size());
                append(raw, o->side.data(), o->side.size());
                if (sub) {
                    nest(*sub);
                } else {
                    put(o->plain.size());
                    take_plain(o->plain);
                }
                end_piece(start + o->consumed);
                return {true, o->consumed};
            }
            auto packed = packer::transcode(o->plain);
            if (packed && packed->size() + 16 < o->plain.size()) {
                segment(data, RecordKind::ReflateJpeg, start);
                put(o->side.size());
                put(packed->size());
                append(raw, o->side.data(), o->side.size());
                append(raw, packed->data(), packed->size());
                end_piece(start + o->consumed);
                return {true, o->consumed};
            }
            // A JPEG that does not pack well goes to the kovrin engine.
        }
    }

    const kovrin::Config config{limit, 4096, true};
    auto parsed = kovrin::parse(input, config);
    if (!parsed) return {false, 0};
    // Streams of 16 MiB and more are meant for the chunked path, which is
    // not built yet; the whole-stream analysis takes them meanwhile.
    (void)CHUNKED_FROM;
    parsed.reset();

    auto whole = kovrin::analyse_whole(input, config);
    if (!whole || !pays(whole->consumed, whole->corrections.size())) return {false, 0};
    const Bytes& c = whole->corrections;
    if (jpeg_signed(whole->plain)) {
        auto packed = packer::transcode(whole->plain);
        if (packed && packed->size() + 16 < whole->plain.size()) {
            segment(data, RecordKind::KovrinJpeg, start);
            put(c.size());
            put(packed->size());
            append(raw, c.data(), c.size());
            append(raw, packed->data(), packed->size());
            end_piece(start + whole->consumed);
            return {true, whole->consumed};
        }
    }
    auto sub = nested(depth, kovrin_only, whole->plain);
    segment(data, sub ? RecordKind::KovrinNested : RecordKind::Kovrin, start);
    put(c.size());
    append(raw, c.data(), c.size());
    if (sub) {
        nest(*sub);
    } else {
        put(whole->plain.size());
        take_plain(whole->plain);
    }
    end_piece(start + whole->consumed);
    return {true, whole->consumed};
}

}  // namespace zarn::deflate
