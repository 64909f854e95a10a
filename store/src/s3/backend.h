// The S3 backend: objects of the store in a bucket of an S3 object service. One backend is
// shared by the store's threads; only its region and credentials cache change after opening,
// each under its own mutex, and no lock is held while a request is in flight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "s3/credentials.h"
#include "s3/result.h"
#include "s3/http.h"
#include "s3/sign.h"

namespace zarn_store::s3 {

// The largest XML reply (an error document, a listing page, an upload id) the backend accepts.
inline constexpr size_t kXmlReplyCap = 8u << 20;

// What may differ from the defaults; only tests change them.
struct Settings {
    CredentialEndpoints credentials;
    long idle_timeout_s = 60;  // a transfer that moves no byte for this long is abandoned
    std::string ca_file;       // a trust anchor in place of the system's
};

struct Response {
    uint16_t status = 0;
    Pairs headers;
    std::vector<uint8_t> body;

    // The first header of that name, ASCII case ignored.
    std::optional<std::string> header(std::string_view name) const;
};

// The decoded text of the first <tag>...</tag> of a UTF-8 reply body; none when malformed.
std::optional<std::string> xml_text(std::span<const uint8_t> body, std::string_view tag);

class S3Backend {
public:
    // Builds the backend of an s3://bucket/prefix location with the endpoint and region of the
    // environment and config file. Errors are of kind invalid input.
    static Result<std::unique_ptr<S3Backend>> open(std::string_view url, Settings settings = {});

    // One request with the backend's policy: credentials before every attempt, up to 4 attempts
    // with pauses of 0.2, 0.4 and 0.8 s for transport failures and 500/502/503/504/429, one
    // switch to the region a 301 or 400 names, renewed credentials after ExpiredToken. Every
    // other reply is returned whatever its status. A reply body longer than max_body fails the
    // attempt. The empty key addresses the bucket itself.
    Result<Response> request_with(std::string_view method, std::string_view key, const Pairs& query,
                                  std::span<const uint8_t> body, const Pairs& extra_headers, size_t max_body);

    // One signed attempt, no retry.
    Result<Response> send(std::string_view method, std::string_view key, const Pairs& query,
                          const Pairs& extra_headers, std::span<const uint8_t> body, const Credentials& credentials,
                          size_t max_body);

    const std::string& bucket() const { return bucket_; }
    const std::string& prefix() const { return prefix_; }
    const std::optional<std::string>& endpoint() const { return endpoint_; }
    std::string region() const;
    CredentialCache& credentials() { return credentials_; }

private:
    S3Backend(std::string bucket, std::string prefix, std::optional<std::string> endpoint, std::string region,
              const Settings& settings);

    const std::string bucket_;
    const std::string prefix_;
    const std::optional<std::string> endpoint_;
    Agent agent_;
    mutable std::mutex region_mutex_;
    std::string region_;
    CredentialCache credentials_;
};

}  // namespace zarn_store::s3
