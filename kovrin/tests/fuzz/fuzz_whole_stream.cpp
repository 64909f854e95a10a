// Analyses arbitrary bytes as a deflate stream with verification; a record
// it returns always re-creates the consumed bytes, and the chunked path,
// where it accepts the stream, joins into the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "kovrin.h"

namespace {

// Marked noreturn, so no check after a failed one runs. The abort makes the fuzzer keep this input
// as a crash.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_whole_stream: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kovrin;
    const std::span<const uint8_t> input(data, size);
    // The same config drives both the whole-stream analysis and chunked::parse, so both paths work
    // under the same limits.
    const stream_processor::AnalyzeConfig config{1 << 20, 4096, true};
    auto r = stream_processor::kovrin_whole_deflate_stream(input, config);
    if (r.ok()) {
        const auto& result = r.value().first;
        // Re-creation gets only the analysed plain text and the corrections, never the input, so a
        // match shows the record alone rebuilds the stream.
        auto back = stream_processor::recreate_whole_deflate_stream(r.value().second.text(), result.corrections);
        if (!back.ok()) fail("a verified record does not re-create");
        // The length is checked against compressed_size first, so only the consumed prefix of the
        // input is compared and any trailing bytes are ignored.
        if (back.value().size() != result.compressed_size ||
            !std::equal(back.value().begin(), back.value().end(), input.begin()))
            fail("a verified record re-creates other bytes");
    }
    // The chunked path runs even when whole-stream analysis refused the input. A parse error here
    // is not a fault.
    auto parsed = chunked::parse(input, config);
    if (!parsed.ok()) return 0;
    const auto& p = parsed.value();
    std::vector<std::pair<std::vector<uint8_t>, uint32_t>> pieces;
    std::vector<uint8_t> first;
    for (const auto& c : chunked::plan(p, 512)) {
        auto blob = chunked::predict(p, c);
        // A chunk that cannot be predicted ends the run quietly; only chunks that were predicted
        // must re-create.
        if (!blob.ok()) return 0;
        auto piece = chunked::recreate(p.parameters, p.plain_text.text(), c.plain_start, c.plain_end, blob.value(),
                                       c.first_block == 0, c.start_bit % 8);
        if (!piece.ok()) fail("a predicted chunk does not re-create");
        pieces.push_back(std::move(piece.value()));
    }
    // Pieces are pushed in plan order, and the joined bytes must equal the consumed prefix of the
    // input exactly.
    const auto joined = chunked::join(pieces);
    if (joined.size() != p.compressed_size || !std::equal(joined.begin(), joined.end(), input.begin()))
        fail("joined chunks differ from the stream");
    return 0;
}
