// The container reader over arbitrary bytes, fed whole as the codec's
// restore entry feeds it: no crash, no hang, memory in proportion to the
// input and its declared size.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ostvan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> whole;
    const ostvan::OstvanError e = ostvan::restore_container(data, size, whole);
    (void)e;
    return 0;
}
