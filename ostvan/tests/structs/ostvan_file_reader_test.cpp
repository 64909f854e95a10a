// The container reader: every container of the independent writer's fixture
// set restores to its JPEG file byte for byte, fed whole or one byte per
// call; the fixed header's, trailer's, packets' and completion's errors.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <new>
#include <thread>

#include <zlib.h>

#include "fixture_files.h"
#include "structs/ostvan_file_reader.h"

namespace ostvan {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using Bytes = std::vector<uint8_t>;

std::vector<fs::path> containers() { return test::files_in(OSTVAN_WRITER_FIXTURES, ".ostvan"); }

uint32_t le32(const Bytes& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

// A parallel pool: a thread for every job, joined when the pool goes.
class ThreadPerJob final : public OstvanThreadPool {
public:
    explicit ThreadPerJob(uint32_t parallelism) : parallelism_(parallelism) {}
    ~ThreadPerJob() override {
        for (auto& t : threads_) t.join();
    }
    uint32_t max_parallelism() const override { return parallelism_; }
    OstvanError run(std::function<void()> job) override {
        threads_.emplace_back(std::move(job));
        return {};
    }
    size_t started() const { return threads_.size(); }

private:
    uint32_t parallelism_;
    std::vector<std::thread> threads_;
};

// Restores `c` fed in pieces of `piece` bytes (0: whole), then an empty
// completing call; the partitions run on `pool` when given.
Result<Bytes> restore(const Bytes& c, size_t piece = 0, OstvanThreadPool* pool = nullptr,
                      DecoderFeatures features = {}) {
    SingleThreadPool single;
    OstvanFileReader reader(features, ThreadPoolHolder::borrowed(pool ? *pool : single));
    Bytes out;
    const size_t step = piece == 0 ? std::max<size_t>(c.size(), 1) : piece;
    for (size_t at = 0; at < c.size(); at += step) {
        const size_t n = std::min(step, c.size() - at);
        OSTVAN_TRY(reader.process_buffer(c.data() + at, n, false, out));
    }
    OSTVAN_TRY(reader.process_buffer(nullptr, 0, true, out));
    return out;
}

TEST(OstvanFileReader, WriterContainersRestore) {
    const auto files = containers();
    ASSERT_GE(files.size(), 20u) << "no writer fixtures: run ostvan/tests/writer/make_fixtures.sh";
    for (const auto& f : files) {
        SCOPED_TRACE(f.filename().string());
        fs::path jpg = f;
        jpg.replace_extension(".jpg");
        const Bytes container = read_file(f), want = read_file(jpg);
        auto whole = restore(container);
        ASSERT_TRUE(whole.ok()) << whole.error().message();
        EXPECT_TRUE(whole.value() == want) << whole.value().size() << " of " << want.size() << " bytes";
        for (size_t piece : {size_t{1}, size_t{4093}}) {
            auto pieces = restore(container, piece);
            ASSERT_TRUE(pieces.ok()) << piece << ": " << pieces.error().message();
            EXPECT_TRUE(pieces.value() == want) << piece;
        }
    }
}

TEST(OstvanFileReader, ParallelPoolGivesTheSameBytes) {
    // The partitions decode on workers while packets still arrive: one
    // worker taking the partitions in turn, fed in pieces; as many workers
    // as partitions, fed whole; two workers fed one byte per call.
    const auto files = containers();
    ASSERT_GE(files.size(), 20u) << "no writer fixtures: run ostvan/tests/writer/make_fixtures.sh";
    struct Run {
        uint32_t max_threads;
        size_t piece;
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.filename().string());
        const Bytes container = read_file(f);
        auto single = restore(container);
        ASSERT_TRUE(single.ok()) << single.error().message();
        std::vector<Run> runs = {{1, 4093}, {8, 0}};
        if (f.filename() == "s422_p4.ostvan") runs.push_back({2, 1});
        for (const Run& run : runs) {
            DecoderFeatures features;
            features.max_threads = run.max_threads;
            ThreadPerJob pool(4);
            auto parallel = restore(container, run.piece, &pool, features);
            ASSERT_TRUE(parallel.ok()) << run.max_threads << " workers, pieces of " << run.piece << ": "
                                       << parallel.error().message();
            EXPECT_TRUE(parallel.value() == single.value()) << run.max_threads << " workers, pieces of " << run.piece;
        }
    }
}

TEST(OstvanFileReader, ParallelPoolWorkersAndFailures) {
    // As many workers as partitions, up to max_threads.
    const Bytes three = read_file(fs::path(OSTVAN_WRITER_FIXTURES) / "s444.ostvan");
    for (uint32_t max_threads : {8u, 2u}) {
        ThreadPerJob pool(4);
        DecoderFeatures features;
        features.max_threads = max_threads;
        ASSERT_TRUE(restore(three, 0, &pool, features).ok());
        EXPECT_EQ(pool.started(), std::min(max_threads, 3u));
    }
    // A partition's error comes back as with the single-thread pool; a
    // failing trailer leaves the workers waiting for packets, and they end
    // once the reader is gone (the pool joins them).
    const Bytes four = read_file(fs::path(OSTVAN_WRITER_FIXTURES) / "s422_p4.ostvan");
    const size_t packets = 28 + le32(four, 24) + 3;
    Bytes inconsistent = four;
    // The first packet begins its partition's stream: a first byte of 0x80
    // or more is inconsistent.
    inconsistent[packets + (inconsistent[packets] < 16 ? 3 : 1)] = 0x80;
    Bytes trailer = four;
    trailer.back() ^= 1;
    for (const auto& [bytes, code] : {std::pair{inconsistent, 7}, std::pair{trailer, 1004}}) {
        auto single = restore(bytes);
        ASSERT_FALSE(single.ok());
        EXPECT_EQ(single.error().exit_code(), code);
        ThreadPerJob pool(4);
        auto parallel = restore(bytes, 4093, &pool);
        ASSERT_FALSE(parallel.ok());
        EXPECT_EQ(parallel.error().exit_code(), code) << parallel.error().message();
    }
}

TEST(OstvanFileReader, ParallelPoolWorkerOutlivesAFaultEscapingAJob) {
    // A fault that escapes a job (its last send can run out of memory) ends
    // that job alone, never the pool's thread: the worker goes on with the
    // next job, and the failed job's result channel closes without its
    // statistics, which the reader waiting on it takes as a failure.
    auto [tx, rx] = channel<BaselineResult>();
    auto sender = std::make_shared<Sender<BaselineResult>>(std::move(tx));
    std::atomic<int> ran{0};
    std::deque<PartitionJob> jobs;
    jobs.push_back([sender] { throw std::bad_alloc(); });
    jobs.push_back([&ran] { ++ran; });
    sender.reset();
    MultiplexReaderState<Bytes> results;
    results.add(std::move(rx));
    {
        ThreadPerJob pool(2);
        ASSERT_TRUE(spawn_processor_threads(pool, 1, std::move(jobs)).ok());
        Metrics metrics;
        auto r = results.get_result(metrics);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().exit_code(), 103);
    }
    EXPECT_EQ(ran, 1);
}

void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(OstvanFileReader, Failures) {
    const Bytes base = read_file(fs::path(OSTVAN_WRITER_FIXTURES) / "s444.ostvan");
    ASSERT_GT(base.size(), 40u);
    const uint32_t header_size = uint32_t{base[24]} | uint32_t{base[25]} << 8 | uint32_t{base[26]} << 16 |
                                 uint32_t{base[27]} << 24;
    const size_t packets = 28 + header_size + 3;
    ASSERT_EQ(std::string(base.begin() + static_cast<std::ptrdiff_t>(packets) - 3,
                          base.begin() + static_cast<std::ptrdiff_t>(packets)),
              "CMP");
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
        uint16_t code;
        std::string message;
    } cases[] = {
        {"magic", [](Bytes& b) { b[0] = 0xCE; }, 102, "header doesn't match"},
        {"version 2", [](Bytes& b) { b[2] = 2; }, 13, "incompatible file with version 2"},
        {"file type Y", [](Bytes& b) { b[3] = 'Y'; }, 102, "Unknown filetype in header 89"},
        {"no CMP", [&](Bytes& b) { b[packets - 1] = 'Q'; }, 102, "CMP marker not found"},
        {"partition beyond the set", [&](Bytes& b) { b[packets] = 0x25; }, 102, "invalid partition_id 5"},
        {"trailer changed", [](Bytes& b) { b.back() ^= 1; }, 1004, "ERROR mismatch input_len = "},
        {"trailer cut to 3 bytes", [](Bytes& b) { b.pop_back(); }, 1004, ""},
        {"completion in CmpMarker", [&](Bytes& b) { b.resize(packets - 1); }, 1006,
         "ERROR: input was marked as complete, but the decoder in state Discriminant(2) still needs more data"},
        {"completion in the fixed header", [](Bytes& b) { b.resize(27); }, 1006,
         "ERROR: input was marked as complete, but the decoder in state Discriminant(0) still needs more data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = base;
        c.change(b);
        auto r = restore(b);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().exit_code(), c.code) << r.error().message();
        EXPECT_EQ(r.error().message().substr(0, c.message.size()), c.message);
    }

    // Data after the completing call.
    SingleThreadPool pool;
    OstvanFileReader reader(DecoderFeatures{}, ThreadPoolHolder::borrowed(pool));
    Bytes out;
    ASSERT_TRUE(reader.process_buffer(base.data(), base.size(), true, out).ok());
    EXPECT_TRUE(reader.process_buffer(nullptr, 0, true, out).ok());
    auto more = reader.process_buffer(base.data(), 1, false, out);
    ASSERT_FALSE(more.ok());
    EXPECT_EQ(more.error().exit_code(), 1006);
}

// Packet headers: a fixed length by the high bits, or a u16 length + 1.
TEST(OstvanFileReader, PacketLengths) {
    const Bytes base = read_file(fs::path(OSTVAN_WRITER_FIXTURES) / "s444.ostvan");
    ASSERT_GT(base.size(), 40u);
    const uint32_t header_size = uint32_t{base[24]} | uint32_t{base[25]} << 8 | uint32_t{base[26]} << 16 |
                                 uint32_t{base[27]} << 24;
    const Bytes head(base.begin(), base.begin() + 28 + header_size + 3);
    struct Case {
        Bytes packet_header;
        size_t payload;
    } cases[] = {
        // Partition 2 of the container's three.
        {{0x12}, 4096}, {{0x42}, 1024}, {{0xF2}, 65536}, {{0x02, 0xFF, 0xFF}, 65536}, {{0x02, 0x04, 0x00}, 5},
    };
    for (const auto& c : cases) {
        // The payload is one byte short, then exactly complete: the trailer
        // must follow it.
        for (bool complete : {false, true}) {
            Bytes b = head;
            b.insert(b.end(), c.packet_header.begin(), c.packet_header.end());
            b.insert(b.end(), c.payload - (complete ? 0 : 1), 0);
            b.resize(b.size() + 4);
            put32(b, b.size() - 4, static_cast<uint32_t>(b.size()));
            SingleThreadPool pool;
            OstvanFileReader reader(DecoderFeatures{}, ThreadPoolHolder::borrowed(pool));
            Bytes out;
            auto r = reader.process_buffer(b.data(), b.size(), true, out);
            // The partitions decode whatever bytes they were sent; only the
            // trailer's place tells the lengths apart.
            if (complete) {
                EXPECT_TRUE(r.ok() || r.error().exit_code() != 1004) << c.payload << ": " << r.error().message();
            } else {
                ASSERT_FALSE(r.ok()) << c.payload;
                EXPECT_EQ(r.error().exit_code(), 1004) << c.payload;
            }
        }
    }
}

// A container whose inflated compressed header `change` has rewritten; the
// compressed header is made again with zlib and the trailer set.
Bytes with_inflated(const Bytes& c, const std::function<void(Bytes&)>& change) {
    const uint32_t size = le32(c, 24);
    uLongf len = 1u << 20;
    Bytes inflated(len);
    EXPECT_EQ(uncompress(inflated.data(), &len, c.data() + 28, size), Z_OK);
    inflated.resize(len);
    EXPECT_EQ(std::string(inflated.begin(), inflated.begin() + 3), "HDR");
    change(inflated);
    uLongf zlen = compressBound(inflated.size());
    Bytes z(zlen);
    EXPECT_EQ(compress2(z.data(), &zlen, inflated.data(), inflated.size(), 9), Z_OK);
    z.resize(zlen);
    Bytes out(c.begin(), c.begin() + 28);
    put32(out, 24, static_cast<uint32_t>(z.size()));
    out.insert(out.end(), z.begin(), z.end());
    out.insert(out.end(), c.begin() + 28 + size, c.end());
    put32(out, out.size() - 4, static_cast<uint32_t>(out.size()));
    return out;
}

// A container with its raw JPEG header ("HDR", the first section) extended
// by `extra`. `scans`: the scan headers the raw header had.
Bytes with_longer_header(const Bytes& c, const Bytes& extra, uint32_t& scans) {
    return with_inflated(c, [&](Bytes& inflated) {
        const uint32_t hdr = le32(inflated, 3);
        scans = 0;
        for (size_t at = 7; at + 4 <= 7 + hdr; at += 2 + (size_t{inflated[at + 2]} << 8 | inflated[at + 3]))
            scans += inflated[at + 1] == 0xDA;
        inflated.insert(inflated.begin() + 7 + hdr, extra.begin(), extra.end());
        put32(inflated, 3, hdr + static_cast<uint32_t>(extra.size()));
    });
}

TEST(OstvanFileReader, ScanHeadersBeyondWhatAFileCanHave) {
    const Bytes base = read_file(fs::path(OSTVAN_WRITER_FIXTURES) / "proggray.ostvan");
    ASSERT_FALSE(base.empty());
    // Minimal DC refinement scans of the one component after the file's
    // own (which fill it: they are read, not written).
    const Bytes sos = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x00, 0x10};
    // With the file's own: 4096 scan headers restore, the 4097th fails.
    uint32_t own = 0;
    with_longer_header(base, {}, own);
    ASSERT_GE(own, 2u);
    for (uint32_t scans : {4096u, 4097u}) {
        Bytes extra;
        for (uint32_t i = own; i < scans; ++i) extra.insert(extra.end(), sos.begin(), sos.end());
        auto r = restore(with_longer_header(base, extra, own));
        if (scans == 4096) {
            EXPECT_TRUE(r.ok()) << r.error().message();
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().exit_code(), 42);
            EXPECT_EQ(r.error().message().substr(0, 20), "more than 4096 scans");
        }
    }
}

TEST(OstvanFileReader, ScansAfterTheFileIsFullAreNotWritten) {
    // After the file's own scans: an AC table without an EOB-run code, and
    // an AC scan with it, which cannot be written (a block ending in zeros
    // has no code). The file is full before it, so the scan is not written
    // and the file restores; with room left after it, the scan is written
    // and fails.
    const Bytes base = read_file(fs::path(OSTVAN_WRITER_FIXTURES) / "proggray.ostvan");
    const Bytes want = read_file(fs::path(OSTVAN_WRITER_FIXTURES) / "proggray.jpg");
    ASSERT_FALSE(base.empty());
    const Bytes extra = {0xFF, 0xC4, 0x00, 0x14, 0x11, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01,
                         0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x01, 0x01, 0x3F, 0x00};
    uint32_t scans = 0;
    Bytes c = with_longer_header(base, extra, scans);
    auto full = restore(c);
    ASSERT_TRUE(full.ok()) << full.error().message();
    EXPECT_TRUE(full.value() == want);
    put32(c, 20, le32(c, 20) + 1000);
    auto room = restore(c);
    ASSERT_FALSE(room.ok());
    EXPECT_EQ(room.error().exit_code(), 42);
    EXPECT_EQ(room.error().message().substr(0, 40), "there must be at least one EOB symbol ru");
}

TEST(OstvanFileReader, RestoreEntryRefusesAShortFile) {
    // The four partition records in two sections of two: the second record
    // ends at row 0 (a section's last record ends where the next of the
    // same section starts, and it has none), so its partition is empty and
    // the file comes back short of the size the container declares.
    const Bytes base = read_file(fs::path(OSTVAN_WRITER_FIXTURES) / "s422_p4.ostvan");
    const Bytes want = read_file(fs::path(OSTVAN_WRITER_FIXTURES) / "s422_p4.jpg");
    ASSERT_FALSE(base.empty());
    const Bytes split = with_inflated(base, [](Bytes& inflated) {
        size_t at = 7 + le32(inflated, 3);
        while (!(inflated[at] == 'H' && inflated[at + 1] == 'H')) {
            ASSERT_EQ(std::string(inflated.begin() + at, inflated.begin() + at + 3), "P0D");
            at += 4;
        }
        ASSERT_EQ(inflated[at + 2], 4);
        inflated[at + 2] = 2;
        const Bytes second = {'H', 'H', 2};
        inflated.insert(inflated.begin() + at + 3 + 2 * 14, second.begin(), second.end());
    });
    auto read = restore(split);
    ASSERT_TRUE(read.ok()) << read.error().message();
    ASSERT_LT(read.value().size(), want.size());
    Bytes out;
    const uint64_t recorded = want.size();
    OstvanError e = restore_container(split.data(), split.size(), out, {}, &recorded);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.exit_code(), 102);
    EXPECT_EQ(e.message().substr(0, e.message().find('\n')),
              "restored " + std::to_string(read.value().size()) + " bytes of the recorded " +
                  std::to_string(want.size()));
    EXPECT_TRUE(out.empty());
}

TEST(OstvanFileReader, RestoreEntry) {
    const Bytes c = read_file(fs::path(OSTVAN_WRITER_FIXTURES) / "s420.ostvan");
    const Bytes want = read_file(fs::path(OSTVAN_WRITER_FIXTURES) / "s420.jpg");
    Bytes out;
    EXPECT_FALSE(restore_container(c.data(), c.size(), out));
    EXPECT_EQ(out, want);
    const uint64_t recorded = want.size(), other = want.size() + 1;
    EXPECT_FALSE(restore_container(c.data(), c.size(), out, {}, &recorded));
    EXPECT_EQ(out, want);
    // A declared size other than the recorded one fails before decoding.
    OstvanError e = restore_container(c.data(), c.size(), out, {}, &other);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.exit_code(), 102);
    EXPECT_TRUE(out.empty());
    // Empty and three-byte payloads give no result.
    e = restore_container(nullptr, 0, out);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.exit_code(), 1006);
    e = restore_container(c.data(), 3, out);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.exit_code(), 1006);
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace ostvan
