// Sizes of record-shaped files at the max, ultra and cold levels with and
// without the records path, next to zstd -19 and xz -9 of the same files.
// Every zarn result is verified to restore.
//
//   bench_main_records FILE...
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_util.h"
#include "zarn.h"

#if ZARN_HAVE_ZSTD
#include <zstd.h>
#endif
#if ZARN_HAVE_LZMA
#include <lzma.h>
#endif

namespace {

using zarn::bench::Buf;
using zarn::bench::read_file;

// Returns -1 when compression fails and -2 when decompression does not give back exactly in.size()
// bytes equal to the input. Otherwise it returns the compressed size. The output buffer is
// released with zarn_free(p, n) in every case past compression.
long long zarn_size(const Buf& in, int level, unsigned records) {
    uint8_t* p = nullptr;
    size_t n = 0;
    if (zarn_compress2(in.data(), in.size(), level, records, 1, &p, &n) != 0) return -1;
    Buf back(in.size());
    const bool ok = zarn_decompress(p, n, back.data(), back.size()) == static_cast<int64_t>(in.size()) && back == in;
    zarn_free(p, n);
    return ok ? static_cast<long long>(n) : -2;
}

// Returns -1 on a zstd error or when zstd is not built in.
long long zstd_size(const Buf& in, int level) {
#if ZARN_HAVE_ZSTD
    Buf out(ZSTD_compressBound(in.size()));
    size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), level);
    return ZSTD_isError(n) ? -1 : static_cast<long long>(n);
#else
    (void)in, (void)level;
    return -1;
#endif
}

// pos starts at 0 and ends as the number of bytes written, which is the .xz size including its
// CRC64 check. Any result but LZMA_OK gives -1.
long long xz_size(const Buf& in, uint32_t preset) {
#if ZARN_HAVE_LZMA
    Buf out(lzma_stream_buffer_bound(in.size()));
    size_t pos = 0;
    if (lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr, in.data(), in.size(), out.data(), &pos,
                                out.size()) != LZMA_OK)
        return -1;
    return static_cast<long long>(pos);
#else
    (void)in, (void)preset;
    return -1;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("%-22s %10s %10s %10s %10s %10s %10s %10s %10s %10s\n", "file", "bytes", "max", "max+rec",
                "ultra", "ultra+rec", "cold", "cold+rec", "zstd -19", "xz -9");
    int failures = 0;
    for (int i = 1; i < argc; ++i) {
        Buf in = read_file(argv[i]);
        std::string name = argv[i];
        // find_last_of gives npos when there is no '/', and npos + 1 wraps to 0, which keeps the
        // whole name.
        name = name.substr(name.find_last_of('/') + 1);
        long long s[6];
        const int levels[3] = {3, 4, 5};
        for (int k = 0; k < 6; ++k) {
            // k runs 0..5, choosing level k/2 and records k%2. For example, k=3 is level 4 with
            // records, matching the column order max, max+rec, ultra, ultra+rec, cold, cold+rec.
            s[k] = zarn_size(in, levels[k / 2], k % 2);
            // Only failed round trips count as failures; a compression error (-1) is just printed.
            if (s[k] == -2) ++failures;
        }
        std::printf("%-22s %10zu %10lld %10lld %10lld %10lld %10lld %10lld %10lld %10lld\n", name.c_str(), in.size(),
                    s[0], s[1], s[2], s[3], s[4], s[5], zstd_size(in, 19), xz_size(in, 9));
        // Flushing after each file lets rows appear as each file finishes.
        std::fflush(stdout);
    }
    // The exit status is 1 if any zarn result failed to restore.
    return failures ? 1 : 0;
}
