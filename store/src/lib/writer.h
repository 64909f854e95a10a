// The writer of a store handle: a long-lived thread that writes queued
// objects through the backend (object, then sidecar, then index line) while
// puts go on, and records the first write that failed. The thread starts
// with the first job, so a handle that only reads never starts one.
//
// Two threads meet here: the handle's thread sends jobs and waits; the writer
// thread writes. They share the channel, the progress state and the backend.
// The handle's thread must drain the writer before it writes to the backend
// or appends to the log itself, so the two never write at the same time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bytes.h"
#include "lib/backend.h"
#include "lib/io_error.h"

namespace zarn_store {

// One queued write.
struct Job {
    zarn::Bytes bytes;  // the encoded object, written under the id's key
    std::string line;   // its index line, newline included
    uint32_t id = 0;
};

// The key of an object or pack, and the key of its sidecar.
std::string object_key(uint32_t id);
std::string sidecar_key(uint32_t id);

// Writes `text` as the sidecar of `id`: the copy of its index text kept
// beside the object, never read back by the store.
Status write_sidecar(Backend& backend, uint32_t id, std::string_view text);

class Writer {
public:
    // Jobs waiting in the channel; a send blocks while this many wait.
    static constexpr size_t kCapacity = 2;

    // `flushed` and `queued` begin at `start`.
    Writer(std::shared_ptr<Backend> backend, std::string dir, uint32_t start);
    // Closes the channel, lets the thread write what is queued, joins it.
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Fails with "store: a write failed: <message>" once a write has failed.
    Status check() const;
    // Waits until `id` is written (or a write failed), then checks. An id
    // that was never queued does not wait.
    Status wait_for(uint32_t id) const;
    // Waits until everything queued is written, then checks.
    Status drain() const;
    // Checks, starts the thread if need be, then queues the job, blocking
    // while the channel is full. Jobs must come in increasing id order.
    Status send(Job job);

    // One past the id of the last job sent.
    uint32_t queued() const { return queued_; }

private:
    struct Shared;

    static void run(std::shared_ptr<Shared> shared, std::shared_ptr<Backend> backend, std::string dir);
    void close();

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Backend> backend_;  // handed to the thread when it starts
    std::string dir_;
    std::thread thread_;
    uint32_t queued_;
};

}  // namespace zarn_store
