// Damaged "ZARNJPEG" objects through the C interface, field by field: a cut
// or a flipped byte gives the damaged-input error, except a flip in a model
// stream's first byte, which its decoder never reads (the encoder always
// writes 0 there), and, in envelopes written without the check of the file
// after the stream (as the codec wrote them before it kept one), a flip in a
// header blob stored as is or in a pad byte, which the stream cannot see (it
// carries no checksum): that restores a wrong file of the right length. The
// check catches those; with it, every flipped bit of an object gives the
// error or the file. Never a crash.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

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

// Where the fields of a ZJPG stream lie (offsets into the stream).
struct Fields {
    size_t mode = 4, header_len = 5, header = 0, header_end = 0, scans = 0, first_records = 0, first_index = 0,
           first_pad = 0, streams = 0, lengths = 0, data = 0;
    std::vector<uint64_t> sizes;
};

uint64_t varint(const Bytes& s, size_t& at) { return get_varint64(s.data(), s.size(), at).value(); }

Fields fields_of(const Bytes& s) {
    Fields f;
    size_t at = 5;
    const uint64_t l = varint(s, at);
    f.header = at;
    at += l;
    f.header_end = at;
    f.scans = at;
    const uint64_t scans = varint(s, at);
    for (uint64_t i = 0; i < scans; ++i) {
        const size_t records_at = at;
        const uint64_t records = varint(s, at);
        if (records && !f.first_records) {
            f.first_records = records_at;
            f.first_index = at;
        }
        for (uint64_t r = 0; r < records; ++r) {
            varint(s, at);
            if (f.first_index && !f.first_pad) f.first_pad = at;
            ++at;
        }
    }
    f.streams = at;
    const uint64_t n = varint(s, at);
    f.lengths = at;
    for (uint64_t i = 0; i < n; ++i) f.sizes.push_back(varint(s, at));
    f.data = at;
    return f;
}

Buf envelope(const Buf& file, const Bytes& stream) {
    Bytes out{'Z', 'A', 'R', 'N', 'J', 'P', 'E', 'G'};
    put_varint(out, file.size());
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

enum class Want { Error, WrongFileSameLength, SameFile };

struct Damage {
    std::string what;
    size_t at;  // offset into the envelope; a cut keeps the bytes before it
    bool cut;
    Want want;
};

// Every case through zarn_decompress2 and zarn_decompress.
void check(const Buf& file, const Buf& env, const std::vector<Damage>& table) {
    for (const Damage& d : table) {
        SCOPED_TRACE(d.what);
        ASSERT_LT(d.at, env.size());
        Buf bad = env;
        if (d.cut) bad.resize(d.at);
        else bad[d.at] ^= 0xFF;
        uint8_t* p = nullptr;
        size_t n = 0;
        const int32_t rc = zarn_decompress2(bad.data(), bad.size(), &p, &n);
        const Buf got = rc == 0 ? Buf(p, p + n) : Buf{};
        zarn_free(p, n);
        // The sanitized build takes the one entry only.
        Buf into(file.size());
        int64_t direct = rc == 0 ? static_cast<int64_t>(got.size()) : -1;
        if (zarn::test::kSanitized) {
            if (rc == 0) into = got;
        } else {
            direct = zarn_decompress(bad.data(), bad.size(), into.data(), into.size());
        }
        if (d.want == Want::Error) {
            EXPECT_EQ(rc, -2);
            EXPECT_LT(direct, 0);
        } else if (d.want == Want::SameFile) {
            EXPECT_EQ(got, file);
            EXPECT_EQ(into, file);
        } else {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(got.size(), file.size());
            EXPECT_NE(got, file);
            EXPECT_EQ(direct, static_cast<int64_t>(file.size()));
            EXPECT_EQ(into, got);
        }
    }
}

// The cases every stream has: the envelope, the stream's own fields, the
// model streams; `header_flip` is what a flip inside the header field gives.
std::vector<Damage> common_cases(const Buf& env, const Fields& f, size_t base, Want header_flip) {
    const size_t last = f.sizes.size() - 1;
    size_t last_start = f.data;
    for (size_t i = 0; i < last; ++i) last_start += f.sizes[i];
    return {
        {"cut inside the envelope's magic", 5, true, Want::Error},
        {"cut after the file length", base, true, Want::Error},
        {"cut inside the stream's magic", base + 2, true, Want::Error},
        {"cut inside the header field", base + (f.header + f.header_end) / 2, true, Want::Error},
        {"cut before the stream count", base + f.streams, true, Want::Error},
        {"cut inside the stream lengths", base + f.lengths + 1, true, Want::Error},
        {"cut inside the first model stream", base + f.data + f.sizes[0] / 2, true, Want::Error},
        {"last byte cut", env.size() - 1, true, Want::Error},
        {"envelope magic", 3, false, Want::Error},
        {"file length", 8, false, Want::Error},
        {"stream magic", base + 1, false, Want::Error},
        {"header mode", base + f.mode, false, Want::Error},
        {"header length", base + f.header_len, false, Want::Error},
        {"header field", base + (f.header + f.header_end) / 2, false, header_flip},
        {"scan count", base + f.scans, false, Want::Error},
        {"stream count", base + f.streams, false, Want::Error},
        {"first stream length", base + f.lengths, false, Want::Error},
        {"last stream length", base + f.data - 1, false, Want::Error},
        {"first model stream, first byte", base + f.data, false, Want::SameFile},
        {"first model stream, second byte", base + f.data + 1, false, Want::Error},
        {"first model stream, middle", base + f.data + f.sizes[0] / 2, false, Want::Error},
        {"last model stream, first byte", base + last_start, false, Want::SameFile},
        {"last model stream, second byte", base + last_start + 1, false, Want::Error},
        {"last model stream, middle", base + last_start + f.sizes[last] / 2, false, Want::Error},
    };
}

TEST(JpegDamage, CompressedHeaderPhotograph) {
    // A photograph of 128 block rows: three model streams.
    const Buf file = zarn::test::read_file(fixtures_dir() + "/accept/cjpeg-wide-2x2-restart2B.jpg");
    ASSERT_FALSE(file.empty()) << "no JPEG corpus in " << fixtures_dir() << ": run tests/jpeg/fixtures.sh";
    const auto stream = pack(file);
    ASSERT_TRUE(stream);
    ASSERT_EQ((*stream)[4], 1) << "the header blob is stored compressed";
    const Fields f = fields_of(*stream);
    ASSERT_GE(f.sizes.size(), 3u);
    const Buf env = envelope(file, *stream);
    const size_t base = env.size() - stream->size();
    // The codec's block stream that holds the header checks what it decodes.
    check(file, env, common_cases(env, f, base, Want::Error));
}

TEST(JpegDamage, StoredHeaderAndPadRecords) {
    // A gray image of 128 block rows (two model bands after the warm-up
    // band) with restart markers and zero fill before some of them (pad
    // records), its header mostly an APP segment of noise. Codes: DC
    // size 0 "00", size 1 "01"; AC end of block "00", 0x01 "01".
    ScanBits bits;
    for (int m = 0; m < 128; ++m) {
        bits.put(1, 2).put(m & 1, 1).put(1, 2).put(1, 1).put(1, 2).put(1, 1).put(0, 2).end(m % 5 == 1 ? 0 : 0xFF);
        if (m < 127) bits.bytes.insert(bits.bytes.end(), {0xFF, static_cast<uint8_t>(0xD0 + m % 8)});
    }
    const Buf noise = zarn::test::random_bytes(600, 55);
    Buf quant = zarn::test::random_bytes(65, 56);
    quant[0] = 0;
    for (size_t i = 1; i < quant.size(); ++i) quant[i] |= 1;
    std::array<uint8_t, 16> two{};
    two[1] = 2;
    const Buf file = cat({kSoi, seg(0xE3, noise), seg(0xDB, quant), sof(8, 1024, {Comp{}}), dht(0x00, two, {0, 1}),
                          dht(0x10, two, {0x00, 0x01}), dri(1), sos({{1, 0x00}}), bits.bytes, kEoi});
    const auto packed = pack(file);
    ASSERT_TRUE(packed);
    // Packing stores the blob compressed whenever that is shorter, as here;
    // the same stream with the blob stored as is (header mode 0) is what
    // packing writes for a header that does not shrink.
    Bytes stream{'Z', 'J', 'P', 'G', 0};
    {
        const Fields p = fields_of(*packed);
        ASSERT_EQ((*packed)[4], 1);
        uint8_t* blob = nullptr;
        size_t n = 0;
        ASSERT_EQ(zarn_decompress2(packed->data() + p.header, p.header_end - p.header, &blob, &n), 0);
        put_varint(stream, n);
        stream.insert(stream.end(), blob, blob + n);
        zarn_free(blob, n);
        stream.insert(stream.end(), packed->begin() + static_cast<ptrdiff_t>(p.header_end), packed->end());
        ASSERT_EQ(unpack(stream, file.size()), file);
    }
    const Fields f = fields_of(stream);
    ASSERT_GT(f.first_pad, 0u) << "the file has pad records";
    const Buf env = envelope(file, stream);
    const size_t base = env.size() - stream.size();
    // Inside the noise the header field's middle lies.
    auto table = common_cases(env, f, base, Want::WrongFileSameLength);
    table.push_back({"cut inside the pad records", base + f.first_pad, true, Want::Error});
    table.push_back({"record count", base + f.first_records, false, Want::Error});
    table.push_back({"pad byte", base + f.first_pad, false, Want::WrongFileSameLength});
    check(file, env, table);
    // The envelope as it is written now, with the check of the file.
    Buf checked = env;
    jpeg::append_check(checked, file);
    check(file, checked,
          {{"header field", base + (f.header + f.header_end) / 2, false, Want::Error},
           {"pad byte", base + f.first_pad, false, Want::Error},
           {"check tag", env.size(), false, Want::SameFile},
           {"check", env.size() + 2, false, Want::Error}});
}

Buf data_file(const std::string& name) { return zarn::test::read_file(std::string(ZARN_TEST_DATA) + "/jpeg/" + name); }

// Two small images, one with its header blob stored as is (pil-gray),
// one compressed (cjpeg-q50), and their objects as the codec wrote them
// before it kept a check (0.31.1, level 3).
const char* const kObjects[] = {"pil-gray", "cjpeg-q50"};

TEST(JpegDamage, ObjectsWithoutTheCheckRestore) {
    for (const char* name : kObjects) {
        SCOPED_TRACE(name);
        const Buf file = data_file(std::string(name) + ".jpg");
        const Buf old = data_file(std::string(name) + "-unchecked.zarn");
        ASSERT_FALSE(file.empty() || old.empty());
        EXPECT_EQ(zarn_decompressed_len(old.data(), old.size()), static_cast<int64_t>(file.size()));
        uint8_t* p = nullptr;
        size_t n = 0;
        ASSERT_EQ(zarn_decompress2(old.data(), old.size(), &p, &n), 0);
        EXPECT_EQ(Buf(p, p + n), file);
        zarn_free(p, n);
        // What is written now is the same object with the check after it.
        ASSERT_EQ(zarn_compress2(file.data(), file.size(), 3, 0, 1, &p, &n), 0);
        const Buf now(p, p + n);
        zarn_free(p, n);
        Buf checked = old;
        jpeg::append_check(checked, file);
        EXPECT_EQ(now, checked);
    }
}

// Every bit of an object flipped in turn: the damaged-input error or the
// file, never another file. Every bit of the object whose header is stored
// as is, which its restore cannot check otherwise; of the other one, whose
// header its block checksum covers, and under the sanitizers, a sample.
TEST(JpegDamage, EveryBitOfAnObject) {
    for (const char* name : kObjects) {
        SCOPED_TRACE(name);
        const size_t stride = (name == kObjects[0] ? 1 : 5) * (zarn::test::kSanitized ? 7 : 1);
        const Buf file = data_file(std::string(name) + ".jpg");
        ASSERT_FALSE(file.empty());
        uint8_t* p = nullptr;
        size_t n = 0;
        ASSERT_EQ(zarn_compress2(file.data(), file.size(), 3, 0, 1, &p, &n), 0);
        const Buf object(p, p + n);
        zarn_free(p, n);
        ASSERT_EQ(std::memcmp(object.data(), "ZARNJPEG", 8), 0);
        size_t errors = 0, same = 0;
        for (size_t bit = 0; bit < 8 * object.size(); bit += stride) {
            Buf bad = object;
            bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            p = nullptr;
            n = 0;
            const int32_t rc = zarn_decompress2(bad.data(), bad.size(), &p, &n);
            if (rc == 0) {
                ASSERT_EQ(Buf(p, p + n), file) << "bit " << bit % 8 << " of byte " << bit / 8;
                ++same;
            } else {
                ASSERT_EQ(rc, -2);
                ++errors;
            }
            zarn_free(p, n);
        }
        // Few flips leave the file as it was (the first byte of each model
        // stream and the check's tag are not read, for instance).
        EXPECT_GT(errors, 20 * same);
    }
}

}  // namespace
}  // namespace zarn::jpg
