#include "cpu.h"

namespace zarn::cpu {

#if ZARN_X86
bool has_sse42() {
    static const bool v = __builtin_cpu_supports("sse4.2");
    return v;
}
bool has_avx2() {
    static const bool v = __builtin_cpu_supports("avx2");
    return v;
}
// The BMI2 paths are compiled for BMI1 as well (blsr, tzcnt, andn), and a
// virtual processor may report one set without the other.
bool has_bmi2() {
    static const bool v = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    return v;
}
#else
bool has_sse42() { return false; }
bool has_avx2() { return false; }
bool has_bmi2() { return false; }
#endif

}  // namespace zarn::cpu
