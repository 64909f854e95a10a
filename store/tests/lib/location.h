// Where a test's store keeps its objects: a local directory, or a prefix of its own in a bucket
// of the tests' real S3 server with only `index` and `table` in the local directory. Tests of
// the store's behaviour are written once against Place and run on both through StoreAt.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "lib/fixture.h"
#include "lib/local.h"
#include "s3/backend.h"
#include "s3/swift_server.h"
#include "zarn_store.h"

namespace zarn_store::test {

enum class Where { Local, S3 };

inline void PrintTo(Where w, std::ostream* os) { *os << (w == Where::Local ? "a local directory" : "a bucket"); }

inline constexpr const char* kTestBucket = "zarn-store-tests";

// One store's place: a fresh directory and, on S3, a bucket URL no other place shares. On S3
// the directory must hold nothing but `index` and `table` when the place is dropped.
class Place {
public:
    explicit Place(Where where) : where_(where) {
        if (where != Where::S3) return;
        static std::atomic<int> made{0};
        const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string test = t == nullptr ? "outside" : std::string(t->test_suite_name()) + "." + t->name();
        url_ = std::string("s3://") + kTestBucket + "/" + test + "/" + std::to_string(::getpid()) + "-" +
               std::to_string(made++);
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() {
        if (where_ != Where::S3) return;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path(), ec)) {
            const std::string name = e.path().filename().string();
            EXPECT_TRUE(name == "index" || name == "table") << "a store in a bucket left " << name << " in " << dir_.path();
        }
    }

    Where where() const { return where_; }
    const std::string& path() const { return dir_.path(); }
    std::string operator/(const std::string& name) const { return dir_ / name; }
    // The location zarn_store_open takes: none for a local store.
    const char* url() const { return where_ == Where::S3 ? url_.c_str() : nullptr; }
    zarn_store_t* open() const { return zarn_store_open(path().c_str(), url()); }

    // A backend onto the store's objects, as zarn_store_open would build it.
    std::unique_ptr<Backend> backend() const {
        if (where_ == Where::Local) {
            std::filesystem::create_directories(dir_ / "objects");
            return std::make_unique<LocalBackend>(dir_ / "objects");
        }
        auto b = s3::S3Backend::open(url_, s3::testing::loopback_settings());
        if (!b) {
            ADD_FAILURE() << b.error().message();
            return nullptr;
        }
        return std::move(b.value());
    }

    // The stored objects, seen from outside the store.
    std::optional<uint64_t> size_of(const std::string& key) { return objects().len(key); }
    bool has(const std::string& key) { return objects().exists(key); }
    std::string read(const std::string& key) {
        auto r = objects().read(key);
        if (!r) {
            ADD_FAILURE() << key << ": " << r.error().message();
            return {};
        }
        return std::string(r->begin(), r->end());
    }
    void write(const std::string& key, std::string_view bytes) {
        auto w = objects().write(key, bytes_of(bytes));
        EXPECT_TRUE(w.ok()) << key << ": " << w.error().message();
    }
    void remove(const std::string& key) {
        auto r = objects().remove(key);
        EXPECT_TRUE(r.ok()) << key << ": " << r.error().message();
    }
    Listing list() {
        auto l = objects().list();
        EXPECT_TRUE(l.ok()) << l.error().message();
        return l.ok() ? *l : Listing{};
    }

private:
    Backend& objects() {
        if (!objects_) objects_ = backend();
        return *objects_;
    }

    Where where_;
    TempDir dir_;
    std::string url_;
    std::unique_ptr<Backend> objects_;
};

// The fixture of tests that run on both places. On S3 the server must be there: without it
// the case fails in SetUp with the reason.
class StoreAt : public ::testing::TestWithParam<Where> {
protected:
    void SetUp() override {
        if (GetParam() != Where::S3) return;
        const s3::testing::SwiftServer& server = s3::testing::swift_server();
        ASSERT_FALSE(server.endpoint.empty()) << server.problem;
        s3::testing::use_swift(server.endpoint);
        static const std::string bucket_problem = s3::testing::make_bucket(kTestBucket);
        ASSERT_TRUE(bucket_problem.empty()) << bucket_problem;
    }
    Where where() const { return GetParam(); }
    bool on_s3() const { return GetParam() == Where::S3; }

    s3::testing::EnvGuard env_;
};

inline std::string where_name(const ::testing::TestParamInfo<Where>& info) {
    return info.param == Where::Local ? "Local" : "S3";
}

}  // namespace zarn_store::test

// Runs the TEST_Ps of a StoreAt fixture on a local directory and on the S3 server.
#define ZARN_STORE_AT_BOTH(Fixture)                                                                         \
    INSTANTIATE_TEST_SUITE_P(Location, Fixture,                                                             \
                             ::testing::Values(::zarn_store::test::Where::Local, ::zarn_store::test::Where::S3), \
                             ::zarn_store::test::where_name)
