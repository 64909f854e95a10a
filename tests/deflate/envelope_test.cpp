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
#include "lib/max.h"
#include "record/varint.h"
#include "reflate/corpus.h"
#include "reflate/mod.h"
#include "rezstd/mod.h"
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

// Kovrin records over empty inflated data, each re-creating a stream of
// 15,000 empty stored blocks (75,002 bytes): an object that claims fewer
// bytes than its records make fails as soon as the workers have made more
// than it claims, not after a batch of thousands of records; one that
// claims them restores them, its pieces held no longer than its output.
TEST(DeflateEnvelope, RecordsThatMakeMoreThanTheObjectStopAtIt) {
    Bytes stream;
    for (int i = 0; i < 15000; ++i) append(stream, from_hex("000000FFFF").data(), 5);
    append(stream, from_hex("0300").data(), 2);
    const struct {
        const char* what;
        const char* name;
        int rc;
        size_t streams;
    } cases[] = {
        {"2,000 records claiming 1,000 bytes", "kovrin75k_2000_short.zarn", -2, 0},
        {"16,384 records claiming 100,000 bytes", "kovrin75k_16384_short.zarn", -2, 0},
        {"100 records claiming what they make", "kovrin75k_100.zarn", 0, 100},
    };
    for (const auto& c : cases) {
        const Bytes object = read_file(std::string(ZARN_TEST_DATA) + "/deflate/" + c.name);
        ASSERT_FALSE(object.empty()) << c.name;
        ASSERT_LT(object.size(), size_t{2} << 10) << c.what;
        const uint64_t grown = zarn::test::peak_rss_growth([&] {
            uint8_t* p = nullptr;
            size_t n = 0;
            ASSERT_EQ(zarn_decompress2(object.data(), object.size(), &p, &n), c.rc) << c.what;
            bool same = n == c.streams * stream.size();
            for (size_t i = 0; same && i < c.streams; ++i)
                same = std::equal(stream.begin(), stream.end(), p + i * stream.size());
            EXPECT_TRUE(same) << c.what;
            zarn_free(p, n);
        });
        // A batch of them made before the check took 1.2 GB; the output is
        // 7.2 MiB at most.
        const uint64_t bound = (uint64_t{zarn::test::kSanitized ? 384u : 48u} << 20) + 2 * c.streams * stream.size();
        EXPECT_LT(grown, bound) << c.what << ": " << (grown >> 20) << " MiB";
    }
}

// The same 2,000 records (150 MB) inside a nest block, which nothing
// records the length of: its closing stops as soon as the content passes
// what its record can hold (the stored member's 1,000 bytes, what deflate
// makes of 1,000 bytes, what a zstd frame of 100 bytes holds), not once the
// whole block is made.
TEST(DeflateEnvelope, NestedRecordsThatMakeMoreThanTheirRecordHoldsStopAtIt) {
    for (const char* name : {"kovrin75k_2000_in_member.zarn", "kovrin75k_2000_in_stream.zarn",
                             "kovrin75k_2000_in_frame.zarn"}) {
        const Bytes object = read_file(std::string(ZARN_TEST_DATA) + "/deflate/" + name);
        ASSERT_FALSE(object.empty()) << name;
        ASSERT_LT(object.size(), size_t{1} << 10) << name;
        const uint64_t grown = zarn::test::peak_rss_growth([&] {
            uint8_t* p = nullptr;
            size_t n = 0;
            EXPECT_EQ(zarn_decompress2(object.data(), object.size(), &p, &n), -2) << name;
        });
        // The whole block took 150 MB; what may be made here is 3.3 MB at most.
        EXPECT_LT(grown, uint64_t{zarn::test::kSanitized ? 384u : 48u} << 20) << name << ": " << (grown >> 20) << " MiB";
    }
}

// A chunk list or a PNG chunk table of ten million entries in a few KB of
// object: each entry is refused as soon as it cannot be one that a stream
// of the object's 1,000 bytes holds, before the list takes any room.
TEST(DeflateEnvelope, EntryListsAreHeldToWhatTheObjectRestores) {
    for (const char* name : {"chunks_10000000.zarn", "png_entries_10000000.zarn"}) {
        const Bytes object = read_file(std::string(ZARN_TEST_DATA) + "/deflate/" + name);
        ASSERT_FALSE(object.empty()) << name;
        ASSERT_LT(object.size(), size_t{8} << 10) << name;
        const uint64_t grown = zarn::test::peak_rss_growth([&] {
            uint8_t* p = nullptr;
            size_t n = 0;
            EXPECT_EQ(zarn_decompress2(object.data(), object.size(), &p, &n), -2) << name;
        });
        // The side info itself takes 30 and 50 MB; the lists took 655 MB
        // and more.
        EXPECT_LT(grown, uint64_t{zarn::test::kSanitized ? 512u : 160u} << 20) << name << ": " << (grown >> 20) << " MiB";
    }
}

// Every record kind at the least output a record can ask for, by the
// hundred thousand in a few hundred bytes of object: the records cost what
// they restore (checked here by memory and the exact bytes; their speed is
// what a closing's small segments are made together for), and one damaged
// record among them fails the whole object.
TEST(DeflateEnvelope, EveryKindOfCountlessRecordsCostsWhatItRestores) {
    const auto varint = [](uint64_t v) {
        Bytes b;
        record::put_varint(b, v);
        return b;
    };
    const Bytes empty_nest = {0, 0, 0, 0};  // no records, no plain or raw bytes
    const Bytes stream = {0x03, 0x00};      // an empty final fixed-code block
    const Bytes literal = raw_deflate(from_string("r"));
    auto side = reflate::open_in(stream.data(), stream.size(), size_t{1} << 20);
    auto side1 = reflate::open_in(literal.data(), literal.size(), size_t{1} << 20);
    kovrin::Config config;
    config.plain_text_limit = uint64_t{256} << 20;
    auto corrections = kovrin::analyse_whole(stream, config);
    auto parsed = kovrin::parse(stream, config);
    ASSERT_TRUE(side && side1 && corrections && parsed);
    auto blob = kovrin::predict(*parsed, kovrin::plan(*parsed, 1).at(0));
    ASSERT_TRUE(blob);
    const Bytes chunk_list = concat({{1, 0}, varint(blob->size()), {0}});
    const Bytes image = read_file(std::string(ZARN_TEST_DATA) + "/jpeg/cjpeg-q50.jpg");
    auto packed = packer::transcode(image);
    const Bytes image_deflate = raw_deflate(image);
    auto image_side = reflate::open_in(image_deflate.data(), image_deflate.size(), size_t{1} << 20);
    auto image_corrections = kovrin::analyse_whole(image_deflate, config);
    ASSERT_TRUE(packed && image_side && image_corrections);
    const auto zstd = [](const Bytes& content) {
        return rezstd::compress(content.data(), content.size(), *rezstd::build_from_byte(0));
    };
    const Bytes frame0 = zstd({}), frame1 = zstd(from_string("z")), frame7 = zstd(from_string("abcabca"));
    const Bytes model = {0, 0, 0, 1, 0};  // raw values, no prefix, none of them
    const Bytes zlib_head = {0x78, 0x01}, adler = {0, 0, 0, 1}, crc = {1, 2, 3, 4};
    const auto idat = [&](const Bytes& deflate) {
        return concat({{0, 0, 0, static_cast<uint8_t>(6 + deflate.size()), 'I', 'D', 'A', 'T'}, zlib_head, deflate,
                       adler, crc});
    };
    const auto png = [&](uint8_t kind, const Bytes& s) {
        return concat({{kind}, zlib_head, varint(s.size()), {0}, adler, {1, static_cast<uint8_t>(6 + stream.size())}, crc});
    };
    const struct {
        const char* what;
        Bytes record, raw, plain, restored;
        size_t count;
    } cases[] = {
        {"empty reflate streams", concat({{9}, varint(side->side.size()), {0}}), side->side, {}, stream, 100'000},
        {"reflate streams of one literal", concat({{9}, varint(side1->side.size()), {1}}), side1->side,
         from_string("r"), literal, 100'000},
        {"empty reflate streams of empty nests", concat({{10}, varint(side->side.size()), empty_nest}), side->side, {},
         stream, 100'000},
        {"PNG images of an empty reflate stream", png(11, side->side), side->side, {}, idat(stream), 100'000},
        {"empty kovrin streams", concat({{1}, varint(corrections->corrections.size()), {0}}),
         corrections->corrections, {}, stream, 100'000},
        {"empty kovrin streams of empty nests",
         concat({{5}, varint(corrections->corrections.size()), empty_nest}), corrections->corrections, {}, stream,
         100'000},
        {"PNG images of an empty kovrin stream", png(2, corrections->corrections), corrections->corrections, {},
         idat(stream), 100'000},
        {"empty chunked kovrin streams", concat({{7}, chunk_list, {0}}), *blob, {}, stream, 100'000},
        {"empty chunked kovrin streams of empty nests", concat({{8}, chunk_list, empty_nest}), *blob, {}, stream,
         100'000},
        {"empty stored nests", concat({{6}, empty_nest}), {}, {}, {}, 200'000},
        {"empty snappy blocks", {13, 0, 0}, {}, {}, {0}, 200'000},
        {"snappy blocks of one byte", {13, 0, 1}, {}, from_string("s"), {1, 0, 's'}, 200'000},
        {"empty modelled snappy pages", {14, 0, 5, 0}, model, {}, {0}, 200'000},
        {"empty zstd frames", {15, 0, 0}, {}, {}, frame0, 200'000},
        {"zstd frames of one byte", {15, 0, 1}, {}, from_string("z"), frame1, 200'000},
        {"zstd frames of seven bytes", {15, 0, 7}, {}, from_string("abcabca"), frame7, 100'000},
        {"empty modelled zstd pages", {16, 0, 5, 0}, model, {}, frame0, 200'000},
        {"zstd frames of empty nests", concat({{17, 0}, empty_nest}), {}, {}, frame0, 200'000},
        {"empty planes", {18, 1, 0}, {}, {}, {}, 200'000},
        {"planes of one byte", {18, 1, 1}, {}, from_string("p"), from_string("p"), 200'000},
        {"packed JPEG images", concat({{3}, varint(packed->size())}), *packed, {}, image, 16},
        {"reflate streams of a packed JPEG image", concat({{12}, varint(image_side->side.size()), varint(packed->size())}),
         concat({image_side->side, *packed}), {}, image_deflate, 16},
        {"kovrin streams of a packed JPEG image",
         concat({{4}, varint(image_corrections->corrections.size()), varint(packed->size())}),
         concat({image_corrections->corrections, *packed}), {}, image_deflate, 16},
    };
    // The object of n records of one kind (the last one `last` instead,
    // when given), restoring what n of them restore.
    const auto object = [&](const auto& c, size_t n, const Bytes& last) {
        Bytes side_info = varint(n);
        record::put_varint(side_info, n * c.plain.size());
        Bytes body;
        for (size_t i = 0; i < n; ++i) append(side_info, (i + 1 == n && !last.empty() ? last : c.record).data(), c.record.size());
        for (size_t i = 0; i < n; ++i) append(body, c.plain.data(), c.plain.size());
        for (size_t i = 0; i < n; ++i) append(body, c.raw.data(), c.raw.size());
        Bytes out;
        envelope(n * c.restored.size(), side_info, out);
        PartScope part;
        compress_into_max(body.data(), body.size(), out);
        return out;
    };
    for (const auto& c : cases) {
        const size_t n = zarn::test::kSanitized ? std::max(c.count / 8, std::min<size_t>(c.count, 100)) : c.count;
        const Bytes o = object(c, n, {});
        ASSERT_LT(o.size(), size_t{8} << 10) << c.what;
        const uint64_t grown = zarn::test::peak_rss_growth([&] {
            uint8_t* p = nullptr;
            size_t len = 0;
            ASSERT_EQ(zarn_decompress2(o.data(), o.size(), &p, &len), 0) << c.what;
            bool same = len == n * c.restored.size();
            for (size_t i = 0; same && i < n; ++i)
                same = std::equal(c.restored.begin(), c.restored.end(), p + i * c.restored.size());
            EXPECT_TRUE(same) << c.what;
            zarn_free(p, len);
        });
        const uint64_t bound = (uint64_t{zarn::test::kSanitized ? 384u : 48u} << 20) + 3 * n * c.restored.size();
        EXPECT_LT(grown, bound) << c.what << ": " << (grown >> 20) << " MiB";
    }

    // One damaged record last among the others: the first record kind whose
    // parameters are refused when its stream is made (a zlib level of 10),
    // the zstd recipe beyond the table, the snappy recipe beyond its rows.
    Bytes bad_side = side->side;
    bad_side[0] = 10;
    const struct {
        const char* what;
        size_t kind;
        Bytes last;
        Bytes raw_last;
    } damaged[] = {
        {"a reflate stream of level 10", 0, {}, bad_side},
        {"a zstd recipe of index 18", 13, {15, 0x12, 0}, {}},
        {"a snappy recipe of row 5", 10, {13, 5, 0}, {}},
    };
    for (const auto& d : damaged) {
        auto c = cases[d.kind];
        const size_t n = zarn::test::kSanitized ? c.count / 8 : c.count;
        Bytes o;
        if (d.raw_last.empty()) {
            o = object(c, n, d.last);
        } else {
            // The damaged side info is the last raw payload.
            Bytes side_info = varint(n);
            record::put_varint(side_info, 0);
            Bytes body;
            for (size_t i = 0; i < n; ++i) append(side_info, c.record.data(), c.record.size());
            for (size_t i = 0; i < n; ++i) append(body, (i + 1 == n ? d.raw_last : c.raw).data(), c.raw.size());
            envelope(n * c.restored.size(), side_info, o);
            PartScope part;
            compress_into_max(body.data(), body.size(), o);
        }
        const uint64_t grown = zarn::test::peak_rss_growth([&] {
            uint8_t* p = nullptr;
            size_t len = 0;
            EXPECT_EQ(zarn_decompress2(o.data(), o.size(), &p, &len), -2) << d.what;
        });
        EXPECT_LT(grown, uint64_t{zarn::test::kSanitized ? 384u : 48u} << 20) << d.what;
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

// A gzip file of 4,000 bytes 0 and 4 whose stream inflate refuses: its
// literal code is complete only with a code-length repeat right after a zero
// run read as the last explicit length, not as 0. The kovrin engine read
// every such repeat so when 0.31.1 wrote tests/data/deflate/
// repeat_after_zeros.zarn of it at the ultra level; that object restores,
// and the file is recorded the same way today.
TEST(DeflateEnvelope, RepeatAfterAZeroRunAsReadBefore) {
    reflate::BitWriter w;
    // A Huffman code goes out first bit highest, its extra bits lowest first.
    const auto code = [&](uint32_t c, uint32_t len, uint32_t extra_bits = 0, uint32_t extra = 0) {
        for (uint32_t i = len; i-- > 0;) w.put(1, c >> i & 1);
        w.put(extra_bits, extra);
    };
    w.put(1, 1);
    w.put(2, 2);
    w.put(5, 0);   // 257 literal/length lengths
    w.put(5, 1);   // 2 distance lengths
    w.put(4, 14);  // 18 code-length lengths: 16, 17 and 18 of 2 bits, 1 and 3 of 3
    for (uint32_t s : {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1})
        w.put(3, s >= 16 ? 2 : s == 1 || s == 3 ? 3 : 0);
    code(7, 3);          // literal 0: 3 bits
    code(1, 2, 3, 0);    // 1-3: 3 zeros
    code(0, 2, 2, 0);    // 4-6: a repeat (3 bits as read before, 0 as inflate reads it)
    code(2, 2, 7, 127);  // 138 zeros
    code(2, 2, 7, 100);  // 111 zeros
    code(6, 3);          // end of block: 1 bit
    code(6, 3);          // two distance codes of 1 bit
    code(6, 3);
    Bytes plain;
    for (uint32_t i = 0, x = 1; i < 4000; ++i) {
        x = x * 1103515245u + 12345u;
        plain.push_back(x >> 16 & 1 ? 4 : 0);
        code(plain.back() == 4 ? 5 : 4, 3);  // as read before, 0 is 100 and 4 is 101
    }
    code(0, 1);
    w.flush();
    Bytes gz = concat({{0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 3}, w.out});
    const uint32_t crc = static_cast<uint32_t>(::crc32(0, plain.data(), static_cast<uInt>(plain.size())));
    for (uint32_t v : {crc, uint32_t{4000}})
        for (int k = 0; k < 4; ++k) gz.push_back(static_cast<uint8_t>(v >> (8 * k)));

    z_stream z{};
    ASSERT_EQ(inflateInit2(&z, 31), Z_OK);
    Bytes out(8000);
    z.next_in = gz.data();
    z.avail_in = static_cast<uInt>(gz.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_DATA_ERROR);
    EXPECT_STREQ(z.msg, "invalid literal/lengths set");
    inflateEnd(&z);

    const Bytes before = read_file(std::string(ZARN_TEST_DATA) + "/deflate/repeat_after_zeros.zarn");
    ASSERT_TRUE(is_def3(before));
    restores(before, gz, "as 0.31.1 wrote it");
    // Compression now inflates a stream before either engine sees it, so a
    // stream inflate refuses stays as it is stored.
    const Bytes now = max_level(gz, 1, 4);
    EXPECT_FALSE(is_def3(now));
    restores(now, gz, "as written now");
}

}  // namespace
}  // namespace zarn::deflate
