// Signature Version 4 signing with SHA-256 and HMAC from OpenSSL's libcrypto.
#include "s3/sign.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>

#include "error.h"
#include "s3/location.h"
#include "s3/result.h"

namespace zarn_store::s3 {

// One-shot SHA-256 of len bytes.
std::array<uint8_t, 32> sha256(const void* data, size_t len) {
    std::array<uint8_t, 32> out{};
    SHA256(static_cast<const unsigned char*>(data), len, out.data());
    return out;
}

// The key length goes through an int cast, so keys are short: the secret or a 32-byte derived key.
std::array<uint8_t, 32> sign(std::string_view key, std::string_view message) {
    std::array<uint8_t, 32> out{};
    unsigned int n = 0;
    const unsigned char* r = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                                  reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                  out.data(), &n);
    // A null result or a digest not of 32 bytes stops the program.
    ZARN_ASSERT(r != nullptr && n == 32, "HMAC-SHA256 is available");
    return out;
}

std::string hex(const uint8_t* data, size_t len) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s(len * 2, '0');
    for (size_t i = 0; i < len; ++i) {
        s[2 * i] = kHex[data[i] >> 4];
        s[2 * i + 1] = kHex[data[i] & 15];
    }
    return s;
}

// Sorted on raw texts before encoding, by name then value. An empty value still gets "=":
// {"uploads", ""} becomes "uploads=".
std::string canonical_query(Pairs query) {
    std::sort(query.begin(), query.end());
    std::string out;
    for (const auto& [name, value] : query) {
        if (!out.empty()) out += '&';
        out += uri_encode(name, false);
        out += '=';
        out += uri_encode(value, false);
    }
    return out;
}

Signature sign_request(const SigningInput& in) {
    Signature s;
    s.signed_headers = {{"host", std::string(in.host)},
                        {"x-amz-content-sha256", std::string(in.payload_hash)},
                        {"x-amz-date", std::string(in.request_time)}};
    if (in.session_token != nullptr && in.session_token->has_value())
        s.signed_headers.emplace_back("x-amz-security-token", **in.session_token);
    // Sorting by name gives host, x-amz-content-sha256, x-amz-date, then x-amz-security-token when
    // present. The same order serves the header block and the SignedHeaders list.
    std::sort(s.signed_headers.begin(), s.signed_headers.end());

    std::string names, block;
    for (const auto& [name, value] : s.signed_headers) {
        if (!names.empty()) names += ';';
        names += name;
        block.append(name).append(":").append(value).append("\n");
    }
    // The header block ends in "\n" and is followed by another, leaving the blank line the format
    // needs before the names.
    s.canonical_request =
        cat({in.method, "\n", in.path, "\n", in.canonical_query, "\n", block, "\n", names, "\n", in.payload_hash});

    std::string_view time = in.request_time;
    // The YYYYMMDD part of the request time, before "T", starts the credential scope.
    std::string date(time.substr(0, time.find('T')));
    std::string scope = cat({date, "/", in.region, "/s3/aws4_request"});
    s.string_to_sign = cat({"AWS4-HMAC-SHA256\n", time, "\n", scope, "\n",
                            hex(sha256(s.canonical_request.data(), s.canonical_request.size()))});

    // The key is derived by HMAC chaining over date, region, service and "aws4_request", each step
    // keyed with the previous raw 32-byte result.
    auto k1 = sign(cat({"AWS4", in.secret_access_key}), date);
    auto k2 = sign({reinterpret_cast<const char*>(k1.data()), k1.size()}, in.region);
    auto k3 = sign({reinterpret_cast<const char*>(k2.data()), k2.size()}, "s3");
    auto k4 = sign({reinterpret_cast<const char*>(k3.data()), k3.size()}, "aws4_request");
    std::string signature = hex(sign({reinterpret_cast<const char*>(k4.data()), k4.size()}, s.string_to_sign));
    s.authorization = cat({"AWS4-HMAC-SHA256 Credential=", in.access_key_id, "/", scope, ", SignedHeaders=", names,
                           ", Signature=", signature});
    return s;
}

}  // namespace zarn_store::s3
