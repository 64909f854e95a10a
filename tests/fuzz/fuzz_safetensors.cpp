// The safetensors header reader on any bytes: an accepted file's tensors lie
// inside it, sorted and disjoint, and their planes round-trip.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "safetensors.h"

// Both readers must agree on acceptance and on every tensor, and the typed one's dtype must give
// the tensor's width.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zarn;
    auto typed = safetensors::tensors_typed(data, size);
    auto plain = safetensors::tensors(data, size);
    if (typed.has_value() != plain.has_value()) std::abort();
    if (!typed) return 0;
    // Tensor data may begin only after the 8-byte length and the header it counts.
    const uint64_t h = load_u64le(data) + 8;
    uint64_t prev_end = h;
    for (size_t i = 0; i < typed->size(); ++i) {
        const auto& [t, dtype] = (*typed)[i];
        if (!(t == (*plain)[i])) std::abort();
        if (t.start < h || t.start > t.end || t.end > size) std::abort();
        if (i > 0 && t.start < prev_end) std::abort();
        if (t.width != safetensors::dtype_width(dtype)) std::abort();
        prev_end = t.end;

        const uint8_t* p = data + t.start;
        // The span is rounded down to whole elements, e.g. 10 bytes of width 4 give 8, and split
        // must write exactly that many.
        const size_t whole = static_cast<size_t>((t.end - t.start) / t.width * t.width);
        Bytes planes;
        safetensors::split(p, static_cast<size_t>(t.end - t.start), t.width, planes);
        if (planes.size() != whole) std::abort();
        auto back = safetensors::join(planes.data(), planes.size(), t.width);
        if (!back || !std::equal(back->begin(), back->end(), p)) std::abort();
        // The negated comparison also catches NaN; the estimate must lie between zero and 8 bits
        // per byte.
        double bits = safetensors::plane_bits(p, whole, t.width);
        if (!(bits >= 0.0) || bits > 8.0 * static_cast<double>(whole) + 1e-6) std::abort();
    }
    return 0;
}
