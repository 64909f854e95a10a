// Any bytes through the readers of S3 and credential-service replies and shared files: the
// first byte picks the reader, the rest is the reply.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "s3/backend.h"
#include "s3/credentials.h"
#include "s3/location.h"

using namespace zarn_store::s3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte only picks the reader and is left out of the reply, so a one-byte input gives
    // every reader an empty reply.
    std::span<const uint8_t> body(data + 1, size - 1);
    std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    // Every byte value lands on one of five cases; 4, 9, 14 and so on reach the default branch.
    switch (data[0] % 5) {
        case 0:
            for (const char* tag : {"Code", "Region", "UploadId", "Error"})
                if (auto t = xml_text(body, tag); t && t->size() > body.size()) std::abort();
            break;
        case 1: {
            ListingPage page = read_listing_page(body, "p/");
            for (const auto& [name, n] : page.entries)
                if (name.size() > 3 * body.size()) std::abort();
            break;
        }
        case 2:
            for (const char* key : {"AccessKeyId", "Token", "Expiration"})
                if (auto v = json_string(text, key); v && v->size() > text.size()) std::abort();
            break;
        case 3: {
            // A fixed current time makes the result depend on the text alone, and any text must
            // give a lifetime from 0 to kMaxLifetime.
            int64_t life = lifetime_seconds(std::string(text), 1700000000);
            if (life < 0 || life > kMaxLifetime) std::abort();
            break;
        }
        default:
            if (auto v = ini_value(text, "default", "region"); v && v->size() > text.size()) std::abort();
            // Percent-encoding writes each byte as at most three characters, as a space becomes
            // "%20", so the output is at most three times the input.
            if (uri_encode(text, true).size() > 3 * text.size()) std::abort();
            break;
    }
    return 0;
}
