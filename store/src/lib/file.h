// Small file helpers of the store: whole reads, whole writes, directories.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bytes.h"
#include "lib/io_error.h"

namespace zarn_store {

// The whole file at `path`.
Result<zarn::Bytes> read_file(const std::string& path);

// Writes all `n` bytes to `fd`, resuming after short writes and interrupts.
Status write_all(int fd, const uint8_t* p, size_t n);

// Creates `path` and its missing parents with mode 0777 (less the umask); an
// existing directory is fine.
Status create_dirs(const std::string& path);

// An exclusive lock on a directory, held while the object lives. The lock
// belongs to the open directory, not to the process: a second lock on the
// same directory fails in the same process too, and the system drops it when
// the process ends, however it ends.
class DirLock {
public:
    // Fails with "store: the store directory is open in another handle"
    // (kind AlreadyExists) when another lock holds it.
    static Result<DirLock> take(const std::string& dir);

    DirLock() = default;
    DirLock(DirLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    DirLock& operator=(DirLock&& o) noexcept;
    DirLock(const DirLock&) = delete;
    DirLock& operator=(const DirLock&) = delete;
    ~DirLock();

private:
    explicit DirLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Removes from `dir` the temporary files a killed writer of the store left:
// "table.tmp" and, in `dir`/objects, each "<key>.tmp" whose key is one the
// store writes (an id, or an id and ".index"). Nothing else is touched; a
// file that cannot be removed is left.
void remove_stale_temporaries(const std::string& dir);

}  // namespace zarn_store
