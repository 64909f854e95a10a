// A sequential Huffman-coded JPEG file cut into the pieces it is re-created
// from: its verbatim non-scan bytes, its scans with their pad records, and
// the quantized coefficients of every component.
//
// A `Jpeg` owns everything; nothing refers back into the parsed bytes. It is
// shared read-only by the scan re-encoder and the coefficient model once the
// parser has returned.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "bytes.h"
#include "lib/pool.h"

namespace zarn::jpg {

// One 8x8 block of quantized coefficients in zigzag order: index 0 is DC,
// index k the k-th coefficient of the zigzag scan.
using Block = std::array<int16_t, 64>;

// Storage for planes that arrives zeroed: large planes are fresh pages from
// the system (and huge pages where it has them), small ones calloc's. A
// restore fills planes of tens of megabytes, and writing zeros into them
// first cost about a tenth of its time. Elements made without a value are
// left as the storage holds them, so a plane is zero when it is sized once;
// one that shrinks and grows again keeps its old blocks (`assign` clears).
// With `clear` false, pages kept from earlier planes are handed out as they
// are, for a caller that writes every block before anything reads it.
void* zeroed_storage(size_t bytes, bool clear = true);
void release_storage(void* p, size_t bytes);

template <class T>
struct ZeroAlloc {
    using value_type = T;
    ZeroAlloc() = default;
    explicit ZeroAlloc(bool clear_storage) : clear(clear_storage) {}
    template <class U>
    ZeroAlloc(const ZeroAlloc<U>& other) : clear(other.clear) {}
    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(zeroed_storage(n * sizeof(T), clear));
    }
    void deallocate(T* p, size_t n) { release_storage(p, n * sizeof(T)); }
    template <class U>
    void construct(U* p) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
    template <class U>
    bool operator==(const ZeroAlloc<U>&) const {
        return true;
    }
    // False: storage may hold the blocks of an earlier plane.
    bool clear = true;
};

// The blocks of one component, `blocks_per_row` x `block_rows` of them in
// row-major order (of the frame header that appended the plane).
using Plane = std::vector<Block, ZeroAlloc<Block>>;

// One component of the frame header.
struct Component {
    uint64_t blocks_per_row = 0;  // H * mcus_per_row: the plane's row length
    uint64_t block_rows = 0;      // V * mcu_rows
    uint64_t width_blocks = 0;    // ceil(ceil(X * H / h_max) / 8): MCU columns of a scan of this component alone
    uint64_t height_blocks = 0;   // ceil(ceil(Y * V / v_max) / 8)
    uint8_t id = 0;               // Ci
    uint8_t h = 1, v = 1;         // sampling factors, 1-4
    uint8_t tq = 0;               // quantization slot, 0-3
};

// The code of one symbol: `length` 0 when the symbol has none.
struct Code {
    uint16_t code = 0;
    uint8_t length = 0;
};

// One table of a DHT segment, used both to decode and to re-encode.
struct Huffman {
    std::array<uint8_t, 16> counts{};  // L1-L16 as stored
    std::vector<uint8_t> symbols;      // as stored
    std::array<Code, 256> codes{};     // by symbol value; a repeated symbol keeps its later code
    // Indexed by code length 1-16 (entry 0 unused): the first canonical code
    // of that length, the index in `symbols` of its first symbol, and the
    // last code of that length or -1 when there is none.
    std::array<int32_t, 17> first_code{}, first_index{}, last_code{};
    // By the next 9 bits of the stream: symbol | length << 8 for codes of
    // 1-9 bits, 0 where the 9 bits begin a longer code or none.
    std::array<uint16_t, 512> lookup{};
    // By the next kFastBits bits: an AC symbol with a size found in
    // `lookup` whose code and extra bits fit them, decoded whole: value
    // << 16 | run << 8 | the bits taken; 0 elsewhere.
    std::array<int32_t, size_t{1} << 11> fast{};
};

// The bits `Huffman::fast` is indexed by.
inline constexpr uint32_t kFastBits = 11;

// The Huffman tables in force: [class][slot], class 0 DC and 1 AC, slot Th
// 0-3; null where no DHT has defined the slot. Tables are immutable once
// built, so a snapshot per scan shares them.
using Tables = std::array<std::array<std::shared_ptr<const Huffman>, 4>, 2>;

// One quantization slot: `defined` once a DQT set it; values in zigzag
// order, 8-bit tables widened.
struct Quant {
    uint16_t defined = 0;
    std::array<uint16_t, 64> values{};
};

// The fill bits of a restart interval (or of the scan end) whose last byte
// was only partly used and not filled with ones: `bits` holds the n unused
// low bits of that byte (n 1-7). `index` counts the intervals of the scan
// from 0; with no restart interval the only index is 0.
struct Pad {
    uint32_t index = 0;
    uint8_t bits = 0;
    bool operator==(const Pad&) const = default;
};

// A component of a scan: its index in `Jpeg::components` (the first whose id
// matches) and its DC and AC table slots.
struct Selection {
    uint64_t component = 0;
    uint8_t td = 0, ta = 0;
};

struct Scan {
    std::vector<Selection> selections;  // 1-4, in SOS order
    std::vector<Pad> pads;              // ascending restart index
    uint16_t restart_interval = 0;      // of the last DRI before the SOS; 0: no restart markers
};

// Bytes copied verbatim from the file. A run that precedes a scan ends with
// that scan's SOS segment.
struct Raw {
    Bytes bytes;
};

// The file in order: verbatim runs and scans. The runs with each scan's
// entropy-coded bytes in between give back the file.
using Part = std::variant<Raw, Scan>;

struct Jpeg {
    std::vector<Component> components;  // of the last frame header, 1-4
    uint64_t mcus_per_row = 0;          // ceil(X / (8 * h_max))
    uint64_t mcu_rows = 0;              // ceil(Y / (8 * v_max))
    uint16_t width = 0, height = 0;     // X, Y
    uint8_t h_max = 1, v_max = 1;
    std::vector<Part> parts;
    // One plane per component of every frame header in the order they were
    // appended; scans address them by component index, so a second frame
    // header leaves its planes behind the first one's. None after a header
    // blob's parse (parse_with).
    std::vector<Plane> planes;
    std::array<Quant, 4> quant{};       // as they stand at the end of the file
    Tables tables{};                    // as they stand at the end of the file
    std::vector<Tables> scan_tables;    // the tables each scan is coded with, in scan order
};

// The pad records of the scans, one list per scan in scan order, for a
// parse of the header blob; the parser takes `lists[next]` (and advances
// `next`) at every SOS segment. Lists no scan takes stay where they are.
struct PadSource {
    std::span<std::vector<Pad>> lists;
    size_t next = 0;
};

// Parses a whole JPEG file (`pads` null), decoding every scan on up to
// `workers` threads (capped at 16), or a header blob (`pads` given), whose
// scans have no entropy-coded data. None when the file is not a sequential
// Huffman JPEG with 8-bit samples that can be re-created exactly, or is
// damaged.
//
// A header blob's parse leaves `planes` empty: its caller makes the planes
// of the last frame header once the coefficient model's streams show that
// they can fill them (a few bytes of header declare gigabytes of planes).
//
// The planes of all frame headers together may hold at most
// 4 * `bound_len` + 65536 blocks, `bound_len` being the length of the data
// unless given (a header blob stands for a file much longer than itself):
// every block a scan codes costs at least two bits of it (a DC code and an
// end of block), and a real file's scans code every block of its planes
// but a few rows and columns of padding. They may hold at most
// `most_blocks` blocks too. A frame asking for more is refused before its
// planes are allocated.
std::optional<Jpeg> parse_with(std::span<const uint8_t> data, PadSource* pads = nullptr,
                               size_t workers = threads(), uint64_t bound_len = 0, uint64_t most_blocks = UINT64_MAX);

// The header blob: every verbatim run of the file concatenated, that is the
// file without the entropy-coded data of its scans.
Bytes header_blob(const Jpeg& jpeg);

// The pad records of every scan in scan order, as a header-blob parse takes them.
std::vector<std::vector<Pad>> pad_lists(const Jpeg& jpeg);

// Builds the table of a DHT entry: `counts` then the symbols. None when a
// code does not fit its length.
std::optional<Huffman> build_huffman(std::span<const uint8_t, 16> counts, std::span<const uint8_t> symbols);

}  // namespace zarn::jpg
