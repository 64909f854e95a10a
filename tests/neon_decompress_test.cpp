/*
 * Tests the block token decoder across its paths: the careful loop and the batched portable, SSSE3
 * and AVX2 paths, each run only where path_supported allows. `Block` encodes tokens by hand and
 * computes in `full` the bytes they must decode to; `decode` copies the sections into a chosen
 * memory layout, puts the history before the output and calls decompress_with. Fixed vectors and
 * an error table pin exact encodings and exact errors, short_match and copy_run are checked alone,
 * a greedy encoder round-trips real text through whole blocks, and a differential test compares
 * every batched path with the careful loop on random and damaged blocks.
 */
#include "neon_decompress.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "format/block_header.h"
#include "format/token_table.h"
#include "lib/block_stream.h"
#include "support.h"

namespace zarn {
namespace {

using format::TokenTable;
using neon_decompress::Path;
using test::Buf;

// Reference token tables, one per flag choice, given by value to each decode.
constexpr TokenTable kDefault = format::TOKEN_TABLE_DEFAULT_REF;
constexpr TokenTable kDense = format::TOKEN_TABLE_DENSE_REF;
constexpr TokenTable kTurbo = format::TOKEN_TABLE_TURBO_REF;

using test::kSanitized;

const Path kAllPaths[] = {Path::Careful, Path::Portable, Path::Ssse3, Path::Avx2};

const char* path_name(Path p) {
    switch (p) {
        case Path::Careful: return "careful";
        case Path::Portable: return "portable";
        case Path::Ssse3: return "ssse3";
        case Path::Avx2: return "avx2";
    }
    return "?";
}

// Paths the running machine does not support are left out rather than failed.
std::vector<Path> supported_paths() {
    std::vector<Path> v;
    for (Path p : kAllPaths)
        if (neon_decompress::path_supported(p)) v.push_back(p);
    return v;
}

// A deterministic 64-bit generator: a counter advanced by a fixed odd step, then mixed by
// xor-shifts and multiplies, so a seed always replays the same cases.
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 0x1234567) {}
    uint64_t next() {
        s += 0x9E3779B97F4A7C15ull;
        uint64_t z = s;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [lo, hi].
    size_t range(size_t lo, size_t hi) { return lo + static_cast<size_t>(next() % (hi - lo + 1)); }
    // True with probability percent/100; next() % 100 is close to uniform for 64-bit values.
    bool chance(unsigned percent) { return next() % 100 < percent; }
};

// A token block under construction, with the bytes it must decode to. The
// history (earlier output of the same call) sits in front of the block's own
// output in `full`.
struct Block {
    TokenTable table = kDefault;
    Buf tokens, offsets, extras, literals;
    Buf history;
    size_t window_skip = 0;  // window start = history start + window_skip
    Buf full;                // history + expected output
    // The declared output length handed to the decoder; token() keeps it equal to produced(), and
    // error cases change it afterwards to create mismatches.
    uint32_t raw_len = 0;

    // Bytes the block itself has produced so far, not counting the history.
    size_t produced() const { return full.size() - history.size(); }
    // Distance from the window start to the current end of output, the largest offset a match
    // placed now may use; 500 history bytes with window_skip 100 and then "xyz" give 403.
    size_t available() const { return full.size() - window_skip; }

    // Extension encoding: a value below 255 takes one byte, otherwise a 255 marker and v - 255 as
    // 16-bit little-endian, so the largest value is 255 + 65535 = 65790. For example 261 literals
    // store 254 as FE, and 262 store FF 00 00.
    void ext(uint32_t v) {
        if (v < 255) {
            extras.push_back(static_cast<uint8_t>(v));
        } else {
            extras.push_back(255);
            extras.push_back(static_cast<uint8_t>(v - 255));
            extras.push_back(static_cast<uint8_t>((v - 255) >> 8));
        }
    }

    // Appends one token: `lits` literal bytes, then a match of `match` bytes
    // (0: none) at `offset`. Keeps raw_len equal to what was produced.
    void token(const Buf& lits, uint32_t match, uint32_t offset) {
        // The literal code is the count up to 6, or 7 with an extension of count - 7. Match codes
        // 1 to 14 stand for lengths base - 14 to base - 1 (code = match + 15 - base), and 15 means
        // base plus an extension; with the default base 21, length 7 is code 1 and length 21 is
        // code 15 with extension 0.
        const uint32_t base = table.match_base;
        uint32_t lc, mc = 0;
        lc = lits.size() < 7 ? static_cast<uint32_t>(lits.size()) : 7;
        if (match) mc = match < base ? match + 15 - base : 15;
        ASSERT_TRUE(match == 0 || (mc >= 1 && mc <= 15)) << match;
        // The byte packs the literal code in bits 0-2, the match code in bits 3-6 and, for a match
        // whose offset exceeds 0xFFFF, bit 7; only the low 16 bits of the offset go to the offsets
        // section, so 131071 is stored as FF FF, with bit 7 adding 65536.
        tokens.push_back(static_cast<uint8_t>(lc | (mc << 3) | (match && offset > 0xFFFF ? 0x80 : 0)));
        // The literal extension is appended before the match extension, the order in which the
        // decoder reads them.
        if (lc == 7) ext(static_cast<uint32_t>(lits.size() - 7));
        if (mc == 15) ext(match - base);
        literals.insert(literals.end(), lits.begin(), lits.end());
        full.insert(full.end(), lits.begin(), lits.end());
        if (match) {
            offsets.push_back(static_cast<uint8_t>(offset));
            offsets.push_back(static_cast<uint8_t>(offset >> 8));
            const size_t at = full.size();
            full.resize(at + match);
            // Copied one byte at a time from `offset` back, so overlapping matches repeat, e.g.
            // offset 1 after "q" gives a run of q.
            for (size_t i = at; i < at + match; ++i) full[i] = full[i - offset];
        }
        raw_len = static_cast<uint32_t>(produced());
    }
    void literal_run(size_t n, uint8_t fill) { token(Buf(n, fill), 0, 0); }

    // The bytes the decode must write: `full` without the history in front.
    Buf expected() const { return Buf(full.begin() + static_cast<std::ptrdiff_t>(history.size()), full.end()); }
};

// How the sections are laid out in memory for one decode.
enum class Layout {
    Separate,    // four exact-size allocations; only the extras are readable
    Contiguous,  // one exact allocation, as in a block; extras + literals readable
    Slack,       // as Contiguous with 200 further readable bytes behind the block
};

struct Outcome {
    std::optional<CodecError> err;
    Buf out;
};

// An exact-size heap copy, so a read one byte past a section leaves the allocation where a
// sanitizer can report it; an empty section becomes a null pointer.
std::unique_ptr<uint8_t[]> exact_copy(const Buf& b) {
    if (b.empty()) return nullptr;
    std::unique_ptr<uint8_t[]> p(new uint8_t[b.size()]);
    std::memcpy(p.get(), b.data(), b.size());
    return p;
}

// `readable` tells the decoder how many bytes from the start of the extras it may read: only the
// extras when sections are separate, but extras, literals and any slack when they sit together as
// in a real block.
Outcome decode(const Block& b, Path path, Layout layout = Layout::Separate, size_t cap_extra = 0,
               std::optional<size_t> cap = std::nullopt) {
    std::span<const uint8_t> tok, off, ext, lit;
    size_t readable;
    std::unique_ptr<uint8_t[]> t, o, e, l, whole;
    if (layout == Layout::Separate) {
        t = exact_copy(b.tokens);
        o = exact_copy(b.offsets);
        e = exact_copy(b.extras);
        l = exact_copy(b.literals);
        tok = {t.get(), b.tokens.size()};
        off = {o.get(), b.offsets.size()};
        ext = {e.get(), b.extras.size()};
        lit = {l.get(), b.literals.size()};
        readable = b.extras.size();
    } else {
        Buf all = b.tokens;
        all.insert(all.end(), b.offsets.begin(), b.offsets.end());
        all.insert(all.end(), b.extras.begin(), b.extras.end());
        all.insert(all.end(), b.literals.begin(), b.literals.end());
        const size_t slack = layout == Layout::Slack ? 200 : 0;
        // In the Slack layout 200 bytes of 0xEE follow the sections, counted as readable but part
        // of no section.
        all.resize(all.size() + slack, 0xEE);
        whole = exact_copy(all);
        const uint8_t* p = whole.get();
        tok = {p, b.tokens.size()};
        p += b.tokens.size();
        off = {p, b.offsets.size()};
        p += b.offsets.size();
        ext = {p, b.extras.size()};
        p += b.extras.size();
        lit = {p, b.literals.size()};
        readable = b.extras.size() + b.literals.size() + slack;
    }
    // An explicit cap overrides raw_len plus the spare `cap_extra` bytes.
    const size_t out_cap = cap ? *cap : b.raw_len + cap_extra;
    const size_t total = b.history.size() + out_cap;
    // A zero total still allocates one byte, so the output pointer is valid.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[total ? total : 1]);
    if (!b.history.empty()) std::memcpy(buf.get(), b.history.data(), b.history.size());
    std::memset(buf.get() + b.history.size(), 0xA5, out_cap);
    uint8_t* out = buf.get() + b.history.size();
    // The window starts at buf + window_skip, so offsets can reach into the history, but not into
    // its first window_skip bytes.
    auto r = neon_decompress::decompress_with(path, tok, off, ext, readable, lit, out, out_cap,
                                              buf.get() + b.window_skip, b.raw_len, b.table);
    Outcome oc;
    if (r.ok()) {
        // On success the decoder must return exactly raw_len, and only those bytes are kept for
        // comparison.
        EXPECT_EQ(*r, b.raw_len);
        oc.out.assign(out, out + b.raw_len);
    } else {
        oc.err = r.error();
    }
    return oc;
}

std::string describe(const Outcome& o) { return o.err ? o.err->debug() : "ok"; }

// ------------------------------------------------------------------ tables

TEST(TokenTable, EntriesFollowTheRule) {
    // Each entry holds the literal count (0 to 6) in its low byte, the match length from bit 8,
    // bit 16 for a literal extension, bit 17 for a match extension and bit 20 for the offset high
    // bit. For example 0x8B has literal code 3, match code 1 giving 1 + 21 - 15 = 7, and bit 7
    // set, so (1 << 20) | (7 << 8) | 3.
    struct Case {
        const format::TokenTableEntries* table;
        uint8_t token;
        uint32_t entry;
    } cases[] = {
        {&format::TOKEN_TABLE, 0x00, 0},
        {&format::TOKEN_TABLE, 0x80, 0},  // no match: the high bit means nothing
        {&format::TOKEN_TABLE, 0x06, 6},
        {&format::TOKEN_TABLE, 0x07, 1u << 16},
        {&format::TOKEN_TABLE, 0x08, 7u << 8},
        {&format::TOKEN_TABLE, 0x70, 20u << 8},
        {&format::TOKEN_TABLE, 0x78, 1u << 17},
        {&format::TOKEN_TABLE, 0x8B, (1u << 20) | (7u << 8) | 3},
        {&format::TOKEN_TABLE, 0xFF, (1u << 16) | (1u << 17) | (1u << 20)},
        {&format::TOKEN_TABLE_DENSE, 0x08, 5u << 8},
        {&format::TOKEN_TABLE_DENSE, 0x70, 18u << 8},
        {&format::TOKEN_TABLE_TURBO, 0x08, 10u << 8},
        {&format::TOKEN_TABLE_TURBO, 0xF5, (1u << 20) | (23u << 8) | 5},
    };
    for (const auto& c : cases) EXPECT_EQ((*c.table)[c.token], c.entry) << int{c.token};
}

TEST(TokenTable, ChosenByFlagsWithDenseFirst) {
    // Flag 0x08 picks the dense table and 0x10 the turbo one; with both set, as in 0x18, dense
    // wins, and other bits such as those of 0x22 leave the default. Their base lengths are 19, 24
    // and 21.
    EXPECT_EQ(format::token_table_for_flags(0x00).entries, &format::TOKEN_TABLE);
    EXPECT_EQ(format::token_table_for_flags(0x22).entries, &format::TOKEN_TABLE);
    EXPECT_EQ(format::token_table_for_flags(0x08).entries, &format::TOKEN_TABLE_DENSE);
    EXPECT_EQ(format::token_table_for_flags(0x18).entries, &format::TOKEN_TABLE_DENSE);
    EXPECT_EQ(format::token_table_for_flags(0x10).entries, &format::TOKEN_TABLE_TURBO);
    EXPECT_EQ(format::token_table_for_flags(0x08).match_base, 19u);
    EXPECT_EQ(format::token_table_for_flags(0x10).match_base, 24u);
    EXPECT_EQ(format::token_table_for_flags(0x00).match_base, 21u);
}

// ------------------------------------------------------------------ vectors

Buf pattern(size_t n, uint64_t seed) { return test::random_bytes(n, seed); }

// A run of ordinary tokens in front of a case, so that the batched paths
// reach it inside a batch rather than in the careful tail.
void lead_in(Block& b, size_t tokens) {
    // The fixed seed gives every caller the same lead-in for a given table; a 40-byte literal
    // token comes first when fewer than 64 bytes exist, so that matches have room for their
    // offsets.
    Rng r(7);
    if (b.full.size() < 64) b.token(pattern(40, 3), 0, 0);
    // Match lengths start at base - 14, the shortest a code can express, and offsets stay within
    // available() and at most 3000.
    for (size_t i = 0; i < tokens; ++i)
        b.token(pattern(r.range(0, 9), i), static_cast<uint32_t>(r.range(b.table.match_base - 14, 40)),
                static_cast<uint32_t>(r.range(1, std::min<size_t>(b.available(), 3000))));
}

struct VectorCase {
    const char* name;
    void (*build)(Block&);
    // What the case's own tokens must look like, and the output they end
    // with (hex; null when not checked).
    const char* tokens;
    const char* extras;
    const char* output_tail;
};

const VectorCase kVectors[] = {
    {"empty tokens produce nothing",
     [](Block& b) {
         // Tokens 00 and 80 carry neither literals nor a match, so the high bit of 80 has no
         // effect and they must produce no output.
         b.tokens.insert(b.tokens.end(), {0x00, 0x80, 0x00});
         b.token(test::from_string("abc"), 0, 0);
         b.tokens.push_back(0x80);
     },
     "00800003" "80", nullptr, "616263"},
    {"offset high bit gives 131071",
     [](Block& b) {
         b.history = pattern(131071, 11);
         b.full = b.history;
         // No literals and a match of 21 give code 15 with extension 0, plus the high bit: F8.
         // Offset bytes FF FF plus 65536 make 131071, all of the history.
         b.token({}, 21, 131071);
     },
     "F8", nullptr, nullptr},
    {"offset reaching the window start exactly",
     [](Block& b) {
         b.history = pattern(500, 12);
         b.full = b.history;
         b.window_skip = 100;
         // After "xyz" the window holds 403 bytes, so offset 403 points exactly at its first byte;
         // literal code 3 and match code 9 + 15 - 21 = 3 give 1B.
         b.token(test::from_string("xyz"), 9, 403);
     },
     "1B", nullptr, nullptr},
    {"offset 1 repeats one byte", [](Block& b) { b.token(test::from_string("q"), 20, 1); }, "71", nullptr,
     "717171717171717171717171717171717171717171"},
    {"offset 3 repeats three bytes", [](Block& b) { b.token(test::from_string("abc"), 20, 3); }, "73", nullptr,
     "6162636162636162636162636162636162636162636162"},
    {"literal extension 254 gives 261", [](Block& b) { b.token(pattern(261, 1), 0, 0); }, "07", "FE", nullptr},
    {"long literal extension 0 gives 262", [](Block& b) { b.token(pattern(262, 2), 0, 0); }, "07", "FF0000", nullptr},
    {"long literal extension 65535 gives 65797", [](Block& b) { b.token(pattern(65797, 3), 0, 0); }, "07",
     "FFFFFF", nullptr},
    {"dense codes 1 and 15",
     [](Block& b) {
         b.table = kDense;
         // Dense base 19: match 5 is code 5 + 15 - 19 = 1 with six literals, so 0E; match 19 is
         // code 15 with extension 00, so 78.
         b.token(test::from_string("abcdef"), 5, 6);
         b.token({}, 19, 3);
     },
     "0E78", "00", "616263646566616263646563646563646563646563646563646563646563"},
    {"turbo codes 1 and 15",
     [](Block& b) {
         b.table = kTurbo;
         // Turbo base 24: match 10 is code 1 and match 24 is code 15.
         b.token(pattern(6, 4), 10, 6);
         b.token({}, 24, 16);
     },
     "0E78", "00", nullptr},
    {"default codes 1 and 15",
     [](Block& b) {
         b.token(pattern(2, 4), 7, 2);
         b.token({}, 21, 9);
     },
     "0A78", "00", nullptr},
    {"literal extension read before match extension", [](Block& b) { b.token(pattern(10, 5), 21 + 4, 10); }, "7F",
     "0304", nullptr},
    {"long match extension", [](Block& b) { b.token(pattern(5, 6), 21 + 255 + 1000, 5); }, "7D", "FFE803", nullptr},
    {"left-over section bytes are accepted",
     [](Block& b) {
         // The extra trailing byte in each of offsets, extras and literals is never consumed and
         // must not cause an error.
         b.token(pattern(9, 7), 30, 4);
         b.offsets.push_back(1);
         b.extras.push_back(2);
         b.literals.push_back(3);
     },
     nullptr, nullptr, nullptr},
    {"long block through every piece size",
     [](Block& b) {
         // 3000 tokens with literals up to 40 bytes, matches of 7 to 80 bytes and offsets up to
         // 200 give copies of many lengths and distances within one block.
         Rng r(99);
         b.token(pattern(300, 8), 0, 0);
         for (int i = 0; i < 3000; ++i)
             b.token(pattern(r.range(0, 40), i), static_cast<uint32_t>(r.range(7, 80)),
                     static_cast<uint32_t>(r.range(1, std::min<size_t>(b.available(), 200))));
     },
     nullptr, nullptr, nullptr},
};

bool ends_with(const Buf& b, const char* hex) {
    const Buf tail = test::from_hex(hex);
    return b.size() >= tail.size() && std::equal(tail.begin(), tail.end(), b.end() - static_cast<std::ptrdiff_t>(tail.size()));
}

TEST(TokenDecoder, WorkedVectors) {
    for (const auto& v : kVectors) {
        // The probe shows whether the case sets its own history; such a case overwrites history
        // and full, which would discard a lead-in, so it runs alone.
        Block probe;
        v.build(probe);
        for (bool lead : {false, true}) {
            Block b;
            if (lead) {
                // The same case behind a long valid run, so that batches carry
                // it; cases with their own history stand alone.
                if (!probe.history.empty()) continue;
                b.table = probe.table;
                lead_in(b, 200);
            }
            v.build(b);
            // A null expectation skips that check.
            EXPECT_TRUE(!v.tokens || ends_with(b.tokens, v.tokens)) << v.name;
            EXPECT_TRUE(!v.extras || ends_with(b.extras, v.extras)) << v.name;
            EXPECT_TRUE(!v.output_tail || ends_with(b.full, v.output_tail)) << v.name;
            for (Path p : supported_paths()) {
                for (Layout layout : {Layout::Separate, Layout::Contiguous}) {
                    Outcome o = decode(b, p, layout);
                    ASSERT_FALSE(o.err) << v.name << " " << path_name(p) << " " << describe(o);
                    EXPECT_TRUE(o.out == b.expected()) << v.name << " lead " << lead << " " << path_name(p);
                }
            }
        }
    }
}

// Failure cases: `build` makes the block; `expect` is the error, with the
// block as built (for positions that depend on the lead-in).
struct ErrorCase {
    const char* name;
    void (*build)(Block&);
    CodecError (*expect)(const Block&);
};

CodecError corrupted(const char* t) { return CodecError::corrupted(t); }

const ErrorCase kErrors[] = {
    {"literal extension with no extras left",
     [](Block& b) { b.tokens.push_back(0x07); },
     [](const Block&) { return corrupted(neon_decompress::kInsufficientExtras); }},
    {"match extension with no extras left",
     [](Block& b) {
         b.tokens.push_back(0x78);
         // raw_len grows by 21 so that the missing extension, not the length check, is the first
         // fault met.
         b.raw_len += 21;
     },
     [](const Block&) { return corrupted(neon_decompress::kInsufficientExtras); }},
    {"long extension cut short",
     [](Block& b) {
         b.tokens.push_back(0x07);
         // A 255 marker needs two more bytes, but only one follows.
         b.extras.insert(b.extras.end(), {255, 1});
         b.raw_len += 300;
     },
     [](const Block&) { return corrupted(neon_decompress::kInsufficientExtras); }},
    {"token passes the raw length",
     [](Block& b) {
         b.token(pattern(5, 1), 30, 2);
         // One byte less than the token produces makes the token overrun the declared length.
         b.raw_len -= 1;
     },
     [](const Block&) { return corrupted(neon_decompress::kTokenOverrun); }},
    {"literals pass their section",
     [](Block& b) {
         b.token(pattern(5, 1), 0, 0);
         // The last literal byte is missing.
         b.literals.pop_back();
     },
     [](const Block&) { return corrupted(neon_decompress::kLiteralOverrun); }},
    {"match without an offset",
     [](Block& b) {
         b.token(pattern(5, 1), 9, 2);
         b.offsets.pop_back();
        b.offsets.pop_back();
     },
     [](const Block&) { return corrupted(neon_decompress::kInsufficientOffsets); }},
    {"match with one offset byte",
     [](Block& b) {
         b.token(pattern(5, 1), 9, 2);
         b.offsets.pop_back();
     },
     [](const Block&) { return corrupted(neon_decompress::kInsufficientOffsets); }},
    {"offset 0",
     [](Block& b) {
         b.token(pattern(5, 1), 9, 2);
         // An offset of 0 is out of bounds; the error pairs it with available() - 9, the window
         // size where the match starts, since the match's 9 bytes are already counted in
         // available().
         b.offsets[b.offsets.size() - 2] = 0;
         b.offsets[b.offsets.size() - 1] = 0;
     },
     [](const Block& b) { return CodecError::offset_out_of_bounds(0, b.available() - 9); }},
    {"offset one past the window start",
     [](Block& b) {
         b.token(pattern(5, 1), 9, 2);
         // One more than the window at the match start; 16 bits suffice, since at most 1000
         // lead-in tokens of up to 49 bytes, the 40-byte opener, 50 history bytes and 5 literals
         // stay well below 65536.
         const uint16_t o = static_cast<uint16_t>(b.available() - 9 + 1);
         b.offsets[b.offsets.size() - 2] = static_cast<uint8_t>(o);
         b.offsets[b.offsets.size() - 1] = static_cast<uint8_t>(o >> 8);
     },
     [](const Block& b) { return CodecError::offset_out_of_bounds(b.available() - 9 + 1, b.available() - 9); }},
    {"offset high bit past the window start",
     [](Block& b) {
         b.token(pattern(5, 1), 9, 2);
         // Setting bit 7 adds 65536 to the stored offset of 2, far past any window here.
         b.tokens.back() |= 0x80;
     },
     [](const Block& b) { return CodecError::offset_out_of_bounds(65536 + 2, b.available() - 9); }},
    {"tokens end one byte short",
     [](Block& b) {
         b.token(pattern(5, 1), 9, 2);
         // Declaring one byte more than the tokens produce gives the length mismatch once the
         // tokens run out.
         b.raw_len += 1;
     },
     [](const Block&) { return corrupted(neon_decompress::kLengthMismatch); }},
};

TEST(TokenDecoder, ErrorTable) {
    // Every case must give the same error under each lead-in, history, path, layout and spare
    // output size, so no batched path may report a different first fault.
    for (const auto& c : kErrors) {
        for (size_t lead : {0, 100, 1000}) {
            for (size_t history : {0, 50}) {
                Block b;
                b.history = pattern(history, 21);
                b.full = b.history;
                if (lead) lead_in(b, lead);
                c.build(b);
                const CodecError want = c.expect(b);
                for (Path p : supported_paths()) {
                    for (Layout layout : {Layout::Separate, Layout::Slack}) {
                        for (size_t extra : {0, 200}) {
                            Outcome o = decode(b, p, layout, extra);
                            ASSERT_TRUE(o.err) << c.name << " " << path_name(p);
                            EXPECT_EQ(*o.err, want) << c.name << " lead " << lead << " " << path_name(p) << ": "
                                                    << o.err->debug() << " want " << want.debug();
                        }
                    }
                }
            }
        }
    }
}

TEST(TokenDecoder, OutputTooSmallComesFirst) {
    Block b;
    lead_in(b, 50);
    for (Path p : supported_paths()) {
        // The lead-in alone is valid; a capacity one short must give output_too_small(required,
        // provided) with that exact message.
        Outcome o = decode(b, p, Layout::Separate, 0, b.raw_len - 1);
        ASSERT_TRUE(o.err);
        EXPECT_EQ(*o.err, CodecError::output_too_small(b.raw_len, b.raw_len - 1));
        EXPECT_EQ(o.err->message(), "Output buffer too small: required=" + std::to_string(b.raw_len) +
                                        ", provided=" + std::to_string(b.raw_len - 1));
    }
    // Invalid too: the capacity is checked before anything else.
    Block bad;
    bad.tokens = {0x07};
    bad.raw_len = 10;
    // The lone 0x07 token would otherwise fail for missing extras.
    Outcome o = decode(bad, Path::Careful, Layout::Separate, 0, 9);
    ASSERT_TRUE(o.err);
    EXPECT_EQ(*o.err, CodecError::output_too_small(10, 9));
}

TEST(TokenDecoder, OverrunningTokenWritesNothing) {
    Block b;
    b.token(pattern(3, 1), 0, 0);
    b.token(pattern(8, 2), 0, 0);
    // The second token's 8 literals would end at byte 11, past raw_len 10; every byte from 3
    // onward must still hold 0xA5, so an overrunning token writes none of its bytes even with 16
    // bytes of room.
    b.raw_len = 10;
    for (Path p : supported_paths()) {
        const size_t cap = 16;
        std::vector<uint8_t> out(cap, 0xA5);
        // The sections are passed straight from the block's buffers here, with readable equal to
        // the extras size.
        auto r = neon_decompress::decompress_with(p, b.tokens, b.offsets, b.extras, b.extras.size(), b.literals,
                                                  out.data(), cap, out.data(), b.raw_len, b.table);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), CodecError::corrupted(neon_decompress::kTokenOverrun));
        EXPECT_EQ(Buf(out.begin() + 3, out.end()), Buf(13, 0xA5)) << path_name(p);
    }
}

TEST(TokenDecoder, ErrorTextsAreExact) {
    EXPECT_EQ(CodecError::corrupted(neon_decompress::kInsufficientExtras).message(),
              "Corrupted bitstream: Insufficient extras in bitstream");
    EXPECT_STREQ(neon_decompress::kTokenOverrun, "Token output exceeds declared block length");
    EXPECT_STREQ(neon_decompress::kLiteralOverrun, "Literal stream overrun");
    EXPECT_STREQ(neon_decompress::kInsufficientOffsets, "Insufficient match offsets in bitstream");
    EXPECT_STREQ(neon_decompress::kLengthMismatch, "Decompressed length mismatch");
}

// ------------------------------------------------------------------ helpers

TEST(ShortMatch, EqualsByteCopyAndStaysWithinItsOvershoot) {
    // For offsets 1 to 31 and lengths 1 to 100, with 64 bytes before the copy, the first len bytes
    // must equal a byte-wise copy, and nothing from len + kShortMatchOvershoot on may change;
    // bytes in between may be overwritten.
    for (size_t o = 1; o <= 31; ++o) {
        for (size_t len = 1; len <= 100; ++len) {
            Buf buf = pattern(64 + len + 64, o * 1000 + len);
            Buf want = buf;
            for (size_t i = 0; i < len; ++i) want[64 + i] = want[64 + i - o];
            neon_decompress::short_match(buf.data() + 64, o, len);
            EXPECT_TRUE(std::equal(want.begin(), want.begin() + 64 + static_cast<std::ptrdiff_t>(len), buf.begin()))
                << o << " " << len;
            const size_t guard = 64 + len + neon_decompress::kShortMatchOvershoot;
            EXPECT_TRUE(std::equal(want.begin() + static_cast<std::ptrdiff_t>(guard), want.end(),
                                   buf.begin() + static_cast<std::ptrdiff_t>(guard)))
                << o << " " << len;
        }
    }
}

TEST(CopyRun, ExecutesTokensAndReportsBadOffsets) {
    // Three tokens: "abcd" and then 7 bytes at offset 2 give "abcdcdcdcdc"; no literals and 9
    // bytes at offset 6 add "dcdcdcdcd"; "ef" completes 22 bytes, with 6 literals and 4 offset
    // bytes consumed.
    const Buf lits = test::from_string("abcdefghijklmnopqrstuvwxyz");
    const uint16_t lit_lens[] = {4, 0, 2};
    const uint16_t match_lens[] = {7, 9, 0};
    const uint8_t tokens[] = {0x04, 0x10, 0x02};
    const Buf offs = {2, 0, 6, 0};
    std::vector<uint8_t> out(200, 0);
    // The cursor struct holds the literal, output and offset positions; the next arguments are the
    // end of the literals and the window start.
    auto r = neon_decompress::copy_run(lit_lens, match_lens, tokens, 3, {lits.data(), out.data(), offs.data()},
                                       lits.data() + lits.size(), out.data());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->lit, lits.data() + 6);
    EXPECT_EQ(r->out, out.data() + 22);
    EXPECT_EQ(r->off, offs.data() + 4);
    EXPECT_EQ(Buf(out.begin(), out.begin() + 22), test::from_string("abcdcdcdcdcdcdcdcdcdef"));

    const Buf far = {30, 0};
    // Running only the first token, just "abcd" precedes the match, so offset 30 is reported
    // against a window of 4.
    auto e = neon_decompress::copy_run(lit_lens, match_lens, tokens, 1, {lits.data(), out.data(), far.data()},
                                       lits.data() + lits.size(), out.data());
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error(), CodecError::offset_out_of_bounds(30, 4));
}

// ------------------------------------------------------------------ blocks

// Minimal greedy parse of `data` into token blocks of the default table,
// matching within the whole input (one call).
Bytes encode_greedy(const Buf& data, uint32_t block_size) {
    Bytes out;
    // Maps a 16-bit hash of four bytes to the latest position seen, across all blocks, so matches
    // may reach into earlier blocks as history.
    std::vector<uint32_t> head(1 << 16, UINT32_MAX);
    auto hash = [&](size_t i) {
        uint32_t v;
        std::memcpy(&v, data.data() + i, 4);
        // The product keeps 32 bits and the shift leaves the top 16, an index below 65536.
        return (v * 2654435761u) >> 16;
    };
    for (size_t start = 0; start < data.size(); start += block_size) {
        const size_t end = std::min(data.size(), start + block_size);
        Block b;
        // Each block's history is all input before it, matching the decoder, which sees the whole
        // output as window.
        b.history.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(start));
        b.full = b.history;
        size_t i = start, anchor = start;
        // Splits a literal run into tokens of at most MAX_TOKEN_LITERALS bytes.
        auto literals_only = [&](size_t upto) {
            while (anchor < upto) {
                const size_t n = std::min<size_t>(upto - anchor, format::MAX_TOKEN_LITERALS);
                b.token(Buf(data.begin() + static_cast<std::ptrdiff_t>(anchor),
                            data.begin() + static_cast<std::ptrdiff_t>(anchor + n)),
                        0, 0);
                anchor += n;
            }
        };
        // Stopping 8 bytes before the block end keeps the 4-byte hash read inside the data; the
        // rest goes out as literals.
        while (i + 8 <= end) {
            // A pending literal run that has reached the per-token limit is flushed first.
            if (i - anchor >= format::MAX_TOKEN_LITERALS) literals_only(i);
            const uint32_t h = hash(i);
            const uint32_t cand = head[h];
            head[h] = static_cast<uint32_t>(i);
            size_t len = 0;
            // Offsets up to 131071 can be coded with the high bit; the match stops at the block
            // end and at 60000 bytes.
            if (cand != UINT32_MAX && i - cand <= 131071) {
                while (i + len < end && data[cand + len] == data[i + len] && len < 60000) ++len;
            }
            // Matches under 7 bytes, the shortest the default table codes, are passed over one
            // byte at a time.
            if (len < 7) {
                ++i;
                continue;
            }
            b.token(Buf(data.begin() + static_cast<std::ptrdiff_t>(anchor), data.begin() + static_cast<std::ptrdiff_t>(i)),
                    static_cast<uint32_t>(len), static_cast<uint32_t>(i - cand));
            i += len;
            anchor = i;
        }
        literals_only(end);
        // Only the first block carries FLAG_STREAM_START.
        write_block(data.data() + start, end - start, 0, start == 0 ? format::FLAG_STREAM_START : 0, b.tokens,
                    b.offsets, b.extras, b.literals, out);
    }
    return out;
}

TEST(TokenDecoder, RealTextThroughBlocks) {
    // Under sanitizers the corpus shrinks from 3 MiB to 512 KiB.
    Buf data = test::corpus("/usr/include", kSanitized ? 512 << 10 : 3 << 20);
    if (data.empty()) GTEST_SKIP() << "no /usr/include";
    const Bytes stream = encode_greedy(data, format::MAX_BLOCK_SIZE);
    for (Path p : supported_paths()) {
        Buf out(data.size(), 0);
        size_t pos = 0, produced = 0;
        while (pos < stream.size()) {
            auto at = format::read_block(stream.data(), stream.size(), pos);
            ASSERT_TRUE(at.ok());
            const auto& h = at->header;
            // Through the block helper with the stream behind the payload
            // readable, and through the sections alone.
            auto r = neon_decompress::decompress_block(h, stream.data() + at->payload, stream.size() - at->payload,
                                                       out.data() + produced, out.size() - produced, out.data());
            ASSERT_TRUE(r.ok()) << r.error().debug();
            // decompress_block has the whole rest of the stream readable; each path other than
            // best_path also decodes the four sections, laid out as tokens, offsets, extras and
            // literals, with only the extras readable, writing the same output again with the
            // whole output as window.
            if (p != neon_decompress::best_path()) {
                const uint8_t* s = stream.data() + at->payload;
                auto r2 = neon_decompress::decompress_with(
                    p, {s, h.section_len}, {s + h.section_len, h.offsets_len},
                    {s + h.section_len + h.offsets_len, h.extras_len}, h.extras_len,
                    {s + h.section_len + h.offsets_len + h.extras_len, h.literals_len}, out.data() + produced,
                    h.raw_len, out.data(), h.raw_len, format::token_table_for_flags(h.flags));
                ASSERT_TRUE(r2.ok()) << r2.error().debug();
            }
            produced += h.raw_len;
            pos = at->next;
        }
        ASSERT_EQ(produced, data.size());
        EXPECT_TRUE(out == data) << path_name(p);
    }
}

// ------------------------------------------------------------------ differential

// Random bytes to draw literals from.
const Buf& literal_pool() {
    // 128 KiB of random bytes made once, so drawing literals costs no generation per block.
    static const Buf pool = test::random_bytes(1 << 17, 77);
    return pool;
}

// A random valid block: token lengths and offsets drawn so that every piece
// size, extension form and batch boundary occurs.
Block random_block(Rng& r) {
    Block b;
    const int t = static_cast<int>(r.range(0, 9));
    // Table choice: 6 in 10 default, 2 in 10 dense, 2 in 10 turbo.
    b.table = t < 6 ? kDefault : t < 8 ? kDense : kTurbo;
    const unsigned hist_kind = static_cast<unsigned>(r.range(0, 999));
    // Six in ten blocks have no history, most others 1 to 400 bytes, and 4 in 1000 get 65536 to
    // 140000 bytes, so offsets beyond 0xFFFF and the high bit occur.
    size_t hist = hist_kind < 600 ? 0 : hist_kind < 996 ? r.range(1, 400) : r.range(65536, 140000);
    b.history = pattern(hist, r.next());
    b.window_skip = hist ? r.range(0, hist / 4) : 0;
    b.full = b.history;

    const unsigned size_kind = static_cast<unsigned>(r.range(0, 99));
    // Half the blocks have at most 40 tokens, nearly half 30 to 100, and one in a hundred 300 to
    // 1500, enough for many batches.
    const size_t ntok = size_kind < 50 ? r.range(0, 40) : size_kind < 99 ? r.range(30, 100) : r.range(300, 1500);
    const unsigned style = static_cast<unsigned>(r.range(0, 3));  // short, mixed, long, tiny lengths
    const bool huge = r.range(0, 999) < 5;  // lengths near the longest a token carries
    const uint32_t base = b.table.match_base;
    const Buf& pool = literal_pool();
    // pool_at is at most 131072 - 70000 = 61072; adding 2000 and the longest run of 65797 ends at
    // 128869, inside the pool.
    const size_t pool_at = r.range(0, pool.size() - 70000);
    for (size_t i = 0; i < ntok; ++i) {
        size_t lit;
        const unsigned lk = static_cast<unsigned>(r.range(0, 999));
        // Lengths 0 to 6 need no extension, 7 to 261 the one-byte form and 262 up the long form;
        // huge blocks reach the 65797 maximum and lengths around 65535.
        if (huge && lk >= 970) lit = r.chance(50) ? r.range(65000, 65797) : r.range(65530, 65540);
        else if (style == 3) lit = r.range(0, 3);
        else if (lk < 600) lit = r.range(0, 6);
        else if (lk < 960) lit = r.range(7, style == 1 && r.chance(25) ? 261 : 37);
        else lit = r.range(262, style == 2 ? 1500 : 300);
        // Holds literal output near 200000 bytes by falling back to a short run.
        if (b.produced() + lit > 200000) lit = r.range(0, 6);
        const size_t from = pool_at + r.range(0, 2000);
        Buf lits(pool.begin() + static_cast<std::ptrdiff_t>(from),
                 pool.begin() + static_cast<std::ptrdiff_t>(from + lit));

        uint32_t match = 0, offset = 0;
        // The token's own literals are in the window before its match runs, so they count toward
        // the reachable distance.
        const size_t avail = b.available() + lit;
        if (avail > 0 && !r.chance(15)) {
            const unsigned mk = static_cast<unsigned>(r.range(0, 999));
            // Lengths below base use codes 1 to 14, base to base + 254 the one-byte extension, and
            // from base + 255 the long form, up to base + 255 + 65535.
            if (huge && mk >= 980) match = static_cast<uint32_t>(r.range(65500, base + 255 + 65535));
            else if (mk < 550 || style == 3) match = static_cast<uint32_t>(r.range(base - 14, base - 1));
            else if (mk < 950) match = static_cast<uint32_t>(r.range(base, base + 30));
            else if (mk < 990) match = static_cast<uint32_t>(r.range(base, base + 254));
            else match = static_cast<uint32_t>(r.range(base + 255, base + 400));
            // Drops the match if it would take output past 250000 bytes.
            if (b.produced() + lit + match > 250000) match = 0;
            const unsigned ok = static_cast<unsigned>(r.range(0, 99));
            const size_t cap = std::min<size_t>(avail, 131071);
            // Offsets 1 to 31 give short overlapping copies, up to 300 typical ones, then any
            // reachable distance, and 5 in 100 exactly the window start.
            if (ok < 40) offset = static_cast<uint32_t>(r.range(1, std::min<size_t>(cap, 31)));
            else if (ok < 80) offset = static_cast<uint32_t>(r.range(1, std::min<size_t>(cap, 300)));
            else if (ok < 95) offset = static_cast<uint32_t>(r.range(1, cap));
            else offset = static_cast<uint32_t>(cap);
        }
        b.token(lits, match, match ? offset : 0);
    }
    return b;
}

// Damages a block in one of the ways a decoder must survive.
void mutate(Block& b, Rng& r) {
    // flip overwrites one to three random bytes; cut drops one to four bytes from the end.
    auto flip = [&](Buf& s) {
        if (s.empty()) return;
        const size_t n = r.range(1, 3);
        for (size_t i = 0; i < n; ++i) s[r.range(0, s.size() - 1)] = static_cast<uint8_t>(r.next());
    };
    auto cut = [&](Buf& s) {
        if (s.empty()) return;
        s.resize(s.size() - r.range(1, std::min<size_t>(s.size(), 4)));
    };
    switch (r.range(0, 11)) {
        case 0: flip(b.tokens); break;
        case 1: flip(b.offsets); break;
        case 2: flip(b.extras); break;
        case 3: cut(b.tokens); break;
        case 4: cut(b.offsets); break;
        case 5: cut(b.extras); break;
        case 6: cut(b.literals); break;
        // Shifts raw_len by roughly -20 to +20, never below zero.
        case 7: b.raw_len = static_cast<uint32_t>(b.raw_len + r.range(0, 40) - std::min<size_t>(b.raw_len, 20)); break;
        case 8: b.raw_len = static_cast<uint32_t>(r.range(0, b.raw_len + 100)); break;
        case 9:
            // Some long-form extension marks where short ones were.
            for (auto& e : b.extras)
                if (r.chance(5)) e = 255;
            break;
        // The block is then decoded under a table other than the one it was built for, unless it
        // was already dense or turbo.
        case 10: b.table = r.chance(50) ? kDense : kTurbo; break;
        default:
            flip(b.tokens);
            flip(b.offsets);
            break;
    }
    // raw_len never exceeds MAX_BLOCK_SIZE, whichever case ran.
    if (b.raw_len > format::MAX_BLOCK_SIZE) b.raw_len = format::MAX_BLOCK_SIZE;
}

size_t differential_count() {
    // ZARN_TOKEN_DIFF_COUNT overrides the case count; sanitized builds run 4000 cases instead of
    // 200000.
    if (const char* e = std::getenv("ZARN_TOKEN_DIFF_COUNT")) return std::strtoull(e, nullptr, 10);
    return kSanitized ? 4000 : 200000;
}

// Every generated block is decoded as generated and once more after damage,
// by the careful loop and by every batched path, in a random memory layout.
TEST(TokenDecoder, FastPathsMatchTheCarefulLoop) {
    const std::vector<Path> paths = supported_paths();
    const size_t count = differential_count();
    Rng r(2024);
    size_t valid = 0, failed = 0;
    // Layout and spare output are drawn per check, and the careful loop's outcome is the reference
    // that every batched path must equal, error for error and byte for byte.
    auto check = [&](const Block& b, bool damaged, size_t i) {
        const Layout layout = static_cast<Layout>(r.range(0, 2));
        const size_t extra = r.chance(80) ? 0 : r.range(1, 300);
        const Outcome want = decode(b, Path::Careful, layout, extra);
        // Only undamaged blocks must decode, and to exactly the built output; damaged ones may
        // still succeed.
        if (!damaged) {
            ASSERT_FALSE(want.err) << "case " << i << ": " << describe(want);
            ASSERT_TRUE(std::equal(want.out.begin(), want.out.end(),
                                   b.full.begin() + static_cast<std::ptrdiff_t>(b.history.size()), b.full.end()))
                << "case " << i;
        }
        if (want.err) ++failed;
        else ++valid;
        for (Path p : paths) {
            if (p == Path::Careful) continue;
            const Outcome got = decode(b, p, layout, extra);
            // Comparing describe() first puts both outcomes in the failure message; the equality
            // checks that follow are exact.
            ASSERT_EQ(describe(got), describe(want)) << "case " << i << " " << path_name(p);
            if (want.err) {
                ASSERT_TRUE(*got.err == *want.err) << "case " << i << " " << path_name(p);
            }
            else ASSERT_TRUE(got.out == want.out) << "case " << i << " " << path_name(p);
        }
    };
    // Each pass makes two cases, the block and its damaged copy, hence the step of 2.
    for (size_t i = 0; i < count; i += 2) {
        Block b = random_block(r);
        check(b, false, i);
        // An ASSERT inside the lambda only leaves the lambda, so the test checks for a fatal
        // failure and stops here.
        if (HasFatalFailure()) return;
        mutate(b, r);
        check(b, true, i + 1);
        if (HasFatalFailure()) return;
    }
    // Both outcomes must be well represented for the comparison to mean much.
    EXPECT_GT(valid, count / 2);
    EXPECT_GT(failed, count / 5);
}

}  // namespace
}  // namespace zarn
