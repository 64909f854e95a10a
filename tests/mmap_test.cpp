// The file mapping: writes reach the file, refusals are I/O errors.
#include "mmap.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace zarn {
namespace {

// Each test gets a fresh temporary file of exactly 16 bytes; TearDown closes the descriptor only
// when mkstemp gave one, then unlinks the path.
class MmapTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zarn-mmap-XXXXXX";
        fd_ = ::mkstemp(tmpl);
        ASSERT_GE(fd_, 0);
        path_ = tmpl;
        ASSERT_EQ(::ftruncate(fd_, 16), 0);
    }
    void TearDown() override {
        if (fd_ >= 0) ::close(fd_);
        ::unlink(path_.c_str());
    }
    // Reads through a new descriptor, so the result comes from the file and not from any mapping;
    // a failed read gives an empty string.
    std::string read_back() {
        char buf[32] = {};
        int fd = ::open(path_.c_str(), O_RDONLY);
        ssize_t n = ::read(fd, buf, sizeof buf);
        ::close(fd);
        return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    }
    int fd_ = -1;
    std::string path_;
};

TEST_F(MmapTest, WritesThroughMemoryReachTheFileAndLaterMappings) {
    {
        auto m = mmap::Mapping::read_write(fd_, 16);
        ASSERT_TRUE(m.ok());
        ASSERT_EQ(m->size(), 16u);
        std::memcpy(m->data(), "0123456789abcdef", 16);
        // sync returning 0 before read_back shows the write reached the file through the mapping.
        EXPECT_EQ(m->sync(), 0);
        EXPECT_EQ(read_back(), "0123456789abcdef");
    }
    // The first mapping is gone by now, so these bytes must come from the file itself.
    auto again = mmap::Mapping::read_write(fd_, 16);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(std::memcmp(again->data(), "0123456789abcdef", 16), 0);
}

TEST_F(MmapTest, TwoMappingsShareThePages) {
    auto a = mmap::Mapping::read_write(fd_, 16);
    auto b = mmap::Mapping::read_write(fd_, 16);
    ASSERT_TRUE(a.ok() && b.ok());
    // Both mappings cover the same pages, so a write through one shows at once in the other.
    a->data()[3] = 'z';
    EXPECT_EQ(b->data()[3], 'z');
    mmap::Mapping moved = std::move(*a);
    EXPECT_EQ(moved.data()[3], 'z');
    EXPECT_EQ(a->data(), nullptr);  // moved-from owns nothing and unmaps nothing
}

// Every refusal checked here must surface as the same generic I/O error: kind Other with the text
// "mmap failed".
void expect_refused(int fd, size_t len, const char* what) {
    auto m = mmap::Mapping::read_write(fd, len);
    ASSERT_FALSE(m.ok()) << what;
    EXPECT_EQ(m.error().kind, io::ErrorKind::Other) << what;
    EXPECT_STREQ(m.error().text, "mmap failed") << what;
}

TEST_F(MmapTest, RefusedMappingsFail) {
    expect_refused(fd_, 0, "length 0");
    int ro = ::open(path_.c_str(), O_RDONLY);
    ASSERT_GE(ro, 0);
    // A read-only descriptor cannot back a read-write mapping.
    expect_refused(ro, 16, "read-only descriptor");
    ::close(ro);
    // A file that is not there gives no descriptor to map.
    const int missing = ::open((path_ + ".missing").c_str(), O_RDWR);
    ASSERT_LT(missing, 0);
    expect_refused(missing, 16, "missing file");
    // A directory, opened read-only, has no pages to map.
    int dir = ::open("/tmp", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    expect_refused(dir, 16, "directory");
    ::close(dir);
}

}  // namespace
}  // namespace zarn
