#pragma once
// Instruction-set levels for the hand-vectorised kernels. Each kernel is compiled once per
// level from the same source (GCC vector extensions) and the level is detected once per
// process; kernels whose results must not depend on the machine perform the same IEEE
// operations at every level.

#include <cstdint>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define SORVELA_TARGET(arch) __attribute__((target("arch=" arch)))
#define SORVELA_X86_DISPATCH 1
#else
#define SORVELA_TARGET(arch)
#define SORVELA_X86_DISPATCH 0
#endif

namespace sorvela::isa {

enum class Level { Base, V3, V4 };  // SSE2, AVX2 + FMA + F16C, AVX-512

Level detected();

// Vectors of W lanes.
template <int W>
struct Lanes {
    typedef float F __attribute__((vector_size(W * 4)));
    typedef std::int32_t I __attribute__((vector_size(W * 4)));
    typedef std::uint32_t U __attribute__((vector_size(W * 4)));
    typedef std::int8_t B __attribute__((vector_size(W)));
};

}  // namespace sorvela::isa
