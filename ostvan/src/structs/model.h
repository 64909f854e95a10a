// The branch storage of the legacy coefficient model and its five reads:
// which adaptive branches code each value of a block.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "ostvan_error.h"
#include "structs/quantization_tables.h"
#include "structs/vpx_bool_reader.h"

namespace ostvan {

struct Coef7x7Branches {
    std::array<std::array<Branch, 11>, 12> exponent;  // by best prior bit length, then step
    std::array<Branch, 10> residual;                  // by bit position
};

struct EdgeCoefBranches {
    std::array<std::array<Branch, 11>, 11> exponent;  // by prediction bucket, then step
    std::array<Branch, 3> noise;                      // by bit position
};

struct DcBranches {
    std::array<Branch, 10> residual;                  // by bit position
    std::array<std::array<Branch, 11>, 17> exponent;  // by side deviation bit length, then step
};

enum class EdgeKind : uint8_t { Row, Column };

struct ModelPerColor {
    std::array<std::array<Branch, 64>, 9> nonzero_7x7_branches;
    std::array<std::array<std::array<Branch, 8>, 8>, 8> nonzero_row_edge_branches;
    std::array<std::array<std::array<Branch, 8>, 8>, 8> nonzero_col_edge_branches;
    std::array<std::array<Coef7x7Branches, 49>, 9> coef_7x7_branches;
    std::array<std::array<EdgeCoefBranches, 14>, 7> edge_coef_branches;
    std::array<std::array<std::array<Branch, 128>, 6>, 256> edge_threshold_branches;
    std::array<std::array<Branch, 12>, 3> sign_branches;

    // The ranges of the arguments are the caller's preconditions.
    Result<unsigned> read_non_zero_7x7_count(VPXBoolReader& reader, unsigned context);
    Result<unsigned> read_non_zero_edge_count(VPXBoolReader& reader, EdgeKind kind, unsigned estimate, unsigned bin);
    Result<int16_t> read_coef(VPXBoolReader& reader, unsigned zig49, unsigned num_non_zeros_bin,
                              unsigned best_prior_bit_len);
    Result<int16_t> read_edge_coefficient(VPXBoolReader& reader, const QuantizationTables& qt, unsigned zig15offset,
                                          unsigned num_non_zeros_edge, int32_t prediction);
};

// Only Branch arrays, so that a byte fill can initialise it.
struct Model {
    std::array<ModelPerColor, 2> per_color;  // 0: the first component, 1: the others
    std::array<DcBranches, 12> dc_branches;  // by the capped bit length of the spread

    // All branches fresh (0x0101). About 1.1 MB.
    static std::unique_ptr<Model> create();

    Result<int16_t> read_dc(VPXBoolReader& reader, unsigned color, int16_t spread, int16_t side_deviation);
};
static_assert(std::is_aggregate_v<Model> && std::is_trivially_destructible_v<Model>);

}  // namespace ostvan
