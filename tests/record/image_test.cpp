/*
 * Tests the record image format. write_image lays out a magic, the mode, the delimiter, the column
 * and record counts as varints, a trailing flag byte, one type byte per column, then a stream
 * count, a table of stream lengths and the stream bytes. read_image parses this back into an
 * ImageView, or fails with a corrupted CodecError that names the check that failed. Header
 * rebuilds the same layout field by field, so each StructuralFaults case can break one field of
 * the sound image from delimited() and expect exactly one message. Further tests pin the bound on
 * the record count and show that the trailing flag takes one byte.
 */
#include "record/image.h"

#include <gtest/gtest.h>

#include <string>

#include "record/varint.h"
#include "support.h"

namespace zarn::record {
namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A header written field by field, so that tests can break any of them.
struct Header {
    std::string magic = "ZARNREC1";
    uint8_t mode = 1;
    uint8_t delimiter = ',';
    uint64_t columns = 0;
    uint64_t records = 0;
    // When negative, build stops after the two counts, giving an image that ends where the flag
    // byte belongs.
    int trailing = 0;  // -1: no flag byte
    Bytes types;
    // A forced count lets a case claim more streams than the table lists.
    int64_t nstreams = -1;          // the stream count written, -1: the table's length
    std::vector<uint64_t> lengths;  // the stream table as written
    Bytes body;                     // the stream bytes

    // Writes fields in the order write_image uses, which WriteThenRead confirms by comparing
    // against a writer-made image.
    Bytes build() const {
        Bytes out = bytes(magic);
        out.push_back(mode);
        out.push_back(delimiter);
        put_varint(out, columns);
        put_varint(out, records);
        if (trailing < 0) return out;
        out.push_back(static_cast<uint8_t>(trailing));
        out.insert(out.end(), types.begin(), types.end());
        put_varint(out, nstreams < 0 ? lengths.size() : static_cast<uint64_t>(nstreams));
        for (uint64_t n : lengths) put_varint(out, n);
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }
};

// A sound Delimited image of two records and two Integer columns.
Header delimited() {
    // The stream lengths 2, 0, 2 and 2 add up to the six body bytes. The first stream holds two
    // zero line kinds and the second is empty. The last two hold each Integer column's values, 2,
    // 4 and 6, 8.
    Header h;
    h.columns = 2;
    h.records = 2;
    h.trailing = 1;
    h.types = {1, 1};
    h.lengths = {2, 0, 2, 2};
    h.body = {0, 0, 2, 4, 6, 8};
    return h;
}

Result<ImageView> read(const Bytes& b) { return read_image(b.data(), b.size()); }

TEST(RecordImage, WriteThenRead) {
    const std::vector<Bytes> streams = {Bytes{0, 1, 0}, bytes("raw line"), Bytes{}, bytes("a\nb\n"), Bytes{0, 1}};
    const Bytes types{0, 4};
    // Mode 1, tab delimiter, 2 columns, 3 records and a set flag. The 21-byte header is 8 magic
    // bytes, one byte each for mode, delimiter, columns, records and flag, two type bytes, a
    // stream count of 5, and the lengths 3, 8, 0, 4 and 2.
    const Bytes image = write_image(1, '\t', 2, 3, 1, types, streams);
    // The writer sizes its buffer exactly, with no spare capacity.
    EXPECT_EQ(image.size(), image.capacity());
    auto v = read(image);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(v->mode, ImageMode::Delimited);
    EXPECT_EQ(v->delimiter, '\t');
    EXPECT_EQ(v->columns, 2u);
    EXPECT_EQ(v->records, 3u);
    EXPECT_EQ(v->trailing, 1);
    EXPECT_EQ(Bytes(v->types.begin(), v->types.end()), types);
    ASSERT_EQ(v->streams.size(), streams.size());
    for (size_t i = 0; i < streams.size(); ++i) EXPECT_EQ(Bytes(v->streams[i].begin(), v->streams[i].end()), streams[i]);

    // The layout itself: magic, mode, delimiter, counts, flag, types, table.
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 21), test::from_hex("5A41524E52454331 01 09 02 03 01 0004 05 03 08 00 04 02"));

    // The writer's header agrees with one written by hand.
    EXPECT_EQ(write_image(1, ',', 2, 2, 1, Bytes{1, 1}, std::vector<Bytes>{Bytes{0, 0}, Bytes{}, Bytes{2, 4}, Bytes{6, 8}}),
              delimited().build());
}

TEST(RecordImage, StructuralFaults) {
    struct Case {
        const char* what;
        Bytes image;
        const char* error;  // nullptr: sound
    };
    std::vector<Case> cases;
    // Each case starts from the sound delimited() header, applies one change and stores the built
    // bytes with the message it should raise.
    auto with = [&](const char* what, auto change, const char* error) {
        Header h = delimited();
        change(h);
        cases.push_back({what, h.build(), error});
    };
    with("sound", [](Header&) {}, nullptr);
    // Eleven bytes, the magic included, are still reported as a bad magic rather than as
    // truncated.
    cases.push_back({"eleven bytes", Bytes{'Z', 'A', 'R', 'N', 'R', 'E', 'C', '1', 1, ',', 0}, "record image: magic"});
    cases.push_back({"empty", {}, "record image: magic"});
    with("wrong magic", [](Header& h) { h.magic = "ZARNREC2"; }, "record image: magic");
    with("no flag byte", [](Header& h) { h.trailing = -1; }, "record image: truncated");
    // Both count bytes have the continuation bit set and the data ends, so the varint never
    // terminates.
    cases.push_back({"columns varint cut", bytes("ZARNREC1\x01\x2c\x80\x80"), "record image: truncated varint"});
    // Ten 0xFF bytes before the closing zero make the records varint eleven bytes long.
    cases.push_back({"records varint too long",
                     Bytes{'Z', 'A', 'R', 'N', 'R', 'E', 'C', '1', 1, ',', 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                           0xFF, 0xFF, 0xFF, 0xFF, 0, 0},
                     "record image: varint too long"});
    // Delimited tables allow at most 64 columns. Mode 4 fails above 4096, while mode 3 with 4096
    // clears the size check and only fails because two type bytes are present.
    with("65 columns in a table", [](Header& h) { h.columns = 65; }, "record image: header sizes");
    with("4097 keyed columns", [](Header& h) { h.mode = 4; h.columns = 4097; }, "record image: header sizes");
    with("4096 keyed columns pass the size check", [](Header& h) { h.mode = 3; h.columns = 4096; },
         "record image: truncated types");
    // Twenty columns need twenty type bytes, but only two are written.
    with("types cut", [](Header& h) { h.columns = 20; }, "record image: truncated types");
    // The limit is three streams per column plus four: 3*2+4 = 10 passes and 11 fails. Zero
    // columns therefore allow four streams.
    with("streams beyond 3 per column and 4", [](Header& h) { h.lengths.resize(11, 0); }, "record image: stream count");
    with("ten streams for two columns", [](Header& h) { h.lengths.resize(10, 0); }, nullptr);
    with("zero columns allow four streams", [](Header& h) { h.columns = 0; h.types = {}; h.lengths = {2, 0, 0, 0}; h.body = {0, 0}; },
         nullptr);
    with("zero columns, five streams", [](Header& h) { h.columns = 0; h.types = {}; h.lengths = {2, 0, 0, 0, 0}; h.body = {0, 0}; },
         "record image: stream count");
    with("zero columns, kinds and raw", [](Header& h) { h.columns = 0; h.types = {}; h.lengths = {2, 0}; h.body = {0, 0}; },
         nullptr);
    Bytes no_count = delimited().build();
    // Header bytes: 8 + mode + delimiter + columns + records + flag + two types = 15, so nothing
    // is left for the stream count.
    no_count.resize(15);  // ends right after the type bytes
    cases.push_back({"stream count missing", no_count, "record image: truncated varint"});
    // The count claims four streams, but the table lists two lengths and then the data ends.
    with("stream table cut", [](Header& h) { h.nstreams = 4; h.lengths = {2, 0}; h.body = {}; },
         "record image: truncated varint");
    // A stream that overruns the data is truncated, while a shortfall of one byte leaves a
    // trailing byte.
    with("stream beyond the end", [](Header& h) { h.body.pop_back(); h.body.pop_back(); },
         "record image: truncated stream");
    with("stream one byte longer", [](Header& h) { h.lengths.back() += 1; }, "record image: truncated stream");
    with("stream one byte shorter", [](Header& h) { h.lengths.back() -= 1; }, "record image: trailing bytes");
    // An end offset that wraps past UINT64_MAX is caught as a bad length before any truncation
    // check.
    with("stream end wraps", [](Header& h) { h.lengths[2] = UINT64_MAX; }, "record image: stream length");
    // Ten columns with all ten type bytes and four streams clear the size, type and stream count
    // checks, so the mode is what fails.
    with("mode 7 passes checks 4 to 9", [](Header& h) { h.mode = 7; h.columns = 10; h.types.assign(10, 0); },
         "record image: mode");
    // Each mode needs its streams in order: Delimited needs kinds then raw; Sql needs a frame;
    // mode 3 needs paths, frame and order; mode 4 needs kinds, raw, templates and template ids.
    with("delimited without streams", [](Header& h) { h.lengths = {}; h.body = {}; }, "record image: missing kind");
    with("delimited with one stream", [](Header& h) { h.lengths = {2}; h.body = {0, 0}; }, "record image: missing raw");
    // Three records but a kinds stream of two bytes.
    with("kinds one short", [](Header& h) { h.records = 3; }, "record image: kind length");
    with("sql without frame", [](Header& h) { h.mode = 2; h.lengths = {}; h.body = {}; }, "record image: missing frame");
    with("json, no paths", [](Header& h) { h.mode = 3; h.lengths = {}; h.body = {}; }, "record image: missing paths");
    with("json, no frame", [](Header& h) { h.mode = 3; h.lengths = {0}; h.body = {}; }, "record image: missing frame");
    with("json, no order", [](Header& h) { h.mode = 3; h.lengths = {0, 0}; h.body = {}; }, "record image: missing order");
    with("log, no kinds", [](Header& h) { h.mode = 4; h.lengths = {}; h.body = {}; }, "record image: missing kind");
    with("log, no raw", [](Header& h) { h.mode = 4; h.lengths = {0}; h.body = {}; }, "record image: missing raw");
    with("log, no templates", [](Header& h) { h.mode = 4; h.lengths = {0, 0}; h.body = {}; }, "record image: missing templates");
    with("log, three streams", [](Header& h) { h.mode = 4; h.lengths = {0, 0, 0}; h.body = {}; },
         "record image: missing template ids");

    for (const auto& c : cases) {
        auto r = read(c.image);
        if (!c.error) {
            EXPECT_TRUE(r.ok()) << c.what << ": " << (r.ok() ? "" : r.error().message());
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.what;
        // Errors compare equal only to CodecError::corrupted with the same text.
        EXPECT_EQ(r.error(), CodecError::corrupted(c.error)) << c.what << ": " << r.error().message();
    }
}

// The record count may reach 64 per image byte plus one.
TEST(RecordImage, RecordCountBound) {
    Header h;
    h.mode = 2;  // Sql: the record count names no stream length
    h.lengths = {3};
    h.body = bytes("abc");
    h.records = 64 * 40 + 1;
    // The record count's varint width feeds the image size. With 2561 records the image is 19
    // bytes: 10, plus 1 column byte, 2 record bytes, flag, count, one length byte and 3 body
    // bytes. That gives 64*19+1 = 1217, which still takes two bytes, so the size stays 19 and the
    // loop settles.
    for (int i = 0; i < 4; ++i) h.records = 64 * h.build().size() + 1;  // settles once the varint width does
    const Bytes at_bound = h.build();
    ASSERT_EQ(h.records, 64 * at_bound.size() + 1);
    EXPECT_TRUE(read(at_bound).ok());
    // 1218 still fits in two varint bytes, so the size is unchanged and only the bound decides.
    h.records += 1;
    const Bytes over = h.build();
    ASSERT_EQ(over.size(), at_bound.size());
    EXPECT_EQ(read(over).error(), CodecError::corrupted("record image: header sizes"));
}

// Only a text's final line feed differs, so only the flag byte differs.
TEST(RecordImage, TrailingFlagIsOneByte) {
    // A kinds stream of one zero kind, an empty raw stream and one Integer column.
    const std::vector<Bytes> streams = {Bytes{0}, Bytes{}, Bytes{2}};
    const Bytes a = write_image(1, ',', 1, 1, 0, Bytes{1}, streams);
    const Bytes b = write_image(1, ',', 1, 1, 1, Bytes{1}, streams);
    ASSERT_EQ(a.size(), b.size());
    size_t diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff += a[i] != b[i];
    EXPECT_EQ(diff, 1u);
}

}  // namespace
}  // namespace zarn::record
