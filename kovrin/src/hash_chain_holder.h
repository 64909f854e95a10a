// The modelled encoder's match finder: a hash chain, the add policy that
// decides which positions enter it, the longest-match search at the cursor
// and one byte ahead, and the translation between matches and "hops" along
// the chain that corrections are counted in. Analysis and restore make the
// same calls in the same order, so both see the same chains.
//
// A holder belongs to one token predictor and one thread at a time. It never
// writes to standard output or anywhere else.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "deflate/deflate_token.h"
#include "estimator/kovrin_parameter_estimator.h"
#include "hash_chain.h"
#include "kovrin_error.h"
#include "kovrin_input.h"

namespace kovrin::hash_chain_holder {

using deflate::DeflateTokenReference;
using estimator::kovrin_parameter_estimator::TokenPredictorParameters;
using kovrin_error::Result;
using kovrin_input::KovrinInput;

// The answer of a search.
struct MatchResult {
    enum class Kind : uint8_t {
        Success,             // `reference` holds the match
        NoInput,             // too few bytes left for a match that could be taken
        NoMoreMatchesFound,  // nothing acceptable was found
    };
    Kind kind = Kind::NoMoreMatchesFound;
    DeflateTokenReference reference;

    static MatchResult success(uint32_t length, uint32_t distance) {
        return MatchResult{Kind::Success, DeflateTokenReference::make(length, distance)};
    }
    bool operator==(const MatchResult&) const = default;

    // "Success(DeflateTokenReference { len: L, dist: D })", "NoInput", "NoMoreMatchesFound"
    std::string debug_string() const;
};

// Every operation takes the cursor and leaves it where it is; the caller
// advances it after `update_hash`.
class HashChainHolder {
public:
    virtual ~HashChainHolder() = default;

    // Enters, as the add policy selects, the positions of the next `length`
    // plain bytes (1 for a literal, a stored or a dictionary byte; a match's length).
    virtual void update_hash(const KovrinInput& input, uint32_t length) = 0;
    // Makes the cursor's position table position 8; on a new holder only.
    virtual void rebase(const KovrinInput& input) = 0;
    // The longest match at the cursor (previous length 0 when there is none)
    // and one byte ahead of it, examining at most `depth` candidates (0: no limit).
    virtual MatchResult match_token_0(const KovrinInput& input, uint32_t prev_len, uint32_t depth) = 0;
    virtual MatchResult match_token_1(const KovrinInput& input, uint32_t prev_len, uint32_t depth) = 0;
    // How many candidates with the target's length, the target included,
    // the chain offers up to the target.
    virtual Result<uint32_t> calculate_hops(const KovrinInput& input, DeflateTokenReference target) = 0;
    // The distance of the `hops`-th candidate with `length` equal bytes.
    virtual Result<uint32_t> hop_match(const KovrinInput& input, uint32_t length, uint32_t hops) = 0;
    // Enters the positions before the cursor that lacked bytes for their hash
    // while the plain text ended at the cursor.
    virtual void add_missing_previous_hash(const KovrinInput& input) = 0;
    // Diagnostic hooks without effect.
    virtual void verify_hash(const KovrinInput&) {}
    virtual void checksum(const KovrinInput&) {}
};

// The holder over one chain type; its operations are defined (and
// instantiated for every chain type) in hash_chain_holder.cpp.
template <class Chain>
class HashChainHolderImpl final : public HashChainHolder {
public:
    HashChainHolderImpl(const TokenPredictorParameters& params, uint32_t window_size, Chain chain);

    void update_hash(const KovrinInput& input, uint32_t length) override;
    void rebase(const KovrinInput& input) override;
    MatchResult match_token_0(const KovrinInput& input, uint32_t prev_len, uint32_t depth) override;
    MatchResult match_token_1(const KovrinInput& input, uint32_t prev_len, uint32_t depth) override;
    Result<uint32_t> calculate_hops(const KovrinInput& input, DeflateTokenReference target) override;
    Result<uint32_t> hop_match(const KovrinInput& input, uint32_t length, uint32_t hops) override;
    void add_missing_previous_hash(const KovrinInput& input) override;

    const Chain& chain() const { return chain_; }

private:
    template <uint32_t OFFSET>
    MatchResult match_token(const KovrinInput& input, uint32_t prev_len, uint32_t depth);
    // update_hash's insertions, by the add policy.
    void update_chain(const KovrinInput& input, uint32_t length);
    // Inserts `count` positions from the one `skip` bytes after the cursor.
    void insert(const KovrinInput& input, uint32_t skip, uint32_t count);

    Chain chain_;
    uint32_t window_size_;
    TokenPredictorParameters params_;
    // What a search needs of the parameters, settled once: whether the
    // encoder matches at all, the distance caps of the first candidate and
    // of the chain's others (before the reach of the position), the least
    // limit whatever the reach (1 for run-length matching, else 0), and how
    // far back a position reaches (the stream start or the byte before it).
    bool searches_ = true;
    uint32_t first_cap_ = 0;
    uint32_t later_cap_ = 0;
    uint32_t least_limit_ = 0;
    uint32_t reach_less_ = 0;
    // Whether the encoder searches a byte ahead of its matches (lazy matching).
    bool looks_ahead_ = false;
};

// The holder for the parameters' hash (the empty holder for none), with the
// window 1 << window_bits.
std::unique_ptr<HashChainHolder> new_hash_chain_holder(const TokenPredictorParameters& params);

}  // namespace kovrin::hash_chain_holder
