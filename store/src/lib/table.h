// The fingerprint table: an open-addressing hash table from 64-bit content
// fingerprints to object ids, kept in the memory-mapped file `table`.
//
// File layout (little-endian): u64 capacity (a power of two), u64 count as of
// the last sync, then `capacity` slots of 12 bytes: u64 fingerprint, u32 id
// (kNoId for an empty slot). A slot's fingerprint is only 4-byte aligned.
// Inserts write straight into the mapped file; the count reaches the header
// at `sync`. The table belongs to one handle's thread and takes no lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/io_error.h"
#include "mmap.h"

namespace zarn_store {

class Table {
public:
    static constexpr uint64_t kInitialCapacity = 65536;
    static constexpr uint64_t kHeaderBytes = 16;
    static constexpr uint64_t kSlotBytes = 12;
    // At most this many slots of one probe run hold the same fingerprint.
    static constexpr size_t kMaxPerFingerprint = 8;

    // Opens `path`, creating a fresh table when the file is missing or
    // shorter than a header. A header whose capacity is not a power of two
    // or does not match the file's length is "store: table header".
    static Result<Table> open(const std::string& path);
    // Creates (or truncates) `path` as an empty table of `capacity` slots.
    static Result<Table> create(const std::string& path, uint64_t capacity);

    Table(Table&&) noexcept = default;
    Table& operator=(Table&&) noexcept = default;

    // Adds (fingerprint, id); the ninth id of a fingerprint replaces the
    // smallest of the eight it holds. Fails only when growth fails, and then
    // nothing is inserted.
    Status insert(uint64_t fingerprint, uint32_t id);
    // Removes every slot that holds `id`, moving later slots of a probe run
    // back so that lookups still find them.
    void remove(uint32_t id);
    // The ids held under the fingerprint, in probe order.
    std::vector<uint32_t> lookup(uint64_t fingerprint) const;
    // Writes the count into the header and flushes the mapping to the file.
    void sync();

    uint64_t capacity() const { return capacity_; }
    uint64_t count() const { return count_; }
    const std::string& path() const { return path_; }

private:
    Table(std::string path, zarn::mmap::Mapping map, uint64_t capacity, uint64_t count)
        : path_(std::move(path)), map_(std::move(map)), capacity_(capacity), count_(count) {}

    uint8_t* slot(uint64_t i) const { return map_.data() + kHeaderBytes + kSlotBytes * i; }
    // Inserts into a table known to have an empty slot on the probe.
    // Returns false when a full walk found no empty slot.
    bool place(uint64_t fingerprint, uint32_t id);
    Status grow();

    std::string path_;
    zarn::mmap::Mapping map_;
    uint64_t capacity_;
    uint64_t count_;
};

}  // namespace zarn_store
