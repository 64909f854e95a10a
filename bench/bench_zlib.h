// zlib as the benchmarks' peer: raw deflate at a level, and raw inflate
// into a buffer of the known size.
#pragma once

#include <zlib.h>

#include "bench_util.h"

namespace zarn::bench {

inline Buf deflate_raw(const Buf& in, int level, int mem_level = 8) {
    z_stream s{};
    deflateInit2(&s, level, Z_DEFLATED, -15, mem_level, Z_DEFAULT_STRATEGY);
    Buf out(deflateBound(&s, in.size()));
    s.next_in = const_cast<Bytef*>(in.data());
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

inline bool inflate_raw(const uint8_t* p, size_t n, Buf& out) {
    z_stream s{};
    inflateInit2(&s, -15);
    s.next_in = const_cast<Bytef*>(p);
    s.avail_in = static_cast<uInt>(n);
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&s, Z_FINISH);
    inflateEnd(&s);
    return rc == Z_STREAM_END && s.total_out == out.size();
}

}  // namespace zarn::bench
