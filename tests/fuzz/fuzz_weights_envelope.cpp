// The weights envelope reader on any bytes, with the codec's decompressor
// for the kept stream: errors are values, the output is allocated only
// after every table is checked, and nothing is read outside the input.
#include <cstdint>
#include <cstdlib>

#include "lib/decompress.h"
#include "weights/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zarn;
    (void)weights::unwrap_envelope(
        data, size, [](const uint8_t* d, size_t n) { return decompress(d, n); }, 2);
    return 0;
}
