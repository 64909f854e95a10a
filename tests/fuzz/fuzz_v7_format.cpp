// Any payload through the sub-header reader, the section placement and the
// sub-stream splitters of every version: whatever is accepted must describe
// streams inside the payload with their padding, and a compact sub-header
// must read back the same after it is written again.
//
// Input: byte 0 picks the version (7, 8 or 9) and a symbol count scale;
// the rest is the payload.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tans.h"
#include "v7_format.h"

namespace {

using namespace zarn;

void check_streams(const v7_format::Section& s, unsigned version, size_t symbols, const uint8_t* lo,
                   const uint8_t* hi) {
    auto st = v7_decode::substreams(s.data, s.readable, s.size, version >= 8, version >= 9, symbols);
    if (!st.ok()) return;
    for (const auto& b : st->streams) {
        if (b.avail < bits::PAD || b.len > b.avail - bits::PAD) std::abort();
        if (b.data < lo || b.data + b.avail > hi) std::abort();
        // Every readable byte is readable.
        volatile uint64_t sink = 0;
        for (size_t p = 0; p < b.avail; p += 8) sink = sink + b.load(p);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const unsigned version = 7 + data[0] % 3;
    const size_t symbols = (data[0] / 3) * 64;  // up to 5440: both sides of 1024
    std::vector<uint8_t> buf(data + 1, data + size);
    if (version >= 9) buf.resize(buf.size() + bits::PAD, 0);
    const uint8_t* lo = buf.data();
    const uint8_t* hi = buf.data() + buf.size();

    auto placed = v7_format::place_sections(buf.data(), buf.size(), version);
    if (!placed.ok()) return 0;
    const auto& s = *placed;
    const v7_format::Section* all[5] = {&s.literals, &s.ll, &s.ml, &s.of, &s.extras};
    for (const auto* sec : all) {
        if (sec->data < lo || sec->data + sec->readable > hi || sec->size > sec->readable) std::abort();
        check_streams(*sec, version, symbols, lo, hi);
    }
    for (const auto* sec : {&s.ll, &s.ml, &s.of}) {
        std::array<uint16_t, tans::MAX_SYMBOLS> counts{};
        auto used = v7_decode::tans_counts(sec->data, sec->size, version >= 8, 54, counts);
        if (used.ok() && *used > sec->size) std::abort();
    }
    if (version >= 9) {
        Bytes again;
        s.header.write_compact(again);
        const size_t header = again.size();
        again.resize(header + s.header.literals_size + s.header.ll_size + s.header.ml_size + s.header.of_size +
                         s.header.rest + bits::PAD,
                     0);
        auto back = v7_format::SubHeader::parse_compact(again.data(), again.size(), bits::PAD);
        if (!back || back->second != header) std::abort();
        const auto& h = back->first;
        if (h.tag != s.header.tag || h.mode != s.header.mode || h.reuse != s.header.reuse ||
            h.literals_size != s.header.literals_size || h.ll_size != s.header.ll_size ||
            h.ml_size != s.header.ml_size || h.of_size != s.header.of_size || h.rest != s.header.rest) {
            std::abort();
        }
    }
    return 0;
}
