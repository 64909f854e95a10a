// Signed requests on the wire and the retry policy, against a scripted loopback server.
#include <gtest/gtest.h>

#include "s3/backend.h"
#include "s3/location.h"
#include "s3_test_util.h"

namespace zarn_store::s3 {
namespace {

using testing::Clock;
using testing::EnvGuard;
using testing::FakeServer;
using testing::reply;
using testing::Seen;

// A fixed secret, so that each request's signature can be recomputed with sign_request and
// compared.
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

std::string error_body(const std::string& code) { return "<Error><Code>" + code + "</Code></Error>"; }

struct Fixture {
    EnvGuard env;
    FakeServer server;
    std::unique_ptr<S3Backend> backend;

    // A fixed region and keys make every signature reproducible. The settings are moved into open.
    explicit Fixture(const std::string& location = "s3://bucket", Settings settings = testing::loopback_settings()) {
        EnvGuard::set("AWS_ENDPOINT_URL", server.url());
        EnvGuard::set("AWS_REGION", "us-east-1");
        EnvGuard::set("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
        EnvGuard::set("AWS_SECRET_ACCESS_KEY", kSecret);
        Result<std::unique_ptr<S3Backend>> b = S3Backend::open(location, std::move(settings));
        if (!b.ok()) std::abort();
        backend = std::move(b.value());
    }

    // A GET with no body, capped at kXmlReplyCap bytes of reply.
    Result<Response> get(const std::string& key, Pairs query = {}, Pairs headers = {}) {
        return backend->request_with("GET", key, query, {}, headers, kXmlReplyCap);
    }
};

// The time between two requests' headers arriving at the server, used to measure retry pauses.
double seconds_between(const Seen& a, const Seen& b) {
    return std::chrono::duration<double>(b.headers_at - a.headers_at).count();
}

// Checks the credential scope "/<region>/s3/aws4_request" in the SigV4 Authorization header.
bool signed_for_region(const Seen& s, const std::string& region) {
    return s.header("authorization").value_or("").find("/" + region + "/s3/aws4_request") != std::string::npos;
}

TEST(S3Request, WireCarriesExactlyWhatWasSigned) {
    Fixture f("s3://bucket/pre fix");
    f.server.handle([](const Seen&) { return reply(200, "ok"); });
    // The cached credentials are cleared so that every request below is signed with this session
    // token.
    EnvGuard::set("AWS_SESSION_TOKEN", "session/token+=");
    f.backend->credentials().clear();
    // Keys with a space, non-ASCII UTF-8 bytes, '%', '+', '~', dot segments and a double slash.
    // Each must arrive exactly as it was signed.
    const std::vector<std::string> keys = {"7", "a b", "\xC3\xBC/\xE6\x97\xA5", "100%", "a+b", "x~y", "a/../b", "./x",
                                           "a//b"};
    const std::string body(100000, 'b');
    for (const std::string& k : keys) ASSERT_TRUE(f.get(k, {}, {{"range", "bytes=0-15"}}).ok());
    // A part upload whose uploadId holds reserved characters, with a 100000-byte body.
    ASSERT_TRUE(f.backend
                    ->request_with("PUT", "up", {{"partNumber", "2"}, {"uploadId", "id/+="}},
                                   {reinterpret_cast<const uint8_t*>(body.data()), body.size()}, {}, kXmlReplyCap)
                    .ok());
    // An empty parameter value is sent as "uploads=".
    ASSERT_TRUE(f.backend->request_with("POST", "up", {{"uploads", ""}}, {}, {}, kXmlReplyCap).ok());
    ASSERT_TRUE(f.backend->request_with("HEAD", "7", {}, {}, {}, 0).ok());
    ASSERT_TRUE(f.backend->request_with("DELETE", "7", {}, {}, {}, kXmlReplyCap).ok());
    ASSERT_TRUE(f.get("", {{"list-type", "2"}, {"prefix", "pre fix/"}}).ok());

    std::vector<Seen> seen = f.server.seen();
    ASSERT_EQ(seen.size(), keys.size() + 5);
    const std::string host = f.server.url().substr(7);
    for (size_t i = 0; i < seen.size(); ++i) {
        const Seen& s = seen[i];
        if (i < keys.size()) {
            EXPECT_EQ(s.target, "/bucket/" + uri_encode("pre fix/" + keys[i], true));
            EXPECT_EQ(s.header("range"), "bytes=0-15");
        }
        size_t q = s.target.find('?');
        std::string path = s.target.substr(0, q);
        std::string query = q == std::string::npos ? "" : s.target.substr(q + 1);
        EXPECT_EQ(s.header("host"), host);
        EXPECT_EQ(s.header("user-agent"), "zarn-store/0.32.0");
        EXPECT_EQ(s.header("accept"), std::nullopt);
        EXPECT_EQ(s.header("content-type"), std::nullopt);
        bool with_body = s.method == "PUT" || s.method == "POST";
        // Expect: 100-continue is sent on PUT and POST only, even when the POST body is empty.
        EXPECT_EQ(s.header("expect"), with_body ? std::optional<std::string>("100-continue") : std::nullopt);
        // The payload hash must be that of the body actually received, including empty bodies.
        EXPECT_EQ(s.header("x-amz-content-sha256"), hex(sha256(s.body.data(), s.body.size())));
        std::optional<std::string> token = s.header("x-amz-security-token");
        EXPECT_EQ(token, "session/token+=");
        std::string date = s.header("x-amz-date").value_or("");
        std::string hash = s.header("x-amz-content-sha256").value_or("");
        // Rebuilding the signature from what arrived proves the path, query, host, date and token
        // on the wire are the ones that were signed.
        Signature expected = sign_request(
            {s.method, s.header("host").value_or(""), path, query, hash, date, "us-east-1", "AKIDEXAMPLE", kSecret, &token});
        // Compared, never printed.
        EXPECT_TRUE(s.header("authorization") == expected.authorization) << "request " << i << " " << s.method;
    }
    // The uploadId is percent-encoded, and the parameters are sorted.
    EXPECT_EQ(seen[keys.size()].target, "/bucket/pre%20fix/up?partNumber=2&uploadId=id%2F%2B%3D");
    EXPECT_EQ(seen[keys.size()].body, body);
    EXPECT_EQ(seen[keys.size() + 1].target, "/bucket/pre%20fix/up?uploads=");
    EXPECT_EQ(seen[keys.size() + 4].target, "/bucket/?list-type=2&prefix=pre%20fix%2F");
}

TEST(S3Request, RetriesTransientStatusesWithGrowingPauses) {
    Fixture f;
    // 503, 500 and 429 are all retried; the fourth reply succeeds.
    f.server.script({reply(503), reply(500, error_body("InternalError")), reply(429), reply(200, "done")});
    Result<Response> r = f.get("7");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(std::string(r->body.begin(), r->body.end()), "done");
    std::vector<Seen> seen = f.server.seen();
    ASSERT_EQ(seen.size(), 4u);
    // The pauses double from 0.2 s. Each may run up to 0.15 s late or 0.01 s early.
    const double expected[] = {0.2, 0.4, 0.8};
    for (int i = 0; i < 3; ++i) {
        EXPECT_GE(seconds_between(seen[i], seen[i + 1]), expected[i] - 0.01) << i;
        EXPECT_LT(seconds_between(seen[i], seen[i + 1]), expected[i] + 0.15) << i;
    }
}

TEST(S3Request, GivesUpAfterFourAttempts) {
    struct Case {
        const char* location;
        const char* key;
        int status;
        std::string body;
        const char* message;
    };
    // The second case has an empty key under the prefix "p/q", so the message names "p/q/" and
    // shows an empty error code.
    for (const Case& c : {Case{"s3://bucket", "7", 503, error_body("SlowDown"),
                               "S3 GET 7: gave up after 4 attempts (503 SlowDown)"},
                          Case{"s3://bucket/p/q", "", 504, "", "S3 GET p/q/: gave up after 4 attempts (504 )"}}) {
        Fixture f(c.location);
        f.server.handle([&](const Seen&) { return reply(c.status, c.body); });
        Result<Response> r = f.get(c.key);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(r.error().kind(), ErrorKind::Other);
        EXPECT_EQ(f.server.seen().size(), 4u);
    }
}

TEST(S3Request, TransportFailuresAreRetriedAndNamed) {
    EnvGuard env;
    // An endpoint with no fake server behind it, so every attempt fails in transport.
    EnvGuard::set("AWS_ENDPOINT_URL", "http://127.0.0.1:9");
    EnvGuard::set("AWS_ACCESS_KEY_ID", "AK");
    EnvGuard::set("AWS_SECRET_ACCESS_KEY", "SK");
    auto b = S3Backend::open("s3://bucket", testing::loopback_settings());
    ASSERT_TRUE(b.ok());
    Result<Response> r = b.value()->request_with("GET", "k", {}, {}, {}, kXmlReplyCap);
    ASSERT_FALSE(r.ok());
    // The outer message wraps the last transport error, which names the host, bucket and key.
    EXPECT_EQ(r.error().message().rfind("S3 GET k: gave up after 4 attempts (S3 GET 127.0.0.1:9/bucket/k: ", 0), 0u)
        << r.error().message();
}

TEST(S3Request, OtherStatusesReturnAtOnce) {
    // Redirects, client errors, 501 and successes are returned as responses rather than errors,
    // with no retry.
    for (int status : {404, 501, 403, 400, 301, 307, 302, 200, 206}) {
        Fixture f;
        f.server.script({reply(status, error_body("Whatever"), {{"Location", f.server.url() + "/bucket/other"}})});
        Result<Response> r = f.get("7");
        ASSERT_TRUE(r.ok()) << status;
        EXPECT_EQ(r->status, status);
        // No redirect is followed.
        EXPECT_EQ(f.server.seen().size(), 1u) << status;
    }
}

TEST(S3Request, SwitchesRegionOnceWhenTheServiceNamesAnother) {
    Fixture f;
    // Two region switches are offered; only the first is taken within one call.
    f.server.script({reply(301, "", {{"x-amz-bucket-region", "eu-west-1"}}),
                     reply(301, "", {{"x-amz-bucket-region", "eu-west-2"}})});
    Result<Response> r = f.get("7");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 301);  // the second switch in one call is not made
    EXPECT_EQ(f.backend->region(), "eu-west-1");
    std::vector<Seen> seen = f.server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(signed_for_region(seen[0], "us-east-1"));
    EXPECT_TRUE(signed_for_region(seen[1], "eu-west-1"));
    // The switched request waits at least the first retry pause.
    EXPECT_GE(seconds_between(seen[0], seen[1]), 0.19);

    // A 400 whose body names the region; the next call starts in the switched region.
    f.server.script({reply(400, "<Error><Code>AuthorizationHeaderMalformed</Code><Region>ap-south-1</Region></Error>"),
                     reply(200)});
    ASSERT_EQ(f.get("7")->status, 200);
    EXPECT_EQ(f.backend->region(), "ap-south-1");
    seen = f.server.seen();
    EXPECT_TRUE(signed_for_region(seen[2], "eu-west-1"));
    EXPECT_TRUE(signed_for_region(seen[3], "ap-south-1"));

    // Not a switch: a 200 with the header, a 400 naming the current region, a region that
    // could not be part of a host name.
    f.server.script({reply(200, "", {{"x-amz-bucket-region", "us-west-2"}}),
                     reply(400, "<Region>ap-south-1</Region>"),
                     reply(301, "", {{"x-amz-bucket-region", "evil.example/x"}}),
                     reply(400, "<Region>a.b</Region>")});
    // Each call here makes a single request, as the total of 8 shows.
    EXPECT_EQ(f.get("7")->status, 200);
    EXPECT_EQ(f.get("7")->status, 400);
    EXPECT_EQ(f.get("7")->status, 301);
    EXPECT_EQ(f.get("7")->status, 400);
    EXPECT_EQ(f.backend->region(), "ap-south-1");
    EXPECT_EQ(f.server.seen().size(), 8u);
}

TEST(S3Request, ExpiredTokenRenewsCredentials) {
    EnvGuard outer;
    FakeServer container;
    container.handle([](const Seen&) {
        return reply(200, R"({"AccessKeyId":"ASIA1","SecretAccessKey":"S","Token":"T","Expiration":"2999-01-01T00:00:00Z"})");
    });
    Settings settings = testing::loopback_settings();
    settings.credentials.container = container.url();
    Fixture f("s3://bucket", settings);
    // With the keys unset and the relative URI set, credentials must come from the container
    // endpoint.
    EnvGuard::unset("AWS_ACCESS_KEY_ID");
    EnvGuard::unset("AWS_SECRET_ACCESS_KEY");
    EnvGuard::set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/creds");
    f.server.script({reply(403, error_body("ExpiredToken")), reply(200), reply(403, error_body("AccessDenied"))});
    Result<Response> r = f.get("7");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 200);
    // Two fetches: one for the first request, and one after ExpiredToken forced a renewal.
    EXPECT_EQ(container.seen().size(), 2u);
    EXPECT_EQ(f.server.seen()[1].header("x-amz-security-token"), "T");
    // Any other 403 is the caller's.
    EXPECT_EQ(f.get("7")->status, 403);
    EXPECT_EQ(container.seen().size(), 2u);

    // Four ExpiredToken replies give up with that text.
    f.server.handle([](const Seen&) { return reply(403, error_body("ExpiredToken")); });
    // Each of the four attempts meets ExpiredToken, and the message carries only that code.
    r = f.get("7");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "S3 GET 7: gave up after 4 attempts (ExpiredToken)");
}

TEST(S3Request, MissingCredentialsFailWithoutSending) {
    Fixture f;
    // The key is unset after open; the test expects the request to fail at send time.
    EnvGuard::unset("AWS_ACCESS_KEY_ID");
    auto t0 = Clock::now();
    Result<Response> r = f.get("7");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("no AWS credentials: ", 0), 0u);
    EXPECT_EQ(f.server.seen().size(), 0u);
    // Under 150 ms, so the failure is not retried with pauses.
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(150));  // no pauses
}

TEST(S3Request, DecodesGzipBodies) {
    Fixture f;
    static const uint8_t kGzip[] = {
        0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xff, 0xb3, 0x71, 0xce, 0x4f, 0x49, 0xb5, 0x73,
        0x49, 0x4d, 0x06, 0x52, 0x29, 0x36, 0xfa, 0x60, 0x9e, 0x42, 0x7a, 0x55, 0x66, 0x81, 0x42, 0x52, 0x7e,
        0x4a, 0xa5, 0x82, 0x0d, 0x2d, 0xa5, 0x01, 0xc2, 0xd5, 0xd5, 0x0f, 0x7c, 0x00, 0x00, 0x00};
    // The server sends these bytes with a gzip Content-Encoding. The test expects the decoded body
    // to be the text built below.
    f.server.script({reply(200, std::string(reinterpret_cast<const char*>(kGzip), sizeof kGzip),
                           {{"Content-Encoding", "gzip"}})});
    Result<Response> r = f.get("7");
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::string text;
    for (int i = 0; i < 4; ++i) text += "<Code>Decoded</Code> gzip body ";
    EXPECT_EQ(std::string(r->body.begin(), r->body.end()), text);
    EXPECT_EQ(xml_text(r->body, "Code"), "Decoded");
    // The request advertises gzip in Accept-Encoding.
    EXPECT_NE(f.server.seen()[0].header("accept-encoding").value_or("").find("gzip"), std::string::npos);
}

TEST(S3Request, SendsTheBodyWhenNoContinueComes) {
    Fixture f;
    // The server never answers 100 Continue.
    f.server.send_continue(false);
    f.server.script({reply(200)});
    const std::string body(5000, 'p');
    Result<Response> r =
        f.backend->request_with("PUT", "7", {}, {reinterpret_cast<const uint8_t*>(body.data()), body.size()}, {}, 1024);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    Seen s = f.server.seen().at(0);
    EXPECT_EQ(s.body, body);
    double waited = std::chrono::duration<double>(s.body_at - s.headers_at).count();
    // The client waits about 3 s (2.9 to 4.5 s) for Continue, then sends the body anyway.
    EXPECT_GE(waited, 2.9);
    EXPECT_LT(waited, 4.5);
}

TEST(S3Request, AbandonsAStalledReply) {
    Settings settings = testing::loopback_settings();
    // A one-second idle timeout against a reply stalled for 20 s.
    settings.idle_timeout_s = 1;
    Fixture f("s3://bucket", settings);
    testing::Reply stall = reply(200, std::string(4096, 's'));
    stall.stall_ms = 20000;
    f.server.script({stall});
    auto t0 = Clock::now();
    Result<Credentials> c = f.backend->credentials().get();
    ASSERT_TRUE(c.ok());
    // send takes the credentials explicitly, fetched just above.
    Result<Response> r = f.backend->send("GET", "7", {}, {}, {}, c.value(), kXmlReplyCap);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("S3 GET " + f.server.url().substr(7) + "/bucket/7: ", 0), 0u)
        << r.error().message();
    EXPECT_NE(r.error().message().find("too slow"), std::string::npos) << r.error().message();
    // Returns well before the 20 s stall ends.
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(6000));
}

TEST(S3Request, BoundsReplyBodies) {
    Fixture f;
    f.server.script({reply(200, std::string(100, 'x')), reply(200, std::string(100, 'x'))});
    Result<Credentials> c = f.backend->credentials().get();
    ASSERT_TRUE(c.ok());
    // 100 bytes against a cap of 99 fails. A cap of exactly 100 passes, so the cap is inclusive.
    Result<Response> r = f.backend->send("GET", "7", {}, {}, {}, c.value(), 99);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("reply body longer than 99 bytes"), std::string::npos) << r.error().message();
    r = f.backend->send("GET", "7", {}, {}, {}, c.value(), 100);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->body.size(), 100u);
}

TEST(S3Request, ReplyReaders) {
    auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    // Entities are decoded only once, so "&amp;amp;" becomes "&amp;".
    EXPECT_EQ(xml_text(bytes("<Error><Code>A&amp;amp;B</Code></Error>"), "Code"), "A&amp;B");
    EXPECT_EQ(xml_text(bytes("<Code>&lt;&gt;&quot;&apos;&amp;</Code>"), "Code"), "<>\"'&");
    // A self-closing tag, an unclosed tag, a tag with attributes, a different letter case and
    // invalid UTF-8 all give no value. A stray closing tag before a real element is skipped.
    EXPECT_EQ(xml_text(bytes("<Code/>"), "Code"), std::nullopt);
    EXPECT_EQ(xml_text(bytes("<Code>open"), "Code"), std::nullopt);
    EXPECT_EQ(xml_text(bytes("</Code><Code></Code>"), "Code"), "");
    EXPECT_EQ(xml_text(bytes("<Code a=\"1\">x</Code>"), "Code"), std::nullopt);
    EXPECT_EQ(xml_text(bytes("<code>x</code>"), "Code"), std::nullopt);
    // The first element in document order wins, even when nested.
    EXPECT_EQ(xml_text(bytes("<A><Code>1</Code></A><Code>2</Code>"), "Code"), "1");
    EXPECT_EQ(xml_text(bytes("<Code>\xff</Code>"), "Code"), std::nullopt);

    // Header lookup ignores case and returns the first match ("a"). It needs the whole name, not a
    // prefix.
    Response r{200, {{"content-length", "5"}, {"etag", "\"a\""}, {"ETag", "\"b\""}}, {}};
    EXPECT_EQ(r.header("Content-Length"), "5");
    EXPECT_EQ(r.header("ETAG"), "\"a\"");
    EXPECT_EQ(r.header("content-lengt"), std::nullopt);
}

}  // namespace
}  // namespace zarn_store::s3
