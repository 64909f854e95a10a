// Placeholder scalar implementation; the fast paths replace it.
#include "checksum.h"

namespace zarn::format {

uint32_t crc32c_bitwise(const uint8_t* data, size_t len) {
    uint32_t r = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) {
        r ^= data[i];
        for (int k = 0; k < 8; ++k) r = (r >> 1) ^ (0x82F63B78u & (0u - (r & 1)));
    }
    return r ^ 0xFFFFFFFFu;
}

uint32_t checksum32_scalar(const uint8_t* data, size_t len) {
    uint32_t a = 1, b = 0;
    for (size_t i = 0; i < len; ++i) {
        a += data[i];
        b += a;
    }
    return ((b & 0xFFFF) << 16) | (a & 0xFFFF);
}

uint32_t crc32c(const uint8_t* data, size_t len) { return crc32c_bitwise(data, len); }
uint32_t checksum32(const uint8_t* data, size_t len) { return checksum32_scalar(data, len); }

}  // namespace zarn::format
