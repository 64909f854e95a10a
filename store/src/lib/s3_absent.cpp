// Stand-in for the S3 backend in builds without its sources: every URL is
// refused, so an open with a URL fails cleanly.
#include "lib/backend.h"

namespace zarn_store::s3 {

Result<std::unique_ptr<Backend>> open_backend(std::string_view) {
    return Error::invalid_input("store: this build has no S3 backend");
}

}  // namespace zarn_store::s3
