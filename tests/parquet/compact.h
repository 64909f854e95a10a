// A small Thrift compact writer for hand-made Parquet footers and page headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bytes.h"
#include "record/varint.h"

namespace zarn::test {

// Builds Thrift compact-protocol bytes in out by chained calls; prev_ keeps, for each open struct,
// the last field id written, which each field header is encoded against.
class Compact {
public:
    Bytes out;

    // Opens a nested struct whose field ids count again from 0; each begin needs a matching end.
    Compact& begin() {
        prev_.push_back(0);
        return *this;
    }
    // Writes the stop byte 0 that closes the current struct and returns to the last field id of
    // the enclosing one.
    Compact& end() {
        out.push_back(0);
        prev_.pop_back();
        return *this;
    }
    // A field header, in the short form when the id follows closely.
    Compact& field(int id, unsigned type) {
        // Example: after id 1, field(4, 5) gives delta 3 and the single byte 0x35; field(20, 5)
        // has delta 19, so it writes 0x05 and then the zigzag id.
        const int delta = id - prev_.back();
        if (delta > 0 && delta <= 15) {
            out.push_back(static_cast<uint8_t>((delta << 4) | type));
        } else {
            out.push_back(static_cast<uint8_t>(type));
            zigzag(id);
        }
        prev_.back() = id;
        return *this;
    }
    Compact& zigzag(int64_t v) {
        // For a negative v, v >> 63 is all ones, so -1 maps to 1 and 1 maps to 2.
        record::put_varint(out, (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
        return *this;
    }
    Compact& i32(int id, int64_t v) { return field(id, 5).zigzag(v); }
    Compact& i64(int id, int64_t v) { return field(id, 6).zigzag(v); }
    Compact& binary(int id, const std::string& s) {
        field(id, 8);
        record::put_varint(out, s.size());
        out.insert(out.end(), s.begin(), s.end());
        return *this;
    }
    // Example: three i32 elements (5) give 0x35; a count of 15 or more writes 0xF0 | elem and then
    // the count as a varint. Struct elements still need begin and end around each one.
    Compact& list(int id, unsigned elem, uint64_t count) {
        field(id, 9);
        if (count < 15) {
            out.push_back(static_cast<uint8_t>((count << 4) | elem));
        } else {
            out.push_back(static_cast<uint8_t>(0xF0 | elem));
            record::put_varint(out, count);
        }
        return *this;
    }
    Compact& raw(std::initializer_list<uint8_t> bytes) {
        out.insert(out.end(), bytes);
        return *this;
    }

private:
    // Starts with one 0 so that top-level fields can be written without calling begin.
    std::vector<int> prev_{0};
};

// "PAR1", the body, the footer, its length and "PAR1" again.
inline Bytes parquet_file(const Bytes& body, const Bytes& footer) {
    Bytes f = {'P', 'A', 'R', '1'};
    append(f, body.data(), body.size());
    append(f, footer.data(), footer.size());
    // The footer length is written as a little-endian u32 just before the closing magic.
    append_u32le(f, static_cast<uint32_t>(footer.size()));
    f.insert(f.end(), {'P', 'A', 'R', '1'});
    return f;
}

}  // namespace zarn::test
