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

#include "lib/backend.h"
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

// The largest piece of an object that travels in one request: the first range of a read, every
// later range, a whole single PUT and every multipart part but the last.
inline constexpr uint64_t kPieceSize = 16u << 20;
inline constexpr int kReadWorkers = 8;
inline constexpr size_t kUploadWorkers = 8;

// One ListObjectsV2 page: the entries under the listing prefix (names without it) and the token
// of the next page when the listing is truncated.
struct ListingPage {
    Listing entries;
    std::optional<std::string> next_token;
};
ListingPage read_listing_page(std::span<const uint8_t> body, std::string_view listing_prefix);

class S3Backend final : public Backend {
public:
    // Builds the backend of an s3://bucket/prefix location with the endpoint and region of the
    // environment and config file. Errors are of kind invalid input.
    static Result<std::unique_ptr<S3Backend>> open(std::string_view url, Settings settings = {});

    // One request with the backend's policy: credentials before every attempt, up to 4 attempts
    // with pauses of 0.2, 0.4 and 0.8 s for transport failures and 500/502/503/504/429, one
    // switch to the region a 301 or 400 names, renewed credentials after ExpiredToken. Every
    // other reply is returned whatever its status. A reply body longer than max_body fails the
    // request at once, with kind invalid data. The empty key addresses the bucket itself.
    Result<Response> request_with(std::string_view method, std::string_view key, const Pairs& query,
                                  std::span<const uint8_t> body, const Pairs& extra_headers, size_t max_body);

    // One signed attempt, no retry.
    Result<Response> send(std::string_view method, std::string_view key, const Pairs& query,
                          const Pairs& extra_headers, std::span<const uint8_t> body, const Credentials& credentials,
                          size_t max_body);

    // The store's operations. A read fetches the first piece, learns the size from it and
    // fetches the rest in pieces from the end on 8 threads; a write above one piece is a
    // multipart upload on up to 8 threads. A first reply of more than the piece it asked for (a
    // server that ignores ranges) is refused; the object's length from a length request then
    // bounds a second read.
    Result<zarn::Bytes> read(std::string_view key) override;
    Status write(std::string_view key, std::span<const uint8_t> bytes) override;
    Status remove(std::string_view key) override;
    bool exists(std::string_view key) override;
    std::optional<uint64_t> len(std::string_view key) override;
    Result<Listing> list() override;

    // A read of an object whose stored length is known: a reply that claims another size is
    // "store: stored length" before anything is allocated for it.
    Result<zarn::Bytes> read_expecting(std::string_view key, uint64_t len) override;
    // A read of an object that may not be longer than `max`: a reply that claims more is
    // "store: stored length" before anything is allocated for it.
    Result<zarn::Bytes> read_at_most(std::string_view key, uint64_t max) override;

    const std::string& bucket() const { return bucket_; }
    const std::string& prefix() const { return prefix_; }
    const std::optional<std::string>& endpoint() const { return endpoint_; }
    std::string region() const;
    CredentialCache& credentials() { return credentials_; }

private:
    Result<zarn::Bytes> read_bounded(std::string_view key, std::optional<uint64_t> expected, uint64_t max);
    Status write_parts(std::string_view key, std::span<const uint8_t> bytes);
    // The object's name in messages: the prefix, "/" and the key.
    std::string full(std::string_view key) const;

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
