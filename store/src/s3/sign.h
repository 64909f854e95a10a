// Signature Version 4 of the S3 protocol: the canonical request, the string to sign and the
// authorization header of one request, computed from its parts and the request time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn_store::s3 {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::array<uint8_t, 32> sha256(const void* data, size_t len);
// HMAC-SHA256 of `message` under `key`.
std::array<uint8_t, 32> sign(std::string_view key, std::string_view message);
// Two lower-case hex digits per byte.
std::string hex(const uint8_t* data, size_t len);
template <size_t N>
std::string hex(const std::array<uint8_t, N>& a) {
    return hex(a.data(), N);
}

// The query as both the URL and the canonical request carry it: pairs sorted by name then value
// on the raw texts, each side encoded, "name=value" joined by "&".
std::string canonical_query(Pairs query);

struct SigningInput {
    std::string_view method;
    std::string_view host;
    std::string_view path;             // percent-encoded
    std::string_view canonical_query;  // from canonical_query()
    std::string_view payload_hash;     // hex SHA-256 of the body
    std::string_view request_time;     // amz_time()
    std::string_view region;
    std::string_view access_key_id;
    std::string_view secret_access_key;
    const std::optional<std::string>* session_token;
};

struct Signature {
    Pairs signed_headers;  // name and value, sorted; host first
    std::string canonical_request;
    std::string string_to_sign;
    std::string authorization;  // never printed or logged
};

Signature sign_request(const SigningInput& in);

}  // namespace zarn_store::s3
