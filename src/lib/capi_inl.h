/*
 * Defines guarded, the wrapper each export runs its body through, so exceptions become return
 * codes or a panic.
 */
#pragma once

#include <new>

#include "../error.h"

namespace zarn::capi {

template <class R, class F>
R guarded(R oom_code, F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return oom_code;
    } catch (...) {
        ::zarn::panic("unexpected exception inside an exported function");
    }
}

}  // namespace zarn::capi
