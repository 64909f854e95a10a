// Plain compression output pinned at every level: the base-delta coder
// shares the coded-block driver and the ultra match state with the levels,
// and tuning it must not move a single byte of what the levels write.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "format/checksum.h"
#include "support.h"
#include "zarn.h"

namespace zarn {
namespace {

using test::Buf;

// Text-like input built from a fixed generator, so the bytes are the same on
// every machine: words, copies of earlier stretches (from a few bytes to
// several KiB, near and far back), runs of one byte and random spans.
Buf pinned_input(size_t n, uint64_t seed) {
    static const char* const kWords[] = {"the ",     "delta ",  "base ",   "version ", "of ",       "a ",
                                         "record ",  "and ",    "match ",  "long ",    "history\n", "unit ",
                                         "region ",  "block ",  "coded ",  "stream ",  "offset ",   "= ",
                                         "{ ",       "} ",      "int ",    "return ",  ";\n",       "0x1F "};
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 7;
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    Buf out;
    out.reserve(n + 16384);
    while (out.size() < n) {
        const uint64_t r = next();
        const unsigned kind = static_cast<unsigned>(r % 100);
        if (kind < 70 || out.size() < 20000) {
            const char* w = kWords[(r >> 8) % (sizeof kWords / sizeof kWords[0])];
            out.insert(out.end(), w, w + std::char_traits<char>::length(w));
        } else if (kind < 94) {
            const size_t len = 8 + static_cast<size_t>((r >> 8) % (kind < 90 ? 300 : 12000));
            const size_t back = 16 + static_cast<size_t>((r >> 24) % (out.size() - 16));
            const size_t from = out.size() - back;
            for (size_t i = 0; i < len; ++i) out.push_back(out[from + i]);
        } else if (kind < 97) {
            out.insert(out.end(), 40 + (r >> 8) % 600, static_cast<uint8_t>(r >> 20));
        } else {
            const size_t len = 16 + static_cast<size_t>((r >> 8) % 2000);
            for (size_t i = 0; i < len; ++i) out.push_back(static_cast<uint8_t>(next() >> 32));
        }
    }
    out.resize(n);
    return out;
}

// Length and CRC-32C of an output, as one printable figure.
std::string digest(const uint8_t* p, size_t n) {
    char text[40];
    std::snprintf(text, sizeof text, "%zu/%08x", n, format::crc32c(p, n));
    return text;
}

std::string digest_of_level(const Buf& in, int32_t level, uint32_t threads) {
    uint8_t* p = nullptr;
    size_t n = 0;
    if (zarn_compress2(in.data(), in.size(), level, 0, threads, &p, &n) != 0) return "failed";
    std::string d = digest(p, n);
    zarn_free(p, n);
    return d;
}

struct Pin {
    int32_t level;
    uint32_t threads;
    const char* expected;
};

TEST(LevelsPinned, EveryLevelWritesTheRecordedBytes) {
    const Buf in = pinned_input(size_t{3} << 19, 20);  // 1.5 MiB
    const Pin pins[] = {
        {0, 1, "424595/b07d7555"}, {1, 1, "486493/ced5a333"}, {2, 1, "425720/588bdbdc"},
        {3, 1, "191069/4321fcd6"}, {4, 1, "174036/edbb9560"}, {6, 1, "191069/4321fcd6"},
        {0, 0, "424595/b07d7555"}, {3, 0, "191069/4321fcd6"}, {4, 0, "174036/edbb9560"},
    };
    for (const Pin& pin : pins) {
        EXPECT_EQ(digest_of_level(in, pin.level, pin.threads), pin.expected)
            << "level " << pin.level << ", threads " << pin.threads;
    }
}

TEST(LevelsPinned, ColdLevel) {
    const Buf in = pinned_input(size_t{1} << 18, 21);
    EXPECT_EQ(digest_of_level(in, 5, 1), "29006/fe1f921c");
}

// Over 8 MiB the max_long and ultra levels add long-distance matches.
TEST(LevelsPinned, LongMatchesAboveEightMegabytes) {
    Buf in = pinned_input(size_t{5} << 20, 22);
    const Buf far = test::random_bytes(size_t{2} << 20, 23);
    in.insert(in.end(), far.begin(), far.end());
    in.insert(in.end(), in.begin() + (1 << 20), in.begin() + (3 << 20));  // 9 MiB
    EXPECT_EQ(digest_of_level(in, 6, 1), "2622278/bb24bebc");
    if (test::kSanitized) return;  // the ultra parser over 9 MiB: release builds only
    EXPECT_EQ(digest_of_level(in, 4, 1), "2602395/92297e7b");
}

}  // namespace
}  // namespace zarn
