// The side info that open_in writes is stored data: for streams whose zlib
// parameters were already found before detection was reworked, the bytes
// must stay exactly what they were, so that nothing already stored could
// have been written differently. The expected lengths and hashes were taken
// from the code as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "reflate/make.h"
#include "reflate/mod.h"
#include "support.h"

namespace zarn::reflate {
namespace {

uint64_t fnv1a(const Bytes& b) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t c : b) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

struct Pinned {
    size_t size;
    uint32_t seed;
    int level, mem, strategy, wbits;
    size_t side_len;
    uint64_t side_hash;
};

// Word text deflated by zlib where the parameters found were zlib's own:
// single-block and multi-block streams, every level, memLevels 1, 5, 8
// and 9, small windows and the filtered strategy; and a stream of stored
// blocks only, which keeps the default parameters.
constexpr Pinned PINNED[] = {
#include "pinned_side.inc"
};

TEST(ReflatePinned, SideInfoUnchanged) {
    size_t n = 0;
    for (const Pinned& p : PINNED) {
        // Sanitizer builds leave out the largest streams.
        if (zarn::test::kSanitized && p.size >= 300000) continue;
        const Bytes plain = test::words(p.size, p.seed);
        const Bytes s = test::deflate_raw(plain, p.level, p.mem, p.strategy, p.wbits);
        ASSERT_FALSE(s.empty());
        const auto o = open_in(s.data(), s.size(), size_t{1} << 20);
        ASSERT_TRUE(o);
        char what[160];
        std::snprintf(what, sizeof what, "{%zu, %u, %d, %d, %d, %d, %zu, 0x%016llxull},", p.size, p.seed, p.level, p.mem,
                      p.strategy, p.wbits, o->side.size(), static_cast<unsigned long long>(fnv1a(o->side)));
        EXPECT_EQ(o->side.size(), p.side_len) << what;
        EXPECT_EQ(fnv1a(o->side), p.side_hash) << what;
        ++n;
    }
    EXPECT_GE(n, 20u);
}

}  // namespace
}  // namespace zarn::reflate
