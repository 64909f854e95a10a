// The index log: line format, appends, and replays of hand-written logs seen
// through the C interface.
#include <sys/stat.h>

#include "lib/fixture.h"
#include "lib/index_log.h"
#include "zarn_store.h"

namespace zarn_store {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

// Written-form object line: id, base, depth, raw, stored, pack, root, name.
std::string obj(const std::string& id, const std::string& base, const std::string& pack, const std::string& root,
                const std::string& name) {
    // Depth 0, raw 10 and stored 5 are fixed. pack is "-" or "<pack id>:<member>".
    return id + "\t" + base + "\t0\t10\t5\t" + pack + "\t" + root + "\t" + name + "\n";
}
// Old form: no root field.
std::string old(const std::string& id, const std::string& base, const std::string& name) {
    // Seven fields: the pack is always "-" and the name is the seventh field.
    return id + "\t" + base + "\t0\t10\t5\t-\t" + name + "\n";
}

struct ReplayCase {
    const char* what;
    std::string log;
    int64_t count;  // -1: the open fails
    // Each name is paired with the id zarn_store_id_of should return, or -1 for none.
    std::vector<std::pair<std::string, int64_t>> names;
};

TEST(StoreIndexLog, ReplaysThroughTheCInterface) {
    // count is one more than the highest id in the log; for example, ids 0 and 9 give 10, with
    // 1..8 as "(lost: not flushed)" placeholders. A deletion past the last entry does not raise
    // it.
    const std::vector<ReplayCase> cases = {
        {"empty log", "", 0, {{"a", -1}}},
        {"last line of an id wins",
         obj("5", "-", "-", "5", "first") + obj("5", "-", "-", "5", "second"), 6, {{"second", 5}, {"first", -1}}},
        {"lost ids are deleted placeholders", obj("0", "-", "-", "0", "a") + obj("9", "-", "-", "9", "b"), 10,
         {{"a", 0}, {"b", 9}, {"(lost: not flushed)", -1}}},
        {"deletion beyond the entries is ignored", obj("5", "-", "-", "5", "x") + "D\t7\n", 6, {{"x", 5}}},
        {"deletion before its object still holds", "D\t2\n" + obj("2", "-", "-", "2", "x"), 3, {{"x", -1}}},
        {"deletion after its object", obj("2", "-", "-", "2", "x") + "D\t2\n", 3, {{"x", -1}}},
        {"name maps to the highest live id",
         obj("3", "-", "-", "3", "n") + obj("8", "-", "-", "8", "n"), 9, {{"n", 8}}},
        {"a deleted higher id leaves the lower", obj("3", "-", "-", "3", "n") + obj("8", "-", "-", "8", "n") + "D\t8\n",
         9, {{"n", 3}}},
        {"pack names stay out of the map", obj("0", "-", "-", "0", "pack of 1"), 1, {{"pack of 1", -1}}},
        {"plus signs read", obj("+3", "-", "-", "3", "p") + "D\t+1\n", 4, {{"p", 3}}},
        {"carriage returns end lines", "0\t-\t0\t1\t1\t-\t0\tcr\r\n1\t-\t0\t1\t1\t-\t1\tlf\n", 2,
         {{"cr", 0}, {"lf", 1}}},
        {"tabs stay in an 8th field", obj("0", "-", "-", "0", "a\tb"), 1, {{"a\tb", 0}}},
        {"an 8-field line with a text 7th field is old-form", "0\t-\t0\t1\t1\t-\tx\ty\n", 1, {{"x\ty", 0}}},
        {"old form with its base chain", old("1", "-", "one") + old("3", "1", "three") + old("4", "3", "four"), 5,
         {{"four", 4}}},
        {"written-form base beyond the entries opens", obj("0", "9", "-", "0", "x"), 1, {{"x", 0}}},
        {"a torn last line is ignored", obj("0", "-", "-", "0", "kept") + "1\t-\t0\t1", 1, {{"kept", 0}}},
        {"a torn last line ignored even when damaged", obj("0", "-", "-", "0", "kept") + "D\tx", 1, {{"kept", 0}}},
        {"pack member lines", obj("0", "-", "2:0", "0", "m0") + obj("1", "-", "2:1", "1", "m1") +
                                  obj("2", "-", "-", "2", "pack of 2"), 3, {{"m0", 0}, {"m1", 1}}},
        {"deletion without an id", "D\t\n", -1, {}},
        {"deletion of a letter", "D\tx\n", -1, {}},
        {"deletion above u32", "D\t4294967296\n", -1, {}},
        {"empty line between good ones", obj("0", "-", "-", "0", "a") + "\n" + obj("1", "-", "-", "1", "b"), -1, {}},
        {"six fields", "0\t-\t0\t1\t1\t-\n", -1, {}},
        {"pack without a colon", obj("0", "-", "12", "0", "a"), -1, {}},
        {"pack member not a number", obj("0", "-", "12:x", "0", "a"), -1, {}},
        {"depth of a lone minus", "0\t-\t-\t1\t1\t-\t0\ta\n", -1, {}},
        {"depth of -1", "0\t-\t-1\t1\t1\t-\t0\ta\n", -1, {}},
        {"raw above u64", "0\t-\t0\t18446744073709551616\t1\t-\t0\ta\n", -1, {}},
        {"raw at u64 max reads", "0\t-\t0\t18446744073709551615\t1\t-\t0\ta\n", 1, {{"a", 0}}},
        {"id above u32", obj("4294967296", "-", "-", "0", "a"), -1, {}},
        {"the reserved id", obj("4294967295", "-", "-", "0", "a"), -1, {}},
        {"base above u32", obj("0", "4294967297", "-", "0", "a"), -1, {}},
        {"old-form base beyond the entries", old("0", "9", "x") + old("4", "-", "y"), -1, {}},
        {"old-form bases in a circle", old("0", "1", "x") + old("1", "0", "y"), -1, {}},
        {"old-form base naming itself", old("0", "0", "x"), -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh directory for each case, so no log from one case can leak into the next.
        TempDir d;
        write_text(d / "index", c.log);
        zarn_store_t* s = zarn_store_open(d.path().c_str(), nullptr);
        if (c.count < 0) {
            // For damaged logs only the open's failure is checked; the reason is checked by
            // DamagedLinesNameTheirFault.
            EXPECT_EQ(s, nullptr);
            continue;
        }
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(zarn_store_count(s), c.count);
        for (const auto& [name, id] : c.names) EXPECT_EQ(zarn_store_id_of(s, name.c_str()), id) << name;
        zarn_store_close(s);
    }
}

TEST(StoreIndexLog, ReplayFieldsAndRoots) {
    std::string log = old("1", "-", "one") + old("3", "1", "three") + obj("2", "3", "-", "2", "two") +
                      obj("0", "-", "4:1", "0", "m") + "D\t1\n" + old("4", "2", "four");
    // replay parses the lines into entries indexed by id. Roots are filled in separately by
    // compute_roots.
    auto r = replay(log);
    ASSERT_TRUE(r.ok());
    auto& e = *r;
    ASSERT_EQ(e.size(), 5u);
    ASSERT_TRUE(compute_roots(e).ok());
    // Old-form 3 has base 1, which has no base, so its root is 1. Old-form 4 follows 2, then 3,
    // then 1, and so also gets root 1, ignoring the root 2 written on 2's line.
    EXPECT_EQ(e[3].root, 1u);
    EXPECT_EQ(e[2].root, 2u);  // a written root is kept as written
    EXPECT_EQ(e[4].root, 1u);  // old form follows links, not written roots
    EXPECT_EQ(e[1].root, 1u);
    // The deletion only marks 1, and its base fields stay, so 3 and 4 still resolve their roots
    // through it.
    EXPECT_TRUE(e[1].deleted);
    EXPECT_EQ(e[0].pack, (PackLoc{4, 1}));
    EXPECT_EQ(e[3].base, 1u);
    EXPECT_EQ(e[3].raw, 10u);
    EXPECT_EQ(e[3].stored, 5u);
}

TEST(StoreIndexLog, DamagedLinesNameTheirFault) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"D\tx\n", "store: index deletion"},
        {"\n", "store: index line"},
        {obj("0", "-", "12", "0", "a"), "store: index pack"},
        {obj("0", "-", "1:x", "0", "a"), "store: index number"},
    };
    // Each damaged log fails with InvalidData and a message naming the field at fault.
    for (const auto& [log, message] : cases) {
        auto r = replay(log);
        ASSERT_FALSE(r.ok()) << log;
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
        EXPECT_EQ(r.error().message(), message);
    }
}

TEST(StoreIndexLog, LinesRoundTrip) {
    Entry e;
    e.id = 12;
    e.name = "name with spaces";
    e.base = 3;
    e.depth = 2;
    e.raw = 1u << 20;
    e.stored = 777;
    e.root = 1;
    // Fields in order: id, base, depth, raw (1u << 20 = 1048576), stored, pack ("-" when absent),
    // root and name. Spaces in the name are written as they are.
    EXPECT_EQ(index_line(e), "12\t3\t2\t1048576\t777\t-\t1\tname with spaces\n");
    e.base.reset();
    e.pack = PackLoc{20, 4};
    EXPECT_EQ(index_line(e), "12\t-\t2\t1048576\t777\t20:4\t1\tname with spaces\n");
    EXPECT_EQ(deletion_line(12), "D\t12\n");
    auto r = replay(index_line(e));
    ASSERT_TRUE(r.ok());
    // A single line for id 12 yields 13 entries, so ids 0..11 become placeholders.
    ASSERT_EQ(r->size(), 13u);
    EXPECT_EQ((*r)[12].name, e.name);
    EXPECT_EQ((*r)[12].pack, e.pack);
    EXPECT_EQ((*r)[12].root, 1u);
    EXPECT_EQ((*r)[5].name, "(lost: not flushed)");
    // Placeholders carry the "(lost: not flushed)" name and kNoId in both pack fields.
    EXPECT_EQ((*r)[5].pack, (PackLoc{kNoId, kNoId}));
}

TEST(StoreIndexLog, AppendsCutATornLineOff) {
    TempDir d;
    // The first append creates the index file itself.
    ASSERT_TRUE(append_lines(d.path(), "0\t-\t0\t1\t1\t-\t0\ta\n").ok());
    struct stat st;
    ASSERT_EQ(::stat((d / "index").c_str(), &st), 0);
    // umask can only be read by setting it, so it is set to 0 and then restored. The file must
    // then carry 0666 less the mask, for example 0644 under mask 022.
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
    // A crash mid-append left half a line: the next open ignores it, and the
    // next append replaces it.
    write_text(d / "index", read_text(d / "index") + "1\t-\t0\t1");
    // The half line "1\t-\t0\t1" has no newline, so the append removes it before writing the new
    // line.
    ASSERT_TRUE(append_lines(d.path(), "2\t-\t0\t1\t1\t-\t2\tc\n").ok());
    EXPECT_EQ(read_text(d / "index"), "0\t-\t0\t1\t1\t-\t0\ta\n2\t-\t0\t1\t1\t-\t2\tc\n");
    // A log that is all torn line.
    write_text(d / "index", std::string(10000, 'x'));
    // With no newline anywhere, all 10000 bytes count as torn, and the file ends up holding only
    // the appended line.
    ASSERT_TRUE(append_lines(d.path(), "D\t1\n").ok());
    EXPECT_EQ(read_text(d / "index"), "D\t1\n");
}

TEST(StoreIndexLog, IndexThatIsNotUtf8FailsTheOpen) {
    TempDir d;
    // 0xff never appears in UTF-8, so a complete line that contains it fails the open.
    write_text(d / "index", obj("0", "-", "-", "0", "bad \xff name"));
    EXPECT_EQ(zarn_store_open(d.path().c_str(), nullptr), nullptr);
    // Cut inside a character by a torn append: the whole lines still open.
    write_text(d / "index", obj("0", "-", "-", "0", "good") + "1\t-\t0\t1\t1\t-\t1\t\xc3");
    zarn_store_t* s = zarn_store_open(d.path().c_str(), nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(zarn_store_count(s), 1);
    zarn_store_close(s);
}

}  // namespace
}  // namespace zarn_store
