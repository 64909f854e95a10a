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

}  // namespace zarn_store
