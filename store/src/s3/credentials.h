// Credentials of the S3 backend: the chain of sources (environment, shared credentials file,
// container endpoint, instance metadata) and the cache that holds the last result.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "s3/result.h"

namespace zarn_store::s3 {

struct Credentials {
    std::string access_key_id;
    std::string secret_access_key;  // never printed or logged
    std::optional<std::string> session_token;
    std::optional<std::chrono::steady_clock::time_point> expires_at;  // none: no expiry
};

// Base addresses of the two credential services. The defaults are the platform's link-local
// addresses; tests point them at loopback.
struct CredentialEndpoints {
    std::string container = "http://169.254.170.2";
    std::string metadata = "http://169.254.169.254";
};

inline constexpr int64_t kDefaultLifetime = 3600;
inline constexpr int64_t kRefreshMargin = 300;
// Far-future expiries are cut to this, so that adding them to the monotonic clock cannot overflow.
inline constexpr int64_t kMaxLifetime = 366 * 86400;

// The string value after "key": in a JSON text, found by search rather than by parsing.
std::optional<std::string> json_string(std::string_view text, std::string_view key);

// Seconds from `now` (wall clock, seconds since 1970) to an Expiration value of the form
// YYYY-MM-DDTHH:MM:SS, read as UTC; the default lifetime when missing or unreadable, 0 when past,
// at most kMaxLifetime.
int64_t lifetime_seconds(const std::optional<std::string>& expiration, int64_t now);

// One pass through the chain; the first source that yields credentials wins.
Result<Credentials> resolve_credentials(const CredentialEndpoints& endpoints);

// The cache of one backend. Its lock is held across a whole resolution, so concurrent callers
// with an empty or stale cache wait for one resolution instead of starting their own.
class CredentialCache {
public:
    explicit CredentialCache(CredentialEndpoints endpoints) : endpoints_(std::move(endpoints)) {}

    // Cached credentials unless they expire within the refresh margin; else a new resolution.
    Result<Credentials> get();
    // After the service reported expired credentials.
    void clear();
    // Seeds the cache (tests of the expiry margin).
    void put(Credentials c);

private:
    CredentialEndpoints endpoints_;
    std::mutex mutex_;
    std::optional<Credentials> cached_;
};

}  // namespace zarn_store::s3
