// Throughput of the block checksums: crc32c (three CRC-instruction lanes),
// its portable slice-by-8 twin, and checksum32 (its vector paths and the
// byte-by-byte reference), on a cache-resident 1 MiB and a 64 MiB buffer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "cpu.h"
#include "format/checksum.h"

namespace {

using Fn = uint32_t (*)(const uint8_t*, size_t);

// Ignores n and always returns the same 64 MiB buffer, built once on the first call; run reads
// only its first n bytes, so n must not exceed 64 MiB and both sizes start on the same bytes.
const std::vector<uint8_t>& buffer(size_t n) {
    static std::vector<uint8_t> buf = [] {
        std::vector<uint8_t> b(size_t{64} << 20);
        // A fixed nonzero seed for the xorshift steps below, so every run checksums identical data
        // and the state never falls to zero.
        uint64_t x = 0x9E3779B97F4A7C15ull;
        for (auto& c : b) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = static_cast<uint8_t>(x >> 24);
        }
        return b;
    }();
    return buf;
}

// state.range(0) is the byte count. Bytes processed is iterations times n, so the reported rate is
// checksum throughput; for example, 1000 iterations at 1 MiB give 1,048,576,000 bytes.
void run(benchmark::State& state, Fn f) {
    const size_t n = static_cast<size_t>(state.range(0));
    const uint8_t* p = buffer(n).data();
    for (auto _ : state) benchmark::DoNotOptimize(f(p, n));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void BM_crc32c(benchmark::State& s) { run(s, zarn::format::crc32c); }
void BM_crc32c_portable(benchmark::State& s) { run(s, zarn::format::crc32c_portable); }
void BM_checksum32(benchmark::State& s) { run(s, zarn::format::checksum32); }
void BM_checksum32_sse2(benchmark::State& s) { run(s, zarn::format::checksum32_sse2); }
void BM_checksum32_avx2(benchmark::State& s) {
#if ZARN_X86
    // On x86 builds the AVX2 path is skipped on CPUs without AVX2; on other builds it is called
    // without a check.
    if (!zarn::cpu::has_avx2()) {
        s.SkipWithError("no AVX2");
        return;
    }
#endif
    run(s, zarn::format::checksum32_avx2);
}
void BM_checksum32_scalar(benchmark::State& s) { run(s, zarn::format::checksum32_scalar); }

// Appended to each registration, this gives one cache-resident run at 1 MiB and one at 64 MiB,
// reported in microseconds.
#define SIZES ->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_crc32c) SIZES;
BENCHMARK(BM_crc32c_portable) SIZES;
BENCHMARK(BM_checksum32) SIZES;
BENCHMARK(BM_checksum32_sse2) SIZES;
BENCHMARK(BM_checksum32_avx2) SIZES;
BENCHMARK(BM_checksum32_scalar) SIZES;

}  // namespace

BENCHMARK_MAIN();
