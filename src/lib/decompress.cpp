#include "decompress.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "../deflate.h"
#include "../format/block_header.h"
#include "../record/varint.h"
#include "../v7_decode.h"
#include "../weights/envelope.h"
#include "base.h"
#include "block_decode.h"
#include "block_stream.h"
#include "cold.h"
#include "pack.h"
#include "parallel.h"
#include "pool.h"
#include "records.h"

namespace zarn {

using namespace format;

namespace {

bool has_magic(const uint8_t* data, size_t len, const char (&magic)[9], size_t min_len) {
    return len >= min_len && std::memcmp(data, magic, 8) == 0;
}

// Envelopes contain containers, so a crafted object could nest without end;
// real objects nest a few levels at most. The depth travels with the decode
// (pool workers adopt it), so a unit counts the same on every thread. The
// outermost container also opens the gate that bounds the cold coder's
// models for everything nested inside it.
constexpr unsigned kMaxNesting = 8;

class NestingGuard {
public:
    explicit NestingGuard(size_t len) : context_(decode_context()), ok_(++context_.depth <= kMaxNesting) {
        if (context_.models == nullptr) {
            gate_.emplace(len);
            context_.models = &*gate_;
        }
    }
    ~NestingGuard() {
        --context_.depth;
        if (gate_) context_.models = nullptr;
    }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
    bool ok() const { return ok_; }

private:
    DecodeContext& context_;
    bool ok_;
    std::optional<ModelGate> gate_;
};

// Where decoded blocks go: the caller's fixed buffer, or a buffer that grows
// as blocks actually decode, up to the capacity the stream claims. Growing
// keeps a few bytes of headers from demanding gigabytes up front.
class Sink {
public:
    Sink(uint8_t* out, size_t cap) : data_(out), physical_(cap), capacity_(cap) {}
    Sink(Bytes& buf, size_t capacity) : buf_(&buf), data_(buf.data()), physical_(buf.size()), capacity_(capacity) {}

    size_t capacity() const { return capacity_; }
    uint8_t* data() const { return data_; }
    size_t writable() const { return physical_; }

    // Makes out[0, end) writable; `end` is at most capacity().
    void reserve(size_t end) {
        if (end <= physical_ || buf_ == nullptr) return;
        size_t want = std::max(end, physical_ < capacity_ / 2 ? physical_ * 2 : capacity_);
        want = std::min(want, capacity_);
        buf_->resize(want);
        data_ = buf_->data();
        physical_ = want;
    }

private:
    Bytes* buf_ = nullptr;
    uint8_t* data_;
    size_t physical_;
    size_t capacity_;
};

Result<size_t> decode_blocks(const uint8_t* data, size_t len, Sink& sink, std::span<const uint8_t> history) {
    v7_decode::reset_tables();
    size_t pos = 0;
    size_t o = 0;
    while (len - pos >= MIN_HEADER_LEN) {
        ZARN_TRY(BlockAt at, read_block(data, len, pos));
        const BlockHeader& h = at.header;
        if (h.raw_len > sink.capacity() - o) return CodecError::output_too_small(uint64_t{o} + h.raw_len, sink.capacity());
        sink.reserve(o + h.raw_len);

        // Block decoders may read up to 8 bytes past the payload when the
        // input has them.
        const uint8_t* r = data + at.payload;
        const size_t r_len = std::min(at.next + 8, len) - at.payload;

        if (!h.stored()) {
            if ((h.version == 7 || h.version == 8) && r_len > 25 && load_u32le(r + 2) != 0)
                return CodecError::corrupted(kDictionaryIdMismatch);
            if (h.version == 9 && r_len > 4 && (r[0] & 0x80) && load_u32le(r + 1) != 0)
                return CodecError::corrupted(kDictionaryIdMismatch);
        }

        ZARN_CHECK(decode_block_payload(h, r, r_len, sink.data() + o, sink.writable() - o, sink.data(), history));
        o += h.raw_len;
        pos = at.next;
    }
    if (pos != len) return CodecError::corrupted(kTrailingBlock);
    return o;
}

// A buffer this large (or this many times the input) is taken in one piece;
// beyond it the output grows with the blocks that really decode, so a few
// bytes of headers claiming gigabytes cost no more than they restore.
constexpr uint64_t kEagerOutput = uint64_t{16} << 20;
constexpr uint64_t kEagerRatio = 32;

uint64_t eager_limit(size_t len) { return std::max<uint64_t>(kEagerOutput, uint64_t{len} * kEagerRatio); }

Result<Bytes> decode_stream_to_buffer(const uint8_t* data, size_t len) {
    ZARN_TRY(uint64_t total, total_uncompressed_len(data, len));
    if (total > SIZE_MAX - kOutputSlack) return CodecError::corrupted(kLengthOverflow);
    const size_t capacity = static_cast<size_t>(total) + kOutputSlack;
    Bytes out(static_cast<size_t>(std::min<uint64_t>(capacity, eager_limit(len))));
    Sink sink(out, capacity);
    ZARN_TRY(size_t n, decode_blocks(data, len, sink, {}));
    out.resize(n);
    return out;
}

// Plain length that an embedded envelope's side info records; none when the
// side info does not read.
std::optional<uint64_t> embedded_plain_len(uint8_t kind, const Bytes& side) {
    const uint8_t* s = side.data();
    const size_t n = side.size();
    size_t cur = 0;
    uint64_t total = 0;
    bool ok = true;
    auto varint = [&]() -> uint64_t {
        if (!ok) return 0;
        auto v = record::get_varint(s, n, cur);
        if (!v) {
            ok = false;
            return 0;
        }
        return *v;
    };
    // Skips never leave the side info; a cursor at the end reads as the end.
    auto skip = [&](uint64_t k) {
        if (!ok) return;
        if (k > n - cur) ok = false;
        else cur += static_cast<size_t>(k);
    };
    auto skip_fixed = [&](size_t k) { cur = k > n - cur ? n : cur + k; };
    auto add = [&](uint64_t t) {
        if (!ok) return;
        if (t > UINT64_MAX - total) ok = false;
        else total += t;
    };

    uint64_t count = varint();
    for (uint64_t i = 0; ok && i < count; ++i) {
        if (kind == deflate::KIND_GZIP) {
            skip(varint());
            skip(varint());
            add(varint());
            skip_fixed(8);
            continue;
        }
        if (cur >= n) return std::nullopt;
        uint8_t k = s[cur++];
        switch (k) {
            case 0:
            case 3:
                skip(varint());
                break;
            case 1:
            case 4:
                skip(varint());
                add(varint());
                break;
            case 2: {
                skip_fixed(2);
                skip(varint());
                add(varint());
                skip_fixed(4);
                uint64_t m = varint();
                for (uint64_t j = 0; ok && j < m; ++j) {
                    varint();
                    skip_fixed(4);
                }
                break;
            }
            case 5:
                skip(varint());
                skip(varint());
                add(varint());
                break;
            case 6:
                skip(varint());
                add(varint());
                break;
            default:
                return std::nullopt;
        }
    }
    if (!ok) return std::nullopt;
    return total;
}

bool embedded_magic_at(const uint8_t* data, size_t len, size_t p) {
    return len - p >= 8 && (std::memcmp(data + p, "ZARNGZIP", 8) == 0 || std::memcmp(data + p, "ZARNDEFL", 8) == 0);
}

// One piece of a stream with embedded envelopes: plain blocks data[begin,
// end), or an envelope at `begin` whose blocks are data[q, end).
struct EmbeddedPiece {
    size_t begin = 0;
    size_t q = 0;
    size_t end = 0;
    uint64_t declared = 0;  // the restored length its headers announce
    std::optional<deflate::EnvelopeHeader> env;
};

// Reads the pieces' headers without decoding a payload, so the restored
// length is known before anything is decoded.
Result<std::vector<EmbeddedPiece>> embedded_pieces(const uint8_t* data, size_t len) {
    std::vector<EmbeddedPiece> pieces;
    size_t p = 0;
    EmbeddedPiece plain;
    while (p < len) {
        if (!embedded_magic_at(data, len, p)) {
            ZARN_TRY(BlockAt at, read_block(data, len, p));
            plain.declared += at.header.raw_len;
            p = at.next;
            continue;
        }
        if (plain.begin < p) {
            plain.end = p;
            pieces.push_back(std::move(plain));
        }
        auto env = deflate::parse_any(data + p, len - p);
        if (!env || (env->kind != deflate::KIND_DEFL && env->kind != deflate::KIND_GZIP))
            return CodecError::corrupted(kEmbeddedDoesNotClose);
        auto total = embedded_plain_len(env->kind, env->side);
        if (!total) return CodecError::corrupted(kEmbeddedDoesNotClose);
        const size_t q = len - env->rest_len;
        size_t e = q;
        uint64_t sum = 0;
        while (sum < *total) {
            if (e >= len) return CodecError::corrupted(kTruncatedHeader);
            ZARN_TRY(BlockAt at, read_block(data, len, e));
            sum += at.header.raw_len;
            e = at.next;
        }
        if (sum != *total) return CodecError::corrupted(kEmbeddedDoesNotClose);
        EmbeddedPiece piece;
        piece.begin = p;
        piece.q = q;
        piece.end = e;
        piece.declared = env->original_len;
        piece.env = std::move(env);
        pieces.push_back(std::move(piece));
        plain = EmbeddedPiece{};
        plain.begin = p = e;
    }
    if (plain.begin < p) {
        plain.end = p;
        pieces.push_back(std::move(plain));
    }
    return pieces;
}

// The bytes an envelope piece restores to.
Result<Bytes> close_piece(const uint8_t* data, const EmbeddedPiece& piece) {
    ZARN_TRY(Bytes decoded, decompress(data + piece.q, piece.end - piece.q));
    auto closed = deflate::close_kind_with(piece.env->kind, piece.env->side, decoded, true, nullptr, 0,
                                            piece.env->original_len);
    if (!closed || closed->size() != piece.env->original_len) return CodecError::corrupted(kEmbeddedDoesNotClose);
    return std::move(*closed);
}

Result<Bytes> decode_embedded(const uint8_t* data, size_t len) {
    ZARN_TRY(std::vector<EmbeddedPiece> pieces, embedded_pieces(data, len));
    Bytes out;
    for (const EmbeddedPiece& piece : pieces) {
        ZARN_TRY(Bytes part,
                 piece.env ? close_piece(data, piece) : decompress(data + piece.begin, piece.end - piece.begin));
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

Result<size_t> decode_embedded_into(const uint8_t* data, size_t len, uint8_t* out, size_t cap) {
    ZARN_TRY(std::vector<EmbeddedPiece> pieces, embedded_pieces(data, len));
    uint64_t total = 0;
    for (const EmbeddedPiece& piece : pieces) {
        if (piece.declared > UINT64_MAX - total) return CodecError::corrupted(kLengthOverflow);
        total += piece.declared;
    }
    if (total > cap) return CodecError::output_too_small(total, cap);
    size_t o = 0;
    for (const EmbeddedPiece& piece : pieces) {
        if (piece.env) {
            ZARN_TRY(Bytes part, close_piece(data, piece));
            if (!part.empty()) std::memcpy(out + o, part.data(), part.size());
            o += part.size();
        } else {
            ZARN_TRY(size_t n, decompress_into(data + piece.begin, piece.end - piece.begin, out + o, cap - o));
            o += n;
        }
    }
    return o;
}

}  // namespace

namespace {

// The plain blocks must lead up to an embedded magic. The magic is looked
// for before a block, as the pieces are read: a head such as "ZARNGZIP"
// can also pass for a compact block header.
bool has_embedded_envelopes(const uint8_t* data, size_t len) {
    size_t p = 0;
    while (len - p >= MIN_HEADER_LEN) {
        if (embedded_magic_at(data, len, p)) return true;
        auto at = read_block(data, len, p);
        if (!at) return false;
        p = at->next;
    }
    return false;
}

}  // namespace

std::optional<Result<Bytes>> embedded_envelopes(const uint8_t* data, size_t len) {
    if (!has_embedded_envelopes(data, len)) return std::nullopt;
    NestingGuard guard(len);
    if (!guard.ok()) return Result<Bytes>(CodecError::corrupted(kNestedTooDeep));
    return decode_embedded(data, len);
}

Result<size_t> decompress_sequential_impl(const uint8_t* data, size_t len, uint8_t* out, size_t cap,
                                          std::span<const uint8_t> history) {
    Sink sink(out, cap);
    return decode_blocks(data, len, sink, history);
}

namespace detail {

bool reserve_up_front(uint64_t total, size_t len) { return total <= eager_limit(len); }

bool reserve_in_proportion(uint64_t total, size_t len) {
    constexpr uint64_t kFloor = uint64_t{64} << 10;
    return total <= std::max<uint64_t>(kFloor, uint64_t{len} * kEagerRatio);
}

unsigned nesting_depth() { return decode_context().depth; }

Result<Bytes> decode_stream_growing(const uint8_t* data, size_t len) { return decode_stream_to_buffer(data, len); }

Result<size_t> decompress_into_with(const uint8_t* data, size_t len, uint8_t* out, size_t cap, StreamInto stream) {
    NestingGuard guard(len);
    if (!guard.ok()) return CodecError::corrupted(kNestedTooDeep);
    // The weights envelope restores straight into the caller's buffer; its
    // magic is no other envelope's, so taking it ahead of the dispatch below
    // changes no order.
    if (auto r = weights::unwrap_envelope_into(data, len, decompress_parallel, out, cap)) return std::move(*r);
    if (auto r = deflate::unwrap_into(data, len, out, cap)) return std::move(*r);
    if (has_magic(data, len, "ZARNBASE", 16)) return CodecError::corrupted(kBaseEnvelopeNeedsBase);
    if (auto env = records_envelope(data, len)) return records_into(*env, out, cap);
    if (auto env = cold_envelope(data, len)) return cold_into(*env, out, cap);
    if (has_magic(data, len, "ZARNPACK", 10)) return decompress_pack_into(data, len, out, cap);
    if (has_embedded_envelopes(data, len)) {
        NestingGuard inner(len);
        if (!inner.ok()) return CodecError::corrupted(kNestedTooDeep);
        return decode_embedded_into(data, len, out, cap);
    }
    return stream(data, len, out, cap);
}

Result<Bytes> decompress_with(const uint8_t* data, size_t len, StreamToBuffer stream) {
    NestingGuard guard(len);
    if (!guard.ok()) return CodecError::corrupted(kNestedTooDeep);
    if (auto r = deflate::unwrap(data, len)) return std::move(*r);
    if (has_magic(data, len, "ZARNBASE", 16)) return CodecError::corrupted(kBaseEnvelopeNeedsBase);
    if (auto env = records_envelope(data, len)) return decompress_records(*env);
    if (auto env = cold_envelope(data, len)) return decompress_cold(*env);
    if (has_magic(data, len, "ZARNPACK", 10)) return decompress_pack_joined(data, len);
    if (auto r = embedded_envelopes(data, len)) return std::move(*r);
    return stream(data, len);
}

}  // namespace detail

Result<size_t> decompress_into(const uint8_t* data, size_t len, uint8_t* out, size_t cap) {
    return detail::decompress_into_with(data, len, out, cap, [](const uint8_t* d, size_t n, uint8_t* o, size_t c) {
        return decompress_sequential_impl(d, n, o, c);
    });
}

Result<Bytes> decompress(const uint8_t* data, size_t len) {
    return detail::decompress_with(data, len, decode_stream_to_buffer);
}

namespace {

Result<uint64_t> recorded_len(const uint8_t* data, size_t len) {
    if (auto n = deflate::original_len(data, len)) return *n;
    if (has_magic(data, len, "ZARNJPEG", 10)) {
        size_t cur = 8;
        auto n = record::get_varint(data, len, cur);
        if (n) return *n;
    }
    if (auto env = records_envelope(data, len)) return env->total;
    if (auto env = cold_envelope(data, len)) return env->total;
    if (has_magic(data, len, "ZARNPACK", 10)) return pack_total_len(data, len);
    if (auto env = base_envelope(data, len)) return env->total;
    if (auto r = embedded_envelopes(data, len)) {
        if (!*r) return r->error();
        return uint64_t{r->value().size()};
    }
    return total_uncompressed_len(data, len);
}

}  // namespace

Result<uint64_t> decompressed_len(const uint8_t* data, size_t len) {
    NestingGuard guard(len);
    if (!guard.ok()) return CodecError::corrupted(kNestedTooDeep);
    ZARN_TRY(uint64_t n, recorded_len(data, len));
    // Lengths leave through a signed 64-bit interface.
    if (n > static_cast<uint64_t>(INT64_MAX)) return CodecError::corrupted(kLengthOverflow);
    return n;
}

}  // namespace zarn
