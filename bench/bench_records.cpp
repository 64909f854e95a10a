// Throughput of the record transform and the record inverse on real record
// files, in bytes of text a second. The files are those that
// tests/record/fixtures.sh generates (ZARN_RECORD_FIXTURES or
// build-fixtures/records at the top of the tree), or the small samples of
// tests/data/records when it has not been run. Files the transform declines
// are listed with their detection time only.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "record/detect.h"
#include "record/inverse.h"
#include "record/transform.h"

namespace {

namespace fs = std::filesystem;
using zarn::Bytes;

// Returns the whole file; a file that cannot be opened gives empty Bytes, because the stream
// iterator is at its end at once.
Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Tries up to three directories in order: ZARN_RECORD_FIXTURES if set, then build-fixtures/records
// and tests/data/records under the directory two levels above this source file. The first one that
// exists and holds at least one regular file wins. Its files are sorted by path so the benchmarks
// register in a stable order. Gives an empty list when no directory qualifies.
std::vector<fs::path> corpus() {
    const fs::path top = fs::path(__FILE__).parent_path().parent_path();
    std::vector<fs::path> dirs;
    if (const char* d = std::getenv("ZARN_RECORD_FIXTURES")) dirs.emplace_back(d);
    dirs.push_back(top / "build-fixtures" / "records");
    dirs.push_back(top / "tests" / "data" / "records");
    for (const auto& d : dirs) {
        // The error_code overloads make a missing or unreadable directory count as "not a
        // directory" instead of throwing.
        std::error_code ec;
        if (!fs::is_directory(d, ec)) continue;
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(d, ec)) {
            if (e.is_regular_file(ec)) files.push_back(e.path());
        }
        if (files.empty()) continue;
        std::sort(files.begin(), files.end());
        return files;
    }
    return {};
}

void bench_transform(benchmark::State& state, const Bytes* text) {
    for (auto _ : state) {
        // The image is discarded; only the time of building it is measured, against the size of
        // the input text.
        auto image = zarn::record::transform(text->data(), text->size());
        benchmark::DoNotOptimize(image);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text->size()));
}

void bench_inverse(benchmark::State& state, const Bytes* text, const Bytes* image) {
    // Kept outside the loop so each pass decodes into the same buffer. Each pass is checked
    // against the original text, and the run stops at the first mismatch or failed status.
    Bytes out;
    for (auto _ : state) {
        if (!zarn::record::inverse_into(*image, out, text->size()).ok() || out != *text) {
            state.SkipWithError("the text did not come back");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Throughput counts text bytes restored, not image bytes read.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text->size()));
}

void bench_detect(benchmark::State& state, const Bytes* text) {
    for (auto _ : state) benchmark::DoNotOptimize(zarn::record::detect(text->data(), text->size()));
    // For a text longer than DETECT_SAMPLE, only DETECT_SAMPLE bytes are counted as processed, so
    // the rate reflects the sampled part.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(std::min(text->size(), zarn::record::DETECT_SAMPLE)));
}

}  // namespace

int main(int argc, char** argv) {
    // Kept alive for the benchmarks, which hold pointers into them.
    static std::vector<Bytes> texts, images;
    const auto files = corpus();
    // Both reserves are required: the benchmarks keep &t and &images.back(), and a reallocation
    // during push_back would leave those pointers dangling.
    texts.reserve(files.size());
    images.reserve(files.size());
    for (const auto& f : files) {
        texts.push_back(read_file(f));
        const Bytes& t = texts.back();
        auto image = zarn::record::transform(t.data(), t.size());
        // A declined file still gets an empty entry so that texts and images grow together.
        images.push_back(image ? std::move(*image) : Bytes{});
        const std::string name = f.filename().string();
        // transform returned nothing, so there is no image to invert and only detection is timed.
        if (!image) {
            benchmark::RegisterBenchmark(("detect/" + name).c_str(), bench_detect, &t)->Unit(benchmark::kMicrosecond);
            continue;
        }
        std::printf("%-20s %10zu bytes -> image %10zu bytes\n", name.c_str(), t.size(), images.back().size());
        benchmark::RegisterBenchmark(("transform/" + name).c_str(), bench_transform, &t)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("inverse/" + name).c_str(), bench_inverse, &t, &images.back())
            ->Unit(benchmark::kMillisecond);
    }
    // With no files nothing is registered, and the run below reports no benchmarks.
    if (files.empty()) std::fprintf(stderr, "no record files found; run tests/record/fixtures.sh\n");
    // Registration must come before Initialize so the benchmark filter sees the names registered
    // above.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
