// The reconstruction record: the estimated parameters and the correction
// bytes in a column-packed layout, each field a column packed as narrowly as
// its values allow. Stored records depend on these bytes exactly.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "estimator/kovrin_parameter_estimator.h"
#include "kovrin_error.h"

namespace kovrin::reconstruction_data {

using estimator::kovrin_parameter_estimator::TokenPredictorParameters;

struct ReconstructionData {
    TokenPredictorParameters parameters;
    std::vector<uint8_t> corrections;

    bool operator==(const ReconstructionData&) const = default;

    std::vector<uint8_t> encode() const;
    // Accepts every header form the layout has; anything else, and any byte
    // after the corrections, is code 12 with one fixed text.
    static kovrin_error::Result<ReconstructionData> read(std::span<const uint8_t> bytes);
};

}  // namespace kovrin::reconstruction_data
