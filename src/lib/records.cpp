/*
 * Codes text-record input as a "ZARNRECS" unit table and decodes it back. records_units cuts the
 * input just after line feeds into units of at most RECORD_UNIT_MAX bytes. It runs the pay test on
 * each unit's own sample, codes either the record image or the raw bytes on the pool, and writes
 * one flag byte per unit. Decoding parses the table, gives each unit a slice of the output sized
 * by its raw length, and inverts record images through per-thread reusable buffers. The
 * compress_records_into_* forms try the detector chain, then the records path when the input's
 * sample pays, else a level-specific fallback on the whole input.
 */
#include "records.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "../record/inverse.h"
#include "../record/transform.h"
#include "../record/varint.h"
#include "cold.h"
#include "compress.h"
#include "compress_fast.h"
#include "decompress.h"
#include "max.h"
#include "max_dense.h"
#include "parallel.h"
#include "pool.h"
#include "unit_table.h"

namespace zarn {

namespace {

// Eight bytes are written and compared; the terminating zero is not part of the envelope.
constexpr char kMagic[] = "ZARNRECS";
constexpr size_t SAMPLE_MAX = size_t{4} << 20;
constexpr size_t SAMPLE_MIN = size_t{256} << 10;

// The image and the text of the record unit being decoded on this thread.
// A unit takes them out of the slot while it works, so a records envelope
// nested inside a unit finds the slot empty and uses buffers of its own.
struct RecordBufs {
    Bytes image;
    Bytes text;
};
// Kept between units decoded on the same thread, so the image and text capacity is reused instead
// of reallocated for each unit.
thread_local RecordBufs RECORD_BUFS;

// Filled by the worker that codes unit i and read only after par_units has returned; each slot has
// its own lock.
struct Slot {
    std::mutex m;
    bool is_record = false;
    Bytes payload;
};

// Codes `data` with `level` as a part of a larger job.
void code_part(const uint8_t* data, size_t len, LevelFn level, Bytes& out) {
    PartScope part;
    level(data, len, out);
}

// A level's records form: the chain with `self` as its level, then the
// records path when the sample pays, else `fallback` on the whole input.
template <class Fallback>
void records_level(const uint8_t* data, size_t len, Bytes& out, LevelFn self, LevelFn unit, Fallback&& fallback) {
    // When the detector chain has written the output, neither the records path nor the fallback
    // runs.
    if (detector_chain(data, len, out, self)) return;
    // The pay test sees only the input's leading sample and decides for the whole input;
    // records_units tests each unit again on its own sample.
    if (records_pay(data, records_sample_len(len))) {
        records_units(data, len, out, unit);
    } else {
        fallback(data, len, out);
    }
}

// Adapts compress_parallel_with to the plain level signature, with the minimum unit size fixed at
// compile time, so it can serve as a fallback.
template <LevelFn F, size_t MinUnit>
void parallel_units(const uint8_t* data, size_t len, Bytes& out) {
    compress_parallel_with(data, len, out, F, MinUnit);
}

// Runs F inside a PartScope, as code_part does, in the plain level signature so it can serve as a
// fallback.
template <LevelFn F>
void with_part(const uint8_t* data, size_t len, Bytes& out) {
    PartScope part;
    F(data, len, out);
}

// `dst` is the unit's slice of exactly raw_len bytes.
Result<void> decode_raw_unit(const RecordUnit& u, uint8_t* dst) {
    auto n = decompress_into(u.payload, static_cast<size_t>(u.payload_len), dst, static_cast<size_t>(u.raw_len));
    if (!n) {
        // More bytes than the unit claims is damage, not a short buffer the
        // caller could grow.
        if (n.error().kind() == CodecError::Kind::OutputBufferTooSmall) return CodecError::corrupted(kRecordUnitLength);
        return n.error();
    }
    // Fewer bytes than claimed is corruption as well: the slices lie back to back, so a short unit
    // would leave part of its slice unwritten.
    if (*n != u.raw_len) return CodecError::corrupted(kRecordUnitLength);
    return {};
}

// The record image of a unit, into `image`: sized from the length its
// payload claims when that claim is in proportion to the payload, else grown
// as it decodes. The image is held while the payload decodes, and a payload
// may be another records envelope: reserving a claim per level would hold
// every level's claim at once.
Result<void> decode_image(const RecordUnit& u, Bytes& image) {
    const size_t plen = static_cast<size_t>(u.payload_len);
    ZARN_TRY(uint64_t claimed, decompressed_len(u.payload, plen));
    if (!detail::reserve_in_proportion(claimed, plen)) {
        // The previous unit's buffer is released before decoding grows a new one, so the two are
        // never held together.
        image = Bytes();
        ZARN_TRY(Bytes grown, decompress(u.payload, plen));
        image = std::move(grown);
        return {};
    }
    // Room is the claim plus kOutputSlack; the image is then trimmed to the count actually
    // decoded, and the inverse step checks the length that matters.
    const size_t room = static_cast<size_t>(claimed) + kOutputSlack;
    image.resize(room);
    ZARN_TRY(size_t n, decompress_into(u.payload, plen, image.data(), room));
    if (n <= image.size()) image.resize(n);
    return {};
}

Result<void> decode_record_unit(const RecordUnit& u, uint8_t* dst) {
    // The buffers leave the slot before any decoding, and the lambda below returns through one
    // exit, so they are put back on every error path.
    RecordBufs bufs = std::exchange(RECORD_BUFS, RecordBufs{});
    auto r = [&]() -> Result<void> {
        ZARN_CHECK(decode_image(u, bufs.image));
        ZARN_CHECK(record::inverse_into(bufs.image, bufs.text, u.raw_len));
        // The slice is exactly raw_len bytes, so any other text length is corruption rather than a
        // partial copy.
        if (bufs.text.size() != u.raw_len) return CodecError::corrupted(kRecordUnitLength);
        // Skipped for empty text, whose data pointer may be null.
        if (!bufs.text.empty()) std::memcpy(dst, bufs.text.data(), bufs.text.size());
        return {};
    }();
    RECORD_BUFS = std::move(bufs);
    return r;
}

Result<void> decode_unit(const RecordUnit& u, uint8_t* dst) {
    return u.is_record ? decode_record_unit(u, dst) : decode_raw_unit(u, dst);
}

}  // namespace

// The sample is an eighth of the input, but at least 256 KiB, at most 4 MiB and never more than
// the input: 100 KiB gives all 100 KiB, 1 MiB gives 256 KiB, 16 MiB gives 2 MiB, 64 MiB gives 4
// MiB.
size_t records_sample_len(size_t n) { return std::min(SAMPLE_MAX, std::min(n, std::max(n / 8, SAMPLE_MIN))); }

bool records_pay(const uint8_t* sample, size_t len) {
    auto image = record::transform(sample, len);
    // Input that has no record image never pays.
    if (!image) return false;
    Bytes raw_coded, image_coded;
    // Both forms are coded at the max level, whatever level the caller later uses.
    code_part(sample, len, compress_into_max, raw_coded);
    code_part(image->data(), image->size(), compress_into_max, image_coded);
    // The image must code below 95 % of the raw form: with 1000 raw coded bytes, 949 pays and 950
    // does not. The products are taken in 64 bits.
    return uint64_t{image_coded.size()} * 100 < uint64_t{raw_coded.size()} * 95;
}

std::vector<size_t> record_unit_ends(const uint8_t* data, size_t len) {
    std::vector<size_t> ends;
    // Empty input still gets one unit, of length 0, so the envelope has an entry to record.
    if (len == 0) {
        ends.push_back(0);
        return ends;
    }
    size_t a = 0;
    while (a < len) {
        // The rest fits in one unit: it ends at the input end, with or without a line feed.
        if (len - a <= RECORD_UNIT_MAX) {
            ends.push_back(len);
            break;
        }
        // The last line feed of the window, if it lies after the unit start.
        const void* lf = memrchr(data + a + 1, '\n', RECORD_UNIT_MAX - 1);
        // The search covers a+1 to a+RECORD_UNIT_MAX-1, so a cut lands just after a line feed,
        // between a+2 and a+RECORD_UNIT_MAX, and every step advances. Without a line feed the unit
        // is cut at exactly RECORD_UNIT_MAX bytes. For 40 MiB whose last line feed in the first
        // window is at 20 MiB, the ends are 20 MiB + 1 and 40 MiB.
        const size_t end = lf ? static_cast<size_t>(static_cast<const uint8_t*>(lf) - data) + 1 : a + RECORD_UNIT_MAX;
        ends.push_back(end);
        a = end;
    }
    return ends;
}

void records_units(const uint8_t* data, size_t len, Bytes& out, LevelFn coder) {
    const std::vector<size_t> ends = record_unit_ends(data, len);
    const size_t n = ends.size();
    std::vector<Slot> slots(n);
    // Units are coded independently on the pool; a unit cannot fail, so no error is collected.
    par_units(n, [&](size_t i) {
        const size_t start = i ? ends[i - 1] : 0;
        const uint8_t* u = data + start;
        const size_t ulen = ends[i] - start;
        Bytes payload;
        payload.reserve(ulen / 3 + 1024);
        bool is_record = false;
        if (records_pay(u, records_sample_len(ulen))) {
            // A unit whose sample pays but that has no record image is coded raw.
            if (auto image = record::transform(u, ulen)) {
                code_part(image->data(), image->size(), coder, payload);
                is_record = true;
            }
        }
        if (!is_record) code_part(u, ulen, coder, payload);
        std::lock_guard<std::mutex> lock(slots[i].m);
        slots[i].is_record = is_record;
        slots[i].payload = std::move(payload);
    });

    // The table's payload spans point into the slots, which stay alive until write_unit_table has
    // copied them.
    std::vector<TableUnit> units(n);
    // Static, so each entry's one-byte extra points at storage that outlives the loop: 1 marks a
    // record image, 0 raw bytes.
    static const uint8_t kFlags[2] = {0, 1};
    for (size_t i = 0; i < n; ++i) {
        units[i] = {ends[i] - (i ? ends[i - 1] : 0), slots[i].payload, {&kFlags[slots[i].is_record ? 1 : 0], 1}};
    }
    write_unit_table(out, kMagic, units);
}

std::optional<RecordsEnvelope> records_envelope(const uint8_t* data, size_t len) {
    // One extra byte per entry, the record flag, and no unit above RECORD_UNIT_MAX, the most
    // record_unit_ends ever cuts.
    auto table = parse_unit_table(data, len, kMagic, 1, RECORD_UNIT_MAX);
    if (!table) return std::nullopt;
    RecordsEnvelope env;
    env.total = table->total;
    env.units.reserve(table->entries.size());
    // Any nonzero flag byte is read as a record image.
    for (const TableEntry& e : table->entries) env.units.push_back({e.payload, e.payload_len, e.raw_len, *e.extra != 0});
    return env;
}

Result<size_t> records_into(const RecordsEnvelope& env, uint8_t* out, size_t cap) {
    // decode_units_into checks the total against cap and, when nested, runs on one worker.
    return decode_units_into(env.units, env.total, out, cap, threads(), decode_unit);
}

// With room reserved for the total, the units decode in parallel through records_into; otherwise
// the second function decodes each unit whole and appends it in order.
Result<Bytes> decompress_records(const RecordsEnvelope& env) {
    return decode_units_to_buffer(
        env.units, env.total, [&](uint8_t* out, size_t cap) { return records_into(env, out, cap); },
        [](const RecordUnit& u, Bytes& out) -> Result<void> {
            ZARN_TRY(Bytes decoded, decompress(u.payload, static_cast<size_t>(u.payload_len)));
            Bytes piece;
            if (u.is_record) {
                ZARN_CHECK(record::inverse_into(decoded, piece, u.raw_len));
            } else {
                piece = std::move(decoded);
            }
            if (piece.size() != u.raw_len) return CodecError::corrupted(kRecordUnitLength);
            append(out, piece.data(), piece.size());
            return {};
        });
}

void compress_records_with(const uint8_t* data, size_t len, Bytes& out, LevelFn level) {
    // The default, fast and turbo levels have records forms of their own, with their own
    // fallbacks.
    if (level == compress_into) return compress_records_into_default(data, len, out);
    if (level == compress_into_fast) return compress_records_into_fast(data, len, out);
    if (level == compress_into_turbo) return compress_records_into_turbo(data, len, out);
    // For any other level, the level itself is both the detector chain's `self` and the unit
    // coder, with its parallel form on 8 MiB minimum units as the fallback.
    records_level(data, len, out, level, level, [level](const uint8_t* d, size_t n, Bytes& o) {
        compress_parallel_with(d, n, o, level, 8 * MIB);
    });
}

void compress_records_into_default(const uint8_t* data, size_t len, Bytes& out) {
    records_level(data, len, out, compress_records_into_default, compress_into, parallel_units<compress_into, 8 * MIB>);
}

void compress_records_into_fast(const uint8_t* data, size_t len, Bytes& out) {
    records_level(data, len, out, compress_records_into_fast, compress_into_fast, parallel_units<compress_into_fast, 8 * MIB>);
}

void compress_records_into_turbo(const uint8_t* data, size_t len, Bytes& out) {
    records_level(data, len, out, compress_records_into_turbo, compress_into_turbo,
                  parallel_units<compress_into_turbo, 8 * MIB>);
}

void compress_records_into_max(const uint8_t* data, size_t len, Bytes& out) {
    records_level(data, len, out, compress_records_into_max, compress_into_max,
                  with_part<compress_parallel_into_max>);
}

void compress_records_into_ultra(const uint8_t* data, size_t len, Bytes& out) {
    // Falls back on 16 MiB minimum units, where default, fast and turbo use 8 MiB.
    records_level(data, len, out, compress_records_into_ultra, compress_into_ultra, parallel_units<compress_into_ultra, 16 * MIB>);
}

void compress_records_into_cold(const uint8_t* data, size_t len, Bytes& out) {
    records_level(data, len, out, compress_records_into_cold, compress_into_cold,
                  with_part<compress_parallel_into_cold>);
}

void compress_records_into_max_long(const uint8_t* data, size_t len, Bytes& out) {
    records_level(data, len, out, compress_records_into_max_long, compress_into_max_long,
                  with_part<compress_parallel_into_max_long>);
}

void compress_records_into_max_dense(const uint8_t* data, size_t len, Bytes& out) {
    // Units are coded with compress_into_max_long; only the fallback on the whole input uses the
    // dense coder.
    records_level(data, len, out, compress_records_into_max_dense, compress_into_max_long,
                  with_part<compress_into_max_dense>);
}

}  // namespace zarn
