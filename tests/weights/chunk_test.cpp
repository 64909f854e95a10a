// Chunks of tensor regions: encoded under a region's plan and decoded back,
// for every kind and variant, on generated and real weights, with the
// chunk format's exact bytes and every kind of damage.
#include "weights/chunk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <thread>

#include "format/checksum.h"
#include "support.h"
#include "weights/parse.h"

namespace zarn::weights {
namespace {

// A plan measured over every chunk of the region but without the size test,
// so that regions that would not shrink are still coded.
Plan plan_for(const kinds::Spec& spec, const Bytes& data) {
    Plan p;
    p.spec = spec;
    p.streams = *kinds::layout(spec);
    if (spec.kind == 5 && spec.variant == 1) p.classes = kinds::scale_classes(spec.params);
    const uint64_t chunk = spec.chunk_units() * spec.unit_bytes();
    std::vector<Bytes> scratch;
    Hists totals;
    for (uint64_t at = 0; at < data.size(); at += chunk)
        add_hists(totals, hists_of(spec, p.streams, p.classes ? &*p.classes : nullptr, data.data() + at,
                                   std::min<uint64_t>(chunk, data.size() - at), scratch));
    p.modes = choose_modes(p.streams, totals, 1.0, data.size() / spec.unit_bytes()).first;
    return p;
}

RegionHdr hdr_of(const Plan& p) {
    RegionHdr h;
    h.spec = p.spec;
    h.streams = p.streams;
    h.modes = p.modes;
    return h;
}

// Weight-like bytes: most bytes from a narrow band, some anywhere, so that
// every mode shows up; Q8_0 blocks share a few scales.
Bytes weights_like(const kinds::Spec& spec, uint64_t units, uint64_t seed) {
    std::mt19937_64 rng(seed);
    const uint64_t u = spec.unit_bytes();
    Bytes b(units * u);
    std::normal_distribution<double> g(0, 12);
    for (auto& x : b) x = static_cast<uint8_t>(rng() % 8 == 0 ? rng() : static_cast<uint64_t>(std::lround(g(rng))));
    if (spec.kind == 5) {
        for (uint64_t i = 0; i < units; ++i) {
            const uint16_t s = static_cast<uint16_t>(0x2E00 + rng() % 3);
            b[34 * i] = static_cast<uint8_t>(s);
            b[34 * i + 1] = static_cast<uint8_t>(s >> 8);
        }
    }
    return b;
}

Bytes encode(const Plan& p, const Bytes& raw) {
    Bytes out;
    encode_chunk(p, raw.data(), raw.size(), thread_scratch(), out);
    return out;
}

Result<void> decode(const RegionHdr& h, const Bytes& chunk, uint64_t units, Bytes& out) {
    return decode_chunk(h, h.dec_tables(), chunk.data(), chunk.size(), units, out.data(), thread_arena());
}

std::vector<kinds::Spec> every_spec() {
    std::vector<kinds::Spec> s = {
        {{}, 1, 0},       {{2}, 2, 0},         {{4}, 2, 0},         {{8}, 2, 0},   {{}, 3, 0},
        {{2, 0}, 3, 1},   {{3, 0}, 3, 1},      {{1, 0}, 3, 1},      {{0, 0}, 3, 1}, {{}, 4, 0},
        {{}, 5, 0},       {{0, 0x2E, 1, 0x2E}, 5, 1}, {{}, 5, 2},
    };
    for (uint8_t k = 6; k <= 15; ++k) s.push_back({{}, k, 0});
    return s;
}

// Every kind and variant, at unit counts around the lane and packed-bit
// boundaries and at a whole chunk, through one arena and one scratch list
// that carry bytes of earlier (larger) chunks.
TEST(WeightChunk, RoundTripEveryKind) {
    size_t coded = 0;
    for (const auto& spec : every_spec()) {
        SCOPED_TRACE(testing::Message() << "kind " << int(spec.kind) << " variant " << int(spec.variant));
        for (uint64_t units : {spec.chunk_units(), uint64_t{1}, uint64_t{7}, uint64_t{13}, uint64_t{1000}}) {
            SCOPED_TRACE(units);
            const Bytes raw = weights_like(spec, units, units * 31 + spec.kind);
            const Plan p = plan_for(spec, raw);
            for (const auto& m : p.modes) coded += m.tag == Mode::Rans;
            const Bytes c = encode(p, raw);
            const RegionHdr h = hdr_of(p);
            Bytes out(raw.size(), 0xA5);
            auto r = decode(h, c, units, out);
            ASSERT_TRUE(r.ok()) << r.error().message();
            ASSERT_EQ(out, raw);
        }
    }
    EXPECT_GT(coded, 40u);
}

TEST(WeightChunk, ExactBytes) {
    const kinds::Spec bytes{{}, 1, 0};
    Plan p;
    p.spec = bytes;
    p.streams = *kinds::layout(bytes);
    p.modes = {Mode{}};
    const Bytes abc = test::from_string("abc");
    EXPECT_EQ(encode(p, abc), test::from_hex("03616263B73F4B36"));

    // A constant stream is one zero byte, whatever its length.
    p.modes = {Mode{Mode::Const, 'a', {}}};
    const Bytes as(5000, 'a');
    Bytes c = encode(p, as);
    ASSERT_EQ(c.size(), 5u);
    EXPECT_EQ(c[0], 0);
    EXPECT_EQ(load_u32le(c.data() + 1), format::crc32c(as.data(), as.size()));
    Bytes out(as.size());
    ASSERT_TRUE(decode(hdr_of(p), c, as.size(), out).ok());
    EXPECT_EQ(out, as);

    // A 300-byte body has a two-byte length.
    p.modes = {Mode{}};
    const Bytes three = test::random_bytes(300, 3);
    c = encode(p, three);
    EXPECT_EQ(c[0], 0xAC);
    EXPECT_EQ(c[1], 0x02);
    EXPECT_EQ(c.size(), 306u);
}

// The same chunk encodes to the same bytes on a fresh thread and on one
// whose scratch held larger chunks.
TEST(WeightChunk, ScratchDoesNotLeak) {
    const kinds::Spec spec{{}, 12, 0};
    const Bytes big = weights_like(spec, 4000, 1), small = weights_like(spec, 9, 2);
    const Plan p = plan_for(spec, small);
    const Plan pb = plan_for(spec, big);
    Bytes fresh;
    std::thread([&] { encode_chunk(p, small.data(), small.size(), thread_scratch(), fresh); }).join();
    (void)encode(pb, big);
    EXPECT_EQ(encode(p, small), fresh);
}

// Every chunk of every planned region of the real-weight fixtures.
TEST(WeightChunk, RealRegionsRoundTrip) {
    const std::string dir = std::string(ZARN_TEST_DATA) + "/weights/";
    size_t planned = 0;
    for (const char* name : {"gnubg.gguf", "gnubg.safetensors"}) {
        const Bytes f = test::read_file(dir + name);
        ASSERT_FALSE(f.empty()) << "missing fixture " << name << "; run tests/weights/make_fixtures.py";
        auto cands = parse::candidates(f.data(), f.size());
        ASSERT_TRUE(cands && !cands->empty());
        for (const auto& cand : *cands) {
            SCOPED_TRACE(testing::Message() << name << " kind " << int(cand.spec.kind));
            auto plan = plan_region(f.data() + cand.offset, cand.len, cand.spec);
            const Bytes raw(f.begin() + static_cast<ptrdiff_t>(cand.offset),
                            f.begin() + static_cast<ptrdiff_t>(cand.offset + cand.len));
            // Regions that would not shrink are still coded exactly.
            const Plan p = plan ? std::move(*plan) : plan_for(cand.spec, raw);
            planned += plan.has_value();
            const RegionHdr h = hdr_of(p);
            const uint64_t chunk = p.spec.chunk_units() * p.spec.unit_bytes();
            for (uint64_t at = 0; at < raw.size(); at += chunk) {
                const Bytes piece(raw.begin() + static_cast<ptrdiff_t>(at),
                                  raw.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(at + chunk, raw.size())));
                const Bytes c = encode(p, piece);
                if (plan) {
                    EXPECT_LT(c.size(), piece.size());
                }
                Bytes out(piece.size());
                auto r = decode(h, c, piece.size() / p.spec.unit_bytes(), out);
                ASSERT_TRUE(r.ok()) << r.error().message();
                ASSERT_EQ(out, piece);
            }
        }
    }
    EXPECT_GE(planned, 3u);
}

std::string text(const Result<void>& r) {
    if (r.ok()) return "ok";
    return r.error().text() ? r.error().text() : r.error().message();
}

TEST(WeightChunk, DamageNamed) {
    const kinds::Spec spec{{}, 4, 0};  // F16: three streams
    const Bytes raw = weights_like(spec, 64, 5);
    Plan p = plan_for(spec, raw);
    for (auto& m : p.modes) m = Mode{};  // all Plain, so lengths are known
    const RegionHdr h = hdr_of(p);
    const Bytes c = encode(p, raw);
    Bytes out(raw.size());
    for (size_t n = 0; n < 4; ++n)
        EXPECT_EQ(text(decode(h, Bytes(c.begin(), c.begin() + static_cast<ptrdiff_t>(n)), 64, out)),
                  "weights: truncated chunk");
    EXPECT_EQ(text(decode(h, Bytes(4, 0x40), 64, out)), "weights: truncated stream");
    EXPECT_EQ(text(decode(h, Bytes(4, 0x80), 64, out)), "record image: truncated varint");

    Bytes extra = c;
    extra.insert(extra.end() - 4, 0);
    EXPECT_EQ(text(decode(h, extra, 64, out)), "weights: chunk length");
    // Plain stream lengths one off either way.
    for (int d : {-1, 1}) {
        Bytes odd = c;
        odd[0] = static_cast<uint8_t>(odd[0] + d);
        EXPECT_EQ(text(decode(h, odd, 64, out)), "weights: stream length");
    }
    // Const takes no body.
    RegionHdr hc = hdr_of(p);
    hc.modes[0] = Mode{Mode::Const, 1, {}};
    EXPECT_EQ(text(decode(hc, c, 64, out)), "weights: stream length");

    // A rANS stream without tables; an AuxCtx stream with broken params.
    const kinds::Spec q8{{0, 0x2E}, 5, 1};
    const Bytes qraw = weights_like(q8, 2000, 6);
    const Plan pq = plan_for(q8, qraw);
    ASSERT_EQ(pq.modes[2].tag, Mode::Rans);
    const Bytes qc = encode(pq, qraw);
    Bytes qout(qraw.size());
    RegionHdr hq = hdr_of(pq);
    std::vector<std::optional<rans::DecTables>> none(3);
    EXPECT_EQ(text(decode_chunk(hq, none, qc.data(), qc.size(), 2000, qout.data(), thread_arena())),
              "weights: tables");
    hq.spec.params = {0, 0x2E, 1};
    EXPECT_EQ(text(decode(hq, qc, 2000, qout)), "weights: region parameters");

    Bytes crc = c;
    crc.back() ^= 1;
    auto r = decode(h, crc, 64, out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), CodecError::Kind::ChecksumMismatch);
}

// Every truncation and every flipped byte of rANS-coded chunks is an error.
TEST(WeightChunk, DamageEverywhere) {
    for (const auto& spec : {kinds::Spec{{3, 0}, 3, 1}, kinds::Spec{{0, 0x2E, 1, 0x2E}, 5, 1},
                             kinds::Spec{{}, 12, 0}, kinds::Spec{{}, 11, 0}}) {
        SCOPED_TRACE(int(spec.kind));
        // Whole bytes of packed sign bits: the padding bits of a last byte
        // are ignored by design.
        const uint64_t units = spec.unit_bytes() > 100 ? 3 : 160;
        const Bytes raw = weights_like(spec, units, 9);
        const Plan p = plan_for(spec, raw);
        const RegionHdr h = hdr_of(p);
        const Bytes c = encode(p, raw);
        Bytes out(raw.size());
        for (size_t n = 0; n < c.size(); ++n)
            ASSERT_FALSE(decode(h, Bytes(c.begin(), c.begin() + static_cast<ptrdiff_t>(n)), units, out).ok()) << n;
        for (size_t i = 0; i < c.size(); ++i) {
            // Low bits: every field of every stream uses them, while the top
            // bit of a Plain 7-bit stream is ignored by design.
            for (uint8_t bit : {0x01, 0x04}) {
                Bytes d = c;
                d[i] ^= bit;
                ASSERT_FALSE(decode(h, d, units, out).ok()) << i << " " << int(bit);
            }
        }
    }
}

}  // namespace
}  // namespace zarn::weights
