// Calendar conversions in both directions and the wall clock in whole seconds.
#include "s3/clock.h"

#include <chrono>
#include <cstdio>

namespace zarn_store::s3 {
namespace {

// C++ division truncates toward zero, and this rounds toward negative infinity instead, so
// floor_div(-1, 400) is -1, not 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    // January and February count as months of the previous year, so each year runs from March and
    // a leap day falls at its end.
    y -= m < 3;
    int64_t era = floor_div(y, 400);
    int64_t yoe = y - era * 400;
    int64_t mp = (m + 9) % 12;
    int64_t doy = (153 * mp + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01: y becomes 1969, era 4, yoe 369, mp 10, doy 306, doe 135080, and 4 * 146097 +
    // 135080 - 719468 is 0.
    return era * 146097 + doe - 719468;
}

int64_t wall_seconds() {
    using namespace std::chrono;
    return floor<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string amz_time(int64_t t) {
    // The clamp keeps days non-negative, so the plain divisions below need no floor rounding.
    if (t < 0) t = 0;
    int64_t days = t / 86400, secs = t % 86400;
    // The inverse of days_from_civil, for days from 1970 on.
    int64_t z = days + 719468;
    int64_t era = z / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // For t = 86399: days 0, z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, d 1, m 1, y
    // 1970, which gives 19700101T235959Z.
    int64_t y = yoe + era * 400 + (m <= 2);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld%02lld%02lldT%02lld%02lld%02lldZ", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    return buf;
}

}  // namespace zarn_store::s3
