// Arbitrary bytes as the model stream of one band of a small fixed frame:
// decoding reads past the end as zeros and refuses what the model can see
// is damaged, and whatever blocks it returns, the encoder codes them to a
// stream that decodes to the same blocks.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "jpeg/model.h"

namespace {

using namespace zarn::jpg;

void require(bool ok) {
    if (!ok) std::abort();
}

// Three components, 4:2:0 over 3 x 2 MCUs; 8-bit quantizers for the first,
// 16-bit ones for the others.
Jpeg make_frame() {
    Jpeg j;
    j.mcus_per_row = 3;
    j.mcu_rows = 2;
    for (uint8_t c = 0; c < 3; ++c) {
        Component comp;
        comp.id = c + 1;
        comp.h = comp.v = c == 0 ? 2 : 1;
        comp.tq = c == 0 ? 0 : 1;
        comp.blocks_per_row = comp.h * j.mcus_per_row;
        comp.block_rows = comp.v * j.mcu_rows;
        j.components.push_back(comp);
        j.planes.emplace_back(comp.blocks_per_row * comp.block_rows);
    }
    for (uint16_t z = 0; z < 64; ++z) {
        j.quant[0].values[z] = static_cast<uint16_t>(1 + z * 4);
        j.quant[1].values[z] = static_cast<uint16_t>(65535 - z * 997);
    }
    j.quant[0].defined = j.quant[1].defined = 1;
    return j;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Jpeg frame = make_frame();
    // A fresh pair for each coding, as a restore makes them: sets the last
    // run wrote come back fresh.
    model::Pair ctx;
    const auto blocks = model::decode_band(std::span<const uint8_t>(data, size), frame.components, frame.quant, 1, 1,
                                           ctx);
    if (!blocks) return 0;
    for (size_t c = 0; c < 3; ++c) {
        require((*blocks)[c].size() == frame.planes[c].size());
        frame.planes[c].assign((*blocks)[c].begin(), (*blocks)[c].end());
    }
    model::Pair encoding;
    const auto stream = model::encode_band(frame, 1, 1, encoding);
    require(stream.has_value());
    model::Pair again_ctx;
    const auto again = model::decode_band(*stream, frame.components, frame.quant, 1, 1, again_ctx);
    require(again == blocks);
    return 0;
}
