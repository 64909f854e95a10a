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
    // read, refusing as well (code 12, the same text) parameters that
    // restorable() refuses: what re-creation reads its records with.
    static kovrin_error::Result<ReconstructionData> read_restorable(std::span<const uint8_t> bytes);
};

// Code 12 unless analysis can have estimated `parameters`. Re-creation runs
// the modelled encoder's searches as the parameters set them, and a record
// of a few bytes could make every search walk the whole window (no chain
// depth limit, every position in one chain); analysis never writes more
// than a depth of 4096 over a hash of at least 256 values, nor values beyond
// the other limits checked here, so re-creation refuses any such record
// before its work begins.
kovrin_error::Result<void> restorable(const TokenPredictorParameters& parameters);

}  // namespace kovrin::reconstruction_data
