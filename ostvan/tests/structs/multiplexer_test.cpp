// The partitions' plumbing: packets read as one stream, results taken
// strictly in partition order, a job's errors and faults as results, and the
// two decoding bodies over the independent writer's partition streams (the
// baseline one's output cut to its segment size).
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "fixture_files.h"
#include "structs/ostvan_file_reader.h"

namespace ostvan {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using Bytes = std::vector<uint8_t>;

// Each pass reads into a fresh buffer of the chunk size. A return of 0 ends the stream, and
// kFailed ends the loop but also fails the test.
Bytes read_all(MultiplexReader& r, size_t chunk) {
    Bytes out;
    IoError e;
    for (;;) {
        Bytes buf(chunk);
        const size_t n = r.read(buf.data(), chunk, e);
        EXPECT_NE(n, PacketSource::kFailed);
        if (n == 0 || n == PacketSource::kFailed) return out;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
}

TEST(Multiplexer, PacketsReadAsOneStream) {
    // Chunks of 1, 3 and 100 bytes make reads split single packets and span several. An empty
    // packet without the end flag is skipped; only {{}, true} ends the stream.
    for (size_t chunk : {1u, 3u, 100u}) {
        auto [tx, rx] = channel<Message>();
        tx.send({{1, 2, 3}});
        tx.send({{}});
        tx.send({{4}});
        tx.send({{5, 6}});
        tx.send({{}, true});
        tx.send({{7}});  // after the end: never read
        MultiplexReader r(0, std::move(rx));
        EXPECT_EQ(read_all(r, chunk), (Bytes{1, 2, 3, 4, 5, 6})) << chunk;
        uint8_t b;
        IoError e;
        // A reader at its end keeps returning 0 instead of reading the packet sent after the end.
        EXPECT_EQ(r.read(&b, 1, e), 0u);  // and again
    }
    // The channel closed without its end: code 33 once converted.
    auto [tx, rx] = channel<Message>();
    // One byte is sent and then the sender is dropped, so no end packet ever arrives.
    tx.send({{9}});
    { auto gone = std::move(tx); }
    MultiplexReader r(3, std::move(rx));
    uint8_t buf[4];
    IoError e;
    // The byte that was sent still comes out. Only the next read fails, with the channel's text in
    // e.
    EXPECT_EQ(r.read(buf, 4, e), 1u);
    EXPECT_EQ(r.read(buf, 4, e), PacketSource::kFailed);
    EXPECT_EQ(e.text, "receiving on a closed channel");
    EXPECT_EQ(from_io(std::move(e)).exit_code(), 33);
}

TEST(Multiplexer, ResultsInPartitionOrder) {
    auto [tx0, rx0] = channel<BaselineResult>();
    auto [tx1, rx1] = channel<BaselineResult>();
    // Receivers are polled in the order they were added, and that order is the partition order. A
    // later partition's results wait until every earlier partition is finished.
    MultiplexReaderState<Bytes> state;
    state.add(std::move(rx0));
    state.add(std::move(rx1));
    Metrics m;
    // Partition 1 done, partition 0 still running: nothing yet.
    tx1.send(BaselineResult(std::in_place_index<0>, Bytes{2}));
    tx1.send(BaselineResult(std::in_place_index<1>, OstvanError(42, "second failed")));
    auto r = state.try_get_result(m);
    ASSERT_TRUE(r.ok());
    // ok with an empty value means nothing is ready yet. It is not an error.
    EXPECT_FALSE(r.value());
    // Partition 0's pieces and statistics come first, then partition 1's.
    tx0.send(BaselineResult(std::in_place_index<0>, Bytes{1}));
    Metrics stats;
    stats.record(ModelComponent::Dc, 10, 3);
    // The metrics close partition 0. Only after them does partition 1's waiting output come
    // through.
    tx0.send(BaselineResult(std::in_place_index<2>, std::move(stats)));
    r = state.try_get_result(m);
    ASSERT_TRUE(r.ok() && r.value());
    EXPECT_EQ(*r.value(), Bytes{1});
    r = state.try_get_result(m);
    ASSERT_TRUE(r.ok() && r.value());
    EXPECT_EQ(*r.value(), Bytes{2});
    // The metrics of the finished partition were merged into m by the time partition 1's bytes
    // were taken.
    EXPECT_EQ(m.components().at(ModelComponent::Dc).total_bits, 10u);
    r = state.try_get_result(m);
    // A partition's error result comes back as a failed result carrying the error's own exit code.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().exit_code(), 42);

    // A channel closed before its statistics.
    auto [tx2, rx2] = channel<BaselineResult>();
    MultiplexReaderState<Bytes> cut;
    cut.add(std::move(rx2));
    { auto gone = std::move(tx2); }
    // A channel that closed before any metrics is an error with code 1, not the end of results.
    auto c = cut.try_get_result(m);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().exit_code(), 1);
    EXPECT_EQ(c.error().message().substr(0, 50), "multiplexed reader channel disconnected unexpected");
}

TEST(Multiplexer, JobFailuresBecomeResults) {
    struct Case {
        const char* name;
        std::function<Status()> body;
        uint16_t code;
        std::string message;
    } cases[] = {
        {"error", [] { return Status(err_exit_code(42, "bad scan")); }, 42, "bad scan"},
        {"fault with text", []() -> Status { throw std::runtime_error("boom"); }, 1, "boom"},
        {"fault without text", []() -> Status { throw 7; }, 1, "unknown panic"},
    };
    // One handoff gives the context a single partition for the job.
    auto ctx = std::make_shared<DecodingContext>();
    ctx->handoffs.resize(1);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [ptx, prx] = channel<Message>();
        auto [rtx, rrx] = channel<BaselineResult>();
        MultiplexReaderState<Bytes> state;
        state.add(std::move(rrx));
        // multiplex_read wraps the body into a job that runs it, passing the job's reader and
        // sender. Any error or exception from the body becomes an error result on the result
        // channel.
        PartitionJob job = multiplex_read<Bytes>(
            0, std::move(prx), std::move(rtx), ctx,
            [&](MultiplexReader&, const DecodingContext&, unsigned, bool, Sender<BaselineResult>&) {
                return c.body();
            });
        // The job runs on this thread, so its result is waiting before the first poll.
        job();
        Metrics m;
        auto r = state.try_get_result(m);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().exit_code(), c.code);
        EXPECT_EQ(r.error().message().substr(0, c.message.size()), c.message);
        // The job closed its packet channel: later packets are refused.
        EXPECT_FALSE(ptx.send({{1}}));
    }
}

TEST(Multiplexer, SingleThreadPoolRunsNothing) {
    SingleThreadPool pool;
    ThreadPoolHolder holder = ThreadPoolHolder::borrowed(pool);
    EXPECT_EQ(holder.max_parallelism(), 1u);
    // run hands the closure back as an error instead of running it, so a caller of a single-thread
    // pool must execute the work itself.
    OstvanError r = holder.run([] {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r.message().substr(0, 57), "SingleThreadPool does not support run; execute directly i");
    EXPECT_EQ(ThreadPoolHolder::owned(std::make_unique<SingleThreadPool>()).max_parallelism(), 1u);
}

// The independent writer's bare partition stream of a baseline file, sent
// in packets to one whole-image partition: the baseline body writes the
// file's scan bytes, cut to the segment size; the progressive body sends
// the images.
// The decoding context of a single-partition baseline file; `start` is
// where its scan data begins.
std::shared_ptr<DecodingContext> context_of(const Bytes& file, size_t& start) {
    // The header is parsed from just past the two SOI bytes. It must be parsed before
    // truncate_components and the quantization tables are built, since both are made from it.
    auto ctx = std::make_shared<DecodingContext>();
    SliceReader reader(file.data() + 2, file.size() - 2);
    EXPECT_TRUE(ctx->header.parse(reader, DecoderFeatures{}).ok());
    start = 2 + reader.position();
    ctx->rinfo.pad_bit = 0xFF;
    ctx->rinfo.truncate_components.init(ctx->header);
    ctx->qts = QuantizationTables::construct_quantization_tables(ctx->header);
    ctx->declared_jpeg_size = static_cast<uint32_t>(file.size());
    ThreadHandoff h;
    // The single handoff covers every luma block row. Its segment size is the scan bytes up to but
    // not including FF D9.
    h.luma_y_end = ctx->header.components[0].block_rows;
    h.segment_size = static_cast<uint32_t>(file.size() - 2 - start);
    ctx->handoffs = {h};
    return ctx;
}

TEST(Multiplexer, DecodingBodiesOverWriterStreams) {
    const fs::path dir(OSTVAN_WRITER_FIXTURES);
    for (const char* name : {"s420", "s444_rst", "gray_rst"}) {
        SCOPED_TRACE(name);
        const Bytes file = read_file(dir / (std::string(name) + ".jpg"));
        const Bytes stream = read_file(dir / (std::string(name) + ".rows"));
        ASSERT_FALSE(stream.empty()) << "no writer fixtures in " << dir << ": run ostvan/tests/writer/make_fixtures.sh";
        size_t start = 0;
        auto ctx = context_of(file, start);
        const size_t scan = file.size() - 2 - start;  // up to FF D9

        // Cutting 0 bytes, 1 byte and half the scan shrinks only the segment size. The same stream
        // is sent each time.
        for (size_t cut : {size_t{0}, size_t{1}, scan / 2}) {
            ctx->handoffs[0].segment_size = static_cast<uint32_t>(scan - cut);
            auto [ptx, prx] = channel<Message>();
            // The stream goes in packets of 1000 bytes, with a shorter last one, so the body's
            // reads cross packet boundaries.
            for (size_t at = 0; at < stream.size(); at += 1000)
                ptx.send({Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                stream.begin() + static_cast<std::ptrdiff_t>(std::min(at + 1000, stream.size())))});
            ptx.send({{}, true});
            auto [rtx, rrx] = channel<BaselineResult>();
            MultiplexReaderState<Bytes> state;
            state.add(std::move(rrx));
            // The job is built and run at once on this thread, so every result is already queued
            // before the loop drains them.
            multiplex_read<Bytes>(0, std::move(prx), std::move(rtx), ctx, baseline_decoding_thread)();
            Bytes out;
            Metrics m;
            // Pieces are appended until an empty result, which means this partition's output is
            // finished.
            for (;;) {
                auto r = state.try_get_result(m);
                ASSERT_TRUE(r.ok()) << r.error().message();
                if (!r.value()) break;
                out.insert(out.end(), r.value()->begin(), r.value()->end());
            }
            EXPECT_TRUE(state.empty());
            EXPECT_EQ(out, Bytes(file.begin() + static_cast<std::ptrdiff_t>(start),
                                 file.begin() + static_cast<std::ptrdiff_t>(start + scan - cut)))
                << "cut " << cut;
        }

        // The progressive body gets the whole stream in one packet. It must send one image per
        // component, then nothing more.
        auto [ptx, prx] = channel<Message>();
        ptx.send({stream});
        ptx.send({{}, true});
        auto [rtx, rrx] = channel<ProgressiveResult>();
        MultiplexReaderState<std::vector<BlockBasedImage>> state;
        state.add(std::move(rrx));
        multiplex_read<std::vector<BlockBasedImage>>(0, std::move(prx), std::move(rtx), ctx,
                                                     progressive_decoding_thread)();
        Metrics m;
        auto r = state.try_get_result(m);
        ASSERT_TRUE(r.ok() && r.value());
        ASSERT_EQ(r.value()->size(), ctx->header.component_count);
        EXPECT_EQ((*r.value())[0].size(), ctx->header.components[0].block_count);
        auto end = state.try_get_result(m);
        ASSERT_TRUE(end.ok());
        EXPECT_FALSE(end.value());
        EXPECT_TRUE(state.empty());
    }
}

TEST(Multiplexer, DecodingBodiesWithTheReaderGone) {
    // The result channel's receiver is dropped before the body runs: its
    // first send fails with code 103, in both bodies, and no fault escapes.
    const fs::path dir(OSTVAN_WRITER_FIXTURES);
    const Bytes file = read_file(dir / "gray_rst.jpg");
    const Bytes stream = read_file(dir / "gray_rst.rows");
    ASSERT_FALSE(stream.empty()) << "no writer fixtures in " << dir << ": run ostvan/tests/writer/make_fixtures.sh";
    size_t start = 0;
    auto ctx = context_of(file, start);
    // The tag's type selects the result channel's type, so one helper drives both bodies.
    const auto run = [&](auto body, auto tag) {
        using R = decltype(tag);
        auto [ptx, prx] = channel<Message>();
        ptx.send({stream});
        ptx.send({{}, true});
        MultiplexReader reader(0, std::move(prx));
        auto [rtx, rrx] = channel<R>();
        { auto gone = std::move(rrx); }
        // The body is called directly rather than through multiplex_read, so its Status is seen as
        // it is returned.
        Status st = body(reader, *ctx, 0, true, rtx);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().exit_code(), 103);
        EXPECT_EQ(st.error().message().substr(0, 27), "sending on a closed channel");
    };
    run(baseline_decoding_thread, BaselineResult{});
    run(progressive_decoding_thread, ProgressiveResult{});
}

}  // namespace
}  // namespace ostvan
