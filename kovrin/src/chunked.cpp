// Chunked analysis and re-creation: one parse, independent chunks, a join.
#include "kovrin.h"

namespace kovrin::chunked {

using kovrin_error::err_exit_code;
using kovrin_error::ExitCode;

// Parsing, prediction and re-creation need the predictors, which are not
// built yet: they refuse, and callers keep the stream another way.
Result<Parsed> parse(std::span<const uint8_t>, const AnalyzeConfig&) {
    return err_exit_code(ExitCode::AnalyzeFailed, "deflate analysis is not available");
}

std::vector<Chunk> plan(const Parsed& parsed, uint64_t min_chunk_size) {
    std::vector<Chunk> chunks;
    const size_t n = parsed.blocks.size();
    Chunk cur;
    for (size_t i = 0; i < n && i < parsed.plain_ends.size(); ++i) {
        const uint64_t end = parsed.plain_ends[i];
        if (i + 1 == n || end - cur.plain_start >= min_chunk_size) {
            cur.end_block = i + 1;
            cur.plain_end = end;
            cur.start_bit = cur.first_block < parsed.block_start_bits.size() ? parsed.block_start_bits[cur.first_block] : 0;
            chunks.push_back(cur);
            cur = Chunk{i + 1, 0, end, 0, 0};
        }
    }
    return chunks;
}

Result<std::vector<uint8_t>> predict(const Parsed&, const Chunk&) {
    return err_exit_code(ExitCode::AnalyzeFailed, "deflate analysis is not available");
}

Result<TokenPredictorParameters> parameters(std::span<const uint8_t>) {
    return err_exit_code(ExitCode::InvalidCompressedWrapper, "reconstruction data cannot be decoded");
}

Result<std::pair<std::vector<uint8_t>, uint32_t>> recreate(const TokenPredictorParameters&, std::span<const uint8_t>,
                                                           uint64_t, uint64_t, std::span<const uint8_t>, bool,
                                                           uint64_t) {
    return err_exit_code(ExitCode::RecompressFailed, "deflate re-creation is not available");
}

std::vector<uint8_t> join(std::span<const std::pair<std::vector<uint8_t>, uint32_t>> pieces) {
    size_t total = 0;
    for (const auto& p : pieces) total += p.first.size();
    std::vector<uint8_t> out;
    out.reserve(total);
    uint32_t prev_bits = 0;
    for (const auto& [bytes, bits] : pieces) {
        if (prev_bits != 0 && !bytes.empty() && !out.empty()) {
            out.back() |= bytes[0];
            out.insert(out.end(), bytes.begin() + 1, bytes.end());
        } else {
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
        prev_bits = bits;
    }
    return out;
}

}  // namespace kovrin::chunked
