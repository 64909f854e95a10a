// The credentials chain against loopback stand-ins of the container and metadata services,
// the cache's expiry margin and its one-resolution-at-a-time lock, and the document readers.
#include "s3/credentials.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "s3/clock.h"
#include "s3_test_util.h"
#include "zarn_store.h"

namespace zarn_store::s3 {
namespace {

using testing::EnvGuard;
using testing::FakeServer;
using testing::reply;

// A credentials document in the shape the container and instance endpoints return. Its far-future
// expiration is cut to kMaxLifetime.
constexpr const char* kDoc =
    R"({"Code":"Success","AccessKeyId":"ASIAEXAMPLE","SecretAccessKey":"secret/x","Token":"tok==","Expiration":"2999-01-01T00:00:00Z"})";

// One server answers for both the container and the instance metadata. Whether the container
// variable is set decides which source asks it.
CredentialEndpoints endpoints_at(const FakeServer& s) { return {s.url(), s.url()}; }

std::string temp_file(const std::string& name, const std::string& text) {
    // The process id in the name keeps test processes that run at the same time from sharing a
    // file.
    auto p = std::filesystem::temp_directory_path() / ("zarn-cred-" + std::to_string(::getpid()) + "-" + name);
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
}

TEST(S3Credentials, DocumentReaders) {
    EXPECT_EQ(json_string(R"({"A" : "x", "B":"y"})", "A"), "x");
    // The reader decodes no escapes and ends the value at the next quote, so the escaped quote
    // leaves x and a backslash.
    EXPECT_EQ(json_string(R"({"A":"x\"y"})", "A"), "x\\");
    EXPECT_EQ(json_string(R"({"Expiration":null,"Other":"z"})", "Expiration"), "Other");
    // Keys must match whole, so "AB" does not satisfy a lookup of "A". A missing colon or a
    // document cut off after the colon gives nullopt.
    EXPECT_EQ(json_string(R"({"AB":"x"})", "A"), std::nullopt);
    EXPECT_EQ(json_string(R"({"A" "x"})", "A"), std::nullopt);
    EXPECT_EQ(json_string(R"({"A":)", "A"), std::nullopt);

    // Counts days from 1970-01-01, negative before it. For example, 2030-01-01 is 60 years of 365
    // days plus the 15 leap days from 1972 to 2028: 21900 + 15 = 21915.
    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
    EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
    EXPECT_EQ(days_from_civil(2030, 1, 1), 21915);
}

TEST(S3Credentials, LifetimeFromExpiration) {
    // now is 2029-12-31 at midnight, so an expiration of 2030-01-01 at midnight leaves 86400
    // seconds.
    const int64_t now = days_from_civil(2029, 12, 31) * 86400;  // one day before 2030
    struct Case {
        std::optional<std::string> value;
        int64_t lifetime;
    };
    for (const Case& c : {
             Case{"2030-01-01T00:00:00Z", 86400},
             Case{"2030-01-01T00:00:00.000+02:00", 86400},
             Case{"2030-01-01 00:00:01", 86401},
             Case{"+030-01-01T00:00:00Z", 0},
             Case{"2030-01-01T00:00:0", kDefaultLifetime},
             Case{"2030-0a-01T00:00:00Z", kDefaultLifetime},
             Case{"2030-01-01T00:00:\xC3\xBC", kDefaultLifetime},
             Case{"2030-01-01T00:00: 0", kDefaultLifetime},
             Case{std::nullopt, kDefaultLifetime},
             Case{"2020-01-01T00:00:00Z", 0},
             Case{"2029-12-31T00:-5:00Z", 0},
             Case{"2030-01-01T+1:00:00Z", 86400 + 3600},
             // Far future: cut so that the monotonic clock cannot overflow.
             Case{"9999-12-31T23:59:59Z", kMaxLifetime},
         }) {
        // Unparsable or absent values fall back to kDefaultLifetime, and an expiration already
        // past gives 0. A space may stand in place of the T, so 00:00:01 adds one second to 86400.
        EXPECT_EQ(lifetime_seconds(c.value, now), c.lifetime) << c.value.value_or("(none)");
    }
    // A negative now gives the default lifetime whatever the expiration says.
    EXPECT_EQ(lifetime_seconds(std::string("2030-01-01T00:00:00Z"), -1), kDefaultLifetime);
}

TEST(S3Credentials, ChainPrecedence) {
    EnvGuard env;
    // Environment first; an empty session token means none.
    EnvGuard::set("AWS_ACCESS_KEY_ID", "AKENV");
    // A secret that is set but empty still counts, so the environment pair wins with an empty
    // secret.
    EnvGuard::set("AWS_SECRET_ACCESS_KEY", "");
    EnvGuard::set("AWS_SESSION_TOKEN", "");
    Result<Credentials> c = resolve_credentials(testing::loopback_settings().credentials);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->access_key_id, "AKENV");
    EXPECT_EQ(c->secret_access_key, "");
    EXPECT_EQ(c->session_token, std::nullopt);
    // Environment credentials carry no expiry.
    EXPECT_EQ(c->expires_at, std::nullopt);
    EnvGuard::set("AWS_SESSION_TOKEN", "envtok");
    EXPECT_EQ(resolve_credentials(testing::loopback_settings().credentials)->session_token, "envtok");

    // Half an environment pair falls through to the file: the profile's own section name.
    EnvGuard::unset("AWS_SECRET_ACCESS_KEY");
    // Profile dev reads the "[dev]" section, not "[profile dev]", and the default profile reads
    // "[default]".
    std::string file = temp_file("credentials",
                                 "[default]\naws_access_key_id = AKDEF\naws_secret_access_key = SKDEF\n"
                                 "[profile dev]\naws_access_key_id = WRONG\naws_secret_access_key = WRONG\n"
                                 "[dev]\naws_access_key_id = AKDEV\naws_secret_access_key = SKDEV\naws_session_token =\n");
    EnvGuard::set("AWS_SHARED_CREDENTIALS_FILE", file);
    c = resolve_credentials(testing::loopback_settings().credentials);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->access_key_id, "AKDEF");
    EXPECT_EQ(c->session_token, std::nullopt);
    EnvGuard::set("AWS_PROFILE", "dev");
    c = resolve_credentials(testing::loopback_settings().credentials);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->access_key_id, "AKDEV");
    // The file's empty session token line gives an empty string, unlike the environment, where an
    // empty token means none.
    EXPECT_EQ(c->session_token, std::optional<std::string>(""));

    // A profile the file lacks: the container source, when its variable is set.
    EnvGuard::set("AWS_PROFILE", "absent");
    // The profile named by AWS_PROFILE is absent from the file, so the chain goes on to the
    // container source.
    FakeServer container;
    container.script({reply(200, kDoc)});
    // The relative URI, query included, is sent verbatim as the request target, as seen[0]
    // confirms.
    EnvGuard::set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/abc?x=1");
    c = resolve_credentials(endpoints_at(container));
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->access_key_id, "ASIAEXAMPLE");
    EXPECT_EQ(c->secret_access_key, "secret/x");
    EXPECT_EQ(c->session_token, "tok==");
    ASSERT_TRUE(c->expires_at.has_value());
    // The 2999 expiration is cut to kMaxLifetime, so the expiry falls within a minute of now plus
    // that bound.
    EXPECT_GT(*c->expires_at, std::chrono::steady_clock::now() + std::chrono::seconds(kMaxLifetime - 60));
    ASSERT_EQ(container.seen().size(), 1u);
    EXPECT_EQ(container.seen()[0].method, "GET");
    EXPECT_EQ(container.seen()[0].target, "/v2/credentials/abc?x=1");
    std::remove(file.c_str());

    // Without the variable: the instance metadata, token first, then the first role listed.
    EnvGuard::unset("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
    // Without the container variable the instance metadata is asked, in three requests: a PUT for
    // a session token, a GET of the role list, then the first role's document.
    FakeServer metadata;
    // The role list starts with spaces and ends its first line with CRLF; the first role is
    // trimmed to role-a before it goes into the path.
    metadata.script({reply(200, "TOKEN-1"), reply(200, "  role-a \r\nrole-b\n"),
                     reply(200, R"({"AccessKeyId":"AKR","SecretAccessKey":"SKR","Token":"TR"})")});
    c = resolve_credentials(endpoints_at(metadata));
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->access_key_id, "AKR");
    EXPECT_EQ(c->session_token, "TR");
    std::vector<testing::Seen> seen = metadata.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].target, "/latest/api/token");
    // The token is requested with a 21600 second time to live and is then sent as a header on each
    // later request.
    EXPECT_EQ(seen[0].header("x-aws-ec2-metadata-token-ttl-seconds"), "21600");
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].target, "/latest/meta-data/iam/security-credentials/");
    EXPECT_EQ(seen[1].header("x-aws-ec2-metadata-token"), "TOKEN-1");
    EXPECT_EQ(seen[2].target, "/latest/meta-data/iam/security-credentials/role-a");
    EXPECT_EQ(seen[2].header("x-aws-ec2-metadata-token"), "TOKEN-1");
}

// A line break or a NUL in any credential value would put a header of its own into every
// request: each source refuses it, and a store on such credentials sends nothing at all.
TEST(S3Credentials, LineBreaksInAnyValueAreRefused) {
    EnvGuard env;
    // Raw line breaks inside the strings: the document reader decodes no escapes.
    const std::string doc_token = "{\"AccessKeyId\":\"AK\",\"SecretAccessKey\":\"SK\",\"Token\":\"tok\r\nx-injected: 1\"}";
    const std::string doc_key = "{\"AccessKeyId\":\"AK\nx-injected: 1\",\"SecretAccessKey\":\"SK\",\"Token\":\"T\"}";
    struct Case {
        const char* source;
        std::vector<std::pair<const char*, std::string>> env;
        std::string file;      // the shared credentials file, when not empty
        std::string document;  // the container endpoint's reply, when not empty
        const char* message;
    };
    const Case cases[] = {
        {"session token in the environment", {{"AWS_ACCESS_KEY_ID", "AK"}, {"AWS_SECRET_ACCESS_KEY", "SK"}, {"AWS_SESSION_TOKEN", "t\r\nx-injected: 1"}}, "", "",
         "environment credentials: a credential holds a line break or a NUL"},
        {"key id in the environment", {{"AWS_ACCESS_KEY_ID", "AK\nx-injected: 1"}, {"AWS_SECRET_ACCESS_KEY", "SK"}}, "", "",
         "environment credentials: a credential holds a line break or a NUL"},
        {"secret in the environment", {{"AWS_ACCESS_KEY_ID", "AK"}, {"AWS_SECRET_ACCESS_KEY", "S\rK"}}, "", "",
         "environment credentials: a credential holds a line break or a NUL"},
        {"session token in the file", {}, "[default]\naws_access_key_id=AK\naws_secret_access_key=SK\naws_session_token=t\rx-injected: 1\n", "",
         "shared credentials file: a credential holds a line break or a NUL"},
        {"NUL in the file", {}, std::string("[default]\naws_access_key_id=A") + '\0' + "K\naws_secret_access_key=SK\n", "",
         "shared credentials file: a credential holds a line break or a NUL"},
        {"token of the container document", {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/creds"}}, "", doc_token,
         "container credentials: a credential holds a line break or a NUL"},
        {"key id of the container document", {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/creds"}}, "", doc_key,
         "container credentials: a credential holds a line break or a NUL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        // Clears every variable a case may set, so one case's values cannot reach the next.
        for (const char* n : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                              "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "AWS_SHARED_CREDENTIALS_FILE"})
            EnvGuard::unset(n);
        for (const auto& [n, v] : c.env) EnvGuard::set(n, v);
        std::string file;
        if (!c.file.empty()) {
            file = temp_file("injected", c.file);
            EnvGuard::set("AWS_SHARED_CREDENTIALS_FILE", file);
        }
        FakeServer container;
        if (!c.document.empty()) container.script({reply(200, c.document)});
        Result<Credentials> got = resolve_credentials(endpoints_at(container));
        // The file is removed right after resolution has read it, before an assert can leave the
        // loop.
        if (!file.empty()) std::remove(file.c_str());
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message(), c.message);
    }
    {  // The role's document of the instance metadata.
        EnvGuard::unset("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
        FakeServer metadata;
        // The replies are the token, the role list, and the role's document, whose Token holds a
        // line break.
        metadata.script({reply(200, "tok"), reply(200, "role"), reply(200, doc_token)});
        Result<Credentials> got = resolve_credentials(endpoints_at(metadata));
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message(), "instance role: a credential holds a line break or a NUL");
    }

    // Through the store's C interface: the put is accepted, its write fails without a request.
    FakeServer s3;
    // The server accepts every request, so an empty seen list at the end means no request was sent
    // at all, not that one was refused.
    s3.handle([](const testing::Seen&) { return reply(200); });
    EnvGuard::set("AWS_ENDPOINT_URL", s3.url());
    EnvGuard::set("AWS_REGION", "us-east-1");
    EnvGuard::set("AWS_ACCESS_KEY_ID", "AK");
    EnvGuard::set("AWS_SECRET_ACCESS_KEY", "SK");
    EnvGuard::set("AWS_SESSION_TOKEN", "tok\r\nx-injected: 1");
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("zarn-cred-store-" + std::to_string(::getpid()));
    // Opening succeeds even though the session token holds a line break.
    zarn_store_t* st = zarn_store_open(dir.c_str(), "s3://bucket/p");
    ASSERT_NE(st, nullptr);
    // 300 << 10 is 307200 bytes of patterned data.
    const std::string big = testing::pattern(300 << 10, 7);
    EXPECT_EQ(zarn_store_put(st, "big", reinterpret_cast<const uint8_t*>(big.data()), big.size()), 0);
    // The put only reports acceptance. The write that failed surfaces at flush as -2.
    EXPECT_EQ(zarn_store_flush(st), -2);
    zarn_store_close(st);
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(s3.seen().empty());
}

TEST(S3Credentials, EndpointFailures) {
    EnvGuard env;
    const std::string no_credentials =
        "no AWS credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, a profile in ~/.aws/credentials, or "
        "run on an instance with a role";
    // With no variables set and loopback settings, every source fails, and the message lists the
    // ways to supply credentials.
    Result<Credentials> c = resolve_credentials(testing::loopback_settings().credentials);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), no_credentials);
    EXPECT_EQ(c.error().kind(), ErrorKind::Other);

    {  // A token that would split its header line is refused before it is sent.
        FakeServer metadata;
        // Only the token request is seen. The refused token ends the instance source, and the
        // chain reports that no credentials were found.
        metadata.script({reply(200, "tok\r\nx-injected: 1")});
        c = resolve_credentials(endpoints_at(metadata));
        ASSERT_FALSE(c.ok());
        EXPECT_EQ(c.error().message(), no_credentials);
        EXPECT_EQ(metadata.seen().size(), 1u);
    }
    {  // A role name that would change the request's path.
        FakeServer metadata;
        // Two requests are seen: the role list is fetched, but no request is made for the refused
        // role.
        metadata.script({reply(200, "tok"), reply(200, "../../user-data\n")});
        c = resolve_credentials(endpoints_at(metadata));
        ASSERT_FALSE(c.ok());
        EXPECT_EQ(metadata.seen().size(), 2u);
    }
    {  // Statuses are not failures: a refusal's body lacks the keys.
        FakeServer metadata;
        // Every reply is 200, yet this document lacks a Token, so the instance source refuses it
        // as a document without keys.
        metadata.script({reply(200, "tok"), reply(200, "role"), reply(200, R"({"AccessKeyId":"A","SecretAccessKey":"S"})")});
        c = resolve_credentials(endpoints_at(metadata));
        ASSERT_FALSE(c.ok());
        EXPECT_EQ(c.error().message(), "instance role: credentials document without keys");
    }

    FakeServer container;
    // A relative URI that does not begin with "/" is refused before any request is made.
    EnvGuard::set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "@evil.example/creds");
    c = resolve_credentials(endpoints_at(container));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "container credentials: the relative URI must begin with \"/\"");
    EXPECT_EQ(container.seen().size(), 0u);

    // Redirects are not followed: the redirect's own body is the document.
    EnvGuard::set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/creds");
    // Only one request is seen, so the 302 is not followed, and its body "moved" is read as the
    // document.
    container.script({reply(302, "moved", {{"Location", container.url() + "/elsewhere"}}), reply(200, kDoc)});
    c = resolve_credentials(endpoints_at(container));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "instance role: credentials document without keys");
    EXPECT_EQ(container.seen().size(), 1u);

    // A service that never answers is given up after the 2 s bound.
    FakeServer silent;
    // stall_ms holds the reply back for 4 seconds, twice the 2 second bound.
    testing::Reply stall = reply(200, std::string(64, 'x'));
    stall.stall_ms = 4000;
    silent.script({stall});
    auto t0 = std::chrono::steady_clock::now();
    c = resolve_credentials(endpoints_at(silent));
    ASSERT_FALSE(c.ok());
    // rfind with position 0 only matches at the start, so this checks that the message begins with
    // the container prefix.
    EXPECT_EQ(c.error().message().rfind("container credentials: ", 0), 0u) << c.error().message();
    // A total under 3.5 s shows the 2 s bound, not the 4 s stall, ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3500));
}

TEST(S3Credentials, CacheResolvesOnceForConcurrentCallers) {
    EnvGuard env;
    FakeServer container;
    // The 300 ms delay keeps the first resolution in flight while the other threads call get.
    container.handle([](const testing::Seen&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return reply(200, kDoc);
    });
    EnvGuard::set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/creds");
    CredentialCache cache(endpoints_at(container));
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            Result<Credentials> c = cache.get();
            if (c.ok() && c->access_key_id == "ASIAEXAMPLE") ++good;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 8);
    // All eight threads got the document from a single request. The other callers waited for the
    // one resolution in flight and then read its result.
    EXPECT_EQ(container.seen().size(), 1u);
}

TEST(S3Credentials, CacheExpiryMargin) {
    EnvGuard env;
    FakeServer container;
    container.handle([](const testing::Seen&) {
        return reply(200, R"({"AccessKeyId":"NEW","SecretAccessKey":"S","Token":"T","Expiration":"2000-01-01T00:00:00Z"})");
    });
    EnvGuard::set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/creds");
    CredentialCache cache(endpoints_at(container));
    auto now = std::chrono::steady_clock::now();
    // 301 seconds lies beyond the 300 second margin, so the cached credentials are returned with
    // no request.
    cache.put(Credentials{"OLD", "S", std::string("T"), now + std::chrono::seconds(301)});
    EXPECT_EQ(cache.get()->access_key_id, "OLD");
    EXPECT_EQ(container.seen().size(), 0u);
    // At exactly 300 seconds the margin is reached, so get resolves again from the container.
    cache.put(Credentials{"OLD", "S", std::string("T"), now + std::chrono::seconds(300)});
    EXPECT_EQ(cache.get()->access_key_id, "NEW");
    EXPECT_EQ(container.seen().size(), 1u);
    // An expiry in the past gives lifetime 0: used once, resolved again at the next call.
    EXPECT_EQ(cache.get()->access_key_id, "NEW");
    EXPECT_EQ(container.seen().size(), 2u);
    // Credentials without expiry stay until cleared.
    cache.put(Credentials{"FOREVER", "S", std::nullopt, std::nullopt});
    EXPECT_EQ(cache.get()->access_key_id, "FOREVER");
    cache.clear();
    EXPECT_EQ(cache.get()->access_key_id, "NEW");
    EXPECT_EQ(container.seen().size(), 3u);
    // A failed resolution leaves stale credentials in place and is tried again next time.
    cache.put(Credentials{"STALE", "S", std::nullopt, now});
    EnvGuard::set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "no-slash");
    EXPECT_FALSE(cache.get().ok());
    EXPECT_FALSE(cache.get().ok());
}

}  // namespace
}  // namespace zarn_store::s3
