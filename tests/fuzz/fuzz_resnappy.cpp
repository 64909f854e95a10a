// Fuzz target: the snappy decoder and recipe search on arbitrary bytes, and every variant's round trip of them as content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "resnappy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto content = zarn::resnappy::decompress(data, size, size_t{1} << 20);
    if (content) {
        auto r = zarn::resnappy::reproduce(data, size);
        if (r && r->content != *content) std::abort();
    }
    if (size == 0) return 0;
    const auto& row = zarn::resnappy::RECIPES[data[0] % zarn::resnappy::RECIPES.size()];
    zarn::Bytes block = zarn::resnappy::compress(data + 1, size - 1, row.table_bits, row.hash);
    auto back = zarn::resnappy::decompress(block.data(), block.size());
    if (!back || back->size() != size - 1 || (size > 1 && std::memcmp(back->data(), data + 1, size - 1) != 0))
        std::abort();
    return 0;
}
