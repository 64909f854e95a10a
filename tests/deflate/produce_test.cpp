// Closing record streams that Builders wrote over real streams: zlib's and
// GNU gzip's deflate streams through the reflate engine, the zstd frames of
// the committed fixtures, libsnappy blocks, the Parquet fixtures' pages, and
// the kovrin and JPEG kinds through the stand-ins.
#include "deflate/produce.h"

#include <gtest/gtest.h>
#include <snappy-c.h>

#include <algorithm>
#include <functional>
#include <string>

#include "deflate/fakes.h"
#include "parquet/model.h"
#include "reflate/corpus.h"
#include "reflate/mod.h"
#include "resnappy.h"
#include "rezstd/mod.h"
#include "safetensors.h"
#include "support.h"

namespace zarn::deflate {
namespace {

using test::Fakes;
using test::raw_deflate;
using zarn::test::concat;
using zarn::test::read_file;

// One piece of a container: its original bytes and how its record is
// written, given the Builder and the piece's range.
struct Piece {
    std::string name;
    // The exact bytes the closing must give back; assemble copies them into the container between
    // gap bytes.
    Bytes original;
    // Called once per piece with the whole container and the piece's offsets, start inclusive and
    // end exclusive. It must open a segment at start and end the piece at end. assemble calls the
    // writers in container order, so each start lies past the previous piece's end.
    std::function<void(Builder&, View data, uint64_t start, uint64_t end)> write;
};

// The container of `pieces` with a few raw bytes before, between and after
// them, and the parts that describe it.
struct Assembly {
    // "raw" before each piece and one '!' after the last, so every piece sits between gap bytes.
    // One piece of 10 bytes gives 3 + 10 + 1 = 14 bytes, with the piece at [3, 13).
    Bytes data;
    // What the Builder made over data; closing these parts must give data back byte for byte.
    Parts parts;
};

Assembly assemble(const std::vector<const Piece*>& pieces) {
    Assembly a;
    // Each range is taken after its three gap bytes are appended, so it starts three bytes past
    // the previous piece's end, or at 3 for the first.
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const Piece* p : pieces) {
        a.data.insert(a.data.end(), {'r', 'a', 'w'});
        ranges.emplace_back(a.data.size(), a.data.size() + p->original.size());
        a.data.insert(a.data.end(), p->original.begin(), p->original.end());
    }
    // A trailing gap byte, so the last piece never ends the container and the Builder has a gap to
    // close after it.
    a.data.push_back('!');
    // The writers run only once data is complete. They get a View of a.data, and the vector must
    // not grow and move while they hold it.
    Builder b(0, 0, false);
    for (size_t i = 0; i < pieces.size(); ++i) pieces[i]->write(b, a.data, ranges[i].first, ranges[i].second);
    a.parts = *b.into_parts(a.data, a.data.size());
    return a;
}

// Built anew for each closing in close_all_ways, so each call reads from a Reader of its own.
Reader reader_of(const Parts& p) { return Reader{p.records, p.plain, p.raw, p.count}; }

// Closes serially, and in parallel on 1 and 8 workers; the three must agree.
std::optional<Bytes> close_all_ways(const Parts& p, View base = {}) {
    // false: the serial path, which the LargestSegmentsStartFirst test shows closes in record
    // order.
    auto serial = close_inner_with(reader_of(p), false, base);
    // The parallel path with one worker and then eight. Worker counts differ in how segments are
    // spread but must not change the bytes.
    auto one = close_inner_with(reader_of(p), true, base, 1);
    auto eight = close_inner_with(reader_of(p), true, base, 8);
    // The optionals are compared whole, so failures must agree too: all three give nothing, or all
    // give the same bytes.
    EXPECT_EQ(serial, one);
    EXPECT_EQ(serial, eight);
    return serial;
}

// Every piece closes in a container of its own, and all of them together.
void each_alone_and_together(const std::vector<Piece>& pieces) {
    // Pointers into `pieces`, which is not changed while they are used.
    std::vector<const Piece*> all;
    for (const Piece& p : pieces) {
        all.push_back(&p);
        // Closing a piece alone checks its record without neighbours. Closing all of them together
        // then checks that records written one after another in one Builder read back in step.
        const Assembly one = assemble({&p});
        EXPECT_EQ(close_all_ways(one.parts), one.data) << p.name;
    }
    const Assembly together = assemble(all);
    EXPECT_EQ(close_all_ways(together.parts), together.data);
}

// Record writers, one per kind, as the walkers write them.
void raw_then_plain(Builder& b, View data, uint64_t start, uint64_t end, RecordKind k, View raw, View plain) {
    // Each length is put before its bytes: raw length, raw bytes, plain length, plain bytes. The
    // records stream holds both lengths, and a reader cuts the raw and plain streams in that same
    // order.
    b.segment(data, k, start);
    b.put(raw.size());
    append(b.raw, raw.data(), raw.size());
    b.put(plain.size());
    append(b.plain, plain.data(), plain.size());
    b.end_piece(end);
}

// Both lengths go into records before either blob, and the blobs are appended to raw back to back.
// A reader splits raw at the first length, as with reflate side info followed by the packed JPEG.
void two_raw(Builder& b, View data, uint64_t start, uint64_t end, RecordKind k, View first, View second) {
    b.segment(data, k, start);
    b.put(first.size());
    b.put(second.size());
    append(b.raw, first.data(), first.size());
    append(b.raw, second.data(), second.size());
    b.end_piece(end);
}

// The raw blob's length, then the nested parts that b.nest adds, so the inner description follows
// this record's own fields.
void raw_then_nest(Builder& b, View data, uint64_t start, uint64_t end, RecordKind k, View raw, const Parts& sub) {
    b.segment(data, k, start);
    b.put(raw.size());
    append(b.raw, raw.data(), raw.size());
    b.nest(sub);
    b.end_piece(end);
}

// The recipe or width byte is pushed straight into records, not through put. A reader takes
// exactly one byte for it, before the plain length.
void recipe_plain(Builder& b, View data, uint64_t start, uint64_t end, RecordKind k, uint8_t recipe, View plain) {
    b.segment(data, k, start);
    b.records.push_back(recipe);
    b.put(plain.size());
    append(b.plain, plain.data(), plain.size());
    b.end_piece(end);
}

// A Reflate piece for the raw deflate stream at the start of `stream`.
std::optional<Piece> reflate_piece(const std::string& name, View stream) {
    // A stream that open_in does not open under the 1 << 20 limit gives no piece. Callers count
    // only the pieces that open.
    auto o = reflate::open_in(stream.data(), stream.size(), size_t{1} << 20);
    if (!o) return std::nullopt;
    // Only the consumed bytes form the original, so anything after the deflate stream stays out of
    // the piece, such as the rest of a gzip file.
    return Piece{name, Bytes(stream.begin(), stream.begin() + static_cast<long>(o->consumed)),
                 [o = std::move(*o)](Builder& b, View d, uint64_t s, uint64_t e) {
                     raw_then_plain(b, d, s, e, RecordKind::Reflate, o.side, o.plain);
                 }};
}

// A container holding a zlib stream between two runs of text, and its
// description: a gap, the stream's Reflate record, a gap.
struct Container {
    Bytes bytes;
    Parts parts;
};
Container container(uint64_t seed);

// A StoredNested record's parts around `inside`, which describes `content`.
Parts stored_nested(const Parts& inside, const Bytes& content) {
    // The record spans all of content from 0, so the nested parts describe the whole. Wrapping the
    // result again nests one level deeper each time.
    Builder b(0, 0, false);
    b.segment(content, RecordKind::StoredNested, 0);
    b.nest(inside);
    b.end_piece(content.size());
    return *b.into_parts(content, content.size());
}

Bytes text(size_t n, uint64_t seed) {
    // Eight words; the high bits of each step pick one of them by (x >> 33) % 8.
    static const char* words[] = {"deflate ", "stream ", "record ", "segment ", "plain ", "raw ", "nest\n", "gap, "};
    Bytes out;
    // Seed 0 gives x = 1, so every seed starts from a nonzero state.
    uint64_t x = seed * 2654435761u + 1;
    while (out.size() < n) {
        // A 64-bit linear congruential step. It wraps modulo 2^64 by unsigned arithmetic, so the
        // same seed always gives the same text.
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        const char* w = words[(x >> 33) % 8];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    // The last word is cut so the length is exactly n: n = 5 with "deflate " first gives "defla".
    // n = 0 skips the loop and gives an empty result.
    out.resize(n);
    return out;
}

Container container(uint64_t seed) {
    Container c;
    // The stream of 8000 bytes of text sits after 1000 bytes of other text, so its record starts
    // at offset 1000.
    const Bytes stream = raw_deflate(text(8000, seed));
    c.bytes = concat({text(1000, seed + 1), stream, text(500, seed + 2)});
    auto o = reflate::open_in(stream.data(), stream.size(), size_t{1} << 20);
    EXPECT_TRUE(o);
    Builder b(0, 0, false);
    // The record ends at 1000 + consumed. The gaps before and after it are what into_parts closes
    // around it.
    raw_then_plain(b, c.bytes, 1000, 1000 + o->consumed, RecordKind::Reflate, o->side, o->plain);
    c.parts = *b.into_parts(c.bytes, c.bytes.size());
    return c;
}

// The first four bytes are the JPEG start-of-image and APP0 markers, then text. n must be at least
// 4, or n - 4 wraps.
Bytes jpeg_like(size_t n, uint64_t seed) { return concat({{0xFF, 0xD8, 0xFF, 0xE0}, text(n - 4, seed)}); }

// The IDAT run of a zlib stream cut into chunks of the given lengths.
struct Png {
    Bytes run;
    // One entry per chunk, in file order. A zero-length chunk still has an entry.
    std::vector<std::pair<uint32_t, Bytes>> table;  // length, CRC
};
// Each chunk is written as a 4-byte big-endian length, "IDAT", that many zlib bytes starting where
// the last chunk ended, and a made-up CRC. The lengths must not add up to more than zlib.size().
// The test uses {100, 0, size - 100}, which adds up to the whole stream.
Png idat_run(View zlib, const std::vector<uint32_t>& lengths) {
    Png p;
    size_t off = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
        const uint32_t n = lengths[i];
        const Bytes crc = {0xC0, 0xC1, static_cast<uint8_t>(i), 0xC3};  // carried as stored, right or wrong
        p.run.insert(p.run.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                   static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 'I', 'D', 'A', 'T'});
        p.run.insert(p.run.end(), zlib.begin() + static_cast<long>(off), zlib.begin() + static_cast<long>(off + n));
        p.run.insert(p.run.end(), crc.begin(), crc.end());
        p.table.emplace_back(n, crc);
        off += n;
    }
    return p;
}

// The record holds the zlib header's 2 bytes and the Adler-32's 4 bytes whole, the side and plain
// lengths, then the chunk count and each chunk's length and CRC. Side info goes to raw and pixels
// to plain. This lets the closing rebuild the IDAT run from the deflate stream between them.
void png_record(Builder& b, View data, uint64_t start, uint64_t end, RecordKind k, View zlib, View side, View plain,
                const Png& png) {
    b.segment(data, k, start);
    // The first two bytes of the zlib stream: its header.
    b.put_bytes(zlib.subspan(0, 2));
    b.put(side.size());
    b.put(plain.size());
    // The last four bytes: the Adler-32 trailer.
    b.put_bytes(zlib.subspan(zlib.size() - 4));
    b.put(png.table.size());
    for (const auto& [n, crc] : png.table) {
        b.put(n);
        b.put_bytes(crc);
    }
    append(b.raw, side.data(), side.size());
    append(b.plain, plain.data(), plain.size());
    b.end_piece(end);
}

// A chunked stream: the deflate bytes of `plain` cut inside byte k at bit
// `bit`, as two blobs of the stand-in engine.
struct Chunked {
    Bytes deflate;
    std::vector<std::pair<uint64_t, Bytes>> chunks;  // plain length, blob
    // The bit within its first byte where each chunk starts: 0 for the first, `bit` for the
    // second.
    std::vector<uint8_t> start_bits;
};
Chunked chunked(const Bytes& plain, uint8_t bit) {
    Chunked c;
    c.deflate = raw_deflate(plain);
    const size_t k = c.deflate.size() / 2;
    const uint8_t low = static_cast<uint8_t>((1u << bit) - 1);
    Bytes first = {'P', bit};
    first.insert(first.end(), c.deflate.begin(), c.deflate.begin() + static_cast<long>(k));
    first.push_back(c.deflate[k] & low);
    Bytes second = {'C', 0, static_cast<uint8_t>(c.deflate[k] & ~low)};
    second.insert(second.end(), c.deflate.begin() + static_cast<long>(k) + 1, c.deflate.end());
    // Plain lengths of a third and the rest, so they add up to plain.size(): 30000 gives 10000 and
    // 20000. recreate_chunked checks this sum.
    c.chunks = {{plain.size() / 3, first}, {plain.size() - plain.size() / 3, second}};
    c.start_bits = {0, bit};
    return c;
}

// Per chunk: plain length and blob length through put, the start bit as one raw records byte, and
// the blob in raw. The count comes first, so a reader knows how many entries follow.
void chunk_list(Builder& b, const Chunked& c) {
    b.put(c.chunks.size());
    for (size_t i = 0; i < c.chunks.size(); ++i) {
        b.put(c.chunks[i].first);
        b.put(c.chunks[i].second.size());
        b.records.push_back(c.start_bits[i]);
        append(b.raw, c.chunks[i].second.data(), c.chunks[i].second.size());
    }
}

std::vector<Piece> real_pieces() {
    std::vector<Piece> out;
    using reflate::test::fixtures_dir;
    // Python zlib, a spread of its settings, on every input of the corpus.
    size_t python = 0;
    for (const auto& f : reflate::test::files_in(fixtures_dir() + "/zlib")) {
        auto pack = reflate::test::read_pack(f.string());
        if (!pack) continue;
        for (const auto& s : *pack) {
            // Under the sanitizers level 6 alone.
            const bool usual = s.wbits == 15 && s.mem == 8 && s.strategy == 0;
            // Under the sanitizers only level 6 with the usual settings. Otherwise levels 1, 6 and
            // 9 with the usual settings, plus one small-window case at level 4 with wbits 10 and
            // mem 3.
            const bool pick = zarn::test::kSanitized
                                  ? usual && s.level == 6
                                  : (usual && (s.level == 1 || s.level == 6 || s.level == 9)) ||
                                        (s.level == 4 && s.wbits == 10 && s.mem == 3);
            if (!pick) continue;
            auto p = reflate_piece("python " + f.filename().string() + " level " + std::to_string(s.level), s.stream);
            // The comma pushes the piece, then counts it, so the count covers only pieces that
            // opened.
            if (p) out.push_back(std::move(*p)), ++python;
        }
    }
    EXPECT_GE(python, zarn::test::kSanitized ? 8u : 30u) << "the reflate fixtures are missing: run tests/reflate/fixtures.sh";
    size_t gzip = 0;
    for (const auto& f : reflate::test::files_in(fixtures_dir() + "/tools")) {
        // rfind with position 0 tests for a prefix: only files named "gzip-6." onward are taken.
        if (f.filename().string().rfind("gzip-6.", 0) != 0) continue;
        const Bytes file = read_file(f.string());
        auto body = reflate::test::gzip_body(file);
        if (!body) continue;
        // The piece starts at the gzip body's offset in the file. reflate_piece keeps only the
        // deflate bytes it consumes.
        auto p = reflate_piece(f.filename().string(), View(file).subspan(*body));
        if (p) out.push_back(std::move(*p)), ++gzip;
    }
    EXPECT_GE(gzip, 8u) << "gzip -6 files of the reflate fixtures";
    // zstd -1 and -3 frames of the committed fixtures.
    size_t zstd = 0;
    for (const auto& f : reflate::test::files_in(std::string(ZARN_TEST_DATA) + "/rezstd")) {
        if (f.extension() != ".zst") continue;
        const Bytes frame = read_file(f.string());
        auto r = rezstd::reproduce(frame.data(), frame.size(), size_t{1} << 30);
        if (!r) continue;
        // A frame is kept only if its build has a recipe byte to record; the Zstd record stores
        // that byte.
        auto byte = zstd_build_byte(r->build);
        EXPECT_TRUE(byte) << f;
        if (!byte) continue;
        out.push_back({f.filename().string(), frame, [c = r->content, rb = *byte](Builder& b, View d, uint64_t s, uint64_t e) {
                           recipe_plain(b, d, s, e, RecordKind::Zstd, rb, c);
                       }});
        ++zstd;
    }
    EXPECT_GE(zstd, 8u);
    // libsnappy blocks.
    for (size_t n : {size_t{0}, size_t{100}, size_t{70000}}) {
        const Bytes in = concat({text(n, n), zarn::test::random_bytes(n / 10, n)});
        // Sized for the worst case, then cut to the length snappy_compress reports.
        Bytes block(snappy_max_compressed_length(in.size()));
        size_t len = block.size();
        snappy_compress(reinterpret_cast<const char*>(in.data()), in.size(), reinterpret_cast<char*>(block.data()), &len);
        block.resize(len);
        auto r = resnappy::reproduce(block.data(), block.size());
        EXPECT_TRUE(r) << n;
        if (!r) continue;
        out.push_back({"snappy " + std::to_string(n), block, [c = r->content, rb = r->recipe](Builder& b, View d, uint64_t s, uint64_t e) {
                           recipe_plain(b, d, s, e, RecordKind::Snappy, rb, c);
                       }});
    }
    return out;
}

// The modelled pages of the Parquet fixtures with SNAPPY and ZSTD pages.
std::vector<Piece> parquet_pieces() {
    std::vector<Piece> out;
    for (const char* name : {"duckdb_snappy", "duckdb_groups_zstd", "polars_zstd", "polars_snappy", "hyparquet_snappy"}) {
        const Bytes file = read_file(std::string(ZARN_TEST_DATA) + "/../parquet/fixtures/" + name + ".parquet");
        EXPECT_FALSE(file.empty()) << name;
        auto meta = parquet::chunks(file.data(), file.size());
        if (!meta) continue;
        for (const parquet::Chunk& c : meta->chunks) {
            // Parquet codec numbers 1 and 6 are SNAPPY and ZSTD; other chunks are skipped.
            if (c.codec != 1 && c.codec != 6) continue;
            auto pages = parquet::pages(file.data(), file.size(), c);
            if (!pages) continue;
            for (const parquet::Page& p : *pages) {
                if (p.page_type == parquet::DATA_PAGE_V2) continue;
                // The page's compressed bytes, compressed_size of them from data_offset, are the
                // piece's original.
                const Bytes page(file.begin() + static_cast<long>(p.data_offset),
                                 file.begin() + static_cast<long>(p.data_offset + static_cast<uint64_t>(p.compressed_size)));
                Bytes content;
                uint8_t recipe = 0;
                if (c.codec == 1) {
                    auto r = resnappy::reproduce(page.data(), page.size());
                    if (!r) continue;
                    content = r->content, recipe = r->recipe;
                } else {
                    auto r = rezstd::reproduce(page.data(), page.size(), size_t{1} << 30);
                    auto byte = r ? zstd_build_byte(r->build) : std::nullopt;
                    if (!byte) continue;
                    content = r->content, recipe = *byte;
                }
                auto m = parquet::model(content.data(), content.size(), c, p);
                if (!m || m->header.empty() || m->header[0] == 0) continue;
                const RecordKind k = c.codec == 1 ? RecordKind::SnappyModelled : RecordKind::ZstdModelled;
                // The record holds the recipe byte, the header and body lengths, the header in raw
                // and the body in plain. The kind follows the chunk's codec.
                out.push_back({std::string(name) + " page", page, [m = *m, recipe, k](Builder& b, View d, uint64_t s, uint64_t e) {
                                   b.segment(d, k, s);
                                   b.records.push_back(recipe);
                                   b.put(m.header.size());
                                   b.put(m.body.size());
                                   append(b.raw, m.header.data(), m.header.size());
                                   append(b.plain, m.body.data(), m.body.size());
                                   b.end_piece(e);
                               }});
            }
        }
    }
    return out;
}

TEST(Production, RealStreamsCloseToTheirBytes) {
    auto pieces = real_pieces();
    auto pages = parquet_pieces();
    size_t snappy_pages = 0, zstd_pages = 0;
    // A page counts as zstd when its name contains "zstd". The fixture names carry the codec, so
    // each codec must give at least one page.
    for (const Piece& p : pages) (p.name.find("zstd") != std::string::npos ? zstd_pages : snappy_pages)++;
    EXPECT_GE(snappy_pages, 1u);
    EXPECT_GE(zstd_pages, 1u);
    for (auto& p : pages) pieces.push_back(std::move(p));
    each_alone_and_together(pieces);
}

TEST(Production, PlanesAndNestsClose) {
    // A tensor of slowly varying 32-bit floats, and its next version.
    Bytes t1(4000), base(6000);
    for (size_t i = 0; i < 1000; ++i) {
        // Values from 1.0 to 1.096 in steps of 0.001, repeating every 97 floats.
        const float v = 1.0f + static_cast<float>(i % 97) / 1000.0f;
        std::memcpy(t1.data() + 4 * i, &v, 4);
    }
    for (size_t i = 0; i < base.size(); ++i) base[i] = static_cast<uint8_t>(i * 7);
    Bytes t2 = t1;
    // Flips the low bit of every 13th byte: the next version differs only slightly.
    for (size_t i = 0; i < t2.size(); i += 13) t2[i] ^= 1;
    Bytes planes1, xored(t2.size()), planes2;
    safetensors::split(t1.data(), t1.size(), 4, planes1);
    // t2 is XORed with base from offset 1000, the same offset the record stores. The closing needs
    // base to undo the XOR.
    for (size_t i = 0; i < t2.size(); ++i) xored[i] = t2[i] ^ base[1000 + i];
    safetensors::split(xored.data(), xored.size(), 4, planes2);

    const Piece planes{"planes", t1, [&](Builder& b, View d, uint64_t s, uint64_t e) {
                           b.segment(d, RecordKind::Planes, s);
                           // Width 4: one plane per byte of a 32-bit float.
                           b.records.push_back(4);
                           b.put(planes1.size());
                           append(b.plain, planes1.data(), planes1.size());
                           b.end_piece(e);
                       }};
    const Piece against{"planes against the base", t2, [&](Builder& b, View d, uint64_t s, uint64_t e) {
                            b.segment(d, RecordKind::PlanesAgainstBase, s);
                            b.records.push_back(4);
                            b.put(planes2.size());
                            b.put(1000);
                            append(b.plain, planes2.data(), planes2.size());
                            b.end_piece(e);
                        }};
    const Assembly a = assemble({&planes, &against});
    EXPECT_EQ(close_all_ways(a.parts, base), a.data);
    // Without base the record has nothing to XOR against, so the whole closing gives nothing.
    EXPECT_FALSE(close_all_ways(a.parts));  // no base, no planes against it

    // A StoredNested three deep over a container that holds a zlib stream.
    const Container inside = container(3);
    const Bytes& x = inside.bytes;
    Parts p = inside.parts;
    // Levels 1 to MAX_NEST_DEPTH close to x. The next wrap goes one level past the limit and must
    // give nothing.
    for (unsigned level = 1; level <= MAX_NEST_DEPTH + 1; ++level) {
        p = stored_nested(p, x);
        auto closed = close_all_ways(p);
        if (level <= MAX_NEST_DEPTH) {
            EXPECT_EQ(closed, x) << level;
        } else {
            EXPECT_FALSE(closed) << level;  // deeper than any walk nests
        }
    }
    // Planes against the base inside a nest never close: nests have no base.
    const Assembly inner = assemble({&against});
    // The same record one level down: the base passed to the closing does not reach inside the
    // nest.
    const Parts nested = stored_nested(inner.parts, inner.data);
    EXPECT_FALSE(close_all_ways(nested, base));
    EXPECT_EQ(close_all_ways(inner.parts, base), inner.data);
}

TEST(Production, LargePiecesWaitInPagesOfTheirOwn) {
    // Pieces on both sides of the size from which produced bytes are held
    // in mapped pages, at and beside page and size boundaries.
    std::vector<Piece> pieces;
    // 1 byte, one short of a 4 KiB page, at and beside 64 KiB, and just over 1 MiB.
    for (size_t n : {size_t{1}, size_t{4095}, size_t{65535}, size_t{65536}, size_t{65537}, (size_t{1} << 20) + 3}) {
        Bytes bytes = text(n, n);
        pieces.push_back({"planes of " + std::to_string(n), bytes, [bytes](Builder& b, View d, uint64_t s, uint64_t e) {
                              b.segment(d, RecordKind::Planes, s);
                              // Width 1, so the plain bytes are the original as they stand.
                              b.records.push_back(1);
                              b.put(bytes.size());
                              append(b.plain, bytes.data(), bytes.size());
                              b.end_piece(e);
                          }});
    }
    each_alone_and_together(pieces);

    // Beside another segment a large piece waits in pages; alone, or
    // produced by itself, it stays where the engine made it. The small
    // segments before it are made together, into one piece.
    const Assembly a = assemble({&pieces.front(), &pieces.back()});
    auto produced = produce_all(reader_of(a.parts), true, {});
    ASSERT_TRUE(produced);
    // The first gap, the small planes and the second gap come out as one produced piece. The large
    // planes are the second piece, and the trailing '!' is the third.
    ASSERT_EQ(produced->size(), 3u);  // gap, planes and gap; planes; gap
    EXPECT_FALSE((*produced)[0].pages);
    ASSERT_TRUE((*produced)[1].pages);
    EXPECT_TRUE(std::ranges::equal((*produced)[1].bytes(), pieces.back().original));
    const Assembly alone = assemble({&pieces.back()});
    // Alone, with gaps only beside it, the large piece is not held in pages.
    auto single = produce_all(reader_of(alone.parts), true, {});
    ASSERT_TRUE(single && single->size() == 3u);
    EXPECT_FALSE((*single)[1].pages);
    auto segments = segments_with(reader_of(a.parts), {});
    ASSERT_TRUE(segments);
    // Produced through produce on its own segment, the same large piece is not held in pages
    // either.
    auto large = produce((*segments)[3]);
    ASSERT_TRUE(large);
    EXPECT_FALSE(large->pages);

    // Moved, a piece keeps its pages and its bytes where they are; moved
    // over another, it frees that one's pages.
    const uint8_t* at = (*produced)[1].bytes().data();
    Produced moved = std::move((*produced)[1]);
    EXPECT_EQ(moved.bytes().data(), at);
    EXPECT_TRUE(std::ranges::equal(moved.bytes(), pieces.back().original));
    // The serial path also holds the large piece in pages when it has a neighbour.
    auto again = produce_all(reader_of(a.parts), false, {});
    ASSERT_TRUE(again && (*again)[1].pages);
    // Assigning over a piece that already holds pages: its own pages go and the incoming bytes
    // stay readable.
    moved = std::move((*again)[1]);
    EXPECT_TRUE(std::ranges::equal(moved.bytes(), pieces.back().original));
}

TEST(Production, KovrinAndJpegKindsThroughTheStandIns) {
    Fakes fakes;
    const Bytes plain = text(30000, 1), image = jpeg_like(20000, 2);
    const Container inside = container(4);
    const Bytes& x = inside.bytes;
    const Parts& x_parts = inside.parts;
    const Bytes corrections = raw_deflate(plain), image_deflate = raw_deflate(image), x_deflate = raw_deflate(x);
    const Bytes packed = *test::fake_transcode(image);
    // A zlib header, the deflate stream and four made-up Adler-32 bytes. The record carries them
    // as stored.
    const Bytes zlib = concat({{0x78, 0x9C}, corrections, {1, 2, 3, 4}});
    // Three IDAT chunks of 100, 0 and the rest, so a zero-length chunk in the middle is kept.
    const Png png = idat_run(zlib, {100, 0, static_cast<uint32_t>(zlib.size() - 100)});
    // Cut at bit 5 of plain's stream and at bit 3 of x's stream.
    const Chunked ch = chunked(plain, 5), ch_nested = chunked(x, 3);
    auto reflated = reflate::open_in(image_deflate.data(), image_deflate.size(), size_t{1} << 20);
    auto reflated_x = reflate::open_in(x_deflate.data(), x_deflate.size(), size_t{1} << 20);
    auto reflated_png = reflate::open_in(corrections.data(), corrections.size(), size_t{1} << 20);
    ASSERT_TRUE(reflated && reflated_x && reflated_png);
    // x in a zstd frame of the first build. The record keeps recipe 0 and nests x's own parts.
    const Bytes zstd_frame = rezstd::compress(x.data(), x.size(), rezstd::BUILDS[0]);

    const std::vector<Piece> pieces = {
        {"Kovrin", corrections,
         [&](Builder& b, View d, uint64_t s, uint64_t e) { raw_then_plain(b, d, s, e, RecordKind::Kovrin, corrections, plain); }},
        {"PngKovrin", png.run,
         [&](Builder& b, View d, uint64_t s, uint64_t e) {
             png_record(b, d, s, e, RecordKind::PngKovrin, zlib, corrections, plain, png);
         }},
        {"StoredJpeg", image,
         [&](Builder& b, View d, uint64_t s, uint64_t e) {
             // Only the packed image is recorded. Closing must turn it back into the JPEG-like
             // bytes themselves.
             b.segment(d, RecordKind::StoredJpeg, s);
             b.put(packed.size());
             append(b.raw, packed.data(), packed.size());
             b.end_piece(e);
         }},
        {"KovrinJpeg", image_deflate,
         [&](Builder& b, View d, uint64_t s, uint64_t e) { two_raw(b, d, s, e, RecordKind::KovrinJpeg, image_deflate, packed); }},
        {"KovrinNested", x_deflate,
         [&](Builder& b, View d, uint64_t s, uint64_t e) { raw_then_nest(b, d, s, e, RecordKind::KovrinNested, x_deflate, x_parts); }},
        {"KovrinChunked", ch.deflate,
         [&](Builder& b, View d, uint64_t s, uint64_t e) {
             b.segment(d, RecordKind::KovrinChunked, s);
             chunk_list(b, ch);
             b.put(plain.size());
             append(b.plain, plain.data(), plain.size());
             b.end_piece(e);
         }},
        {"KovrinChunkedNested", ch_nested.deflate,
         [&](Builder& b, View d, uint64_t s, uint64_t e) {
             b.segment(d, RecordKind::KovrinChunkedNested, s);
             chunk_list(b, ch_nested);
             b.nest(x_parts);
             b.end_piece(e);
         }},
        {"ReflateNested", x_deflate,
         [&](Builder& b, View d, uint64_t s, uint64_t e) {
             // Side info for x's stream, with x's parts nested, so x is rebuilt from its own
             // description before deflating.
             raw_then_nest(b, d, s, e, RecordKind::ReflateNested, reflated_x->side, x_parts);
         }},
        {"PngReflate", png.run,
         [&](Builder& b, View d, uint64_t s, uint64_t e) {
             png_record(b, d, s, e, RecordKind::PngReflate, zlib, reflated_png->side, plain, png);
         }},
        {"ReflateJpeg", image_deflate,
         [&](Builder& b, View d, uint64_t s, uint64_t e) {
             two_raw(b, d, s, e, RecordKind::ReflateJpeg, reflated->side, packed);
         }},
        {"ZstdNested", zstd_frame,
         [&](Builder& b, View d, uint64_t s, uint64_t e) {
             b.segment(d, RecordKind::ZstdNested, s);
             b.records.push_back(0);
             b.nest(x_parts);
             b.end_piece(e);
         }},
    };
    each_alone_and_together(pieces);

    // A JPEG whose stream the reflate side info cannot re-create gives nothing.
    const Piece wrong{"ReflateJpeg of another stream", image_deflate, [&](Builder& b, View d, uint64_t s, uint64_t e) {
                          // Side info made for x's stream, applied to the image's stream.
                          two_raw(b, d, s, e, RecordKind::ReflateJpeg, reflated_x->side, packed);
                      }};
    EXPECT_FALSE(close_all_ways(assemble({&wrong}).parts));
    // Without the engine nothing that needs it closes.
    kovrin::install_for_tests(nullptr);
    EXPECT_FALSE(close_all_ways(assemble({&pieces[0]}).parts));
}

TEST(Production, RecipesWidthsAndFailuresGiveNothing) {
    const Bytes content = text(3000, 9);
    struct Case {
        const char* what;
        RecordKind kind;
        uint8_t byte;  // recipe or width
        std::optional<Bytes> expect;
    };
    // Only 0x91 of the three zstd bytes is expected to close. It should match build 17 with its
    // checksum flag set.
    rezstd::Build b17 = rezstd::BUILDS[17];
    b17.checksum = 1;
    const std::vector<Case> cases = {
        {"zstd 0x92", RecordKind::Zstd, 0x92, std::nullopt},
        {"zstd 0x12", RecordKind::Zstd, 0x12, std::nullopt},
        {"zstd 0x91", RecordKind::Zstd, 0x91, rezstd::compress(content.data(), content.size(), b17)},
        {"snappy 5", RecordKind::Snappy, 5, std::nullopt},
        {"snappy 4", RecordKind::Snappy, 4, resnappy::recreate(content.data(), content.size(), 4)},
        {"planes width 0", RecordKind::Planes, 0, std::nullopt},
        {"planes width 7 of 3000 bytes", RecordKind::Planes, 7, std::nullopt},
        {"planes width 3", RecordKind::Planes, 3, safetensors::join(content.data(), content.size(), 3)},
    };
    for (const Case& c : cases) {
        Builder b(0, 0, false);
        const Bytes none;
        // An empty container with a record over no bytes of it. The closing gives only what the
        // recipe makes from content.
        recipe_plain(b, none, 0, 0, c.kind, c.byte, content);
        auto closed = close_all_ways(*b.into_parts(none, 0));
        EXPECT_EQ(closed, c.expect) << c.what;
    }
    // A closing with no records gives an empty result, not a failure.
    EXPECT_EQ(close_all_ways(Parts{}), Bytes{});  // no records: empty, not nothing

    // One failing segment among a thousand fails the whole closing.
    Fakes fakes;
    // 1000 slots of 4 bytes. Every slot but one is a gap, flushed by moving gap_end past it.
    Bytes data(1000 * 4, 'g');
    const Bytes good = raw_deflate(content);
    Bytes bad = good;
    // One bit flipped in the middle of the stream. Closing the record over these bytes must then
    // fail.
    bad[bad.size() / 2] ^= 0x40;
    // The failing record comes first, in the middle, and last, so neither end escapes.
    for (size_t failing : {size_t{0}, size_t{500}, size_t{999}}) {
        Builder b(0, 0, false);
        for (size_t i = 0; i < 1000; ++i) {
            if (i == failing) {
                raw_then_plain(b, data, 4 * i, 4 * i + 4, RecordKind::Kovrin, bad, content);
            } else {
                b.gap_end = 4 * i + 4;
                b.flush(data);
            }
        }
        auto parts = b.into_parts(data, data.size());
        ASSERT_TRUE(parts);
        EXPECT_FALSE(close_all_ways(*parts)) << failing;
    }
}

TEST(Production, LargestSegmentsStartFirst) {
    // Segments large enough to be made alone start largest first; small
    // ones are made together in record order, in the place of their
    // largest. Sizes in KiB: 700, 0, 700, 300, then 5, 9, 9, 1 bytes.
    Fakes fakes;
    // With one worker the expected calls run the two 700 KiB segments and the 300 KiB one first,
    // the equal sizes in record order. Then come the 5, 9, 9 and 1 byte segments, and the empty
    // one last.
    const size_t sizes[] = {700 << 10, 0, 700 << 10, 300 << 10, 5, 9, 9, 1};
    std::vector<Bytes> plains, streams;
    Bytes data;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        plains.push_back(text(sizes[i], i));
        streams.push_back(raw_deflate(plains.back()));
        data.insert(data.end(), streams.back().begin(), streams.back().end());
    }
    Builder b(0, 0, false);
    uint64_t at = 0;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        raw_then_plain(b, data, at, at + streams[i].size(), RecordKind::Kovrin, streams[i], plains[i]);
        at += streams[i].size();
    }
    const Parts parts = *b.into_parts(data, data.size());
    test::calls.clear();
    EXPECT_EQ(close_inner_with(reader_of(parts), true, {}, 1), data);
    EXPECT_EQ(test::calls, (std::vector<Bytes>{plains[0], plains[2], plains[3], plains[4], plains[5], plains[6],
                                               plains[7], plains[1]}));
    test::calls.clear();
    EXPECT_EQ(close_inner_with(reader_of(parts), false, {}, 1), data);
    EXPECT_EQ(test::calls, plains);  // serial closing goes in record order
}

TEST(Production, PngChunksAndChunkListsMustAddUp) {
    const Bytes header = {0x78, 0x9C}, deflate = {1, 2, 3, 4, 5}, adler = {9, 9, 9, 9};
    const Bytes crc = {0xAB, 0xCD, 0xEF, 0x01};
    auto entries = [&](std::vector<uint64_t> lens) {
        std::vector<PngEntry> out;
        for (uint64_t n : lens) out.push_back({n, crc});
        return out;
    };
    // 4 + 0 + 7 = 11 = 2 header + 5 deflate + 4 Adler bytes. The first chunk takes the header and
    // two deflate bytes, and the last takes three deflate bytes and the Adler-32.
    auto run = png_chunks(header, deflate, adler, entries({4, 0, 7}));
    ASSERT_TRUE(run);
    EXPECT_EQ(*run, concat({{0, 0, 0, 4, 'I', 'D', 'A', 'T', 0x78, 0x9C, 1, 2}, crc, {0, 0, 0, 0, 'I', 'D', 'A', 'T'}, crc,
                            {0, 0, 0, 7, 'I', 'D', 'A', 'T', 3, 4, 5, 9, 9, 9, 9}, crc}));
    // 10 is one short of 11 and 12 one over; both are refused.
    EXPECT_FALSE(png_chunks(header, deflate, adler, entries({4, 6})));
    EXPECT_FALSE(png_chunks(header, deflate, adler, entries({4, 8})));
    EXPECT_FALSE(png_chunks(header, deflate, adler, entries({})));
    // UINT64_MAX + 12 wraps to 11 modulo 2^64, exactly the needed total, yet it must be refused.
    EXPECT_FALSE(png_chunks(header, deflate, adler, entries({UINT64_MAX, 12})));

    Fakes fakes;
    const Bytes plain = text(1000, 5);
    const Chunked c = chunked(plain, 6);
    // skew is added to the first chunk's plain length, and bit replaces the second chunk's start
    // bit.
    auto entries_of = [&](const Chunked& k, int64_t skew, uint8_t bit) {
        std::vector<ChunkEntry> out;
        for (size_t i = 0; i < k.chunks.size(); ++i)
            out.push_back({k.chunks[i].second, k.chunks[i].first + (i == 0 ? static_cast<uint64_t>(skew) : 0),
                           i == 0 ? k.start_bits[0] : bit});
        return out;
    };
    EXPECT_EQ(recreate_chunked(entries_of(c, 0, 6), plain), c.deflate);
    // Plain lengths that add up to 1001 or 999 instead of 1000 fail. -1 reaches the sum through
    // unsigned wraparound and still gives 999.
    EXPECT_FALSE(recreate_chunked(entries_of(c, 1, 6), plain));
    EXPECT_FALSE(recreate_chunked(entries_of(c, -1, 6), plain));
    // A start bit of 8 lies outside a byte's bits 0 to 7.
    EXPECT_FALSE(recreate_chunked(entries_of(c, 0, 8), plain));
    EXPECT_FALSE(recreate_chunked({}, plain));
}

}  // namespace
}  // namespace zarn::deflate
