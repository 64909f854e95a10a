// Writing and reading the column-packed reconstruction record.
#include "reconstruction_data.h"

#include <algorithm>
#include <bit>
#include <optional>

namespace kovrin::reconstruction_data {

namespace {

using estimator::kovrin_parameter_estimator::CompressionStrategy;
using estimator::kovrin_parameter_estimator::DictionaryAddPolicy;
using estimator::kovrin_parameter_estimator::HashAlgorithm;
using estimator::kovrin_parameter_estimator::HuffmanStrategy;
using estimator::kovrin_parameter_estimator::MatchingType;
using hash_algorithm::HashAlgorithmTag;

// Packing factors of a byte run: values per byte and the base of each digit.
constexpr uint32_t kPerByte[6] = {1, 2, 3, 4, 5, 8};
// Index k names a packing: kPerByte[k] values, each a digit in base kBase[k], share one byte, so
// kBase[k] to the power kPerByte[k] never passes 256. For example, k = 2 packs three values in
// base 6, and 6^3 = 216.
constexpr uint32_t kBase[6] = {256, 16, 6, 4, 3, 2};

// Picks the densest packing whose base still holds every value from 0 to `largest`. Values up to 5
// give k = 2 (base 6), up to 15 give k = 1 (base 16), and anything above 15 gives k = 0 (raw
// bytes).
uint32_t factor_for(uint32_t largest) {
    return largest <= 1 ? 5 : largest == 2 ? 4 : largest == 3 ? 3 : largest <= 5 ? 2 : largest <= 15 ? 1 : 0;
}

// Appends every field to `out` in little-endian order. Each header byte written here is one of the
// forms Reader accepts.
class Writer {
public:
    std::vector<uint8_t> out;

    void u8(uint8_t v) { out.push_back(v); }
    void le(uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void boolean(bool v) { u8(v ? 1 : 0); }
    void u16(uint16_t v) { le(v, 2); }  // a column of one value has no header
    // The header is 4 for a one-byte value, 2 for two bytes and 0 for four. For example, 300 is
    // written as 02 2C 01. Reader also accepts the odd headers, which carry a minimum, but they
    // are never written here.
    void u32(uint32_t v) {
        if (v < 256) u8(4), u8(static_cast<uint8_t>(v));
        else if (v < 65536) u8(2), le(v, 2);
        else u8(0), le(v, 4);
    }
    // Like u32 but with headers 6, 4, 2 and 0 for values of 1, 2, 4 and 8 bytes.
    void u64(uint64_t v) {
        if (v < 256) u8(6), u8(static_cast<uint8_t>(v));
        else if (v < 65536) u8(4), le(v, 2);
        else if (v <= 0xFFFFFFFFu) u8(2), le(v, 4);
        else u8(0), le(v, 8);
    }
    // Runs shorter than 3 values are written raw with no header. Otherwise the header is 2k, or 2k
    // - 1 followed by a minimum byte when there are at least 6 values and subtracting the smallest
    // allows a denser packing. Example: 200,201,200,201,200,201 has k = 0 by its largest value,
    // but a spread of 1 gives k = 5. It is written as header 9, minimum 200, then one byte 2 + 8 +
    // 32 = 42.
    void byte_run(std::span<const uint8_t> values) {
        if (values.size() < 3) {
            out.insert(out.end(), values.begin(), values.end());
            return;
        }
        const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
        uint32_t k = factor_for(*hi);
        uint8_t min = 0;
        if (values.size() >= 6 && factor_for(uint32_t{*hi} - *lo) > k) {
            k = factor_for(uint32_t{*hi} - *lo);
            min = *lo;
            u8(static_cast<uint8_t>(2 * k - 1));
            u8(min);
        } else {
            u8(static_cast<uint8_t>(2 * k));
        }
        // The first value of each byte is its lowest digit. The last byte may hold fewer values,
        // and its unused digits stay 0.
        for (size_t i = 0; i < values.size(); i += kPerByte[k]) {
            uint32_t byte = 0, scale = 1;
            for (size_t j = i; j < std::min(values.size(), i + kPerByte[k]); ++j, scale *= kBase[k])
                byte += (values[j] - min) * scale;
            u8(static_cast<uint8_t>(byte));
        }
    }
};

// Walks `in` from the front. Each getter yields nullopt when the bytes run out or a header is out
// of range, and the caller then fails the whole record.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> in) : in_(in) {}

    size_t left() const { return in_.size() - pos_; }
    // On failure the cursor does not move.
    bool take(size_t n, std::span<const uint8_t>& got) {
        if (left() < n) return false;
        got = in_.subspan(pos_, n);
        pos_ += n;
        return true;
    }
    std::optional<uint64_t> le(int bytes) {
        std::span<const uint8_t> b;
        if (!take(static_cast<size_t>(bytes), b)) return std::nullopt;
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= uint64_t{b[static_cast<size_t>(i)]} << (8 * i);
        return v;
    }
    std::optional<uint8_t> u8() {
        auto v = le(1);
        return v ? std::optional<uint8_t>(static_cast<uint8_t>(*v)) : std::nullopt;
    }

    // One packed byte of `count` variants of `variants` kinds, `per` a byte in
    // base `base`; unused digits must be 0 and the byte within the scheme.
    std::optional<uint8_t> variant(uint32_t variants, uint32_t base) {
        // The byte is accepted only when it lies below both limits. For example, variant(5, 6)
        // accepts 0 to 4.
        auto b = u8();
        if (!b || *b >= base || *b >= variants) return std::nullopt;
        return b;
    }
    std::optional<bool> boolean() {
        // Only 0 and 1 are accepted, so a byte of 2 fails.
        auto b = variant(2, 2);
        return b ? std::optional<bool>(*b == 1) : std::nullopt;
    }
    std::optional<uint16_t> u16() {
        auto v = le(2);
        return v ? std::optional<uint16_t>(static_cast<uint16_t>(*v)) : std::nullopt;
    }
    std::optional<uint32_t> u32() {
        auto h = u8();
        if (!h) return std::nullopt;
        std::optional<uint64_t> min = 0, v;
        // Headers 1 and 3 read a 4-byte minimum before the value. Headers 0 to 4 are the only ones
        // accepted.
        switch (*h) {
            case 0: v = le(4); break;
            case 1: min = le(4), v = le(2); break;
            case 2: v = le(2); break;
            case 3: min = le(4), v = single_run_value(); break;
            case 4: v = single_run_value(); break;
            default: return std::nullopt;
        }
        // Rejects a minimum plus value that overflows 32 bits, for example header 3 with minimum
        // 0xFFFFFFFF and value 1.
        if (!min || !v || *min + *v > 0xFFFFFFFFu) return std::nullopt;
        return static_cast<uint32_t>(*min + *v);
    }
    std::optional<uint64_t> u64() {
        auto h = u8();
        // Odd headers first read an 8-byte minimum. The value width follows from the header: 0
        // reads 8 bytes, 1 and 2 read 4, 3 and 4 read 2, and 5 and 6 read 1.
        if (!h || *h > 6) return std::nullopt;
        std::optional<uint64_t> min = 0;
        if (*h & 1) min = le(8);
        std::optional<uint64_t> v;
        switch (*h) {
            case 0: v = le(8); break;
            case 1: case 2: v = le(4); break;
            case 3: case 4: v = le(2); break;
            default: v = single_run_value(); break;
        }
        if (!min || !v || *v > UINT64_MAX - *min) return std::nullopt;
        return *min + *v;
    }
    // A byte run of one value is the raw byte.
    std::optional<uint64_t> single_run_value() { return le(1); }

    std::optional<std::vector<uint8_t>> byte_run(uint64_t count) {
        std::vector<uint8_t> out;
        if (count < 3) {
            std::span<const uint8_t> b;
            if (!take(static_cast<size_t>(count), b)) return std::nullopt;
            out.assign(b.begin(), b.end());
            return out;
        }
        // The smallest run of this many values (8 a byte after a header)
        // must fit what is left before anything is reserved.
        if (count / 8 + 1 > left()) return std::nullopt;
        auto h = u8();
        // Above 10, k would exceed 5 and index past the tables. Decoding k from the low bit plus
        // the rest inverts both 2k and 2k - 1: for example, 9 gives 1 + 4 = 5.
        if (!h || *h > 10) return std::nullopt;
        const uint32_t k = (*h & 1) + (*h >> 1);
        uint8_t min = 0;
        if (*h & 1) {
            auto m = u8();
            if (!m) return std::nullopt;
            min = *m;
        }
        // For example, 6 values at k = 5 take one byte.
        const uint64_t bytes = (count + kPerByte[k] - 1) / kPerByte[k];
        std::span<const uint8_t> b;
        // Comparing against left() in 64 bits first means a count too large for size_t fails
        // before the cast.
        if (bytes > left() || !take(static_cast<size_t>(bytes), b)) return std::nullopt;
        // At this point count is at most kPerByte[k] times bytes actually present, so a forged
        // count cannot reserve more than the input can fill.
        out.reserve(static_cast<size_t>(count));
        uint32_t scheme = 1;
        // This is base to the power of values per byte: 256, 256, 216, 256, 243 or 256. Writer
        // never makes a byte at or above it.
        for (uint32_t i = 0; i < kPerByte[k]; ++i) scheme *= kBase[k];
        for (size_t i = 0; i < b.size(); ++i) {
            uint32_t byte = b[i];
            if (byte >= scheme) return std::nullopt;
            const uint64_t here = std::min<uint64_t>(kPerByte[k], count - out.size());
            for (uint64_t j = 0; j < here; ++j, byte /= kBase[k]) {
                // With a minimum, a digit can push the value past 255, and that run is refused.
                const uint32_t v = byte % kBase[k] + min;
                if (v > 255) return std::nullopt;
                out.push_back(static_cast<uint8_t>(v));
            }
            if (byte != 0) return std::nullopt;  // digits no value uses
        }
        return out;
    }

private:
    std::span<const uint8_t> in_;
    size_t pos_ = 0;
};

// Every decoding failure gives the same code and text. The default argument records the caller's
// location.
kovrin_error::KovrinError unreadable(kovrin_error::Location where = kovrin_error::Location::here()) {
    return kovrin_error::err_exit_code(kovrin_error::ExitCode::InvalidCompressedWrapper,
                                       "reconstruction data cannot be decoded", where);
}

// The values the estimate and the trials that refine it choose from.
bool analysis_writes(const TokenPredictorParameters& p) {
    // The window the farthest match needs, at most 32 KiB.
    if (p.window_bits > 15) return false;
    // No match is longer than 258: neither the length that ends a search,
    // nor the lazy thresholds, nor an add policy's limit goes beyond it.
    if (p.nice_length > 258) return false;
    if (p.matching.tag == MatchingType::Tag::Lazy && (p.matching.good_length > 258 || p.matching.max_lazy > 258))
        return false;
    if ((p.add_policy.tag == DictionaryAddPolicy::Tag::AddFirst ||
         p.add_policy.tag == DictionaryAddPolicy::Tag::AddFirstAndLast) &&
        p.add_policy.limit > 258)
        return false;
    // Blocks of (64 << k) - 1 tokens for k of 1 to 9, or the 16386 of the
    // record of a stream without matches.
    bool tokens = p.max_tokens_per_block == 16386;
    // For example, k = 1 gives 127 and k = 9 gives 32767.
    for (uint32_t k = 1; k <= 9; ++k) tokens = tokens || p.max_tokens_per_block == (64u << k) - 1;
    if (!tokens) return false;
    // The deepest search, winning depth + 1: at most 4096, and at least 1
    // where there is a hash to search (0 would set no limit at all).
    if (p.max_chain > 4096) return false;
    // Without a hash there is no chain to bound, so max_chain may be 0.
    if (p.hash_algorithm.tag == HashAlgorithmTag::None) return true;
    // The hash tags are ordered, so any tag beyond Crc32c is refused.
    if (p.hash_algorithm.tag > HashAlgorithmTag::Crc32c || p.max_chain == 0) return false;
    if (p.hash_algorithm.tag == HashAlgorithmTag::ZlibRotating) {
        // zlib's hash for a memory level of 1 to 9: m = level + 7 bits,
        // shifted by (m + 2) / 3.
        const uint32_t mask = p.hash_algorithm.mask;
        const uint32_t m = static_cast<uint32_t>(std::bit_width(mask));
        // The mask must be all ones with at least 8 bits, which means at least 256 hash values.
        // For example, mask 0x7FFF gives m = 15 and requires shift 17 / 3 = 5.
        if (m < 8 || mask != (uint32_t{1} << m) - 1 || p.hash_algorithm.shift != (m + 2) / 3) return false;
    }
    return true;
}

}  // namespace

// Maps the refusal to the same error that unreadable data gets.
kovrin_error::Result<void> restorable(const TokenPredictorParameters& parameters) {
    if (!analysis_writes(parameters)) return unreadable();
    return {};
}

// The fields are written in the order read() consumes them, so any change here must be matched
// there.
std::vector<uint8_t> ReconstructionData::encode() const {
    const TokenPredictorParameters& p = parameters;
    Writer w;
    w.boolean(p.matches_at_stream_start);
    w.boolean(p.very_far_matches_detected);
    w.u32(p.window_bits);
    w.u8(static_cast<uint8_t>(p.strategy));
    w.u32(p.nice_length);
    w.u8(static_cast<uint8_t>(p.add_policy.tag));
    // A limit follows only these two tags. read() expects it after tag values 1 and 2.
    if (p.add_policy.tag == DictionaryAddPolicy::Tag::AddFirst) w.u16(p.add_policy.limit);
    if (p.add_policy.tag == DictionaryAddPolicy::Tag::AddFirstAndLast) w.u16(p.add_policy.limit);
    w.u16(p.max_tokens_per_block);
    w.boolean(p.zlib_compatible);
    w.u32(p.max_distance_len3);
    w.u8(static_cast<uint8_t>(p.matching.tag));
    if (p.matching.tag == MatchingType::Tag::Lazy) {
        w.u16(p.matching.good_length);
        w.u16(p.matching.max_lazy);
    }
    w.u32(p.max_chain);
    w.u32(p.min_match_len);
    w.u8(static_cast<uint8_t>(p.hash_algorithm.tag));
    if (p.hash_algorithm.tag == HashAlgorithmTag::ZlibRotating) {
        w.u16(p.hash_algorithm.mask);
        w.u32(p.hash_algorithm.shift);
    }
    w.u8(static_cast<uint8_t>(p.huffman_strategy));
    const uint64_t n = corrections.size();
    // A byte below 255 is the count itself, and 255 means a u64 count follows. For example, 300
    // corrections are written as FF 04 2C 01.
    w.u8(static_cast<uint8_t>(std::min<uint64_t>(n, 255)));
    if (n >= 255) w.u64(n);
    w.byte_run(corrections);
    return std::move(w.out);
}

// Each field is read in encode()'s order, and the first missing or out-of-range field fails the
// whole record.
kovrin_error::Result<ReconstructionData> ReconstructionData::read(std::span<const uint8_t> bytes) {
    auto fail = [] { return unreadable(); };
    Reader r(bytes);
    ReconstructionData d;
    TokenPredictorParameters& p = d.parameters;
    auto b1 = r.boolean(), b2 = r.boolean();
    if (!b1 || !b2) return fail();
    p.matches_at_stream_start = *b1;
    p.very_far_matches_detected = *b2;
    auto window = r.u32();
    // Accepts strategy values 0 to 3.
    auto strategy = r.variant(4, 4);
    auto nice = r.u32();
    // Accepts add-policy tags 0 to 4.
    auto policy = r.variant(5, 6);
    if (!window || !strategy || !nice || !policy) return fail();
    p.window_bits = *window;
    p.strategy = static_cast<CompressionStrategy>(*strategy);
    p.nice_length = *nice;
    p.add_policy.tag = static_cast<DictionaryAddPolicy::Tag>(*policy);
    if (*policy == 1 || *policy == 2) {
        auto limit = r.u16();
        if (!limit) return fail();
        p.add_policy.limit = *limit;
    }
    auto tokens = r.u16();
    auto zlib = r.boolean();
    auto far3 = r.u32();
    auto matching = r.variant(2, 2);
    if (!tokens || !zlib || !far3 || !matching) return fail();
    p.max_tokens_per_block = *tokens;
    p.zlib_compatible = *zlib;
    p.max_distance_len3 = *far3;
    if (*matching == 1) {
        auto good = r.u16(), lazy = r.u16();
        if (!good || !lazy) return fail();
        p.matching = MatchingType::lazy(*good, *lazy);
    }
    auto chain = r.u32();
    auto min_len = r.u32();
    // Accepts hash tags 0 to 7. restorable() narrows these further.
    auto hash = r.variant(8, 16);
    if (!chain || !min_len || !hash) return fail();
    p.max_chain = *chain;
    p.min_match_len = *min_len;
    // Tag 1 is rebuilt below with its mask and shift, which replaces this default.
    p.hash_algorithm = HashAlgorithm::make(static_cast<HashAlgorithmTag>(*hash));
    if (*hash == 1) {
        auto mask = r.u16();
        auto shift = r.u32();
        if (!mask || !shift) return fail();
        p.hash_algorithm = HashAlgorithm::zlib_rotating(*mask, *shift);
    }
    auto huffman = r.variant(4, 4);
    auto len_byte = r.u8();
    if (!huffman || !len_byte) return fail();
    p.huffman_strategy = static_cast<HuffmanStrategy>(*huffman);
    std::optional<uint64_t> len = *len_byte;
    if (*len_byte == 255) len = r.u64();
    if (!len) return fail();
    auto run = r.byte_run(*len);
    // Bytes left after the corrections make the record unreadable.
    if (!run || r.left() != 0) return fail();
    d.corrections = std::move(*run);
    return d;
}

// Both steps give the same code and text, so a caller cannot tell a malformed record from a
// refused one.
kovrin_error::Result<ReconstructionData> ReconstructionData::read_restorable(std::span<const uint8_t> bytes) {
    KOVRIN_TRY(data, read(bytes));
    KOVRIN_CHECK(restorable(data.parameters));
    return data;
}

}  // namespace kovrin::reconstruction_data
