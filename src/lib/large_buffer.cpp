/*
 * Helps large buffers get their pages cheaply: advise_large asks for large-page backing of the
 * whole 2 MiB pages inside a range, touch_large faults a range's pages in from the worker pool,
 * and reserve_large reserves a Bytes buffer and advises its capacity.
 */
#include "large_buffer.h"

#include <algorithm>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "pool.h"

namespace zarn {

void advise_large(void* p, size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(p);
    // Rounds the start up and the end down to 2 MiB: p at 1 MiB with n of 4 MiB gives first 2 MiB
    // and last 4 MiB, one large page.
    const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t last = (begin + n) & ~(kHuge - 1);
    // Only the whole large pages inside; failure is harmless.
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)p;
    (void)n;
#endif
}

void touch_large(uint8_t* p, size_t n) {
    constexpr size_t kPage = 4096;
    constexpr size_t kPiece = size_t{2} << 20;
    const size_t pieces = (n + kPiece - 1) / kPiece;
    // One thread would only do what the filling thread does anyway.
    if (pieces < 2 || threads() < 2) return;
    par_map_units(pieces, [&](size_t i) {
        const size_t end = std::min(n, (i + 1) * kPiece);
        for (size_t at = i * kPiece; at < end; at += kPage) p[at] = 0;
    });
}

void reserve_large(Bytes& out, size_t n) {
    out.reserve(n);
    advise_large(out.data(), out.capacity());
}

}  // namespace zarn
