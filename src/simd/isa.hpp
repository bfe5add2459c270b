#pragma once
// Instruction-set levels for the hand-vectorised kernels, and the one way to dispatch on
// them: a kernel is written once, as a class with an always-inline template member
// `run<Level>(...)`, and compiled once per level it lists:
//
//   struct Kernel { template <isa::Level L> [[gnu::always_inline]] static R run(A...); };
//   constexpr auto kVersions = isa::versions<Kernel, R(A...), Level::V4, Level::V3, Level::Base>();
//   isa::choose(kVersions, level)(args...);   // the widest version at or below `level`
//
// Every operation that dispatches takes an `isa::Level level = isa::kWidest` as its last
// argument and runs the widest version at or below it that this processor runs: tests call
// it once for every level of runnable_levels() and compare the results bit for bit. The
// level is detected once per process (and capped by SORVELA_MAX_ISA). Kernels whose
// results must not depend on the machine perform the same IEEE operations at every level.
// Helpers that need intrinsics of a level live in lanes.hpp, one overload per level.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// The target attribute of each level. GCC takes a level by its name; clang accepts the
// name in the attribute but enables none of its features, so it is given the features.
#if defined(__x86_64__) && defined(__GNUC__)
#if defined(__clang__)
#define SORVELA_V3_FEATURES "cx16,sahf,popcnt,sse4.2,avx,avx2,bmi,bmi2,f16c,fma,lzcnt,movbe,xsave"
#define SORVELA_V4_FEATURES SORVELA_V3_FEATURES ",avx512f,avx512bw,avx512cd,avx512dq,avx512vl"
#else
#define SORVELA_V3_FEATURES "arch=x86-64-v3"
#define SORVELA_V4_FEATURES "arch=x86-64-v4"
#endif
#define SORVELA_TARGET_V3 __attribute__((target(SORVELA_V3_FEATURES)))
#define SORVELA_TARGET_V3_VNNI __attribute__((target(SORVELA_V3_FEATURES ",avxvnni")))
#define SORVELA_TARGET_V4 __attribute__((target(SORVELA_V4_FEATURES)))
#define SORVELA_TARGET_V4_VNNI __attribute__((target(SORVELA_V4_FEATURES ",avx512vnni")))
#define SORVELA_X86_DISPATCH 1
#else
#define SORVELA_TARGET_V3
#define SORVELA_TARGET_V3_VNNI
#define SORVELA_TARGET_V4
#define SORVELA_TARGET_V4_VNNI
#define SORVELA_X86_DISPATCH 0
#endif

namespace sorvela::isa {

// Each level includes the ones before it, but for V3Vnni's instructions, which V4 and
// V4Vnni need not have: a processor with AVX-512 may lack AVX-VNNI (Skylake to Ice Lake,
// Zen 4), and one with AVX-VNNI may lack AVX-512 (Intel's client and E-core processors
// since 2021). The order is the order of choice: a kernel's widest version that the
// processor runs.
enum class Level {
    Base,    // SSE2
    V3,      // AVX2 + FMA + F16C
    V3Vnni,  // AVX2 with the 8-bit integer dot products of AVX-VNNI (VEX, 256 bits)
    V4,      // AVX-512
    V4Vnni,  // AVX-512 with the 8- and 16-bit integer dot products (VNNI)
};

// The widest level there is: operations run the widest version this processor runs.
inline constexpr Level kWidest = Level::V4Vnni;

// The environment variable that caps the level for a process, so that one machine runs
// what an older processor would: "sse2", "avx2", "avxvnni", "avx512" or "avx512vnni"
// (any case).
// Read once, on the first question about levels; a cap above what the processor supports
// changes nothing.
inline constexpr const char* kCapVariable = "SORVELA_MAX_ISA";

// The widest of Base, V3 and V4 that this processor supports under the cap, detected once.
Level detected();

// Whether this processor supports a level under the cap (V3Vnni: V3 and AVX-VNNI; V4Vnni:
// V4 and AVX-512 VNNI).
bool supported(Level level);

// The name of the level the cap allows ("sse2", ...), or "" when there is no cap; throws
// std::invalid_argument naming the accepted values when the variable holds anything else.
const char* cap();

// The name of the widest level in use, as the cap variable spells it.
const char* name(Level level);

// Whether a level has AVX-512's registers.
template <Level L>
inline constexpr bool avx512 = L == Level::V4 || L == Level::V4Vnni;

// Float lanes of one vector register at a level.
template <Level L>
inline constexpr int float_lanes = L == Level::Base ? 4 : (avx512<L> ? 16 : 8);

// Vectors of W lanes.
template <int W>
struct Lanes {
    typedef float F __attribute__((vector_size(W * 4)));
    typedef std::int32_t I __attribute__((vector_size(W * 4)));
    typedef std::uint32_t U __attribute__((vector_size(W * 4)));
    typedef std::int8_t B __attribute__((vector_size(W)));
};

template <class Fn>
struct Version {
    Level level;
    Fn fn;
};

namespace detail {

// Kernel::run<L> compiled for level L.
template <Level L>
struct At {
    template <class Kernel, class R, class... A>
    static R call(A... a) {
        return Kernel::template run<L>(a...);
    }
};
template <>
struct At<Level::V3> {
    template <class Kernel, class R, class... A>
    SORVELA_TARGET_V3 static R call(A... a) {
        return Kernel::template run<Level::V3>(a...);
    }
};
template <>
struct At<Level::V3Vnni> {
    template <class Kernel, class R, class... A>
    SORVELA_TARGET_V3_VNNI static R call(A... a) {
        return Kernel::template run<Level::V3Vnni>(a...);
    }
};
template <>
struct At<Level::V4> {
    template <class Kernel, class R, class... A>
    SORVELA_TARGET_V4 static R call(A... a) {
        return Kernel::template run<Level::V4>(a...);
    }
};
template <>
struct At<Level::V4Vnni> {
    template <class Kernel, class R, class... A>
    SORVELA_TARGET_V4_VNNI static R call(A... a) {
        return Kernel::template run<Level::V4Vnni>(a...);
    }
};

template <class Kernel, class Signature>
struct Compiled;
template <class Kernel, class R, class... A>
struct Compiled<Kernel, R(A...)> {
    template <Level... Levels>
    static constexpr std::array<Version<R (*)(A...)>, sizeof...(Levels)> at() {
        return {{{Levels, &At<Levels>::template call<Kernel, R, A...>}...}};
    }
};

}  // namespace detail

// The versions of Kernel with the given signature at the given levels, widest first; the
// last must be Level::Base, which every processor runs.
template <class Kernel, class Signature, Level... Levels>
constexpr auto versions() {
    static_assert(sizeof...(Levels) > 0);
    return detail::Compiled<Kernel, Signature>::template at<Levels...>();
}

// Every level this processor runs under the cap, widest first.
std::vector<Level> runnable_levels();

// The widest version at or below `level` that this processor runs (the base version when
// none is), with its level.
template <class Fn, std::size_t N>
Version<Fn> choose_version(const std::array<Version<Fn>, N>& all, Level level = kWidest) {
    for (const auto& v : all) {
        if (v.level <= level && supported(v.level)) return v;
    }
    return all[N - 1];
}

template <class Fn, std::size_t N>
Fn choose(const std::array<Version<Fn>, N>& all, Level level = kWidest) {
    return choose_version(all, level).fn;
}

}  // namespace sorvela::isa
