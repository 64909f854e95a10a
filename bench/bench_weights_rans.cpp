// rANS decode and encode throughput of the weights streams, in MB/s of
// symbols (one byte a symbol) on one core, next to the coded-block engine's
// eight-stream tANS decoder and encoder on the very same symbols: the tANS
// code distributions (at most 64 symbols), then byte streams shaped like
// weight fields under their context models (exponents, Q4 nibbles, Q6_K
// six-bit values), which tANS cannot take.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "bits.h"
#include "tans.h"
#include "weights/kinds.h"
#include "weights/mod.h"
#include "weights/rans.h"

namespace {

using namespace zarn;
using namespace zarn::weights;

// Each stream holds 2^20 symbols, and each benchmark reports iterations times this count as its
// bytes processed, so every rate is in symbols.
constexpr size_t kSymbols = size_t{1} << 20;

// Weights of the distribution `which` selects. Cases 0 to 3 have at most 54 symbols and feed both
// coders; 4 and 5 span all 256 byte values and the default spans 64.
std::vector<double> weights_of(int which) {
    std::vector<double> w;
    switch (which) {
        case 0:  // LL-like: mostly small codes
            for (int c = 0; c < 38; ++c) w.push_back(std::pow(0.55, c));
            break;
        case 1:  // ML-like: long tail
            for (int c = 0; c < 54; ++c) w.push_back(std::pow(0.8, c) + 0.002);
            break;
        case 2:  // almost constant
            w.assign(38, 0.001);
            w[0] = 1;
            break;
        case 3:  // flat over 54 values
            w.assign(54, 1.0);
            break;
        case 4:  // float exponents: a hump over 256 values
            // The added 1e-6 gives every byte value a nonzero chance. The hump peaks at 120 with
            // weight 1 and has fallen to exp(-4), about 0.018, at 126.
            for (int c = 0; c < 256; ++c) w.push_back(std::exp(-std::pow((c - 120.0) / 3.0, 2)) + 1e-6);
            break;
        case 5:  // 4-bit quant pairs
            for (int c = 0; c < 256; ++c) {
                // Each nibble is humped around 8 on its own, and the pair's weight is their
                // product, so 0x88 weighs about 1.
                const double lo = std::exp(-std::pow(((c & 15) - 8.0) / 3.0, 2));
                const double hi = std::exp(-std::pow(((c >> 4) - 8.0) / 3.0, 2));
                w.push_back(lo * hi + 1e-6);
            }
            break;
        default:  // six-bit values
            for (int c = 0; c < 64; ++c) w.push_back(std::exp(-std::pow((c - 32.0) / 10.0, 2)) + 1e-4);
            break;
    }
    return w;
}

const char* name_of(int which) {
    // Indexed by the same `which` as weights_of, so the order must follow its cases.
    static const char* names[] = {"ll", "ml", "skewed", "flat54", "exponent", "nibbles", "six-bit"};
    return names[which];
}

// The fixed seed, 7 in both makers, gives every run and both coders the very same symbols.
std::vector<uint8_t> symbols(int which, uint64_t seed) {
    auto w = weights_of(which);
    std::mt19937_64 rng(seed);
    std::discrete_distribution<int> pick(w.begin(), w.end());
    std::vector<uint8_t> x(kSymbols);
    for (auto& s : x) s = static_cast<uint8_t>(pick(rng));
    return x;
}

// Context of each symbol under the model the weights layout gives such a
// stream, and the tables the mode choice builds for it.
struct Rans {
    std::vector<uint8_t> x;
    std::vector<uint16_t> ctx;
    kinds::CtxCode code;
    rans::Tables tables;
    rans::DecTables dec;
    Bytes body;
};

Rans make_rans(int which) {
    Rans r;
    r.x = symbols(which, 7);
    const uint32_t alphabet = static_cast<uint32_t>(weights_of(which).size());
    // Case 5 takes the Nibble model and case 6 the Extreme model; any other case has no context
    // and leaves ctx empty.
    r.code = which == 5 ? kinds::CtxCode::Nibble : which == 6 ? kinds::CtxCode::Extreme : kinds::CtxCode::No;
    uint32_t contexts = 1;
    if (r.code == kinds::CtxCode::Nibble) {
        contexts = 64;
        r.ctx.resize(kSymbols);
        kinds::each_context(kinds::NibbleCtx{31}, r.x.data(), kSymbols,
                            [&](size_t i, uint32_t c) { r.ctx[i] = static_cast<uint16_t>(c); });
    } else if (r.code == kinds::CtxCode::Extreme) {
        contexts = 12;
        r.ctx.resize(kSymbols);
        kinds::each_context(kinds::ExtremeCtx{15, 0, 63}, r.x.data(), kSymbols,
                            [&](size_t i, uint32_t c) { r.ctx[i] = static_cast<uint16_t>(c); });
    }
    // A flat table of contexts × alphabet counts, whose row is the symbol's context, or 0 without
    // one: Nibble context 3 with symbol 0x42 lands at 3·256 + 66 = 834.
    std::vector<uint32_t> counts(size_t{contexts} * alphabet, 0);
    for (size_t i = 0; i < kSymbols; ++i) ++counts[size_t{r.ctx.empty() ? 0u : r.ctx[i]} * alphabet + r.x[i]];
    // The tables the mode choice builds from these counts (contexts whose
    // law the shared table serves as well join it).
    kinds::StreamSpec spec;
    spec.ctx.code = r.code;
    spec.ctx.period = r.code == kinds::CtxCode::Nibble ? 32 : 16;
    spec.ctx.high = 63;
    spec.alphabet = alphabet;
    auto modes = choose_modes({spec}, {counts}, 1.0, 0).first;
    // Aborts unless rANS was chosen, so these benchmarks never time some other mode.
    if (modes[0].tag != Mode::Rans) std::abort();
    r.tables = modes[0].tables;
    // The decode tables and the body are built once here, outside the timed loops.
    r.dec = rans::DecTables::build(r.tables);
    rans::encode(r.x.data(), kSymbols, r.ctx.empty() ? nullptr : r.ctx.data(), r.tables, r.body);
    return r;
}

// Sets the rate from the symbol count, one byte a symbol, and labels the run with bits per symbol,
// 8 × coded bytes / kSymbols, cut to four characters: a body of 262144 bytes gives 2.000000…,
// shown as "2.00 bits/sym".
void label(benchmark::State& state, int which, size_t coded) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSymbols));
    state.SetLabel(std::string(name_of(which)) + " " +
                   std::to_string(8.0 * static_cast<double>(coded) / kSymbols).substr(0, 4) + " bits/sym");
}

void BM_rans_decode(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    Rans r = make_rans(which);
    std::vector<uint8_t> out(kSymbols);
    for (auto _ : state) {
        // Every branch below overwrites this, so the error value only gives the Result a state
        // before the call.
        Result<void> res = CodecError::corrupted("unset");
        // The context model passed here must carry the same parameters make_rans used to count, or
        // the round trip fails.
        if (r.code == kinds::CtxCode::Nibble)
            res = rans::decode(r.body.data(), r.body.size(), kSymbols, r.dec, kinds::NibbleCtx{31}, out.data());
        else if (r.code == kinds::CtxCode::Extreme)
            res = rans::decode(r.body.data(), r.body.size(), kSymbols, r.dec, kinds::ExtremeCtx{15, 0, 63}, out.data());
        else
            res = rans::decode(r.body.data(), r.body.size(), kSymbols, r.dec, rans::NoCtx{}, out.data());
        // The full comparison runs inside the timed loop, so the decode rate includes it.
        if (!res.ok() || out != r.x) state.SkipWithError("rANS round trip failed");
        benchmark::ClobberMemory();
    }
    label(state, which, r.body.size());
}

void BM_rans_encode(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    Rans r = make_rans(which);
    Bytes body;
    for (auto _ : state) {
        // Each pass codes a fresh body; the label then uses the size of the last one.
        body.clear();
        rans::encode(r.x.data(), kSymbols, r.ctx.empty() ? nullptr : r.ctx.data(), r.tables, body);
        benchmark::DoNotOptimize(body.data());
    }
    label(state, which, body.size());
}

struct Tans {
    std::vector<uint8_t> x;
    std::vector<uint16_t> counts;
    tans::DecodeTable table;
    Bytes section;
    bits::Streams streams;
    size_t size = 0;
};

Tans make_tans(int which) {
    Tans t;
    t.x = symbols(which, 7);
    const size_t n = weights_of(which).size();
    std::vector<uint32_t> hist(n, 0);
    for (uint8_t s : t.x) ++hist[s];
    t.counts = tans::normalize(hist, n);
    tans::DecodeTable::rebuild(t.table, t.counts, n);
    auto et = tans::EncodeTable::build(t.counts, n);
    std::vector<uint32_t> work;
    tans::encode8_into(t.x.data(), kSymbols, *et, work, bits::LAYOUT_V9, t.section);
    t.size = t.section.size();
    // The size is kept before padding with bits::PAD zero bytes; the label reports it, and
    // split_compact gets both lengths.
    t.section.resize(t.size + bits::PAD, 0);
    t.streams = *bits::Stream::split_compact(t.section.data(), t.section.size(), t.size, false);
    return t;
}

void BM_tans_decode8(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    Tans t = make_tans(which);
    // 24 bytes for each started group of 8 symbols, plus 24 spare: 131072 × 24 + 24 = 3,145,752
    // bytes here.
    std::vector<uint8_t> rows((kSymbols + 7) / 8 * 24 + 24);
    for (auto _ : state) {
        // The rows are not compared with the symbols; only the returned flag is kept live.
        bool over = tans::decode8_rows_with(t.table, t.streams, kSymbols, 24, false, rows.data(), rows.size());
        benchmark::DoNotOptimize(over);
        benchmark::ClobberMemory();
    }
    label(state, which, t.size);
}

void BM_tans_encode8(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    Tans t = make_tans(which);
    // Builds its own encode table, since make_tans keeps only the decode side.
    auto et = tans::EncodeTable::build(t.counts, weights_of(which).size());
    std::vector<uint32_t> work;
    Bytes out;
    for (auto _ : state) {
        out.clear();
        tans::encode8_into(t.x.data(), kSymbols, *et, work, bits::LAYOUT_V9, out);
        benchmark::DoNotOptimize(out.data());
    }
    label(state, which, t.size);
}

// rANS runs over all seven distributions, tANS only over 0 to 3, the ones of at most 54 symbols.
BENCHMARK(BM_rans_decode)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tans_decode8)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rans_encode)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tans_encode8)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
