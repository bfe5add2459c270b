#include "pacmap/optimizer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "pacmap/kernels.hpp"
#include "pacmap/random.hpp"
#include "simd/isa.hpp"
#include "simd/lanes.hpp"
#include "runtime/parallel.hpp"
#include "simd/fixed_math.hpp"
#include "runtime/progress.hpp"

namespace sorvela::pacmap {

namespace {

constexpr std::size_t kLanes = Adjacency::kLanes;
constexpr std::size_t kPointsPerChunk = 512;

constexpr float kBeta1 = 0.9f;
constexpr float kBeta2 = 0.999f;
constexpr float kEpsilon = 1e-7f;

// One pair kind in the gradient. With d~ = 1 + |y_p - y_q|^2, the losses are
// w d~ / (10 + d~) (neighbours), w d~ / (10000 + d~) (mid-near) and w / (1 + d~) (far), so
// every pair adds scale * (y_p - y_q) / (offset + |y_p - y_q|^2)^2 to the gradient at p,
// with offset 11, 10001 and 2 and scale 20 w, 20000 w and -2 w.
struct Term {
    const Adjacency* adjacency;
    float offset;
    float scale;
};

// One Adam step of a range of points: y (n x 2) the layout, next its successor, m and v
// the moments, lr_t the step's learning rate.
struct Step {
    const float* y;
    float* next;
    float* m;
    float* v;
    const Term* terms;  // kTerms
    float lr_t;
    bool fetch_lists;  // the lists exceed the caches: ask for them a few points ahead
};
constexpr std::size_t kTerms = 3;

using F8 = isa::Lanes<8>::F;
typedef float Float2 __attribute__((vector_size(8)));

// (x_a, y_a, x_b, y_b) of the layout y (n x 2).
[[gnu::always_inline]] inline Float4 point_pair(const float* y, std::uint32_t a, std::uint32_t b) {
    Float2 pa;
    Float2 pb;
    std::memcpy(&pa, y + 2 * static_cast<std::size_t>(a), sizeof pa);
    std::memcpy(&pb, y + 2 * static_cast<std::size_t>(b), sizeof pb);
    return __builtin_shufflevector(pa, pb, 0, 1, 2, 3);
}

// The sum of a list's terms (y_p - y_q) / (offset + |y_p - y_q|^2)^2, (x, y). Entry t of
// the list goes to running sum t % 8, in list order, and the eight sums are added as
// ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7)); every version keeps that order and
// rounds every lane as the scalar expression would.

// Four lanes: entries t .. t + 3 and t + 4 .. t + 7 of each block in two vectors.
[[gnu::always_inline]] inline Float2 sum_terms4(const float* y, const std::uint32_t* partners, std::size_t len,
                                                float px, float py, float offset) {
    static_assert(kLanes == 8);
    const Float4 vpx = {px, px, px, px};
    const Float4 vpy = {py, py, py, py};
    const Float4 voff = {offset, offset, offset, offset};
    const Float4 one = {1.0f, 1.0f, 1.0f, 1.0f};
    Float4 sx0 = {}, sx1 = {}, sy0 = {}, sy1 = {};
    for (std::size_t b = 0; b < len; b += kLanes) {
        const std::uint32_t* q = partners + b;
        // Two points per load pair: (x, y, x', y'), then split into x and y lanes.
        const Float4 a0 = point_pair(y, q[0], q[1]);
        const Float4 a1 = point_pair(y, q[2], q[3]);
        const Float4 a2 = point_pair(y, q[4], q[5]);
        const Float4 a3 = point_pair(y, q[6], q[7]);
        const Float4 dx0 = vpx - __builtin_shufflevector(a0, a1, 0, 2, 4, 6);
        const Float4 dy0 = vpy - __builtin_shufflevector(a0, a1, 1, 3, 5, 7);
        const Float4 dx1 = vpx - __builtin_shufflevector(a2, a3, 0, 2, 4, 6);
        const Float4 dy1 = vpy - __builtin_shufflevector(a2, a3, 1, 3, 5, 7);
        const Float4 t0 = (voff + dx0 * dx0) + dy0 * dy0;
        const Float4 t1 = (voff + dx1 * dx1) + dy1 * dy1;
        const Float4 r0 = one / (t0 * t0);
        const Float4 r1 = one / (t1 * t1);
        sx0 += r0 * dx0;
        sy0 += r0 * dy0;
        sx1 += r1 * dx1;
        sy1 += r1 * dy1;
    }
    return Float2{lane_sum(sx0) + lane_sum(sx1), lane_sum(sy0) + lane_sum(sy1)};
}

// Eight lanes: one block of the list per vector.
template <isa::Level L>
[[gnu::always_inline]] inline Float2 sum_terms8(const float* y, const std::uint32_t* partners, std::size_t len,
                                                float px, float py, float offset) {
    F8 sx = {};
    F8 sy = {};
    for (std::size_t b = 0; b < len; b += kLanes) {
        F8 qx, qy;
        gather_points<L>(y, partners + b, &qx, &qy);
        const F8 dx = px - qx;
        const F8 dy = py - qy;
        const F8 t = (offset + dx * dx) + dy * dy;
        const F8 r = 1.0f / (t * t);
        sx += r * dx;
        sy += r * dy;
    }
    // Pairwise sums of lanes (2j, 2j + 1) of x and y, then of those, then the two halves.
    const F8 h = __builtin_shufflevector(sx, sy, 0, 2, 8, 10, 4, 6, 12, 14) +
                 __builtin_shufflevector(sx, sy, 1, 3, 9, 11, 5, 7, 13, 15);
    const Float4 q = __builtin_shufflevector(h, h, 0, 2, 4, 6) + __builtin_shufflevector(h, h, 1, 3, 5, 7);
    return __builtin_shufflevector(q, q, 0, 1) + __builtin_shufflevector(q, q, 2, 3);
}

template <isa::Level L>
[[gnu::always_inline]] inline Float2 sum_terms(const float* y, const std::uint32_t* partners, std::size_t len,
                                               float px, float py, float offset) {
    if constexpr (L != isa::Level::Base) return sum_terms8<L>(y, partners, len, px, py, offset);
    return sum_terms4(y, partners, len, px, py, offset);
}

// The gradient at point p: the sum over the pair kinds of scale * sum_terms.
template <isa::Level L>
[[gnu::always_inline]] inline Float2 point_gradient(const Step* s, std::size_t p) {
    const float* y = s->y;
    float gx = 0.0f;
    float gy = 0.0f;
    for (std::size_t k = 0; k < kTerms; ++k) {
        const Term& term = s->terms[k];
        if (term.scale == 0.0f) continue;  // the mid-near pairs of the last phase
        const Adjacency& adj = *term.adjacency;
        const std::size_t first = adj.offsets[p];
        const Float2 sum =
            sum_terms<L>(y, adj.partners.data() + first, adj.offsets[p + 1] - first, y[2 * p], y[2 * p + 1], term.offset);
        gx += term.scale * sum[0];
        gy += term.scale * sum[1];
    }
    return Float2{gx, gy};
}

// One Adam step of the points [begin, end), in runs of kRun points: first every point's
// gradient, then the moments and positions of the whole run, value by value. No point's
// gradient waits behind the square root and division of the previous point's update; the
// update runs across the run's values in the level's vectors, each value rounded as the
// scalar expression would be.
constexpr std::size_t kRun = 64;

// Where the partner lists outgrow the caches (past about 60,000 points), the step waits
// on them: the lists of a point are then asked for this many points ahead. Below that
// the requests only cost their instructions (a fifth of the step at 30,000 points).
constexpr std::size_t kListsAhead = 6;
constexpr std::size_t kListsCached = std::size_t{16} << 20;  // bytes of lists, all kinds

[[gnu::always_inline]] inline void fetch_lists(const Step* s, std::size_t p) {
    for (std::size_t k = 0; k < kTerms; ++k) {
        if (s->terms[k].scale == 0.0f) continue;
        const Adjacency& adj = *s->terms[k].adjacency;
        const auto* at = reinterpret_cast<const char*>(adj.partners.data() + adj.offsets[p]);
        const auto* end = reinterpret_cast<const char*>(adj.partners.data() + adj.offsets[p + 1]);
        for (; at < end; at += 64) __builtin_prefetch(at, 0, 0);
    }
}

struct StepKernel {
    template <isa::Level L>
    [[gnu::always_inline]] static void run(const Step* s, std::size_t begin, std::size_t end) {
        for (std::size_t r0 = begin; r0 < end; r0 += kRun) {
            const std::size_t r1 = std::min(r0 + kRun, end);
            float gradient[2 * kRun];
            for (std::size_t p = r0; p < r1; ++p) {
                if (s->fetch_lists && p + kListsAhead < end) fetch_lists(s, p + kListsAhead);
                const Float2 g = point_gradient<L>(s, p);
                gradient[2 * (p - r0)] = g[0];
                gradient[2 * (p - r0) + 1] = g[1];
            }
            float* m = s->m + 2 * r0;
            float* v = s->v + 2 * r0;
            float* next = s->next + 2 * r0;
            const float* at = s->y + 2 * r0;
            const float lr_t = s->lr_t;
            for (std::size_t i = 0; i < 2 * (r1 - r0); ++i) {
                m[i] += (1.0f - kBeta1) * (gradient[i] - m[i]);
                v[i] += (1.0f - kBeta2) * (gradient[i] * gradient[i] - v[i]);
                next[i] = at[i] - lr_t * m[i] / (std::sqrt(v[i]) + kEpsilon);
            }
        }
    }
};

constexpr auto kStepVersions =
    isa::versions<StepKernel, void(const Step*, std::size_t, std::size_t), isa::Level::V4, isa::Level::V3,
                  isa::Level::Base>();

}  // namespace

Adjacency build_adjacency(const std::vector<std::uint32_t>& owned, std::size_t n, std::size_t per_row) {
    Adjacency adj;
    std::vector<std::size_t> named(n, 0);  // how many pairs name each point as partner
    for (const std::uint32_t q : owned) ++named[q];
    adj.offsets.resize(n + 1);
    adj.offsets[0] = 0;
    for (std::size_t p = 0; p < n; ++p) {
        const std::size_t len = per_row + named[p];
        const std::size_t padded = (len + kLanes - 1) / kLanes * kLanes;
        adj.offsets[p + 1] = adj.offsets[p] + padded;
    }
    adj.partners.resize(adj.offsets[n]);
    std::vector<std::size_t> cursor(n);
    for (std::size_t p = 0; p < n; ++p) {
        std::uint32_t* list = adj.partners.data() + adj.offsets[p];
        for (std::size_t a = 0; a < per_row; ++a) list[a] = owned[p * per_row + a];
        cursor[p] = adj.offsets[p] + per_row;
    }
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t a = 0; a < per_row; ++a) {
            const std::uint32_t q = owned[i * per_row + a];
            adj.partners[cursor[q]++] = static_cast<std::uint32_t>(i);
        }
    }
    for (std::size_t p = 0; p < n; ++p) {
        for (std::size_t t = cursor[p]; t < adj.offsets[p + 1]; ++t) {
            adj.partners[t] = static_cast<std::uint32_t>(p);
        }
    }
    return adj;
}

Weights phase_weights(std::size_t itr, const std::array<std::size_t, 3>& iterations) {
    if (itr < iterations[0]) {
        const double t = static_cast<double>(itr) / static_cast<double>(iterations[0]);
        return {static_cast<float>((1.0 - t) * 1000.0 + t * 3.0), 2.0f, 1.0f};
    }
    if (itr < iterations[0] + iterations[1]) return {3.0f, 3.0f, 1.0f};
    return {0.0f, 1.0f, 1.0f};
}

Matrix initial_layout(std::size_t n, std::uint64_t seed) {
    Matrix layout(n, 2);
    parallel::for_each_index(n, 4096, [&](std::size_t i) {
        RandomStream rng(seed, Purpose::initial_layout, i);
        double z0 = 0.0;
        double z1 = 0.0;
        rng.normal_pair(z0, z1);
        layout.values[2 * i] = static_cast<float>(z0);
        layout.values[2 * i + 1] = static_cast<float>(z1);
    });
    return layout;
}

void optimise(Matrix& layout, const Pairs& pairs, const Settings& settings, isa::Level level) {
    const auto kernel = isa::choose(kStepVersions, level);
    const std::size_t n = layout.rows;
    const Adjacency neighbors = build_adjacency(pairs.neighbors, n, pairs.counts.neighbors);
    const Adjacency mid_near = build_adjacency(pairs.mid_near, n, pairs.counts.mid_near);
    const Adjacency far = build_adjacency(pairs.far, n, pairs.counts.far);

    const std::size_t list_bytes =
        (neighbors.partners.size() + mid_near.partners.size() + far.partners.size()) * sizeof(std::uint32_t);
    const bool fetch = list_bytes > kListsCached;

    LargeVector<float> y = std::move(layout.values);
    LargeVector<float> next(y.size());  // every value written by each step
    std::vector<float> m(y.size(), 0.0f);
    std::vector<float> v(y.size(), 0.0f);

    // The three phases of the optimisation, each a task of its iterations.
    constexpr const char* kPhases[] = {"optimisation, phase 1 of 3", "optimisation, phase 2 of 3",
                                       "optimisation, phase 3 of 3"};
    const std::size_t total = settings.iterations[0] + settings.iterations[1] + settings.iterations[2];
    for (std::size_t itr = 0, phase = 0, phase_end = 0; itr < total; ++itr) {
        while (itr == phase_end) {  // the next phase that has iterations
            progress::begin(kPhases[phase], settings.iterations[phase]);
            phase_end += settings.iterations[phase++];
        }
        const Weights w = phase_weights(itr, settings.iterations);
        const Term terms[] = {{&neighbors, 11.0f, 20.0f * w.neighbor},
                              {&mid_near, 10001.0f, 20000.0f * w.mid_near},
                              {&far, 2.0f, -2.0f * w.far}};
        const float lr_t = static_cast<float>(
            static_cast<double>(settings.learning_rate) *
            std::sqrt(1.0 - fixed::power(static_cast<double>(kBeta2), itr + 1)) /
            (1.0 - fixed::power(static_cast<double>(kBeta1), itr + 1)));

        const Step step_args{y.data(), next.data(), m.data(), v.data(), terms, lr_t, fetch};
        parallel::for_chunks(n, kPointsPerChunk,
                             [&](std::size_t begin, std::size_t end) { kernel(&step_args, begin, end); });
        y.swap(next);
        progress::advance();
    }
    progress::end();
    layout.values = std::move(y);
}

}  // namespace sorvela::pacmap
