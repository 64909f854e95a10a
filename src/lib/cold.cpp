/*
 * Compresses input in fixed-size chunks with the context-model coder, stores each chunk's checksum
 * beside its payload in a unit table under its own magic, and reverses this on decode. Compression
 * first lets detector_chain take the input; chunks are coded on par_units workers, whose count for
 * the parallel entry is bounded by threads, chunks and half of physical memory. Decoding parses
 * the table into a ColdEnvelope, then decodes units into one buffer. A ModelGate slot from the
 * decode context limits how many models exist at once, and each chunk is checked against its
 * stored checksum.
 */
#include "cold.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "../cm.h"
#include "../format/checksum.h"
#include "decompress.h"
#include "max.h"
#include "pool.h"
#include "unit_table.h"

namespace zarn {

namespace {

constexpr char kMagic[] = "ZARNCOLD";

struct Chunk {
    size_t start;
    size_t len;
};

// Empty input still yields one empty chunk, so the table always has a unit. For example, len 10
// with chunk 4 gives (0,4), (4,4), (8,2).
std::vector<Chunk> chunks_of(size_t len, size_t chunk) {
    std::vector<Chunk> c;
    if (len == 0) c.push_back({0, 0});
    for (size_t s = 0; s < len; s += chunk) c.push_back({s, std::min(chunk, len - s)});
    return c;
}

void write_cold(const uint8_t* data, const std::vector<Chunk>& chunks, const std::vector<Bytes>& payloads,
                Bytes& out) {
    // Each table unit points into `sums`, so `sums` must outlive the write_unit_table call below.
    std::vector<uint8_t> sums(4 * chunks.size());
    std::vector<TableUnit> units(chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
        store_u32le(sums.data() + 4 * i, format::checksum32(data + chunks[i].start, chunks[i].len));
        units[i] = {chunks[i].len, payloads[i], {sums.data() + 4 * i, 4}};
    }
    write_unit_table(out, kMagic, units);
}

Bytes code_chunk(const uint8_t* data, const Chunk& c) {
    Bytes p;
    p.reserve(c.len / 4 + 64);
    cm::encode({data + c.start, c.len}, p);
    return p;
}

}  // namespace

void compress_cold_chunked(const uint8_t* data, size_t len, Bytes& out, size_t chunk, size_t workers) {
    const std::vector<Chunk> chunks = chunks_of(len, chunk);
    std::vector<Bytes> payloads(chunks.size());
    // Each worker writes only its own slot, guarded by a lock for that slot.
    std::vector<std::mutex> locks(chunks.size());
    // With one worker the chunks run in order on this thread.
    par_units(
        chunks.size(),
        [&](size_t i) {
            Bytes p = code_chunk(data, chunks[i]);
            std::lock_guard<std::mutex> lock(locks[i]);
            payloads[i] = std::move(p);
        },
        workers);
    write_cold(data, chunks, payloads, out);
}

namespace {

// Holds one of the outermost decode's model slots while a chunk decodes.
class ModelSlot {
public:
    // With no gate in the decode context, chunks decode without any limit on concurrent models.
    ModelSlot() : gate_(decode_context().models) {
        if (gate_) gate_->acquire();
    }
    ~ModelSlot() {
        if (gate_) gate_->release();
    }
    ModelSlot(const ModelSlot&) = delete;
    ModelSlot& operator=(const ModelSlot&) = delete;

private:
    ModelGate* gate_;
};

Result<void> decode_chunk(const ColdUnit& u, uint8_t* dst) {
    const size_t n = static_cast<size_t>(u.raw_len);
    ModelSlot slot;
    // A coder failure and a checksum mismatch both report the same corruption error.
    if (!cm::decode({u.payload, static_cast<size_t>(u.payload_len)}, {dst, n}) ||
        format::checksum32(dst, n) != u.checksum)
        return CodecError::corrupted(kColdChecksum);
    return {};
}

}  // namespace

size_t cold_workers(size_t chunks) {
    // Models of concurrent chunks share at most half of physical memory.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    // If sysconf fails, mem is 0 and by_memory falls to 1, so decoding runs one chunk at a time.
    const uint64_t mem = pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
    const uint64_t per_model = cm::model_bytes(COLD_CHUNK) + COLD_CHUNK;
    const size_t by_memory = static_cast<size_t>(std::max<uint64_t>(1, mem / 2 / per_model));
    return std::max<size_t>(1, std::min({threads(), chunks, by_memory}));
}

// One model per whole MiB of input, at least one; for example, 3.5 MiB gives 3.
size_t ModelGate::models_for(uint64_t input_len) { return static_cast<size_t>(std::max<uint64_t>(1, input_len >> 20)); }

void ModelGate::acquire() {
    std::unique_lock<std::mutex> lock(m_);
    // Acts as a counting semaphore: it blocks until a slot is free, and release wakes one waiter.
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
}

void ModelGate::release() {
    {
        std::lock_guard<std::mutex> lock(m_);
        ++free_;
    }
    cv_.notify_one();
}

void compress_into_cold(const uint8_t* data, size_t len, Bytes& out) {
    // When detector_chain handles the input, nothing more is appended here; otherwise chunks are
    // coded in order on this thread.
    if (detector_chain(data, len, out, compress_into_cold)) return;
    compress_cold_chunked(data, len, out, COLD_CHUNK, 1);
}

void compress_parallel_into_cold(const uint8_t* data, size_t len, Bytes& out) {
    if (detector_chain(data, len, out, compress_parallel_into_cold)) return;
    // Rounding up gives the chunk count; for example, len = 2.5 chunks' worth gives 3.
    compress_cold_chunked(data, len, out, COLD_CHUNK, cold_workers((len + COLD_CHUNK - 1) / COLD_CHUNK));
}

std::optional<ColdEnvelope> cold_envelope(const uint8_t* data, size_t len) {
    auto table = parse_unit_table(data, len, kMagic, 4, COLD_CHUNK);
    if (!table) return std::nullopt;
    ColdEnvelope env;
    env.total = table->total;
    env.units.reserve(table->entries.size());
    for (const TableEntry& e : table->entries)
        env.units.push_back({e.payload, e.payload_len, e.raw_len, load_u32le(e.extra)});
    return env;
}

Result<size_t> cold_into(const ColdEnvelope& env, uint8_t* out, size_t cap) {
    // Threads beyond the models this envelope's payload may run would only
    // wait at the gate.
    uint64_t payloads = 0;
    for (const ColdUnit& u : env.units) payloads += u.payload_len;
    // Workers are capped by the model slots this payload allows; for example, 2.5 MiB of payload
    // allows 2.
    const size_t workers = std::min(cold_workers(env.units.size()), ModelGate::models_for(payloads));
    return decode_units_into(env.units, env.total, out, cap, workers, decode_chunk);
}

Result<Bytes> decompress_cold(const ColdEnvelope& env) {
    // Given one callback that decodes into a whole buffer and one that appends unit by unit; each
    // unit is still verified by decode_chunk.
    return decode_units_to_buffer(
        env.units, env.total, [&](uint8_t* out, size_t cap) { return cold_into(env, out, cap); },
        [](const ColdUnit& u, Bytes& out) -> Result<void> {
            const size_t at = out.size();
            out.resize(at + static_cast<size_t>(u.raw_len));
            return decode_chunk(u, out.data() + at);
        });
}

}  // namespace zarn
