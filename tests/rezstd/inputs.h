// Inputs for the stream re-creation tests: real text and binaries from the machine, random bytes, zeros and a mix, at any size.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"

namespace zarn::test::rezstd {

struct Input {
    std::string name;
    Buf bytes;
};

// A source of at least `n` bytes cut to n; fails the test when the machine's
// files are missing rather than testing less.
inline Buf take(const Buf& src, size_t n) {
    EXPECT_GE(src.size(), n) << "test input source too small";
    return Buf(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(std::min(n, src.size())));
}

inline const Buf& text_source() {
    static const Buf b = concat({corpus("/usr/share/common-licenses", 256 << 10), corpus("/usr/include", 5 << 20)});
    return b;
}
inline const Buf& binary_source() {
    static const Buf b = corpus("/usr/bin", 5 << 20);
    return b;
}

// Stretches of text, binary, zeros and random bytes taking turns.
inline Buf mixed(size_t n) {
    Buf out;
    const Buf& t = text_source();
    const Buf& b = binary_source();
    size_t k = 0;
    while (out.size() < n) {
        size_t step = std::min<size_t>(n - out.size(), 3000 + (k * 7919) % 20000);
        size_t at = (k * 104729) % (1 << 20);
        switch (k % 4) {
            case 0: out.insert(out.end(), t.begin() + at, t.begin() + at + step); break;
            case 1: out.insert(out.end(), b.begin() + at, b.begin() + at + step); break;
            case 2: out.insert(out.end(), step, 0); break;
            default: {
                Buf r = random_bytes(step, k);
                out.insert(out.end(), r.begin(), r.end());
            }
        }
        ++k;
    }
    return out;
}

// The five kinds at one size.
inline std::vector<Input> inputs_of_size(size_t n) {
    return {{"text", take(text_source(), n)},
            {"binary", take(binary_source(), n)},
            {"random", random_bytes(n, n + 1)},
            {"zeros", Buf(n, 0)},
            {"mixed", mixed(n)}};
}

// The sizes every producer is tried at: empty, tiny, around the 64 KiB and
// 128 KiB boundaries, 1 MiB and 5 MB.
inline std::vector<size_t> boundary_sizes(bool big) {
    std::vector<size_t> s = {0};
    for (size_t i = 1; i <= 64; ++i) s.push_back(i);
    for (size_t v : {size_t{100}, size_t{1000}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{131071},
                     size_t{131072}, size_t{131073}})
        s.push_back(v);
    if (big) {
        s.push_back(1 << 20);
        s.push_back(5000000);
    }
    return s;
}

}  // namespace zarn::test::rezstd
