// The C interface as a host sees it: only zarn.h.
#include "zarn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The 39-byte stored block of "abc" with the stream-start flag.
std::vector<uint8_t> stored_abc() {
    std::vector<uint8_t> b = {'D', 'M', 'I', 'S', 6, 0, 0x23, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0,
                              0,   0,   0,   0,   0, 0, 0,    0, 0, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'};
    const uint32_t crc = 0x364B3FB7;  // CRC-32C of "abc"
    std::memcpy(b.data() + 8, &crc, 4);
    return b;
}

TEST(CInterface, VersionIsStable) {
    const char* v = zarn_version();
    EXPECT_STREQ(v, "0.31.1");
    EXPECT_EQ(v, zarn_version());
}

TEST(CInterface, MaxCompressedLen) {
    struct {
        uint64_t n, want;
    } cases[] = {{0, 1088}, {1, 1089}, {262144, 263232}, {262145, 264257}, {UINT64_MAX, UINT64_MAX}};
    for (auto c : cases) EXPECT_EQ(zarn_max_compressed_len(c.n), c.want) << c.n;
}

TEST(CInterface, FreeIgnoresNullAndEmpty) {
    zarn_free(nullptr, 0);
    zarn_free(nullptr, 10);
    zarn_free(reinterpret_cast<uint8_t*>(uintptr_t{1}), 0);  // the empty-result placeholder
}

TEST(CInterface, DecompressReturnCodes) {
    auto abc = stored_abc();
    uint8_t out[8] = {};
    EXPECT_EQ(zarn_decompress(abc.data(), abc.size(), out, sizeof out), 3);
    EXPECT_EQ(std::string(out, out + 3), "abc");
    EXPECT_EQ(zarn_decompress(abc.data(), abc.size(), out, 2), -1);
    EXPECT_EQ(zarn_decompress(abc.data(), abc.size(), nullptr, 0), -3);
    EXPECT_EQ(zarn_decompress(nullptr, 0, out, sizeof out), -3);
    auto bad = abc;
    bad[8] ^= 1;
    EXPECT_EQ(zarn_decompress(bad.data(), bad.size(), out, sizeof out), -2);
    EXPECT_EQ(zarn_decompress(abc.data(), abc.size() - 1, out, sizeof out), -2);
}

TEST(CInterface, DecompressedLen) {
    auto abc = stored_abc();
    EXPECT_EQ(zarn_decompressed_len(abc.data(), abc.size()), 3);
    EXPECT_EQ(zarn_decompressed_len(nullptr, 0), 0);
    EXPECT_EQ(zarn_decompressed_len(nullptr, 1), -1);
    EXPECT_EQ(zarn_decompressed_len(abc.data(), 5), -1);
}

}  // namespace

namespace {

TEST(CInterface, ParallelAndAllocatingDecoders) {
    auto abc = stored_abc();
    uint8_t out[8] = {};
    EXPECT_EQ(zarn_decompress_parallel(abc.data(), abc.size(), out, sizeof out), 3);
    EXPECT_EQ(zarn_decompress_parallel(abc.data(), abc.size(), out, 2), -1);
    EXPECT_EQ(zarn_decompress_parallel(abc.data(), abc.size(), nullptr, 8), -3);

    uint8_t* p = nullptr;
    size_t n = 99;
    ASSERT_EQ(zarn_decompress2(abc.data(), abc.size(), &p, &n), 0);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(std::string(p, p + n), "abc");
    zarn_free(p, n);

    // The empty input: length 0 and a non-NULL placeholder that zarn_free ignores.
    p = nullptr;
    ASSERT_EQ(zarn_decompress2(nullptr, 0, &p, &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_NE(p, nullptr);
    zarn_free(p, n);

    EXPECT_EQ(zarn_decompress2(nullptr, 1, &p, &n), -1);
    EXPECT_EQ(zarn_decompress2(abc.data(), abc.size(), nullptr, &n), -1);
    EXPECT_EQ(zarn_decompress2(abc.data(), abc.size(), &p, nullptr), -1);
    EXPECT_EQ(zarn_decompress2(abc.data(), abc.size() - 1, &p, &n), -2);
}

}  // namespace
