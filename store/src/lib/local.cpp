// The local directory backend: files under the store's `objects` directory.
#include "lib/local.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/file.h"
#include "lib/utf8_text.h"

namespace zarn_store {

// Appends the key as given after a single '/', so dir "objects" and key "a1" give "objects/a1".
std::string LocalBackend::path(std::string_view key) const {
    std::string p = dir_;
    p += '/';
    p += key;
    return p;
}

Result<zarn::Bytes> LocalBackend::read(std::string_view key) { return read_file(path(key)); }

Result<zarn::Bytes> LocalBackend::read_at_most(std::string_view key, uint64_t max) {
    // Stat first so an oversized file is refused before it is read; if stat fails, read runs and
    // returns its own error.
    if (auto n = len(key); n && *n > max) return bad("stored length");
    auto r = read(key);
    // Checked again because the file can change between the stat and the read.
    if (r.ok() && r->size() > max) return bad("stored length");
    return r;
}

Status LocalBackend::write(std::string_view key, std::span<const uint8_t> bytes) {
    std::string target = path(key);
    // The temporary file sits in the same directory, so the rename replaces the key in one step.
    std::string tmp = target + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Error::from_errno(errno);
    Status st = write_all(fd, bytes.data(), bytes.size());
    // A close error is reported only when the write itself succeeded, so the first error is the
    // one returned.
    if (::close(fd) != 0 && st.ok()) st = Error::from_errno(errno);
    if (st.ok() && ::rename(tmp.c_str(), target.c_str()) != 0) st = Error::from_errno(errno);
    if (!st.ok()) ::unlink(tmp.c_str());
    return st;
}

Status LocalBackend::remove(std::string_view key) {
    // A missing key is an error here, not a success.
    if (::unlink(path(key).c_str()) != 0) return Error::from_errno(errno);
    return {};
}

bool LocalBackend::exists(std::string_view key) {
    struct stat st;
    // Any stat failure counts as absent, and a directory under the key counts as present.
    return ::stat(path(key).c_str(), &st) == 0;
}

std::optional<uint64_t> LocalBackend::len(std::string_view key) {
    struct stat st;
    if (::stat(path(key).c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

Result<Listing> LocalBackend::list() {
    DIR* d = ::opendir(dir_.c_str());
    if (d == nullptr) return Error::from_errno(errno);
    Listing out;
    for (;;) {
        // readdir returns null both at the end and on failure; only a reset errno tells them
        // apart.
        errno = 0;
        dirent* e = ::readdir(d);
        if (e == nullptr) {
            int err = errno;
            ::closedir(d);
            if (err != 0) return Error::from_errno(err);
            break;
        }
        std::string_view name(e->d_name);
        if (name == "." || name == ".." || !valid_utf8(name)) continue;
        struct stat st;
        // lstat: a symbolic link is not a regular file of the backend.
        if (::lstat(path(name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        out.emplace_back(std::string(name), static_cast<uint64_t>(st.st_size));
    }
    // Sorted so callers get the same order whatever order readdir returns.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace zarn_store
