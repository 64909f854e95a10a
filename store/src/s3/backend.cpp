// Opening the S3 backend: location, endpoint, region and the settings of its HTTP agent.
#include "s3/backend.h"

#include "s3/location.h"

namespace zarn_store::s3 {

// Bucket, prefix and endpoint are fixed here for the backend's life; the HTTP agent takes the idle
// timeout and trust anchor from `settings`, and the region and credentials start from the values
// given and may change later.
S3Backend::S3Backend(std::string bucket, std::string prefix, std::optional<std::string> endpoint,
                     std::string region, const Settings& settings)
    : bucket_(std::move(bucket)),
      prefix_(std::move(prefix)),
      endpoint_(std::move(endpoint)),
      agent_(AgentOptions{"zarn-store/" ZARN_VERSION_STRING, 10000, 3000, 0, settings.idle_timeout_s, true, settings.ca_file}),
      region_(std::move(region)),
      credentials_(settings.credentials) {}

// The URL is parsed before the environment is read for an endpoint; either failure is returned as
// it is, and no backend is built.
Result<std::unique_ptr<S3Backend>> S3Backend::open(std::string_view url, Settings settings) {
    Result<Location> loc = parse_location(url);
    if (!loc) return loc.error();
    Result<std::optional<std::string>> endpoint = endpoint_from_env();
    if (!endpoint) return endpoint.error();
    return std::unique_ptr<S3Backend>(new S3Backend(std::move(loc->bucket), std::move(loc->prefix),
                                                    std::move(endpoint.value()), region_from_env(), settings));
}

// The same open with default settings, handed out as the store's generic `Backend`.
Result<std::unique_ptr<Backend>> open_backend(std::string_view url) {
    Result<std::unique_ptr<S3Backend>> b = S3Backend::open(url);
    if (!b) return std::move(b).error();
    return std::unique_ptr<Backend>(std::move(b.value()));
}

std::string S3Backend::full(std::string_view key) const { return full_key(prefix_, key); }

// Returns a copy taken under the lock, because another thread's request may switch the region at
// the same time.
std::string S3Backend::region() const {
    std::lock_guard<std::mutex> lock(region_mutex_);
    return region_;
}

}  // namespace zarn_store::s3
