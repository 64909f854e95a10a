// Any bytes through the default level and back: the encoder never fails, and
// its output restores exactly the input.
#include <cstdint>
#include <cstdlib>

#include "lib/compress.h"
#include "lib/decompress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zarn::Bytes packed;
    zarn::compress_into(data, size, packed);
    if ((size == 0) != packed.empty()) std::abort();
    auto back = zarn::decompress(packed.data(), packed.size());
    if (!back.ok() || back->size() != size) std::abort();
    for (size_t i = 0; i < size; ++i)
        if ((*back)[i] != data[i]) std::abort();
    return 0;
}
