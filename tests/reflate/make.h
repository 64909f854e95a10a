// Deflate streams the reflate tests make themselves with zlib: word text
// with matches near and far, deflated with any parameters and flushes.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bytes.h"

namespace zarn::reflate::test {

// Words from a small vocabulary picked by a fixed LCG, now and then a byte
// that breaks a match.
inline Bytes words(size_t n, uint32_t seed) {
    static const char* vocab[] = {"stream ", "block ", "window ", "match ", "literal ", "the ", "of ", "zlib ",
                                  "deflate ", "chunk ", "header ", "bits ", "\n", "tree ", "code ", "length ",
                                  "worker ", "seam ", "plain ", "side "};
    Bytes out;
    uint32_t x = seed;
    while (out.size() < n) {
        x = x * 1103515245u + 12345u;
        const char* w = vocab[(x >> 16) % 20];
        out.insert(out.end(), w, w + std::strlen(w));
        if ((x & 0x3FF) == 7) out.push_back(static_cast<uint8_t>(x >> 24));
    }
    out.resize(n);
    return out;
}

// zlib's raw deflate; deflate is called with `flush` at each offset of
// `flushes` (increasing) before it goes on, and with Z_FINISH at the end.
// Empty when zlib fails.
inline Bytes deflate_raw(const Bytes& in, int level, int mem = 8, int strategy = Z_DEFAULT_STRATEGY, int wbits = 15,
                         const std::vector<size_t>& flushes = {}, int flush = Z_SYNC_FLUSH) {
    z_stream s{};
    if (deflateInit2(&s, level, Z_DEFLATED, -wbits, mem, strategy) != Z_OK) return {};
    Bytes out(deflateBound(&s, in.size()) + 64 * (flushes.size() + 1));
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    size_t at = 0;
    bool ok = true;
    for (size_t f : flushes) {
        s.next_in = const_cast<Bytef*>(in.data() + at);
        s.avail_in = static_cast<uInt>(f - at);
        ok &= deflate(&s, flush) == Z_OK;
        at = f;
    }
    s.next_in = const_cast<Bytef*>(in.data() + at);
    s.avail_in = static_cast<uInt>(in.size() - at);
    ok &= deflate(&s, Z_FINISH) == Z_STREAM_END;
    out.resize(ok ? s.total_out : 0);
    deflateEnd(&s);
    return out;
}

}  // namespace zarn::reflate::test
