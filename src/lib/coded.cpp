#include "coded.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "../error.h"
#include "../ldm.h"
#include "../split.h"
#include "../v7_ultra.h"
#include "block_stream.h"

namespace zarn {

using v7_encode::EncScratch;
using v7_encode::Sequence;
using v7_encode::Tables;

namespace {

// History entered into the finders before a call's start: matches reach no
// further back than this anyway.
constexpr size_t SEED_HISTORY = size_t{8} << 20;
// Buffers up to this length get no long-distance matches: the finders' own
// windows already cover them.
constexpr size_t LONG_MATCH_MIN = size_t{8} << 20;
// The split decision stops once this many blocks in a row came back whole.
constexpr unsigned SPLIT_GIVE_UP = 32;

// The driver's own buffers and tables, apart from those of the streamed
// level. A call takes the buffers out of the slot and puts them back, so a
// nested call on the same thread allocates its own instead of sharing.
thread_local CodedWork WORK;
thread_local std::unique_ptr<v7_encode::DfastTables> DFAST;
thread_local std::unique_ptr<v7_ultra::UltraState> ULTRA;

// The optimal parser's match state keeps 32-bit positions; larger buffers
// take the double-hash path.
constexpr uint64_t ULTRA_MAX_LEN = uint64_t{1} << 32;

// In a delta, a match this long is a stretch copied from the base; the
// parser leaves its inside out of the match state (see UltraState).
constexpr uint32_t DELTA_SKIP_INSIDE = 4096;
// Nodes a walk visits when a delta enters its region into the trees.
constexpr unsigned DELTA_HISTORY_WALK = 4;

// Bytes of the compact block header for these field values: each LEB128
// field grows by one byte per 7 further significant bits.
size_t compact_header_len(uint64_t n, uint64_t s, uint64_t l, uint64_t p) {
    auto more = [](uint64_t v) { return static_cast<size_t>(std::bit_width(v | 1) - 1) / 7; };
    return 10 + more(n) + more(s) + more(l) + more(p);
}

// Writes the block as coded when that is shorter than its raw bytes, else
// stored (and then the next block may not reuse tables).
void decide_and_write(std::span<const uint8_t> raw, size_t sequences, size_t literals, uint16_t flags,
                      const Bytes& payload, Tables& kept, Bytes& out) {
    const size_t n = raw.size();
    if (compact_header_len(n, sequences, literals, payload.size()) + payload.size() < n) {
        write_coded_block(raw.data(), n, static_cast<uint32_t>(sequences), static_cast<uint32_t>(literals), flags,
                          payload, out);
    } else {
        kept = Tables{};
        write_stored_block(raw.data(), n, flags, out);
    }
}

// Order-0 entropy of the bytes, in bits.
double order0_bits(std::span<const uint8_t> raw) {
    std::array<uint64_t, 256> counts{};
    for (uint8_t b : raw) ++counts[b];
    const double n = static_cast<double>(raw.size());
    double bits = 0;
    for (uint64_t c : counts) {
        if (c) bits -= static_cast<double>(c) * std::log2(static_cast<double>(c) / n);
    }
    return bits;
}

}  // namespace

bool literals_only_if_smaller(std::span<const uint8_t> raw, uint32_t tag, Tables before, Tables& tables,
                              EncScratch& scratch, bool compact, Bytes& payload, size_t sequences) {
    const size_t n = raw.size();
    const size_t p = payload.size();
    if (sequences < 2 || n >= 4 * p) return false;
    const double e = order0_bits(raw);
    if (static_cast<uint64_t>(std::trunc(e / 8)) + 64 >= p) return false;
    const Sequence all{static_cast<uint32_t>(n), 0, 0};
    Bytes alt;
    alt.reserve(p);
    v7_encode::encode_block_with({&all, 1}, raw, tag, before, scratch, compact, alt);
    if (alt.size() >= p) return false;
    payload = std::move(alt);
    tables = std::move(before);
    return true;
}

void code_dfast_range(const uint8_t* data, size_t len, size_t start, size_t end, v7_encode::DfastTables& tables,
                      std::span<const ldm::Far> far, CodedWork& w, uint16_t first_flags, Bytes& out) {
    ZARN_ASSERT(start <= end && end <= len, "block past the input");
    Tables kept;
    const std::span<const uint8_t> input(data, len);
    size_t p = start;
    unsigned whole_in_a_row = 0;
    uint16_t flags = first_flags;
    while (p < end) {
        const size_t m = std::min<size_t>(end - p, MAX_BLOCK_SIZE);
        size_t r = m;
        if (whole_in_a_row < SPLIT_GIVE_UP) {
            r = split::block_len(input, end, p, MAX_BLOCK_SIZE);
            whole_in_a_row = r < m ? 0 : whole_in_a_row + 1;
        }

        v7_encode::Reps reps = v7_encode::FIRST_REPS;
        w.literals.clear();
        v7_encode::find_sequences_dfast_far(data, len, p, r, tables, far, reps, w.literals, w.scratch);

        Tables before = kept;
        w.payload.clear();
        v7_encode::encode_block_coded(w.literals, 0, kept, w.scratch, r <= MAX_BLOCK_SIZE, w.payload);
        const std::span<const uint8_t> raw = input.subspan(p, r);
        size_t sequences = w.scratch.rows();
        size_t literal_count = w.literals.size();
        if (literals_only_if_smaller(raw, 0, std::move(before), kept, w.scratch, r <= MAX_BLOCK_SIZE, w.payload,
                                     sequences)) {
            sequences = 1;
            literal_count = r;
        }
        decide_and_write(raw, sequences, literal_count, flags, w.payload, kept, out);
        flags = 0;
        p += r;
    }
}

namespace {

// The optimal-parse block loop: fixed blocks of 256 KiB, each parsed whole
// and then coded as one block per segment that separate tables pay for.
void code_ultra_range(const uint8_t* data, size_t len, size_t from, v7_ultra::UltraState& state,
                      std::span<const ldm::Far> far, CodedWork& w, Bytes& out) {
    Tables kept;
    uint16_t flags = format::FLAG_STREAM_START;
    std::vector<uint64_t> cuts;
    for (size_t p = from; p < len;) {
        const size_t block = std::min<size_t>(len - p, MAX_BLOCK_SIZE);
        const v7_encode::Reps reps = v7_encode::FIRST_REPS;
        v7_ultra::find_sequences_ultra_far(data, len, p, block, state, reps, far, w.seqs, w.literals);
        cuts = v7_ultra::split_points(w.seqs, w.literals);
        cuts.push_back(w.seqs.size());

        size_t seq_at = 0, lit_at = 0, raw_at = p;
        for (uint64_t end : cuts) {
            w.seg_seqs.assign(w.seqs.begin() + static_cast<std::ptrdiff_t>(seq_at),
                              w.seqs.begin() + static_cast<std::ptrdiff_t>(end));
            size_t lits = 0, bytes = 0;
            for (const Sequence& s : w.seg_seqs) {
                lits += s.ll;
                bytes += size_t{s.ll} + s.ml;
            }
            if (w.seg_seqs.empty() || w.seg_seqs.back().ml != 0) w.seg_seqs.push_back({0, 0, 0});
            ZARN_ASSERT(lit_at + lits <= w.literals.size() && raw_at + bytes <= p + block,
                        "segment past its block");
            w.seg_literals.assign(w.literals.begin() + static_cast<std::ptrdiff_t>(lit_at),
                                  w.literals.begin() + static_cast<std::ptrdiff_t>(lit_at + lits));
            const std::span<const uint8_t> raw(data + raw_at, bytes);
            const bool compact = bytes <= MAX_BLOCK_SIZE;

            Tables before = kept;
            w.payload.clear();
            v7_encode::encode_block_with(w.seg_seqs, w.seg_literals, 0, kept, w.scratch, compact, w.payload);
            size_t sequences = w.seg_seqs.size();
            size_t literal_count = lits;
            if (literals_only_if_smaller(raw, 0, std::move(before), kept, w.scratch, compact, w.payload, sequences)) {
                sequences = 1;
                literal_count = bytes;
            }
            decide_and_write(raw, sequences, literal_count, flags, w.payload, kept, out);
            flags = 0;
            seq_at = static_cast<size_t>(end);
            lit_at += lits;
            raw_at += bytes;
        }
        ZARN_ASSERT(raw_at == p + block, "segments do not cover their block");
        p += block;
    }
}

}  // namespace

namespace {

// The driver behind both entry points, with the long-distance matches
// already found. `delta` marks a unit coded against a base.
void code_from(const uint8_t* data, size_t len, size_t from, bool ultra, const ldm::Matches& far, bool delta,
               Bytes& out) {
    CodedWork w = std::exchange(WORK, CodedWork{});
    if (ultra) {
        if (!ULTRA) ULTRA = v7_ultra::UltraState::create();
        v7_ultra::UltraState& state = *ULTRA;
        state.clear(len);
        state.mark = from - std::min(from, SEED_HISTORY);
        if (delta) {
            // The region is entered with shallow walks: its copies in the
            // unit come as long-distance matches, and the trees only serve
            // the short matches around edits, which the first few nodes of
            // a walk find. Full walks over megabytes of base cost more than
            // coding the unit itself.
            state.walk_nodes = DELTA_HISTORY_WALK;
            state.insert_until(data, len, std::min(len >= 3 ? len - 3 : 0, from), false);
            state.walk_nodes = v7_ultra::MAX_WALK_NODES;
            state.skip_inside = DELTA_SKIP_INSIDE;
        }
        code_ultra_range(data, len, from, state, far.list, w, out);
    } else {
        if (!DFAST) DFAST = std::make_unique<v7_encode::DfastTables>();
        v7_encode::DfastTables& tables = *DFAST;
        tables.prepare(len);
        if (from <= len) tables.seed_range(data, len, from - std::min(from, SEED_HISTORY), from);
        if (from < len) code_dfast_range(data, len, from, len, tables, far.list, w, format::FLAG_STREAM_START, out);
    }
    WORK = std::move(w);
}

}  // namespace

void compress_max_from(const uint8_t* data, size_t len, size_t from, bool ultra, bool long_matches, Bytes& out) {
    if (ultra && len >= ULTRA_MAX_LEN) ultra = false;
    ldm::Matches far;
    if (long_matches && len > LONG_MATCH_MIN) far = ldm::Matches::find(data, len, !ultra && from == 0);
    code_from(data, len, from, ultra, far, false, out);
}

void compress_delta_from(const uint8_t* data, size_t len, size_t from, bool ultra, Bytes& out) {
    if (ultra && len >= ULTRA_MAX_LEN) ultra = false;
    // The finders' tables hold a few hundred thousand positions, so across
    // megabytes of history the copy of a block in the base is lost among
    // unrelated repeats; the long-distance scan finds it at any distance.
    ldm::Matches far;
    if (from > 0 && from < len) {
        far = ldm::Matches::find_from(data, len, from);
    } else if (len > LONG_MATCH_MIN) {
        far = ldm::Matches::find(data, len, !ultra);
    }
    code_from(data, len, from, ultra, far, true, out);
}

}  // namespace zarn
