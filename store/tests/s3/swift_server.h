// The tests' real S3 server (OpenStack Swift with s3api on loopback) as a test reaches it. Under
// CTest the fixture test store_swift_start has started it and ZARN_TEST_SWIFT names its
// directory; a test binary run by hand starts one of its own on first use and stops it when its
// tests have ended. Without a server the S3 cases fail, never skip.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "s3/backend.h"
#include "s3_test_util.h"

namespace zarn_store::s3::testing {

// The command's standard output, and its status in `rc`.
inline std::string run_command(const std::string& cmd, int* rc) {
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
        *rc = -1;
        return "popen failed";
    }
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    *rc = ::pclose(p);
    return out;
}

inline std::string swift_script() { return std::string(ZARN_STORE_TEST_DIR) + "/s3/swift_server.sh"; }

struct SwiftServer {
    std::string endpoint;  // empty when there is no server
    std::string problem;   // why there is none
    std::string own_dir;   // the directory of a server this process started
};

inline SwiftServer& swift_state() {
    static SwiftServer s;
    return s;
}

inline const SwiftServer& swift_server() {
    static const bool looked = [] {
        SwiftServer& s = swift_state();
        if (const char* dir = std::getenv("ZARN_TEST_SWIFT")) {
            std::ifstream f(std::string(dir) + "/endpoint");
            std::getline(f, s.endpoint);
            if (s.endpoint.empty())
                s.problem = "the test S3 server of the CTest fixture (test store_swift_start) is not running: no " +
                            std::string(dir) + "/endpoint; its logs are in " + dir + "/log";
            return true;
        }
        s.own_dir = (std::filesystem::temp_directory_path() / ("zarn-swift-" + std::to_string(::getpid()))).string();
        int rc = 0;
        std::string out = run_command(swift_script() + " start " + s.own_dir + " 2>&1", &rc);
        if (rc == 0 && out.rfind("http://127.0.0.1:", 0) == 0) s.endpoint = out.substr(0, out.find('\n'));
        else s.problem = "the test S3 server (Swift with s3api) could not be started:\n" + out;
        return true;
    }();
    (void)looked;
    return swift_state();
}

// Stops the server this process started once all its tests have run.
class OwnSwiftStopper final : public ::testing::Environment {
public:
    void TearDown() override {
        SwiftServer& s = swift_state();
        if (s.own_dir.empty()) return;
        int rc = 0;
        run_command(swift_script() + " stop " + s.own_dir + " 2>&1", &rc);
        std::error_code ec;
        std::filesystem::remove_all(s.own_dir, ec);
        s.own_dir.clear();
    }
};
inline ::testing::Environment* const kOwnSwiftStopper = ::testing::AddGlobalTestEnvironment(new OwnSwiftStopper);

// The S3 variables of the server: its endpoint and region and the tempauth user. Call with an
// EnvGuard alive.
inline void use_swift(const std::string& endpoint) {
    EnvGuard::set("AWS_ENDPOINT_URL", endpoint);
    EnvGuard::set("AWS_REGION", "us-east-1");
    EnvGuard::set("AWS_ACCESS_KEY_ID", "test:tester");
    EnvGuard::set("AWS_SECRET_ACCESS_KEY", "testing");
}

// Makes the bucket unless this user has it already; the empty text, or what went wrong. A
// Swift that has only just started may answer 503 for longer than the backend's own four quick
// attempts (its proxy is up before the servers behind it), so a request that the backend gave up
// on (a 503 or a failed connection) is made again here, for up to 10 s in all.
inline std::string make_bucket(const std::string& name) {
    Result<std::unique_ptr<S3Backend>> b = S3Backend::open("s3://" + name, loopback_settings());
    if (!b) return b.error().message();
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (int tries = 1;; ++tries) {
        Result<Response> made = (*b)->request_with("PUT", "", {}, {}, {}, kXmlReplyCap);
        if (made) {
            std::string code = xml_text(made->body, "Code").value_or("");
            if (made->status == 200 || (made->status == 409 && code == "BucketAlreadyOwnedByYou")) return {};
            return "PUT bucket " + name + ": " + std::to_string(made->status) + " " + code;
        }
        if (Clock::now() >= deadline)
            return "PUT bucket " + name + ": the server did not serve it in 10 s (" + std::to_string(tries) +
                   " requests; is it still starting, or stopped?): " + made.error().message();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

}  // namespace zarn_store::s3::testing
