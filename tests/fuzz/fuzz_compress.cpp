// Any bytes through a compression level and back: the encoders never fail,
// and their output restores exactly the input. The first byte picks the
// level; the rest is the input.
#include <cstdint>
#include <cstdlib>

#include "lib/compress.h"
#include "lib/compress_fast.h"
#include "lib/decompress.h"
#include "lib/max.h"
#include "lib/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const zarn::LevelFn levels[] = {zarn::compress_into,         zarn::compress_into_fast,
                                           zarn::compress_into_turbo,   zarn::compress_into_max,
                                           zarn::compress_into_max_long, zarn::compress_records_into_max};
    if (size == 0) return 0;
    const zarn::LevelFn level = levels[data[0] % (sizeof levels / sizeof levels[0])];
    ++data;
    --size;
    zarn::Bytes packed;
    level(data, size, packed);
    auto back = zarn::decompress(packed.data(), packed.size());
    if (!back.ok() || back->size() != size) std::abort();
    for (size_t i = 0; i < size; ++i)
        if ((*back)[i] != data[i]) std::abort();
    return 0;
}
