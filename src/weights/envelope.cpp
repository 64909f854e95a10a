// Writer and reader of the weights envelope.
#include "envelope.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "../lib/decompress.h"
#include "../record/varint.h"
#include "chunk.h"
#include "mod.h"
#include "parse.h"
#include "plan.h"

namespace zarn::weights {

namespace {

// Inputs below 65536 bytes are never wrapped, restored lengths are capped at 2^44, and a restored
// length may be at most 200000 times the envelope plus 4096.
constexpr size_t kMagicLen = 8;
constexpr size_t kMinInput = 65536;
constexpr uint64_t kMaxOutput = uint64_t{1} << 44;
constexpr uint64_t kMaxExpansion = 200000;

constexpr const char* kEnvelope = "weights: envelope";
constexpr const char* kTruncatedTable = "weights: truncated table";
constexpr const char* kRegionTable = "weights: region table";
constexpr const char* kKeptStream = "weights: kept stream";
constexpr const char* kTruncatedKept = "weights: truncated kept stream";
constexpr const char* kPayloads = "weights: payloads";
constexpr const char* kKeptLength = "weights: kept length";
constexpr const char* kOutputTooLarge = "weights: output too large";
constexpr const char* kChunks = "weights: chunks";

// One chunk to encode: the index of its region in plans and cands, and its byte range inside that
// candidate.
struct EncodeTask {
    uint64_t region;
    uint64_t start;
    uint64_t len;
};

// One region table row as read: kept bytes before the region, region length, payload length and
// kind byte.
struct Row {
    uint64_t gap;
    uint64_t len;
    uint64_t payload;
    uint8_t kind;
};

// The chunk offset is relative to its region's chunk data; the output offset is absolute.
struct DecodeTask {
    uint64_t chunk_offset;
    uint64_t chunk_len;
    uint64_t region;
    uint64_t out_offset;
    uint64_t units;
};

// Returns false when the sum wraps; callers turn that into an error.
bool add(uint64_t& total, uint64_t v) { return !__builtin_add_overflow(total, v, &total); }

}  // namespace

bool write_envelope(const uint8_t* data, size_t len, Bytes& out, LevelFn level, size_t workers) {
    if (len < kMinInput || PART) return false;
    const auto cands = parse::candidates(data, len);
    if (!cands) return false;
    uint64_t sum = 0;
    for (const auto& c : *cands) sum += c.len;
    // The candidates must cover at least a quarter of the input: len 1,000,000 with 240,000
    // covered gives 960,000 < 1,000,000 and is refused.
    if (4 * sum < len) return false;

    auto plans = plan_regions(data, *cands, workers);
    uint64_t covered = 0, est = 0;
    std::vector<size_t> planned;
    for (size_t i = 0; i < plans.size(); ++i) {
        if (!plans[i]) continue;
        planned.push_back(i);
        covered += (*cands)[i].len;
        est += plans[i]->estimate;
    }
    // Planned regions must cover a tenth of the input and must be estimated to save more than 2%
    // of their bytes: with 1,000,000 covered, the estimate must stay below 980,000.
    if (10 * covered < len || est + covered / 50 >= covered) return false;

    std::vector<EncodeTask> tasks;
    for (size_t i : planned) {
        const uint64_t c = plans[i]->spec.unit_bytes() * plans[i]->spec.chunk_units();
        // Regions are cut into chunks of unit bytes times chunk units, and the last one is
        // shorter: 10,000 bytes at 4096 give 4096, 4096 and 1808.
        for (uint64_t s = 0; s < (*cands)[i].len; s += c) tasks.push_back({i, s, std::min(c, (*cands)[i].len - s)});
    }
    struct Slot {
        std::mutex lock;
        Bytes bytes;
    };
    // Each task writes only its own slot, under that slot's lock.
    std::vector<Slot> slots(tasks.size());
    par_units(
        tasks.size(),
        [&](size_t t) {
            const EncodeTask& task = tasks[t];
            Bytes b;
            b.reserve(task.len / 2 + 64);
            encode_chunk(*plans[task.region], data + (*cands)[task.region].offset + task.start, task.len,
                         thread_scratch(), b);
            std::lock_guard<std::mutex> g(slots[t].lock);
            slots[t].bytes = std::move(b);
        },
        workers);

    // Region payload headers; the chunks follow each straight from their
    // slots when the envelope is appended, so no payload is copied twice.
    struct Payload {
        Bytes head;
        size_t first = 0, last = 0;
        uint64_t len = 0;
    };
    std::vector<Payload> payloads;
    size_t t = 0;
    for (size_t i : planned) {
        const Plan& p = *plans[i];
        Payload pl;
        pl.first = t;
        uint64_t data_len = 0;
        while (t < tasks.size() && tasks[t].region == i) data_len += slots[t++].bytes.size();
        pl.last = t;
        pl.head.reserve(256);
        // Region header: variant byte, params length and bytes, mode count byte, modes, chunk
        // count, then each chunk's coded length.
        pl.head.push_back(p.spec.variant);
        record::put_varint(pl.head, p.spec.params.size());
        pl.head.insert(pl.head.end(), p.spec.params.begin(), p.spec.params.end());
        pl.head.push_back(static_cast<uint8_t>(p.modes.size()));
        for (const auto& m : p.modes) write_mode(m, pl.head);
        record::put_varint(pl.head, pl.last - pl.first);
        for (size_t k = pl.first; k < pl.last; ++k) record::put_varint(pl.head, slots[k].bytes.size());
        pl.len = pl.head.size() + data_len;
        payloads.push_back(std::move(pl));
    }

    Bytes kept, table;
    kept.reserve(len - covered);
    uint64_t pos = 0, payload_total = 0;
    for (size_t r = 0; r < planned.size(); ++r) {
        const parse::Cand& c = (*cands)[planned[r]];
        kept.insert(kept.end(), data + pos, data + c.offset);
        // Each gap is measured from the previous region's end; for example, a region at 5000 after
        // one ending at 4000 stores gap 1000, and those bytes go to the kept stream.
        record::put_varint(table, c.offset - pos);
        record::put_varint(table, c.len);
        table.push_back(c.spec.kind);
        record::put_varint(table, payloads[r].len);
        payload_total += payloads[r].len;
        pos = c.offset + c.len;
    }
    kept.insert(kept.end(), data + pos, data + len);

    Bytes packed;
    packed.reserve(kept.size() / 3 + 64);
    {
        // The kept bytes are compressed by the level function while a PartScope is alive.
        PartScope part;
        level(kept.data(), kept.size(), packed);
    }

    const size_t entry = out.size();
    // Nothing is appended when the envelope cannot be shorter than the input.
    if (kMagicLen + table.size() + packed.size() + payload_total >= len) return false;
    out.reserve(entry + kMagicLen + 40 + table.size() + packed.size() + payload_total);
    // Envelope: magic, restored length, region count, kept length, packed length, region table,
    // packed kept bytes, then each region's header and chunks.
    out.insert(out.end(), kEnvelopeMagic, kEnvelopeMagic + kMagicLen);
    record::put_varint(out, len);
    record::put_varint(out, payloads.size());
    record::put_varint(out, kept.size());
    record::put_varint(out, packed.size());
    out.insert(out.end(), table.begin(), table.end());
    out.insert(out.end(), packed.begin(), packed.end());
    for (const Payload& pl : payloads) {
        out.insert(out.end(), pl.head.begin(), pl.head.end());
        for (size_t k = pl.first; k < pl.last; ++k) out.insert(out.end(), slots[k].bytes.begin(), slots[k].bytes.end());
    }
    // The envelope counts only when it is strictly shorter than the input; otherwise `out` is cut
    // back to its length on entry.
    if (out.size() - entry < len) return true;
    out.resize(entry);
    return false;
}

namespace {

// A checked envelope: every table row, region header and chunk table read,
// the kept stream decompressed, the decode tasks built. Nothing of the
// output exists yet.
struct Opened {
    uint64_t len = 0;
    Bytes kept;
    std::vector<RegionHdr> hdrs;
    std::vector<DecodeTask> tasks;
};

// None when `data` is no weights envelope; otherwise success with `o`
// filled in, or the first error. A restored length above `cap` is refused
// before anything is decoded.
std::optional<Result<void>> open_envelope(const uint8_t* data, size_t len, KeptDecoder kept_decoder, Opened& o,
                                          uint64_t cap = UINT64_MAX) {
    using R = Result<void>;
    if (len <= kMagicLen || std::memcmp(data, kEnvelopeMagic, kMagicLen) != 0) return std::nullopt;
    size_t q = kMagicLen;
    uint64_t head[4];
    for (auto& v : head) {
        auto r = record::get_varint(data, len, q);
        if (!r) return R(r.error());
        v = *r;
    }
    // L is the restored length, n the row count, K the kept length and C the packed kept length.
    const auto [L, n, K, C] = head;
    if (K > L || n > len || L > kMaxOutput ||
        static_cast<unsigned __int128>(L) > static_cast<unsigned __int128>(kMaxExpansion) * (len + 4096))
        return R(CodecError::corrupted(kEnvelope));
    // The caller's capacity is checked before any row, table or chunk is decoded.
    if (L > cap) return R(CodecError::output_too_small(L, cap));

    // A row takes at least four bytes, so the bytes left bound the rows
    // worth reserving for, whatever the count claims.
    std::vector<Row> rows;
    rows.reserve(std::min<uint64_t>(n, (len - q) / 4));
    uint64_t end = 0, gaps = 0, lens = 0, payloads = 0;
    for (uint64_t i = 0; i < n; ++i) {
        Row row{};
        auto g = record::get_varint(data, len, q);
        if (!g) return R(g.error());
        auto l = record::get_varint(data, len, q);
        if (!l) return R(l.error());
        if (q >= len) return R(CodecError::corrupted(kTruncatedTable));
        row.kind = data[q++];
        auto p = record::get_varint(data, len, q);
        if (!p) return R(p.error());
        row.gap = *g;
        row.len = *l;
        row.payload = *p;
        // `end` tracks the end of the last region, while gaps, lens and payloads are the column
        // sums.
        if (!add(end, row.gap) || !add(end, row.len) || !add(gaps, row.gap) || !add(lens, row.len) ||
            !add(payloads, row.payload))
            return R(CodecError::corrupted(kRegionTable));
        rows.push_back(row);
    }
    // Region bytes and kept bytes must add up to exactly L; lens > L is tested first, and since K
    // <= L <= 2^44 the sum cannot wrap.
    if (lens > L || lens + K != L || gaps > K || end > L) return R(CodecError::corrupted(kRegionTable));
    uint64_t kept_end = q;
    if (!add(kept_end, C)) return R(CodecError::corrupted(kKeptStream));
    if (kept_end > len) return R(CodecError::corrupted(kTruncatedKept));
    // The payloads must exactly fill the bytes after the packed kept stream.
    if (len - kept_end != payloads) return R(CodecError::corrupted(kPayloads));

    o.len = L;
    auto kept = kept_decoder(data + q, C);
    if (!kept) return R(kept.error());
    if (kept->size() != K) return R(CodecError::corrupted(kKeptLength));
    o.kept = std::move(*kept);

    o.hdrs.reserve(rows.size());
    // One budget is passed to every read_region call in turn.
    uint64_t budget = kDecodeTableBudget;
    uint64_t cursor = 0, payload_at = kept_end;
    for (const Row& row : rows) {
        // Region starts are absolute: the previous region's end plus this row's gap.
        const uint64_t start = cursor + row.gap;
        auto h = read_region(data + payload_at, row.payload, row.kind, start, row.len, budget);
        if (!h) return R(h.error());
        cursor = start + row.len;
        payload_at += row.payload;
        const uint64_t u = h->spec.unit_bytes(), cu = h->spec.chunk_units();
        const uint64_t total = h->len / u;
        uint64_t done = 0, offset = 0;
        for (size_t i = 0; i < h->chunk_lens.size(); ++i) {
            // Chunk i must start at unit i * cu, and no chunk may follow once every unit is
            // assigned: with 10 units and cu 4 the chunks hold 4, 4 and 2, and a fourth fails.
            if (done == total || done != i * cu) return R(CodecError::corrupted(kChunks));
            const uint64_t units = std::min(cu, total - done);
            o.tasks.push_back({offset, h->chunk_lens[i], o.hdrs.size(), h->start + done * u, units});
            done += units;
            if (!add(offset, h->chunk_lens[i])) return R(CodecError::corrupted(kChunks));
        }
        // Since h->len / u truncates, a region length that is not a whole number of units fails
        // here, as does chunk data longer or shorter than the chunks listed.
        if (done * u != h->len || offset != h->chunk_data_len) return R(CodecError::corrupted(kChunks));
        o.hdrs.push_back(std::move(*h));
    }
    return R();
}

// Writes the restored input into `out` (the envelope's length): the kept
// bytes around the regions first, then every chunk on the pool.
Result<void> restore(const Opened& o, uint8_t* out, size_t workers) {
    uint64_t at = 0, from = 0;
    for (const RegionHdr& h : o.hdrs) {
        // Kept bytes fill the gaps in order: `from` counts the kept bytes used, and `at` is the
        // output position after the previous region.
        const uint64_t gap = h.start - at;
        if (gap) std::memcpy(out + at, o.kept.data() + from, gap);
        from += gap;
        at = h.start + h.len;
    }
    // The kept bytes after the last region go to the tail of the output.
    if (o.kept.size() > from) std::memcpy(out + at, o.kept.data() + from, o.kept.size() - from);
    // Every chunk writes its own output range and uses the calling thread's arena.
    return par_units(
        o.tasks.size(),
        [&](size_t i) -> Result<void> {
            const DecodeTask& t = o.tasks[i];
            const RegionHdr& h = o.hdrs[t.region];
            return decode_chunk(h, h.dec_tables(), h.chunk_data + t.chunk_offset, t.chunk_len, t.units,
                                out + t.out_offset, thread_arena());
        },
        workers);
}

}  // namespace

std::optional<Result<Bytes>> unwrap_envelope(const uint8_t* data, size_t len, KeptDecoder kept, size_t workers) {
    Opened o;
    auto opened = open_envelope(data, len, kept, o);
    if (!opened) return std::nullopt;
    if (!*opened) return Result<Bytes>(opened->error());
    // A length in proportion to the envelope (what the codec reserves up
    // front for any container) is restored in place. A larger one goes to
    // an uninitialised buffer, copied out once every chunk has restored, so
    // that a claim the chunks do not bear out touches no more memory than
    // they decoded.
    if (detail::reserve_up_front(o.len, len)) {
        Bytes out;
        try {
            // A resize that cannot be satisfied reports the claimed length as corrupt rather than
            // throwing.
            out.resize(o.len);
        } catch (const std::bad_alloc&) {
            return Result<Bytes>(CodecError::corrupted(kOutputTooLarge));
        }
        auto r = restore(o, out.data(), workers);
        if (!r) return Result<Bytes>(r.error());
        return Result<Bytes>(std::move(out));
    }
    // This buffer is uninitialised; its pages are touched only as the kept copy and the chunks
    // write them.
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[o.len]);
    if (!buf) return Result<Bytes>(CodecError::corrupted(kOutputTooLarge));
    auto r = restore(o, buf.get(), workers);
    if (!r) return Result<Bytes>(r.error());
    try {
        // The copy into Bytes allocates again, and a failure there is reported the same way.
        return Result<Bytes>(Bytes(buf.get(), buf.get() + o.len));
    } catch (const std::bad_alloc&) {
        return Result<Bytes>(CodecError::corrupted(kOutputTooLarge));
    }
}

std::optional<Result<size_t>> unwrap_envelope_into(const uint8_t* data, size_t len, KeptDecoder kept, uint8_t* out,
                                                   size_t cap, size_t workers) {
    Opened o;
    // Passing cap makes open_envelope refuse a larger restored length with OutputTooSmall before
    // anything is decoded.
    auto opened = open_envelope(data, len, kept, o, cap);
    if (!opened) return std::nullopt;
    if (!*opened) return Result<size_t>(opened->error());
    auto r = restore(o, out, workers);
    if (!r) return Result<size_t>(r.error());
    return Result<size_t>(static_cast<size_t>(o.len));
}

}  // namespace zarn::weights
