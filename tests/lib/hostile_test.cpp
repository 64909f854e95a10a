// Damaged and hostile containers of every kind the codec writes: truncation,
// nesting and claimed sizes end in errors, never in crashes or unbounded
// allocation.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cm.h"
#include "lib/base.h"
#include "lib/capi.h"
#include "lib/cold.h"
#include "lib/compress.h"
#include "lib/decompress.h"
#include "lib/max.h"
#include "lib/pack.h"
#include "lib/records.h"
#include "record/varint.h"
#include "support.h"
#include "zarn.h"

namespace zarn {
namespace {

using test::Buf;

Bytes with_level(const Buf& in, int32_t level, uint32_t records = 0) {
    uint8_t* p = nullptr;
    size_t n = 0;
    EXPECT_EQ(zarn_compress2(in.data(), in.size(), level, records, 1, &p, &n), 0);
    Bytes out(p, p + n);
    zarn_free(p, n);
    return out;
}

// Every kind of container, for a text of a few blocks.
std::vector<std::pair<std::string, Bytes>> containers(const Buf& text) {
    std::vector<std::pair<std::string, Bytes>> c;
    for (int32_t level : {0, 1, 2, 3, 4, 6}) c.push_back({"level " + std::to_string(level), with_level(text, level)});
    Buf small(text.begin(), text.begin() + 20000);
    c.push_back({"cold", with_level(small, 5)});
    // A records envelope made directly, whatever the pay test says.
    Bytes rec;
    records_units(text.data(), text.size(), rec, compress_into_max);
    c.push_back({"records", rec});
    Bytes pack;
    const PackObject objects[] = {{text.data(), 1000}, {text.data() + 1000, text.size() - 1000}};
    compress_pack(objects, pack, compress_into_max);
    c.push_back({"pack", pack});
    return c;
}

TEST(Hostile, TruncatedContainersFail) {
    Buf text = test::corpus("/usr/include", 600000);
    for (const auto& [name, full] : containers(text)) {
        const Buf original = name == "cold" ? Buf(text.begin(), text.begin() + 20000) : text;
        auto whole = decompress(full.data(), full.size());
        ASSERT_TRUE(whole.ok()) << name;
        ASSERT_TRUE(*whole == original) << name;
        // Cuts everywhere in the first bytes, then spread over the rest.
        for (size_t cut = 0; cut < full.size(); cut += cut < 300 ? 1 : 997) {
            auto r = decompress(full.data(), cut);
            // A block stream cut between blocks is a shorter stream: it may
            // restore, but only to a prefix of the original.
            if (r.ok()) {
                ASSERT_TRUE(r->size() < original.size() &&
                            std::equal(r->begin(), r->end(), original.begin()))
                    << name << " cut at " << cut;
            }
            uint8_t out[64];
            (void)zarn_decompress(full.data(), cut, out, sizeof out);
            (void)zarn_decompressed_len(full.data(), cut);
        }
    }
}

TEST(Hostile, NestingIsBounded) {
    // A records envelope whose one raw unit is another records envelope,
    // sixty-four deep.
    Bytes inner = with_level({'x'}, 3);
    for (int depth = 0; depth < 64; ++depth) {
        Bytes e = {'Z', 'A', 'R', 'N', 'R', 'E', 'C', 'S', 1};
        record::put_varint(e, 1);
        record::put_varint(e, inner.size());
        e.push_back(0);
        append(e, inner.data(), inner.size());
        inner = std::move(e);
    }
    auto r = decompress(inner.data(), inner.size());
    ASSERT_FALSE(r.ok());
    EXPECT_STREQ(r.error().text(), kNestedTooDeep);
    uint8_t out[8];
    EXPECT_EQ(zarn_decompress(inner.data(), inner.size(), out, sizeof out), -2);
    EXPECT_EQ(zarn_decompress_parallel(inner.data(), inner.size(), out, sizeof out), -2);
}

// A records envelope of raw units, each holding `unit` and restoring to
// `raw_len` bytes.
Bytes records_of(const Bytes& unit, uint64_t raw_len, size_t units) {
    Bytes e = {'Z', 'A', 'R', 'N', 'R', 'E', 'C', 'S'};
    record::put_varint(e, units);
    for (size_t i = 0; i < units; ++i) {
        record::put_varint(e, raw_len);
        record::put_varint(e, unit.size());
        e.push_back(0);
    }
    for (size_t i = 0; i < units; ++i) append(e, unit.data(), unit.size());
    return e;
}

TEST(Hostile, NestingCountsTheSameOnEveryThread) {
    // Many units, each a chain of envelopes: whichever thread decodes a unit,
    // it counts from the outer envelope's depth. One level fewer decodes.
    for (int wraps : {6, 7}) {
        Bytes unit = with_level({'x'}, 0);
        for (int i = 0; i < wraps; ++i) unit = records_of(unit, 1, 1);
        const Bytes outer = records_of(unit, 1, 64);
        for (int round = 0; round < 20; ++round) {
            uint8_t out[64];
            const int64_t n = zarn_decompress(outer.data(), outer.size(), out, sizeof out);
            auto r = decompress(outer.data(), outer.size());
            if (wraps == 6) {
                ASSERT_EQ(n, 64) << round;
                ASSERT_TRUE(r.ok() && r->size() == 64) << round;
            } else {
                ASSERT_EQ(n, -2) << round;
                ASSERT_FALSE(r.ok()) << round;
                ASSERT_STREQ(r.error().text(), kNestedTooDeep) << round;
            }
        }
    }
}

TEST(Hostile, AllocatingDecoderFailsOnce) {
    // zarn_decompress2 decodes a damaged container once, in place, and
    // answers from that; only implausible claims go the general way.
    Buf text = test::corpus("/usr/include", 300000);
    for (const auto& [name, good] : containers(text)) {
        Bytes bad = good;
        bad[bad.size() - 40] ^= 0x21;
        uint8_t* p = nullptr;
        size_t n = 0;
        const auto way = capi::decode_in_place(bad.data(), bad.size(), &p, &n);
        if (way == capi::InPlace::Skipped) {
            EXPECT_FALSE(decompressed_len(bad.data(), bad.size()).ok()) << name;
        } else {
            EXPECT_EQ(way, capi::InPlace::Failed) << name;
        }
        EXPECT_EQ(zarn_decompress2(bad.data(), bad.size(), &p, &n), -2) << name;
        ASSERT_EQ(capi::decode_in_place(good.data(), good.size(), &p, &n), capi::InPlace::Done) << name;
        zarn_free(p, n);
    }
    // Four bytes of payload claiming 32 MiB: not reserved, decoded as it grows.
    const Bytes claim = {'Z', 'A', 'R', 'N', 'C', 'O', 'L', 'D', 1, 0x80, 0x80, 0x80, 0x10, 4, 0, 0, 0, 0, 1, 2, 3, 4};
    uint8_t* p = nullptr;
    size_t n = 0;
    EXPECT_EQ(capi::decode_in_place(claim.data(), claim.size(), &p, &n), capi::InPlace::Skipped);
    EXPECT_EQ(zarn_decompress2(claim.data(), claim.size(), &p, &n), -2);
}

TEST(Hostile, DeltaAgainstAnotherBaseFails) {
    Buf base = test::corpus("/usr/include", 300000);
    Buf src = base;
    src[1000] ^= 1;
    Bytes delta;
    compress_with_base(base, src, delta, false);
    auto ok = decompress_with_base(base, delta);
    ASSERT_TRUE(ok.ok());
    EXPECT_TRUE(*ok == src);
    Buf other = base;
    other[5] ^= 1;
    EXPECT_FALSE(decompress_with_base(other, delta).ok());
    for (size_t cut = 0; cut < delta.size(); cut += 1 + cut / 8) {
        auto r = decompress_with_base(base, std::span<const uint8_t>(delta.data(), cut));
        EXPECT_FALSE(r.ok()) << cut;
    }
}

// Small inputs that announce much more than they hold. Each one restores or
// fails within the bound zarn.h states: the caller's buffer, a few MB, and
// what the container's own bytes could produce; never a floor per level or
// per thread.

// A block stream of `n` zero bytes (a multiple of 256 KiB): one coded block
// of zeros, repeated, since block streams concatenate.
Bytes zeros_stream(size_t n) {
    constexpr size_t kBlock = size_t{256} << 10;
    const Buf zeros(kBlock, 0);
    Bytes block;
    compress_into_max(zeros.data(), zeros.size(), block);
    Bytes out;
    for (size_t i = 0; i < n / kBlock; ++i) append(out, block.data(), block.size());
    return out;
}

// A weights envelope with no regions whose kept bytes are `kept`, a
// container restoring to `kept_len` bytes.
Bytes weights_of_kept(const Bytes& kept, uint64_t kept_len) {
    Bytes e = {'Z', 'A', 'R', 'N', 'W', 'G', 'T', '1'};
    for (uint64_t v : {kept_len, uint64_t{0}, kept_len, uint64_t{kept.size()}}) record::put_varint(e, v);
    append(e, kept.data(), kept.size());
    return e;
}

// A gzip envelope embedded behind a stored block: it records `original`
// bytes, and its side info one member whose plain stream `plain` restores to
// `plain_len` bytes. A second, empty envelope ends the stream. (The magic
// also reads as the 8-byte compact header of a stored block of 82 bytes, so the side
// info is padded for the plain blocks to start where that block would end:
// the detecting walk then goes through them to the last envelope.)
Bytes embedded_gzip(uint64_t original, const Bytes& plain, uint64_t plain_len) {
    Bytes e = test::stored_block("x");
    const size_t at = e.size();
    Bytes side(2 + 62 + 1, 0);  // one member, 62 bytes skipped, then none
    side[0] = 1;
    side[1] = 62;
    record::put_varint(side, plain_len);
    side.insert(side.end(), 8, 0);
    e.insert(e.end(), {'Z', 'A', 'R', 'N', 'G', 'Z', 'I', 'P'});
    record::put_varint(e, original);
    record::put_varint(e, side.size());
    append(e, side.data(), side.size());
    EXPECT_EQ(e.size() - at, 90u);
    append(e, plain.data(), plain.size());
    e.insert(e.end(), {'Z', 'A', 'R', 'N', 'G', 'Z', 'I', 'P', 0, 1, 0});
    return e;
}

// Records envelopes nested `levels` deep, each one record unit claiming
// 16 MiB: every level's image was once reserved before the next decoded.
Bytes nested_records(int levels) {
    Bytes inner = {'Z', 'A', 'R', 'N', 'R', 'E', 'C', 'S', 0};
    for (int i = 0; i < levels; ++i) {
        Bytes e = {'Z', 'A', 'R', 'N', 'R', 'E', 'C', 'S', 1};
        record::put_varint(e, uint64_t{16} << 20);
        record::put_varint(e, inner.size());
        e.push_back(1);
        append(e, inner.data(), inner.size());
        inner = std::move(e);
    }
    return inner;
}

// Several units of record units, each one such chain.
Bytes chains_side_by_side(int chains, int levels) {
    const Bytes chain = nested_records(levels);
    Bytes e = {'Z', 'A', 'R', 'N', 'R', 'E', 'C', 'S'};
    record::put_varint(e, static_cast<uint64_t>(chains));
    for (int i = 0; i < chains; ++i) {
        record::put_varint(e, uint64_t{16} << 20);
        record::put_varint(e, chain.size());
        e.push_back(1);
    }
    for (int i = 0; i < chains; ++i) append(e, chain.data(), chain.size());
    return e;
}

TEST(Hostile, SmallInputsStayWithinTheirBound) {
    constexpr size_t kClaim = size_t{32} << 20;
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    const Bytes zeros = zeros_stream(kClaim);
    Bytes pack = {'Z', 'A', 'R', 'N', 'P', 'A', 'C', 'K', 1};
    {
        Bytes list, one = {0x80, 0x80, 0x80, 0x20};  // zigzag(32 MiB)
        compress_into_max(one.data(), one.size(), list);
        record::put_varint(pack, list.size());
        append(pack, list.data(), list.size());
        append(pack, zeros.data(), zeros.size());
    }
    struct Case {
        const char* name;
        Bytes input;
        size_t cap;          // the caller's buffer, allocated but untouched
        int64_t expected;    // of zarn_decompress and _parallel
        uint64_t bound;
    };
    const Case cases[] = {
        // Too-small buffers are found from the declared lengths, before
        // any payload decodes.
        {"pack body", pack, 1, -1, 8 * kMiB},
        {"weights kept stream", weights_of_kept(zeros, kClaim), 1, -1, 8 * kMiB},
        {"embedded envelope", embedded_gzip(kClaim, zeros, kClaim), 1, -1, 8 * kMiB},
        // Every level of a chain reserves what its bytes could produce.
        {"nested records", nested_records(7), size_t{16} << 20, -2, 24 * kMiB},
        {"nested records side by side", chains_side_by_side(8, 7), size_t{128} << 20, -2, 24 * kMiB},
    };
    for (const Case& c : cases) {
        ASSERT_LT(c.input.size(), size_t{8} << 10) << c.name;
        const uint64_t grown = test::peak_rss_growth([&] {
            std::unique_ptr<uint8_t, decltype(&std::free)> out(static_cast<uint8_t*>(std::malloc(c.cap)), &std::free);
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(zarn_decompress(c.input.data(), c.input.size(), out.get(), c.cap), c.expected) << c.name;
            EXPECT_EQ(zarn_decompress_parallel(c.input.data(), c.input.size(), out.get(), c.cap), c.expected) << c.name;
            if (c.expected == -2) {
                uint8_t* p = nullptr;
                size_t n = 0;
                EXPECT_EQ(zarn_decompress2(c.input.data(), c.input.size(), &p, &n), -2) << c.name;
            }
        });
        EXPECT_LT(grown, c.bound) << c.name << ": " << (grown >> 20) << " MiB";
    }
    // The same inputs restore (or fail as damaged) given room.
    std::unique_ptr<uint8_t[]> room(new uint8_t[kClaim]);
    EXPECT_EQ(zarn_decompress(pack.data(), pack.size(), room.get(), kClaim), int64_t{kClaim});
    const Bytes w = weights_of_kept(zeros, kClaim);
    EXPECT_EQ(zarn_decompress(w.data(), w.size(), room.get(), kClaim), int64_t{kClaim});
}

// Virtual memory this process has mapped, in bytes.
uint64_t mapped_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long pages = 0;
    const bool ok = std::fscanf(f, "%lu", &pages) == 1;
    std::fclose(f);
    return ok ? uint64_t{pages} * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

TEST(Hostile, FailedAllocationOnAWorkerIsAnError) {
    // Four cold units of 32 MiB in 137 bytes: each needs a model of hundreds
    // of MB. Under a limit that refuses it, whichever thread meets the
    // refusal, the call returns the damaged-input code instead of stopping
    // the process.
    const Bytes unit = test::from_hex("5a41524e434f4c44018080801008000000005555555555555555");
    const Bytes e = records_of(unit, size_t{32} << 20, 4);
    ASSERT_EQ(e.size(), 137u);
    // The same with a first unit that restores: the calling thread takes it
    // and is busy while the workers meet the refusal.
    const Bytes first = zeros_stream(size_t{32} << 20);
    Bytes mixed = {'Z', 'A', 'R', 'N', 'R', 'E', 'C', 'S', 4};
    for (size_t i = 0; i < 4; ++i) {
        record::put_varint(mixed, uint64_t{32} << 20);
        record::put_varint(mixed, i ? unit.size() : first.size());
        mixed.push_back(0);
    }
    append(mixed, first.data(), first.size());
    for (size_t i = 1; i < 4; ++i) append(mixed, unit.data(), unit.size());
    const size_t cap = size_t{128} << 20;
    const uint64_t grown = test::peak_rss_growth([&] {
        std::unique_ptr<uint8_t, decltype(&std::free)> out(static_cast<uint8_t*>(std::malloc(cap)), &std::free);
        ASSERT_NE(out, nullptr);
        // Sanitizers reserve terabytes of address space: no limit fits them,
        // so there the input runs unlimited and only its memory is checked.
        if (!test::kSanitized) {
            const uint64_t mapped = mapped_bytes();
            ASSERT_GT(mapped, 0u);
            const rlimit limit{mapped + (uint64_t{300} << 20), RLIM_INFINITY};
            ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
        }
        const int rounds = test::kSanitized ? 1 : 12;
        for (int round = 0; round < rounds; ++round) {
            for (const Bytes* input : {&e, static_cast<const Bytes*>(&mixed)}) {
                EXPECT_EQ(zarn_decompress(input->data(), input->size(), out.get(), cap), -2) << round;
                EXPECT_EQ(zarn_decompress_parallel(input->data(), input->size(), out.get(), cap), -2) << round;
            }
        }
    });
    // One model at a time, whatever the thread count.
    const uint64_t one_model = cm::model_bytes(COLD_CHUNK);
    EXPECT_LT(grown, one_model + one_model / 2) << (grown >> 20) << " MiB";
}

}  // namespace
}  // namespace zarn
