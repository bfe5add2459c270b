#include "simd/isa.hpp"

#include <cctype>
#include <iterator>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#if SORVELA_X86_DISPATCH
#include <cpuid.h>

#include <cstdint>
#endif

namespace sorvela::isa {

namespace {

struct Support {
    Level widest = Level::Base;  // of Base, V3 and V4
    bool avx_vnni = false;       // V3 and AVX-VNNI
    bool vnni = false;           // V4 and AVX512_VNNI
};

#if SORVELA_X86_DISPATCH
// Read with cpuid, and with xgetbv for the registers the system saves on a context
// switch, rather than with __builtin_cpu_supports: the runtime of the toolchain that
// builds the portable wheel (clang through zig) leaves the CPU model it reads empty, so
// every level would look unsupported there.
bool bit(unsigned reg, int n) { return ((reg >> n) & 1U) != 0; }

Support detect() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return {};
    const unsigned c1 = c;
    if (__get_cpuid(0x80000001U, &a, &b, &c, &d) == 0) return {};
    const unsigned c81 = c;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return {};
    const unsigned b7 = b, c7 = c;
    const unsigned max7 = a;
    unsigned a71 = 0;
    if (max7 >= 1 && __get_cpuid_count(7, 1, &a, &b, &c, &d) != 0) a71 = a;
    if (!bit(c1, 27)) return {};  // no OSXSAVE: no state beyond SSE is saved
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    const std::uint64_t xcr0 = (std::uint64_t{hi} << 32) | lo;

    // x86-64-v2: SSE3, SSSE3, CX16, SSE4.1, SSE4.2, POPCNT, LAHF.
    const bool v2 = bit(c1, 0) && bit(c1, 9) && bit(c1, 13) && bit(c1, 19) && bit(c1, 20) && bit(c1, 23) &&
                    bit(c81, 0);
    // x86-64-v3: AVX, AVX2, BMI1, BMI2, F16C, FMA, LZCNT, MOVBE, XSAVE; the YMM state saved.
    const bool v3 = v2 && bit(c1, 28) && bit(b7, 5) && bit(b7, 3) && bit(b7, 8) && bit(c1, 29) && bit(c1, 12) &&
                    bit(c81, 5) && bit(c1, 22) && bit(c1, 26) && (xcr0 & 0x6) == 0x6;
    // x86-64-v4: AVX512F, BW, CD, DQ, VL; the opmask and ZMM state saved too.
    const bool v4 = v3 && bit(b7, 16) && bit(b7, 30) && bit(b7, 28) && bit(b7, 17) && bit(b7, 31) &&
                    (xcr0 & 0xE6) == 0xE6;
    Support s;
    s.widest = v4 ? Level::V4 : (v3 ? Level::V3 : Level::Base);
    s.avx_vnni = v3 && bit(a71, 4);  // AVX-VNNI
    s.vnni = v4 && bit(c7, 11);      // AVX512_VNNI
    return s;
}
#else
Support detect() { return {}; }
#endif

constexpr Level kLevels[] = {Level::Base, Level::V3, Level::V3Vnni, Level::V4, Level::V4Vnni};

struct Capped {
    Support support;
    std::optional<Level> cap;
    std::string error;  // the variable named no level: everything runs at the base level
};

// The processor's levels with the cap variable applied, read once.
const Capped& capped() {
    static const Capped c = [] {
        Capped out{detect(), std::nullopt, {}};
        const char* value = std::getenv(kCapVariable);
        if (value == nullptr || *value == '\0') return out;
        std::string lower;
        for (const char* p = value; *p != '\0'; ++p) {
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
        }
        for (Level level : kLevels) {
            if (lower == name(level)) out.cap = level;
        }
        if (!out.cap) {
            out.error = std::string(kCapVariable) + "='" + value +
                        "' names no instruction-set level; use sse2, avx2, avxvnni, avx512 or avx512vnni";
            out.cap = Level::Base;
        }
        // A cap runs what a processor of its level runs: at V3Vnni AVX2 and AVX-VNNI (Intel's
        // cores without AVX-512), at V4 AVX-512 without either kind of VNNI (Skylake's).
        const Level widest = *out.cap == Level::V3Vnni ? Level::V3 : *out.cap;
        if (widest < out.support.widest) out.support.widest = widest;
        if (*out.cap != Level::V3Vnni && *out.cap != Level::V4Vnni) out.support.avx_vnni = false;
        if (*out.cap != Level::V4Vnni) out.support.vnni = false;
        return out;
    }();
    return c;
}

}  // namespace

const char* name(Level level) {
    switch (level) {
        case Level::Base: return "sse2";
        case Level::V3: return "avx2";
        case Level::V3Vnni: return "avxvnni";
        case Level::V4: return "avx512";
        case Level::V4Vnni: return "avx512vnni";
    }
    return "sse2";
}

const char* cap() {
    const Capped& c = capped();
    if (!c.error.empty()) throw std::invalid_argument(c.error);
    return c.cap ? name(*c.cap) : "";
}

Level detected() { return capped().support.widest; }

std::vector<Level> runnable_levels() {
    std::vector<Level> out;
    for (auto it = std::rbegin(kLevels); it != std::rend(kLevels); ++it) {
        if (supported(*it)) out.push_back(*it);
    }
    return out;
}

bool supported(Level level) {
    if (level == Level::V4Vnni) return capped().support.vnni;
    if (level == Level::V3Vnni) return capped().support.avx_vnni;
    return level <= detected();
}

}  // namespace sorvela::isa
