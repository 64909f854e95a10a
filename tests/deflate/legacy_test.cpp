// The older deflate envelopes, "ZARNGZIP" and "ZARNDEFL", read back: sides
// assembled here from real gzip -9 members and zlib streams, closed with the
// stand-in engine (whose corrections are the deflate bytes themselves) and
// the stand-in JPEG packer; their refusals; and the base collectors.
#include <gtest/gtest.h>

#include <cstring>

#include "deflate.h"
#include "deflate/corpus.h"
#include "deflate/fakes.h"
#include "deflate/legacy.h"
#include "deflate/produce.h"
#include "lib/base.h"
#include "lib/level.h"
#include "record/varint.h"
#include "support.h"
#include "zarn.h"

namespace zarn::deflate {
namespace {

using test::Fakes;
using test::raw_deflate;
using test::raw_inflate;
using zarn::test::concat;
using zarn::test::from_string;
using zarn::test::read_file;

// Encodes `v` on its own with the record writer's varint, so sides can be assembled by joining
// pieces with `concat`.
Bytes varint(uint64_t v) {
    Bytes b;
    record::put_varint(b, v);
    return b;
}

// A length-prefixed field of a side.
Bytes field(const Bytes& b) { return concat({varint(b.size()), b}); }

// One gzip member split as the older writer kept it.
struct Member {
    // `header` is the member's first 10 bytes, `deflate` the raw stream (swapped for real
    // corrections by `corrected`), `trailer` the 8 bytes after it, `content` what the stream
    // inflates to.
    Bytes header, deflate, trailer, content;
};

// The members of a gzip file written by GNU gzip -n: a 10-byte header, the
// deflate stream, the trailer.
std::vector<Member> members(const Bytes& f) {
    // Each pass needs at least 18 bytes left (10 of header and 8 of trailer) and the gzip magic at
    // `pos`; the first place where either fails ends the walk, so bytes after the last member are
    // left out of the result.
    std::vector<Member> out;
    size_t pos = 0;
    while (f.size() - pos >= 18 && f[pos] == 0x1F && f[pos + 1] == 0x8B) {
        z_stream z{};
        inflateInit2(&z, -15);
        Bytes buf(1 << 16);
        Member m;
        // The header is taken as exactly 10 bytes, which holds only while no optional header
        // fields (such as a name) are present, as with `gzip -n`.
        m.header.assign(f.begin() + static_cast<long>(pos), f.begin() + static_cast<long>(pos + 10));
        z.next_in = const_cast<uint8_t*>(f.data() + pos + 10);
        z.avail_in = static_cast<uInt>(f.size() - pos - 10);
        int rc = Z_OK;
        // Inflate runs in 64 KiB slices until it stops returning Z_OK; each slice's output is
        // appended to the member's content.
        while (rc == Z_OK) {
            z.next_out = buf.data();
            z.avail_out = static_cast<uInt>(buf.size());
            rc = ::inflate(&z, Z_NO_FLUSH);
            m.content.insert(m.content.end(), buf.data(), z.next_out);
        }
        // Inflate stops at the end of the deflate stream, so `total_in` is the stream's exact
        // length and the trailer begins right after it.
        const size_t used = z.total_in;
        inflateEnd(&z);
        EXPECT_EQ(rc, Z_STREAM_END);
        m.deflate.assign(f.begin() + static_cast<long>(pos + 10), f.begin() + static_cast<long>(pos + 10 + used));
        // The trailer is the 8 bytes straight after the stream; the next member, if any, starts 18
        // + `used` bytes past `pos`.
        m.trailer.assign(f.begin() + static_cast<long>(pos + 10 + used), f.begin() + static_cast<long>(pos + 18 + used));
        pos += 18 + used;
        out.push_back(std::move(m));
    }
    return out;
}

// The "ZARNGZIP" side and plain stream of a gzip file and a tail.
std::pair<Bytes, Bytes> gzip_side(const std::vector<Member>& ms, const Bytes& tail) {
    // Side layout: member count, then per member the header field, the deflate field, the content
    // length and the raw 8-byte trailer, and last the tail field. The plain stream is the contents
    // joined: members of 100 and 50 bytes give 150 plain bytes.
    Bytes side = varint(ms.size()), plain;
    for (const Member& m : ms) {
        side = concat({side, field(m.header), field(m.deflate), varint(m.content.size()), m.trailer});
        plain = concat({plain, m.content});
    }
    return {concat({side, field(tail)}), plain};
}

// An envelope's head: the magic, the original length and the side info
// (coded, but for "ZARNGZIP").
Bytes head_of(const char* magic, uint64_t original, const Bytes& side) {
    // Only "ZARNDEFL" codes its side with the codec before storing it; "ZARNGZIP" keeps the side
    // as built. Either way it is written as a length-prefixed field after the magic and the
    // original length.
    Bytes stored_side = side;
    if (std::strcmp(magic, "ZARNDEFL") == 0) {
        Bytes coded(zarn_max_compressed_len(side.size()));
        const int64_t m = zarn_compress(side.data(), side.size(), coded.data(), coded.size());
        coded.resize(static_cast<size_t>(m));
        stored_side = coded;
    }
    return concat({from_string(magic), varint(original), field(stored_side)});
}

// An envelope with its body as a block stream of the codec.
Bytes envelope_of(const char* magic, uint64_t original, const Bytes& side, const Bytes& plain) {
    // The plain bytes become the body as one codec block stream, placed straight after the head
    // with no length of its own.
    Bytes body(zarn_max_compressed_len(plain.size()));
    const int64_t n = zarn_compress(plain.data(), plain.size(), body.data(), body.size());
    EXPECT_GT(n, 0);
    body.resize(static_cast<size_t>(n));
    return concat({head_of(magic, original, side), body});
}

// One byte of room beyond `cap` lets an output one byte too long still come back and fail the
// comparison; a decoder failure becomes the bytes "error", so EXPECT_EQ reports it as a mismatch.
Bytes decompressed(const Bytes& c, size_t cap, bool parallel) {
    Bytes out(cap + 1);
    const int64_t n = parallel ? zarn_decompress_parallel(c.data(), c.size(), out.data(), out.size())
                               : zarn_decompress(c.data(), c.size(), out.data(), out.size());
    if (n < 0) return from_string("error");
    out.resize(static_cast<size_t>(n));
    return out;
}

const std::string kGzipDir = test::fixtures_dir("gzip") + "/";

TEST(LegacyEnvelopes, GzipMembersRestore) {
    Fakes fakes;
    const Bytes one = read_file(kGzipDir + "gzip-9.text.gz");
    const Bytes multi = read_file(kGzipDir + "multi-gzip.text.gz");
    ASSERT_FALSE(one.empty() || multi.empty()) << "run tests/deflate/fixtures.sh";
    for (const Bytes* f : {&one, &multi}) {
        const auto ms = members(*f);
        ASSERT_FALSE(ms.empty());
        const Bytes tail = from_string("after the last member");
        // The side's tail field carries the bytes after the last member, which `members` leaves
        // out, so the expected file is the gzip file plus the tail.
        const Bytes file = concat({*f, tail});
        auto [side, plain] = gzip_side(ms, tail);
        // The same side and plain are closed by the older reader and by kind, with the file length
        // as the original length.
        EXPECT_EQ(legacy::close_v012(side, plain), file);
        EXPECT_EQ(close_kind_with(KIND_GZIP, side, plain, true, nullptr, 0, file.size()), file);
        // Through the C API: alone, and after a block stream.
        const Bytes env = envelope_of("ZARNGZIP", file.size(), side, plain);
        // The parallel decoder gets the envelope alone; below, the serial one gets it after an
        // ordinary block stream, with room for both outputs.
        EXPECT_EQ(decompressed(env, file.size(), true), file);
        const Bytes before = from_string("plain bytes before the envelope");
        Bytes lead(zarn_max_compressed_len(before.size()));
        lead.resize(static_cast<size_t>(zarn_compress(before.data(), before.size(), lead.data(), lead.size())));
        EXPECT_EQ(decompressed(concat({lead, env}), before.size() + file.size(), false), concat({before, file}));
    }
}

TEST(LegacyEnvelopes, GzipSidesThatDoNotClose) {
    Fakes fakes;
    const auto ms = members(read_file(kGzipDir + "gzip-9.short.gz"));
    ASSERT_EQ(ms.size(), 1u) << "run tests/deflate/fixtures.sh";
    const Bytes tail = from_string("tail");
    auto [side, plain] = gzip_side(ms, tail);
    // The trailer keeps only 5 of its 8 bytes and the tail field is missing, so the side ends
    // inside the member.
    Bytes short_trailer = concat({varint(1), field(ms[0].header), field(ms[0].deflate), varint(ms[0].content.size()),
                                  Bytes(ms[0].trailer.begin(), ms[0].trailer.begin() + 5)});
    struct Case {
        const char* what;
        Bytes side, plain;
        std::optional<Bytes> out;
    };
    // Each case changes one thing from a side that closes; only zero members with no plain bytes
    // closes, to the tail alone.
    const std::vector<Case> cases = {
        {"no member, a tail", concat({varint(0), field(tail)}), {}, tail},
        {"no member, plain left", concat({varint(0), field(tail)}), {1}, std::nullopt},
        {"a byte after the tail", concat({side, {0}}), plain, std::nullopt},
        {"a plain byte too many", side, concat({plain, {0}}), std::nullopt},
        {"a short trailer", short_trailer, plain, std::nullopt},
        {"a count past the members", concat({varint(2), Bytes(side.begin() + 1, side.end())}), plain, std::nullopt},
        {"a plain byte short", side, Bytes(plain.begin(), plain.end() - 1), std::nullopt},
    };
    // Every refusal must come back as nullopt rather than as a partial output.
    for (const Case& c : cases) EXPECT_EQ(legacy::close_v012(c.side, c.plain), c.out) << c.what;
}

// "ZARNDEFL" records and their plain bytes, built side by side.
struct Defl {
    // `plain` gathers the plain bytes of the records that have them, in record order; gaps add
    // none.
    Bytes records, plain;
    uint64_t count = 0;
    // A side is the record count followed by the records, so `count` must rise with every `add`.
    Bytes side() const { return concat({varint(count), records}); }
    void add(const Bytes& rec, const Bytes& p = {}) {
        records = concat({records, rec});
        plain = concat({plain, p});
        ++count;
    }
};

// Kind 0: raw bytes held inline in the side, copied out as they are.
Bytes gap(const Bytes& raw) { return concat({{0}, field(raw)}); }
Bytes kovrin(const Bytes& content) { return concat({{1}, field(raw_deflate(content, 9)), varint(content.size())}); }
// Kind 6: the inner side as a field and the inner plain length; the parent's plain stream carries
// the inner plain bytes.
Bytes stored_nested(const Defl& inner) { return concat({{6}, field(inner.side()), varint(inner.plain.size())}); }

// A PNG record over a zlib stream cut into chunks of the given lengths.
Bytes png(const Bytes& content, std::vector<uint64_t> lens, Bytes& expect) {
    // `z` is the whole zlib stream: the two header bytes 0x78 0x9C, the deflate, and the
    // big-endian Adler-32 of the content.
    const Bytes d = raw_deflate(content, 6);
    const uLong a = adler32(adler32(0, nullptr, 0), content.data(), static_cast<uInt>(content.size()));
    const Bytes adler = {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
                         static_cast<uint8_t>(a)};
    const Bytes z = concat({{0x78, 0x9C}, d, adler});
    // The record holds kind 2, the zlib header, the deflate as corrections, the content length,
    // the Adler-32, the chunk count, then each chunk's length and CRC.
    Bytes rec = concat({{2, 0x78, 0x9C}, field(d), varint(content.size()), adler, varint(lens.size())});
    size_t at = 0;
    for (uint64_t n : lens) {
        const Bytes crc = {0xDE, 0xAD, 0xBE, static_cast<uint8_t>(n)};  // stored, never checked
        rec = concat({rec, varint(n), crc});
        const uint8_t be[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                               static_cast<uint8_t>(n)};
        // Each chunk is rebuilt as a PNG chunk: big-endian length, "IDAT", its slice of `z`, its
        // CRC. Slices are clamped to `z`, so lengths past the stream still yield bytes, only
        // short.
        expect = concat({expect, Bytes(be, be + 4), from_string("IDAT"),
                         Bytes(z.begin() + static_cast<long>(std::min(at, z.size())),
                               z.begin() + static_cast<long>(std::min(at + n, z.size()))),
                         crc});
        // The offset advances by the full declared length even when the slice was clamped.
        at += n;
    }
    return rec;
}

// A "ZARNDEFL" side closes to `expect` by the reader, by kind and through
// both decoders of the C API.
void closes_every_way(const Defl& top, const Bytes& expect) {
    // The four paths are the older reader, closing by kind, and the serial and parallel C decoders
    // over a built envelope.
    EXPECT_EQ(legacy::close_v013(top.side(), top.plain, expect.size()), expect);
    EXPECT_EQ(close_kind_with(KIND_DEFL, top.side(), top.plain, true, nullptr, 0, expect.size()), expect);
    const Bytes env = envelope_of("ZARNDEFL", expect.size(), top.side(), top.plain);
    EXPECT_EQ(decompressed(env, expect.size(), false), expect);
    EXPECT_EQ(decompressed(env, expect.size(), true), expect);
}

TEST(LegacyEnvelopes, DeflRecordsRestore) {
    Fakes fakes;
    const Bytes a = from_string(std::string(3000, 'a') + "the first stream's content"), b = zarn::test::random_bytes(700, 5);
    const Bytes image = concat({{0xFF, 0xD8, 0xFF, 0xE0}, zarn::test::random_bytes(300, 9)});
    const Bytes packed = *test::fake_transcode(image);

    Defl inner;  // a nested container holding a stream: its plain bytes come from the parent's position
    inner.add(gap(from_string("inner head")));
    inner.add(kovrin(b), b);
    // What the inner container closes to: its gap text, then b's level-9 deflate, which
    // `kovrin(b)` used as its corrections.
    const Bytes inner_bytes = concat({from_string("inner head"), raw_deflate(b, 9)});

    Defl top;
    Bytes expect;
    top.add(gap(from_string("head")));
    expect = from_string("head");
    top.add(kovrin(a), a);
    expect = concat({expect, raw_deflate(a, 9)});
    Bytes png_bytes;
    // The chunk lengths sum to the zlib stream's size: 10 + 0 + (d - 10 + 6) = d + 6, its 2 header
    // and 4 Adler bytes.
    top.add(png(a, {10, 0, raw_deflate(a, 6).size() - 10 + 6}, png_bytes), a);  // an empty chunk too
    expect = concat({expect, png_bytes});
    // Kind 3 keeps the packed stream in the side and closes to the image; it adds no plain bytes.
    top.add(concat({{3}, field(packed)}));
    expect = concat({expect, image});
    top.add(concat({{4}, field(raw_deflate(image, 9)), varint(packed.size())}), packed);
    expect = concat({expect, raw_deflate(image, 9)});
    top.add(stored_nested(inner), inner.plain);
    expect = concat({expect, inner_bytes});
    // Kind 5 is a deflate stream whose content is a nested container: corrections for the deflate
    // of `inner_bytes`, the inner side, and the inner plain length.
    top.add(concat({{5}, field(raw_deflate(inner_bytes, 9)), field(inner.side()), varint(inner.plain.size())}), inner.plain);
    expect = concat({expect, raw_deflate(inner_bytes, 9)});
    top.add(gap(from_string("tail")));
    expect = concat({expect, from_string("tail")});

    closes_every_way(top, expect);
}

TEST(LegacyEnvelopes, DeflSidesThatDoNotClose) {
    Fakes fakes;
    const Bytes a = from_string(std::string(2000, 'q') + "content");
    // The zlib stream that `png` builds is its 2 header bytes, the deflate and 4 Adler bytes;
    // chunk lengths summing to `zlen` ± 1 are refused.
    const size_t zlen = raw_deflate(a, 6).size() + 6;
    Bytes ignore;
    auto one = [](const Bytes& rec, const Bytes& plain = {}) {
        Defl d;
        d.add(rec, plain);
        return d;
    };
    // Wraps one gap in `levels` stored nests; the table holds the reader to 32 nested levels,
    // refusing 33.
    auto nest = [&](unsigned levels) {
        Defl d = one(gap(from_string("deep")));
        for (unsigned i = 0; i < levels; ++i) d = one(stored_nested(d));
        return d;
    };
    struct Case {
        const char* what;
        Defl d;
        Bytes extra_plain;
        bool closes;
    };
    const std::vector<Case> cases = {
        {"no records", Defl{}, {}, true},
        {"no records, a plain byte left", Defl{}, {1}, false},
        {"kind 7", one(concat({{7}, field(a)})), {}, false},
        {"PNG with no chunk", one(png(a, {}, ignore), a), {}, false},
        {"PNG chunks one byte short", one(png(a, {10, zlen - 11}, ignore), a), {}, false},
        {"PNG chunks one byte over", one(png(a, {10, zlen - 9}, ignore), a), {}, false},
        {"a JPEG that does not restore", one(concat({{3}, field(from_string("ZJPGnot deflate"))})), {}, false},
        {"a stream whose content is short", one(kovrin(a), Bytes(a.begin(), a.end() - 1)), {}, false},
        {"32 nested levels", nest(32), {}, true},
        {"33 nested levels", nest(33), {}, false},
    };
    for (const Case& c : cases) {
        // The bound is UINT64_MAX so no case fails on length; `extra_plain` adds plain bytes the
        // records never claim.
        auto out = legacy::close_v013(c.d.side(), concat({c.d.plain, c.extra_plain}), UINT64_MAX);
        EXPECT_EQ(out.has_value(), c.closes) << c.what;
    }
    // A trailing side byte after the records.
    Defl g = one(gap(from_string("x")));
    // One zero byte after the only record must be refused.
    EXPECT_FALSE(legacy::close_v013(concat({g.side(), {0}}), g.plain, UINT64_MAX));
}

TEST(LegacyEnvelopes, CollectorsForTheBaseDecoder) {
    Fakes fakes;
    // A gzip file opened by today's walker: its content exactly.
    const Bytes text = from_string(std::string(4000, 'z') + "collected content");
    // A hand-built gzip member: a 10-byte header with the deflate method, the level-6 raw deflate,
    // then eight zero trailer bytes.
    Bytes gz = concat({{0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 3}, raw_deflate(text, 6), Bytes(8, 0)});
    auto parts = open_parts(gz.data(), gz.size(), 0, false);
    ASSERT_TRUE(parts);
    Bytes out;
    // The older collector yields the member's inflated content.
    ASSERT_TRUE(legacy::collect_v013(*parts, out));
    EXPECT_EQ(out, text);

    // One KovrinJpeg record: the packed stream, not the image; the joined
    // content of the base decoder gives the image.
    const Bytes image = concat({{0xFF, 0xD8, 0xFF, 0xE0}, zarn::test::random_bytes(200, 4)});
    const Bytes packed = *test::fake_transcode(image);
    const Bytes stream = raw_deflate(image, 9);
    const Bytes data = concat({stream});
    Builder b(0, 0, true);
    // A KovrinJpeg segment whose raw bytes hold the stream and then the packed stream, each with
    // its length recorded first.
    b.segment(data, RecordKind::KovrinJpeg, 0);
    b.put(stream.size());
    b.put(packed.size());
    append(b.raw, stream.data(), stream.size());
    append(b.raw, packed.data(), packed.size());
    b.end_piece(data.size());
    auto jp = b.into_parts(data, data.size());
    ASSERT_TRUE(jp);
    Bytes collected;
    ASSERT_TRUE(legacy::collect_v013(*jp, collected));
    // The collector returns the packed stream, while the joined stream content is the image.
    EXPECT_EQ(collected, packed);
    EXPECT_EQ(joined_stream_content(*jp), image);

    // A stored nest holding planes: its whole closed content, gaps included;
    // planes at the top level add nothing.
    const Bytes planes = zarn::test::random_bytes(64, 8);
    Builder inner(0, 1, false);
    const Bytes member = concat({from_string("gap before"), planes});
    // "gap before" is 10 bytes, so the planes segment starts at offset 10 of the member.
    inner.segment(member, RecordKind::Planes, 10);
    inner.records.push_back(1);
    inner.put(planes.size());
    append(inner.plain, planes.data(), planes.size());
    inner.end_piece(member.size());
    auto ip = inner.into_parts(member, member.size());
    ASSERT_TRUE(ip);
    Builder top(0, 0, false);
    top.segment(member, RecordKind::StoredNested, 0);
    top.nest(*ip);
    top.end_piece(member.size());
    auto tp = top.into_parts(member, member.size());
    ASSERT_TRUE(tp);
    Bytes nested;
    ASSERT_TRUE(legacy::collect_v013(*tp, nested));
    // Through the stored nest the collector yields the whole member, the 10 gap bytes and the 64
    // plane bytes.
    EXPECT_EQ(nested, member);
    Bytes flat;
    ASSERT_TRUE(legacy::collect_v013(*ip, flat));
    // The same planes collected at the top level give nothing.
    EXPECT_TRUE(flat.empty());
}

// The readers again with the real engine: corrections that it made, for
// streams of producers other than zlib (tests/deflate/fixtures.d/producers.sh)
// and for a PNG image that advpng wrote.
const std::string kProducersDir = test::fixtures_dir("producers") + "/";

Bytes real_corrections(View deflate) {
    // The stream must be taken whole; on failure the corrections are empty, which the engine later
    // refuses.
    auto w = kovrin::analyse_whole(deflate, kovrin::Config{plain_text_limit(deflate.size()), 4096, true});
    EXPECT_TRUE(w && w->consumed == deflate.size());
    return w ? std::move(w->corrections) : Bytes{};
}

// The members of a gzip file, each deflate stream replaced by its corrections.
std::vector<Member> corrected(const Bytes& f) {
    // Members keep header, trailer and content, but `deflate` holds the real engine's corrections,
    // so sides built from them need that engine.
    std::vector<Member> ms = members(f);
    EXPECT_FALSE(ms.empty()) << "run tests/deflate/fixtures.sh";
    for (Member& m : ms) m.deflate = real_corrections(m.deflate);
    return ms;
}

TEST(LegacyEnvelopes, GzipMembersRestoreWithTheRealEngine) {
    const Bytes one = read_file(kProducersDir + "libdeflate-12.man.gz");
    const Bytes multi = concat({read_file(kProducersDir + "libdeflate-6.man.gz"),
                                read_file(kProducersDir + "igzip-1.short.gz"), read_file(kProducersDir + "zopfli.source.gz")});
    for (const Bytes* f : {&one, &multi}) {
        const auto ms = corrected(*f);
        const Bytes tail = from_string("after the last member");
        const Bytes file = concat({*f, tail});
        auto [side, plain] = gzip_side(ms, tail);
        EXPECT_EQ(legacy::close_v012(side, plain), file);
        const Bytes env = envelope_of("ZARNGZIP", file.size(), side, plain);
        EXPECT_EQ(decompressed(env, file.size(), false), file);
        EXPECT_EQ(decompressed(env, file.size(), true), file);
        // Corrections cut short: the engine refuses them.
        std::vector<Member> cut = ms;
        // Half the corrections must be refused rather than giving a wrong member.
        cut[0].deflate.resize(cut[0].deflate.size() / 2);
        EXPECT_FALSE(legacy::close_v012(gzip_side(cut, tail).first, plain));
    }
}

// The IDAT run of a PNG file as a legacy PNG record with real corrections
// and its plain bytes; the bytes it restores are appended to `expect`.
std::pair<Bytes, Bytes> png_record(const Bytes& file, Bytes& expect) {
    Bytes z, entries;
    size_t first = 0, end = 0, k = 0;
    // Chunks start after the 8-byte PNG signature; each takes 12 bytes (length, type, CRC) plus
    // its data, so an 8192-byte IDAT moves `pos` by 8204.
    for (size_t pos = 8; pos + 12 <= file.size();) {
        const size_t n = size_t{file[pos]} << 24 | size_t{file[pos + 1]} << 16 | size_t{file[pos + 2]} << 8 | file[pos + 3];
        if (std::memcmp(file.data() + pos + 4, "IDAT", 4) == 0) {
            if (k++ == 0) first = pos;
            // IDAT data is joined into one zlib stream; each chunk's length and CRC go into
            // `entries`.
            z = concat({z, Bytes(file.begin() + static_cast<long>(pos + 8), file.begin() + static_cast<long>(pos + 8 + n))});
            entries = concat({entries, varint(n), Bytes(file.begin() + static_cast<long>(pos + 8 + n),
                                                        file.begin() + static_cast<long>(pos + 12 + n))});
            end = pos + 12 + n;
        }
        pos += 12 + n;
    }
    // The 2 zlib header bytes and the 4 Adler bytes are cut off to leave the raw deflate.
    const View d = View(z).subspan(2, z.size() - 6);
    const auto content = raw_inflate(d);
    EXPECT_TRUE(content);
    // The record restores the file's bytes from the first IDAT chunk to the end of the last one.
    expect = concat({expect, Bytes(file.begin() + static_cast<long>(first), file.begin() + static_cast<long>(end))});
    // The zlib header comes from the stream's first two bytes and the Adler-32 from its last four.
    return {concat({{2, z[0], z[1]}, field(real_corrections(d)), varint(content->size()), Bytes(z.end() - 4, z.end()),
                    varint(k), entries}),
            *content};
}

TEST(LegacyEnvelopes, DeflRecordsRestoreWithTheRealEngine) {
    const auto man = corrected(read_file(kProducersDir + "libdeflate-9.man.gz"));
    const auto source = corrected(read_file(kProducersDir + "zopfli.source.gz"));
    const Bytes rose = read_file(kProducersDir + "advpng-3.rose.png");
    ASSERT_FALSE(man.empty() || source.empty() || rose.size() < 64) << "run tests/deflate/fixtures.sh";
    // A kind-1 record of a member whose `deflate` holds corrections, with its content as plain
    // bytes.
    auto stream = [](const Member& m) { return concat({{1}, field(m.deflate), varint(m.content.size())}); };

    Defl inner;  // a nested container whose stream zopfli wrote
    // Header gap, stream and trailer gap rebuild the zopfli gzip member, so the inner container
    // closes to that file's bytes.
    inner.add(gap(source[0].header));
    inner.add(stream(source[0]), source[0].content);
    inner.add(gap(source[0].trailer));
    const Bytes inner_bytes = read_file(kProducersDir + "zopfli.source.gz");
    const Bytes deflated_inner = raw_deflate(inner_bytes, 9);

    Defl top;
    Bytes expect = from_string("head");
    top.add(gap(from_string("head")));
    top.add(stream(man[0]), man[0].content);
    // `man` holds corrections, so the expected stream bytes are read again from the unchanged
    // file.
    expect = concat({expect, members(read_file(kProducersDir + "libdeflate-9.man.gz"))[0].deflate});
    const auto [png, pixels] = png_record(rose, expect);
    top.add(png, pixels);
    top.add(stored_nested(inner), inner.plain);
    expect = concat({expect, inner_bytes});
    // A kind-5 record over the level-9 deflate of the zopfli file, with the inner container as its
    // content.
    top.add(concat({{5}, field(real_corrections(deflated_inner)), field(inner.side()), varint(inner.plain.size())}),
            inner.plain);
    expect = concat({expect, deflated_inner});
    top.add(gap(from_string("tail")));
    expect = concat({expect, from_string("tail")});

    closes_every_way(top, expect);
}

// Older objects made against a base: the decoder re-opens the base
// kovrin-only and codes the body against its streams' content ("ZARNGZIP":
// a gzip base's joined content, else the base as it is; "ZARNDEFL": the
// payloads collected in the older order).
TEST(LegacyEnvelopes, ObjectsRestoreAgainstAGzipAndAZipBase) {
    const Bytes object = read_file(kProducersDir + "libdeflate-12.man.gz");
    const auto ms = corrected(object);
    ASSERT_EQ(ms.size(), 1u);
    // An empty tail: the side covers exactly the single member.
    const auto [gzip_side_info, gzip_plain] = gzip_side(ms, {});
    Defl defl;
    defl.add(gap(ms[0].header));
    // The "ZARNDEFL" side mirrors the gzip one with records: header gap, stream, trailer gap.
    defl.add(concat({{1}, field(ms[0].deflate), varint(ms[0].content.size())}), ms[0].content);
    defl.add(gap(ms[0].trailer));
    struct Case {
        const char* magic;
        const char* base;
        bool base_inflated;  // the body is coded against the base's content
    };
    const Case cases[] = {{"ZARNGZIP", "libdeflate-6.man.gz", true},
                          {"ZARNGZIP", "7z-zip-6.man.zip", false},
                          {"ZARNDEFL", "libdeflate-6.man.gz", true},
                          {"ZARNDEFL", "7z-zip-6.man.zip", true}};
    for (const Case& c : cases) {
        const std::string what = std::string(c.magic) + " against " + c.base;
        const Bytes base = read_file(kProducersDir + c.base);
        const bool gzip = std::strcmp(c.magic, "ZARNGZIP") == 0;
        Bytes against = base;
        // Per the cases, the body is coded against the base's inflated content for every pair
        // except a "ZARNGZIP" object over the zip base, which uses the base bytes as they are.
        if (c.base_inflated) {
            auto parts = open_parts(base.data(), base.size(), 0, true);
            ASSERT_TRUE(parts) << what;
            if (gzip) {
                against = *joined_stream_content(*parts);
            } else {
                against.clear();
                ASSERT_TRUE(legacy::collect_v013(*parts, against)) << what;
            }
            // Both bases inflate to the same text as the object's member, which is what lets the
            // body code small.
            EXPECT_EQ(against, ms[0].content) << what;
        }
        // Only the head is built here; `compress_with_base` appends the body coded against
        // `against`.
        Bytes env = head_of(c.magic, object.size(), gzip ? gzip_side_info : defl.side());
        {
            PartScope part;
            compress_with_base(against, gzip ? gzip_plain : defl.plain, env, false);
        }
        uint8_t* out = nullptr;
        size_t n = 0;
        // Zero means success; the output is allocated by the library and handed back with
        // `zarn_free` and its length.
        ASSERT_EQ(zarn_decompress_with_base(base.data(), base.size(), env.data(), env.size(), &out, &n), 0) << what;
        EXPECT_EQ(Bytes(out, out + n), object) << what;
        zarn_free(out, n);
        if (c.base_inflated) {
            // Against matching content the envelope must be under a quarter of the object's size.
            EXPECT_LT(env.size() * 4, object.size()) << what;
        }
    }
}

}  // namespace
}  // namespace zarn::deflate
