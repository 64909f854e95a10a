// zstd's fast and double-fast match finders: their sequences restore the block, agree with libzstd's own sequences at levels 1 and 3, and the edge cases.
#define ZSTD_STATIC_LINKING_ONLY
#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <tuple>
#include <vector>

#include "rezstd/dfast.h"
#include "rezstd/fast.h"
#include "rezstd/inputs.h"
#include "support.h"

namespace zarn {
namespace {

using test::Buf;
using namespace rezstd;

// (literal length, match length, offset); the last entry holds the block's
// trailing literals with match length 0.
using Triple = std::tuple<size_t, size_t, size_t>;

// Resolves the finder's codes to offsets with zstd's repeat rules and
// replays them on top of content[0, s); the result must equal the block.
std::vector<Triple> replay(const Buf& content, size_t s, const fast::SeqStore& st, uint32_t r1, uint32_t r2,
                           Buf& rebuilt) {
    std::vector<Triple> out;
    // rebuilt starts with the content before the block so offsets can reach back into it.
    rebuilt.assign(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(s));
    size_t lit = 0;
    for (size_t i = 0; i < st.sequences.size(); ++i) {
        const auto& q = st.sequences[i];
        size_t ll = q.lit_len, ml = size_t{q.match_len_minus3} + 3;
        // At most one sequence carries the long marker, which adds 65536 to its literal or match
        // length; long_index names that sequence.
        if (st.long_type == fast::LONG_LITERALS && st.long_index == i) ll += 65536;
        if (st.long_type == fast::LONG_MATCH && st.long_index == i) ml += 65536;
        size_t off;
        // Codes above 3 are explicit offsets, code - 3, pushed onto the repeat history. From r1 =
        // 1, r2 = 4, code 10 gives offset 7 and leaves r1 = 7, r2 = 1.
        if (q.offset_code > 3) {
            off = q.offset_code - 3;
            r2 = r1;
            r1 = static_cast<uint32_t>(off);
        } else if (ll > 0) {
            // After literals the finder may use only repeat code 1, the most recent offset.
            EXPECT_EQ(q.offset_code, 1u);
            off = r1;
        } else {
            // With no literals, repeat code 1 names the second offset, which then swaps to the
            // front: from r1 = 7, r2 = 1 the match uses offset 1 and leaves r1 = 1, r2 = 7.
            off = r2;
            std::swap(r1, r2);
        }
        // A sequence that takes more literals than are stored, has offset 0, or reaches before the
        // start of rebuilt once its literals are added fails the test and ends the replay early.
        if (lit + ll > st.literals.size() || off == 0 || off > rebuilt.size() + ll) {
            ADD_FAILURE() << "sequence " << i << " reaches outside";
            return out;
        }
        rebuilt.insert(rebuilt.end(), st.literals.begin() + static_cast<std::ptrdiff_t>(lit),
                       st.literals.begin() + static_cast<std::ptrdiff_t>(lit + ll));
        lit += ll;
        // Copying one byte at a time lets a match overlap its own output: offset 1 with length 10
        // repeats the last byte ten times.
        for (size_t k = 0; k < ml; ++k) rebuilt.push_back(rebuilt[rebuilt.size() - off]);
        out.emplace_back(ll, ml, off);
    }
    // The trailing entry has the form of libzstd's final sequence, match length and offset 0, so
    // the two lists compare directly.
    out.emplace_back(st.literals.size() - lit, 0, 0);
    rebuilt.insert(rebuilt.end(), st.literals.begin() + static_cast<std::ptrdiff_t>(lit), st.literals.end());
    return out;
}

// The hash tables of one job, 2^hash_log and 2^chain_log entries; they persist across the blocks
// given to the same job.
struct Job {
    fast::Params params;
    std::vector<uint32_t> long_table, short_table;
    explicit Job(const fast::Params& p) : params(p), long_table(size_t{1} << p.hash_log), short_table(size_t{1} << p.chain_log) {}
};

// Runs one finder over the whole input as one block from a fresh job.
std::vector<Triple> run_finder(bool dfast, const Buf& in, const fast::Params& p, unsigned generation, Buf& rebuilt,
                               uint32_t reps[2]) {
    Job job(p);
    fast::SeqStore st;
    // The finder updates reps in place, so the starting values are copied for replay first.
    uint32_t r1 = reps[0], r2 = reps[1];
    if (dfast)
        dfast::compress_block(in.data(), 0, in.size(), job.long_table.data(), job.short_table.data(), p, 2, reps,
                              fast::flags_for(generation), st);
    else
        fast::compress_block(in.data(), 0, in.size(), job.long_table.data(), p, 2, reps, fast::flags_for(generation), st);
    return replay(in, 0, st, r1, r2, rebuilt);
}

// libzstd's sequences of a one-block frame.
std::vector<Triple> zstd_sequences(const Buf& in, int level) {
    // ZSTD_generateSequences is part of libzstd's experimental API, reachable through
    // ZSTD_STATIC_LINKING_ONLY.
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
    std::vector<ZSTD_Sequence> seqs(ZSTD_sequenceBound(in.size()));
    size_t n = ZSTD_generateSequences(cctx, seqs.data(), seqs.size(), in.data(), in.size());
    ZSTD_freeCCtx(cctx);
    EXPECT_FALSE(ZSTD_isError(n));
    std::vector<Triple> out;
    for (size_t i = 0; i < n && !ZSTD_isError(n); ++i) {
        const auto& q = seqs[i];
        // A literal-only entry, such as the trailing one, gets offset 0 to match replay's trailing
        // entry.
        out.emplace_back(q.litLength, q.matchLength, q.matchLength ? q.offset : 0);
    }
    return out;
}

fast::Params params_of(int level, size_t n) {
    // ZSTD_getCParams gives the parameters libzstd picks for this level and source size, so both
    // sides search with the same settings.
    ZSTD_compressionParameters c = ZSTD_getCParams(level, n, 0);
    fast::Params p;
    p.window_log = c.windowLog;
    p.chain_log = c.chainLog;
    p.hash_log = c.hashLog;
    p.min_match = c.minMatch;
    p.target_length = c.targetLength;
    return p;
}

TEST(RezstdFinders, SequencesRestoreEveryInputAndRepeat) {
    // Sizes above 128 KiB are left out so each input is a single block.
    for (size_t n : test::rezstd::boundary_sizes(false)) {
        if (n > 131072) continue;
        for (const auto& input : test::rezstd::inputs_of_size(n)) {
            for (bool dfast : {false, true}) {
                fast::Params p = params_of(dfast ? 3 : 1, n);
                for (unsigned g = 0; g < 3; ++g) {
                    // Running each case twice from fresh jobs checks that the sequences and the
                    // final repeat offset are deterministic.
                    uint32_t reps[2] = {1, 4}, again[2] = {1, 4};
                    Buf rebuilt, rebuilt2;
                    auto a = run_finder(dfast, input.bytes, p, g, rebuilt, reps);
                    auto b = run_finder(dfast, input.bytes, p, g, rebuilt2, again);
                    ASSERT_EQ(rebuilt, input.bytes) << input.name << " " << n << " dfast " << dfast << " gen " << g;
                    ASSERT_EQ(a, b);
                    ASSERT_EQ(reps[0], again[0]);
                }
            }
        }
    }
}


// The decisive check: on one-block inputs the finders must give exactly the
// sequences libzstd's own encoder finds at level 1 (fast) and 3 (double fast).
// Debian's 1.5.4 agrees with generations 0 and 1 on all of these; double fast
// of generation 2 takes a different match on text and binaries.
TEST(RezstdFinders, MatchLibzstdSequences) {
    // The sizes include neighbours of 16384 and reach the 128 KiB block maximum.
    std::vector<size_t> sizes = {16, 17, 31, 64, 100, 1000, 4097, 16383, 16384, 16385, 65536, 100000, 131072};
    size_t gen2_differs = 0;
    for (size_t n : sizes) {
        for (const auto& input : test::rezstd::inputs_of_size(n)) {
            for (int level : {1, 3}) {
                auto want = zstd_sequences(input.bytes, level);
                for (unsigned g = 0; g < 3; ++g) {
                    uint32_t reps[2] = {1, 4};
                    Buf rebuilt;
                    // Level 3 runs the double fast finder, level 1 the fast one.
                    bool same = run_finder(level == 3, input.bytes, params_of(level, n), g, rebuilt, reps) == want;
                    if (g < 2)
                        EXPECT_TRUE(same) << input.name << " " << n << " level " << level << " generation " << g;
                    else if (!same)
                        ++gen2_differs;
                }
            }
        }
    }
    EXPECT_GT(gen2_differs, 0u) << "the generation-2 double fast differences are not exercised";
}

// A block built to show one behaviour, run with explicit parameters.
struct Edge {
    // min_sequences is a lower bound on the sequence count, and 0 demands no sequences at all.
    std::string name;
    Buf input;
    bool dfast;
    unsigned generation;
    uint32_t reps[2];
    size_t min_sequences;
    uint8_t long_type;
    uint32_t reps_after[2];  // 0 = not checked
};

// Concatenates times copies of part.
Buf repeat(const Buf& part, size_t times) {
    Buf out;
    for (size_t i = 0; i < times; ++i) out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(RezstdFinders, EdgeCases) {
    // Fixed parameters, independent of input size: a 2^17 window, 2^14 entries per table and a
    // minimum match of 5.
    fast::Params p;
    p.window_log = 17;
    p.hash_log = 14;
    p.chain_log = 14;
    p.min_match = 5;
    // 70000 random bytes before 4000 zeros put more than 65535 literals before the first match,
    // which needs LONG_LITERALS; 1000 random bytes repeated 80 times give a 79000-byte repeat,
    // longer than 65535 + 3, which needs LONG_MATCH.
    Buf rnd = test::random_bytes(70000, 9);
    Buf lit_then_match(rnd);
    lit_then_match.insert(lit_then_match.end(), 4000, 0);
    Buf long_match(rnd.begin(), rnd.begin() + 1000);
    long_match = repeat(long_match, 80);
    Buf text = test::rezstd::take(test::rezstd::text_source(), 20000);
    std::vector<Edge> cases = {
        // too short for a search: all literals, far repeat offsets come back
        {"fast 9 bytes", Buf(9, 'a'), false, 1, {1, 4}, 0, 0, {1, 4}},
        {"dfast 9 bytes", Buf(9, 'a'), true, 1, {1, 4}, 0, 0, {1, 4}},
        {"fast 7 bytes", Buf(7, 'a'), false, 0, {1, 4}, 0, 0, {1, 4}},
        // offsets beyond the window start are parked and restored
        {"fast far reps gen 0", Buf(11, 'b'), false, 0, {500, 900}, 0, 0, {500, 500}},
        {"fast far reps gen 1", Buf(11, 'b'), false, 1, {500, 900}, 0, 0, {500, 900}},
        // a block that finds a match keeps the parked first offset as the second
        {"dfast far reps gen 2", Buf(11, 'b'), true, 2, {500, 900}, 1, 0, {1, 500}},
        // zero repeat offsets: the first match must be explicit
        {"fast zero reps", repeat({'x', 'y', 'z', 'w', 'v'}, 40), false, 1, {0, 0}, 1, 0, {5, 0}},
        {"dfast zero reps", repeat({'x', 'y', 'z', 'w', 'v'}, 40), true, 1, {0, 0}, 1, 0, {5, 0}},
        // 16-bit length fields with the marker
        {"fast long literals", lit_then_match, false, 1, {1, 4}, 1, fast::LONG_LITERALS, {0, 0}},
        {"dfast long literals", lit_then_match, true, 2, {1, 4}, 1, fast::LONG_LITERALS, {0, 0}},
        {"fast long match", long_match, false, 0, {1, 4}, 1, fast::LONG_MATCH, {0, 0}},
        {"dfast long match", long_match, true, 0, {1, 4}, 1, fast::LONG_MATCH, {0, 0}},
        {"text gen 0", text, false, 0, {1, 4}, 100, 0, {0, 0}},
        {"text gen 2", text, true, 2, {1, 4}, 100, 0, {0, 0}},
    };
    for (auto& c : cases) {
        Job job(p);
        fast::SeqStore st;
        uint32_t reps[2] = {c.reps[0], c.reps[1]};
        auto f = fast::flags_for(c.generation);
        if (c.dfast)
            dfast::compress_block(c.input.data(), 0, c.input.size(), job.long_table.data(), job.short_table.data(), p,
                                  2, reps, f, st);
        else
            fast::compress_block(c.input.data(), 0, c.input.size(), job.long_table.data(), p, 2, reps, f, st);
        Buf rebuilt;
        // replay starts from the case's initial repeat offsets, not from those the finder left in
        // reps.
        replay(c.input, 0, st, c.reps[0], c.reps[1], rebuilt);
        EXPECT_EQ(rebuilt, c.input) << c.name;
        EXPECT_GE(st.sequences.size(), c.min_sequences) << c.name;
        if (c.min_sequences == 0) {
            EXPECT_EQ(st.sequences.size(), 0u) << c.name;
        }
        EXPECT_EQ(st.long_type, c.long_type) << c.name;
        if (c.reps_after[0]) {
            EXPECT_EQ(reps[0], c.reps_after[0]) << c.name;
            EXPECT_EQ(reps[1], c.reps_after[1]) << c.name;
        }
    }
}

// A second block of the same job: literals start at the block start, the
// search sees the first block through the persisting tables.
TEST(RezstdFinders, SecondBlockUsesEarlierContent) {
    // The same 8000 bytes twice, coded as two blocks of one job, so the second block's search
    // finds the first copy through the tables.
    Buf text = test::rezstd::take(test::rezstd::text_source(), 8000);
    Buf in = text;
    in.insert(in.end(), text.begin(), text.end());
    for (bool dfast : {false, true}) {
        fast::Params p = params_of(dfast ? 3 : 1, in.size());
        Job job(p);
        fast::SeqStore st;
        uint32_t reps[2] = {1, 4};
        for (size_t s : {size_t{0}, text.size()}) {
            // Each block's starting repeat offsets are saved before the finder advances them.
            uint32_t r1 = reps[0], r2 = reps[1];
            if (dfast)
                dfast::compress_block(in.data(), s, s + text.size(), job.long_table.data(), job.short_table.data(), p,
                                      2, reps, fast::flags_for(1), st);
            else
                fast::compress_block(in.data(), s, s + text.size(), job.long_table.data(), p, 2, reps,
                                     fast::flags_for(1), st);
            Buf rebuilt;
            // With s set, rebuilt begins with all content before the block, including the first
            // block.
            auto seqs = replay(in, s, st, r1, r2, rebuilt);
            EXPECT_EQ(rebuilt, Buf(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(s + text.size())));
            if (s > 0) {
                EXPECT_LE(seqs.size(), 4u) << "the second copy is found as a few long matches";
            }
        }
    }
}
}  // namespace
}  // namespace zarn

namespace zarn {
namespace {

using test::Buf;
using namespace rezstd;

// Two-segment windows: every match stays within the window's lowest usable
// index, and the block restores, from a fresh and from a used table.
TEST(RezstdFinders, TwoSegmentsRestoreWithinTheWindow) {
    Buf text = test::rezstd::take(test::rezstd::text_source(), 60000);
    Buf mixed = test::rezstd::mixed(60000);
    for (const Buf* in : {&text, &mixed}) {
        for (bool dfast : {false, true}) {
            for (unsigned g = 0; g < 3; ++g) {
                for (size_t low_pos : {size_t{0}, size_t{12000}}) {
                    for (uint32_t first_rep : {1u, 0u, 40000u}) {
                        // Parameters for a 1 MiB source, larger than the 60000-byte inputs.
                        fast::Params p = params_of(dfast ? 3 : 1, 1 << 20);
                        Job job(p);
                        fast::SeqStore st;
                        // Positions are passed to the two-segment finders as indices from
                        // fast::index.
                        uint32_t low = fast::index(low_pos), prefix = fast::index(20000);
                        // A first offset of 0 pairs with a second of 0; 40000 points below low_pos
                        // 12000 from both block starts and before the input from the first.
                        uint32_t reps[2] = {first_rep, first_rep ? 4u : 0u};
                        uint32_t r1 = reps[0], r2 = reps[1];
                        // The two 15000-byte blocks share one job, so the second starts from the
                        // table the first filled and from the reps it left.
                        for (size_t s : {size_t{30000}, size_t{45000}}) {
                            r1 = reps[0], r2 = reps[1];
                            if (dfast)
                                dfast::compress_block_two_segments(in->data(), s, s + 15000, job.long_table.data(),
                                                                   job.short_table.data(), p, low, prefix, reps, st);
                            else
                                fast::compress_block_two_segments(in->data(), s, s + 15000, job.long_table.data(), p,
                                                                  low, prefix, reps, g, st);
                            Buf rebuilt;
                            auto seqs = replay(*in, s, st, r1, r2, rebuilt);
                            std::string what = std::to_string(dfast) + " gen " + std::to_string(g) + " low " +
                                               std::to_string(low_pos) + " rep " + std::to_string(first_rep);
                            ASSERT_EQ(rebuilt, Buf(in->begin(), in->begin() + static_cast<std::ptrdiff_t>(s + 15000)))
                                << what;
                            size_t at = s;
                            // Each match's source, at - off, must not lie below low_pos.
                            for (auto [ll, ml, off] : seqs) {
                                at += ll;
                                if (ml) {
                                    EXPECT_GE(at - off, low_pos) << what;
                                }
                                at += ml;
                            }
                            // More than 10 sequences per block shows the finder actually matched
                            // rather than emitting literals.
                            EXPECT_GT(seqs.size(), 10u) << what;
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace zarn
