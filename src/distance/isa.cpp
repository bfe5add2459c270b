/*
 * Asks the processor once for its widest instruction-set level and answers later queries from the
 * cached result.
 */
#include "distance/isa.hpp"

namespace sorvela::isa {

namespace {

Level detect() {
#if SORVELA_X86_DISPATCH
    __builtin_cpu_init();
    // Widest first, since a V4 processor also passes the V3 test.
    if (__builtin_cpu_supports("x86-64-v4")) return Level::V4;
    if (__builtin_cpu_supports("x86-64-v3")) return Level::V3;
#endif
    return Level::Base;
}

}  // namespace

Level detected() {
    static const Level level = detect();
    return level;
}

bool supported(Level level) {
    if (level != Level::V4Vnni) return level <= detected();
#if SORVELA_X86_DISPATCH
    // Calling detected() first ensures __builtin_cpu_init has run before this feature test.
    static const bool vnni = detected() == Level::V4 && __builtin_cpu_supports("avx512vnni");
    return vnni;
#else
    return false;
#endif
}

}  // namespace sorvela::isa
