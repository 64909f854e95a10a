// Speed of the deflate engine's parameter estimation over zlib streams
// (levels 6 and 9) of text and of binaries, in MB/s of plain text on one
// core (thread CPU time, best of the rounds). zlib's default memory level 8
// runs five candidate hashes (zlib's hash for it is one of the first
// three); memory level 9 runs all six. A candidate stops once its depth
// reaches the best one before it, so level 9, whose winner is deep, runs
// them furthest.
//
//   bench_main_kovrin_estimate [--rounds N] [FILE...]
//
// Without files: the first 4 MiB of /usr/include/linux and of /usr/bin, in
// name order.
//
// A second table gives the whole choice of parameters the analysis makes:
// the estimate, then the greedy-or-lazy trial, then the refinement trials
// on the first blocks, beside the estimate alone and the estimate with the
// greedy-or-lazy trial only; memory level 1 is a stream whose estimate the
// refinement corrects (zlib's hash for that level loses to a wider one).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "bench_zlib.h"
#include "deflate/deflate_reader.h"
#include "estimator/kovrin_parameter_estimator.h"
#include "estimator/matching_trial.h"
#include "estimator/parameter_trials.h"

using zarn::bench::Buf;

namespace {

// CPU seconds of the best of `rounds` runs of f.
template <class F>
double best_of(int rounds, F f) {
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) best = std::min(best, zarn::bench::cpu_seconds(f));
    return best;
}

void trial_rows(const std::vector<std::pair<std::string, Buf>>& inputs, int rounds) {
    std::printf("\n%-22s %5s %4s %10s %12s %12s  %s\n", "input", "level", "mem", "estimate", "+greedy/lazy",
                "+refinement", "refined");
    for (const auto& input : inputs) {
        const auto& name = input.first;  // named, not bound: clang 14 lambdas cannot capture bindings
        const auto& bytes = input.second;
        for (const auto& [level, mem_level] : {std::pair{6, 8}, std::pair{9, 8}, std::pair{6, 1}}) {
            const Buf stream = zarn::bench::deflate_raw(bytes, level, mem_level);
            kovrin::deflate::DeflateParser parser(uint64_t{1} << 32);
            auto parsed = parser.parse(stream);
            if (!parsed.ok()) std::abort();
            const auto& blocks = parsed.value().blocks;
            const auto& plain = parser.plain_text();
            namespace est = kovrin::estimator;
            bool refined = false;
            const double alone = best_of(rounds, [&] { (void)est::kovrin_parameter_estimator::estimate_kovrin_parameters(blocks, plain); });
            const double trial = best_of(rounds, [&] { (void)est::matching_trial::estimate_parameters(blocks, plain, 4096); });
            const double all = best_of(rounds, [&] {
                auto before = est::matching_trial::estimate_parameters(blocks, plain, 4096);
                auto after = est::parameter_trials::refine(before.value(), blocks, plain, 4096);
                refined = !(after == before.value());
            });
            const auto mb = [&](double s) { return zarn::bench::mbs(bytes.size(), s); };
            std::printf("%-22s %5d %4d %10.1f %12.1f %12.1f  %s\n", name.c_str(), level, mem_level, mb(alone),
                        mb(trial), mb(all), refined ? "yes" : "no");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    const auto inputs = zarn::bench::inputs_and_rounds(argc, argv, rounds, {"/usr/include/linux", "/usr/bin"}, 4 << 20);
    std::printf("%-22s %5s %4s %10s %8s  %s\n", "input", "level", "mem", "MB/s", "hash", "estimate");
    for (const auto& input : inputs) {
        const auto& name = input.first;  // named, not bound: clang 14 lambdas cannot capture bindings
        const auto& bytes = input.second;
        for (const auto& [level, mem_level] : {std::pair{6, 8}, std::pair{9, 8}, std::pair{6, 9}}) {
            const Buf stream = zarn::bench::deflate_raw(bytes, level, mem_level);
            kovrin::deflate::DeflateParser parser(uint64_t{1} << 32);
            auto parsed = parser.parse(stream);
            if (!parsed.ok()) {
                std::fprintf(stderr, "%s: %s\n", name.c_str(), parsed.error().message().c_str());
                return 1;
            }
            double best = 1e30;
            std::string estimate;
            unsigned tag = 0;
            for (int r = 0; r < rounds; ++r) {
                best = std::min(best, zarn::bench::cpu_seconds([&] {
                    auto p = kovrin::estimator::kovrin_parameter_estimator::estimate_kovrin_parameters(
                        parsed.value().blocks, parser.plain_text());
                    if (p.ok()) {
                        tag = unsigned(p.value().hash_algorithm.tag);
                        estimate = "max_chain " + std::to_string(p.value().max_chain) + ", nice " +
                                   std::to_string(p.value().nice_length) + ", policy " +
                                   std::to_string(unsigned(p.value().add_policy.tag));
                    } else {
                        estimate = p.error().message().substr(0, p.error().message().find('\n'));
                    }
                }));
            }
            std::printf("%-22s %5d %4d %10.1f %8u  %s\n", name.c_str(), level, mem_level,
                        zarn::bench::mbs(bytes.size(), best), tag, estimate.c_str());
        }
    }
    trial_rows(inputs, rounds);
    return 0;
}
