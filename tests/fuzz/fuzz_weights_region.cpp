// A weights region payload header on any bytes, and every rANS stream it
// declares decoded from the bytes behind the header under the stream's
// context model: errors are values, nothing reads outside its buffers.
//
// Input: kind byte, region length (u32 LE, below 2^20), then the payload.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "weights/mod.h"

namespace {

using namespace zarn;
using namespace zarn::weights;

// Decodes n symbols of stream j from the region's chunk bytes with that stream's table, choosing
// the context model from its code; the models that take aux read their context from it.
Result<void> decode_stream(const RegionHdr& h, size_t j, size_t n, const std::vector<uint8_t>& aux,
                           std::vector<uint8_t>& out) {
    const auto& c = h.streams[j].ctx;
    const auto& d = *h.dec_tables()[j];
    const uint8_t* b = h.chunk_data;
    const size_t bl = h.chunk_data_len;
    switch (c.code) {
        case kinds::CtxCode::No:
            return rans::decode(b, bl, n, d, rans::NoCtx{}, out.data());
        case kinds::CtxCode::Other:
            return rans::decode(b, bl, n, d, kinds::OtherCtx{aux.data()}, out.data());
        case kinds::CtxCode::Aux:
            return rans::decode(b, bl, n, d, kinds::AuxCtx{aux.data(), c.shift}, out.data());
        case kinds::CtxCode::Bf16:
            return rans::decode(b, bl, n, d, kinds::Bf16Ctx{aux.data(), static_cast<uint8_t>(c.prev ? 0x7E : 0)},
                                out.data());
        case kinds::CtxCode::Q8:
            return rans::decode(b, bl, n, d, kinds::Q8Ctx{}, out.data());
        case kinds::CtxCode::Nibble:
            // The context model is given the period minus one.
            return rans::decode(b, bl, n, d, kinds::NibbleCtx{c.period - 1u}, out.data());
        case kinds::CtxCode::Extreme:
            return rans::decode(b, bl, n, d, kinds::ExtremeCtx{c.period - 1u, c.low, c.high}, out.data());
    }
    // A code outside the listed cases decodes nothing and reports success.
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const uint8_t kind = data[0];
    // Masking to 20 bits keeps the region below 2^20 bytes.
    const uint64_t region_len = load_u32le(data + 1) & 0xFFFFF;
    // A 64 MiB budget is handed to read_region.
    uint64_t budget = uint64_t{64} << 20;
    auto h = read_region(data + 5, size - 5, kind, 0, region_len, budget);
    if (!h.ok()) {
        // Every rejection must come as CorruptedBitstream; any other error kind aborts.
        if (h.error().kind() != CodecError::Kind::CorruptedBitstream) std::abort();
        return 0;
    }
    // Each stream needs a mode, and the chunk data must run to the input's end.
    if (h->streams.size() != h->modes.size() || h->chunk_data + h->chunk_data_len != data + size) std::abort();
    const uint64_t units = region_len / h->spec.unit_bytes();
    for (size_t j = 0; j < h->streams.size(); ++j) {
        if (h->modes[j].tag != Mode::Rans) continue;
        // Capping at 65536 symbols bounds the time spent on each stream.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kinds::stream_size(h->streams[j], units), 1 << 16));
        // aux has the same length n as out, filled with a fixed value.
        std::vector<uint8_t> aux(n, 3), out(n);
        auto r = decode_stream(*h, j, n, aux, out);
        // A successful decode may yield only symbols below the table's alphabet.
        if (r.ok()) {
            for (uint8_t s : out)
                if (s >= h->modes[j].tables.alphabet) std::abort();
        }
    }
    return 0;
}
