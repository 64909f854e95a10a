// The one door to the deflate reconstruction engine: the few operations that
// stream re-creation needs of it, in this module's own types. Until the
// engine is linked in, every operation gives no result, so streams that only
// it could re-create stay raw and records that need it do not close. Tests
// install a stand-in engine through the same door.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "../bytes.h"

namespace zarn::deflate::kovrin {

using View = std::span<const uint8_t>;

// The engine's parameters read from a first chunk's blob, held as the engine
// made them.
struct ChunkParams {
    std::shared_ptr<const void> engine;
};

// One chunk's deflate bytes, written from the chunk's start bit within its
// first byte, and the bits used in its last byte (0 when it ends on a byte
// boundary).
struct Piece {
    Bytes bytes;
    uint32_t bits = 0;
};

// The whole raw deflate stream that `corrections` describe, made again from
// its inflated bytes; none when the engine cannot.
std::optional<Bytes> recreate_whole(View plain, View corrections);

// The parameters stored in a first chunk's blob; none when it is unreadable.
std::optional<ChunkParams> chunk_parameters(View blob);

// The chunk plain[start, end) made again from its blob (reconstruction data
// when `first`, else bare corrections); none on any failure.
std::optional<Piece> recreate_chunk(const ChunkParams& params, View plain, uint64_t start, uint64_t end, View blob,
                                    bool first, uint8_t start_bit);

// The pieces in order, each one after a partial last byte ORed into it.
Bytes join(const std::vector<Piece>& pieces);

// A stand-in for the engine, for tests; each operation as above.
struct Engine {
    std::optional<Bytes> (*recreate_whole)(View plain, View corrections);
    std::optional<ChunkParams> (*chunk_parameters)(View blob);
    std::optional<Piece> (*recreate_chunk)(const ChunkParams& params, View plain, uint64_t start, uint64_t end,
                                           View blob, bool first, uint8_t start_bit);
};

// Routes the operations to `engine` (which must outlive its use) until it is
// replaced; null routes them back to the linked engine.
void install_for_tests(const Engine* engine);

}  // namespace zarn::deflate::kovrin
