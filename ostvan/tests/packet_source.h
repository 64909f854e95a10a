// A partition's bytes for the bool decoder's tests, handed out in pieces.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "structs/vpx_bool_reader.h"

namespace ostvan::test {

// Hands the bytes out in pieces of the given sizes, in turn; then ends, or
// fails when `fail_at_end` is set.
class Source : public PacketSource {
public:
    explicit Source(std::vector<uint8_t> bytes, std::vector<size_t> pieces = {}, bool fail_at_end = false)
        : bytes_(std::move(bytes)), pieces_(std::move(pieces)), fail_(fail_at_end) {}
    size_t read(uint8_t* dst, size_t n, IoError& error) override {
        if (at_ == bytes_.size()) {
            if (!fail_) return 0;
            error = IoError{IoKind::Other, "receiving on a closed channel", {}};
            return kFailed;
        }
        size_t k = std::min(n, bytes_.size() - at_);
        if (!pieces_.empty()) k = std::min(k, pieces_[turn_++ % pieces_.size()]);
        std::memcpy(dst, bytes_.data() + at_, k);
        at_ += k;
        return k;
    }

private:
    std::vector<uint8_t> bytes_;
    std::vector<size_t> pieces_;
    bool fail_;
    size_t at_ = 0, turn_ = 0;
};

}  // namespace ostvan::test
