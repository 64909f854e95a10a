// Chunk encoder and decoder of the weights envelope.
#include "chunk.h"

#include <algorithm>
#include <cstring>

#include "../format/checksum.h"
#include "../record/varint.h"

namespace zarn::weights {

namespace {

// These messages are the details of the CorruptedBitstream errors that decode_stream and
// decode_chunk return, one per check that fails.
constexpr const char* kTruncatedChunk = "weights: truncated chunk";
constexpr const char* kTruncatedStream = "weights: truncated stream";
constexpr const char* kStreamLength = "weights: stream length";
constexpr const char* kNoTables = "weights: tables";
constexpr const char* kRegionParams = "weights: region parameters";
constexpr const char* kChunkLength = "weights: chunk length";

// Slack behind every arena buffer, staggered so that no two buffers of a
// chunk share an alignment pattern.
constexpr uint64_t kSlack = 96;
constexpr uint64_t kStagger = 64;

// Decodes one rANS stream under the context model its layout entry names.
Result<void> decode_stream(const RegionHdr& hdr, size_t j, const rans::DecTables& t, const uint8_t* body,
                           size_t blen, size_t n, uint8_t* const* bufs, uint8_t* unit_ctx, uint64_t units) {
    // The stream's layout entry selects the context model, and each case hands the same body,
    // length, count and tables to rans::decode with a different context object.
    const kinds::CtxKind& c = hdr.streams[j].ctx;
    uint8_t* dst = bufs[j];
    switch (c.code) {
        case kinds::CtxCode::No:
            return rans::decode(body, blen, n, t, rans::NoCtx{}, dst);
        case kinds::CtxCode::Other:
            // The contexts are the bytes of stream c.source, read from that stream's arena buffer
            // as decode_chunk's loop has already filled it.
            return rans::decode(body, blen, n, t, kinds::OtherCtx{bufs[c.source]}, dst);
        case kinds::CtxCode::Aux: {
            // A missing class table for the region's parameters means the header cannot be
            // decoded, so it is reported as corrupted parameters rather than a missing table.
            const auto table = kinds::scale_classes(hdr.spec.params);
            if (!table) return CodecError::corrupted(kRegionParams);
            const uint8_t* s0 = bufs[0];
            const uint8_t* s1 = bufs[1];
            // Each unit's class is looked up by the byte pair of streams 0 and 1, for example s0 =
            // 2 and s1 = 5 read entry 256 * 2 + 5 = 517.
            for (uint64_t i = 0; i < units; ++i) unit_ctx[i] = (*table)[256 * size_t{s0[i]} + s1[i]];
            return rans::decode(body, blen, n, t, kinds::AuxCtx{unit_ctx, c.shift}, dst);
        }
        case kinds::CtxCode::Bf16:
            if (c.buckets) {
                // Bucket contexts are derived from stream 0 around c.center; without buckets every
                // unit gets context 0, so unit_ctx never holds leftovers of an earlier chunk.
                kinds::bf16_buckets(bufs[0], units, c.center, unit_ctx);
            } else {
                std::memset(unit_ctx, 0, units);
            }
            return rans::decode(body, blen, n, t, kinds::Bf16Ctx{unit_ctx, static_cast<uint8_t>(c.prev ? 0x7E : 0)},
                                dst);
        case kinds::CtxCode::Q8:
            return rans::decode(body, blen, n, t, kinds::Q8Ctx{}, dst);
        case kinds::CtxCode::Nibble:
            // The period is widened to 64 bits before subtracting one.
            return rans::decode(body, blen, n, t, kinds::NibbleCtx{uint64_t{c.period} - 1}, dst);
        case kinds::CtxCode::Extreme:
            return rans::decode(body, blen, n, t, kinds::ExtremeCtx{uint64_t{c.period} - 1, c.low, c.high}, dst);
    }
    // A code value that matches none of the cases leaves the switch and ends here.
    return CodecError::corrupted(kNoTables);
}

}  // namespace

// The chunk is split into one stream per plan entry, the class bytes are derived once when any
// stream uses the Aux context, and each stream is then written as its length and body under its
// mode before the CRC.
void encode_chunk(const Plan& plan, const uint8_t* chunk, size_t len, std::vector<Bytes>& scratch, Bytes& out) {
    const size_t s = plan.modes.size();
    ZARN_ASSERT(s == plan.streams.size(), "weights: plan with one mode per stream");
    scratch.resize(s);
    kinds::split(plan.spec, chunk, len, scratch);
    Bytes classes;
    // The class bytes come from streams 0 and 1, the same pair the decoder reads to build its
    // per-unit contexts.
    const bool aux = std::any_of(plan.streams.begin(), plan.streams.end(),
                                 [](const kinds::StreamSpec& st) { return st.ctx.code == kinds::CtxCode::Aux; });
    if (aux) {
        ZARN_ASSERT(plan.classes && s >= 2, "weights: class bytes without a class table");
        classes = kinds::aux(*plan.classes, scratch[0], scratch[1]);
    }
    Bytes body;
    for (size_t i = 0; i < s; ++i) {
        const Mode& m = plan.modes[i];
        const Bytes& x = scratch[i];
        switch (m.tag) {
            case Mode::Const:
                // A constant stream stores length 0 and no body; the decoder refills it from the
                // mode's symbol and rejects any other length.
                record::put_varint(out, 0);
                break;
            case Mode::Plain:
            case Mode::Bits:
                // Plain and Bits streams store their bytes as they are, and the decoder requires
                // the length to equal the layout's stream size.
                record::put_varint(out, x.size());
                out.insert(out.end(), x.begin(), x.end());
                break;
            case Mode::Rans: {
                // One body buffer is reused for every rANS stream, so it is cleared to make each
                // length count only that stream's bytes.
                body.clear();
                const auto ctx = kinds::contexts(plan.streams, i, scratch, classes);
                ZARN_ASSERT(!ctx || ctx->size() == x.size(), "weights: one context per symbol");
                rans::encode(x.data(), x.size(), ctx ? ctx->data() : nullptr, m.tables, body);
                record::put_varint(out, body.size());
                out.insert(out.end(), body.begin(), body.end());
                break;
            }
        }
    }
    uint8_t crc[4];
    // The CRC covers the raw chunk rather than the coded bytes, so the decoder checks the rebuilt
    // output.
    store_u32le(crc, format::crc32c(chunk, len));
    out.insert(out.end(), crc, crc + 4);
}

Result<void> decode_chunk(const RegionHdr& hdr, const std::vector<std::optional<rans::DecTables>>& tables,
                          const uint8_t* chunk, size_t len, uint64_t units, uint8_t* out, Bytes& arena) {
    // A chunk shorter than its 4-byte CRC is truncated; `end` marks where the stream data stops
    // and the CRC begins.
    if (len < 4) return CodecError::corrupted(kTruncatedChunk);
    const size_t end = len - 4;
    const size_t n = hdr.streams.size();
    ZARN_ASSERT(hdr.modes.size() == n && tables.size() == n, "weights: region header with one mode per stream");

    std::vector<uint64_t> sizes(n), offsets(n);
    uint64_t total = 0;
    for (size_t j = 0; j < n; ++j) {
        sizes[j] = kinds::stream_size(hdr.streams[j], units);
        offsets[j] = total;
        // Each buffer is followed by 96 bytes of slack plus 64 more per index; for example, sizes
        // 100 and 200 place buffer 1 at 196 and give a total of 100+96 + 200+96+64 = 556.
        total += sizes[j] + kSlack + kStagger * j;
    }
    // The unit contexts follow the last buffer with their own slack, and the arena only grows, so
    // the largest chunk so far fixes its size.
    const uint64_t need = total + units + kStagger * n + kSlack;
    if (arena.size() < need) arena.resize(need);
    std::vector<uint8_t*> bufs(n);
    // The pointers are taken only after the resize, which may move the arena.
    for (size_t j = 0; j < n; ++j) bufs[j] = arena.data() + offsets[j];
    uint8_t* unit_ctx = arena.data() + total;

    size_t p = 0;
    for (size_t j = 0; j < n; ++j) {
        auto b = record::get_varint(chunk, len, p);
        if (!b) return b.error();
        const uint64_t blen = *b;
        // Checking p > end first keeps end - p from wrapping when the varint ran into the CRC
        // bytes.
        if (p > end || blen > end - p) return CodecError::corrupted(kTruncatedStream);
        const uint8_t* body = chunk + p;
        // The cursor moves past the body before the mode is handled, so the next varint starts
        // right after it.
        p += blen;
        const Mode& m = hdr.modes[j];
        switch (m.tag) {
            case Mode::Const:
                if (blen != 0) return CodecError::corrupted(kStreamLength);
                std::memset(bufs[j], m.symbol, sizes[j]);
                break;
            case Mode::Plain:
            case Mode::Bits:
                if (blen != sizes[j]) return CodecError::corrupted(kStreamLength);
                std::memcpy(bufs[j], body, blen);
                break;
            case Mode::Rans: {
                if (!tables[j]) return CodecError::corrupted(kNoTables);
                auto r = decode_stream(hdr, j, *tables[j], body, blen, sizes[j], bufs.data(), unit_ctx, units);
                if (!r) return r.error();
                break;
            }
        }
    }
    // Bytes left between the last body and the CRC make the chunk invalid.
    if (p != end) return CodecError::corrupted(kChunkLength);

    // Everything before this point wrote only to the arena; the rebuild is the first write to
    // `out`, and the CRC is then checked over unit_bytes * units bytes.
    kinds::rebuild(hdr.spec, bufs.data(), units, out);
    const uint32_t stored = load_u32le(chunk + end);
    const uint32_t computed = format::crc32c(out, hdr.spec.unit_bytes() * units);
    if (stored != computed) return CodecError::checksum_mismatch(stored, computed);
    return {};
}

// Each is thread_local, so parallel tasks on different threads never share buffers.
std::vector<Bytes>& thread_scratch() {
    thread_local std::vector<Bytes> scratch;
    return scratch;
}

Bytes& thread_arena() {
    thread_local Bytes arena;
    return arena;
}

}  // namespace zarn::weights
