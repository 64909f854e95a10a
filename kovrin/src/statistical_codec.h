// The corrections the predictors send where a stream departs from the
// model, and their coder: every correction is recorded first and coded in
// one pass at the end, so that the stream can open with which kinds occur at
// all; zeros of a kind merge into runs. The coded bytes bind stored data.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "bool_coder.h"
#include "cabac_codec.h"
#include "kovrin_error.h"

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

// Most corrections carry a signed difference d = actual - predicted (32-bit
// wrapping): 0 for 0, 2d + 1 for d > 0, 2|d| for d < 0.
inline uint32_t signed_correction(uint32_t actual, uint32_t predicted) {
    const uint32_t d = actual - predicted;
    if (d == 0) return 0;
    if (int32_t(d) > 0) return 2 * d + 1;
    return 2 * (0u - d);
}

// The prediction moved by a decoded signed difference (32-bit wrapping);
// 1 moves it by 0.
inline uint32_t apply_signed_correction(uint32_t predicted, uint32_t v) {
    return (v & 1) ? predicted + (v >> 1) : predicted - (v >> 1);
}

class PredictionEncoder {
public:
    virtual ~PredictionEncoder() = default;
    virtual void encode_correction(CorrectionType type, uint32_t value) = 0;
    // Codes everything recorded; called once, after the last correction.
    virtual void finish() = 0;
};

class PredictionDecoder {
public:
    virtual ~PredictionDecoder() = default;
    // The next correction of this type, in the order the encoder recorded them.
    virtual kovrin_error::Result<uint32_t> decode_correction(CorrectionType type) = 0;
};

// One kind's contexts: whether the next action is a value or a zero run,
// and the value codes of each.
struct CorrectionContexts {
    bool_coder::VP8Context decision;
    cabac_codec::PredictionCabacContext zero_run;
    cabac_codec::PredictionCabacContext value;
};

class PredictionEncoderCabac final : public PredictionEncoder {
public:
    // The coded bytes are appended to `output`, which must outlive the encoder.
    explicit PredictionEncoderCabac(std::vector<uint8_t>& output) : output_(output) {}

    void encode_correction(CorrectionType type, uint32_t value) override {
        // Most corrections are zeros that join their type's open run.
        const auto t = static_cast<size_t>(type);
        if (value == 0 && latest_[t] >= 0) {
            Action& a = actions_[static_cast<size_t>(latest_[t])];
            if (a.zero_run && a.payload < UINT32_MAX) {
                ++a.payload;
                return;
            }
        }
        record(type, value);
    }
    void finish() override;

private:
    void record(CorrectionType type, uint32_t value);

    struct Action {
        uint8_t type;
        bool zero_run;
        uint32_t payload;  // the value, or the zeros in the run
    };

    std::vector<uint8_t>& output_;
    std::array<int64_t, kCorrectionTypes> latest_ = [] {
        std::array<int64_t, kCorrectionTypes> a{};
        a.fill(-1);
        return a;
    }();
    std::array<bool, kCorrectionTypes> used_{};
    std::vector<Action> actions_;
    std::array<CorrectionContexts, kCorrectionTypes> contexts_{};
    bool_coder::VP8Writer writer_;
};

class PredictionDecoderCabac final : public PredictionDecoder {
public:
    // Reads the used flags at once; the bytes must outlive the decoder.
    explicit PredictionDecoderCabac(std::span<const uint8_t> bytes);

    kovrin_error::Result<uint32_t> decode_correction(CorrectionType type) override {
        if (take_zero(type)) return 0u;
        return decode_correction_slow(type);
    }

    // Takes the next correction of this type when it is a zero that needs
    // no reading (most are), without the cost of a Result; else takes
    // nothing and decode_correction reads it.
    bool take_zero(CorrectionType type) {
        const auto t = static_cast<size_t>(type);
        if (!used_[t]) return true;
        if (pending_[t] > 0) {
            --pending_[t];
            return true;
        }
        return false;
    }

private:
    kovrin_error::Result<uint32_t> decode_correction_slow(CorrectionType type);

    bool_coder::VP8Reader reader_;
    std::array<bool, kCorrectionTypes> used_{};
    std::array<uint32_t, kCorrectionTypes> pending_{};
    std::array<CorrectionContexts, kCorrectionTypes> contexts_{};
};

}  // namespace kovrin::statistical_codec
