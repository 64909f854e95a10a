// Tensor discovery on any bytes (GGUF headers, and safetensors behind them):
// accepted regions are whole units of their kind, sorted, disjoint, at least
// 4096 bytes and inside the input, and each has a layout.
#include <cstdint>
#include <cstdlib>

#include "weights/model_file.h"
#include "weights/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zarn::weights;
    if (size < 24) return 0;
    auto found = parse::candidates(data, size);
    if (!found) return 0;
    if (!is_model_file(data, size)) std::abort();
    uint64_t prev_end = 0;
    for (const auto& c : *found) {
        const uint64_t u = c.spec.unit_bytes();
        if (u == 0 || c.len % u != 0 || c.len < 4096) std::abort();
        if (c.offset < prev_end || c.offset > size || c.len > size - c.offset) std::abort();
        if (c.spec.variant != 0 || !kinds::layout(c.spec)) std::abort();
        prev_end = c.offset + c.len;
    }
    return 0;
}
