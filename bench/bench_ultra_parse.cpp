// Throughput of the ultra level's optimal parser in MB/s of raw input: one
// call's worth of 256 KiB blocks (the first parsed twice, the rest with
// carried statistics), the match state cleared per call as the block driver
// does. With split points and the encoder on top, the coded size is
// reported as a share of the input ("ratio"). Inputs: C headers (text) and
// programs (binary).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ldm.h"
#include "v7_encode.h"
#include "v7_ultra.h"

namespace {

using namespace zarn;
using v7_encode::Sequence;

std::vector<uint8_t> corpus(const std::string& dir, size_t limit) {
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    std::vector<uint8_t> out;
    for (const auto& f : files) {
        if (out.size() >= limit) break;
        std::ifstream in(f, std::ios::binary);
        std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        b.resize(std::min(b.size(), limit - out.size()));
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

const std::vector<uint8_t>& input(int which) {
    static const std::vector<uint8_t> text = corpus("/usr/include", size_t{4} << 20);
    static const std::vector<uint8_t> bin = corpus("/usr/bin", size_t{4} << 20);
    return which == 0 ? text : bin;
}

// Parses (and with `code`, splits and encodes) the whole input; the coded bytes.
size_t run_once(const std::vector<uint8_t>& d, v7_ultra::UltraState& state, const ldm::Matches& far, bool code) {
    state.clear(d.size());
    std::vector<Sequence> seqs, seg;
    Bytes lits, payload;
    v7_encode::Tables tables;
    v7_encode::EncScratch scratch;
    size_t coded = 0;
    for (size_t p = 0; p < d.size(); p += v7_format::MAX_BLOCK_SIZE) {
        const size_t len = std::min<size_t>(v7_format::MAX_BLOCK_SIZE, d.size() - p);
        v7_ultra::find_sequences_ultra_far(d.data(), d.size(), p, len, state, v7_encode::FIRST_REPS, far, seqs, lits);
        if (!code) continue;
        std::vector<uint64_t> ends = v7_ultra::split_points(seqs, lits);
        ends.push_back(seqs.size());
        size_t first = 0, lit_at = 0;
        for (uint64_t e : ends) {
            seg.assign(seqs.begin() + static_cast<std::ptrdiff_t>(first), seqs.begin() + static_cast<std::ptrdiff_t>(e));
            size_t nl = 0;
            for (const Sequence& s : seg) nl += s.ll;
            if (seg.back().ml) seg.push_back({0, 0, 0});
            payload.clear();
            v7_encode::encode_block_with(seg, std::span<const uint8_t>(lits).subspan(lit_at, nl), 0, tables, scratch,
                                         true, payload);
            coded += payload.size() + 12;  // about a compact block header
            first = e;
            lit_at += nl;
        }
    }
    return coded;
}

void BM_ultra(benchmark::State& st) {
    const auto& d = input(static_cast<int>(st.range(0)));
    const bool code = st.range(1) != 0;
    if (d.empty()) {
        st.SkipWithError("no input on this machine");
        return;
    }
    auto state = v7_ultra::UltraState::create();
    const ldm::Matches far;
    size_t coded = 0;
    for (auto _ : st) coded = run_once(d, *state, far, code);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(d.size()));
    if (code) st.counters["ratio"] = static_cast<double>(coded) / static_cast<double>(d.size());
}

BENCHMARK(BM_ultra)
    ->ArgNames({"bin", "code"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
