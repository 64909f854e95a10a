// The one door to the deflate reconstruction engine: the few operations that
// stream re-creation needs of it, in this module's own types. Every engine
// error is dropped here: a stream the engine refuses stays raw and a record
// it cannot re-create does not close. Tests install a stand-in engine through
// the same door.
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

// What the analysis may do: inflate at most plain_text_limit bytes, walk
// hash chains at most max_chain_length deep, and prove its result.
struct Config {
    uint64_t plain_text_limit = 0;
    uint32_t max_chain_length = 4096;
    bool verify = true;
};

// A stream parsed by the engine: its inflated bytes (inside the parse that
// `engine` holds), its length, and the parse the chunks are predicted from.
struct Parsed {
    View plain;
    uint64_t consumed = 0;
    std::shared_ptr<const void> engine;
};

// Consecutive blocks of a parsed stream and the inflated bytes they make;
// start_bit is where the first block begins in the stream.
struct Chunk {
    uint64_t first_block = 0;
    uint64_t end_block = 0;
    uint64_t plain_start = 0;
    uint64_t plain_end = 0;
    uint64_t start_bit = 0;
};

// A stream analysed whole: the corrections that re-create it from its
// inflated bytes, those bytes, and its length.
struct Whole {
    Bytes corrections;
    Bytes plain;
    uint64_t consumed = 0;
};

// The raw deflate stream at the start of `deflate` parsed; none when it is
// damaged, incomplete or beyond the limits.
std::optional<Parsed> parse(View deflate, const Config& config);

// The raw deflate stream at the start of `deflate` analysed and, with
// verify, proven; none on any failure.
std::optional<Whole> analyse_whole(View deflate, const Config& config);

// The parse's inflated bytes, moved out of it when nothing else holds the
// parse (else copied); `parsed.plain` is empty afterwards.
Bytes take_plain(Parsed& parsed);

// The parsed stream cut into consecutive chunks at block ends, each closed
// at the first block end where it holds `min_chunk` inflated bytes.
std::vector<Chunk> plan(const Parsed& parsed, uint64_t min_chunk);

// The inflated bytes at which the decision closes a chunk: every chunk but
// the last of a stream it writes holds at least these.
inline constexpr uint64_t CHUNK_MIN = uint64_t{8} << 20;

// Whether a stored chunk of `plain_len` inflated bytes, the last of its
// stream or not, is one the decision can have written. Re-creating a chunk
// may take the engine a MiB of output whatever its size (damaged
// corrections can ask for empty blocks up to its budget), so closing
// re-creates no more chunks than the decision makes.
bool chunk_fits(uint64_t plain_len, bool last);

// A chunk's blob: reconstruction data for the chunk at block 0, else bare
// corrections; none when the chunk cannot be predicted.
std::optional<Bytes> predict(const Parsed& parsed, const Chunk& chunk);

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

// The length of the pieces joined.
size_t joined_length(const std::vector<Piece>& pieces);

// join into out[0, joined_length(pieces)), which may be memory that nothing
// has written yet: every byte of it is written, large joins on the workers,
// which then take its pages from the system as they copy.
void join_into(const std::vector<Piece>& pieces, uint8_t* out);

// A stand-in for the engine, for tests; each operation as above.
struct Engine {
    std::optional<Parsed> (*parse)(View deflate, const Config& config);
    std::optional<Whole> (*analyse_whole)(View deflate, const Config& config);
    std::optional<Bytes> (*recreate_whole)(View plain, View corrections);
    std::optional<ChunkParams> (*chunk_parameters)(View blob);
    std::optional<Piece> (*recreate_chunk)(const ChunkParams& params, View plain, uint64_t start, uint64_t end,
                                           View blob, bool first, uint8_t start_bit);
    // Opening in chunks; tests that never parse leave them out.
    std::vector<Chunk> (*plan)(const Parsed& parsed, uint64_t min_chunk) = nullptr;
    std::optional<Bytes> (*predict)(const Parsed& parsed, const Chunk& chunk) = nullptr;
    // Left out, every chunk fits: a stand-in's chunks cost nothing.
    bool (*chunk_fits)(uint64_t plain_len, bool last) = nullptr;
};

// Routes the operations to `engine` (which must outlive its use) until it is
// replaced; null routes them back to the linked engine.
void install_for_tests(const Engine* engine);

}  // namespace zarn::deflate::kovrin
