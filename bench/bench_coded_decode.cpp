// Decode speed of coded blocks (one core) on text and on binary data, next
// to zstd -19 decompression of the same data.
//
// The blocks are made here: a greedy hash parse (the test suite's) handed to
// the library's coded-block encoder, 256 KiB blocks in one run sharing their
// tables. The parse (longest of 16 hash-chain candidates, no lazy
// matching) is plainer than the library's optimal parser, so the
// sizes say little; the decode speed is what is measured. Three figures per
// input: the whole driver (block walk, decoding, CRC-32C), the decoder alone
// over the blocks, and the decoder on its exact paths only. Text: the
// headers under /usr/include (or ZARN_BENCH_FILE); binary: the programs
// under /usr/bin.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../tests/v7_test_writer.h"
#include "format/block_header.h"
#include "lib/block_stream.h"
#include "lib/decompress.h"
#include "v7_decode.h"
#include "v7_encode.h"

#if defined(ZARN_HAVE_ZSTD)
#include <zstd.h>
#endif

namespace {

using zarn::Bytes;

constexpr size_t kLimit = 16 << 20;
constexpr size_t kBlock = 256 << 10;

Bytes read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Bytes load_dir(const char* dir) {
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    Bytes out;
    for (const auto& f : files) {
        if (out.size() >= kLimit) break;
        Bytes b = read_file(f);
        out.insert(out.end(), b.begin(),
                   b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), kLimit - out.size())));
    }
    return out;
}

struct Input {
    Bytes raw;
    Bytes stream;  // coded blocks
    size_t sequences = 0;
#if defined(ZARN_HAVE_ZSTD)
    Bytes zstd;
#endif
};

Input make(Bytes raw) {
    Input in;
    in.raw = std::move(raw);
    zarn::v7_encode::Tables tables;
    zarn::v7_encode::EncScratch scratch;
    for (size_t b = 0; b < in.raw.size(); b += kBlock) {
        const size_t len = std::min(kBlock, in.raw.size() - b);
        const auto seqs = zarn::test::greedy_parse(in.raw.data(), b, b + len, 1u << 24, 65536, 16);
        in.sequences += seqs.size();
        std::vector<zarn::v7_encode::Sequence> s;
        Bytes lits;
        size_t pos = b;
        for (const auto& q : seqs) {
            s.push_back({q.ll, q.ml, q.off});
            lits.insert(lits.end(), in.raw.begin() + static_cast<std::ptrdiff_t>(pos),
                        in.raw.begin() + static_cast<std::ptrdiff_t>(pos + q.ll));
            pos += size_t{q.ll} + q.ml;
        }
        Bytes payload;
        zarn::v7_encode::encode_block_with(s, lits, 0, tables, scratch, true, payload);
        zarn::write_coded_block(in.raw.data() + b, len, static_cast<uint32_t>(s.size()),
                                static_cast<uint32_t>(lits.size()), b == 0 ? zarn::format::FLAG_STREAM_START : 0,
                                payload, in.stream);
    }
#if defined(ZARN_HAVE_ZSTD)
    in.zstd.resize(ZSTD_compressBound(in.raw.size()));
    in.zstd.resize(ZSTD_compress(in.zstd.data(), in.zstd.size(), in.raw.data(), in.raw.size(), 19));
#endif
    return in;
}

const Input& text() {
    static const Input in = [] {
        if (const char* f = std::getenv("ZARN_BENCH_FILE")) return make(read_file(f));
        return make(load_dir("/usr/include"));
    }();
    return in;
}

const Input& binary() {
    static const Input in = make(load_dir("/usr/bin"));
    return in;
}

const Input& input(int which) { return which == 0 ? text() : binary(); }

// Throughput of the raw bytes; the compression ratio, and for coded blocks
// the sequences per KiB of raw bytes (the decoder's work goes with them).
void report(benchmark::State& state, const Input& in, size_t packed, bool coded = true) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.raw.size()));
    state.counters["ratio"] = static_cast<double>(in.raw.size()) / static_cast<double>(packed);
    if (coded) state.counters["seq/KiB"] = static_cast<double>(in.sequences) * 1024 / static_cast<double>(in.raw.size());
}

// The driver: zarn::decompress_into, checksums included.
void BM_Driver(benchmark::State& state) {
    const Input& in = input(static_cast<int>(state.range(0)));
    Bytes out(in.raw.size());
    for (auto _ : state) {
        auto r = zarn::decompress_into(in.stream.data(), in.stream.size(), out.data(), out.size());
        if (!r.ok() || *r != in.raw.size()) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    if (out != in.raw) state.SkipWithError("wrong bytes");
    report(state, in, in.stream.size());
}

// The decoder alone over the blocks, without checksums.
void decode_blocks(benchmark::State& state, bool exact) {
    const Input& in = input(static_cast<int>(state.range(0)));
    std::vector<zarn::format::BlockAt> blocks;
    for (size_t pos = 0; pos < in.stream.size();) {
        auto at = zarn::format::read_block(in.stream.data(), in.stream.size(), pos);
        if (!at.ok()) {
            state.SkipWithError("bad stream");
            return;
        }
        blocks.push_back(*at);
        pos = at->next;
    }
    Bytes out(in.raw.size());
    zarn::v7_decode::force_exact = exact;
    for (auto _ : state) {
        zarn::v7_decode::reset_tables();
        size_t o = 0;
        for (const auto& b : blocks) {
            const uint8_t* r = in.stream.data() + b.payload;
            const size_t r_len = std::min(b.next + 8, in.stream.size()) - b.payload;
            const bool padded = r_len >= b.payload_len + 8;
            auto res = zarn::decode_block(b.header, r, b.payload_len + (padded ? 8 : 0), padded, out.data() + o,
                                          out.size() - o, out.data(), {});
            if (!res.ok()) state.SkipWithError("decode failed");
            o += b.header.raw_len;
        }
        benchmark::DoNotOptimize(out.data());
    }
    zarn::v7_decode::force_exact = false;
    if (out != in.raw) state.SkipWithError("wrong bytes");
    report(state, in, in.stream.size());
}

void BM_Blocks(benchmark::State& state) { decode_blocks(state, false); }
void BM_BlocksExact(benchmark::State& state) { decode_blocks(state, true); }

#if defined(ZARN_HAVE_ZSTD)
void BM_Zstd19(benchmark::State& state) {
    const Input& in = input(static_cast<int>(state.range(0)));
    Bytes out(in.raw.size());
    for (auto _ : state) {
        const size_t n = ZSTD_decompress(out.data(), out.size(), in.zstd.data(), in.zstd.size());
        if (n != in.raw.size()) state.SkipWithError("zstd failed");
        benchmark::DoNotOptimize(out.data());
    }
    report(state, in, in.zstd.size(), false);
}
BENCHMARK(BM_Zstd19)->ArgName("binary")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(BM_Driver)->ArgName("binary")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Blocks)->ArgName("binary")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlocksExact)->ArgName("binary")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
