// Block streams of coded blocks (any version, headers of both forms) through
// the coded-block decoder.
//
// The stream is walked block by block the way the sequential decoder walks
// it, but without the checksums, so that damaged payloads and tables passed
// between blocks reach every step of the decoder. Each walk runs three times,
// with the fast paths, with the portable copy kernel and with the exact
// paths: results and bytes must agree, and no block may touch the output
// beyond its own end. An input may also go through zarn::decompress and
// zarn::decompress_parallel, which must agree whenever both succeed.
//
// Input: a flags byte (bit 0: a history follows, its length in the next
// byte; bit 1: also through the library's entry points), then the stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "format/block_header.h"
#include "lib/decompress.h"
#include "lib/parallel.h"
#include "v7_decode.h"

namespace {

using namespace zarn;

constexpr size_t kMaxOutput = size_t{4} << 20;
constexpr uint8_t kUntouched = 0xB7;
constexpr size_t kGuard = 256;

struct Walk {
    bool ok = true;
    CodecError error = CodecError::invalid_magic();
    std::vector<uint8_t> out;
};

Walk walk(const uint8_t* data, size_t len, std::span<const uint8_t> history, bool exact, bool portable) {
    v7_decode::force_exact = exact;
    v7_decode::force_portable = portable;
    v7_decode::reset_tables();
    Walk w;
    // Room for the claimed total (bounded), filled with a marker so that
    // writes past a block show.
    uint64_t total = 0;
    for (size_t pos = 0; len - pos >= format::MIN_HEADER_LEN;) {
        auto at = format::read_block(data, len, pos);
        if (!at.ok()) break;
        total += at->header.raw_len;
        pos = at->next;
    }
    w.out.assign(static_cast<size_t>(std::min<uint64_t>(total, kMaxOutput)), kUntouched);
    size_t o = 0;
    for (size_t pos = 0; len - pos >= format::MIN_HEADER_LEN;) {
        auto at = format::read_block(data, len, pos);
        if (!at.ok()) {
            w.ok = false;
            w.error = at.error();
            break;
        }
        const format::BlockHeader& h = at->header;
        if (h.stored() || h.version < 7 || o + h.raw_len > w.out.size()) break;
        const uint8_t* r = data + at->payload;
        const size_t r_len = std::min(at->next + 8, len) - at->payload;
        const bool padded = h.version == 9 && r_len >= size_t{h.section_len} + 8;
        auto res = decode_block(h, r, h.section_len + (padded ? 8 : 0), padded, w.out.data() + o,
                                w.out.size() - o, w.out.data(), history);
        // Nothing past the block's end was written.
        for (size_t k = o + h.raw_len; k < std::min(w.out.size(), o + h.raw_len + kGuard); ++k) {
            if (w.out[k] != kUntouched) std::abort();
        }
        if (!res.ok()) {
            w.ok = false;
            w.error = res.error();
            break;
        }
        if (*res != h.raw_len) std::abort();
        o += h.raw_len;
        pos = at->next;
    }
    w.out.resize(o);
    v7_decode::force_exact = false;
    v7_decode::force_portable = false;
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    ++data;
    --size;
    std::vector<uint8_t> history;
    if (flags & 1) {
        if (size < 1) return 0;
        const size_t n = std::min<size_t>(data[0], size - 1);
        history.assign(data + 1, data + 1 + n);
        data += 1 + n;
        size -= 1 + n;
    }
    // The stream in a buffer of its own size, so that reads past it show.
    std::vector<uint8_t> stream(data, data + size);
    const uint8_t* s = stream.empty() ? nullptr : stream.data();

    const Walk fast = walk(s, stream.size(), history, false, false);
    const Walk exact = walk(s, stream.size(), history, true, false);
    const Walk portable = walk(s, stream.size(), history, false, true);
    for (const Walk* w : {&exact, &portable}) {
        if (fast.ok != w->ok || fast.out != w->out) std::abort();
        if (!fast.ok && !(fast.error == w->error)) std::abort();
    }

    if ((flags & 2) && history.empty()) {
        auto seq = decompress(s, stream.size());
        auto par = decompress_parallel(s, stream.size());
        if (seq.ok() && par.ok() && *seq != *par) std::abort();
    }
    return 0;
}
