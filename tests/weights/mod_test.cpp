// Region payload headers with their stream modes, histograms and the mode
// choice, and the coding of real weight regions stream by stream.
#include "weights/mod.h"

#include <gtest/gtest.h>

#include <random>

#include "record/varint.h"
#include "support.h"
#include "weights/parse.h"

namespace zarn::weights {
namespace {

using kinds::CtxCode;
using kinds::RegionKind;

// A payload header: variant, params, stream count, modes (raw bytes), chunk
// table, chunk data.
Bytes payload(uint8_t variant, const Bytes& params, uint8_t count, const Bytes& modes,
              const std::vector<uint64_t>& chunks, const Bytes& data = {}) {
    // Variant and stream count go in as single bytes, while the params length, chunk count and
    // each chunk length are varints. The data bytes are appended as given, so a caller can pair a
    // chunk table with data of any length.
    Bytes p = {variant};
    record::put_varint(p, params.size());
    p.insert(p.end(), params.begin(), params.end());
    p.push_back(count);
    p.insert(p.end(), modes.begin(), modes.end());
    record::put_varint(p, chunks.size());
    for (uint64_t c : chunks) record::put_varint(p, c);
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

// The middle Mode field carries the constant symbol of a Const mode, as the choice test shows with
// 42, so Bits and Rans modes leave it 0.
Mode plain() { return Mode{}; }
Mode bits() { return Mode{Mode::Bits, 0, {}}; }
Mode coded(std::vector<uint16_t> map, std::vector<std::vector<uint16_t>> tables, uint64_t alphabet, uint8_t p) {
    return Mode{Mode::Rans, 0, rans::Tables{std::move(map), std::move(tables), alphabet, p}};
}

// Modes are written back to back in stream order with no count or separator. The reader finds each
// next mode from the stream count byte and each mode's own tag.
Bytes modes_bytes(const std::vector<Mode>& modes) {
    Bytes b;
    for (const auto& m : modes) write_mode(m, b);
    return b;
}

// A frequency table of `a` entries summing to 2^p with symbols 0 and 1.
std::vector<uint16_t> two(uint32_t a, uint8_t p) {
    // Only symbols 0 and 1 get nonzero frequencies, so `a` must be at least 2. For p = 12 the
    // entries are 4093 and 3, summing to 4096.
    std::vector<uint16_t> t(a, 0);
    t[0] = static_cast<uint16_t>((1u << p) - 3);
    t[1] = 3;
    return t;
}

// The budget is taken by value, so each call starts from the caller's figure and read_region's
// deductions are discarded. The region starts at 0, and success or the error message comes back as
// one string for direct comparison.
std::string read(const Bytes& p, uint8_t kind, uint64_t region_len, uint64_t budget = kDecodeTableBudget) {
    auto r = read_region(p.data(), p.size(), kind, 0, region_len, budget);
    return r.ok() ? "ok" : r.error().message();
}

TEST(WeightRegion, ModesRoundTrip) {
    // Bf16 variant 1 with buckets and prev: exponents, signs, mantissas.
    const Bytes params = {3, 127};
    const std::vector<Mode> modes = {
        coded({0}, {two(256, 12)}, 256, 12),
        bits(),
        coded(std::vector<uint16_t>(512, 1), {two(128, 10), two(128, 10)}, 128, 10),
    };
    Bytes data = {1, 2, 3, 4, 5};
    // The chunk lengths 2 and 3 add up to the five data bytes, which must come back unchanged as
    // chunk_data.
    Bytes p = payload(1, params, 3, modes_bytes(modes), {2, 3}, data);
    uint64_t budget = kDecodeTableBudget;
    // Kind 3, start 100, a region of 200000 bytes; the budget is passed by reference so its
    // deduction can be checked.
    auto r = read_region(p.data(), p.size(), 3, 100, 2 * 100000, budget);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const RegionHdr& h = *r;
    EXPECT_EQ(h.spec, (kinds::Spec{params, 3, 1}));
    EXPECT_EQ(h.streams, *kinds::layout(h.spec));
    EXPECT_EQ(h.modes, modes);
    EXPECT_EQ(h.chunk_lens, (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(Bytes(h.chunk_data, h.chunk_data + h.chunk_data_len), data);
    EXPECT_EQ(h.start, 100u);
    // Each rANS table is charged 2^precision entries of 4 bytes: 4096 * 4 for the exponent table
    // at precision 12, plus 1024 * 4 for each of the two mantissa tables at precision 10. The Bits
    // stream costs nothing.
    EXPECT_EQ(budget, kDecodeTableBudget - (4096 * 4) - 2 * (1024 * 4));
    const auto& dt = h.dec_tables();
    // Decode tables exist only for rANS streams; the Bits stream in the middle has none.
    EXPECT_TRUE(dt[0] && !dt[1] && dt[2]);
    // A second call hands back the same object, so the tables are built once and kept in the
    // header.
    EXPECT_EQ(&h.dec_tables(), &dt);

    // An identity map is written with flag 0, any other with flag 1.
    Bytes id, other;
    write_mode(coded({0, 1}, {two(4, 8), two(4, 8)}, 4, 8), id);
    write_mode(coded({1, 0}, {two(4, 8), two(4, 8)}, 4, 8), other);
    // Traced: tag 3, precision 8, two contexts, two tables, map flag 0. Each table follows as its
    // entry count 2, then the gap and frequency pairs (0, 253) and (0, 3), with 253 taking the two
    // varint bytes FD 01. A gap of 0 after symbol 0 lands on symbol 1, so gaps count the symbols
    // skipped.
    EXPECT_EQ(id, (Bytes{3, 8, 2, 2, 0, 2, 0, 0xFD, 0x01, 0, 3, 2, 0, 0xFD, 0x01, 0, 3}));
    // Byte 4 follows tag, precision, context count and table count, so it is the map flag; the two
    // bytes after it are the explicit map {1, 0}.
    EXPECT_EQ(other[4], 1);
    EXPECT_EQ(Bytes(other.begin() + 5, other.begin() + 7), (Bytes{1, 0}));
}

TEST(WeightRegion, HeaderErrors) {
    // Three plain modes match the three streams of kind 5, whose regions come in 34-byte units.
    // Every length below is therefore a multiple of 34, except in the partial-unit case.
    const Bytes q8modes = modes_bytes({plain(), plain(), plain()});
    const Bytes ok = payload(0, {}, 3, q8modes, {});
    // Prefixes tag 3, so a case spells out only the table body: precision, context count, table
    // count, map flag, then an entry count with gap and frequency pairs.
    auto tables_mode = [](const Bytes& body) { return test::concat({Bytes{3}, body}); };
    // Mode tags read as 0 plain, 1 const plus its symbol byte, 2 bits and 3 rANS; tag 4 is
    // refused, bits fit only bit streams and rANS only byte streams. A const symbol must lie
    // inside its stream's alphabet: 7 passes where the alphabet is 8 and 8 fails, while a bit
    // stream takes any const byte. Precisions 7 and 13 are refused. In the flag 0 case the varint
    // 0x80 0x02 gives 256 contexts against one table, refused even on a 340000-byte region.
    struct Case {
        const char* what;
        Bytes p;
        uint8_t kind;
        uint64_t len;
        std::string want;
    } cases[] = {
        {"valid", ok, 5, 34 * 10, "ok"},
        {"kind 0", ok, 0, 34, "Corrupted bitstream: weights: region kind"},
        {"kind 16", ok, 16, 34, "Corrupted bitstream: weights: region kind"},
        {"empty", {}, 5, 34, "Corrupted bitstream: weights: truncated region"},
        {"params past the end", Bytes{0, 5, 1}, 5, 34, "Corrupted bitstream: weights: truncated region"},
        {"params length overflows", Bytes{0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 5, 34,
         "Corrupted bitstream: weights: region"},
        {"params length varint", Bytes{0, 0x80}, 5, 34, "Corrupted bitstream: record image: truncated varint"},
        {"planes width 0", payload(0, {0}, 0, {}, {}), 2, 34, "Corrupted bitstream: weights: region length"},
        {"planes without width", payload(0, {}, 0, {}, {}), 2, 34, "Corrupted bitstream: weights: region length"},
        {"planes 3 of 10 bytes", payload(0, {3}, 3, modes_bytes({plain(), plain(), plain()}), {}), 2, 10,
         "Corrupted bitstream: weights: region length"},
        {"q8 partial unit", ok, 5, 35, "Corrupted bitstream: weights: region length"},
        {"q8 classes of odd length", payload(1, {1, 2, 3}, 3, q8modes, {}), 5, 34,
         "Corrupted bitstream: weights: region parameters"},
        {"planes width 9", payload(0, {9}, 9, {}, {}), 2, 9, "Corrupted bitstream: weights: region layout"},
        {"bf16 variant 2", payload(2, {}, 2, {}, {}), 3, 2, "Corrupted bitstream: weights: region layout"},
        {"no stream count", Bytes{0, 0}, 5, 34, "Corrupted bitstream: weights: truncated region"},
        {"stream count one more", payload(0, {}, 4, q8modes, {}), 5, 34, "Corrupted bitstream: weights: stream count"},
        {"modes cut", Bytes{0, 0, 3, 0, 0}, 5, 34, "Corrupted bitstream: weights: truncated stream modes"},
        {"const without symbol", Bytes{0, 0, 3, 0, 0, 1}, 5, 34,
         "Corrupted bitstream: weights: truncated stream modes"},
        {"const 7 of 8", payload(0, {}, 3, {1, 63, 1, 127, 1, 7}, {}), 4, 2, "ok"},
        {"const 8 of 8", payload(0, {}, 3, {1, 63, 1, 127, 1, 8}, {}), 4, 2,
         "Corrupted bitstream: weights: constant symbol"},
        {"const 64 of 64", payload(0, {}, 3, {1, 64, 0, 0}, {}), 4, 2, "Corrupted bitstream: weights: constant symbol"},
        {"const any byte on bits", payload(1, {0, 0}, 3, {0, 1, 200, 0}, {}), 3, 2, "ok"},
        {"bits on a byte stream", payload(0, {}, 3, {2, 0, 0}, {}), 5, 34, "Corrupted bitstream: weights: stream mode"},
        {"rans on bits", payload(1, {0, 0}, 3, {0, 3, 12, 1, 1, 0, 2, 0, 0xFF, 0x1F, 0, 1}, {}), 3, 2,
         "Corrupted bitstream: weights: stream mode"},
        {"tag 4", payload(0, {}, 3, {4, 0, 0}, {}), 5, 34, "Corrupted bitstream: weights: stream mode"},
        {"no precision", Bytes{0, 0, 3, 3}, 5, 34, "Corrupted bitstream: weights: truncated tables"},
        {"precision 7", payload(0, {}, 3, test::concat({tables_mode({7, 1, 1, 0, 2, 0, 127, 0, 1}), {0, 0}}), {}), 5,
         34, "Corrupted bitstream: weights: table precision"},
        {"precision 13", payload(0, {}, 3, test::concat({tables_mode({13, 1, 1, 0}), {0, 0}}), {}), 5, 34,
         "Corrupted bitstream: weights: table precision"},
        {"context count 2", payload(0, {}, 3, test::concat({tables_mode({8, 2, 1, 0}), {0, 0}}), {}), 5, 34,
         "Corrupted bitstream: weights: table counts"},
        {"table count 0", payload(0, {}, 3, test::concat({tables_mode({8, 1, 0, 0}), {0, 0}}), {}), 5, 34,
         "Corrupted bitstream: weights: table counts"},
        {"no map flag", Bytes{0, 0, 3, 3, 8, 1, 1}, 5, 34, "Corrupted bitstream: weights: truncated tables"},
        {"flag 0 with fewer tables", payload(0, {}, 3, {0, 3, 8, 0x80, 0x02, 1, 0}, {}), 5, 34 * 10000,
         "Corrupted bitstream: weights: table map"},
        {"one entry of 2^p", payload(0, {}, 3, test::concat({tables_mode({8, 1, 1, 0, 1, 0, 0x80, 2}), {0, 0}}), {}), 5,
         34, "Corrupted bitstream: weights: table entry"},
        {"sum 2^p - 1", payload(0, {}, 3, test::concat({tables_mode({8, 1, 1, 0, 2, 0, 127, 0, 0x80, 1}), {0, 0}}), {}),
         5, 34, "Corrupted bitstream: weights: table sum"},
        {"zero frequency", payload(0, {}, 3, test::concat({tables_mode({8, 1, 1, 0, 2, 0, 0, 0, 1}), {0, 0}}), {}), 5,
         34, "Corrupted bitstream: weights: table entry"},
        {"no entries", payload(0, {}, 3, test::concat({tables_mode({8, 1, 1, 0, 0}), {0, 0}}), {}), 5, 34,
         "Corrupted bitstream: weights: table entries"},
        {"symbol past the alphabet",
         payload(0, {}, 3, test::concat({tables_mode({8, 1, 1, 0, 2, 0, 128, 200, 128}), {0, 0}}), {}), 4, 2,
         "Corrupted bitstream: weights: table entry"},
        {"gap overflows", payload(0, {}, 3, test::concat({tables_mode({8, 1, 1, 0, 2, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                                       0xFF, 0xFF, 0xFF, 0xFF, 0x01, 1}),
                                                          {0, 0}}),
                                  {}),
         5, 34, "Corrupted bitstream: weights: table symbol"},
        {"chunk count above the length", Bytes{0, 0, 3, 0, 0, 0, 100}, 5, 34, "Corrupted bitstream: weights: chunk count"},
        {"chunk lengths cut", Bytes{0, 0, 3, 0, 0, 0, 3, 1}, 5, 34,
         "Corrupted bitstream: record image: truncated varint"},
    };
    // Every case runs from offset 0 with the default table budget; the case name is printed on a
    // mismatch.
    for (const auto& c : cases) EXPECT_EQ(read(c.p, c.kind, c.len), c.want) << c.what;
}

// A header may not ask for more decode tables than its region's symbols can
// justify, nor for more than the envelope's table budget.
TEST(WeightRegion, TableCountBounds) {
    // Q8_0 variant 1: quants under 256 contexts, 32 quants a block.
    std::vector<uint16_t> map(256);
    // Forty tables at precision 10 spread over 256 contexts by c % 40, so every table is
    // referenced by some context.
    std::vector<std::vector<uint16_t>> tables;
    for (int i = 0; i < 40; ++i) tables.push_back(two(256, 10));
    for (size_t c = 0; c < 256; ++c) map[c] = static_cast<uint16_t>(c % 40);
    const Bytes modes = modes_bytes({plain(), plain(), coded(map, tables, 256, 10)});
    const Bytes p = payload(1, {}, 3, modes, {});
    // 40 tables need 39 * 96 symbols: 117 blocks of 32 quants.
    EXPECT_EQ(read(p, 5, 34 * 116), "Corrupted bitstream: weights: table counts");
    // 116 blocks hold only 3712 quants, 32 short of the 3744 that 117 blocks reach exactly.
    EXPECT_EQ(read(p, 5, 34 * 117), "ok");
    // Forty tables at precision 10 cost 40 * 1024 * 4 bytes. A budget of exactly that passes; one
    // byte less is refused with the same table-count error as the symbol bound.
    const uint64_t need = 40 * 4096;
    EXPECT_EQ(read(p, 5, 34 * 117, need), "ok");
    EXPECT_EQ(read(p, 5, 34 * 117, need - 1), "Corrupted bitstream: weights: table counts");
}

TEST(WeightHists, CountsAndSums) {
    // Q8_0 variant 2: the quants' contexts follow the Q8 model.
    kinds::Spec q8{{}, 5, 2};
    auto lay = *kinds::layout(q8);
    // Four 34-byte blocks, each a two-byte scale 0x00 0x3C followed by 32 quants of 1, except
    // quant 3 of block 0, which is 128.
    Bytes chunk(34 * 4, 0);
    for (size_t b = 0; b < 4; ++b) {
        chunk[34 * b] = 0x00;
        chunk[34 * b + 1] = 0x3C;
        for (size_t q = 0; q < 32; ++q) chunk[34 * b + 2 + q] = static_cast<uint8_t>(q == 3 && b == 0 ? 128 : 1);
    }
    // Seven slots go in and three come out, so hists_of resizes the stream vector to the layout
    // and fills it with the split streams.
    std::vector<Bytes> scratch(7);
    Hists h = hists_of(q8, lay, nullptr, chunk.data(), chunk.size(), scratch);
    ASSERT_EQ(h.size(), 3u);
    ASSERT_EQ(scratch.size(), 3u);
    // Stream 0 counts the scale's second byte (0x3C in all four blocks). Stream 1 counts the first
    // byte under the context of the second, in bin context * 256 + symbol.
    EXPECT_EQ(h[0].size(), 256u);
    EXPECT_EQ(h[0][0x3C], 4u);
    EXPECT_EQ(h[1].size(), 256u * 256);
    EXPECT_EQ(h[1][0x3C * 256 + 0], 4u);
    // Three contexts of 256 symbols each, laid out context-major like the scale histogram.
    ASSERT_EQ(h[2].size(), 3u * 256);
    // 128 quants in 4 segments of 16: block 0's quants 4..15 see the flag.
    EXPECT_EQ(h[2][1 * 256 + 1], 12u);
    EXPECT_EQ(h[2][0 * 256 + 128], 1u);
    // Last quants of blocks: positions 31 and 63 etc., in segments 1, 3, 5, 7.
    EXPECT_EQ(h[2][2 * 256 + 1], 4u);

    // Sums saturate; empty totals take the part whole.
    Hists total;
    // An empty total takes the part as it is.
    add_hists(total, Hists{{1, 2}, {}});
    EXPECT_EQ(total, (Hists{{1, 2}, {}}));
    // Per bin, 1 plus UINT32_MAX stays at UINT32_MAX and 2 plus 5 gives 7. The part's third bin,
    // past the total's length, is dropped.
    add_hists(total, Hists{{UINT32_MAX, 5, 9}, {}});
    EXPECT_EQ(total, (Hists{{UINT32_MAX, 7}, {}}));
}

TEST(WeightHists, ModeChoice) {
    using kinds::StreamSpec;
    // The default StreamSpec takes 256-bin histograms; its copy with CtxCode::Other takes 256 *
    // 256 bins in the later cases.
    const StreamSpec plain256{};
    StreamSpec bitstream{};
    bitstream.alphabet = 2;
    bitstream.bits = true;
    StreamSpec other = plain256;
    other.ctx.code = CtxCode::Other;

    std::vector<uint32_t> one_value(256, 0);
    one_value[42] = 1000;
    std::vector<uint32_t> uniform(256, 100);
    std::vector<uint32_t> skewed(256, 0);
    for (int s = 0; s < 8; ++s) skewed[s] = 1000u >> s;
    // The bits stream gets an empty histogram. The 2.0 multiplies the per-symbol bit costs, and
    // the 77 enters the estimate unscaled.
    auto [modes, est] = choose_modes({bitstream, plain256, plain256, plain256, plain256},
                                     {{}, std::vector<uint32_t>(256, 0), one_value, uniform, skewed}, 2.0, 77);
    ASSERT_EQ(modes.size(), 5u);
    EXPECT_EQ(modes[0].tag, Mode::Bits);
    // An all-zero histogram stays plain and a single symbol becomes Const with that symbol. The
    // uniform histogram also stays plain, since 256 equal symbols need 8 bits each in any code.
    EXPECT_EQ(modes[1].tag, Mode::Plain);
    EXPECT_EQ(modes[2], (Mode{Mode::Const, 42, {}}));
    EXPECT_EQ(modes[3].tag, Mode::Plain);
    ASSERT_EQ(modes[4].tag, Mode::Rans);
    const auto& t = modes[4].tables;
    EXPECT_EQ(t.precision, 12);
    EXPECT_EQ(t.map, std::vector<uint16_t>{0});
    double coded = 0;
    // Each skewed symbol's ideal cost is the precision minus log2 of its frequency, times its
    // count. Symbol 0, seen 1000 times of 1990, has a frequency near half of 4096 and so costs
    // about 1 bit each.
    for (int s = 0; s < 8; ++s) coded += (12 - std::log2(double(t.tables[0][s]))) * skewed[s];
    // The uniform stream's 25600 symbols are charged 8 bits each and the skewed stream its coded
    // bits, both doubled by the 2.0 factor.
    EXPECT_NEAR(est, 77 + 16 + 2.0 * 25600 * 8 + 20 * 8 + 24 + 2.0 * coded, 1e-6);

    // Contexts of at most 95 symbols share one table.
    std::vector<uint32_t> small(256 * 256, 0);
    // Each context holds 94 of one of symbols 0 to 2 and 1 of symbol 7: 95 in all, one short of
    // 96.
    for (int c = 0; c < 256; ++c) small[c * 256 + c % 3] = 94, small[c * 256 + 7] = 1;
    auto few = choose_modes({other}, {small}, 1.0, 0).first[0];
    ASSERT_EQ(few.tag, Mode::Rans);
    EXPECT_EQ(few.tables.tables.size(), 1u);
    EXPECT_EQ(few.tables.precision, 10);
    EXPECT_EQ(few.tables.map, std::vector<uint16_t>(256, 0));

    // Every counted context with 96 or more symbols of its own law keeps its
    // own table, in ascending context order; uncounted contexts map to 0.
    std::vector<uint32_t> own(256 * 256, 0);
    // Contexts 10 to 13 each hold 5000 of symbol c and 96 of symbol c + 100, so each has its own
    // law and well over 96 symbols.
    for (int c = 10; c < 14; ++c) own[c * 256 + c] = 5000, own[c * 256 + c + 100] = 96;
    auto sep = choose_modes({other}, {own}, 1.0, 0).first[0];
    ASSERT_EQ(sep.tag, Mode::Rans);
    ASSERT_EQ(sep.tables.tables.size(), 4u);
    for (int c = 0; c < 256; ++c) EXPECT_EQ(sep.tables.map[c], c >= 10 && c < 14 ? c - 10 : 0) << c;
    // Context 11's table gives symbol 11 about 5000 / 5096 of 1024, near 1005.
    EXPECT_GT(sep.tables.tables[1][11], 900);  // of 1024

    // A context holding a symbol the shared table lacks keeps its own table
    // whatever the costs.
    std::vector<uint32_t> lack(256 * 256, 0);
    // Contexts 0 to 3 share symbols 1 and 2. Context 9 adds one occurrence of symbol 200, which no
    // other context has.
    for (int c = 0; c < 4; ++c) lack[c * 256 + 1] = 50, lack[c * 256 + 2] = 40;
    lack[9 * 256 + 1] = 500;
    lack[9 * 256 + 200] = 1;
    auto kept = choose_modes({other}, {lack}, 1.0, 0).first[0];
    ASSERT_EQ(kept.tag, Mode::Rans);
    EXPECT_EQ(kept.tables.tables.size(), 2u);
    // The shared table sits at index 0, so context 9's own table is 1.
    EXPECT_EQ(kept.tables.map[9], 1);
    // The same context with only the shared symbols joins the pool.
    lack[9 * 256 + 200] = 0;
    // With symbol 200 gone and 400 of symbol 2 added, context 9 holds only symbols the shared
    // table has.
    lack[9 * 256 + 2] = 400;
    auto joined = choose_modes({other}, {lack}, 1.0, 0).first[0];
    EXPECT_EQ(joined.tables.tables.size(), 1u);
}

// Real regions from the GGUF fixture: histograms over the whole region, the
// chosen modes written and read back, and every rANS stream coded and then
// decoded the way the chunk decoder does it, contexts taken from the
// decoded streams.
TEST(WeightHists, RealRegionsCodeAndDecode) {
    Bytes g = test::read_file(std::string(ZARN_TEST_DATA) + "/weights/gnubg.gguf");
    ASSERT_FALSE(g.empty()) << "missing fixture; run tests/weights/make_fixtures.py";
    auto cands = parse::candidates(g.data(), g.size());
    // Exactly five candidates, whose order the index list below relies on.
    ASSERT_TRUE(cands && cands->size() == 5);
    std::vector<kinds::Spec> specs;
    for (const auto& c : *cands) specs.push_back(c.spec);
    specs.push_back(kinds::Spec{{3, 0x7C}, 3, 1});    // the BF16 tensor, variant 1
    specs.push_back(kinds::Spec{{}, 5, 2});           // the Q8_0 tensor, Q8 contexts
    specs.push_back(kinds::Spec{{0x66, 0x1E}, 5, 1});  // and one scale class
    // Candidate index per spec: the first five take the parsed candidates in order, and the last
    // three reread candidates 2, 3 and 3 under other variants.
    const std::vector<size_t> at = {0, 1, 2, 3, 4, 2, 3, 3};
    size_t coded_streams = 0;
    for (size_t r = 0; r < specs.size(); ++r) {
        const kinds::Spec& spec = specs[r];
        const auto& cand = (*cands)[at[r]];
        SCOPED_TRACE(testing::Message() << "kind " << int(spec.kind) << " variant " << int(spec.variant));
        const auto lay = *kinds::layout(spec);
        // Scale classes come from the params only for kind 5 variant 1; every other spec passes no
        // classes.
        auto classes = spec.kind == 5 && spec.variant == 1 ? kinds::scale_classes(spec.params) : std::nullopt;
        std::vector<Bytes> streams;
        // hists_of also fills `streams` with the split streams, so the encoder below codes exactly
        // what was counted.
        Hists h = hists_of(spec, lay, classes ? &*classes : nullptr, g.data() + cand.offset, cand.len, streams);
        // The region's length in whole units, used both for the mode estimate and for rebuilding.
        const uint64_t units = cand.len / spec.unit_bytes();
        auto [modes, est] = choose_modes(lay, h, 1.0, units);
        // Float planes of trained weights compress; the split of packed
        // 6-bit scales may estimate above the raw bytes.
        if (spec.kind <= 4) {
            // The estimate is in bits, so dividing by 8 compares it with the region's bytes; only
            // kinds up to 4 are held to it.
            EXPECT_LT(est / 8, static_cast<double>(cand.len));
        }

        // A header with no chunk table: only the modes are under test, and the decode tables come
        // from parsing these bytes back.
        Bytes p = payload(spec.variant, spec.params, static_cast<uint8_t>(lay.size()), modes_bytes(modes), {});
        uint64_t budget = kDecodeTableBudget;
        auto hdr = read_region(p.data(), p.size(), spec.kind, 0, cand.len, budget);
        ASSERT_TRUE(hdr.ok()) << hdr.error().message();
        EXPECT_EQ(hdr->modes, modes);

        // Encoder-side classes come from the original streams 0 and 1; the decoder rebuilds them
        // from its own decoded copies.
        const Bytes cls = classes ? kinds::aux(*classes, streams[0], streams[1]) : Bytes{};
        std::vector<Bytes> decoded(lay.size());
        for (size_t j = 0; j < lay.size(); ++j) {
            // Plain, Const and Bits streams are copied over unchanged, so later streams can read
            // them as context.
            if (modes[j].tag != Mode::Rans) {
                decoded[j] = streams[j];
                continue;
            }
            ++coded_streams;
            // Encoding takes contexts from the original streams, while the decoder derives them
            // from `decoded`. Any mismatch between the two shows up as a wrong stream.
            auto ctx = kinds::contexts(lay, j, streams, cls);
            Bytes body;
            rans::encode(streams[j].data(), streams[j].size(), ctx ? ctx->data() : nullptr, modes[j].tables, body);
            // The decode table is the one built from the parsed header, not the encoder's tables,
            // so the written modes are checked as well.
            const auto& dt = *hdr->dec_tables()[j];
            Bytes& out = decoded[j];
            out.assign(streams[j].size(), 0);
            const auto& c = lay[j].ctx;
            // Starts as an error, so a context code left out of the switch fails the assertion.
            Result<void> res = CodecError::corrupted("unset");
            Bytes dcls, buckets;
            switch (c.code) {
                case CtxCode::No:
                    res = rans::decode(body.data(), body.size(), out.size(), dt, rans::NoCtx{}, out.data());
                    break;
                case CtxCode::Other:
                    // decoded[c.source] is filled only for streams before j, so the source stream
                    // has to come earlier in the layout.
                    res = rans::decode(body.data(), body.size(), out.size(), dt, kinds::OtherCtx{decoded[c.source].data()},
                                       out.data());
                    break;
                case CtxCode::Aux:
                    // Rebuilt from decoded streams 0 and 1, just as the encoder-side classes came
                    // from the originals.
                    dcls = kinds::aux(*classes, decoded[0], decoded[1]);
                    res = rans::decode(body.data(), body.size(), out.size(), dt, kinds::AuxCtx{dcls.data(), c.shift},
                                       out.data());
                    break;
                case CtxCode::Bf16:
                    buckets.assign(out.size(), 0);
                    // Without buckets every bucket stays 0; with them they are derived from
                    // decoded stream 0 around c.center.
                    if (c.buckets) kinds::bf16_buckets(decoded[0].data(), out.size(), c.center, buckets.data());
                    res = rans::decode(body.data(), body.size(), out.size(), dt,
                                       kinds::Bf16Ctx{buckets.data(), static_cast<uint8_t>(c.prev ? 0x7E : 0)}, out.data());
                    break;
                case CtxCode::Q8:
                    res = rans::decode(body.data(), body.size(), out.size(), dt, kinds::Q8Ctx{}, out.data());
                    break;
                case CtxCode::Nibble:
                    res = rans::decode(body.data(), body.size(), out.size(), dt, kinds::NibbleCtx{c.period - 1u},
                                       out.data());
                    break;
                case CtxCode::Extreme:
                    res = rans::decode(body.data(), body.size(), out.size(), dt,
                                       kinds::ExtremeCtx{c.period - 1u, c.low, c.high}, out.data());
                    break;
            }
            ASSERT_TRUE(res.ok()) << res.error().message() << " stream " << j;
            EXPECT_EQ(out, streams[j]) << "stream " << j;
        }
        // All decoded streams, coded or not, feed rebuild, which must reproduce the region's
        // original bytes.
        std::vector<const uint8_t*> ptr;
        for (const auto& s : decoded) ptr.push_back(s.data());
        Bytes back(cand.len);
        kinds::rebuild(spec, ptr.data(), units, back.data());
        EXPECT_TRUE(std::equal(back.begin(), back.end(), g.begin() + cand.offset));
    }
    // Across the eight specs at least eight streams went through rANS, so the round trip covers
    // real coding and not only copies.
    EXPECT_GE(coded_streams, 8u);
}

}  // namespace
}  // namespace zarn::weights
