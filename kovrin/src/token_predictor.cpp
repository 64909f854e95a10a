// Predicting and re-creating token blocks.
#include "token_predictor.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "deflate/deflate_constants.h"

namespace kovrin::token_predictor {

namespace {

using deflate::DeflateToken;
using deflate::DeflateTokenBlockType;
using estimator::kovrin_parameter_estimator::HuffmanStrategy;
using hash_chain_holder::MatchResult;
using kovrin_error::err_exit_code;
using kovrin_error::ExitCode;
using kovrin_error::KovrinError;
using estimator::kovrin_parse_config::MatchingType;
using DictionaryAddPolicyTag = estimator::add_policy_estimator::DictionaryAddPolicy::Tag;
using statistical_codec::apply_signed_correction;
using statistical_codec::signed_correction;
using CT = statistical_codec::CorrectionType;

// Block type codes of the corrections.
constexpr uint32_t kDynamic = 0;
// Block type codes are sent as signed differences from predicted_block_type, so a block of the
// strategy's own kind costs a zero.
constexpr uint32_t kStored = 1;
constexpr uint32_t kFixed = 2;
// This is the largest stored block length. Stored lengths travel as differences from it, so a full
// stored block costs a zero.
constexpr uint32_t kMaxStored = 65535;

// An error of a callee with what this step knows appended, then its place.
KovrinError with_text(KovrinError error, const std::string& text,
                      kovrin_error::Location where = kovrin_error::Location::here()) {
    error.append_text(text);
    error.add_context(where);
    return error;
}

// Whether the next correction of `type` is a zero the decoder hands out
// without reading: the stream's own decoder tells without making a Result.
template <class Decoder>
[[gnu::always_inline]] inline bool takes_zero(Decoder& decoder, CT type) {
    // A decoder without take_zero always reads, so the macro below falls back to decode_correction
    // for every correction.
    if constexpr (requires { decoder.take_zero(type); }) return decoder.take_zero(type);
    return false;
}

}  // namespace

// The next correction of `type` as `var`, or the decoder's error returned;
// for the corrections read once or more per token.
#define KOVRIN_CORRECTION(var, type)                                     \
    uint32_t var = 0;                                                   \
    if (!takes_zero(decoder, type)) {                                   \
        KOVRIN_TRY(var##_read_, decoder.decode_correction(type));       \
        var = var##_read_;                                              \
    }

TokenPredictor::TokenPredictor(const TokenPredictorParameters& params)
    : holder_(hash_chain_holder::new_hash_chain_holder(params)), params_(params) {
    // The cast gives null when the holder is of any other type; the token loops then go through
    // the base class.
    zlib_holder_ = dynamic_cast<std::remove_pointer_t<decltype(zlib_holder_)>*>(holder_.get());
}

uint32_t TokenPredictor::predicted_block_type() const {
    switch (params_.huffman_strategy) {
        case HuffmanStrategy::Static: return kFixed;
        case HuffmanStrategy::Stored: return kStored;
        // Any strategy other than Static and Stored predicts a dynamic block.
        default: return kDynamic;
    }
}

// Both run once per token on both sides: inlined into the token loops.
template <class Holder>
[[gnu::always_inline]] inline TokenPredictor::Prediction TokenPredictor::predict_token(Holder& holder,
                                                                                       const KovrinInput& input) {
    // No match is predicted at position 0, or with fewer than 3 bytes left. Under AddFirstExcept4K
    // none is predicted at the last three bytes of each 4096-byte span either: p & 0xFFF of 4093
    // to 4095, for example p = 8190.
    const uint32_t p = input.stream_position();
    const uint32_t r = input.remaining();
    // Tested before the pending lazy match, which then stays pending.
    if (p == 0 || r < 3 ||
        (params_.add_policy.tag == DictionaryAddPolicyTag::AddFirstExcept4K && (p & 0xFFF) >= 4093)) {
        return {};
    }
    MatchResult candidate;
    if (pending_) {
        pending_ = false;
        // A look-ahead match found at the previous position is taken here as it is, without
        // searching again.
        candidate = MatchResult{MatchResult::Kind::Success, pending_reference_};
    } else {
        candidate = holder.match_token_0(input, 0, params_.max_chain);
    }
    if (candidate.kind != MatchResult::Kind::Success) return {};
    const uint32_t len = candidate.reference.length();
    // A length-3 match farther than max_distance_len3 is predicted as a literal.
    if (len == 3 && candidate.reference.distance() > params_.max_distance_len3) return {};

    const MatchingType& m = params_.matching;
    // For lazy matching, a match shorter than max_lazy with at least len + 2 bytes left is checked
    // against the match at the next position. A longer match there turns this position into a
    // literal.
    if (m.tag == MatchingType::Tag::Lazy && len < m.max_lazy && r >= len + 2) {
        // With zlib compatibility, a match of good_length or more searches only a quarter of the
        // chain: max_chain 128 gives depth 32.
        const uint32_t depth =
            params_.zlib_compatible && len >= m.good_length ? params_.max_chain / 4 : params_.max_chain;
        const MatchResult ahead = holder.match_token_1(input, len, depth);
        if (ahead.kind == MatchResult::Kind::Success && ahead.reference.length() > len) {
            // zlib carries the look-ahead match over; others search again there.
            if (params_.zlib_compatible) {
                pending_ = true;
                pending_reference_ = ahead.reference;
            }
            return {};
        }
    }
    return Prediction{true, candidate.reference};
}

template <class Holder>
[[gnu::always_inline]] inline void TokenPredictor::commit(Holder& holder, DeflateToken token, KovrinInput& input) {
    // Both sides commit the same tokens in the same order, so the frequencies and the hash chains
    // stay equal between analysis and restore.
    uint32_t n = 1;
    if (token.is_literal()) {
        // A literal counts under its byte value. A match counts its length symbol, 257 plus its
        // length code, and its distance code, which the block's header prediction reads.
        ++frequencies_.literal_length[token.literal_value()];
    } else {
        const DeflateTokenReference ref = token.reference();
        ++frequencies_.literal_length[257 + deflate::kLengthCode[ref.len]];
        ++frequencies_.distance[deflate::dist_code(ref.distance())];
        n = ref.length();
    }
    holder.update_hash(input, n);
    input.advance(n);
}

// Used when the stream has a match where the model predicted a literal. It searches with
// max_chain, then with a depth of 4096, and fails only when neither search finds a match.
Result<DeflateTokenReference> TokenPredictor::repredict_reference(const KovrinInput& input) {
    if (input.stream_position() == 0 || input.remaining() < 3) {
        return err_exit_code(ExitCode::PredictionFailure, "Not enough space left to find a reference");
    }
    // A pending look-ahead match belongs to the next position, which a match taken here moves
    // past; left set, it would be taken at the wrong place.
    pending_ = false;
    const MatchResult m = holder_->match_token_0(input, 0, params_.max_chain);
    if (m.kind == MatchResult::Kind::Success) return m.reference;
    const MatchResult deep = holder_->match_token_0(input, 0, 4096);
    if (deep.kind == MatchResult::Kind::Success) return deep.reference;
    return err_exit_code(ExitCode::PredictionFailure, "Didnt find a match " + deep.debug_string());
}

Result<void> TokenPredictor::predict_block(const DeflateTokenBlock& block,
                                           statistical_codec::PredictionEncoder& encoder, KovrinInput& input,
                                           bool last_block) {
    // The stream's own encoder is final: its calls inline.
    if (auto* cabac = dynamic_cast<statistical_codec::PredictionEncoderCabac*>(&encoder))
        return predict_block_with(block, *cabac, input, last_block);
    return predict_block_with(block, encoder, input, last_block);
}

template <class Encoder>
Result<void> TokenPredictor::predict_block_with(const DeflateTokenBlock& block, Encoder& encoder, KovrinInput& input,
                                                bool last_block) {
    // A lazy match is never carried into a new block; the restore side clears it at the same
    // point.
    pending_ = false;
    if (block.type == DeflateTokenBlockType::Stored) {
        encoder.encode_correction(CT::BlockType, signed_correction(kStored, predicted_block_type()));
        const uint32_t n = static_cast<uint32_t>(block.uncompressed.size());
        encoder.encode_correction(CT::StoredLength, signed_correction(n, kMaxStored));
        // Stored bytes still enter the hash chains one by one, so later blocks can match into
        // them, as on the restore side.
        for (uint32_t k = 0; k < n; ++k) {
            holder_->update_hash(input, 1);
            input.advance(1);
        }
        // The final flag travels as block.last XOR whether the plain text is used up, so a last
        // block that ends with the text costs a zero.
        encoder.encode_correction(CT::FinalBlockFlag, block.last != input.used_up());
        return {};
    }

    const bool fixed = block.type == DeflateTokenBlockType::StaticHuffman;
    encoder.encode_correction(CT::BlockType, signed_correction(fixed ? kFixed : kDynamic, predicted_block_type()));
    // The count travels as count + 1 in 32 bits.
    if (block.tokens.size() >= 0xFFFFFFFFu) {
        return err_exit_code(ExitCode::InvalidDeflate, "Block holds too many tokens");
    }
    const uint32_t c = static_cast<uint32_t>(block.tokens.size());
    const uint32_t expected = params_.max_tokens_per_block;
    // A block that is not last must hold exactly max_tokens_per_block tokens to cost a zero. The
    // last block may hold fewer, because the restore side's token loop also stops when the
    // cursor's bytes are used up. Example: with 16383 expected, a middle block of 900 tokens sends
    // 901.
    const bool as_predicted = last_block ? c <= expected : c == expected;
    encoder.encode_correction(CT::TokenCount, as_predicted ? 0 : c + 1);

    // The counts that commit adds to start anew for this block; the tree prediction reads them
    // after the tokens.
    frequencies_.start_block();
    if (zlib_holder_ != nullptr) {
        KOVRIN_CHECK(predict_tokens(*zlib_holder_, block, encoder, input));
    } else {
        KOVRIN_CHECK(predict_tokens(*holder_, block, encoder, input));
    }

    // The header comes after the tokens, since its lengths are predicted from the frequencies the
    // tokens just counted.
    if (block.type == DeflateTokenBlockType::DynamicHuffman) {
        KOVRIN_CHECK(tree_predictor::predict_tree_for_block(block.huffman_encoding, frequencies_, encoder, &predicted_));
    }
    encoder.encode_correction(CT::FinalBlockFlag, block.last != input.used_up());
    return {};
}

template <class Holder, class Encoder>
Result<void> TokenPredictor::predict_tokens(Holder& holder, const DeflateTokenBlock& block, Encoder& encoder,
                                            KovrinInput& input) {
    const uint32_t c = static_cast<uint32_t>(block.tokens.size());
    for (uint32_t index = 0; index < c; ++index) {
        const DeflateToken token = block.tokens[index];
        const Prediction predicted = predict_token(holder, input);
        if (token.is_literal()) {
            // For a literal, a predicted match sends LiteralInsteadOfMatch 1, and a predicted
            // literal sends MatchInsteadOfLiteral 0.
            if (predicted.match) encoder.encode_correction(CT::LiteralInsteadOfMatch, 1);
            else encoder.encode_correction(CT::MatchInsteadOfLiteral, 0);
        } else {
            const DeflateTokenReference actual = token.reference();
            DeflateTokenReference ref = predicted.reference;
            // The stream matched where the model saw a literal. The flag is sent, then the model
            // is made to pick a match anyway, so the length and distance are sent against that
            // pick.
            if (!predicted.match) {
                encoder.encode_correction(CT::MatchInsteadOfLiteral, 1);
                auto r = repredict_reference(input);
                if (!r.ok()) {
                    return with_text(std::move(r).error(), "repredict_reference target=" + actual.debug_string() +
                                                               " index=" + std::to_string(index));
                }
                ref = r.value();
            } else {
                encoder.encode_correction(CT::LiteralInsteadOfMatch, 0);
            }
            // The length goes as a signed difference from the model's; a correct length and
            // distance send two zeros.
            encoder.encode_correction(CT::MatchLength, signed_correction(actual.length(), ref.length()));
            if (actual.length() != ref.length() || actual.distance() != ref.distance()) {
                // The hop count is what hop_match on the restore side turns back into the actual
                // distance for the actual length.
                auto hops = holder.calculate_hops(input, actual);
                if (!hops.ok()) {
                    return with_text(std::move(hops).error(),
                                     "calculate_hops p=" + ref.debug_string() + ", t=" + actual.debug_string());
                }
                if (actual.length() != ref.length()) {
                    // It goes as hops - 1. The restore side reads it only after a nonzero length
                    // correction and adds the 1 back.
                    encoder.encode_correction(CT::DistanceHopsAfterLength, hops.value() - 1);
                } else {
                    // With the same length but another distance, the hop count is read back under
                    // DistanceHops, where zero would mean the model's distance.
                    encoder.encode_correction(CT::DistanceHops, hops.value());
                }
            } else {
                encoder.encode_correction(CT::DistanceHops, 0);
            }
        }
        commit(holder, token, input);
    }
    return {};
}

Result<DeflateTokenBlock> TokenPredictor::recreate_block(statistical_codec::PredictionDecoder& decoder,
                                                         KovrinInput& input) {
    // The stream's own decoder is final: its calls inline, and a zero it
    // need not read (most corrections) costs a test or two.
    if (auto* cabac = dynamic_cast<statistical_codec::PredictionDecoderCabac*>(&decoder))
        return recreate_block_with(*cabac, input);
    return recreate_block_with(decoder, input);
}

template <class Decoder>
Result<DeflateTokenBlock> TokenPredictor::recreate_block_with(Decoder& decoder, KovrinInput& input) {
    pending_ = false;
    DeflateTokenBlock block;
    KOVRIN_TRY(type_diff, decoder.decode_correction(CT::BlockType));
    // The type comes back from the strategy's prediction plus the sent difference. A damaged
    // correction can give a code other than 0, 1 or 2, which is refused below.
    const uint32_t type = apply_signed_correction(predicted_block_type(), type_diff);
    if (type == kStored) {
        KOVRIN_TRY(length_diff, decoder.decode_correction(CT::StoredLength));
        const uint32_t n = apply_signed_correction(kMaxStored, length_diff);
        // A stored length beyond 65535, or beyond the plain bytes left, is refused before any
        // copy.
        if (n > kMaxStored || n > input.remaining()) {
            return err_exit_code(ExitCode::InvalidDeflate, "Invalid stored block len");
        }
        const auto bytes = input.cur_chunk().first(n);
        block.type = DeflateTokenBlockType::Stored;
        block.uncompressed.assign(bytes.begin(), bytes.end());
        for (uint32_t k = 0; k < n; ++k) {
            holder_->update_hash(input, 1);
            input.advance(1);
        }
        KOVRIN_TRY(final_flag, decoder.decode_correction(CT::FinalBlockFlag));
        // The XOR with used_up undoes the encoder's flag and gives back block.last.
        block.last = input.used_up() != (final_flag != 0);
        return block;
    }
    if (type != kDynamic && type != kFixed) return err_exit_code(ExitCode::InvalidDeflate, "Invalid block type");
    block.type = type == kFixed ? DeflateTokenBlockType::StaticHuffman : DeflateTokenBlockType::DynamicHuffman;

    KOVRIN_TRY(count_code, decoder.decode_correction(CT::TokenCount));
    // Zero means max_tokens_per_block; anything else is the count plus one, so 901 gives 900.
    const uint32_t count = count_code == 0 ? params_.max_tokens_per_block : count_code - 1;
    frequencies_.start_block();
    // The room handed back by reuse_tokens is filled again; recreate_tokens only overwrites it.
    block.tokens = std::move(spare_tokens_);
    if (zlib_holder_ != nullptr) {
        KOVRIN_CHECK(recreate_tokens(*zlib_holder_, decoder, input, count, block.tokens));
    } else {
        KOVRIN_CHECK(recreate_tokens(*holder_, decoder, input, count, block.tokens));
    }

    if (block.type == DeflateTokenBlockType::DynamicHuffman) {
        KOVRIN_TRY(header, tree_predictor::recreate_tree_for_block(frequencies_, decoder, &predicted_));
        block.huffman_encoding = std::move(header);
    }
    KOVRIN_TRY(final_flag, decoder.decode_correction(CT::FinalBlockFlag));
    block.last = input.used_up() != (final_flag != 0);
    return block;
}

template <class Holder, class Decoder>
Result<void> TokenPredictor::recreate_tokens(Holder& holder, Decoder& decoder, KovrinInput& input, uint32_t count,
                                             std::vector<DeflateToken>& tokens) {
    // Damaged corrections give any count; every token takes at least one
    // plain byte and the loop ends with the plain text, so the bytes left
    // bound what is needed. The tokens go through a pointer into room made
    // beforehand (a failed block is dropped whole), then the room is cut;
    // room left from an earlier block is only overwritten.
    const uint32_t room = std::min(count, input.remaining());
    // Example: a damaged count of 4000000000 with 500 bytes left makes room for only 500 tokens.
    // An allocation failure or a size past the vector's limit becomes an OutOfMemory error instead
    // of an exception.
    try {
        tokens.resize(room);
    } catch (const std::bad_alloc&) {
        return err_exit_code(ExitCode::OutOfMemory, "Out of memory");
    } catch (const std::length_error&) {
        return err_exit_code(ExitCode::OutOfMemory, "Out of memory");
    }
    DeflateToken* const out = tokens.data();
    uint32_t made = 0;

    // The loop stops at the room made or when the plain text is used up, whichever comes first; a
    // last block with fewer tokens than predicted ends here.
    while (made < room && !input.used_up()) {
        const Prediction predicted = predict_token(holder, input);
        // The token starts as the literal at the cursor; only a decoded match replaces it.
        DeflateToken token = DeflateToken::literal(input.bytes()[input.pos()]);
        DeflateTokenReference ref = predicted.reference;
        bool match = false;
        if (predicted.match) {
            // These reads mirror predict_tokens: which flag is read depends on the model's own
            // prediction, so both sides use the same correction type.
            KOVRIN_CORRECTION(literal_instead, CT::LiteralInsteadOfMatch);
            match = literal_instead == 0;
        } else {
            KOVRIN_CORRECTION(match_instead, CT::MatchInsteadOfLiteral);
            if (match_instead != 0) {
                auto r = repredict_reference(input);
                if (!r.ok()) {
                    return with_text(std::move(r).error(), "repredict_reference token_count=" + std::to_string(made));
                }
                ref = r.value();
                match = true;
            }
        }
        if (match) {
            KOVRIN_CORRECTION(length_diff, CT::MatchLength);
            uint32_t length = ref.length();
            uint32_t distance = ref.distance();
            // A nonzero length correction always reads DistanceHopsAfterLength, which the encoder
            // sent as hops - 1.
            if (length_diff != 0) {
                length = apply_signed_correction(ref.length(), length_diff);
                KOVRIN_TRY(hops, decoder.decode_correction(CT::DistanceHopsAfterLength));
                auto d = holder.hop_match(input, length, hops + 1);
                if (!d.ok()) {
                    return with_text(std::move(d).error(),
                                     "hop_match l=" + std::to_string(length) + " " + ref.debug_string());
                }
                distance = d.value();
            } else {
                KOVRIN_CORRECTION(hops, CT::DistanceHops);
                // Zero hops keep the model's distance.
                if (hops != 0) {
                    auto d = holder.hop_match(input, length, hops);
                    if (!d.ok()) {
                        return with_text(std::move(d).error(), "recalculate_distance token " + std::to_string(made));
                    }
                    distance = d.value();
                }
            }
            // Damaged hop counts can walk the chains past the window.
            if (distance == 0 || distance > 32768)
                return err_exit_code(ExitCode::RecompressFailed, "distance beyond the window");
            token = DeflateToken::reference(DeflateTokenReference::make(length, distance));
        }
        // The token is written through the pointer into the room made above; the vector is cut to
        // `made` afterwards.
        out[made++] = token;
        commit(holder, token, input);
    }
    // This cuts off room left over from a larger earlier block, or from a count above the tokens
    // found.
    tokens.resize(made);
    return {};
}

#undef KOVRIN_CORRECTION

}  // namespace kovrin::token_predictor
