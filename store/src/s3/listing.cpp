// The S3 backend's listing: ListObjectsV2 pages under the store's prefix.
#include <algorithm>
#include <set>

#include "s3/backend.h"
#include "s3/location.h"

namespace zarn_store::s3 {
namespace {

// The span aliases the view's bytes without copying, so it is valid only while the source text
// lives.
std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

ListingPage read_listing_page(std::span<const uint8_t> body, std::string_view prefix) {
    ListingPage page;
    // All searches run on this converted copy of the body.
    std::string text = lossy_utf8({reinterpret_cast<const char*>(body.data()), body.size()});
    size_t at = 0;
    while ((at = text.find("<Contents>", at)) != std::string::npos) {
        size_t end = text.find("</Contents>", at);
        // An element with no closing tag runs to the end of the text, and the loop then stops.
        end = end == std::string::npos ? text.size() : end;
        std::string_view element = std::string_view(text).substr(at, end - at);
        at = end;
        std::optional<std::string> key = xml_text(bytes_of(element), "Key");
        std::optional<std::string> size = xml_text(bytes_of(element), "Size");
        std::optional<uint64_t> n = size ? parse_u64(*size) : std::nullopt;
        // The server lists only keys under the prefix; anything else is not the store's.
        if (!key || !n || key->compare(0, prefix.size(), prefix) != 0) continue;
        page.entries.emplace_back(key->substr(prefix.size()), *n);
    }
    // Truncation and the next token are read from the whole body, not from an element.
    if (xml_text(body, "IsTruncated") == std::optional<std::string>("true"))
        page.next_token = xml_text(body, "NextContinuationToken");
    return page;
}

Result<Listing> S3Backend::list() {
    // The trailing slash keeps the prefix "x" from matching keys under "xy/".
    const std::string prefix = prefix_.empty() ? std::string() : cat({prefix_, "/"});
    Listing entries;
    std::optional<std::string> token;
    std::set<std::string> tokens;
    for (;;) {
        Pairs query = {{"list-type", "2"}, {"prefix", prefix}};
        if (token) query.emplace_back("continuation-token", *token);
        Result<Response> r = request_with("GET", "", query, {}, {}, kXmlReplyCap);
        if (!r) return std::move(r).error();
        // Any status other than 200 fails the listing, with the service's error Code when the body
        // has one.
        if (r->status != 200)
            return other(cat({"S3 list ", bucket_, ": ", std::to_string(r->status), " ",
                              xml_text(r->body, "Code").value_or("")}));
        ListingPage page = read_listing_page(r->body, prefix);
        entries.insert(entries.end(), std::make_move_iterator(page.entries.begin()),
                       std::make_move_iterator(page.entries.end()));
        token = std::move(page.next_token);
        if (!token) break;
        // A server that hands out a token twice would page forever.
        if (!tokens.insert(*token).second)
            return other(cat({"S3 list ", bucket_, ": the listing repeats a continuation token"}));
    }
    // Sorting the concatenated pages gives one order whatever the split into pages.
    std::sort(entries.begin(), entries.end());
    return entries;
}

}  // namespace zarn_store::s3
