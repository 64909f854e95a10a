// The partition's boolean decoder: start, top-up and the multi-bit reads.
#include "structs/vpx_bool_reader.h"

namespace ostvan {

namespace {

// Entry zeros << 8 | ones holds 256 x zeros / (zeros + ones), always below 256: counts 1 and 1
// give 128, and 255 and 1 give 255. Entries with either count at 0 stay 0.
constexpr std::array<uint8_t, 65536> make_prob_lookup() {
    std::array<uint8_t, 65536> t{};
    for (unsigned zeros = 1; zeros < 256; ++zeros)
        for (unsigned ones = 1; ones < 256; ++ones) t[zeros << 8 | ones] = static_cast<uint8_t>(256 * zeros / (zeros + ones));
    return t;
}

// Reads until n bytes or the end of the data.
size_t read_up_to(PacketSource& source, uint8_t* dst, size_t n, IoError& error) {
    size_t got = 0;
    // A source may return fewer bytes than asked, and a return of 0 marks the end of the data.
    while (got < n) {
        const size_t r = source.read(dst + got, n - got, error);
        if (r == PacketSource::kFailed) return PacketSource::kFailed;
        if (r == 0) break;
        got += r;
    }
    return got;
}

}  // namespace

alignas(64) const std::array<uint8_t, 65536> PROB_LOOKUP = make_prob_lookup();

Result<VPXBoolReader> VPXBoolReader::create(PacketSource& source, uint64_t implied_limit, Location where) {
    VPXBoolReader r(source);
    r.implied_limit_ = implied_limit;
    uint8_t b[7] = {};
    IoError error;
    const size_t got = read_up_to(source, b, 7, error);
    if (got == PacketSource::kFailed) return from_io(std::move(error), where);
    // Bit 7 is a marker below the seven data bytes in bits 63..8, and top_up finds it to learn how
    // much room is free.
    uint64_t value = 128;
    for (int i = 0; i < 7; ++i) value |= uint64_t{b[i]} << (56 - 8 * i);
    if (b[0] >= 0x80) return err_exit_code(7, "StreamInconsistent", where);
    r.value_ = value;
    r.data_ = got;
    // Bytes missing at the end count as implied zeros and are checked against implied_limit.
    OSTVAN_TRY(r.imply(7 - got, where));
    return r;
}

Status VPXBoolReader::imply(size_t bytes, Location where) {
    implied_ += bytes;
    if (implied_ > implied_limit_) return from_io(short_read(), where);
    return {};
}

Status VPXBoolReader::top_up(Location where) {
    // m is the marker's position, with k = m / 8 whole bytes of room below it: m 23 gives 2 bytes
    // at shifts 16 and 8 and a new marker at bit 7.
    const unsigned m = static_cast<unsigned>(__builtin_ctzll(value_));
    value_ ^= uint64_t{1} << m;
    value_ |= uint64_t{1} << (m & 7);
    const unsigned k = m / 8;
    // k is at most 7 because m is at most 63.
    uint8_t b[8];
    IoError error;
    const size_t got = read_up_to(*source_, b, k, error);
    if (got == PacketSource::kFailed) return from_io(std::move(error), where);
    for (size_t j = 0; j < got; ++j) value_ |= uint64_t{b[j]} << (m - 7 - 8 * j);
    data_ += got;
    if (got < k) OSTVAN_TRY(imply(k - got, where));
    return {};
}

Result<unsigned> VPXBoolReader::decode_tree(Branch* branches, unsigned k) {
    unsigned t = 1;
    for (unsigned i = 0; i < k; ++i) {
        OSTVAN_ASSIGN(const bool bit, decode_bit(branches[t]));
        // Walks an implicit binary tree from node 1: with k 2, bits 1 then 0 reach node 6, which
        // returns 2.
        t = 2 * t + bit;
    }
    return t - (1u << k);
}

Result<unsigned> VPXBoolReader::decode_exponent(Branch* branches) {
    for (unsigned i = 0; i < 11; ++i) {
        OSTVAN_ASSIGN(const bool bit, decode_bit(branches[i]));
        // Counts the 1 bits before the first 0, up to a maximum of 11.
        if (!bit) return i;
    }
    return 11u;
}

Result<int> VPXBoolReader::decode_sign(Branch& branch) {
    OSTVAN_ASSIGN(const bool bit, decode_bit(branch));
    return bit ? 1 : -1;
}

Result<uint32_t> VPXBoolReader::decode_residual_bits(Branch* per_position, unsigned count) {
    uint32_t v = 0;
    // Reads the most significant bit first, with one branch per bit position: bits 1, 0, 1 over
    // count 3 give 5.
    for (unsigned i = count; i-- > 0;) {
        OSTVAN_ASSIGN(const bool bit, decode_bit(per_position[i]));
        v = v << 1 | bit;
    }
    return v;
}

}  // namespace ostvan
