// Context-mixing payloads. The first two bytes (little-endian) choose the
// number of bytes to decode, below 64 KiB; the rest is the payload. Decoding
// never fails, so the target checks that it stays within its buffers and,
// for up to 4 KiB, that whatever came out encodes and decodes back to itself
// (hostile payloads steer the model into states ordinary data rarely does).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t n = data[0] | size_t{data[1]} << 8;
    const std::span<const uint8_t> payload(data + 2, size - 2);
    std::vector<uint8_t> out(n);
    zarn::cm::decode(payload, out);
    if (n <= 4096) {
        zarn::Bytes again;
        zarn::cm::encode(out, again);
        std::vector<uint8_t> back(n);
        if (!zarn::cm::decode(again, back) || back != out) std::abort();
    }
    return 0;
}
