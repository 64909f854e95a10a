// Record detection: from the first MiB of a text, which layout of the record
// image (delimited table, SQL dump, JSON lines or templated log lines) the
// whole text can be stored in, if any.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "../bytes.h"
#include "image.h"

namespace zarn::record {

// Detection looks at no more than this many bytes of its input.
inline constexpr size_t DETECT_SAMPLE = 1u << 20;

struct Detection {
    ImageMode mode;
    uint8_t delimiter = 0;  // Delimited only: ' ', '\t' or ','
    uint32_t columns = 0;   // Delimited only: 2 to 64
};

// The layout the text can be stored in, or none. A pure function of the
// first DETECT_SAMPLE bytes (and of the length, for the SQL signature).
std::optional<Detection> detect(const uint8_t* data, size_t len);

// Writes the template of a line to `out` (emptied first): every maximal run of
// word bytes (letters, digits and "-./:_") that holds a digit becomes one hole
// byte 0x00. Returns the number of holes.
uint64_t template_of(const uint8_t* line, size_t len, Bytes& out);

}  // namespace zarn::record
