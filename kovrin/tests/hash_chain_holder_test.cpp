// The match finder's insertion policies, search limits, hop counting and
// errors, case by case.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "hash_chain_holder.h"
#include "hash_chain_holder_print.h"

namespace kovrin::hash_chain_holder {

namespace {

using estimator::add_policy_estimator::DictionaryAddPolicy;
using estimator::kovrin_parameter_estimator::CompressionStrategy;
using hash_algorithm::HashAlgorithm;
using hash_algorithm::HashAlgorithmTag;
using kovrin_error::ExitCode;
using kovrin_input::PlainText;
using Kind = MatchResult::Kind;
using Policy = DictionaryAddPolicy::Tag;
using Fixed5Holder = HashChainHolderImpl<hash_chain::HashChainDefault<hash_algorithm::ZlibRotatingHashFixed<5, 32767>>>;

TokenPredictorParameters base_params(HashAlgorithm hash = HashAlgorithm::zlib_rotating(32767, 5)) {
    TokenPredictorParameters p;
    p.window_bits = 15;
    p.nice_length = 258;
    p.hash_algorithm = hash;
    return p;
}

PlainText text_of(std::vector<uint8_t> bytes) {
    PlainText t;
    t.data = std::move(bytes);
    return t;
}

PlainText text_of(const std::string& s) { return text_of(std::vector<uint8_t>(s.begin(), s.end())); }

// Passes the cursor over `n` bytes one at a time, as literals.
void feed(HashChainHolder& h, KovrinInput& in, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        h.update_hash(in, 1);
        in.advance(1);
    }
}

// The holder with every byte before `pos` passed as a literal.
struct Fed {
    std::unique_ptr<HashChainHolder> holder;
    KovrinInput in;
};
Fed fed_to(const TokenPredictorParameters& p, const PlainText& t, uint32_t pos) {
    Fed f{new_hash_chain_holder(p), KovrinInput(t, 0)};
    feed(*f.holder, f.in, pos);
    return f;
}

MatchResult none() { return MatchResult{Kind::NoMoreMatchesFound, {}}; }
MatchResult no_input() { return MatchResult{Kind::NoInput, {}}; }

TEST(HashChainHolder, NoInput) {
    const PlainText t3 = text_of("xabcabc");
    const HashAlgorithm crc = HashAlgorithm::make(HashAlgorithmTag::Crc32c);
    {
        // Three bytes left: enough for a 3-byte chain, not for a 4-byte one.
        Fed f = fed_to(base_params(), t3, 4);
        EXPECT_EQ(f.holder->match_token_0(f.in, 0, 0), MatchResult::success(3, 3));
        Fed g = fed_to(base_params(crc), t3, 4);
        EXPECT_EQ(g.holder->match_token_0(g.in, 0, 0), no_input());
        f.in.advance(1);
        EXPECT_EQ(f.holder->match_token_0(f.in, 0, 0), no_input());
    }
    // One byte ahead with a previous length of 257 may still find 258; 258 cannot be beaten.
    const PlainText run = text_of(std::vector<uint8_t>(600, 'x'));
    for (HashAlgorithm h : {HashAlgorithm::zlib_rotating(32767, 5), crc, HashAlgorithm::make(HashAlgorithmTag::Libdeflate4)}) {
        Fed f = fed_to(base_params(h), run, 10);
        EXPECT_EQ(f.holder->match_token_1(f.in, 257, 0), MatchResult::success(258, 1));
        EXPECT_EQ(f.holder->match_token_1(f.in, 258, 0), no_input());
        // 259 bytes left: 258 after the one-byte step.
        KovrinInput near_end(run, 600 - 259);
        Fed g = fed_to(base_params(h), run, 600 - 259);
        EXPECT_EQ(g.holder->match_token_1(g.in, 257, 0), MatchResult::success(258, 1));
        EXPECT_EQ(g.holder->match_token_1(g.in, 0, 0), MatchResult::success(258, 1));
    }
}

// Without matches to the stream start, stream position 0 is never a source.
TEST(HashChainHolder, StreamStart) {
    const PlainText run = text_of(std::vector<uint8_t>(20, 'r'));
    for (bool at_start : {false, true}) {
        TokenPredictorParameters p = base_params();
        p.matches_at_stream_start = at_start;
        Fed f = fed_to(p, run, 0);
        // Cursor 0, one ahead: S = 1, the cursor itself is the candidate.
        EXPECT_EQ(f.holder->match_token_1(f.in, 0, 0), at_start ? MatchResult::success(19, 1) : none());
        feed(*f.holder, f.in, 1);
        EXPECT_EQ(f.holder->match_token_1(f.in, 0, 0), MatchResult::success(18, 1));
        // At the cursor, position 0 is one back.
        EXPECT_EQ(f.holder->match_token_0(f.in, 0, 0), at_start ? MatchResult::success(19, 1) : none());
    }
}

TEST(HashChainHolder, Strategies) {
    // "abcabc..." has matches at distance 3 only; a run at distance 1.
    std::string s;
    for (int i = 0; i < 40; ++i) s += "abc";
    const PlainText periodic = text_of(s + std::string(40, 'z'));
    struct Case {
        CompressionStrategy strategy;
        bool very_far;
        MatchResult at_periodic;
        MatchResult in_run;
    };
    const Case cases[] = {
        {CompressionStrategy::Default, false, MatchResult::success(114, 3), MatchResult::success(38, 1)},
        {CompressionStrategy::RunLength, false, none(), MatchResult::success(38, 1)},
        {CompressionStrategy::LiteralsOnly, false, none(), none()},
        {CompressionStrategy::Store, false, none(), none()},
        {CompressionStrategy::RunLength, true, MatchResult::success(114, 3), MatchResult::success(38, 1)},
        {CompressionStrategy::LiteralsOnly, true, MatchResult::success(114, 3), MatchResult::success(38, 1)},
        {CompressionStrategy::Store, true, MatchResult::success(114, 3), MatchResult::success(38, 1)},
    };
    for (const Case& c : cases) {
        TokenPredictorParameters p = base_params();
        p.strategy = c.strategy;
        p.very_far_matches_detected = c.very_far;
        Fed f = fed_to(p, periodic, 6);
        EXPECT_EQ(f.holder->match_token_0(f.in, 0, 0), c.at_periodic) << int(c.strategy) << c.very_far;
        Fed g = fed_to(p, periodic, 122);
        EXPECT_EQ(g.holder->match_token_0(g.in, 0, 0), c.in_run) << int(c.strategy) << c.very_far;
    }
}

// Zeros with 8-byte markers: no zero position shares a marker's hash.
std::vector<uint8_t> zeros_with(std::initializer_list<std::pair<uint32_t, std::string>> marks, size_t size) {
    std::vector<uint8_t> b(size, 0);
    for (const auto& [at, m] : marks) std::copy(m.begin(), m.end(), b.begin() + at);
    return b;
}

// With a window of 32768 the first candidate may lie 32507 back, later
// ones 32506; under very far matches the window itself is the limit.
TEST(HashChainHolder, DistanceLimits) {
    const std::string m = "\x01\x02\x03\x04\x05\x06\x07\x08";
    const std::string m3 = "\x01\x02\x03\x7f\x7f\x7f\x7f\x7f";
    struct Case {
        uint32_t distance;
        bool first;  // the only candidate, else behind a 3-byte one 100 back
        bool very_far;
        uint32_t want_dist;  // 0: nothing
    };
    const Case cases[] = {
        {32507, true, false, 32507}, {32508, true, false, 0},    {32506, false, false, 32506},
        {32507, false, false, 100},  {32768, true, true, 32768}, {32768, false, true, 32768},
    };
    for (const Case& c : cases) {
        const uint32_t a = 50, cur = a + c.distance;
        PlainText t = c.first ? text_of(zeros_with({{a, m}, {cur, m}}, cur + 300))
                              : text_of(zeros_with({{a, m}, {cur - 100, m3}, {cur, m}}, cur + 300));
        TokenPredictorParameters p = base_params();
        p.very_far_matches_detected = c.very_far;
        Fed f = fed_to(p, t, cur);
        const MatchResult r = f.holder->match_token_0(f.in, 0, 0);
        if (c.want_dist == 0) {
            EXPECT_EQ(r, none()) << c.distance;
        } else {
            EXPECT_EQ(r.kind, Kind::Success) << c.distance;
            EXPECT_EQ(r.reference.distance(), c.want_dist) << c.distance;
        }
    }
}

// Candidates 20 back (3 equal bytes), 40 back (6), 60 back (6), 80 back (12).
PlainText ladder() {
    const std::string m = "ABCDEFGHIJKLM";
    return text_of(zeros_with({{100, m.substr(0, 12) + "x"},
                               {120, m.substr(0, 6) + "y"},
                               {140, m.substr(0, 6) + "y"},
                               {160, m.substr(0, 3) + "z"},
                               {180, m}},
                              400));
}

TEST(HashChainHolder, DepthNiceAndTies) {
    const PlainText t = ladder();
    struct Case {
        uint32_t depth;
        uint32_t nice;
        MatchResult want;
    };
    const Case cases[] = {
        {1, 258, MatchResult::success(3, 20)},  // one candidate examined
        {2, 258, MatchResult::success(6, 40)},
        {3, 258, MatchResult::success(6, 40)},  // equal length: the nearer stays
        {4, 258, MatchResult::success(12, 80)},
        {0, 258, MatchResult::success(12, 80)},  // no limit
        {0, 6, MatchResult::success(6, 40)},     // nice reached
        {0, 5, MatchResult::success(6, 40)},
        {0, 3, MatchResult::success(3, 20)},
    };
    for (const Case& c : cases) {
        TokenPredictorParameters p = base_params();
        p.nice_length = c.nice;
        Fed f = fed_to(p, t, 180);
        EXPECT_EQ(f.holder->match_token_0(f.in, 0, c.depth), c.want) << c.depth << "/" << c.nice;
    }
    // nice 8 stops at a 10-byte match though a longer one follows.
    const PlainText u = text_of(zeros_with({{100, "PQRSTUVWXYZ["}, {120, "PQRSTUVWXY!!"}, {140, "PQRSTUVWXYZ["}}, 300));
    TokenPredictorParameters p = base_params();
    p.nice_length = 8;
    Fed f = fed_to(p, u, 140);
    EXPECT_EQ(f.holder->match_token_0(f.in, 0, 0), MatchResult::success(10, 20));
    p.nice_length = 258;
    Fed g = fed_to(p, u, 140);
    EXPECT_EQ(g.holder->match_token_0(g.in, 0, 0).reference.distance(), 40u);
}

// Stream positions in a fixed-hash chain over zeros, where every position
// hashes to 0: the walk from head 0 lists them all.
std::set<uint32_t> held(const HashChainHolder& h) {
    const auto& chain = dynamic_cast<const Fixed5Holder&>(h).chain();
    std::set<uint32_t> out;
    for (uint32_t e = chain.table().head[0]; e != 0; e = chain.table().next(e)) out.insert(e + chain.total_shift());
    return out;
}

TEST(HashChainHolder, AddPolicies) {
    const PlainText zeros = text_of(std::vector<uint8_t>(40000, 0));
    struct Case {
        DictionaryAddPolicy policy;
        uint32_t at;
        uint32_t length;
        std::set<uint32_t> want;
    };
    const DictionaryAddPolicy all{Policy::AddAll, 0}, first8{Policy::AddFirst, 8}, last8{Policy::AddFirstAndLast, 8},
        tail{Policy::AddFirstExcept4K, 0}, edge{Policy::AddFirstAndWindowEdge, 0};
    const Case cases[] = {
        {all, 100, 4, {100, 101, 102, 103}},
        {first8, 100, 8, {100, 101, 102, 103, 104, 105, 106, 107}},
        {first8, 100, 9, {100}},
        {last8, 100, 8, {100, 101, 102, 103, 104, 105, 106, 107}},
        {last8, 100, 9, {100, 108}},
        {tail, 4092, 1, {4092}},
        {tail, 4093, 1, {}},
        {tail, 4095, 1, {}},
        {tail, 4095 + 4096, 10, {}},
        {tail, 4096, 10, {4096}},
        {edge, 32500, 10, {32500, 32509}},
        {edge, 32400, 10, {32400}},
        {edge, 32760, 10, {32760}},
        {edge, 32506, 1, {32506}},
        {edge, 32496, 10, {32496, 32505}},
        {edge, 32495, 10, {32495}},
    };
    for (const Case& c : cases) {
        TokenPredictorParameters p = base_params();
        p.add_policy = c.policy;
        auto h = new_hash_chain_holder(p);
        KovrinInput in(zeros, c.at);
        h->update_hash(in, c.length);
        EXPECT_EQ(held(*h), c.want) << int(c.policy.tag) << " at " << c.at << " len " << c.length;
    }
    // Literals over 4 KiB boundaries leave out 4093-4095 of every block.
    TokenPredictorParameters p = base_params();
    p.add_policy = tail;
    Fed f = fed_to(p, zeros, 8200);
    const std::set<uint32_t> h = held(*f.holder);
    EXPECT_EQ(h.size(), 8200u - 6);
    for (uint32_t q : {4093u, 4094u, 4095u, 8189u, 8190u, 8191u}) EXPECT_EQ(h.count(q), 0u) << q;
}

// Hops count the candidates with the target's length up to the target, and
// hop_match walks them back.
TEST(HashChainHolder, HopsAndBack) {
    const PlainText t = text_of(zeros_with({{100, "hopsX"}, {110, "hopsY"}, {120, "hopsX"}, {130, "hopsZ"}, {140, "hopsX"}}, 300));
    for (HashAlgorithm h : {HashAlgorithm::zlib_rotating(32767, 5), HashAlgorithm::make(HashAlgorithmTag::Crc32c)}) {
        Fed f = fed_to(base_params(h), t, 140);
        // Chain order: 130 (4 bytes), 120 (5), 110 (4), 100 (5).
        struct Case {
            uint32_t len;
            uint32_t dist;
            uint32_t hops;
        };
        for (const Case& c : {Case{5, 20, 1}, Case{5, 40, 2}, Case{4, 10, 1}, Case{4, 30, 3}, Case{4, 40, 4}, Case{3, 40, 4}}) {
            auto hops = f.holder->calculate_hops(f.in, DeflateTokenReference::make(c.len, c.dist));
            ASSERT_TRUE(hops.ok()) << hops.error().message();
            EXPECT_EQ(hops.value(), c.hops) << c.len << "/" << c.dist;
            auto back = f.holder->hop_match(f.in, c.len, c.hops);
            ASSERT_TRUE(back.ok()) << back.error().message();
            EXPECT_EQ(back.value(), c.dist);
        }
        auto beyond = f.holder->hop_match(f.in, 5, 3);
        ASSERT_FALSE(beyond.ok());
        EXPECT_EQ(beyond.error().exit_code(), ExitCode::RecompressFailed);
    }
    // libdeflate's chain offers 130 (the newest 3-byte position) first and
    // again in its 4-byte chain: both visits count.
    Fed g = fed_to(base_params(HashAlgorithm::make(HashAlgorithmTag::Libdeflate4)), t, 140);
    EXPECT_EQ(g.holder->calculate_hops(g.in, DeflateTokenReference::make(4, 20)).value(), 3u);
    EXPECT_EQ(g.holder->calculate_hops(g.in, DeflateTokenReference::make(4, 10)).value(), 1u);
    EXPECT_EQ(g.holder->hop_match(g.in, 4, 1).value(), 10u);
    EXPECT_EQ(g.holder->hop_match(g.in, 4, 2).value(), 10u);
    EXPECT_EQ(g.holder->hop_match(g.in, 4, 3).value(), 20u);
    EXPECT_EQ(g.holder->calculate_hops(g.in, DeflateTokenReference::make(5, 20)).value(), 1u);
}

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

TEST(HashChainHolder, HopErrors) {
    const PlainText t = text_of(zeros_with({{100, "hopsX"}, {140, "hopsX"}}, 150));
    Fed f = fed_to(base_params(), t, 140);
    struct Case {
        uint32_t len;
        uint32_t hops;
        const char* message;
    };
    const Case cases[] = {
        {5, 0, "no match found"}, {0, 1, "no match found"}, {1, 1, "no match found"}, {2, 1, "no match found"},
        {2, 0, "no match found"}, {0, 0, "no match found"}, {5, 2, "no match found"}, {11, 1, "not enough data left to match"},
        {300, 1, "not enough data left to match"}, {0xFFFFFFFF, 0xFFFFFFFF, "not enough data left to match"},
    };
    for (const Case& c : cases) {
        auto r = f.holder->hop_match(f.in, c.len, c.hops);
        ASSERT_FALSE(r.ok()) << c.len << "/" << c.hops;
        EXPECT_EQ(r.error().exit_code(), ExitCode::RecompressFailed);
        EXPECT_EQ(first_line(r.error().message()), c.message);
        EXPECT_NE(r.error().message().find("\n at hash_chain_holder.cpp:"), std::string::npos) << r.error().message();
    }
    auto long_target = f.holder->calculate_hops(f.in, DeflateTokenReference::make(11, 40));
    ASSERT_FALSE(long_target.ok());
    EXPECT_EQ(long_target.error().exit_code(), ExitCode::InvalidDeflate);
    EXPECT_EQ(first_line(long_target.error().message()), "max_len < target_reference.len()");
}

// A target that is not among the candidates is code 20 "no match found",
// and nothing reaches standard output, for every holder kind.
TEST(HashChainHolder, MatchNotFoundIsSilent) {
    const PlainText t = text_of(zeros_with({{100, "hopsX"}, {140, "hopsX"}}, 300));
    for (HashAlgorithmTag tag : {HashAlgorithmTag::None, HashAlgorithmTag::ZlibRotating, HashAlgorithmTag::Crc32c,
                                 HashAlgorithmTag::Libdeflate4}) {
        HashAlgorithm h = tag == HashAlgorithmTag::ZlibRotating ? HashAlgorithm::zlib_rotating(32767, 5) : HashAlgorithm::make(tag);
        Fed f = fed_to(base_params(h), t, 140);
        for (uint32_t dist : {39u, 41u, 140u}) {
            testing::internal::CaptureStdout();
            auto r = f.holder->calculate_hops(f.in, DeflateTokenReference::make(5, dist));
            std::fflush(stdout);
            const std::string out = testing::internal::GetCapturedStdout();
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().exit_code(), ExitCode::MatchNotFound);
            EXPECT_EQ(first_line(r.error().message()), "no match found");
            EXPECT_NE(r.error().message().find("\n at hash_chain_holder.cpp:"), std::string::npos);
            EXPECT_EQ(out, "") << int(tag);
        }
        // Within the window, the target is found (the empty holder finds nothing).
        auto ok = f.holder->calculate_hops(f.in, DeflateTokenReference::make(5, 40));
        EXPECT_EQ(ok.ok(), tag != HashAlgorithmTag::None);
    }
}

TEST(HashChainHolder, EmptyHolder) {
    const PlainText run = text_of(std::vector<uint8_t>(100, 'e'));
    Fed f = fed_to(base_params(HashAlgorithm::make(HashAlgorithmTag::None)), run, 50);
    EXPECT_EQ(f.holder->match_token_0(f.in, 0, 0), none());
    EXPECT_EQ(f.holder->match_token_1(f.in, 0, 0), none());
    auto r = f.holder->hop_match(f.in, 5, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().exit_code(), ExitCode::RecompressFailed);
    EXPECT_EQ(first_line(r.error().message()), "no match found");
}

TEST(HashChainHolder, MatchResultDebug) {
    EXPECT_EQ(MatchResult::success(3, 1).debug_string(), "Success(DeflateTokenReference { len: 3, dist: 1 })");
    EXPECT_EQ(no_input().debug_string(), "NoInput");
    EXPECT_EQ(none().debug_string(), "NoMoreMatchesFound");
}

// A chunk far into a stream (past 2 GiB): the dictionary is entered after a
// rebase and the chunk's first bytes match into it.
TEST(HashChainHolder, ChunkPastTwoGiB) {
    std::string dict = "dictionary words, dictionary words";
    PlainText t = text_of(dict + "words, dictionary");
    t.prefix_length = int32_t(dict.size());
    t.pos_offset = int32_t(uint32_t(3) << 30);
    auto h = new_hash_chain_holder(base_params());
    KovrinInput in(t, 0);
    h->rebase(in);
    feed(*h, in, uint32_t(dict.size()));
    const MatchResult r = h->match_token_0(in, 0, 0);
    // "words, dictionary" from the dictionary's first "words".
    EXPECT_EQ(r, MatchResult::success(17, 23));
    auto hops = h->calculate_hops(in, r.reference);
    ASSERT_TRUE(hops.ok());
    EXPECT_EQ(h->hop_match(in, r.reference.length(), hops.value()).value(), 23u);
}

// Positions that lacked a hash window when the text ended at the cursor are
// entered afterwards.
TEST(HashChainHolder, AddMissingPreviousHash) {
    const PlainText head = text_of("xyzxy");
    const PlainText whole = text_of("xyzxyzxyz");
    for (bool add : {false, true}) {
        auto h = new_hash_chain_holder(base_params());
        KovrinInput in(head, 0);
        feed(*h, in, 5);  // positions 3 and 4 lack a third byte
        if (add) h->add_missing_previous_hash(KovrinInput(whole, 5));
        // At 6, "xyz" 3 back is position 3.
        auto hops = h->calculate_hops(KovrinInput(whole, 6), DeflateTokenReference::make(3, 3));
        EXPECT_EQ(hops.ok(), add);
        if (add) {
            EXPECT_EQ(hops.value(), 1u);
        }
    }
}

}  // namespace
}  // namespace kovrin::hash_chain_holder
