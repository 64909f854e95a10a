// The ZJPG stream and the "ZARNJPEG" envelope: the producer corpus through
// pack and unpack and through the C interface, the format's edge cases and
// damaged streams.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "format/checksum.h"
#include "jpeg/corpus.h"
#include "jpeg/jpeg.h"
#include "jpeg/make.h"
#include "jpeg/pack.h"
#include "support.h"
#include "zarn.h"

namespace zarn::jpg {
namespace {

using zarn::test::Buf;

Buf file(const std::string& name) { return zarn::test::read_file(test::fixtures_dir() + "/accept/" + name); }

TEST(JpegPack, CorpusRestoresExactly) {
    const auto files = test::files_in(test::fixtures_dir() + "/accept");
    ASSERT_GE(files.size(), 150u) << "no JPEG corpus in " << test::fixtures_dir() << ": run tests/jpeg/fixtures.sh";
    size_t n = 0, wrapped = 0;
    uint64_t in = 0, out = 0;
    for (const auto& path : files) {
        if (zarn::test::kSanitized && n % 8 != 0) {
            ++n;
            continue;
        }
        // The C interface on a quarter of them (every file packs here).
        const bool via_c = n++ % (zarn::test::kSanitized ? 16 : 4) == 0;
        const Buf bytes = zarn::test::read_file(path.string());
        const auto stream = pack(bytes);
        ASSERT_TRUE(stream) << path.filename() << ": not packed";
        EXPECT_EQ(jpeg::restore(*stream, bytes.size()), bytes) << path.filename();
        in += bytes.size();
        out += stream->size();
        if (!via_c) continue;
        // Through the C interface: the envelope when it pays, and back.
        Buf c(zarn_max_compressed_len(bytes.size()));
        const int64_t clen = zarn_compress_max(bytes.data(), bytes.size(), c.data(), c.size());
        ASSERT_GT(clen, 0) << path.filename();
        c.resize(static_cast<size_t>(clen));
        const bool envelope = c.size() >= 8 && std::memcmp(c.data(), "ZARNJPEG", 8) == 0;
        wrapped += envelope;
        EXPECT_EQ(zarn_decompressed_len(c.data(), c.size()), static_cast<int64_t>(bytes.size())) << path.filename();
        Buf back(bytes.size());
        EXPECT_EQ(zarn_decompress(c.data(), c.size(), back.data(), back.size()), static_cast<int64_t>(bytes.size()));
        EXPECT_EQ(back, bytes) << path.filename();
        if (path.filename().string().rfind("shipped-", 0) == 0) {
            EXPECT_TRUE(envelope) << path.filename();
        }
    }
    std::printf("  %llu bytes of JPEG packed into %llu (%.1f %% saved); %zu of the files through the C interface in the envelope\n",
                static_cast<unsigned long long>(in), static_cast<unsigned long long>(out),
                100.0 * static_cast<double>(in - out) / static_cast<double>(in), wrapped);
}

TEST(JpegPack, EdgeCases) {
    const Buf photo = file("shipped-Aqua.jpg");
    ASSERT_FALSE(photo.empty());
    const auto stream = pack(photo);
    ASSERT_TRUE(stream);
    // Not a JPEG start: nothing is parsed.
    Bytes out{1, 2};
    EXPECT_FALSE(jpeg::wrap(photo.data(), 3, out));
    Buf bad = photo;
    bad[2] = 0x00;
    EXPECT_FALSE(jpeg::wrap(bad.data(), bad.size(), out));
    EXPECT_FALSE(jpeg::transcode(bad));
    EXPECT_EQ(out, (Bytes{1, 2}));
    // The envelope: magic, the length, the stream, the check of the file
    // (0xC3 and its CRC-32C); earlier output stays.
    ASSERT_TRUE(jpeg::wrap(photo.data(), photo.size(), out));
    EXPECT_EQ(std::memcmp(out.data() + 2, "ZARNJPEG", 8), 0);
    const Buf checked(out.end() - static_cast<ptrdiff_t>(stream->size() + 5), out.end());
    EXPECT_EQ(Buf(checked.begin(), checked.end() - 5), *stream);
    Buf check{0xC3};
    append_u32le(check, format::crc32c(photo.data(), photo.size()));
    EXPECT_EQ(Buf(checked.end() - 5, checked.end()), check);
    EXPECT_EQ(jpeg::transcode(photo), stream);

    struct Case {
        const char* name;
        Buf stream;
        bool restores;
    };
    Buf mode2 = *stream;
    mode2[4] = 2;
    Buf long_header = *stream;
    long_header[5] = 0xFF, long_header[6] = 0xFF, long_header[7] = 0xFF, long_header[8] = 0x7F;
    Buf trailing = *stream;
    trailing.insert(trailing.end(), {1, 2, 3});
    Buf bad_check = checked;
    bad_check.back() ^= 0x10;
    Buf trailing_checked = trailing;
    trailing_checked.insert(trailing_checked.end(), check.begin(), check.end());
    Buf other_check = *stream;
    other_check.insert(other_check.end(), {0xC3, 0, 0, 0, 0});
    const Case cases[] = {
        {"as packed", *stream, true},
        {"bytes after the last stream", trailing, true},
        {"with its check", checked, true},
        {"with its check damaged", bad_check, false},
        {"with another file's check", other_check, false},
        {"bytes, then its check", trailing_checked, true},
        {"its check cut by a byte", Buf(checked.begin(), checked.end() - 1), true},
        {"header mode 2", mode2, false},
        {"header length past the end", long_header, false},
        {"last stream cut short", Buf(stream->begin(), stream->end() - 1), false},
        {"\"ZJPG\" alone", {'Z', 'J', 'P', 'G'}, false},
        {"3 bytes", {'Z', 'J', 'P'}, false},
        {"empty", {}, false},
    };
    for (const Case& c : cases) {
        const auto got = jpeg::restore(c.stream, photo.size());
        EXPECT_EQ(got.has_value(), c.restores) << c.name;
        if (c.restores) {
            EXPECT_EQ(*got, photo) << c.name;
        }
    }
    // A recorded length shorter than the file: nothing that long is built.
    EXPECT_FALSE(unpack(*stream, photo.size() - 1));
}

TEST(JpegPack, DamagedStreams) {
    const Buf photo = file("cjpeg-q75-2x2-opt1.jpg");
    ASSERT_FALSE(photo.empty());
    const auto stream = pack(photo);
    ASSERT_TRUE(stream);
    // Cut anywhere, or one byte flipped anywhere (a stride of positions):
    // no result, or a file of the recorded length at most, never a crash.
    const size_t step = zarn::test::kSanitized ? 97 : 13;
    for (size_t cut = 0; cut < stream->size(); cut += step) {
        const auto got = unpack(std::span(*stream).first(cut), photo.size());
        if (got) {
            EXPECT_LE(got->size(), photo.size()) << cut;
        }
    }
    for (size_t at = 0; at < stream->size(); at += step) {
        Buf bad = *stream;
        bad[at] ^= 0x5A;
        const auto got = unpack(bad, photo.size());
        if (got) {
            EXPECT_LE(got->size(), photo.size()) << at;
        }
    }
}

// Unpack hands the model planes whose pages may still hold an earlier
// image's blocks: a damaged stream (cut or flipped in its bands) gives the
// same result whatever image was restored before it. The planes here are
// large enough to be kept and lent again, and two images of one geometry
// leave different blocks in them.
TEST(JpegPack, DamagedStreamsIgnoreEarlierPlanes) {
    const Buf target = file("cjpeg-size65500x8-2x2.jpg"), other = file("cjpeg-size8x65500-2x2.jpg");
    ASSERT_FALSE(target.empty());
    ASSERT_FALSE(other.empty());
    const auto stream = pack(target), other_stream = pack(other);
    ASSERT_TRUE(stream && other_stream);
    const size_t n = stream->size(), step = n / (zarn::test::kSanitized ? 4 : 12);
    for (size_t at = n / 3; at < n; at += step)
        for (const bool cut : {true, false}) {
            Buf bad = *stream;
            if (cut) bad.resize(at);
            else bad[at] ^= 0x5A;
            ASSERT_EQ(jpeg::restore(*stream, target.size()), target);
            const auto after_self = unpack(bad, target.size());
            ASSERT_EQ(jpeg::restore(*other_stream, other.size()), other);
            const auto after_other = unpack(bad, target.size());
            EXPECT_EQ(after_self, after_other) << at << (cut ? " cut" : " flipped");
        }
}

// A grey image whose every block costs two bits, a one-bit DC code (size
// 0) and a one-bit end of block: the most blocks a real file of its length
// holds. `blocks` is a multiple of 4, so its scan is whole zero bytes.
Buf two_bits_a_block(uint16_t w, uint16_t h, bool with_scan = true) {
    using namespace test;
    std::array<uint8_t, 16> one_code{};
    one_code[0] = 1;
    const size_t blocks = size_t{(w + 7u) / 8u} * ((h + 7u) / 8u);
    return cat({kSoi, dqt(), sof(w, h, {Comp{}}), dht(0x00, one_code, {0}), dht(0x10, one_code, {0}), sos({{1, 0x00}}),
                with_scan ? Buf(blocks / 4, 0x00) : Buf{}, kEoi});
}

TEST(JpegPack, PlanesFollowTheRecordedLength) {
    // The tightest legal file restores: its planes take four blocks a byte
    // of it, more than the fixed allowance alone.
    const uint16_t w = zarn::test::kSanitized ? 2048 : 4096;
    const Buf tight = two_bits_a_block(w, 2048);
    const auto stream = pack(tight);
    ASSERT_TRUE(stream);
    EXPECT_LT(stream->size(), tight.size() / 10);
    EXPECT_EQ(jpeg::restore(*stream, tight.size()), tight);
    EXPECT_FALSE(unpack(*stream, tight.size() - 1));

    // A stream of a few hundred bytes whose header declares 16384 x 16384
    // (4 Mi blocks, 512 MiB of planes), in an object recorded as 512 KiB
    // long: two bits a block would take 1 MiB, so it is refused before the
    // planes are allocated.
    const Buf blob = two_bits_a_block(16384, 16384, false);
    Buf hostile{'Z', 'J', 'P', 'G', 0};
    put_varint(hostile, blob.size());
    hostile.insert(hostile.end(), blob.begin(), blob.end());
    for (uint64_t v : {1, 0, 2, 5, 5}) put_varint(hostile, v);  // one scan, no pads, two empty streams
    hostile.resize(hostile.size() + 10, 0);
    ASSERT_LT(hostile.size(), 400u);
    const uint64_t grown = zarn::test::peak_rss_growth([&] { EXPECT_FALSE(jpeg::restore(hostile, 512u << 10)); });
    EXPECT_LT(grown, 64u << 20);
}

uint64_t fnv1a(std::span<const uint8_t> b) {
    uint64_t h = 1469598103934665603ull;
    for (uint8_t c : b) h = (h ^ c) * 1099511628211ull;
    return h;
}

// The stream bytes are stored: the same file packs to the same bytes
// whatever the coder's speed work does. Inputs are the wallpapers Debian
// ships (as the fixtures copy them) and a hand-made file of three streams.
TEST(JpegPack, StreamBytesArePinned) {
    struct Case {
        std::string name;
        Buf file;
        uint64_t file_hash;
        size_t packed_len;
        uint64_t packed_hash;
    };
    const Buf tight = two_bits_a_block(1024, 1024);
    std::vector<Case> cases = {
        {"two bits a block, 1024 x 1024", tight, fnv1a(tight), 126, 0x5376c5385acef3a5},
        {"shipped-Aqua.jpg", file("shipped-Aqua.jpg"), 0x8cb910b1b3bd5732, 135330, 0x41dd0b6993e2089b},
    };
    if (!zarn::test::kSanitized) {
        cases.push_back({"shipped-Wood.jpg", file("shipped-Wood.jpg"), 0x35b50da28ae8850b, 351270, 0x86d1ccf2c4a90a0f});
        cases.push_back({"shipped-the-mouse.jpg (restart markers)", file("shipped-the-mouse.jpg"), 0x73d0b693c990be5e,
                         1012811, 0x502e7f9d7f9a2940});
    }
    for (const Case& c : cases) {
        ASSERT_EQ(fnv1a(c.file), c.file_hash) << c.name << ": the input is not the file the bytes were pinned for";
        const auto stream = pack(c.file);
        ASSERT_TRUE(stream) << c.name;
        EXPECT_EQ(stream->size(), c.packed_len) << c.name;
        EXPECT_EQ(fnv1a(*stream), c.packed_hash) << c.name;
    }
}

}  // namespace
}  // namespace zarn::jpg
