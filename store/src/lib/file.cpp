// Whole-file reads and writes and directory creation for the store.
#include "lib/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace zarn_store {

Result<zarn::Bytes> read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::from_errno(errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return Error::from_errno(err);
    }
    zarn::Bytes out;
    // The size is a hint only: the file may change while it is read.
    out.resize(static_cast<size_t>(st.st_size) + 1);
    size_t got = 0;
    for (;;) {
        if (got == out.size()) out.resize(out.size() * 2);
        ssize_t r = ::read(fd, out.data() + got, out.size() - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return Error::from_errno(err);
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    ::close(fd);
    out.resize(got);
    return out;
}

Status write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return {};
}

Status create_dirs(const std::string& path) {
    if (path.empty()) return Error::from_errno(ENOENT);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return Error::from_errno(EEXIST);
    }
    // Create each missing ancestor in turn; another process may race us, so
    // an existing directory at any step is fine.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/') continue;
        if (path[i - 1] == '/') continue;
        std::string part = path.substr(0, i);
        if (::mkdir(part.c_str(), 0777) != 0) {
            int err = errno;
            if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            return Error::from_errno(err);
        }
    }
    return {};
}

Result<DirLock> DirLock::take(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error::from_errno(errno);
    // flock, not fcntl: fcntl locks belong to the process, and a second
    // handle of the same process would take them again without a word.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return Error(ErrorKind::AlreadyExists, "store: the store directory is open in another handle");
        return Error::from_errno(err);
    }
    return DirLock(fd);
}

DirLock& DirLock::operator=(DirLock&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

DirLock::~DirLock() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// A key the store writes: an id in decimal, alone or followed by ".index".
bool store_key(std::string_view k) {
    if (k.ends_with(".index")) k.remove_suffix(6);
    if (k.empty() || k.size() > 10) return false;
    for (char c : k)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

void remove_stale_temporaries(const std::string& dir) {
    (void)::unlink((dir + "/table.tmp").c_str());
    const std::string objects = dir + "/objects";
    DIR* d = ::opendir(objects.c_str());
    if (d == nullptr) return;
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (name.ends_with(".tmp") && store_key(name.substr(0, name.size() - 4))) stale.emplace_back(name);
    }
    ::closedir(d);
    for (const std::string& name : stale) (void)::unlink((objects + "/" + name).c_str());
}

}  // namespace zarn_store
