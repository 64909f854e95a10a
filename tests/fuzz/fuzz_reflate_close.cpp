// Arbitrary side info (and plain bytes) through reflate's close: it must
// refuse or re-create without touching memory it was not given, in time and
// memory bounded by its input.
//
// Input: plain length n (2 bytes, little-endian, cut to what follows), the n
// plain bytes, then the side info.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "reflate/mod.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    size_t n = data[0] | static_cast<size_t>(data[1]) << 8;
    data += 2;
    size -= 2;
    if (n > size) n = size;
    // The plain bytes in an allocation of their own, so that a read past
    // them is caught rather than landing in the side info.
    const std::vector<uint8_t> plain(data, data + n);
    // One worker: the fuzzer's process is itself one of many.
    (void)zarn::reflate::close(plain.data(), n, data + n, size - n, 1);
    return 0;
}
