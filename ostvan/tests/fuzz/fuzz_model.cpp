// The coefficient model's reads over arbitrary partition bytes, with contexts
// taken from the input (within the ranges the row decoder passes), and the
// DC prediction over arbitrary dequantised blocks and neighbour edges.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "span_source.h"
#include "structs/model.h"
#include "structs/probability_tables.h"

// The first 80 bytes are context and never reach the decoder: bytes 0..63 feed the step contexts
// and the dequantised block, bytes 64..79 the two neighbour edges.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 64 + 16) return 0;
    // Contexts and prediction inputs from the front; the stream is the rest.
    const uint8_t* ctx = data;
    ostvan::DequantBlock deq{};
    // Entry 0 stays zero. Each other entry is a signed byte times 1..256 times 37; for example
    // ctx[i] = 0xFF (-1) with a zero partner byte gives -37.
    for (int i = 1; i < 64; ++i) deq[i] = static_cast<int8_t>(ctx[i]) * (1 + ctx[(i * 7) % 64]) * 37;
    ostvan::NeighborSummary left, above;
    for (int i = 0; i < 8; ++i) {
        // Multiplying by 257 spreads a byte over all 16 bits, so the int16 cast wraps to
        // negatives: 255 gives 65535, which becomes -1.
        left.right_edge_pixels[i] = static_cast<int16_t>(ctx[64 + i] * 257);
        above.bottom_edge_pixels[i] = static_cast<int16_t>(ctx[72 + i] * 263);
    }
    const ostvan::ProbabilityTables flags[] = {ostvan::NO_NEIGHBORS, ostvan::ALL, ostvan::TOP_ONLY, ostvan::LEFT_ONLY};
    // The low two bits of byte 0 pick one of the four neighbour tables.
    const auto& f = flags[ctx[0] & 3];
    const ostvan::DcPrediction dc = f.adv_predict_dc_pix(deq, static_cast<uint16_t>(1 + ctx[1]), above, left,
                                                         ctx[2] & 1, ctx[2] & 2);

    ostvan::fuzz::Span src(data + 80, size - 80);
    auto created = ostvan::VPXBoolReader::create(src);
    if (!created.ok()) return 0;
    ostvan::VPXBoolReader r = std::move(created).value();
    auto model = ostvan::Model::create();
    ostvan::QuantizationTables qt;
    for (int i = 0; i < 14; ++i) qt.edge_noise_thresholds[i] = ctx[3 + i] & 3;
    // Each of the 64 steps takes its context byte from ctx[step] and one of five reads by step %
    // 5; the first failing read ends the run.
    for (unsigned step = 0; step < 64; ++step) {
        const uint8_t c = ctx[step];
        auto& pc = model->per_color[c & 1];
        bool ok = true;
        switch (step % 5) {
            case 0: ok = pc.read_non_zero_7x7_count(r, c % 9).ok(); break;
            case 1: ok = pc.read_non_zero_edge_count(r, c & 2 ? ostvan::EdgeKind::Row : ostvan::EdgeKind::Column,
                                                     c % 8, (c >> 3) % 8).ok();
                break;
            case 2: ok = pc.read_coef(r, c % 49, c % 9, c % 12).ok(); break;
            // The product is formed in uint32 so that it wraps instead of overflowing a signed
            // int, then taken as int32.
            case 3: ok = pc.read_edge_coefficient(r, qt, c % 14, 1 + c % 7, static_cast<int32_t>(static_cast<uint32_t>(dc.predicted_dc) * static_cast<uint32_t>(c - 128))).ok();
                break;
            case 4: ok = model->read_dc(r, c & 1, dc.spread, dc.side_deviation).ok(); break;
        }
        if (!ok) break;
    }
    return 0;
}
