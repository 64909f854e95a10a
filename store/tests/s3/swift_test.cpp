// The S3 backend against a real, strict S3 server: OpenStack Swift with s3api on loopback,
// shared by the suite's S3 cases (swift_server.h). Without it the tests fail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>

#include "s3/backend.h"
#include "zarn.h"
#include "zarn_store.h"
#include "s3_test_util.h"
#include "swift_server.h"

namespace zarn_store::s3 {
namespace {

using testing::EnvGuard;
using testing::pattern;
using testing::span_of;

// One mebibyte, the unit of the larger object sizes below.
constexpr uint64_t kMiB = 1u << 20;

// Every S3 case runs against the shared server. A missing server makes SetUp fail, so the test
// fails with the server's stated problem and its body does not run.
class S3RealServer : public ::testing::Test {
protected:
    void SetUp() override {
        const testing::SwiftServer& server = testing::swift_server();
        ASSERT_FALSE(server.endpoint.empty()) << server.problem;
        endpoint_ = server.endpoint;
        // Points the AWS_* variables at the server while env_, alive for the whole test, is there
        // to hold them as use_swift requires.
        testing::use_swift(endpoint_);
    }
    // Not a TEST of its own: StoresObjectsOnSwift calls it last, once the backend checks have
    // passed.
    void store_keeps_its_objects_in_the_bucket();

    // Returns nullptr after a non-fatal failure that carries the backend's message, so callers
    // check the pointer before use.
    std::unique_ptr<S3Backend> open(const std::string& location) {
        auto b = S3Backend::open(location, testing::loopback_settings());
        if (!b.ok()) ADD_FAILURE() << b.error().message();
        return b.ok() ? std::move(b.value()) : nullptr;
    }

    EnvGuard env_;
    std::string endpoint_;
};


// The store itself with its objects in the bucket: only the index log and the table stay local.
void S3RealServer::store_keeps_its_objects_in_the_bucket() {
    // make_bucket also accepts a bucket this user already owns, so a rerun against a server that
    // kept the bucket still passes.
    ASSERT_EQ(testing::make_bucket("zarn-store"), "");

    // A per-process directory, emptied first so a leftover from an earlier run cannot seed the
    // store.
    auto dir = std::filesystem::temp_directory_path() / ("zarn-s3-store-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const std::string url = "s3://zarn-store/some/prefix";
    std::vector<std::string> objects;
    // Forty objects of spread sizes: i * 977 bytes, plus 5 unless i is a multiple of 3. So object
    // 0 is empty and object 1 has 982 bytes.
    for (int i = 0; i < 40; ++i) objects.push_back(pattern(static_cast<size_t>(i) * 977 + (i % 3 == 0 ? 0 : 5), 100 + i));
    const std::string base = pattern(3 * kMiB, 7);
    // Version v rewrites v + 1 runs of 64 bytes, at 12345, 412345 and so on, with the letter 'a' +
    // v. Version 2, for example, changes three runs to "ccc…", so the versions differ from the 3
    // MiB base and from each other in only a few places.
    for (int v = 0; v < 4; ++v) {  // versions of one object: deltas against each other
        std::string version = base;
        for (int k = 0; k <= v; ++k) version.replace(static_cast<size_t>(k) * 400000 + 12345, 64, std::string(64, char('a' + v)));
        objects.push_back(version);
    }
    objects.push_back(pattern(20 * kMiB, 99));  // stored in parts
    std::vector<int64_t> ids;
    {
        zarn_store_t* st = zarn_store_open(dir.c_str(), url.c_str());
        ASSERT_NE(st, nullptr);
        // Each put returns the object's id, kept in order for reading back after the reopen. A
        // negative value is a failure, reported with the object's index.
        for (size_t i = 0; i < objects.size(); ++i) {
            ids.push_back(zarn_store_put(st, ("obj" + std::to_string(i)).c_str(),
                                         reinterpret_cast<const uint8_t*>(objects[i].data()), objects[i].size()));
            ASSERT_GE(ids.back(), 0) << i;
        }
        // Flushes before closing so that everything has reached the bucket before the local
        // directory is inspected.
        ASSERT_EQ(zarn_store_flush(st), 0);
        zarn_store_close(st);
    }
    std::set<std::string> local;
    for (const auto& e : std::filesystem::directory_iterator(dir)) local.insert(e.path().filename().string());
    // Only the index log and the table may remain locally; any object data here would mean it
    // never went to the bucket.
    EXPECT_EQ(local, (std::set<std::string>{"index", "table"}));

    // A fresh open of the same directory and URL must find every object again by the id put
    // returned.
    zarn_store_t* st = zarn_store_open(dir.c_str(), url.c_str());
    ASSERT_NE(st, nullptr);
    for (size_t i = 0; i < objects.size(); ++i) {
        uint8_t* out = nullptr;
        size_t len = 0;
        ASSERT_EQ(zarn_store_get(st, static_cast<uint32_t>(ids[i]), &out, &len), 0) << i;
        // The len == 0 guard keeps the empty object from reaching memcmp with an output pointer
        // that may be null.
        EXPECT_TRUE(len == objects[i].size() && (len == 0 || std::memcmp(out, objects[i].data(), len) == 0)) << i;
        zarn_free(out, len);
    }
    zarn_store_close(st);

    // Objects and sidecars are in the bucket under the prefix.
    std::unique_ptr<S3Backend> b = open(url);
    // Keys come back relative to the URL's prefix. Sidecars are those ending in ".index": there
    // must be some, and other objects beyond them.
    Result<Listing> listed = b->list();
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    size_t sidecars = 0;
    for (const auto& [k, n] : *listed) sidecars += k.ends_with(".index");
    EXPECT_GT(listed->size(), sidecars);
    EXPECT_GT(sidecars, 0u);
    std::filesystem::remove_all(dir);
}

TEST_F(S3RealServer, StoresObjectsOnSwift) {
    ASSERT_EQ(testing::make_bucket("zarn-test"), "");

    // Opened under a prefix, so every key below lives under "run/x/" in the bucket.
    std::unique_ptr<S3Backend> b = open("s3://zarn-test/run/x");
    ASSERT_TRUE(b);
    // Sizes from empty up to 144 MiB (9 * 16 MiB), taking in the neighbours 16 MiB and 16 MiB + 1.
    const std::vector<uint64_t> sizes = {0, 1, 16 * kMiB, 16 * kMiB + 1, 40 * kMiB, 9 * 16 * kMiB};
    Listing expected;
    for (uint64_t n : sizes) {
        SCOPED_TRACE(n);
        const std::string data = pattern(n, static_cast<uint32_t>(n + 1));
        const std::string key = std::to_string(n);
        Status st = b->write(key, span_of(data));
        ASSERT_TRUE(st.ok()) << st.error().message();
        EXPECT_EQ(b->len(key), std::optional<uint64_t>(n));
        Result<zarn::Bytes> back = b->read(key);
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_TRUE(back->size() == n && (n == 0 || std::memcmp(back->data(), data.data(), n) == 0));
        // Each size leaves two keys: the object and a 3-byte ".index" object. expected is sorted
        // as strings ("0", "1", "16777216", …), the order list() must return.
        expected.emplace_back(key, n);
        expected.emplace_back(key + ".index", 3);
        ASSERT_TRUE(b->write(key + ".index", span_of("abc")).ok());
    }
    std::sort(expected.begin(), expected.end());
    Result<Listing> listed = b->list();
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    EXPECT_EQ(*listed, expected);

    // Another client sees the same objects and lengths.
    int rc = 0;
    // An independent client (boto3, path-style) lists the raw bucket. Its keys carry the full
    // "run/x/" prefix, and S3 returns them in key order, which the sorted expected text matches.
    std::string seen = testing::run_command("/usr/bin/python3 - " + endpoint_ +
                               " 2>&1 <<'PY'\n"
                               "import sys, boto3\n"
                               "from botocore.config import Config\n"
                               "s3 = boto3.client('s3', endpoint_url=sys.argv[1], aws_access_key_id='test:tester',\n"
                               "    aws_secret_access_key='testing', region_name='us-east-1',\n"
                               "    config=Config(s3={'addressing_style': 'path'}))\n"
                               "for o in s3.list_objects_v2(Bucket='zarn-test', Prefix='run/x/').get('Contents', []):\n"
                               "    print(o['Key'], o['Size'])\n"
                               "PY",
                           &rc);
    // A non-zero status here usually means boto3 is missing. The captured output, with stderr
    // merged, tells why.
    ASSERT_EQ(rc, 0) << "boto3 (Debian: python3-boto3) could not list the bucket: " << seen;
    std::ostringstream want;
    for (const auto& [k, n] : expected) want << "run/x/" << k << " " << n << "\n";
    EXPECT_EQ(seen, want.str());

    // A size other than the recorded one is refused.
    Result<zarn::Bytes> wrong = b->read_expecting(std::to_string(16 * kMiB + 1), 16 * kMiB + 2);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().kind(), ErrorKind::InvalidData);

    // The server checks signatures: a wrong secret is refused.
    EnvGuard::set("AWS_SECRET_ACCESS_KEY", "wrong");
    std::unique_ptr<S3Backend> bad = open("s3://zarn-test/run/x");
    Status refused = bad->write("bad", span_of("x"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "S3 PUT run/x/bad: 403 SignatureDoesNotMatch");
    EnvGuard::set("AWS_SECRET_ACCESS_KEY", "testing");

    // Signed for another region, the request is answered with the server's region and retried there.
    EnvGuard::set("AWS_REGION", "eu-west-1");
    // Signed for eu-west-1, the read still succeeds, and the backend then reports the server's
    // region us-east-1.
    std::unique_ptr<S3Backend> elsewhere = open("s3://zarn-test/run/x");
    Result<zarn::Bytes> one = elsewhere->read("1");
    ASSERT_TRUE(one.ok()) << one.error().message();
    EXPECT_EQ(one->size(), 1u);
    EXPECT_EQ(elsewhere->region(), "us-east-1");

    // Every key is removed. Removing "0" a second time still succeeds, while reading it fails as
    // NotFound and the listing is empty.
    for (const auto& [k, n] : expected) ASSERT_TRUE(b->remove(k).ok()) << k;
    EXPECT_FALSE(b->exists("0"));
    EXPECT_TRUE(b->remove("0").ok());
    Result<zarn::Bytes> gone = b->read("0");
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().kind(), ErrorKind::NotFound);
    listed = b->list();
    ASSERT_TRUE(listed.ok());
    EXPECT_TRUE(listed->empty());

    store_keeps_its_objects_in_the_bucket();
}

// The server pages listings at 20 keys (swift_server.sh): 45 keys take three pages, and the
// listing follows the continuation tokens to the end.
TEST_F(S3RealServer, ListsPageByPage) {
    ASSERT_EQ(testing::make_bucket("zarn-pages"), "");
    // The bucket persists between runs, so the process id in the prefix keeps this run's 45 keys
    // apart from any earlier ones.
    const std::string prefix = "p/" + std::to_string(::getpid());
    std::unique_ptr<S3Backend> b = open("s3://zarn-pages/" + prefix);
    ASSERT_TRUE(b);
    Listing expected;
    for (size_t i = 0; i < 45; ++i) {
        const std::string key = std::to_string(i);
        // Key i holds i bytes, so the listing also checks that each size reaches the right key.
        ASSERT_TRUE(b->write(key, span_of(std::string(i, 'x'))).ok()) << key;
        expected.emplace_back(key, i);
    }
    std::sort(expected.begin(), expected.end());

    // A raw first-page request, made without list(), proves the server pages at all: 20 entries
    // and a continuation token. Without this, the full listing below would pass even if paging
    // never happened.
    Result<Response> first =
        b->request_with("GET", "", {{"list-type", "2"}, {"prefix", prefix + "/"}}, {}, {}, kXmlReplyCap);
    ASSERT_TRUE(first.ok()) << first.error().message();
    ASSERT_EQ(first->status, 200);
    ListingPage page = read_listing_page(first->body, prefix + "/");
    EXPECT_EQ(page.entries.size(), 20u);
    EXPECT_TRUE(page.next_token.has_value()) << "the server did not page";

    // list() must follow the tokens across all three pages and return all 45 keys in sorted order.
    Result<Listing> listed = b->list();
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    EXPECT_EQ(*listed, expected);
}

// Bucket names beyond S3's own rules, which S3-compatible servers accept (Swift with
// dns_compliant_bucket_names off): addressed path-style, a store keeps its objects in them.
TEST_F(S3RealServer, StoreInABucketOutsideS3NamingRules) {
    // An upper-case name and one with an underscore, both outside S3's own naming rules.
    for (const std::string bucket : {"Audit", "my_Bucket"}) {
        SCOPED_TRACE(bucket);
        ASSERT_EQ(testing::make_bucket(bucket), "");
        auto dir = std::filesystem::temp_directory_path() / ("zarn-s3-name-" + bucket + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        const std::string url = "s3://" + bucket + "/x";
        // 1000 bytes and 300 KiB (307200 bytes).
        const std::string small = pattern(1000, 1), large = pattern(300 << 10, 2);
        {
            zarn_store_t* st = zarn_store_open(dir.c_str(), url.c_str());
            ASSERT_NE(st, nullptr);
            // In a fresh store the two puts are expected to get ids 0 and 1, in order, which the
            // reads below rely on.
            EXPECT_EQ(zarn_store_put(st, "small", reinterpret_cast<const uint8_t*>(small.data()), small.size()), 0);
            EXPECT_EQ(zarn_store_put(st, "large", reinterpret_cast<const uint8_t*>(large.data()), large.size()), 1);
            ASSERT_EQ(zarn_store_flush(st), 0);
            zarn_store_close(st);
        }
        zarn_store_t* st = zarn_store_open(dir.c_str(), url.c_str());
        ASSERT_NE(st, nullptr);
        for (uint32_t id : {0u, 1u}) {
            uint8_t* out = nullptr;
            size_t len = 0;
            ASSERT_EQ(zarn_store_get(st, id, &out, &len), 0);
            const std::string& want = id == 0 ? small : large;
            EXPECT_TRUE(len == want.size() && std::memcmp(out, want.data(), len) == 0);
            zarn_free(out, len);
        }
        // After reopening, the store's own check must also pass on data held in such a bucket.
        EXPECT_EQ(zarn_store_verify(st), 0);
        zarn_store_close(st);
        std::filesystem::remove_all(dir);
    }
}

}  // namespace
}  // namespace zarn_store::s3
