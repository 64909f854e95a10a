#include "transform.h"

namespace zarn::record {

std::optional<Bytes> transform(const uint8_t* data, size_t len) {
    if (len >= MAX_UNIT) return std::nullopt;
    const auto found = detect(data, len);
    if (!found) return std::nullopt;
    // Detection looked at the first MiB only; the mode takes the whole unit.
    switch (found->mode) {
        case ImageMode::Delimited:
            return transform_delimited(data, len, found->delimiter, found->columns);
        case ImageMode::Sql:
            return transform_sql(data, len);
        case ImageMode::JsonLines:
            return transform_json(data, len);
        case ImageMode::LogTemplates:
            return transform_logs(data, len);
    }
    return std::nullopt;
}

}  // namespace zarn::record
