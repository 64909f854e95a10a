// Containers of the older compressed-JPEG format, which only the independent
// writer of the legacy reader's tests still makes: restored by the JPEG
// restore entry, and inside a "ZARNJPEG" envelope through the C interface.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "jpeg/corpus.h"
#include "jpeg/jpeg.h"
#include "support.h"
#include "zarn.h"

namespace zarn::jpeg {
namespace {

using zarn::test::Buf;
namespace fs = std::filesystem;

const std::string kWriterDir = ZARN_TEST_DATA "/../../build-fixtures/ostvan-writer";

std::vector<fs::path> containers() {
    std::vector<fs::path> out;
    for (const auto& p : jpg::test::files_in(kWriterDir))
        if (p.extension() == ".ostvan") out.push_back(p);
    return out;
}

Buf original_of(fs::path container) { return zarn::test::read_file(container.replace_extension(".jpg").string()); }

// The envelope as stored: magic, the file length as LEB128, the payload.
Buf envelope(uint64_t file_len, const Buf& payload) {
    Buf out{'Z', 'A', 'R', 'N', 'J', 'P', 'E', 'G'};
    do {
        const uint8_t low = file_len & 0x7F;
        file_len >>= 7;
        out.push_back(file_len ? (low | 0x80) : low);
    } while (file_len);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Restores `env` through every C entry; all must agree with `want`, or all
// must refuse when `want` is empty.
void expect_c_restores(const Buf& env, const Buf& want, const std::string& name) {
    const int64_t want_len = want.empty() ? -1 : static_cast<int64_t>(want.size());
    Buf back(want.empty() ? 1 << 16 : want.size());
    const int64_t n = zarn_decompress(env.data(), env.size(), back.data(), back.size());
    const int64_t np = zarn_decompress_parallel(env.data(), env.size(), back.data(), back.size());
    if (want.empty()) {
        EXPECT_LT(n, 0) << name;
        EXPECT_LT(np, 0) << name;
    } else {
        EXPECT_EQ(n, want_len) << name;
        EXPECT_EQ(np, want_len) << name;
        EXPECT_EQ(back, want) << name;
    }
    uint8_t* ptr = nullptr;
    size_t len = 0;
    const int32_t rc = zarn_decompress2(env.data(), env.size(), &ptr, &len);
    EXPECT_EQ(rc, want.empty() ? -2 : 0) << name;
    if (rc == 0) {
        EXPECT_EQ(Buf(ptr, ptr + len), want) << name;
    }
    zarn_free(ptr, len);
}

TEST(JpegLegacy, WriterContainersRestore) {
    const auto files = containers();
    ASSERT_GE(files.size(), 20u) << "no legacy containers in " << kWriterDir
                                 << ": run ostvan/tests/writer/make_fixtures.sh";
    for (const auto& path : files) {
        const std::string name = path.filename().string();
        const Buf payload = zarn::test::read_file(path.string());
        const Buf want = original_of(path);
        ASSERT_FALSE(want.empty()) << name;
        EXPECT_EQ(restore(payload, want.size()), want) << name;
        // Callers that recorded no length get the same file.
        EXPECT_EQ(restore(payload, UINT64_MAX), want) << name;

        const Buf env = envelope(want.size(), payload);
        EXPECT_EQ(zarn_decompressed_len(env.data(), env.size()), static_cast<int64_t>(want.size())) << name;
        expect_c_restores(env, want, name);
        // An envelope recording another length never restores.
        expect_c_restores(envelope(want.size() + 1, payload), {}, name + ", one byte more recorded");
    }
}

TEST(JpegLegacy, EdgeCases) {
    const fs::path path = fs::path(kWriterDir) / "s444.ostvan";
    const Buf payload = zarn::test::read_file(path.string());
    const Buf want = original_of(path);
    ASSERT_GT(payload.size(), 40u) << "no legacy containers in " << kWriterDir;
    ASSERT_FALSE(want.empty());

    Buf declared_more = payload;  // the fixed header's declared JPEG size, at offset 20
    ++declared_more[20];
    Buf declared_less = payload;
    declared_less[20] = static_cast<uint8_t>(declared_less[20] - 1);
    struct Case {
        const char* name;
        Buf payload;
        uint64_t recorded;
    };
    const Case cases[] = {
        {"\"ZJPG\" of 4 bytes (the packed-stream reader)", {'Z', 'J', 'P', 'G'}, want.size()},
        {"3 bytes", Buf(payload.begin(), payload.begin() + 3), want.size()},
        {"empty", {}, want.size()},
        {"the fixed header alone", Buf(payload.begin(), payload.begin() + 28), want.size()},
        {"trailer cut off", Buf(payload.begin(), payload.end() - 4), want.size()},
        {"trailer cut to 3 bytes", Buf(payload.begin(), payload.end() - 1), want.size()},
        {"recorded one byte shorter", payload, want.size() - 1},
        {"recorded one byte longer", payload, want.size() + 1},
        {"declares one byte more than recorded", declared_more, want.size()},
        {"declares one byte less than recorded", declared_less, want.size()},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(restore(c.payload, c.recorded)) << c.name;
        // The envelope needs 10 bytes, so the empty payload has none.
        if (c.payload.empty()) continue;
        expect_c_restores(envelope(c.recorded, c.payload), {}, c.name);
    }
}

}  // namespace
}  // namespace zarn::jpeg
