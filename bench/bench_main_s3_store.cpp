// Put and get throughput of the store with its objects on an S3 server beside a local directory.
//
//   store/tests/s3/swift_server.sh start /tmp/zarn-swift 18080   (or any S3 server)
//   export AWS_ENDPOINT_URL=http://127.0.0.1:18080 AWS_ACCESS_KEY_ID=test:tester
//   export AWS_SECRET_ACCESS_KEY=testing NO_PROXY=127.0.0.1
//   bench_main_s3_store s3://zarn-bench/run
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "s3/backend.h"
#include "zarn.h"
#include "zarn_store.h"

namespace {

using Clock = std::chrono::steady_clock;

// Text-like objects: words from a small vocabulary, so that the codec has something to do;
// every fourth object is a light edit of the one before, so that deltas occur.
std::vector<std::string> corpus(size_t count, size_t size) {
    static const char* kWords[] = {"store", "object", "bucket", "delta", "index", "table", "zarn", "range",
                                   "upload", "part", "piece", "the", "of", "and", "0x1f", "2026-12-14", "\n"};
    // The fixed seed makes every run build the same corpus, so figures from separate runs compare.
    std::mt19937 rng(42);
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) {
        std::string s;
        // Indices 0, 4, 8 and so on start fresh; every other index copies the previous object and
        // overwrites 16 random positions with 'A' to 'P'.
        if (i % 4 != 0 && !out.empty()) {
            s = out.back();
            for (int k = 0; k < 16; ++k) s[rng() % s.size()] = static_cast<char>('A' + k);
        } else {
            // Whole words and spaces are appended until the string reaches size, then resize cuts
            // the last word short.
            while (s.size() < size) {
                s += kWords[rng() % (sizeof kWords / sizeof *kWords)];
                s += ' ';
            }
            s.resize(size);
        }
        out.push_back(std::move(s));
    }
    return out;
}

struct Figures {
    double put_mbs = 0, get_mbs = 0;
    bool ok = false;
};

// Open, puts, flush and close are timed together for the put rate; the store is then reopened so
// gets read what was stored. For example, 8 objects of 4 MiB (33,554,432 bytes) in 2 s give about
// 16.8 MB/s.
Figures run(const std::string& dir, const char* url, const std::vector<std::string>& objects) {
    Figures f;
    double total = 0;
    for (const auto& o : objects) total += static_cast<double>(o.size());
    std::vector<int64_t> ids;
    auto t0 = Clock::now();
    zarn_store_t* st = zarn_store_open(dir.c_str(), url);
    // A failed open returns zero rates with ok false.
    if (st == nullptr) return f;
    for (size_t i = 0; i < objects.size(); ++i)
        ids.push_back(zarn_store_put(st, std::to_string(i).c_str(),
                                     reinterpret_cast<const uint8_t*>(objects[i].data()), objects[i].size()));
    // Put ids are not checked here; a negative id fails the get check below.
    bool ok = zarn_store_flush(st) == 0;
    zarn_store_close(st);
    f.put_mbs = total / 1e6 / std::chrono::duration<double>(Clock::now() - t0).count();
    t0 = Clock::now();
    st = zarn_store_open(dir.c_str(), url);
    if (st == nullptr) return f;
    for (size_t i = 0; i < objects.size(); ++i) {
        uint8_t* out = nullptr;
        size_t len = 0;
        // Once ok is false, later objects are no longer fetched, but the loop still runs to the
        // end.
        ok = ok && ids[i] >= 0 && zarn_store_get(st, static_cast<uint32_t>(ids[i]), &out, &len) == 0 &&
             len == objects[i].size() && (len == 0 || std::memcmp(out, objects[i].data(), len) == 0);
        zarn_free(out, len);
    }
    zarn_store_close(st);
    f.get_mbs = total / 1e6 / std::chrono::duration<double>(Clock::now() - t0).count();
    f.ok = ok;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strncmp(argv[1], "s3://", 5) != 0) {
        std::fprintf(stderr, "usage: %s s3://bucket/prefix  (endpoint and credentials from the environment)\n", argv[0]);
        return 2;
    }
    // The bucket may not exist yet.
    auto backend = zarn_store::s3::S3Backend::open(argv[1]);
    if (!backend.ok()) {
        std::fprintf(stderr, "%s\n", backend.error().message().c_str());
        return 1;
    }
    // The bucket root is reopened from the parsed bucket name, and a PUT with an empty key is sent
    // to it, which in S3 creates the bucket. Its result is ignored, so an existing bucket does not
    // stop the run.
    std::string bucket_url = std::string("s3://").append(backend.value()->bucket());
    auto bucket = zarn_store::s3::S3Backend::open(bucket_url);
    (void)bucket.value()->request_with("PUT", "", {}, {}, {}, zarn_store::s3::kXmlReplyCap);

    std::printf("%-28s %10s %10s %10s\n", "objects", "where", "put MB/s", "get MB/s");
    // There are two shapes: 8 objects of 4 MiB and 3 of 24 MiB.
    for (auto [count, size] : {std::pair<size_t, size_t>{8, 4u << 20}, std::pair<size_t, size_t>{3, 24u << 20}}) {
        std::vector<std::string> objects = corpus(count, size);
        char label[64];
        std::snprintf(label, sizeof label, "%zu x %zu MiB", count, size >> 20);
        // Each shape runs local first (a null URL), then on S3.
        for (bool remote : {false, true}) {
            // The directory is named by process id and removed before and after, so each run
            // starts empty.
            auto dir = std::filesystem::temp_directory_path() / std::string("zarn-bench-store-").append(std::to_string(::getpid()));
            std::filesystem::remove_all(dir);
            char url[512];
            std::snprintf(url, sizeof url, "%s/%zux%zu", argv[1], count, size);
            Figures f = run(dir.string(), remote ? url : nullptr, objects);
            std::printf("%-28s %10s %10.1f %10.1f%s\n", label, remote ? "s3" : "local", f.put_mbs, f.get_mbs,
                        f.ok ? "" : "  (FAILED)");
            std::filesystem::remove_all(dir);
        }
    }
    return 0;
}
