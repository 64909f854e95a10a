// The deflate stream decision: which engine re-creates a stream found in a
// container, and whether its inflated bytes are kept as they are, packed as
// a JPEG image or opened as a nested container.
#include <algorithm>

#include "../lib/pool.h"
#include "../reflate/mod.h"
#include "budget.h"
#include "maps.h"
#include "payoff.h"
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
bool pays(uint64_t consumed, uint64_t recipe) { return recipe <= consumed / 4; }

// A re-created chunk as checked against the input: its interior bytes
// compared where the chunk begins, its two edge bytes kept for the seams,
// which the neighbouring chunks may share.
struct Checked {
    uint64_t at = 0;  // the input byte its first byte lands on
    size_t size = 0;
    uint32_t bits = 0;
    uint8_t first = 0;
    uint8_t last = 0;
};

std::optional<Checked> check_piece(const kovrin::Piece& piece, View stream, uint64_t start_bit) {
    Checked c{start_bit / 8, piece.bytes.size(), piece.bits, 0, 0};
    if (c.size == 0) return c;
    if (c.at > stream.size() || c.size > stream.size() - c.at) return std::nullopt;
    c.first = piece.bytes.front();
    c.last = piece.bytes.back();
    if (c.size > 2 && !std::equal(piece.bytes.begin() + 1, piece.bytes.end() - 1, stream.begin() + c.at + 1))
        return std::nullopt;
    return c;
}

// Whether the checked pieces, joined as kovrin::join joins them (a piece
// after one that ended inside a byte has its first byte ORed into that
// byte), make exactly `stream`: each piece must land where it was checked,
// and every edge byte must equal the input's.
bool joins_to(const std::vector<Checked>& pieces, View stream) {
    uint64_t length = 0;     // bytes joined so far
    std::optional<uint8_t> tail;  // the last of them, still open to an OR
    uint32_t previous_bits = 0;
    auto settle = [&] { return !tail || *tail == stream[length - 1]; };
    for (const Checked& p : pieces) {
        if (p.size == 0) {
            previous_bits = p.bits;
            continue;
        }
        const bool seam = previous_bits != 0 && length != 0;
        const uint64_t at = seam ? length - 1 : length;
        if (at != p.at) return false;
        if (seam) {
            *tail |= p.first;
        } else {
            if (!settle()) return false;
            tail = p.first;
            ++length;
        }
        if (p.size > 1) {
            if (!settle()) return false;
            length = p.at + p.size;
            tail = p.last;
        }
        previous_bits = p.bits;
    }
    return length == stream.size() && settle();
}

// The whole stream's corrections from its parse: the one chunk that holds
// every block, predicted from block 0 without dictionary, is the engine's
// whole-stream record, proven here as the engine proves it, by re-creating
// the stream.
std::optional<Bytes> whole_corrections(const kovrin::Parsed& parsed, View input) {
    const auto all = kovrin::plan(parsed, UINT64_MAX);
    if (all.size() != 1 || all[0].first_block != 0) return std::nullopt;
    auto blob = kovrin::predict(parsed, all[0]);
    if (!blob || !pays(parsed.consumed, blob->size())) return std::nullopt;
    auto back = kovrin::recreate_whole(parsed.plain, *blob);
    if (!back || parsed.consumed > input.size() || back->size() != parsed.consumed ||
        !std::equal(back->begin(), back->end(), input.begin()))
        return std::nullopt;
    return blob;
}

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
    std::optional<Payoff> payoff;
    if (const Budget* opening = Budget::current(); opening && opening->weighed()) payoff.emplace(input, depth, false);

    if (!kovrin_only) {
        // Inflating stops at the limit, so a small bomb costs little.
        auto o = reflate::open_in(input.data(), input.size(), REFLATE_CHUNK, threads(), limit, window_bits,
                                  payoff ? &payoff->reflate() : nullptr);
        if (o && pays(o->consumed, o->side.size()) && o->plain.size() <= limit) {
            if (!jpeg_signed(o->plain)) {
                auto sub = nested(depth, kovrin_only, o->plain);
                segment(data, sub ? RecordKind::ReflateNested : RecordKind::Reflate, start);
                put(o->side.size());
                append(raw, o->side.data(), o->side.size());
                if (sub) {
                    // The nest block describes the text: it is not kept too.
                    o->plain = Bytes();
                    nest(std::move(*sub));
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

    // The kovrin engine would keep the same plain bytes, which cannot pay.
    if (payoff && payoff->cannot_pay()) return {false, 0};
    const kovrin::Config config{limit, 4096, true};
    auto parsed = kovrin::parse(input, config);
    if (!parsed) return {false, 0};
    // Its analysis costs more than the measure: a record that cannot pay is
    // not analysed.
    if (payoff) {
        const std::optional<int64_t> saving = payoff->saving(parsed->plain, parsed->consumed);
        if (saving && *saving <= 0) return {false, 0};
    }
    if (parsed->plain.size() >= CHUNKED_FROM && deflate_chunked(data, start, *parsed))
        return {true, parsed->consumed};

    // The whole-stream analysis works from the same parse: parsing a large
    // stream again would hold it twice.
    auto corrections = whole_corrections(*parsed, input);
    if (!corrections) return {false, 0};
    const Bytes& c = *corrections;
    const View text = parsed->plain;
    const uint64_t consumed = parsed->consumed;
    if (jpeg_signed(text)) {
        auto packed = packer::transcode(text);
        if (packed && packed->size() + 16 < text.size()) {
            segment(data, RecordKind::KovrinJpeg, start);
            put(c.size());
            put(packed->size());
            append(raw, c.data(), c.size());
            append(raw, packed->data(), packed->size());
            end_piece(start + consumed);
            return {true, consumed};
        }
    }
    auto sub = nested(depth, kovrin_only, text);
    segment(data, sub ? RecordKind::KovrinNested : RecordKind::Kovrin, start);
    put(c.size());
    append(raw, c.data(), c.size());
    nest_or_keep(sub, *parsed);
    end_piece(start + consumed);
    return {true, consumed};
}

// The end of a kovrin record: the nested container's description, or the
// plain length and the inflated bytes themselves, moved from the parse when
// they are the first (a large stream is not copied).
void Builder::nest_or_keep(const std::optional<Parts>& sub, kovrin::Parsed& parsed) {
    if (sub) {
        nest(*sub);
    } else {
        put(parsed.plain.size());
        Bytes text = kovrin::take_plain(parsed);
        take_plain(text);
    }
}

bool Builder::deflate_chunked(View data, uint64_t start, kovrin::Parsed& parsed) {
    const View text = parsed.plain;
    // The whole-stream analysis packs a JPEG image; chunks never do.
    if (jpeg_signed(text)) return false;
    const uint64_t consumed = parsed.consumed;
    if (start > data.size() || consumed > data.size() - start) return false;
    const View stream = data.subspan(static_cast<size_t>(start), static_cast<size_t>(consumed));

    const std::vector<kovrin::Chunk> chunks = kovrin::plan(parsed, kovrin::CHUNK_MIN);
    if (chunks.empty()) return false;
    std::vector<std::optional<Bytes>> blobs = each(chunks.size(), [&](size_t i) { return kovrin::predict(parsed, chunks[i]); });
    uint64_t total = 0;
    for (const auto& b : blobs) {
        if (!b) return false;
        total += b->size();
    }
    if (!pays(consumed, total)) return false;
    auto params = kovrin::chunk_parameters(*blobs[0]);
    if (!params) return false;

    // Each chunk is re-created as closing will re-create it and checked
    // against its slice of the input at once, so no second copy of the
    // stream is ever joined.
    auto checked = each(chunks.size(), [&](size_t i) -> std::optional<Checked> {
        const kovrin::Chunk& c = chunks[i];
        auto piece = kovrin::recreate_chunk(*params, text, c.plain_start, c.plain_end, *blobs[i], i == 0,
                                            static_cast<uint8_t>(c.start_bit & 7));
        if (!piece) return std::nullopt;
        return check_piece(*piece, stream, c.start_bit);
    });
    std::vector<Checked> pieces;
    pieces.reserve(checked.size());
    for (auto& c : checked) {
        if (!c) return false;
        pieces.push_back(*c);
    }
    if (!joins_to(pieces, stream)) return false;

    auto sub = nested(depth, kovrin_only, text);
    segment(data, sub ? RecordKind::KovrinChunkedNested : RecordKind::KovrinChunked, start);
    put(chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
        put(chunks[i].plain_end - chunks[i].plain_start);
        put(blobs[i]->size());
        records.push_back(static_cast<uint8_t>(chunks[i].start_bit & 7));
        append(raw, blobs[i]->data(), blobs[i]->size());
        blobs[i].reset();
    }
    nest_or_keep(sub, parsed);
    end_piece(start + consumed);
    return true;
}

}  // namespace zarn::deflate
