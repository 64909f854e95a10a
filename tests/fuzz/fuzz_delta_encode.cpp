// Base-delta coding of versions that share most of their bytes: whatever the
// edits, both modes must write a delta that restores the source exactly.
//
// Input: a flags byte (bit 0: ultra; bits 1-3: how many times the seed is
// stretched), a u16 (little-endian) seed length s, s seed bytes, then edits
// of 4 bytes each: position (2 bytes, scaled to the base), kind and length
// (overwrite, insert or delete of up to 63 bytes), the byte to write. The
// base is the seed stretched by copies with a changing byte mixed in, so
// that it has long repeats and copies of itself.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/base.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const bool ultra = data[0] & 1;
    const size_t stretch = size_t{1} << ((data[0] >> 1) & 7);  // 1 to 128 copies
    size_t s = static_cast<size_t>(data[1]) | (static_cast<size_t>(data[2]) << 8);
    s = std::min(s, size - 3);
    const uint8_t* seed = data + 3;
    const uint8_t* edits = seed + s;
    const size_t edit_bytes = size - 3 - s;

    std::vector<uint8_t> base;
    base.reserve(s * stretch);
    for (size_t k = 0; k < stretch && base.size() < (size_t{16} << 10); ++k) {
        base.insert(base.end(), seed, seed + s);
        if (!base.empty()) base[base.size() - 1 - (k * 31) % base.size()] ^= static_cast<uint8_t>(k);
    }
    // 16 KiB show every path of the delta coder that a fuzzer can steer;
    // more only slows it. The ultra parser's tree walks cost most of a run:
    // its delta paths (shallow walks over the region, skips inside matches)
    // show within 8 KiB, and the region choice is the same for both modes.
    const size_t limit = ultra ? size_t{8} << 10 : size_t{16} << 10;
    if (base.size() > limit) base.resize(limit);

    // Inserts could make the source many times the base: stop at twice it.
    std::vector<uint8_t> src = base;
    for (size_t e = 0; e + 4 <= edit_bytes && src.size() <= 2 * limit; e += 4) {
        const size_t at = src.empty() ? 0 : (static_cast<size_t>(edits[e]) | edits[e + 1] << 8) * src.size() / 65536;
        const size_t len = edits[e + 2] & 63;
        switch (edits[e + 2] >> 6) {
            case 0:
            case 1:
                for (size_t i = at; i < std::min(src.size(), at + len); ++i) src[i] = edits[e + 3];
                break;
            case 2: src.insert(src.begin() + static_cast<std::ptrdiff_t>(at), len, edits[e + 3]); break;
            default:
                src.erase(src.begin() + static_cast<std::ptrdiff_t>(at),
                          src.begin() + static_cast<std::ptrdiff_t>(std::min(src.size(), at + len)));
        }
    }

    zarn::Bytes delta;
    zarn::compress_with_base(base, src, delta, ultra);
    auto back = zarn::decompress_with_base(base, delta);
    if (!back.ok() || back->size() != src.size() || (!src.empty() && std::memcmp(back->data(), src.data(), src.size()) != 0))
        std::abort();
    return 0;
}
