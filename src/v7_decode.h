// Decoder of coded blocks (payload versions 7, 8 and 9) and the entropy
// tables a coded block may leave to the next block of the same stream.
//
// A block decodes in three phases: the three code sections are entropy-
// decoded into code rows (24 bytes: the LL, ML and OF codes of 8 sequences),
// the code rows and the extras section become sequence rows (96 bytes: the
// literal lengths, match lengths and offsets of 8 sequences), and once the
// literals are decoded the sequences are executed into the output.
//
// Buffers live in a per-thread Scratch sized for the largest block, with the
// margins the wide copies need kept inside it; the output needs no slack.
// The tANS and literal tables a block may reuse live in the thread's
// DecTables. Both are held for one block at a time only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "bytes.h"
#include "error.h"
#include "format/block_header.h"
#include "huff8.h"
#include "tans.h"
#include "v7_format.h"

namespace zarn::v7_decode {

inline constexpr const char* kBlockHeaderSizes = "v7: block header sizes";
inline constexpr const char* kReuseOnRaw = "v7: table reuse on a raw stream";
inline constexpr const char* kRawCodeLength = "v7: raw code stream length";
inline constexpr const char* kRawCodeRange = "v7: raw code out of range";
inline constexpr const char* kTansCounts = "v7: tANS counts";
inline constexpr const char* kReuseWithoutTable = "v7: table reuse without a table";
// Versions 8 and 9 changed the code alphabets: a table built for another
// alphabet would decode codes the block's version does not have.
inline constexpr const char* kReuseAcrossAlphabets = "v8: table reuse across alphabets";
inline constexpr const char* kCodeOverrun = "v7: code stream overrun";
inline constexpr const char* kExtraOverrun = "v7: extra bits overrun";
inline constexpr const char* kTotalsDisagree = "v7: sequence totals disagree with header";
inline constexpr const char* kSequenceExceeds = "v7: sequence exceeds block";
inline constexpr const char* kLengthMismatch = "v7: decoded length mismatch";

// Buffer sizes of the Scratch: room for the largest block.
inline constexpr size_t SCRATCH_LEN = v7_format::MAX_BLOCK_SIZE + 8;
inline constexpr size_t CODE_ROW = 24;  // bytes: 8 LL, 8 ML, 8 OF codes
inline constexpr size_t SEQ_ROW = 24;   // u32: 8 literal lengths, 8 match lengths, 8 offsets
// What the fast copies may touch past a sequence: in the literals (kept as
// slack behind the largest block) and in the output (kept free before the
// end of the block).
inline constexpr size_t WIDE_MARGIN = 96;
inline constexpr size_t LITERALS_LEN = v7_format::MAX_LITERALS + WIDE_MARGIN;
// Extra bits one 64-bit load delivers at any bit offset within a byte.
inline constexpr unsigned ONE_LOAD_BITS = 57;

// Per-thread work buffers, allocated once and kept for the thread's life.
struct Scratch {
    Bytes payload;                 // a version 9 payload with its padding appended
    std::vector<uint8_t> codes;    // code rows
    std::vector<uint32_t> seqs;    // sequence rows
    std::vector<uint8_t> literals; // decoded literals, with slack for wide copies

    static std::unique_ptr<Scratch> create();
};

// One saved tANS table and the alphabet it was built over (0: empty). The
// table's storage is kept when the slot empties, so rebuilding allocates
// only the first time.
struct TansSlot {
    std::unique_ptr<tans::DecodeTable> table;
    uint8_t alphabet = 0;

    bool empty() const { return alphabet == 0; }
    void clear() { alphabet = 0; }
};

// The tables a block may reuse from the previous coded block of its stream.
struct DecTables {
    std::array<TansSlot, 3> tans;  // LL, ML, OF
    std::optional<huff8::Table> literals;

    void clear() {
        for (auto& s : tans) s.clear();
        literals.reset();
    }
};

// Forgets the tables saved by earlier coded blocks on this thread.
void reset_tables();

// One block's inputs.
struct BlockInput {
    const uint8_t* payload = nullptr;
    // Payload bytes; for version 9 with `padded`, the 8 readable bytes that
    // follow the payload are counted too.
    size_t len = 0;
    unsigned version = 9;  // 7, 8 or 9
    bool padded = false;
    uint32_t sequences = 0;
    uint32_t literals = 0;
    uint8_t* out = nullptr;              // the block's start in the output
    size_t room = 0;                     // writable bytes from `out` on
    const uint8_t* out_base = nullptr;   // earliest output byte a match may reach
    uint32_t raw_len = 0;
    std::span<const uint8_t> history;    // bytes right before `out_base`
    bool rotation = false;               // repeat-rotation flag
};

// Decodes one block into out[0, raw_len); the raw length. Writes nothing
// outside out[0, raw_len).
Result<size_t> decode_block(const BlockInput& in, DecTables& tables, Scratch& scratch);

// decode_block on a payload that may be read as given: versions 7 and 8, or
// version 9 with its 8 padding bytes counted in `len`.
Result<size_t> decode_padded(const BlockInput& in, DecTables& tables, Scratch& scratch);

// A code section opened for decoding: raw (its codes already in the code
// rows) or tANS with its table and streams.
struct CodeStream {
    const tans::DecodeTable* table = nullptr;  // null: raw
    SubStreams streams;
};

// Opens one code section of n codes over `alphabet`: raw codes are checked
// and stored at `column` of the code rows; a tANS section's table is read
// into `slot` (or taken from it with `reuse`) and its streams split.
Result<CodeStream> code_stream_open(const v7_format::Section& section, unsigned version, bool tans, bool reuse,
                                    size_t alphabet, size_t n, TansSlot& slot, uint8_t* rows, size_t column);

// The sequences to execute: n sequences in sequence rows, and the literals.
struct Sequences {
    const uint32_t* rows = nullptr;
    size_t n = 0;
    const uint8_t* literals = nullptr;  // with WIDE_MARGIN readable bytes past `literal_count`
    size_t literal_count = 0;
};

// Executes the sequences into out[0, raw_len): the raw length. `room`,
// `out_base` and `history` as in BlockInput.
Result<size_t> copies(const Sequences& seqs, uint8_t* out, size_t room, const uint8_t* out_base, size_t raw_len,
                      std::span<const uint8_t> history);

// copies without the wide copies; the same results on every input.
Result<size_t> copies_exact(const Sequences& seqs, uint8_t* out, size_t room, const uint8_t* out_base,
                            size_t raw_len, std::span<const uint8_t> history);

// Writes ll literals then a match of ml bytes from off back (the byte-by-byte
// result, overlapping matches repeating their pattern). Touches nothing past
// dst + ll + ml.
void copy_seq_exact(const uint8_t* lit, uint8_t* dst, size_t ll, size_t ml, size_t off);

// As copy_seq_exact for a match that starts `dist` bytes before the end of
// the history (dist <= history.size()) and continues, past the history's
// end, from the output `off` back.
void copy_seq_from_ext(const uint8_t* lit, uint8_t* dst, size_t ll, size_t ml, size_t dist,
                       std::span<const uint8_t> history, size_t off);

// With the thread's Scratch and DecTables: empties the tables first at a
// stream-start block, then decode_block.
Result<void> with_scratch(const BlockInput& in, bool stream_start);

// Makes every block take the exact paths (extras read field by field,
// copies byte-exact) so that tests and benchmarks can compare them with the
// fast ones. Set before any decoding thread starts.
extern bool force_exact;
// Makes the sequence building and the wide copies take their portable
// kernels where the processor would run its BMI2 or 256-bit ones (the
// results are the same). Set like force_exact.
extern bool force_portable;

}  // namespace zarn::v7_decode

namespace zarn {

// The calling thread's saved tables. Block-stream decoders empty them at the
// start of every call and every independent unit (v7_decode::reset_tables).
extern thread_local v7_decode::DecTables V7_TABLES;

// Decodes one coded block into out[0, raw_len). `payload_len` counts the 8
// bytes behind the payload when `padded` (version 9 only). `out_cap` is the
// room at `out` (bounded by the caller to what the block may write);
// `out_start` is the start of the output (matches may reach back to it, and
// into `history`, which ends right before it).
Result<size_t> decode_block(const format::BlockHeader& header, const uint8_t* payload, size_t payload_len,
                            bool padded, uint8_t* out, size_t out_cap, const uint8_t* out_start,
                            std::span<const uint8_t> history);

}  // namespace zarn
