// The codec's error value and the small result type every decoder returns.
//
// Decoders never stop the process on bad input: they hand back a CodecError.
// A CodecError owns nothing (its texts are static), so it is copied freely.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zarn {

// A broken internal invariant: nothing can recover, and nothing at the C
// boundary could catch an exception, so say why and stop.
[[noreturn]] void panic(const char* what) noexcept;

}  // namespace zarn

// Invariant checks with fixed texts; never used for input validation.
#define ZARN_ASSERT(cond, text)            \
    do {                                   \
        if (!(cond)) ::zarn::panic(text);  \
    } while (0)

namespace zarn::error {

class CodecError {
public:
    // The tag order is part of the interface: callers at the C boundary map
    // tag 4 to its own return code.
    enum class Kind : uint8_t {
        InvalidMagic = 0,
        UnsupportedVersion = 1,
        CorruptedBitstream = 2,
        OffsetOutOfBounds = 3,
        OutputBufferTooSmall = 4,
        ChecksumMismatch = 5,
    };

    static constexpr CodecError invalid_magic() { return CodecError(Kind::InvalidMagic, nullptr, 0, 0); }
    static constexpr CodecError unsupported_version(uint16_t version) {
        return CodecError(Kind::UnsupportedVersion, nullptr, version, 0);
    }
    static constexpr CodecError corrupted(const char* text) {
        return CodecError(Kind::CorruptedBitstream, text, 0, 0);
    }
    static constexpr CodecError offset_out_of_bounds(uint64_t offset, uint64_t available) {
        return CodecError(Kind::OffsetOutOfBounds, nullptr, offset, available);
    }
    static constexpr CodecError output_too_small(uint64_t required, uint64_t provided) {
        return CodecError(Kind::OutputBufferTooSmall, nullptr, required, provided);
    }
    static constexpr CodecError checksum_mismatch(uint32_t expected, uint32_t computed) {
        return CodecError(Kind::ChecksumMismatch, nullptr, expected, computed);
    }

    constexpr Kind kind() const { return kind_; }
    constexpr uint8_t tag() const { return static_cast<uint8_t>(kind_); }

    // Field accessors; each is meaningful only for its own variant.
    constexpr uint16_t version() const { return static_cast<uint16_t>(a_); }
    constexpr const char* text() const { return text_; }
    constexpr uint64_t offset() const { return a_; }
    constexpr uint64_t available() const { return b_; }
    constexpr uint64_t required() const { return a_; }
    constexpr uint64_t provided() const { return b_; }
    constexpr uint32_t expected() const { return static_cast<uint32_t>(a_); }
    constexpr uint32_t computed() const { return static_cast<uint32_t>(b_); }

    // The display form, e.g. "Corrupted bitstream: Truncated block header".
    std::string message() const;
    // The debugging form, e.g. "OffsetOutOfBounds { offset: 9, available: 4 }".
    std::string debug() const;

    // Same variant and same fields. Texts of CorruptedBitstream compare by
    // content, since the same check may be compiled into several objects.
    bool operator==(const CodecError& o) const;

private:
    constexpr CodecError(Kind k, const char* text, uint64_t a, uint64_t b)
        : kind_(k), text_(text), a_(a), b_(b) {}

    Kind kind_;
    const char* text_;
    uint64_t a_;
    uint64_t b_;
};

}  // namespace zarn::error

namespace zarn {

using error::CodecError;

// A value or a CodecError. Kept deliberately small: construction from either,
// a test, and access.
template <class T>
class [[nodiscard]] Result {
public:
    Result(const T& v) : v_(std::in_place_index<0>, v) {}
    Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
    Result(CodecError e) : v_(std::in_place_index<1>, e) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return *std::get_if<0>(&v_); }
    const T& value() const& { return *std::get_if<0>(&v_); }
    T&& value() && { return std::move(*std::get_if<0>(&v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const CodecError& error() const { return *std::get_if<1>(&v_); }

private:
    std::variant<T, CodecError> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() : err_(CodecError::invalid_magic()), ok_(true) {}
    Result(CodecError e) : err_(e), ok_(false) {}

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const CodecError& error() const { return err_; }

private:
    CodecError err_;
    bool ok_;
};

}  // namespace zarn

// Propagate a failed Result out of the current function.
#define ZARN_CONCAT_INNER(a, b) a##b
#define ZARN_CONCAT(a, b) ZARN_CONCAT_INNER(a, b)
#define ZARN_TRY_IMPL(tmp, decl, expr)        \
    auto tmp = (expr);                        \
    if (!tmp.ok()) return tmp.error();        \
    decl = std::move(tmp).value()
// ZARN_TRY(auto x, f()) declares x from the value of f() or returns its error.
#define ZARN_TRY(decl, expr) ZARN_TRY_IMPL(ZARN_CONCAT(zarn_try_, __LINE__), decl, expr)
// ZARN_CHECK(f()) returns the error of a Result<void>-like value.
#define ZARN_CHECK(expr)                                    \
    do {                                                    \
        auto zarn_check_ = (expr);                          \
        if (!zarn_check_.ok()) return zarn_check_.error();  \
    } while (0)
