// The local directory backend: reads, whole replacement, removal, listing.
#include <filesystem>

#include "lib/fixture.h"

namespace zarn_store {
namespace {

using test::bytes_of;
using test::TempDir;

TEST(StoreLocal, ReadWriteReplaceRemove) {
    TempDir d;
    LocalBackend b(d.path());
    auto missing = b.read("1");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    // NotFound carries the operating system's message together with its error number.
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
    EXPECT_FALSE(b.exists("1"));
    EXPECT_FALSE(b.len("1").has_value());

    ASSERT_TRUE(b.write("1", bytes_of("a longer object")).ok());
    // A shorter write replaces the whole object, leaving none of the longer object's tail.
    ASSERT_TRUE(b.write("1", bytes_of("short")).ok());
    auto got = b.read("1");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(std::string(got->begin(), got->end()), "short");
    EXPECT_EQ(b.len("1"), 5u);
    EXPECT_TRUE(b.exists("1"));
    // An empty span writes a zero-length object that still exists.
    ASSERT_TRUE(b.write("empty", {}).ok());
    EXPECT_EQ(b.len("empty"), 0u);
    EXPECT_TRUE(b.read("empty")->empty());

    EXPECT_TRUE(b.remove("1").ok());
    // Removing a key that is already gone is reported as a failure.
    EXPECT_FALSE(b.remove("1").ok());
    EXPECT_FALSE(b.exists("1"));
}

TEST(StoreLocal, FailedOverwriteKeepsTheObject) {
    TempDir d;
    LocalBackend b(d.path());
    ASSERT_TRUE(b.write("7", bytes_of("the base of later deltas")).ok());
    // A directory in the way of the temporary file makes the write fail
    // before anything touches the key.
    std::filesystem::create_directory(d / "7.tmp");
    // The nested x makes 7.tmp a directory that is not empty.
    std::filesystem::create_directory(d / "7.tmp/x");
    EXPECT_FALSE(b.write("7", bytes_of("replacement")).ok());
    auto got = b.read("7");
    ASSERT_TRUE(got.ok());
    // The earlier content survives the failed write intact.
    EXPECT_EQ(std::string(got->begin(), got->end()), "the base of later deltas");
}

TEST(StoreLocal, ListSortsRegularFilesOnly) {
    TempDir d;
    LocalBackend b(d.path());
    ASSERT_TRUE(b.write("10", bytes_of("abc")).ok());
    ASSERT_TRUE(b.write("2", bytes_of("de")).ok());
    ASSERT_TRUE(b.write("2.index", bytes_of("line\n")).ok());
    std::filesystem::create_directory(d / "sub");
    std::filesystem::create_symlink(d / "10", d / "link");
    test::write_text(d / "bad\xff", "x");
    auto l = b.list();
    ASSERT_TRUE(l.ok());
    // Only the three regular files are listed, with their sizes in bytes, sorted as strings so
    // "10" comes before "2". The directory, the symlink and the name that is not UTF-8 are left
    // out.
    Listing want = {{"10", 3}, {"2", 2}, {"2.index", 5}};
    EXPECT_EQ(*l, want);
    // exists reports true for the directory even though list leaves it out.
    EXPECT_TRUE(b.exists("sub"));

    std::filesystem::remove_all(d.path());
    // Listing fails once the backend's directory is gone.
    EXPECT_FALSE(b.list().ok());
}

}  // namespace
}  // namespace zarn_store
