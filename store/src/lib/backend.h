// The storage interface behind a store: a flat space of byte objects under
// text keys, implemented by the local directory and by the S3 backend.
//
// Keys the store uses: the id in decimal for an object or a pack, and the id
// followed by ".index" for its sidecar. A backend is shared by the handle's
// thread, the writer thread and the chain-fetch workers, and is called from
// several of them at once: every operation must be safe to call concurrently.
// The store takes no lock around backend calls, and never writes one key from
// two threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bytes.h"
#include "lib/io_error.h"

namespace zarn_store {

// One listed object: its key and its size in bytes.
using Listing = std::vector<std::pair<std::string, uint64_t>>;

class Backend {
public:
    virtual ~Backend() = default;

    // The whole object; a missing key is an error of kind NotFound.
    virtual Result<zarn::Bytes> read(std::string_view key) = 0;
    // The object when its stored length is known (from the index): an object
    // of another length is the error "store: stored length" (InvalidData).
    // Backends that can use the length (ranged reads) override it.
    virtual Result<zarn::Bytes> read_expecting(std::string_view key, uint64_t len) {
        auto r = read(key);
        if (r.ok() && r->size() != len) return bad("stored length");
        return r;
    }
    // The object when it is at most `max` bytes long; a longer one is the
    // error "store: stored length" (InvalidData), refused before it is read
    // whole. Backends that can tell the length first override it.
    virtual Result<zarn::Bytes> read_at_most(std::string_view key, uint64_t max) {
        auto r = read(key);
        if (r.ok() && r->size() > max) return bad("stored length");
        return r;
    }
    // Replaces the object under the key whole. A failed write must leave the
    // previous object intact: later deltas may be built on it.
    virtual Status write(std::string_view key, std::span<const uint8_t> bytes) = 0;
    // A missing key is an error.
    virtual Status remove(std::string_view key) = 0;
    // Never fails: false when it cannot tell.
    virtual bool exists(std::string_view key) = 0;
    // The object's size; none when it cannot be told.
    virtual std::optional<uint64_t> len(std::string_view key) = 0;
    // Every (key, size), sorted ascending by key (bytewise), then by size.
    virtual Result<Listing> list() = 0;
};

namespace s3 {

// Builds the S3 backend from an "s3://bucket[/prefix]" URL; an error of kind
// InvalidInput for a URL it cannot use. Defined by the S3 backend's sources.
Result<std::unique_ptr<Backend>> open_backend(std::string_view url);

}  // namespace s3

}  // namespace zarn_store
