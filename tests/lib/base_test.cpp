#include "lib/base.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "deflate.h"
#include "format/checksum.h"
#include "lib/block_stream.h"
#include "lib/decompress.h"
#include "record/varint.h"
#include "support.h"
#include "tar_writer.h"
#include "zarn.h"

namespace zarn {
namespace {

using test::Buf;
constexpr size_t MiB = size_t{1} << 20;

using test::kSanitized;

Buf delta_of(const Buf& base, const Buf& src, bool ultra = false) {
    Bytes out;
    compress_with_base(base, src, out, ultra);
    return out;
}

Buf restore(const Buf& base, const Buf& delta) {
    auto r = decompress_with_base(base, delta);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : Buf{};
}

std::string error_text(const Result<Bytes>& r) { return r.ok() ? "(decoded)" : r.error().message(); }
std::string corrupted(const char* text) { return CodecError::corrupted(text).message(); }

// An envelope written by hand: rows of (region start, region length, unit
// length) with the given payloads.
struct Row {
    uint64_t start, region, unit;
    Buf payload;
};
Buf envelope(uint64_t id, const std::vector<Row>& rows, uint64_t count_override = UINT64_MAX) {
    Bytes out;
    out.reserve(64);
    append(out, reinterpret_cast<const uint8_t*>("ZARNBASE"), 8);
    append_u64le(out, id);
    record::put_varint(out, count_override != UINT64_MAX ? count_override : rows.size());
    for (const Row& r : rows) {
        record::put_varint(out, r.start);
        record::put_varint(out, r.region);
        record::put_varint(out, r.unit);
        record::put_varint(out, r.payload.size());
    }
    for (const Row& r : rows) out.insert(out.end(), r.payload.begin(), r.payload.end());
    return out;
}

Buf stored(const Buf& raw) {
    Bytes out;
    if (!raw.empty()) write_stored_block(raw.data(), raw.size(), format::FLAG_STREAM_START, out);
    return out;
}

std::vector<ldm::Anchor> anchors_of(const Buf& b, size_t s, size_t l) {
    std::vector<ldm::Anchor> a;
    ldm::sparse_anchors(b.data() + s, l, s, a);
    return a;
}

// ---------------------------------------------------------------- regions

TEST(BaseRegion, IdenticalFortyMegabytes) {
    // Unit 0 keeps the whole usable base (its votes fit the wanted width);
    // unit 1's votes sit in the last two buckets and the window shrinks to
    // the narrowest stretch of M = 6 buckets that holds them.
    const Buf base = test::random_bytes(40 * MiB, 40);
    const BaseIndex index(base);
    const uint64_t B = 40 * MiB - 64;
    EXPECT_EQ(base_detail::choose_region(index, base.size(), 0, 32 * MiB, anchors_of(base, 0, 32 * MiB)),
              (base_detail::Region{0, B}));
    EXPECT_EQ(base_detail::choose_region(index, base.size(), 32 * MiB, 8 * MiB, anchors_of(base, 32 * MiB, 8 * MiB)),
              (base_detail::Region{16 * MiB, B}));
}

TEST(BaseRegion, KeepsTheWantedWidthWhenTheBaseIsShort) {
    // Bases between 4 and 8 MiB give two buckets and a window of one: when
    // the second bucket happens to hold more votes, the region must still
    // reach back to the start of the base rather than lose its first half.
    for (uint64_t seed : {5, 6, 7, 8}) {
        const size_t len = 8 * MiB;
        const Buf base = test::random_bytes(len, seed);
        const BaseIndex index(base);
        EXPECT_EQ(base_detail::choose_region(index, len, 0, len, anchors_of(base, 0, len)),
                  (base_detail::Region{0, len - 64}))
            << "seed " << seed;
    }
    // A short unit whose content sits in the base's second half still gets
    // the whole base, which is what it wanted.
    const Buf base = test::random_bytes(6 * MiB, 9);
    const BaseIndex index(base);
    EXPECT_EQ(base_detail::choose_region(index, base.size(), 0, MiB, anchors_of(base, 5 * MiB, MiB)),
              (base_detail::Region{0, 6 * MiB - 64}));
}

TEST(BaseRegion, ShrinksToTheVotes) {
    // A 4 MiB unit whose content lies at 40 MiB of a 48 MiB base: the
    // window of 12 buckets shrinks to the 5 buckets ending with the votes.
    Buf base(48 * MiB + 64, 0);
    const Buf unit = test::random_bytes(4 * MiB, 7);
    std::copy(unit.begin(), unit.end(), base.begin() + 40 * MiB);
    const BaseIndex index(base);
    EXPECT_EQ(base_detail::choose_region(index, base.size(), 0, unit.size(), anchors_of(unit, 0, unit.size())),
              (base_detail::Region{24 * MiB, 44 * MiB}));
}

TEST(BaseRegion, DefaultWithoutEnoughVotes) {
    // The stretch around the unit's own position: for a unit at 64 MiB of
    // 32 MiB against an unrelated base of 200 MiB, [32 MiB, 128 MiB).
    const Buf unrelated = test::random_bytes(1 * MiB, 1);
    const Buf unit = test::random_bytes(1 * MiB, 2);
    const auto unit_anchors = anchors_of(unit, 0, unit.size());
    for (const BaseIndex& index : {BaseIndex(), BaseIndex(unrelated)})
        EXPECT_EQ(base_detail::choose_region(index, 200 * MiB, 64 * MiB, 32 * MiB, unit_anchors),
                  (base_detail::Region{32 * MiB, 128 * MiB}));
    // Fifteen voting anchors are not enough; sixteen are.
    const BaseIndex self(unit);
    std::vector<ldm::Anchor> few(unit_anchors.begin(), unit_anchors.begin() + 15);
    EXPECT_EQ(base_detail::choose_region(self, 200 * MiB, 64 * MiB, 32 * MiB, few),
              (base_detail::Region{32 * MiB, 128 * MiB}));
    few.push_back(unit_anchors[15]);
    EXPECT_EQ(base_detail::choose_region(self, 200 * MiB, 64 * MiB, 32 * MiB, few),
              (base_detail::Region{0, 48 * MiB}));
    // A base under 64 bytes leaves no room: every region is empty at 0.
    EXPECT_EQ(base_detail::choose_region(self, 63, 64 * MiB, 32 * MiB, unit_anchors), (base_detail::Region{0, 0}));
}

TEST(BaseRegion, CrowdedFingerprintsDoNotVote) {
    // One window copied 64 times still votes; copied 65 times it says
    // nothing about where the unit belongs, and the default region holds.
    for (size_t copies : {64, 65}) {
        Buf base = test::random_bytes(64 * copies + 64, 5);
        for (uint32_t w = 0x01020304;; ++w) {
            store_u32le(base.data(), w);
            if (ldm::anchor_value(base.data()) < 0x400000u) break;
        }
        for (size_t k = 1; k < copies; ++k) std::copy(base.begin(), base.begin() + 64, base.begin() + 64 * k);
        const BaseIndex index(base);
        const uint64_t f = ldm::fingerprint(base.data());
        ASSERT_EQ(index.find(f).size(), copies);
        const std::vector<ldm::Anchor> unit(20, ldm::Anchor{f, 0});
        const auto region = base_detail::choose_region(index, 200 * MiB, 100 * MiB, 1000, unit);
        if (copies == 64)
            EXPECT_EQ(region, (base_detail::Region{0, 16 * MiB}));  // shrunk to M = 4 buckets
        else
            EXPECT_EQ(region, (base_detail::Region{68 * MiB, 132 * MiB + 1000}));
    }
}

// ---------------------------------------------------------------- round trips

TEST(BaseDelta, EmptySource) {
    const Buf base = test::random_bytes(1000, 1);
    const Buf d = delta_of(base, {});
    auto env = base_envelope(d.data(), d.size());
    ASSERT_TRUE(env);
    ASSERT_EQ(env->units.size(), 1u);
    EXPECT_EQ(env->units[0].unit_len, 0u);
    EXPECT_EQ(env->total, 0u);
    EXPECT_EQ(env->base_id, uint64_t{format::checksum32(base.data(), base.size())} | (uint64_t{1000} << 32));
    EXPECT_TRUE(restore(base, d).empty());
    // The default region is the whole usable base: [0, 1000 - 64).
    EXPECT_EQ(env->units[0].region_start, 0u);
    EXPECT_EQ(env->units[0].region_len, 936u);
    // "ZARNBASE", id, n = 1, the row (936 takes two bytes), no payload.
    EXPECT_EQ(d.size(), 8u + 8 + 1 + 5);
}

TEST(BaseDelta, SmallBases) {
    // Bases under 64 bytes give every unit an empty region at 0.
    const Buf src = test::from_string(std::string(300, 'x') + "hello base delta");
    for (size_t base_len : {0, 1, 10, 63, 64, 65, 200}) {
        const Buf base = test::random_bytes(base_len, base_len);
        const Buf d = delta_of(base, src);
        auto env = base_envelope(d.data(), d.size());
        ASSERT_TRUE(env);
        if (base_len <= 64) {
            EXPECT_EQ(env->units[0].region_start + env->units[0].region_len, 0u);
        }
        EXPECT_EQ(restore(base, d), src) << base_len;
    }
}

TEST(BaseDelta, RefusesAnotherBase) {
    const Buf base = test::random_bytes(100000, 8);
    Buf src = base;
    src[5000] ^= 0x55;
    const Buf d = delta_of(base, src);
    EXPECT_EQ(restore(base, d), src);
    Buf other = base;
    other[77777] ^= 1;
    EXPECT_EQ(error_text(decompress_with_base(other, d)), corrupted("base envelope: not this base"));
    Buf longer = base;
    longer.push_back(0);
    EXPECT_EQ(error_text(decompress_with_base(longer, d)), corrupted("base envelope: not this base"));
    EXPECT_EQ(error_text(decompress_with_base(base, Buf(20, 'Z'))), corrupted("not a base envelope"));
}

TEST(BaseDelta, ThroughTheDecompressionDriver) {
    const Buf base = test::random_bytes(5000, 2);
    const Buf src = test::random_bytes(3000, 3);
    const Buf d = delta_of(base, src);
    EXPECT_EQ(error_text(decompress(d.data(), d.size())), corrupted("a base envelope: decode with its base"));
    auto len = decompressed_len(d.data(), d.size());
    ASSERT_TRUE(len.ok());
    EXPECT_EQ(*len, src.size());
    uint8_t out[8];
    EXPECT_EQ(zarn_decompress(d.data(), d.size(), out, sizeof out), -2);
    EXPECT_EQ(zarn_decompressed_len(d.data(), d.size()), 3000);
}

TEST(BaseDelta, PlainAndAnchoredForms) {
    for (bool ultra : {false, true}) {
        // The optimal parser is slow on long matches into the history: it
        // gets the smaller sample.
        const size_t len = ultra ? (kSanitized ? 32 : 128) * 1024 : (kSanitized ? 256 * 1024 : 2 * MiB);
        Buf base = test::corpus("/usr/include/linux", len);
        if (base.empty()) base = test::random_bytes(len, 1);
        Buf src = base;
        src.insert(src.begin() + static_cast<std::ptrdiff_t>(src.size() / 2), 1000, 'q');
        const Buf d = delta_of(base, src, ultra);
        EXPECT_EQ(restore(base, d), src);
        EXPECT_LT(d.size(), len / 512 + 512) << ultra;
        // The plain and anchored forms with a caller's index and anchors
        // write the same envelope as the entry.
        const BaseIndex index(base);
        const auto anchors = anchors_of(src, 0, src.size());
        Bytes plain, anchored;
        compress_with_base_plain(base, index, std::nullopt, src, anchors, plain, ultra);
        compress_with_base_anchored(base, index, src, std::nullopt, anchored, ultra);
        EXPECT_EQ(plain, d);
        EXPECT_EQ(anchored, d);
    }
}

TEST(BaseDelta, PlainFormOpensContainersLikeTheDecoder) {
    // Without an inflated base, the plain form must code against what the
    // decoder will see when it re-opens the base. While no container opens
    // in this build, both sides see the raw base: the plain form writes what
    // the entry writes, and the object decodes.
    Buf tar(4096, 0);
    std::memcpy(tar.data(), "file.txt", 8);
    std::memcpy(tar.data() + 124, "00000001000", 11);
    std::memcpy(tar.data() + 257, "ustar", 5);
    Buf src = tar;
    src[600] = 'x';
    ASSERT_TRUE(deflate::is_container(src.data(), src.size()));
    Bytes plain;
    compress_with_base_plain(tar, BaseIndex(tar), std::nullopt, src, std::nullopt, plain, false);
    EXPECT_EQ(plain, delta_of(tar, src));
    EXPECT_EQ(restore(tar, plain), src);
}

TEST(BaseDelta, SameBytesWhateverTheWorkerCount) {
    // Two units: the envelope and the decoded bytes do not depend on the
    // number of workers.
    const size_t len = kSanitized ? 2 * MiB : 40 * MiB;
    const size_t unit = kSanitized ? 0 : kBaseUnit;
    Buf base = test::random_bytes(len, 11);
    Buf src = base;
    for (size_t p = 0; p < src.size(); p += 1 << 20) src[p] ^= 0xA5;
    const BaseIndex index(base);
    Bytes one, many;
    compress_with_base_anchored(base, index, src, std::nullopt, one, false, 1);
    compress_with_base_anchored(base, index, src, std::nullopt, many, false, 8);
    EXPECT_EQ(one, many);
    auto env = base_envelope(one.data(), one.size());
    ASSERT_TRUE(env);
    EXPECT_EQ(env->units.size(), unit ? 2u : 1u);
    for (size_t workers : {1, 2, 8}) {
        Buf out(src.size());
        auto n = base_units_into(base, env->units, out.data(), out.size(), workers);
        ASSERT_TRUE(n.ok());
        EXPECT_EQ(out, src) << workers;
    }
}

TEST(BaseDelta, FortyMegabytesAgainstAnIdenticalBase) {
    if (kSanitized) GTEST_SKIP() << "large case: release builds only";
    const Buf base = test::random_bytes(40 * MiB, 40);
    const Buf d = delta_of(base, base);
    auto env = base_envelope(d.data(), d.size());
    ASSERT_TRUE(env);
    ASSERT_EQ(env->units.size(), 2u);
    const uint64_t B = 40 * MiB - 64;
    EXPECT_EQ(env->units[0].region_start, 0u);
    EXPECT_EQ(env->units[0].region_len, B);
    EXPECT_EQ(env->units[1].region_start, 16 * MiB);
    EXPECT_EQ(env->units[1].region_len, B - 16 * MiB);
    EXPECT_EQ(restore(base, d), base);
    EXPECT_LT(d.size(), 64u * 1024) << "identical content must cost next to nothing";
}

// ---------------------------------------------------------------- real data

using test::tar_of;

std::vector<std::pair<std::string, Buf>> header_files(size_t limit) {
    std::vector<std::pair<std::string, Buf>> files;
    size_t total = 0;
    const Buf all = test::corpus("/usr/include/linux", limit);
    // Cut the corpus into file-sized pieces at line ends, like headers.
    size_t p = 0, k = 0;
    while (p < all.size() && total < limit) {
        size_t e = std::min(all.size(), p + 3000 + (k * 7919) % 20000);
        while (e < all.size() && all[e - 1] != '\n') ++e;
        files.push_back({"linux/h" + std::to_string(k++) + ".h", Buf(all.begin() + p, all.begin() + e)});
        total += e - p;
        p = e;
    }
    return files;
}

void expect_small_delta(const Buf& base, const Buf& src, size_t most, const char* what) {
    const Buf d = delta_of(base, src);
    EXPECT_EQ(restore(base, d), src) << what;
    EXPECT_LE(d.size(), most) << what << ": " << src.size() << " bytes";
}

TEST(BaseDelta, TarWithEditedFiles) {
    auto files = header_files(kSanitized ? 512 * 1024 : 6 * MiB);
    if (files.size() < 10) GTEST_SKIP() << "no /usr/include/linux here";
    const Buf base = tar_of(files);
    ASSERT_TRUE(deflate::is_container(base.data(), base.size()));
    for (size_t k = 3; k < files.size(); k += files.size() / 5) {
        Buf& body = files[k].second;
        const std::string edit = "\n/* edited: a new field */\nstruct zz_added { int a, b; };\n";
        body.insert(body.begin() + static_cast<std::ptrdiff_t>(body.size() / 2), edit.begin(), edit.end());
    }
    files.erase(files.begin() + 1);
    const Buf src = tar_of(files);
    expect_small_delta(base, src, 8 * 1024, "tar");
    // Against an unrelated base the same source costs far more.
    if (!kSanitized) {
        EXPECT_GT(delta_of(Buf(100, 0), src).size(), 100 * 1024u);
    }
}

TEST(BaseDelta, EditedText) {
    Buf base = test::corpus("/usr/include", kSanitized ? 768 * 1024 : 16 * MiB);
    if (base.size() < 100000) GTEST_SKIP() << "no /usr/include here";
    Buf src = base;
    // Small edits spread over the text: replacements, an insertion, a cut.
    for (size_t p = 1000; p + 16 < src.size(); p += src.size() / 23) std::memcpy(src.data() + p, "EDITED-EDITED-ED", 16);
    const std::string added = "/* a paragraph that the new version adds */\n";
    src.insert(src.begin() + static_cast<std::ptrdiff_t>(src.size() / 3), added.begin(), added.end());
    src.erase(src.begin() + static_cast<std::ptrdiff_t>(2 * src.size() / 3),
              src.begin() + static_cast<std::ptrdiff_t>(2 * src.size() / 3 + 5000));
    expect_small_delta(base, src, 4 * 1024, "text");
}

TEST(BaseDelta, GrownLog) {
    // A fixed-size prefix of the machine's log (which only ever grows), so
    // that the case does not change with what was installed lately; a
    // generated log where the real one is short.
    constexpr size_t kLog = 400000;
    Buf log = test::read_file("/var/log/dpkg.log");
    if (log.size() >= kLog) {
        log.resize(kLog);
    } else {
        log.clear();
        for (int i = 0; log.size() < kLog; ++i) {
            const std::string line = "2026-12-14 15:" + std::to_string(10 + i % 50) + ":" + std::to_string(i % 60) +
                                     " status installed pkg" + std::to_string(i * 7 % 1000) + ":amd64 1." +
                                     std::to_string(i % 13) + "\n";
            log.insert(log.end(), line.begin(), line.end());
        }
    }
    const size_t cut = log.size() * 6 / 10;
    const Buf older(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(cut));
    // The successor holds the old log and a new tail: the delta costs about
    // what the tail alone costs.
    const Buf tail(log.begin() + static_cast<std::ptrdiff_t>(cut), log.end());
    expect_small_delta(older, log, delta_of(Buf(100, 0), tail).size() * 21 / 20 + 256, "log");
}

// Pairs of versions as the store meets them, in both modes: every delta
// restores exactly, and costs about what its edits cost. Each 256 KiB
// block of a copy costs some 30 bytes of headers and codes, whatever the
// coder, so the bounds are per block plus per edit.
TEST(BaseDelta, PairsCostWhatTheirEditsCost) {
    const Buf text = test::corpus("/usr/include", 5 * MiB);
    ASSERT_GE(text.size(), 5 * MiB) << "the pairs are built from /usr/include";
    const Buf bin = test::corpus("/usr/bin", 3 * MiB);
    ASSERT_GE(bin.size(), 2 * MiB) << "the binary pair is built from /usr/bin";

    auto overwrite = [](Buf b, size_t edits, uint64_t seed) {
        const Buf junk = test::random_bytes(16 * edits, seed);
        for (size_t k = 0; k < edits; ++k)
            std::memcpy(b.data() + b.size() * (2 * k + 1) / (2 * edits), junk.data() + 16 * k, 10);
        return b;
    };
    auto shuffle_edits = [](Buf b, size_t edits) {
        // Inserts and deletes of a few bytes: every one moves the rest.
        for (size_t k = edits; k-- > 0;) {
            const auto at = b.begin() + static_cast<std::ptrdiff_t>(b.size() * (2 * k + 1) / (2 * edits));
            if (k % 2) {
                const std::string word = "EDIT" + std::to_string(k);
                b.insert(at, word.begin(), word.end());
            } else {
                b.erase(at, at + static_cast<std::ptrdiff_t>(1 + k % 19));
            }
        }
        return b;
    };

    struct Case {
        const char* name;
        Buf base, src;
        size_t edits;
        size_t extra;  // bytes that no base can supply
        bool big;      // coded at the double-hash level only: the region is the point
    };
    const size_t t = kSanitized ? 512 * 1024 : 1536 * 1024;
    const Buf small(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(t));
    std::vector<Case> cases;
    cases.push_back({"text, 2 overwrites", small, overwrite(small, 2, 1), 2, 0, false});
    cases.push_back({"text, 50 overwrites", small, overwrite(small, 50, 2), 50, 0, false});
    cases.push_back({"text, 50 inserts and deletes", small, shuffle_edits(small, 50), 50, 0, false});
    cases.push_back({"text, identical", small, small, 0, 0, false});
    {
        Buf src = small;
        src.insert(src.begin() + 1000, text.end() - 8192, text.end());
        cases.push_back({"text, 8 KiB inserted near the start", small, std::move(src), 1, 8192, false});
    }
    {
        const Buf b(bin.begin(), bin.begin() + static_cast<std::ptrdiff_t>(2 * MiB));
        Buf src = b;
        const Buf junk = test::random_bytes(40 * 256, 3);
        for (size_t k = 0; k < 40; ++k) std::memcpy(src.data() + (k * 7919 * 37) % (b.size() - 256), &junk[256 * k], 8 + k * 6);
        cases.push_back({"binary, 40 patched ranges", b, std::move(src), 40, 40 * 125, false});
    }
    {
        // 8 MiB: the base spans two vote buckets, the case that lost the
        // first half of its region.
        const Buf b = test::random_bytes(8 * MiB, 6);
        Buf src = b;
        for (size_t k = 0; k < 16; ++k) std::memcpy(src.data() + (k * 524287 + 4099) % (b.size() - 8), "0123456789", 8);
        cases.push_back({"random 8 MiB, 16 sparse edits", b, std::move(src), 16, 0, true});
    }

    for (const Case& c : cases) {
        for (bool ultra : {false, true}) {
            if (ultra && c.big) continue;
            const Buf d = delta_of(c.base, c.src, ultra);
            EXPECT_EQ(restore(c.base, d), c.src) << c.name << (ultra ? ", ultra" : "");
            const size_t blocks = (c.src.size() + (256 * 1024 - 1)) / (256 * 1024);
            const size_t most = 64 + 40 * blocks + 40 * c.edits + c.extra;
            EXPECT_LE(d.size(), most) << c.name << (ultra ? ", ultra" : "") << ": " << c.src.size() << " bytes";
            if (c.edits == 0) {
                EXPECT_LT(d.size() * 1000, c.src.size()) << c.name << ": over 0.1%";
            }
        }
    }

    // An unrelated pair restores too, and the base costs next to nothing
    // over having none (short chance matches into it may).
    for (bool ultra : {false, true}) {
        const Buf src(small.begin(), small.begin() + static_cast<std::ptrdiff_t>(ultra ? 256 * 1024 : small.size()));
        const Buf other = test::random_bytes(src.size(), 9);
        const Buf d = delta_of(other, src, ultra);
        EXPECT_EQ(restore(other, d), src);
        EXPECT_LE(d.size(), delta_of(Buf(100, 0), src, ultra).size() * 101 / 100);
    }
}

// ---------------------------------------------------------------- the envelope

TEST(BaseEnvelopeParse, Limits) {
    const Buf base = test::random_bytes(4096, 1);
    const uint64_t id = base_id(base);
    const Buf unit = test::from_string("unit bytes");
    auto parses = [&](const std::vector<Row>& rows) {
        Buf e = envelope(id, rows);
        return base_envelope(e.data(), e.size()).has_value();
    };
    EXPECT_TRUE(parses({{0, 96 * MiB, 10, stored(unit)}}));
    EXPECT_FALSE(parses({{0, 96 * MiB + 1, 10, stored(unit)}}));
    EXPECT_TRUE(parses({{0, 0, 32 * MiB, stored(unit)}}));
    EXPECT_FALSE(parses({{0, 0, 32 * MiB + 1, stored(unit)}}));
    EXPECT_TRUE(parses({}));

    Buf e = envelope(id, {{0, 100, 10, stored(unit)}});
    Buf trailing = e;
    trailing.push_back(0);
    EXPECT_FALSE(base_envelope(trailing.data(), trailing.size()));
    for (size_t cut = 0; cut < e.size(); ++cut) ASSERT_FALSE(base_envelope(e.data(), cut)) << cut;
    // A count larger than the envelope itself, and a varint of 11 bytes.
    Buf big = envelope(id, {{0, 100, 10, stored(unit)}}, e.size() + 1);
    EXPECT_FALSE(base_envelope(big.data(), big.size()));
    Buf long_varint = envelope(id, {});
    long_varint.resize(16);
    long_varint.insert(long_varint.end(), 10, 0x80);
    long_varint.push_back(0);
    EXPECT_FALSE(base_envelope(long_varint.data(), long_varint.size()));
    // A 15-byte prefix is not an envelope.
    EXPECT_FALSE(base_envelope(e.data(), 15));
}

TEST(BaseEnvelopeDecode, RegionChecks) {
    const Buf base = test::random_bytes(1000, 3);
    const Buf unit = test::from_string("0123456789");
    struct Case {
        uint64_t start, len;
        const char* error;  // null: decodes
    } cases[] = {
        {0, 936, nullptr},                       // ends exactly 64 bytes before the end
        {0, 937, kRegionPastBase},               // 63 bytes
        {900, 37, kRegionPastBase},
        {1000, 0, nullptr},                      // empty, at the end
        {1001, 0, kRegionPastBase},              // empty, beyond it
        {UINT64_MAX, 1, kBaseRegion},            // start + length wraps
        {UINT64_MAX - 10, 20, kBaseRegion},
        {UINT64_MAX - 100, 50, kRegionPastBase},
    };
    for (const Case& c : cases) {
        const Buf e = envelope(base_id(base), {{c.start, c.len, unit.size(), stored(unit)}});
        auto r = decompress_with_base(base, e);
        if (c.error) {
            EXPECT_EQ(error_text(r), corrupted(c.error)) << c.start << "+" << c.len;
        } else {
            ASSERT_TRUE(r.ok()) << c.start << "+" << c.len << ": " << error_text(r);
            EXPECT_EQ(*r, unit);
        }
    }
}

TEST(BaseEnvelopeDecode, UnitLengths) {
    const Buf base = test::random_bytes(300, 3);
    const Buf unit = test::from_string("0123456789");
    auto decode = [&](uint64_t unit_len) {
        return decompress_with_base(base, envelope(base_id(base), {{0, 0, unit_len, stored(unit)}}));
    };
    EXPECT_EQ(error_text(decode(11)), corrupted(kBaseUnitLength));
    EXPECT_EQ(decode(9).error().kind(), CodecError::Kind::OutputBufferTooSmall);
    EXPECT_EQ(*decode(10), unit);

    // Units land one after another; a too small output area is refused.
    const Buf e = envelope(base_id(base), {{0, 0, 10, stored(unit)}, {0, 200, 10, stored(unit)}});
    auto env = base_envelope(e.data(), e.size());
    ASSERT_TRUE(env);
    Buf out(19);
    auto r = base_units_into(base, env->units, out.data(), out.size());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), CodecError::output_too_small(20, 19));
    EXPECT_EQ(*decompress_with_base(base, e), test::concat({unit, unit}));
}

TEST(BaseEnvelopeDecode, HugeClaimsCostNoMemoryUpFront) {
    // Thousands of rows each claiming 32 MiB with nothing behind them: the
    // decoder must fail on the first unit instead of reserving terabytes.
    const Buf base = test::random_bytes(100, 3);
    std::vector<Row> rows(50000, Row{0, 0, 32 * MiB, {}});
    const Buf e = envelope(base_id(base), rows);
    auto env = base_envelope(e.data(), e.size());
    ASSERT_TRUE(env);
    EXPECT_EQ(env->total, 50000 * 32 * uint64_t{MiB});
    EXPECT_EQ(error_text(decompress_with_base(base, e)), corrupted(kBaseUnitLength));
}

TEST(BaseEnvelopeDecode, DeflateHeads) {
    const Buf base = test::random_bytes(500, 3);
    const Buf src = test::random_bytes(300, 4);
    const Buf inner = delta_of(base, src);
    // A "ZARNDEF3" head over a base envelope: the rest decodes, but no
    // container can be rebuilt in this build.
    Bytes head;
    deflate::envelope(src.size(), Bytes{}, head);
    Buf wrapped = test::concat({head, inner});
    EXPECT_EQ(error_text(decompress_with_base(base, wrapped)), corrupted(deflate::kEnvelopeDoesNotClose));
    // Heads inside heads are not base envelopes, however many there are.
    Buf chain;
    for (int i = 0; i < 20000; ++i) chain.insert(chain.end(), head.begin(), head.end());
    chain.insert(chain.end(), inner.begin(), inner.end());
    EXPECT_EQ(error_text(decompress_with_base(base, chain)), corrupted(kNotBaseEnvelope));
}

// ---------------------------------------------------------------- C interface

TEST(BaseDelta, CInterface) {
    const Buf base = test::random_bytes(20000, 5);
    Buf src = base;
    src[100] ^= 1;
    uint8_t* p = nullptr;
    size_t n = 0;
    const uint8_t* b = base.data();
    const uint8_t* s = src.data();
    EXPECT_EQ(zarn_compress_with_base(nullptr, 0, s, src.size(), 0, &p, &n), -1);
    EXPECT_EQ(zarn_compress_with_base(b, base.size(), nullptr, 0, 0, &p, &n), -1);
    EXPECT_EQ(zarn_compress_with_base(b, base.size(), s, src.size(), 0, nullptr, &n), -1);
    EXPECT_EQ(zarn_compress_with_base(b, base.size(), s, src.size(), 0, &p, nullptr), -1);
    for (int32_t ultra : {0, 1, -7}) {
        ASSERT_EQ(zarn_compress_with_base(b, base.size(), s, src.size(), ultra, &p, &n), 0);
        const Buf d(p, p + n);
        zarn_free(p, n);
        EXPECT_EQ(d, delta_of(base, src, ultra != 0));

        uint8_t* q = nullptr;
        size_t m = 0;
        EXPECT_EQ(zarn_decompress_with_base(nullptr, 0, d.data(), d.size(), &q, &m), -1);
        EXPECT_EQ(zarn_decompress_with_base(b, base.size(), nullptr, 0, &q, &m), -1);
        EXPECT_EQ(zarn_decompress_with_base(b, base.size(), d.data(), d.size(), nullptr, &m), -1);
        EXPECT_EQ(zarn_decompress_with_base(b, base.size(), d.data(), d.size(), &q, nullptr), -1);
        ASSERT_EQ(zarn_decompress_with_base(b, base.size(), d.data(), d.size(), &q, &m), 0);
        EXPECT_EQ(Buf(q, q + m), src);
        zarn_free(q, m);
        EXPECT_EQ(zarn_decompress_with_base(s, src.size(), d.data(), d.size(), &q, &m), -2);
    }
    // The empty source through the C interface: a placeholder pointer.
    ASSERT_EQ(zarn_compress_with_base(b, 0, s, 0, 0, &p, &n), 0);
    uint8_t* q = nullptr;
    size_t m = 7;
    ASSERT_EQ(zarn_decompress_with_base(b, 0, p, n, &q, &m), 0);
    EXPECT_EQ(m, 0u);
    EXPECT_NE(q, nullptr);
    zarn_free(p, n);
}

}  // namespace
}  // namespace zarn
