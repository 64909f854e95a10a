/*
 * Reads the packets a partition receives on its channel as one continuous byte stream. read serves
 * bytes from the current packet and goes to the channel only when that packet is used up.
 * read_slow takes the next non-empty packet, or records the end message in end_of_input_, after
 * which nothing more is received. known_size adds the queued packets to what is left, but only
 * once an end message is queued.
 */
#include "structs/multiplexer.h"

#include <algorithm>
#include <cstring>

namespace ostvan {

size_t MultiplexReader::read(uint8_t* dst, size_t n, IoError& error) {
    if (n == 0) return 0;
    while (position_ == packet_.size()) {
        if (end_of_input_) return 0;
        bool failed = false;
        // A closed channel without an end message returns kFailed with `error` set, while a
        // reached end returns 0.
        if (!read_slow(error, failed)) return failed ? kFailed : 0;
    }
    const size_t k = std::min(n, packet_.size() - position_);
    std::memcpy(dst, packet_.data() + position_, k);
    position_ += k;
    return k;
}

std::optional<uint64_t> MultiplexReader::known_size() const {
    if (end_of_input_) return 0;
    uint64_t bytes = packet_.size() - position_;
    bool end = false;
    // Counting stops at the first queued end message, so packets queued after it are not counted.
    receiver_.peek([&](const Message& m) {
        if (end) return;
        end = m.end_of_input;
        bytes += m.data.size();
    });
    if (!end) return std::nullopt;
    return bytes;
}

bool MultiplexReader::read_slow(IoError& error, bool& failed) {
    for (;;) {
        auto m = receiver_.recv();
        if (!m) {
            error = IoError{IoKind::Other, "receiving on a closed channel", {}};
            failed = true;
            return false;
        }
        if (m->end_of_input) {
            end_of_input_ = true;
            return false;
        }
        if (m->data.empty()) continue;
        packet_ = std::move(m->data);
        position_ = 0;
        return true;
    }
}

}  // namespace ostvan
