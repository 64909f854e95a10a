// The ultra level's optimal parser on arbitrary data: every block's parse
// must rebuild the block from the bytes before it, its segments must code,
// and the block stream must decompress to the data.
//
// Input: a byte choosing the history share (low 4 bits, in sixteenths), two
// bytes of block length (plus one), then the data.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "format/block_header.h"
#include "lib/block_stream.h"
#include "lib/decompress.h"
#include "v7_encode.h"
#include "v7_ultra.h"

namespace {

using namespace zarn;
using v7_encode::Sequence;

// Turns every broken rule into an abort, which the fuzzer records as a crash.
void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Three header bytes come first; shorter inputs carry no data to parse.
    if (size < 3) return 0;
    const uint64_t n = size - 3;
    const uint8_t* src = data + 3;
    // For example n = 160 with low bits 4 gives from = 40: those 40 bytes go out as stored blocks
    // and seed rebuilt, so matches into them are legal.
    const uint64_t from = n * (data[0] & 15) / 16;
    // Block length runs from 1 to 65536.
    const uint64_t block = uint64_t{1} + (data[1] | data[2] << 8);

    Bytes stream;
    uint16_t flag = format::FLAG_STREAM_START;
    // Only the first block written carries FLAG_STREAM_START; every later block, stored or coded,
    // gets flag 0.
    for (uint64_t p = 0; p < from; p += v7_format::MAX_BLOCK_SIZE) {
        write_stored_block(src + p, std::min<uint64_t>(v7_format::MAX_BLOCK_SIZE, from - p), flag, stream);
        flag = 0;
    }
    auto state = v7_ultra::UltraState::create();
    // The state is cleared for all n bytes once, before the first parsed block.
    state->clear(n);
    std::vector<Sequence> seqs, seg;
    Bytes lits, payload, rebuilt(src, src + from);
    v7_encode::Tables tables;
    v7_encode::EncScratch scratch;
    for (uint64_t p = from; p < n; p += block) {
        const uint64_t len = std::min(block, n - p);
        v7_ultra::find_sequences_ultra_far(src, n, p, len, *state, v7_encode::FIRST_REPS,
                                           std::span<const ldm::Far>(), seqs, lits);
        // A parse ends in a literal-only sequence (ml 0, off 0) that carries the block's trailing
        // literals.
        require(!seqs.empty() && seqs.back().ml == 0 && seqs.back().off == 0);
        size_t li = 0;
        for (const Sequence& s : seqs) {
            require(li + s.ll <= lits.size());
            rebuilt.insert(rebuilt.end(), lits.begin() + static_cast<std::ptrdiff_t>(li),
                           lits.begin() + static_cast<std::ptrdiff_t>(li + s.ll));
            li += s.ll;
            if (s.ml == 0) continue;
            require(s.ml >= 3 && s.off >= 1 && s.off <= rebuilt.size());
            // Copying one byte at a time lets an overlapping match repeat itself: off 1, ml 4
            // repeats the last byte four times.
            for (uint32_t k = 0; k < s.ml; ++k) rebuilt.push_back(rebuilt[rebuilt.size() - s.off]);
        }
        // Every literal is used and the rebuilt block equals the source at p.
        require(li == lits.size() && rebuilt.size() == p + len && std::memcmp(rebuilt.data() + p, src + p, len) == 0);

        std::vector<uint64_t> ends = v7_ultra::split_points(seqs, lits);
        // Appending seqs.size() makes the last segment end where the block ends.
        ends.push_back(seqs.size());
        uint64_t first = 0, lit_at = 0, raw_at = p;
        for (uint64_t e : ends) {
            seg.assign(seqs.begin() + static_cast<std::ptrdiff_t>(first), seqs.begin() + static_cast<std::ptrdiff_t>(e));
            uint64_t nl = 0, raw = 0;
            for (const Sequence& s : seg) {
                nl += s.ll;
                raw += uint64_t{s.ll} + s.ml;
            }
            // A segment cut after a match gets an empty closing sequence, so each coded segment
            // ends as a whole parse does.
            if (seg.back().ml != 0) seg.push_back({0, 0, 0});
            payload.clear();
            v7_encode::encode_block_with(seg, std::span<const uint8_t>(lits).subspan(lit_at, nl), 0, tables, scratch,
                                         true, payload);
            // raw counts the segment's literal and match bytes, so src + raw_at through raw is
            // exactly the span this segment rebuilds.
            write_coded_block(src + raw_at, raw, static_cast<uint32_t>(seg.size()), static_cast<uint32_t>(nl), flag,
                              payload, stream);
            flag = 0;
            first = e;
            lit_at += nl;
            raw_at += raw;
        }
    }
    // The whole stream, stored history and coded segments, must decompress back to all n bytes.
    auto back = decompress(stream.data(), stream.size());
    require(back.ok() && back->size() == n && (n == 0 || std::memcmp(back->data(), src, n) == 0));
    return 0;
}
