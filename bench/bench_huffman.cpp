// Literal coder throughput on text: header files of the machine cut into
// blocks of 256 KiB of literals (the largest a coded block carries), coded
// as version 9 sections. Decoding is measured on its own (pre-split streams)
// and with the table read and the split; encoding with and without building
// the code lengths. Also the one-stream form of small blocks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "huff8.h"
#include "huffman.h"

namespace {

using zarn::Bytes;
namespace huff8 = zarn::huff8;
namespace huffman = zarn::huffman;

constexpr size_t BLOCK = 262144;

// About 8 MiB of text from /usr/include (sorted, so runs are comparable);
// pseudo-random text when the directory is missing.
const Bytes& text() {
    static const Bytes data = [] {
        Bytes out;
        const size_t limit = size_t{8} << 20;
        std::vector<std::filesystem::path> files;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator("/usr/include", ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_regular_file(ec)) files.push_back(it->path());
        }
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            out.insert(out.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            if (out.size() >= limit) break;
        }
        if (out.size() < BLOCK) {
            uint64_t x = 1;
            out.resize(limit);
            for (auto& c : out) {
                x = x * 6364136223846793005ull + 1442695040888963407ull;
                c = static_cast<uint8_t>("etaoin shrdlu\n{}();"[(x >> 33) % 19]);
            }
        }
        out.resize(std::min(out.size(), limit) / BLOCK * BLOCK);
        return out;
    }();
    return data;
}

struct Coded {
    size_t n;
    Bytes section;  // table, streams, 8 bytes of padding
    size_t size;
};

huffman::Counts histogram(const uint8_t* p, size_t n) {
    huffman::Counts c{};
    for (size_t i = 0; i < n; ++i) ++c[p[i]];
    return c;
}

Coded code_block(const uint8_t* p, size_t n) {
    Coded c{n, {}, 0};
    const huffman::Lengths l = huffman::build_lengths(histogram(p, n));
    huffman::pack_lengths_v8(l, c.section);
    huff8::encode_with({p, n}, huff8::Codes::from_lengths(l), huff8::layout_for(9, n), c.section);
    c.size = c.section.size();
    c.section.resize(c.size + 8, 0);
    return c;
}

const std::vector<Coded>& blocks(size_t block) {
    static std::vector<Coded> big, small;
    std::vector<Coded>& v = block == BLOCK ? big : small;
    if (v.empty()) {
        const Bytes& t = text();
        for (size_t at = 0; at + block <= t.size(); at += block) v.push_back(code_block(t.data() + at, block));
    }
    return v;
}

void report(benchmark::State& state, size_t bytes_per_iteration, const std::vector<Coded>& v) {
    size_t coded = 0, raw = 0;
    for (const auto& c : v) coded += c.size, raw += c.n;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_per_iteration));
    state.counters["ratio"] = static_cast<double>(coded) / static_cast<double>(raw);
}

// The decoder alone: tables built and streams split beforehand.
void BM_decode_streams(benchmark::State& state) {
    const size_t block = static_cast<size_t>(state.range(0));
    const auto& v = blocks(block);
    struct Prepared {
        huff8::Table table;
        zarn::bits::Streams streams;
        size_t n;
        bool one;
    };
    std::vector<Prepared> prepared;
    for (const auto& c : v) {
        auto t = huff8::read_table(c.section.data(), c.size, true);
        const size_t at = t->second;
        const bool one = c.n <= zarn::bits::SINGLE_STREAM_MAX;
        auto s = zarn::bits::Stream::split_compact(c.section.data() + at, c.section.size() - at, c.size - at, one);
        prepared.push_back({std::move(t->first), *s, c.n, one});
    }
    Bytes out(block);
    for (auto _ : state) {
        for (const auto& p : prepared) {
            bool over = huff8::decode_with(p.table, p.streams, p.n, p.one, out);
            benchmark::DoNotOptimize(over);
            benchmark::DoNotOptimize(out.data());
        }
    }
    report(state, v.size() * block, v);
}

// What the block decoder pays per section: table read and build, split, decode.
void BM_decode_section(benchmark::State& state) {
    const size_t block = static_cast<size_t>(state.range(0));
    const auto& v = blocks(block);
    Bytes out(block);
    std::optional<huff8::Table> saved;
    for (auto _ : state) {
        for (const auto& c : v) {
            auto r = huff8::decode_section(c.section.data(), c.section.size(), c.size, 9, false, saved, c.n, out);
            benchmark::DoNotOptimize(r.ok());
            benchmark::DoNotOptimize(out.data());
        }
    }
    report(state, v.size() * block, v);
}

// Codes given: the streams only.
void BM_encode_streams(benchmark::State& state) {
    const Bytes& t = text();
    const auto& v = blocks(BLOCK);
    std::vector<huff8::Codes> codes;
    for (size_t at = 0; at < t.size(); at += BLOCK)
        codes.push_back(huff8::Codes::from_lengths(huffman::build_lengths(histogram(t.data() + at, BLOCK))));
    Bytes out;
    out.reserve(2 * BLOCK);
    for (auto _ : state) {
        for (size_t b = 0; b < codes.size(); ++b) {
            out.clear();
            huff8::encode_with({t.data() + b * BLOCK, BLOCK}, codes[b], zarn::bits::LAYOUT_V9, out);
            benchmark::DoNotOptimize(out.data());
        }
    }
    report(state, t.size(), v);
}

// Histogram, code lengths, table, codes and streams.
void BM_encode_section(benchmark::State& state) {
    const Bytes& t = text();
    const auto& v = blocks(BLOCK);
    for (auto _ : state) {
        for (size_t at = 0; at < t.size(); at += BLOCK) {
            Coded c = code_block(t.data() + at, BLOCK);
            benchmark::DoNotOptimize(c.section.data());
        }
    }
    report(state, t.size(), v);
}

}  // namespace

BENCHMARK(BM_decode_streams)->Arg(BLOCK)->Arg(1024);
BENCHMARK(BM_decode_section)->Arg(BLOCK)->Arg(1024);
BENCHMARK(BM_encode_streams);
BENCHMARK(BM_encode_section);

BENCHMARK_MAIN();
