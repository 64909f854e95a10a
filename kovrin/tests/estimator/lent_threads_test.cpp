// The estimate on the caller's threads is the estimate without them: the
// add-policy replay cut into pieces, each primed with the steps before it,
// and the hash candidates replayed side by side, whatever order the pieces
// run in.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "deflate/deflate_reader.h"
#include "estimator/kovrin_parameter_estimator.h"
#include "estimator/replay.h"
#include "real_text.h"
#include "test_util.h"

namespace kovrin::estimator {
namespace {

using add_policy_estimator::DictionaryAddPolicy;

// Runs the items last to first, so no piece may count on the ones before it.
const ParallelFor backwards = [](size_t n, const std::function<void(size_t)>& work) {
    for (size_t i = n; i-- > 0;) work(i);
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
    for (int level : {1, 6, 9}) {
        SCOPED_TRACE(level);
        const auto stream = test::zlib_deflate(plain, level);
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
        auto lent = kovrin_parameter_estimator::estimate_kovrin_parameters(blocks, parser.plain_text(), backwards);
        ASSERT_EQ(lent.ok(), alone.ok());
        if (alone.ok()) {
            EXPECT_EQ(lent.value(), alone.value());
        }
    }
}

}  // namespace
}  // namespace kovrin::estimator
