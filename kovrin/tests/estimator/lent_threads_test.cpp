// The estimate on the caller's threads is the estimate without them: the
// add-policy replay cut into pieces, each primed with the steps before it,
// and the hash candidates replayed side by side, whatever order the pieces
// run in.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "deflate/deflate_reader.h"
#include "estimator/depth_estimator.h"
#include "estimator/kovrin_parameter_estimator.h"
#include "estimator/replay.h"
#include "kovrin.h"
#include "real_text.h"
#include "test_util.h"

namespace kovrin::estimator {
namespace {

using add_policy_estimator::DictionaryAddPolicy;

// Runs the items last to first, so no piece may count on the ones before it.
const ParallelFor backwards = [](size_t n, const std::function<void(size_t)>& work) {
    for (size_t i = n; i-- > 0;) work(i);
};

// Real threads taking items as they come: the hash candidates' pieces then
// drop out, stop each other and fall back to whole replays in whatever order
// the threads reach them.
const ParallelFor four_threads = [](size_t n, const std::function<void(size_t)>& work) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (size_t i; (i = next.fetch_add(1)) < n;) work(i);
        });
    for (std::thread& t : threads) t.join();
};

replay::Replay synthetic(size_t steps, uint32_t max_run, uint32_t max_distance, uint32_t max_length, uint32_t seed) {
    std::mt19937 rng(seed);
    replay::Replay r;
    r.room = std::make_unique<replay::ReplayStep[]>(steps);
    uint64_t pos = 0;
    for (size_t i = 0; i < steps; ++i) {
        const uint32_t run = std::uniform_int_distribution<uint32_t>(0, max_run)(rng);
        pos += run;
        const uint32_t reach = uint32_t(std::min<uint64_t>(pos, max_distance));
        const uint32_t d = reach == 0 ? 0 : std::uniform_int_distribution<uint32_t>(1, reach)(rng);
        const uint32_t len = std::uniform_int_distribution<uint32_t>(3, max_length)(rng);
        r.room[i] = {run, uint16_t(d), uint8_t(len - 3)};
        pos += len;
    }
    r.steps = std::span<const replay::ReplayStep>(r.room.get(), steps);
    r.block_ends = {steps};
    return r;
}

TEST(LentThreads, AddPolicyInPiecesIsTheWholeReplays) {
    struct Case {
        size_t steps;
        uint32_t max_run, max_distance, max_length;
    };
    // Past one piece (2^18 steps) and across several, with near and far
    // references, short and long matches, long literal runs.
    // Under the sanitizers two of them, once.
    const std::vector<Case> cases = {Case{300000, 4, 64, 10}, Case{700000, 2, 32768, 258}, Case{600000, 1500, 32768, 30},
                                     Case{900000, 8, 4096, 258}, Case{100, 4, 64, 10}};
    for (size_t k = 0; k < cases.size(); k += test::kSanitized ? 2 : 1) {
        const Case& c = cases[k];
        for (uint32_t seed = 1; seed <= (test::kSanitized ? 1u : 2u); ++seed) {
            SCOPED_TRACE(::testing::Message() << c.steps << " steps, run " << c.max_run << ", distance "
                                              << c.max_distance << ", length " << c.max_length << ", seed " << seed);
            const replay::Replay r = synthetic(c.steps, c.max_run, c.max_distance, c.max_length, seed);
            const DictionaryAddPolicy whole = add_policy_estimator::estimate_add_policy(r);
            const DictionaryAddPolicy pieces = add_policy_estimator::estimate_add_policy(r, backwards);
            EXPECT_EQ(pieces.tag, whole.tag);
            EXPECT_EQ(pieces.limit, whole.limit);
        }
    }
}

TEST(LentThreads, ReplayAndParametersOfARealStreamAreTheSame) {
    // Some MiB of text, then bytes with few matches: past two groups of
    // tokens and many add-policy pieces, with candidates that would have
    // stopped early replayed to their end.
    std::vector<uint8_t> plain = test::real_text(size_t{4} << 20);
    ASSERT_GE(plain.size(), size_t{3} << 20);
    std::mt19937 rng(7);
    for (size_t i = 0; i < (size_t{3} << 20); ++i) plain.push_back(uint8_t(rng() % 64));
    // memLevel 9 and 1 give the estimator other hash candidates to weigh.
    const std::pair<int, int> settings[] = {{1, 8}, {6, 8}, {9, 8}, {6, 9}, {6, 1}};
    for (const auto& [level, mem_level] : settings) {
        if (test::kSanitized && mem_level != 8) continue;
        SCOPED_TRACE(::testing::Message() << "level " << level << " memLevel " << mem_level);
        const auto stream = test::zlib_deflate(plain, level, Z_DEFAULT_STRATEGY, 15, mem_level);
        deflate::DeflateParser parser(uint64_t{1} << 30);
        auto parsed = parser.parse(stream);
        ASSERT_TRUE(parsed.ok());
        const auto& blocks = parsed.value().blocks;

        const replay::Replay whole = replay::replay_of(blocks);
        const replay::Replay groups = replay::replay_of(blocks, backwards);
        ASSERT_EQ(groups.steps.size(), whole.steps.size());
        for (size_t i = 0; i < whole.steps.size(); ++i) {
            const replay::ReplayStep a = whole.steps[i], b = groups.steps[i];
            ASSERT_TRUE(a.run == b.run && a.distance == b.distance && a.length_3 == b.length_3) << i;
        }
        EXPECT_EQ(groups.block_ends, whole.block_ends);
        EXPECT_EQ(groups.tail, whole.tail);

        auto alone = kovrin_parameter_estimator::estimate_kovrin_parameters(blocks, parser.plain_text());
        for (const ParallelFor* lend : {&backwards, &four_threads}) {
            auto lent = kovrin_parameter_estimator::estimate_kovrin_parameters(blocks, parser.plain_text(), *lend);
            ASSERT_EQ(lent.ok(), alone.ok());
            if (alone.ok()) {
                EXPECT_EQ(lent.value(), alone.value());
            }
        }

        // The chunked parse, whose plain text is made while the tokens'
        // facts are learnt on the other lent threads: the same parse.
        const stream_processor::AnalyzeConfig config{uint64_t{1} << 30, 4096, true};
        auto one = chunked::parse(stream, config);
        ASSERT_EQ(one.ok(), alone.ok());
        for (const ParallelFor* lend : {&backwards, &four_threads}) {
            auto lent = chunked::parse(stream, config, *lend);
            ASSERT_EQ(lent.ok(), one.ok());
            if (!one.ok()) continue;
            const chunked::Parsed &a = one.value(), &b = lent.value();
            EXPECT_EQ(b.parameters, a.parameters);
            EXPECT_TRUE(b.plain_text.data == a.plain_text.data);
            EXPECT_EQ(b.plain_ends, a.plain_ends);
            EXPECT_EQ(b.block_start_bits, a.block_start_bits);
            EXPECT_EQ(b.compressed_size, a.compressed_size);
            EXPECT_TRUE(b.blocks == a.blocks);
        }
    }
}

// A candidate's replay cut into pieces, each entering the steps that cover
// 64 KiB before it: where no piece is unsure, the pieces drop out when the
// whole replay does and otherwise find its depth and far distances. Every
// hash, under policies that enter every position and ones that skip most.
TEST(LentThreads, CandidatePiecesFindWhatTheWholeReplayFinds) {
    using hash_algorithm::HashAlgorithm;
    using hash_algorithm::HashAlgorithmTag;
    using depth_estimator::ReplayEnd;
    std::vector<uint8_t> plain = test::real_text(size_t{3} << 20);
    const std::vector<HashAlgorithm> hashes = {
        HashAlgorithm::make(HashAlgorithmTag::MiniZ),        HashAlgorithm::zlib_rotating(32767, 5),
        HashAlgorithm::zlib_rotating(2047, 4),                HashAlgorithm::zlib_rotating(8191, 4),
        HashAlgorithm::make(HashAlgorithmTag::Libdeflate4),  HashAlgorithm::make(HashAlgorithmTag::RandomVector),
        HashAlgorithm::make(HashAlgorithmTag::Libdeflate4Fast), HashAlgorithm::make(HashAlgorithmTag::ZlibNG),
        HashAlgorithm::make(HashAlgorithmTag::Crc32c)};
    const std::vector<DictionaryAddPolicy> policies = {{DictionaryAddPolicy::Tag::AddAll, 0},
                                                       {DictionaryAddPolicy::Tag::AddFirst, 8},
                                                       {DictionaryAddPolicy::Tag::AddFirstAndWindowEdge, 0}};
    size_t measured = 0;
    for (int level : {1, 6, 9}) {
        if (test::kSanitized && level != 6) continue;
        const auto stream = test::zlib_deflate(plain, level);
        deflate::DeflateParser parser(uint64_t{1} << 30);
        auto parsed = parser.parse(stream);
        ASSERT_TRUE(parsed.ok());
        const replay::Replay r = replay::replay_of(parsed.value().blocks);
        const auto& steps = r.steps;
        // Pieces of 40 000 steps: dozens of seams, some of them with a match
        // reaching across.
        struct Piece {
            size_t warm, from, to;
            uint32_t at;
        };
        std::vector<Piece> pieces;
        uint64_t at = 0;
        for (size_t from = 0; from < steps.size(); from += 40000) {
            Piece p{from, from, std::min(steps.size(), from + 40000), 0};
            uint64_t back = 0;
            while (p.warm > 0 && back < 65536) {
                --p.warm;
                back += steps[p.warm].run + steps[p.warm].match().length();
            }
            p.at = uint32_t(at - back);
            for (size_t k = p.from; k < p.to; ++k) at += steps[k].run + steps[k].match().length();
            pieces.push_back(p);
        }
        ASSERT_GE(pieces.size(), size_t{5});
        const std::atomic<bool> never{false};
        for (const HashAlgorithm& h : hashes) {
            for (const DictionaryAddPolicy& policy : policies) {
                SCOPED_TRACE(::testing::Message() << "level " << level << " hash " << int(h.tag) << "/" << h.mask
                                                  << " policy " << int(policy.tag));
                auto whole = depth_estimator::new_depth_estimator(h);
                const ReplayEnd whole_end = whole->replay(policy, parser.plain_text(), steps, r.tail, 0xFFFFFFFF);
                std::unique_ptr<depth_estimator::HashTableDepthEstimator> joined;
                bool any_unsure = false, dropped = false;
                for (const Piece& p : pieces) {
                    auto c = depth_estimator::new_piece_estimator(h);
                    const ReplayEnd end =
                        c->replay_piece(policy, parser.plain_text(), steps, p.warm, p.from, p.to, p.at, never);
                    any_unsure |= end == ReplayEnd::Unsure;
                    dropped |= end == ReplayEnd::DroppedOut;
                    if (end != ReplayEnd::Finished) continue;
                    if (joined) joined->absorb(*c);
                    else joined = std::move(c);
                }
                // A piece that drops out does so at a match it measured exactly.
                if (dropped) {
                    EXPECT_EQ(whole_end, ReplayEnd::DroppedOut);
                    ++measured;
                    continue;
                }
                // Every position entered and no match shorter than the hash:
                // nothing for a piece to be unsure of.
                const bool short_hash = h.tag == HashAlgorithmTag::MiniZ || h.tag == HashAlgorithmTag::ZlibRotating ||
                                        h.tag == HashAlgorithmTag::Libdeflate4 ||
                                        h.tag == HashAlgorithmTag::RandomVector;
                if (policy.tag == DictionaryAddPolicy::Tag::AddAll && short_hash) {
                    EXPECT_FALSE(any_unsure);
                }
                if (any_unsure) {
                    continue;
                }
                ++measured;
                ASSERT_EQ(whole_end, ReplayEnd::Finished);
                ASSERT_TRUE(joined);
                EXPECT_EQ(joined->max_chain_found(), whole->max_chain_found());
                for (uint32_t window : {1u << 10, 1u << 12, 1u << 15})
                    EXPECT_EQ(joined->very_far_matches_detected(window), whole->very_far_matches_detected(window));
                EXPECT_EQ(joined->hash_algorithm(), whole->hash_algorithm());
            }
        }
    }
    EXPECT_GE(measured, test::kSanitized ? size_t{4} : size_t{12});
}

}  // namespace
}  // namespace kovrin::estimator
