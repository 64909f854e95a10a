// The inflater and the block writer on hand-made streams: the byte examples
// of the format, every refusal, the plain-length limit, the block count in
// proportion to the stream, the skim that tells all of it before anything
// is held, and round trips of random blocks written from every bit offset.
#include <gtest/gtest.h>

#include <random>

#include "reflate/make.h"
#include "reflate/mod.h"

namespace zarn::reflate {
namespace {

Bytes hex(std::initializer_list<int> v) { return Bytes(v.begin(), v.end()); }

std::optional<Parsed> parse_bytes(const Bytes& b, size_t limit = SIZE_MAX) { return parse(b.data(), b.size(), limit); }

// Skimming the first n bytes of `s` finds what parsing them finds: a whole
// stream exactly when parse gives one, with its plain length, blocks and
// length; otherwise no more plain bytes than the limit. Streams of too
// many blocks are the caller's to keep from it.
void skims_as_parsed(const Bytes& s, size_t n, size_t limit = SIZE_MAX) {
    const auto p = parse(s.data(), n, limit);
    const Skim k = skim(s.data(), n, limit);
    ASSERT_NE(k.end, Skim::End::Blocky) << n;
    ASSERT_EQ(k.end == Skim::End::Whole, p.has_value()) << n << " " << static_cast<int>(k.end);
    if (p) {
        EXPECT_EQ(k.plain, p->plain.size());
        EXPECT_EQ(k.blocks, p->blocks.size());
        EXPECT_EQ(k.consumed, p->consumed);
    } else {
        EXPECT_LE(k.plain, limit);
    }
}

// A dynamic header that sends every length as itself, under a code-length
// code of 19 five-bit codes (incomplete, which the format allows).
Header plain_header(const Bytes& lit, const Bytes& dist) {
    Header h;
    h.lit = lit;
    h.dist = dist;
    h.lcodes = static_cast<uint16_t>(lit.size());
    h.dcodes = static_cast<uint8_t>(dist.size());
    h.blcodes = 19;
    h.bl.fill(5);
    for (uint8_t l : lit) h.run_pairs.push_back({l, 0});
    for (uint8_t l : dist) h.run_pairs.push_back({l, 0});
    return h;
}

Bytes finish(BitWriter& w) {
    w.flush();
    return w.out;
}

Bytes write_blocks(const std::vector<Block>& blocks, uint32_t start = 0) {
    BitWriter w(start);
    for (const Block& b : blocks) EXPECT_TRUE(write_block(w, b));
    return finish(w);
}

Block fixed_block(std::vector<Token> tokens, bool final = true) {
    Block b;
    b.kind = BlockKind::Fixed;
    b.final = final;
    b.tokens = std::move(tokens);
    return b;
}

TEST(ReflateInflate, ByteExamples) {
    struct Case {
        const char* name;
        Bytes stream;
        bool ok;
        size_t consumed;
        size_t plain;
    };
    const Case cases[] = {
        {"empty final fixed block", hex({0x03, 0x00}), true, 2, 0},
        {"empty final stored block", hex({0x01, 0x00, 0x00, 0xFF, 0xFF}), true, 5, 0},
        {"NLEN not the complement", hex({0x01, 0x00, 0x00, 0x00, 0x00}), false, 0, 0},
        {"stored block shorter than LEN", hex({0x01, 0x02, 0x00, 0xFD, 0xFF, 0x41}), false, 0, 0},
        {"stored block with its bytes", hex({0x01, 0x02, 0x00, 0xFD, 0xFF, 0x41, 0x42}), true, 7, 2},
        {"no final block", hex({0x00, 0x00, 0x00, 0xFF, 0xFF}), false, 0, 0},
        {"ends inside the block", hex({0x03}), false, 0, 0},
        {"empty input", Bytes{}, false, 0, 0},
        {"block type 3", hex({0x07, 0x00}), false, 0, 0},
        {"bytes after the final block", hex({0x03, 0x00, 0xAA, 0xBB}), true, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = parse_bytes(c.stream);
        ASSERT_EQ(p.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(p->consumed, c.consumed);
        EXPECT_EQ(p->plain.size(), c.plain);
        ASSERT_FALSE(p->blocks.empty());
        EXPECT_EQ(p->blocks[0].start_bit, 0u);
        EXPECT_TRUE(p->blocks.back().final);
    }
}

TEST(ReflateInflate, LengthMarksAndDistances) {
    // 258 sent as symbol 284 + 31 comes back as the mark 259; as 285, as 258.
    for (uint16_t len : {uint16_t{259}, uint16_t{258}}) {
        Bytes s = write_blocks({fixed_block({Token::literal('a'), Token::match(len, 1)})});
        auto p = parse_bytes(s);
        ASSERT_TRUE(p);
        ASSERT_EQ(p->blocks[0].tokens.size(), 2u);
        EXPECT_EQ(p->blocks[0].tokens[1], Token::match(len, 1));
        EXPECT_EQ(p->plain, Bytes(259, 'a'));
    }
    // The two forms differ in bits: 284 is an 8-bit code with 5 extra bits.
    EXPECT_NE(write_blocks({fixed_block({Token::literal('a'), Token::match(259, 1)})}),
              write_blocks({fixed_block({Token::literal('a'), Token::match(258, 1)})}));

    // Distance 1 after one literal repeats it; distance 2 reaches before the
    // stream and fails, also when an earlier block produced nothing.
    auto ok = parse_bytes(write_blocks({fixed_block({Token::literal('x'), Token::match(3, 1)})}));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->plain, Bytes(4, 'x'));
    EXPECT_FALSE(parse_bytes(write_blocks({fixed_block({Token::literal('x'), Token::match(3, 2)})})));
    // Matches may reach into earlier blocks.
    auto across = parse_bytes(write_blocks(
        {fixed_block({Token::literal('p'), Token::literal('q')}, false), fixed_block({Token::match(4, 2)})}));
    ASSERT_TRUE(across);
    EXPECT_EQ(across->plain, hex({'p', 'q', 'p', 'q', 'p', 'q'}));
}

TEST(ReflateInflate, DynamicHeaders) {
    // 288 literal/length and 32 distance lengths are read as declared.
    Bytes lit(288, 9), dist(32, 5);
    Block b;
    b.kind = BlockKind::Dynamic;
    b.final = true;
    b.header = plain_header(lit, dist);
    b.tokens = {Token::literal('z'), Token::match(258, 1)};
    auto p = parse_bytes(write_blocks({b}));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->blocks[0].header, b.header);
    EXPECT_EQ(p->blocks[0].tokens, b.tokens);

    // Symbols 286/287 and distances 30/31 exist in such a code but may not be used.
    auto with_symbols = [&](unsigned lsym, int dsym) {
        BitWriter w;
        w.put(1, 1);
        w.put(2, 2);
        write_header(w, b.header);
        auto lc = codes(lit.data(), lit.size()), dc = codes(dist.data(), dist.size());
        w.put(lc['z'].len, lc['z'].code);
        w.put(lc[lsym].len, lc[lsym].code);
        if (dsym >= 0) w.put(dc[dsym].len, dc[dsym].code);
        w.put(lc[256].len, lc[256].code);
        w.put(16, 0);
        return parse_bytes(finish(w));
    };
    EXPECT_TRUE(with_symbols(257, 0));
    EXPECT_FALSE(with_symbols(286, 0));
    EXPECT_FALSE(with_symbols(287, 0));
    EXPECT_FALSE(with_symbols(257, 30));
    EXPECT_FALSE(with_symbols(257, 31));

    // Broken code-length sequences.
    Bytes short_lit(257, 9);
    Bytes one_dist(1, 1);
    struct Case {
        const char* name;
        std::vector<RunPair> pairs;
        Bytes lit;
        bool ok;
    };
    std::vector<RunPair> good;
    for (int i = 0; i < 257; ++i) good.push_back({9, 0});
    good.push_back({1, 0});
    std::vector<RunPair> starts16 = good;
    starts16[0] = {16, 0};
    starts16.erase(starts16.begin() + 1, starts16.begin() + 3);  // 16 repeats 3: same total
    std::vector<RunPair> passes = good;
    passes.back() = {17, 0};  // three zeros where one length was left
    std::vector<RunPair> crosses = good;
    crosses.erase(crosses.end() - 3, crosses.end());
    crosses.push_back({16, 0});  // the last two 9s and the distance length in one run
    Bytes eob_zero = short_lit;
    eob_zero[256] = 0;
    std::vector<RunPair> zero_eob = good;
    zero_eob[256] = {0, 0};
    const Case cases[] = {
        {"as sent", good, short_lit, true},
        {"starts with 16", starts16, short_lit, false},
        {"run passes the total", passes, short_lit, false},
        {"run crosses into the distances", crosses, short_lit, true},
        {"end-of-block length 0", zero_eob, eob_zero, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Header h = plain_header(c.lit, one_dist);
        h.run_pairs = c.pairs;
        BitWriter w;
        w.put(1, 1);
        w.put(2, 2);
        write_header(w, h);
        const auto lc = codes(c.lit.data(), c.lit.size());
        w.put(lc[256].len, lc[256].code);
        w.put(16, 0);
        auto q = parse_bytes(finish(w));
        ASSERT_EQ(q.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(q->blocks[0].header.run_pairs, c.pairs);
        }
    }

    // An incomplete distance code (one code of one bit) leaves the pattern 1
    // unassigned: 0 decodes, 1 is refused.
    const Bytes lit258(258, 9);
    for (uint32_t bit : {0u, 1u}) {
        Header h = plain_header(lit258, one_dist);
        BitWriter w1;
        w1.put(1, 1);
        w1.put(2, 2);
        write_header(w1, h);
        const auto lc = codes(lit258.data(), lit258.size());
        w1.put(lc['a'].len, lc['a'].code);
        w1.put(lc[257].len, lc[257].code);  // length 3
        w1.put(1, bit);                     // distance code 0 (distance 1), or nothing
        w1.put(lc[256].len, lc[256].code);
        w1.put(16, 0);
        EXPECT_EQ(parse_bytes(finish(w1)).has_value(), bit == 0);
    }

    // Over-subscribed code-length code: three codes of length 1.
    Header over = plain_header(short_lit, one_dist);
    over.bl.fill(0);
    over.bl[8] = over.bl[1] = over.bl[0] = 1;
    BitWriter w;
    w.put(1, 1);
    w.put(2, 2);
    write_header(w, over);
    w.put(32, 0);
    EXPECT_FALSE(parse_bytes(finish(w)));
}

TEST(ReflateInflate, BlockStartsAndConsumedLength) {
    Block stored;
    stored.kind = BlockKind::Stored;
    stored.stored = hex({1, 2, 3});
    Block fixed = fixed_block({Token::literal(7), Token::match(5, 1)}, false);
    Block last = fixed_block({Token::literal(9)});
    Bytes s = write_blocks({fixed, stored, last});
    s.push_back(0xEE);  // not part of the stream
    auto p = parse_bytes(s);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->blocks.size(), 3u);
    // Fixed: 3 header bits, literal 7 (8 bits), length 5 (7 bits), distance
    // code 0 (5 bits), end of block (7 bits) = 30 bits.
    EXPECT_EQ(p->blocks[1].start_bit, 30u);
    // Stored: header to bit 33, fill to 40, LEN/NLEN and 3 bytes to bit 96.
    EXPECT_EQ(p->blocks[2].start_bit, 96u);
    EXPECT_EQ(p->consumed, s.size() - 1);
    EXPECT_EQ(p->plain, hex({7, 7, 7, 7, 7, 7, 1, 2, 3, 9}));
}

TEST(ReflateInflate, LimitStopsEarly) {
    // A few hundred bytes that inflate to about 1 MB.
    std::vector<Token> t = {Token::literal(0)};
    for (int i = 0; i < 4000; ++i) t.push_back(Token::match(258, 1));
    Bytes s = write_blocks({fixed_block(t)});
    const size_t total = 1 + 4000 * 258;
    EXPECT_TRUE(parse_bytes(s, total));
    EXPECT_FALSE(parse_bytes(s, total - 1));
    EXPECT_FALSE(parse_bytes(s, 1000));
    // Stored bytes count too.
    const Bytes stored = hex({0x01, 0x02, 0x00, 0xFD, 0xFF, 0x41, 0x42});
    EXPECT_FALSE(parse_bytes(stored, 1));
    for (size_t limit : {total, total - 1, size_t{1000}}) skims_as_parsed(s, s.size(), limit);
    EXPECT_EQ(skim(s.data(), s.size(), 1000).end, Skim::End::PastLimit);
    EXPECT_EQ(skim(stored.data(), stored.size(), 1).end, Skim::End::PastLimit);
    EXPECT_EQ(skim(stored.data(), stored.size(), 2).plain, 2u);
}

// Stored blocks of `payload` bytes each, the last one final.
Bytes stored_blocks(size_t count, size_t payload) {
    std::vector<Block> blocks(count);
    for (size_t i = 0; i < count; ++i) {
        blocks[i].stored = Bytes(payload, static_cast<uint8_t>(i));
        blocks[i].final = i + 1 == count;
    }
    return write_blocks(blocks);
}

TEST(ReflateSkim, BlocksInProportionToTheStream) {
    // Every block costs the engines the same few hundred bytes, so blocks
    // must average BYTES_PER_BLOCK bytes of the stream: a stored block of
    // 27 bytes takes 32, one of 26 bytes falls a byte behind with every
    // block and has used up the slack of 64 blocks at block 2017, an empty
    // one (5 bytes) at block 75.
    struct Case {
        size_t count, payload;
        size_t stops_at;  // 0: whole
    };
    const Case cases[] = {{3000, 27, 0},  {2017, 26, 0}, {2018, 26, 2017},
                          {75, 0, 0},     {76, 0, 75},   {200000, 0, 75}};
    for (const Case& c : cases) {
        const Bytes s = stored_blocks(c.count, c.payload);
        // Stopped as soon as the count passes, not at the end.
        const Skim k = skim(s.data(), s.size(), SIZE_MAX);
        EXPECT_EQ(k.end, c.stops_at ? Skim::End::Blocky : Skim::End::Whole) << c.count << " x " << c.payload;
        EXPECT_EQ(k.blocks, c.stops_at ? c.stops_at : c.count) << c.count << " x " << c.payload;
        EXPECT_EQ(k.plain, (c.stops_at ? c.stops_at : c.count) * c.payload) << c.count << " x " << c.payload;
        // The inflater itself takes them all: what it once took, a base
        // opened again for a delta, it still takes.
        EXPECT_TRUE(parse_bytes(s)) << c.count << " x " << c.payload;
        if (!c.stops_at) skims_as_parsed(s, s.size());
    }
    // zlib's smallest blocks, a memLevel of 1 over a run of one byte and over
    // text, flushed now and then, are far from the bound.
    const Bytes zeros(size_t{1} << 20, 0);
    const Bytes text = test::words(size_t{1} << 18, 3);
    for (const Bytes* in : {&zeros, &text}) {
        const Bytes s = test::deflate_raw(*in, 9, 1, Z_DEFAULT_STRATEGY, 15, {1000, 5000, 9000});
        ASSERT_FALSE(s.empty());
        auto p = parse_bytes(s);
        ASSERT_TRUE(p);
        EXPECT_GT(p->blocks.size(), 30u);
        EXPECT_GT(s.size() / p->blocks.size(), BYTES_PER_BLOCK);
        EXPECT_EQ(p->plain, *in);
        skims_as_parsed(s, s.size());
    }
}

TEST(ReflateWrite, ByteExamples) {
    {
        BitWriter w;
        ASSERT_TRUE(write_block(w, fixed_block({})));
        EXPECT_EQ(w.out, hex({0x03}));
        EXPECT_EQ(w.count, 2u);
        EXPECT_EQ(finish(w), hex({0x03, 0x00}));
    }
    {
        Block b;
        b.final = true;
        EXPECT_EQ(write_blocks({b}), hex({0x01, 0x00, 0x00, 0xFF, 0xFF}));
        // Header bits that complete a byte: no fill byte.
        BitWriter w;
        w.put(5, 0x1F);
        ASSERT_TRUE(write_block(w, b));
        EXPECT_EQ(w.out, hex({0x3F, 0x00, 0x00, 0xFF, 0xFF}));
        EXPECT_EQ(w.count, 0u);
    }
    {
        // A writer that starts at bit 3 leaves bits 0..2 of its first byte 0.
        BitWriter w(3);
        ASSERT_TRUE(write_block(w, fixed_block({})));
        EXPECT_EQ(finish(w), hex({0x18, 0x00}));
    }
}

// Bit strings as sent, for comparing single symbols (cut at the end).
std::string bits_of(const Bytes& b, size_t from, size_t n) {
    std::string s;
    for (size_t i = from; i < from + n && i / 8 < b.size(); ++i) s += ((b[i / 8] >> (i % 8)) & 1) ? '1' : '0';
    return s;
}

TEST(ReflateWrite, SymbolsAndExtraBits) {
    // In a fixed block after the 3 header bits and literal 'a' (8 bits).
    auto tail = [](Token t) {
        return bits_of(write_blocks({fixed_block({Token::literal('a'), t})}), 11, 7 + 5 + 5 + 13);
    };
    // Symbol 284 is fixed code 11000100 (8 bits), extra 31 as 11111.
    EXPECT_EQ(tail(Token::match(259, 1)).substr(0, 13), "1100010011111");
    // Symbol 285 is 11000101 without extra bits, then distance code 0 (00000).
    EXPECT_EQ(tail(Token::match(258, 1)).substr(0, 13), "1100010100000");
    // Distance 32768: code 29 (11101), then 8191 in 13 bits.
    EXPECT_EQ(tail(Token::match(3, 1)).substr(7, 5), "00000");
    Bytes far;
    {
        std::vector<Token> t(32768, Token::literal('b'));
        t.push_back(Token::match(3, 32768));
        far = write_blocks({fixed_block(t)});
        auto p = parse_bytes(far);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->blocks[0].tokens.back(), Token::match(3, 32768));
    }
    EXPECT_EQ(bits_of(far, 3 + 32768 * 8 + 7, 5 + 13), "11101" + std::string(13, '1'));

    // Tokens outside the domain are refused.
    for (Token t : {Token::match(2, 1), Token::match(260, 1), Token::match(3, 0)}) {
        BitWriter w;
        EXPECT_FALSE(write_block(w, fixed_block({Token::literal(1), t})));
    }
    // A length symbol that the header's code does not reach.
    Block d;
    d.kind = BlockKind::Dynamic;
    d.final = true;
    d.header = plain_header(Bytes(257, 9), Bytes(1, 1));
    d.tokens = {Token::literal(1), Token::match(3, 1)};
    BitWriter w;
    EXPECT_FALSE(write_block(w, d));
}

// Random blocks of every kind parse back to themselves, and write back to
// the same bytes.
TEST(ReflateWrite, RandomBlocksRoundTrip) {
    std::mt19937 rng(12345);
    auto uni = [&](unsigned lo, unsigned hi) { return std::uniform_int_distribution<unsigned>(lo, hi)(rng); };
    for (int iter = 0; iter < 200; ++iter) {
        std::vector<Block> blocks;
        size_t produced = 0;
        unsigned nblocks = uni(1, 4);
        for (unsigned k = 0; k < nblocks; ++k) {
            Block b;
            b.final = k + 1 == nblocks;
            b.kind = static_cast<BlockKind>(uni(0, 2));
            if (b.kind == BlockKind::Stored) {
                b.stored.resize(uni(0, 300));
                for (auto& x : b.stored) x = static_cast<uint8_t>(uni(0, 255));
                produced += b.stored.size();
            } else {
                unsigned n = uni(0, 200);
                for (unsigned i = 0; i < n; ++i) {
                    if (produced == 0 || uni(0, 2) == 0) {
                        b.tokens.push_back(Token::literal(static_cast<uint8_t>(uni(0, 255))));
                        produced += 1;
                    } else {
                        Token t = Token::match(static_cast<uint16_t>(uni(3, 259)),
                                               static_cast<uint16_t>(uni(1, std::min<size_t>(produced, 32768))));
                        b.tokens.push_back(t);
                        produced += t.size();
                    }
                }
            }
            if (b.kind == BlockKind::Dynamic) {
                // Every symbol present, random lengths that keep the code valid.
                Bytes lit(uni(257, 288)), dist(uni(1, 32));
                for (auto& x : lit) x = static_cast<uint8_t>(uni(9, 15));
                for (auto& x : dist) x = static_cast<uint8_t>(uni(5, 15));
                lit[256] = 9;
                if (lit.size() < 286 || dist.size() < 30) {
                    // Tokens must stay inside the sent codes: keep literals only.
                    std::erase_if(b.tokens, [](const Token& t) { return t.is_match(); });
                }
                b.header = plain_header(lit, dist);
                // Some runs: repeat the first distance length, and zero runs.
                if (dist.size() >= 4) {
                    b.header.dist[1] = b.header.dist[2] = b.header.dist[3] = b.header.dist[0];
                    auto& rp = b.header.run_pairs;
                    rp.erase(rp.end() - static_cast<long>(dist.size()) + 1, rp.end() - static_cast<long>(dist.size()) + 4);
                    rp.insert(rp.end() - static_cast<long>(dist.size()) + 4, RunPair{16, 0});
                }
            }
            blocks.push_back(std::move(b));
        }
        // Dynamic blocks dropped matches: recount what earlier blocks produce.
        size_t have = 0;
        bool valid = true;
        for (const Block& b : blocks) {
            have += b.stored.size();
            for (const Token& t : b.tokens) {
                if (t.is_match() && t.dist() > have) valid = false;
                have += t.size();
            }
        }
        if (!valid) continue;
        Bytes s = write_blocks(blocks);
        auto p = parse_bytes(s);
        ASSERT_TRUE(p) << "iteration " << iter;
        ASSERT_EQ(p->blocks.size(), blocks.size());
        for (size_t k = 0; k < blocks.size(); ++k) {
            EXPECT_EQ(p->blocks[k].kind, blocks[k].kind);
            EXPECT_EQ(p->blocks[k].stored, blocks[k].stored);
            EXPECT_EQ(p->blocks[k].tokens, blocks[k].tokens);
            if (blocks[k].kind == BlockKind::Dynamic) {
                EXPECT_EQ(p->blocks[k].header, blocks[k].header);
            }
        }
        EXPECT_EQ(p->consumed, s.size());
        EXPECT_EQ(write_blocks(p->blocks), s);
    }
}

// A writer that starts at bit k ORs onto one that stopped with k used bits.
TEST(ReflateWrite, ChunksJoinAtAnyBit) {
    std::vector<Block> blocks = {fixed_block({Token::literal(1), Token::literal(2)}, false),
                                 fixed_block({Token::literal(3), Token::match(4, 3)}, false),
                                 fixed_block({Token::literal(4)})};
    Bytes whole = write_blocks(blocks);
    BitWriter a;
    ASSERT_TRUE(write_block(a, blocks[0]));
    const uint32_t k = a.count;
    ASSERT_GT(k, 0u);
    Bytes joined = a.out;
    joined.push_back(static_cast<uint8_t>(a.buf));
    BitWriter b(k);
    ASSERT_TRUE(write_block(b, blocks[1]));
    ASSERT_TRUE(write_block(b, blocks[2]));
    Bytes rest = finish(b);
    joined.back() |= rest[0];
    joined.insert(joined.end(), rest.begin() + 1, rest.end());
    EXPECT_EQ(joined, whole);
}

// Every prefix of a valid stream refuses; every damaged copy parses or
// refuses without crashing, and whatever parses writes back consistently.
TEST(ReflateInflate, TruncatedAndDamagedStreams) {
    std::vector<Token> t;
    for (int i = 0; i < 300; ++i) t.push_back(Token::literal(static_cast<uint8_t>(i * 7)));
    t.push_back(Token::match(259, 100));
    t.push_back(Token::match(30, 299));
    Block d;
    d.kind = BlockKind::Dynamic;
    d.header = plain_header(Bytes(286, 9), Bytes(30, 5));
    d.tokens = t;
    Block st;
    st.kind = BlockKind::Stored;
    st.stored = Bytes(40, 0x55);
    Bytes s = write_blocks({fixed_block(t, false), st, d, fixed_block({Token::literal(1)})});
    // The last block ends in the final byte, so every proper prefix lacks bits.
    for (size_t n = 0; n < s.size(); ++n) {
        EXPECT_FALSE(parse(s.data(), n)) << n;
        skims_as_parsed(s, n);
    }
    ASSERT_TRUE(parse_bytes(s));
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        Bytes m = s;
        for (int f = 0; f < 1 + i % 3; ++f) m[rng() % m.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        skims_as_parsed(m, m.size());
        auto p = parse_bytes(m);
        if (!p) continue;
        BitWriter w;
        for (const Block& b : p->blocks) ASSERT_TRUE(write_block(w, b));
    }
}

}  // namespace
}  // namespace zarn::reflate
