// tANS decode (and encode) throughput in MB/s of symbols, one byte a symbol,
// on code distributions shaped like those of coded blocks: literal-length
// codes crowded at the bottom, match-length codes with a long tail, offset
// codes spread over the window's magnitudes, plus a near-constant and a flat
// 54-symbol alphabet as the two extremes. Eight streams for big sections,
// one stream and the three-section single-stream decoder for small ones.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "tans.h"

namespace {

using namespace zarn;

// An alphabet size n and relative weights w over its codes; std::discrete_distribution normalises
// w, so the weights need not sum to 1.
struct Dist {
    size_t n;
    std::vector<double> w;
};

Dist dist(int which) {
    switch (which) {
        case 0: {  // LL codes: mostly 0-3 literals
            std::vector<double> w(38);
            // Weight 0.55^c: codes 0..3 get 1, 0.55, 0.3025 and 0.166, which is about 91% of the
            // total of roughly 2.22.
            for (size_t c = 0; c < w.size(); ++c) w[c] = std::pow(0.55, static_cast<double>(c));
            return {38, w};
        }
        case 1: {  // ML codes: short matches dominate, long tail
            std::vector<double> w(54);
            // The +0.002 floor keeps every one of the 54 codes drawable, so a long sample contains
            // the tail.
            for (size_t c = 0; c < w.size(); ++c) w[c] = std::pow(0.8, static_cast<double>(c)) + 0.002;
            return {54, w};
        }
        case 2: {  // OF codes: repeats, then a hump over 2^8 .. 2^17
            std::vector<double> w(30, 0.0);
            // Codes 0..2 get weights 12:4:2. Codes 3..20 get a bell peaking at 1 for code 14 (code
            // 10 gets e^-1), and codes 21..29 stay at zero, so they are never drawn.
            w[0] = 12, w[1] = 4, w[2] = 2;
            for (size_t c = 3; c < 21; ++c) w[c] = std::exp(-std::pow((static_cast<double>(c) - 14.0) / 4.0, 2));
            return {30, w};
        }
        case 3: {  // almost constant
            // Code 0 gets 1 against 37 × 0.001 for the others, so about 96% of the symbols are
            // code 0.
            std::vector<double> w(38, 0.001);
            w[0] = 1;
            return {38, w};
        }
        default:  // flat
            return {54, std::vector<double>(54, 1.0)};
    }
}

const char* dist_name(int which) {
    // Indexed by the same `which` as dist(); only 0..4 are valid, since there is no bounds check.
    static const char* names[] = {"ll", "ml", "of", "skewed", "flat"};
    return names[which];
}

// syms holds the drawn symbols and counts their normalised frequencies. table is the decode table
// built from counts, section is the encoded bytes, and streams are the views split out of section
// for the decoder.
struct Coded {
    std::vector<uint8_t> syms;
    std::vector<uint16_t> counts;
    tans::DecodeTable table;
    Bytes section;  // followed by the payload padding
    bits::Streams streams;
};

// Draws m symbols with a fixed seed, so every run codes the same data. It builds the decode and
// encode tables from the same normalised counts, encodes in the given layout, pads the section,
// then splits it into streams. The split is told the unpadded size and whether the layout is the
// single-stream one.
Coded make(int which, size_t m, bits::Layout layout, uint64_t seed) {
    Dist d = dist(which);
    std::mt19937_64 rng(seed);
    std::discrete_distribution<int> pick(d.w.begin(), d.w.end());
    Coded c;
    c.syms.resize(m);
    std::vector<uint32_t> hist(d.n, 0);
    // Stores each drawn code into the symbol array and counts it in one step.
    for (auto& s : c.syms) ++hist[s = static_cast<uint8_t>(pick(rng))];
    c.counts = tans::normalize(hist, d.n);
    tans::DecodeTable::rebuild(c.table, c.counts, d.n);
    auto et = tans::EncodeTable::build(c.counts, d.n);
    std::vector<uint32_t> work;
    tans::encode8_into(c.syms.data(), m, *et, work, layout, c.section);
    const size_t size = c.section.size();
    // The padding goes on after the coded size is taken, and the bits/sym label subtracts it
    // again.
    c.section.resize(size + bits::PAD, 0);
    c.streams = *bits::Stream::split_compact(c.section.data(), c.section.size(), size,
                                             layout == bits::LAYOUT_V9_SINGLE);
    return c;
}

void BM_decode8(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const size_t m = static_cast<size_t>(state.range(1));
    Coded c = make(which, m, bits::LAYOUT_V9, 1);
    // One 24-byte row for every 8 symbols, rounded up, plus one spare row; m = 32768 gives 4096 ×
    // 24 + 24 = 98328 bytes.
    std::vector<uint8_t> rows((m + 7) / 8 * 24 + 24);
    for (auto _ : state) {
        // false takes the multi-stream decode; the returned flag is kept alive only so the call is
        // not optimised away.
        bool over = tans::decode8_rows_with(c.table, c.streams, m, 24, false, rows.data(), rows.size());
        benchmark::DoNotOptimize(over);
        benchmark::ClobberMemory();
    }
    // One byte per symbol, so symbols per second equals bytes per second.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m));
    // Coded size in bits per symbol, cut to four characters; 8719 section bytes for 32768 symbols
    // gives "2.12".
    state.SetLabel(std::string(dist_name(which)) + " " +
                   std::to_string(8.0 * static_cast<double>(c.section.size() - bits::PAD) / static_cast<double>(m))
                       .substr(0, 4) +
                   " bits/sym");
}

// The portable kernel, for processors without BMI2.
void BM_decode8_portable(benchmark::State& state) {
    // force_portable is a global switch, so it is reset after the run; otherwise every later
    // decode benchmark would use the portable kernel.
    tans::force_portable = true;
    BM_decode8(state);
    tans::force_portable = false;
}

void BM_decode1(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const size_t m = static_cast<size_t>(state.range(1));
    Coded c = make(which, m, bits::LAYOUT_V9_SINGLE, 2);
    std::vector<uint8_t> rows((m + 7) / 8 * 24 + 24);
    for (auto _ : state) {
        // Same decoder as BM_decode8 but with true and a single-stream layout, for the small
        // section sizes.
        bool over = tans::decode8_rows_with(c.table, c.streams, m, 24, true, rows.data(), rows.size());
        benchmark::DoNotOptimize(over);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m));
    state.SetLabel(dist_name(which));
}

// Decodes three sections of m symbols each (ll, ml and of, each from its own seed) in one call
// from the first stream of each, so 3m symbols are counted per pass.
void BM_decode_single3(benchmark::State& state) {
    const size_t m = static_cast<size_t>(state.range(0));
    Coded ll = make(0, m, bits::LAYOUT_V9_SINGLE, 3);
    Coded ml = make(1, m, bits::LAYOUT_V9_SINGLE, 4);
    Coded of = make(2, m, bits::LAYOUT_V9_SINGLE, 5);
    std::vector<uint8_t> rows((m + 7) / 8 * 24 + 24);
    for (auto _ : state) {
        bool over = tans::decode_single3(ll.table, ml.table, of.table, ll.streams[0], ml.streams[0], of.streams[0],
                                         m, 24, rows.data(), rows.size());
        benchmark::DoNotOptimize(over);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 3 * m));
}

void BM_encode8(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const size_t m = static_cast<size_t>(state.range(1));
    Coded c = make(which, m, bits::LAYOUT_V9, 6);
    // Builds its own encode table from the stored counts, since Coded keeps only the decode table.
    auto et = tans::EncodeTable::build(c.counts, c.counts.size());
    std::vector<uint32_t> work;
    Bytes out;
    for (auto _ : state) {
        // Cleared before each pass, just as make starts from an empty section.
        out.clear();
        tans::encode8_into(c.syms.data(), m, *et, work, bits::LAYOUT_V9, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m));
    state.SetLabel(dist_name(which));
}

// Times only the rebuild of a decode table from the ml counts of 4096 symbols; no byte rate is
// reported.
void BM_rebuild(benchmark::State& state) {
    Coded c = make(1, 4096, bits::LAYOUT_V9, 7);
    tans::DecodeTable t;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tans::DecodeTable::rebuild(t, c.counts, c.counts.size()));
        benchmark::ClobberMemory();
    }
}

void dists_big(benchmark::internal::Benchmark* b) {
    // All five distributions at 32768 symbols, plus the ll distribution at 87382 symbols.
    for (int d = 0; d < 5; ++d) b->Args({d, 32768});
    b->Args({0, 87382});
}
void dists_small(benchmark::internal::Benchmark* b) {
    for (int d = 0; d < 5; ++d) b->Args({d, 1024});
}

BENCHMARK(BM_decode8)->Apply(dists_big);
BENCHMARK(BM_decode8_portable)->Args({0, 32768})->Args({1, 32768});
BENCHMARK(BM_decode1)->Apply(dists_small);
BENCHMARK(BM_decode_single3)->Arg(1024)->Arg(256);
BENCHMARK(BM_encode8)->Apply(dists_big);
BENCHMARK(BM_rebuild);

}  // namespace

BENCHMARK_MAIN();
