// The container reader: fed the container in pieces of any size, it reads
// the fixed and compressed headers, hands every partition its packets, and
// appends the restored JPEG file's bytes to the caller's output as they
// become available. Also the decoding bodies of the partition jobs: a
// baseline partition writes its MCU rows as JPEG scan bytes while it decodes
// them; any other partition hands over its block images for the scans to be
// written whole.
#pragma once

#include <deque>
#include <memory>
#include <variant>

#include "structs/multiplexer.h"

namespace ostvan {

// Pieces of at least this many bytes leave a baseline job as it goes.
inline constexpr size_t kOutputPiece = 131072;

// Partition `p`: output pieces of 131072 bytes or more, then the rest, the
// total cut to the partition's segment size; then its statistics.
Status baseline_decoding_thread(MultiplexReader& reader, const DecodingContext& ctx, unsigned p, bool last,
                                Sender<BaselineResult>& out);
// Partition `p`: its block images, then its statistics.
Status progressive_decoding_thread(MultiplexReader& reader, const DecodingContext& ctx, unsigned p, bool last,
                                   Sender<ProgressiveResult>& out);

// The reader's progress; the number is what the completion message prints.
enum class DecoderState : uint8_t {
    FixedHeader = 0,
    CompressedHeader = 1,
    CmpMarker = 2,
    ProgressivePartitions = 3,
    BaselinePartitions = 4,
    Finished = 5,
};

// One call's input over the bytes the reader carried from earlier calls.
class PartialBuffer {
public:
    PartialBuffer(const uint8_t* data, size_t size, std::vector<uint8_t>& carried, size_t& carried_start)
        : data_(data), size_(size), carried_(carried), start_(carried_start) {}

    size_t available() const { return carried_.size() - start_ + size_; }
    // The next n bytes when n + reserve are available; otherwise every new
    // byte is carried for the next call, and processing stops.
    bool take(size_t n, size_t reserve, std::vector<uint8_t>& out);
    // Two bytes, little-endian.
    std::optional<uint16_t> take_n(size_t reserve);
    // Every new byte carried for the next call.
    void carry_all();

    bool continue_processing = true;

private:
    const uint8_t* data_;
    size_t size_;
    std::vector<uint8_t>& carried_;
    size_t& start_;  // carried bytes before it are consumed
};

// The partitions of one container, their results of type T.
template <class T>
struct PartitionSet {
    using Output = T;
    // Every partition gets the end of its input, and no more packets.
    void senders_end() {
        for (auto& s : senders) (void)s.send(Message{{}, true});
        senders.clear();
    }

    std::vector<Sender<Message>> senders;
    MultiplexReaderState<T> results;
    std::deque<PartitionJob> waiting;  // jobs not started (single-thread pool)
    bool parallel = false;             // the jobs run on the pool's workers
    Metrics metrics;
    unsigned phase = 0;  // 0: header byte due, 1: length due, 2: payload due
    unsigned partition = 0;
    uint32_t length = 0;
};

class OstvanFileReader {
public:
    OstvanFileReader(const DecoderFeatures& features, ThreadPoolHolder pool);
    ~OstvanFileReader();
    OstvanFileReader(const OstvanFileReader&) = delete;
    OstvanFileReader& operator=(const OstvanFileReader&) = delete;

    // Consumes the next piece of the container; `input_complete` on the last
    // call (whose piece may be empty). Restored bytes are appended to `out`.
    // After an error the reader is unusable.
    Status process_buffer(const uint8_t* data, size_t size, bool input_complete, std::vector<uint8_t>& out);

    Metrics take_metrics() { return metrics_.drain(); }
    DecoderState state() const { return state_; }

private:
    Status step_partitions(PartialBuffer& in, bool input_complete, std::vector<uint8_t>& out);
    Status setup_partitions(std::vector<uint8_t>& out);
    template <class T>
    Status read_packets(PartitionSet<T>& set, PartialBuffer& in);
    // The next result in partition order, or nothing. Without `complete`
    // only a result already there; with it, the waiting jobs are run or the
    // workers' results waited for, so that nothing means every partition
    // has finished.
    template <class T>
    Result<std::optional<T>> next_result(PartitionSet<T>& set, bool complete);
    Status take_baseline_results(std::vector<uint8_t>& out, bool complete);
    Status verify_eof_file_size(PartialBuffer& in);
    Status complete_baseline(std::vector<uint8_t>& out);
    Status complete_progressive(std::vector<uint8_t>& out);
    void append_garbage(std::vector<uint8_t>& out);
    // At most `remaining_output_size` bytes of the piece.
    void append_cut(std::vector<uint8_t>& out, const uint8_t* p, size_t n);

    ThreadPoolHolder pool_;
    DecoderState state_ = DecoderState::FixedHeader;
    std::vector<uint8_t> carried_;
    size_t carried_start_ = 0;
    Metrics metrics_;
    std::unique_ptr<OstvanHeader> header_;
    uint64_t total_input_size_ = 0;
    uint64_t remaining_output_size_ = 0;
    DecoderFeatures features_;
    bool input_complete_ = false;
    uint32_t compressed_header_size_ = 0;
    std::shared_ptr<const DecodingContext> context_;
    std::unique_ptr<PartitionSet<std::vector<uint8_t>>> baseline_;
    std::unique_ptr<PartitionSet<std::vector<BlockBasedImage>>> progressive_;
};

}  // namespace ostvan
