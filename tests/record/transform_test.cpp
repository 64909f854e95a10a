#include "record/transform.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "record/image.h"
#include "record/inverse.h"
#include "record/texts.h"

namespace zarn::record {
namespace {

using namespace std::string_literals;
using test::cat;
using test::num;

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
std::string str(ByteView v) { return std::string(v.begin(), v.end()); }

// An image taken apart: header fields and the streams as text.
struct Parsed {
    ImageMode mode;
    uint8_t delimiter;
    uint64_t columns, records;
    uint8_t trailing;
    std::string types;
    std::vector<std::string> streams;
};

// A failed parse gives empty streams enough for every check to fail cleanly.
Parsed parse(const Bytes& image) {
    auto v = read_image(image.data(), image.size());
    EXPECT_TRUE(v.ok()) << v.error().message();
    if (!v.ok()) return Parsed{{}, 0, 0, 0, 0, {}, std::vector<std::string>(8)};
    Parsed p{v->mode, v->delimiter, v->columns, v->records, v->trailing, str(v->types), {}};
    for (const auto& s : v->streams) p.streams.push_back(str(s));
    return p;
}

std::string invert(const Bytes& image) {
    Bytes out;
    auto r = inverse_into(image, out);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return std::string(out.begin(), out.end());
}

// The image of a text, which must come back byte for byte.
Parsed round_trip(const std::optional<Bytes>& image, const std::string& text) {
    EXPECT_TRUE(image.has_value());
    if (!image) return Parsed{{}, 0, 0, 0, 0, {}, std::vector<std::string>(8)};
    EXPECT_EQ(invert(*image), text);
    return parse(*image);
}

Parsed delimited(const std::string& text, char delim, uint32_t columns) {
    return round_trip(transform_delimited(bytes(text), text.size(), static_cast<uint8_t>(delim), columns), text);
}
std::optional<Bytes> sql(const std::string& text) { return transform_sql(bytes(text), text.size()); }
std::optional<Bytes> json(const std::string& text) { return transform_json(bytes(text), text.size()); }
std::optional<Bytes> logs(const std::string& text) { return transform_logs(bytes(text), text.size()); }

constexpr char RAW = 0, INTEGER = 1;

// ---------------------------------------------------------------- entry

TEST(RecordTransform, DeclinesWhatDetectionTurnsAway) {
    for (const std::string& text : {std::string(), std::string("one line only"), std::string("<a>\n<b>\n<c>\n")}) {
        EXPECT_FALSE(transform(bytes(text), text.size()).has_value()) << text;
    }
}

TEST(RecordTransform, DispatchesOnTheDetectedMode) {
    std::string csv, jsonl, logl;
    for (int i = 0; i < 20; ++i) {
        csv += cat(num(i), ",name", num(i % 3), ",", num(i * 7), "\n");
        jsonl += cat("{\"id\":", num(i), ",\"tag\":\"t", num(i % 2), "\"}\n");
        logl += i % 2 ? cat("GET /img/a", num(i), ".png 200 ", num(i * 3), "ms\n")
                      : cat("POST /api/items/", num(i), " 201 ", num(i), "ms from 10.0.0.", num(i), "\n");
    }
    const std::string dump = "INSERT INTO `t` VALUES (1,'a'),(2,'b');\n";
    const std::pair<std::string, ImageMode> cases[] = {
        {csv, ImageMode::Delimited}, {dump, ImageMode::Sql}, {jsonl, ImageMode::JsonLines}, {logl, ImageMode::LogTemplates}};
    for (const auto& [text, mode] : cases) {
        const auto image = transform(bytes(text), text.size());
        EXPECT_EQ(round_trip(image, text).mode, mode) << text;
        // The image is a function of the bytes alone.
        EXPECT_EQ(transform(bytes(text), text.size()), image);
    }
}

// ---------------------------------------------------------------- delimited

TEST(RecordTransform, DelimitedRecordsAndRawLines) {
    // The quoted comma gives the second line a field too many.
    const Parsed p = delimited("a,1\n\"b,c\",2\nd,3\n", ',', 2);
    EXPECT_EQ(p.mode, ImageMode::Delimited);
    EXPECT_EQ(p.delimiter, ',');
    EXPECT_EQ(p.columns, 2u);
    EXPECT_EQ(p.records, 3u);
    EXPECT_EQ(p.trailing, 1);
    ASSERT_EQ(p.streams.size(), 2u + 1 + 1);
    EXPECT_EQ(p.streams[0], std::string("\0\1\0", 3));
    EXPECT_EQ(p.streams[1], "\"b,c\",2");
    EXPECT_EQ(p.types, std::string({RAW, INTEGER}));
    EXPECT_EQ(p.streams[2], "a\nd");

    // Short lines and empty lines are raw, one line feed between them.
    const Parsed q = delimited("x,1\n\nshort\nz,2", ',', 2);
    EXPECT_EQ(q.streams[0], std::string("\0\1\1\0", 4));
    EXPECT_EQ(q.streams[1], "\nshort");
    EXPECT_EQ(q.trailing, 0);
}

TEST(RecordTransform, DelimitedFinalLineFeeds) {
    struct Case {
        std::string text;
        uint64_t records;
        uint8_t trailing;
        std::string kinds;
    };
    const Case cases[] = {
        {"a,b\nc,d", 2, 0, std::string(2, '\0')},
        {"a,b\nc,d\n", 2, 1, std::string(2, '\0')},
        {"a,b\nc,d\n\n", 3, 1, std::string("\0\0\1", 3)},
        {"", 1, 0, "\1"},
        {"\n", 1, 1, "\1"},
    };
    for (const auto& c : cases) {
        const Parsed p = delimited(c.text, ',', 2);
        EXPECT_EQ(p.records, c.records) << c.text;
        EXPECT_EQ(p.trailing, c.trailing) << c.text;
        EXPECT_EQ(p.streams[0], c.kinds) << c.text;
    }
}

TEST(RecordTransform, DelimitedKeepsCarriageReturnsInTheLastField) {
    const Parsed p = delimited("a\tx\r\nb\ty\r\n", '\t', 2);
    EXPECT_EQ(p.streams[0], std::string(2, '\0'));
    EXPECT_EQ(p.types[1], RAW);
    EXPECT_EQ(p.streams.back(), "x\r\ny\r");
}

TEST(RecordTransform, DelimitedFinalLineFeedChangesOnlyTheFlag) {
    std::string text;
    for (int i = 0; i < 12; ++i) text += cat("k", num(i % 3), " ", num(100 + i), " v", num(i), "\n");
    const auto a = transform(bytes(text), text.size());
    const std::string more = text + "\n";
    const auto b = transform(bytes(more), more.size());
    ASSERT_TRUE(a && b);
    round_trip(a, text);
    // The extra line feed is an empty raw line: one more record and kind.
    const Parsed pa = parse(*a), pb = parse(*b);
    EXPECT_EQ(pb.records, pa.records + 1);
    EXPECT_EQ(invert(*b), more);

    // Without a final line feed the text differs from one with it only in
    // the flag byte.
    const std::string cut = text.substr(0, text.size() - 1);
    const auto c = transform(bytes(cut), cut.size());
    ASSERT_TRUE(c);
    ASSERT_EQ(a->size(), c->size());
    size_t differ = 0;
    for (size_t i = 0; i < a->size(); ++i) differ += (*a)[i] != (*c)[i];
    EXPECT_EQ(differ, 1u);
    EXPECT_EQ(invert(*c), cut);
}

// ---------------------------------------------------------------- sql

TEST(RecordTransform, SqlOneStatement) {
    const std::string text = "INSERT INTO `t` VALUES (1,'a'),(2,'b');\n";
    const Parsed p = round_trip(sql(text), text);
    EXPECT_EQ(p.mode, ImageMode::Sql);
    EXPECT_EQ(p.delimiter, ',');
    EXPECT_EQ(p.columns, 2u);
    EXPECT_EQ(p.records, 2u);
    EXPECT_EQ(p.trailing, 0);
    EXPECT_EQ(p.streams[0], "INSERT INTO `t` VALUES \0,\0;\n"s);
    EXPECT_EQ(p.types, std::string({INTEGER, RAW}));
    EXPECT_EQ(p.streams[2], "'a'\n'b'");
}

TEST(RecordTransform, SqlFields) {
    struct Case {
        std::string text;
        uint64_t columns, records;
        std::string frame;
        std::vector<std::string> last_column;  // values of the last column, when Raw
    };
    const Case cases[] = {
        // Escaped quotes and commas inside strings stay in their field.
        {"INSERT INTO x VALUES (1,'it\\'s, ok'),(2,'a''b')", 2, 2, std::string("INSERT INTO x VALUES \0,\0", 24),
         {"'it\\'s, ok'", "'a''b'"}},
        // A function call's ')' ends the tuple; the rest stays in the frame.
        {"INSERT INTO x VALUES (1,now(),'x');", 2, 1, std::string("INSERT INTO x VALUES \0,'x');", 28), {"now("}},
        // Fields keep their spaces.
        {"VALUES ( 1 , 'a' )", 2, 1, std::string("VALUES \0", 8), {" 'a' "}},
        // A unit that starts with '(' is read as tuples without VALUES.
        {"(1,'p'),\n(2,'q');\n", 2, 2, std::string("\0,\n\0;\n", 6), {"'p'", "'q'"}},
        // The cut-off last tuple stays in the frame.
        {"VALUES (1,'a'),(2,'b", 2, 1, std::string("VALUES \0,(2,'b", 14), {"'a'"}},
    };
    for (const auto& c : cases) {
        const Parsed p = round_trip(sql(c.text), c.text);
        EXPECT_EQ(p.columns, c.columns) << c.text;
        EXPECT_EQ(p.records, c.records) << c.text;
        EXPECT_EQ(p.streams[0], c.frame) << c.text;
        if (p.types.size() == c.columns && p.types.back() == RAW) {
            std::string joined;
            for (size_t i = 0; i < c.last_column.size(); ++i) joined += (i ? "\n" : "") + c.last_column[i];
            EXPECT_EQ(p.streams.back(), joined) << c.text;
        }
    }
}

TEST(RecordTransform, SqlTakesTheMostFrequentFieldCount) {
    // Three tuples of 3 fields and three of 4: the tie goes to 3.
    const std::string text =
        "INSERT INTO `a` VALUES (1,2,3),(4,5,6),(7,8,9);\n"
        "INSERT INTO `b` VALUES (1,2,3,4),(5,6,7,8),(9,10,11,12);\n";
    const Parsed p = round_trip(sql(text), text);
    EXPECT_EQ(p.columns, 3u);
    EXPECT_EQ(p.records, 3u);
    EXPECT_NE(p.streams[0].find("(1,2,3,4),(5,6,7,8)"), std::string::npos);
}

TEST(RecordTransform, SqlDeclines) {
    std::string wide = "INSERT INTO `w` VALUES (";
    for (int i = 0; i < 65; ++i) wide += i ? ",1" : "1";
    wide += ");\n";
    const std::string cases[] = {
        "no tuples here\n",
        "INSERT INTO `t` VALUES ;\n",
        "INSERT INTO `t` VALUES (1,'a');\0\nINSERT INTO `t` VALUES (2,'b');\n"s,
        "INSERT INTO `t` VALUES (1,'a\nb'),(2,'c');\n",
        "INSERT INTO `t` VALUES (1,\n'a'),(2,'c'),(3,'d');\n",
        wide,
    };
    for (const auto& text : cases) EXPECT_FALSE(sql(text).has_value()) << text;
}

TEST(RecordTransform, SqlZeroBytesAndLineFeedsInsideTakenTuplesOnly) {
    // A zero byte inside a taken value is a value byte.
    const std::string zero = "INSERT INTO `t` VALUES (1,'a\0b'),(2,'c');\n"s;
    const Parsed p = round_trip(sql(zero), zero);
    EXPECT_EQ(p.records, 2u);
    // A line feed inside a tuple of another field count does not matter.
    const std::string other = "INSERT INTO `t` VALUES (1,'a'),(2,'b'),(3,'c\nd',4);\n";
    EXPECT_EQ(round_trip(sql(other), other).records, 2u);
}

TEST(RecordTransform, SqlCarriageReturnsEndARunOfTuples) {
    const std::string text =
        "INSERT INTO `t` VALUES\r\n(1,'a'),\r\n(2,'b'),\r\n(3,'c');\r\n"
        "INSERT INTO `t` VALUES (4,'d'),(5,'e');\r\n";
    const Parsed p = round_trip(sql(text), text);
    // The carriage return after VALUES hides the first statement's tuples.
    EXPECT_EQ(p.records, 2u);
    EXPECT_EQ(p.streams[0].find("\r\n(1,'a'),\r\n(2,'b'),\r\n(3,'c');\r\n"), 22u);
}

// ---------------------------------------------------------------- json lines

TEST(RecordTransform, JsonPathsFrameAndOrder) {
    std::string text;
    for (int i = 0; i < 3; ++i) text += cat(R"({"a":{"b":)", num(i), R"(,"c":[1, 2]},"d":"x"})", "\n");
    const Parsed p = round_trip(json(text), text);
    EXPECT_EQ(p.mode, ImageMode::JsonLines);
    EXPECT_EQ(p.delimiter, 0);
    EXPECT_EQ(p.trailing, 0);
    EXPECT_EQ(p.streams[0], "a.b\na.c.[]\nd");
    EXPECT_EQ(p.columns, 3u);
    // The strings lose only their value to the hole, not their quotes.
    EXPECT_EQ(p.streams[1].substr(0, p.streams[1].find('\n') + 1), "{\"a\":{\"b\":\0,\"c\":[\0, \0]},\"d\":\"\0\"}\n"s);
    EXPECT_EQ(p.records, 12u);
    EXPECT_EQ(p.streams[2], std::string("\0\1\1\2\0\1\1\2\0\1\1\2", 12));
}

TEST(RecordTransform, JsonScannerRules) {
    struct Case {
        std::string line;
        std::string paths;
        std::string frame;
    };
    const std::string h(1, '\0');
    const Case cases[] = {
        // Same keys in another order feed the same columns.
        {R"({"x":1,"y":2})" "\n" R"({"y":3,"x":4})", "x\ny", cat(R"({"x":)", h, R"(,"y":)", h, "}\n", R"({"y":)", h, R"(,"x":)", h, "}")},
        // An empty string is an empty value between its quotes.
        {R"({"k":""})", "k", cat(R"({"k":")", h, R"("})")},
        // Spaces before the colon still make a key; a tab makes a value.
        {R"({"k"  :1})", "k", cat(R"({"k"  :)", h, "}")},
        {"{\"k\"\t:1}\n{\"k\"\t:1}", "", cat("{\"", h, "\"\t:", h, "}\n{\"", h, "\"\t:", h, "}")},
        // Two values after one key both go to its path.
        {R"({"k":1 2})", "k", cat(R"({"k":)", h, " ", h, "}")},
        // Lines that are no records stay as they are.
        {"# comment\n\n{\"k\":1}\r\n{\"k\":2}", "k", cat("# comment\n\n{\"k\":1}\r\n{\"k\":", h, "}")},
    };
    for (const auto& c : cases) {
        const auto image = json(c.line);
        const Parsed p = round_trip(image, c.line);
        if (!c.paths.empty()) {
            EXPECT_EQ(p.streams[0], c.paths) << c.line;
        }
        EXPECT_EQ(p.streams[1], c.frame) << c.line;
    }
}

TEST(RecordTransform, JsonPathLimit) {
    // 4097 distinct keys, each used three times so that its column is coded
    // as a dictionary: the last key's values stay in the frame.
    std::string text;
    for (int rep = 0; rep < 3; ++rep) {
        for (int k = 0; k <= 4096; ++k) text += cat(R"({"k)", num(k), R"(":"v"})", "\n");
    }
    const Parsed p = round_trip(json(text), text);
    EXPECT_EQ(p.columns, 4096u);
    EXPECT_EQ(p.records, 3u * 4096);
    EXPECT_NE(p.streams[1].find("{\"k4096\":\"v\"}"), std::string::npos);
}

TEST(RecordTransform, JsonRawColumnsStayInTheFrame) {
    // Two distinct strings in two values: no type but Raw fits.
    const std::string all_raw = "{\"a\":\"p\"}\n{\"a\":\"q\"}\n";
    EXPECT_FALSE(json(all_raw).has_value());

    // A Raw column beside an Integer one gives up its values to the frame and
    // keeps one empty stream.
    const std::string text = "{\"a\":\"p\",\"n\":1}\n{\"a\":\"q\",\"n\":2}\n";
    const Parsed p = round_trip(json(text), text);
    EXPECT_EQ(p.types, std::string({RAW, INTEGER}));
    EXPECT_EQ(p.streams[3], "");
    EXPECT_EQ(p.records, 2u);
    EXPECT_EQ(p.streams[1], cat("{\"a\":\"p\",\"n\":", std::string(1, '\0'), "}\n{\"a\":\"q\",\"n\":", std::string(1, '\0'), "}\n"));
}

TEST(RecordTransform, JsonZeroBytesOutsideValuesDecline) {
    std::string text;
    while (text.size() <= (1u << 20)) text += "{\"n\":1}\n";
    EXPECT_TRUE(json(text).has_value());
    EXPECT_FALSE(json(text + std::string(1, '\0') + "\n").has_value());
    // Inside a value the zero byte is the value's.
    const std::string inside = text + "{\"n\":" + std::string(1, '\0') + "}\n";
    round_trip(json(inside), inside);
}

TEST(RecordTransform, JsonPathsOutOfProportionDecline) {
    // Each value of a deeply nested line names a path as long as its depth:
    // the paths would cost far more than the text.
    std::string deep = "{" + std::string(3000, '[');
    for (int i = 0; i < 3000; ++i) deep += num(i) + "]";
    deep += "}\n";
    std::string text;
    for (int i = 0; i < 8; ++i) text += deep;
    EXPECT_FALSE(json(text).has_value());

    // One long key with many values after it: every value rebuilds the path.
    std::string wide = "{\"" + std::string(5000, 'k') + "\":";
    for (int i = 0; i < 2000; ++i) wide += " 1";
    wide += "}\n";
    EXPECT_FALSE(json(wide + wide).has_value());

    // Nesting of an ordinary depth is fine.
    std::string nested;
    for (int i = 0; i < 8; ++i) nested += cat(R"({"a":{"b":{"c":[[)", num(i), R"(]]}}})", "\n");
    EXPECT_EQ(round_trip(json(nested), nested).streams[0], "a.b.c.[].[]");
}

// ---------------------------------------------------------------- logs

TEST(RecordTransform, LogTemplatesAndColumns) {
    const std::string text = "GET /a1 200 5ms\nGET /b2 404 7ms\nstarting up\n";
    const Parsed p = round_trip(logs(text), text);
    EXPECT_EQ(p.mode, ImageMode::LogTemplates);
    EXPECT_EQ(p.trailing, 1);
    EXPECT_EQ(p.records, 3u);
    EXPECT_EQ(p.columns, 3u);
    EXPECT_EQ(p.streams[0], std::string(3, '\0'));
    EXPECT_EQ(p.streams[1], "");
    EXPECT_EQ(p.streams[2], cat("GET ", std::string(1, '\0'), " ", std::string(1, '\0'), " ", std::string(1, '\0'),
                                "\nstarting up\n"));
    EXPECT_EQ(p.streams[3], std::string("\0\0\1", 3));
    // Columns 0 to 2 hold the paths, the statuses and the times.
    EXPECT_EQ(p.types, std::string({RAW, INTEGER, RAW}));
    EXPECT_EQ(p.streams[4], "/a1\n/b2");
}

TEST(RecordTransform, LogColumnLimitMakesRawLines) {
    // A first template of 4000 holes, then one of 100 that does not fit.
    std::string wide, narrow;
    for (int i = 0; i < 4000; ++i) wide += cat(i ? " " : "", "x", num(i));
    for (int i = 0; i < 100; ++i) narrow += cat(i ? "," : "", "y", num(i));
    const std::string text = cat(wide, "\n", narrow, "\n", wide, "\n", narrow, "\n", "plain\n");
    const Parsed p = round_trip(logs(text), text);
    EXPECT_EQ(p.columns, 4000u);
    EXPECT_EQ(p.streams[0], std::string("\0\1\0\1\0", 5));
    EXPECT_EQ(p.streams[1], narrow + "\n" + narrow);
}

TEST(RecordTransform, LogZeroByteDeclines) {
    EXPECT_FALSE(logs(std::string("a 1\nb 2\0\n", 9)).has_value());
}

}  // namespace
}  // namespace zarn::record
