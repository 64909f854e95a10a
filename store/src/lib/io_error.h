// The store's error value (an I/O-style kind with a message) and the result
// type that every store operation and every backend returns.
//
// Errors are values: nothing in the store throws, and the C boundary turns a
// failed result into a return code. An Error owns its message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "error.h"

namespace zarn_store {

// The kinds a caller may act on; the message carries the rest.
enum class ErrorKind : uint8_t {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    InvalidInput,
    InvalidData,
    TimedOut,
    Interrupted,
    UnexpectedEof,
    Unsupported,
    OutOfMemory,
    Other,
};

class Error {
public:
    Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    // An operating-system failure: the kind that fits the errno value, and a
    // message of the form "No such file or directory (os error 2)".
    static Error from_errno(int err);
    static Error other(std::string message) { return Error(ErrorKind::Other, std::move(message)); }
    static Error invalid_input(std::string message) {
        return Error(ErrorKind::InvalidInput, std::move(message));
    }

    ErrorKind kind() const { return kind_; }
    const std::string& message() const { return message_; }

private:
    ErrorKind kind_;
    std::string message_;
};

// Damaged store data: kind InvalidData, message "store: " followed by text.
Error bad(std::string_view text);

// A codec failure met while decoding stored data: kind InvalidData, carrying
// the codec's own message.
Error from_codec(const zarn::CodecError& e);

// A value or an Error; the store's counterpart of zarn::Result.
template <class T>
class [[nodiscard]] Result {
public:
    Result(const T& v) : v_(std::in_place_index<0>, v) {}
    Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return *std::get_if<0>(&v_); }
    const T& value() const& { return *std::get_if<0>(&v_); }
    T&& value() && { return std::move(*std::get_if<0>(&v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& { return *std::get_if<1>(&v_); }
    Error&& error() && { return std::move(*std::get_if<1>(&v_)); }

private:
    std::variant<T, Error> v_;
};

// Success, or an Error.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const Error& error() const& { return *std::get_if<1>(&v_); }
    Error&& error() && { return std::move(*std::get_if<1>(&v_)); }

private:
    std::variant<std::monostate, Error> v_;
};

using Status = Result<void>;

}  // namespace zarn_store

// Propagate a failed store Result out of the current function.
#define ZARN_STORE_TRY_IMPL(tmp, decl, expr)            \
    auto tmp = (expr);                                  \
    if (!tmp.ok()) return std::move(tmp).error();       \
    decl = std::move(tmp).value()
// ZARN_STORE_TRY(auto x, f()) declares x from f()'s value or returns its error.
#define ZARN_STORE_TRY(decl, expr) ZARN_STORE_TRY_IMPL(ZARN_CONCAT(zarn_store_try_, __LINE__), decl, expr)
// ZARN_STORE_CHECK(f()) returns the error of a failed Status.
#define ZARN_STORE_CHECK(expr)                                          \
    do {                                                                \
        auto zarn_store_check_ = (expr);                                \
        if (!zarn_store_check_.ok()) return std::move(zarn_store_check_).error(); \
    } while (0)
