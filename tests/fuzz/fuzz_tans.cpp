// A tANS code section of any version through the count-table reader, the
// sub-stream splitter and the stream decoders. Decoded symbols, re-encoded
// with the same counts, must decode to themselves; the three-stream decoder
// must agree with three one-stream decodes, the portable kernels with the
// processor's.
//
// Input: flags byte (bits 0-1 version: 0 = 7, 1 = 8, else 9; bits 2-3 the
// alphabet: LL, ML, OF; bit 4 three single streams), symbol count (3 bytes),
// then the section (with bit 4: three sections, each behind a 2-byte length).
#include <array>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <vector>

#include "tans.h"
#include "v7_format.h"

namespace {

using namespace zarn;

struct Opened {
    tans::DecodeTable table;
    std::array<uint16_t, tans::MAX_SYMBOLS> counts{};
    size_t alphabet = 0;
    v7_decode::SubStreams streams;
};

// A section as the decoder sees it: versions 7 and 8 read only the section,
// version 9 has the payload's padding behind it.
struct Held {
    std::vector<uint8_t> buf;
    size_t size;
};

Held hold(const uint8_t* p, size_t n, unsigned version) {
    Held h{std::vector<uint8_t>(p, p + n), n};
    if (version >= 9) h.buf.resize(n + bits::PAD, 0);
    return h;
}

bool open(const Held& h, unsigned version, size_t alphabet, size_t m, Opened& o) {
    o.alphabet = alphabet;
    auto used = v7_decode::tans_counts(h.buf.data(), h.size, version >= 8, alphabet, o.counts);
    if (!used.ok()) return false;
    if (!tans::DecodeTable::rebuild(o.table, o.counts, alphabet)) return false;
    const size_t start = *used;
    auto st = v7_decode::substreams(h.buf.data() + start, h.buf.size() - start, h.size - start, version >= 8,
                                    version >= 9, m);
    if (!st.ok()) return false;
    o.streams = *st;
    for (const auto& s : o.streams.streams) {
        if (s.avail < bits::PAD || s.len > s.avail - bits::PAD) std::abort();
        if (s.data < h.buf.data() || s.data + s.avail > h.buf.data() + h.buf.size()) std::abort();
    }
    return true;
}

void recode(const Opened& o, const std::vector<uint8_t>& rows, size_t m, size_t row, size_t col) {
    std::vector<uint8_t> syms(m);
    for (size_t i = 0; i < m; ++i) {
        syms[i] = rows[(i / 8) * row + col + i % 8];
        if (syms[i] >= o.alphabet || o.counts[syms[i]] == 0) std::abort();
    }
    auto et = tans::EncodeTable::build(o.counts, o.alphabet);
    if (!et) std::abort();
    const bits::Layout layout = o.streams.one_stream ? bits::LAYOUT_V9_SINGLE : bits::LAYOUT_V9;
    std::vector<uint32_t> work;
    Bytes out;
    tans::encode8_into(syms.data(), m, *et, work, layout, out);
    const size_t size = out.size();
    out.resize(size + bits::PAD, 0);
    auto st = bits::Stream::split_compact(out.data(), out.size(), size, o.streams.one_stream);
    if (!st) std::abort();
    std::vector<uint8_t> again(m + 8);
    if (tans::decode8_rows_with(o.table, *st, m, 8, o.streams.one_stream, again.data(), again.size())) std::abort();
    if (!std::equal(syms.begin(), syms.end(), again.begin())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint8_t flags = data[0];
    const unsigned version = (flags & 3) == 0 ? 7 : (flags & 3) == 1 ? 8 : 9;
    const size_t alphabets9[3] = {38, 54, version == 9 ? 30u : version == 8 ? 26u : 24u};
    const size_t alphabets7[3] = {32, 32, 24};
    const size_t* alphabets = version == 7 ? alphabets7 : alphabets9;
    size_t m = (data[1] | data[2] << 8 | data[3] << 16) % (v7_format::MAX_SEQUENCES + 1);
    data += 4;
    size -= 4;

    if (flags & 0x10) {
        // Three single streams side by side, as version 9 blocks of few
        // sequences have them.
        m %= bits::SINGLE_STREAM_MAX + 1;
        Opened o[3];
        Held held[3];
        for (int k = 0; k < 3; ++k) {
            if (size < 2) return 0;
            size_t n = data[0] | data[1] << 8;
            data += 2;
            size -= 2;
            n = n < size ? n : size;
            held[k] = hold(data, n, 9);
            data += n;
            size -= n;
            if (!open(held[k], 9, alphabets9[k], m, o[k])) return 0;
        }
        const size_t row = 24;
        std::vector<uint8_t> rows((m + 7) / 8 * row + row);
        std::vector<uint8_t> apart(rows.size());
        bool over = tans::decode_single3(o[0].table, o[1].table, o[2].table, o[0].streams.streams[0],
                                         o[1].streams.streams[0], o[2].streams.streams[0], m, row, rows.data(),
                                         rows.size());
        bool over_apart = false;
        for (int k = 0; k < 3; ++k) {
            over_apart |= tans::decode8_rows_with(o[k].table, o[k].streams.streams, m, row, true,
                                                  apart.data() + 8 * k, apart.size() - 8 * k);
        }
        if (over != over_apart || rows != apart) std::abort();
        if (!over) {
            for (int k = 0; k < 3; ++k) recode(o[k], rows, m, row, 8 * k);
        }
        return 0;
    }

    const size_t which = (flags >> 2) & 3;
    if (which == 3) return 0;
    Held h = hold(data, size, version);
    Opened o;
    if (!open(h, version, alphabets[which], m, o)) return 0;
    const size_t row = 24, col = 8;
    std::vector<uint8_t> rows((m + 7) / 8 * row + row);
    const bool over = tans::decode8_rows_with(o.table, o.streams.streams, m, row, o.streams.one_stream,
                                              rows.data() + col, rows.size() - col);
    // The portable kernel gives the same symbols and the same verdict.
    std::vector<uint8_t> portable(rows.size());
    tans::force_portable = true;
    const bool over_portable = tans::decode8_rows_with(o.table, o.streams.streams, m, row, o.streams.one_stream,
                                                       portable.data() + col, portable.size() - col);
    tans::force_portable = false;
    if (over != over_portable || portable != rows) std::abort();
    if (!over) recode(o, rows, m, row, col);
    return 0;
}
