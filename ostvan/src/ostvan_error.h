// Results of the legacy reader: a value or an OstvanError, the one way to
// raise a new error, and the conversions of foreign failures into one.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "ostvan.h"

namespace ostvan {

// A new error carrying the caller's location: the one way decoder code
// raises. Converts into a Result of any value type.
OstvanError err_exit_code(uint16_t exit_code, std::string message, Location where = Location::here());

// Moves the error on with one more location line.
inline OstvanError context(OstvanError e, Location where = Location::here()) {
    e.add_context(where);
    return e;
}

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(OstvanError error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    OstvanError& error() { return std::get<1>(v_); }
    OstvanError take_error() { return std::move(std::get<1>(v_)); }

private:
    std::variant<T, OstvanError> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() noexcept = default;
    Result(OstvanError error) noexcept : e_(std::move(error)) {}

    bool ok() const noexcept { return !e_; }
    OstvanError& error() { return e_; }
    OstvanError take_error() { return std::move(e_); }
    // Adds the caller's location to an error; a success passes unchanged.
    Result context(Location where = Location::here()) && {
        if (e_) e_.add_context(where);
        return std::move(*this);
    }

private:
    OstvanError e_;
};

using Status = Result<void>;

// Integer conversion that does not fit: code 1000 with the conversion's text.
template <class To, class From>
Result<To> convert_int(From v, Location where = Location::here()) {
    static_assert(std::is_integral_v<To> && std::is_integral_v<From>);
    if (std::in_range<To>(v)) return static_cast<To>(v);
    return err_exit_code(1000,
                         std::cmp_less(v, 0) ? "number too small to fit in target type"
                                             : "number too large to fit in target type",
                         where);
}

// An I/O failure of a byte source. A source may carry an OstvanError inside,
// which the conversion hands back untouched.
enum class IoKind : uint8_t { UnexpectedEof, Other };
struct IoError {
    IoKind kind = IoKind::Other;
    std::string text;
    OstvanError inner;
};

// The text of a read that ran short.
IoError short_read();
// Code 3 for an unexpected end of input, 33 for any other failure.
OstvanError from_io(IoError e, Location where = Location::here());
// Code 103: the other side of a channel is gone.
OstvanError send_on_closed_channel(Location where = Location::here());
OstvanError receive_on_closed_channel(Location where = Location::here());

}  // namespace ostvan

// Passes a callee's error on unchanged.
#define OSTVAN_TRY(expr)                                                        \
    do {                                                                        \
        if (auto ostvan_try_ = (expr); !ostvan_try_.ok()) return ostvan_try_.take_error(); \
    } while (0)

// Passes a callee's error on with this statement's location.
#define OSTVAN_TRY_CTX(expr)                                                    \
    do {                                                                        \
        if (auto ostvan_try_ = (expr); !ostvan_try_.ok())                       \
            return ::ostvan::context(ostvan_try_.take_error());                 \
    } while (0)

#define OSTVAN_CAT_(a, b) a##b
#define OSTVAN_CAT(a, b) OSTVAN_CAT_(a, b)
// `decl = value of expr`, or return its error unchanged.
#define OSTVAN_ASSIGN(decl, expr)                                                         \
    auto OSTVAN_CAT(ostvan_res_, __LINE__) = (expr);                                      \
    if (!OSTVAN_CAT(ostvan_res_, __LINE__).ok()) return OSTVAN_CAT(ostvan_res_, __LINE__).take_error(); \
    decl = std::move(OSTVAN_CAT(ostvan_res_, __LINE__)).value()
// The same, adding this statement's location to the error.
#define OSTVAN_ASSIGN_CTX(decl, expr)                                                     \
    auto OSTVAN_CAT(ostvan_res_, __LINE__) = (expr);                                      \
    if (!OSTVAN_CAT(ostvan_res_, __LINE__).ok())                                          \
        return ::ostvan::context(OSTVAN_CAT(ostvan_res_, __LINE__).take_error());         \
    decl = std::move(OSTVAN_CAT(ostvan_res_, __LINE__)).value()
