// Quick recognition of weight files from their first bytes.
#include "model_file.h"

#include <cstring>

#include "../bytes.h"

namespace zarn::weights {

bool is_gguf(const uint8_t* data, size_t len) {
    return len >= 24 && std::memcmp(data, "GGUF", 4) == 0 && (load_u32le(data + 4) & ~1u) == 2;
}

bool is_model_file(const uint8_t* data, size_t len) {
    if (is_gguf(data, len)) return true;
    if (len < 8) return false;
    uint64_t n = load_u64le(data);
    if (n < 2 || n > 104857600) return false;
    if (n > len - 8) return false;
    return data[8] == '{';
}

}  // namespace zarn::weights
