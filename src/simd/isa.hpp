#pragma once
// Instruction-set levels for the hand-vectorised kernels, and the one way to dispatch on
// them: a kernel is written once, as a class with an always-inline template member
// `run<Level>(...)`, and compiled once per level it lists:
//
//   struct Kernel { template <isa::Level L> [[gnu::always_inline]] static R run(A...); };
//   constexpr auto kVersions = isa::versions<Kernel, R(A...), Level::V4, Level::V3, Level::Base>();
//   static const auto chosen = isa::widest(kVersions);   // once, kept by its user
//
// The level is detected once per process; tests run isa::runnable(kVersions), every
// version this processor supports, and compare them bit for bit. Kernels whose results
// must not depend on the machine perform the same IEEE operations at every level.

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
#define SORVELA_TARGET_V4 __attribute__((target(SORVELA_V4_FEATURES)))
#define SORVELA_TARGET_V4_VNNI __attribute__((target(SORVELA_V4_FEATURES ",avx512vnni")))
#define SORVELA_X86_DISPATCH 1
#else
#define SORVELA_TARGET_V3
#define SORVELA_TARGET_V4
#define SORVELA_TARGET_V4_VNNI
#define SORVELA_X86_DISPATCH 0
#endif

namespace sorvela::isa {

// Each level includes the ones before it.
enum class Level {
    Base,    // SSE2
    V3,      // AVX2 + FMA + F16C
    V4,      // AVX-512
    V4Vnni,  // AVX-512 with the 8- and 16-bit integer dot products (VNNI)
};

// The environment variable that caps the level for a process, so that one machine runs
// what an older processor would: "sse2", "avx2", "avx512" or "avx512vnni" (any case).
// Read once, on the first question about levels; a cap above what the processor supports
// changes nothing.
inline constexpr const char* kCapVariable = "SORVELA_MAX_ISA";

// The widest of Base, V3 and V4 that this processor supports under the cap, detected once.
Level detected();

// Whether this processor supports a level under the cap (V4Vnni: V4 and VNNI).
bool supported(Level level);

// The name of the level the cap allows ("sse2", ...), or "" when there is no cap; throws
// std::invalid_argument naming the accepted values when the variable holds anything else.
const char* cap();

// The name of the widest level in use, as the cap variable spells it.
const char* name(Level level);

// Float lanes of one vector register at a level.
template <Level L>
inline constexpr int float_lanes = L == Level::Base ? 4 : (L == Level::V3 ? 8 : 16);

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

// Every version this processor supports, widest first.
template <class Fn, std::size_t N>
std::vector<Fn> runnable(const std::array<Version<Fn>, N>& all) {
    std::vector<Fn> out;
    for (const auto& v : all) {
        if (supported(v.level)) out.push_back(v.fn);
    }
    return out;
}

// The widest version this processor supports.
template <class Fn, std::size_t N>
Fn widest(const std::array<Version<Fn>, N>& all) {
    for (const auto& v : all) {
        if (supported(v.level)) return v.fn;
    }
    return all[N - 1].fn;
}

}  // namespace sorvela::isa
