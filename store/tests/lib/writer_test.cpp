// The writer thread: order of writes, the sticky first failure, draining, and
// the close that writes what is still queued.
#include <memory>

#include "lib/fixture.h"
#include "lib/store.h"

namespace zarn_store {
namespace {

using test::FaultyBackend;
using test::read_text;
using test::TempDir;

// Builds an entry whose fields depend only on the id, so each test can recompute the exact index
// line that a job for that id should leave behind.
Entry entry_of(uint32_t id) {
    Entry e;
    e.id = id;
    e.name = "object " + std::to_string(id);
    e.raw = 3;
    e.stored = 3;
    e.root = id;
    return e;
}

// The object bytes are 1, 2 and the id's low byte, so job 2 stores the three bytes 01 02 02
// checked below. The line is the entry's own index line, and the id names the object file.
Job job_of(uint32_t id) { return Job{zarn::Bytes{1, 2, static_cast<uint8_t>(id)}, index_line(entry_of(id)), id}; }

// Concatenates the index lines of the ids from `from` up to but not including `to`. This is the
// expected index text once those jobs are written; for example, lines_of(0, 7) covers ids 0 to 6.
std::string lines_of(uint32_t from, uint32_t to) {
    std::string s;
    for (uint32_t id = from; id < to; ++id) s += index_line(entry_of(id));
    return s;
}

TEST(StoreWriter, NothingQueuedDoesNotWait) {
    TempDir d;
    auto backend = std::make_shared<FaultyBackend>(d.path());
    // The third argument starts the queued count at 5 although no job is ever sent. drain and
    // wait_for must therefore return at once, even for an id far above that count.
    Writer w(backend, d.path(), 5);
    EXPECT_EQ(w.queued(), 5u);
    EXPECT_TRUE(w.drain().ok());
    EXPECT_TRUE(w.wait_for(5).ok());
    EXPECT_TRUE(w.wait_for(1000).ok());
    Writer empty(backend, d.path(), 0);
    EXPECT_TRUE(empty.drain().ok());
}

TEST(StoreWriter, WritesObjectSidecarThenLine) {
    TempDir d;
    auto backend = std::make_shared<FaultyBackend>(d.path());
    Writer w(backend, d.path(), 0);
    for (uint32_t id = 0; id < 3; ++id) ASSERT_TRUE(w.send(job_of(id)).ok());
    EXPECT_EQ(w.queued(), 3u);
    ASSERT_TRUE(w.drain().ok());
    // Each job writes its object, then a sidecar named by the id plus ".index", before the next
    // job begins.
    std::vector<std::string> want = {"0", "0.index", "1", "1.index", "2", "2.index"};
    EXPECT_EQ(backend->writes(), want);
    EXPECT_EQ(read_text(d / "index"), lines_of(0, 3));
    EXPECT_EQ(read_text(d / "1.index"), index_line(entry_of(1)));
    EXPECT_EQ(read_text(d / "2"), std::string("\x01\x02\x02", 3));
}

TEST(StoreWriter, FirstFailureStopsTheWriterForGood) {
    TempDir d;
    // Only the write named "7" fails; every other name succeeds.
    auto backend = std::make_shared<FaultyBackend>(d.path(), std::set<std::string>{"7"});
    Writer w(backend, d.path(), 0);
    for (uint32_t id = 0; id < 10; ++id) {
        Status st = w.send(job_of(id));
        // The failure of 7 may already be recorded when later jobs are sent.
        if (!st.ok()) {
            // A refused send can only come after job 7, whose failure the writer must already have
            // recorded.
            EXPECT_GT(id, 7u);
            break;
        }
    }
    const std::string text = "store: a write failed: injected failure of 7";
    Status drained = w.drain();
    ASSERT_FALSE(drained.ok());
    EXPECT_EQ(drained.error().message(), text);
    EXPECT_EQ(drained.error().kind(), ErrorKind::Other);
    // Once one write has failed, each call returns that same first error, and so does a new send,
    // which is refused rather than queued.
    for (Status st : {w.check(), w.wait_for(2), w.drain(), w.send(job_of(10))}) {
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message(), text);
    }
    auto writes = backend->writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back(), "7");  // 8 and 9 wrote nothing
    // Ids 0 to 6 are listed. Job 7 failed on its object, so neither its sidecar nor its line
    // exists.
    EXPECT_EQ(read_text(d / "index"), lines_of(0, 7));
}

TEST(StoreWriter, FailedSidecarLeavesTheObjectUnlisted) {
    TempDir d;
    auto backend = std::make_shared<FaultyBackend>(d.path(), std::set<std::string>{"1.index"});
    Writer w(backend, d.path(), 0);
    ASSERT_TRUE(w.send(job_of(0)).ok());
    ASSERT_TRUE(w.send(job_of(1)).ok());
    EXPECT_FALSE(w.drain().ok());
    // The object was written before its sidecar failed, yet the index holds only the line of job
    // 0.
    EXPECT_TRUE(backend->exists("1"));
    EXPECT_EQ(read_text(d / "index"), lines_of(0, 1));
}

TEST(StoreWriter, StoreCloseWritesQueuedJobsInOrder) {
    TempDir d;
    auto backend = std::make_unique<FaultyBackend>(d / "objects", std::set<std::string>{}, 5);
    auto* seen = backend.get();
    std::filesystem::create_directory(d / "objects");
    auto opened = Store::open_with(d.path(), std::move(backend));
    ASSERT_TRUE(opened.ok());
    auto store = std::move(*opened);
    for (uint32_t id = 0; id < 6; ++id) {
        store->entries.push_back(entry_of(id));
        ASSERT_TRUE(store->writer->send(job_of(id)).ok());
    }
    // Seen before the writer has caught up: jobs are still in the channel.
    auto shared = store->backend;
    // Six jobs make twelve writes, so fewer than twelve means some jobs are still waiting.
    EXPECT_LT(seen->writes().size(), 12u);
    // Destroying the store writes every job still queued, in order, before the backend is
    // released.
    store.reset();
    std::vector<std::string> want;
    for (uint32_t id = 0; id < 6; ++id) {
        want.push_back(std::to_string(id));
        want.push_back(std::to_string(id) + ".index");
    }
    EXPECT_EQ(seen->writes(), want);
    EXPECT_EQ(read_text(d / "index"), lines_of(0, 6));
}

TEST(StoreWriter, FailedWriterSurfacesAtFlushAndLosesLaterIds) {
    TempDir d;
    std::filesystem::create_directory(d / "objects");
    {
        auto opened = Store::open_with(d.path(), std::make_unique<FaultyBackend>(d / "objects", std::set<std::string>{"2"}));
        ASSERT_TRUE(opened.ok());
        auto& s = **opened;
        for (uint32_t id = 0; id < 4; ++id) {
            s.entries.push_back(entry_of(id));
            (void)s.writer->send(job_of(id));
        }
        Status st = s.flush();
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message(), "store: a write failed: injected failure of 2");
        // A second flush returns the same first error; the failure does not clear after being
        // reported.
        EXPECT_EQ(s.flush().error().message(), "store: a write failed: injected failure of 2");
    }
    auto reopened = Store::open_with(d.path(), std::make_unique<LocalBackend>(d / "objects"));
    ASSERT_TRUE(reopened.ok());
    // Only ids 0 and 1 reached the index, so reopening counts two entries and starts the writer's
    // queued count at 2. Entries 2 and 3 existed only in memory.
    EXPECT_EQ((*reopened)->count(), 2u);
    EXPECT_EQ((*reopened)->writer->queued(), 2u);
    EXPECT_TRUE((*reopened)->writer->drain().ok());
}

}  // namespace
}  // namespace zarn_store
