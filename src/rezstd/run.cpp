// The zstd block compressor: chunks, blocks, literal and sequence sections and the block state between blocks.
#include "run.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <vector>

#include "../error.h"
#include "block.h"
#include "dfast.h"
#include "fast.h"
#include "fse.h"
#include "huf.h"
#include "split.h"

namespace zarn::rezstd {

namespace {

using fast::index;

// The largest block the format allows, 128 KiB; it is also the full size that pre-splitting may
// cut short.
constexpr size_t kMaxBlock = 131072;
// The capacity a streaming chunk gets: a full block's compress bound.
constexpr int64_t kChunkCapacity = 131591;
// Beyond this the reference encoder renumbers its indices (and ours, 32-bit,
// would wrap): such stretches are not imitated.
constexpr uint64_t kMaxSlice = uint64_t{3} << 30;

// Index of the highest set bit: highbit(64) is 6 and highbit(200) is 7.
inline unsigned highbit(uint64_t v) { return 63u - static_cast<unsigned>(std::countl_zero(v)); }

// What passes from one compressed block to the next.
struct BlockState {
    // Repeat offsets carried from one compressed block to the next; the first compressible block
    // takes them from the job.
    uint32_t reps[3] = {0, 0, 0};
    huf::CodeTable literals;
    bool literals_usable = false;  // the table was written in a compressed block and may be reused
    // The three sequence tables of the last compressed block, handed to build_ctable as `previous`
    // for the next block.
    fse::CTable ll, of, ml;
};

// Per-job scratch reused by every block.
struct Scratch {
    fast::SeqStore seqs;
    std::vector<uint8_t> ll_codes, of_codes, ml_codes;
    Bytes body;
};

// Little-endian, low byte first: v = 0x123456 with bytes = 3 appends 56 34 12.
void append_le(Bytes& out, uint64_t v, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Byte counts in four interleaved tables, so that runs of one value do not
// wait on the same counter.
void histogram(const uint8_t* p, size_t n, uint32_t counts[256]) {
    uint32_t t[4][256] = {};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const uint32_t v = load_u32le(p + i);
        ++t[0][v & 0xFF];
        ++t[1][(v >> 8) & 0xFF];
        ++t[2][(v >> 16) & 0xFF];
        ++t[3][v >> 24];
    }
    // Up to three tail bytes go into table 0; the sum below merges all four tables.
    for (; i < n; ++i) ++t[0][p[i]];
    for (size_t v = 0; v < 256; ++v) counts[v] = t[0][v] + t[1][v] + t[2][v] + t[3][v];
}

// Largest count of any byte value among n bytes.
uint32_t most_frequent(const uint8_t* p, size_t n) {
    uint32_t c[256];
    histogram(p, n, c);
    return *std::max_element(c, c + 256);
}

// Appends the literal section of n literals to `out` within `cap` bytes and
// sets next's literal table. False: no room.
bool literal_section(Bytes& out, size_t cap, const uint8_t* lit, size_t n, bool suspect, const BlockState& prev,
                     BlockState& next) {
    // Fewer than 64 literals are always stored raw. A true from raw_literals means no room, hence
    // the negation. next keeps the table the caller copied into it.
    if (n < 64) return !block::raw_literals(out, cap, lit, n);
    // Header size of a compressed literal section: 3 bytes below 1024 literals, 4 below 16384, 5
    // above; 2000 literals give 4.
    const size_t h = 3 + (n >= 1024) + (n >= 16384);
    if (cap <= h) return false;
    // Raw literals leave the Huffman table untouched, so the next block inherits the previous
    // table and its usability.
    auto raw = [&] {
        next.literals = prev.literals;
        next.literals_usable = prev.literals_usable;
        return !block::raw_literals(out, cap, lit, n);
    };
    // Incompressible runs are recognised from their two ends before paying
    // for a full count.
    if (suspect && n >= 40960 && most_frequent(lit, 4096) + most_frequent(lit + n - 4096, 4096) <= 68) return raw();

    uint32_t counts[256];
    histogram(lit, n, counts);
    unsigned max_sym = 255;
    while (counts[max_sym] == 0) --max_sym;
    const uint32_t largest = *std::max_element(counts, counts + max_sym + 1);
    // All literals are one byte value: an RLE section whose header takes 1, 2 or 3 bytes, followed
    // by that byte; for n = 100 the header is 100 << 4 | 5 in 2 bytes.
    if (largest == n) {
        if (n < 32) {
            out.push_back(static_cast<uint8_t>(n << 3 | 1));
        } else if (n < 4096) {
            append_le(out, n << 4 | 5, 2);
        } else {
            append_le(out, n << 4 | 13, 3);
        }
        out.push_back(lit[0]);
        return true;
    }
    // Too flat to gain from Huffman coding: with n = 1024, a largest count of 12 or less sends the
    // literals raw.
    if (largest <= (n >> 7) + 4) return raw();

    bool reuse = prev.literals_usable;
    // The old table is reusable only if it gives a code to every symbol this block uses.
    for (unsigned s = 0; reuse && s <= max_sym; ++s) reuse = counts[s] == 0 || prev.literals.length[s] != 0;

    bool fresh = false;
    Bytes desc;
    huf::CodeTable table;
    // With a reusable table and at most 1024 literals, no new table is built; the old one is used
    // as it is.
    if (!(reuse && n <= 1024)) {
        table = huf::build_table(counts, n, max_sym);
        auto d = huf::describe(table, max_sym, cap - h);
        if (!d) return raw();
        const size_t dsize = d->size();
        if (reuse) {
            // A fresh table wins only if its description plus estimated coded size beats the old
            // table's estimate, and the description plus 12 is still below n.
            fresh = dsize + huf::estimate(table, counts, max_sym) < huf::estimate(prev.literals, counts, max_sym) &&
                    dsize + 12 < n;
        } else {
            if (!(dsize + 12 < n)) return raw();
            fresh = true;
        }
        if (fresh) desc = std::move(*d);
    }
    const huf::CodeTable& use = fresh ? table : prev.literals;
    const bool four = n >= 256;
    // desc stays empty unless a fresh table was chosen.
    auto section = huf::compress_streams(std::move(desc), cap - h, lit, n, four, use);
    if (!section) return raw();
    const size_t x = section->size();
    // The coded section must save more than n/64 + 2 bytes: for n = 1000 it must be under 983
    // bytes, else raw.
    if (x >= n - (n >> 6) - 2) return raw();
    if (fresh) {
        next.literals = table;
        next.literals_usable = true;
    } else {
        next.literals = prev.literals;
        next.literals_usable = prev.literals_usable;
    }
    // Literal block types of the zstd format: 2 carries a new Huffman description, 3 reuses the
    // previous table.
    const uint64_t type = fresh ? 2 : 3;
    // Header layouts: with 3 bytes, 2 type bits, a size-format bit for four streams and two 10-bit
    // sizes. With 4 bytes, format 2 and two 14-bit sizes. With 5 bytes, format 3 and two 18-bit
    // sizes, the fifth byte holding the top of x.
    if (h == 3) {
        append_le(out, type | (four ? 4 : 0) | uint64_t{n} << 4 | uint64_t{x} << 14, 3);
    } else if (h == 4) {
        append_le(out, type | 8 | uint64_t{n} << 4 | uint64_t{x} << 18, 4);
    } else {
        append_le(out, type | 12 | uint64_t{n} << 4 | uint64_t{x} << 22, 4);
        out.push_back(static_cast<uint8_t>(x >> 10));
    }
    out.insert(out.end(), section->begin(), section->end());
    return true;
}

// How one kind of sequence code picks its table: its highest code and table log, a sequence-count
// threshold t_base - t_step * strategy, a dominance shift k, and the predefined distribution with
// its highest symbol and log.
struct CodeKind {
    unsigned max_code;
    unsigned max_log;
    unsigned t_base, t_step, k;
    const int16_t* predefined;
    unsigned predefined_max;
    unsigned predefined_log;
};

// Thresholds: literal and match lengths need 72 sequences under strategy 1 and 64 under strategy
// 2; offsets need 36 and 32.
constexpr CodeKind kLL{35, 9, 80, 8, 5, block::LL_DEFAULT_NORM.data(), 35, block::LL_DEFAULT_LOG};
constexpr CodeKind kOF{31, 8, 40, 4, 4, block::OF_DEFAULT_NORM.data(), 28, block::OF_DEFAULT_LOG};
constexpr CodeKind kML{52, 9, 80, 8, 5, block::ML_DEFAULT_NORM.data(), 52, block::ML_DEFAULT_LOG};

// Chooses the mode of one sequence table, writes its description to `out`
// and builds `table`. False: no room. `last_compressed` gets the size of a
// compressed description.
bool sequence_table(Bytes& out, size_t cap, const CodeKind& kind, bool offsets, const std::vector<uint8_t>& codes,
                    unsigned strategy, const fse::CTable& previous, fse::CTable& table, unsigned& mode,
                    size_t& last_compressed) {
    const size_t n = codes.size();
    // 53 counters cover match-length codes 0 to 52, the widest of the three kinds.
    uint32_t counts[53] = {};
    for (uint8_t c : codes) ++counts[c];
    unsigned hi = kind.max_code;
    while (counts[hi] == 0) --hi;
    const uint32_t mf = *std::max_element(counts, counts + hi + 1);
    const size_t t = kind.t_base - kind.t_step * strategy;
    if (mf == n) {
        // One code only: RLE, except with one or two sequences, where the predefined table serves.
        // An offset code above 28 lies beyond the predefined offsets, so it forces RLE.
        mode = n > 2 || (offsets && hi > 28) ? block::RLE : block::PREDEFINED;
    } else if (offsets && hi > 28) {
        mode = block::FSE_COMPRESSED;
    } else if (n < t || mf < (n >> kind.k)) {
        mode = block::PREDEFINED;
    } else {
        mode = block::FSE_COMPRESSED;
    }
    const size_t before = out.size();
    // build_ctable reports no room with true; it is given only the room left after what out
    // already holds.
    if (block::build_ctable(out, cap > before ? cap - before : 0, table, kind.max_log, mode, counts, hi, codes.data(),
                            n, kind.predefined, kind.predefined_max, kind.predefined_log, previous))
        return false;
    // Each compressed table overwrites this, so after the three calls it holds the size of the
    // last one written.
    if (mode == block::FSE_COMPRESSED) last_compressed = out.size() - before;
    return true;
}

// Appends the sequence section to `out` (which holds the literal section)
// within `cap` bytes. False: no room. Sets `tiny` when the block should
// rather be stored as it is.
bool sequence_section(Bytes& out, size_t cap, Scratch& sc, unsigned strategy, const BlockState& prev,
                      BlockState& next, bool& tiny) {
    const auto& seqs = sc.seqs.sequences;
    const size_t n = seqs.size();
    // Sequence count header: one byte below 128; two bytes with the top bit set below 32512 (300
    // gives 0x81 0x2C); otherwise 0xFF and n - 32512 in two bytes.
    if (n < 128) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 32512) {
        out.push_back(static_cast<uint8_t>((n >> 8) | 0x80));
        out.push_back(static_cast<uint8_t>(n));
    } else {
        out.push_back(0xFF);
        append_le(out, n - 32512, 2);
    }
    // With no sequences there is no mode byte and no stream, and the tables pass on unchanged.
    if (n == 0) {
        next.ll = prev.ll, next.of = prev.of, next.ml = prev.ml;
        return true;
    }
    auto& llc = sc.ll_codes;
    auto& ofc = sc.of_codes;
    auto& mlc = sc.ml_codes;
    llc.resize(n), ofc.resize(n), mlc.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t ll = seqs[i].lit_len, ml = seqs[i].match_len_minus3;
        // Lengths beyond the lookup tables take a code from their highest bit: ll = 100 gives 6 +
        // 19 = 25, ml = 200 gives 7 + 36 = 43.
        llc[i] = static_cast<uint8_t>(ll < 64 ? block::LL_CODE[ll] : highbit(ll) + 19);
        mlc[i] = static_cast<uint8_t>(ml < 128 ? block::ML_CODE[ml] : highbit(ml) + 36);
        ofc[i] = static_cast<uint8_t>(highbit(seqs[i].offset_code));
    }
    // The one sequence the store marks as long gets the top code, 35 for literal lengths or 52 for
    // match lengths.
    if (sc.seqs.long_type == fast::LONG_LITERALS) llc[sc.seqs.long_index] = 35;
    if (sc.seqs.long_type == fast::LONG_MATCH) mlc[sc.seqs.long_index] = 52;

    const size_t mode_at = out.size();
    // A placeholder for the mode byte, filled in once all three tables have chosen their modes.
    out.push_back(0);
    unsigned ll_mode = 0, of_mode = 0, ml_mode = 0;
    size_t z = 0;
    if (!sequence_table(out, cap, kLL, false, llc, strategy, prev.ll, next.ll, ll_mode, z)) return false;
    if (!sequence_table(out, cap, kOF, true, ofc, strategy, prev.of, next.of, of_mode, z)) return false;
    if (!sequence_table(out, cap, kML, false, mlc, strategy, prev.ml, next.ml, ml_mode, z)) return false;
    // Literal-length mode in bits 6-7, offset mode in bits 4-5, match-length mode in bits 2-3;
    // bits 0-1 stay zero.
    out[mode_at] = static_cast<uint8_t>(ll_mode << 6 | of_mode << 4 | ml_mode << 2);
    if (cap < out.size() + 9) return false;

    // At most 89 bits a sequence (states 26, extra bits 16 + 16 + 31),
    // flushed twice.
    fse::BitWriter bw(cap - out.size(), n * 12 + 8);
    const fse::CTable &tll = next.ll, &tof = next.of, &tml = next.ml;
    // The stream is written from the last sequence back to the first, since the decoder reads it
    // from its end. The states start from the last sequence's codes.
    uint32_t sml = tml.start(mlc[n - 1]);
    uint32_t sof = tof.start(ofc[n - 1]);
    uint32_t sll = tll.start(llc[n - 1]);
    for (size_t i = n; i-- > 0;) {
        // The last sequence only sets the states; each earlier one is coded through the tables in
        // the order offset, match length, literal length.
        if (i + 1 < n) {
            tof.encode(bw, sof, ofc[i]);
            tml.encode(bw, sml, mlc[i]);
            tll.encode(bw, sll, llc[i]);
        }
        bw.put(seqs[i].lit_len, block::LL_BITS[llc[i]]);
        bw.flush();
        bw.put(seqs[i].match_len_minus3, block::ML_BITS[mlc[i]]);
        bw.put(seqs[i].offset_code, ofc[i]);
        bw.flush();
    }
    tml.finish(bw, sml);
    tof.finish(bw, sof);
    tll.finish(bw, sll);
    auto stream = bw.close();
    // No stream means the bits outgrew the room given.
    if (!stream) return false;
    // A compressed table plus stream of 3 bytes or less, such as a 2-byte table and a 1-byte
    // stream, asks the caller to store the block raw.
    if (z > 0 && z + stream->size() <= 3) {
        tiny = true;
        return true;
    }
    out.insert(out.end(), stream->begin(), stream->end());
    return true;
}

// True for n of 0 or 1.
bool all_equal(const uint8_t* p, size_t n) {
    for (size_t i = 1; i < n; ++i)
        if (p[i] != p[0]) return false;
    return true;
}

// Runs one job: it seeds the match tables from the prefix, walks the job in chunks and each chunk
// in blocks, and tracks window, capacity and savings as the reference encoder does.
class JobRunner {
public:
    JobRunner(const uint8_t* content, size_t n, unsigned generation, const Parameters& p, const Job& job,
              Bytes& output, const uint8_t* expect, size_t expect_len)
        : total_(n), gen_(generation), p_(p), job_(job), out_(output), expect_(expect), expect_len_(expect_len) {
        // Positions inside the runner count from prefix_start; s_ is where coding begins.
        base_ = content + job.prefix_start;
        slen_ = job.end - job.prefix_start;
        s_ = job.start - job.prefix_start;
        w_ = uint32_t{1} << p.window_log;
        const uint64_t span = job.end - job.start;
        // A block never exceeds 128 KiB, the window or the job, and is at least 1 byte.
        block_max_ = std::min<uint64_t>(kMaxBlock, std::max<uint64_t>(1, std::min<uint64_t>(w_, span)));
        // Pre-splitting needs generation 2 and a window and job each reaching a full block.
        split_allowed_ = generation >= 2 && std::min<uint64_t>(w_, span) >= kMaxBlock;
        flags_ = fast::flags_for(generation);
        capacity_ = job.capacity;
        std::copy(job.reps.begin(), job.reps.end(), start_reps_);
    }

    // False when a block left the expected frame.
    bool go() {
        allocate_tables();
        // A chunk of 0 codes the whole rest of the job as one chunk.
        const uint64_t chunk = job_.chunk > 0 ? job_.chunk : slen_ - s_;
        for (size_t c0 = s_;; c0 += chunk) {
            const size_t c1 = std::min<uint64_t>(c0 + chunk, slen_);
            if (!first_block_) {
                if (job_.capacity_reset) capacity_ = kChunkCapacity;
                if (job_.streaming && q_ == 0) {
                    // The emulated input buffer wrapped: the next data lands at
                    // its start and what came before becomes an older segment.
                    const uint32_t d = index(c0);
                    // A previous segment spanning more than 7 indices stays reachable as the
                    // floor; otherwise the floor moves up to the new segment. With seg_start_ = 2
                    // and d = 5, the floor becomes 5.
                    floor_ = d - seg_start_ > 7 ? seg_start_ : d;
                    seg_start_ = d;
                }
            }
            // Savings restart each chunk from the job's running totals, so split decisions see the
            // whole job so far.
            savings_ = consumed_ - produced_;
            const size_t before = out_.size();
            for (size_t pos = c0; pos < c1;) {
                const size_t at = out_.size();
                pos = code_block(pos, c1);
                // The comparison runs after every block, so a wrong candidate costs one block.
                if (expect_ && (out_.size() > expect_len_ ||
                                std::memcmp(out_.data() + at, expect_ + at, out_.size() - at) != 0))
                    return false;
            }
            consumed_ += static_cast<int64_t>(c1 - c0);
            produced_ += static_cast<int64_t>(out_.size() - before);
            // The frame header counts as output once, with the job's first chunk.
            if (c0 == s_) produced_ += static_cast<int64_t>(job_.header_length);
            if (job_.streaming) {
                q_ += c1 - c0;
                // The emulated buffer wraps when another full block would not fit after the q_
                // bytes it holds.
                if (q_ + block_max_ > job_.buffer_size) q_ = 0;
            }
            if (c0 + chunk >= slen_) break;
        }
        return true;
    }

private:
    void allocate_tables() {
        // Double fast (strategy 2) uses a long table of 2^hash_log and a short one of 2^chain_log;
        // fast uses one table.
        if (p_.strategy == 2) {
            long_.assign(size_t{1} << p_.hash_log, 0);
            short_.assign(size_t{1} << p_.chain_log, 0);
        } else {
            long_.assign(size_t{1} << p_.hash_log, 0);
        }
        if (s_ <= 9) return;
        // The prefix of a later job is known to the tables but not coded.
        for (size_t i = 0; i + 10 <= s_; i += 3) {
            if (p_.strategy == 2) {
                long_[fast::hash(base_, i, p_.hash_log, 8)] = index(i);
                short_[fast::hash(base_, i, p_.chain_log, p_.min_match)] = index(i);
            } else {
                long_[fast::hash(base_, i, p_.hash_log, p_.min_match)] = index(i);
            }
        }
    }

    size_t block_size(size_t pos, size_t c1) const {
        const size_t rest = c1 - pos;
        // Pre-splitting applies only to a full 128 KiB stretch; with fewer than 3 bytes saved so
        // far the block stays full.
        if (!split_allowed_ || rest < kMaxBlock) return std::min<size_t>(block_max_, rest);
        if (savings_ < 3) return kMaxBlock;
        return split::split_block(base_ + pos, p_.strategy == 2);
    }

    // Codes the block that starts at pos; returns its end.
    size_t code_block(size_t pos, size_t c1) {
        const size_t size = block_size(pos, c1);
        const size_t e = pos + size;
        const uint32_t b = index(pos);
        // Once the block starts beyond one window, the floor follows it so matches never reach
        // further back, and the segment start never lies below the floor.
        if (b > w_) {
            floor_ = std::max(floor_, b - w_);
            seg_start_ = std::max(seg_start_, floor_);
        }
        const bool last = job_.prefix_start + e == total_;
        size_t c = 0;
        if (size >= LEAST_COMPRESSED) {
            if (!prev_) {
                prev_.emplace();
                next_.emplace();
                std::copy(start_reps_, start_reps_ + 3, prev_->reps);
            }
            *next_ = *prev_;
            find(pos, e);
            // Three bytes are kept for the block header.
            const int64_t room = capacity_ - 3;
            const size_t cap = room > 0 ? static_cast<size_t>(room) : 0;
            bool tiny = false;
            const bool fits = entropy(cap, tiny);
            if (!fits) {
                ZARN_ASSERT(room >= static_cast<int64_t>(size), "a ZSTD_compressBound buffer always holds a raw block");
                c = 0;
            } else {
                c = tiny ? 0 : sc_.body.size();
                // A compressed block must save more than size/64 + 2 bytes; at 131072 bytes it
                // must be under 129022, or it is stored raw.
                if (c >= size - (size >> 6) - 2) c = 0;
            }
            // An RLE block is chosen only after the first block, and only where compression gave
            // under 25 bytes.
            if (!first_block_ && c < 25 && all_equal(base_ + pos, size)) c = 1;
            // Only a kept compressed block passes its state on; raw and RLE blocks leave prev_ as
            // it was.
            if (c > 1) std::swap(*prev_, *next_);
        }
        const uint32_t last_bit = last ? 1 : 0;
        size_t written;
        if (c == 0) {
            // Block header, 3 bytes: bit 0 last, bits 1-2 type (0 raw, 1 RLE, 2 compressed), then
            // the size, which is the coded size for a compressed block.
            append_le(out_, last_bit | 0u << 1 | uint32_t(size) << 3, 3);
            append(out_, base_ + pos, size);
            written = 3 + size;
        } else if (c == 1) {
            append_le(out_, last_bit | 1u << 1 | uint32_t(size) << 3, 3);
            out_.push_back(base_[pos]);
            written = 4;
        } else {
            append_le(out_, last_bit | 2u << 1 | uint32_t(c) << 3, 3);
            append(out_, sc_.body.data(), c);
            written = 3 + c;
        }
        first_block_ = false;
        savings_ += static_cast<int64_t>(size) - static_cast<int64_t>(written);
        capacity_ -= static_cast<int64_t>(written);
        return e;
    }

    void find(size_t pos, size_t e) {
        const uint32_t end_idx = index(e);
        // Matches may come from the older segment when the floor and the window's low end both lie
        // below the current segment start.
        const uint32_t low = fast::window_low(end_idx, floor_, w_);
        const bool two = floor_ < seg_start_ && low < seg_start_;
        uint32_t* reps = next_->reps;
        if (p_.strategy == 2) {
            if (two) {
                dfast::compress_block_two_segments(base_, pos, e, long_.data(), short_.data(), p_, low, seg_start_,
                                                   reps, sc_.seqs);
            } else {
                dfast::compress_block(base_, pos, e, long_.data(), short_.data(), p_, seg_start_, reps, flags_,
                                      sc_.seqs);
            }
        } else {
            if (two) {
                fast::compress_block_two_segments(base_, pos, e, long_.data(), p_, low, seg_start_, reps, gen_,
                                                  sc_.seqs);
            } else {
                fast::compress_block(base_, pos, e, long_.data(), p_, seg_start_, reps, flags_, sc_.seqs);
            }
        }
    }

    // Literal and sequence sections into sc_.body; false: no room.
    bool entropy(size_t cap, bool& tiny) {
        Bytes& body = sc_.body;
        body.clear();
        const auto& seqs = sc_.seqs;
        const size_t nlit = seqs.literals.size(), nseq = seqs.sequences.size();
        // No sequences, or 20 literals or more per sequence, marks literals that may not compress.
        const bool suspect = nseq == 0 || nlit / nseq >= 20;
        if (!literal_section(body, cap, seqs.literals.data(), nlit, suspect, *prev_, *next_)) return false;
        // After the literals, at least 4 bytes must remain for the sequence section.
        if (cap < body.size() + 4) return false;
        return sequence_section(body, cap, sc_, p_.strategy, *prev_, *next_, tiny);
    }

    const uint8_t* base_ = nullptr;
    size_t slen_ = 0, s_ = 0;
    size_t total_;
    unsigned gen_;
    Parameters p_;
    const Job& job_;
    Bytes& out_;
    const uint8_t* expect_;
    size_t expect_len_;
    fast::Flags flags_;
    uint32_t w_ = 0;
    size_t block_max_ = 0;
    bool split_allowed_ = false;

    std::vector<uint32_t> long_, short_;
    uint32_t floor_ = 2, seg_start_ = 2;
    // Bytes held in the emulated streaming input buffer since it last wrapped.
    uint64_t q_ = 0;
    int64_t consumed_ = 0, produced_ = 0, savings_ = 0, capacity_ = 0;
    bool first_block_ = true;
    // The entropy states, made with the first block that may be compressed
    // (LEAST_COMPRESSED bytes or more): the frame of a few bytes, which a few bytes of a
    // record can ask for by the million, sends raw blocks only and would
    // otherwise clear their tables for nothing.
    uint32_t start_reps_[3] = {0, 0, 0};
    std::optional<BlockState> prev_, next_;
    Scratch sc_;
};

}  // namespace

bool run(const uint8_t* content, size_t n, unsigned generation, const Parameters& parameters, const Job& job,
         Bytes& output, const uint8_t* expect, size_t expect_len) {
    ZARN_ASSERT(job.prefix_start <= job.start && job.start <= job.end && job.end <= n,
                "a block compressor job outside its content");
    ZARN_ASSERT(parameters.window_log >= 10 && parameters.window_log <= 30 && parameters.hash_log >= 1 &&
                    parameters.hash_log <= 30 && parameters.chain_log >= 1 && parameters.chain_log <= 30,
                "block compressor parameters out of range");
    // An empty job appends nothing and succeeds.
    if (job.end <= job.start) return true;
    // A job reaching over more than 3 GiB, prefix included, fails before anything is appended.
    if (job.end - job.prefix_start > kMaxSlice) return false;
    return JobRunner(content, n, generation, parameters, job, output, expect, expect_len).go();
}

}  // namespace zarn::rezstd
