// Object operations and listing against a scripted loopback server: ranges from the end with
// If-Match, multipart uploads and their aborts, removal statuses, paging.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "s3/backend.h"
#include "s3/location.h"
#include "s3_test_util.h"
#include "zarn.h"
#include "zarn_store.h"

namespace zarn_store::s3 {
namespace {

using testing::EnvGuard;
using testing::pattern;
using testing::span_of;
using testing::FakeServer;
using testing::reply;
using testing::Reply;
using testing::Seen;

// Piece size of 16 MiB (16777216 bytes). The tests expect writes up to this size to go as one PUT
// and larger ones as multipart, and every read to start with the range bytes=0-16777215.
constexpr uint64_t kPiece = 16u << 20;

// Minimal S3 error document. The backend quotes its Code in messages, as in "403 AccessDenied".
std::string error_body(const std::string& code) { return "<Error><Code>" + code + "</Code></Error>"; }

// Returns the raw value of the first query parameter called `name`, without percent-decoding. It
// returns an empty string when there is no '?', no such parameter, or the parameter has no '='.
// Example: for "/bucket/7?partNumber=2&uploadId=up0" and "uploadId", the first pair "partNumber=2"
// does not match, `at` moves to 13, and the pair "uploadId=up0" gives "up0".
std::string query_value(const std::string& target, const std::string& name) {
    size_t q = target.find('?');
    if (q == std::string::npos) return {};
    std::string query = target.substr(q + 1);
    // The bound is `<=` rather than `<` so that an empty last pair after a trailing '&' is still
    // looked at; `amp` falls back to the end of the query.
    for (size_t at = 0; at <= query.size();) {
        size_t amp = query.find('&', at);
        if (amp == std::string::npos) amp = query.size();
        std::string pair = query.substr(at, amp - at);
        size_t eq = pair.find('=');
        // When there is no '=', `substr(0, npos)` is the whole pair, so a bare name still matches
        // and yields "".
        if (pair.substr(0, eq) == name) return eq == std::string::npos ? "" : pair.substr(eq + 1);
        at = amp + 1;
    }
    return {};
}

// A small in-memory S3: enough of objects, ranges, ETags and multipart uploads for the backend.
class MiniS3 {
public:
    // Keyed by the request path without its query, bucket included, as in "/bucket/pre/k1".
    std::map<std::string, std::string> objects;  // by path
    // Upload id, then part number, then part body. Being ordered maps, the parts are joined in
    // ascending part number at completion, whatever order they arrived in.
    std::map<std::string, std::map<int, std::string>> uploads;
    // Guards every field. The backend's range workers can reach the handler at the same time.
    std::mutex mutex;
    // Counter behind the ids "up0", "up1", and so on, per MiniS3 instance. The abort target
    // checked in MultipartFailures relies on the first id being up0.
    int next_upload = 0;

    // The branches are tried in order. The multipart cases carry a query and must be matched
    // before the plain PUT and DELETE, which would otherwise take them.
    Reply operator()(const Seen& s) {
        std::lock_guard<std::mutex> lock(mutex);
        std::string path = s.target.substr(0, s.target.find('?'));
        bool has_query = s.target.find('?') != std::string::npos;
        std::string upload = query_value(s.target, "uploadId");
        // Initiation is recognised by the exact suffix "?uploads=", the form the backend sends for
        // an empty parameter.
        if (s.method == "POST" && s.target.ends_with("?uploads=")) {
            std::string id = "up" + std::to_string(next_upload++);
            // Creates the empty part map, so that later part PUTs and the completion find the
            // upload.
            uploads[id];
            return reply(200, "<InitiateMultipartUploadResult><UploadId>" + id + "</UploadId></InitiateMultipartUploadResult>");
        }
        // Any PUT with a query counts as a part upload. An unknown uploadId gets 404 NoSuchUpload.
        if (s.method == "PUT" && has_query) {
            auto it = uploads.find(upload);
            if (it == uploads.end()) return reply(404, error_body("NoSuchUpload"));
            int n = std::stoi(query_value(s.target, "partNumber"));
            it->second[n] = s.body;
            // Part ETags are predictable ("etag-N"), so the test can rebuild the exact completion
            // document the backend must send.
            return reply(200, "", {{"ETag", "\"etag-" + std::to_string(n) + "\""}});
        }
        // Completion joins the parts into the object and erases the upload. A repeated completion
        // therefore meets 404 NoSuchUpload, the case the lost-reply test depends on.
        if (s.method == "POST" && has_query) {
            auto it = uploads.find(upload);
            if (it == uploads.end()) return reply(404, error_body("NoSuchUpload"));
            std::string all;
            for (auto& [n, data] : it->second) all += data;
            objects[path] = all;
            uploads.erase(it);
            return reply(200, "<CompleteMultipartUploadResult><ETag>\"m-2\"</ETag></CompleteMultipartUploadResult>");
        }
        // An abort answers 204 even for an unknown id.
        if (s.method == "DELETE" && has_query) {
            uploads.erase(upload);
            return reply(204);
        }
        if (s.method == "PUT") {
            objects[path] = s.body;
            return reply(200, "", {{"ETag", "\"e\""}});
        }
        // The remaining requests (DELETE, HEAD and GET) all need the stored object.
        auto it = objects.find(path);
        if (s.method == "DELETE") {
            // Deleting a missing key answers 404, which the backend's remove counts as success.
            if (it == objects.end()) return reply(404, error_body("NoSuchKey"));
            objects.erase(it);
            return reply(204);
        }
        if (it == objects.end()) return reply(404, error_body("NoSuchKey"));
        const std::string& data = it->second;
        // HEAD reports only the length, which the backend reads as the object size.
        if (s.method == "HEAD") return reply(200, "", {{"Content-Length", std::to_string(data.size())}});
        std::optional<std::string> range = s.header("range");
        if (!range) return reply(200, data);
        // Every 206 below carries the ETag "v1". A later range that echoes it in If-Match passes,
        // and any other value gets 412.
        if (s.header("if-match") && *s.header("if-match") != "\"v1\"") return reply(412, error_body("PreconditionFailed"));
        // Parses "bytes=a-b". `substr(6)` skips "bytes=", and stoull stops at the '-'.
        uint64_t a = std::stoull(range->substr(6)), b = std::stoull(range->substr(range->find('-') + 1));
        // A start at or past the end gets 416. For an empty object this is what the first range
        // meets.
        if (a >= data.size()) return reply(416, error_body("InvalidRange"));
        // The end is clamped to the last byte. For a 2*kPiece+7 object (33554439 bytes), a request
        // for 33554432-50331647 would end at 33554438.
        b = std::min<uint64_t>(b, data.size() - 1);
        // Content-Range ends with the total size, from which the backend plans its later ranges.
        return reply(206, data.substr(a, b - a + 1),
                     {{"Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(data.size())},
                      {"ETag", "\"v1\""}});
    }
};

struct Fixture {
    EnvGuard env;
    FakeServer server;
    // Shared so that replacement handlers in the tests can hold their own copy and still reach the
    // same objects and uploads.
    std::shared_ptr<MiniS3> s3 = std::make_shared<MiniS3>();
    std::unique_ptr<S3Backend> backend;

    // The endpoint and keys are placed in the environment before the backend is opened, pointing
    // it at the loopback server.
    explicit Fixture(const std::string& location = "s3://bucket") {
        EnvGuard::set("AWS_ENDPOINT_URL", server.url());
        EnvGuard::set("AWS_ACCESS_KEY_ID", "AK");
        EnvGuard::set("AWS_SECRET_ACCESS_KEY", "SK");
        auto b = S3Backend::open(location, testing::loopback_settings());
        // A constructor cannot use ASSERT_* (gtest's fatal assertions need a void function), so a
        // failed open aborts the test binary.
        if (!b.ok()) std::abort();
        backend = std::move(b.value());
        // Default handler: every request goes to the in-memory S3.
        server.handle([s3 = s3](const Seen& s) { return (*s3)(s); });
    }
};


TEST(S3Objects, RoundTripsAtPieceBoundaries) {
    Fixture f("s3://bucket/pre");
    // The sizes 0, 1, kPiece, kPiece+1 and 40 MiB straddle the single-PUT/multipart boundary and
    // the first-range boundary. Each pattern is seeded by its size.
    for (uint64_t n : {uint64_t{0}, uint64_t{1}, kPiece, kPiece + 1, uint64_t{40} << 20}) {
        const std::string data = pattern(n, static_cast<uint32_t>(n));
        std::string key = "k" + std::to_string(n);
        size_t before = f.server.seen().size();
        ASSERT_TRUE(f.backend->write(key, span_of(data)).ok()) << n;
        std::vector<Seen> seen = f.server.seen();
        // Up to kPiece bytes, a write is one PUT whose path is the bucket, the location's prefix
        // and the key.
        if (n <= kPiece) {
            ASSERT_EQ(seen.size() - before, 1u);
            EXPECT_EQ(seen[before].method, "PUT");
            EXPECT_EQ(seen[before].target, "/bucket/pre/" + key);
        } else {
            // initiate, parts, complete
            size_t parts = (n + kPiece - 1) / kPiece;
            // The part count is ceil(n / kPiece). kPiece+1 gives 2 parts and 4 requests; 40 MiB
            // gives 3 parts (16+16+8 MiB) and 5 requests.
            ASSERT_EQ(seen.size() - before, parts + 2);
            EXPECT_EQ(seen.back().method, "POST");
            // The completion must list every part in order, with the ETag MiniS3 gave it.
            std::string doc = "<CompleteMultipartUpload>";
            for (size_t i = 1; i <= parts; ++i)
                doc += "<Part><PartNumber>" + std::to_string(i) + "</PartNumber><ETag>\"etag-" + std::to_string(i) +
                       "\"</ETag></Part>";
            EXPECT_EQ(seen.back().body, doc + "</CompleteMultipartUpload>");
        }
        EXPECT_EQ(f.backend->len(key), std::optional<uint64_t>(n));
        EXPECT_TRUE(f.backend->exists(key));
        before = f.server.seen().size();
        Result<zarn::Bytes> back = f.backend->read(key);
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_TRUE(std::string(back->begin(), back->end()) == data) << n;
        seen = f.server.seen();
        // Every read, even of 0 bytes, starts with the first piece. For n = 0, MiniS3 answers 416,
        // which the backend reads as an empty object.
        EXPECT_EQ(seen[before].header("range"), "bytes=0-16777215");
        // At 40 MiB, two later ranges follow the first. Each carries If-Match with the first
        // reply's ETag. They are collected in a set because their order is not fixed.
        if (n == (uint64_t{40} << 20)) {
            ASSERT_EQ(seen.size() - before, 3u);
            std::set<std::string> later;
            for (size_t i = before + 1; i < seen.size(); ++i) {
                later.insert(*seen[i].header("range"));
                EXPECT_EQ(seen[i].header("if-match"), "\"v1\"");
            }
            EXPECT_EQ(later, (std::set<std::string>{"bytes=16777216-33554431", "bytes=33554432-41943039"}));
        } else {
            // A single request suffices up to kPiece bytes. kPiece+1 needs one more, for the
            // single byte 16777216-16777216.
            EXPECT_EQ(seen.size() - before, n <= kPiece ? 1u : 2u) << n;
        }
    }
    ASSERT_TRUE(f.backend->remove("k1").ok());
    EXPECT_FALSE(f.backend->exists("k1"));
    EXPECT_TRUE(f.backend->remove("k1").ok());  // already gone: 404 is success
    Result<zarn::Bytes> missing = f.backend->read("k1");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    // The message names the key with the location's prefix but without the bucket.
    EXPECT_EQ(missing.error().message(), "S3 GET pre/k1: not found");
}

TEST(S3Objects, LaterRangesAreEachFetchedOnce) {
    Fixture f;
    // 2*kPiece+7 bytes: one first piece and two later ranges, the last only 7 bytes long.
    const std::string data = pattern(2 * kPiece + 7, 5);
    f.s3->objects["/bucket/big"] = data;
    // One worker at a time answers, so the order of requests is the order ranges are taken.
    std::mutex serial;
    f.server.handle([&](const Seen& s) {
        std::lock_guard<std::mutex> lock(serial);
        // Only the first piece is answered at once. Each later range holds the lock for 30 ms
        // before being served.
        std::this_thread::sleep_for(std::chrono::milliseconds(s.header("range") == "bytes=0-16777215" ? 0 : 30));
        return (*f.s3)(s);
    });
    Result<zarn::Bytes> back = f.backend->read("big");
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(std::string(back->begin(), back->end()) == data);
    std::vector<Seen> seen = f.server.seen();
    // Exactly three requests means no range was asked for twice.
    ASSERT_EQ(seen.size(), 3u);
    // Every later range is fetched once. The workers take them from the end,
    // but two workers start together, so the order in which their requests
    // arrive is up to the scheduler and is not checked.
    std::set<std::string> ranges;
    for (size_t i = 1; i < seen.size(); ++i) ranges.insert(*seen[i].header("range"));
    // The last range is already clamped by the backend to the object's end, 33554438, which it
    // knows from the first reply's total.
    EXPECT_EQ(ranges, (std::set<std::string>{"bytes=16777216-33554431", "bytes=33554432-33554438"}));
}

TEST(S3Objects, ReadReplies) {
    Fixture f;
    const std::string piece = pattern(kPiece, 1);
    struct Case {
        std::vector<testing::Reply> replies;
        std::optional<std::string> data;  // none: fails with the message
        std::string message;
    };
    // The cases in order: a 416 or an empty 200 means an empty object; a 200 is taken whole; a 206
    // whose total equals the piece ends the read. A total of "*", no Content-Range or a negative
    // total are refused. A 403 is reported with its code. A total of 16777300 leaves 84 bytes for
    // a second request, which fails on 412, on a 200 instead of a 206, or on a 206 one byte short
    // at 83.
    std::vector<Case> cases = {
        {{reply(416, error_body("InvalidRange"))}, std::string(), ""},
        {{reply(200, "")}, std::string(), ""},
        {{reply(200, "whole object, range ignored")}, std::string("whole object, range ignored"), ""},
        {{reply(206, piece, {{"Content-Range", "bytes 0-16777215/16777216"}})}, piece, ""},
        {{reply(206, "abc", {{"Content-Range", "bytes 0-2/*"}})}, std::nullopt, "S3 GET 7: a range without its size"},
        {{reply(206, "abc")}, std::nullopt, "S3 GET 7: a range without its size"},
        {{reply(206, "abc", {{"Content-Range", "bytes 0-2/-5"}})}, std::nullopt, "S3 GET 7: a range without its size"},
        {{reply(403, error_body("AccessDenied"))}, std::nullopt, "S3 GET 7: 403 AccessDenied"},
        {{reply(206, piece, {{"Content-Range", "bytes 0-16777215/16777300"}, {"ETag", "\"v1\""}}),
          reply(412, error_body("PreconditionFailed"))},
         std::nullopt, "S3 GET 7 range at 16777216: 412 PreconditionFailed"},
        {{reply(206, piece, {{"Content-Range", "bytes 0-16777215/16777300"}}), reply(200, std::string(84, 'x'))},
         std::nullopt, "S3 GET 7 range at 16777216: 200 "},
        {{reply(206, piece, {{"Content-Range", "bytes 0-16777215/16777300"}}), reply(206, std::string(83, 'x'))},
         std::nullopt, "S3 GET 7 range at 16777216: 206 "},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // Queues these replies for the next requests, in order.
        f.server.script(cases[i].replies);
        size_t before = f.server.seen().size();
        Result<zarn::Bytes> r = f.backend->read("7");
        if (cases[i].data) {
            ASSERT_TRUE(r.ok()) << i << ": " << r.error().message();
            EXPECT_TRUE(std::string(r->begin(), r->end()) == *cases[i].data) << i;
        } else {
            ASSERT_FALSE(r.ok()) << i;
            EXPECT_EQ(r.error().message(), cases[i].message) << i;
        }
        std::vector<Seen> seen = f.server.seen();
        // Each case uses exactly its scripted replies, so none of these statuses is retried and no
        // HEAD follows.
        EXPECT_EQ(seen.size() - before, cases[i].replies.size()) << i;
        if (seen.size() - before == 2) {  // without an ETag no If-Match is sent
            // Only case 8's first reply carries an ETag.
            EXPECT_EQ(seen[before + 1].header("if-match").has_value(), i == 8) << i;
        }
    }
}

TEST(S3Objects, RefusesATotalOtherThanTheRecordedLength) {
    Fixture f;
    const std::string wanted = "0123456789abcdef";
    struct Case {
        testing::Reply reply;
        uint64_t recorded;
        bool ok;
    };
    // read_expecting checks the reply against the recorded length: a Content-Range total differing
    // from it, including an absurd one, is refused; a 200 body must match it exactly; a 416 is
    // accepted only when 0 bytes were recorded.
    for (const Case& c : {
             Case{reply(206, wanted, {{"Content-Range", "bytes 0-15/99999999999999"}}), 16, false},
             Case{reply(206, wanted, {{"Content-Range", "bytes 0-15/16"}}), 17, false},
             Case{reply(206, wanted, {{"Content-Range", "bytes 0-15/16"}}), 16, true},
             Case{reply(200, wanted), 15, false},
             Case{reply(200, wanted), 16, true},
             Case{reply(416), 1, false},
             Case{reply(416), 0, true},
         }) {
        f.server.script({c.reply});
        size_t before = f.server.seen().size();
        Result<zarn::Bytes> r = f.backend->read_expecting("7", c.recorded);
        // One request in every case: a refused total neither asks for later ranges nor falls back
        // to HEAD.
        EXPECT_EQ(f.server.seen().size() - before, 1u);
        if (c.ok) {
            EXPECT_TRUE(r.ok() && r->size() == c.recorded);
            continue;
        }
        ASSERT_FALSE(r.ok());
        // A length mismatch is classed as InvalidData, separate from transport or status errors.
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
        EXPECT_EQ(r.error().message(), "store: stored length");
    }
    // A server ignoring the range may not send more than the recorded length either; a reply
    // longer than allowed is not asked for again.
    size_t before = f.server.seen().size();
    // 9 MiB of body against a recorded 40 bytes.
    f.server.script({reply(200, std::string(9u << 20, 'x'))});
    Result<zarn::Bytes> r = f.backend->read_expecting("7", 40);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "store: stored length");
    EXPECT_EQ(f.server.seen().size() - before, 1u);
}

// A server that ignores ranges: without a recorded length the first reply may carry no more than
// the piece asked for; the object's length from HEAD bounds the second read.
TEST(S3Objects, ReadWithoutALengthIsBounded) {
    const std::string big = pattern(kPiece + 5, 3);
    // Builds a handler that answers every non-HEAD request with a 200 of `sent`, ignoring Range.
    // HEAD goes to the in-memory S3 when `claimed` is empty, or otherwise reports `claimed` as the
    // length.
    auto ignoring_ranges = [](const std::shared_ptr<MiniS3>& s3, std::string claimed, std::string sent) {
        return [s3, claimed, sent](const Seen& s) {
            if (s.method == "HEAD") return claimed.empty() ? (*s3)(s) : reply(200, "", {{"Content-Length", claimed}});
            return reply(200, sent);
        };
    };
    {
        // The object exists, so HEAD gives kPiece+5. The first GET's kPiece+5 bytes exceed the
        // first piece and are refused; the HEAD length then allows the second GET.
        Fixture f;
        f.s3->objects["/bucket/big"] = big;
        f.server.handle(ignoring_ranges(f.s3, "", big));
        Result<zarn::Bytes> r = f.backend->read("big");
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_TRUE(std::string(r->begin(), r->end()) == big);
        std::vector<Seen> seen = f.server.seen();
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[1].method, "HEAD");
        EXPECT_EQ(seen[2].method, "GET");
    }
    {  // The length claimed is shorter than what is sent: the second read refuses it too.
        Fixture f;
        // HEAD claims kPiece+1 while kPiece+5 bytes arrive.
        f.server.handle(ignoring_ranges(f.s3, std::to_string(kPiece + 1), big));
        Result<zarn::Bytes> r = f.backend->read("big");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "store: stored length");
        EXPECT_EQ(f.server.seen().size(), 3u);  // GET, HEAD, GET
    }
    {  // No length to be had: the first failure stands.
        Fixture f;
        // Nothing is stored here, so HEAD gets 404 and the first GET's error is returned.
        f.server.handle(ignoring_ranges(f.s3, "", big));
        Result<zarn::Bytes> r = f.backend->read("big");
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().message().find("reply body longer than 16777216 bytes"), std::string::npos)
            << r.error().message();
        EXPECT_EQ(f.server.seen().size(), 2u);  // GET, HEAD
    }
}

// A store with one object of `bytes` at `url`, written and closed.
void store_one(const std::filesystem::path& dir, const std::string& url, const std::string& bytes) {
    // Opens a store in a local directory against the remote URL. A fatal assertion here ends only
    // this helper, not the calling test.
    zarn_store_t* st = zarn_store_open(dir.c_str(), url.c_str());
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(zarn_store_put(st, "big", reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
    // Flushed before closing. The callers reopen the store from the same directory and URL.
    ASSERT_EQ(zarn_store_flush(st), 0);
    zarn_store_close(st);
}

// Object 0 of the store at `url` reads back as `want`.
void expect_object(const std::filesystem::path& dir, const std::string& url, const std::string& want) {
    zarn_store_t* st = zarn_store_open(dir.c_str(), url.c_str());
    ASSERT_NE(st, nullptr);
    uint8_t* out = nullptr;
    size_t len = 0;
    // The library allocates `out`, and it is handed back to zarn_free with its length.
    ASSERT_EQ(zarn_store_get(st, 0, &out, &len), 0);
    // The lengths are compared first, so memcmp never reads past either buffer.
    EXPECT_TRUE(len == want.size() && std::memcmp(out, want.data(), len) == 0);
    zarn_free(out, len);
    zarn_store_close(st);
}

// A broken or hostile server answers a store's get with a size it never sends: whatever it
// claims, the get fails without allocating for it, bounded by what the index recorded.
TEST(S3Objects, HostileRepliesToAStoreGetAllocateNothing) {
    Fixture f;
    // A directory unique to the process, cleared before use and removed at the end.
    const auto dir = std::filesystem::temp_directory_path() / ("zarn-hostile-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    // 300 KiB is well under kPiece, so the first range covers the whole real object.
    const std::string big = pattern(300 << 10, 5);
    store_one(dir, "s3://bucket/p", big);
    struct Case {
        const char* what;
        testing::Reply get;                // the reply to every GET
        std::optional<std::string> head;   // the length HEAD claims, when it lies
    };
    // Two 206 replies whose totals are far beyond the 10 bytes sent, and a 4 MiB 200 backed by a
    // HEAD claiming about 3 GB.
    const Case cases[] = {
        {"a 206 claiming 3 GB", reply(206, "0123456789", {{"Content-Range", "bytes 0-9/3000000000"}}), std::nullopt},
        {"a 206 claiming 2^64 - 1", reply(206, "0123456789", {{"Content-Range", "bytes 0-9/18446744073709551615"}}), std::nullopt},
        {"a 200 of 4 MiB", reply(200, std::string(4u << 20, 'x')), std::string("3000000000")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Replaced for each case: every GET gets the hostile reply, HEAD lies only when the case
        // says so, and everything else reaches the in-memory S3.
        f.server.handle([s3 = f.s3, c](const Seen& s) {
            if (s.method == "GET") return c.get;
            if (s.method == "HEAD" && c.head) return reply(200, "", {{"Content-Length", *c.head}});
            return (*s3)(s);
        });
        zarn_store_t* st = zarn_store_open(dir.c_str(), "s3://bucket/p");
        ASSERT_NE(st, nullptr);
        const size_t before = f.server.seen().size();
        const uint64_t peak = testing::peak_rss();
        uint8_t* out = nullptr;
        size_t len = 0;
        // The test expects the get to fail with -2 and verify to return 1.
        EXPECT_EQ(zarn_store_get(st, 0, &out, &len), -2);
        EXPECT_EQ(zarn_store_verify(st), 1);
        // Peak memory may grow by under 200 MiB, far below any claimed size.
        EXPECT_LT(testing::peak_rss() - peak, uint64_t{200} << 20);
        for (size_t i = before; i < f.server.seen().size(); ++i) {
            // A later range would start at byte 10, right after the 10 bytes sent. Its absence
            // shows the claimed total was not trusted.
            EXPECT_FALSE(f.server.seen()[i].header("range").value_or("").starts_with("bytes=10")) << "a later range was asked for";
        }
        zarn_store_close(st);
    }
    // The real object was never touched, so with the plain handler back it reads back intact.
    f.server.handle([s3 = f.s3](const Seen& s) { return (*s3)(s); });
    expect_object(dir, "s3://bucket/p", big);
    std::filesystem::remove_all(dir);
}

// Bucket names that S3-compatible servers take though S3 does not: a store on them goes
// path-style, its requests name the bucket as the first path segment.
TEST(S3Objects, StoreInBucketsOutsideS3NamingRules) {
    // Names that are too short, that use upper case, or that contain an underscore.
    for (const std::string bucket : {"ab", "Audit", "x_y"}) {
        SCOPED_TRACE(bucket);
        Fixture f("s3://" + bucket);
        const auto dir = std::filesystem::temp_directory_path() / ("zarn-names-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        const std::string big = pattern(300 << 10, 9);
        store_one(dir, "s3://" + bucket + "/x", big);
        expect_object(dir, "s3://" + bucket + "/x", big);
        std::filesystem::remove_all(dir);
        ASSERT_FALSE(f.server.seen().empty());
        // Every request, writes and reads alike, names the bucket and the prefix as the first path
        // segments.
        for (const Seen& s : f.server.seen()) EXPECT_TRUE(s.target.starts_with("/" + bucket + "/x/")) << s.target;
    }
}

TEST(S3Objects, MultipartFailures) {
    // 2*kPiece+5 bytes make three parts; kPiece+5 make two.
    const std::string data = pattern(2 * kPiece + 5, 9);  // three parts
    const std::string two_parts = data.substr(0, kPiece + 5);
    {  // A part answered without an ETag: every part is still sent, then the upload is aborted.
        Fixture f;
        f.server.handle([s3 = f.s3](const Seen& s) {
            Reply r = (*s3)(s);
            // Clearing the headers removes part 2's ETag.
            if (s.method == "PUT" && query_value(s.target, "partNumber") == "2") r.headers.clear();
            return r;
        });
        Status st = f.backend->write("7", span_of(data));
        ASSERT_FALSE(st.ok());
        // The message gives the status followed by an empty error code.
        EXPECT_EQ(st.error().message(), "S3 upload part 2 of 7: 200 ");
        std::vector<Seen> seen = f.server.seen();
        // Part 3 is still sent after part 2 lacks its ETag, then the upload id up0 is aborted.
        ASSERT_EQ(seen.size(), 5u);  // initiate, 3 parts, abort
        EXPECT_EQ(seen.back().method, "DELETE");
        EXPECT_EQ(seen.back().target, "/bucket/7?uploadId=up0");
        // Empty because the abort reached the in-memory S3.
        EXPECT_TRUE(f.s3->uploads.empty());
    }
    {  // A completion answered 200 with an error inside.
        Fixture f;
        f.server.handle([s3 = f.s3](const Seen& s) {
            // Initiation passes through; only the completion POST gets a 200 whose body is an
            // error.
            if (s.method == "POST" && !s.target.ends_with("?uploads=")) return reply(200, error_body("InternalError"));
            return (*s3)(s);
        });
        Status st = f.backend->write("7", span_of(two_parts));
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message(), "S3 complete upload 7: 200 InternalError");
        EXPECT_EQ(f.server.seen().back().method, "DELETE");
    }
    {  // A completion whose reply was lost: the retry meets NoSuchUpload, the object is there.
        Fixture f;
        int completions = 0;
        // The first completion reaches the in-memory S3, so the object is stored and the upload
        // erased, but its reply is replaced by 503. The retried completion meets NoSuchUpload.
        f.server.handle([&, s3 = f.s3](const Seen& s) {
            bool completion = s.method == "POST" && !s.target.ends_with("?uploads=");
            Reply r = (*s3)(s);
            // The post-increment makes only the first completion's reply a 503.
            if (completion && completions++ == 0) r = reply(503, error_body("SlowDown"));
            return r;
        });
        // The first completion succeeds on the server but its reply says 503.
        ASSERT_TRUE(f.backend->write("7", span_of(two_parts)).ok());
        EXPECT_EQ(f.s3->objects["/bucket/7"].size(), two_parts.size());
        // The backend ends by checking the object's length with HEAD before counting the write as
        // done.
        EXPECT_EQ(f.server.seen().back().method, "HEAD");
    }
    {  // The same, but the object found has another length: a failure, and the upload is aborted.
        Fixture f;
        f.server.handle([s3 = f.s3](const Seen& s) {
            // Every completion gets NoSuchUpload, and HEAD reports 12 bytes instead of kPiece+5.
            if (s.method == "POST" && !s.target.ends_with("?uploads=")) return reply(404, error_body("NoSuchUpload"));
            if (s.method == "HEAD") return reply(200, "", {{"Content-Length", "12"}});
            return (*s3)(s);
        });
        Status st = f.backend->write("7", span_of(two_parts));
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message(), "S3 complete upload 7: 404 NoSuchUpload");
        EXPECT_EQ(f.server.seen().back().method, "DELETE");
    }
    {  // An initiation refused: nothing to abort.
        Fixture f;
        // The single scripted 403 answers the initiation.
        f.server.script({reply(403, error_body("AccessDenied"))});
        Status st = f.backend->write("7", span_of(two_parts));
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message(), "S3 create upload 7: 403 AccessDenied");
        EXPECT_EQ(f.server.seen().size(), 1u);
    }
}

TEST(S3Objects, SingleRequestStatuses) {
    Fixture f;
    // Seven replies for four removals. 200 fails; 204 and 404 succeed; the four 500s are all used
    // up by retries.
    f.server.script({reply(200), reply(204), reply(404), reply(500), reply(500), reply(500), reply(500)});
    Status st = f.backend->remove("7");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "S3 DELETE 7: 200 ");
    EXPECT_TRUE(f.backend->remove("7").ok());
    EXPECT_TRUE(f.backend->remove("7").ok());
    st = f.backend->remove("7");
    ASSERT_FALSE(st.ok());
    // 500 is retried, and the message keeps the last status with its empty code.
    EXPECT_EQ(st.error().message(), "S3 DELETE 7: gave up after 4 attempts (500 )");

    // A 201 to the PUT is a failure. The 403 answers exists, which then reports false.
    f.server.script({reply(201, error_body("Odd")), reply(403, error_body("AccessDenied"))});
    st = f.backend->write("7", span_of("abc"));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "S3 PUT 7: 201 Odd");
    EXPECT_FALSE(f.backend->exists("7"));

    // Content-Length parsing: plain digits, a leading '+' and UINT64_MAX are accepted. Overflow by
    // one, a sign '-', inner spaces, an empty value and hex are all refused. The lower-case header
    // name still matches.
    for (const auto& [value, expected] : std::vector<std::pair<std::string, std::optional<uint64_t>>>{
             {"12", 12}, {"+12", 12}, {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
             {"-1", std::nullopt}, {"1 2", std::nullopt}, {"", std::nullopt}, {"0x10", std::nullopt}}) {
        f.server.script({reply(200, "", {{"content-length", value}})});
        EXPECT_EQ(f.backend->len("7"), expected) << value;
    }
}

// Builds a ListObjectsV2 page. A non-empty token marks it truncated and names the next token. Keys
// and sizes go in verbatim, so entity-escaped text passes through.
std::string listing_page(const std::vector<std::pair<std::string, std::string>>& entries, const std::string& token) {
    std::string xml = "<?xml version=\"1.0\"?><ListBucketResult><Name>bucket</Name>";
    for (const auto& [k, size] : entries) xml += "<Contents><Key>" + k + "</Key><Size>" + size + "</Size></Contents>";
    xml += token.empty() ? "<IsTruncated>false</IsTruncated>"
                         : "<IsTruncated>true</IsTruncated><NextContinuationToken>" + token + "</NextContinuationToken>";
    return xml + "</ListBucketResult>";
}

TEST(S3Listing, PagesAndNames) {
    Fixture f("s3://bucket/a/b");
    std::vector<std::pair<std::string, std::string>> keys;
    // 1500 keys under the prefix, with sizes i % 7.
    for (int i = 0; i < 1500; ++i) keys.emplace_back("a/b/" + std::to_string(i), std::to_string(i % 7));
    f.server.handle([&](const Seen& s) {
        std::string token = query_value(s.target, "continuation-token");
        if (token.empty())
            return reply(200, listing_page({keys.begin(), keys.begin() + 1000}, "1/x&amp;y"));
        // query_value does not decode, so the percent-encoded form is compared.
        EXPECT_EQ(token, "1%2Fx%26y");
        std::vector<std::pair<std::string, std::string>> rest(keys.begin() + 1000, keys.end());
        // "&lt;odd" should arrive as "<odd". The entries with size "-1" and with an empty size are
        // dropped, which leaves 1500 + 1 entries.
        rest.emplace_back("a/b/&lt;odd", "3");
        rest.emplace_back("a/b/neg", "-1");
        rest.emplace_back("a/b/empty", "");
        return reply(200, listing_page(rest, ""));
    });
    Result<Listing> l = f.backend->list();
    ASSERT_TRUE(l.ok()) << l.error().message();
    ASSERT_EQ(l->size(), 1501u);
    std::vector<Seen> seen = f.server.seen();
    ASSERT_EQ(seen.size(), 2u);
    // The prefix gets a trailing slash and is percent-encoded. The query parameters appear sorted,
    // continuation-token before list-type.
    EXPECT_EQ(seen[0].target, "/bucket/?list-type=2&prefix=a%2Fb%2F");
    EXPECT_EQ(seen[1].target, "/bucket/?continuation-token=1%2Fx%26y&list-type=2&prefix=a%2Fb%2F");
    // The entries are sorted as strings, with the prefix removed: "0", "1", "10" (size 10 % 7 =
    // 3). "<odd" comes last because '<' sorts after the digits.
    EXPECT_TRUE(std::is_sorted(l->begin(), l->end()));
    EXPECT_EQ(l->front(), (std::pair<std::string, uint64_t>("0", 0)));
    EXPECT_EQ((*l)[1], (std::pair<std::string, uint64_t>("1", 1)));
    EXPECT_EQ((*l)[2], (std::pair<std::string, uint64_t>("10", 3)));
    EXPECT_EQ(l->back(), (std::pair<std::string, uint64_t>("<odd", 3)));
}

TEST(S3Listing, Failures) {
    Fixture f;
    // Every page repeats the token "same". The second page is where the repeat is seen and
    // refused.
    f.server.handle([](const Seen& s) { return reply(200, listing_page({{"9", "1"}}, "same")); });
    Result<Listing> l = f.backend->list();
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().message(), "S3 list bucket: the listing repeats a continuation token");
    EXPECT_EQ(f.server.seen().size(), 2u);

    // At the bucket root the prefix is empty.
    Fixture g;
    g.server.script({reply(200, listing_page({{"10", "1"}, {"9.index", "2"}, {"9", "3"}}, "t")),
                     reply(403, error_body("AccessDenied"))});
    l = g.backend->list();
    ASSERT_FALSE(l.ok());
    // A failing later page fails the whole listing, discarding the first page.
    EXPECT_EQ(l.error().message(), "S3 list bucket: 403 AccessDenied");
    EXPECT_EQ(g.server.seen()[0].target, "/bucket/?list-type=2&prefix=");

    g.server.script({reply(200, listing_page({{"10", "1"}, {"9.index", "2"}, {"9", "3"}}, "")),
                     reply(200, "<Contents><Key>x</Key><Size>1</Size>\xff<IsTruncated>true</IsTruncated>"
                                "<NextContinuationToken>t</NextContinuationToken>")});
    // The first page is not truncated, so only one reply is used. The second scripted reply serves
    // the next list call.
    l = g.backend->list();
    ASSERT_TRUE(l.ok());
    // The result is sorted by name: "10", "9", "9.index".
    EXPECT_EQ(*l, (Listing{{"10", 1}, {"9", 3}, {"9.index", 2}}));
    // Invalid UTF-8 ends the paging after the page's entries.
    l = g.backend->list();
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(*l, (Listing{{"x", 1}}));
}

}  // namespace
}  // namespace zarn_store::s3
