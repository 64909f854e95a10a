// A fuzz input's bytes as a partition's packet source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "structs/vpx_bool_reader.h"

namespace ostvan::fuzz {

class Span : public PacketSource {
public:
    Span(const uint8_t* d, size_t n) : d_(d), n_(n) {}
    size_t read(uint8_t* dst, size_t n, IoError&) override {
        const size_t k = n < n_ - at_ ? n : n_ - at_;
        if (k) std::memcpy(dst, d_ + at_, k);
        at_ += k;
        return k;
    }

private:
    const uint8_t* d_;
    size_t n_, at_ = 0;
};

}  // namespace ostvan::fuzz
