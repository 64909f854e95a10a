// Small helpers of the S3 backend's messages: joining texts and making errors of kind other.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "lib/io_error.h"

namespace zarn_store::s3 {

// Joins texts; messages and URLs are built with it.
inline std::string cat(std::initializer_list<std::string_view> parts) {
    size_t n = 0;
    for (std::string_view p : parts) n += p.size();
    std::string s;
    s.reserve(n);
    for (std::string_view p : parts) s.append(p);
    return s;
}

inline Error other(std::string message) { return Error::other(std::move(message)); }

}  // namespace zarn_store::s3
