// The chunk decoder on any bytes, under fixed plans of several kinds whose
// rANS tables come from weight-like regions of 200 units: errors are values,
// nothing is read or written outside the chunk, the arena and the output.
//
// Input: spec index byte, unit count - 1 (u16 LE, below 4096), then the chunk.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "weights/chunk.h"

namespace {

using namespace zarn;
using namespace zarn::weights;

const std::vector<kinds::Spec>& specs() {
    static const std::vector<kinds::Spec> s = {
        {{}, 1, 0},  {{4}, 2, 0},  {{3, 0x7B}, 3, 1}, {{}, 3, 0},  {{}, 4, 0},  {{0, 0x2E, 1, 0x2E}, 5, 1},
        {{}, 5, 2},  {{}, 6, 0},   {{}, 8, 0},        {{}, 10, 0}, {{}, 11, 0}, {{}, 12, 0},
        {{}, 14, 0}, {{}, 15, 0},
    };
    return s;
}

// Deterministic weight-like bytes: a narrow band of values with outliers.
Bytes region(const kinds::Spec& spec, uint64_t units) {
    Bytes b(units * spec.unit_bytes());
    uint64_t x = 0x9E3779B97F4A7C15ull * (spec.kind + 1);
    for (auto& v : b) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v = static_cast<uint8_t>(x % 8 == 0 ? x >> 8 : (x >> 8) % 9 + 0x7A);
    }
    return b;
}

const std::vector<RegionHdr>& headers() {
    static const std::vector<RegionHdr> hs = [] {
        std::vector<RegionHdr> out;
        for (const auto& spec : specs()) {
            RegionHdr h;
            h.spec = spec;
            h.streams = *kinds::layout(spec);
            const auto classes = spec.kind == 5 && spec.variant == 1 ? kinds::scale_classes(spec.params) : std::nullopt;
            const Bytes r = region(spec, 200);
            std::vector<Bytes> scratch;
            Hists hist = hists_of(spec, h.streams, classes ? &*classes : nullptr, r.data(), r.size(), scratch);
            h.modes = choose_modes(h.streams, hist, 1.0, 200).first;
            out.push_back(std::move(h));
        }
        return out;
    }();
    return hs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const auto& hs = headers();
    const RegionHdr& h = hs[data[0] % hs.size()];
    const uint64_t units = (load_u16le(data + 1) % 4096) + 1;
    Bytes out(units * h.spec.unit_bytes());
    auto r = decode_chunk(h, h.dec_tables(), data + 3, size - 3, units, out.data(), thread_arena());
    (void)r;
    return 0;
}
