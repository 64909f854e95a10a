// Raw JPEG header bytes for the tests: segments, and a small complete header
// (tables, frame, scan) of chosen geometry.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace ostvan::test {

using Bytes = std::vector<uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// FF marker, big-endian length (body + 2), body.
inline Bytes segment(uint8_t marker, const Bytes& body) {
    const size_t len = body.size() + 2;
    Bytes s = {0xFF, marker, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    s.insert(s.end(), body.begin(), body.end());
    return s;
}

// An 8-bit table of one value in slot `slot`.
inline Bytes dqt(uint8_t slot, uint8_t value = 1) {
    Bytes body = {slot};
    body.insert(body.end(), 64, value);
    return segment(0xDB, body);
}

struct Comp {
    uint8_t id, sampling, qtable;
};

inline Bytes sof(uint8_t marker, uint16_t width, uint16_t height, std::initializer_list<Comp> comps) {
    Bytes body = {8, static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
                  static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width), static_cast<uint8_t>(comps.size())};
    for (const auto& c : comps) body.insert(body.end(), {c.id, c.sampling, c.qtable});
    return segment(marker, body);
}

// A scan over the given component ids with tables 0/0.
inline Bytes sos(std::initializer_list<uint8_t> ids, uint8_t ss = 0, uint8_t se = 63, uint8_t ahal = 0) {
    Bytes body = {static_cast<uint8_t>(ids.size())};
    for (uint8_t id : ids) body.insert(body.end(), {id, 0x00});
    body.insert(body.end(), {ss, se, ahal});
    return segment(0xDA, body);
}

// The header after SOI of a baseline file with one luma component, up to the
// first scan's data.
inline Bytes gray_header(uint16_t width, uint16_t height) {
    return cat({dqt(0), sof(0xC0, width, height, {{1, 0x11, 0}}), sos({1})});
}

}  // namespace ostvan::test
