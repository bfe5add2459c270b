// The instruction-set levels detected agree with the features the kernel reports for
// this processor (and, under GCC, with the compiler's own check).

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "check.hpp"
#include "simd/isa.hpp"

using sorvela::isa::Level;
using sorvela::testing::check;

namespace {

// Works out the expected levels from the flags the Linux kernel lists and, in GCC builds with x86
// dispatch, again from the compiler's builtins, then compares both with isa::supported. Each
// source is optional: without a flags line the set stays empty and main skips that comparison. The
// base level and the choice made by detected are checked in every build.
std::set<std::string> cpuinfo_flags() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        // rfind with position 0 matches only at the start of the line, so it is a prefix test.
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        std::set<std::string> flags;
        for (std::string w; words >> w;) flags.insert(w);
        // Stops at the first processor's entry, which stands for all of them.
        return flags;
    }
    return {};
}

bool all_of(const std::set<std::string>& flags, std::initializer_list<const char*> names) {
    for (const char* n : names) {
        if (!flags.count(n)) return false;
    }
    return true;
}

}  // namespace

int main() {
    const std::set<std::string> flags = cpuinfo_flags();
    if (SORVELA_X86_DISPATCH && !flags.empty()) {
        // The kernel has its own names for some features: pni is SSE3, and abm covers LZCNT.
        const bool v3 = all_of(flags, {"pni", "ssse3", "cx16", "sse4_1", "sse4_2", "popcnt", "lahf_lm", "avx", "avx2",
                                       "bmi1", "bmi2", "f16c", "fma", "abm", "movbe", "xsave"});
        // Each wider level includes the one below it, so a missing V3 flag also rules out V4 and
        // both VNNI levels.
        const bool v4 = v3 && all_of(flags, {"avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl"});
        const bool vnni = v4 && flags.count("avx512_vnni");
        const bool avx_vnni = v3 && flags.count("avx_vnni");
        check(sorvela::isa::supported(Level::V3) == v3, "V3 as /proc/cpuinfo says");
        check(sorvela::isa::supported(Level::V3Vnni) == avx_vnni, "AVX-VNNI as /proc/cpuinfo says");
        check(sorvela::isa::supported(Level::V4) == v4, "V4 as /proc/cpuinfo says");
        check(sorvela::isa::supported(Level::V4Vnni) == vnni, "VNNI as /proc/cpuinfo says");
    }
    check(sorvela::isa::supported(Level::Base), "the base level runs everywhere");
#if SORVELA_X86_DISPATCH && !defined(__clang__)
    __builtin_cpu_init();
    // The builtin returns an int that is nonzero, not necessarily 1, when supported, so it is
    // reduced to a bool before comparing.
    check(sorvela::isa::supported(Level::V3) == (__builtin_cpu_supports("x86-64-v3") != 0), "V3 as GCC says");
    check(sorvela::isa::supported(Level::V4) == (__builtin_cpu_supports("x86-64-v4") != 0), "V4 as GCC says");
    check(sorvela::isa::supported(Level::V4Vnni) ==
              (__builtin_cpu_supports("x86-64-v4") && __builtin_cpu_supports("avx512vnni")),
          "VNNI as GCC says");
    check(sorvela::isa::supported(Level::V3Vnni) ==
              (__builtin_cpu_supports("x86-64-v3") && __builtin_cpu_supports("avxvnni")),
          "AVX-VNNI as GCC says");
#endif
    // The VNNI levels are left out: on a processor that has them, detected is still expected to
    // give plain V4 or V3.
    const Level widest = sorvela::isa::supported(Level::V4) ? Level::V4
                         : sorvela::isa::supported(Level::V3) ? Level::V3
                                                              : Level::Base;
    check(sorvela::isa::detected() == widest, "the detected level is the widest supported");
    return sorvela::testing::finish("isa");
}
