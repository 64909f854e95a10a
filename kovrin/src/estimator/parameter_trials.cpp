// Parameter sets tried on the first blocks, one field at a time.
#include "parameter_trials.h"

#include <algorithm>
#include <bit>

#include "../reconstruction_data.h"
#include "../statistical_codec.h"
#include "../token_predictor.h"
#include "matching_trial.h"

namespace kovrin::estimator::parameter_trials {

namespace {

using add_policy_estimator::DictionaryAddPolicy;
using hash_algorithm::HashAlgorithm;
using hash_algorithm::HashAlgorithmTag;
using kovrin_parse_config::MatchingType;

// Plain bytes the refinement predicts per trial at least (whole blocks):
// enough for the encoder's habits to show, little beside a large stream.
constexpr size_t kRefineBytes = size_t{32} << 10;
// The most whole blocks the trials predict.
constexpr size_t kLargestSample = size_t{512} << 10;

// Trials are skipped when the estimate's record for the sample is at most
// this share of the sample's plain bytes.
constexpr size_t kSkipShare = 512;
// Plain bytes per token above which a stream counts as made of few tokens.
constexpr size_t kFewTokens = 16;

// The rungs a chain depth and a nice length are moved along: the values
// encoders are configured with, and a few between them; the chain depth is
// first tried at every fourth power of two.
constexpr uint32_t kChains[] = {1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64, 96, 128, 192, 256, 512, 1024, 2048, 4096};
constexpr uint32_t kCoarseChains[] = {1, 4, 16, 64, 256, 1024, 4096};
constexpr uint32_t kNiceLengths[] = {8, 16, 32, 64, 128, 258};

// Lazy thresholds (good length, max lazy) of the common encoders' levels.
constexpr MatchingType kMatchings[] = {
    MatchingType::greedy(),         MatchingType::lazy(4, 4),    MatchingType::lazy(8, 16),
    MatchingType::lazy(8, 32),      MatchingType::lazy(4, 32),   MatchingType::lazy(32, 128),
    MatchingType::lazy(32, 258),
};

// The smallest record found so far over one sample, and its parameters.
class Trials {
public:
    Trials(const TokenPredictorParameters& start, std::span<const deflate::DeflateTokenBlock> sample, bool whole,
           const kovrin_input::PlainText& plain)
        : sample_(sample), whole_(whole), plain_(plain), best_(start), best_size_(record_size(start)) {}

    const TokenPredictorParameters& best() const { return best_; }
    size_t best_size() const { return best_size_; }

    // Keeps `p` when its record is smaller than the best one; true then.
    bool offer(const TokenPredictorParameters& p) {
        if (p == best_) return false;
        const size_t size = record_size(p);
        if (size >= best_size_) return false;
        best_ = p;
        best_size_ = size;
        return true;
    }

    // Tries the field at each of `values` up to `cap`.
    void scan(uint32_t TokenPredictorParameters::*field, std::span<const uint32_t> values, uint32_t cap) {
        const TokenPredictorParameters start = best_;
        for (const uint32_t v : values) {
            if (v > cap) break;
            TokenPredictorParameters p = start;
            p.*field = v;
            offer(p);
        }
    }

    // Moves the field along `rungs` (ascending, each at most `cap`) from its
    // value: down while that shrinks the record, else up while it does.
    void climb(uint32_t TokenPredictorParameters::*field, std::span<const uint32_t> rungs, uint32_t cap) {
        const uint32_t from = best_.*field;
        const size_t at = size_t(std::lower_bound(rungs.begin(), rungs.end(), from) - rungs.begin());
        bool moved = false;
        for (size_t j = at; j-- > 0;) {
            if (rungs[j] > cap) continue;
            if (!offer_value(field, rungs[j])) break;
            moved = true;
        }
        if (moved) return;
        for (size_t j = at < rungs.size() && rungs[at] == from ? at + 1 : at;
             j < rungs.size() && rungs[j] <= cap && offer_value(field, rungs[j]); ++j) {
        }
    }

private:
    bool offer_value(uint32_t TokenPredictorParameters::*field, uint32_t value) {
        TokenPredictorParameters p = best_;
        p.*field = value;
        return offer(p);
    }

    size_t record_size(const TokenPredictorParameters& p) const {
        auto bytes = corrections_of(p, sample_, whole_, plain_);
        if (!bytes) return SIZE_MAX;
        return reconstruction_data::ReconstructionData{p, std::move(*bytes)}.encode().size();
    }

    std::span<const deflate::DeflateTokenBlock> sample_;
    bool whole_;
    const kovrin_input::PlainText& plain_;
    TokenPredictorParameters best_;
    size_t best_size_;
};

// The hashes a stream's matches can be looked up in: every source of a
// match shares its first 3 bytes with the match, but only its first 4 when
// no match is shorter.
void try_hashes(Trials& t, const TokenPredictorParameters& estimate) {
    // zlib's hash for the memory level that its block size shows.
    const uint32_t k = std::clamp<uint32_t>(uint32_t(std::countr_one(uint32_t(t.best().max_tokens_per_block))), 7, 15) - 6;
    const HashAlgorithm three[] = {
        HashAlgorithm::zlib_rotating(uint16_t((uint32_t(1) << std::min<uint32_t>(k + 7, 16)) - 1), (k + 9) / 3),
        HashAlgorithm::zlib_rotating(32767, 5),
        HashAlgorithm::make(HashAlgorithmTag::RandomVector),
    };
    const HashAlgorithm four[] = {
        HashAlgorithm::make(HashAlgorithmTag::Libdeflate4Fast),
        HashAlgorithm::make(HashAlgorithmTag::Libdeflate4),
        HashAlgorithm::make(HashAlgorithmTag::ZlibNG),
    };
    const TokenPredictorParameters start = t.best();
    auto offer = [&](HashAlgorithm h) {
        TokenPredictorParameters p = start;
        p.hash_algorithm = h;
        t.offer(p);
    };
    offer(estimate.hash_algorithm);
    for (const HashAlgorithm& h : three) offer(h);
    if (estimate.min_match_len >= 4)
        for (const HashAlgorithm& h : four) offer(h);
}

size_t plain_size(const deflate::DeflateTokenBlock& block) {
    if (block.type == deflate::DeflateTokenBlockType::Stored) return block.uncompressed.size();
    size_t bytes = 0;
    for (const auto& token : block.tokens) bytes += token.is_literal() ? 1 : token.reference().length();
    return bytes;
}

}  // namespace

std::span<const deflate::DeflateTokenBlock> sample_of(std::span<const deflate::DeflateTokenBlock> blocks,
                                                      size_t bytes) {
    size_t have = 0, n = 0;
    while (n < blocks.size() && have < bytes) have += plain_size(blocks[n++]);
    return blocks.first(n);
}

std::optional<std::vector<uint8_t>> corrections_of(const TokenPredictorParameters& params,
                                                   std::span<const deflate::DeflateTokenBlock> sample, bool last,
                                                   const kovrin_input::PlainText& plain) {
    std::vector<uint8_t> bytes;
    token_predictor::TokenPredictor predictor(params);
    kovrin_input::KovrinInput input(plain, uint32_t(plain.prefix_length));
    statistical_codec::PredictionEncoderCabac encoder(bytes);
    for (size_t i = 0; i < sample.size(); ++i) {
        if (!predictor.predict_block(sample[i], encoder, input, last && i + 1 == sample.size()).ok())
            return std::nullopt;
    }
    encoder.finish();
    return bytes;
}

TokenPredictorParameters refine(const TokenPredictorParameters& estimate,
                                std::span<const deflate::DeflateTokenBlock> blocks,
                                const kovrin_input::PlainText& plain, uint32_t max_chain_length) {
    // Without a hash the predictor predicts literals only: nothing to try.
    if (estimate.hash_algorithm.tag == HashAlgorithmTag::None) return estimate;
    const auto sample = sample_of(blocks, kRefineBytes);
    size_t sample_bytes = 0, tokens = 0;
    for (const auto& block : sample) {
        sample_bytes += plain_size(block);
        tokens += block.tokens.size();
    }
    // Trials take whole blocks: a first block far larger than the sample
    // (one block for the whole stream, say) would make every trial predict
    // all of it, dozens of times the analysis's own work.
    if (sample_bytes > kLargestSample) return estimate;
    Trials t(estimate, sample, sample.size() == blocks.size(), plain);
    // A stream whose first blocks are predicted all but exactly (as zlib's
    // own are at their usual settings) has little more to gain, unless it is
    // made of so few tokens that the record's head weighs: the trials stop
    // there.
    const auto done = [&] { return t.best_size() <= sample_bytes / kSkipShare && tokens * kFewTokens >= sample_bytes; };
    if (done()) return estimate;

    // zlib's hash for its memory level collides more than a wider one,
    // which the depth estimate therefore prefers.
    try_hashes(t, estimate);
    if (done()) return t.best();
    // What the search stops at first: a deep search of a fast encoder's
    // stream predicts matches it never looked for.
    t.scan(&TokenPredictorParameters::nice_length, kNiceLengths, 258);
    t.scan(&TokenPredictorParameters::max_chain, kCoarseChains, max_chain_length);
    for (const MatchingType& m : kMatchings) {
        TokenPredictorParameters p = t.best();
        p.matching = m;
        t.offer(p);
    }
    if (done()) return t.best();
    // The hash again, for the search as it now stands.
    try_hashes(t, estimate);
    // Every position entered: a superset of any policy's, so every source
    // stays in the chains.
    {
        TokenPredictorParameters p = t.best();
        p.add_policy = DictionaryAddPolicy{DictionaryAddPolicy::Tag::AddAll, 0};
        t.offer(p);
    }
    {
        TokenPredictorParameters p = t.best();
        p.zlib_compatible = !p.zlib_compatible;
        t.offer(p);
    }
    // The window's whole reach instead of its edge: searches never stop
    // short of the window's last bytes. Never the other way: the estimate saw
    // a match past the edge somewhere in the whole stream, which a sample
    // without one cannot overrule.
    if (!t.best().very_far_matches_detected) {
        TokenPredictorParameters p = t.best();
        p.very_far_matches_detected = true;
        t.offer(p);
    }
    // The depth and the nice length depend on each other and on the rest.
    t.climb(&TokenPredictorParameters::max_chain, kChains, max_chain_length);
    t.climb(&TokenPredictorParameters::nice_length, kNiceLengths, 258);
    return t.best();
}

kovrin_error::Result<TokenPredictorParameters> estimate_parameters(std::span<const deflate::DeflateTokenBlock> blocks,
                                                                   const kovrin_input::PlainText& plain_text,
                                                                   uint32_t max_chain_length,
                                                                   const ParallelFor& parallel) {
    auto estimated = matching_trial::estimate_parameters(blocks, plain_text, max_chain_length, parallel);
    if (!estimated.ok()) return estimated;
    return refine(estimated.value(), blocks, plain_text, max_chain_length);
}

}  // namespace kovrin::estimator::parameter_trials
