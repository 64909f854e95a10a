// Quick recognition of weight files from their first bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zarn::weights {

// True when the input starts like a GGUF file of version 2 or 3 (at least
// the 24 bytes of magic, version and counts).
bool is_gguf(const uint8_t* data, size_t len);

// True for a GGUF file (version 2 or 3) or a safetensors file (a plausible
// header length followed by '{'). Promises nothing about the rest of the file.
bool is_model_file(const uint8_t* data, size_t len);

}  // namespace zarn::weights
