// A shared read-write mapping of a file: writes through memory reach the
// file and every other mapping of it. The store keeps its fingerprint table
// mapped this way. A mapping of fresh zeroed memory instead is memory that
// goes back to the system the moment it is unmapped, which the heap would
// keep for reuse.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io_error.h"

namespace zarn::mmap {

inline constexpr const char* kMmapFailed = "mmap failed";

class Mapping {
public:
    // Maps the first `len` bytes of `fd` (open for reading and writing) at
    // offset 0. When the system refuses (a length of 0, a read-only or
    // invalid descriptor, a directory, ...) the error is of the catch-all
    // kind with the text kMmapFailed.
    static io::Result<Mapping> read_write(int fd, size_t len);
    // `len` bytes of private zeroed memory; kMmapFailed as above.
    static io::Result<Mapping> anonymous(size_t len);

    Mapping(Mapping&& o) noexcept;
    Mapping& operator=(Mapping&& o) noexcept;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping();

    uint8_t* data() const { return addr_; }
    size_t size() const { return len_; }

    // Writes the changed pages back synchronously: 0, or -1 when the system
    // reports a failure.
    int sync() const;

private:
    Mapping(uint8_t* addr, size_t len) : addr_(addr), len_(len) {}
    void unmap();

    uint8_t* addr_ = nullptr;
    size_t len_ = 0;
};

}  // namespace zarn::mmap
