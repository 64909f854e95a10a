// The I/O-style error of calls into the file system and the memory mapper:
// a kind, in the manner of the system's error categories, and a fixed text.
#pragma once

#include <cstdint>
#include <utility>
#include <variant>

namespace zarn::io {

enum class ErrorKind : uint8_t {
    Other,  // the catch-all: the system refused and its reason is not carried
};

struct Error {
    ErrorKind kind = ErrorKind::Other;
    const char* text = "";
};

// A value or an I/O error.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
    Result(Error e) : v_(std::in_place_index<1>, e) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return *std::get_if<0>(&v_); }
    T&& value() && { return std::move(*std::get_if<0>(&v_)); }
    T& operator*() & { return value(); }
    T* operator->() { return &value(); }

    const Error& error() const { return *std::get_if<1>(&v_); }

private:
    std::variant<T, Error> v_;
};

}  // namespace zarn::io
