// Estimates the encoder's settings for whatever arbitrary bytes parse as a
// deflate stream: the estimate succeeds or refuses with code 22, in time
// and memory bounded by the stream.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "deflate/deflate_reader.h"
#include "estimator/kovrin_parameter_estimator.h"

using namespace kovrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    deflate::DeflateParser parser(uint64_t{1} << 20);
    auto parsed = parser.parse(std::span<const uint8_t>(data, size));
    if (!parsed.ok()) return 0;
    auto r = estimator::kovrin_parameter_estimator::estimate_kovrin_parameters(parsed.value().blocks,
                                                                                parser.plain_text());
    if (!r.ok() && r.error().exit_code() != kovrin_error::ExitCode::NoCompressionCandidates) {
        std::fprintf(stderr, "fuzz_parameter_estimator: %s\n", r.error().message().c_str());
        std::abort();
    }
    return 0;
}
