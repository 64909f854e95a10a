// The compressors the benchmarks put beside the codec, as sizes: zstd -19
// and xz -9 of a buffer, 0 where this build has no such peer (scripts/deps
// installs them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(ZARN_HAVE_ZSTD)
#include <zstd.h>
#endif
#if defined(ZARN_HAVE_LZMA)
#include <lzma.h>
#endif

namespace zarn::bench {

inline size_t zstd19(const std::vector<uint8_t>& in) {
#if defined(ZARN_HAVE_ZSTD)
    std::vector<uint8_t> out(ZSTD_compressBound(in.size()));
    const size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 19);
    return ZSTD_isError(n) ? 0 : n;
#else
    (void)in;
    return 0;
#endif
}

inline size_t xz9(const std::vector<uint8_t>& in) {
#if defined(ZARN_HAVE_LZMA)
    std::vector<uint8_t> out(lzma_stream_buffer_bound(in.size()));
    size_t pos = 0;
    if (lzma_easy_buffer_encode(9, LZMA_CHECK_CRC64, nullptr, in.data(), in.size(), out.data(), &pos, out.size()) !=
        LZMA_OK)
        return 0;
    return pos;
#else
    (void)in;
    return 0;
#endif
}

}  // namespace zarn::bench
