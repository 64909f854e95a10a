// Fuzz target: the zstd recipe search on arbitrary bytes; a recipe it reports must make the input again.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>

#include "rezstd/mod.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A small content limit keeps memory bounded whatever size a frame declares.
    auto r = zarn::rezstd::reproduce(data, size, size_t{1} << 20);
    if (r) {
        auto again = zarn::rezstd::compress(r->content.data(), r->content.size(), r->build);
        if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
    }
    return 0;
}
