#include "lib/max.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "deflate.h"
#include "lib/coded.h"
#include "lib/decompress.h"
#include "lib/parallel.h"
#include "support.h"

namespace zarn {
namespace {

using test::Buf;

Bytes plain(const Buf& in, bool long_matches) {
    Bytes out;
    compress_max_from(in.data(), in.size(), 0, false, long_matches, out);
    return out;
}

Buf gzip_of(const Buf& in) {
    char path[] = "/tmp/zarn_max_test_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return {};
    FILE* f = fdopen(fd, "wb");
    fwrite(in.data(), 1, in.size(), f);
    fclose(f);
    const std::string cmd = std::string("gzip -n -6 -f ") + path;
    if (std::system(cmd.c_str()) != 0) return {};
    Buf gz = test::read_file(std::string(path) + ".gz");
    std::remove((std::string(path) + ".gz").c_str());
    return gz;
}

// Inputs the chain looks at (containers, an image that does not re-code)
// and inputs it never does: while no transform takes them, every level
// writes exactly its plain coding, with or without PART.
TEST(MaxLevels, DeclinedInputsAreCodedPlainly) {
    Buf text = test::corpus("/usr/include", 300000);
    Buf jpeg_like = test::concat({{0xFF, 0xD8, 0xFF, 0xE0}, test::random_bytes(5000, 3)});
    Buf zip_head = test::concat({{0x50, 0x4B, 0x03, 0x04}, text});
    for (const Buf* in : {&text, &jpeg_like, &zip_head}) {
        Bytes out{7};
        EXPECT_FALSE(detector_chain(in->data(), in->size(), out, compress_into_max));
        EXPECT_EQ(out, Bytes{7});
        for (bool part : {false, true}) {
            const bool saved = PART;
            PART = part;
            Bytes max, max_long;
            compress_into_max(in->data(), in->size(), max);
            compress_into_max_long(in->data(), in->size(), max_long);
            PART = saved;
            EXPECT_EQ(max, plain(*in, false));
            EXPECT_EQ(max_long, plain(*in, true));
        }
    }
}

TEST(MaxLevels, GzipGoesThroughTheDeflateBranch) {
    Buf text = test::corpus("/usr/include", 300000);
    Buf gz = gzip_of(text);
    Bytes out{7};
    ASSERT_TRUE(detector_chain(gz.data(), gz.size(), out, compress_into_max));
    auto restored = decompress(out.data() + 1, out.size() - 1);
    ASSERT_TRUE(restored.ok());
    EXPECT_EQ(restored.value(), gz);
}

TEST(MaxLevels, DeflateEnvelopeHead) {
    Buf text = test::corpus("/usr/include", 100000);
    Bytes side = {1, 2, 3, 4, 5};
    Bytes env{9};
    deflate::envelope(text.size(), side, env);
    // After what was there: magic, original length, the coded side info.
    ASSERT_GE(env.size(), 11u);
    EXPECT_EQ(env[0], 9);
    EXPECT_EQ(std::memcmp(env.data() + 1, "ZARNDEF3", 8), 0);
    auto head = deflate::parse_any(env.data() + 1, env.size() - 1);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->original_len, text.size());
    EXPECT_EQ(head->side, side);
}

// Units of 8 MiB at max and max_long: each unit is exactly what a separate
// call on its slice writes, so threads cannot change the bytes, and both
// decoders restore the whole.
TEST(MaxLevels, ParallelUnitsAreIndependentOfThreads) {
    Buf text = test::corpus("/usr/include", 6 << 20);
    Buf bin = test::corpus("/usr/lib/x86_64-linux-gnu/gconv", 4 << 20);
    Buf in = test::concat({text, bin, text, test::random_bytes(1 << 20, 8), bin});
    in.resize(std::min<size_t>(in.size(), 17 * MIB + 5));
    for (auto [level, unit] : {std::pair<LevelFn, LevelFn>{compress_parallel_into_max, compress_into_max},
                               std::pair<LevelFn, LevelFn>{compress_parallel_into_max_long, compress_into_max_long}}) {
        Bytes out;
        level(in.data(), in.size(), out);
        const size_t u = parallel_unit_size(in.size(), 8 * MIB);
        Bytes serial;
        for (size_t pos = 0; pos < in.size(); pos += u) unit(in.data() + pos, std::min(u, in.size() - pos), serial);
        EXPECT_EQ(out, serial);
        auto seq = decompress(out.data(), out.size());
        auto par = decompress_parallel(out.data(), out.size());
        ASSERT_TRUE(seq.ok() && par.ok());
        EXPECT_EQ(*seq, in);
        EXPECT_EQ(*par, in);
    }
}

}  // namespace
}  // namespace zarn
