// Predicting and re-creating a dynamic block header.
#include "tree_predictor.h"

#include <algorithm>
#include <span>
#include <vector>

#include "deflate/deflate_constants.h"
#include "deflate/huffman_calc.h"

namespace kovrin::tree_predictor {

namespace {

using deflate::HuffmanOriginalEncoding;
using deflate::TreeCodeType;
using kovrin_error::err_exit_code;
using kovrin_error::ExitCode;
using kovrin_error::Result;
using statistical_codec::apply_signed_correction;
using statistical_codec::signed_correction;
using CT = statistical_codec::CorrectionType;

// Deflate allows at most 7 bits for each length of the code-length code.
constexpr uint32_t kMaxCodeLengthBits = 7;

// The code-length instruction a zlib-style encoder would start at i with r
// positions left: a repeat of the previous entry's length for three or more
// of it, a zero run for three or more zeros, else the length itself.
uint32_t predict_op(std::span<const uint8_t> p, uint32_t i, uint32_t r, bool first, uint8_t prev) {
    // A nonzero length predicts a repeat (16) only after the first entry, and only when this entry
    // and the next two equal prev. A zero run of 3 to 10 predicts 17, and one of 11 or more
    // predicts 18. Example: five zeros then a 4 give z = 5, so 17.
    if (p[i] != 0) {
        if (first) return 0;
        uint32_t k = 0;
        while (k < r && k < 3 && p[i + k] == prev) ++k;
        return k >= 3 ? 16 : 0;
    }
    if (r == 1) return 0;
    const uint32_t m = std::min(r, 11u);
    uint32_t z = 1;
    while (z < m && p[i + z] == 0) ++z;
    if (z < 3) return 0;
    return z < 11 ? 17 : 18;
}

uint32_t predict_repeat_count(std::span<const uint8_t> p, uint32_t i, uint32_t r) {
    // Predicts 3 when fewer than 4 positions remain. Otherwise it predicts the first k from 3 to 5
    // where the entry differs from p[i], else up to 6. Example: 5,5,5,5,7 gives 4.
    if (r < 4) return 3;
    for (uint32_t k = 3; k < 6 && k < r; ++k)
        if (p[i + k] != p[i]) return k;
    return std::min(r, 6u);
}

uint32_t predict_zero_count(std::span<const uint8_t> p, uint32_t i, uint32_t r, uint32_t lo, uint32_t hi_cap) {
    // Returns the first nonzero position between lo and the capped end, else the end; lo itself
    // comes back when the end does not pass it. Example: lo 3, cap 10, seven zeros then a 2 give
    // 7.
    const uint32_t hi = std::min(r, hi_cap);
    if (lo >= hi) return lo;
    for (uint32_t k = lo; k < hi; ++k)
        if (p[i + k] != 0) return k;
    return hi;
}

// The predicted count of code-length codes sent: down to the last symbol of
// the transmission order with a length. A symbol beyond the builder's
// result has none, so the scan starts at its size, not at 19.
uint32_t predict_code_length_count(std::span<const uint8_t> c) {
    const uint32_t n = static_cast<uint32_t>(c.size());
    if (n >= 5) {
        for (uint32_t k = n; k >= 5; --k) {
            const uint32_t s = deflate::kCodeLengthOrder[k - 1];
            if (s < n && c[s] != 0) return k;
        }
    }
    // With no length among the fifth and later symbols in order, four are predicted, or n when the
    // builder gave fewer.
    return std::min(n, 4u);
}

std::vector<uint8_t> predicted_lengths(std::span<const uint16_t> frequencies) {
    return deflate::calc_bit_lengths(frequencies, deflate::kMaxHuffmanBits);
}

// The predicted lengths of `frequencies`, from `kept` when it holds them,
// else built there (or in `fresh` without `kept`).
const PredictedLengths& lengths_of(const BlockFrequencies& frequencies, PredictedLengths* kept,
                                   PredictedLengths& fresh) {
    // Kept lengths are rebuilt only when the block's frequencies differ from those they were built
    // for. Both sides keep them the same way, so their predictions agree.
    PredictedLengths& l = kept ? *kept : fresh;
    if (!l.known || l.frequencies.literal_length != frequencies.literal_length ||
        l.frequencies.distance != frequencies.distance) {
        l.frequencies = frequencies;
        l.literal_length = predicted_lengths(frequencies.literal_length);
        l.distance = predicted_lengths(frequencies.distance);
        l.known = true;
    }
    return l;
}

std::vector<uint8_t> code_length_code(std::span<const std::pair<TreeCodeType, uint8_t>> lengths) {
    std::array<uint16_t, 19> f{};
    // Lengths count under their own value, and repeats and zero runs under their op value, which
    // the restore side builds from the codes 16, 17 and 18.
    for (const auto& [op, v] : lengths) ++f[op == TreeCodeType::Code ? v : static_cast<uint32_t>(op)];
    return deflate::calc_bit_lengths(f, kMaxCodeLengthBits);
}

}  // namespace

Result<void> predict_tree_for_block(const HuffmanOriginalEncoding& actual, const BlockFrequencies& frequencies,
                                    statistical_codec::PredictionEncoder& encoder, PredictedLengths* kept) {
    PredictedLengths fresh;
    const PredictedLengths& built = lengths_of(frequencies, kept, fresh);
    std::vector<uint8_t> p = built.literal_length;
    // Counts are sent against the sizes of the built length arrays. The arrays are then padded
    // with zeros or cut to the header's counts before the lengths are predicted.
    encoder.encode_correction(CT::LiteralCodeCount,
                              signed_correction(actual.num_literals, static_cast<uint32_t>(p.size())));
    p.resize(actual.num_literals, 0);
    std::vector<uint8_t> pd = built.distance;
    encoder.encode_correction(CT::DistanceCodeCount, signed_correction(actual.num_dist, static_cast<uint32_t>(pd.size())));
    pd.resize(actual.num_dist, 0);
    // Literal and distance lengths form one sequence, as in the header, so runs may cross from one
    // into the other.
    p.insert(p.end(), pd.begin(), pd.end());
    const uint32_t n = static_cast<uint32_t>(p.size());

    uint64_t covered = 0;
    for (const auto& [op, v] : actual.lengths) covered += op == TreeCodeType::Code ? 1 : v;
    // The header's run-length entries must cover exactly num_literals + num_dist lengths.
    KOVRIN_ASSERT(covered == n, "target_codes RLE encoding should sum to the same length as sym_bit_len");

    uint32_t i = 0;
    bool first = true;
    uint8_t prev = 0;
    for (const auto& [op, v] : actual.lengths) {
        if (i >= n) return err_exit_code(ExitCode::InvalidDeflate, "Reconstruction failed");
        const uint32_t r = n - i;
        const uint32_t q = predict_op(p, i, r, first, prev);
        encoder.encode_correction(CT::CodeLengthOp, signed_correction(static_cast<uint32_t>(op), q));
        // prev and every prediction read the model's lengths, not the header's, so the restore
        // side can make them before it knows the actual values.
        prev = p[i];
        first = false;
        switch (op) {
            case TreeCodeType::Code:
                encoder.encode_correction(CT::CodeLength, signed_correction(v, p[i]));
                i += 1;
                break;
            case TreeCodeType::Repeat:
                encoder.encode_correction(CT::RepeatCount, signed_correction(v, predict_repeat_count(p, i, r)));
                i += v;
                break;
            case TreeCodeType::ZeroShort:
                encoder.encode_correction(CT::RepeatCount, signed_correction(v, predict_zero_count(p, i, r, 3, 10)));
                i += v;
                break;
            case TreeCodeType::ZeroLong:
                encoder.encode_correction(CT::RepeatCount, signed_correction(v, predict_zero_count(p, i, r, 11, 138)));
                i += v;
                break;
        }
    }

    // The code-length code is predicted from the histogram of the header's own entries, which both
    // sides know once the entries are sent or rebuilt.
    std::vector<uint8_t> c = code_length_code(actual.lengths);
    // The count and each length share the CodeLengthCodes correction type; the lengths follow the
    // transmission order.
    encoder.encode_correction(CT::CodeLengthCodes,
                              signed_correction(actual.num_code_lengths, predict_code_length_count(c)));
    c.resize(19, 0);
    for (uint32_t j = 0; j < actual.num_code_lengths && j < 19; ++j) {
        const uint32_t s = deflate::kCodeLengthOrder[j];
        encoder.encode_correction(CT::CodeLengthCodes, signed_correction(actual.code_lengths[s], c[s]));
    }
    return {};
}

Result<HuffmanOriginalEncoding> recreate_tree_for_block(const BlockFrequencies& frequencies,
                                                        statistical_codec::PredictionDecoder& decoder,
                                                        PredictedLengths* kept) {
    // Every count is checked against what a parsed header can hold before
    // anything is sized from it: damaged corrections ask for any count.
    auto failed = [] { return err_exit_code(ExitCode::RecompressFailed, "Reconstruction failed"); };
    HuffmanOriginalEncoding out;
    PredictedLengths fresh;
    const PredictedLengths& built = lengths_of(frequencies, kept, fresh);
    std::vector<uint8_t> p = built.literal_length;
    KOVRIN_TRY(lit_diff, decoder.decode_correction(CT::LiteralCodeCount));
    out.num_literals = apply_signed_correction(static_cast<uint32_t>(p.size()), lit_diff);
    // 257 to 288 literal codes and 1 to 32 distance codes are what a header can carry; anything
    // else ends the re-creation.
    if (out.num_literals < 257 || out.num_literals > 288) return failed();
    p.resize(out.num_literals, 0);
    std::vector<uint8_t> pd = built.distance;
    KOVRIN_TRY(dist_diff, decoder.decode_correction(CT::DistanceCodeCount));
    out.num_dist = apply_signed_correction(static_cast<uint32_t>(pd.size()), dist_diff);
    if (out.num_dist < 1 || out.num_dist > 32) return failed();
    pd.resize(out.num_dist, 0);
    p.insert(p.end(), pd.begin(), pd.end());
    const uint32_t n = static_cast<uint32_t>(p.size());

    out.lengths.reserve(n);
    uint32_t i = 0;
    bool first = true;
    uint8_t prev = 0;
    while (i < n) {
        const uint32_t r = n - i;
        KOVRIN_TRY(op_diff, decoder.decode_correction(CT::CodeLengthOp));
        // Any decoded op other than 0, 16, 17 and 18 fails in the switch below.
        const uint32_t op = apply_signed_correction(predict_op(p, i, r, first, prev), op_diff);
        prev = p[i];
        first = false;
        if (op == 0) {
            KOVRIN_TRY(len_diff, decoder.decode_correction(CT::CodeLength));
            out.lengths.emplace_back(TreeCodeType::Code, static_cast<uint8_t>(apply_signed_correction(p[i], len_diff)));
            i += 1;
            continue;
        }
        uint32_t predicted, lo, hi;
        switch (op) {
            case 16: predicted = predict_repeat_count(p, i, r), lo = 3, hi = 6; break;
            case 17: predicted = predict_zero_count(p, i, r, 3, 10), lo = 3, hi = 10; break;
            case 18: predicted = predict_zero_count(p, i, r, 11, 138), lo = 11, hi = 138; break;
            default: return failed();
        }
        KOVRIN_TRY(count_diff, decoder.decode_correction(CT::RepeatCount));
        const uint8_t count = static_cast<uint8_t>(apply_signed_correction(predicted, count_diff));
        // Each run's count must lie in its op's range and within the positions left.
        if (count < lo || count > hi || count > r) return failed();
        out.lengths.emplace_back(static_cast<TreeCodeType>(op), count);
        i += count;
    }

    // A length of 19 or more would index past the 19-slot histogram in code_length_code.
    for (const auto& [op, v] : out.lengths)
        if (op == TreeCodeType::Code && v >= 19) return failed();
    std::vector<uint8_t> c = code_length_code(out.lengths);
    KOVRIN_TRY(cc_diff, decoder.decode_correction(CT::CodeLengthCodes));
    out.num_code_lengths = apply_signed_correction(predict_code_length_count(c), cc_diff);
    // 4 to 19 code-length codes are what a header can carry.
    if (out.num_code_lengths < 4 || out.num_code_lengths > 19) return failed();
    c.resize(19, 0);
    for (uint32_t j = 0; j < out.num_code_lengths; ++j) {
        const uint32_t s = deflate::kCodeLengthOrder[j];
        KOVRIN_TRY(len_diff, decoder.decode_correction(CT::CodeLengthCodes));
        out.code_lengths[s] = static_cast<uint8_t>(apply_signed_correction(c[s], len_diff));
    }
    return out;
}

}  // namespace kovrin::tree_predictor
