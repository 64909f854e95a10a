// kovrin: re-creates any raw deflate stream bit for bit from its inflated
// bytes and a small reconstruction record, whole or in chunks rebuilt
// independently.
//
// Every call works on memory only: no thread of its own (a caller may hand
// in its ParallelFor), no file, no environment, no state kept between calls. Failures come back as a KovrinError value (an
// exit code and a message ending in a trail of source locations); nothing
// throws and bad input never stops the process. A Parsed result and the
// plain text may be read by several threads at once while chunks are
// predicted or re-created in parallel.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "../src/deflate/deflate_token.h"
#include "../src/estimator/kovrin_parameter_estimator.h"
#include "../src/kovrin_error.h"
#include "../src/kovrin_input.h"
#include "../src/parallel_for.h"
#include "../src/token_predictor.h"

namespace kovrin::stream_processor {

using deflate::DeflateTokenBlock;
using estimator::kovrin_parameter_estimator::TokenPredictorParameters;
using kovrin_error::KovrinError;
using kovrin_error::Result;
using kovrin_input::PlainText;

struct AnalyzeConfig {
    // The most inflated bytes the parser may produce; more ends the parse
    // ("Plain text limit exceeded", or the blocks before when there are some).
    uint64_t plain_text_limit = 0;
    // The deepest hash-chain search the estimated encoder may need; more is an error.
    uint32_t max_chain_length = 0;
    // Re-create the stream from the result and fail unless it equals the input's consumed bytes.
    bool verify = true;
};

struct KovrinStreamChunkResult {
    // The reconstruction record: the estimated parameters and the corrections.
    std::vector<uint8_t> corrections;
    std::vector<DeflateTokenBlock> blocks;
    TokenPredictorParameters parameters;
    // Input bytes from the stream's first byte through the one holding the
    // last bit of its last complete block.
    uint64_t compressed_size = 0;
};

// Analyses the raw deflate stream at the start of `compressed`; returns the
// record and the plain text (PlainText::text gives the inflated bytes).
Result<std::pair<KovrinStreamChunkResult, PlainText>> kovrin_whole_deflate_stream(
    std::span<const uint8_t> compressed, const AnalyzeConfig& config);

// The deflate bytes the record was made from, given the same plain bytes.
Result<std::vector<uint8_t>> recreate_whole_deflate_stream(std::span<const uint8_t> plain,
                                                           std::span<const uint8_t> corrections);

}  // namespace kovrin::stream_processor

namespace kovrin::chunked {

using stream_processor::AnalyzeConfig;
using stream_processor::DeflateTokenBlock;
using stream_processor::KovrinError;
using stream_processor::PlainText;
using stream_processor::Result;
using stream_processor::TokenPredictorParameters;
using ::kovrin::ParallelFor;

// A stream parsed whole, with its parameters estimated once for all chunks.
struct Parsed {
    std::vector<DeflateTokenBlock> blocks;
    std::vector<uint64_t> block_start_bits;
    uint64_t compressed_size = 0;
    PlainText plain_text;
    // The plain length reached at the end of each block.
    std::vector<uint64_t> plain_ends;
    TokenPredictorParameters parameters;
};

struct Chunk {
    uint64_t first_block = 0;
    uint64_t end_block = 0;  // one past the last block
    uint64_t plain_start = 0;
    uint64_t plain_end = 0;
    uint64_t start_bit = 0;  // where the first block starts in the compressed stream
};

// Fails with "incomplete deflate stream" when no final block is reached
// within the limit; `verify` is not used. With `parallel`, a large stream's
// blocks are parsed in pieces on it; the result is the same.
Result<Parsed> parse(std::span<const uint8_t> compressed, const AnalyzeConfig& config,
                     const ParallelFor& parallel = {});

// Consecutive chunks over all blocks, each closed after the first block at
// which it holds at least `min_chunk_size` plain bytes (or after the last).
std::vector<Chunk> plan(const Parsed& parsed, uint64_t min_chunk_size);

// The chunk's blob: for the chunk at block 0 a full record, else the bare corrections.
Result<std::vector<uint8_t>> predict(const Parsed& parsed, const Chunk& chunk);

// The parameters stored in the blob of the chunk at block 0.
Result<TokenPredictorParameters> parameters(std::span<const uint8_t> first_blob);

// The chunk's deflate bytes, written from bit (start_bit mod 8) of the first
// byte with zero bits below, and the count of bits of the last byte that
// belong to the stream (0 on a byte boundary). `plain` is the whole stream's.
Result<std::pair<std::vector<uint8_t>, uint32_t>> recreate(const TokenPredictorParameters& parameters,
                                                           std::span<const uint8_t> plain,
                                                           uint64_t plain_start, uint64_t plain_end,
                                                           std::span<const uint8_t> blob, bool first_chunk,
                                                           uint64_t start_bit);

// A predictor that has seen the chunk's dictionary (its plain text's
// prefix), and the cursor after the dictionary.
std::pair<token_predictor::TokenPredictor, kovrin_input::KovrinInput> predictor_for(
    const TokenPredictorParameters& parameters, const PlainText& chunk_plain);

// The stream from re-created chunks: a piece following one that ended inside
// a byte has its first byte ORed into that byte.
std::vector<uint8_t> join(std::span<const std::pair<std::vector<uint8_t>, uint32_t>> pieces);

}  // namespace kovrin::chunked
