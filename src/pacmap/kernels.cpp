#include "pacmap/kernels.hpp"

#include "simd/isa.hpp"

namespace sorvela::pacmap {

namespace {

// Four rows at a time, then the rest one by one: the shared row is loaded once for four.
struct SquaredDistancesKernel {
    template <isa::Level L>
    [[gnu::always_inline]] static void run(const float* a, const float* const* rows, std::size_t count,
                                           std::size_t d, float* out) {
        constexpr int W = isa::float_lanes<L>;
        std::size_t t = 0;
        for (; t + 4 <= count; t += 4) squared_distances_by<W, 4>(a, rows + t, d, out + t);
        for (; t < count; ++t) squared_distances_by<W, 1>(a, rows + t, d, out + t);
    }
};

constexpr auto kSquaredDistances =
    isa::versions<SquaredDistancesKernel, void(const float*, const float* const*, std::size_t, std::size_t, float*),
                  isa::Level::V4, isa::Level::V3, isa::Level::Base>();

}  // namespace

void squared_distances(const float* a, const float* const* rows, std::size_t count, std::size_t d, float* out,
                       isa::Level level) {
    isa::choose(kSquaredDistances, level)(a, rows, count, d, out);
}

}  // namespace sorvela::pacmap
