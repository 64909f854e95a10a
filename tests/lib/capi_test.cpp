// The C interface as a host sees it: only zarn.h.
#include "zarn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The 39-byte stored block of "abc" with the stream-start flag.
std::vector<uint8_t> stored_abc() {
    // The version is 6 and the flags are 0x23, raw_len is 3 at offset 12 and literals_len is 3 at
    // offset 32; the checksum bytes at 8 are filled below.
    std::vector<uint8_t> b = {'D', 'M', 'I', 'S', 6, 0, 0x23, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0,
                              0,   0,   0,   0,   0, 0, 0,    0, 0, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'};
    const uint32_t crc = 0x364B3FB7;  // CRC-32C of "abc"
    // memcpy stores the value in host byte order, which matches the little-endian field on
    // little-endian hosts.
    std::memcpy(b.data() + 8, &crc, 4);
    return b;
}

TEST(CInterface, VersionIsStable) {
    const char* v = zarn_version();
    EXPECT_STREQ(v, "0.32.0");
    // Each call returns the same pointer, not a fresh string.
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
    // zarn_free does nothing for a null pointer or a zero length, which covers the non-null
    // placeholder pointer zarn_decompress2 returns for empty results.
    zarn_free(reinterpret_cast<uint8_t*>(uintptr_t{1}), 0);  // the empty-result placeholder
}

TEST(CInterface, DecompressReturnCodes) {
    auto abc = stored_abc();
    uint8_t out[8] = {};
    // Success returns the byte count; -1 means the output is too small, -3 a null buffer, -2
    // corrupt input such as a flipped checksum bit or a cut payload.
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
    // Here a null, empty input is a valid stream of length 0, while zarn_decompress gives -3 for
    // it.
    EXPECT_EQ(zarn_decompressed_len(nullptr, 0), 0);
    EXPECT_EQ(zarn_decompressed_len(nullptr, 1), -1);
    // Five bytes cannot hold a header; this call reports every failure as -1 rather than -2.
    EXPECT_EQ(zarn_decompressed_len(abc.data(), 5), -1);
}

}  // namespace

namespace {

TEST(CInterface, ParallelAndAllocatingDecoders) {
    auto abc = stored_abc();
    uint8_t out[8] = {};
    EXPECT_EQ(zarn_decompress_parallel(abc.data(), abc.size(), out, sizeof out), 3);
    EXPECT_EQ(zarn_decompress_parallel(abc.data(), abc.size(), out, 2), -1);
    // Null output is refused with -3 even when a nonzero capacity is claimed.
    EXPECT_EQ(zarn_decompress_parallel(abc.data(), abc.size(), nullptr, 8), -3);

    uint8_t* p = nullptr;
    // n starts at 99 so that the check shows the call overwrote it.
    size_t n = 99;
    ASSERT_EQ(zarn_decompress2(abc.data(), abc.size(), &p, &n), 0);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(std::string(p, p + n), "abc");
    // The allocated result is released with its length through zarn_free.
    zarn_free(p, n);

    // The empty input: length 0 and a non-NULL placeholder that zarn_free ignores.
    p = nullptr;
    ASSERT_EQ(zarn_decompress2(nullptr, 0, &p, &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_NE(p, nullptr);
    zarn_free(p, n);

    // Null arguments give -1 in this call, while corrupt input gives -2.
    EXPECT_EQ(zarn_decompress2(nullptr, 1, &p, &n), -1);
    EXPECT_EQ(zarn_decompress2(abc.data(), abc.size(), nullptr, &n), -1);
    EXPECT_EQ(zarn_decompress2(abc.data(), abc.size(), &p, nullptr), -1);
    EXPECT_EQ(zarn_decompress2(abc.data(), abc.size() - 1, &p, &n), -2);
}

}  // namespace

namespace {

std::vector<uint8_t> text(size_t n) {
    std::vector<uint8_t> v(n);
    const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon, "};
    size_t i = 0, w = 0;
    while (i < n) {
        // The word index (w * 7 + w / 3) % 5 gives alpha, gamma, epsilon, gamma, epsilon for w = 0
        // to 4, repetitive text that compresses well; the last word is cut at n.
        const char* s = words[(w * 7 + w / 3) % 5];
        for (; *s && i < n; ++s) v[i++] = static_cast<uint8_t>(*s);
        ++w;
    }
    return v;
}

TEST(CInterface, FixedBufferCompressorCodes) {
    for (auto compress : {zarn_compress, zarn_compress_fast, zarn_compress_turbo, zarn_compress_parallel,
                          zarn_compress_max, zarn_compress_ultra, zarn_compress_max_parallel,
                          zarn_compress_ultra_parallel}) {
        auto in = text(100000);
        // A buffer of zarn_max_compressed_len bytes is always enough, so a short result means the
        // compressor worked.
        std::vector<uint8_t> dst(zarn_max_compressed_len(in.size()));
        int64_t n = compress(in.data(), in.size(), dst.data(), dst.size());
        ASSERT_GT(n, 0);
        ASSERT_LT(static_cast<size_t>(n), in.size());
        EXPECT_EQ(zarn_decompressed_len(dst.data(), static_cast<size_t>(n)), static_cast<int64_t>(in.size()));
        std::vector<uint8_t> back(in.size());
        EXPECT_EQ(zarn_decompress(dst.data(), static_cast<size_t>(n), back.data(), back.size()),
                  static_cast<int64_t>(in.size()));
        EXPECT_EQ(back, in);

        // One byte short: -1, and dst is not written.
        std::vector<uint8_t> small(static_cast<size_t>(n) - 1, 0xEE);
        EXPECT_EQ(compress(in.data(), in.size(), small.data(), small.size()), -1);
        // The 0xEE fill shows a failing call leaves the buffer untouched rather than partly
        // written.
        for (uint8_t b : small) ASSERT_EQ(b, 0xEE);

        uint8_t one = 0;
        EXPECT_EQ(compress(in.data(), in.size(), &one, 0), -1);
        EXPECT_EQ(compress(nullptr, 0, dst.data(), dst.size()), -2);
        EXPECT_EQ(compress(in.data(), in.size(), nullptr, 0), -2);
        // Capacities of 2^63 and above give -2 like a null buffer.
        EXPECT_EQ(compress(in.data(), in.size(), dst.data(), size_t{1} << 63), -2);
        // A huge capacity below 2^63 is not an allocation request.
        EXPECT_EQ(compress(in.data(), in.size(), dst.data(), (size_t{1} << 63) - 1), n);
        // The empty input compresses to nothing.
        EXPECT_EQ(compress(in.data(), 0, dst.data(), dst.size()), 0);
    }
}

}  // namespace

#include "support.h"

namespace {

// Round trips of real and boundary-sized inputs through the exported calls
// only, at every level this build offers.
TEST(CInterface, RoundTripsAtEveryLevel) {
    using zarn::test::Buf;
    std::vector<std::pair<std::string, Buf>> inputs;
    inputs.push_back({"empty", {}});
    for (size_t n = 1; n <= 11; ++n) inputs.push_back({"tiny " + std::to_string(n), zarn::test::random_bytes(n, n)});
    // Sanitizer builds take a MiB of the large inputs: the boundary sizes are the same.
    const size_t large = zarn::test::kSanitized ? 1 << 20 : 6 << 20;
    Buf text = zarn::test::corpus("/usr/share/common-licenses", large);
    if (text.size() < 300000) text = zarn::test::corpus("/usr/include", large);
    // Sizes around 262144, the largest raw_len one block may hold, exercise the split into a
    // second block.
    for (size_t n : {262143u, 262144u, 262145u}) {
        Buf b(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::min(n, text.size())));
        // resize pads with 'x' when the corpus is shorter than n.
        b.resize(n, 'x');
        inputs.push_back({"text " + std::to_string(n), b});
    }
    inputs.push_back({"text several MiB", text});
    inputs.push_back({"one byte 1 MiB", Buf(1 << 20, 'z')});
    inputs.push_back({"random", zarn::test::random_bytes(700000, 5)});
    inputs.push_back({"elf", zarn::test::read_file("/bin/ls")});
    inputs.push_back(
        {"binaries", zarn::test::corpus("/usr/lib/x86_64-linux-gnu/gconv", std::min<size_t>(large, 3 << 20))});

    for (const auto& [name, in] : inputs) {
        for (int32_t level = 0; level <= 6; ++level) {
            // Threads play no role in the records forms.
            // The ultra and cold levels code a megabyte or two a second:
            // large inputs are left to their own tests.
            if ((level == 4 || level == 5) && in.size() > 70000) continue;
            // Each pair is records and threads; a thread count of 0 is tried alongside 1, and 4
            // only in the records form.
            for (auto [records, threads] : {std::pair{0u, 1u}, std::pair{0u, 0u}, std::pair{1u, 4u}}) {
                uint8_t* packed = nullptr;
                size_t packed_len = 0;
                int32_t rc = zarn_compress2(in.data(), in.size(), level, records, threads, &packed, &packed_len);
                if (rc == -1) continue;  // level not in this build
                ASSERT_EQ(rc, 0) << name;
                ASSERT_EQ(zarn_decompressed_len(packed, packed_len), static_cast<int64_t>(in.size()))
                    << name << " level " << level;
                // One spare byte shows that the decoder returns the stream's length, not the
                // buffer's capacity.
                Buf out(in.size() + 1);
                ASSERT_EQ(zarn_decompress(packed, packed_len, out.data(), out.size()),
                          static_cast<int64_t>(in.size()))
                    << name << " level " << level;
                out.resize(in.size());
                ASSERT_EQ(out, in) << name << " level " << level;
                // A null output is refused with -3, so the size + 1 buffer keeps the empty-input
                // case from failing.
                Buf par(in.size() + 1);  // never NULL, even for the empty input
                ASSERT_EQ(zarn_decompress_parallel(packed, packed_len, par.data(), par.size()),
                          static_cast<int64_t>(in.size()));
                par.resize(in.size());
                ASSERT_EQ(par, in);
                zarn_free(packed, packed_len);
            }
        }
    }
}

}  // namespace
