// Opening gzip files, zlib streams, PDFs and tar archives into the deflate
// envelope at the max level and restoring them, on the gzip and pigz files
// of the reflate fixtures and on hand-made containers for the walks' rules.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "deflate.h"
#include "deflate/fakes.h"
#include "deflate/produce.h"
#include "deflate/roundtrip.h"
#include "deflate/walk.h"
#include "lib/coded.h"
#include "lib/level.h"
#include "record/varint.h"
#include "reflate/corpus.h"
#include "reflate/mod.h"
#include "support.h"
#include "zarn.h"

namespace zarn::deflate {
namespace {

using test::is_def3;
using test::max_level;
using test::raw_deflate;
using test::restores;
using zarn::test::concat;
using zarn::test::from_hex;
using zarn::test::from_string;
using zarn::test::read_file;

Bytes text(size_t n) {
    Bytes out;
    for (size_t i = 0; out.size() < n; ++i) {
        const std::string line = "line " + std::to_string(i * 7919 % 1000) + " of the deflate envelope tests\n";
        out.insert(out.end(), line.begin(), line.end());
    }
    out.resize(n);
    return out;
}

Bytes gzip_member(const Bytes& content, uint8_t flags = 0, const Bytes& extra = {}) {
    Bytes m = {0x1F, 0x8B, 0x08, flags, 0, 0, 0, 0, 0, 3};
    m.insert(m.end(), extra.begin(), extra.end());
    const Bytes d = raw_deflate(content);
    m.insert(m.end(), d.begin(), d.end());
    const uint32_t crc = static_cast<uint32_t>(::crc32(0, content.data(), static_cast<uInt>(content.size())));
    const uint32_t n = static_cast<uint32_t>(content.size());
    for (uint32_t v : {crc, n})
        for (int k = 0; k < 4; ++k) m.push_back(static_cast<uint8_t>(v >> (8 * k)));
    return m;
}

Bytes zlib_stream(const Bytes& content) {
    uLongf n = compressBound(static_cast<uLong>(content.size()));
    Bytes out(n);
    compress2(out.data(), &n, content.data(), static_cast<uLong>(content.size()), 6);
    out.resize(n);
    return out;
}

// Kind bytes of the top-level records.
std::vector<uint8_t> kinds(const Parts& p) {
    auto segs = segments_with(p.records, p.plain, p.raw, p.count, {});
    EXPECT_TRUE(segs);
    std::vector<uint8_t> out;
    if (!segs) return out;
    for (const Seg& s : *segs) {
        if (std::holds_alternative<seg::Gap>(s)) out.push_back(0);
        else if (std::holds_alternative<seg::Reflate>(s)) out.push_back(9);
        else if (std::holds_alternative<seg::ReflateNested>(s)) out.push_back(10);
        else if (std::holds_alternative<seg::StoredNested>(s)) out.push_back(6);
        else out.push_back(255);
    }
    return out;
}

// open_parts, then closing what it describes: the same bytes.
std::optional<Parts> opens_and_closes(const Bytes& d, unsigned depth = 0) {
    auto p = open_parts(d.data(), d.size(), depth, false);
    if (p) {
        EXPECT_EQ(close_inner_with(Reader{p->records, p->plain, p->raw, p->count}, true, {}), d);
    }
    return p;
}

// gzip -6 as zlib writes it (Python's gzip module, pigz).
Bytes zlib_gzip(const Bytes& content) { return raw_deflate(content, 6, 31); }

TEST(DeflateEnvelope, GzipFilesShrinkAtMaxAndRestore) {
    // Every GNU gzip and pigz file of the fixtures round trips; how many are
    // recorded depends on the producer (reflate re-creates zlib's streams).
    struct Share {
        size_t files = 0, recorded = 0;
    };
    std::map<std::string, Share> shares;
    for (const auto& f : reflate::test::files_in(reflate::test::fixtures_dir() + "/tools")) {
        const std::string name = f.filename().string();
        const std::string producer = name.substr(0, name.find('-'));
        if ((producer != "gzip" && producer != "pigz") || f.extension() != ".gz") continue;
        if (zarn::test::kSanitized && name.find("-6.") == std::string::npos) continue;
        const Bytes gz = read_file(f.string());
        Share& s = shares[producer];
        ++s.files;
        s.recorded += open_with(gz.data(), gz.size(), false).has_value();
        const Bytes one = max_level(gz, 1);
        EXPECT_EQ(max_level(gz, 0), one) << name;  // the envelope does not depend on the workers
        restores(one, gz, name);
        if (name.find("6.text.gz") != std::string::npos) {
            for (int32_t level : {4, 6}) restores(max_level(gz, 1, level), gz, name + " at level " + std::to_string(level));
        }
        if (is_def3(one)) {
            Bytes direct;
            {
                PartScope part;
                compress_max_from(gz.data(), gz.size(), 0, false, false, direct);
            }
            EXPECT_LT(one.size(), direct.size()) << name;
        }
    }
    EXPECT_GE(shares["gzip"].files, zarn::test::kSanitized ? 9u : 81u) << "run tests/reflate/fixtures.sh";
    EXPECT_GE(shares["pigz"].files, 9u);
    // pigz is zlib: all but the empty and one-byte files are recorded.
    EXPECT_GE(shares["pigz"].recorded * 10, shares["pigz"].files * 6);
    for (const auto& [producer, s] : shares) std::printf("%s: %zu of %zu files recorded\n", producer.c_str(), s.recorded, s.files);

    // The manual pages as one text, gzip -6 by zlib: recorded whole, and
    // restored whichever form was kept.
    Bytes pages;
    for (const auto& f : reflate::test::files_in(reflate::test::fixtures_dir() + "/man")) {
        const Bytes g = read_file(f.string());
        auto body = reflate::test::gzip_body(g);
        auto inflated = body ? test::raw_inflate(View(g).subspan(*body, g.size() - *body - 8)) : std::nullopt;
        if (inflated) pages.insert(pages.end(), inflated->begin(), inflated->end());
    }
    ASSERT_GT(pages.size(), size_t{200000});
    const Bytes gz = zlib_gzip(pages);
    auto opened = open_with(gz.data(), gz.size(), false);
    ASSERT_TRUE(opened);
    // The pages, then header and trailer, then side info of a few dozen bytes
    // (its exact size follows the pages the machine has).
    EXPECT_GT(opened->data.size(), pages.size() + 10 + 8);
    EXPECT_LE(opened->data.size(), pages.size() + 10 + 8 + 64);
    const Bytes packed = max_level(gz, 1);
    restores(packed, gz, "manual pages");
}

TEST(DeflateEnvelope, GzipWalkStopsAtTheFirstRefusedMember) {
    const Bytes a = text(5000), b = text(7000);
    const Bytes m1 = gzip_member(a), m2 = gzip_member(b);
    struct Case {
        const char* what;
        Bytes file;
        std::vector<uint8_t> kinds;  // none: nothing recorded
    };
    Bytes broken = m2;
    broken[10] = 0xFF;  // a reserved block type
    const std::vector<Case> cases = {
        {"one member", m1, {0, 9, 0}},
        {"two members", concat({m1, m2}), {0, 9, 0, 9, 0}},
        {"second refused", concat({m1, broken}), {0, 9, 0}},
        {"zero padding", concat({m1, Bytes(700, 0)}), {0, 9, 0}},
        {"all header fields",
         gzip_member(a, 0x1E, concat({from_hex("0300414243"), from_string("name"), {0}, from_string("note"), {0}, {0xAA, 0xBB}})),
         {0, 9, 0}},
        {"name without its end", concat({from_hex("1F8B0808000000000003"), from_string("no end in sight")}), {}},
        {"17 bytes", Bytes(m1.begin(), m1.begin() + 17), {}},
    };
    for (const Case& c : cases) {
        auto p = opens_and_closes(c.file);
        ASSERT_EQ(p.has_value(), !c.kinds.empty()) << c.what;
        if (p) {
            EXPECT_EQ(kinds(*p), c.kinds) << c.what;
        }
    }
}

TEST(DeflateEnvelope, ZlibPdfAndTarWalks) {
    const Bytes a = text(4000), b = text(9000);
    // Bare zlib: header bytes and Adler-32 in gaps.
    auto z = opens_and_closes(zlib_stream(a));
    ASSERT_TRUE(z);
    EXPECT_EQ(kinds(*z), (std::vector<uint8_t>{0, 9, 0}));
    EXPECT_FALSE(opens_and_closes(concat({{0x78, 0x9C}, Bytes(20, 0xFF)})));

    // PDF streams: the end-of-line and whitespace rules.
    const Bytes za = zlib_stream(a), zb = zlib_stream(b);
    auto pdf = [&](const std::string& eol, const Bytes& stream, const std::string& before_end) {
        return concat({from_string("%PDF-1.4\n1 0 obj << /Length 99 >>\nstream" + eol), stream, from_string(before_end),
                       from_string("endstream\nendobj\n%%EOF\n")});
    };
    struct Case {
        const char* what;
        Bytes file;
        bool recorded;
    };
    const std::vector<Case> cases = {
        {"CR LF", pdf("\r\n", za, "\r\n"), true},
        {"LF", pdf("\n", za, "\n"), true},
        {"CR then not LF", pdf("\rX", za, "\n"), false},
        {"no whitespace", pdf("\n", za, ""), true},
        {"form feed", pdf("\n", za, "\x0C"), false},
        {"Adler-32 cut short", pdf("\n", Bytes(za.begin(), za.end() - 1), ""), false},
    };
    for (const Case& c : cases) {
        auto p = opens_and_closes(c.file);
        EXPECT_EQ(p.has_value(), c.recorded) << c.what;
    }
    // Several streams: the same description serially (depth 1) and in parallel.
    const Bytes many = concat({pdf("\n", za, "\n"), pdf("\r\n", zb, " \r\n"), pdf("\n", za, "\n")});
    auto top = opens_and_closes(many);
    auto nested = open_pdf(many, 1, false);
    ASSERT_TRUE(top && nested);
    EXPECT_EQ(top->records, nested->records);
    EXPECT_EQ(top->raw, nested->raw);
    EXPECT_EQ(kinds(*top), (std::vector<uint8_t>{0, 9, 0, 0, 9, 0, 0, 9, 0, 0}));

    // Tar: a regular .gz member opens one level deeper; a directory entry,
    // a plain text member and a base-256 size stay raw.
    auto header = [](const std::string& name, const std::string& size_field, char type) {
        Bytes h(512, 0);
        std::memcpy(h.data(), name.data(), name.size());
        std::memcpy(h.data() + 124, size_field.data(), size_field.size());
        h[156] = static_cast<uint8_t>(type);
        std::memcpy(h.data() + 257, "ustar", 5);
        return h;
    };
    auto octal = [](size_t n) {
        char buf[13];
        std::snprintf(buf, sizeof buf, "%011zo", n);
        return std::string(buf);
    };
    auto member = [&](const std::string& name, const Bytes& data, char type) {
        Bytes m = concat({header(name, octal(data.size()), type), data});
        m.resize((m.size() + 511) / 512 * 512, 0);
        return m;
    };
    const Bytes gz = gzip_member(b);
    const Bytes tar = concat({member("a.txt", a, '0'), member("b.gz", gz, '0'), member("dir/", {}, '5'),
                              member("c.gz", gz, '0'), Bytes(1024, 0)});
    auto t = opens_and_closes(tar);
    ASSERT_TRUE(t);
    EXPECT_EQ(kinds(*t), (std::vector<uint8_t>{0, 6, 0, 6, 0}));
    Bytes odd = tar;
    const size_t second = 512 + (a.size() + 511) / 512 * 512;
    odd[second + 124] = 0x80;  // a base-256 size: the walk stops before it
    auto o = opens_and_closes(odd);
    EXPECT_FALSE(o);
    EXPECT_EQ(tar_size(header("x", "0000644", '0').data(), 512, 0), 420u);
}

TEST(DeflateEnvelope, NestingStopsBelowTheThirdLevel) {
    // A gzip file inside a gzip file ... four deep: the innermost is kept
    // as plain bytes of a Reflate record at depth 3.
    Bytes f = text(3000);
    for (int i = 0; i < 4; ++i) f = gzip_member(f);
    auto p = opens_and_closes(f);
    ASSERT_TRUE(p);
    EXPECT_EQ(kinds(*p), (std::vector<uint8_t>{0, 10, 0}));
    unsigned levels = 0;
    Reader r{p->records, p->plain, p->raw, p->count};
    while (true) {
        auto segs = segments_with(r, {});
        ASSERT_TRUE(segs);
        const auto* n = std::get_if<seg::ReflateNested>(&(*segs)[1]);
        if (!n) break;
        r = n->inner;
        ++levels;
    }
    EXPECT_EQ(levels, 3u);
    EXPECT_FALSE(Builder(0, 0, false).deflate(f, 11, 10).first);  // start after end
    EXPECT_FALSE(Builder(0, 0, false).deflate(f, 10, f.size() + 1).first);
}

TEST(DeflateEnvelope, PlainTextLimit) {
    const uint64_t MiB = uint64_t{1} << 20;
    EXPECT_EQ(plain_text_limit(0), 256 * MiB);
    EXPECT_EQ(plain_text_limit(MiB), 256 * MiB);
    EXPECT_EQ(plain_text_limit(10 * MiB), 2000 * MiB);
    EXPECT_EQ(plain_text_limit(100 * MiB), 8192 * MiB);
    EXPECT_EQ(plain_text_limit(UINT64_MAX / 100), 8192 * MiB);  // 200 x range overflows
    // Inflating stops at the limit: a stream of more plain bytes is refused
    // before it is inflated whole.
    const Bytes zeros(1 << 20, 0);
    const Bytes bomb = raw_deflate(zeros);
    EXPECT_FALSE(reflate::open_in(bomb.data(), bomb.size(), 1 << 20, 1, zeros.size() - 1));
    EXPECT_TRUE(reflate::open_in(bomb.data(), bomb.size(), 1 << 20, 1, zeros.size()));
}

TEST(DeflateEnvelope, HeadsThatAreNoEnvelopeAndDamage) {
    // Too short, or side bytes past the end: not an envelope at all.
    EXPECT_FALSE(unwrap(reinterpret_cast<const uint8_t*>("ZARNDEF3\x05"), 9));
    EXPECT_FALSE(unwrap(reinterpret_cast<const uint8_t*>("ZARNDEF3\x05\x09"), 10));
    // The head of a 300-byte object.
    Bytes head;
    envelope(300, from_string("side info of the object"), head);
    ASSERT_GE(head.size(), 11u);
    EXPECT_EQ(head[8], 0xAC);
    EXPECT_EQ(head[9], 0x02);
    EXPECT_EQ(size_t{head[10]} + 11, head.size());
    EXPECT_EQ(original_len(head.data(), head.size()), 300u);

    // A real envelope, then damaged: errors, never a crash.
    const Bytes gz = gzip_member(text(20000));
    const Bytes packed = max_level(gz, 1);
    ASSERT_TRUE(is_def3(packed));
    Bytes out(gz.size() + 10);
    for (size_t cut : {packed.size() - 1, packed.size() / 2, size_t{40}, size_t{12}})
        EXPECT_LT(zarn_decompress(packed.data(), cut, out.data(), out.size()), 0) << cut;
    for (size_t at = 8; at < packed.size(); at += 7) {
        Bytes bad = packed;
        bad[at] ^= 0x21;
        const int64_t n = zarn_decompress(bad.data(), bad.size(), out.data(), out.size());
        if (n >= 0) {
            EXPECT_NE(Bytes(out.begin(), out.begin() + n), gz) << at;
        }
    }
    // The recorded length must match exactly.
    auto env = parse_any(packed.data(), packed.size());
    ASSERT_TRUE(env);
    for (int64_t delta : {-1, 1}) {
        Bytes lie;
        envelope(gz.size() + static_cast<uint64_t>(delta), env->side, lie);
        lie.insert(lie.end(), packed.begin() + static_cast<long>(env->rest_pos), packed.end());
        auto r = unwrap(lie.data(), lie.size());
        ASSERT_TRUE(r);
        ASSERT_FALSE(r->ok());
        EXPECT_STREQ(r->error().text(), kEnvelopeDoesNotClose);
    }
}

TEST(DeflateEnvelope, RestoresWhateverEndsThePlainStream) {
    // Restoring lays the raw stream behind zero bytes when it is small, and
    // the stream that ends the plain stream then closes without a padded
    // copy; every layout restores into an exact buffer, through the
    // allocating decoder too, and one byte short is too small.
    const Bytes a = text(60000), b = text(90000);
    Bytes noise(40000);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    Bytes tar(512 * 3 + 1024, 0);
    const Bytes inner = zlib_gzip(b);
    std::memcpy(tar.data(), "inner.gz", 8);
    const std::string size = [&] {
        char o[12];
        std::snprintf(o, sizeof o, "%011o", static_cast<unsigned>(inner.size()));
        return std::string(o);
    }();
    std::memcpy(tar.data() + 124, size.data(), 11);
    tar[156] = '0';
    std::memcpy(tar.data() + 257, "ustar", 5);
    tar.insert(tar.begin() + 512, inner.begin(), inner.end());
    tar.resize(512 + (inner.size() + 511) / 512 * 512 + 1024, 0);
    const struct {
        const char* what;
        Bytes file;
    } cases[] = {
        {"one member, small raw stream", zlib_gzip(a)},
        {"two members", concat({zlib_gzip(a), zlib_gzip(b)})},
        {"raw stream over a quarter of the plain", concat({zlib_gzip(a), noise})},
        {"a tar.gz of a tar holding a gzip file", zlib_gzip(tar)},
    };
    for (const auto& c : cases) {
        const Bytes packed = max_level(c.file, 1);
        ASSERT_TRUE(is_def3(packed)) << c.what;
        restores(packed, c.file, c.what);
        Bytes exact(c.file.size());
        EXPECT_EQ(zarn_decompress_parallel(packed.data(), packed.size(), exact.data(), exact.size()),
                  static_cast<int64_t>(c.file.size()))
            << c.what;
        EXPECT_EQ(exact, c.file) << c.what;
        EXPECT_EQ(zarn_decompress(packed.data(), packed.size(), exact.data(), exact.size() - 1), -1) << c.what;
        auto whole = unwrap(packed.data(), packed.size());
        ASSERT_TRUE(whole && whole->ok()) << c.what;
        EXPECT_EQ(whole->value(), c.file) << c.what;
    }
}

TEST(DeflateEnvelope, HeadOfASmallObjectAndPart) {
    // The head of a 300-byte object: the magic, AC 02 (300), the side
    // length in one byte, the coded side info; the body follows it.
    const Bytes side = from_string("3 records of a 300-byte object");
    Bytes coded;
    {
        PartScope part;
        compress_max_from(side.data(), side.size(), 0, false, false, coded);
    }
    ASSERT_LT(coded.size(), 128u);
    Bytes head;
    envelope(300, side, head);
    ASSERT_EQ(head.size(), 11 + coded.size());
    EXPECT_EQ(Bytes(head.begin() + 8, head.begin() + 11),
              (Bytes{0xAC, 0x02, static_cast<uint8_t>(coded.size())}));
    EXPECT_EQ(Bytes(head.begin() + 11, head.end()), coded);
    head.insert(head.end(), {1, 2, 3});
    auto env = parse_any(head.data(), head.size());
    ASSERT_TRUE(env);
    EXPECT_EQ(env->rest_pos, 11 + coded.size());
    EXPECT_EQ(env->original_len, 300u);
    EXPECT_EQ(env->side, side);

    // With PART set the chain appends nothing, even for a gzip file that it
    // otherwise keeps in the envelope.
    const Bytes gz = gzip_member(text(20000));
    Bytes out{7};
    ASSERT_TRUE(wrap(gz.data(), gz.size(), out));
    ASSERT_TRUE(is_def3(Bytes(out.begin() + 1, out.end())));
    PartScope part;
    Bytes none{7};
    EXPECT_FALSE(wrap(gz.data(), gz.size(), none));
    EXPECT_EQ(none, Bytes{7});
}

// Objects of a few hundred bytes whose side info holds millions of records:
// their cost follows what they restore, not how many records they claim.
TEST(DeflateEnvelope, CountlessRecordsCostWhatTheyRestore) {
    const auto fixture = [](const char* name) {
        Bytes b = read_file(std::string(ZARN_TEST_DATA) + "/deflate/" + name);
        EXPECT_FALSE(b.empty()) << name;
        return b;
    };
    const auto repeated = [](const Bytes& unit, size_t times) {
        Bytes out;
        out.reserve(unit.size() * times);
        for (size_t i = 0; i < times; ++i) append(out, unit.data(), unit.size());
        return out;
    };
    // Nest blocks of gaps three levels deep, the deepest a record stream
    // nests: every level holds 65,536 records, under 16 top-level records.
    const auto nest = [](uint64_t count, const Bytes& records) {
        Bytes b;
        record::put_varint(b, count);
        record::put_varint(b, records.size());
        append(b, records.data(), records.size());
        b.push_back(0);  // no plain bytes
        b.push_back(0);  // no raw bytes
        return b;
    };
    const Bytes gap = {0, 0}, stored_nested = {6};
    const Bytes level3 = repeated(gap, 65536);
    const Bytes level2 = concat({stored_nested, nest(65536, level3), repeated(gap, 65535)});
    const Bytes level1 = concat({stored_nested, nest(65536, level2), repeated(gap, 65535)});
    const Bytes side = concat({{16, 0}, repeated(concat({stored_nested, nest(65536, level1)}), 16)});
    Bytes nested;
    envelope(0, side, nested);
    ASSERT_LT(nested.size(), 1024u);

    const struct {
        const char* what;
        Bytes object;
        Bytes restored;
    } cases[] = {
        {"4,000,000 empty gaps", fixture("gaps_4000000.zarn"), {}},
        {"4,000,000 one-byte gaps", fixture("gaps1_4000000.zarn"), Bytes(4'000'000, 'a')},
        {"1,000,000 empty zstd frames", fixture("recs_15_1000000.zarn"),
         repeated(from_hex("28b52ffd2000010000"), 1'000'000)},
        {"gaps nested three levels deep", nested, {}},
    };
    for (const auto& c : cases) {
        ASSERT_LT(c.object.size(), size_t{2} << 10) << c.what;
        const uint64_t grown = zarn::test::peak_rss_growth([&] {
            uint8_t* p = nullptr;
            size_t n = 0;
            ASSERT_EQ(zarn_decompress2(c.object.data(), c.object.size(), &p, &n), 0) << c.what;
            EXPECT_TRUE(n == c.restored.size() && std::equal(p, p + n, c.restored.begin())) << c.what;
            zarn_free(p, n);
        });
        // A few hundred bytes a record would take gigabytes; the sanitizers
        // hold freed memory back a while.
        const uint64_t bound = uint64_t{zarn::test::kSanitized ? 384u : 64u} << 20;
        EXPECT_LT(grown, bound) << c.what << ": " << (grown >> 20) << " MiB";
    }
}

// The length an envelope records is held against the caller's buffer before
// its side info or body decodes: with a body that does not decode at all,
// a buffer one byte short is too small (-1), an exact one finds the damage.
TEST(DeflateEnvelope, TooSmallBuffersAreRefusedFirst) {
    const uint64_t recorded = 5000;
    const Bytes side = {1, 0, 0, 0x88, 0x27};  // one gap of 5,000 bytes
    const Bytes body = from_string("DMIS, and then nothing that a block stream holds");
    Bytes def3;
    envelope(recorded, side, def3);
    append(def3, body.data(), body.size());
    const auto with_magic = [&](const char* magic) {
        Bytes b = def3;
        std::memcpy(b.data(), magic, 8);
        return b;
    };
    Bytes gzip = from_string("ZARNGZIP");
    record::put_varint(gzip, recorded);
    const Bytes gzip_side = from_string("stored side bytes");
    record::put_varint(gzip, gzip_side.size());
    gzip = concat({gzip, gzip_side, body});
    const struct {
        const char* what;
        Bytes object;
    } cases[] = {
        {"ZARNDEF3", def3},
        {"ZARNDEF2", with_magic("ZARNDEF2")},
        {"ZARNDEFL", with_magic("ZARNDEFL")},
        {"ZARNGZIP", gzip},
    };
    Bytes out(recorded);
    for (const auto& c : cases) {
        for (auto* decode : {&zarn_decompress, &zarn_decompress_parallel}) {
            EXPECT_EQ(decode(c.object.data(), c.object.size(), out.data(), recorded - 1), -1) << c.what;
            EXPECT_EQ(decode(c.object.data(), c.object.size(), out.data(), recorded), -2) << c.what;
        }
    }
}

}  // namespace
}  // namespace zarn::deflate
