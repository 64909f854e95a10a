/*
 * Tests the detector that sorts a text sample into none, sql, json, log or a delimited table, and
 * template_of, which turns a line into a template with holes. The helpers build inputs: run hands
 * a string's bytes to detect, lines repeats a line, table writes a grid of numbered cells, and
 * with_zero plants a zero byte. Each case compares describe's rendering of the result with an
 * expected string. The limits are pinned by cases on both sides of them: seven against eight JSON
 * lines, an INSERT at offset 4095 against 4096, and 64 against 65 columns.
 */
#include "record/detect.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "record/texts.h"

namespace zarn::record {
namespace {

using test::cat;
using test::describe;
using test::num;

// detect takes a byte pointer and a length, so the chars are reinterpreted in place and not
// copied.
std::optional<Detection> run(const std::string& s) {
    return detect(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Joins n copies with line feeds and adds one more only when final_lf holds. n=3 of "a" gives
// "a\na\na\n", or "a\na\na" without the final feed. n=0 still gives "\n" when final_lf holds.
std::string lines(const std::string& line, size_t n, bool final_lf = true) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (i) out += '\n';
        out += line;
    }
    if (final_lf) out += '\n';
    return out;
}

// Cell text is "v" plus the running index r*columns+c, so rows=2 and columns=3 give rows of cells
// v0 to v2 and v3 to v5. Every row, the last included, ends in a line feed.
std::string table(size_t rows, size_t columns, char delim) {
    std::string out;
    for (size_t r = 0; r < rows; ++r) {
        for (size_t c = 0; c < columns; ++c) {
            if (c) out += delim;
            out += cat("v", num(r * columns + c));
        }
        out += '\n';
    }
    return out;
}

// Overwrites the byte at `at` instead of inserting, so the length is unchanged. `at` must be below
// s.size().
std::string with_zero(std::string s, size_t at) {
    s[at] = '\0';
    return s;
}

TEST(Detect, Cases) {
    // DETECT_SAMPLE bytes with no line feed push whatever follows out of the sampled prefix.
    const std::string mib(DETECT_SAMPLE, 'x');
    const std::string json = lines("{\"a\":1}", 8);
    // Twenty lines of "(1,'a')," closed by "(2,'b');" make 21 tuple lines.
    const std::string sql_tuples = lines("(1,'a'),", 20) + "(2,'b');\n";
    std::string request_log;
    for (size_t i = 0; i < 40; ++i) {
        // Two line shapes with different space counts, so no delimiter fits.
        request_log += i % 2 ? cat("GET /img/a", num(i), ".png 200 ", num(i * 3), "ms\n")
                             : cat("POST /api/v1/items 201 ", num(i), "ms user=7 ok\n");
    }

    struct Case {
        const char* what;
        std::string text;
        const char* want;
    } cases[] = {
        {"empty", "", "none"},
        {"no line feed", "a,b,c,d", "none"},
        {"no line feed in the first MiB", mib + "\n" + table(20, 3, ','), "none"},
        {"mysql dump", "-- MySQL dump 10.13\n", "sql"},
        {"mysql dump with a zero byte", with_zero("-- MySQL dump 10.13\nabc\n", 21), "none"},
        {"zero byte beyond the first MiB", "-- MySQL dump " + mib + std::string(1, '\0'), "sql"},
        {"insert at 4095", std::string(4095, ' ') + "INSERT INTO `t` VALUES (1);", "sql"},
        {"insert at 4096", std::string(4096, ' ') + "INSERT INTO `t` VALUES (1);", "none"},
        {"insert without backquote", "INSERT INTO t VALUES (1);", "none"},
        {"seven json lines", lines("{\"a\":1}", 7), "none"},
        {"eight json lines", json, "json"},
        {"eight json lines and a cut one", json + "{\"a\":", "json"},
        {"eight json lines of ten", json + "x y\nz w\n", "none"},
        {"markup head", lines("<p>", 64) + table(20, 3, ','), "none"},
        {"markup head then plain in the first 64", lines("[x]", 63) + table(600, 3, ','), "delim , 3"},
        {"sql tuple lines", sql_tuples, "sql"},
        {"sql tuples with a blank line", lines("(1,'a'),", 5) + "\n" + lines("(1,'a'),", 5), "delim , 3"},
        {"single open paren", lines("(", 9), "none"},
        {"seven records with final lf", table(7, 3, ','), "delim , 3"},
        {"seven records without final lf", table(7, 3, ',').substr(0, table(7, 3, ',').size() - 1), "none"},
        {"tab table", table(30, 5, '\t'), "delim tab 5"},
        {"64 columns", table(10, 64, ','), "delim , 64"},
        {"65 columns", table(10, 65, ','), "log"},
        {"quoted commas in a fifth of the lines", [] {
             std::string s;
             for (int i = 0; i < 20; ++i) s += i % 5 ? "a,b,c\n" : "\"a,1\",b,c\n";
             return s;
         }(), "none"},
        {"quoted commas in one line of ten", [] {
             std::string s;
             for (int i = 0; i < 10; ++i) s += i == 3 ? "\"a,x\",b,c\n" : "a,b,c\n";
             return s;
         }(), "delim , 3"},
        {"request log", request_log, "log"},
        {"digit-free lines", lines("hello world", 20), "delim space 2"},
        {"distinct lines", [] {
             std::string s;
             for (int i = 0; i < 20; ++i) s += std::string(static_cast<size_t>(i + 1), 'q') + "\n";
             return s;
         }(), "none"},
    };
    // `what` is streamed into the failure message, so a failing case names itself.
    for (const auto& c : cases) EXPECT_EQ(describe(run(c.text)), c.want) << c.what;
}

// Every line holds one tab; the share of lines with three spaces decides
// whether space (4 columns, consistent) or tab (2 columns) wins.
TEST(Detect, ConsistencyRanksCandidates) {
    // Builds 100 lines. The first three_spaces lines carry three spaces and the rest carry one, so
    // at 98 nearly every line splits into four space columns, while at 95 the tab's steady two
    // columns rank higher.
    auto build = [](int three_spaces) {
        std::string s;
        for (int i = 0; i < 100; ++i) s += i < three_spaces ? "a b c d\tx\n" : "a b\tx\n";
        return s;
    };
    EXPECT_EQ(describe(run(build(98))), "delim space 4");
    EXPECT_EQ(describe(run(build(95))), "delim tab 2");
}

// Holes come out as zero bytes. A sign, fraction and exponent stay inside one hole ("-1.5e3"), and
// the whole date and time before " +" is one hole. A digit right after a multibyte UTF-8 character
// still opens a hole.
TEST(Detect, TemplateOf) {
    struct Case {
        std::string line;
        std::string tmpl;
        uint64_t holes;
    } cases[] = {
        {"GET /img/a1.png 200 12ms", std::string("GET \0 \0 \0", 9), 3},
        {"", "", 0},
        {"no digits here", "no digits here", 0},
        {"x=42,y=-1.5e3", std::string("x=\0,y=\0", 7), 2},
        {"[10/Oct/2000:13:55:36 +0000]", std::string("[\0 +\0]", 6), 2},
        {"caf\xc3\xa9" "9", std::string("caf\xc3\xa9\0", 6), 1},
    };
    // The buffer starts non-empty, so the check on out shows template_of replaces its contents
    // rather than appending to them.
    Bytes out{1, 2, 3};
    for (const auto& c : cases) {
        // The return value is the number of holes written.
        EXPECT_EQ(template_of(reinterpret_cast<const uint8_t*>(c.line.data()), c.line.size(), out), c.holes) << c.line;
        EXPECT_EQ(std::string(out.begin(), out.end()), c.tmpl) << c.line;
    }
}

}  // namespace
}  // namespace zarn::record
