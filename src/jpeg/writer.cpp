// Scan re-encoding: one generic coder over the two sinks, the band jobs and
// the join of their pieces.
#include "jpeg/writer.h"

#include "cpu.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if ZARN_X86
#include <immintrin.h>
#endif

#include "jpeg/scan.h"
#include "reflate/mod.h"

namespace zarn::jpg {

namespace {

constexpr size_t kMaxBands = 16;
// Blocks ahead of the coder that are prefetched.
constexpr uint64_t kAhead = 8;

uint64_t low_bits(uint32_t n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

// Bit k set where coefficient k (1-63) of `b` is not zero.
uint64_t nonzero_ac(const Block& b) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    uint64_t zeros = 0;
    for (int i = 0; i < 4; ++i) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.data() + 16 * i));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.data() + 16 * i + 8));
        const __m128i eq = _mm_packs_epi16(_mm_cmpeq_epi16(lo, zero), _mm_cmpeq_epi16(hi, zero));
        zeros |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(eq))} << (16 * i);
    }
    return ~zeros & ~uint64_t{1};
#else
    uint64_t nonzero = 0;
    for (uint32_t k = 1; k < 64; ++k) nonzero |= uint64_t{b[k] != 0} << k;
    return nonzero;
#endif
}

#if ZARN_X86
// nonzero_ac in two compares of 32 coefficients packed to bytes (saturation
// keeps a nonzero one nonzero). Not forced inline: it may only be inlined
// into the AVX2 coder.
ZARN_TARGET("avx2") inline uint64_t nonzero_ac_avx2(const Block& b) {
    const auto* p = reinterpret_cast<const __m256i*>(b.data());
    const __m256i zero = _mm256_setzero_si256();
    // The pack takes its inputs by 128-bit lane: the quarters go back in
    // order (0, 2, 1, 3).
    const __m256i lo = _mm256_permute4x64_epi64(_mm256_packs_epi16(_mm256_loadu_si256(p), _mm256_loadu_si256(p + 1)), 0xD8);
    const __m256i hi = _mm256_permute4x64_epi64(_mm256_packs_epi16(_mm256_loadu_si256(p + 2), _mm256_loadu_si256(p + 3)), 0xD8);
    const uint64_t zeros = uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, zero)))} |
                           uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, zero)))} << 32;
    return ~zeros & ~uint64_t{1};
}
#endif

// The pad record of restart index `index`, taken through a cursor that
// only moves forward.
struct PadCursor {
    const std::vector<Pad>& pads;
    size_t at = 0;
    const Pad* take(uint32_t index) {
        while (at < pads.size() && pads[at].index < index) ++at;
        if (at < pads.size() && pads[at].index == index) return &pads[at++];
        return nullptr;
    }
};

template <Sink S>
void fill_byte(S& out, const Pad* pad) {
    out.pad(pad != nullptr, pad ? pad->bits : 0);
}

// A symbol's code and the s extra bits that follow it in one word, so that
// a symbol costs one load: the code shifted past its extra bits from bit 8
// up, their bit count in the low byte, and kNoCode when the table has no
// code for it (the block then fails).
constexpr uint64_t kNoCode = uint64_t{1} << 63;

uint64_t code_entry(const Code& c, uint32_t s) {
    if (c.length == 0) return kNoCode | s;
    return (uint64_t{c.code} << s) << 8 | (c.length + s);
}

// A slot's codes as `block` takes them.
struct Codes {
    // By the DC difference's bit width, 0-16.
    std::array<uint64_t, 17> dc;
    // By run * 16 + the coefficient's bit width (1-16): a width of 16 fits
    // no symbol's size nibble, so those entries have no code.
    std::array<uint64_t, 257> ac;
    uint64_t eob, zrl;
};

class ScanCoder {
public:
    ScanCoder(const Jpeg& jpeg, const Scan& scan, const Tables& tables)
        : jpeg_(jpeg), scan_(scan), tables_(tables), layout_(Layout::of(jpeg, scan)) {}

    const Layout& layout() const { return layout_; }

    bool init() {
        ns_ = scan_.selections.size();
        if (ns_ < 1 || ns_ > 4) return false;
        std::array<bool, 4> dc_done{}, ac_done{};
        for (size_t j = 0; j < ns_; ++j) {
            const Selection& s = scan_.selections[j];
            if (s.td > 3 || s.ta > 3 || !tables_[0][s.td] || !tables_[1][s.ta]) return false;
            if (s.component >= jpeg_.components.size() || s.component >= jpeg_.planes.size()) return false;
            Codes& dc = codes_[s.td];
            Codes& ac = codes_[s.ta];
            if (!std::exchange(dc_done[s.td], true)) {
                const Huffman& t = *tables_[0][s.td];
                for (uint32_t w = 0; w <= 16; ++w) dc.dc[w] = code_entry(t.codes[w], w);
            }
            if (!std::exchange(ac_done[s.ta], true)) {
                const Huffman& t = *tables_[1][s.ta];
                for (uint32_t i = 0; i <= 256; ++i)
                    ac.ac[i] = (i & 15) == 0 ? kNoCode | 16 : code_entry(t.codes[i], i & 15);
                ac.eob = code_entry(t.codes[0x00], 0);
                ac.zrl = code_entry(t.codes[0xF0], 0);
            }
            sels_[j] = {&dc, &ac, &jpeg_.components[s.component], &jpeg_.planes[s.component]};
        }
        return true;
    }

    // Codes MCUs [begin, end) into `out`; `end_marker` closes the band with
    // the restart marker that follows it.
    template <Sink S>
    bool mcus(S& out, uint64_t begin, uint64_t end, bool end_marker) {
#if ZARN_X86
        static const bool fast = cpu::has_bmi2() && cpu::has_avx2();
        if (fast && !force_portable_writer) return mcus_fast(out, begin, end, end_marker);
#endif
        return mcus_with<false>(out, begin, end, end_marker);
    }

private:
#if ZARN_X86
    // Every code takes two shifts by a count and a mask of a length: the
    // instructions that take the count from any register and the mask's
    // own are a fifth of the coder's. AVX2 finds a block's nonzero
    // coefficients in half the instructions.
    template <Sink S>
    ZARN_TARGET("avx2,bmi,bmi2") bool mcus_fast(S& out, uint64_t begin, uint64_t end, bool end_marker) {
        return mcus_with<true>(out, begin, end, end_marker);
    }
#endif

    // `avx2`: blocks are scanned for nonzero coefficients with AVX2.
    template <bool avx2, Sink S>
    [[gnu::always_inline]] bool mcus_with(S& out, uint64_t begin, uint64_t end, bool end_marker) {
        const uint64_t ri = scan_.restart_interval;
        uint32_t counter = ri ? static_cast<uint32_t>(begin / ri) : 0;
        std::array<uint16_t, 4> pred{};
        if (begin > 0 && !ri && !start_predictors(begin - 1, pred)) return false;
        PadCursor cursor{scan_.pads};
        // The first multiple of ri past `begin`: no division per MCU.
        uint64_t next_restart = ri ? (begin / ri + 1) * ri : UINT64_MAX;
        for (uint64_t m = begin; m < end; ++m) {
            if (out.full()) return false;
            if (m == next_restart) {
                restart(out, cursor, counter);
                pred = {};
                next_restart += ri;
            }
            // The bits held stay in registers through the MCU: the
            // sink's own would go through memory at every code.
            Held h = out.held();
            for (size_t j = 0; j < ns_; ++j) {
                const Sel& s = sels_[j];
                const bool ok = each_block(layout_, *s.comp, m, [&](uint64_t i) {
                    if (i >= s.plane->size()) return false;
                    // Planes are far larger than the caches and read once:
                    // ask for the blocks a few MCUs ahead.
                    const Block* ahead = s.plane->data() + std::min<uint64_t>(i + kAhead, s.plane->size() - 1);
                    __builtin_prefetch(ahead);
                    __builtin_prefetch(reinterpret_cast<const uint8_t*>(ahead) + 64);
                    return block<avx2>(out, h, s, pred[j], (*s.plane)[i]);
                });
                if (!ok) return false;
            }
            out.hold(h);
        }
        if (end_marker) restart(out, cursor, counter);
        return true;
    }

    struct Sel {
        const Codes* dc;  // its `dc`
        const Codes* ac;  // its `ac`, `eob` and `zrl`
        const Component* comp;
        const Plane* plane;
    };

    // The predictors a band without restarts inherits: DC of the last block
    // each selection coded in MCU m.
    bool start_predictors(uint64_t m, std::array<uint16_t, 4>& pred) const {
        for (size_t j = 0; j < ns_; ++j) {
            const Sel& s = sels_[j];
            uint64_t last = 0;
            each_block(layout_, *s.comp, m, [&](uint64_t i) { return (last = i, true); });
            if (last >= s.plane->size()) return false;
            pred[j] = static_cast<uint16_t>((*s.plane)[last][0]);
        }
        return true;
    }

    template <Sink S>
    void restart(S& out, PadCursor& cursor, uint32_t& counter) {
        fill_byte(out, cursor.take(counter));
        out.marker(static_cast<uint8_t>(0xD0 + counter % 8));
        ++counter;
    }

    // The code of entry `e` (of `code_entry`, with s extra bits) followed
    // by the s extra bits of `value`; an entry without a code sets bit 63
    // of `bad`, and the bits it puts are never used.
    template <Sink S>
    [[gnu::always_inline]] static void emit(S& out, Held& h, uint64_t e, int32_t value, uint32_t s, uint64_t& bad) {
        bad |= e;
        // A negative value as its ones' complement: value - 1 in s bits.
        const uint32_t extra = static_cast<uint32_t>(value + (value >> 31)) & ((uint32_t{1} << s) - 1);
        push_bits(out, h, e >> 8 | extra, static_cast<uint8_t>(e));
    }

    // An entry without extra bits (end of block, a run of 16 zeros).
    template <Sink S>
    [[gnu::always_inline]] static void emit(S& out, Held& h, uint64_t e, uint64_t& bad) {
        bad |= e;
        push_bits(out, h, e >> 8, static_cast<uint8_t>(e));
    }

    // A block whose table lacks a symbol (or with a coefficient of 16 bits)
    // fails, but only once it is coded: a check per code would be a branch
    // per coefficient, and the bits of a failed block are never used.
    template <bool avx2, Sink S>
    [[gnu::always_inline]] static bool block(S& out, Held& h, const Sel& s, uint16_t& pred, const Block& b) {
        uint64_t bad = 0;
        const int16_t diff = static_cast<int16_t>(static_cast<uint16_t>(b[0]) - pred);
        pred = static_cast<uint16_t>(b[0]);
        // The bit width with no test for zero: one more bit, always set.
        const uint32_t ds = 63 - static_cast<uint32_t>(std::countl_zero(uint64_t{static_cast<uint32_t>(diff < 0 ? -diff : diff)} << 1 | 1));
        emit(out, h, s.dc->dc[ds], diff, ds, bad);
        // The nonzero AC coefficients as bits, walked one set bit at a
        // time: most of a block is zero.
        uint64_t nonzero;
#if ZARN_X86
        if constexpr (avx2)
            nonzero = nonzero_ac_avx2(b);
        else
#endif
            nonzero = nonzero_ac(b);
        // In registers through the walk: a code word put out is a store
        // the compiler cannot tell from `s`.
        const uint64_t* const codes = s.ac->ac.data();
        uint32_t last = 0;
        for (; nonzero; nonzero &= nonzero - 1) {
            const uint32_t k = static_cast<uint32_t>(std::countr_zero(nonzero));
            uint32_t run = k - last - 1;
            if (run >= 16) [[unlikely]] {
                for (; run >= 16; run -= 16) emit(out, h, s.ac->zrl, bad);
            }
            const int32_t c = b[k];
            // Not zero, so the width needs no test for zero.
            const uint32_t as = 32 - static_cast<uint32_t>(__builtin_clz(static_cast<uint32_t>(c < 0 ? -c : c)));
            emit(out, h, codes[run * 16 + as], c, as, bad);
            last = k;
        }
        if (last != 63) emit(out, h, s.ac->eob, bad);
        return (bad & kNoCode) == 0;
    }

    const Jpeg& jpeg_;
    const Scan& scan_;
    const Tables& tables_;
    Layout layout_;
    // By slot: DC entries from the DC table of that slot, AC ones from
    // the AC table.
    std::array<Codes, 4> codes_{};
    std::array<Sel, 4> sels_{};
    size_t ns_ = 0;
};

bool write_scan(BitOut& out, const Jpeg& jpeg, const Scan& scan, const Tables& tables, size_t workers,
                uint64_t room, uint64_t expected) {
    ScanCoder coder(jpeg, scan, tables);
    if (!coder.init()) return false;
    const Layout& layout = coder.layout();
    const uint16_t ri = scan.restart_interval;
    const std::vector<Band> bands = Layout::bands(layout, ri, workers);
    if (bands.size() == 1) {
        if (!coder.mcus(out, 0, layout.total, false)) return false;
    } else {
        auto results = reflate::each(
            bands.size(),
            [&](size_t i) -> std::optional<std::vector<Piece>> {
                // No band may take more than the whole file has left.
                const Band b = bands[i];
                // Room for the band's share of the expected file up front:
                // growing a vector of words copies it again and again.
                const auto share = static_cast<uint64_t>(static_cast<unsigned __int128>(std::min<uint64_t>(expected, room)) *
                                                         (b.end - b.begin) / layout.total);
                RawBits raw(room, share / 4 + share / 32);
                if (!coder.mcus(raw, b.begin, b.end, ri && b.end < layout.total)) return std::nullopt;
                return raw.finish();
            },
            std::min(workers, kMaxBands));
        for (const auto& pieces : results) {
            if (!pieces) return false;
            for (const Piece& piece : *pieces) {
                if (piece.kind == Piece::Kind::Marker) {
                    out.marker(piece.marker);
                    continue;
                }
                out.put_words(piece.words);
                out.put_bits(piece.tail, piece.tail_bits);
            }
        }
    }
    const uint32_t last = ri ? static_cast<uint32_t>((layout.total - 1) / ri) : 0;
    const auto pad = std::find_if(scan.pads.begin(), scan.pads.end(), [&](const Pad& p) { return p.index == last; });
    out.pad(pad != scan.pads.end(), pad != scan.pads.end() ? pad->bits : 0);
    return true;
}

}  // namespace

void BitOut::put_stuffed(uint64_t w) {
    for (int shift = 56; shift >= 0; shift -= 8) {
        const uint8_t b = static_cast<uint8_t>(w >> shift);
        buf_[held_++] = b;
        if (b == 0xFF) buf_[held_++] = 0x00;
    }
}

void BitOut::put_words(std::span<const uint32_t> words) {
    size_t i = 0;
    // Two words at a time: 64 bits go out and the `count_` bits held stay
    // held (they lead).
    for (; i + 2 <= words.size(); i += 2) {
        const uint64_t v = uint64_t{words[i]} << 32 | words[i + 1];
        put_word(count_ ? acc_ << (64 - count_) | v >> count_ : v);
        acc_ = v;
    }
    if (i < words.size()) put_bits(words[i], 32);
}

bool force_portable_writer = false;

void BitOut::drain() {
    out_.insert(out_.end(), buf_, buf_ + held_);
    held_ = 0;
}

void BitOut::flush() {
    if (held_ >= kBuffer) drain();
    for (; count_ >= 8; count_ -= 8) {
        const uint8_t b = static_cast<uint8_t>(acc_ >> (count_ - 8));
        buf_[held_++] = b;
        if (b == 0xFF) buf_[held_++] = 0x00;
    }
}

void BitOut::marker(uint8_t m) {
    flush();
    buf_[held_++] = 0xFF;
    buf_[held_++] = m;
}

void BitOut::pad(bool has_pad, uint8_t bits) {
    flush();
    if (count_ == 0) return;
    const uint32_t n = 8 - count_;
    put_bits((has_pad ? bits : 0xFF) & ((1u << n) - 1), n);
    flush();
}

void RawBits::spill() {
    words_.insert(words_.end(), buf_, buf_ + held_);
    words_done_ += held_;
    held_ = 0;
}

void RawBits::pad(bool has_pad, uint8_t bits) {
    // Whole words keep bytes aligned: the loose bits alone place the byte.
    const uint32_t r = count_ % 8;
    if (r) put_bits((has_pad ? bits : 0xFF) & ((1u << (8 - r)) - 1), 8 - r);
}

void RawBits::close() {
    spill();
    Piece bits;
    bits.words = std::move(words_);
    bits.tail = acc_ & low_bits(count_);
    bits.tail_bits = count_;
    tails_ += count_;
    pieces_.push_back(std::move(bits));
    words_.clear();
    acc_ = 0;
    count_ = 0;
}

void RawBits::marker(uint8_t m) {
    close();
    Piece marker;
    marker.kind = Piece::Kind::Marker;
    marker.marker = m;
    pieces_.push_back(std::move(marker));
}

std::vector<Piece> RawBits::finish() {
    close();
    return std::move(pieces_);
}

std::optional<Bytes> write(const Jpeg& jpeg, size_t workers, uint64_t limit, size_t expected) {
    try {
        Bytes out;
        out.reserve(std::min<uint64_t>(expected, limit));
        BitOut bits(out, limit);
        size_t t = 0;
        for (const Part& part : jpeg.parts) {
            if (const Raw* raw = std::get_if<Raw>(&part)) {
                bits.drain();
                if (raw->bytes.size() > limit - std::min<uint64_t>(limit, out.size())) return std::nullopt;
                out.insert(out.end(), raw->bytes.begin(), raw->bytes.end());
                continue;
            }
            if (t >= jpeg.scan_tables.size()) return std::nullopt;
            bits.drain();
            if (!write_scan(bits, jpeg, std::get<Scan>(part), jpeg.scan_tables[t++], workers, limit - out.size(),
                            expected))
                return std::nullopt;
            if (bits.full()) return std::nullopt;
        }
        bits.drain();
        return out;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

}  // namespace zarn::jpg
