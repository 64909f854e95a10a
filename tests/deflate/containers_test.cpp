// The deflate envelope on containers made by their real producers
// (tests/deflate/fixtures.d): gzip files and bare zlib streams from Python,
// GNU gzip, pigz and zlib-flate, PDFs from ghostscript and qpdf, tar archives
// from GNU tar and Python's tarfile. Every file restores bit for bit through
// the C API at the max, ultra and max_long levels, on one thread and in
// parallel units; the container does not depend on the number of workers;
// and the envelope is kept exactly when it is shorter than the direct form.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "deflate.h"
#include "deflate/corpus.h"
#include "deflate/produce.h"
#include "deflate/records.h"
#include "deflate/roundtrip.h"
#include "deflate/walk.h"
#include "lib/coded.h"
#include "lib/level.h"
#include "support.h"
#include "zarn.h"

namespace zarn::deflate {
namespace {

using test::fixtures;
using test::is_def3;
using test::max_level;
using test::on_processors;
using test::producer;
using test::restores;
using zarn::test::read_file;

// Records other than gaps at the top level of a description.
size_t streams_recorded(const Parts& p) {
    auto segs = segments_with(p.records, p.plain, p.raw, p.count, {});
    EXPECT_TRUE(segs);
    size_t n = 0;
    if (segs)
        for (const Seg& s : *segs) n += !std::holds_alternative<seg::Gap>(s);
    return n;
}

// gzip members as zlib reads them, one after another until what follows is
// no member (zero padding, the end).
size_t gzip_members(const Bytes& f) {
    size_t n = 0, pos = 0;
    while (f.size() - pos >= 18 && f[pos] == 0x1F && f[pos + 1] == 0x8B) {
        z_stream z{};
        inflateInit2(&z, 31);
        Bytes buf(1 << 16);
        z.next_in = const_cast<uint8_t*>(f.data() + pos);
        z.avail_in = static_cast<uInt>(f.size() - pos);
        int rc = Z_OK;
        while (rc == Z_OK) {
            z.next_out = buf.data();
            z.avail_out = static_cast<uInt>(buf.size());
            rc = ::inflate(&z, Z_NO_FLUSH);
        }
        const size_t used = z.total_in;
        inflateEnd(&z);
        if (rc != Z_STREAM_END) break;
        ++n;
        pos += used;
    }
    return n;
}

// What the max level's chain chooses between: the envelope of the
// container opened as compression opens it (within its budget, each stream
// weighed) and the input compressed directly; the envelope only when
// strictly shorter.
Bytes chain_choice(const Bytes& in) {
    Bytes direct;
    PartScope part;
    compress_max_from(in.data(), in.size(), 0, false, false, direct);
    auto opened = open_bounded(in.data(), in.size(), true);
    if (!opened) return direct;
    Bytes env;
    envelope(in.size(), opened->side, env);
    compress_max_from(opened->data.data(), opened->data.size(), 0, false, false, env);
    return env.size() < direct.size() ? env : direct;
}

// A file of the sample that the sanitizer builds and the higher levels take
// in CI: a producer's level-6 file, or one that has no level.
bool sampled(const std::string& name) {
    const size_t dot = name.find('.');
    return name.find("-6.") != std::string::npos || dot == 0 || !std::isdigit(static_cast<unsigned char>(name[dot - 1]));
}

// The matrix for one file: level 3 on one thread and in parallel units
// restores through both decoders, the containers are the same on one
// processor as on eight, and on one thread it is the chain's choice; levels
// 4 and 6, both ways, restore too. Under the sanitizers only the sample
// runs, at level 3; in CI the higher levels take the sample, in the long
// set every file. Gives level 3 on one thread (empty when not run).
Bytes round_trips(const Bytes& f, const std::string& name) {
    if (zarn::test::kSanitized && !sampled(name)) return {};
    const Bytes one = max_level(f, 1);
    EXPECT_EQ(one, chain_choice(f)) << name;
    restores(one, f, name);
    const Bytes units = max_level(f, 0);
    restores(units, f, name + " in units");
    on_processors(1, [&] {
        EXPECT_EQ(max_level(f, 1), one) << name << " on one processor";
        EXPECT_EQ(max_level(f, 0), units) << name << " in units on one processor";
    });
    if (zarn::test::kSanitized || !(sampled(name) || zarn::test::long_run())) return one;
    for (int32_t level : {4, 6})
        for (uint32_t threads : {1u, 0u})
            restores(max_level(f, threads, level), f,
                     name + " at level " + std::to_string(level) + " threads " + std::to_string(threads));
    return one;
}

// Files and streams recorded, per producer, printed for the closing note.
struct Share {
    size_t files = 0, enveloped = 0, streams = 0, recorded = 0;
};

void print_shares(const char* family, const std::map<std::string, Share>& shares) {
    for (const auto& [p, s] : shares) {
        std::printf("%s %-22s %3zu files, %3zu in the envelope, %4zu records", family, p.c_str(), s.files, s.enveloped,
                    s.recorded);
        if (s.streams) std::printf(" of %4zu streams", s.streams);
        std::printf("\n");
    }
}

// Producers whose deflate streams zlib made: every one of their streams is
// recorded.
bool zlib_made(const std::string& p) {
    return p.rfind("python", 0) == 0 || p == "pigz" || p == "zlib-flate" || p.find("-python") != std::string::npos ||
           p.find("-pigz") != std::string::npos;
}

TEST(DeflateContainers, GzipAndZlibFromTheirProducers) {
    std::map<std::string, Share> shares;
    for (const auto& path : fixtures("gzip")) {
        const std::string name = path.filename().string();
        const Bytes f = read_file(path.string());
        const std::string p = producer(path);
        const bool zlib_stream = path.extension() == ".zz";
        const size_t members = zlib_stream ? 1 : gzip_members(f);
        ASSERT_GE(members, 1u) << name;
        auto parts = open_parts(f.data(), f.size(), 0, false);
        const size_t recorded = parts ? streams_recorded(*parts) : 0;
        Share& s = shares[p];
        ++s.files;
        s.streams += members;
        s.recorded += recorded;
        if (zlib_made(p)) {
            EXPECT_EQ(recorded, members) << name;
        }
        if (parts) {
            const Reader r{parts->records, parts->plain, parts->raw, parts->count};
            EXPECT_EQ(close_inner_with(r, true, {}), f) << name;
        }
        s.enveloped += is_def3(round_trips(f, name));
    }
    print_shares("gzip", shares);
    EXPECT_EQ(shares["python-gzip"].files, 27u);
    EXPECT_EQ(shares["python-zlib"].files, 27u);
    EXPECT_EQ(shares["gzip"].files, 27u);
    EXPECT_EQ(shares["pigz"].files, 27u);
    EXPECT_EQ(shares["zlib-flate"].files, 27u);
}

// "endstream" keywords: an upper bound on the streams of a PDF.
size_t endstreams(const Bytes& f) {
    const std::string_view s(reinterpret_cast<const char*>(f.data()), f.size());
    size_t n = 0;
    for (size_t at = s.find("endstream"); at != std::string_view::npos; at = s.find("endstream", at + 9)) ++n;
    return n;
}

TEST(DeflateContainers, PdfFromGhostscriptAndQpdf) {
    std::map<std::string, Share> shares;
    for (const auto& path : fixtures("pdf")) {
        const std::string name = path.filename().string();
        if (zarn::test::kSanitized && !sampled(name)) continue;
        const Bytes f = read_file(path.string());
        const std::string p = producer(path);
        auto parts = open_parts(f.data(), f.size(), 0, false);
        if (p == "hand") {
            // hand-RULE.rec.pdf is recorded, hand-RULE.raw.pdf is not.
            EXPECT_EQ(parts.has_value(), name.find(".rec.") != std::string::npos) << name;
        } else {
            EXPECT_TRUE(parts) << name;
        }
        Share& s = shares[p];
        ++s.files;
        s.streams += endstreams(f);
        if (parts) s.recorded += streams_recorded(*parts);
        if (parts) {
            const Reader r{parts->records, parts->plain, parts->raw, parts->count};
            EXPECT_EQ(close_inner_with(r, true, {}), f) << name;
            // Serially (as a nested walk) the description is the same.
            auto serial = open_pdf(f, 1, false);
            ASSERT_TRUE(serial) << name;
            EXPECT_EQ(serial->records, parts->records) << name;
            EXPECT_EQ(serial->plain, parts->plain) << name;
            EXPECT_EQ(serial->raw, parts->raw) << name;
        }
        s.enveloped += is_def3(round_trips(f, name));
    }
    print_shares("pdf", shares);
    EXPECT_EQ(shares["qpdf"].files, zarn::test::kSanitized ? 2u : 18u);
    EXPECT_EQ(shares["qpdf-objstm"].files, zarn::test::kSanitized ? 2u : 18u);
    // qpdf writes every stream with zlib: they are all recorded, except
    // what gs left uncompressed (the metadata).
    EXPECT_GE(shares["qpdf"].recorded * 10, shares["qpdf"].streams * 8);
}

TEST(DeflateContainers, TarFromGnuTarAndPython) {
    std::map<std::string, Share> shares;
    for (const auto& path : fixtures("tar")) {
        const std::string name = path.filename().string();
        const Bytes f = read_file(path.string());
        auto parts = open_parts(f.data(), f.size(), 0, false);
        // The .gz member is opened inside every archive; a .tgz is the
        // archive nested in its gzip member.
        ASSERT_TRUE(parts) << name;
        const Reader r{parts->records, parts->plain, parts->raw, parts->count};
        EXPECT_EQ(close_inner_with(r, true, {}), f) << name;
        Share& s = shares[producer(path)];
        ++s.files;
        s.recorded += streams_recorded(*parts);
        const Bytes one = round_trips(f, name);
        s.enveloped += is_def3(one);
        if (path.extension() == ".tgz" && !one.empty()) {
            EXPECT_TRUE(is_def3(one)) << name;
        }
    }
    print_shares("tar", shares);
    EXPECT_EQ(shares.size(), 9u);
}

TEST(DeflateContainers, TarGzAgainstItsPreviousVersion) {
    // An early member edited: the delta against the previous .tar.gz is a
    // delta of the archives' contents, and restores with that base.
    const std::string dir = test::fixtures_dir("tar") + "/base/";
    for (const char* tool : {"gzip", "pigz"}) {
        const Bytes prev = read_file(dir + "prev." + tool + ".tar.gz");
        const Bytes next = read_file(dir + "next." + tool + ".tar.gz");
        ASSERT_FALSE(prev.empty() || next.empty()) << dir << ": run tests/deflate/fixtures.sh";
        uint8_t* delta = nullptr;
        size_t n = 0;
        ASSERT_EQ(zarn_compress_with_base(prev.data(), prev.size(), next.data(), next.size(), 0, &delta, &n), 0);
        const Bytes d(delta, delta + n);
        zarn_free(delta, n);
        uint8_t* out = nullptr;
        size_t m = 0;
        ASSERT_EQ(zarn_decompress_with_base(prev.data(), prev.size(), d.data(), d.size(), &out, &m), 0) << tool;
        EXPECT_EQ(Bytes(out, out + m), next) << tool;
        zarn_free(out, m);
        // The archives differ in one line: compared by their contents, the
        // delta is a tenth of what the peers make of the compressed bytes.
        const auto zstd = std::filesystem::file_size(dir + "next." + tool + ".zstd-patch");
        const auto xdelta = std::filesystem::file_size(dir + "next." + tool + ".xdelta3");
        std::printf("%s: %zu bytes of .tar.gz, delta %zu bytes; zstd -19 --patch-from %zu, xdelta3 %zu\n", tool,
                    next.size(), d.size(), static_cast<size_t>(zstd), static_cast<size_t>(xdelta));
        EXPECT_LT(d.size() * 10, zstd) << tool;
        EXPECT_LT(d.size() * 10, xdelta) << tool;
    }
}

// A walk gives nothing once its pieces pass the cap, counted as they are
// made; at the cap exactly it still gives its description.
TEST(DeflateContainers, WalksStopAtTheCap) {
    const std::string dir = test::fixtures_dir("gzip") + "/";
    const Bytes multi = read_file(dir + "multi-python.text.gz");
    const Bytes tar = read_file(test::fixtures_dir("tar") + "/gnutar-ustar.tar");
    const Bytes pdf = read_file(test::fixtures_dir("pdf") + "/qpdf-6.long.pdf");
    ASSERT_FALSE(multi.empty() || tar.empty() || pdf.empty()) << "run tests/deflate/fixtures.sh";
    struct Case {
        const char* what;
        const Bytes& file;
        unsigned depth;
    };
    const Case cases[] = {{"gzip members", multi, 0}, {"tar members", tar, 0}, {"tar members, serially", tar, 1},
                          {"PDF streams", pdf, 0},    {"PDF streams, serially", pdf, 1}};
    for (const Case& c : cases) {
        auto whole = open_parts(c.file.data(), c.file.size(), c.depth, false);
        ASSERT_TRUE(whole) << c.what;
        const uint64_t size = whole->plain.size() + whole->raw.size();
        for (uint64_t cap : {size, size - 1, size / 2, uint64_t{1}}) {
            set_parts_cap_for_tests(cap);
            auto p = open_parts(c.file.data(), c.file.size(), c.depth, false);
            set_parts_cap_for_tests(0);
            EXPECT_EQ(p.has_value(), cap == size) << c.what << " cap " << cap;
        }
    }
}

}  // namespace
}  // namespace zarn::deflate
