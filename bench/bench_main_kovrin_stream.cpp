// Speed of the deflate engine's whole-stream analysis (with verification)
// and re-creation beside zlib's deflate at the stream's level and zlib's
// inflate, in MB/s of plain text on one core (thread CPU time, best of the
// rounds), with the record's share of the stream, and beside it the reflate
// engine on the same zlib stream (one worker): its side info's share of the
// stream and its open (analysis with verification) and close (re-creation)
// speeds; then one 64 MiB stream re-created in 8 MiB chunks on one thread and
// on eight, and parsed for them on one thread and in pieces on eight (wall
// clock).
//
//   bench_main_kovrin_stream [--rounds N] [FILE...]
//
// Without files: the first 8 MiB of /usr/include and of /usr/bin, in name order.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "bench_zlib.h"
#include "kovrin.h"
#include "reflate/mod.h"

using zarn::bench::Buf;

namespace {

double chunked_recreate_seconds(const kovrin::chunked::Parsed& p, const std::vector<kovrin::chunked::Chunk>& chunks,
                                const std::vector<Buf>& blobs, const kovrin::chunked::TokenPredictorParameters& params,
                                unsigned threads, Buf& joined) {
    std::vector<std::pair<std::vector<uint8_t>, uint32_t>> pieces(chunks.size());
    const double s = zarn::bench::seconds([&] {
        std::atomic<size_t> next{0};
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                for (size_t i; (i = next++) < chunks.size();) {
                    const auto& c = chunks[i];
                    auto r = kovrin::chunked::recreate(params, p.plain_text.text(), c.plain_start, c.plain_end,
                                                       blobs[i], c.first_block == 0, c.start_bit % 8);
                    if (r.ok()) pieces[i] = std::move(r.value());
                }
            });
        for (auto& t : pool) t.join();
        joined = kovrin::chunked::join(pieces);
    });
    return s;
}

// The chunked parse of the same stream (parse and estimation) on one
// thread, and with its blocks parsed in pieces on eight (wall clock).
void parse_rows(const Buf& stream, const kovrin::stream_processor::AnalyzeConfig& config, int rounds) {
    const kovrin::chunked::ParallelFor eight = [](size_t n, const std::function<void(size_t)>& work) {
        std::atomic<size_t> next{0};
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < 8; ++t)
            pool.emplace_back([&] {
                for (size_t i; (i = next++) < n;) work(i);
            });
        for (auto& t : pool) t.join();
    };
    double one_s = 1e30, eight_s = 1e30;
    for (int r = 0; r < rounds; ++r) {
        one_s = std::min(one_s, zarn::bench::seconds([&] {
            if (!kovrin::chunked::parse(stream, config).ok()) std::abort();
        }));
        eight_s = std::min(eight_s, zarn::bench::seconds([&] {
            if (!kovrin::chunked::parse(stream, config, eight).ok()) std::abort();
        }));
    }
    std::printf("64 MiB level 6, parse and estimation: 1 thread %.2f s, blocks in pieces on 8 threads %.2f s (%.2fx)\n",
                one_s, eight_s, one_s / eight_s);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    const auto inputs = zarn::bench::inputs_and_rounds(argc, argv, rounds, {"/usr/include", "/usr/bin"}, 8 << 20);
    const kovrin::stream_processor::AnalyzeConfig config{uint64_t{8} << 30, 4096, true};
    std::printf("%-14s %5s %12s %12s %12s %12s %9s | %9s %12s %12s\n", "input", "level", "zlib deflate",
                "zlib inflate", "analysis", "re-creation", "record %", "reflate %", "reflate open", "close");
    for (const auto& input : inputs) {
        const auto& name = input.first;  // named, not bound: clang 14 lambdas cannot capture bindings
        const auto& bytes = input.second;
        for (int level : {1, 6, 9}) {
            Buf stream;
            double deflate_s = 1e30, inflate_s = 1e30, analyse_s = 1e30, recreate_s = 1e30;
            size_t record = 0;
            for (int r = 0; r < rounds; ++r) {
                deflate_s = std::min(deflate_s, zarn::bench::cpu_seconds([&] { stream = zarn::bench::deflate_raw(bytes, level); }));
                Buf out(bytes.size());
                inflate_s = std::min(inflate_s, zarn::bench::cpu_seconds([&] {
                    if (!zarn::bench::inflate_raw(stream.data(), stream.size(), out)) std::abort();
                }));
                Buf rec, plain;
                analyse_s = std::min(analyse_s, zarn::bench::cpu_seconds([&] {
                    auto a = kovrin::stream_processor::kovrin_whole_deflate_stream(stream, config);
                    if (a.ok()) {
                        rec = std::move(a.value().first.corrections);
                        const auto t = a.value().second.text();
                        plain.assign(t.begin(), t.end());
                    }
                }));
                if (rec.empty()) break;
                record = rec.size();
                recreate_s = std::min(recreate_s, zarn::bench::cpu_seconds([&] {
                    auto b = kovrin::stream_processor::recreate_whole_deflate_stream(plain, rec);
                    if (!b.ok() || b.value() != stream) std::abort();
                }));
            }
            // The reflate engine on the same stream; 0 where it refuses.
            double open_s = 1e30, close_s = 1e30;
            size_t side = 0;
            for (int r = 0; r < rounds; ++r) {
                std::optional<zarn::reflate::Opened> o;
                open_s = std::min(open_s, zarn::bench::cpu_seconds([&] {
                    o = zarn::reflate::open_in(stream.data(), stream.size(), size_t{1} << 20, 1);
                }));
                if (!o) {
                    open_s = 1e30;
                    break;
                }
                side = o->side.size();
                close_s = std::min(close_s, zarn::bench::cpu_seconds([&] {
                    auto back = zarn::reflate::close(o->plain.data(), o->plain.size(), o->side.data(), o->side.size(), 1);
                    if (!back || *back != Buf(stream.begin(), stream.begin() + static_cast<long>(o->consumed))) std::abort();
                }));
            }
            const auto mb = [&](double s) { return s < 1e29 ? zarn::bench::mbs(bytes.size(), s) : 0.0; };
            const auto share = [&](size_t n) { return 100.0 * double(n) / double(std::max<size_t>(1, stream.size())); };
            std::printf("%-14s %5d %12.1f %12.1f %12.1f %12.1f %9.3f | %9.3f %12.1f %12.1f\n", name.c_str(), level,
                        mb(deflate_s), mb(inflate_s), mb(analyse_s), mb(recreate_s), share(record),
                        open_s < 1e29 ? share(side) : 100.0, mb(open_s), mb(close_s));
        }
    }

    // 64 MiB of the first input repeated with its bytes changed a little
    // per copy, so that the copies do not match one another from afar.
    Buf big;
    for (uint8_t k = 0; big.size() < (64u << 20); ++k)
        for (uint8_t b : inputs[0].second) big.push_back(static_cast<uint8_t>(b ^ (b < 32 ? 0 : k & 1)));
    big.resize(64u << 20);
    const Buf stream = zarn::bench::deflate_raw(big, 6);
    auto parsed = kovrin::chunked::parse(stream, config);
    if (!parsed.ok()) {
        std::fprintf(stderr, "64 MiB stream: %s\n", parsed.error().message().c_str());
        return 1;
    }
    const auto chunks = kovrin::chunked::plan(parsed.value(), 8 << 20);
    std::vector<Buf> blobs;
    for (const auto& c : chunks) {
        auto b = kovrin::chunked::predict(parsed.value(), c);
        if (!b.ok()) return 1;
        blobs.push_back(std::move(b.value()));
    }
    auto params = kovrin::chunked::parameters(blobs[0]);
    if (!params.ok()) return 1;
    double one = 1e30, eight = 1e30;
    for (int r = 0; r < rounds; ++r) {
        Buf joined;
        one = std::min(one, chunked_recreate_seconds(parsed.value(), chunks, blobs, params.value(), 1, joined));
        if (joined != stream) std::abort();
        eight = std::min(eight, chunked_recreate_seconds(parsed.value(), chunks, blobs, params.value(), 8, joined));
        if (joined != stream) std::abort();
    }
    std::printf("64 MiB level 6 in %zu chunks: 1 thread %.1f MB/s, 8 threads %.1f MB/s (%.2fx)\n", chunks.size(),
                zarn::bench::mbs(big.size(), one), zarn::bench::mbs(big.size(), eight), one / eight);
    parse_rows(stream, config, rounds);
    return 0;
}
