// The engine's error value: an exit code and a message that grows by one
// "\n at path:line:col" per raising or passing step, and the small result
// type every fallible engine operation returns.
//
// An error is one owned pointer, so an error result costs no more than the
// value it stands in for; it is moved, never copied.
#pragma once

#include <cstdint>
#include <memory>
#if !defined(__clang__)
#include <source_location>
#endif
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kovrin::kovrin_error {

// The values are part of the interface: callers may compare them, and the
// gap at 13 and the codes this engine never raises belong to it.
enum class ExitCode : uint8_t {
    ReadDeflate = 1,
    InvalidPredictionData = 2,
    AnalyzeFailed = 3,
    RecompressFailed = 4,
    RoundtripMismatch = 5,
    ReadBlock = 6,
    PredictBlock = 7,
    PredictTree = 8,
    RecreateBlock = 9,
    RecreateTree = 10,
    EncodeBlock = 11,
    InvalidCompressedWrapper = 12,
    ZstdError = 14,
    InvalidParameterHeader = 15,
    ShortRead = 16,
    OsError = 17,
    GeneralFailure = 18,
    InvalidIDat = 19,
    MatchNotFound = 20,
    InvalidDeflate = 21,
    NoCompressionCandidates = 22,
    InvalidParameter = 23,
    AssertionFailure = 24,
    NonZeroPadding = 25,
    PredictionFailure = 26,
    PlainTextLimit = 27,
    WebPDecodeError = 28,
    OutOfMemory = 29,
};

// The code's name as the debug form prints it; empty for a value that is no code.
std::string_view exit_code_name(ExitCode code);

// A place in the engine's source, taken from the caller through default
// arguments: clang's builtins (clang 14 with libstdc++ has no working
// std::source_location), GCC's std::source_location (GCC has no column builtin).
struct Location {
    const char* file;
    int line;
    int column;

#if defined(__clang__)
    static constexpr Location here(const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                                   int column = __builtin_COLUMN()) {
        return Location{file, line, column};
    }
#else
    static constexpr Location here(std::source_location s = std::source_location::current()) {
        return Location{s.file_name(), static_cast<int>(s.line()), static_cast<int>(s.column())};
    }
#endif
};

struct KovrinErrorInternal {
    ExitCode exit_code;
    std::string message;
};

class KovrinError {
public:
    // The message is copied; no location is added.
    static KovrinError create(ExitCode code, std::string_view message);

    KovrinError(KovrinError&&) noexcept = default;
    KovrinError& operator=(KovrinError&&) noexcept = default;
    KovrinError(const KovrinError&) = delete;
    KovrinError& operator=(const KovrinError&) = delete;

    ExitCode exit_code() const { return inner_->exit_code; }
    const std::string& message() const { return inner_->message; }

    // Appends "\n at " and the location, its path relative to the engine's sources.
    void add_context(Location where = Location::here());
    // Appends what a propagating step knows of the failure, directly after
    // the trail so far; that step's location follows with add_context.
    void append_text(std::string_view text) { inner_->message += text; }

    // "KovrinErrorInternal { exit_code: Name, message: "..." }"
    std::string debug_string() const;

private:
    explicit KovrinError(std::unique_ptr<KovrinErrorInternal> inner) : inner_(std::move(inner)) {}
    std::unique_ptr<KovrinErrorInternal> inner_;
};

// The one way engine code raises a new error: the error with the raising place.
KovrinError err_exit_code(ExitCode code, std::string_view message, Location where = Location::here());

// Running out of compressed input or of a byte cursor: code 16 with the
// text the end-of-data report carries, and the reader's location.
KovrinError short_read(Location where = Location::here());

// A value or the error that stands in for it.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(KovrinError error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }

    KovrinError& error() & { return std::get<1>(v_); }
    const KovrinError& error() const& { return std::get<1>(v_); }
    KovrinError&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, KovrinError> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(KovrinError error) : error_(std::make_unique<KovrinError>(std::move(error))) {}

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    KovrinError& error() & { return *error_; }
    const KovrinError& error() const& { return *error_; }
    KovrinError&& error() && { return std::move(*error_); }

private:
    std::unique_ptr<KovrinError> error_;
};

}  // namespace kovrin::kovrin_error

// Passes an error of `expr` on unchanged, else binds its value to `var`.
#define KOVRIN_TRY(var, expr)                                  \
    auto var##_result_ = (expr);                               \
    if (!var##_result_.ok()) return std::move(var##_result_).error(); \
    auto var = std::move(var##_result_).value()

// Passes an error of a value-less `expr` on unchanged.
#define KOVRIN_CHECK(expr)                                      \
    do {                                                        \
        auto kovrin_check_ = (expr);                            \
        if (!kovrin_check_.ok()) return std::move(kovrin_check_).error(); \
    } while (0)

// As KOVRIN_CHECK, with this place appended to the error's trail.
#define KOVRIN_CHECK_CONTEXT(expr)                              \
    do {                                                        \
        auto kovrin_check_ = (expr);                            \
        if (!kovrin_check_.ok()) {                              \
            auto kovrin_error_ = std::move(kovrin_check_).error(); \
            kovrin_error_.add_context();                        \
            return kovrin_error_;                               \
        }                                                       \
    } while (0)

namespace kovrin::kovrin_error {
// A broken internal invariant (never bad input): say which, and stop.
[[noreturn]] void panic(const char* what) noexcept;
}  // namespace kovrin::kovrin_error

// Invariant checks with fixed texts; never used for input validation.
#define KOVRIN_ASSERT(cond, text)                           \
    do {                                                    \
        if (!(cond)) ::kovrin::kovrin_error::panic(text);   \
    } while (0)
