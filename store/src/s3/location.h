// Where the S3 backend's objects live: the s3:// location, the endpoint and region from the
// environment and the shared config file, and the scheme, host and path of each request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/utf8_text.h"
#include "s3/result.h"

namespace zarn_store::s3 {

// The public domain of the provider's S3 service, used when no endpoint is configured.
inline constexpr std::string_view kProviderDomain = "amazonaws.com";

// Bucket and key prefix of an s3://bucket/prefix location.
struct Location {
    std::string bucket;
    std::string prefix;  // without trailing "/"; may be empty
};

// Parses an s3:// location. The bucket must follow S3's bucket-name rules, since it becomes
// part of a host name or a path.
Result<Location> parse_location(std::string_view url);

// A bucket name that goes into a request path as it stands: 1 to 255 of A-Z, a-z, 0-9, ".",
// "-" and "_", and not "." or "..". S3-compatible servers accept more than S3's own rules.
bool valid_bucket_name(std::string_view bucket);
// S3's rules for bucket names, which a host label needs: 3 to 63 of a-z, 0-9, "." and "-",
// starting and ending with a letter or digit, no "..", not an IPv4 address. Other valid names
// are addressed path-style.
bool dns_bucket_name(std::string_view bucket);

// A region that may go into a host name: [a-z0-9-]+.
bool valid_region(std::string_view region);

// The value of an environment variable when it is present and valid UTF-8 (empty counts).
std::optional<std::string> env_var(const char* name);

// The endpoint from AWS_ENDPOINT_URL_S3 or AWS_ENDPOINT_URL without trailing "/", none when
// neither is set. An endpoint whose host text is not a bare host[:port] (a path, a query, user
// information) or whose scheme is not http or https is refused: what is signed as the host must
// be what is sent.
Result<std::optional<std::string>> endpoint_from_env();

// The region from AWS_REGION, AWS_DEFAULT_REGION, the config file's profile section, or
// "us-east-1".
std::string region_from_env();

// The profile in use: AWS_PROFILE, else "default".
std::string profile_name();

// The contents of a shared file: the path in `variable` when set, else {HOME}/.aws/{name}.
std::optional<std::string> home_file(const char* variable, const char* name);

// The value of `key` in `section` of an INI-like text; none when absent.
std::optional<std::string> ini_value(std::string_view text, std::string_view section, std::string_view key);

// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~ (and "/" when keep_slash).
std::string uri_encode(std::string_view bytes, bool keep_slash);

// The name of key k in the bucket: k, or prefix + "/" + k; the empty key is the bucket itself.
std::string full_key(std::string_view prefix, std::string_view key);

struct Address {
    std::string scheme;
    std::string host;  // also the signed host header
    std::string path;  // already percent-encoded
};

// Path-style addressing when an endpoint is set or the bucket holds a ".", virtual-hosted
// otherwise.
Address address(std::string_view bucket, const std::optional<std::string>& endpoint, std::string_view region,
                std::string_view full_key);

}  // namespace zarn_store::s3
