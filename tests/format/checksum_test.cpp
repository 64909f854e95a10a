#include "format/checksum.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "cpu.h"
#include "support.h"

namespace zarn::format {
namespace {

using test::Buf;
using test::from_string;
using test::random_bytes;

using Fn = uint32_t (*)(const uint8_t*, size_t);

// Every CRC path this machine can run, by name.
std::vector<std::pair<const char*, Fn>> crc_paths() {
    std::vector<std::pair<const char*, Fn>> v{{"crc32c", crc32c}, {"portable", crc32c_portable}};
    if (crc32c_hw_available()) v.push_back({"hw", crc32c_hw});
    return v;
}

std::vector<std::pair<const char*, Fn>> sum_paths() {
    std::vector<std::pair<const char*, Fn>> v{{"checksum32", checksum32}, {"sse2", checksum32_sse2}};
#if ZARN_X86
    if (cpu::has_avx2())
#endif
        v.push_back({"avx2", checksum32_avx2});
    return v;
}

// The register that `n` zero bytes turn `r` into, one bit at a time.
uint32_t advance_zeros(uint32_t r, size_t n) {
    for (size_t i = 0; i < 8 * n; ++i) r = (r >> 1) ^ (0x82F63B78u & (0u - (r & 1)));
    return r;
}

TEST(Crc32c, CheckValues) {
    const Buf check = from_string("123456789");
    EXPECT_EQ(crc32c_bitwise(check.data(), check.size()), 0xE3069283u);
    for (auto [name, f] : crc_paths()) {
        EXPECT_EQ(f(check.data(), check.size()), 0xE3069283u) << name;
        EXPECT_EQ(f(nullptr, 0), 0u) << name;
    }
}

// Short lengths, both sides of the lane threshold (3072) and of whole chunks,
// and long odd sizes, each at several unaligned start offsets.
TEST(Crc32c, PathsAgreeWithBitwiseReference) {
    std::vector<size_t> sizes;
    for (size_t n = 0; n <= 100; ++n) sizes.push_back(n);
    for (size_t n : {1023, 1024, 1025, 2048, 3071, 3072, 3073, 3080, 6143, 6144, 6151, 9215, 9216,
                     12345, 65537, 300007})
        sizes.push_back(n);
    const Buf data = random_bytes(300007 + 16, 7);
    for (auto [name, f] : crc_paths())
        for (size_t n : sizes)
            for (size_t off : {0, 1, 3, 7}) {
                if (n > 20000 && off == 3) continue;  // keep the bitwise reference cheap
                ASSERT_EQ(f(data.data() + off, n), crc32c_bitwise(data.data() + off, n))
                    << name << " len " << n << " offset " << off;
            }
}

// Several threads start a long CRC at once; each must get the right value.
// Returns whether all did.
bool race_first_callers() {
    const Buf data = random_bytes(3 * 3072 + 5, 11);
    const uint32_t want = crc32c_bitwise(data.data(), data.size());
    std::atomic<bool> go{false};
    std::vector<uint32_t> got(8, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] {
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            got[t] = crc32c(data.data(), data.size());
        });
    go.store(true, std::memory_order_release);
    for (auto& th : threads) th.join();
    for (uint32_t g : got)
        if (g != want) return false;
    return true;
}

// Other tests in this binary may have built the tables already, so the race
// runs again in a fresh process (the threadsafe death-test style re-executes
// the binary) where these threads are the first callers.
TEST(Crc32c, RacingFirstCallersAllAgree) {
    EXPECT_TRUE(race_first_callers());
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(race_first_callers() ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST(Crc32c, ShiftTablesAdvanceOverZeros) {
    const CrcShift& sh = crc_shift::SHIFT();
    const Buf r = random_bytes(4 * 20, 3);
    for (size_t i = 0; i < 20; ++i) {
        uint32_t x;
        std::memcpy(&x, r.data() + 4 * i, 4);
        for (int s = 0; s < 3; ++s) EXPECT_EQ(sh.apply(s, x), advance_zeros(x, 1024 * (s + 1))) << s;
    }
    // The identity operator expands to the plain byte positions.
    std::array<uint32_t, 32> id{};
    for (int n = 0; n < 32; ++n) id[n] = 1u << n;
    const ByteTables t = byte_tables(id);
    for (int j = 0; j < 4; ++j)
        for (uint32_t b : {0u, 1u, 0x5Au, 0xFFu}) EXPECT_EQ(t[j][b], b << (8 * j));
}

TEST(Checksum32, Vectors) {
    const Buf abc = from_string("abc");
    const Buf ff(100000, 0xFF);
    EXPECT_EQ(checksum32_scalar(abc.data(), 3), 0x024D0127u);
    EXPECT_EQ(checksum32_scalar(ff.data(), ff.size()), 0x21501961u);
    for (auto [name, f] : sum_paths()) {
        EXPECT_EQ(f(nullptr, 0), 1u) << name;
        EXPECT_EQ(f(abc.data(), abc.size()), 0x024D0127u) << name;
        EXPECT_EQ(f(ff.data(), ff.size()), 0x21501961u) << name;
    }
}

// Random sizes and offsets, plus sizes around the 32-byte group and the
// 128-group run, with all-0xFF data where the 16-bit column sums peak.
TEST(Checksum32, VectorPathsAgreeWithScalar) {
    const Buf data = random_bytes(1 << 20, 5);
    const Buf ff(1 << 20, 0xFF);
    std::vector<size_t> sizes;
    for (size_t n = 0; n <= 70; ++n) sizes.push_back(n);
    for (size_t n : {4095, 4096, 4097, 4096 * 2 + 31, 4096 * 3 + 33, (1 << 20) - 8}) sizes.push_back(n);
    const Buf r = random_bytes(8 * 40, 9);
    for (size_t i = 0; i < 40; ++i) {
        uint32_t v;
        std::memcpy(&v, r.data() + 8 * i, 4);
        sizes.push_back(v % ((1 << 20) - 16));
    }
    for (auto [name, f] : sum_paths())
        for (size_t n : sizes)
            for (size_t off : {0, 1, 5, 15}) {
                if (n + off > data.size()) continue;
                ASSERT_EQ(f(data.data() + off, n), checksum32_scalar(data.data() + off, n))
                    << name << " len " << n << " offset " << off;
                ASSERT_EQ(f(ff.data() + off, n), checksum32_scalar(ff.data() + off, n))
                    << name << " 0xFF len " << n << " offset " << off;
            }
}

}  // namespace
}  // namespace zarn::format
