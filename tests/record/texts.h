// Helpers the record tests share: building texts, and naming what detection found.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "record/detect.h"

namespace zarn::record::test {

// Concatenation by append (operator+ on temporaries trips a false warning of
// the compiler).
template <class... A>
std::string cat(const A&... parts) {
    std::string s;
    (s.append(parts), ...);
    return s;
}

inline std::string num(size_t v) { return std::to_string(v); }

// "none", "sql", "json", "log" or "delim <byte> <columns>".
inline std::string describe(const std::optional<Detection>& d) {
    if (!d) return "none";
    switch (d->mode) {
        case ImageMode::Sql: return "sql";
        case ImageMode::JsonLines: return "json";
        case ImageMode::LogTemplates: return "log";
        case ImageMode::Delimited:
            return cat("delim ", d->delimiter == '\t' ? "tab" : d->delimiter == ' ' ? "space" : ",", " ",
                       num(d->columns));
    }
    return "?";
}

}  // namespace zarn::record::test
