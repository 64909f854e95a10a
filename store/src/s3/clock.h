// Calendar arithmetic and the wall clock as the S3 backend reads it: request times and the
// expiry of endpoint credentials, both in UTC.
#pragma once

#include <cstdint>
#include <string>

namespace zarn_store::s3 {

// Days from 1970-01-01 to y-m-d of the proleptic Gregorian calendar (negative before it).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d);

// The wall clock as whole seconds since 1970-01-01T00:00:00 UTC; negative before it.
int64_t wall_seconds();

// The request time YYYYMMDD "T" HHMMSS "Z" (at least four year digits) of seconds since 1970;
// instants before 1970 count as 1970-01-01T00:00:00.
std::string amz_time(int64_t unix_seconds);

}  // namespace zarn_store::s3
