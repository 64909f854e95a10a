// Fuzz target: the zstd frame decoder on arbitrary bytes, with a small output limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rezstd/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto f = zarn::rezstd::decode::decompress_blocks(data, size, size_t{1} << 20);
    if (f) {
        uint64_t sum = 0;
        for (uint32_t s : f->block_sizes) sum += s;
        if (sum != f->content.size() || f->content.size() > (size_t{1} << 20)) std::abort();
    }
    return 0;
}
