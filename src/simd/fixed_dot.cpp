#include "simd/fixed_dot.hpp"

#include <algorithm>

#include "distance/isa.hpp"
#include "distance/parallel.hpp"

namespace sorvela {

namespace {

constexpr int kChains = 8;
constexpr std::size_t kRowsPerChunk = 1024;

// out[t] = S(x[t], y[t]), eight chains at a time; a partial group repeats its last pair.
struct Dots {
    template <isa::Level>
    [[gnu::always_inline]] static void run(const float* const* x, const float* const* y, std::size_t count,
                                           std::size_t dim, float* out) {
        for (std::size_t t0 = 0; t0 < count; t0 += kChains) {
            const std::size_t m = std::min<std::size_t>(kChains, count - t0);
            const float* xs[kChains];
            const float* ys[kChains];
            for (std::size_t c = 0; c < kChains; ++c) {
                xs[c] = x[t0 + std::min(c, m - 1)];
                ys[c] = y[t0 + std::min(c, m - 1)];
            }
            float dots[kChains];
            fixed_dot_chains<kChains>(xs, ys, dim, dots);
            std::copy(dots, dots + m, out + t0);
        }
    }
};

struct Dot {
    template <isa::Level>
    [[gnu::always_inline]] static float run(const float* x, const float* y, std::size_t dim) {
        float out;
        fixed_dot_chains<1>(&x, &y, dim, &out);
        return out;
    }
};

constexpr auto kDots =
    isa::versions<Dots, void(const float* const*, const float* const*, std::size_t, std::size_t, float*),
                  isa::Level::V3, isa::Level::Base>();
constexpr auto kDot =
    isa::versions<Dot, float(const float*, const float*, std::size_t), isa::Level::V3, isa::Level::Base>();

FixedDots widest_dots() {
    static const FixedDots chosen = isa::widest(kDots);
    return chosen;
}

}  // namespace

float fixed_dot(const float* x, const float* y, std::size_t dim) {
    static const auto chosen = isa::widest(kDot);
    return chosen(x, y, dim);
}

void fixed_dots(const float* const* x, const float* const* y, std::size_t count, std::size_t dim, float* out) {
    widest_dots()(x, y, count, dim, out);
}

void fixed_dots_from(const float* x, const float* const* rows, std::size_t count, std::size_t dim, float* out) {
    constexpr std::size_t kBatch = 256;
    const float* xs[kBatch];
    std::fill(xs, xs + kBatch, x);
    for (std::size_t t = 0; t < count; t += kBatch) {
        widest_dots()(xs, rows + t, std::min(kBatch, count - t), dim, out + t);
    }
}

void half_squared_norms(const float* x, std::size_t n, std::size_t dim, float* out) {
    parallel::for_chunks(n, kRowsPerChunk, [&](std::size_t begin, std::size_t end) {
        const float* rows[kRowsPerChunk];
        for (std::size_t i = begin; i < end; ++i) rows[i - begin] = x + i * dim;
        fixed_dots(rows, rows, end - begin, dim, out + begin);
        for (std::size_t i = begin; i < end; ++i) out[i] = 0.5f * out[i];
    });
}

std::vector<float> half_squared_norms(const float* x, std::size_t n, std::size_t dim) {
    std::vector<float> out(n);
    half_squared_norms(x, n, dim, out.data());
    return out;
}

std::vector<FixedDots> fixed_dots_versions() { return isa::runnable(kDots); }

}  // namespace sorvela
