// The deflate engine's ground floor: an inflater that keeps every choice a
// stream made (blocks, headers as sent, tokens) and the writer that sends
// those blocks again bit for bit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "bytes.h"
#include "error.h"
#include "lib/pool.h"

namespace zarn::reflate {

// A literal or a match. Length 259 marks a match of 258 bytes that the stream
// sent as length symbol 284 with extra 31 instead of symbol 285, so that the
// writer can send the same symbol again.
struct Token {
    uint16_t len = 0;  // 0 for a literal, else 3..259
    uint16_t val = 0;  // the literal byte, or the distance 1..32768

    static constexpr Token literal(uint8_t byte) { return Token{0, byte}; }
    static constexpr Token match(uint16_t length, uint16_t distance) { return Token{length, distance}; }
    constexpr bool is_match() const { return len != 0; }
    constexpr uint8_t byte() const { return static_cast<uint8_t>(val); }
    constexpr uint16_t length() const { return len; }
    constexpr uint16_t dist() const { return val; }
    // Bytes the token stands for.
    constexpr unsigned size() const { return len == 0 ? 1u : len == 259 ? 258u : len; }
    friend constexpr bool operator==(const Token&, const Token&) = default;
};

// One code-length symbol of a dynamic header with its repeat value.
struct RunPair {
    uint8_t code = 0;   // 0..18
    uint8_t extra = 0;  // 16: 2 bits, 17: 3 bits, 18: 7 bits, else 0
    friend constexpr bool operator==(const RunPair&, const RunPair&) = default;
};

// A dynamic block header exactly as the stream sent it.
struct Header {
    std::vector<RunPair> run_pairs;
    Bytes lit;             // lcodes literal/length code lengths
    Bytes dist;            // dcodes distance code lengths
    uint16_t lcodes = 0;   // HLIT + 257 (up to 288)
    uint8_t dcodes = 0;    // HDIST + 1 (up to 32)
    uint8_t blcodes = 0;   // HCLEN + 4
    std::array<uint8_t, 19> bl{};  // code-length code lengths by symbol
    friend bool operator==(const Header&, const Header&) = default;
};

enum class BlockKind : uint8_t { Stored = 0, Fixed = 1, Dynamic = 2 };

struct Block {
    BlockKind kind = BlockKind::Stored;
    bool final = false;
    uint64_t start_bit = 0;     // position of the BFINAL bit in the stream
    Bytes stored;               // Stored: the bytes (at most 65535)
    Header header;              // Dynamic only
    std::vector<Token> tokens;  // Fixed and Dynamic, end-of-block implied
};

// RFC 1951 tables.
inline constexpr uint16_t LEN_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                          31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr uint8_t LEN_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                          2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr uint16_t DIST_BASE[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,
                                           33,   49,   65,   97,   129,  193,   257,   385,   513,   769,
                                           1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr uint8_t DIST_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                           6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Sending order of the code-length code lengths.
inline constexpr uint8_t BL_ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Length code 0..28 by match length 3..258 (entries 0..2 are 0).
inline constexpr std::array<uint8_t, 259> LEN_INDEX = [] {
    std::array<uint8_t, 259> t{};
    for (unsigned c = 0; c < 28; ++c)
        for (unsigned l = LEN_BASE[c]; l < LEN_BASE[c + 1]; ++l) t[l] = static_cast<uint8_t>(c);
    t[258] = 28;
    return t;
}();

// zlib's distance-code table: for d = distance - 1, entry d when d < 256,
// else entry 256 + (d >> 7).
inline constexpr std::array<uint8_t, 512> DIST_INDEX = [] {
    std::array<uint8_t, 512> t{};
    auto code_of = [](unsigned distance) {
        unsigned c = 0;
        while (c + 1 < 30 && DIST_BASE[c + 1] <= distance) ++c;
        return static_cast<uint8_t>(c);
    };
    for (unsigned d = 0; d < 256; ++d) t[d] = code_of(d + 1);
    for (unsigned i = 2; i < 256; ++i) t[256 + i] = code_of((i << 7) + 1);
    return t;
}();

inline uint8_t dist_code(unsigned distance) {
    unsigned d = distance - 1;
    return d < 256 ? DIST_INDEX[d] : DIST_INDEX[256 + (d >> 7)];
}

// Fixed-code lengths: 288 literal/length symbols then 32 distance symbols.
inline constexpr std::array<uint8_t, 288> FIXED_LIT = [] {
    std::array<uint8_t, 288> t{};
    for (unsigned i = 0; i < 288; ++i) t[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    return t;
}();
inline constexpr std::array<uint8_t, 32> FIXED_DIST = [] {
    std::array<uint8_t, 32> t{};
    t.fill(5);
    return t;
}();

// Least significant bit first. The reader may hold up to 8 bytes beyond what
// it has consumed; the bit position is pos * 8 - count. Bits of the buffer
// above `count` are either zero or the stream's next bits.
struct BitReader {
    const uint8_t* data = nullptr;
    size_t len = 0;
    size_t pos = 0;
    uint64_t buf = 0;
    uint32_t count = 0;

    BitReader(const uint8_t* d, size_t n) : data(d), len(n) {}

    uint64_t bit_position() const { return static_cast<uint64_t>(pos) * 8 - count; }

    // Tops the buffer up with as many whole bytes as fit.
    void refill() {
        if (pos + 8 <= len) {
            buf |= load_u64le(data + pos) << count;
            pos += (63 - count) >> 3;
            count |= 56;
        } else {
            while (count <= 56 && pos < len) {
                buf |= static_cast<uint64_t>(data[pos++]) << count;
                count += 8;
            }
        }
    }
    // Reads n (0..32) bits; none when the data ends first.
    std::optional<uint32_t> bits(uint32_t n) {
        if (count < n) {
            refill();
            if (count < n) return std::nullopt;
        }
        uint32_t v = static_cast<uint32_t>(buf & ((uint64_t{1} << n) - 1));
        buf >>= n;
        count -= n;
        return v;
    }
    // Drops the rest of the current byte and hands the whole buffered bytes
    // back, so that reading goes on at the next byte boundary.
    void align() {
        pos -= count / 8;
        buf = 0;
        count = 0;
    }
};

// Canonical Huffman decoding table for one alphabet. count and symbols are
// the canonical description; the table answers codes of up to FAST_BITS bits
// in one look-up, and everything else (longer codes, patterns an incomplete
// code leaves free) goes bit by bit.
class Decoder {
public:
    static constexpr unsigned FAST_BITS = 10;

    // None for an over-subscribed code; incomplete codes are accepted.
    static std::optional<Decoder> build(const uint8_t* lengths, size_t n);

    std::optional<uint16_t> decode(BitReader& r) const {
        if (r.count < 15) r.refill();
        return decode_refilled(r);
    }
    // decode without topping the buffer up first: the hot loop refills once
    // for a whole token.
#if defined(__GNUC__)
    __attribute__((always_inline))
#endif
    std::optional<uint16_t> decode_refilled(BitReader& r) const {
        uint16_t e = table_[r.buf & ((1u << FAST_BITS) - 1)];
        uint32_t l = e & 15;
        if (l != 0 && l <= r.count) {
            r.buf >>= l;
            r.count -= l;
            return static_cast<uint16_t>(e >> 4);
        }
        return decode_slow(r);
    }
    // The bit-by-bit walk of the canonical code (after a refill).
    std::optional<uint16_t> decode_slow(BitReader& r) const;

    std::array<uint16_t, 16> count{};
    std::vector<uint16_t> symbols;

private:
    // Entry: symbol << 4 | code length, 0 when the look-up cannot answer.
    // Left uninitialised: build, the only maker of a Decoder, writes every
    // entry, and zeroing it first cost a fair share of a small stream's open.
    std::array<uint16_t, 1u << FAST_BITS> table_;
};

// What parse returns.
struct Parsed {
    std::vector<Block> blocks;
    Bytes plain;
    size_t consumed = 0;  // through the byte that holds the final block's last bit
};

// Output of the inflater while it runs: plain bytes with slack behind `size`
// so that matches may be copied in whole words.
struct Plain {
    Bytes bytes;
    size_t size = 0;
    size_t limit = std::numeric_limits<size_t>::max();
};

// Inflates a raw deflate stream, keeping its blocks. None when the stream is
// damaged, incomplete, or when its plain bytes pass `limit` (checked as they
// are produced, so a small hostile stream cannot inflate far past it).
std::optional<Parsed> parse(const uint8_t* data, size_t len, size_t limit = std::numeric_limits<size_t>::max());

// Every block of a parsed stream costs a few hundred bytes, whatever it
// holds, here and in the kovrin engine: compression opens a stream only
// while its blocks average at least BYTES_PER_BLOCK bytes of it (after the
// first BLOCK_SLACK), so that what they cost keeps in proportion to the
// stream. zlib's smallest blocks (a memLevel of 1 over runs of one byte)
// take about 60.
inline constexpr uint64_t BYTES_PER_BLOCK = 32;
inline constexpr uint64_t BLOCK_SLACK = 64;
// The most blocks that may begin in the first `bytes` bytes of a stream.
inline constexpr uint64_t blocks_allowed(uint64_t bytes) { return bytes / BYTES_PER_BLOCK + BLOCK_SLACK; }

// What inflating a stream without keeping it found: how it ended, the plain
// bytes made until then (at most the limit), its blocks and, when whole,
// the bytes it takes.
struct Skim {
    enum class End : uint8_t {
        Whole,      // the final block was reached within the limits
        Damaged,    // parse refuses it
        PastLimit,  // more plain bytes than the limit: parse refuses it
        Blocky,     // more blocks than blocks_allowed before the end
    };
    End end = End::Damaged;
    uint64_t plain = 0;
    uint64_t blocks = 0;
    size_t consumed = 0;
};

// The stream inflated as parse inflates it, with the same limit, its plain
// bytes counted but not made (what a stream would cost is known before
// anything of its size is held), stopping at the first block past
// blocks_allowed. Ending Whole, it found what parse gives.
Skim skim(const uint8_t* data, size_t len, uint64_t limit);

// A dynamic header after BTYPE; the reader then stands after its last
// code-length symbol.
std::optional<Header> read_header(BitReader& r);

// Tokens up to the end-of-block code, whose bytes go to `out`; false on
// damage or when the limit is passed.
bool read_tokens(BitReader& r, const Decoder& lit, const Decoder& dist, Plain& out, std::vector<Token>& tokens);

// Pending bits are fewer than 8 between two puts. A writer started with
// count k (0..7) puts its first bit into bit k of its first byte, whose low
// bits stay 0, so that its bytes can be ORed onto another writer's last one.
struct BitWriter {
    Bytes out;
    uint64_t buf = 0;
    uint32_t count = 0;

    BitWriter() = default;
    explicit BitWriter(uint32_t start_bits) : count(start_bits) {}

    // The low n (<= 32) bits of v.
    void put(uint32_t n, uint32_t v) {
        buf |= (static_cast<uint64_t>(v) & ((uint64_t{1} << n) - 1)) << count;
        count += n;
        while (count >= 8) {
            out.push_back(static_cast<uint8_t>(buf));
            buf >>= 8;
            count -= 8;
        }
    }
    // Appends the pending byte, if any (its unused high bits are 0).
    void flush() {
        if (count > 0) out.push_back(static_cast<uint8_t>(buf));
        buf = 0;
        count = 0;
    }
};

// A code held bit-reversed over its length, so that putting `len` bits sends
// it in stream order. Length 0 puts nothing.
struct Code {
    uint16_t code = 0;
    uint8_t len = 0;
};

// Canonical codes for the lengths, one per length, in the same order.
std::vector<Code> codes(const uint8_t* lengths, size_t n);

// Appends a whole block. False only for a block outside the token domain
// (lengths 3..259, distances 1..32768, symbols within the block's codes,
// stored blocks of at most 65535 bytes); what was appended is then garbage.
bool write_block(BitWriter& w, const Block& b);

// Appends a dynamic header (everything after BTYPE up to the first token).
void write_header(BitWriter& w, const Header& h);

// Appends the tokens and the end-of-block code; `lit` must hold at least 257
// entries.
bool write_tokens(BitWriter& w, const std::vector<Token>& tokens, const std::vector<Code>& lit,
                  const std::vector<Code>& dist);

// Runs work(0) .. work(n - 1) on the worker pool, handed out in index order,
// and returns their results by index, however they finished. A single item
// runs on the calling thread; inside another map's item only idle workers
// are borrowed. `work` may be called from several threads at once and must
// only read shared data.
template <class F>
auto each(size_t n, F&& work, size_t workers) {
    using R = std::invoke_result_t<F&, size_t>;
    std::vector<R> out;
    if (n == 0) return out;
    out.reserve(n);
    if (n == 1) {
        out.push_back(work(0));
        return out;
    }
    std::vector<std::optional<R>> slots(n);
    par_map_units(n, [&](size_t i) { slots[i].emplace(work(i)); }, workers);
    for (auto& s : slots) {
        if (!s) panic("every chunk is made");
        out.push_back(std::move(*s));
    }
    return out;
}
// each on every processor, which a single item never asks the system for.
template <class F>
auto each(size_t n, F&& work) {
    return each(n, std::forward<F>(work), n < 2 ? size_t{1} : threads());
}

// A stream that can be made again from its plain bytes: those bytes, the
// side info that re-creates the stream from them, and the length of the
// stream at the start of the data it was found in.
struct Opened {
    Bytes plain;
    Bytes side;
    size_t consumed = 0;
};

// The work of simulating zlib over a stream, in units of roughly a
// nanosecond of one core: each plain byte, each search (a token, or a byte
// of a stored block) and each hash chain entry a search visits. Counted,
// not timed, so that a decision taken on it is the same on every machine.
inline constexpr uint64_t WORK_PER_BYTE = 1;
inline constexpr uint64_t WORK_PER_SEARCH = 64;
inline constexpr uint64_t WORK_PER_STEP = 3;

// What opening a stream may spend. Closing the stream later simulates it
// once more, so the work that opening's own simulation takes is what every
// restore will take.
struct WorkBudget {
    // Chain entries that detecting the parameters may visit: so many per
    // byte of the stream, and at least `detection_least`.
    uint64_t detection_per_byte = UINT64_MAX;
    uint64_t detection_least = 0;
    // The most work that `allow` ever answers: so much per byte of the
    // stream, and at least `most_least`. A stream estimated to take more is
    // refused without asking.
    uint64_t most_per_byte = UINT64_MAX;
    uint64_t most_least = 0;
    // Told the plain bytes, the stream's length and the work its simulation
    // takes as far as it is known (first estimated from samples, then, once
    // a coding has passed the answer, one more than the answer), the most
    // work it may take. A stream estimated at more than twice the answer is
    // refused at once; otherwise the coding counts its work and stops at the
    // answer, and the budget is asked again once.
    std::function<uint64_t(std::span<const uint8_t> plain, uint64_t consumed, uint64_t work)> allow;
};

// Opens the raw deflate stream at the start of `data` (bytes may follow
// it) when it can be re-created exactly: inflates it, finds the zlib
// parameters, codes its corrections in chunks of at least `chunk_min` plain
// bytes ending at block ends, and proves the result by closing it. None for
// damaged streams, streams of more than `limit` or 4 GiB or more of plain
// bytes (inflating stops there), streams whose re-creation differs and
// streams that would cost more than `budget` allows.
// `window_bits` is what the stream's zlib header names, 0 when it has none.
std::optional<Opened> open_in(const uint8_t* data, size_t len, size_t chunk_min, size_t workers = threads(),
                              uint64_t limit = UINT64_MAX, uint8_t window_bits = 0, const WorkBudget* budget = nullptr);

// The stream bytes that open_in consumed, made again from the plain bytes
// and the side info; none for damaged or inconsistent side info. Its chunks
// run on `workers` workers, every processor when 0 (which a stream of one
// chunk never asks the system for).
std::optional<Bytes> close(const uint8_t* plain, size_t plain_len, const uint8_t* side, size_t side_len,
                           size_t workers = 0);

// close over plain bytes that zlib::PAD zero bytes already follow in memory
// (`padded_len` counts them), so that they are not copied first.
std::optional<Bytes> close_padded(const uint8_t* padded, size_t padded_len, const uint8_t* side, size_t side_len,
                                  size_t workers = 0);

// close and close_padded appended to `out`; false where they give none
// (what was appended is then garbage).
bool close_into(const uint8_t* plain, size_t plain_len, const uint8_t* side, size_t side_len, Bytes& out,
                size_t workers = 0);
bool close_padded_into(const uint8_t* padded, size_t padded_len, const uint8_t* side, size_t side_len, Bytes& out,
                       size_t workers = 0);

}  // namespace zarn::reflate
