// Where the containers that tests/deflate/fixtures.sh builds live: one
// directory per family (fixtures.d/NAME.sh writes NAME/).
#pragma once

#include <cstdlib>
#include <string>

#include "support.h"

namespace zarn::deflate::test {

inline std::string fixtures_dir(const std::string& family) {
    const char* env = std::getenv("ZARN_DEFLATE_FIXTURES");
    return std::string(env ? env : ZARN_TEST_DATA "/../../build-fixtures/deflate") + "/" + family;
}

}  // namespace zarn::deflate::test
