// The shared read-write file mapping, on the system's mmap.
#include "mmap.h"

#include <sys/mman.h>

#include <utility>

namespace zarn::mmap {

io::Result<Mapping> Mapping::read_write(int fd, size_t len) {
    // MAP_SHARED makes stores through the memory reach the file and every other mapping of it.
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return io::Error{io::ErrorKind::Other, kMmapFailed};
    return Mapping(static_cast<uint8_t*>(p), len);
}

io::Result<Mapping> Mapping::anonymous(size_t len) {
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return io::Error{io::ErrorKind::Other, kMmapFailed};
    return Mapping(static_cast<uint8_t*>(p), len);
}

// The source is left empty, so its destructor unmaps nothing.
Mapping::Mapping(Mapping&& o) noexcept : addr_(std::exchange(o.addr_, nullptr)), len_(std::exchange(o.len_, 0)) {}

Mapping& Mapping::operator=(Mapping&& o) noexcept {
    // Without this check, unmap would empty the object and the exchanges would then adopt those
    // empty fields.
    if (this != &o) {
        unmap();
        addr_ = std::exchange(o.addr_, nullptr);
        len_ = std::exchange(o.len_, 0);
    }
    return *this;
}

Mapping::~Mapping() { unmap(); }

void Mapping::unmap() {
    // The fields are cleared so a second call does nothing.
    if (addr_ != nullptr && len_ != 0) ::munmap(addr_, len_);
    addr_ = nullptr;
    len_ = 0;
}

int Mapping::sync() const {
    // An empty mapping reports success without a system call.
    if (len_ == 0) return 0;
    return ::msync(addr_, len_, MS_SYNC) == 0 ? 0 : -1;
}

}  // namespace zarn::mmap
