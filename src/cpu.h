// Run-time processor features. Vector paths are chosen by these at run time;
// every vector path has a portable twin with byte-identical results.
#pragma once

namespace zarn::cpu {

bool has_sse42();
bool has_avx2();
bool has_bmi2();

}  // namespace zarn::cpu

#if defined(__x86_64__) || defined(__i386__)
#define ZARN_X86 1
#define ZARN_TARGET(t) __attribute__((target(t)))
#else
#define ZARN_X86 0
#define ZARN_TARGET(t)
#endif
