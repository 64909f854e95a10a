// Weighing a stream's re-creation when a container is opened for a plain
// compression: what it may cost by its own bytes and by what its record is
// expected to save, on images the fixture scripts made and on text.
#include <gtest/gtest.h>

#include "deflate/budget.h"
#include "deflate/payoff.h"
#include "deflate/corpus.h"
#include "deflate/fakes.h"
#include "deflate/roundtrip.h"
#include "lib/coded.h"
#include "lib/level.h"
#include "reflate/corpus.h"
#include "support.h"

namespace zarn::deflate {
namespace {

using test::raw_deflate;
using test::raw_inflate;

uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// The raw deflate stream of a PNG image's IDAT chunks: their zlib stream
// without its header and Adler-32.
Bytes idat_deflate(const Bytes& png) {
    Bytes z;
    for (size_t pos = 8; pos + 12 <= png.size();) {
        const size_t n = be32(png.data() + pos);
        if (pos + 12 + n > png.size()) break;
        if (std::memcmp(png.data() + pos + 4, "IDAT", 4) == 0) z.insert(z.end(), png.begin() + pos + 8, png.begin() + pos + 8 + n);
        pos += n + 12;
    }
    return z.size() < 6 ? Bytes() : Bytes(z.begin() + 2, z.end() - 4);
}

Bytes pillow_image(const std::string& name) {
    const Bytes f = zarn::test::read_file(reflate::test::fixtures_dir() + "/pillow/" + name);
    EXPECT_FALSE(f.empty()) << name << ": run tests/reflate/fixtures.sh";
    return f;
}

// The pixels of three of Pillow's images (level 9), one after another.
Bytes pillow_pixels() {
    Bytes out;
    for (const char* name : {"pillow-9.logo.png", "pillow-9.rose.png", "pillow-9.text.png"}) {
        auto p = raw_inflate(idat_deflate(pillow_image(name)));
        EXPECT_TRUE(p) << name;
        if (p) out.insert(out.end(), p->begin(), p->end());
    }
    return out;
}

// A gzip member holding `stream`.
Bytes gzip_of(const Bytes& stream) {
    Bytes g = zarn::test::from_hex("1F8B08000000000000FF");
    g.insert(g.end(), stream.begin(), stream.end());
    g.resize(g.size() + 8, 0);  // trailer, never checked
    return g;
}

// What the max level chooses between with the container opened as asked.
Bytes chain_choice(const Bytes& in, bool weighed) {
    Bytes direct;
    PartScope part;
    compress_max_from(in.data(), in.size(), 0, false, false, direct);
    auto opened = weighed ? open_bounded(in.data(), in.size(), true) : open_with(in.data(), in.size(), false);
    if (!opened) return direct;
    Bytes env;
    envelope(in.size(), opened->side, env);
    compress_max_from(opened->data.data(), opened->data.size(), 0, false, false, env);
    return env.size() < direct.size() ? env : direct;
}

// Work below the stream's own allowance is not measured; above it, a
// record that saves bytes may take more by what it saves, one that cannot
// pay gets nothing, and where the saving is not what the record keeps (a
// JPEG image, a nested container, a small stream beside others in its
// container) it is taken to be the whole stream.
TEST(DeflatePayoff, AllowanceByWorkAndSaving) {
    Bytes text = zarn::test::read_file(test::fixtures_dir("producers") + "/bench/text");
    ASSERT_GE(text.size(), size_t{1} << 19) << "run tests/deflate/fixtures.sh";
    text.resize(size_t{1} << 19);
    const Bytes fast = raw_deflate(text, 1);
    const Bytes pixels = pillow_pixels();
    const Bytes packed = raw_deflate(pixels, 9);
    ASSERT_GE(packed.size(), MEASURED_FROM);
    auto base = [](size_t n) { return std::max<uint64_t>(WORK_FREE, WORK_PER_STREAM_BYTE * n); };

    Payoff pays(fast, 0, false);
    EXPECT_EQ(pays.allow(text, fast.size(), base(fast.size())), base(fast.size()));
    const auto saving = pays.saving(text, fast.size());
    ASSERT_TRUE(saving);
    EXPECT_GT(*saving, 0);
    EXPECT_EQ(pays.allow(text, fast.size(), base(fast.size()) + 1),
              base(fast.size()) + WORK_PER_SAVED_BYTE * static_cast<uint64_t>(*saving));
    EXPECT_FALSE(pays.cannot_pay());

    // Level 9 packs these pixels better than the max level codes them.
    for (bool alone : {false, true}) {
        Payoff cannot(packed, 0, alone);
        EXPECT_EQ(cannot.allow(pixels, packed.size(), base(packed.size())), base(packed.size()));
        EXPECT_FALSE(cannot.cannot_pay());
        EXPECT_EQ(cannot.allow(pixels, packed.size(), base(packed.size()) + 1), 0u);
        EXPECT_TRUE(cannot.cannot_pay());
    }

    // Not measured: a small stream in a container, a JPEG image, a container.
    const Bytes small(text.begin(), text.begin() + 4096);
    const Bytes small_stream = raw_deflate(small, 9);
    Bytes jpeg = zarn::test::from_hex("FFD8FFE0");
    jpeg.insert(jpeg.end(), pixels.begin(), pixels.end());
    const Bytes gz = gzip_of(raw_deflate(text, 6));
    struct Case {
        const char* what;
        const Bytes& plain;
        Bytes stream;
    } cases[] = {{"small", small, small_stream}, {"jpeg", jpeg, raw_deflate(jpeg, 9)}, {"gzip", gz, raw_deflate(gz, 9)}};
    for (const Case& c : cases) {
        Payoff b(c.stream, 0, false);
        EXPECT_FALSE(b.saving(c.plain, c.stream.size())) << c.what;
        EXPECT_EQ(b.allow(c.plain, c.stream.size(), base(c.stream.size()) + 1),
                  base(c.stream.size()) + WORK_PER_SAVED_BYTE * c.stream.size())
            << c.what;
        EXPECT_FALSE(b.cannot_pay()) << c.what;
    }
    // The last nesting level opens nothing: a container's saving is measured there.
    Payoff deepest(cases[2].stream, MAX_NEST_DEPTH, false);
    EXPECT_TRUE(deepest.saving(gz, cases[2].stream.size()));
}

// Images whose pixels level 8 or 9 packs better than the max level codes
// them, at several hundred work units per byte: the budgeted opening
// declines them at once (the stream's own measure shows the record cannot
// pay), the unbudgeted one still records them, and the max level's output
// is what it was.
TEST(DeflatePayoff, CostlyStreamsThatCannotPayStayAsTheyAre) {
    const Bytes png = zarn::test::read_file(test::fixtures_dir("png") + "/pil/rgba-8.png");
    ASSERT_FALSE(png.empty()) << "run tests/deflate/fixtures.sh";
    const Bytes gz = gzip_of(raw_deflate(pillow_pixels(), 9));
    for (const Bytes* f : {&png, &gz}) {
        const char* what = f == &png ? "png" : "gzip";
        EXPECT_TRUE(open_parts(f->data(), f->size(), 0, false)) << what;
        EXPECT_FALSE(within_budget(f->size(), [&] { return open_parts(f->data(), f->size(), 0, false); }, true))
            << what;
        const Bytes max = test::max_level(*f, 1);
        EXPECT_EQ(max, chain_choice(*f, true)) << what;
        EXPECT_LE(max.size(), chain_choice(*f, false).size()) << what;
        test::restores(max, *f, what);
        EXPECT_EQ(test::on_processors(1, [&] { return test::max_level(*f, 1); }), max) << what;
    }
    // The kovrin engine, which would keep the same pixels, is not run either.
    const Builder plain(0, 0, false);
    for (bool weighed : {false, true}) {
        Budget opening(UINT64_MAX, weighed);
        BudgetScope scope(&opening);
        Builder b(0, 0, true);
        EXPECT_EQ(b.deflate(gz, 10, gz.size()).first, !weighed);
        if (weighed) {
            EXPECT_EQ(b.records, plain.records);
        }
    }
}

}  // namespace
}  // namespace zarn::deflate
