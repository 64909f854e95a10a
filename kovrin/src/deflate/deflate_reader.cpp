// Parsing deflate blocks into the token model.
#include "deflate_reader.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "deflate_constants.h"

namespace kovrin::deflate {

using kovrin_error::err_exit_code;
using kovrin_error::ExitCode;
using kovrin_error::KovrinError;
using kovrin_error::Result;

kovrin_error::Result<DeflateContents> DeflateParser::parse(std::span<const uint8_t> compressed) {
    DeflateContents out;
    BitReader bits(compressed);
    // Room for a typical ratio up front, in proportion to the input: growing
    // from nothing costs small streams more than their parse.
    plain_.data.reserve(plain_.data.size() + std::min<uint64_t>(std::min(limit_, cap_), 4 * uint64_t{compressed.size()}));
    for (;;) {
        const uint64_t start = bits.bit_position();
        const size_t text_mark = plain_.data.size();
        DeflateTokenBlock block;
        auto r = read_block(bits, block);
        if (!r.ok()) {
            // Back to the last complete block.
            plain_.data.resize(text_mark);
            KovrinError e = std::move(r).error();
            const bool ran_out = e.exit_code() == ExitCode::ShortRead ||
                                 (e.exit_code() == ExitCode::PlainTextLimit && !cap_passed_);
            if (!ran_out || out.blocks.empty()) return e;
            out.compressed_size = start / 8;
            return out;
        }
        const bool last = block.last;
        out.blocks.push_back(std::move(block));
        out.block_start_bits.push_back(start);
        if (last) {
            KOVRIN_CHECK(end_stream(bits));
            out.compressed_size = bits.bit_position() / 8;
            return out;
        }
    }
}

Result<void> DeflateParser::end_stream(BitReader& bits) {
    KOVRIN_TRY(fill, bits.get_to_byte_boundary());
    if (fill != 0) return err_exit_code(ExitCode::NonZeroPadding, "nonzero padding found at end of stream");
    final_ = true;
    return {};
}

Result<void> DeflateParser::read_block(BitReader& bits, DeflateTokenBlock& block) {
    KOVRIN_TRY(header, bits.get(3));
    block.last = (header & 1) != 0;
    switch (header >> 1) {
        case 0:
            block.type = DeflateTokenBlockType::Stored;
            return read_stored(bits, block);
        case 1: {
            block.type = DeflateTokenBlockType::StaticHuffman;
            KOVRIN_CHECK_CONTEXT(decode_tokens(HuffmanReader::create_fixed(), bits, block.tokens));
            return {};
        }
        case 2: {
            block.type = DeflateTokenBlockType::DynamicHuffman;
            KOVRIN_TRY(header_read, HuffmanOriginalEncoding::read(bits));
            block.huffman_encoding = std::move(header_read);
            auto [lit, dist] = block.huffman_encoding.get_literal_distance_lengths();
            KOVRIN_TRY(reader, HuffmanReader::create(lit, dist));
            KOVRIN_CHECK_CONTEXT(decode_tokens(reader, bits, block.tokens));
            return {};
        }
        default: return err_exit_code(ExitCode::InvalidDeflate, "Invalid block type");
    }
}

Result<void> DeflateParser::read_stored(BitReader& bits, DeflateTokenBlock& block) {
    KOVRIN_TRY(fill, bits.get_to_byte_boundary());
    if (fill != 0) return err_exit_code(ExitCode::NonZeroPadding, "nonzero padding found before uncompressed block");
    bits.hand_back_bytes();
    if (bits.bytes_left() < 2) return kovrin_error::short_read();
    const uint8_t* p = bits.byte_cursor();
    const uint32_t len = p[0] | uint32_t{p[1]} << 8;
    bits.skip_bytes(2);
    if (bits.bytes_left() < 2) return kovrin_error::short_read();
    p = bits.byte_cursor();
    const uint32_t nlen = p[0] | uint32_t{p[1]} << 8;
    bits.skip_bytes(2);
    if ((len ^ nlen) != 0xFFFF) return err_exit_code(ExitCode::InvalidDeflate, "Block length mismatch");
    if (bits.bytes_left() < len) return kovrin_error::short_read();
    // Stored blocks do not test the caller's limit, but they keep to the cap.
    const uint64_t produced = tokens_only_ ? produced_ : plain_.data.size() - static_cast<size_t>(plain_.prefix_length);
    if (produced + len > cap_) {
        cap_passed_ = true;
        return err_exit_code(ExitCode::PlainTextLimit, "Plain text of 4 GiB or more");
    }
    p = bits.byte_cursor();
    block.uncompressed.assign(p, p + len);
    if (tokens_only_) produced_ += len;
    else plain_.data.insert(plain_.data.end(), p, p + len);
    bits.skip_bytes(len);
    return {};
}

namespace {

// Appends the `len` bytes that start `dist` back (dist <= text.size()).
inline void copy_reference(std::vector<uint8_t>& text, uint32_t dist, uint32_t len) {
    const size_t from = text.size() - dist;
    text.resize(text.size() + len);
    uint8_t* d = text.data() + from;
    // Overlapping copies proceed byte by byte: a distance of 1 repeats the last byte.
    if (dist >= len) std::memcpy(d + dist, d, len);
    else
        for (uint32_t i = 0; i < len; ++i) d[dist + i] = d[i];
}

// A table entry: the bits used in its low byte, then either kLeaf and the
// symbol, or the inner node reached after kFastSymbolBits bits.
constexpr uint32_t kLeaf = 1u << 8;
constexpr uint32_t kFastMask = (1u << kFastSymbolBits) - 1;

// Fills `table` from the tree's node pair at `pair`, reached by the
// `depth` bits of `code`.
void fill_fast(const HuffmanTree& tree, int pair, uint32_t depth, uint32_t code, uint32_t* table) {
    for (uint32_t b = 0; b < 2; ++b) {
        const int16_t v = tree.nodes[static_cast<size_t>(pair) + b];
        const uint32_t c = code | b << depth;
        const uint32_t used = depth + 1;
        if (v < 0) {
            const uint32_t e = static_cast<uint32_t>(~v) << 16 | kLeaf | used;
            for (uint32_t t = c; t <= kFastMask; t += 1u << used) table[t] = e;
        } else if (used == kFastSymbolBits) {
            table[c] = static_cast<uint32_t>(v) << 16 | used;
        } else {
            fill_fast(tree, v, used, c, table);
        }
    }
}

// A symbol read from the register without bounds checks: the caller holds
// at least 15 bits, the longest code.
inline uint32_t peek_symbol(uint64_t reg, const uint32_t* table, const HuffmanTree& tree, uint32_t& used) {
    const uint32_t e = table[reg & kFastMask];
    uint32_t n = e & 0xFF;
    if (e & kLeaf) {
        used = n;
        return e >> 16;
    }
    int16_t v = static_cast<int16_t>(e >> 16);
    while (v >= 0) v = tree.nodes[static_cast<size_t>(v) + ((reg >> n++) & 1)];
    used = n;
    return static_cast<uint32_t>(~v);
}

}  // namespace

Result<void> DeflateParser::decode_tokens(const HuffmanReader& reader, BitReader& bits,
                                          std::vector<DeflateToken>& tokens) {
    fill_fast(reader.lit_len, reader.lit_len.root(), 0, 0, lit_fast_.data());
    fill_fast(reader.dist, reader.dist.root(), 0, 0, dist_fast_.data());
    return tokens_only_ ? decode_tokens_as<false>(reader, bits, tokens) : decode_tokens_as<true>(reader, bits, tokens);
}

// kPlain: the plain text is made as the tokens are read; else only counted.
// The tokens go to the scratch through a local cursor, and the bit reader
// and the count are local while whole tokens fit the register: the byte
// stores of the tokens and text would otherwise make every one of them a
// load and a store.
template <bool kPlain>
Result<void> DeflateParser::decode_tokens_as(const HuffmanReader& reader, BitReader& bits,
                                             std::vector<DeflateToken>& tokens) {
    std::vector<uint8_t>& text = plain_.data;
    const size_t prefix = static_cast<size_t>(plain_.prefix_length);
    // The one bound checked per symbol: the smaller of limit and cap, told apart when passed.
    const uint64_t stop = std::min(limit_, cap_);
    if (scratch_.size() < 4096) scratch_.resize(4096);
    DeflateToken* w = scratch_.data();
    DeflateToken* w_end = w + scratch_.size();
    uint64_t produced = kPlain ? text.size() - prefix : produced_;
    const uint32_t* const lit_fast = lit_fast_.data();
    const uint32_t* const dist_fast = dist_fast_.data();
    auto put = [&](DeflateToken t) {
        if (w == w_end) {
            const size_t n = static_cast<size_t>(w - scratch_.data());
            scratch_.resize(2 * n);
            w = scratch_.data() + n;
            w_end = scratch_.data() + scratch_.size();
        }
        *w++ = t;
    };
    BitReader in = bits;
    for (;;) {
        if (in.held() < 48) in.refill();
        if (produced > stop) {
            if (produced > cap_) {
                cap_passed_ = true;
                return err_exit_code(ExitCode::PlainTextLimit, "Plain text of 4 GiB or more");
            }
            return err_exit_code(ExitCode::PlainTextLimit, "Plain text limit exceeded");
        }
        uint32_t sym, len, dsym, dist;
        if (in.held() >= 48) {
            // A whole token fits the register: 15 + 5 + 15 + 13 bits at most.
            const uint64_t reg = in.peek();
            uint32_t used;
            sym = peek_symbol(reg, lit_fast, reader.lit_len, used);
            if (sym < 256) {
                in.consume(used);
                if constexpr (kPlain) text.push_back(static_cast<uint8_t>(sym));
                ++produced;
                put(DeflateToken::literal(static_cast<uint8_t>(sym)));
                continue;
            }
            if (sym == kEndOfBlock) {
                in.consume(used);
                break;
            }
            if (sym > 285) return err_exit_code(ExitCode::InvalidDeflate, "Invalid length code");
            const uint32_t lcode = sym - 257;
            len = kLengthBase[lcode] + static_cast<uint32_t>((reg >> used) & ((1u << kLengthExtra[lcode]) - 1));
            used += kLengthExtra[lcode];
            if (len == 258 && sym != 285) return err_exit_code(ExitCode::InvalidDeflate, "Non-standard 258 length code");
            uint32_t dused;
            dsym = peek_symbol(reg >> used, dist_fast, reader.dist, dused);
            used += dused;
            if (dsym >= 30) return err_exit_code(ExitCode::InvalidDeflate, "Invalid distance code");
            dist = kDistBase[dsym] + static_cast<uint32_t>((reg >> used) & ((1u << kDistExtra[dsym]) - 1));
            used += kDistExtra[dsym];
            in.consume(used);
        } else {
            // Near the end of the input: every read checked, on the caller's reader.
            bits = in;
            KOVRIN_TRY(s, decode_symbol(bits, reader.lit_len));
            sym = s;
            if (sym < 256) {
                in = bits;
                if constexpr (kPlain) text.push_back(static_cast<uint8_t>(sym));
                ++produced;
                put(DeflateToken::literal(static_cast<uint8_t>(sym)));
                continue;
            }
            if (sym == kEndOfBlock) {
                in = bits;
                break;
            }
            if (sym > 285) return err_exit_code(ExitCode::InvalidDeflate, "Invalid length code");
            const uint32_t lcode = sym - 257;
            KOVRIN_TRY(lextra, bits.get(kLengthExtra[lcode]));
            len = kLengthBase[lcode] + lextra;
            if (len == 258 && sym != 285) return err_exit_code(ExitCode::InvalidDeflate, "Non-standard 258 length code");
            KOVRIN_TRY(ds, decode_symbol(bits, reader.dist));
            dsym = ds;
            if (dsym >= 30) return err_exit_code(ExitCode::InvalidDeflate, "Invalid distance code");
            KOVRIN_TRY(dextra, bits.get(kDistExtra[dsym]));
            dist = kDistBase[dsym] + dextra;
            in = bits;
        }
        if constexpr (kPlain) {
            if (dist > text.size()) return err_exit_code(ExitCode::InvalidDeflate, "Invalid distance in reference");
            copy_reference(text, dist, len);
        }
        produced += len;
        put(DeflateToken::reference(DeflateTokenReference::make(len, dist)));
    }
    bits = in;
    if constexpr (!kPlain) produced_ = produced;
    tokens.assign(scratch_.data(), w);
    return {};
}

Result<DeflateRun> DeflateParser::parse_run(std::span<const uint8_t> compressed, uint64_t start_bit,
                                            uint64_t stop_bit) {
    tokens_only_ = true;
    if (start_bit >= uint64_t{compressed.size()} * 8) return kovrin_error::short_read();
    DeflateRun out;
    BitReader bits(compressed, start_bit);
    for (;;) {
        const uint64_t start = bits.bit_position();
        if (start >= stop_bit) {
            out.end_bit = start;
            out.plain_length = produced_;
            return out;
        }
        DeflateTokenBlock block;
        KOVRIN_CHECK(read_block(bits, block));
        const bool last = block.last;
        out.blocks.push_back(std::move(block));
        out.block_start_bits.push_back(start);
        if (last) {
            KOVRIN_CHECK(end_stream(bits));
            out.final = true;
            out.end_bit = bits.bit_position();
            out.plain_length = produced_;
            return out;
        }
    }
}

namespace {

// Most input a guessed block may take and a search looks through, and most
// guesses parsed per search: a search costs at most a few times that.
constexpr size_t kGuessBytes = size_t{256} << 10;
constexpr int kGuessParses = 32;

// A dynamic block's first 17 bits and its code-length code, checked without
// building anything: most bit positions fail here.
bool dynamic_header_at(std::span<const uint8_t> compressed, uint64_t bit) {
    BitReader bits(compressed, bit);
    if (bits.held() < 56) return false;
    const uint64_t reg = bits.peek();
    if (((reg >> 1) & 3) != 2 || ((reg >> 3) & 31) > 29 || ((reg >> 8) & 31) > 29) return false;
    const uint32_t count = static_cast<uint32_t>((reg >> 13) & 15) + 4;
    bits.consume(17);
    uint32_t kraft = 0;
    for (uint32_t i = 0; i < count; ++i) {
        auto len = bits.get(3);
        if (!len.ok()) return false;
        if (len.value() != 0) kraft += 128u >> len.value();
    }
    // Only a complete code is read.
    return kraft == 128;
}

// A block header the parser would take at `bit`.
bool block_header_at(std::span<const uint8_t> compressed, uint64_t bit) {
    if (bit >= uint64_t{compressed.size()} * 8) return false;
    BitReader bits(compressed, bit);
    auto header = bits.get(3);
    if (!header.ok()) return false;
    switch (header.value() >> 1) {
        case 0: {
            auto fill = bits.get_to_byte_boundary();
            auto len = bits.get(16);
            auto nlen = bits.get(16);
            return fill.ok() && fill.value() == 0 && len.ok() && nlen.ok() && (len.value() ^ nlen.value()) == 0xFFFF;
        }
        case 1: return true;
        case 2: {
            auto h = HuffmanOriginalEncoding::read(bits);
            if (!h.ok()) return false;
            auto [lit, dist] = h.value().get_literal_distance_lengths();
            return HuffmanReader::create(lit, dist).ok();
        }
        default: return false;
    }
}

}  // namespace

std::optional<uint64_t> find_block_start(std::span<const uint8_t> compressed, uint64_t from_bit, uint64_t to_bit) {
    // A block starts within any stretch of this length in the streams worth
    // cutting; past it the search gives up rather than scan a whole piece.
    to_bit = std::min({to_bit, uint64_t{compressed.size()} * 8, from_bit + uint64_t{kGuessBytes} * 8});
    int parses = 0;
    for (uint64_t bit = from_bit; bit < to_bit && parses < kGuessParses; ++bit) {
        if (!dynamic_header_at(compressed, bit)) continue;
        ++parses;
        const size_t end = std::min(compressed.size(), static_cast<size_t>(bit / 8) + kGuessBytes);
        DeflateParser parser(kPlainTextCap);
        auto run = parser.parse_run(compressed.first(end), bit, bit + 1);
        if (!run.ok()) continue;
        if (run.value().final || block_header_at(compressed, run.value().end_bit)) return bit;
    }
    return std::nullopt;
}

std::optional<std::pair<DeflateContents, uint64_t>> parse_groups(std::span<const uint8_t> compressed,
                                                                 uint64_t plain_text_limit,
                                                                 const ParallelFor& parallel, uint64_t group_bytes) {
    if (group_bytes == 0) return std::nullopt;
    const uint64_t groups = (uint64_t{compressed.size()} + group_bytes - 1) / group_bytes;
    if (groups < 2) return std::nullopt;
    std::vector<std::optional<uint64_t>> guessed(groups);
    guessed[0] = 0;
    parallel(static_cast<size_t>(groups - 1), [&](size_t i) {
        guessed[i + 1] = find_block_start(compressed, (i + 1) * group_bytes * 8, (i + 2) * group_bytes * 8);
    });
    std::vector<uint64_t> starts;
    for (const auto& g : guessed)
        if (g) starts.push_back(*g);

    const uint64_t stop = std::min(plain_text_limit, kPlainTextCap);
    std::vector<std::optional<DeflateRun>> runs(starts.size());
    parallel(starts.size(), [&](size_t k) {
        DeflateParser parser(stop);
        auto run = parser.parse_run(compressed, starts[k], k + 1 < starts.size() ? starts[k + 1] : UINT64_MAX);
        if (run.ok()) runs[k] = std::move(run).value();
    });
    // Each group ends where the next was guessed to start, and only the last
    // reads the final block: so every guess was a block boundary.
    uint64_t total = 0;
    size_t blocks = 0;
    for (size_t k = 0; k < runs.size(); ++k) {
        if (!runs[k]) return std::nullopt;
        const bool last = k + 1 == runs.size();
        if (runs[k]->final != last || (!last && runs[k]->end_bit != starts[k + 1])) return std::nullopt;
        total += runs[k]->plain_length;
        if (total > stop) return std::nullopt;
        blocks += runs[k]->blocks.size();
    }

    DeflateContents contents;
    contents.blocks.reserve(blocks);
    contents.block_start_bits.reserve(blocks);
    for (auto& run : runs) {
        std::move(run->blocks.begin(), run->blocks.end(), std::back_inserter(contents.blocks));
        contents.block_start_bits.insert(contents.block_start_bits.end(), run->block_start_bits.begin(),
                                         run->block_start_bits.end());
        run->blocks.clear();
    }
    contents.compressed_size = runs.back()->end_bit / 8;
    runs.clear();
    return std::make_pair(std::move(contents), total);
}

std::optional<kovrin_input::PlainText> plain_of(const DeflateContents& contents, uint64_t total) {
    // The plain text, its length known: written in place, references
    // sixteen bytes at a time where they reach back that far (the slack takes
    // the last copy's overshoot). This pass is the one the lent threads wait
    // for, so its loop carries as little as it can.
    constexpr size_t kSlack = 16;
    kovrin_input::PlainText plain;
    std::vector<uint8_t>& text = plain.data;
    // Room past the text too, never touched unless used, for what a caller
    // lays after it (a record is a small share of its stream, not of the
    // range the stream starts in): a text of tens of MiB need not move to
    // grow by it.
    kovrin_input::reserve_large(text, static_cast<size_t>(total) + kSlack + contents.compressed_size / 4 + 4096);
    text.resize(static_cast<size_t>(total) + kSlack);
    uint8_t* const out = text.data();
    uint8_t* d = out;
    for (const DeflateTokenBlock& block : contents.blocks) {
        if (block.type == DeflateTokenBlockType::Stored) {
            if (!block.uncompressed.empty()) std::memcpy(d, block.uncompressed.data(), block.uncompressed.size());
            d += block.uncompressed.size();
            continue;
        }
        for (const DeflateToken& t : block.tokens) {
            if (t.is_literal()) {
                *d++ = t.literal_value();
                continue;
            }
            const DeflateTokenReference r = t.reference();
            const uint32_t dist = r.distance(), len = r.length();
            if (dist > static_cast<size_t>(d - out)) return std::nullopt;
            const uint8_t* from = d - dist;
            if (dist >= 16) {
                uint32_t i = 0;
                do {
                    uint8_t w[16];
                    std::memcpy(w, from + i, 16);
                    std::memcpy(d + i, w, 16);
                    i += 16;
                } while (i < len);
            } else if (dist >= 8) {
                uint32_t i = 0;
                do {
                    uint64_t w;
                    std::memcpy(&w, from + i, 8);
                    std::memcpy(d + i, &w, 8);
                    i += 8;
                } while (i < len);
            } else if (dist == 1) {
                std::memset(d, *from, len);
            } else {
                for (uint32_t i = 0; i < len; ++i) d[i] = from[i];
            }
            d += len;
        }
    }
    text.resize(static_cast<size_t>(total));
    return plain;
}

std::optional<std::pair<DeflateContents, kovrin_input::PlainText>> parse_in_groups(
    std::span<const uint8_t> compressed, uint64_t plain_text_limit, const ParallelFor& parallel,
    uint64_t group_bytes) {
    auto grouped = parse_groups(compressed, plain_text_limit, parallel, group_bytes);
    if (!grouped) return std::nullopt;
    auto plain = plain_of(grouped->first, grouped->second);
    if (!plain) return std::nullopt;
    return std::make_pair(std::move(grouped->first), std::move(*plain));
}

}  // namespace kovrin::deflate
