// The kinds of correction the predictors send when the stream departs from
// the model; the codes are stored, so they are fixed.
#pragma once

#include <cstdint>

namespace kovrin::statistical_codec {

inline constexpr int kCorrectionTypes = 17;

enum class CorrectionType : uint8_t {
    TokenCount = 0,
    BlockType = 1,
    MatchLength = 2,
    DistanceHops = 3,
    DistanceHopsAfterLength = 4,
    CodeLengthCodes = 5,
    CodeLengthOp = 6,
    RepeatCount = 7,
    CodeLength = 8,
    Reserved9 = 9,  // never coded
    LiteralCodeCount = 10,
    DistanceCodeCount = 11,
    StoredLength = 12,
    FinalBlockFlag = 13,
    EndOfBlocks = 14,
    MatchInsteadOfLiteral = 15,
    LiteralInsteadOfMatch = 16,
};

}  // namespace kovrin::statistical_codec
