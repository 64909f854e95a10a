// JPEG images and zopflipng PNGs in containers made by their real producers
// (tests/deflate/fixtures.d/jpeg.sh) on the real engines: the record each
// image becomes, the JPEG envelope at the top, every file through the C
// interface; and the bound within which a record's image restores, since no
// record stores an image's length.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "bytes.h"
#include "deflate.h"
#include "deflate/corpus.h"
#include "deflate/legacy.h"
#include "deflate/packer.h"
#include "deflate/produce.h"
#include "deflate/records.h"
#include "deflate/roundtrip.h"
#include "jpeg/jpeg.h"
#include "jpeg/make.h"
#include "record/varint.h"
#include "support.h"
#include "zarn.h"

namespace zarn::deflate {
namespace {

using zarn::test::read_file;

std::string dir() { return test::fixtures_dir("jpeg"); }

std::vector<std::string> files(const std::string& sub, const std::string& ext) {
    std::vector<std::string> out;
    if (std::filesystem::is_directory(dir() + sub))
        for (const auto& e : std::filesystem::directory_iterator(dir() + sub))
            if (e.path().extension() == ext) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    EXPECT_FALSE(out.empty()) << dir() << sub << " holds no " << ext << ": run tests/deflate/fixtures.sh";
    return out;
}

std::string base_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

bool progressive(const std::string& path) { return base_name(path).rfind("progressive", 0) == 0; }

// The records of a top-level description, by what a test asks of them.
struct Counts {
    size_t stored_jpeg = 0, reflate_jpeg = 0, kovrin_jpeg = 0, kovrin = 0, png_kovrin = 0, reflate_kinds = 0, other = 0;
    bool operator==(const Counts&) const = default;
};

Counts counts(const Parts& p) {
    Counts c;
    auto segs = segments_with(p.records, p.plain, p.raw, p.count, {});
    EXPECT_TRUE(segs);
    if (!segs) return c;
    for (const Seg& s : *segs) {
        if (std::holds_alternative<seg::Gap>(s)) continue;
        if (std::holds_alternative<seg::StoredJpeg>(s)) ++c.stored_jpeg;
        else if (std::holds_alternative<seg::ReflateJpeg>(s)) ++c.reflate_jpeg, ++c.reflate_kinds;
        else if (std::holds_alternative<seg::KovrinJpeg>(s)) ++c.kovrin_jpeg;
        else if (std::holds_alternative<seg::Kovrin>(s)) ++c.kovrin;
        else if (std::holds_alternative<seg::PngKovrin>(s)) ++c.png_kovrin;
        else if (std::holds_alternative<seg::Reflate>(s) || std::holds_alternative<seg::ReflateNested>(s) ||
                 std::holds_alternative<seg::PngReflate>(s))
            ++c.reflate_kinds;
        else ++c.other;
    }
    return c;
}

std::optional<Parts> opened(const Bytes& in, bool kovrin_only) {
    return open_parts(in.data(), in.size(), 0, kovrin_only);
}

// 13 sequential images (baseline, optimised, two restart kinds, grey) and 3
// progressive ones in every container.
constexpr size_t kSequential = 13, kProgressive = 3;

TEST(JpegFixtures, EveryImageBecomesTheRecordOfItsEngine) {
    ASSERT_EQ(files("/top", ".jpg").size(), kSequential + kProgressive) << "run tests/deflate/fixtures.sh";
    // Sequential images pack (they are photos, and pack far more than 16
    // bytes smaller); progressive ones stay in the gap or, inside a deflate
    // stream that the kovrin engine takes, become plain Kovrin records. zip
    // and 7-Zip store the grey image, which deflate does not shrink; the
    // reflate engine also takes 7-Zip's streams of the others, so their
    // engine is either (kAny).
    constexpr size_t kAny = SIZE_MAX, kDeflated = kSequential - 1;
    struct Case {
        const char* file;
        bool kovrin_only;
        size_t stored, reflate_jpeg, kovrin_jpeg;
    };
    const Case cases[] = {
        {"stored.zip", false, kSequential, 0, 0}, {"jpegs.tar", false, kSequential, 0, 0},
        {"zip-9.zip", false, 1, kDeflated, 0},    {"zip-6.zip", false, 1, kDeflated, 0},
        {"7z-mx9.zip", false, 1, kAny, kAny},     {"7z-mx5.zip", false, 1, kAny, kAny},
        {"zip-9.zip", true, 1, 0, kDeflated},     {"7z-mx9.zip", true, 1, 0, kDeflated},
        {"stored.zip", true, kSequential, 0, 0},
    };
    for (const Case& c : cases) {
        // Under the sanitizers one container of each kind, in Release all.
        if (zarn::test::kSanitized && (c.kovrin_only || std::strcmp(c.file, "zip-6.zip") == 0 ||
                                       std::strcmp(c.file, "7z-mx5.zip") == 0 || std::strcmp(c.file, "jpegs.tar") == 0))
            continue;
        const std::string what = std::string(c.file) + (c.kovrin_only ? " kovrin-only" : "");
        const Bytes in = read_file(dir() + "/" + c.file);
        ASSERT_FALSE(in.empty()) << what;
        auto p = opened(in, c.kovrin_only);
        ASSERT_TRUE(p) << what;
        const Counts got = counts(*p);
        EXPECT_EQ(got.stored_jpeg, c.stored) << what;
        if (c.reflate_jpeg == kAny) {
            EXPECT_EQ(got.reflate_jpeg + got.kovrin_jpeg, kDeflated) << what;
        } else {
            EXPECT_EQ(got.reflate_jpeg, c.reflate_jpeg) << what;
            EXPECT_EQ(got.kovrin_jpeg, c.kovrin_jpeg) << what;
        }
        EXPECT_LE(got.kovrin, c.stored == kSequential ? size_t{0} : kProgressive) << what;
        EXPECT_EQ(got.other, 0u) << what;
        if (c.kovrin_only) {
            EXPECT_EQ(got.reflate_kinds, 0u) << what;
        }
        EXPECT_EQ(close_inner_with(Reader{p->records, p->plain, p->raw, p->count}, true, {}), in) << what;
    }
}

TEST(JpegFixtures, PackingExactlySixteenBytesSmallerDoesNotPay) {
    // A stand-in packer that gains exactly `shrink` bytes on every image,
    // progressive ones included, over the real walks and engines.
    static size_t shrink = 0;
    const packer::Packer exact{[](View image) -> std::optional<Bytes> {
                                   if (!jpeg_signed(image)) return std::nullopt;
                                   return Bytes(image.size() - shrink, 'z');
                               },
                               [](View, uint64_t) -> std::optional<Bytes> { return std::nullopt; }};
    packer::install_for_tests(&exact);
    const size_t all = kSequential + kProgressive;
    struct Case {
        const char* file;
        size_t shrink;
        Counts want;
    };
    // A deflated image that packs to no gain leaves the reflate result for
    // the kovrin engine, which records it as plain inflated bytes.
    const Case cases[] = {
        {"jpegs.tar", 16, {}},
        {"jpegs.tar", 17, {.stored_jpeg = all}},
        {"zip-9.zip", 16, {.kovrin = all - 1}},  // and the image zip stored in the gap
        {"zip-9.zip", 17, {.stored_jpeg = 1, .reflate_jpeg = all - 1, .reflate_kinds = all - 1}},
    };
    for (const Case& c : cases) {
        if (zarn::test::kSanitized && c.shrink == 16 && c.want.kovrin) continue;  // the slowest, in Release
        shrink = c.shrink;
        const Bytes in = read_file(dir() + "/" + c.file);
        auto p = opened(in, false);
        if (c.want == Counts{}) {
            EXPECT_FALSE(p) << c.file << " " << c.shrink;
        } else {
            ASSERT_TRUE(p) << c.file << " " << c.shrink;
            EXPECT_EQ(counts(*p), c.want) << c.file << " " << c.shrink;
        }
    }
    packer::install_for_tests(nullptr);
}

TEST(JpegFixtures, TopLevelImagesRestoreThroughTheJpegEnvelope) {
    const auto all = files("/top", ".jpg");
    for (size_t i = 0; i < all.size(); ++i) {
        if (zarn::test::kSanitized && i % 4 != 0) continue;
        const std::string& path = all[i];
        const Bytes in = read_file(path);
        const Bytes packed = test::max_level(in, 1);
        const bool envelope = packed.size() >= 8 && std::memcmp(packed.data(), "ZARNJPEG", 8) == 0;
        EXPECT_EQ(envelope, !progressive(path)) << base_name(path);
        auto back = unwrap(packed.data(), packed.size());
        ASSERT_EQ(back.has_value(), envelope) << base_name(path);
        if (envelope) {
            ASSERT_TRUE(back->ok()) << base_name(path);
            EXPECT_EQ(back->value(), in) << base_name(path);
        }
        test::restores(packed, in, base_name(path));
    }
}

TEST(JpegFixtures, ZopflipngImagesAreKovrinOnly) {
    size_t refused = 0;
    for (const std::string& path : files("/zopflipng", ".png")) {
        const Bytes in = read_file(path);
        // zlib's re-simulation makes some of zopfli's streams; a PNG it
        // refuses has no other engine then.
        auto by_reflate = opened(in, false);
        refused += !by_reflate;
        if (by_reflate) {
            EXPECT_EQ(counts(*by_reflate), Counts{.reflate_kinds = 1}) << base_name(path);
        }
        auto p = opened(in, true);
        ASSERT_TRUE(p) << base_name(path);
        EXPECT_EQ(counts(*p), Counts{.png_kovrin = 1}) << base_name(path);
        EXPECT_EQ(close_inner_with(Reader{p->records, p->plain, p->raw, p->count}, true, {}), in) << base_name(path);
        auto o = open_with(in.data(), in.size(), true);
        ASSERT_TRUE(o) << base_name(path);
        EXPECT_EQ(deflate::close(o->side, o->data, in.size()), in) << base_name(path);
    }
    EXPECT_GE(refused, 1u);
}

TEST(JpegFixtures, EveryFileRestoresThroughTheCInterface) {
    std::vector<std::string> all = files("", ".zip");
    for (const char* f : {"/jpegs.tar"}) all.push_back(dir() + f);
    for (auto& f : files("/zopflipng", ".png")) all.push_back(f);
    for (auto& f : files("/top", ".jpg")) all.push_back(f);
    // Under the sanitizers every third file at level 3 in units alone.
    for (size_t i = 0; i < all.size(); ++i) {
        if (zarn::test::kSanitized && i % 3 != 0) continue;
        const Bytes in = read_file(all[i]);
        const std::string name = base_name(all[i]);
        for (int32_t level : {3, 4}) {
            for (uint32_t threads : {1u, 0u}) {
                if (zarn::test::kSanitized && (level == 4 || threads == 1)) continue;
                const Bytes packed = test::max_level(in, threads, level);
                test::restores(packed, in, name + " level " + std::to_string(level) + " threads " + std::to_string(threads));
            }
        }
        if (!zarn::test::kSanitized && all[i].ends_with(".zip")) {
            EXPECT_EQ(test::on_processors(1, [&] { return test::max_level(in, 0); }),
                      test::on_processors(8, [&] { return test::max_level(in, 0); }))
                << name;
        }
    }
}

// ---- the bound of a record's image

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes varint(uint64_t v) {
    Bytes b;
    record::put_varint(b, v);
    return b;
}

// A nest block over one inner record whose raw payload is `raw`.
Bytes nest(const Bytes& inner_records, size_t raw) {
    return cat({varint(1), varint(inner_records.size()), inner_records, varint(0), varint(raw)});
}

// The bounds that restoring was given, in call order.
std::vector<uint64_t> bounds;

TEST(JpegBound, EveryRecordHoldsItsImageToWhatItsLevelAllows) {
    const packer::Packer seen{[](View) -> std::optional<Bytes> { return std::nullopt; },
                              [](View, uint64_t most) -> std::optional<Bytes> {
                                  bounds.push_back(most);
                                  return std::nullopt;
                              }};
    packer::install_for_tests(&seen);
    const Bytes z = {'Z', 'J', 'P', 'G', 0};
    const Bytes stored = cat({{3}, varint(z.size())});
    const Bytes kovrin_jpeg = cat({{4}, varint(0), varint(z.size())});
    const uint64_t mib = uint64_t{1} << 20;
    struct Case {
        const char* what;
        Bytes records;
        uint64_t object, want;
    };
    // A stored image is a member of its level; a deflated one is at most
    // what deflate makes of the level (1032 bytes a byte) and what opening
    // accepts (200 x, at least 256 MiB, at most 8 GiB); a nested level is
    // bounded as the inflated data, or member, or frame content it is (what
    // opening accepts, and 32768 bytes a byte of frame).
    const Case cases[] = {
        {"stored image", stored, 1000, 1000},
        {"stored image, 100 MiB object", stored, 100 * mib, 100 * mib},
        {"kovrin image", kovrin_jpeg, 1000, 1'032'000},
        {"reflate image", cat({{12}, varint(0), varint(z.size())}), 1000, 1'032'000},
        {"reflate image, 100 MiB object", cat({{12}, varint(0), varint(z.size())}), 100 * mib, 8192 * mib},
        {"reflate image, 1 MiB object", cat({{12}, varint(0), varint(z.size())}), mib, 256 * mib},
        {"stored image in a stored member", cat({{6}, nest(stored, z.size())}), 1000, 1000},
        {"stored image in a deflate stream", cat({{5}, varint(0), nest(stored, z.size())}), 1000, 1'032'000},
        {"stored image in a chunked stream", cat({{8}, varint(0), nest(stored, z.size())}), 1000, 1'032'000},
        {"stored image in a zstd frame", cat({{17, 0}, nest(stored, z.size())}), 1000, 32'768'000},
        {"stored image in a zstd frame, 1 MiB object", cat({{17, 0}, nest(stored, z.size())}), mib, 256 * mib},
        {"stored image two streams down", cat({{10}, varint(0), nest(cat({{5}, varint(0), nest(stored, z.size())}), z.size())}),
         1000, 256 * mib},
        {"kovrin image two streams down", cat({{10}, varint(0), nest(cat({{5}, varint(0), nest(kovrin_jpeg, z.size())}), z.size())}),
         1000, 8192 * mib},
    };
    for (const Case& c : cases) {
        bounds.clear();
        Reader r{c.records, {}, z, 1};
        r.limit = c.object;
        EXPECT_FALSE(close_inner_with(r, false, {})) << c.what;
        EXPECT_EQ(bounds, std::vector<uint64_t>{c.want}) << c.what;
    }
    // The original length of an envelope is what the top level holds.
    bounds.clear();
    const Bytes side = cat({varint(1), varint(0), stored});
    EXPECT_FALSE(close_kind_with(KIND_DEF3, side, z, true, nullptr, 0, 777));
    EXPECT_EQ(bounds, std::vector<uint64_t>{777});
    bounds.clear();
    const Bytes object = cat({{'Z', 'A', 'R', 'N', 'D', 'E', 'F', '3'}, varint(777)});
    Bytes coded(zarn_max_compressed_len(side.size()));
    coded.resize(static_cast<size_t>(zarn_compress(side.data(), side.size(), coded.data(), coded.size())));
    Bytes body(zarn_max_compressed_len(z.size()));
    body.resize(static_cast<size_t>(zarn_compress(z.data(), z.size(), body.data(), body.size())));
    const Bytes env = cat({object, varint(coded.size()), coded, body});
    auto r = unwrap(env.data(), env.size());
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok());
    EXPECT_EQ(bounds, std::vector<uint64_t>{777});

    // The older records: a stored image and one nested in a stored member
    // are members; an image or a level inside a deflate stream is at most
    // what deflate makes, older writers having kept no limit of ours.
    struct Legacy {
        const char* what;
        Bytes side;
        uint64_t want;
    };
    const Bytes old_stored = cat({{3}, varint(z.size()), z});
    const Legacy legacy_cases[] = {
        {"stored image", cat({varint(1), old_stored}), 1000},
        {"kovrin image", cat({varint(1), {4}, varint(0), varint(z.size())}), 1'032'000},
        {"in a stored member", cat({varint(1), {6}, varint(old_stored.size() + 1), varint(1), old_stored, varint(0)}), 1000},
        {"in a deflate stream",
         cat({varint(1), {5}, varint(0), varint(old_stored.size() + 1), varint(1), old_stored, varint(0)}), 1'032'000},
    };
    for (const Legacy& c : legacy_cases) {
        bounds.clear();
        const bool kovrin = c.side[1] == 4;
        EXPECT_FALSE(legacy::close_v013(c.side, kovrin ? View(z) : View{}, 1000)) << c.what;
        EXPECT_EQ(bounds, std::vector<uint64_t>{c.want}) << c.what;
    }
    packer::install_for_tests(nullptr);
}

TEST(JpegBound, TheCodecBuildsNoImageBeyondIt) {
    const Bytes image = read_file(dir() + "/top/baseline-1.jpg");
    ASSERT_FALSE(image.empty()) << "run tests/deflate/fixtures.sh";
    auto z = jpeg::transcode(image);
    ASSERT_TRUE(z);
    EXPECT_EQ(jpeg::restore_within(*z, image.size()), image);
    EXPECT_EQ(jpeg::restore_within(*z, UINT64_MAX), image);
    EXPECT_FALSE(jpeg::restore_within(*z, image.size() - 1));

    // A hostile stream: a header that declares a 16384 x 16384 frame (half a
    // GB of coefficients) and no data, stored in an object of 5,000 bytes,
    // is refused before any plane is made.
    namespace mk = jpg::test;
    const Bytes header = mk::gray(16384, 16384, {});
    const Bytes hostile = cat({{'Z', 'J', 'P', 'G', 0}, varint(header.size()), header, varint(1), varint(0), varint(0)});
    EXPECT_FALSE(jpeg::restore_within(hostile, 5000));
    const Bytes side = cat({varint(1), varint(0), {3}, varint(hostile.size())});
    EXPECT_FALSE(close_kind_with(KIND_DEF3, side, hostile, true, nullptr, 0, 5000));
}

}  // namespace
}  // namespace zarn::deflate
