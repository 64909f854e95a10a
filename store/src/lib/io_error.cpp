// Making store errors: from errno values, damaged data and codec failures.
#include "lib/io_error.h"

#include <cerrno>
#include <cstring>

namespace zarn_store {

namespace {

ErrorKind kind_of(int err) {
    switch (err) {
        case ENOENT: return ErrorKind::NotFound;
        case EACCES:
        case EPERM: return ErrorKind::PermissionDenied;
        case EEXIST: return ErrorKind::AlreadyExists;
        case EINVAL: return ErrorKind::InvalidInput;
        case ETIMEDOUT: return ErrorKind::TimedOut;
        case EINTR: return ErrorKind::Interrupted;
        case ENOMEM: return ErrorKind::OutOfMemory;
        case ENOTSUP: return ErrorKind::Unsupported;
        default: return ErrorKind::Other;
    }
}

}  // namespace

Error Error::from_errno(int err) {
    char buf[256];
    // strerror_r comes in two shapes; only the GNU one returns the text.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    const char* text = strerror_r(err, buf, sizeof buf);
#else
    const char* text = strerror_r(err, buf, sizeof buf) == 0 ? buf : "unknown error";
#endif
    return Error(kind_of(err), std::string(text) + " (os error " + std::to_string(err) + ")");
}

Error bad(std::string_view text) {
    return Error(ErrorKind::InvalidData, "store: " + std::string(text));
}

Error from_codec(const zarn::CodecError& e) { return Error(ErrorKind::InvalidData, e.message()); }

}  // namespace zarn_store
