// Tensor discovery: the tensor regions of a GGUF or safetensors file, read
// from its header alone. Malformed headers answer none; nothing is reported
// in words, and the caller then codes the input without the weights
// envelope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kinds.h"

namespace zarn::weights::parse {

// One tensor region: `len` bytes at `offset`, a whole number of units of the
// spec's kind. Discovery leaves the variant at 0; planning chooses it.
struct Cand {
    kinds::Spec spec;
    uint64_t offset = 0;
    uint64_t len = 0;

    bool operator==(const Cand&) const = default;
};

// The regions of at least 4096 bytes of a GGUF (version 2 or 3) or
// safetensors file, sorted by offset, disjoint and inside the input. None
// when the input is neither, its header is damaged, or two regions overlap;
// an empty list for a file without usable tensors.
std::optional<std::vector<Cand>> candidates(const uint8_t* data, size_t len);

// A region trimmed to whole units of its kind; none when no unit remains.
std::optional<Cand> cand(uint64_t offset, uint64_t len, kinds::Spec spec);

// The GGUF read cursor. Every read is bounds-tested first, and a sum that
// overflows counts as a read past the end.
struct Cur {
    const uint8_t* data = nullptr;
    uint64_t len = 0;
    uint64_t pos = 24;

    bool advance(uint64_t n);
    std::optional<uint32_t> u32();
    std::optional<uint64_t> u64();
    // Moves past one metadata value of GGUF value type `type`; false when it
    // is malformed, runs past the end or nests arrays of strings or arrays
    // more than four deep.
    bool skip(uint32_t type, uint32_t depth);
};

}  // namespace zarn::weights::parse
