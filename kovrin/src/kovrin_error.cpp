// Raising, tracing and printing engine errors.
#include "kovrin_error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kovrin::kovrin_error {

// Gives each code's enumerator spelling for debug_string; a value that names no code falls out of
// the switch and gets the empty view below.
std::string_view exit_code_name(ExitCode code) {
    switch (code) {
        case ExitCode::ReadDeflate: return "ReadDeflate";
        case ExitCode::InvalidPredictionData: return "InvalidPredictionData";
        case ExitCode::AnalyzeFailed: return "AnalyzeFailed";
        case ExitCode::RecompressFailed: return "RecompressFailed";
        case ExitCode::RoundtripMismatch: return "RoundtripMismatch";
        case ExitCode::ReadBlock: return "ReadBlock";
        case ExitCode::PredictBlock: return "PredictBlock";
        case ExitCode::PredictTree: return "PredictTree";
        case ExitCode::RecreateBlock: return "RecreateBlock";
        case ExitCode::RecreateTree: return "RecreateTree";
        case ExitCode::EncodeBlock: return "EncodeBlock";
        case ExitCode::InvalidCompressedWrapper: return "InvalidCompressedWrapper";
        case ExitCode::ZstdError: return "ZstdError";
        case ExitCode::InvalidParameterHeader: return "InvalidParameterHeader";
        case ExitCode::ShortRead: return "ShortRead";
        case ExitCode::OsError: return "OsError";
        case ExitCode::GeneralFailure: return "GeneralFailure";
        case ExitCode::InvalidIDat: return "InvalidIDat";
        case ExitCode::MatchNotFound: return "MatchNotFound";
        case ExitCode::InvalidDeflate: return "InvalidDeflate";
        case ExitCode::NoCompressionCandidates: return "NoCompressionCandidates";
        case ExitCode::InvalidParameter: return "InvalidParameter";
        case ExitCode::AssertionFailure: return "AssertionFailure";
        case ExitCode::NonZeroPadding: return "NonZeroPadding";
        case ExitCode::PredictionFailure: return "PredictionFailure";
        case ExitCode::PlainTextLimit: return "PlainTextLimit";
        case ExitCode::WebPDecodeError: return "WebPDecodeError";
        case ExitCode::OutOfMemory: return "OutOfMemory";
    }
    return {};
}

// The message is copied into a newly owned internal, so the caller's buffer need not outlive the
// error; the trail starts empty until add_context.
KovrinError KovrinError::create(ExitCode code, std::string_view message) {
    return KovrinError(std::make_unique<KovrinErrorInternal>(KovrinErrorInternal{code, std::string(message)}));
}

// The path below the engine's source directory, so that traces do not
// depend on where the tree was checked out.
static std::string_view relative_path(const char* file) {
    // A null file name is treated as an empty path rather than dereferenced.
    std::string_view path(file ? file : "");
    static constexpr std::string_view kRoot = "kovrin/src/";
    // rfind keeps the part after the last occurrence of the root, so "/w/kovrin/src/deflate/a.cpp"
    // gives "deflate/a.cpp"; a path without the root is kept whole.
    size_t at = path.rfind(kRoot);
    if (at != std::string_view::npos) return path.substr(at + kRoot.size());
    return path;
}

void KovrinError::add_context(Location where) {
    std::string& m = inner_->message;
    m += "\n at ";
    m += relative_path(where.file);
    m += ':';
    m += std::to_string(where.line);
    m += ':';
    m += std::to_string(where.column);
}

std::string KovrinError::debug_string() const {
    std::string out = "KovrinErrorInternal { exit_code: ";
    out += exit_code_name(inner_->exit_code);
    out += ", message: \"";
    // Newline, quote and backslash are escaped so the whole trail prints on one line inside the
    // quotes; other characters, control characters included, pass unchanged.
    for (char c : inner_->message) {
        if (c == '\n') out += "\\n";
        else if (c == '"' || c == '\\') out += {'\\', c};
        else out += c;
    }
    out += "\" }";
    return out;
}

// The location comes from the caller's default argument, so the first trail line names the raising
// place, not this function.
KovrinError err_exit_code(ExitCode code, std::string_view message, Location where) {
    KovrinError e = KovrinError::create(code, message);
    e.add_context(where);
    return e;
}

KovrinError short_read(Location where) {
    // Passing the caller's location on makes the trail name the reader that ran short.
    return err_exit_code(ExitCode::ShortRead, "failed to fill whole buffer", where);
}

void panic(const char* what) noexcept {
    // The text goes to standard error, then abort ends the process without unwinding, so no
    // destructors run.
    std::fprintf(stderr, "kovrin: internal error: %s\n", what);
    std::abort();
}

}  // namespace kovrin::kovrin_error
