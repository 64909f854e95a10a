// Decodes arbitrary bytes as a token block with the careful loop and with
// every batched path the processor runs, in exact-size buffers, and aborts
// when they disagree in any way.
//
// Input: byte 0 chooses the table (bits 0-1), the layout (bit 2: sections
// contiguous as in a block), a raw length taken from the tokens (bit 3),
// a long history (bit 4) and spare output capacity (bit 5); bytes 1-2 give
// the history length, bytes 3-8 the lengths of the token, offset and extras
// sections (u16 each, clamped), bytes 9-10 the raw length (without bit 3;
// with it, the low bits of byte 9 adjust the tokens' length by -1 to +2) and
// byte 11 the spare capacity; the rest holds the sections in order, the
// literals taking what is left.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "bytes.h"
#include "format/block_header.h"
#include "format/token_table.h"
#include "neon_decompress.h"

namespace {

using namespace zarn;
using neon_decompress::Path;

std::unique_ptr<uint8_t[]> exact(const uint8_t* p, size_t n) {
    if (n == 0) return nullptr;
    std::unique_ptr<uint8_t[]> b(new uint8_t[n]);
    std::memcpy(b.get(), p, n);
    return b;
}

// The output length the tokens ask for, as far as their extensions can be
// read: lets the fuzzer reach the end of a block without guessing its size.
size_t token_output(std::span<const uint8_t> tok, std::span<const uint8_t> ext, const format::TokenTable& t) {
    size_t total = 0, e = 0;
    auto read = [&](uint32_t base, uint32_t& len) {
        if (e >= ext.size()) return false;
        if (ext[e] < 255) {
            len = base + ext[e];
            e += 1;
            return true;
        }
        if (ext.size() - e < 3) return false;
        len = base + 255 + load_u16le(ext.data() + e + 1);
        e += 3;
        return true;
    };
    for (uint8_t b : tok) {
        const uint32_t entry = (*t.entries)[b];
        uint32_t lit = entry & 0xFF, match = (entry >> 8) & 0xFF;
        if ((entry & format::TOKEN_LIT_EXTENDED) && !read(7, lit)) break;
        if ((entry & format::TOKEN_MATCH_EXTENDED) && !read(t.match_base, match)) break;
        total += lit + match;
        if (total > format::MAX_BLOCK_SIZE) break;
    }
    return total;
}

constexpr size_t kMaxHistory = 131072;

const uint8_t* history_bytes() {
    static const auto bytes = [] {
        std::unique_ptr<uint8_t[]> b(new uint8_t[kMaxHistory]);
        uint32_t x = 1;
        for (size_t i = 0; i < kMaxHistory; ++i) {
            x = x * 1103515245u + 12345u;
            b[i] = static_cast<uint8_t>(x >> 24);
        }
        return b;
    }();
    return bytes.get();
}

struct Input {
    std::span<const uint8_t> tok, off, ext, lit;
    bool contiguous;
    size_t history;
    size_t window_skip;
    size_t raw_len;
    size_t cap;
    format::TokenTable table;
};

// Decodes into `buf` (history, then cap bytes of output; the decoder never
// writes into the history, so one buffer serves every path).
std::optional<CodecError> run(const Input& in, Path path, uint8_t* buf) {
    std::unique_ptr<uint8_t[]> t, o, e, l, whole;
    std::span<const uint8_t> tok, off, ext, lit;
    size_t readable;
    if (in.contiguous) {
        // The sections lie back to back in the fuzz input already.
        const size_t n = in.tok.size() + in.off.size() + in.ext.size() + in.lit.size();
        whole = exact(in.tok.data(), n);
        const uint8_t* p = whole.get();
        tok = {p, in.tok.size()};
        off = {p + in.tok.size(), in.off.size()};
        ext = {p + in.tok.size() + in.off.size(), in.ext.size()};
        lit = {p + in.tok.size() + in.off.size() + in.ext.size(), in.lit.size()};
        readable = in.ext.size() + in.lit.size();
    } else {
        t = exact(in.tok.data(), in.tok.size());
        o = exact(in.off.data(), in.off.size());
        e = exact(in.ext.data(), in.ext.size());
        l = exact(in.lit.data(), in.lit.size());
        tok = {t.get(), in.tok.size()};
        off = {o.get(), in.off.size()};
        ext = {e.get(), in.ext.size()};
        lit = {l.get(), in.lit.size()};
        readable = in.ext.size();
    }
    auto r = neon_decompress::decompress_with(path, tok, off, ext, readable, lit, buf + in.history, in.cap,
                                              buf + in.window_skip, in.raw_len, in.table);
    if (!r.ok()) return r.error();
    if (*r != in.raw_len) std::abort();
    return std::nullopt;
}

[[noreturn]] void mismatch(Path p, const std::optional<CodecError>& want, const std::optional<CodecError>& got) {
    std::fprintf(stderr, "token block: path %d gives %s, careful loop %s\n", static_cast<int>(p),
                 got ? got->debug().c_str() : "ok", want ? want->debug().c_str() : "ok");
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 12) return 0;
    const uint8_t mode = data[0];
    Input in;
    static constexpr format::TokenTable kTables[4] = {format::TOKEN_TABLE_DEFAULT_REF, format::TOKEN_TABLE_DENSE_REF,
                                                      format::TOKEN_TABLE_TURBO_REF, format::TOKEN_TABLE_DEFAULT_REF};
    in.table = kTables[mode & 3];
    in.contiguous = (mode & 4) != 0;
    in.history = load_u16le(data + 1) % 2048;
    if (mode & 16) in.history += kMaxHistory - 2048;
    in.window_skip = in.history ? data[2] % (in.history / 2 + 1) : 0;

    size_t rest = size - 12;
    const uint8_t* p = data + 12;
    auto take = [&](size_t want) {
        const size_t n = want < rest ? want : rest;
        std::span<const uint8_t> s(p, n);
        p += n;
        rest -= n;
        return s;
    };
    in.tok = take(load_u16le(data + 3));
    in.off = take(load_u16le(data + 5));
    in.ext = take(load_u16le(data + 7));
    in.lit = take(rest);
    if (mode & 8) {
        // What the tokens produce, give or take a few bytes.
        const size_t n = token_output(in.tok, in.ext, in.table);
        const int delta = (data[9] & 15) < 12 ? 0 : (data[9] & 15) - 13;
        in.raw_len = delta < 0 && n < 1 ? n : n + static_cast<size_t>(static_cast<ptrdiff_t>(delta));
    } else {
        in.raw_len = load_u16le(data + 9);
    }
    if (in.raw_len > format::MAX_BLOCK_SIZE) in.raw_len = format::MAX_BLOCK_SIZE;
    in.cap = in.raw_len + ((mode & 32) ? data[11] : 0);

    const size_t total = in.history + in.cap;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[total ? total : 1]);
    if (in.history) std::memcpy(buf.get(), history_bytes(), in.history);
    uint8_t* out = buf.get() + in.history;

    const std::optional<CodecError> want = run(in, Path::Careful, buf.get());
    std::unique_ptr<uint8_t[]> want_bytes;
    if (!want && in.raw_len) want_bytes = exact(out, in.raw_len);
    for (Path path : {Path::Portable, Path::Ssse3, Path::Avx2}) {
        if (!neon_decompress::path_supported(path)) continue;
        const std::optional<CodecError> got = run(in, path, buf.get());
        if (want.has_value() != got.has_value()) mismatch(path, want, got);
        if (want) {
            if (!(*want == *got)) mismatch(path, want, got);
        } else if (in.raw_len && std::memcmp(want_bytes.get(), out, in.raw_len) != 0) {
            mismatch(path, want, got);
        }
    }
    return 0;
}
