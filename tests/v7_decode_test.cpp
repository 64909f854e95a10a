/*
 * Tests the v7 block decoder for stream versions 7, 8 and 9. Streams are built by a test writer,
 * by the library encoder and by hand, and each must decode back to its raw bytes or fail with an
 * exact error string. The decode helper runs the sequential decoder three ways: fast paths, exact
 * paths and the portable copy kernel. It also demands identical results from all three, so any
 * divergence between paths fails a test even when every path succeeds. Error cases either edit
 * parsed payload parts or call decode_block directly through Direct. Several tests set the global
 * force_exact and force_portable switches and clear them again before the next decode.
 */
#include "v7_decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "lib/block_stream.h"
#include "lib/decompress.h"
#include "lib/parallel.h"
#include "support.h"
#include "v7_encode.h"
#include "v7_test_writer.h"

namespace zarn::v7_decode {
namespace {

using test::BlockForm;
using test::CodedBlock;
using test::PayloadParts;
using test::Seq;
using test::WriterTables;

constexpr size_t KiB = 1024;

// Corrupted-bitstream errors compare by their text and other kinds by their debug form. So format
// errors read like "v7: ..." and structured ones like "OffsetOutOfBounds { ... }".
std::string what(const CodecError& e) {
    return e.kind() == CodecError::Kind::CorruptedBitstream ? std::string(e.text()) : e.debug();
}
template <class T>
std::string what(const Result<T>& r) {
    // Maps a result to "ok" or to its error string, so one EXPECT_EQ can check a success and a
    // failure in the same way.
    return r.ok() ? "ok" : what(r.error());
}

// Scoped guard that turns force_exact on for its lifetime. It sets the flag to false on
// destruction rather than restoring an earlier value. Copying is deleted so that only one
// destructor clears the flag.
class ExactPaths {
public:
    ExactPaths() { force_exact = true; }
    ~ExactPaths() { force_exact = false; }
    ExactPaths(const ExactPaths&) = delete;
    ExactPaths& operator=(const ExactPaths&) = delete;
};

// A stream through the sequential decoder with the fast paths, with the
// portable copy kernel and with the exact paths: all must agree. Gives the
// fast result.
Result<Bytes> decode(const Bytes& stream) {
    // Three decodes of the same bytes. Only the fast result is returned; the other two exist only
    // for the agreement checks below.
    auto fast = decompress(stream.data(), stream.size());
    // The exact decode runs inside a lambda so that its ExactPaths guard is destroyed, and
    // force_exact cleared, before the portable decode starts.
    auto exact = [&] {
        ExactPaths e;
        return decompress(stream.data(), stream.size());
    }();
    // Set and cleared around a single call, so only this decode uses the portable copy kernel.
    force_portable = true;
    auto portable = decompress(stream.data(), stream.size());
    force_portable = false;
    // Error strings are compared first, so a path that fails alone shows up as a text mismatch.
    // Bytes are compared only when all three decodes hold values.
    EXPECT_EQ(what(fast), what(exact));
    EXPECT_EQ(what(fast), what(portable));
    if (fast.ok() && exact.ok() && portable.ok()) {
        EXPECT_TRUE(*fast == *exact) << "fast and exact paths differ";
        EXPECT_TRUE(*fast == *portable) << "the copy kernels differ";
    }
    return fast;
}

// A full round trip through all three sequential paths (via decode) and then the parallel decoder;
// each must reproduce raw. The ASSERTs return from the helper early, so a failed result is never
// dereferenced.
void expect_round_trip(const Bytes& stream, const Bytes& raw) {
    auto r = decode(stream);
    ASSERT_TRUE(r.ok()) << what(r);
    EXPECT_TRUE(*r == raw) << "decoded " << r->size() << " bytes of " << raw.size();
    auto p = decompress_parallel(stream.data(), stream.size());
    ASSERT_TRUE(p.ok()) << what(p);
    EXPECT_TRUE(*p == raw);
}

// Sample data: C headers (text) or programs (binary).
const Bytes& text_sample() {
    // Built on first use and shared by every test. test::corpus gathers up to 1536 KiB from the
    // directory. When the host holds less, one C line is appended repeatedly, so the buffer never
    // ends up shorter than 1536 KiB.
    static const Bytes b = [] {
        Bytes t = test::corpus("/usr/include", 1536 * KiB);
        if (t.size() < 1536 * KiB) {
            Bytes w = test::from_string("static inline int zarn_sample(void) { return 42; }\n");
            while (t.size() < 1536 * KiB) t.insert(t.end(), w.begin(), w.end());
        }
        return t;
    }();
    return b;
}

const Bytes& binary_sample() {
    static const Bytes b = [] {
        Bytes t = test::corpus("/usr/bin", 1536 * KiB);
        if (t.size() < 1536 * KiB) {
            // Padding repeats one 64 KiB random buffer (seed 3). This gives long-distance matches
            // alongside incompressible bytes.
            Bytes r = test::random_bytes(64 * KiB, 3);
            while (t.size() < 1536 * KiB) t.insert(t.end(), r.begin(), r.end());
        }
        return t;
    }();
    return b;
}

// Largest match offset a parse may use for a stream version: 1<<27 from version 9 on, 1<<23
// (8388608) for version 8, and 1<<21 (2097152) below that.
uint32_t max_offset(unsigned version) { return version >= 9 ? 1u << 27 : version == 8 ? 1u << 23 : 1u << 21; }

// One block written fresh (stream start) from data[0, len).
CodedBlock fresh_block(const Bytes& data, size_t len, BlockForm f) {
    // stream_start makes the block stand alone, and the fresh WriterTables has nothing to reuse,
    // so the block carries every table it needs.
    f.stream_start = true;
    WriterTables t;
    // The parse covers bytes [0, len), with offsets no larger than the version allows.
    auto seqs = test::greedy_parse(data.data(), 0, len, max_offset(f.version));
    return test::write_coded(data.data(), len, seqs, f, t);
}

// Decodes one block straight through decode_block: the block is the first
// of its output, `adjust` may change the inputs first.
struct Direct {
    // Tables kept between runs on the same Direct. They are cleared only when a block carries the
    // stream-start flag, so two runs model consecutive blocks of one unit.
    DecTables tables;
    // Working memory for decode_block, allocated once per Direct and reused by every run.
    std::unique_ptr<Scratch> scratch = Scratch::create();
    // Output buffer for the last run, left in place so a test can inspect the bytes around the
    // block afterward.
    Bytes out;

    // The payload is copied so that neither adjust nor the decoder touches the CodedBlock's bytes.
    // room starts equal to raw_len, so the block fills its room exactly unless adjust widens it.
    std::string run(const CodedBlock& b, const std::function<void(BlockInput&)>& adjust = {}) {
        Bytes payload = b.payload;
        BlockInput in;
        in.payload = payload.data();
        in.len = payload.size();
        in.version = b.version;
        in.sequences = b.sequences;
        in.literals = b.literals;
        in.raw_len = b.raw_len;
        in.room = b.raw_len;
        in.rotation = (b.flags & format::FLAG_REPEAT_ROTATION) != 0;
        if (adjust) adjust(in);
        // 256 bytes of slack beyond room, all set to 0xEE. Any byte still 0xEE after a run was not
        // written, which is what NothingWrittenPastTheBlock checks.
        out.assign(in.room + 256, 0xEE);
        in.out = out.data();
        // out_base equal to out makes this the first block of its output, so a match has no
        // earlier bytes to reach.
        in.out_base = out.data();
        // Only stream-start blocks drop the tables left by earlier runs. Other blocks may pick
        // those tables up through their reuse bits.
        if (b.flags & format::FLAG_STREAM_START) tables.clear();
        return what(decode_block(in, tables, *scratch));
    }
};

// ---------------------------------------------------------------- hand-built blocks

// Literals a, b, c, then a match of 10 at offset 3: raw code sections, one
// stream of extras holding the offset's one extra bit.
const char* const kAbcPayload = "00 03 02 02 02  616263  03 00  07 00  04 00  01";

// Wraps a payload in a version 9 compact header. n is the sequence count and lits the literal
// count, and the checksum is taken over raw, so callers pass the bytes the block should decode to.
// The default flags start a stream, request CRC32C and enable repeat rotation.
Bytes compact_block(const Bytes& payload, uint32_t raw_len, uint32_t n, uint32_t lits, const Bytes& raw,
                    uint16_t flags = format::FLAG_STREAM_START | format::FLAG_CRC32C | format::FLAG_REPEAT_ROTATION) {
    format::BlockHeader h;
    h.version = 9;
    h.flags = flags;
    h.checksum = format::crc32c(raw.data(), raw.size());
    h.raw_len = raw_len;
    h.item_count = n;
    h.section_len = static_cast<uint32_t>(payload.size());
    h.literals_len = lits;
    Bytes out;
    h.write_compact(out);
    append(out, payload.data(), payload.size());
    return out;
}

TEST(V7Decode, HandBuiltOverlappingMatch) {
    // 13 bytes: three literals, then a match of 10 at offset 3 that overlaps its own output. Every
    // copied byte after the third is one the match itself just wrote.
    const Bytes raw = test::from_string("abcabcabcabca");
    const Bytes stream = compact_block(test::from_hex(kAbcPayload), 13, 2, 3, raw);
    expect_round_trip(stream, raw);
}

TEST(V7Decode, HandBuiltEmptyBlock) {
    // No sequences: only a block of no bytes and no literals decodes.
    const Bytes payload = test::from_hex("00 00 00 00 00");
    // A block with no sequences and no bytes decodes to nothing. The same payload claiming 5 bytes
    // fails, because its sequences total 0 bytes, not 5.
    expect_round_trip(compact_block(payload, 0, 0, 0, {}), {});
    EXPECT_EQ(what(decode(compact_block(payload, 5, 0, 0, test::from_string("aaaaa")))),
              "v7: sequence totals disagree with header");
}

TEST(V7Decode, LastSequenceIgnoresItsOffsetCode) {
    // One literals-only sequence whose OF code is 7: still no offset, no
    // offset bits, no repeat update.
    const Bytes raw = test::from_string("hello");
    const Bytes payload = test::from_hex("00 05 01 01 01  68656c6c6f  05 00 07");
    // raw_len 5, one sequence and 5 literals: the header totals agree with the single literal-only
    // sequence.
    expect_round_trip(compact_block(payload, 5, 1, 5, raw), raw);
}

TEST(V7Decode, RepeatRotation) {
    // Two sequences after "abcdefgh": a new offset 8 (code 6, value 0 in 3
    // bits), then OF code 0 after no literals. With the rotation flag that is
    // rep1 (the offset 1 the block started with); without it rep0 (8).
    const Bytes lits = test::from_string("abcdefgh");
    const Bytes payload = test::from_hex("00 08 03 03 03  6162636465666768  08 00 00  01 00 00  06 00 00  00");
    // Rotation: 4 bytes at offset 8, then 3 at offset 1 (rep1); without it
    // the second match is at offset 8 again (rep0).
    Bytes expect_rot = lits;
    // Expected bytes are built one at a time from 8 back and then 1 back. Byte-wise copying
    // reproduces how overlapping matches must behave.
    for (uint32_t k = 0; k < 4; ++k) expect_rot.push_back(expect_rot[expect_rot.size() - 8]);
    for (uint32_t k = 0; k < 3; ++k) expect_rot.push_back(expect_rot[expect_rot.size() - 1]);
    Bytes expect_plain = lits;
    for (uint32_t k = 0; k < 4; ++k) expect_plain.push_back(expect_plain[expect_plain.size() - 8]);
    // Without rotation both matches use offset 8, so the last three bytes repeat the text 8 back
    // instead of the last byte.
    for (uint32_t k = 0; k < 3; ++k) expect_plain.push_back(expect_plain[expect_plain.size() - 8]);
    // Same payload both times; only the rotation flag in the header differs, so the outputs differ
    // only in the last three bytes.
    expect_round_trip(compact_block(payload, 15, 3, 8, expect_rot), expect_rot);
    expect_round_trip(
        compact_block(payload, 15, 3, 8, expect_plain, format::FLAG_STREAM_START | format::FLAG_CRC32C),
        expect_plain);
}

// ---------------------------------------------------------------- round trips

struct FormCase {
    // Stream version written and decoded, 7 to 9.
    unsigned version;
    // Mask of code sections written with tANS instead of raw. In these tests 7 codes all three, 3
    // leaves OF raw, and 4 codes OF alone.
    uint8_t tans;
    // Whether literals get a coded table; false writes them raw.
    bool huffman;
};

// Every version with every kind of section, over text and binary, cut into
// blocks of 256 KiB in two units; later blocks of a unit reuse tables where
// the kept ones cover them.
TEST(V7Decode, WriterRoundTripsRealData) {
    // Eight forms spread over versions 7 to 9, each mixing tANS masks with coded or raw literals.
    const FormCase forms[] = {{9, 7, true}, {9, 0, false}, {9, 5, true}, {8, 7, true},
                              {8, 2, false}, {7, 7, true}, {7, 0, true}, {7, 6, false}};
    for (const Bytes* data : {&text_sample(), &binary_sample()}) {
        for (const FormCase& fc : forms) {
            SCOPED_TRACE(testing::Message() << "version " << fc.version << " tans " << int{fc.tans} << " huffman "
                                            << fc.huffman << (data == &text_sample() ? " text" : " binary"));
            Bytes stream;
            WriterTables tables;
            // Units of three 256 KiB blocks, so a 1536 KiB sample makes two units of three blocks
            // each.
            const size_t block = 256 * KiB, unit = 3 * block;
            for (size_t b = 0; b < data->size(); b += block) {
                const size_t len = std::min(block, data->size() - b);
                // Rounds b down to its unit's start. For example, b = 1024 KiB gives 768 KiB, and
                // the parse runs over unit-relative positions, so matches reach back only within
                // the unit.
                const size_t unit_start = b / unit * unit;
                auto seqs = test::greedy_parse(data->data() + unit_start, b - unit_start, b - unit_start + len,
                                               max_offset(fc.version));
                BlockForm f{fc.version, fc.tans, fc.huffman};
                // Only a unit's first block starts a stream. Later blocks keep the decoder's
                // tables and may reuse them.
                f.stream_start = b == unit_start;
                test::allow_reuse(f, data->data() + b, seqs, tables);
                // The same WriterTables spans both units of a form; the stream-start flag marks
                // where each unit begins.
                test::write_coded(data->data() + b, len, seqs, f, tables).append_to(stream);
            }
            expect_round_trip(stream, *data);
        }
    }
}

// Random sequence lists: lengths at and around every code boundary, new
// offsets of every reachable code, repeat offsets with and without literals
// before them.
struct Generator {
    std::mt19937_64 rng;
    unsigned version;
    // Enforced in block() by shortening the offset whenever the three codes' extra bits add up
    // past 57.
    bool within_one_load;  // keep every sequence's extra bits within 57

    // bound defaults to true. Callers pass false to let a single sequence carry more extra bits
    // than one load holds.
    explicit Generator(uint64_t seed, unsigned v, bool bound = true) : rng(seed), version(v), within_one_load(bound) {}

    // Value in [0, n) from rng() % n. n must not be zero.
    uint32_t pick(uint64_t n) { return static_cast<uint32_t>(rng() % n); }

    // A value of code table t of at most `max` (none below `lo`): a random
    // code among those that fit (low codes more often), at its baseline, at
    // its top, or in between.
    std::optional<uint32_t> value(const v7_format::CodeTable& t, uint32_t max) {
        // fit counts the leading codes whose baseline is at most max; the scan stops at the first
        // code that exceeds it.
        uint32_t fit = 0;
        while (fit < t.size && t.codes[fit].baseline <= max) ++fit;
        // No code fits, for example when max is below the table's first baseline. Callers then
        // stop or fall back to zero.
        if (fit == 0) return std::nullopt;
        // Two times in three the code comes from the first min(fit, 20) codes; otherwise from all
        // codes that fit. This biases toward short values.
        const uint32_t c = pick(3) ? pick(std::min<uint32_t>(fit, 20)) : pick(fit);
        const v7_format::Code k = t.codes[c];
        // top is the code's largest value, baseline + 2^extra − 1, clamped to max. For example,
        // baseline 16 with 2 extra bits gives 19, or max if that is smaller.
        const uint64_t top = std::min<uint64_t>(k.baseline + ((uint64_t{1} << k.extra) - 1), max);
        switch (pick(3)) {
            case 0:
                return k.baseline;
            case 1:
                return static_cast<uint32_t>(top);
            default:
                // Uniform value from baseline to top inclusive.
                return static_cast<uint32_t>(k.baseline + rng() % (top - k.baseline + 1));
        }
    }

    // Extra bits that the given code carries in table t.
    unsigned bits_of(const v7_format::CodeTable& t, uint8_t code) const { return t.codes[code].extra; }

    // Three literals in four are drawn from the twelve letters a to l and the rest from any byte,
    // so the literal table sees a skewed distribution.
    void literals(Bytes& unit, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i)
            unit.push_back(pick(4) ? static_cast<uint8_t>('a' + pick(12)) : static_cast<uint8_t>(rng()));
    }

    // Appends a block of at most `cap` bytes to `unit` (the unit's bytes so
    // far); matches reach back to the unit's start.
    std::vector<Seq> block(Bytes& unit, uint32_t cap) {
        const v7_format::CodeTable lt = v7_format::ll_table(version), mt = v7_format::ml_table(version),
                                   ot = v7_format::of_table(version);
        std::vector<Seq> seqs;
        // reps follows the encoder's repeat update (make_row below), so picking reps[r] gives an
        // offset equal to a current repeat slot.
        v7_encode::Reps reps = v7_encode::FIRST_REPS;
        uint32_t used = 0;
        // The loop ends each round with chance 1/(stop+1), so blocks range from one sequence to
        // many.
        const uint32_t stop = 1 + pick(60);
        // At least 9 bytes of room are kept for each new sequence. ll is capped at cap − used − 3,
        // so a 3-byte match still fits after it.
        while (cap - used > 8 && pick(stop + 1) != 0) {
            // Three draws in four cap literals at 64; the rest allow up to the room left.
            auto ll = value(lt, std::min<uint32_t>(cap - used - 3, pick(4) ? 64 : UINT32_MAX));
            if (!ll) break;
            // One sequence in three has no literals. This exercises repeat-offset codes that
            // follow zero literals.
            if (pick(3) == 0) *ll = 0;
            // A unit's first sequence needs at least one literal, since a match with no bytes
            // before it has nothing to copy.
            if (unit.size() + *ll == 0) *ll = 1;
            auto ml = value(mt, cap - used - *ll);
            // Match lengths below 3 are not generated, so the block ends instead.
            if (!ml || *ml < 3) break;
            const uint64_t pos = unit.size() + *ll;
            uint32_t off;
            const uint32_t r = pick(5);
            // Three times in five, repeat slot r is used if it does not reach before the unit's
            // start; otherwise a new offset is drawn.
            if (r < 3 && reps[r] <= pos) {
                off = reps[r];
            } else {
                // Highest offset code whose base 2^(c−3) is at most pos, bounded by the table
                // size. For example, pos 100 gives floor_log2 6, so top_code 9 and c in 3..9.
                const unsigned top_code = std::min<unsigned>(ot.size - 1, 3 + test::v7w::floor_log2(static_cast<uint32_t>(std::min<uint64_t>(pos, UINT32_MAX))));
                const unsigned c = 3 + pick(top_code - 2);
                const uint64_t base = uint64_t{1} << (c - 3);
                // off lies in [base, 2·base) and is clamped to pos, so it never reaches before the
                // unit's first byte. When pos is 1, c is 3 and off is 1.
                off = static_cast<uint32_t>(std::min<uint64_t>(base + rng() % base, pos));
            }
            if (within_one_load) {
                // The offset's extra bits are estimated as floor_log2(off). Past 57 bits in total,
                // the offset is cut to at most 1024 to bring the sum down.
                const unsigned bits = bits_of(lt, test::v7w::ll_code(version, *ll)) +
                                      bits_of(mt, test::v7w::ml_code(version, *ml)) +
                                      test::v7w::floor_log2(off);
                if (bits > 57) off = std::min<uint32_t>(off, 1u << 10);
            }
            literals(unit, *ll);
            // Byte-wise copy, so an overlapping match (off < ml) repeats bytes it has just
            // written, as the decoder must.
            for (uint32_t k = 0; k < *ml; ++k) unit.push_back(unit[unit.size() - off]);
            // Advance reps as the encoder would after this sequence, keeping later repeat picks
            // valid.
            v7_encode::make_row(*ll, *ml, off, reps);
            seqs.push_back(Seq{*ll, *ml, off});
            used += *ll + *ml;
        }
        // The closing sequence takes the remaining room as literals. Three times in four it
        // shrinks to a representable value no larger than that (zero if none fits), so the block
        // may end short of cap.
        uint32_t last = cap - used;
        if (pick(4)) last = std::min<uint32_t>(last, value(lt, last).value_or(0));
        literals(unit, last);
        // Literal-only final sequence, with no match and no offset.
        seqs.push_back(Seq{last, 0, 0});
        return seqs;
    }

    // Block sizes: one in six tiny (1 to 96), one in six a full 262144, one in six 4096 to 64095,
    // otherwise 100 to 3099.
    uint32_t cap() {
        switch (pick(6)) {
            case 0:
                return 1 + pick(96);
            case 1:
                return 262144;
            case 2:
                return 4096 + pick(60000);
            default:
                return 100 + pick(3000);
        }
    }
};

TEST(V7Decode, WriterRoundTripsRandomSequences) {
    for (unsigned version : {7u, 8u, 9u}) {
        for (uint64_t seed = 0; seed < 40; ++seed) {
            SCOPED_TRACE(testing::Message() << "version " << version << " seed " << seed);
            // Even seeds keep the 57-bit bound; odd seeds drop it, so sequences whose extra bits
            // exceed one load are included.
            Generator g(seed * 31 + version, version, seed % 2 == 0);
            Bytes stream, raw;
            const size_t units = 1 + g.pick(3);
            for (size_t u = 0; u < units; ++u) {
                Bytes unit;
                WriterTables tables;
                const size_t blocks = 1 + g.pick(4);
                for (size_t b = 0; b < blocks; ++b) {
                    const size_t start = unit.size();
                    auto seqs = g.block(unit, g.cap());
                    // Most blocks code all three sections with tANS (mask 7); the rest use any
                    // mask from 0 to 7. Literals are coded three times in four.
                    BlockForm f{version, static_cast<uint8_t>(g.pick(3) ? 7 : g.pick(8)), g.pick(4) != 0};
                    f.rotation = g.pick(4) != 0;
                    f.repeats = g.pick(5) != 0;
                    f.stream_start = b == 0;
                    // Two blocks in three try to reuse the kept tables; otherwise the block
                    // carries its own.
                    if (g.pick(3)) test::allow_reuse(f, unit.data() + start, seqs, tables);
                    test::write_coded(unit.data() + start, unit.size() - start, seqs, f, tables).append_to(stream);
                }
                // Expected output is the concatenation of the units, since each unit's matches
                // stay within that unit.
                raw.insert(raw.end(), unit.begin(), unit.end());
            }
            expect_round_trip(stream, raw);
        }
    }
}

// The library's encoder: random sequence lists and greedy parses of real
// data, in runs of blocks that share tables, in the version 9 form and the
// version 8 form.
void append_encoded(const uint8_t* raw, size_t len, std::span<const Seq> seqs, bool compact, bool start,
                    v7_encode::Tables& tables, v7_encode::EncScratch& scratch, Bytes& stream) {
    // Converts test sequences into encoder sequences and gathers their literals. Each sequence's
    // ll bytes start at pos, and pos then skips past the match.
    std::vector<v7_encode::Sequence> s;
    Bytes lits;
    size_t pos = 0;
    for (const Seq& q : seqs) {
        s.push_back({q.ll, q.ml, q.off});
        lits.insert(lits.end(), raw + pos, raw + pos + q.ll);
        pos += size_t{q.ll} + q.ml;
    }
    Bytes payload;
    // tables persists across a run of blocks, so the encoder can decide to reuse what earlier
    // blocks sent.
    v7_encode::encode_block_with(s, lits, 0, tables, scratch, compact, payload);
    const uint16_t start_flag = start ? format::FLAG_STREAM_START : 0;
    // Version 9 goes out through write_coded_block with a compact header. Version 8 is wrapped as
    // a CodedBlock with CRC32C and repeat rotation flags.
    if (compact) {
        write_coded_block(raw, len, static_cast<uint32_t>(seqs.size()), static_cast<uint32_t>(lits.size()),
                          start_flag, payload, stream);
        return;
    }
    CodedBlock b;
    b.payload = payload;
    b.sequences = static_cast<uint32_t>(seqs.size());
    b.literals = static_cast<uint32_t>(lits.size());
    b.raw_len = static_cast<uint32_t>(len);
    b.flags = static_cast<uint16_t>(start_flag | format::FLAG_CRC32C | format::FLAG_REPEAT_ROTATION);
    b.checksum = format::crc32c(raw, len);
    b.version = 8;
    b.append_to(stream);
}

TEST(V7Decode, EncoderRoundTripsRandomSequences) {
    v7_encode::EncScratch scratch;
    for (bool compact : {true, false}) {
        for (uint64_t seed = 0; seed < 60; ++seed) {
            SCOPED_TRACE(testing::Message() << (compact ? "version 9" : "version 8") << " seed " << seed);
            // seed*7 + compact keeps every seed distinct between the two forms: seed 1 gives 8 for
            // version 9 and 7 for version 8.
            Generator g(seed * 7 + compact, compact ? 9 : 8);
            Bytes stream, raw;
            const size_t units = 1 + g.pick(2);
            for (size_t u = 0; u < units; ++u) {
                Bytes unit;
                // Fresh encoder tables for each unit, in step with the stream-start flag on the
                // unit's first block.
                v7_encode::Tables tables;
                const size_t blocks = 1 + g.pick(5);
                for (size_t b = 0; b < blocks; ++b) {
                    const size_t start = unit.size();
                    auto seqs = g.block(unit, g.cap());
                    append_encoded(unit.data() + start, unit.size() - start, seqs, compact, b == 0, tables, scratch,
                                   stream);
                }
                raw.insert(raw.end(), unit.begin(), unit.end());
            }
            expect_round_trip(stream, raw);
        }
    }
}

TEST(V7Decode, EncoderRoundTripsRealData) {
    v7_encode::EncScratch scratch;
    for (const Bytes* data : {&text_sample(), &binary_sample()}) {
        for (bool compact : {true, false}) {
            Bytes stream;
            v7_encode::Tables tables;
            const size_t block = 256 * KiB, unit = 3 * block;
            for (size_t b = 0; b < data->size(); b += block) {
                const size_t len = std::min(block, data->size() - b);
                const size_t unit_start = b / unit * unit;
                // Encoder tables reset at each unit start, matching the stream-start flag passed
                // below.
                if (b == unit_start) tables = v7_encode::Tables{};
                auto seqs = test::greedy_parse(data->data() + unit_start, b - unit_start, b - unit_start + len,
                                               max_offset(compact ? 9 : 8));
                append_encoded(data->data() + b, len, seqs, compact, b == unit_start, tables, scratch, stream);
            }
            expect_round_trip(stream, *data);
        }
    }
}

TEST(V7Decode, SequenceCountsAroundOneStream) {
    // Up to 1024 sequences every version 9 section is one stream; from 1025
    // on there are eight.
    for (size_t n : {1023u, 1024u, 1025u, 1026u}) {
        Bytes raw;
        std::vector<Seq> seqs;
        // n − 1 sequences of 2 literals plus a 3 to 6 byte match at offset 2, then one closing
        // literal. The total count lands on each side of 1024.
        for (size_t i = 0; i + 1 < n; ++i) {
            raw.push_back(static_cast<uint8_t>('a' + i % 7));
            raw.push_back(static_cast<uint8_t>('k' + i % 5));
            // Each match byte repeats the byte two back, so the two letters alternate through the
            // match.
            for (int k = 0; k < 3 + static_cast<int>(i % 4); ++k) raw.push_back(raw[raw.size() - 2]);
            seqs.push_back(Seq{2, static_cast<uint32_t>(3 + i % 4), 2});
        }
        raw.push_back('z');
        seqs.push_back(Seq{1, 0, 0});
        // The boundary is crossed with raw code sections (0) and with all three sections
        // tANS-coded (7).
        for (uint8_t tans : {0, 7}) {
            WriterTables t;
            BlockForm f{9, tans, true};
            f.stream_start = true;
            Bytes stream;
            test::write_coded(raw.data(), raw.size(), seqs, f, t).append_to(stream);
            expect_round_trip(stream, raw);
        }
    }
}

TEST(V7Decode, WholeBlockOfLiterals) {
    // LL code 37 with its 18 extra bits zero: 262144 literals, no match.
    const Bytes raw = test::random_bytes(262144, 5);
    const Seq seqs[] = {{262144, 0, 0}};
    for (unsigned version : {8u, 9u}) {
        WriterTables t;
        BlockForm f{version, 0, false};
        f.stream_start = true;
        Bytes stream;
        const CodedBlock b = test::write_coded(raw.data(), raw.size(), seqs, f, t);
        // With tans 0 the LL section (index 1) is raw, so its single byte is the code itself. The
        // check confirms the writer chose 37 before decoding.
        EXPECT_EQ(PayloadParts::of(b.payload, version).sections[1], Bytes{37});
        b.append_to(stream);
        expect_round_trip(stream, raw);
    }
}

TEST(V7Decode, ExtraBitsBeyondOneLoad) {
    // 17 literal-length, 16 match-length and 26 offset bits: 59 bits, and
    // they start at bit 7 of a byte (behind the 7 literal-length bits of the
    // first sequence), so one 64-bit load holds only 57 of them. The offset,
    // whose top extra bits are set, must come out whole: here in the error
    // that names it, then in the bytes it copies from a history that long.
    const uint32_t off = (1u << 26) + (1u << 25) + 12345;
    // 131204 = 128 literals + 4 match bytes + 131072 literals: the position where the long match
    // begins.
    const size_t pos = 128 + 4 + 131072;
    Bytes raw = test::random_bytes(pos + 65539 + 10, 9);
    // Bytes 128 to 131 repeat byte 127, so the first sequence's match of 4 at offset 1 is valid.
    for (size_t k = 128; k < 132; ++k) raw[k] = raw[127];
    const Seq seqs[] = {{128, 4, 1}, {131072, 65539, off}, {10, 0, 0}};
    WriterTables t;
    BlockForm f{9, 7, true};
    f.stream_start = true;
    const CodedBlock b = test::write_coded(raw.data(), raw.size(), seqs, f, t);
    Bytes stream;
    b.append_to(stream);
    // The error must name the full offset, which shows that its top extra bits were read despite
    // the split load.
    EXPECT_EQ(what(decode(stream)), "OffsetOutOfBounds { offset: 100675641, available: 131204 }");

    // History of off + 1000 bytes. The match at pos reaches off − pos bytes back into it.
    Bytes history = test::random_bytes(off + 1000, 11);
    // Rewrite the match bytes to what lies that far back in history, at index size − (off − pos) +
    // k.
    for (size_t k = 0; k < 65539; ++k) raw[pos + k] = history[history.size() - (off - pos) + k];
    Bytes stream2;
    test::WriterTables t2;
    test::write_coded(raw.data(), raw.size(), seqs, f, t2).append_to(stream2);
    Bytes out(raw.size() + 128);
    for (bool exact : {false, true}) {
        force_exact = exact;
        // Both the fast and the exact path must decode the rewritten block with history in place.
        auto r = decompress_sequential_impl(stream2.data(), stream2.size(), out.data(), out.size(), history);
        force_exact = false;
        ASSERT_TRUE(r.ok()) << what(r);
        EXPECT_TRUE(std::equal(raw.begin(), raw.end(), out.begin()));
    }
}

// ---------------------------------------------------------------- history and offsets

TEST(V7Decode, FirstMatchAndHistory) {
    // A match of 4 at offset 1 with no literals before it.
    const Seq seqs[] = {{0, 4, 1}, {0, 0, 0}};
    const Bytes raw = test::from_string("xxxx");
    WriterTables t;
    BlockForm f{9, 0, false};
    f.stream_start = true;
    Bytes stream;
    test::write_coded(raw.data(), raw.size(), seqs, f, t).append_to(stream);
    // No output before the match and no history, so 0 bytes are available.
    EXPECT_EQ(what(decode(stream)), "OffsetOutOfBounds { offset: 1, available: 0 }");

    // With one byte of history, offset 1 is valid, and the overlapping match copies that 'x' four
    // times.
    const Bytes history = test::from_string("x");
    Bytes out(4);
    auto r = decompress_sequential_impl(stream.data(), stream.size(), out.data(), out.size(), history);
    ASSERT_TRUE(r.ok()) << what(r);
    EXPECT_EQ(out, raw);
}

TEST(V7Decode, MatchFromTheFirstHistoryByte) {
    // "ab", then 8 bytes at offset 2 + 4: the whole history "HIST", then on
    // from the output's first byte; 100 literals keep the match on the wide
    // path.
    const Bytes history = test::from_string("HIST");
    Bytes raw = test::from_string("abHISTabHI");
    const Bytes tail = test::random_bytes(100, 2);
    raw.insert(raw.end(), tail.begin(), tail.end());
    // Match of 8 at offset 6 from output position 2. It begins at history byte 0, so it copies
    // HIST, then ab and HI from the output.
    const Seq seqs[] = {{2, 8, 6}, {100, 0, 0}};
    for (unsigned version : {7u, 9u}) {
        WriterTables t;
        BlockForm f{version, 7, true};
        f.stream_start = true;
        Bytes stream;
        test::write_coded(raw.data(), raw.size(), seqs, f, t).append_to(stream);
        for (bool exact : {false, true}) {
            force_exact = exact;
            Bytes out(raw.size());
            auto r = decompress_sequential_impl(stream.data(), stream.size(), out.data(), out.size(), history);
            force_exact = false;
            ASSERT_TRUE(r.ok()) << what(r);
            EXPECT_EQ(out, raw);
            // One byte of history less and the offset reaches past it.
            auto s = decompress_sequential_impl(stream.data(), stream.size(), out.data(), out.size(),
                                                std::span<const uint8_t>(history).subspan(1));
            EXPECT_EQ(what(s), "OffsetOutOfBounds { offset: 6, available: 2 }");
        }
    }
}

TEST(V7Decode, UnitsDoNotReachIntoEachOther) {
    // The second unit's matches reach into the first: the sequential decoder
    // allows it, the unit decoder does not.
    const size_t len = 64 * KiB;
    Bytes data(text_sample().begin(), text_sample().begin() + len);
    // data is the first 64 KiB twice, so the second half's best matches lie exactly 64 KiB back,
    // inside the first half.
    data.insert(data.end(), data.begin(), data.end());
    Bytes stream;
    for (size_t b = 0; b < 2; ++b) {
        WriterTables t;
        BlockForm f{9, 7, true};
        f.stream_start = true;
        // Both blocks start a stream, yet the parse of block 1 may take matches from block 0
        // because it runs over the whole buffer.
        auto seqs = test::greedy_parse(data.data(), b * len, (b + 1) * len, 1u << 27);
        test::write_coded(data.data() + b * len, len, seqs, f, t).append_to(stream);
    }
    // The sequential decoder keeps the earlier output in reach, so it succeeds.
    auto s = decode(stream);
    ASSERT_TRUE(s.ok()) << what(s);
    EXPECT_TRUE(std::equal(s->begin(), s->end(), data.begin()));
    // The parallel decoder refuses, because the match reaches out of its unit.
    auto p = decompress_parallel(stream.data(), stream.size());
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().kind(), CodecError::Kind::OffsetOutOfBounds);
}

// ---------------------------------------------------------------- tables between blocks

// Word-like text whose matches lie within itself.
Bytes repeated_text(size_t len, uint64_t seed) {
    Bytes out;
    const Bytes words = test::random_bytes(64, seed);
    std::mt19937_64 rng(seed);
    while (out.size() < len) {
        const size_t a = rng() % 60;
        // Word letters come from a to t, read from a 64-byte random table at one of 60 start
        // points. Words recur often, giving the greedy parse plenty of matches.
        for (size_t k = 0; k < 4 + rng() % 5; ++k) out.push_back(static_cast<uint8_t>('a' + words[(a + k) % 64] % 20));
        out.push_back(' ');
    }
    // Trims the last word so the result is exactly len bytes.
    out.resize(len);
    return out;
}

// Appends a block of `raw` (matches within it only) to `stream`.
void add_block(Bytes& stream, const Bytes& raw, BlockForm f, WriterTables& t) {
    // The parse starts at 0 over raw alone, so no match leaves the block.
    auto seqs = test::greedy_parse(raw.data(), 0, raw.size(), 1u << 20);
    test::write_coded(raw.data(), raw.size(), seqs, f, t).append_to(stream);
}

TEST(V7Decode, TablesPassBetweenBlocksOfAUnit) {
    // b equals a, so the tables built for the first block fit the second exactly.
    const Bytes a = repeated_text(8000, 1), b = a;
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());

    // The second block reuses the first's tANS and literal tables.
    WriterTables t;
    Bytes first, second;
    BlockForm fa{9, 7, true};
    fa.stream_start = true;
    add_block(first, a, fa, t);
    BlockForm fb{9, 7, true};
    // Requests reuse of both the tANS tables and the literal table.
    fb.reuse_codes = fb.reuse_literals = true;
    add_block(second, b, fb, t);
    Bytes stream = first;
    stream.insert(stream.end(), second.begin(), second.end());
    expect_round_trip(stream, both);

    // The same second block starting a unit finds no tables.
    Bytes lone = second;
    // Sets the stream-start flag in the header's byte 1. The decoder then drops its tables just
    // before the block that reuses them.
    lone[1] |= format::FLAG_STREAM_START;
    EXPECT_EQ(what(decode(lone)), "v7: table reuse without a table");
    Bytes started = first;
    started.insert(started.end(), lone.begin(), lone.end());
    // Even directly after the first block, the start flag empties the tables.
    EXPECT_EQ(what(decode(started)), "v7: table reuse without a table");

    // A fresh call starts without tables even when its first block does not
    // carry the stream-start flag.
    EXPECT_TRUE(decode(first).ok());
    // Each decode call starts with no tables, so the reusing block cannot stand first.
    EXPECT_EQ(what(decode(second)), "v7: table reuse without a table");
}

TEST(V7Decode, RawCodeSectionEmptiesTheTables) {
    // LL and ML tANS-coded, OF raw: the block leaves no tables behind, so a
    // following block with reuse bit 1 (all three coded) has none to use.
    const Bytes a = repeated_text(8000, 2), b = a;
    WriterTables t;
    Bytes stream;
    // Mask 3: LL and ML coded, OF raw.
    BlockForm fa{9, 3, true};
    fa.stream_start = true;
    add_block(stream, a, fa, t);
    // The writer keeps nothing either; give it the counts the block would
    // have had with all three coded.
    WriterTables full;
    Bytes scratch_stream;
    BlockForm fc{9, 7, true};
    fc.stream_start = true;
    add_block(scratch_stream, a, fc, full);
    BlockForm fb{9, 7, true};
    fb.reuse_codes = true;
    Bytes second;
    test::allow_reuse(fb, b.data(), test::greedy_parse(b.data(), 0, b.size(), 1u << 20), full);
    // Guards the setup: the case is meaningful only if the writer did grant code reuse.
    ASSERT_TRUE(fb.reuse_codes);
    // Literal reuse is off, so only the code tables decide the outcome.
    fb.reuse_literals = false;
    add_block(second, b, fb, full);
    Bytes good = scratch_stream;
    good.insert(good.end(), second.begin(), second.end());
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    // After the all-coded block, the same reusing block decodes.
    expect_round_trip(good, both);
    stream.insert(stream.end(), second.begin(), second.end());
    // After the block with a raw OF section, it finds no tables.
    EXPECT_EQ(what(decode(stream)), "v7: table reuse without a table");
}

TEST(V7Decode, LiteralTableSurvivesRawLiterals) {
    const Bytes a = repeated_text(5000, 3), b = repeated_text(3000, 3), c = a;
    WriterTables t;
    Bytes stream;
    BlockForm fa{9, 7, true};
    fa.stream_start = true;
    add_block(stream, a, fa, t);
    // Block b writes raw literals (huffman false) but sits between a and c in the same unit.
    add_block(stream, b, BlockForm{9, 7, false}, t);
    // Block c keeps its code sections raw (mask 0) and reuses only the literal table from block a.
    // This shows the raw-literal block b left that table intact.
    BlockForm fc{9, 0, true};
    fc.reuse_literals = true;
    add_block(stream, c, fc, t);
    Bytes all = a;
    all.insert(all.end(), b.begin(), b.end());
    all.insert(all.end(), c.begin(), c.end());
    expect_round_trip(stream, all);
}

TEST(V7Decode, TablesDoNotPassBetweenVersions) {
    // A block of another version in the same unit may not take tables built
    // over another alphabet: version 9 to 7 (all three alphabets differ) and
    // 8 to 9 (the offset alphabet grew). Version 8 to 8 passes.
    struct Pair {
        unsigned first, second;
        const char* expect;
    } pairs[] = {{9, 7, "v8: table reuse across alphabets"},
                 {8, 9, "v8: table reuse across alphabets"},
                 {7, 9, "v8: table reuse across alphabets"},
                 {8, 8, "ok"}};
    const Bytes a = repeated_text(8000, 4), b = a;
    for (const Pair& p : pairs) {
        SCOPED_TRACE(testing::Message() << p.first << " then " << p.second);
        WriterTables ta;
        Bytes stream;
        BlockForm fa{p.first, 7, true};
        fa.stream_start = true;
        add_block(stream, a, fa, ta);
        // The second block as its own version writes it with reuse, after a
        // first block of its own version.
        WriterTables tb;
        // tb is primed by a first block of the second version, so allow_reuse grants reuse. The
        // stream itself carries the first version's block before it.
        Bytes unused;
        BlockForm fb0{p.second, 7, true};
        fb0.stream_start = true;
        add_block(unused, a, fb0, tb);
        BlockForm fb{p.second, 7, true};
        fb.reuse_codes = true;
        auto seqs = test::greedy_parse(b.data(), 0, b.size(), 1u << 20);
        test::allow_reuse(fb, b.data(), seqs, tb);
        ASSERT_TRUE(fb.reuse_codes);
        test::write_coded(b.data(), b.size(), seqs, fb, tb).append_to(stream);
        auto r = decode(stream);
        EXPECT_EQ(what(r), p.expect);
    }
}

TEST(V7Decode, ResetTablesEmptiesTheThreadsTables) {
    const Bytes a = repeated_text(4000, 5);
    Bytes stream;
    WriterTables t;
    BlockForm f{9, 7, true};
    f.stream_start = true;
    add_block(stream, a, f, t);
    ASSERT_TRUE(decode(stream).ok());
    // Every tANS slot is filled, since all three code sections were coded.
    for (const auto& s : V7_TABLES.tans) EXPECT_FALSE(s.empty());
    EXPECT_TRUE(V7_TABLES.literals.has_value());
    // reset_tables clears both the tANS slots and the literal table of the thread's state.
    reset_tables();
    for (const auto& s : V7_TABLES.tans) EXPECT_TRUE(s.empty());
    EXPECT_FALSE(V7_TABLES.literals.has_value());
}

// ---------------------------------------------------------------- errors

struct ErrorCase {
    const char* name;
    unsigned version;
    size_t len;  // bytes of sample text
    uint8_t tans;
    bool huffman;
    // edit changes the parsed payload parts before they are rewritten.
    std::function<void(PayloadParts&)> edit;
    // edit_bytes changes the raw payload bytes after any edit.
    std::function<void(Bytes&)> edit_bytes;
    // adjust changes the BlockInput just before decode_block.
    std::function<void(BlockInput&)> adjust;
    // Expected what() string. "ok" means the change must be ignored.
    std::string expect;
};

// Bytes the count table at the start of a tANS code section occupies.
size_t table_len(const Bytes& section, unsigned version, size_t alphabet) {
    // tans_counts parses the count table and returns its length in bytes. The boolean selects the
    // form used from version 8 on. The assert makes a broken fixture fail loudly.
    std::array<uint16_t, tans::MAX_SYMBOLS> counts{};
    auto r = tans_counts(section.data(), section.size(), version >= 8, alphabet, counts);
    ZARN_ASSERT(r.ok(), "test: count table");
    return *r;
}

TEST(V7Decode, ErrorTable) {
    using PP = PayloadParts;
    // Each case starts from a fresh block of the first len bytes of sample text in the given form,
    // then applies edit, edit_bytes and adjust in that order. Several cases combine two bad inputs
    // to pin down which error is reported first.
    const ErrorCase cases[] = {
        {"raw length above the room", 9, 4096, 7, true, {}, {}, [](BlockInput& in) { in.room = in.raw_len - 1; },
         "OutputBufferTooSmall { required: 4096, provided: 4095 }"},
        {"raw length above a block", 9, 4096, 7, true, {}, {},
         [](BlockInput& in) { in.raw_len = in.room = 262145; }, "v7: block header sizes"},
        {"literal count above a block", 9, 4096, 7, true, {}, {}, [](BlockInput& in) { in.literals = 262145; },
         "v7: block header sizes"},
        {"sequence count above a block", 8, 4096, 7, true, {}, {}, [](BlockInput& in) { in.sequences = 87383; },
         "v7: block header sizes"},
        {"fixed sub-header sizes past the payload", 8, 4096, 7, true, {}, [](Bytes& p) { p[22] += 1; }, {},
         "v7: payload layout"},
        {"compact sub-header sizes past the payload", 9, 4096, 7, true, {},
         [](Bytes& p) { p = Bytes{0x00, 0x05}; }, {}, "v7: payload layout"},
        {"literal reuse over raw literals", 8, 4096, 7, false, [](PP& p) { p.header.reuse = 1; }, {}, {},
         "v7: table reuse on a raw stream"},
        {"code reuse with a raw OF section", 9, 4096, 3, true, [](PP& p) { p.header.reuse = 2; }, {}, {},
         "v7: table reuse on a raw stream"},
        {"reuse check before the code sections", 9, 4096, 0, false,
         [](PP& p) {
             // Reuse is set while the raw LL section holds code 38, which is out of range. The
             // reuse error shows that the check runs before any code section is read.
             p.header.reuse = 1;
             p.sections[1][0] = 38;
         },
         {}, {}, "v7: table reuse on a raw stream"},
        {"unused mode and reuse bits", 8, 4096, 7, true,
         [](PP& p) {
             // High bits of the mode and reuse fields are set. The expected "ok" shows that the
             // decoder ignores them.
             p.header.mode |= 0xF0;
             p.header.reuse |= 0xFC;
         },
         {}, {}, "ok"},
        {"unused lead-byte bit", 9, 4096, 7, true, {}, [](Bytes& p) { p[0] |= 0x40; }, {}, "ok"},
        {"raw LL section one byte long", 9, 4096, 0, true, [](PP& p) { p.sections[1].push_back(0); }, {}, {},
         "v7: raw code stream length"},
        {"raw LL code 38 in version 9", 9, 4096, 0, true, [](PP& p) { p.sections[1][0] = 38; }, {}, {},
         "v7: raw code out of range"},
        {"raw LL code 32 in version 7", 7, 4096, 0, true, [](PP& p) { p.sections[1][0] = 32; }, {}, {},
         "v7: raw code out of range"},
        {"raw ML code 54 in version 8", 8, 4096, 0, true, [](PP& p) { p.sections[2][1] = 54; }, {}, {},
         "v7: raw code out of range"},
        {"raw OF code 26 in version 8", 8, 4096, 0, true, [](PP& p) { p.sections[3][2] = 26; }, {}, {},
         "v7: raw code out of range"},
        {"raw OF code 24 in version 7", 7, 4096, 0, true, [](PP& p) { p.sections[3][2] = 24; }, {}, {},
         "v7: raw code out of range"},
        {"LL before OF", 9, 4096, 4, true,
         [](PP& p) {
             // LL is raw with code 38, and OF is coded with a symbol count of 200. LL's error
             // wins, so sections are checked in order.
             p.sections[1][0] = 38;
             p.sections[3][0] = 200;
         },
         {}, {}, "v7: raw code out of range"},
        {"count table of 39 LL symbols", 9, 4096, 7, true, [](PP& p) { p.sections[1][0] = 39; }, {}, {},
         "v7: table symbol count"},
        {"count table of no symbols", 7, 4096, 7, true, [](PP& p) { p.sections[2][0] = 0; }, {}, {},
         "v7: table symbol count"},
        {"version 7 count table cut short", 7, 4096, 7, true, [](PP& p) { p.sections[1].resize(5); }, {}, {},
         "v7: table truncated"},
        {"version 8 count table cut short", 8, 4096, 7, true, [](PP& p) { p.sections[3].resize(1); }, {}, {},
         "v8: table truncated"},
        {"count width 12", 9, 4096, 7, true,
         [](PP& p) { p.sections[2][1] = static_cast<uint8_t>((p.sections[2][1] & 0xF0) | 12); }, {}, {},
         "v8: table count width"},
        {"counts summing to 1025", 7, 4096, 7, true, [](PP& p) { p.sections[1][1] += 1; }, {}, {},
         "v7: tANS counts"},
        {"version 7 sub-stream table cut short", 7, 4096, 7, true,
         [](PP& p) { p.sections[1].resize(table_len(p.sections[1], 7, 32) + 31); }, {}, {},
         "v7: sub-stream table truncated"},
        {"version 7 stream of 7 bytes", 7, 4096, 7, true,
         [](PP& p) { store_u32le(p.sections[2].data() + table_len(p.sections[2], 7, 32), 7); }, {}, {},
         "v7: sub-stream out of section"},
        {"version 7 section with a spare byte", 7, 4096, 7, true, [](PP& p) { p.sections[3].push_back(0); }, {},
         {}, "v7: section has trailing bytes"},
        {"version 8 sub-stream table", 8, 4096, 7, true,
         [](PP& p) { p.sections[1].resize(table_len(p.sections[1], 8, 38) + 28); }, {}, {},
         "v8: sub-stream table"},
        {"version 9 sub-stream table", 9, 64 * KiB, 7, true,
         [](PP& p) {
             // Overwrites the first three bytes after the LL count table with 0xFF, 0xFF, 0x7F.
             const size_t at = table_len(p.sections[1], 9, 38);
             p.sections[1][at] = 0xFF;
             p.sections[1][at + 1] = 0xFF;
             p.sections[1][at + 2] = 0x7F;
         },
         {}, {}, "v9: sub-stream table"},
        {"version 9 extras sub-stream table", 9, 64 * KiB, 7, true,
         [](PP& p) {
             // Same three bytes at the very start of the extras section.
             p.sections[4][0] = 0xFF;
             p.sections[4][1] = 0xFF;
             p.sections[4][2] = 0x7F;
         },
         {}, {}, "v9: sub-stream table"},
        {"code stream cut short", 9, 4096, 7, true, [](PP& p) { p.sections[2].pop_back(); }, {}, {},
         "v7: code stream overrun"},
        {"version 7 code stream cut short", 7, 4096, 7, true,
         [](PP& p) {
             // The last stream loses its last data byte (before its padding).
             Bytes& s = p.sections[3];
             // t is the count-table length. The 4-byte value at t + 28, the last entry after the
             // count table, drops by one, and the byte just before the 8 trailing bytes is
             // removed.
             const size_t t = table_len(s, 7, 24);
             const uint32_t l7 = load_u32le(s.data() + t + 28);
             store_u32le(s.data() + t + 28, l7 - 1);
             s.erase(s.end() - 9);
         },
         {}, {}, "v7: code stream overrun"},
        {"extras cut short", 9, 4096, 7, true, [](PP& p) { p.sections[4].pop_back(); }, {}, {},
         "v7: extra bits overrun"},
        {"code overrun before extras overrun", 9, 4096, 7, true,
         [](PP& p) {
             // Both the LL and extras sections are cut. The code stream error must be reported
             // first.
             p.sections[1].pop_back();
             p.sections[4].pop_back();
         },
         {}, {}, "v7: code stream overrun"},
        {"literal count one above the literal lengths", 9, 4096, 7, true, {}, {},
         [](BlockInput& in) { in.literals += 1; }, "v7: sequence totals disagree with header"},
        {"raw length one above the lengths", 8, 4096, 7, true, {}, {},
         [](BlockInput& in) {
             // raw_len and room grow together, so the room check passes and the totals check
             // fires.
             in.raw_len += 1;
             in.room += 1;
         },
         "v7: sequence totals disagree with header"},
        {"totals before the literal section", 9, 4096, 7, false, [](PP& p) { p.sections[0].push_back(0); }, {},
         [](BlockInput& in) { in.literals += 1; }, "v7: sequence totals disagree with header"},
        {"raw literal section one byte long", 9, 4096, 7, false, [](PP& p) { p.sections[0].push_back(0); }, {}, {},
         "v7: raw literal length"},
        {"version 7 literal table cut short", 7, 4096, 7, true, [](PP& p) { p.sections[0].resize(100); }, {}, {},
         "v7: literal table truncated"},
        {"version 8 literal table cut short", 8, 4096, 7, true, [](PP& p) { p.sections[0].resize(1); }, {}, {},
         "v8: literal table truncated"},
        {"literal lengths over-filling the code space", 9, 4096, 7, true,
         [](PP& p) { std::fill(p.sections[0].begin(), p.sections[0].begin() + 128, 0x11); }, {}, {},
         "v7: literal code lengths"},
        {"literal reuse without a table", 9, 4096, 7, true, [](PP& p) { p.header.reuse |= 1; }, {}, {},
         "v7: literal table reuse without a table"},
        {"literal stream cut short", 9, 4096, 7, true, [](PP& p) { p.sections[0].pop_back(); }, {}, {},
         "v7: literal stream overrun"},
        {"version 8 literal stream cut short", 8, 4096, 7, true,
         [](PP& p) {
             // Stream 7's last data byte goes; the 8 padding bytes stay.
             p.sections[0].erase(p.sections[0].end() - 9);
         },
         {}, {}, "v7: literal stream overrun"},
    };
    const Bytes& data = text_sample();
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh block of the first c.len bytes of sample text.
        CodedBlock b = fresh_block(data, c.len, BlockForm{c.version, c.tans, c.huffman});
        if (c.edit) {
            // Sections are indexed 0 for literals, 1 to 3 for LL, ML and OF codes, and 4 for
            // extras; write() reassembles the payload after the edit.
            PayloadParts p = PayloadParts::of(b.payload, c.version);
            c.edit(p);
            b.payload = p.write();
        }
        if (c.edit_bytes) c.edit_bytes(b.payload);
        Direct d;
        // Each case runs on the fast paths and then, with a fresh Direct, under ExactPaths. Both
        // runs must give the same string.
        EXPECT_EQ(d.run(b, c.adjust), c.expect);
        ExactPaths e;
        Direct x;
        EXPECT_EQ(x.run(b, c.adjust), c.expect);
    }
}

TEST(V7Decode, CodeStreamOpen) {
    // Table reuse straight at the slot.
    TansSlot slot;
    // Row storage for code_stream_open, sized as four CODE_ROW units.
    std::vector<uint8_t> rows(CODE_ROW * 4);
    Bytes section = {38};  // table only: 38 symbols, none with a count
    v7_format::Section s{section.data(), section.size(), section.size()};
    // Reuse requested on an empty slot is refused.
    EXPECT_EQ(what(code_stream_open(s, 9, true, true, 38, 0, slot, rows.data(), 0)),
              "v7: table reuse without a table");
    // Counts 1024, 0, 0 of a three-symbol table (then an empty stream).
    Bytes good = {3, 0x0B, 0x00, 0x00, 0x00, 0x00};
    good.resize(good.size() + 8, 0);
    // The third field is 8 less than the buffer's size, leaving 8 bytes past it.
    v7_format::Section g{good.data(), good.size(), good.size() - 8};
    auto r = code_stream_open(g, 9, true, false, 38, 0, slot, rows.data(), 0);
    ASSERT_TRUE(r.ok()) << what(r);
    // A successful build records the alphabet size it was built for.
    EXPECT_EQ(slot.alphabet, 38);
    // Reusing a slot built for 38 symbols with alphabet 30 is refused.
    EXPECT_EQ(what(code_stream_open(s, 9, true, true, 30, 0, slot, rows.data(), 0)),
              "v8: table reuse across alphabets");
    // Reuse with the same alphabet succeeds on the slot just built.
    EXPECT_TRUE(code_stream_open(g, 9, true, true, 38, 0, slot, rows.data(), 0).ok());
    // A table whose counts do not build empties the slot.
    Bytes bad = {1, 0xFF, 0x03};  // version 7: one count of 1023
    v7_format::Section b{bad.data(), bad.size(), bad.size()};
    EXPECT_EQ(what(code_stream_open(b, 7, true, false, 32, 0, slot, rows.data(), 0)), "v7: tANS counts");
    // The failed build leaves the slot empty.
    EXPECT_TRUE(slot.empty());
}

// ---------------------------------------------------------------- copies

struct SeqRows {
    // Rows of SEQ_ROW words per group of eight sequences. Within a group, ll sits at index i, ml
    // at i + 8 and off at i + 16.
    std::vector<uint32_t> rows;
    // Literal bytes, WIDE_MARGIN of them beyond the counted ones.
    Bytes literals;
    size_t n = 0;

    // Grows rows to cover group n/8. For example, the ninth sequence (n = 8) goes to word SEQ_ROW
    // + 0 of the second group, with its ml at SEQ_ROW + 8.
    void push(uint32_t ll, uint32_t ml, uint32_t off) {
        rows.resize((n / 8 + 1) * SEQ_ROW, 0);
        uint32_t* r = rows.data() + (n / 8) * SEQ_ROW + n % 8;
        r[0] = ll;
        r[8] = ml;
        r[16] = off;
        ++n;
    }
    Sequences view() const {
        // The literal count leaves out the WIDE_MARGIN spare bytes that callers append.
        return Sequences{rows.data(), n, literals.data(), literals.size() - WIDE_MARGIN};
    }
};

TEST(V7Decode, CopiesChecks) {
    SeqRows q;
    q.literals = Bytes(10 + WIDE_MARGIN, 'x');
    // 4 literals plus a match of 3 at offset 2, then 6 literals: 13 bytes and 10 literals.
    q.push(4, 3, 2);
    q.push(6, 0, 0);
    Bytes out(64, 0);
    EXPECT_TRUE(copies(q.view(), out.data(), out.size(), out.data(), 13, {}).ok());
    // Literals run out.
    Sequences short_lits = q.view();
    // Only 9 literals are available for the 10 the sequences need.
    short_lits.literal_count = 9;
    EXPECT_EQ(what(copies(short_lits, out.data(), out.size(), out.data(), 13, {})), "v7: sequence exceeds block");
    // The block ends first.
    EXPECT_EQ(what(copies(q.view(), out.data(), out.size(), out.data(), 12, {})), "v7: sequence exceeds block");
    // Not all used up.
    EXPECT_EQ(what(copies(q.view(), out.data(), out.size(), out.data(), 14, {})), "v7: decoded length mismatch");
    SeqRows z;
    z.literals = Bytes(4 + WIDE_MARGIN, 'x');
    z.push(4, 3, 0);
    // The match in the first sequence has offset 0, which no byte can satisfy.
    z.push(0, 0, 0);
    EXPECT_EQ(what(copies(z.view(), out.data(), out.size(), out.data(), 7, {})),
              "OffsetOutOfBounds { offset: 0, available: 4 }");
    // An offset counts the unit's bytes before the block.
    SeqRows far;
    far.literals = Bytes(1 + WIDE_MARGIN, 'x');
    // The block starts 10 bytes into out, with out_base at out[0]. One literal puts the match at
    // out + 11, so 11 bytes are available and offset 12 is one too far; starting at out + 11 makes
    // it fit.
    far.push(1, 3, 12);
    far.push(0, 0, 0);
    EXPECT_EQ(what(copies(far.view(), out.data() + 10, 54, out.data(), 4, {})),
              "OffsetOutOfBounds { offset: 12, available: 11 }");
    EXPECT_TRUE(copies(far.view(), out.data() + 11, 53, out.data(), 4, {}).ok());
}

// The wide copies (both kernels) against the exact ones on random sequences: short, medium
// and long offsets, overlapping matches, history, blocks just around the
// margin. Neither writes past the block.
TEST(V7Decode, WideCopiesEqualExactCopies) {
    std::mt19937_64 rng(77);
    for (int trial = 0; trial < 3000; ++trial) {
        // Bytes of the unit before the block: zero two times in three, otherwise up to 299.
        const size_t before = rng() % 3 ? 0 : rng() % 300;
        const Bytes history = rng() % 3 ? Bytes{} : test::random_bytes(1 + rng() % 200, trial);
        SeqRows q;
        size_t raw = 0, lits = 0;
        const size_t target = rng() % 4 ? 50 + rng() % 400 : 1000 + rng() % 5000;
        while (raw < target) {
            const uint32_t ll = static_cast<uint32_t>(rng() % 4 ? rng() % 8 : rng() % 100);
            const uint32_t ml = static_cast<uint32_t>(3 + (rng() % 4 ? rng() % 20 : rng() % 300));
            const size_t pos = before + raw + ll;
            // reach counts the unit's bytes before the match plus the history.
            const size_t reach = pos + history.size();
            // No history and nothing before, so a match is impossible. A literal-only sequence
            // with one more literal is added instead.
            if (reach == 0) {
                q.push(ll + 1, 0, 0);
                raw += ll + 1;
                lits += ll + 1;
                continue;
            }
            uint32_t off;
            // Offsets are short (up to 8) a quarter of the time and medium (up to 70) a quarter of
            // the time. Otherwise they are anywhere in reach, including history.
            switch (rng() % 4) {
                case 0:
                    off = static_cast<uint32_t>(1 + rng() % std::min<size_t>(reach, 8));
                    break;
                case 1:
                    off = static_cast<uint32_t>(1 + rng() % std::min<size_t>(reach, 70));
                    break;
                default:
                    off = static_cast<uint32_t>(1 + rng() % reach);
                    break;
            }
            q.push(ll, ml, off);
            raw += ll + ml;
            lits += ll;
        }
        const uint32_t tail = static_cast<uint32_t>(rng() % 3 ? rng() % 10 : rng() % 200);
        q.push(tail, 0, 0);
        raw += tail;
        lits += tail;
        // Literals carry WIDE_MARGIN spare bytes beyond the counted ones.
        q.literals = test::random_bytes(lits + WIDE_MARGIN, trial + 1000);

        // room exceeds the block by up to 199 bytes, testing blocks just around the margin.
        const size_t room = raw + rng() % 200;
        // Three identical buffers filled with 0xA5, each with 64 spare bytes: one for each kernel
        // and one for the exact reference.
        Bytes a(before + room + 64, 0xA5), b = a, c = a;
        auto ra = copies(q.view(), a.data() + before, room, a.data(), raw, history);
        force_portable = true;
        auto rc = copies(q.view(), c.data() + before, room, c.data(), raw, history);
        force_portable = false;
        auto rb = copies_exact(q.view(), b.data() + before, room, b.data(), raw, history);
        ASSERT_EQ(what(ra), what(rb)) << "trial " << trial;
        ASSERT_EQ(what(rc), what(rb)) << "trial " << trial;
        ASSERT_TRUE(ra.ok()) << "trial " << trial;
        ASSERT_EQ(a, b) << "trial " << trial;
        ASSERT_EQ(c, b) << "trial " << trial;
        // Every byte after the block keeps its 0xA5 fill, even within room.
        for (size_t k = before + raw; k < a.size(); ++k) ASSERT_EQ(a[k], 0xA5) << "trial " << trial;
    }
}

TEST(V7Decode, NothingWrittenPastTheBlock) {
    // A stream decoded into a far larger buffer leaves the bytes behind its
    // end alone, and a block leaves the bytes behind itself alone.
    const Bytes& data = text_sample();
    const size_t len = 200 * KiB;
    WriterTables t;
    BlockForm f{9, 7, true};
    f.stream_start = true;
    auto seqs = test::greedy_parse(data.data(), 0, len, 1u << 27);
    const CodedBlock b = test::write_coded(data.data(), len, seqs, f, t);
    Bytes stream;
    b.append_to(stream);
    // Output far larger than the stream, filled with 0x5C so untouched bytes can be recognized.
    Bytes out(len + 4096, 0x5C);
    auto r = decompress_into(stream.data(), stream.size(), out.data(), out.size());
    ASSERT_TRUE(r.ok()) << what(r);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + len, out.begin()));
    EXPECT_TRUE(std::all_of(out.begin() + len, out.end(), [](uint8_t x) { return x == 0x5C; }));

    Direct d;
    // room grows by 1000, but the block still decodes only len bytes. Direct's 0xEE fill behind it
    // must survive.
    EXPECT_EQ(d.run(b, [](BlockInput& in) { in.room += 1000; }), "ok");
    EXPECT_TRUE(std::all_of(d.out.begin() + len, d.out.end(), [](uint8_t x) { return x == 0xEE; }));
}

TEST(V7Decode, PaddedAndCopiedPayloadsAgree) {
    // A version 9 payload read in place with the 8 bytes behind it, whatever
    // they hold, and one copied because nothing follows it.
    const Bytes& data = text_sample();
    for (size_t len : {size_t{3000}, size_t{100 * KiB}}) {
        const CodedBlock b = fresh_block(data, len, BlockForm{9, 7, true});
        Bytes padded = b.payload;
        // Eight 0xFF bytes after the payload; their values must not change the result.
        padded.insert(padded.end(), 8, 0xFF);
        BlockInput in;
        in.version = 9;
        in.sequences = b.sequences;
        in.literals = b.literals;
        in.raw_len = b.raw_len;
        in.room = b.raw_len;
        in.rotation = true;
        Bytes o1(len), o2(len);
        DecTables t1, t2;
        // One Scratch shared by both runs, but separate DecTables, so neither run sees tables the
        // other built.
        auto s = Scratch::create();
        in.payload = padded.data();
        // In the first run len includes the 8 padding bytes and padded is set. The second run
        // gives the bare payload length with padded cleared.
        in.len = padded.size();
        in.padded = true;
        in.out = o1.data();
        in.out_base = o1.data();
        ASSERT_EQ(what(decode_block(in, t1, *s)), "ok");
        in.len = b.payload.size();
        in.padded = false;
        in.out = o2.data();
        in.out_base = o2.data();
        ASSERT_EQ(what(decode_block(in, t2, *s)), "ok");
        // Both layouts must yield identical output, equal to the sample's first len bytes.
        EXPECT_EQ(o1, o2);
        EXPECT_TRUE(std::equal(o1.begin(), o1.end(), data.begin()));
    }
}

}  // namespace
}  // namespace zarn::v7_decode
