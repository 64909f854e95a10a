// The partitions of a container: each reads its packets as one continuous
// stream, decodes its rows and reports its output pieces, an error or its
// statistics on a result channel, which the reader drains strictly in
// partition order.
//
// The channels are unbounded queues shared by one sender and one receiver,
// safe across threads: with a parallel pool a job waits on its packet
// channel while the reader is still sending, and the reader waits on the
// result channels once the input is complete. With the single-thread pool
// every packet is in before a job runs, so nothing ever waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "jpeg/block_based_image.h"
#include "jpeg/jpeg_header.h"
#include "metrics.h"
#include "ostvan_error.h"
#include "structs/ostvan_header.h"
#include "structs/quantization_tables.h"
#include "structs/simple_threadpool.h"
#include "structs/thread_handoff.h"
#include "structs/vpx_bool_reader.h"

namespace ostvan {

// One end of a channel stays usable while the other is gone; the state
// outlives both ends.
template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;  // a value arrived, or the sender left
    std::deque<T> queue;
    bool sender_alive = true;
    bool receiver_alive = true;
};

template <class T>
class Receiver;

// What the reader sends a partition: one packet's payload, or the end.
struct Message {
    std::vector<uint8_t> data;
    bool end_of_input = false;
};

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender() {
        if (!s_) return;
        {
            std::lock_guard lock(s_->mutex);
            s_->sender_alive = false;
        }
        s_->ready.notify_all();
    }
    // False when the receiver is gone (the value is dropped).
    bool send(T value) {
        {
            std::lock_guard lock(s_->mutex);
            if (!s_->receiver_alive) return false;
            s_->queue.push_back(std::move(value));
        }
        s_->ready.notify_one();
        return true;
    }

private:
    std::shared_ptr<ChannelState<T>> s_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
        if (!s_) return;
        std::deque<T> dropped;  // released outside the lock
        std::lock_guard lock(s_->mutex);
        s_->receiver_alive = false;
        dropped.swap(s_->queue);
    }
    // The next value, or none when the queue is empty; `closed` then tells
    // whether the sender is gone, so that nothing more can come (both read
    // at one moment: a last value and the sender's leaving are never
    // mistaken for a close without the value).
    std::optional<T> try_recv(bool& closed) {
        std::lock_guard lock(s_->mutex);
        closed = false;
        if (s_->queue.empty()) {
            closed = !s_->sender_alive;
            return std::nullopt;
        }
        T v = std::move(s_->queue.front());
        s_->queue.pop_front();
        return v;
    }
    // The next value, waiting for it; none once the queue is empty and the
    // sender gone.
    std::optional<T> recv() {
        std::unique_lock lock(s_->mutex);
        s_->ready.wait(lock, [&] { return !s_->queue.empty() || !s_->sender_alive; });
        if (s_->queue.empty()) return std::nullopt;
        T v = std::move(s_->queue.front());
        s_->queue.pop_front();
        return v;
    }
    // Reads the queued values in order without taking them, under the lock.
    template <class F>
    void peek(F&& f) const {
        std::lock_guard lock(s_->mutex);
        for (const T& v : s_->queue) f(v);
    }

private:
    std::shared_ptr<ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto s = std::make_shared<ChannelState<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}

// A partition's packets as one stream, in the order they were sent.
class MultiplexReader final : public PacketSource {
public:
    MultiplexReader(unsigned partition, Receiver<Message> receiver)
        : partition_(partition), receiver_(std::move(receiver)) {}
    size_t read(uint8_t* dst, size_t n, IoError& error) override;
    unsigned partition() const { return partition_; }
    // The bytes still to be read, once the end of the partition's packets
    // has been queued; none while more may come.
    std::optional<uint64_t> known_size() const;

private:
    // Takes the next packet, waiting for it: false at the end, or with
    // `error` set when the channel closed without its end.
    bool read_slow(IoError& error, bool& failed);

    unsigned partition_;
    Receiver<Message> receiver_;
    std::vector<uint8_t> packet_;
    size_t position_ = 0;
    bool end_of_input_ = false;
};

// What a job reports: output pieces (scan bytes of a baseline partition, or
// its block images), an error, or its statistics (the last message).
template <class T>
using MultiplexReadResult = std::variant<T, OstvanError, Metrics>;

using BaselineResult = MultiplexReadResult<std::vector<uint8_t>>;
using ProgressiveResult = MultiplexReadResult<std::vector<BlockBasedImage>>;

// The reader's side of the results, partitions in order.
template <class T>
class MultiplexReaderState {
public:
    void add(Receiver<MultiplexReadResult<T>> r) { receivers_.push_back(std::move(r)); }
    bool empty() const { return receivers_.empty(); }

    // Nothing (no result ready, or every partition finished), the next
    // output of the first unfinished partition, or its error. A partition's
    // statistics are merged into `metrics` and close it.
    Result<std::optional<T>> try_get_result(Metrics& metrics, Location where = Location::here()) {
        while (!receivers_.empty()) {
            bool closed = false;
            auto next = receivers_.front().try_recv(closed);
            if (!next) {
                if (!closed) return std::optional<T>{};
                return err_exit_code(1, "multiplexed reader channel disconnected unexpectedly", where);
            }
            if (auto* out = std::get_if<0>(&*next)) return std::optional<T>(std::move(*out));
            if (auto* e = std::get_if<1>(&*next)) return context(std::move(*e), where);
            metrics.merge_from(std::move(std::get<2>(*next)));
            receivers_.pop_front();
        }
        return std::optional<T>{};
    }

    // The same, waiting for the first unfinished partition's next result:
    // nothing only when every partition has finished. A channel that closes
    // without its statistics is code 103.
    Result<std::optional<T>> get_result(Metrics& metrics, Location where = Location::here()) {
        while (!receivers_.empty()) {
            auto next = receivers_.front().recv();
            if (!next) return receive_on_closed_channel(where);
            if (auto* out = std::get_if<0>(&*next)) return std::optional<T>(std::move(*out));
            if (auto* e = std::get_if<1>(&*next)) return context(std::move(*e), where);
            metrics.merge_from(std::move(std::get<2>(*next)));
            receivers_.pop_front();
        }
        return std::optional<T>{};
    }

private:
    std::deque<Receiver<MultiplexReadResult<T>>> receivers_;
};

// What every partition job reads and nobody changes.
struct DecodingContext {
    std::vector<ThreadHandoff> handoffs;
    JpegHeader header;
    ReconstructionInfo rinfo;
    std::vector<QuantizationTables> qts;
    DecoderFeatures features;
    uint32_t declared_jpeg_size = 0;
    // Per partition, the zero bytes it may read past the end of its data
    // (none given: no limit).
    std::vector<uint64_t> implied_limits;

    // Set once the reader is gone: nothing a job still makes is taken.
    void cancel() const { cancelled_.store(true, std::memory_order_relaxed); }
    bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

private:
    mutable std::atomic<bool> cancelled_{false};
};

// The decoding body of a job: partition `p` of the context's handoffs.
template <class T>
using DecodingBody = std::function<Status(MultiplexReader&, const DecodingContext&, unsigned p, bool last,
                                          Sender<MultiplexReadResult<T>>&)>;

// The job of partition `p`: runs the body, sends its error (or a fault the
// body threw, as code 1) as the last result, and closes both channels.
// Nothing unwinds out of it: a fault in reporting the error (memory ran out)
// leaves the result channel to close without the partition's statistics,
// which the reader takes as a failure.
template <class T>
PartitionJob multiplex_read(unsigned p, Receiver<Message> packets, Sender<MultiplexReadResult<T>> results,
                            std::shared_ptr<const DecodingContext> ctx, DecodingBody<T> body) {
    auto state = std::make_shared<std::pair<Receiver<Message>, Sender<MultiplexReadResult<T>>>>(std::move(packets),
                                                                                                  std::move(results));
    return [state = std::move(state), p, ctx = std::move(ctx), body = std::move(body)]() mutable {
        auto owned = std::move(state);  // both ends close when the job ends
        try {
            MultiplexReader reader(p, std::move(owned->first));
            auto& sender = owned->second;
            const bool last = p + 1 == ctx->handoffs.size();
            OstvanError error;
            try {
                auto r = body(reader, *ctx, p, last, sender);
                if (!r.ok()) error = r.take_error();
            } catch (const std::exception& e) {
                error = err_exit_code(1, e.what());
            } catch (...) {
                error = err_exit_code(1, "unknown panic");
            }
            if (error) sender.send(MultiplexReadResult<T>(std::in_place_index<1>, std::move(error)));
        } catch (...) {
            // The channels close as the job ends: the failure still shows.
        }
    };
}

}  // namespace ostvan
