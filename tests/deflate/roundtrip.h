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

// Runs f with this thread, and every worker it starts, on the first n
// processors (the library's worker count follows the affinity); gives f's
// result.
template <class F>
decltype(auto) on_processors(size_t n, F&& f) {
    cpu_set_t all, few;
    CPU_ZERO(&all);
    sched_getaffinity(0, sizeof all, &all);
    CPU_ZERO(&few);
    size_t k = 0;
    for (int c = 0; c < CPU_SETSIZE && k < n; ++c)
        if (CPU_ISSET(c, &all)) CPU_SET(c, &few), ++k;
    sched_setaffinity(0, sizeof few, &few);
    struct Restore {
        cpu_set_t set;
        ~Restore() { sched_setaffinity(0, sizeof set, &set); }
    } restore{all};
    return f();
}

inline bool is_def3(const Bytes& b) { return b.size() >= 8 && std::memcmp(b.data(), "ZARNDEF3", 8) == 0; }

}  // namespace zarn::deflate::test
