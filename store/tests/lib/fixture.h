// Test helpers of the store: scratch directories and a backend that fails on
// chosen keys and records what it was asked to write.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "lib/local.h"
#include "support.h"

namespace zarn_store::test {

// A fresh directory under the temporary directory, removed with its contents.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zarn-store-XXXXXX").string();
        char* made = ::mkdtemp(tmpl.data());
        if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void write_text(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

inline std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A backend (the local one by default), except that writes of the chosen keys
// fail (with the message "injected failure of <key>") and every read and write
// attempt is recorded.
class FaultyBackend final : public Backend {
public:
    explicit FaultyBackend(std::string dir, std::set<std::string> fail = {}, int delay_ms = 0)
        : FaultyBackend(std::make_unique<LocalBackend>(std::move(dir)), std::move(fail), delay_ms) {}
    explicit FaultyBackend(std::unique_ptr<Backend> inner, std::set<std::string> fail = {}, int delay_ms = 0)
        : inner_(std::move(inner)), fail_(std::move(fail)), delay_ms_(delay_ms) {}

    Result<zarn::Bytes> read(std::string_view key) override {
        {
            std::lock_guard<std::mutex> lk(mu_);
            reads_.emplace_back(key);
        }
        return inner_->read(key);
    }
    Result<zarn::Bytes> read_expecting(std::string_view key, uint64_t len) override {
        {
            std::lock_guard<std::mutex> lk(mu_);
            reads_.emplace_back(key);
        }
        return inner_->read_expecting(key, len);
    }
    Status write(std::string_view key, std::span<const uint8_t> bytes) override {
        if (delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
        {
            std::lock_guard<std::mutex> lk(mu_);
            writes_.emplace_back(key);
            if (fail_.count(std::string(key))) return Error::other("injected failure of " + std::string(key));
        }
        return inner_->write(key, bytes);
    }
    Status remove(std::string_view key) override { return inner_->remove(key); }
    bool exists(std::string_view key) override { return inner_->exists(key); }
    std::optional<uint64_t> len(std::string_view key) override { return inner_->len(key); }
    Result<Listing> list() override { return inner_->list(); }

    std::vector<std::string> reads() const {
        std::lock_guard<std::mutex> lk(mu_);
        return reads_;
    }
    void clear_reads() {
        std::lock_guard<std::mutex> lk(mu_);
        reads_.clear();
    }
    void fail_writes_of(std::string key) {
        std::lock_guard<std::mutex> lk(mu_);
        fail_.insert(std::move(key));
    }
    std::vector<std::string> writes() const {
        std::lock_guard<std::mutex> lk(mu_);
        return writes_;
    }

private:
    std::unique_ptr<Backend> inner_;
    std::set<std::string> fail_;
    int delay_ms_;
    mutable std::mutex mu_;
    std::vector<std::string> writes_;
    std::vector<std::string> reads_;
};

}  // namespace zarn_store::test

namespace zarn_store::test {

using zarn::test::random_bytes;

// Real text: the repository's own sources, cut to `n` bytes. Fails the test
// when they are not there to read.
inline zarn::Bytes source_text(size_t n) {
    zarn::Bytes out;
    for (const char* sub : {"/src", "/tests", "/store"}) {
        zarn::Bytes part = zarn::test::corpus(std::string(ZARN_SOURCE_ROOT) + sub, n - out.size());
        out.insert(out.end(), part.begin(), part.end());
    }
    if (out.size() < n) ADD_FAILURE() << "only " << out.size() << " bytes of source text";
    return out;
}

}  // namespace zarn_store::test
