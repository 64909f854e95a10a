// Whole-stream analysis and re-creation.
#include "kovrin.h"

namespace kovrin::stream_processor {

using kovrin_error::err_exit_code;
using kovrin_error::ExitCode;

// The predictors that analysis and re-creation run are not built yet: both
// refuse every stream, which callers treat as a stream kept another way.
Result<std::pair<KovrinStreamChunkResult, PlainText>> kovrin_whole_deflate_stream(
    std::span<const uint8_t>, const AnalyzeConfig&) {
    return err_exit_code(ExitCode::AnalyzeFailed, "deflate analysis is not available");
}

Result<std::vector<uint8_t>> recreate_whole_deflate_stream(std::span<const uint8_t>, std::span<const uint8_t>) {
    return err_exit_code(ExitCode::RecompressFailed, "deflate re-creation is not available");
}

}  // namespace kovrin::stream_processor
