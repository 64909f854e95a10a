// Deflate streams that zlib did not make (tests/deflate/fixtures.d/
// producers.sh: libdeflate, zopfli, 7-Zip's gzip and zip writers, ISA-L,
// pigz -11, Info-ZIP, advpng) through the real engines: what reflate refuses
// the kovrin engine records, every file restores bit for bit through the C
// API whatever the level, threads and processors, a "ZARNDEF2" delta made
// against a base opened kovrin-only restores, and nothing is printed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "deflate.h"
#include "deflate/corpus.h"
#include "deflate/produce.h"
#include "deflate/records.h"
#include "deflate/roundtrip.h"
#include "lib/base.h"
#include "lib/level.h"
#include "record/varint.h"
#include "reflate/mod.h"
#include "reflate/zlib.h"
#include "support.h"
#include "zarn.h"

namespace zarn::deflate {
namespace {

using test::fixtures;
using test::max_level;
using test::on_processors;
using test::producer;
using test::restores;
using zarn::test::read_file;

const std::string kDir = test::fixtures_dir("producers") + "/";

// The top-level records of a description, as the figures count them.
struct Tally {
    size_t reflate = 0, kovrin = 0, other = 0;
    uint64_t recipe = 0;  // reflate side info or kovrin corrections
    uint64_t gaps = 0;    // raw bytes in gaps
    bool reflate_kinds = false;  // any record of kinds 9-12
};

Tally tally(const Parts& p) {
    Tally t;
    auto segs = segments_with(p.records, p.plain, p.raw, p.count, {});
    EXPECT_TRUE(segs);
    if (!segs) return t;
    for (const Seg& s : *segs) {
        if (const auto* g = std::get_if<seg::Gap>(&s)) {
            t.gaps += g->raw.size();
        } else if (const auto* r = std::get_if<seg::Reflate>(&s)) {
            ++t.reflate, t.recipe += r->side.size();
        } else if (const auto* pr = std::get_if<seg::PngReflate>(&s)) {
            ++t.reflate, t.recipe += pr->side.size();
        } else if (const auto* k = std::get_if<seg::Kovrin>(&s)) {
            ++t.kovrin, t.recipe += k->corrections.size();
        } else if (const auto* pk = std::get_if<seg::PngKovrin>(&s)) {
            ++t.kovrin, t.recipe += pk->corrections.size();
        } else {
            ++t.other;
        }
        t.reflate_kinds |= std::holds_alternative<seg::Reflate>(s) || std::holds_alternative<seg::ReflateNested>(s) ||
                           std::holds_alternative<seg::PngReflate>(s) || std::holds_alternative<seg::ReflateJpeg>(s);
    }
    return t;
}

// The same of what open_with gives: side info (record count, plain length,
// records) and data (plain, then raw).
Tally tally(const Opened& o) {
    size_t cur = 0;
    auto count = get_varint64(o.side.data(), o.side.size(), cur);
    auto plain = count ? get_varint64(o.side.data(), o.side.size(), cur) : std::nullopt;
    EXPECT_TRUE(plain && *plain <= o.data.size());
    if (!plain || *plain > o.data.size()) return {};
    Parts p;
    p.records.assign(o.side.begin() + static_cast<long>(cur), o.side.end());
    p.plain.assign(o.data.begin(), o.data.begin() + static_cast<long>(*plain));
    p.raw.assign(o.data.begin() + static_cast<long>(*plain), o.data.end());
    p.count = *count;
    return tally(p);
}

// The corrections of the one Kovrin or PngKovrin record of a description.
Bytes corrections(const Parts& p) {
    auto segs = segments_with(p.records, p.plain, p.raw, p.count, {});
    if (segs)
        for (const Seg& s : *segs) {
            if (const auto* k = std::get_if<seg::Kovrin>(&s)) return Bytes(k->corrections.begin(), k->corrections.end());
            if (const auto* pk = std::get_if<seg::PngKovrin>(&s))
                return Bytes(pk->corrections.begin(), pk->corrections.end());
        }
    return {};
}

bool closes_to(const Parts& p, const Bytes& f) {
    const Reader r{p.records, p.plain, p.raw, p.count};
    return close_inner_with(r, true, {}) == f;
}

// Per producer: files, streams recorded by the decision, by which engine,
// and what the recipes cost against the bytes they re-create; the kovrin
// engine alone beside them.
struct Figures {
    size_t files = 0, recorded = 0, reflate = 0, kovrin = 0, kovrin_alone = 0;
    uint64_t reflate_recipe = 0, reflate_span = 0, kovrin_recipe = 0, kovrin_span = 0, alone_recipe = 0,
             alone_span = 0;
};

double share(uint64_t a, uint64_t b) { return b ? 100.0 * static_cast<double>(a) / static_cast<double>(b) : 0.0; }

void print_figures(const std::map<std::string, Figures>& all) {
    std::printf("%-11s %5s %8s | %7s %7s | %7s %7s | %12s %7s\n", "producer", "files", "recorded", "reflate", "side",
                "kovrin", "corr", "kovrin alone", "corr");
    for (const auto& [p, f] : all)
        std::printf("%-11s %5zu %7.0f%% | %7zu %6.1f%% | %7zu %6.1f%% | %11.0f%% %6.1f%%\n", p.c_str(), f.files,
                    share(f.recorded, f.files), f.reflate, share(f.reflate_recipe, f.reflate_span), f.kovrin,
                    share(f.kovrin_recipe, f.kovrin_span), share(f.kovrin_alone, f.files),
                    share(f.alone_recipe, f.alone_span));
}

// The files that the sanitizer builds take: each producer's first in name
// order over the C header (its lowest level; where ISA-L leaves reflate for
// the kovrin engine), or over an image.
bool sampled(const std::filesystem::path& f, std::map<std::string, int>& seen) {
    if (!zarn::test::kSanitized || zarn::test::long_run()) return true;
    if (f.filename().string().find(".source.") == std::string::npos && f.extension() != ".png") return false;
    return seen[producer(f)]++ == 0;
}

// Each file holds one stream. Opened as it is, it becomes a reflate record
// when reflate takes it and otherwise exactly what the kovrin engine alone
// makes of it (PNG image data excepted: only reflate opens it then).
// Opened kovrin-only, no reflate record appears and a PNG image becomes a
// PngKovrin record. Both descriptions close to the file.
TEST(DeflateProducers, StreamsReflateRefusesBecomeKovrinRecords) {
    std::map<std::string, Figures> all;
    std::map<std::string, int> seen;
    for (const auto& path : fixtures("producers")) {
        if (!sampled(path, seen)) continue;
        const std::string name = path.filename().string();
        const Bytes f = read_file(path.string());
        const bool png = path.extension() == ".png";
        auto parts = open_parts(f.data(), f.size(), 0, false);
        auto alone = open_parts(f.data(), f.size(), 0, true);
        const Tally t = parts ? tally(*parts) : Tally{};
        const Tally k = alone ? tally(*alone) : Tally{};
        EXPECT_EQ(t.other + k.other, 0u) << name;
        EXPECT_LE(t.reflate + t.kovrin, 1u) << name;
        EXPECT_FALSE(k.reflate_kinds) << name;
        if (parts) {
            EXPECT_TRUE(closes_to(*parts, f)) << name;
        }
        if (alone) {
            EXPECT_TRUE(closes_to(*alone, f)) << name;
        }
        if (t.reflate == 0 && !png) {
            EXPECT_EQ(t.kovrin, k.kovrin) << name;
            if (parts && alone) {
                EXPECT_EQ(corrections(*parts), corrections(*alone)) << name;
            }
        }
        Figures& g = all[producer(path)];
        ++g.files;
        g.recorded += t.reflate + t.kovrin;
        g.reflate += t.reflate;
        g.kovrin += t.kovrin;
        g.kovrin_alone += k.kovrin;
        // The bytes a record re-creates: the file less its gaps (for a PNG
        // image the chunks' framing as well).
        if (t.reflate) g.reflate_recipe += t.recipe, g.reflate_span += f.size() - t.gaps;
        if (t.kovrin) g.kovrin_recipe += t.recipe, g.kovrin_span += f.size() - t.gaps;
        if (k.kovrin) g.alone_recipe += k.recipe, g.alone_span += f.size() - k.gaps;
    }
    print_figures(all);
    ASSERT_EQ(all.size(), 8u);
    // Every stream is recorded, and the kovrin engine alone would take each
    // one too. Reflate, tried first, pays for most of them (with a recipe
    // larger than the kovrin engine's, it still pays); ISA-L's fastest
    // level is where it gives up and the kovrin engine takes over.
    size_t kovrin = 0;
    for (const auto& [p, g] : all) {
        EXPECT_EQ(g.recorded, g.files) << p;
        EXPECT_EQ(g.kovrin_alone, g.files) << p;
        kovrin += g.kovrin;
    }
    EXPECT_GE(all["igzip"].kovrin, 1u);
    EXPECT_GE(kovrin, 1u);
}

// 7-Zip's -mx=9 stream, which no zlib level made, cut to its first nine
// blocks: detection compares the greedy levels over as many tokens as the
// lazy ones, whose middle sample the greedy levels skip, so the lazy level
// that predicts it best is coded and the stream pays as a reflate record.
// Compared over half the tokens, level 3 won and its side info came to half
// the stream, which the decision refused.
TEST(DeflateProducers, SevenZipStreamOfManyBlocksPaysAsReflate) {
    const Bytes gz = read_file(kDir + "bench/7z-gzip-9.text.gz");
    ASSERT_GT(gz.size(), 18u) << kDir << ": run tests/deflate/fixtures.sh";
    size_t at = 10;
    if (gz[3] & 8)
        while (at < gz.size() && gz[at++] != 0) {
        }
    auto whole = reflate::parse(gz.data() + at, gz.size() - at);
    ASSERT_TRUE(whole);
    ASSERT_GE(whole->blocks.size(), 9u);
    reflate::BitWriter w;
    for (size_t i = 0; i < 9; ++i) {
        reflate::Block b = whole->blocks[i];
        b.final = i == 8;
        ASSERT_TRUE(reflate::write_block(w, b));
    }
    w.flush();
    const Bytes stream = w.out;
    auto cut = reflate::parse(stream.data(), stream.size());
    ASSERT_TRUE(cut);
    const Bytes padded = reflate::zlib::pad(cut->plain);
    EXPECT_GE(reflate::zlib::detect(padded.data(), padded.size(), cut->blocks).level, 4);

    Builder b(0, 0, false);
    const auto [accepted, consumed] = b.deflate(stream, 0, stream.size());
    ASSERT_TRUE(accepted);
    EXPECT_EQ(consumed, stream.size());
    auto parts = b.into_parts(stream, stream.size());
    ASSERT_TRUE(parts);
    const Tally t = tally(*parts);
    EXPECT_EQ(t.reflate, 1u);
    EXPECT_LE(t.recipe * 4, stream.size());
    EXPECT_TRUE(closes_to(*parts, stream));
}

// The matrix for one file: levels 3 and 4, one thread and parallel units,
// restore through both decoders, and the containers are the same on one
// processor as on eight.
void round_trips(const Bytes& f, const std::string& name) {
    for (int32_t level : {3, 4})
        for (uint32_t threads : {1u, 0u}) {
            const std::string what = name + " at level " + std::to_string(level) + " threads " + std::to_string(threads);
            Bytes many, one;
            on_processors(8, [&] { many = max_level(f, threads, level); });
            restores(many, f, what);
            on_processors(1, [&] { one = max_level(f, threads, level); });
            EXPECT_EQ(one, many) << what << ": one processor against eight";
        }
}

TEST(DeflateProducers, EveryFileRestoresThroughTheCApi) {
    std::map<std::string, int> seen;
    size_t n = 0;
    for (const auto& path : fixtures("producers")) {
        if (!sampled(path, seen)) continue;
        round_trips(read_file(path.string()), path.filename().string());
        ++n;
    }
    EXPECT_GE(n, 8u);
}

// A delta written by the kovrin-only writer: its head says "ZARNDEF2", its
// side describes the object opened kovrin-only and its body is the plain
// array coded against the base opened kovrin-only too, which is what the
// decoder re-opens the base as. A zlib-made base shows the difference: opened
// as "ZARNDEF3" objects see it, its stream would be a reflate record.
TEST(DeflateProducers, Def2DeltaAgainstABaseOpenedKovrinOnly) {
    struct Case {
        const char* base;
        const char* object;
    };
    auto zlib_base = read_file(kDir + "infozip-6.man.zip");
    auto as_def3 = open_with(zlib_base.data(), zlib_base.size(), false);
    ASSERT_TRUE(as_def3) << kDir << ": run tests/deflate/fixtures.sh";
    EXPECT_TRUE(tally(*as_def3).reflate_kinds);
    const Case cases[] = {{"infozip-6.man.zip", "7z-zip-9.man.zip"},
                          {"libdeflate-1.man.gz", "libdeflate-12.man.gz"},
                          {"pigz-11.source.gz", "zopfli.source.gz"}};
    for (const Case& c : cases) {
        const Bytes base = read_file(kDir + c.base), object = read_file(kDir + c.object);
        ASSERT_FALSE(base.empty() || object.empty()) << kDir << ": run tests/deflate/fixtures.sh";
        auto opened = open_with(object.data(), object.size(), true);
        auto against = open_with(base.data(), base.size(), true);
        ASSERT_TRUE(opened && against) << c.object;
        EXPECT_FALSE(tally(*opened).reflate_kinds) << c.object;
        EXPECT_FALSE(tally(*against).reflate_kinds) << c.base;
        Bytes delta;
        envelope(object.size(), opened->side, delta);
        std::memcpy(delta.data(), "ZARNDEF2", 8);
        {
            PartScope part;
            compress_with_base(against->data, opened->data, delta, false);
        }
        uint8_t* out = nullptr;
        size_t n = 0;
        ASSERT_EQ(zarn_decompress_with_base(base.data(), base.size(), delta.data(), delta.size(), &out, &n), 0) << c.object;
        EXPECT_EQ(Bytes(out, out + n), object) << c.object;
        zarn_free(out, n);
        // The same content on both sides: the delta is little more than the
        // object's own corrections.
        EXPECT_LT(delta.size() * 4, object.size()) << c.object;
    }
}

// Opening and closing print nothing: not for a stream the engines take, nor
// for streams they refuse (cut short, damaged, paying too little).
TEST(DeflateProducers, NothingOnStandardOutput) {
    const Bytes gz = read_file(kDir + "libdeflate-9.man.gz"), zip = read_file(kDir + "7z-zip-5.source.zip");
    const Bytes png = read_file(kDir + "advpng-3.rose.png"), tiny = read_file(kDir + "igzip-0.short.gz");
    ASSERT_FALSE(gz.empty() || zip.empty() || png.empty() || tiny.empty()) << "run tests/deflate/fixtures.sh";
    Bytes cut(gz.begin(), gz.begin() + static_cast<long>(gz.size() / 2));
    Bytes damaged = gz;
    for (size_t i = 40; i < damaged.size() - 8; i += 97) damaged[i] ^= 0x5A;
    const Bytes* inputs[] = {&gz, &zip, &png, &tiny, &cut, &damaged};
    testing::internal::CaptureStdout();
    for (const Bytes* in : inputs) {
        for (bool kovrin_only : {false, true}) {
            auto parts = open_parts(in->data(), in->size(), 0, kovrin_only);
            if (parts) {
                EXPECT_TRUE(closes_to(*parts, *in));
            }
        }
        restores(max_level(*in, 0), *in, "through the C API");
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace zarn::deflate
