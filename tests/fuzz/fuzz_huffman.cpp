// Huffman literal sections. The first byte picks the case:
//   bits 0-1  payload version 7, 8 or 9 (3 reads as 9)
//   bit 2     the section reuses a saved table instead of carrying one
//   bit 3     round trip: the rest are literals, coded and decoded again
// then two bytes of literal count (little-endian), then the section.
// Decoding must refuse or succeed without touching bytes it was not given;
// round trips must restore the literals exactly.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "huff8.h"
#include "huffman.h"

namespace {

using zarn::Bytes;
namespace huff8 = zarn::huff8;
namespace huffman = zarn::huffman;

void round_trip(const uint8_t* data, size_t size) {
    huffman::Counts counts{};
    for (size_t i = 0; i < size; ++i) ++counts[data[i]];
    const huffman::Lengths lengths = huffman::build_lengths(counts);
    const huff8::Codes codes = huff8::Codes::from_lengths(lengths);
    for (unsigned version : {8u, 9u}) {
        Bytes section;
        huffman::pack_lengths_v8(lengths, section);
        huff8::encode_with({data, size}, codes, huff8::layout_for(version, size), section);
        const size_t len = section.size();
        if (version == 9) section.resize(len + 8, 0xA5);  // padding values never matter
        std::optional<huff8::Table> saved;
        Bytes out(size);
        auto r = huff8::decode_section(section.data(), section.size(), len, version, false, saved, size, out);
        if (!r.ok()) std::abort();
        if (size > 0 && std::memcmp(out.data(), data, size) != 0) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t mode = data[0];
    if (mode & 8) {
        round_trip(data + 3, size - 3);
        return 0;
    }
    const unsigned version = 7 + std::min(mode & 3, 2);
    const bool reuse = (mode & 4) != 0;
    const size_t n = data[1] | size_t{data[2]} << 8;
    const size_t len = size - 3;
    // Exactly the bytes a block decoder would let the section read: its own in
    // versions 7 and 8, the payload's 8 bytes of padding behind it in 9.
    const size_t readable = len + (version == 9 ? 8 : 0);
    std::unique_ptr<uint8_t[]> section(new uint8_t[readable ? readable : 1]());
    if (len) std::memcpy(section.get(), data + 3, len);
    std::optional<huff8::Table> saved;
    if (reuse && (mode & 0x10)) {
        huffman::Lengths l{};
        for (unsigned b = 0; b < 256; b += 3) l[b] = 9;
        saved = huff8::Table::build(l);
    }
    std::vector<uint8_t> out(n);
    auto r = huff8::decode_section(section.get(), readable, len, version, reuse, saved, n, out);
    (void)r;
    return 0;
}
