// A zlib stream names its window in its header; the walk hands it to the
// reflate engine, whose side info then records that window even where the
// stream's distances would have allowed a smaller one.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>

#include "deflate.h"
#include "reflate/mod.h"

namespace zarn::deflate {
namespace {

Bytes text(size_t n) {
    std::string s;
    for (uint32_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i * 7919 % 1000) + " of the window test\n";
    return Bytes(s.begin(), s.begin() + static_cast<long>(n));
}

Bytes zlib_stream(const Bytes& plain, int window_bits) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes out(deflateBound(&z, plain.size()));
    z.next_in = const_cast<uint8_t*>(plain.data());
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(::deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

bool holds(const Bytes& hay, const Bytes& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(DeflateWindow, ZlibHeaderWindowReachesTheEngine) {
    // 3,000 bytes: every distance lies within a window of 12 bits.
    const Bytes plain = text(3000);
    for (int window : {12, 13, 15}) {
        const Bytes z = zlib_stream(plain, window);
        ASSERT_EQ(z[0] >> 4, window - 8);
        const auto named = reflate::open_in(z.data() + 2, z.size() - 2, size_t{1} << 20, 1, UINT64_MAX,
                                            static_cast<uint8_t>(window));
        ASSERT_TRUE(named) << window;
        EXPECT_EQ(named->side[1] >> 4, window);
        const auto parts = open_parts(z.data(), z.size(), 0, false);
        ASSERT_TRUE(parts) << window;
        EXPECT_TRUE(holds(parts->raw, named->side)) << window;
    }
}

}  // namespace
}  // namespace zarn::deflate
