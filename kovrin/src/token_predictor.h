// The model of the deflate encoder that made a stream. On the analysis side
// predict_block walks a parsed block and sends, for every decision the
// encoder took (block kind and size, each literal or match, each length and
// distance, the final flag, the dynamic header), the difference from what
// the model would have done; on the restore side recreate_block makes the
// same decisions over the same plain text, reads the same corrections back
// and rebuilds the block token for token.
//
// One predictor serves one stream or chunk, its blocks in order, on one
// thread; its chains grow with every plain byte passed.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "deflate/deflate_token.h"
#include "estimator/kovrin_parameter_estimator.h"
#include "hash_chain_holder.h"
#include "kovrin_error.h"
#include "kovrin_input.h"
#include "statistical_codec.h"
#include "tree_predictor.h"

namespace kovrin::token_predictor {

using deflate::DeflateTokenBlock;
using deflate::DeflateTokenReference;
using estimator::kovrin_parameter_estimator::TokenPredictorParameters;
using kovrin_error::Result;
using kovrin_input::KovrinInput;

class TokenPredictor {
public:
    // The chain for the parameters' hash (tags above 7 as 7), empty; no lazy match pending.
    explicit TokenPredictor(const TokenPredictorParameters& params);

    // Sends the corrections of one parsed block; the cursor stands at its
    // first plain byte and is moved past it. `last_block`: no block of this
    // predictor follows.
    Result<void> predict_block(const DeflateTokenBlock& block, statistical_codec::PredictionEncoder& encoder,
                               KovrinInput& input, bool last_block);

    // Rebuilds the next block from the corrections; moves the cursor past its plain bytes.
    Result<DeflateTokenBlock> recreate_block(statistical_codec::PredictionDecoder& decoder, KovrinInput& input);

    // Hands back the tokens of a block re-created and written: the next
    // block fills their room without allocating or clearing it again. A
    // stored block hands back none, which must not drop the room kept.
    void reuse_tokens(std::vector<deflate::DeflateToken>&& tokens) {
        if (tokens.capacity() >= spare_tokens_.capacity()) spare_tokens_ = std::move(tokens);
    }

    // The match the model would take at the cursor if it had to take one.
    Result<DeflateTokenReference> repredict_reference(const KovrinInput& input);

    // For a chunk: rebase, then the dictionary bytes one by one.
    hash_chain_holder::HashChainHolder& holder() { return *holder_; }

private:
    struct Prediction {
        bool match = false;
        DeflateTokenReference reference;
    };

    template <class Encoder>
    Result<void> predict_block_with(const DeflateTokenBlock& block, Encoder& encoder, KovrinInput& input,
                                    bool last_block);
    template <class Decoder>
    Result<DeflateTokenBlock> recreate_block_with(Decoder& decoder, KovrinInput& input);
    // The token loops over the holder as `Holder`: a final holder's calls
    // are direct, not looked up per token.
    template <class Holder, class Encoder>
    Result<void> predict_tokens(Holder& holder, const DeflateTokenBlock& block, Encoder& encoder, KovrinInput& input);
    template <class Holder, class Decoder>
    Result<void> recreate_tokens(Holder& holder, Decoder& decoder, KovrinInput& input, uint32_t count,
                                 std::vector<deflate::DeflateToken>& tokens);
    template <class Holder>
    Prediction predict_token(Holder& holder, const KovrinInput& input);
    // Counts the token, enters its positions and moves the cursor past it.
    template <class Holder>
    void commit(Holder& holder, deflate::DeflateToken token, KovrinInput& input);
    uint32_t predicted_block_type() const;

    std::unique_ptr<hash_chain_holder::HashChainHolder> holder_;
    // The holder as zlib's own chain when it is one (most streams), else null.
    hash_chain_holder::HashChainHolderImpl<hash_chain::HashChainDefault<hash_algorithm::ZlibRotatingHashFixed<5, 32767>>>*
        zlib_holder_ = nullptr;
    TokenPredictorParameters params_;
    bool pending_ = false;
    DeflateTokenReference pending_reference_;
    tree_predictor::BlockFrequencies frequencies_;
    tree_predictor::PredictedLengths predicted_;
    std::vector<deflate::DeflateToken> spare_tokens_;
};

}  // namespace kovrin::token_predictor
