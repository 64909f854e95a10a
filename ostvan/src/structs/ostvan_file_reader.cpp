/*
 * Rebuilds a JPEG from a partitioned container, one input buffer at a time, through a resumable
 * state machine. `process_buffer` reads a 28-byte fixed header and a compressed header, checks a
 * "CMP" marker, then routes length-prefixed packets to per-partition channels. Each partition job
 * decodes its rows. Baseline jobs re-encode and stream bytes back as they go; progressive jobs
 * return block images, which are merged and written scan by scan at the end.
 * `remaining_output_size_`, seeded from the declared JPEG size, caps everything appended to the
 * output. The final call checks a 4-byte trailer against the total input length.
 */
#include "structs/ostvan_file_reader.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "jpeg/jpeg_write.h"
#include "structs/row_decoder.h"

namespace ostvan {

namespace {

using Clock = std::chrono::steady_clock;

// Splits the elapsed nanoseconds into whole seconds and a remainder. For example, 2,500,000,000 ns
// is added as 2 s and 500,000,000 ns.
Metrics with_time(Metrics m, Clock::time_point start) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    m.add_time(static_cast<uint64_t>(ns / 1000000000), static_cast<uint32_t>(ns % 1000000000));
    return m;
}

// Takes the partition's luma rows from its handoff. The implied limit is set only when the vector
// holds an entry for p. The byte count comes from what the reader already knows of its data.
RowRange range_of(const DecodingContext& ctx, unsigned p, bool last, const MultiplexReader& reader) {
    const ThreadHandoff& h = ctx.handoffs[p];
    RowRange r(h.luma_y_start, h.luma_y_end, last, ctx.declared_jpeg_size);
    if (p < ctx.implied_limits.size()) r.implied_limit = ctx.implied_limits[p];
    r.data_bytes = reader.known_size();
    return r;
}

// What each partition may read past the end of its data: its share, by the
// blocks it decodes, of the blocks the declared size can justify. Every
// container of a real file gets what its blocks take, since the file holds
// them all; one that declares too little for its blocks is cut down in
// proportion.
std::vector<uint64_t> implied_limits(const DecodingContext& ctx) {
    // Worked example with two partitions of 600 and 400 blocks (total 1000) and 500 justified: the
    // shares are 600*500/1000+1 = 301 and 400*500/1000+1 = 201. When the total is at most the
    // justified count, each share is just its block count.
    const size_t n = ctx.handoffs.size();
    std::vector<uint64_t> blocks(n);
    uint64_t total = 0;
    for (size_t p = 0; p < n; ++p) {
        const ThreadHandoff& h = ctx.handoffs[p];
        const RowRange range(h.luma_y_start, h.luma_y_end, p + 1 == n, ctx.declared_jpeg_size);
        // A header whose rows cannot be walked fails in every job, as always.
        auto counted = count_row_range_blocks(ctx.header, ctx.rinfo.truncate_components, range);
        // A partition whose rows cannot be counted adds nothing to the total, so it does not
        // shrink the other partitions' shares.
        blocks[p] = counted.ok() ? counted.value() : 0;
        total += blocks[p];
    }
    const uint64_t justified = justified_blocks(ctx.header, ctx.declared_jpeg_size);
    std::vector<uint64_t> limits(n);
    for (size_t p = 0; p < n; ++p) {
        uint64_t share = blocks[p];
        // Both below 2^36: a double holds the product to a block or two.
        if (total > justified)
            share = static_cast<uint64_t>(static_cast<double>(blocks[p]) * static_cast<double>(justified) /
                                          static_cast<double>(total)) + 1;
        limits[p] = implied_byte_limit(share);
    }
    return limits;
}

// Passes the two wrap flags in order, first then second.
DcWrapModes modes_of(const DecoderFeatures& f) { return {f.dc_wrap16_first, f.dc_wrap16_second}; }

}  // namespace

// Starts the writer from the handoff's overhang bits and last DC values, with the fourth DC set to
// zero. It writes each completed MCU row and sends pieces once at least kOutputPiece bytes are
// pending. After the rows it sends one final piece, then the metrics, as variant index 2.
Status baseline_decoding_thread(MultiplexReader& reader, const DecodingContext& ctx, unsigned p, bool last,
                                Sender<BaselineResult>& out) {
    const auto start = Clock::now();
    const ThreadHandoff& h = ctx.handoffs[p];
    JpegIncrementalWriter writer(ctx.header, ctx.rinfo, 0, BitWriter(h.overhang_byte, h.num_overhang_bits),
                                 {h.last_dc[0], h.last_dc[1], h.last_dc[2], 0});
    // `budget` cuts what is sent, while `emitted` counts bytes before the cut, so `enough` sees
    // the writer's real progress even after sends are truncated.
    uint64_t budget = h.segment_size;
    uint64_t emitted = 0;  // before the cut
    // The output cut to what the partition may still write.
    const auto send_piece = [&](std::vector<uint8_t> piece) -> Status {
        emitted += piece.size();
        // With a budget of 100, a 150-byte piece shrinks to 100 and the budget drops to 0. Later
        // pieces are sent empty.
        if (piece.size() > budget) piece.resize(static_cast<size_t>(budget));
        budget -= piece.size();
        if (!out.send(BaselineResult(std::in_place_index<0>, std::move(piece)))) return send_on_closed_channel();
        return {};
    };
    // Nothing the partition writes beyond its segment, or beyond the file,
    // is kept: its rows end once the writer has emitted that much.
    const uint64_t room = std::min<uint64_t>(h.segment_size, ctx.declared_jpeg_size);
    RowRange range = range_of(ctx, p, last, reader);
    range.rolling = true;
    // Checked by the row decoder: the bytes already sent plus the bytes pending in the writer
    // reaching `room`, or cancellation, ends the row walk.
    range.enough = [&] { return emitted + writer.writer().data().size() >= room || ctx.cancelled(); };
    const uint32_t mcuv = ctx.rinfo.truncate_components.mcuv;
    auto decoded = ostvan_decode_row_range(
        ctx.qts, ctx.header, ctx.rinfo.truncate_components, reader, range, modes_of(ctx.features),
        [&](const RowSpec& spec, std::vector<BlockBasedImage>& images) -> Status {
            // Only a spec that completes an MCU row is written. Partial rows wait in the images.
            if (!spec.completes_mcu_row) return {};
            OSTVAN_TRY_CTX(writer.process_row(spec.mcu_row, true, images));
            // Written: of its rows only the last stays, above the next MCU row.
            for (auto& image : images) {
                // With an original height of 16 and mcuv 2, each MCU row is 8 rows. After MCU row
                // 0, rows before 7 are released and row 7 stays.
                const uint32_t rows = image.original_height() / mcuv;
                if (rows > 0) image.release_rows_before((spec.mcu_row + 1) * rows - 1);
            }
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

// No row callback is passed, so nothing is written per row. Only cancellation ends the walk early.
// The whole images go out as index 0, then the metrics as index 2.
Status progressive_decoding_thread(MultiplexReader& reader, const DecodingContext& ctx, unsigned p, bool last,
                                   Sender<ProgressiveResult>& out) {
    const auto start = Clock::now();
    RowRange range = range_of(ctx, p, last, reader);
    range.enough = [&] { return ctx.cancelled(); };
    auto decoded = ostvan_decode_row_range(ctx.qts, ctx.header, ctx.rinfo.truncate_components, reader, range,
                                           modes_of(ctx.features), nullptr);
    if (!decoded.ok()) return context(decoded.take_error());
    if (!out.send(ProgressiveResult(std::in_place_index<0>, std::move(decoded.value().images))))
        return send_on_closed_channel();
    if (!out.send(ProgressiveResult(std::in_place_index<2>, with_time(std::move(decoded.value().metrics), start))))
        return send_on_closed_channel();
    return {};
}

// Takes n bytes, first from the unconsumed carried bytes (from start_) and then from the new data.
// The check avoids unsigned underflow. Example: 3 carried, 10 new, take(5, 4): 13 available and 8
// left is at least 4, so 3 bytes come from carried and 2 from data. If too few bytes are left,
// everything is carried and processing stops, so the next call resumes with these bytes in front.
bool PartialBuffer::take(size_t n, size_t reserve, std::vector<uint8_t>& out) {
    if (available() < n || available() - n < reserve) {
        carry_all();
        continue_processing = false;
        return false;
    }
    out.clear();
    const size_t from_carried = std::min(n, carried_.size() - start_);
    out.insert(out.end(), carried_.begin() + static_cast<std::ptrdiff_t>(start_),
               carried_.begin() + static_cast<std::ptrdiff_t>(start_ + from_carried));
    start_ += from_carried;
    // Once the carried bytes are all consumed, the vector is emptied and the start reset, so it
    // does not keep growing.
    if (start_ == carried_.size()) {
        carried_.clear();
        start_ = 0;
    }
    const size_t rest = n - from_carried;
    out.insert(out.end(), data_, data_ + rest);
    data_ += rest;
    size_ -= rest;
    return true;
}

// Reads the two bytes as little-endian. For example, 0x34, 0x12 gives 0x1234.
std::optional<uint16_t> PartialBuffer::take_n(size_t reserve) {
    std::vector<uint8_t> b;
    if (!take(2, reserve, b)) return std::nullopt;
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}

void PartialBuffer::carry_all() {
    // Consumed bytes are dropped before the carried ones grow.
    if (start_ > 0) {
        carried_.erase(carried_.begin(), carried_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    // All of the current data moves into the carried bytes and the data view is left empty, so
    // `available()` still counts it.
    carried_.insert(carried_.end(), data_, data_ + size_);
    data_ += size_;
    size_ = 0;
}

OstvanFileReader::OstvanFileReader(const DecoderFeatures& features, ThreadPoolHolder pool)
    : pool_(std::move(pool)), header_(OstvanHeader::create()), features_(features) {}

OstvanFileReader::~OstvanFileReader() {
    // Jobs still running on a pool's workers stop at their next row.
    if (context_) context_->cancel();
}

// Appends at most `remaining_output_size_` bytes. Example: with 10 remaining and n = 25, 10 bytes
// are appended and the budget becomes 0. Every later append then adds nothing.
void OstvanFileReader::append_cut(std::vector<uint8_t>& out, const uint8_t* p, size_t n) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, remaining_output_size_));
    out.insert(out.end(), p, p + k);
    remaining_output_size_ -= k;
}

// Except for version 55, the garbage is appended whole, even past the remaining budget, because
// its length was already subtracted after the compressed header.
void OstvanFileReader::append_garbage(std::vector<uint8_t>& out) {
    const auto& g = header_->rinfo.garbage_data;
    // Other versions took its length off the budget up front.
    if (header_->encoder_version == 55) append_cut(out, g.data(), g.size());
    else out.insert(out.end(), g.begin(), g.end());
}

// Can be called many times. Each call adds to `total_input_size_` and builds a fresh view over the
// carried bytes plus the new data. The loop runs until a read comes up short or the state is
// Finished. After a call with `input_complete` set, any further non-empty data fails with code
// 1006.
Status OstvanFileReader::process_buffer(const uint8_t* data, size_t size, bool input_complete,
                                        std::vector<uint8_t>& out) {
    if (input_complete_ && size > 0)
        return err_exit_code(1006, "ERROR: input was marked as complete but more data was provided");
    total_input_size_ += size;
    PartialBuffer in(data, size, carried_, carried_start_);
    std::vector<uint8_t> buf;
    while (in.continue_processing && state_ != DecoderState::Finished) {
        switch (state_) {
            case DecoderState::FixedHeader: {
                // The fixed header yields the compressed header's size, and the declared JPEG size
                // becomes the output budget.
                if (!in.take(28, 0, buf)) break;
                OSTVAN_ASSIGN_CTX(compressed_header_size_, header_->read_ostvan_fixed_header(buf.data(), features_));
                remaining_output_size_ = header_->declared_jpeg_size;
                state_ = DecoderState::CompressedHeader;
                break;
            }
            case DecoderState::CompressedHeader: {
                if (!in.take(compressed_header_size_, 0, buf)) break;
                OSTVAN_TRY_CTX(header_->read_compressed_ostvan_header(buf.data(), buf.size(), features_));
                // Reserves the garbage's length up front for every version but 55, matching the
                // uncut append in `append_garbage`.
                if (header_->encoder_version != 55) remaining_output_size_ -= header_->rinfo.garbage_data.size();
                state_ = DecoderState::CmpMarker;
                break;
            }
            case DecoderState::CmpMarker: {
                if (!in.take(3, 0, buf)) break;
                if (std::memcmp(buf.data(), "CMP", 3) != 0) return err_exit_code(102, "CMP marker not found");
                OSTVAN_ASSIGN_CTX(const bool single, header_->jpeg_header.is_single_scan());
                // A single-scan JPEG decodes as baseline, any other as progressive. The state is
                // set before `setup_partitions`, which reads it.
                state_ = single ? DecoderState::BaselinePartitions : DecoderState::ProgressivePartitions;
                OSTVAN_TRY_CTX(setup_partitions(out));
                break;
            }
            case DecoderState::BaselinePartitions:
            case DecoderState::ProgressivePartitions:
                OSTVAN_TRY_CTX(step_partitions(in, input_complete, out));
                break;
            case DecoderState::Finished:
                break;
        }
    }
    // Reaching the end of input in any state but Finished fails and reports the state's number.
    if (input_complete) {
        input_complete_ = true;
        if (state_ != DecoderState::Finished)
            return err_exit_code(1006, "ERROR: input was marked as complete, but the decoder in state Discriminant(" +
                                           std::to_string(static_cast<int>(state_)) + ") still needs more data");
    }
    return {};
}

// Baseline writes SOI and the raw header up to the read index at once, since its scan bytes then
// stream behind them. Progressive writes them only in `complete_progressive`. Both build a shared
// context copied from the header and start one job per handoff.
Status OstvanFileReader::setup_partitions(std::vector<uint8_t>& out) {
    const bool baseline = state_ == DecoderState::BaselinePartitions;
    const auto& raw = header_->rinfo.raw_jpeg_header;
    // Clamped so a read index past the raw header cannot read beyond it.
    const size_t index = std::min(header_->raw_jpeg_header_read_index, raw.size());
    if (baseline) {
        static constexpr uint8_t kSoi[2] = {0xFF, 0xD8};
        append_cut(out, kSoi, 2);
        append_cut(out, raw.data(), index);
    }
    auto ctx = std::make_shared<DecodingContext>();
    ctx->handoffs = header_->thread_handoffs;
    ctx->header = header_->jpeg_header;
    ctx->rinfo = header_->rinfo;
    ctx->qts = QuantizationTables::construct_quantization_tables(header_->jpeg_header);
    ctx->features = features_;
    ctx->declared_jpeg_size = header_->declared_jpeg_size;
    // Computed last because it reads the handoffs, header, rinfo and declared size already stored
    // in the context.
    ctx->implied_limits = implied_limits(*ctx);
    // Kept so the destructor can cancel jobs still running.
    context_ = ctx;
    const bool parallel = pool_.max_parallelism() >= 2;
    const auto build = [&](auto& set, auto body) -> Status {
        using T = typename std::remove_reference_t<decltype(*set)>::Output;
        set = std::make_unique<PartitionSet<T>>();
        std::deque<PartitionJob> jobs;
        for (unsigned p = 0; p < ctx->handoffs.size(); ++p) {
            // Each partition gets one channel carrying packets in and one carrying results out.
            // Senders and receivers stay in the set, indexed by partition number.
            auto [ptx, prx] = channel<Message>();
            auto [rtx, rrx] = channel<MultiplexReadResult<T>>();
            set->senders.push_back(std::move(ptx));
            set->results.add(std::move(rrx));
            jobs.push_back(multiplex_read<T>(p, std::move(prx), std::move(rtx), ctx, body));
        }
        // The single-thread pool: the jobs wait for this thread to run them
        // once every packet is in.
        if (!parallel) {
            set->waiting = std::move(jobs);
            return {};
        }
        set->parallel = true;
        OSTVAN_TRY_CTX(spawn_processor_threads(pool_, features_.max_threads, std::move(jobs)));
        return {};
    };
    if (baseline) OSTVAN_TRY_CTX(build(baseline_, DecodingBody<std::vector<uint8_t>>(baseline_decoding_thread)));
    else OSTVAN_TRY_CTX(build(progressive_, DecodingBody<std::vector<BlockBasedImage>>(progressive_decoding_thread)));
    return {};
}

// The packet header byte holds the partition in its low 4 bits. If h < 16, a 2-byte length minus
// one follows: 0xFF, 0x00 gives 256. Otherwise the length is 1024 << 2*((h>>4)&3): h = 0x23 gives
// 1024<<4 = 16384 for partition 3, and h = 0x45 gives 1024. The phase lives in the set, so a
// header split across calls resumes where it stopped.
template <class T>
Status OstvanFileReader::read_packets(PartitionSet<T>& set, PartialBuffer& in) {
    std::vector<uint8_t> buf;
    // Four bytes are always held back: the trailer is never packet data.
    while (in.continue_processing) {
        if (set.phase == 0) {
            // Fewer than 5 bytes cannot hold a header byte plus the 4-byte trailer, so they wait
            // for the next call.
            if (in.available() < 5) {
                in.carry_all();
                in.continue_processing = false;
                break;
            }
            if (!in.take(1, 4, buf)) break;
            const uint8_t h = buf[0];
            set.partition = h & 15u;
            if (set.partition >= set.senders.size())
                return err_exit_code(102, "invalid partition_id " + std::to_string(set.partition));
            if (h < 16) {
                set.phase = 1;
            } else {
                set.length = 1024u << (2 * ((h >> 4) & 3u));
                set.phase = 2;
            }
        }
        if (set.phase == 1) {
            const auto n = in.take_n(4);
            if (!n) break;
            set.length = uint32_t{*n} + 1;
            set.phase = 2;
        }
        if (!in.take(set.length, 4, buf)) break;
        // A partition whose job has ended drops its packets.
        (void)set.senders[set.partition].send(Message{buf, false});
        set.phase = 0;
    }
    return {};
}

// First polls without blocking. It returns when a result is ready, when the input is not yet
// complete, or when no receivers remain. Once complete, a parallel set blocks for the next result.
// A single-thread set runs its next waiting job on this thread and polls again, failing with code
// 103 if none is left to run.
template <class T>
Result<std::optional<T>> OstvanFileReader::next_result(PartitionSet<T>& set, bool complete) {
    for (;;) {
        OSTVAN_ASSIGN_CTX(auto r, set.results.try_get_result(set.metrics));
        if (r || !complete || set.results.empty()) return r;
        if (set.parallel) {
            OSTVAN_ASSIGN_CTX(auto waited, set.results.get_result(set.metrics));
            return waited;
        }
        if (set.waiting.empty()) return err_exit_code(103, "receiving on a closed channel");
        PartitionJob job = std::move(set.waiting.front());
        set.waiting.pop_front();
        job();
    }
}

// With `complete` false, only results already ready are appended, so baseline output streams while
// input still arrives.
Status OstvanFileReader::take_baseline_results(std::vector<uint8_t>& out, bool complete) {
    for (;;) {
        OSTVAN_ASSIGN_CTX(auto r, next_result(*baseline_, complete));
        if (!r) return {};
        append_cut(out, r->data(), r->size());
    }
}

// The trailer is a little-endian count of every input byte across all calls, including itself. For
// example, 0x10, 0x27, 0, 0 must match 10000.
Status OstvanFileReader::verify_eof_file_size(PartialBuffer& in) {
    std::vector<uint8_t> b;
    if (in.available() < 4 || !in.take(4, 0, b)) return err_exit_code(1004, "Missing EOF file size");
    const uint32_t stored = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    if (stored != total_input_size_)
        return err_exit_code(1004, "ERROR mismatch input_len = " + std::to_string(stored) +
                                       ", decoded_len = " + std::to_string(total_input_size_));
    return {};
}

// Every call routes the packets, and baseline also drains ready output. Only the final call checks
// the trailer, drains every partition, merges the metrics and moves to Finished.
Status OstvanFileReader::step_partitions(PartialBuffer& in, bool input_complete, std::vector<uint8_t>& out) {
    const bool baseline = state_ == DecoderState::BaselinePartitions;
    if (baseline) {
        OSTVAN_TRY_CTX(read_packets(*baseline_, in));
        OSTVAN_TRY_CTX(take_baseline_results(out, false));
    } else {
        OSTVAN_TRY_CTX(read_packets(*progressive_, in));
    }
    if (!input_complete) return {};
    OSTVAN_TRY_CTX(verify_eof_file_size(in));
    if (baseline) {
        OSTVAN_TRY_CTX(complete_baseline(out));
        metrics_.merge_from(std::move(baseline_->metrics));
        baseline_.reset();
    } else {
        OSTVAN_TRY_CTX(complete_progressive(out));
        metrics_.merge_from(std::move(progressive_->metrics));
        progressive_.reset();
    }
    state_ = DecoderState::Finished;
    in.continue_processing = false;
    return {};
}

Status OstvanFileReader::complete_baseline(std::vector<uint8_t>& out) {
    // Closing the senders lets each job see the end of its packets, so the blocking drain that
    // follows can end.
    baseline_->senders_end();
    OSTVAN_TRY_CTX(take_baseline_results(out, true));
    const ReconstructionInfo& rinfo = header_->rinfo;
    const JpegHeader& jh = header_->jpeg_header;
    if (!rinfo.restart_errors.empty()) {
        // Markers continue from the last interval's number. Example: 101 MCUs with an interval of
        // 10 gives base 10, so two errors append 0xFFD2 and 0xFFD3.
        const uint32_t base = jh.restart_interval == 0 ? 0 : (jh.mcu_count - 1) / jh.restart_interval;
        for (uint32_t k = 0; k < rinfo.restart_errors[0]; ++k) {
            const uint8_t marker[2] = {0xFF, static_cast<uint8_t>(0xD0 + ((base + k) & 7))};
            append_cut(out, marker, 2);
        }
    }
    const auto& raw = rinfo.raw_jpeg_header;
    const size_t index = std::min(header_->raw_jpeg_header_read_index, raw.size());
    append_cut(out, raw.data() + index, raw.size() - index);
    append_garbage(out);
    return {};
}

// Collects every partition's images, merges them per component (the count is taken from the first
// partition), then writes SOI, the header, each scan with the header segments between scans, the
// header's tail and the garbage.
Status OstvanFileReader::complete_progressive(std::vector<uint8_t>& out) {
    auto& set = *progressive_;
    set.senders_end();
    std::vector<std::vector<BlockBasedImage>> parts;
    for (;;) {
        OSTVAN_ASSIGN_CTX(auto r, next_result(set, true));
        if (!r) break;
        parts.push_back(std::move(*r));
    }
    std::vector<BlockBasedImage> images;
    if (!parts.empty()) {
        for (unsigned c = 0; c < parts[0].size(); ++c) {
            OSTVAN_ASSIGN_CTX(BlockBasedImage merged, BlockBasedImage::merge(parts, c));
            images.push_back(std::move(merged));
        }
    }
    parts.clear();

    const auto& raw = header_->rinfo.raw_jpeg_header;
    static constexpr uint8_t kSoi[2] = {0xFF, 0xD8};
    append_cut(out, kSoi, 2);
    append_cut(out, raw.data(), std::min(header_->raw_jpeg_header_read_index, raw.size()));
    // A file has at most 4 components x 64 coefficients x 12 approximation
    // steps of scans; more scan headers only multiply the work.
    static constexpr uint32_t kMaxScans = 4096;
    BandIndex bands(images);
    for (uint32_t scan = 0;; ++scan) {
        if (scan >= kMaxScans) return err_exit_code(42, "more than 4096 scans");
        // Once the file is full a scan adds nothing, however many blocks it
        // walks: it is not written. Its header segments are still read, so
        // their faults and the count of scans fail as before.
        if (remaining_output_size_ > 0) {
            OSTVAN_ASSIGN_CTX(const std::vector<uint8_t> bytes,
                              jpeg_write_entire_scan(images, header_->jpeg_header, header_->rinfo, scan, &bands));
            append_cut(out, bytes.data(), bytes.size());
        }
        // The header bytes consumed by advancing to the next segment are the ones written between
        // this scan and the next.
        const size_t before = std::min(header_->raw_jpeg_header_read_index, raw.size());
        OSTVAN_ASSIGN_CTX(const bool more, header_->advance_next_header_segment(features_));
        const size_t after = std::min(header_->raw_jpeg_header_read_index, raw.size());
        append_cut(out, raw.data() + before, after - before);
        if (!more) break;
    }
    const size_t index = std::min(header_->raw_jpeg_header_read_index, raw.size());
    append_cut(out, raw.data() + index, raw.size() - index);
    append_garbage(out);
    return {};
}

}  // namespace ostvan

namespace ostvan {

// Restores one whole buffer. If expected_size is given and at least 28 bytes exist, the declared
// size in bytes 20 to 23 (little-endian) must match it before any decoding. On any error or thrown
// exception, `out` is left empty.
OstvanError restore_container(const uint8_t* data, size_t size, std::vector<uint8_t>& out,
                              const DecoderFeatures& features, const uint64_t* expected_size,
                              OstvanThreadPool* pool) {
    out.clear();
    // Nothing may unwind into the caller: a failed allocation outside the
    // partition jobs (which catch their own) becomes code 1 here.
    try {
        if (expected_size && size >= 28) {
            const uint32_t declared = uint32_t{data[20]} | uint32_t{data[21]} << 8 | uint32_t{data[22]} << 16 |
                                      uint32_t{data[23]} << 24;
            if (declared != *expected_size)
                return err_exit_code(102, "declared JPEG size " + std::to_string(declared) +
                                              " differs from the recorded " + std::to_string(*expected_size));
        }
        // Computes about 5/4 of the input without multiplying size by 5, which could overflow. For
        // example, 1000 bytes reserve 1250 + 0 + 1024 = 2274.
        out.reserve(size / 4 * 5 + (size % 4) * 5 / 4 + 1024);
        SingleThreadPool single;
        // `single` is declared first, so it outlives the reader that borrows it.
        OstvanFileReader reader(features, ThreadPoolHolder::borrowed(pool ? *pool : single));
        // Empty input is one call marked complete, which fails unless the state is Finished.
        // Otherwise the data goes in first, then an empty call ends the input.
        auto r = size == 0 ? reader.process_buffer(data, 0, true, out)
                           : reader.process_buffer(data, size, false, out);
        if (r.ok() && size > 0) r = reader.process_buffer(nullptr, 0, true, out);
        // A partition that wrote less than its share (one whose rows were
        // empty, say) leaves the file short of what was recorded.
        if (r.ok() && expected_size && out.size() != *expected_size)
            r = err_exit_code(102, "restored " + std::to_string(out.size()) + " bytes of the recorded " +
                                       std::to_string(*expected_size));
        if (!r.ok()) {
            out.clear();
            return context(r.take_error());
        }
        (void)reader.take_metrics();
        return {};
    } catch (const std::exception& e) {
        out.clear();
        return err_exit_code(1, e.what());
    }
}

}  // namespace ostvan
