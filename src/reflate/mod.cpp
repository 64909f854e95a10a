// The deflate inflater that keeps blocks and tokens, and the block writer that
// is its inverse.
#include "reflate/mod.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <span>

#include "record/varint.h"
#include "reflate/coder.h"
#include "reflate/zlib.h"

namespace zarn::reflate {

namespace {

// Room behind the plain bytes: the longest match plus a word of overshoot.
constexpr size_t SLACK = 258 + 16;

// Makes room for the longest token. Inside the reserved capacity the buffer
// grows 64 KiB at a time, so that pages are first touched just before they
// are written; beyond it, it doubles. Growth stops near the limit, so that a
// hostile stream cannot make the buffer much larger than the caller allows.
void grow(Plain& out, size_t need) {
    size_t want = out.bytes.size() + (size_t{64} << 10);
    // A short stream's reservation is smaller than one step: it is used
    // first, so that its bytes are not zeroed 64 KiB at a time.
    if (want > out.bytes.capacity())
        want = need <= out.bytes.capacity() ? out.bytes.capacity() : std::max(want, out.bytes.capacity() * 2);
    if (out.limit < std::numeric_limits<size_t>::max() - SLACK) want = std::min(want, out.limit + SLACK);
    out.bytes.resize(std::max(want, need));
}

inline void copy_match(uint8_t* dst, size_t distance, unsigned length) {
    const uint8_t* src = dst - distance;
    if (distance >= 8) {
        // Word copies; the overshoot lands in the slack.
        for (unsigned i = 0; i < length; i += 8) std::memcpy(dst + i, src + i, 8);
    } else if (distance == 1) {
        std::memset(dst, src[0], length);
    } else {
        for (unsigned i = 0; i < length; ++i) dst[i] = src[i];
    }
}

// The low `len` (<= 15) bits of `code` in reverse order: deflate sends
// Huffman codes from their top bit down.
constexpr std::array<uint8_t, 256> REVERSED = [] {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i)
        for (unsigned b = 0; b < 8; ++b) t[i] |= static_cast<uint8_t>(((i >> b) & 1u) << (7 - b));
    return t;
}();
inline uint32_t reverse_bits(uint32_t code, unsigned len) {
    return (uint32_t{REVERSED[code & 0xFF]} << 8 | REVERSED[(code >> 8) & 0xFF]) >> (16 - len);
}

const std::pair<Decoder, Decoder>& fixed_decoders() {
    static const std::pair<Decoder, Decoder> d{*Decoder::build(FIXED_LIT.data(), FIXED_LIT.size()),
                                               *Decoder::build(FIXED_DIST.data(), FIXED_DIST.size())};
    return d;
}

}  // namespace

std::optional<Decoder> Decoder::build(const uint8_t* lengths, size_t n) {
    Decoder d;
    for (size_t i = 0; i < n; ++i) {
        if (lengths[i] > 15) return std::nullopt;
        ++d.count[lengths[i]];
    }
    d.count[0] = 0;
    int left = 1;
    for (unsigned l = 1; l < 16; ++l) {
        left = 2 * left - d.count[l];
        if (left < 0) return std::nullopt;
    }
    std::array<uint16_t, 16> offs{};
    for (unsigned l = 1; l < 15; ++l) offs[l + 1] = static_cast<uint16_t>(offs[l] + d.count[l]);
    d.symbols.assign(n, 0);
    for (size_t s = 0; s < n; ++s)
        if (lengths[s]) d.symbols[offs[lengths[s]]++] = static_cast<uint16_t>(s);

    // The look-up table: a code of length l answers every index whose low l
    // bits are its reversed bits. Length by length, the first 2^l entries
    // are the lower half doubled (the shorter codes repeat every 2^(l-1)
    // entries) with the codes of length l put in, each at its one index.
    uint32_t code = 0;
    size_t index = 0;
    d.table_[0] = 0;
    for (unsigned l = 1; l <= FAST_BITS; ++l) {
        const uint32_t half = 1u << (l - 1);
        std::memcpy(d.table_.data() + half, d.table_.data(), half * sizeof d.table_[0]);
        for (unsigned k = 0; k < d.count[l]; ++k, ++index, ++code)
            d.table_[reverse_bits(code, l)] = static_cast<uint16_t>(d.symbols[index] << 4 | l);
        code <<= 1;
    }
    return d;
}

std::optional<uint16_t> Decoder::decode_slow(BitReader& r) const {
    if (r.count < 15) r.refill();
    uint32_t code = 0, first = 0, index = 0;
    for (uint32_t l = 1; l < 16; ++l) {
        if (l > r.count) return std::nullopt;
        code |= static_cast<uint32_t>(r.buf >> (l - 1)) & 1u;
        uint32_t c = count[l];
        if (code - first < c) {
            r.buf >>= l;
            r.count -= l;
            return symbols[index + code - first];
        }
        index += c;
        first = (first + c) << 1;
        code <<= 1;
    }
    return std::nullopt;
}

std::optional<Header> read_header(BitReader& r) {
    Header h;
    auto hlit = r.bits(5), hdist = r.bits(5), hclen = r.bits(4);
    if (!hlit || !hdist || !hclen) return std::nullopt;
    h.lcodes = static_cast<uint16_t>(*hlit + 257);
    h.dcodes = static_cast<uint8_t>(*hdist + 1);
    h.blcodes = static_cast<uint8_t>(*hclen + 4);
    for (unsigned i = 0; i < h.blcodes; ++i) {
        auto v = r.bits(3);
        if (!v) return std::nullopt;
        h.bl[BL_ORDER[i]] = static_cast<uint8_t>(*v);
    }
    auto bl = Decoder::build(h.bl.data(), h.bl.size());
    if (!bl) return std::nullopt;
    const size_t total = size_t{h.lcodes} + h.dcodes;
    Bytes lengths;
    lengths.reserve(total);
    while (lengths.size() < total) {
        auto sym = bl->decode(r);
        if (!sym) return std::nullopt;
        if (*sym < 16) {
            lengths.push_back(static_cast<uint8_t>(*sym));
            h.run_pairs.push_back({static_cast<uint8_t>(*sym), 0});
            continue;
        }
        uint8_t fill = 0;
        uint32_t n;
        std::optional<uint32_t> x;
        if (*sym == 16) {
            if (lengths.empty()) return std::nullopt;
            fill = lengths.back();
            x = r.bits(2);
            n = 3;
        } else if (*sym == 17) {
            x = r.bits(3);
            n = 3;
        } else {
            x = r.bits(7);
            n = 11;
        }
        if (!x) return std::nullopt;
        n += *x;
        if (lengths.size() + n > total) return std::nullopt;
        lengths.insert(lengths.end(), n, fill);
        h.run_pairs.push_back({static_cast<uint8_t>(*sym), static_cast<uint8_t>(*x)});
    }
    if (lengths[256] == 0) return std::nullopt;
    h.lit.assign(lengths.begin(), lengths.begin() + h.lcodes);
    h.dist.assign(lengths.begin() + h.lcodes, lengths.end());
    return h;
}

namespace {

// Room for the longest token at the cursor of the plain bytes that parse
// keeps, all of them.
uint8_t* room(Plain& out) {
    if (out.size + SLACK > out.bytes.size()) grow(out, out.size + SLACK);
    return out.bytes.data() + out.size;
}

// The count of plain bytes that skim keeps instead of the bytes: what the
// matches would copy is never looked at, so nothing is written.
struct Count {
    size_t size = 0;
    size_t limit = std::numeric_limits<size_t>::max();
};

// The token loop of both inflaters: `out` counts every byte made (`size`,
// which distances and the limit are checked against) and, when `keep`, gives
// room for the longest token at its cursor, where the bytes go; the tokens
// are then listed too.
template <bool keep, class Out>
bool inflate_tokens(BitReader& r, const Decoder& lit, const Decoder& dist, Out& out, std::vector<Token>& tokens) {
    for (;;) {
        if (out.size > out.limit) return false;
        uint8_t* at = nullptr;
        if constexpr (keep) at = room(out);
        if (r.count < 48) r.refill();

        const auto s = lit.decode_refilled(r);
        if (!s) return false;
        const uint32_t sym = *s;

        if (sym < 256) {
            if constexpr (keep) {
                *at = static_cast<uint8_t>(sym);
                tokens.push_back(Token::literal(static_cast<uint8_t>(sym)));
            }
            ++out.size;
            continue;
        }
        if (sym == 256) return out.size <= out.limit;
        if (sym > 285) return false;

        unsigned c = sym - 257;
        unsigned length = LEN_BASE[c];
        if (LEN_EXTRA[c]) {
            auto x = r.bits(LEN_EXTRA[c]);
            if (!x) return false;
            length += *x;
            if (c == 27 && length == 258) length = 259;
        }

        const auto ds = dist.decode_refilled(r);
        if (!ds) return false;
        const uint32_t dsym = *ds;
        if (dsym > 29) return false;
        unsigned distance = DIST_BASE[dsym];
        if (DIST_EXTRA[dsym]) {
            auto x = r.bits(DIST_EXTRA[dsym]);
            if (!x) return false;
            distance += *x;
        }
        if (distance > out.size) return false;

        unsigned bytes = length == 259 ? 258 : length;
        if constexpr (keep) {
            copy_match(at, distance, bytes);
            tokens.push_back(Token::match(static_cast<uint16_t>(length), static_cast<uint16_t>(distance)));
        }
        out.size += bytes;
    }
}

}  // namespace

bool read_tokens(BitReader& r, const Decoder& lit, const Decoder& dist, Plain& out, std::vector<Token>& tokens) {
    return inflate_tokens<true>(r, lit, dist, out, tokens);
}

std::optional<Parsed> parse(const uint8_t* data, size_t len, size_t limit) {
    Parsed p;
    Plain out;
    out.limit = limit;
    // Deflate rarely shrinks data below a sixth. The reservation only takes
    // address space; pages are touched as the bytes come.
    size_t guess = std::min(len, size_t{1} << 27) * 6 + SLACK;
    if (limit < std::numeric_limits<size_t>::max() - SLACK) guess = std::min(guess, limit + SLACK);
    out.bytes.reserve(guess);
    // Tokens gather here and each block gets an exact copy, so that no
    // block's list is grown by doubling.
    std::vector<Token> scratch;
    // Room for about as many tokens as the stream has bytes, so that a
    // short stream's list is not grown by doubling from one token.
    scratch.reserve(std::min(len + len / 2 + 64, size_t{1} << 16));
    BitReader r(data, len);
    for (;;) {
        Block b;
        b.start_bit = r.bit_position();
        auto head = r.bits(3);
        if (!head) return std::nullopt;
        b.final = (*head & 1) != 0;
        switch (*head >> 1) {
            case 0: {
                b.kind = BlockKind::Stored;
                r.align();
                if (len - r.pos < 4) return std::nullopt;
                uint16_t n = load_u16le(data + r.pos);
                uint16_t nn = load_u16le(data + r.pos + 2);
                if (nn != (n ^ 0xFFFF)) return std::nullopt;
                r.pos += 4;
                if (len - r.pos < n) return std::nullopt;
                if (out.size + n > out.limit) return std::nullopt;
                b.stored.assign(data + r.pos, data + r.pos + n);
                if (out.bytes.size() < out.size + n) grow(out, out.size + n);
                if (n) std::memcpy(out.bytes.data() + out.size, data + r.pos, n);
                out.size += n;
                r.pos += n;
                break;
            }
            case 1: {
                b.kind = BlockKind::Fixed;
                const auto& [lit, dist] = fixed_decoders();
                scratch.clear();
                if (!read_tokens(r, lit, dist, out, scratch)) return std::nullopt;
                b.tokens.assign(scratch.begin(), scratch.end());
                break;
            }
            case 2: {
                b.kind = BlockKind::Dynamic;
                auto h = read_header(r);
                if (!h) return std::nullopt;
                auto lit = Decoder::build(h->lit.data(), h->lit.size());
                if (!lit) return std::nullopt;
                auto dist = Decoder::build(h->dist.data(), h->dist.size());
                if (!dist) return std::nullopt;
                b.header = std::move(*h);
                scratch.clear();
                if (!read_tokens(r, *lit, *dist, out, scratch)) return std::nullopt;
                b.tokens.assign(scratch.begin(), scratch.end());
                break;
            }
            default:
                return std::nullopt;
        }
        const bool final = b.final;
        p.blocks.push_back(std::move(b));
        if (final) break;
    }
    out.bytes.resize(out.size);
    p.plain = std::move(out.bytes);
    p.consumed = static_cast<size_t>((r.bit_position() + 7) / 8);
    return p;
}

Skim skim(const uint8_t* data, size_t len, uint64_t limit) {
    Skim k;
    Count w;
    w.limit = static_cast<size_t>(std::min<uint64_t>(limit, std::numeric_limits<size_t>::max()));
    std::vector<Token> none;
    BitReader r(data, len);
    auto ends = [&](Skim::End e) {
        k.end = e;
        k.plain = std::min(w.size, w.limit);
        return k;
    };
    for (bool final = false; !final; ++k.blocks) {
        if (k.blocks >= blocks_allowed(r.bit_position() / 8)) return ends(Skim::End::Blocky);
        auto head = r.bits(3);
        if (!head) return ends(Skim::End::Damaged);
        final = (*head & 1) != 0;
        switch (*head >> 1) {
            case 0: {
                r.align();
                if (len - r.pos < 4) return ends(Skim::End::Damaged);
                const uint16_t n = load_u16le(data + r.pos);
                if (load_u16le(data + r.pos + 2) != (n ^ 0xFFFF)) return ends(Skim::End::Damaged);
                r.pos += 4;
                if (len - r.pos < n) return ends(Skim::End::Damaged);
                if (w.size + n > w.limit) return ends(Skim::End::PastLimit);
                w.size += n;
                r.pos += n;
                break;
            }
            case 1: {
                const auto& [lit, dist] = fixed_decoders();
                if (!inflate_tokens<false>(r, lit, dist, w, none))
                    return ends(w.size > w.limit ? Skim::End::PastLimit : Skim::End::Damaged);
                break;
            }
            case 2: {
                auto h = read_header(r);
                auto lit = h ? Decoder::build(h->lit.data(), h->lit.size()) : std::nullopt;
                auto dist = lit ? Decoder::build(h->dist.data(), h->dist.size()) : std::nullopt;
                if (!dist) return ends(Skim::End::Damaged);
                if (!inflate_tokens<false>(r, *lit, *dist, w, none))
                    return ends(w.size > w.limit ? Skim::End::PastLimit : Skim::End::Damaged);
                break;
            }
            default:
                return ends(Skim::End::Damaged);
        }
    }
    k.consumed = static_cast<size_t>((r.bit_position() + 7) / 8);
    return ends(Skim::End::Whole);
}

std::vector<Code> codes(const uint8_t* lengths, size_t n) {
    // Lengths above 15 come only from damaged data; they are taken modulo 16
    // so that the tables stay in bounds.
    std::array<uint32_t, 16> count{};
    for (size_t i = 0; i < n; ++i) ++count[lengths[i] & 15];
    std::array<uint32_t, 16> next{};
    for (unsigned l = 2; l < 16; ++l) next[l] = (next[l - 1] + count[l - 1]) << 1;
    std::vector<Code> out(n);
    for (size_t i = 0; i < n; ++i) {
        unsigned l = lengths[i] & 15u;
        if (l == 0) continue;
        out[i] = Code{static_cast<uint16_t>(reverse_bits(next[l]++, l)), static_cast<uint8_t>(l)};
    }
    return out;
}

void write_header(BitWriter& w, const Header& h) {
    w.put(5, h.lcodes - 257u);
    w.put(5, h.dcodes - 1u);
    w.put(4, h.blcodes - 4u);
    for (unsigned i = 0; i < h.blcodes && i < 19; ++i) w.put(3, h.bl[BL_ORDER[i]]);
    const auto bl = codes(h.bl.data(), h.bl.size());
    for (const RunPair& p : h.run_pairs) {
        const Code& c = bl[p.code < 19 ? p.code : 0];
        w.put(c.len, c.code);
        if (p.code == 16) w.put(2, p.extra);
        else if (p.code == 17) w.put(3, p.extra);
        else if (p.code == 18) w.put(7, p.extra);
    }
}

namespace {

// BitWriter's puts for a run of tokens: whole 32-bit words leave the
// accumulator into a staging array that is appended in bulk, and the
// writer's own invariant (fewer than 8 bits pending) holds again at the end.
class TokenWriter {
public:
    explicit TokenWriter(BitWriter& w) : w_(w), buf_(w.buf), count_(w.count) {}
    ~TokenWriter() {
        flush_stage();
        while (count_ >= 8) {
            w_.out.push_back(static_cast<uint8_t>(buf_));
            buf_ >>= 8;
            count_ -= 8;
        }
        w_.buf = buf_;
        w_.count = count_;
    }
    // The low n (<= 32) bits of v: a code and its extra bits go in one put.
    void put(uint32_t n, uint32_t v) {
        buf_ |= (static_cast<uint64_t>(v) & ((uint64_t{1} << n) - 1)) << count_;
        count_ += n;
        if (count_ >= 32) {
            store_u32le(stage_ + staged_, static_cast<uint32_t>(buf_));
            buf_ >>= 32;
            count_ -= 32;
            staged_ += 4;
            if (staged_ == sizeof stage_) flush_stage();
        }
    }

private:
    void flush_stage() {
        append(w_.out, stage_, staged_);
        staged_ = 0;
    }
    BitWriter& w_;
    uint64_t buf_;
    uint32_t count_;
    size_t staged_ = 0;
    uint8_t stage_[256];
};

}  // namespace

bool write_tokens(BitWriter& w, const std::vector<Token>& tokens, const std::vector<Code>& lit,
                  const std::vector<Code>& dist) {
    if (lit.size() < 257) return false;
    TokenWriter tw(w);
    for (const Token& t : tokens) {
        if (!t.is_match()) {
            const Code& c = lit[t.byte()];
            if (c.len == 0) return false;
            tw.put(c.len, c.code);
            continue;
        }
        unsigned length = t.length(), distance = t.dist();
        if (length < 3 || length > 259 || distance < 1 || distance > 32768) return false;
        unsigned lc = length == 259 ? 27 : LEN_INDEX[length];
        if (257 + lc >= lit.size()) return false;
        const Code& c = lit[257 + lc];
        if (c.len == 0) return false;
        const unsigned lx = length == 259 ? 31u : length - LEN_BASE[lc];
        tw.put(c.len + LEN_EXTRA[lc], c.code | lx << c.len);
        unsigned dc = dist_code(distance);
        if (dc >= dist.size()) return false;
        const Code& d = dist[dc];
        if (d.len == 0) return false;
        tw.put(d.len + DIST_EXTRA[dc], d.code | (distance - DIST_BASE[dc]) << d.len);
    }
    if (lit[256].len == 0) return false;
    tw.put(lit[256].len, lit[256].code);
    return true;
}

bool write_block(BitWriter& w, const Block& b) {
    w.put(1, b.final ? 1 : 0);
    switch (b.kind) {
        case BlockKind::Stored: {
            if (b.stored.size() > 0xFFFF) return false;
            w.put(2, 0);
            if (w.count > 0) w.flush();
            const uint16_t n = static_cast<uint16_t>(b.stored.size());
            append_u16le(w.out, n);
            append_u16le(w.out, static_cast<uint16_t>(n ^ 0xFFFF));
            append(w.out, b.stored.data(), b.stored.size());
            return true;
        }
        case BlockKind::Fixed: {
            static const std::vector<Code> lit = codes(FIXED_LIT.data(), FIXED_LIT.size());
            static const std::vector<Code> dist = codes(FIXED_DIST.data(), FIXED_DIST.size());
            w.put(2, 1);
            return write_tokens(w, b.tokens, lit, dist);
        }
        case BlockKind::Dynamic: {
            const Header& h = b.header;
            for (const RunPair& p : h.run_pairs)
                if (p.code > 18) return false;
            w.put(2, 2);
            write_header(w, h);
            return write_tokens(w, b.tokens, codes(h.lit.data(), h.lit.size()), codes(h.dist.data(), h.dist.size()));
        }
    }
    return false;
}

// ---- Reflate streams ----
//
// Side info: zlib parameter bytes (level | filtered << 4 | fixed << 5, then
// mem_level | window_bits << 4), the chunk count, and per chunk its plain
// length, block count, start bit, and its coded corrections with their
// length. Chunks begin at block starts, so their jobs are independent.

namespace {

struct Chunk {
    size_t first = 0;  // first block (open_in only)
    uint64_t blocks = 0;
    uint32_t start = 0, end = 0;
    uint8_t start_bit = 0;
    const uint8_t* coded = nullptr;  // close only
    size_t coded_len = 0;
};

// What one chunk's writer made: its bytes and the bits used in its last
// byte (0 when it ends on a byte boundary).
struct Written {
    Bytes bytes;
    uint32_t tail = 0;
};

// close_padded, given (by open_in's verification) `known`: blocks whose
// tokens the parameters predict exactly from the stream's start, which stand
// in for the simulation of a single chunk, and `known_trees` the trees
// predict built for them.
std::optional<Bytes> close_padded_with(const uint8_t* padded, size_t padded_len, const uint8_t* side, size_t side_len,
                                       size_t workers, const std::vector<Block>* known,
                                       const std::vector<trees::Trees>* known_trees);

// The close over `plain_len` plain bytes, which zlib::PAD zero bytes follow
// in memory when `padded`; otherwise only the chunks near their end read a
// padded copy, of the stream's tail. With `into`, the bytes are appended
// there and an empty array is given.
std::optional<Bytes> close_chunks(const uint8_t* plain, size_t plain_len, bool padded, const uint8_t* side,
                                  size_t side_len, size_t workers, const std::vector<Block>* known,
                                  const std::vector<trees::Trees>* known_trees, Bytes* into = nullptr);

}  // namespace

// Candidates that open_in proves by coding their corrections, one after
// another, before detection runs in full.
constexpr int PROVEN_BY_CODING = 3;

std::optional<Opened> open_in(const uint8_t* data, size_t len, size_t chunk_min, size_t workers, uint64_t limit,
                              uint8_t window_bits, const WorkBudget* budget) {
    const uint64_t most = std::min<uint64_t>(limit, std::numeric_limits<uint32_t>::max());
    auto parsed = parse(data, len, static_cast<size_t>(most));
    if (!parsed) return std::nullopt;
    const std::vector<Block>& blocks = parsed->blocks;
    for (const Block& b : blocks)
        if (b.tokens.size() >= coder::COUNT_LIMIT) return std::nullopt;
    // The plain bytes padded where they lie: a padded copy would take as
    // much memory again as the stream's whole content.
    const size_t plain_len = parsed->plain.size();
    parsed->plain.resize(plain_len + zlib::PAD, 0);
    const Bytes& padded = parsed->plain;
    bool unproven = false, exact = false;
    // Detection's run of the parameters it leaves unproven, which the first
    // chunk's coding goes on from.
    zlib::Resume resume;
    zlib::Meter detecting;
    if (budget) {
        const uint64_t n = parsed->consumed;
        const uint64_t per = budget->detection_per_byte;
        detecting.cap = std::max(budget->detection_least, n != 0 && per > UINT64_MAX / n ? UINT64_MAX : per * n);
    }
    zlib::Meter* const detection_meter = budget ? &detecting : nullptr;
    zlib::Params params = zlib::detect_unproven(padded.data(), padded.size(), blocks, window_bits, &unproven, {},
                                                &exact, &resume, detection_meter);
    if (detecting.over()) return std::nullopt;

    std::vector<Chunk> chunks;
    Chunk open;
    uint32_t end = 0;
    // Fewer plain bytes than the chunk minimum make one chunk of every
    // block: the walk below would close none before the last.
    const bool one_chunk = plain_len < chunk_min;
    if (one_chunk) {
        open.blocks = blocks.size();
        open.end = static_cast<uint32_t>(plain_len);
        open.start_bit = static_cast<uint8_t>(blocks[0].start_bit & 7);
        chunks.push_back(open);
    }
    for (size_t i = 0; !one_chunk && i < blocks.size(); ++i) {
        end += static_cast<uint32_t>(zlib::plain_len(blocks[i]));
        if (end - open.start >= chunk_min || i + 1 == blocks.size()) {
            open.blocks = i + 1 - open.first;
            open.end = end;
            open.start_bit = static_cast<uint8_t>(blocks[open.first].start_bit & 7);
            chunks.push_back(open);
            open = Chunk{};
            open.first = i + 1;
            open.start = end;
        }
    }
    // Under a budget the chunks' simulations together may visit the chain
    // entries that the work allowed leaves beside the plain bytes and the
    // searches, and each chunk twice its share by plain bytes: the chunks'
    // own counts decide, whichever worker ran them.
    std::vector<zlib::Meter> meters(budget ? chunks.size() : 0);
    uint64_t fixed = 0, allowed = UINT64_MAX, step_cap = UINT64_MAX;
    const auto cap_at = [&](uint64_t work) {
        allowed = work;
        step_cap = (work - fixed) / WORK_PER_STEP;
        for (size_t i = 0; i < chunks.size(); ++i) {
            const unsigned __int128 twice = static_cast<unsigned __int128>(step_cap) * 2 *
                                            (chunks[i].end - chunks[i].start) / std::max<size_t>(plain_len, 1);
            meters[i].cap = static_cast<uint64_t>(std::min<unsigned __int128>(twice, step_cap));
        }
    };
    const std::span<const uint8_t> plain_bytes(padded.data(), plain_len);
    const uint64_t consumed = parsed->consumed;
    if (budget) {
        uint64_t searches = 0;
        for (const Block& b : blocks) searches += b.kind == BlockKind::Stored ? b.stored.size() : b.tokens.size();
        fixed = WORK_PER_BYTE * plain_len + WORK_PER_SEARCH * searches;
        const uint64_t per = budget->most_per_byte;
        const uint64_t most_work =
            std::max(budget->most_least, consumed != 0 && per > UINT64_MAX / consumed ? UINT64_MAX : per * consumed);
        if (fixed > most_work) return std::nullopt;
        const uint64_t most_steps = (most_work - fixed) / WORK_PER_STEP;
        const uint64_t steps = zlib::estimated_steps(padded.data(), padded.size(), blocks, params, most_steps);
        if (steps > most_steps) return std::nullopt;
        const uint64_t estimate = fixed + WORK_PER_STEP * steps;
        const uint64_t answer = budget->allow ? budget->allow(plain_bytes, consumed, estimate) : most_work;
        // The samples may miss by half either way: only a stream estimated
        // at twice what it may take is refused before its coding tells.
        if (answer < fixed || estimate / 2 > answer) return std::nullopt;
        cap_at(answer);
    }
    const auto over = [&] {
        uint64_t sum = 0;
        for (const zlib::Meter& m : meters) {
            if (m.over()) return true;
            sum += m.steps;
        }
        return sum > step_cap;
    };
    bool asked_again = false;

    // Coding the corrections proves the parameters that detection left
    // unproven: when they predict every token, detection in full would
    // have chosen them too; otherwise it runs in full and the coding again.
    std::vector<uint64_t> wrong(chunks.size(), 0);
    // A single chunk's trees, which its verification takes again.
    std::vector<trees::Trees> made;
    // A trial coding stops at its first wrong token: its bytes are then
    // thrown away and the stream is coded again.
    auto code_once = [&](bool trial) {
        std::fill(wrong.begin(), wrong.end(), 0);
        for (zlib::Meter& m : meters) m.steps = 0;
        made.clear();
        return each(
            chunks.size(),
            [&](size_t i) {
                const Chunk& c = chunks[i];
                return zlib::predict(padded.data(), padded.size(), params, blocks.data() + c.first, c.blocks, c.start,
                                     &wrong[i], exact && chunks.size() == 1, chunks.size() == 1 ? &made : nullptr,
                                     trial, i == 0 ? &resume : nullptr, budget ? &meters[i] : nullptr);
            },
            workers);
    };
    // A coding that passes what was allowed asks the budget once more, now
    // that the stream is known to take more, and runs again if it may.
    auto code = [&](bool trial) -> std::optional<std::vector<Bytes>> {
        std::vector<Bytes> out = code_once(trial);
        if (!over()) return out;
        if (asked_again || !budget->allow) return std::nullopt;
        asked_again = true;
        const uint64_t more = budget->allow(plain_bytes, consumed, allowed + 1);
        if (more <= allowed) return std::nullopt;
        cap_at(more);
        // Resuming from detection's run is gone with the first coding.
        resume.z.reset();
        out = code_once(trial);
        if (over()) return std::nullopt;
        return out;
    };
    // One chunk is simulated from the stream's start as detection's proof
    // would be: its wrong tokens disprove the parameters, and the next
    // candidate that predicts the samples exactly is proven the same way,
    // a few times before detection runs in full.
    bool trial = unproven && chunks.size() == 1;
    std::optional<std::vector<Bytes>> coded = code(trial);
    if (!coded) return std::nullopt;
    std::vector<zlib::Params> flawed;
    for (int tries = 0; unproven && std::any_of(wrong.begin(), wrong.end(), [](uint64_t n) { return n != 0; });
         ++tries) {
        const bool more = chunks.size() == 1 && tries < PROVEN_BY_CODING;
        if (chunks.size() == 1) flawed.push_back(params);
        const zlib::Params next =
            zlib::detect_unproven(padded.data(), padded.size(), blocks, window_bits, more ? &unproven : nullptr, flawed,
                                  &exact, &resume, detection_meter);
        if (detecting.over()) return std::nullopt;
        if (!more) unproven = false;
        if (next == params && !trial) break;
        params = next;
        trial = unproven;
        coded = code(trial);
        if (!coded) return std::nullopt;
    }

    Opened o;
    o.side.push_back(static_cast<uint8_t>(params.level | params.filtered << 4 | params.fixed << 5));
    o.side.push_back(static_cast<uint8_t>(params.mem_level | params.window_bits << 4));
    record::put_varint(o.side, chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
        record::put_varint(o.side, chunks[i].end - chunks[i].start);
        record::put_varint(o.side, chunks[i].blocks);
        o.side.push_back(chunks[i].start_bit);
        record::put_varint(o.side, (*coded)[i].size());
        append(o.side, (*coded)[i].data(), (*coded)[i].size());
    }
    // A single chunk whose every token was predicted is verified against
    // the stream's own tokens instead of a second simulation: it is the one
    // the correction coding ran.
    const bool replay = chunks.size() == 1 && (exact || wrong[0] == 0);
    const auto rebuilt = close_padded_with(padded.data(), padded.size(), o.side.data(), o.side.size(), workers,
                                           replay ? &blocks : nullptr, replay ? &made : nullptr);
    if (!rebuilt || rebuilt->size() != parsed->consumed || !std::equal(rebuilt->begin(), rebuilt->end(), data))
        return std::nullopt;
    o.plain = std::move(parsed->plain);
    o.plain.resize(plain_len);
    o.consumed = parsed->consumed;
    return o;
}

std::optional<Bytes> close(const uint8_t* plain, size_t plain_len, const uint8_t* side, size_t side_len,
                           size_t workers) {
    if (side_len < 2 || plain_len > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return close_chunks(plain, plain_len, false, side, side_len, workers, nullptr, nullptr);
}

std::optional<Bytes> close_padded(const uint8_t* padded, size_t padded_len, const uint8_t* side, size_t side_len,
                                  size_t workers) {
    return close_padded_with(padded, padded_len, side, side_len, workers, nullptr, nullptr);
}

bool close_into(const uint8_t* plain, size_t plain_len, const uint8_t* side, size_t side_len, Bytes& out,
                size_t workers) {
    if (side_len < 2 || plain_len > std::numeric_limits<uint32_t>::max()) return false;
    return close_chunks(plain, plain_len, false, side, side_len, workers, nullptr, nullptr, &out).has_value();
}

bool close_padded_into(const uint8_t* padded, size_t padded_len, const uint8_t* side, size_t side_len, Bytes& out,
                       size_t workers) {
    if (padded_len < zlib::PAD) return false;
    return close_chunks(padded, padded_len - zlib::PAD, true, side, side_len, workers, nullptr, nullptr, &out)
        .has_value();
}

namespace {

std::optional<Bytes> close_padded_with(const uint8_t* padded, size_t padded_len, const uint8_t* side, size_t side_len,
                                       size_t workers, const std::vector<Block>* known,
                                       const std::vector<trees::Trees>* known_trees) {
    if (padded_len < zlib::PAD) return std::nullopt;
    return close_chunks(padded, padded_len - zlib::PAD, true, side, side_len, workers, known, known_trees);
}

// A chunk's simulation reads fewer than zlib::PAD bytes past the last
// position it predicts at, which lies at most one byte past the chunk's
// end: chunks that end this far before the end of the plain bytes never
// read past them.
constexpr size_t TAIL_REACH = 4096;
// The bytes before a chunk's start that its simulation reads: the largest
// window.
constexpr uint32_t MOST_WINDOW = uint32_t{1} << 15;
// Plain bytes per stream byte that deflate makes of most text at least.
constexpr size_t EXPECTED_RATIO = 3;
// The longest padded tail that a thread keeps its copy's memory for.
constexpr size_t KEPT_TAIL = size_t{64} << 10;

std::optional<Bytes> close_chunks(const uint8_t* plain, size_t plain_len, bool padded, const uint8_t* side,
                                  size_t side_len, size_t workers, const std::vector<Block>* known,
                                  const std::vector<trees::Trees>* known_trees, Bytes* into) {
    if (side_len < 2 || plain_len > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    zlib::Params params;
    params.level = side[0] & 15;
    params.filtered = (side[0] >> 4) & 1;
    params.fixed = (side[0] >> 5) & 1;
    params.mem_level = side[1] & 15;
    params.window_bits = side[1] >> 4;
    if (params.level > 9 || params.window_bits < 9 || params.mem_level < 1 || params.mem_level > 9)
        return std::nullopt;

    size_t at = 2;
    const auto count = get_varint64(side, side_len, at);
    // Every chunk takes at least four bytes.
    if (!count || *count > (side_len - at) / 4) return std::nullopt;
    // A stream of one chunk, as every short one is, needs no list.
    Chunk one;
    std::vector<Chunk> many(*count > 1 ? static_cast<size_t>(*count) : 0);
    const std::span<Chunk> chunks(*count > 1 ? many.data() : &one, static_cast<size_t>(*count));
    uint32_t sum = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
        Chunk& c = chunks[i];
        const auto length = get_varint64(side, side_len, at);
        const auto blocks = get_varint64(side, side_len, at);
        if (!length || !blocks || at >= side_len) return std::nullopt;
        c.start_bit = side[at++];
        // Only a start inside a byte is meaningful, and the stream starts at
        // bit 0 of its first byte.
        if (c.start_bit > 7 || (i == 0 && c.start_bit != 0)) return std::nullopt;
        const auto coded_len = get_varint64(side, side_len, at);
        if (!coded_len || *coded_len > side_len - at) return std::nullopt;
        if (*length > plain_len - sum) return std::nullopt;
        c.blocks = *blocks;
        c.start = sum;
        c.end = sum + static_cast<uint32_t>(*length);
        c.coded = side + at;
        c.coded_len = static_cast<size_t>(*coded_len);
        at += c.coded_len;
        sum = c.end;
    }
    if (sum != plain_len) return std::nullopt;

    // Chunks that may read past the plain bytes run over a padded copy of
    // the stream's tail that begins a window before the first of them, at
    // positions moved down by `from`: the simulation reads and decides by
    // the distance from its window's start only, and the window stays
    // whole, so they make the same blocks. A copy of the whole stream would
    // take as much memory again as its content, on every worker.
    // A short tail is copied into memory kept by the thread for the next
    // stream: countless short streams would otherwise each take some.
    size_t first_tail = chunks.size();
    uint32_t from = 0;
    thread_local Bytes kept_tail;
    Bytes own_tail;
    const uint8_t* tail_bytes = nullptr;
    size_t tail_len = 0;
    if (!padded) {
        first_tail = 0;
        while (first_tail < chunks.size() && size_t{chunks[first_tail].end} + TAIL_REACH <= plain_len) ++first_tail;
        if (first_tail < chunks.size()) {
            const uint32_t s = chunks[first_tail].start;
            from = s > MOST_WINDOW ? s - MOST_WINDOW : 0;
            tail_len = plain_len - from + zlib::PAD;
            Bytes& copy = tail_len <= KEPT_TAIL ? kept_tail : own_tail;
            copy.resize(std::max(copy.size(), tail_len));
            if (plain_len > from) std::memcpy(copy.data(), plain + from, plain_len - from);
            std::memset(copy.data() + (plain_len - from), 0, zlib::PAD);
            tail_bytes = copy.data();
        }
    }
    // One chunk's bytes written after what `w` holds, which must end on a
    // byte boundary when the chunk starts inside its first byte; its bits
    // used in the last byte are left in `w.count`.
    const auto write_chunk = [&](size_t i, BitWriter& w) {
        const Chunk& c = chunks[i];
        const bool in_tail = i >= first_tail;
        // The padding counted for the other chunks is never read.
        const uint8_t* data = in_tail ? tail_bytes : plain;
        const size_t data_len = in_tail ? tail_len : plain_len + zlib::PAD;
        const uint32_t shift = in_tail ? from : 0;
        return zlib::recreate_each(data, data_len, params, c.coded, c.coded_len, c.blocks, c.start - shift,
                                   c.end - shift, [&](const Block& b) { return write_block(w, b); },
                                   chunks.size() == 1 ? known : nullptr, chunks.size() == 1 ? known_trees : nullptr);
    };
    if (chunks.size() == 1) {
        // The first chunk starts at bit 0, so its bytes follow `into`'s.
        BitWriter w(chunks[0].start_bit);
        if (into) w.out = std::move(*into);
        reserve_more(w.out, plain_len / EXPECTED_RATIO + 64);
        const bool ok = write_chunk(0, w);
        w.flush();
        if (into) *into = std::move(w.out);
        if (!ok) return std::nullopt;
        return into ? Bytes{} : std::move(w.out);
    }
    if (workers == 0) workers = threads();

    // Each chunk is joined as soon as every chunk before it is, and its own
    // buffer freed then: chunks made one after another (on one worker, as
    // inside a closing of many streams) never wait beside the joined bytes.
    std::mutex joining;
    std::vector<std::optional<Written>> waiting(chunks.size());
    size_t joined = 0;
    uint32_t tail = 0;  // bits used in the last joined byte
    Bytes out;
    const uint32_t c0_plain = chunks.empty() ? 0 : chunks[0].end - chunks[0].start;
    (void)each(
        chunks.size(),
        [&](size_t i) {
            const Chunk& c = chunks[i];
            BitWriter w(c.start_bit);
            // Room for what deflate usually makes of its plain bytes; less
            // compressible data grows the buffer.
            w.out.reserve((c.end - c.start) / EXPECTED_RATIO + 64);
            if (!write_chunk(i, w)) return false;
            Written piece;
            piece.tail = w.count;
            w.flush();
            piece.bytes = std::move(w.out);
            std::lock_guard<std::mutex> lock(joining);
            waiting[i] = std::move(piece);
            for (; joined < chunks.size() && waiting[joined]; ++joined) {
                const Bytes& b = waiting[joined]->bytes;
                if (joined == 0) {
                    out = std::move(waiting[joined]->bytes);
                    // Room for the whole stream at the first chunk's rate and
                    // an eighth more, so that it is seldom moved again; never
                    // more than all but expanding data needs.
                    const double rate = static_cast<double>(out.size()) / std::max<uint32_t>(c0_plain, 1);
                    const double most = static_cast<double>(plain_len) * 1.125;
                    if (chunks.size() > 1) out.reserve(static_cast<size_t>(std::min(rate * 1.125 * plain_len, most)) + 64);
                } else if (tail != 0 && !b.empty()) {
                    out.back() |= b[0];
                    append(out, b.data() + 1, b.size() - 1);
                } else {
                    append(out, b.data(), b.size());
                }
                tail = waiting[joined]->tail;
                waiting[joined].reset();
            }
            return true;
        },
        workers);
    if (joined != chunks.size()) return std::nullopt;
    if (!into) return out;
    append(*into, out.data(), out.size());
    return Bytes{};
}

}  // namespace

}  // namespace zarn::reflate
