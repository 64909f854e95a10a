// The writer thread: a bounded job channel drained in order into the backend
// and the index log, with the first failure kept for every later check.
#include "lib/writer.h"

#include <system_error>
#include <utility>

#include "lib/index_log.h"

namespace zarn_store {

// The channel and the progress state. One lock guards both; the writer
// never holds it while it writes.
struct Writer::Shared {
    std::mutex mu;
    std::condition_variable progress;   // flushed or error changed
    std::condition_variable not_full;   // a job left the channel
    std::condition_variable not_empty;  // a job arrived, or the channel closed
    std::deque<Job> jobs;
    bool closed = false;
    bool ended = false;
    uint32_t flushed = 0;
    std::optional<std::string> error;
};

std::string object_key(uint32_t id) { return std::to_string(id); }
std::string sidecar_key(uint32_t id) { return std::to_string(id) + ".index"; }

Status write_sidecar(Backend& backend, uint32_t id, std::string_view text) {
    return backend.write(sidecar_key(id),
                         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Writer::Writer(std::shared_ptr<Backend> backend, std::string dir, uint32_t start)
    : shared_(std::make_shared<Shared>()), backend_(std::move(backend)), dir_(std::move(dir)), queued_(start) {
    shared_->flushed = start;
}

Writer::~Writer() { close(); }

void Writer::close() {
    {
        std::lock_guard<std::mutex> lk(shared_->mu);
        shared_->closed = true;
    }
    shared_->not_empty.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Writer::run(std::shared_ptr<Shared> s, std::shared_ptr<Backend> backend, std::string dir) {
    for (;;) {
        Job job;
        bool failed;
        {
            std::unique_lock<std::mutex> lk(s->mu);
            s->not_empty.wait(lk, [&] { return !s->jobs.empty() || s->closed; });
            if (s->jobs.empty()) break;
            job = std::move(s->jobs.front());
            s->jobs.pop_front();
            failed = s->error.has_value();
        }
        s->not_full.notify_one();
        Status st;
        if (!failed) {
            // Object, sidecar, line: the line makes the object exist, so a
            // job that fails half way leaves at most unlisted bytes behind.
            st = backend->write(object_key(job.id), job.bytes);
            if (st.ok()) st = write_sidecar(*backend, job.id, job.line);
            if (st.ok()) st = append_lines(dir, job.line);
        }
        {
            std::lock_guard<std::mutex> lk(s->mu);
            if (!s->error) {
                if (st.ok()) {
                    s->flushed = job.id + 1;
                } else {
                    s->error = st.error().message();
                }
            }
        }
        s->progress.notify_all();
    }
    std::lock_guard<std::mutex> lk(s->mu);
    s->ended = true;
    s->not_full.notify_all();
    s->progress.notify_all();
}

Status Writer::check() const {
    std::lock_guard<std::mutex> lk(shared_->mu);
    if (shared_->error) return Error::other("store: a write failed: " + *shared_->error);
    return {};
}

Status Writer::wait_for(uint32_t id) const {
    if (id >= queued_) return check();
    {
        std::unique_lock<std::mutex> lk(shared_->mu);
        shared_->progress.wait(lk, [&] { return shared_->flushed > id || shared_->error || shared_->ended; });
    }
    return check();
}

Status Writer::drain() const {
    if (queued_ == 0) return check();
    return wait_for(queued_ - 1);
}

Status Writer::send(Job job) {
    ZARN_STORE_CHECK(check());
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread(run, shared_, backend_, dir_);
        } catch (const std::system_error& e) {
            return Error::other(std::string("store: the writer could not start: ") + e.what());
        }
    }
    uint32_t id = job.id;
    {
        std::unique_lock<std::mutex> lk(shared_->mu);
        shared_->not_full.wait(lk, [&] { return shared_->jobs.size() < kCapacity || shared_->ended; });
        if (shared_->ended || shared_->closed) return Error::other("store: the writer stopped");
        shared_->jobs.push_back(std::move(job));
    }
    shared_->not_empty.notify_one();
    queued_ = id + 1;
    return {};
}

}  // namespace zarn_store
