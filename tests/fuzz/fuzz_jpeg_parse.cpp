// The JPEG structure parser and scan decoder over arbitrary bytes, then the
// re-encoder over whatever they accept: no crash, no hang, no runaway memory.
#include <cstddef>
#include <cstdint>

#include "jpeg/parser.h"
#include "jpeg/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Two workers, so that band decoding and the band join run too.
    const auto jpeg = zarn::jpg::parse_with(std::span<const uint8_t>(data, size), nullptr, 2);
    if (jpeg) (void)zarn::jpg::write(*jpeg, 2);
    return 0;
}
