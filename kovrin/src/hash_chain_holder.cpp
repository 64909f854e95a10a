// The match finder's operations over every chain type.
#include "hash_chain_holder.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <span>

namespace kovrin::hash_chain_holder {

namespace {

using estimator::add_policy_estimator::DictionaryAddPolicy;
using estimator::kovrin_parameter_estimator::CompressionStrategy;
using hash_algorithm::HashAlgorithmTag;
using kovrin_error::ExitCode;
using kovrin_error::err_exit_code;

using Policy = DictionaryAddPolicy::Tag;
using namespace hash_algorithm;
using namespace hash_chain;

constexpr uint32_t MAX_MATCH = 258;
// From this many candidates a position on, a chain keeps packed links.
constexpr uint32_t DEEP_CHAIN = 32;

uint32_t stream_position(const KovrinInput& input) { return input.stream_position(); }

uint32_t load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Number of equal leading bytes of `a` and `b`, at most `m` (m >= 3, both
// hold m bytes), except that a difference within the first two bytes gives
// 0: lengths below 3 never count as a match, so only the pair is tested.
// Inlined into the walk, where the call cost as much as a short compare.
[[gnu::always_inline]] inline uint32_t prefix_cmp_odd_size(uint32_t m, const uint8_t* a, const uint8_t* b) {
    if (a[0] != b[0] || a[1] != b[1]) return 0;
    uint32_t i = 2;
    for (; i + 8 <= m; i += 8) {
        const uint64_t x = load64(a + i) ^ load64(b + i);
        if (x != 0) {
            if constexpr (std::endian::native == std::endian::little) return i + uint32_t(std::countr_zero(x)) / 8;
            else return i + uint32_t(std::countl_zero(x)) / 8;
        }
    }
    for (; i < m; ++i) {
        if (a[i] != b[i]) return i;
    }
    return m;
}

}  // namespace

std::string MatchResult::debug_string() const {
    switch (kind) {
        case Kind::Success: return "Success(" + reference.debug_string() + ")";
        case Kind::NoInput: return "NoInput";
        case Kind::NoMoreMatchesFound: break;
    }
    return "NoMoreMatchesFound";
}

template <class Chain>
HashChainHolderImpl<Chain>::HashChainHolderImpl(const TokenPredictorParameters& params, uint32_t window_size,
                                                Chain chain)
    : chain_(std::move(chain)), window_size_(window_size), params_(params) {
    reach_less_ = params.matches_at_stream_start ? 0 : 1;
    looks_ahead_ = params.matching.tag == estimator::kovrin_parse_config::MatchingType::Tag::Lazy;
    if (params.very_far_matches_detected) {
        first_cap_ = later_cap_ = window_size;
        return;
    }
    switch (params.strategy) {
        case CompressionStrategy::LiteralsOnly:
        case CompressionStrategy::Store:
            searches_ = false;
            break;
        case CompressionStrategy::RunLength:
            // Distance 1 whatever the reach, even at the stream's second byte.
            first_cap_ = later_cap_ = least_limit_ = 1;
            break;
        default:
            first_cap_ = window_size - 261;
            later_cap_ = window_size - 262;
            break;
    }
}

// Inlined into update_hash: most insertions are of one position.
template <class Chain>
[[gnu::always_inline]] inline void HashChainHolderImpl<Chain>::insert(const KovrinInput& input, uint32_t skip, uint32_t count) {
    const std::span<const uint8_t> rest = input.cur_chunk();
    KOVRIN_ASSERT(skip <= rest.size(), "hash insertion past the plain text");
    chain_.update_hash(rest.subspan(skip), stream_position(input) + skip, count);
}

template <class Chain>
void HashChainHolderImpl<Chain>::update_hash(const KovrinInput& input, uint32_t length) {
    update_chain(input, length);
    // The next search starts where these bytes end: its first loads overlap
    // the work between here and there.
    if constexpr (requires { chain_.prefetch(nullptr, 0u); }) {
        if (input.remaining() >= length + Chain::N)
            chain_.prefetch(input.bytes().data() + input.pos() + length, stream_position(input) + length);
    }
}

template <class Chain>
[[gnu::always_inline]] inline void HashChainHolderImpl<Chain>::update_chain(const KovrinInput& input, uint32_t length) {
    // The policy tests use stream positions, so they follow the 4 KiB and
    // 32 KiB boundaries of the whole stream, not of a chunk.
    const uint32_t p = stream_position(input);
    const DictionaryAddPolicy policy = params_.add_policy;
    switch (policy.tag) {
        case Policy::AddAll:
            insert(input, 0, length);
            return;
        case Policy::AddFirst:
            insert(input, 0, length > 1 && length <= policy.limit ? length : 1);
            return;
        case Policy::AddFirstAndLast:
            if (length <= 1 || length <= policy.limit) {
                insert(input, 0, length);
            } else {
                insert(input, 0, 1);
                insert(input, length - 1, 1);
            }
            return;
        case Policy::AddFirstExcept4K:
            if ((p & 4095) <= 4092) insert(input, 0, 1);
            return;
        case Policy::AddFirstAndWindowEdge:
            insert(input, 0, 1);
            if (length > 1 && (p & 32767) < 32507 && ((p + length) & 32766) >= 32506) insert(input, length - 1, 1);
            return;
    }
    // A tag beyond the known ones cannot be decoded into the parameters.
    KOVRIN_ASSERT(false, "unknown dictionary add policy");
}

template <class Chain>
void HashChainHolderImpl<Chain>::rebase(const KovrinInput& input) {
    chain_.set_total_shift(stream_position(input) - 8);
}

template <class Chain>
template <uint32_t OFFSET>
MatchResult HashChainHolderImpl<Chain>::match_token(const KovrinInput& input, uint32_t prev_len, uint32_t depth) {
    const uint32_t remaining = input.remaining();
    const uint32_t r = remaining > OFFSET ? remaining - OFFSET : 0;
    const uint32_t max_len = std::min(r, MAX_MATCH);
    if (max_len < Chain::N || prev_len >= max_len) return MatchResult{MatchResult::Kind::NoInput, {}};

    if (!searches_) return MatchResult{MatchResult::Kind::NoMoreMatchesFound, {}};
    const uint32_t reach = stream_position(input) + OFFSET - reach_less_;
    const uint32_t first_limit = std::max(std::min(first_cap_, reach), least_limit_);
    const uint32_t later_limit = std::max(std::min(later_cap_, reach), least_limit_);
    const uint32_t nice = std::min(max_len, params_.nice_length);

    const uint8_t* data = input.bytes().data();
    const uint8_t* cursor = data + input.pos();
    const uint8_t* at = cursor + OFFSET;
    // With lazy matching a search at the cursor is mostly followed by one
    // a byte ahead.
    if constexpr (OFFSET == 0 && requires { chain_.prefetch(nullptr, 0u); }) {
        if (looks_ahead_ && r > Chain::N) chain_.prefetch(at + 1, stream_position(input) + 1);
    }
    // Candidates lie inside the plain text; the bound only guards the reads.
    const uint32_t before = input.pos() + OFFSET;
    uint32_t best_len = std::max(prev_len, 2u);
    uint32_t best_dist = 0;
    uint32_t steps = depth;  // 0 wraps: no limit
    // A longer match must agree at the current best length, so the byte
    // pair that ends there is tested first (best_len < max_len here, or the
    // search had ended): `scan` holds the cursor's pair, `scan_at` its place.
    const uint8_t* scan_at = at + best_len - 1;
    uint32_t scan = load16(scan_at);
    // Whether the search is over after the candidate at distance d.
    const auto consider = [&](uint32_t d) {
        if (load16(scan_at - d) == scan) {
            const uint32_t len = prefix_cmp_odd_size(max_len, at, at - d);
            if (len > best_len) {
                best_len = len;
                best_dist = d;
                if (len >= nice) return true;
                scan_at = at + best_len - 1;
                scan = load16(scan_at);
            }
        }
        return --steps == 0;
    };
    // The candidate offered first is held to the first limit, the chain's
    // others to the later one; distances run from 1 to the bound (d - 1
    // below it: 0 wraps to the largest).
    const auto chain = chain_.template iterate<OFFSET>(cursor, stream_position(input));
    const HashTable& table = chain.table();
    const uint32_t current = chain.current();
    uint32_t next = chain.head();
    bool over = false;
    if (const uint32_t d = chain.first(); d != 0) {
        over = d > std::min(first_limit, before) || consider(d);
    } else if (next != 0) {
        over = current - next - 1 >= std::min(first_limit, before) || consider(current - next);
        next = table.next(next);
    } else {
        over = true;
    }
    if (!over) {
        // Every chain entry is an older table position than the current
        // one, so the distance bound is a floor on table positions: the walk
        // goes on while the entry lies above it, and the chain's end (0)
        // never does. The pair of a candidate at table position e then lies
        // at index `scan_index` + e of the plain text.
        const uint32_t bound = std::min(later_limit, before);
        const uint32_t floor = current - 1 > bound ? current - 1 - bound : 0;
        const ptrdiff_t origin = ptrdiff_t(before) - ptrdiff_t(current);
        ptrdiff_t scan_index = origin + ptrdiff_t(best_len - 1);
        // Whether the candidate at table position e is long enough to end
        // the search.
        const auto probe = [&](uint32_t e) __attribute__((always_inline)) {
            if (load16(data + (scan_index + ptrdiff_t(e))) == scan) {
                const uint32_t d = current - e;
                const uint32_t len = prefix_cmp_odd_size(max_len, at, at - d);
                if (len > best_len) {
                    best_len = len;
                    best_dist = d;
                    if (len >= nice) return true;
                    scan = load16(at + best_len - 1);
                    scan_index = origin + ptrdiff_t(best_len - 1);
                }
            }
            return false;
        };
        // Whether the search is over after the candidate at table position e.
        const auto visit = [&](uint32_t e) __attribute__((always_inline)) { return probe(e) || --steps == 0; };
        if (const Links* links = table.links) {
            // Four candidates a round: the three after `next` and the one
            // the next round starts from are all known from `next`, so only
            // every fourth load waits for the one before. Positions fall
            // along a chain, so when the fourth lies above the floor and the
            // depth outlasts the round, neither bound can end it and only
            // the candidates are tested.
            static_assert(LINK_LANES == 4);
            const auto pair_at = [&](uint32_t e) { return load16(data + (scan_index + ptrdiff_t(e))); };
            while (next > floor) {
                const Links l = links[next];
                // The next round's links are known now: their load overlaps
                // this round's candidates and survives a mispredicted test.
                __builtin_prefetch(links + uint16_t(l >> 48));
                const uint32_t a = uint16_t(l);
                const uint32_t b = uint16_t(l >> 16);
                const uint32_t c = uint16_t(l >> 32);
                if (c > floor && steps > LINK_LANES) {
                    // Most rounds have no candidate that agrees at the best
                    // length: one branch on all four pairs, rather than four
                    // that each mispredict, passes them. A round with one
                    // that agrees is probed in order as before.
                    const uint32_t agree = uint32_t(pair_at(next) == scan) | uint32_t(pair_at(a) == scan) |
                                           uint32_t(pair_at(b) == scan) | uint32_t(pair_at(c) == scan);
                    if (agree != 0 && (probe(next) || probe(a) || probe(b) || probe(c))) break;
                    steps -= LINK_LANES;
                    next = uint16_t(l >> 48);
                    continue;
                }
                // The chain's last round when the depth outlasts it: the
                // walk ends at the first lane at or below the floor, so a
                // round whose candidates above it all disagree ends at once.
                // Lanes below the floor read the pair of the floor's next
                // position, which lies in the plain text, and count for nothing.
                if (steps > LINK_LANES) {
                    const uint32_t in = floor + 1;
                    const uint32_t agree = uint32_t(pair_at(next) == scan) |
                                           (uint32_t(a > floor) & uint32_t(pair_at(std::max(a, in)) == scan)) |
                                           (uint32_t(b > floor) & uint32_t(pair_at(std::max(b, in)) == scan));
                    if (agree == 0) break;
                }
                if (visit(next)) break;
                if (a <= floor || visit(a)) break;
                if (b <= floor || visit(b)) break;
                if (c <= floor || visit(c)) break;
                next = uint16_t(l >> 48);
            }
        } else {
            const uint16_t* const chain_links = table.chain;
            while (next > floor && !visit(next)) next = chain_links[next];
        }
    }
    if (best_dist == 0) return MatchResult{MatchResult::Kind::NoMoreMatchesFound, {}};
    return MatchResult::success(best_len, best_dist);
}

template <class Chain>
MatchResult HashChainHolderImpl<Chain>::match_token_0(const KovrinInput& input, uint32_t prev_len, uint32_t depth) {
    return match_token<0>(input, prev_len, depth);
}

template <class Chain>
MatchResult HashChainHolderImpl<Chain>::match_token_1(const KovrinInput& input, uint32_t prev_len, uint32_t depth) {
    return match_token<1>(input, prev_len, depth);
}

template <class Chain>
Result<uint32_t> HashChainHolderImpl<Chain>::calculate_hops(const KovrinInput& input, DeflateTokenReference target) {
    const uint32_t remaining = input.remaining();
    const uint32_t tl = target.length();
    const uint32_t td = target.distance();
    if (std::min(remaining, MAX_MATCH) < tl) {
        return err_exit_code(ExitCode::InvalidDeflate, "max_len < target_reference.len()");
    }
    // Without a full hash window at the cursor the chain holds nothing for
    // it, so the target cannot be among its candidates.
    if (remaining >= Chain::N) {
        const uint32_t limit = std::min(window_size_, stream_position(input));
        const uint8_t* at = input.bytes().data() + input.pos();
        uint32_t count = 0;
        uint32_t examined = 0;
        auto it = chain_.template iterate<0>(at, stream_position(input));
        for (uint32_t d = it.next(); d != 0 && d <= limit && d <= input.pos(); d = it.next()) {
            if (std::memcmp(at, at - d, tl) == 0) ++count;
            if (d >= td) {
                if (d == td) return count;
                break;
            }
            if (++examined == 65535) break;
        }
    }
    // The search state is not listed anywhere: nothing stored depends on it,
    // and a host's standard output is not ours to write.
    return err_exit_code(ExitCode::MatchNotFound, "no match found");
}

template <class Chain>
Result<uint32_t> HashChainHolderImpl<Chain>::hop_match(const KovrinInput& input, uint32_t length, uint32_t hops) {
    const uint32_t remaining = input.remaining();
    if (std::min(remaining, MAX_MATCH) < length) {
        return err_exit_code(ExitCode::RecompressFailed, "not enough data left to match");
    }
    // Damaged reconstruction data reaches here with any length and count;
    // a length below 3 matches no candidate and no candidate is hop 0.
    if (length < 3 || hops == 0 || remaining < Chain::N) {
        return err_exit_code(ExitCode::RecompressFailed, "no match found");
    }
    const uint32_t limit = std::min(window_size_, stream_position(input));
    const uint8_t* at = input.bytes().data() + input.pos();
    uint32_t count = 0;
    auto it = chain_.template iterate<0>(at, stream_position(input));
    for (uint32_t d = it.next(); d != 0 && d <= limit && d <= input.pos(); d = it.next()) {
        if (std::memcmp(at, at - d, length) == 0 && ++count == hops) return d;
    }
    return err_exit_code(ExitCode::RecompressFailed, "no match found");
}

template <class Chain>
void HashChainHolderImpl<Chain>::add_missing_previous_hash(const KovrinInput& input) {
    constexpr uint32_t missing = Chain::N - 1;
    if (input.pos() < missing) return;
    const std::span<const uint8_t> from = input.bytes().subspan(input.pos() - missing);
    chain_.update_hash(from, stream_position(input) - missing, missing);
}

namespace {

// Streams without matches: nothing to hold, nothing found.
class EmptyHolder final : public HashChainHolder {
public:
    void update_hash(const KovrinInput&, uint32_t) override {}
    void rebase(const KovrinInput&) override {}
    MatchResult match_token_0(const KovrinInput&, uint32_t, uint32_t) override { return {}; }
    MatchResult match_token_1(const KovrinInput&, uint32_t, uint32_t) override { return {}; }
    Result<uint32_t> calculate_hops(const KovrinInput&, DeflateTokenReference) override {
        return err_exit_code(ExitCode::MatchNotFound, "no match found");
    }
    Result<uint32_t> hop_match(const KovrinInput&, uint32_t, uint32_t) override {
        return err_exit_code(ExitCode::RecompressFailed, "no match found");
    }
    void add_missing_previous_hash(const KovrinInput&) override {}
};

template <class Chain>
std::unique_ptr<HashChainHolder> make(const TokenPredictorParameters& params, uint32_t window, Chain chain) {
    return std::make_unique<HashChainHolderImpl<Chain>>(params, window, std::move(chain));
}

// A chain over `Hash`, packed for deep walks when the encoder looks at many
// candidates a position (0: no limit).
template <class Hash>
std::unique_ptr<HashChainHolder> make_default(const TokenPredictorParameters& params, uint32_t window,
                                              Hash hash = Hash{}) {
    const bool deep = params.max_chain == 0 || params.max_chain >= DEEP_CHAIN;
    return make(params, window, HashChainDefault<Hash>(hash, deep));
}

}  // namespace

std::unique_ptr<HashChainHolder> new_hash_chain_holder(const TokenPredictorParameters& params) {
    const uint32_t window = uint32_t(1) << (params.window_bits % 32);
    const HashAlgorithm& hash = params.hash_algorithm;
    switch (hash.tag) {
        case HashAlgorithmTag::None:
            return std::make_unique<EmptyHolder>();
        case HashAlgorithmTag::ZlibRotating:
            if (hash.mask == 32767 && hash.shift == 5) return make_default<ZlibRotatingHashFixed<5, 32767>>(params, window);
            return make_default(params, window, ZlibRotatingHash{hash.mask, hash.shift});
        case HashAlgorithmTag::MiniZ:
            return make_default<MiniZHash>(params, window);
        case HashAlgorithmTag::Libdeflate4Fast:
            return make_default<LibdeflateHash4Fast>(params, window);
        case HashAlgorithmTag::Libdeflate4:
            return make(params, window, HashChainLibflate4{});
        case HashAlgorithmTag::ZlibNG:
            return make_default<ZlibNGHash>(params, window);
        case HashAlgorithmTag::RandomVector:
            return make_default<RandomVectorHash>(params, window);
        case HashAlgorithmTag::Crc32c:
        default:  // every tag above 7 is taken as 7
            return make_default<Crc32cHash>(params, window);
    }
}

template class HashChainHolderImpl<hash_chain::HashChainDefault<hash_algorithm::ZlibRotatingHashFixed<5, 32767>>>;
template class HashChainHolderImpl<hash_chain::HashChainDefault<hash_algorithm::ZlibRotatingHash>>;
template class HashChainHolderImpl<hash_chain::HashChainDefault<hash_algorithm::MiniZHash>>;
template class HashChainHolderImpl<hash_chain::HashChainDefault<hash_algorithm::RandomVectorHash>>;
template class HashChainHolderImpl<hash_chain::HashChainDefault<hash_algorithm::LibdeflateHash4Fast>>;
template class HashChainHolderImpl<hash_chain::HashChainDefault<hash_algorithm::ZlibNGHash>>;
template class HashChainHolderImpl<hash_chain::HashChainDefault<hash_algorithm::Crc32cHash>>;
template class HashChainHolderImpl<hash_chain::HashChainLibflate4>;

}  // namespace kovrin::hash_chain_holder
