// Object operations of the S3 backend: length, ranged reads on 8 threads, single and multipart
// writes, removal.
#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "error.h"
#include "s3/backend.h"
#include "s3/location.h"

namespace zarn_store::s3 {
namespace {

// The text of the reply's first Code element, or empty when the body has none or is not valid
// UTF-8 (xml_text refuses such bodies).
std::string code_of(const Response& r) { return xml_text(r.body, "Code").value_or(""); }

// Status and S3 error code for messages, e.g. "404 NoSuchKey"; without a Code element it is the
// status followed by a space.
std::string status_text(const Response& r) { return cat({std::to_string(r.status), " ", code_of(r)}); }

// The most body bytes a reply may bring when n are expected. It is never below kXmlReplyCap, so an
// error reply's XML can still be read. It is clamped to size_t where size_t is narrower than 64
// bits.
size_t body_cap(uint64_t n) {
    uint64_t cap = std::max<uint64_t>(n, kXmlReplyCap);
    return cap > std::numeric_limits<size_t>::max() ? std::numeric_limits<size_t>::max() : static_cast<size_t>(cap);
}

}  // namespace

// A HEAD request. A failed request, a status other than 200, and a missing or non-decimal
// content-length all give none, so an absent object and an unreachable server look alike here.
std::optional<uint64_t> S3Backend::len(std::string_view key) {
    Result<Response> r = request_with("HEAD", key, {}, {}, {}, 0);
    if (!r || r->status != 200) return std::nullopt;
    std::optional<std::string> v = r->header("content-length");
    if (!v) return std::nullopt;
    return parse_u64(*v);
}

// A transport failure also reads as "does not exist", since it goes through len.
bool S3Backend::exists(std::string_view key) { return len(key).has_value(); }

Result<zarn::Bytes> S3Backend::read(std::string_view key) {
    return read_bounded(key, std::nullopt, std::numeric_limits<uint64_t>::max());
}

// The object must be exactly len bytes: len is both the expected length and the limit.
Result<zarn::Bytes> S3Backend::read_expecting(std::string_view key, uint64_t len) { return read_bounded(key, len, len); }

Result<zarn::Bytes> S3Backend::read_at_most(std::string_view key, uint64_t max) {
    return read_bounded(key, std::nullopt, max);
}

// The first GET asks for the first piece. A 200 means the whole object came back. A 206 carries
// the total size in content-range, and the rest is fetched in pieces by kReadWorkers threads. Each
// later piece is tied to the first reply's ETag.
Result<zarn::Bytes> S3Backend::read_bounded(std::string_view key, std::optional<uint64_t> expected, uint64_t max) {
    const std::string name = full(key);
    // A server that ignores the range sends the whole object: as long as the recorded length, or
    // without one, no longer than the piece asked for or the most allowed.
    size_t first_cap = body_cap(expected ? *expected : std::min(kPieceSize, max));
    Result<Response> first = request_with("GET", key, {}, {}, {{"range", cat({"bytes=0-", std::to_string(kPieceSize - 1)})}},
                                          first_cap);
    if (!first) {
        // A reply longer than allowed: with a recorded length, an object of another length; without
        // one, perhaps a server that ignores the range and sent an object larger than a piece,
        // whose length from a length request then bounds a second read.
        if (first.error().kind() != ErrorKind::InvalidData) return std::move(first).error();
        // With a recorded length, or a limit within one piece, an over-long reply already proves
        // the stored object is of the wrong size.
        if (expected || max <= kPieceSize) return bad("stored length");
        std::optional<uint64_t> n = len(key);
        // An object that fits in one piece cannot explain the long reply by an ignored range, so
        // the transport error stands.
        if (!n || *n <= kPieceSize) return std::move(first).error();
        if (*n > max) return bad("stored length");
        return read_bounded(key, n, max);
    }
    Response& r = first.value();
    if (r.status == 200) {
        if (expected && r.body.size() != *expected) return bad("stored length");
        return std::move(r.body);
    }
    if (r.status == 404) return Error(ErrorKind::NotFound, cat({"S3 GET ", name, ": not found"}));
    // 416 for "bytes=0-" means there is no first byte, i.e. an empty object.
    if (r.status == 416) {
        if (expected && *expected != 0) return bad("stored length");
        return zarn::Bytes{};
    }
    if (r.status != 206) return other(cat({"S3 GET ", name, ": ", status_text(r)}));

    std::optional<std::string> range = r.header("content-range");
    std::optional<uint64_t> total;
    if (range) {
        std::string_view v = *range;
        size_t slash = v.rfind('/');
        // The size is the text after the last "/": "bytes 0-8388607/20000000" gives 20000000. An
        // unknown size "*" does not parse and fails below.
        total = parse_u64(trim(slash == std::string_view::npos ? v : v.substr(slash + 1)));
    }
    if (!total) return other(cat({"S3 GET ", name, ": a range without its size"}));
    // The claimed size is the server's word: checked against what the caller allows before
    // anything is allocated for it.
    if ((expected && *total != *expected) || *total > max) return bad("stored length");
    // The first reply held everything, e.g. total 1000 when a piece was asked for.
    if (r.body.size() >= *total) return std::move(r.body);
    if (*total > std::numeric_limits<size_t>::max())
        return Error(ErrorKind::OutOfMemory, cat({"S3 GET ", name, ": the object is too large to hold"}));
    // Sent as if-match with every later range. If the object changes between requests, a piece
    // comes back as something other than 206 and the read fails instead of mixing versions.
    const std::string etag = r.header("etag").value_or("");

    zarn::Bytes out;
    // Allocation failure of a server-claimed size becomes an OutOfMemory error rather than an
    // exception.
    try {
        out.resize(static_cast<size_t>(*total));
    } catch (const std::bad_alloc&) {
        return Error(ErrorKind::OutOfMemory, cat({"S3 GET ", name, ": no memory for ", std::to_string(*total), " bytes"}));
    }
    std::copy(r.body.begin(), r.body.end(), out.begin());

    struct Range {
        uint64_t start;
        uint64_t size;
    };
    std::vector<Range> ranges;
    // The remaining ranges go in piece steps, with the last one shorter. With an 8 MiB piece and a
    // total of 20 MiB after an 8 MiB first body, they are {8 MiB, 8 MiB} and {16 MiB, 4 MiB}.
    for (uint64_t at = r.body.size(); at < *total; at += kPieceSize) ranges.push_back({at, std::min(kPieceSize, *total - at)});
    // The first body is already copied into out; its memory is released before the workers start.
    r.body = {};
    // ranges_mutex guards the work list and error_mutex guards failure. Writes into out need no
    // lock because the ranges never overlap.
    std::mutex ranges_mutex, error_mutex;
    std::optional<Error> failure;

    // Each worker takes ranges until the list is empty or one of its own fetches fails. Other
    // workers keep going after a failure. When several fail, the error stored last is the one
    // returned.
    auto worker = [&] {
        for (;;) {
            Range g;
            {
                std::lock_guard<std::mutex> lock(ranges_mutex);
                if (ranges.empty()) return;
                g = ranges.back();  // from the end of the object backwards
                ranges.pop_back();
            }
            Pairs headers = {{"range", cat({"bytes=", std::to_string(g.start), "-", std::to_string(g.start + g.size - 1)})}};
            if (!etag.empty()) headers.emplace_back("if-match", etag);
            // The cap is the piece size (or the XML cap), so a longer reply fails in the
            // transport.
            Result<Response> part = request_with("GET", key, {}, {}, headers, body_cap(g.size));
            std::optional<Error> e;
            if (!part) e = std::move(part).error();
            else if (part->status != 206 || part->body.size() != g.size)
                e = other(cat({"S3 GET ", name, " range at ", std::to_string(g.start), ": ", status_text(part.value())}));
            if (e) {
                std::lock_guard<std::mutex> lock(error_mutex);
                failure = std::move(e);
                return;
            }
            // Each piece lands at its own offset, so completion order does not matter.
            std::copy(part->body.begin(), part->body.end(), out.begin() + static_cast<ptrdiff_t>(g.start));
        }
    };
    std::vector<std::thread> workers;
    // All kReadWorkers threads start even when there are fewer ranges. The extra ones find the
    // list empty and return at once.
    for (int i = 0; i < kReadWorkers; ++i) workers.emplace_back(worker);
    for (auto& t : workers) t.join();
    if (failure) return std::move(*failure);
    return out;
}

Status S3Backend::write(std::string_view key, std::span<const uint8_t> bytes) {
    // Bodies longer than one piece go through a multipart upload; the rest go in a single PUT.
    if (bytes.size() > kPieceSize) return write_parts(key, bytes);
    Result<Response> r = request_with("PUT", key, {}, bytes, {}, kXmlReplyCap);
    if (!r) return std::move(r).error();
    if (r->status != 200) return other(cat({"S3 PUT ", full(key), ": ", status_text(r.value())}));
    return {};
}

// The upload is created and its UploadId read. Parts numbered from 1 are sent by up to
// kUploadWorkers threads, each keeping its ETag in its own slot. The completion document then
// lists them in order. Any failed part or failed completion aborts the upload.
Status S3Backend::write_parts(std::string_view key, std::span<const uint8_t> bytes) {
    const std::string name = full(key);
    Result<Response> init = request_with("POST", key, {{"uploads", ""}}, {}, {}, kXmlReplyCap);
    if (!init) return std::move(init).error();
    std::optional<std::string> upload_id = xml_text(init->body, "UploadId");
    if (init->status != 200 || !upload_id) return other(cat({"S3 create upload ", name, ": ", status_text(init.value())}));

    // Ceiling division: 20 MiB with 8 MiB pieces gives 3 parts.
    const size_t parts = static_cast<size_t>((bytes.size() + kPieceSize - 1) / kPieceSize);
    struct Slot {
        std::mutex mutex;
        // Empty until that part has been attempted; then an ETag or the error.
        std::optional<Result<std::string>> result;
    };
    std::vector<Slot> slots(parts);
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (;;) {
            // The counter hands each part index to exactly one worker. Relaxed order is enough
            // because results are published through the slot mutex and the joins.
            size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= parts) return;
            size_t start = i * kPieceSize;
            std::span<const uint8_t> piece = bytes.subspan(start, std::min<size_t>(kPieceSize, bytes.size() - start));
            // S3 part numbers start at 1, so index i is part i+1.
            std::string number = std::to_string(i + 1);
            Result<Response> r =
                request_with("PUT", key, {{"partNumber", number}, {"uploadId", *upload_id}}, piece, {}, kXmlReplyCap);
            std::lock_guard<std::mutex> lock(slots[i].mutex);
            if (!r) {
                slots[i].result.emplace(std::move(r).error());
                continue;
            }
            std::optional<std::string> etag = r->header("etag");
            if (r->status == 200 && etag) slots[i].result.emplace(std::move(*etag));
            else slots[i].result.emplace(other(cat({"S3 upload part ", number, " of ", name, ": ", status_text(r.value())})));
        }
    };
    std::vector<std::thread> workers;
    // No more threads than parts.
    for (size_t i = 0; i < std::min(kUploadWorkers, parts); ++i) workers.emplace_back(worker);
    for (auto& t : workers) t.join();

    const Pairs upload = {{"uploadId", *upload_id}};
    // The abort's own outcome is ignored; the error returned is the one that caused it.
    auto abort_upload = [&] { (void)request_with("DELETE", key, upload, {}, {}, kXmlReplyCap); };
    std::string doc = "<CompleteMultipartUpload>";
    for (size_t i = 0; i < parts; ++i) {
        std::lock_guard<std::mutex> lock(slots[i].mutex);
        ZARN_ASSERT(slots[i].result.has_value(), "every part is attempted");
        Result<std::string>& part = *slots[i].result;
        // The first failed part in number order decides the returned error.
        if (!part) {
            abort_upload();
            return part.error();
        }
        std::string etag = part.value();
        size_t at = 0;
        while ((at = etag.find('&', at)) != std::string::npos) etag.replace(at++, 1, "&amp;");
        at = 0;
        while ((at = etag.find('<', at)) != std::string::npos) etag.replace(at, 1, "&lt;");
        doc += cat({"<Part><PartNumber>", std::to_string(i + 1), "</PartNumber><ETag>", etag, "</ETag></Part>"});
    }
    doc += "</CompleteMultipartUpload>";

    Result<Response> done = request_with("POST", key, upload, {reinterpret_cast<const uint8_t*>(doc.data()), doc.size()},
                                         {}, kXmlReplyCap);
    if (!done) return std::move(done).error();
    std::string code = code_of(done.value());
    bool has_error = xml_text(done->body, "Error").has_value();
    // Success needs status 200 and also a body without an Error or Code element.
    if (done->status == 200 && !has_error && code.empty()) return {};
    // A completion whose first reply was lost and was sent again finds the upload gone: the
    // object is there when its length is ours.
    if (done->status == 404 && code == "NoSuchUpload" && len(key) == std::optional<uint64_t>(bytes.size())) return {};
    // Aborting after a failed completion releases the uploaded parts.
    abort_upload();
    return other(cat({"S3 complete upload ", name, ": ", status_text(done.value())}));
}

Status S3Backend::remove(std::string_view key) {
    Result<Response> r = request_with("DELETE", key, {}, {}, {}, kXmlReplyCap);
    if (!r) return std::move(r).error();
    // 404 counts as success, so removing a missing key is not an error.
    if (r->status == 204 || r->status == 404) return {};
    return other(cat({"S3 DELETE ", full(key), ": ", status_text(r.value())}));
}

}  // namespace zarn_store::s3
