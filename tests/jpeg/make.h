// Hand-made JPEG files for the edge cases: segments, and scan bits written
// by hand with tables whose codes are easy to write.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace zarn::jpg::test {

using Buf = std::vector<uint8_t>;

inline Buf cat(std::initializer_list<Buf> parts) {
    Buf out;
    for (const Buf& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Buf seg(uint8_t marker, const Buf& payload) {
    const size_t len = payload.size() + 2;
    return cat({{0xFF, marker, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)}, payload});
}

inline const Buf kSoi{0xFF, 0xD8}, kEoi{0xFF, 0xD9};

// A table of 64 ones.
inline Buf dqt(uint8_t slot = 0) {
    Buf p(65, 1);
    p[0] = slot;
    return seg(0xDB, p);
}

struct Comp {
    uint8_t id = 1, hv = 0x11, tq = 0;
};

inline Buf sof(uint16_t w, uint16_t h, const std::vector<Comp>& comps, uint8_t marker = 0xC0, uint8_t precision = 8) {
    Buf p{precision, static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h), static_cast<uint8_t>(w >> 8),
          static_cast<uint8_t>(w), static_cast<uint8_t>(comps.size())};
    for (const Comp& c : comps) p.insert(p.end(), {c.id, c.hv, c.tq});
    return seg(marker, p);
}

inline Buf dht(uint8_t tc_th, const std::array<uint8_t, 16>& counts, const Buf& symbols) {
    Buf p{tc_th};
    p.insert(p.end(), counts.begin(), counts.end());
    p.insert(p.end(), symbols.begin(), symbols.end());
    return seg(0xC4, p);
}

// DC slot 0: sizes 0-15 with 4-bit codes equal to the size. AC slot 0:
// symbols 0-254 with 8-bit codes equal to the symbol (0xFF has none).
inline Buf simple_tables() {
    Buf dc(16), ac(255);
    for (int i = 0; i < 16; ++i) dc[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 255; ++i) ac[i] = static_cast<uint8_t>(i);
    std::array<uint8_t, 16> dcc{}, acc{};
    dcc[3] = 16;
    acc[7] = 255;
    return cat({dht(0x00, dcc, dc), dht(0x10, acc, ac)});
}

inline Buf sos(const std::vector<std::pair<uint8_t, uint8_t>>& sels, uint8_t ss = 0, uint8_t se = 63, uint8_t ahal = 0) {
    Buf p{static_cast<uint8_t>(sels.size())};
    for (auto [id, t] : sels) p.insert(p.end(), {id, t});
    p.insert(p.end(), {ss, se, ahal});
    return seg(0xDA, p);
}

inline Buf dri(uint16_t n) { return seg(0xDD, {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}); }

// Scan bits, most significant first, every 0xFF byte stuffed.
class ScanBits {
public:
    ScanBits& put(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            cur_ = static_cast<uint8_t>(cur_ << 1 | (v >> i & 1));
            if (++fill_ == 8) flush();
        }
        return *this;
    }
    // Blocks in the simple tables: a DC size with its extra bits, AC symbols
    // with theirs, EOB.
    ScanBits& dc(int size, uint32_t extra = 0) { return put(size, 4).put(extra, size); }
    ScanBits& ac(uint8_t symbol, uint32_t extra = 0) { return put(symbol, 8).put(extra, symbol & 15); }
    ScanBits& eob() { return ac(0x00); }
    // Completes the byte with the low bits of `fill` (ones by default).
    ScanBits& end(uint32_t fill = 0xFF) {
        if (fill_) put(fill, 8 - fill_);
        return *this;
    }
    ScanBits& marker(uint8_t m) {
        end();
        bytes.insert(bytes.end(), {0xFF, m});
        return *this;
    }
    int loose() const { return fill_; }
    Buf bytes;

private:
    void flush() {
        bytes.push_back(cur_);
        if (cur_ == 0xFF) bytes.push_back(0x00);
        cur_ = 0;
        fill_ = 0;
    }
    uint8_t cur_ = 0;
    int fill_ = 0;
};

// A one-component image coded with the simple tables, `ri` (when non-zero)
// set before the scan, and `scan` as its entropy-coded data.
inline Buf gray(uint16_t w, uint16_t h, const Buf& scan, uint16_t ri = 0) {
    return cat({kSoi, dqt(), sof(w, h, {Comp{}}), simple_tables(), ri ? dri(ri) : Buf{}, sos({{1, 0x00}}), scan, kEoi});
}

// A grey image whose every block costs two bits, a one-bit DC code (size
// 0) and a one-bit end of block: the most blocks a real file of its length
// holds. `blocks` is a multiple of 4, so its scan is whole zero bytes.
inline Buf two_bits_a_block(uint16_t w, uint16_t h, bool with_scan = true) {
    std::array<uint8_t, 16> one_code{};
    one_code[0] = 1;
    const size_t blocks = size_t{(w + 7u) / 8u} * ((h + 7u) / 8u);
    return cat({kSoi, dqt(), sof(w, h, {Comp{}}), dht(0x00, one_code, {0}), dht(0x10, one_code, {0}), sos({{1, 0x00}}),
                with_scan ? Buf(blocks / 4, 0x00) : Buf{}, kEoi});
}

}  // namespace zarn::jpg::test
