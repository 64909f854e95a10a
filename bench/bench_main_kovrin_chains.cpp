// Speed of the deflate engine's match finder: a driver enters every position
// into the hash chains and searches greedily at chain depths 128 and 4096
// (zlib's levels 6 and 9), next to zlib's deflate at levels 6 and 9 on the
// same text, which also codes its output. Rounds take turns; the best round
// of each, in thread CPU time (steadier than the wall clock on a shared
// machine), is reported in MB/s of input.
//
//   bench_main_kovrin_chains [--rounds N] [FILE...]
//
// Without files the text is the first 4 MiB of the headers under
// /usr/include/linux, in name order.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "bench_zlib.h"
#include "hash_chain_holder.h"

namespace {

using kovrin::estimator::add_policy_estimator::DictionaryAddPolicy;
using kovrin::hash_algorithm::HashAlgorithm;
using kovrin::hash_algorithm::HashAlgorithmTag;
using kovrin::hash_chain_holder::MatchResult;
using kovrin::hash_chain_holder::TokenPredictorParameters;
using kovrin::kovrin_input::KovrinInput;
using kovrin::kovrin_input::PlainText;
using zarn::bench::Buf;

// Greedy matching over the whole text; returns the number of matches.
size_t drive(const PlainText& text, HashAlgorithm hash, uint32_t depth, uint32_t nice) {
    TokenPredictorParameters p;
    p.window_bits = 15;
    p.nice_length = nice;
    p.hash_algorithm = hash;
    p.add_policy = DictionaryAddPolicy{DictionaryAddPolicy::Tag::AddAll, 0};
    auto holder = kovrin::hash_chain_holder::new_hash_chain_holder(p);
    KovrinInput in(text, 0);
    size_t matches = 0;
    while (!in.used_up()) {
        const MatchResult r = holder->match_token_0(in, 0, depth);
        uint32_t n = 1;
        if (r.kind == MatchResult::Kind::Success) {
            n = r.reference.length();
            ++matches;
        }
        holder->update_hash(in, n);
        in.advance(n);
    }
    return matches;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            files.push_back(argv[i]);
        }
    }
    std::vector<std::pair<std::string, Buf>> texts;
    if (files.empty()) {
        texts.emplace_back("/usr/include/linux (4 MiB)", zarn::bench::concatenated_files("/usr/include/linux", 4 << 20));
    }
    for (const auto& f : files) texts.emplace_back(f, zarn::bench::read_file(f));

    struct Finder {
        const char* name;
        HashAlgorithm hash;
    };
    const Finder finders[] = {
        {"zlib hash", HashAlgorithm::zlib_rotating(32767, 5)},
        {"libdeflate 4+3", HashAlgorithm::make(HashAlgorithmTag::Libdeflate4)},
        {"crc32c", HashAlgorithm::make(HashAlgorithmTag::Crc32c)},
    };
    for (const auto& input : texts) {
        const auto& name = input.first;  // named, not bound: clang 14 lambdas cannot capture bindings
        const auto& bytes = input.second;
        if (bytes.empty()) {
            std::fprintf(stderr, "%s: no text\n", name.c_str());
            return 1;
        }
        PlainText text;
        text.data = bytes;
        std::printf("%s: %zu bytes, best of %d rounds, MB/s of input\n", name.c_str(), bytes.size(), rounds);
        std::printf("  %-28s %10s %10s\n", "", "level 6", "level 9");
        double z6 = 1e30, z9 = 1e30;
        std::vector<double> best(2 * std::size(finders), 1e30);
        size_t out6 = 0, out9 = 0;
        std::vector<size_t> matches(best.size());
        for (int r = 0; r < rounds; ++r) {
            z6 = std::min(z6, zarn::bench::cpu_seconds([&] { out6 = zarn::bench::deflate_raw(bytes, 6).size(); }));
            z9 = std::min(z9, zarn::bench::cpu_seconds([&] { out9 = zarn::bench::deflate_raw(bytes, 9).size(); }));
            for (size_t f = 0; f < std::size(finders); ++f) {
                best[2 * f] = std::min(best[2 * f], zarn::bench::cpu_seconds(
                                                        [&] { matches[2 * f] = drive(text, finders[f].hash, 128, 128); }));
                best[2 * f + 1] = std::min(best[2 * f + 1], zarn::bench::cpu_seconds([&] {
                                               matches[2 * f + 1] = drive(text, finders[f].hash, 4096, 258);
                                           }));
            }
        }
        const size_t n = bytes.size();
        std::printf("  %-28s %10.1f %10.1f   (%zu and %zu bytes out)\n", "zlib deflate", zarn::bench::mbs(n, z6),
                    zarn::bench::mbs(n, z9), out6, out9);
        for (size_t f = 0; f < std::size(finders); ++f) {
            const std::string label = std::string("chains, ") + finders[f].name;
            std::printf("  %-28s %10.1f %10.1f   (%zu and %zu matches)\n", label.c_str(),
                        zarn::bench::mbs(n, best[2 * f]), zarn::bench::mbs(n, best[2 * f + 1]), matches[2 * f],
                        matches[2 * f + 1]);
        }
    }
    return 0;
}
