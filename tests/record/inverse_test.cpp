/*
 * Tests inverse_into, which renders a record image back into text in a caller's buffer and refuses
 * text longer than a cap. run wraps it and returns either the text or "error: " plus the message.
 * It also checks that a failed call leaves the buffer empty even though it starts as "stale". The
 * cases cover every corruption message from the header, stream table, mode streams and column
 * decoders; the exact text cap for each mode; the texts each mode renders; a timing line on stderr
 * under REC_TIMING; and reuse of the TABLES pool. Images come from write_image through image and
 * one_value, and v packs values into varint streams.
 */
#include "record/inverse.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "record/image.h"
#include "record/varint.h"
#include "support.h"

namespace zarn::record {
namespace {

using namespace std::string_literals;

Bytes b(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Values are concatenated with no separator. Values below 128 take one byte each, so v({2, 4}) is
// the bytes 2 and 4.
Bytes v(std::initializer_list<uint64_t> values) {
    Bytes out;
    for (uint64_t x : values) put_varint(out, x);
    return out;
}

// An image from its header fields and streams.
Bytes image(uint8_t mode, uint64_t columns, uint64_t records, uint8_t trailing, const std::string& types,
            const std::vector<Bytes>& streams, uint8_t delimiter = ',') {
    // The arguments go to write_image in its own order. Only the delimiter has a default, a comma.
    return write_image(mode, delimiter, columns, records, trailing, b(types), streams);
}

// A Delimited image of one record whose single column has the given type
// and streams: the way to reach each column decoder check.
Bytes one_value(uint8_t type, std::vector<Bytes> streams) {
    // Prepends a kinds stream of one zero kind and an empty raw stream, so the given streams land
    // on the single column.
    streams.insert(streams.begin(), {Bytes{0}, Bytes{}});
    return image(1, 1, 1, 0, std::string(1, static_cast<char>(type)), streams);
}

std::string run(const Bytes& img, uint64_t cap = MAX_TEXT) {
    // Pre-filled so that a failed call can be seen clearing the buffer.
    Bytes out = b("stale");
    auto r = inverse_into(img, out, cap);
    if (!r.ok()) {
        EXPECT_TRUE(out.empty());
        return std::string("error: ") + r.error().text();
    }
    return std::string(out.begin(), out.end());
}

// ---------------------------------------------------------------- failures

TEST(RecordInverse, EveryCheckHasItsMessage) {
    const Bytes magic = b("ZARNREC1");
    // Magic followed by hand-picked bytes, for faults the writer would never produce.
    auto raw = [&](std::initializer_list<uint8_t> tail) {
        Bytes out = magic;
        out.insert(out.end(), tail);
        return out;
    };
    // Ten continuation bytes with no terminator.
    const Bytes many_tens(10, 0xFF);
    // A single zero byte, the hole marker in templates and frames.
    const std::string h(1, '\0');
    struct Case {
        const char* what;
        Bytes img;
        const char* message;
    };
    // In "stream end wraps", nine 0xFF bytes and 0x01 make a varint of UINT64_MAX, so 1 plus it
    // wraps. "column type before kinds" shows a type of 9 is rejected before the bad kind 2 is
    // read.
    const Case cases[] = {
        // Header and stream table.
        {"eleven bytes", raw({1, ',', 0}), "record image: magic"},
        {"no flag", raw({1, ',', 0, 0}), "record image: truncated"},
        {"65 table columns", raw({1, ',', 65, 0, 0}), "record image: header sizes"},
        {"types cut", raw({1, ',', 3, 0, 0, 1}), "record image: truncated types"},
        {"five streams of no column", raw({1, ',', 0, 0, 0, 5, 0, 0, 0, 0, 0}), "record image: stream count"},
        {"stream end wraps", raw({1, ',', 0, 0, 0, 2, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0}),
         "record image: stream length"},
        {"stream past the end", raw({1, ',', 0, 0, 0, 2, 0, 2, 0}), "record image: truncated stream"},
        {"byte after the streams", raw({1, ',', 0, 0, 0, 2, 0, 0, 9}), "record image: trailing bytes"},
        {"mode 7", raw({7, ',', 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "record image: mode"},
        {"counts cut", raw({1, ',', 0x80, 0x80}), "record image: truncated varint"},
        {"eleven-byte count", raw({1, ',', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}),
         "record image: varint too long"},
        // Mode streams.
        {"delimited, no stream", image(1, 0, 0, 0, "", {}), "record image: missing kind"},
        {"delimited, kinds only", image(1, 0, 0, 0, "", {Bytes{}}), "record image: missing raw"},
        {"sql, no stream", image(2, 0, 0, 0, "", {}), "record image: missing frame"},
        {"json, no stream", image(3, 0, 0, 0, "", {}), "record image: missing paths"},
        {"json, paths only", image(3, 0, 0, 0, "", {Bytes{}}), "record image: missing frame"},
        {"json, no order", image(3, 0, 0, 0, "", {Bytes{}, Bytes{}}), "record image: missing order"},
        {"logs, no stream", image(4, 0, 0, 0, "", {}), "record image: missing kind"},
        {"logs, kinds only", image(4, 0, 0, 0, "", {Bytes{}}), "record image: missing raw"},
        {"logs, no templates", image(4, 0, 0, 0, "", {Bytes{}, Bytes{}}), "record image: missing templates"},
        {"logs, no template ids", image(4, 0, 0, 0, "", {Bytes{}, Bytes{}, Bytes{}}),
         "record image: missing template ids"},
        // Checks of each mode.
        {"kinds shorter than the records", image(1, 0, 2, 0, "", {Bytes{0}, Bytes{}}), "record image: kind length"},
        {"kind 2", image(1, 0, 2, 0, "", {Bytes{0, 2}, Bytes{}}), "record image: line kind"},
        {"column type before kinds", image(1, 1, 1, 0, "\x09", {Bytes{2}, Bytes{}}), "record image: column type"},
        {"log kinds length", image(4, 0, 2, 0, "", {Bytes{1}, Bytes{}, Bytes{}, Bytes{}}), "record image: line kinds"},
        {"log kind 2", image(4, 0, 1, 0, "", {Bytes{2}, Bytes{}, Bytes{}, Bytes{}}), "record image: line kinds"},
        {"template holes against columns", image(4, 0, 1, 0, "", {Bytes{0}, Bytes{}, b("a" + h + "\n"), v({0})}),
         "record image: template columns"},
        {"template id past the templates", image(4, 0, 1, 0, "", {Bytes{0}, Bytes{}, b("a\n"), v({1})}),
         "record image: template id"},
        {"template ids cut", image(4, 0, 1, 0, "", {Bytes{0}, Bytes{}, b("a\n"), Bytes{}}),
         "record image: truncated varint"},
        {"order names column 1 of 1", image(3, 1, 1, 0, "\x01", {Bytes{}, b(h), v({1}), v({2})}),
         "record image: column id"},
        {"order against records", image(3, 1, 2, 0, "\x01", {Bytes{}, b(h + h), v({0}), v({2})}),
         "record image: hole count"},
        {"frame holes past the order", image(3, 1, 1, 0, "\x01", {Bytes{}, b(h + h), v({0}), v({2})}),
         "record image: more holes than values"},
        {"frame holes past the records", image(2, 1, 1, 0, "\x01", {b(h + h), v({2})}),
         "record image: more tuples than records"},
        // Column decoders.
        {"type 6", one_value(6, {Bytes{}}), "record image: column type"},
        {"dict without ids", one_value(4, {b("a\n")}), "record image: missing stream"},
        {"time pattern 8", one_value(3, {Bytes{8}, Bytes{}, Bytes{}}), "record image: time pattern"},
        {"decimal scale 10", one_value(5, {Bytes{10}, Bytes{}, Bytes{}}), "record image: decimal scale"},
        // Column values.
        {"dict ids short", one_value(4, {b("a\n"), Bytes{}}), "record image: ids overrun"},
        {"dict id past the entries", one_value(4, {b("a\n"), Bytes{1}}), "record image: dictionary id"},
        {"ranks short", one_value(2, {b("a\n"), Bytes{}, Bytes{}}), "record image: ranks overrun"},
        {"rank past the list", one_value(2, {b("a\n"), Bytes{1}, Bytes{}}), "record image: recency rank"},
        {"time escape without its line feed", one_value(3, {Bytes{2, 0}, Bytes{}, b("x")}), "record image: time escape"},
        {"time far away", one_value(3, {Bytes{2, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40}, Bytes{}, Bytes{}}),
         "record image: time out of range"},
        {"fraction of seven digits", one_value(3, {Bytes{4, 1}, v({1000000}), Bytes{}}), "record image: time fraction"},
        {"decimal escape without its line feed", one_value(5, {Bytes{2, 0}, Bytes{}, b("x")}),
         "record image: decimal escape"},
        {"places short", one_value(5, {Bytes{2, 1}, Bytes{}, Bytes{}}), "record image: places overrun"},
        {"places past the scale", one_value(5, {Bytes{2, 1}, Bytes{3}, Bytes{}}), "record image: decimal places"},
        {"integer cut", one_value(1, {Bytes{0x80}}), "record image: truncated varint"},
        {"integer too long", one_value(1, {many_tens}), "record image: varint too long"},
    };
    // Each case's message is prefixed with "error: " by run.
    for (const auto& c : cases) EXPECT_EQ(run(c.img), std::string("error: ") + c.message) << c.what;

    // The message as a whole.
    Bytes out;
    // The full message carries the "Corrupted bitstream: " prefix in front of the record image
    // text.
    auto r = inverse_into(Bytes(11, 'Z'), out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Corrupted bitstream: record image: magic");
}

TEST(RecordInverse, TextBeyondTheCap) {
    // A short image that names 50,000 lines of a 1,000-byte template.
    std::string literal(1000, 'x');
    // 50,000 lines of a 1,000-byte template come to about 50 MB, far beyond a 1 MiB cap.
    const Bytes logs = image(4, 0, 50000, 0, "", {Bytes(50000, 0), Bytes{}, b(literal + "\n"), Bytes(50000, 0)});
    EXPECT_EQ(run(logs, 1 << 20), "error: record image: text too long");
    // A column that renders a 60,000-byte entry 70,000 times: caught while
    // its values are rendered, before the output is sized.
    const Bytes dict = image(1, 1, 70000, 0, "\x04", {Bytes(70000, 0), Bytes{}, b(std::string(60000, 'y') + "\n"),
                                                      Bytes(70000, 0)});
    EXPECT_EQ(run(dict, 1 << 20), "error: record image: text too long");
    // Far more values than text: 64 empty columns of 4,000 rows.
    const Bytes empty = image(1, 64, 4000, 0, std::string(64, '\0'), [] {
        // A kinds stream of 4000 zeros, an empty raw stream and 64 empty column streams, 66 in
        // all.
        std::vector<Bytes> s{Bytes(4000, 0), Bytes{}};
        s.resize(2 + 64);
        return s;
    }());
    EXPECT_EQ(run(empty, 1000), "error: record image: text too long");
    // Each row of 64 empty values is 63 commas, and the 4000 rows are joined by 3999 line feeds.
    // The text is only delimiters, and it fits a cap of exactly its size.
    EXPECT_EQ(run(empty, 4000 * 63 + 3999).size(), 4000u * 63 + 3999);
}

TEST(RecordInverse, CapIsExact) {
    // One image per mode; its text passes a cap of its own length and fails
    // one byte below it.
    const std::vector<Bytes> images = {
        image(1, 2, 3, 1, "\x00\x01"s, {Bytes{0, 1, 0}, b("raw"), b("a\nbb"), v({2, 4})}),
        image(2, 2, 2, 0, "\x01\x00"s, {b("INSERT \0,\0;\n"s), v({2, 2}), b("'p'\n'q'")}),
        image(3, 1, 2, 0, "\x01", {b("k"), b("{\"k\":\0}\n{\"k\":\0}"s), v({0, 0}), v({2, 2})}),
        image(4, 2, 3, 0, "\x01\x01", {Bytes{0, 1, 0}, b("plain"), b("id \0 at \0\n"s), v({0, 0}), v({2, 2}), v({6, 2})}),
    };
    for (const auto& img : images) {
        const std::string text = run(img);
        // A text starting with "error" would mean the image itself failed, not the cap.
        ASSERT_EQ(text.rfind("error", 0), std::string::npos) << text;
        EXPECT_EQ(run(img, text.size()), text);
        EXPECT_EQ(run(img, text.size() - 1), "error: record image: text too long") << text;
    }
}

// ---------------------------------------------------------------- texts

TEST(RecordInverse, TextsOfEachMode) {
    const std::string h(1, '\0');
    struct Case {
        const char* what;
        Bytes img;
        std::string text;
    };
    // The cases render v({2, 4}) as 1 then 3 and v({2, 2}) as 1 then 2. Kind 1 takes the next raw
    // line, and once the raw lines run out it yields an empty line. Records are joined by line
    // feeds, with one more only when the flag is nonzero.
    const Case cases[] = {
        {"delimited with its final line feed",
         image(1, 2, 3, 1, "\x00\x01"s, {Bytes{0, 1, 0}, b("raw"), b("a\nbb"), v({2, 4})}), "a,1\nraw\nbb,3\n"},
        {"a nonzero flag is set", image(1, 2, 1, 7, "\x00\x01"s, {Bytes{0}, Bytes{}, b("a"), v({2})}), "a,1\n"},
        {"raw lines used up give empty lines", image(1, 0, 3, 0, "", {Bytes{1, 1, 1}, b("x")}), "x\n\n"},
        {"no record, flag set", image(1, 0, 0, 1, "", {Bytes{}, Bytes{}}), "\n"},
        {"no columns", image(1, 0, 2, 0, "", {Bytes{0, 0}, Bytes{}}), "\n"},
        {"tab delimiter", image(1, 2, 1, 0, "\x01\x01", {Bytes{0}, Bytes{}, v({2}), v({4})}, '\t'), "1\t2"},
        {"sql joins with commas whatever the delimiter byte",
         image(2, 2, 2, 0, "\x01\x00"s, {b("INSERT " + h + "," + h + ";\n"), v({2, 2}), b("'p'\n'q'")}, ';'),
         "INSERT (1,'p'),(2,'q');\n"},
        {"sql frame without holes", image(2, 1, 0, 0, "\x01", {b("-- nothing\n"), Bytes{}}), "-- nothing\n"},
        {"sql with fewer holes than records", image(2, 1, 2, 0, "\x01", {b("x " + h), v({2, 2})}), "x (1)"},
        {"sql tuples of no column", image(2, 0, 1, 0, "", {b("f" + h)}), "f()"},
        {"json values in order entries' columns",
         image(3, 2, 3, 0, "\x01\x00"s, {b("a\nb"), b("[" + h + "," + h + "," + h + "]"), v({0, 1, 0}), v({2, 2}), b("x")}),
         "[1,x,2]"},
        {"json raw column with no entries", image(3, 1, 0, 0, "\x00"s, {b("a"), b("{\"a\":\"q\"}"), Bytes{}, Bytes{}}),
         "{\"a\":\"q\"}"},
        {"json with fewer holes than entries", image(3, 1, 2, 0, "\x01", {b("a"), b(h), v({0, 0}), v({2, 2})}), "1"},
        {"template without holes", image(4, 0, 2, 1, "", {Bytes{0, 0}, Bytes{}, b("starting\n"), v({0, 0})}),
         "starting\nstarting\n"},
        {"templates own consecutive columns",
         image(4, 3, 3, 0, "\x01\x01\x01", {Bytes{0, 1, 0}, b("plain"), b("a" + h + "\nb" + h + "c" + h + "\n"), v({1, 0}),
                                           v({2}), v({4}), v({6})}),
         "b2c3\nplain\na1"},
        {"streams left over are ignored",
         image(1, 1, 1, 0, "\x01", {Bytes{0}, Bytes{}, v({2}), b("spare"), b("spare")}), "1"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.img), c.text) << c.what;
}

// A duration: digits, maybe a fraction, and a unit.
bool duration(const std::string& s, size_t& i) {
    // Accepts digits, an optional fraction that must hold at least one digit, then one of the
    // units. On success, i ends just past the unit.
    const size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == start) return false;
    if (i < s.size() && s[i] == '.') {
        const size_t frac = ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        if (i == frac) return false;
    }
    for (const char* u : {"ns", "ms", "\xC2\xB5s", "s"}) {
        const std::string unit(u);
        // compare clamps at the string's end, so a unit running past the end fails to match
        // instead of throwing.
        if (s.compare(i, unit.size(), unit) == 0) {
            i += unit.size();
            return true;
        }
    }
    return false;
}

// "decode <duration> assemble <duration>" and a line feed.
bool timing_line(const std::string& s) {
    // Parsing starts at 7, just past "decode ". After the second duration, only a single line feed
    // may remain.
    size_t i = 7;
    if (s.compare(0, 7, "decode ") != 0 || !duration(s, i)) return false;
    if (s.compare(i, 10, " assemble ") != 0) return false;
    i += 10;
    return duration(s, i) && s.substr(i) == "\n";
}

TEST(RecordInverse, TimingLineOnlyForDelimitedImages) {
    const Bytes delimited = image(1, 2, 2, 1, "\x00\x01"s, {Bytes{0, 0}, Bytes{}, b("a\nb"), v({2, 4})});
    const Bytes sql = image(2, 1, 1, 0, "\x01", {b("\0;"s), v({2})});
    // The variable is set to an empty string, yet the delimited run still prints a line, so being
    // set is what enables timing.
    ASSERT_EQ(setenv("REC_TIMING", "", 1), 0);
    testing::internal::CaptureStderr();
    const std::string text = run(delimited);
    const std::string line = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    // The Sql image prints nothing even with REC_TIMING set.
    EXPECT_EQ(run(sql), "(1);");
    const std::string quiet = testing::internal::GetCapturedStderr();
    unsetenv("REC_TIMING");

    EXPECT_EQ(text, "a,1\nb,3\n");
    EXPECT_TRUE(timing_line(line)) << line;
    EXPECT_EQ(quiet, "");

    testing::internal::CaptureStderr();
    // Once the variable is unset, the same image prints no line.
    EXPECT_EQ(run(delimited), text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(RecordInverse, TablesArePooledPerThread) {
    const Bytes good = image(1, 3, 1, 0, "\x01\x01\x01", {Bytes{0}, Bytes{}, v({2}), v({4}), v({6})});
    EXPECT_EQ(run(good), "1,2,3");
    // The pool holds one table per column of the last image rendered.
    ASSERT_EQ(TABLES.size(), 3u);
    const uint8_t* kept = TABLES[0].text.data();
    // The column text "1" is one byte followed by TABLE_PAD bytes of padding.
    EXPECT_EQ(TABLES[0].text.size(), 1 + TABLE_PAD);
    EXPECT_EQ(run(image(1, 1, 1, 0, "\x01", {Bytes{0}, Bytes{}, v({2})})), "1");
    ASSERT_EQ(TABLES.size(), 1u);
    // The shorter image leaves a single table and keeps the first table's buffer.
    EXPECT_EQ(TABLES[0].text.data(), kept);  // the buffer was reused

    // A failure while rendering releases the tables.
    EXPECT_EQ(run(one_value(4, {b("a\n"), Bytes{1}})), "error: record image: dictionary id");
    EXPECT_TRUE(TABLES.empty());
}

TEST(RecordInverse, ThreadsKeepTheirOwnPools) {
    // Images of different shapes on several threads at once.
    std::vector<Bytes> images;
    std::vector<std::string> texts;
    for (int t = 0; t < 4; ++t) {
        std::string col0, kinds;
        Bytes deltas;
        // Image t has 200*(t+1) records. Row r of column 0 is r%7+t copies of one letter, so row 0
        // of image 0 is empty. Each delta of 2 makes column 1 count up by one.
        for (int r = 0; r < 200 * (t + 1); ++r) {
            if (r) col0 += '\n';
            col0.append(static_cast<size_t>(r % 7 + t), static_cast<char>('a' + t));
            put_varint(deltas, 2);
        }
        images.push_back(image(1, 2, 200 * (t + 1), 1, "\x00\x01"s,
                               {Bytes(200 * (t + 1), 0), Bytes{}, b(col0), deltas}));
        // The expected texts are rendered on the main thread before any worker starts.
        texts.push_back(run(images.back()));
    }
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            Bytes out;
            for (int k = 0; k < 50; ++k) {
                // Threads start on different images and every thread visits all four.
                const int i = (t + k) % 4;
                // Each thread writes only its own slot of wrong, so the workers share no counter.
                if (!inverse_into(images[i], out).ok() || std::string(out.begin(), out.end()) != texts[i]) ++wrong[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace zarn::record
