// Opening and closing a store through the C interface: directories, the
// table, levels, and the opens that must fail.
#include <sys/stat.h>

#include <filesystem>

#include "lib/fixture.h"
#include "lib/store.h"
#include "zarn_store.h"

namespace zarn_store {
namespace {

using test::TempDir;
using test::write_text;

// Reads the process umask without changing it: umask returns the old mask, so setting 0 and then
// restoring that value leaves the mask as it was.
mode_t umask_now() {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

// Each call that takes a null handle or null name fails with -1 (nullptr for open), and closing a
// null handle must return quietly.
TEST(StoreHandle, NullArguments) {
    EXPECT_EQ(zarn_store_open(nullptr, nullptr), nullptr);
    zarn_store_close(nullptr);
    EXPECT_EQ(zarn_store_count(nullptr), -1);
    EXPECT_EQ(zarn_store_set_level(nullptr, 4), -1);
    EXPECT_EQ(zarn_store_id_of(nullptr, "a"), -1);
    TempDir d;
    zarn_store_t* s = zarn_store_open(d.path().c_str(), nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(zarn_store_id_of(s, nullptr), -1);
    zarn_store_close(s);
}

TEST(StoreHandle, FreshDirectory) {
    TempDir d;
    // Open creates the missing parents a and b as well as the store directory.
    const std::string dir = d / "a/b/store";
    zarn_store_t* s = zarn_store_open(dir.c_str(), nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(zarn_store_count(s), 0);
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/objects"));
    // 786448 is a fresh table: a 16-byte header (capacity and count, as two 64-bit words) plus
    // 65536 slots of 12 bytes each.
    EXPECT_EQ(std::filesystem::file_size(dir + "/table"), 786448u);
    EXPECT_FALSE(std::filesystem::exists(dir + "/index"));
    struct stat st;
    ASSERT_EQ(::stat((d / "a").c_str(), &st), 0);
    // Directories get 0777 and the table 0666, each masked by the umask; with umask 022 that is
    // 0755 and 0644.
    EXPECT_EQ(st.st_mode & 0777, 0777u & ~umask_now());
    ASSERT_EQ(::stat((dir + "/table").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~umask_now());
    zarn_store_close(s);
    // The close's flush syncs the table and writes nothing else.
    EXPECT_FALSE(std::filesystem::exists(dir + "/index"));
    EXPECT_TRUE(std::filesystem::is_empty(dir + "/objects"));

    // An empty log is valid and replays to zero objects.
    write_text(dir + "/index", "");
    s = zarn_store_open(dir.c_str(), nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(zarn_store_count(s), 0);
    zarn_store_close(s);
}

TEST(StoreHandle, Levels) {
    TempDir d;
    zarn_store_t* s = zarn_store_open(d.path().c_str(), nullptr);
    ASSERT_NE(s, nullptr);
    for (int32_t level : {3, 4, 5}) EXPECT_EQ(zarn_store_set_level(s, level), 0) << level;
    // Only levels 3 to 5 are accepted; anything else, including the extremes of int32, fails with
    // -1.
    for (int32_t level : {0, 2, 6, -1, INT32_MIN, INT32_MAX}) EXPECT_EQ(zarn_store_set_level(s, level), -1) << level;
    zarn_store_close(s);

    // The level lives as long as the handle.
    auto opened = Store::open_with(d.path(), std::make_unique<LocalBackend>(d / "objects"));
    ASSERT_TRUE(opened.ok());
    // A new Store made directly starts at kLevelDefault, so the level set above was not written to
    // disk.
    EXPECT_EQ((*opened)->level, kLevelDefault);
}

TEST(StoreHandle, OpensThatFail) {
    {
        // Urls that cannot name a bucket.
        TempDir d;
        EXPECT_EQ(zarn_store_open(d.path().c_str(), ""), nullptr);
        EXPECT_EQ(zarn_store_open(d.path().c_str(), "http://bucket/prefix"), nullptr);
    }
    {
        TempDir d;
        // Forty zero bytes give a header with capacity 0, which the table refuses.
        write_text(d / "table", std::string(40, '\0'));
        EXPECT_EQ(zarn_store_open(d.path().c_str(), nullptr), nullptr);
        // What it made before failing stays.
        EXPECT_TRUE(std::filesystem::is_directory(d / "objects"));
    }
    {
        // The store directory is a file.
        TempDir d;
        write_text(d / "file", "x");
        EXPECT_EQ(zarn_store_open((d / "file").c_str(), nullptr), nullptr);
    }
    {
        TempDir d;
        // A directory where the log file belongs makes open fail.
        std::filesystem::create_directory(d / "index");
        EXPECT_EQ(zarn_store_open(d.path().c_str(), nullptr), nullptr);
    }
}

TEST(StoreHandle, IllFormedTextsReadAsReplacementCharacters) {
    TempDir d;
    // The byte 0xFF is not valid UTF-8, so it is read as U+FFFD (EF BF BD), both in paths and in
    // names passed to id_of.
    const std::string dir = d / "store\xff";
    zarn_store_t* s = zarn_store_open(dir.c_str(), nullptr);
    ASSERT_NE(s, nullptr);
    zarn_store_close(s);
    EXPECT_TRUE(std::filesystem::is_directory(d / "store\xEF\xBF\xBD"));
    write_text(d / "store\xEF\xBF\xBD/index", "0\t-\t0\t1\t1\t-\t0\tn\xEF\xBF\xBD\n");
    s = zarn_store_open(dir.c_str(), nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(zarn_store_id_of(s, "n\xff"), 0);
    zarn_store_close(s);
}

}  // namespace
}  // namespace zarn_store
