// Locations, endpoint and region precedence, shared-file reading and request addressing.
#include "s3/location.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "s3/backend.h"
#include "s3_test_util.h"

namespace zarn_store::s3 {
namespace {

using testing::EnvGuard;

// The process id in the name keeps concurrent test processes from sharing a file.
std::string write_temp(const std::string& name, const std::string& text) {
    auto path = std::filesystem::temp_directory_path() / ("zarn-s3-" + std::to_string(::getpid()) + "-" + name);
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
}

TEST(S3Location, ParsesBucketAndPrefix) {
    struct Case {
        const char* url;
        const char* bucket;
        const char* prefix;
    };
    // Trailing slashes are stripped from the prefix, but only the one slash after the bucket is
    // removed, so "//x" keeps "/x". The bucket's case is kept.
    for (const Case& c : {Case{"s3://bucket", "bucket", ""}, Case{"s3://bucket/", "bucket", ""},
                          Case{"s3://bucket/a/b//", "bucket", "a/b"}, Case{"s3://bucket//x", "bucket", "/x"},
                          Case{"s3://logs.example/p", "logs.example", "p"}, Case{"s3://Audit/x", "Audit", "x"},
                          Case{"s3://ab/x", "ab", "x"}}) {
        Result<Location> l = parse_location(c.url);
        ASSERT_TRUE(l.ok()) << c.url;
        EXPECT_EQ(l->bucket, c.bucket) << c.url;
        EXPECT_EQ(l->prefix, c.prefix) << c.url;
    }
    // full_key joins prefix and key with one slash. An empty prefix gives the key alone, and an
    // empty key gives an empty string whatever the prefix.
    EXPECT_EQ(full_key("a/b", "7"), "a/b/7");
    EXPECT_EQ(full_key("", "7"), "7");
    EXPECT_EQ(full_key("/x", "7"), "/x/7");
    EXPECT_EQ(full_key("a/b", ""), "");
}

TEST(S3Location, RefusesBadUrlsAndBucketNames) {
    struct Case {
        const char* url;
        const char* message;
    };
    for (const Case& c : {Case{"S3://bucket", "expected an s3:// url"}, Case{"s3:/bucket", "expected an s3:// url"},
                          Case{"s3:/", "expected an s3:// url"}, Case{"", "expected an s3:// url"},
                          Case{"s3://", "expected an s3:// url with a bucket"},
                          Case{"s3:///x", "expected an s3:// url with a bucket"}}) {
        Result<Location> l = parse_location(c.url);
        ASSERT_FALSE(l.ok()) << c.url;
        EXPECT_EQ(l.error().kind(), ErrorKind::InvalidInput);
        EXPECT_EQ(l.error().message(), c.message) << c.url;
    }
    // What cannot stand in a host or a path is refused; S3-compatible names beyond S3's own
    // rules are accepted and addressed path-style.
    for (const char* bad : {".", "..", "evil.com:80", "b@d", "a/b?", "x#y", "a b", "a%2f", "a\\b", "\xC3\xBC"}) {
        EXPECT_FALSE(valid_bucket_name(bad)) << bad;
        EXPECT_FALSE(dns_bucket_name(bad)) << bad;
    }
    for (const char* good : {"abc", "logs.example", "my-bucket-1", "1.2.3.bucket"}) {
        EXPECT_TRUE(valid_bucket_name(good)) << good;
        EXPECT_TRUE(dns_bucket_name(good)) << good;
    }
    // These names are accepted only for path-style: uppercase, too short, underscores, edge
    // hyphens, double dots and IP-like names.
    for (const char* path_only : {"Audit", "ab", "a", "my_bucket", "-bucket", "bucket-", "a..b", "192.168.1.2"}) {
        EXPECT_TRUE(valid_bucket_name(path_only)) << path_only;
        EXPECT_FALSE(dns_bucket_name(path_only)) << path_only;
    }
    // DNS-style names stop at 63 characters; valid names stop at 255.
    EXPECT_TRUE(dns_bucket_name(std::string(63, 'a')));
    EXPECT_FALSE(dns_bucket_name(std::string(64, 'a')));
    EXPECT_TRUE(valid_bucket_name(std::string(255, 'a')));
    EXPECT_FALSE(valid_bucket_name(std::string(256, 'a')));
    // The fragment sign becomes part of the bucket "evil.com#", which fails the name check, so the
    // error is about the bucket name, not the scheme.
    Result<Location> host_injection = parse_location("s3://evil.com#/x");
    ASSERT_FALSE(host_injection.ok());
    EXPECT_EQ(host_injection.error().message(), "expected an s3:// url with a valid bucket name");
}

TEST(S3Location, Addressing) {
    struct Case {
        const char* bucket;
        std::optional<std::string> endpoint;
        const char* full;
        const char* scheme;
        const char* host;
        const char* path;
    };
    const std::optional<std::string> none;
    for (const Case& c : {
             // A dotless DNS-style name with no endpoint is addressed virtual-hosted at
             // bucket.s3.region.amazonaws.com. The key is percent-encoded with its slashes kept.
             Case{"logs", none, "a b/ü", "https", "logs.s3.eu-west-1.amazonaws.com", "/a%20b/%C3%BC"},
             Case{"logs", none, "", "https", "logs.s3.eu-west-1.amazonaws.com", "/"},
             Case{"logs", none, "/x/7", "https", "logs.s3.eu-west-1.amazonaws.com", "//x/7"},
             Case{"logs.example", none, "7", "https", "s3.eu-west-1.amazonaws.com", "/logs.example/7"},
             Case{"logs.example", none, "", "https", "s3.eu-west-1.amazonaws.com", "/logs.example/"},
             Case{"Audit", none, "7", "https", "s3.eu-west-1.amazonaws.com", "/Audit/7"},
             Case{"ab", none, "7", "https", "s3.eu-west-1.amazonaws.com", "/ab/7"},
             Case{"ab", std::string("http://127.0.0.1:9000"), "7", "http", "127.0.0.1:9000", "/ab/7"},
             Case{"logs", std::string("http://127.0.0.1:9000"), "p/7", "http", "127.0.0.1:9000", "/logs/p/7"},
             Case{"logs", std::string("http://127.0.0.1:9000"), "", "http", "127.0.0.1:9000", "/logs/"},
             Case{"logs", std::string("minio.local:9000"), "7", "https", "minio.local:9000", "/logs/7"},
         }) {
        Address a = address(c.bucket, c.endpoint, "eu-west-1", c.full);
        EXPECT_EQ(a.scheme, c.scheme) << c.bucket << " " << c.full;
        EXPECT_EQ(a.host, c.host) << c.bucket << " " << c.full;
        EXPECT_EQ(a.path, c.path) << c.bucket << " " << c.full;
    }
}

TEST(S3Location, UriEncode) {
    // With the second argument true a slash stays literal; false encodes it as %2F. Plus and
    // percent are always encoded, in uppercase hex.
    EXPECT_EQ(uri_encode("a b/\xC3\xBC+%", true), "a%20b/%C3%BC%2B%25");
    EXPECT_EQ(uri_encode("a b/\xC3\xBC+%", false), "a%20b%2F%C3%BC%2B%25");
    EXPECT_EQ(uri_encode("AZaz09-._~", false), "AZaz09-._~");
    // Every byte outside the unreserved set is encoded, the zero byte included.
    EXPECT_EQ(uri_encode(std::string("\0\xff", 2), false), "%00%FF");
}

TEST(S3Location, IniValue) {
    // The first line comes before any header and belongs to no section, which is why the final
    // check finds no default region in similar text.
    const std::string text =
        "region = us-west-2\n"
        "[ default ]\r\n"
        "region = eu-west-1\r\n"
        "[profile dev]\n"
        "region=ap-south-1 # main\n"
        "empty =\n"
        "[dev]\n"
        "region = wrong\n"
        "[[profile dev]]\n"
        "  output = json  ";
    // Section headers are trimmed of spaces, and CRLF endings are accepted. Names match
    // case-sensitively, so "Default" finds nothing.
    EXPECT_EQ(ini_value(text, "default", "region"), "eu-west-1");
    // A trailing # comment is kept as part of the value.
    EXPECT_EQ(ini_value(text, "profile dev", "region"), "ap-south-1 # main");
    EXPECT_EQ(ini_value(text, "profile dev", "empty"), "");
    // The doubled-bracket header still opens section "profile dev", and spaces around the key and
    // the value are trimmed.
    EXPECT_EQ(ini_value(text, "profile dev", "output"), "json");
    EXPECT_EQ(ini_value(text, "dev", "region"), "wrong");
    EXPECT_EQ(ini_value(text, "Default", "region"), std::nullopt);
    EXPECT_EQ(ini_value(text, "missing", "region"), std::nullopt);
    EXPECT_EQ(ini_value("region = x\n", "default", "region"), std::nullopt);
}

TEST(S3Location, EndpointAndRegionPrecedence) {
    EnvGuard env;
    std::string config = write_temp("config",
                                    "[default]\nregion = eu-west-1\n[profile dev]\nregion = ap-south-1\n[dev]\n"
                                    "region = wrong\n");
    EnvGuard::set("AWS_CONFIG_FILE", config);
    // The config file reads profile dev from "[profile dev]", whereas the credentials test reads
    // "[dev]"; the default profile reads "[default]".
    EXPECT_EQ(region_from_env(), "eu-west-1");
    EnvGuard::set("AWS_PROFILE", "dev");
    EXPECT_EQ(region_from_env(), "ap-south-1");
    // AWS_DEFAULT_REGION beats the file, and AWS_REGION beats both even when it is empty.
    EnvGuard::set("AWS_DEFAULT_REGION", "us-west-1");
    EXPECT_EQ(region_from_env(), "us-west-1");
    EnvGuard::set("AWS_REGION", "");
    EXPECT_EQ(region_from_env(), "");
    EnvGuard::unset("AWS_REGION");
    EnvGuard::unset("AWS_DEFAULT_REGION");
    EnvGuard::set("AWS_CONFIG_FILE", config + ".missing");
    // When the named file is missing, the region falls back to us-east-1.
    EXPECT_EQ(region_from_env(), "us-east-1");
    // With the variable unset the default path under HOME is read.
    EnvGuard::unset("AWS_CONFIG_FILE");
    auto home = std::filesystem::temp_directory_path() / ("zarn-s3-home-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home / ".aws");
    std::ofstream(home / ".aws" / "config") << "[profile dev]\nregion = sa-east-1\n";
    // With AWS_CONFIG_FILE unset, HOME/.aws/config is read. AWS_PROFILE is still dev from above,
    // so "[profile dev]" applies.
    EnvGuard::set("HOME", home.string());
    EXPECT_EQ(region_from_env(), "sa-east-1");
    // Not UTF-8: unreadable, so the default applies.
    std::ofstream(home / ".aws" / "config", std::ios::trunc) << "[profile dev]\nregion = \xff\n";
    EXPECT_EQ(region_from_env(), "us-east-1");
    std::filesystem::remove_all(home);
    std::remove(config.c_str());

    EnvGuard::set("AWS_ENDPOINT_URL", "http://127.0.0.1:9000/");
    // The trailing slash is dropped. The result wraps an optional, which is empty when neither
    // variable is set.
    EXPECT_EQ(endpoint_from_env().value(), std::optional<std::string>("http://127.0.0.1:9000"));
    EnvGuard::set("AWS_ENDPOINT_URL_S3", "http://127.0.0.1:9001");
    // AWS_ENDPOINT_URL_S3 takes over from AWS_ENDPOINT_URL. Bracketed IPv6 hosts and values
    // without a scheme are kept as given.
    EXPECT_EQ(endpoint_from_env().value(), std::optional<std::string>("http://127.0.0.1:9001"));
    EnvGuard::set("AWS_ENDPOINT_URL_S3", "https://[::1]:9443");
    EXPECT_EQ(endpoint_from_env().value(), std::optional<std::string>("https://[::1]:9443"));
    EnvGuard::set("AWS_ENDPOINT_URL_S3", "127.0.0.1:9002");
    EXPECT_EQ(endpoint_from_env().value(), std::optional<std::string>("127.0.0.1:9002"));
    EnvGuard::unset("AWS_ENDPOINT_URL_S3");
    EnvGuard::unset("AWS_ENDPOINT_URL");
    EXPECT_EQ(endpoint_from_env().value(), std::nullopt);
}

TEST(S3Location, RefusesEndpointsThatWouldNotMatchTheSignedHost) {
    EnvGuard env;
    // Any path, user info, query, non-http scheme, space, empty host or port, unclosed bracket or
    // second port colon makes S3Backend::open fail with InvalidInput.
    for (const char* bad : {"http://127.0.0.1:9000/base", "http://127.0.0.1:9000/base/", "http://", "/", "",
                            "http://user@127.0.0.1", "http://127.0.0.1?x=1", "file:///etc", "ftp://127.0.0.1",
                            "http://127.0.0.1 :1", "http://h:", "http://:80", "http://[::1", "http://h:1:2"}) {
        EnvGuard::set("AWS_ENDPOINT_URL", bad);
        Result<std::unique_ptr<S3Backend>> b = S3Backend::open("s3://bucket", testing::loopback_settings());
        ASSERT_FALSE(b.ok()) << bad;
        EXPECT_EQ(b.error().kind(), ErrorKind::InvalidInput) << bad;
    }
}

TEST(S3Location, OpenReadsEnvironmentOnce) {
    EnvGuard env;
    // Both trailing slashes of the endpoint are dropped, and so is the prefix's trailing slash.
    EnvGuard::set("AWS_ENDPOINT_URL", "http://127.0.0.1:9000//");
    EnvGuard::set("AWS_REGION", "eu-central-1");
    Result<std::unique_ptr<S3Backend>> b = S3Backend::open("s3://bucket/a/b/", testing::loopback_settings());
    ASSERT_TRUE(b.ok()) << b.error().message();
    // Changes made after open have no effect: the backend keeps the values it read when it opened.
    EnvGuard::set("AWS_REGION", "us-west-2");
    EnvGuard::set("AWS_ENDPOINT_URL", "http://127.0.0.1:1");
    EXPECT_EQ(b.value()->bucket(), "bucket");
    EXPECT_EQ(b.value()->prefix(), "a/b");
    EXPECT_EQ(b.value()->endpoint(), std::optional<std::string>("http://127.0.0.1:9000"));
    EXPECT_EQ(b.value()->region(), "eu-central-1");
}

}  // namespace
}  // namespace zarn_store::s3
