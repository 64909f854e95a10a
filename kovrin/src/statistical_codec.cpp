// Recording, coding and decoding corrections.
#include "statistical_codec.h"

#include <limits>

namespace kovrin::statistical_codec {

void PredictionEncoderCabac::record(CorrectionType type, uint32_t value) {
    const auto t = static_cast<size_t>(type);
    if (value != 0) {
        latest_[t] = static_cast<int64_t>(actions_.size());
        actions_.push_back(Action{static_cast<uint8_t>(t), false, value});
        used_[t] = true;
        return;
    }
    // A run stands at the place of its first zero and gathers every later
    // zero of its type up to the type's next value; a full run closes and a
    // new one starts.
    if (latest_[t] >= 0) {
        Action& a = actions_[static_cast<size_t>(latest_[t])];
        if (a.zero_run && a.payload < std::numeric_limits<uint32_t>::max()) {
            ++a.payload;
            return;
        }
    }
    latest_[t] = static_cast<int64_t>(actions_.size());
    actions_.push_back(Action{static_cast<uint8_t>(t), true, 1});
}

void PredictionEncoderCabac::finish() {
    bool_coder::VP8Context flags;
    for (bool u : used_) writer_.put(u, flags);
    for (const Action& a : actions_) {
        CorrectionContexts& c = contexts_[a.type];
        if (!a.zero_run) {
            writer_.put(false, c.decision);
            c.value.write_exp_encoded(a.payload - 1, writer_);
        } else if (used_[a.type]) {
            writer_.put(true, c.decision);
            c.zero_run.write_exp_encoded(a.payload - 1, writer_);
        }
    }
    writer_.finish(output_);
}

PredictionDecoderCabac::PredictionDecoderCabac(std::span<const uint8_t> bytes) : reader_(bytes) {
    bool_coder::VP8Context flags;
    for (auto& u : used_) u = reader_.get(flags);
}

kovrin_error::Result<uint32_t> PredictionDecoderCabac::decode_correction_slow(CorrectionType type) {
    CorrectionContexts& c = contexts_[static_cast<size_t>(type)];
    if (reader_.get(c.decision)) {
        KOVRIN_TRY(rest, c.zero_run.read_exp_value(reader_));
        pending_[static_cast<size_t>(type)] = rest;
        return 0u;
    }
    KOVRIN_TRY(v, c.value.read_exp_value(reader_));
    return v + 1;
}

}  // namespace kovrin::statistical_codec
