// The JPEG transform behind the C interface: every allocating level with one
// thread and with all, the envelope's 16-byte threshold, the band count the
// input length picks, and restart indices past 32 bits in a stored stream.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "jpeg/corpus.h"
#include "jpeg/jpeg.h"
#include "jpeg/make.h"
#include "jpeg/pack.h"
#include "record/varint.h"
#include "support.h"
#include "zarn.h"

namespace zarn::jpg {
namespace {

using namespace test;

// Compressed by zarn_compress2; empty on failure.
Buf compress2(const Buf& in, int32_t level, uint32_t threads) {
    uint8_t* p = nullptr;
    size_t n = 0;
    if (zarn_compress2(in.data(), in.size(), level, 0, threads, &p, &n) != 0) return {};
    Buf out(p, p + n);
    zarn_free(p, n);
    return out;
}

TEST(JpegWrap, CInterfaceLevelsAndThreads) {
    const auto files = test::files_in(test::fixtures_dir() + "/accept");
    ASSERT_GE(files.size(), 150u) << "no JPEG corpus in " << test::fixtures_dir() << ": run tests/jpeg/fixtures.sh";
    size_t n = 0, wrapped = 0;
    for (const auto& path : files) {
        // Other files than the max-level test takes, fewer under the
        // sanitizers; the levels 3 to 6 take turns.
        const size_t k = n++;
        if (k % (zarn::test::kSanitized ? 48 : 8) != 1) continue;
        const auto level = static_cast<int32_t>(3 + k / (zarn::test::kSanitized ? 48 : 8) % 4);
        const Buf bytes = zarn::test::read_file(path.string());
        const std::string what = path.filename().string() + " at level " + std::to_string(level);
        const Buf one = compress2(bytes, level, 1);
        const Buf all = compress2(bytes, level, 0);
        ASSERT_FALSE(one.empty() || all.empty()) << what;
        const bool envelope = one.size() >= 8 && std::memcmp(one.data(), "ZARNJPEG", 8) == 0;
        wrapped += envelope;
        if (path.filename().string().rfind("shipped-", 0) == 0) {
            EXPECT_TRUE(envelope) << what;
        }
        // The transform runs before any cut into units, so the thread count
        // cannot change a wrapped object.
        if (envelope) {
            EXPECT_EQ(one, all) << what;
        }
        for (const Buf* c : {&one, &all}) {
            EXPECT_EQ(zarn_decompressed_len(c->data(), c->size()), static_cast<int64_t>(bytes.size())) << what;
            Buf back(bytes.size());
            EXPECT_EQ(zarn_decompress(c->data(), c->size(), back.data(), back.size()),
                      static_cast<int64_t>(bytes.size()))
                << what;
            EXPECT_EQ(back, bytes) << what;
            uint8_t* p = nullptr;
            size_t len = 0;
            ASSERT_EQ(zarn_decompress2(c->data(), c->size(), &p, &len), 0) << what;
            EXPECT_TRUE(Buf(p, p + len) == bytes) << what;
            zarn_free(p, len);
        }
    }
    EXPECT_GE(wrapped, 1u);
}

// A grey image of `rows` block rows, one block wide, every block flat,
// followed by `trailing` zero bytes after its end.
Buf tall(uint64_t rows, size_t trailing) {
    ScanBits bits;
    for (uint64_t r = 0; r < rows; ++r) bits.dc(0).eob();
    return cat({kSoi, dqt(), sof(8, static_cast<uint16_t>(rows * 8), {Comp{}}), simple_tables(), sos({{1, 0x00}}),
                bits.end().bytes, kEoi, Buf(trailing, 0)});
}

// The varint at `at`, moving past it; a test stream is never damaged.
uint64_t varint(const Bytes& s, size_t& at) { return get_varint64(s.data(), s.size(), at).value(); }

struct Layout {
    size_t first_pad = 0;  // offset of the first pad record, when there is one
    uint64_t streams = 0;
};

// Walks a ZJPG stream to its stream count.
Layout layout(const Bytes& s) {
    Layout l;
    size_t at = 5;
    const uint64_t header = varint(s, at);
    at += header;
    const uint64_t scans = varint(s, at);
    for (uint64_t i = 0; i < scans; ++i) {
        const uint64_t records = varint(s, at);
        if (records && !l.first_pad) l.first_pad = at;
        for (uint64_t r = 0; r < records; ++r) {
            varint(s, at);
            ++at;
        }
    }
    l.streams = varint(s, at);
    return l;
}

TEST(JpegWrap, BandCountFollowsRowsAndLength) {
    struct Case {
        const char* name;
        uint64_t rows;
        size_t length;
        uint64_t streams;
    };
    const Case cases[] = {
        {"640 rows in 10 MiB", 640, 10u << 20, 9},
        {"640 rows in 10 MiB less a byte", 640, (10u << 20) - 1, 5},
        {"640 rows in 9 MiB", 640, 9u << 20, 5},
        {"63 rows", 63, 0, 2},
        {"64 rows", 64, 0, 2},
        {"128 rows", 128, 0, 3},
    };
    for (const Case& c : cases) {
        const size_t bare = tall(c.rows, 0).size();
        const Buf file = tall(c.rows, c.length ? c.length - bare : 0);
        if (c.length) {
            ASSERT_EQ(file.size(), c.length) << c.name;
        }
        const auto stream = pack(file);
        ASSERT_TRUE(stream) << c.name;
        EXPECT_EQ(layout(*stream).streams, c.streams) << c.name;
        EXPECT_EQ(unpack(*stream, file.size()), file) << c.name;
    }
}

// A grey image of two flat blocks whose header does not compress (one-code
// tables, scattered quantizer steps), followed by `trailing` zero bytes.
Buf plain(size_t trailing) {
    Buf q(65);
    for (int i = 1; i < 65; ++i) q[i] = static_cast<uint8_t>(i * 37 % 251 + 1);
    std::array<uint8_t, 16> one_code{};
    one_code[0] = 1;
    ScanBits bits;
    bits.put(0, 1).put(0, 1).put(0, 1).put(0, 1);  // DC size 0, EOB; twice
    return cat({kSoi, seg(0xDB, q), sof(8, 16, {Comp{}}), dht(0x00, one_code, {0}), dht(0x10, one_code, {0}),
                sos({{1, 0x00}}), bits.end().bytes, kEoi, Buf(trailing, 0)});
}

TEST(JpegWrap, SixteenBytesSavedIsNotEnough) {
    // Trailing zeros cost the compressed header almost nothing, so once it
    // is compressed the saving climbs by about a byte a step through 16 and 17.
    Buf at16, at17;
    for (size_t len = 0; len < 4096 && (at16.empty() || at17.empty()); ++len) {
        const Buf file = plain(len);
        const auto stream = pack(file);
        ASSERT_TRUE(stream) << len;
        const auto saved = static_cast<int64_t>(file.size()) - static_cast<int64_t>(stream->size());
        if (len == 0) {
            ASSERT_LT(saved, 16);
        }
        if (saved == 16 && at16.empty()) at16 = file;
        if (saved == 17 && at17.empty()) at17 = file;
    }
    ASSERT_FALSE(at16.empty() || at17.empty());
    Bytes out;
    EXPECT_FALSE(jpeg::wrap(at16.data(), at16.size(), out));
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(jpeg::wrap(at17.data(), at17.size(), out));
    Bytes length;
    put_varint(length, at17.size());
    // The saving is the stream's; the check of the file follows it.
    EXPECT_EQ(out.size(), 8 + length.size() + at17.size() - 17 + 5);
    Buf back(at17.size());
    EXPECT_EQ(zarn_decompress(out.data(), out.size(), back.data(), back.size()), static_cast<int64_t>(at17.size()));
    EXPECT_EQ(back, at17);
}

TEST(JpegWrap, RestartIndexPast32Bits) {
    // Zero fill before RST1 and at the end: pad records (1, 0) and (4, 0).
    ScanBits bits;
    for (int m = 0; m < 5; ++m) {
        bits.dc(0).eob().end(m == 1 || m == 4 ? 0 : 15);
        if (m < 4) bits.bytes.insert(bits.bytes.end(), {0xFF, static_cast<uint8_t>(0xD0 + m)});
    }
    const Buf file = gray(8, 40, bits.bytes, 1);
    const auto stream = pack(file);
    ASSERT_TRUE(stream);
    const size_t pad = layout(*stream).first_pad;
    ASSERT_GT(pad, 0u);
    ASSERT_EQ((*stream)[pad], 1);
    // The first record's index written again as a wider varint.
    const auto with_index = [&](uint64_t index) {
        Bytes s(stream->begin(), stream->begin() + static_cast<ptrdiff_t>(pad));
        put_varint(s, index);
        s.insert(s.end(), stream->begin() + static_cast<ptrdiff_t>(pad) + 1, stream->end());
        return s;
    };
    EXPECT_EQ(unpack(with_index(1), file.size()), file);
    EXPECT_EQ(unpack(with_index((uint64_t{1} << 32) + 1), file.size()), file);
    EXPECT_EQ(unpack(with_index((uint64_t{0xFFFF} << 48) + 1), file.size()), file);
    // The low 32 bits do count: another restart interval gets the zero fill.
    EXPECT_NE(unpack(with_index((uint64_t{1} << 32) + 2), file.size()), file);
}

}  // namespace
}  // namespace zarn::jpg
