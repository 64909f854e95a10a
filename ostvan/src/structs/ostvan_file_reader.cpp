#include "structs/ostvan_file_reader.h"

#include <algorithm>
#include <chrono>

#include "jpeg/jpeg_write.h"
#include "structs/row_decoder.h"

namespace ostvan {

namespace {

using Clock = std::chrono::steady_clock;

Metrics with_time(Metrics m, Clock::time_point start) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    m.add_time(static_cast<uint64_t>(ns / 1000000000), static_cast<uint32_t>(ns % 1000000000));
    return m;
}

RowRange range_of(const DecodingContext& ctx, const ThreadHandoff& h, bool last) {
    return {h.luma_y_start, h.luma_y_end, last, ctx.declared_jpeg_size};
}

DcWrapModes modes_of(const DecoderFeatures& f) { return {f.dc_wrap16_first, f.dc_wrap16_second}; }

}  // namespace

Status baseline_decoding_thread(MultiplexReader& reader, const DecodingContext& ctx, unsigned p, bool last,
                                Sender<BaselineResult>& out) {
    const auto start = Clock::now();
    const ThreadHandoff& h = ctx.handoffs[p];
    JpegIncrementalWriter writer(ctx.header, ctx.rinfo, 0, BitWriter(h.overhang_byte, h.num_overhang_bits),
                                 {h.last_dc[0], h.last_dc[1], h.last_dc[2], 0});
    uint64_t budget = h.segment_size;
    // The output cut to what the partition may still write.
    const auto send_piece = [&](std::vector<uint8_t> piece) -> Status {
        if (piece.size() > budget) piece.resize(static_cast<size_t>(budget));
        budget -= piece.size();
        if (!out.send(BaselineResult(std::in_place_index<0>, std::move(piece)))) return send_on_closed_channel();
        return {};
    };
    auto decoded = ostvan_decode_row_range(
        ctx.qts, ctx.header, ctx.rinfo.truncate_components, reader, range_of(ctx, h, last), modes_of(ctx.features),
        [&](const RowSpec& spec, std::vector<BlockBasedImage>& images) -> Status {
            if (!spec.completes_mcu_row) return {};
            OSTVAN_TRY_CTX(writer.process_row(spec.mcu_row, true, images));
            if (writer.writer().data().size() >= kOutputPiece) {
                // The bits of a partial byte stay for the next row.
                writer.writer().emit_whole_bytes();
                OSTVAN_TRY_CTX(send_piece(writer.writer().take_data()));
            }
            return {};
        });
    if (!decoded.ok()) return context(decoded.take_error());
    // A partial byte's bits are the next partition's overhang.
    writer.writer().flush();
    OSTVAN_TRY_CTX(send_piece(writer.writer().take_data()));
    if (!out.send(BaselineResult(std::in_place_index<2>, with_time(std::move(decoded.value().metrics), start))))
        return send_on_closed_channel();
    return {};
}

Status progressive_decoding_thread(MultiplexReader& reader, const DecodingContext& ctx, unsigned p, bool last,
                                   Sender<ProgressiveResult>& out) {
    const auto start = Clock::now();
    auto decoded = ostvan_decode_row_range(ctx.qts, ctx.header, ctx.rinfo.truncate_components, reader,
                                           range_of(ctx, ctx.handoffs[p], last), modes_of(ctx.features), nullptr);
    if (!decoded.ok()) return context(decoded.take_error());
    if (!out.send(ProgressiveResult(std::in_place_index<0>, std::move(decoded.value().images))))
        return send_on_closed_channel();
    if (!out.send(ProgressiveResult(std::in_place_index<2>, with_time(std::move(decoded.value().metrics), start))))
        return send_on_closed_channel();
    return {};
}

}  // namespace ostvan
