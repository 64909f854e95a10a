// Small helpers of the engine's tests: streams made by zlib, bit strings
// built by hand, files, and whether this build runs under the sanitizers.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "deflate/bit_writer.h"
#include "support.h"

namespace kovrin::test {

using zarn::test::kSanitized;

using Bytes = std::vector<uint8_t>;

inline Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A raw deflate stream of `data` made by zlib.
inline Bytes zlib_deflate(const Bytes& data, int level = 6, int strategy = Z_DEFAULT_STRATEGY, int window_bits = 15,
                          int mem_level = 8) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -window_bits, mem_level, strategy);
    Bytes out(deflateBound(&z, data.size()) + 16);
    z.next_in = const_cast<uint8_t*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    ::deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// zlib's stream of `plain`, with a block ended (Z_BLOCK: no alignment, the
// next block starts at whatever bit) after each of `cuts` plain bytes.
inline Bytes zlib_blocks(const Bytes& plain, const std::vector<size_t>& cuts, int level = 6) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&z, plain.size()) + 64 * (cuts.size() + 1));
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    size_t at = 0;
    for (size_t cut : cuts) {
        z.next_in = const_cast<uint8_t*>(plain.data() + at);
        z.avail_in = static_cast<uInt>(cut - at);
        ::deflate(&z, Z_BLOCK);
        at = cut;
    }
    z.next_in = const_cast<uint8_t*>(plain.data() + at);
    z.avail_in = static_cast<uInt>(plain.size() - at);
    ::deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// zlib's inflate of a raw stream: the plain bytes, and how many input bytes
// the stream took; ok is false unless the final block was reached.
struct Inflated {
    bool ok = false;
    Bytes plain;
    size_t consumed = 0;
};

inline Inflated zlib_inflate(const uint8_t* p, size_t n) {
    Inflated r;
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return r;
    z.next_in = const_cast<uint8_t*>(p);
    z.avail_in = static_cast<uInt>(n);
    uint8_t buf[65536];
    int rc;
    do {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        r.plain.insert(r.plain.end(), buf, buf + (sizeof buf - z.avail_out));
    } while (rc == Z_OK);
    r.ok = rc == Z_STREAM_END;
    r.consumed = z.total_in;
    inflateEnd(&z);
    return r;
}

// Bits least significant first, as deflate orders them.
struct Bits {
    deflate::BitWriter w;
    Bits& put(uint64_t value, uint32_t count) {
        w.put(value, count);
        return *this;
    }
    // A Huffman code given most significant bit first, as RFC 1951 writes codes.
    Bits& code(uint32_t code, uint32_t length) {
        for (uint32_t i = length; i-- > 0;) w.put((code >> i) & 1, 1);
        return *this;
    }
    Bytes bytes() { return w.finish().first; }
};

// Fixed-code helpers: a literal byte and the end of block.
inline Bits& fixed_literal(Bits& b, uint32_t c) {
    return c < 144 ? b.code(0x30 + c, 8) : b.code(0x190 + c - 144, 9);
}
inline Bits& fixed_symbol(Bits& b, uint32_t sym) {
    if (sym < 256) return fixed_literal(b, sym);
    if (sym < 280) return b.code(sym - 256, 7);
    return b.code(0xC0 + sym - 280, 8);
}

}  // namespace kovrin::test
