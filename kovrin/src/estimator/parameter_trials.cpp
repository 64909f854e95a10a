// Parameter sets tried on the first blocks, one field at a time.
#include "parameter_trials.h"

#include <algorithm>
#include <bit>

#include "../reconstruction_data.h"
#include "kovrin.h"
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
// Blocks whose plain sizes one unit of the caller's threads counts.
constexpr size_t kSizeGroup = 64;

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
// With the caller's threads, the sets that the next steps may try are
// measured side by side first (prefetch) and offered in the same order as
// without them: each set's record size depends on the set alone, so the
// same set wins.
class Trials {
public:
    // `start_size`: the record size of `start`, where already known.
    Trials(const TokenPredictorParameters& start, std::span<const deflate::DeflateTokenBlock> sample, bool whole,
           const kovrin_input::PlainText& plain, const ParallelFor& parallel,
           std::optional<size_t> start_size = std::nullopt)
        : sample_(sample), whole_(whole), plain_(plain), parallel_(parallel), best_(start),
          best_size_(start_size ? *start_size : record_size(start)) {}

    const TokenPredictorParameters& best() const { return best_; }
    size_t best_size() const { return best_size_; }

    // Keeps `p` when its record is smaller than the best one; true then.
    bool offer(const TokenPredictorParameters& p) {
        if (p == best_) return false;
        const size_t size = measured(p);
        if (size >= best_size_) return false;
        best_ = p;
        best_size_ = size;
        return true;
    }

    // Tries the field at each of `values` up to `cap`.
    void scan(uint32_t TokenPredictorParameters::*field, std::span<const uint32_t> values, uint32_t cap) {
        const TokenPredictorParameters start = best_;
        std::vector<TokenPredictorParameters> sets;
        for (const uint32_t v : values) {
            if (v > cap) break;
            sets.push_back(start);
            sets.back().*field = v;
        }
        offer_all(sets);
    }

    // Offers each set in turn.
    void offer_all(std::span<const TokenPredictorParameters> sets) {
        prefetch(sets);
        for (const TokenPredictorParameters& p : sets) offer(p);
    }

    // Measures the sets not measured yet at once, on the caller's threads
    // (without them nothing is measured ahead: a set is measured when it is
    // offered, and only then).
    void prefetch(std::span<const TokenPredictorParameters> sets) {
        if (!parallel_) return;
        std::vector<TokenPredictorParameters> todo;
        for (const TokenPredictorParameters& p : sets)
            if (!(p == best_) && !known(p) && std::find(todo.begin(), todo.end(), p) == todo.end()) todo.push_back(p);
        if (todo.empty()) return;
        std::vector<size_t> sizes(todo.size());
        if (todo.size() == 1) {
            sizes[0] = record_size(todo[0]);
        } else {
            parallel_(todo.size(), [&](size_t i) { sizes[i] = record_size(todo[i]); });
        }
        for (size_t i = 0; i < todo.size(); ++i) measured_.emplace_back(std::move(todo[i]), sizes[i]);
    }

    // Moves the field along `rungs` (ascending, each at most `cap`) from its
    // value: down while that shrinks the record, else up while it does.
    // Every step is the start with the field at another rung, so the nearest
    // rungs on both sides are measured ahead.
    void climb(uint32_t TokenPredictorParameters::*field, std::span<const uint32_t> rungs, uint32_t cap) {
        const uint32_t from = best_.*field;
        const size_t at = size_t(std::lower_bound(rungs.begin(), rungs.end(), from) - rungs.begin());
        const size_t up = at < rungs.size() && rungs[at] == from ? at + 1 : at;
        if (parallel_) {
            const TokenPredictorParameters start = best_;
            auto at_rung = [&](size_t j) {
                TokenPredictorParameters p = start;
                p.*field = rungs[j];
                return p;
            };
            std::vector<TokenPredictorParameters> ahead;
            for (size_t j = at, k = 0; j-- > 0 && k < kClimbAhead;)
                if (rungs[j] <= cap) ahead.push_back(at_rung(j)), ++k;
            for (size_t j = up; j < rungs.size() && j < up + kClimbAhead && rungs[j] <= cap; ++j) ahead.push_back(at_rung(j));
            prefetch(ahead);
        }
        bool moved = false;
        for (size_t j = at; j-- > 0;) {
            if (rungs[j] > cap) continue;
            if (!offer_value(field, rungs[j])) break;
            moved = true;
        }
        if (moved) return;
        for (size_t j = up; j < rungs.size() && rungs[j] <= cap && offer_value(field, rungs[j]); ++j) {
        }
    }

private:
    // Rungs measured ahead on each side of a climb's start; a climb that
    // goes further measures the rest as it reaches them.
    static constexpr size_t kClimbAhead = 4;

    bool offer_value(uint32_t TokenPredictorParameters::*field, uint32_t value) {
        TokenPredictorParameters p = best_;
        p.*field = value;
        return offer(p);
    }

    bool known(const TokenPredictorParameters& p) const {
        for (const auto& m : measured_)
            if (m.first == p) return true;
        return false;
    }

    size_t measured(const TokenPredictorParameters& p) const {
        for (const auto& m : measured_)
            if (m.first == p) return m.second;
        return record_size(p);
    }

    size_t record_size(const TokenPredictorParameters& p) const {
        auto bytes = corrections_of(p, sample_, whole_, plain_);
        if (!bytes) return SIZE_MAX;
        return reconstruction_data::ReconstructionData{p, std::move(*bytes)}.encode().size();
    }

    std::span<const deflate::DeflateTokenBlock> sample_;
    bool whole_;
    const kovrin_input::PlainText& plain_;
    const ParallelFor& parallel_;
    TokenPredictorParameters best_;
    size_t best_size_;
    std::vector<std::pair<TokenPredictorParameters, size_t>> measured_;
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
    std::vector<TokenPredictorParameters> sets;
    auto add = [&](HashAlgorithm h) {
        sets.push_back(start);
        sets.back().hash_algorithm = h;
    };
    add(estimate.hash_algorithm);
    for (const HashAlgorithm& h : three) add(h);
    if (estimate.min_match_len >= 4)
        for (const HashAlgorithm& h : four) add(h);
    t.offer_all(sets);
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

namespace {

// Corrections kept at most: a first block far larger than the trial's
// sample is predicted whole, but not kept.
constexpr size_t kMostKept = size_t{1} << 22;
// Tokens of a sample whose prediction is kept at most: beyond them the
// sample is such a block, known before it is predicted, so its corrections
// never take memory in the first place (the cap above alone let them grow
// to 32 MiB before they were dropped).
constexpr size_t kMostKeptTokens = size_t{1} << 19;

// Passes the corrections on and keeps them in order, up to kMostKept.
class Recording final : public statistical_codec::PredictionEncoder {
public:
    Recording(statistical_codec::PredictionEncoder& to, Prelude& keep) : to_(to), keep_(keep) {}

    void encode_correction(statistical_codec::CorrectionType type, uint32_t value) override {
        if (keep_.corrections.size() < kMostKept) keep_.corrections.emplace_back(type, value);
        else overflowed_ = true;
        to_.encode_correction(type, value);
    }
    void finish() override { to_.finish(); }
    bool overflowed() const { return overflowed_; }

private:
    statistical_codec::PredictionEncoder& to_;
    Prelude& keep_;
    bool overflowed_ = false;
};

}  // namespace

std::optional<std::vector<uint8_t>> corrections_of(const TokenPredictorParameters& params,
                                                   std::span<const deflate::DeflateTokenBlock> sample, bool last,
                                                   const kovrin_input::PlainText& plain, Prelude* keep) {
    std::vector<uint8_t> bytes;
    token_predictor::TokenPredictor predictor(params);
    kovrin_input::KovrinInput input(plain, uint32_t(plain.prefix_length));
    statistical_codec::PredictionEncoderCabac coder(bytes);
    std::optional<Recording> recording;
    if (keep) {
        *keep = Prelude{};
        size_t tokens = 0;
        for (const auto& block : sample) tokens += block.tokens.size();
        if (tokens > kMostKeptTokens) keep = nullptr;
    }
    if (keep) {
        keep->params = params;
        recording.emplace(coder, *keep);
    }
    statistical_codec::PredictionEncoder& encoder =
        recording ? static_cast<statistical_codec::PredictionEncoder&>(*recording) : coder;
    for (size_t i = 0; i < sample.size(); ++i) {
        if (!predictor.predict_block(sample[i], encoder, input, last && i + 1 == sample.size()).ok()) {
            if (keep) *keep = Prelude{};
            return std::nullopt;
        }
        if (keep) {
            keep->block_ends.push_back(keep->corrections.size());
            keep->used_up.push_back(input.used_up());
        }
    }
    encoder.finish();
    if (keep && recording->overflowed()) {
        *keep = Prelude{};
    } else if (keep) {
        keep->predictor.emplace(std::move(predictor));
        keep->input.emplace(input);
    }
    return bytes;
}

namespace {

// The correction bytes of `run`, whole blocks whose plain text starts at
// `start` in the stream's, predicted as a chunk is: by a predictor that has
// seen up to a window of the plain text before them. `last`: the run ends
// the stream. SIZE_MAX when the predictor fails on it.
size_t run_corrections(const TokenPredictorParameters& params, std::span<const deflate::DeflateTokenBlock> run,
                       size_t start, size_t end, bool last, const kovrin_input::PlainText& plain) {
    const auto text = plain.text();
    const size_t dictionary = std::min<size_t>(start, size_t{1} << 15);
    kovrin_input::PlainText piece;
    piece.data.assign(text.begin() + static_cast<ptrdiff_t>(start - dictionary), text.begin() + static_cast<ptrdiff_t>(end));
    piece.prefix_length = static_cast<int32_t>(dictionary);
    piece.pos_offset = static_cast<int32_t>(static_cast<uint32_t>(plain.pos_offset) + static_cast<uint32_t>(start));
    auto [predictor, input] = chunked::predictor_for(params, piece);
    std::vector<uint8_t> bytes;
    statistical_codec::PredictionEncoderCabac encoder(bytes);
    for (size_t i = 0; i < run.size(); ++i)
        if (!predictor.predict_block(run[i], encoder, input, last && i + 1 == run.size()).ok()) return SIZE_MAX;
    encoder.finish();
    return bytes.size();
}

// The trials' choice and the bytes it saved over the first blocks.
struct Refined {
    TokenPredictorParameters params;
    size_t saved = 0;
};

// The trials' choice, kept only when the bytes it saved over the first
// blocks are not lost again over two later samples of as many bytes (from
// the middle of the stream and at its end): a start unlike the rest (a run
// of one phrase, say) can favour a set that the rest pays for many times
// over. A later sample larger than the trials allow is not predicted.
TokenPredictorParameters checked_later(const TokenPredictorParameters& estimate, const Refined& refined,
                                       std::span<const deflate::DeflateTokenBlock> blocks, size_t first_blocks,
                                       const kovrin_input::PlainText& plain, const ParallelFor& parallel) {
    if (refined.params == estimate || first_blocks >= blocks.size()) return refined.params;
    // The plain offset of each block, and the end: a walk over every token,
    // in groups of blocks on the caller's threads when it lends them.
    std::vector<size_t> starts(blocks.size() + 1, 0);
    const size_t groups = (blocks.size() + kSizeGroup - 1) / kSizeGroup;
    auto block_sizes = [&](size_t g) {
        for (size_t i = g * kSizeGroup; i < std::min(blocks.size(), (g + 1) * kSizeGroup); ++i)
            starts[i + 1] = plain_size(blocks[i]);
    };
    if (parallel && groups > 1) {
        parallel(groups, block_sizes);
    } else {
        for (size_t g = 0; g < groups; ++g) block_sizes(g);
    }
    for (size_t i = 0; i < blocks.size(); ++i) starts[i + 1] += starts[i];
    const size_t total = starts.back();
    // [first block, end block) of the middle sample, then of the last.
    size_t mid = first_blocks;
    while (mid < blocks.size() && starts[mid] < total / 2) ++mid;
    if (mid == blocks.size()) mid = first_blocks;
    size_t mid_end = mid;
    while (mid_end < blocks.size() && starts[mid_end] - starts[mid] < kRefineBytes) ++mid_end;
    size_t tail = blocks.size();
    while (tail > mid_end && total - starts[tail] < kRefineBytes) --tail;
    const std::pair<size_t, size_t> runs[] = {{mid, mid_end}, {tail, blocks.size()}};
    // Both sets over both samples: four predictions, side by side on the
    // caller's threads.
    size_t sizes[2][2] = {{SIZE_MAX, SIZE_MAX}, {SIZE_MAX, SIZE_MAX}};
    auto measure = [&](size_t k) {
        const auto [from, to] = runs[k / 2];
        if (from >= to || starts[to] - starts[from] > kLargestSample) return;
        const auto run = blocks.subspan(from, to - from);
        sizes[k / 2][k % 2] = run_corrections(k % 2 == 0 ? estimate : refined.params, run, starts[from], starts[to],
                                              to == blocks.size(), plain);
    };
    if (parallel) {
        parallel(4, measure);
    } else {
        for (size_t k = 0; k < 4; ++k) measure(k);
    }
    uint64_t with_estimate = refined.saved, with_refined = 0;
    for (const auto& [e, r] : sizes) {
        // A predictor started mid-stream misses what a policy that enters
        // only some positions had in its chains, and may fail where the
        // whole stream's would not: such a sample tells nothing (nor does
        // one that was not predicted).
        if (r == SIZE_MAX || e == SIZE_MAX) continue;
        with_estimate += e;
        with_refined += r;
    }
    return with_refined <= with_estimate ? refined.params : estimate;
}

// The record size of `params` over `sample` from a kept prediction of at
// least its blocks under the same parameters, or nothing. The sample's
// last block ends the stream in both or in neither: the kept prediction
// covers the sample's blocks and ends the stream only where it ends there
// itself.
std::optional<size_t> kept_record_size(const TokenPredictorParameters& params,
                                       std::span<const deflate::DeflateTokenBlock> sample, const Prelude* kept) {
    if (!kept || !kept->predictor || kept->params != params || sample.empty() || kept->block_ends.size() < sample.size())
        return std::nullopt;
    std::vector<uint8_t> bytes;
    statistical_codec::PredictionEncoderCabac encoder(bytes);
    for (size_t c = 0; c < kept->block_ends[sample.size() - 1]; ++c)
        encoder.encode_correction(kept->corrections[c].first, kept->corrections[c].second);
    encoder.finish();
    return reconstruction_data::ReconstructionData{params, std::move(bytes)}.encode().size();
}

// refine() over the first blocks alone.
Refined refine_on_sample(const TokenPredictorParameters& estimate,
                                          std::span<const deflate::DeflateTokenBlock> blocks,
                                          std::span<const deflate::DeflateTokenBlock> sample,
                                          const kovrin_input::PlainText& plain, uint32_t max_chain_length,
                                          const ParallelFor& parallel, const Prelude* kept) {
    size_t sample_bytes = 0, tokens = 0;
    for (const auto& block : sample) {
        sample_bytes += plain_size(block);
        tokens += block.tokens.size();
    }
    // Trials take whole blocks: a first block far larger than the sample
    // (one block for the whole stream, say) would make every trial predict
    // all of it, dozens of times the analysis's own work.
    if (sample_bytes > kLargestSample) return {estimate};
    Trials t(estimate, sample, sample.size() == blocks.size(), plain, parallel,
             kept_record_size(estimate, sample, kept));
    const size_t start_size = t.best_size();
    const auto chosen = [&] { return Refined{t.best(), start_size == SIZE_MAX ? SIZE_MAX / 2 : start_size - t.best_size()}; };
    // A stream whose first blocks are predicted all but exactly (as zlib's
    // own are at their usual settings) has little more to gain, unless it is
    // made of so few tokens that the record's head weighs: the trials stop
    // there.
    const auto done = [&] { return t.best_size() <= sample_bytes / kSkipShare && tokens * kFewTokens >= sample_bytes; };
    if (done()) return {estimate};

    // zlib's hash for its memory level collides more than a wider one,
    // which the depth estimate therefore prefers.
    try_hashes(t, estimate);
    if (done()) return chosen();
    // What the search stops at first: a deep search of a fast encoder's
    // stream predicts matches it never looked for.
    t.scan(&TokenPredictorParameters::nice_length, kNiceLengths, 258);
    t.scan(&TokenPredictorParameters::max_chain, kCoarseChains, max_chain_length);
    {
        // The best set changes only its matching here.
        std::vector<TokenPredictorParameters> sets;
        for (const MatchingType& m : kMatchings) {
            sets.push_back(t.best());
            sets.back().matching = m;
        }
        t.prefetch(sets);
    }
    for (const MatchingType& m : kMatchings) {
        TokenPredictorParameters p = t.best();
        p.matching = m;
        t.offer(p);
    }
    if (done()) return chosen();
    // The hash again, for the search as it now stands.
    try_hashes(t, estimate);
    // The next three steps each start from what the one before kept: every
    // set they may try is measured ahead.
    {
        const TokenPredictorParameters b0 = t.best();
        TokenPredictorParameters all = b0;
        all.add_policy = DictionaryAddPolicy{DictionaryAddPolicy::Tag::AddAll, 0};
        std::vector<TokenPredictorParameters> sets = {all};
        for (const TokenPredictorParameters& b1 : {b0, all}) {
            TokenPredictorParameters flipped = b1;
            flipped.zlib_compatible = !flipped.zlib_compatible;
            sets.push_back(flipped);
            for (const TokenPredictorParameters& b2 : {b1, flipped}) {
                if (b2.very_far_matches_detected) continue;
                sets.push_back(b2);
                sets.back().very_far_matches_detected = true;
            }
        }
        t.prefetch(sets);
    }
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
    return chosen();
}

}  // namespace

TokenPredictorParameters refine(const TokenPredictorParameters& estimate,
                                std::span<const deflate::DeflateTokenBlock> blocks,
                                const kovrin_input::PlainText& plain, uint32_t max_chain_length,
                                const ParallelFor& parallel, const Prelude* kept) {
    // Without a hash the predictor predicts literals only: nothing to try.
    if (estimate.hash_algorithm.tag == HashAlgorithmTag::None) return estimate;
    const auto sample = sample_of(blocks, kRefineBytes);
    return checked_later(estimate, refine_on_sample(estimate, blocks, sample, plain, max_chain_length, parallel, kept),
                         blocks, sample.size(), plain, parallel);
}

kovrin_error::Result<TokenPredictorParameters> estimate_parameters(std::span<const deflate::DeflateTokenBlock> blocks,
                                                                   const kovrin_input::PlainText& plain_text,
                                                                   uint32_t max_chain_length,
                                                                   const ParallelFor& parallel, Prelude* prelude,
                                                                   const kovrin_parameter_estimator::TokenFacts* facts) {
    auto estimated = matching_trial::estimate_parameters(blocks, plain_text, max_chain_length, parallel, prelude, facts);
    if (!estimated.ok()) return estimated;
    return refine(estimated.value(), blocks, plain_text, max_chain_length, parallel, prelude);
}

}  // namespace kovrin::estimator::parameter_trials
