/*
 * Turns a CodecError into its display and debugging texts and compares two errors, and lets panic
 * report a broken invariant and stop the process. Both text forms go through one printf-style
 * helper that formats into a 256-byte stack buffer and allocates only when the text is longer.
 */
#include "error.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zarn {

void panic(const char* what) noexcept {
    std::fprintf(stderr, "zarn: fatal: %s\n", what);
    // abort does not flush stdio streams, so the flush makes sure the message is written even if
    // stderr was made buffered.
    std::fflush(stderr);
    std::abort();
}

}  // namespace zarn

namespace zarn::error {

namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return std::string();
    // vsnprintf returns the full length even when it cuts the text, so a text of 300 characters
    // gives n = 300 and is formatted a second time into a string of 301 bytes, whose last byte
    // takes the terminator and is then cut off.
    if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n) + 1, '\0');
    // The first vsnprintf used up ap, so it has to be started again before the second pass.
    va_start(ap, fmt);
    std::vsnprintf(out.data(), out.size(), fmt, ap);
    va_end(ap);
    out.resize(static_cast<size_t>(n));
    return out;
}

// A null text prints and compares as the empty string, so corrupted(nullptr) equals corrupted("").
const char* text_or_empty(const char* t) { return t ? t : ""; }

}  // namespace

std::string CodecError::message() const {
    switch (kind_) {
        case Kind::InvalidMagic:
            return "Invalid magic block header";
        case Kind::UnsupportedVersion:
            return format("Unsupported bitstream version: %u", unsigned{version()});
        case Kind::CorruptedBitstream:
            return std::string("Corrupted bitstream: ") + text_or_empty(text_);
        case Kind::OffsetOutOfBounds:
            return format("Match offset out of bounds: offset=%" PRIu64 ", available=%" PRIu64, a_, b_);
        case Kind::OutputBufferTooSmall:
            return format("Output buffer too small: required=%" PRIu64 ", provided=%" PRIu64, a_, b_);
        case Kind::ChecksumMismatch:
            // expected and computed print here as 8 hex digits, while debug() prints the same
            // values in decimal.
            return format("CRC32 checksum mismatch: expected=0x%08" PRIX32 ", computed=0x%08" PRIX32,
                          expected(), computed());
    }
    // Reached only when kind_ holds a value that is none of the enumerators.
    return std::string();
}

std::string CodecError::debug() const {
    switch (kind_) {
        case Kind::InvalidMagic:
            return "InvalidMagic";
        case Kind::UnsupportedVersion:
            return format("UnsupportedVersion(%u)", unsigned{version()});
        case Kind::CorruptedBitstream:
            return std::string("CorruptedBitstream(\"") + text_or_empty(text_) + "\")";
        case Kind::OffsetOutOfBounds:
            return format("OffsetOutOfBounds { offset: %" PRIu64 ", available: %" PRIu64 " }", a_, b_);
        case Kind::OutputBufferTooSmall:
            return format("OutputBufferTooSmall { required: %" PRIu64 ", provided: %" PRIu64 " }", a_, b_);
        case Kind::ChecksumMismatch:
            return format("ChecksumMismatch { expected: %" PRIu32 ", computed: %" PRIu32 " }", expected(),
                          computed());
    }
    return std::string();
}

bool CodecError::operator==(const CodecError& o) const {
    if (kind_ != o.kind_ || a_ != o.a_ || b_ != o.b_) return false;
    // Only CorruptedBitstream sets text_; every other kind is equal when its kind and two numbers
    // are.
    if (kind_ != Kind::CorruptedBitstream) return true;
    return std::strcmp(text_or_empty(text_), text_or_empty(o.text_)) == 0;
}

}  // namespace zarn::error
