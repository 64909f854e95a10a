// The match finder against a slow walker that keeps, per hash value, the
// list of stream positions entered, and searches it byte by byte with no
// shortcuts: over random, repetitive, all-zero and real text long enough to
// renumber the tables several times, for every chain type, add policy and
// a range of depths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "hash_chain_holder.h"
#include "hash_chain_holder_print.h"
#include "real_text.h"
#include "test_util.h"

namespace kovrin::hash_chain_holder {

namespace {

using estimator::add_policy_estimator::DictionaryAddPolicy;
using estimator::kovrin_parameter_estimator::CompressionStrategy;
using hash_algorithm::HashAlgorithm;
using hash_algorithm::HashAlgorithmTag;
using kovrin_input::PlainText;
using Policy = DictionaryAddPolicy::Tag;

using test::kSanitized;

// One hash function, chosen at run time.
uint32_t hash_of(const HashAlgorithm& h, const uint8_t* p, bool three_byte_of_libdeflate = false) {
    using namespace hash_algorithm;
    if (three_byte_of_libdeflate) return LibdeflateHash3{}(p);
    switch (h.tag) {
        case HashAlgorithmTag::ZlibRotating: return ZlibRotatingHash{h.mask, h.shift}(p);
        case HashAlgorithmTag::MiniZ: return MiniZHash{}(p);
        case HashAlgorithmTag::Libdeflate4Fast:
        case HashAlgorithmTag::Libdeflate4: return LibdeflateHash4Fast{}(p);
        case HashAlgorithmTag::ZlibNG: return ZlibNGHash{}(p);
        case HashAlgorithmTag::RandomVector: return RandomVectorHash{}(p);
        default: return Crc32cHash{}(p);
    }
}

uint32_t width_of(const HashAlgorithm& h) {
    switch (h.tag) {
        case HashAlgorithmTag::ZlibRotating:
        case HashAlgorithmTag::MiniZ:
        case HashAlgorithmTag::RandomVector: return 3;
        default: return 4;
    }
}

// The model, from the description of the chains and the holder: the
// candidates of a position are the entered positions with its hash, newest
// first, that have not fallen out at a renumbering. Each hash keeps a list
// of whole stream positions, linked newest to oldest.
class SlowWalker {
public:
    SlowWalker(const TokenPredictorParameters& p, const PlainText& text)
        : p_(p), text_(text), n_(width_of(p.hash_algorithm)), window_(uint32_t(1) << (p.window_bits % 32)) {
        for (Lists* l : {&lists_, &lists3_}) {
            l->newest.assign(65536, 0);
            l->position.reserve(text.data.size());
            l->older.reserve(text.data.size());
        }
    }

    // Stream position of data index i.
    uint32_t stream(uint32_t i) const { return uint32_t(text_.pos_offset) + i - uint32_t(text_.prefix_length); }

    void update(uint32_t i, uint32_t length) {
        const uint32_t P = stream(i);
        const DictionaryAddPolicy a = p_.add_policy;
        switch (a.tag) {
            case Policy::AddAll: enter(i, length); break;
            case Policy::AddFirst: enter(i, length == 1 || length > a.limit ? 1 : length); break;
            case Policy::AddFirstAndLast:
                if (length == 1 || length <= a.limit) {
                    enter(i, length);
                } else {
                    enter(i, 1);
                    enter(i + length - 1, 1);
                }
                break;
            case Policy::AddFirstExcept4K:
                if ((P & 4095) <= 4092) enter(i, 1);
                break;
            case Policy::AddFirstAndWindowEdge:
                enter(i, 1);
                if (length > 1 && (P & 32767) < 32507 && ((P + length) & 32767) >= 32506) enter(i + length - 1, 1);
                break;
        }
    }

    MatchResult search(uint32_t i, uint32_t offset, uint32_t pl, uint32_t depth) const {
        const uint32_t left = uint32_t(text_.data.size()) - i;
        if (left < offset) return {MatchResult::Kind::NoInput, {}};
        const uint32_t max_len = std::min(left - offset, 258u);
        if (uint64_t(max_len) < std::max<uint64_t>(uint64_t(pl) + 1, n_)) return {MatchResult::Kind::NoInput, {}};
        const uint32_t S = stream(i) + offset;
        const uint32_t reach = p_.matches_at_stream_start ? S : S - 1;
        uint32_t first, later;
        if (p_.very_far_matches_detected) {
            first = later = std::min(window_, reach);
        } else if (p_.strategy == CompressionStrategy::LiteralsOnly || p_.strategy == CompressionStrategy::Store) {
            return {MatchResult::Kind::NoMoreMatchesFound, {}};
        } else if (p_.strategy == CompressionStrategy::RunLength) {
            first = later = 1;
        } else {
            first = std::min(window_ - 261, reach);
            later = std::min(window_ - 262, reach);
        }
        const uint32_t nice = std::min(max_len, p_.nice_length);
        uint32_t best_len = std::max(pl, 2u), best_dist = 0;
        uint32_t steps = 0;
        bool is_first = true;
        each_candidate(i, offset, [&](uint32_t d) {
            if (d > (is_first ? first : later)) return false;
            is_first = false;
            const uint8_t* a = &text_.data[i + offset];
            const uint8_t* b = a - d;
            uint32_t L = 0;
            while (L < max_len && a[L] == b[L]) ++L;
            if (L > best_len) {
                best_len = L;
                best_dist = d;
                if (L >= nice) return false;
            }
            return ++steps != depth;
        });
        if (best_dist == 0) return {MatchResult::Kind::NoMoreMatchesFound, {}};
        return MatchResult::success(best_len, best_dist);
    }

    // 0 when not found.
    uint32_t hops(uint32_t i, uint32_t len, uint32_t dist) const {
        const uint32_t limit = std::min(window_, stream(i));
        uint32_t count = 0, examined = 0, found = 0;
        each_candidate(i, 0, [&](uint32_t d) {
            if (d > limit) return false;
            if (std::equal(&text_.data[i], &text_.data[i] + len, &text_.data[i - d])) ++count;
            if (d >= dist) {
                if (d == dist) found = count;
                return false;
            }
            return ++examined < 65535;
        });
        return found;
    }

private:
    void enter(uint32_t i, uint32_t k) {
        const uint32_t Q = stream(i);
        if (int32_t(Q - shift_) >= 65032) shift_ += 32256;
        const uint32_t bytes = uint32_t(text_.data.size()) - i;
        const bool libdeflate = p_.hash_algorithm.tag == HashAlgorithmTag::Libdeflate4;
        for (uint32_t j = 0; j < k && j + n_ <= bytes; ++j) lists_.add(hash_of(p_.hash_algorithm, &text_.data[i + j]), Q + j);
        if (libdeflate) {
            for (uint32_t j = 0; j < k && j + 3 <= bytes; ++j) lists3_.add(hash_of(p_.hash_algorithm, &text_.data[i + j], true), Q + j);
        }
    }

    // Positions that survived the renumberings so far lie above the shift.
    bool alive(uint32_t q) const { return int32_t(q - shift_) > 0; }

    // Calls f with each candidate's distance, nearest first, while it returns true.
    template <class F>
    void each_candidate(uint32_t i, uint32_t offset, F f) const {
        const uint32_t S = stream(i) + offset;
        const uint8_t* at = &text_.data[i];
        const uint32_t h = hash_of(p_.hash_algorithm, at + offset);
        if (offset == 1) {
            if (hash_of(p_.hash_algorithm, at) == h && !f(1)) return;
        } else if (p_.hash_algorithm.tag == HashAlgorithmTag::Libdeflate4) {
            const uint32_t e = lists3_.newest[hash_of(p_.hash_algorithm, at, true)];
            if (e != 0 && alive(lists3_.position[e - 1]) && !f(S - lists3_.position[e - 1])) return;
        }
        for (uint32_t e = lists_.newest[h]; e != 0 && alive(lists_.position[e - 1]); e = lists_.older[e - 1]) {
            if (!f(S - lists_.position[e - 1])) return;
        }
    }

    TokenPredictorParameters p_;
    const PlainText& text_;
    uint32_t n_;
    uint32_t window_;
    uint32_t shift_ = uint32_t(-8);
    struct Lists {
        std::vector<uint32_t> newest;    // per hash: entry number + 1, 0 for none
        std::vector<uint32_t> position;  // per entry
        std::vector<uint32_t> older;     // per entry: the previous entry of its hash + 1
        void add(uint32_t h, uint32_t q) {
            position.push_back(q);
            older.push_back(newest[h]);
            newest[h] = uint32_t(position.size());
        }
    };
    Lists lists_;
    Lists lists3_;
};

constexpr size_t kTextSize = 208 << 10;

std::vector<std::pair<std::string, PlainText>> texts() {
    std::mt19937 rng(49);
    std::vector<std::pair<std::string, PlainText>> out;
    PlainText random, repetitive, zeros, real;
    random.data.resize(kTextSize);
    for (auto& b : random.data) b = uint8_t(rng());
    // A 3000-byte block repeated with a few changed bytes each time, over a
    // small alphabet so that hashes collide.
    std::vector<uint8_t> block(3000);
    for (auto& b : block) b = uint8_t('a' + rng() % 4);
    while (repetitive.data.size() < kTextSize) {
        for (int k = 0; k < 5; ++k) block[rng() % block.size()] = uint8_t('a' + rng() % 4);
        repetitive.data.insert(repetitive.data.end(), block.begin(), block.end());
    }
    repetitive.data.resize(kTextSize);
    zeros.data.assign(kTextSize, 0);
    real.data = test::real_text(kTextSize);
    out.emplace_back("random", std::move(random));
    out.emplace_back("repetitive", std::move(repetitive));
    out.emplace_back("zeros", std::move(zeros));
    out.emplace_back("real", std::move(real));
    return out;
}

const HashAlgorithm kHashes[] = {
    HashAlgorithm::zlib_rotating(32767, 5), HashAlgorithm::zlib_rotating(65535, 6),
    HashAlgorithm::make(HashAlgorithmTag::MiniZ), HashAlgorithm::make(HashAlgorithmTag::Libdeflate4Fast),
    HashAlgorithm::make(HashAlgorithmTag::Libdeflate4), HashAlgorithm::make(HashAlgorithmTag::ZlibNG),
    HashAlgorithm::make(HashAlgorithmTag::RandomVector), HashAlgorithm::make(HashAlgorithmTag::Crc32c),
};
const DictionaryAddPolicy kPolicies[] = {
    {Policy::AddAll, 0}, {Policy::AddFirst, 16}, {Policy::AddFirstAndLast, 8},
    {Policy::AddFirstExcept4K, 0}, {Policy::AddFirstAndWindowEdge, 0},
};
// A deep walk takes four candidates a round: 33 to 35 (with one add policy)
// and 128 end it at each place within a round.
const uint32_t kDepths[] = {0, 1, 4, 33, 34, 35, 128, 4096};
bool round_depth(uint32_t depth) { return depth > 4 && depth < 128; }

// Drives holder and walker through the text greedily (lazily where the
// look-ahead finds longer), comparing every answer.
void run(const PlainText& text, const TokenPredictorParameters& p, uint32_t depth, const std::string& what) {
    auto holder = new_hash_chain_holder(p);
    SlowWalker walker(p, text);
    const uint32_t size = uint32_t(text.data.size());
    uint32_t matches = 0;
    for (uint32_t i = 0; i < size;) {
        const KovrinInput in(text, i);
        const MatchResult r0 = holder->match_token_0(in, 0, depth);
        ASSERT_EQ(r0, walker.search(i, 0, 0, depth)) << what << " at " << i;
        uint32_t step = 1;
        if (r0.kind == MatchResult::Kind::Success) {
            const uint32_t len = r0.reference.length();
            const MatchResult r1 = holder->match_token_1(in, len, depth);
            ASSERT_EQ(r1, walker.search(i, 1, len, depth)) << what << " ahead of " << i;
            auto hops = holder->calculate_hops(in, r0.reference);
            ASSERT_TRUE(hops.ok()) << what << " at " << i << ": " << hops.error().message();
            ASSERT_EQ(hops.value(), walker.hops(i, len, r0.reference.distance())) << what << " at " << i;
            auto back = holder->hop_match(in, len, hops.value());
            ASSERT_TRUE(back.ok()) << what << " at " << i;
            ASSERT_EQ(back.value(), r0.reference.distance()) << what << " at " << i;
            ++matches;
            step = r1.kind == MatchResult::Kind::Success ? 1 : len;
        }
        holder->update_hash(in, step);
        walker.update(i, step);
        i += step;
    }
    if (p.strategy == CompressionStrategy::Default && p.hash_algorithm.tag != HashAlgorithmTag::None) {
        EXPECT_GT(matches, 0u) << what;
    }
}

uint32_t nice_for(uint32_t depth) {
    switch (depth) {
        case 1: return 8;
        case 4: return 16;
        case 128: return 128;
        default: return 258;
    }
}

TEST(HashChainHolderProperty, AgreesWithSlowWalker) {
    const auto all = texts();
    ASSERT_GE(all.back().second.data.size(), kTextSize) << "real text from /usr/include/linux";
    size_t combination = 0;
    for (const auto& [name, text] : all) {
        for (const HashAlgorithm& h : kHashes) {
            for (const DictionaryAddPolicy& a : kPolicies) {
                for (uint32_t depth : kDepths) {
                    if (round_depth(depth) && a.tag != Policy::AddAll) continue;
                    // Sanitizer builds take every seventh combination.
                    if (kSanitized && combination++ % 7 != 0) continue;
                    TokenPredictorParameters p;
                    p.window_bits = 15;
                    p.hash_algorithm = h;
                    p.add_policy = a;
                    p.nice_length = nice_for(depth);
                    // The holder packs its chain for deep walks only: both layouts walk here.
                    p.max_chain = depth;
                    p.matches_at_stream_start = depth % 2 == 0;
                    const std::string what = name + " hash " + std::to_string(int(h.tag)) + "/" +
                                             std::to_string(h.mask) + " policy " + std::to_string(int(a.tag)) +
                                             " depth " + std::to_string(depth);
                    run(text, p, depth, what);
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
}

// The distance limits of the other strategies and of very far matches, on
// real text with a small window.
TEST(HashChainHolderProperty, StrategiesAndWindows) {
    const auto all = texts();
    const PlainText& real = all.back().second;
    ASSERT_GE(real.data.size(), kTextSize);
    // Zeros match at distance 1 from the second byte on, where the reach of
    // a position is 0 unless matches may start at the stream's first byte.
    const PlainText& zeros = all[2].second;
    ASSERT_EQ(all[2].first, "zeros");
    struct Case {
        CompressionStrategy strategy;
        bool very_far;
        uint32_t window_bits;
    };
    const Case cases[] = {
        {CompressionStrategy::RunLength, false, 15}, {CompressionStrategy::Store, true, 15},
        {CompressionStrategy::Default, true, 15},    {CompressionStrategy::Default, false, 9},
        {CompressionStrategy::Default, true, 9},
        // A window whose searches may reach beyond 32768 back.
        {CompressionStrategy::Default, false, 16},   {CompressionStrategy::Default, true, 16},
    };
    for (const Case& c : cases) {
        for (const HashAlgorithm& h : {kHashes[0], kHashes[4]}) {
            TokenPredictorParameters p;
            p.window_bits = c.window_bits;
            p.hash_algorithm = h;
            p.nice_length = 258;
            p.strategy = c.strategy;
            p.very_far_matches_detected = c.very_far;
            const std::string what = "strategy " + std::to_string(int(c.strategy)) + " far " +
                                     std::to_string(c.very_far) + " window " + std::to_string(c.window_bits) +
                                     " hash " + std::to_string(int(h.tag));
            run(real, p, 128, what);
            if (HasFatalFailure()) return;
            run(zeros, p, 128, what + " zeros");
            if (HasFatalFailure()) return;
        }
    }
}

}  // namespace
}  // namespace kovrin::hash_chain_holder
