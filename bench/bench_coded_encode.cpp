// Coded-block encoder throughput in MB/s of raw input: the entropy stage
// only (literal histogram and Huffman, code histograms and tANS, extras
// packing, sub-header), with the parse made beforehand by a simple greedy
// matcher. Runs of 256 KiB blocks share their tables as the block driver's
// do. Inputs: C headers (text), programs (binary), and random bytes (every
// section raw).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "v7_encode.h"
#include "v7_format.h"

namespace {

using namespace zarn;
using v7_encode::Sequence;

// Walks dir recursively and skips directories it may not read; any iteration error ends the walk,
// and a missing directory yields an empty result.
std::vector<uint8_t> corpus(const std::string& dir, size_t limit) {
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
    }
    // Sorted by path, so every run reads the same files in the same order and the first limit
    // bytes stay the same.
    std::sort(files.begin(), files.end());
    std::vector<uint8_t> out;
    for (const auto& f : files) {
        if (out.size() >= limit) break;
        std::ifstream in(f, std::ios::binary);
        std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Cuts the last file to the room that is left; for example, with an 8 MiB limit, 100 bytes
        // left and a 500-byte file, only 100 bytes are kept.
        b.resize(std::min(b.size(), limit - out.size()));
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// Xorshift with a fixed seed, so the random input is the same bytes on every run.
std::vector<uint8_t> random_bytes(size_t n) {
    std::vector<uint8_t> out(n);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

// raw is the number of input bytes the block covers; seqs and lits are the encoder's input for
// those bytes.
struct Block {
    size_t raw = 0;
    std::vector<Sequence> seqs;
    std::vector<uint8_t> lits;
};

// Greedy parse with a 4-byte hash over everything before the position.
std::vector<Block> parse(const std::vector<uint8_t>& d) {
    std::vector<Block> blocks;
    // The multiply and shift by 15 leave a 17-bit hash that indexes these 1 << 17 slots. Each slot
    // holds a position plus one, so 0 means empty. The table is never cleared between blocks, so
    // matches can reach into earlier blocks.
    std::vector<uint32_t> head(1 << 17, 0);
    for (size_t from = 0; from < d.size(); from += v7_format::MAX_BLOCK_SIZE) {
        const size_t to = std::min(d.size(), from + v7_format::MAX_BLOCK_SIZE);
        Block b;
        b.raw = to - from;
        size_t anchor = from, p = from;
        while (p + 4 <= to) {
            uint32_t v;
            std::memcpy(&v, d.data() + p, 4);
            const uint32_t h = (v * 2654435761u) >> 15;
            const size_t cand = head[h];
            // The slot is overwritten before the candidate is tested, so each hash keeps only its
            // latest position, whether or not it matched.
            head[h] = static_cast<uint32_t>(p + 1);
            // A candidate counts only if it lies less than 4 MiB back and its first 4 bytes equal
            // those at p. For example, p = 100 with a stored value of 41 gives q = 40 and offset
            // 60.
            if (cand && p + 1 - cand < (size_t{1} << 22) && std::memcmp(d.data() + cand - 1, d.data() + p, 4) == 0) {
                const size_t q = cand - 1;
                size_t len = 4;
                while (p + len < to && d[q + len] == d[p + len]) ++len;
                b.seqs.push_back({static_cast<uint32_t>(p - anchor), static_cast<uint32_t>(len),
                                  static_cast<uint32_t>(p - q)});
                b.lits.insert(b.lits.end(), d.begin() + static_cast<std::ptrdiff_t>(anchor),
                              d.begin() + static_cast<std::ptrdiff_t>(p));
                // Matched bytes are skipped without being hashed, so no position inside a match
                // becomes a later candidate.
                p += len;
                anchor = p;
            } else {
                ++p;
            }
        }
        // Every block ends with a literal-only sequence (ml and off 0) that carries the bytes
        // after the last match, even when none remain.
        b.seqs.push_back({static_cast<uint32_t>(to - anchor), 0, 0});
        b.lits.insert(b.lits.end(), d.begin() + static_cast<std::ptrdiff_t>(anchor),
                      d.begin() + static_cast<std::ptrdiff_t>(to));
        blocks.push_back(std::move(b));
    }
    return blocks;
}

const std::vector<Block>& input(int which) {
    // All three statics are built on the first call, whichever input is asked for. Any argument
    // other than 0 or 1 returns the random input.
    static const std::vector<Block> text = parse(corpus("/usr/include", 8 << 20));
    static const std::vector<Block> binary = parse(corpus("/usr/bin", 8 << 20));
    static const std::vector<Block> noise = parse(random_bytes(4 << 20));
    return which == 0 ? text : which == 1 ? binary : noise;
}

const char* input_name(int which) {
    static const char* names[] = {"text", "binary", "random"};
    return names[which];
}

// From sequences (rows made by the encoder).
void BM_EncodeWith(benchmark::State& state) {
    const auto& blocks = input(static_cast<int>(state.range(0)));
    // An empty corpus directory gives no blocks, so the run is skipped rather than dividing by
    // zero below.
    if (blocks.empty()) {
        state.SkipWithError("no input");
        return;
    }
    v7_encode::EncScratch scratch;
    std::vector<uint8_t> payload;
    size_t raw = 0, coded = 0;
    for (auto _ : state) {
        // Fresh tables on each iteration, so each iteration starts from the same state; within an
        // iteration the blocks share them.
        v7_encode::Tables tables;
        for (const Block& b : blocks) {
            payload.clear();
            v7_encode::encode_block_with(b.seqs, b.lits, 0, tables, scratch, true, payload);
            // raw and coded add up over all iterations, so the bytes processed are the total. The
            // ratio is coded over raw, so smaller is better; for example, 8 MiB coded to 2 MiB
            // gives 0.25.
            raw += b.raw;
            coded += payload.size();
        }
        benchmark::DoNotOptimize(payload.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(raw));
    state.counters["ratio"] = static_cast<double>(coded) / static_cast<double>(raw);
    state.SetLabel(input_name(static_cast<int>(state.range(0))));
}

// From rows already in the scratch, as the double-hash finder hands them over.
void BM_EncodeCoded(benchmark::State& state) {
    const auto& blocks = input(static_cast<int>(state.range(0)));
    if (blocks.empty()) {
        state.SkipWithError("no input");
        return;
    }
    // The rows are built outside the timed loop, one scratch per block. reps restarts at
    // FIRST_REPS for each block and is passed to make_row for each sequence in order.
    std::vector<v7_encode::EncScratch> rows(blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
        v7_encode::Reps reps = v7_encode::FIRST_REPS;
        for (const Sequence& s : blocks[i].seqs) rows[i].push(v7_encode::make_row(s.ll, s.ml, s.off, reps));
    }
    std::vector<uint8_t> payload;
    size_t raw = 0;
    for (auto _ : state) {
        v7_encode::Tables tables;
        for (size_t i = 0; i < blocks.size(); ++i) {
            payload.clear();
            v7_encode::encode_block_coded(blocks[i].lits, 0, tables, rows[i], true, payload);
            raw += blocks[i].raw;
        }
        benchmark::DoNotOptimize(payload.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(raw));
    state.SetLabel(input_name(static_cast<int>(state.range(0))));
}

// DenseRange(0, 2) runs arguments 0, 1 and 2, which are text, binary and random, matching input
// and input_name.
BENCHMARK(BM_EncodeWith)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeCoded)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
