// Containers through the C API: compressed with zarn_compress2, restored
// with both decoders, and the envelope told from the direct form.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>

#include <cstring>
#include <string>

#include "bytes.h"
#include "zarn.h"

namespace zarn::deflate::test {

// zarn_compress2 at `level` (3 is max) with `threads` (1: one thread, 0:
// parallel units).
inline Bytes max_level(const Bytes& in, uint32_t threads, int32_t level = 3) {
    uint8_t* out = nullptr;
    size_t n = 0;
    EXPECT_EQ(zarn_compress2(in.data(), in.size(), level, 0, threads, &out, &n), 0);
    Bytes b(out, out + n);
    zarn_free(out, n);
    return b;
}

// zarn_decompress and zarn_decompress_parallel both give back `original`.
inline void restores(const Bytes& packed, const Bytes& original, const std::string& what) {
    Bytes out(original.size() + 1);
    EXPECT_EQ(zarn_decompress(packed.data(), packed.size(), out.data(), out.size()), static_cast<int64_t>(original.size()))
        << what;
    out.resize(original.size());
    EXPECT_EQ(out, original) << what;
    Bytes par(original.size() + 1);
    EXPECT_EQ(zarn_decompress_parallel(packed.data(), packed.size(), par.data(), par.size()),
              static_cast<int64_t>(original.size()))
        << what;
    par.resize(original.size());
    EXPECT_EQ(par, original) << what;
}

// Runs `f` with the calling thread (and the threads it starts) on `n`
// processors, so that the library's worker count is n.
template <class F>
auto on_cpus(size_t n, F&& f) {
    cpu_set_t all, some;
    sched_getaffinity(0, sizeof all, &all);
    CPU_ZERO(&some);
    for (int c = 0, k = 0; c < CPU_SETSIZE && static_cast<size_t>(k) < n; ++c)
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &some);
            ++k;
        }
    sched_setaffinity(0, sizeof some, &some);
    auto r = f();
    sched_setaffinity(0, sizeof all, &all);
    return r;
}

inline bool is_def3(const Bytes& b) { return b.size() >= 8 && std::memcmp(b.data(), "ZARNDEF3", 8) == 0; }

}  // namespace zarn::deflate::test
