// Speed of the JPEG coefficient model: binary decisions a second through the
// range coder (modelled bits skewed as coefficient flags are, and direct
// bits), and blocks a second of one band's encode and decode over the planes
// of the JPEG producer corpus that tests/jpeg/fixtures.sh builds
// (ZARN_JPEG_FIXTURES or build-fixtures/jpeg at the top of the tree): all
// accepted files, and the shipped photographs alone. Bytes a second are
// bytes of the JPEG files.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "jpeg/model.h"

namespace {

namespace fs = std::filesystem;
using namespace zarn::jpg;

struct File {
    Jpeg jpeg;
    size_t bytes = 0;
    uint64_t blocks = 0;
};

std::vector<File> corpus(bool photographs_only) {
    const fs::path top = fs::path(__FILE__).parent_path().parent_path();
    const char* env = std::getenv("ZARN_JPEG_FIXTURES");
    const fs::path dir = (env ? fs::path(env) : top / "build-fixtures" / "jpeg") / "accept";
    std::vector<fs::path> paths;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (!photographs_only || e.path().filename().string().rfind("shipped-", 0) == 0) paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    std::vector<File> out;
    for (const auto& p : paths) {
        std::ifstream in(p, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto j = parse_with(bytes);
        if (!j) continue;
        File f{std::move(*j), bytes.size(), 0};
        for (const auto& c : f.jpeg.components) f.blocks += c.blocks_per_row * c.block_rows;
        out.push_back(std::move(f));
    }
    if (out.empty()) std::fprintf(stderr, "no JPEG corpus in %s: run tests/jpeg/fixtures.sh\n", dir.c_str());
    return out;
}

const std::vector<File>& files(bool photographs_only) {
    static const std::vector<File> all = corpus(false), photos = corpus(true);
    return photographs_only ? photos : all;
}

void counters(benchmark::State& state, const std::vector<File>& fs) {
    uint64_t blocks = 0, bytes = 0;
    for (const File& f : fs) blocks += f.blocks, bytes += f.bytes;
    state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_BandEncode(benchmark::State& state) {
    const auto& fs = files(state.range(0) != 0);
    if (fs.empty()) return state.SkipWithError("no corpus");
    for (auto _ : state)
        for (const File& f : fs) {
            model::Pair ctx;
            benchmark::DoNotOptimize(model::encode_band(f.jpeg, 1, 1, ctx));
        }
    counters(state, fs);
}

void BM_BandDecode(benchmark::State& state) {
    const auto& fs = files(state.range(0) != 0);
    if (fs.empty()) return state.SkipWithError("no corpus");
    std::vector<zarn::Bytes> streams;
    for (const File& f : fs) {
        model::Pair ctx;
        streams.push_back(*model::encode_band(f.jpeg, 1, 1, ctx));
    }
    for (auto _ : state)
        for (size_t i = 0; i < fs.size(); ++i) {
            model::Pair ctx;
            benchmark::DoNotOptimize(model::decode_band(streams[i], fs[i].jpeg.components, fs[i].jpeg.quant, 1, 1, ctx));
        }
    counters(state, fs);
}

BENCHMARK(BM_BandEncode)->Arg(0)->Arg(1)->ArgName("photographs")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BandDecode)->Arg(0)->Arg(1)->ArgName("photographs")->Unit(benchmark::kMillisecond);

// A million decisions: seven of eight under one of 4096 models, each model
// with its own skew (as the flags and exponent steps of coefficients are),
// one of eight direct (as low mantissa bits are).
struct Decisions {
    std::vector<uint32_t> bits, models;
    Decisions() {
        std::mt19937_64 rng(1);
        std::vector<uint32_t> skew(4096);
        for (auto& s : skew) s = static_cast<uint32_t>(rng() % 256);
        for (size_t i = 0; i < (1u << 20); ++i) {
            const uint32_t m = i % 8 == 7 ? UINT32_MAX : static_cast<uint32_t>(rng() % 4096);
            models.push_back(m);
            bits.push_back(m == UINT32_MAX ? rng() & 1 : (rng() % 256) < skew[m]);
        }
    }
};

const Decisions& decisions() {
    static const Decisions d;
    return d;
}

zarn::Bytes encode_decisions(const Decisions& d) {
    std::vector<BitModel> models(4096);
    coder::Encoder enc;
    for (size_t i = 0; i < d.bits.size(); ++i)
        d.models[i] == UINT32_MAX ? enc.encode_direct(d.bits[i]) : enc.encode_bit(models[d.models[i]], d.bits[i]);
    return enc.finish();
}

void BM_CoderEncode(benchmark::State& state) {
    const Decisions& d = decisions();
    for (auto _ : state) benchmark::DoNotOptimize(encode_decisions(d));
    state.counters["decisions/s"] =
        benchmark::Counter(static_cast<double>(d.bits.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_CoderDecode(benchmark::State& state) {
    const Decisions& d = decisions();
    const zarn::Bytes stream = encode_decisions(d);
    for (auto _ : state) {
        std::vector<BitModel> models(4096);
        model::Dec dec(stream);
        uint32_t sum = 0;
        for (size_t i = 0; i < d.bits.size(); ++i)
            sum += d.models[i] == UINT32_MAX ? dec.decode_direct() : dec.decode_bit(models[d.models[i]]);
        benchmark::DoNotOptimize(sum);
    }
    state.counters["decisions/s"] =
        benchmark::Counter(static_cast<double>(d.bits.size()), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_CoderEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoderDecode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
