#include "distance/knn.hpp"

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "distance/blas.hpp"
#include "distance/panic.hpp"
#include "distance/parallel.hpp"
#include "simd/fixed_dot.hpp"

namespace sorvela {

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();

std::vector<float> norms_of(const float* half_norms, std::size_t n, double gamma) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = bounds::norm_bound(half_norms[i], gamma);
    return out;
}

// Strict total order of neighbours: by distance, then by index.
inline bool before(float v, std::uint32_t id, float w, std::uint32_t jd) {
    return v < w || (v == w && id < jd);
}

// A row held for its exact product, with its lower bound.
struct Held {
    float low;
    std::uint32_t row;
};

// The state of every row during the search: the k smallest upper bounds seen, as a binary
// max-heap over caller memory (n x k floats), and the rows whose lower bound did not
// exceed the k-th of them when offered. limit(i), the k-th smallest upper bound so far
// (+inf until k are held), only falls, so rows whose lower bound exceeds it are dropped
// now and then; what stays at the end depends on the final limit alone, not on the order
// of the offers.
class Bounded {
public:
    Bounded(float* upper, std::size_t rows, std::size_t k)
        : upper_(upper), k_(k), count_(rows, 0), limit_(rows, kInfinity), held_(rows), kept_(rows, 0) {}

    float limit(std::size_t i) const { return limit_[i]; }
    const float* limits() const { return limit_.data(); }

    void offer(std::size_t i, float low, float high, std::uint32_t row) {
        offer_upper(i, high);
        std::vector<Held>& held = held_[i];
        held.push_back({low, row});
        if (held.size() >= 2 * std::max<std::size_t>(2 * k_, 32) && held.size() >= 4 * kept_[i]) drop(i);
    }

    // The rows still held for row i under its final limit.
    std::vector<Held>& held(std::size_t i) {
        drop(i);
        return held_[i];
    }

private:
    void offer_upper(std::size_t i, float x) {
        float* v = upper_ + i * k_;
        std::size_t pos = count_[i];
        if (pos < k_) {
            while (pos > 0) {
                const std::size_t parent = (pos - 1) / 2;
                if (!(v[parent] < x)) break;
                v[pos] = v[parent];
                pos = parent;
            }
            v[pos] = x;
            if (++count_[i] == k_) limit_[i] = v[0];
            return;
        }
        if (!(x < v[0])) return;
        pos = 0;
        for (;;) {
            std::size_t child = 2 * pos + 1;
            if (child >= k_) break;
            if (child + 1 < k_ && v[child] < v[child + 1]) ++child;
            if (!(x < v[child])) break;
            v[pos] = v[child];
            pos = child;
        }
        v[pos] = x;
        limit_[i] = v[0];
    }

    void drop(std::size_t i) {
        std::vector<Held>& held = held_[i];
        const float limit = limit_[i];
        std::size_t kept = 0;
        for (const Held& h : held) {
            if (!(h.low > limit)) held[kept++] = h;
        }
        held.resize(kept);
        kept_[i] = kept;
    }

    float* upper_;
    std::size_t k_;
    std::vector<std::size_t> count_;
    std::vector<float> limit_;
    std::vector<std::vector<Held>> held_;
    std::vector<std::size_t> kept_;  // held after the last drop
};

// Row i against rows first .. first + n - 1, whose products with it are p[0 .. n): every
// row whose lower bound does not exceed i's limit is offered to row i (offer_row); or the
// same products seen from the other side, row i offered to each row first + j
// (offer_column).
void offer_row(Bounded& state, const ProductBounds& b, std::size_t i, const float* p, std::size_t first,
               std::size_t n) {
    float limit = state.limit(i);
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t r = first + j;
        const float m = b.margin(p[j], i, r);
        const float low = b.lower(p[j], m, i, r);
        if (low > limit) continue;
        state.offer(i, low, b.upper(p[j], m, i, r), static_cast<std::uint32_t>(r));
        limit = state.limit(i);
    }
}

void offer_column(Bounded& state, const ProductBounds& b, std::size_t i, const float* p, std::size_t first,
                  std::size_t n) {
    const float* limit = state.limits() + first;
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t r = first + j;
        const float m = b.margin(p[j], r, i);
        const float low = b.lower(p[j], m, r, i);
        if (low > limit[j]) continue;
        state.offer(r, low, b.upper(p[j], m, r, i), static_cast<std::uint32_t>(i));
    }
}

// The p-th pair (bi, bj), bi <= bj, of blocks of rows, diagonal by diagonal: first
// (0, 0), (1, 1), ..., then (0, 1), (1, 2), ..., and so on.
std::pair<std::size_t, std::size_t> block_pair(std::size_t p, std::size_t blocks) {
    // Pairs before diagonal `offset`: offset * blocks - offset * (offset - 1) / 2.
    auto before = [blocks](std::size_t offset) { return offset * blocks - offset * (offset - 1) / 2; };
    std::size_t low = 0, high = blocks;  // the diagonal is the last offset with before(offset) <= p
    while (high - low > 1) {
        const std::size_t mid = (low + high) / 2;
        (before(mid) <= p ? low : high) = mid;
    }
    const std::size_t b = p - before(low);
    return {b, b + low};
}

// The bounds of every pair: the pairs are cut into blocks of self_rows x self_rows rows and
// only blocks on and above the diagonal are multiplied; each product feeds the rows of
// both sides. A row's state is touched only under the lock of its block of rows. The
// blocks are visited diagonal by diagonal, so blocks running at the same time seldom
// share a block of rows.
void bound_pairs(const KnnInput& in, SameIndex same, Bounded& state, const ProductBounds& b,
                 const KnnBlocking& blocking) {
    const std::size_t n = in.nb;
    const std::size_t dim = in.dim;
    const std::size_t side = std::min(std::max<std::size_t>(blocking.self_rows, 1), n);
    const std::size_t blocks = (n + side - 1) / side;
    const float* x = in.base;
    std::unique_ptr<std::mutex[]> locks(new std::mutex[blocks]);

    parallel::for_chunks(blocks * (blocks + 1) / 2, 1, [&](std::size_t p0, std::size_t p1) {
        std::unique_ptr<float[]> dots(new float[side * side]);  // side x side
        for (std::size_t p = p0; p < p1; ++p) {
            const auto [bi, bj] = block_pair(p, blocks);
            const std::size_t i0 = bi * side, mi = std::min(n, i0 + side) - i0;
            const std::size_t j0 = bj * side, mj = std::min(n, j0 + side) - j0;
            blas::gemm_transposed(x + i0 * dim, mi, x + j0 * dim, mj, dim, dots.get());
            if (bi == bj) {
                // One block with itself: each pair once from the upper triangle; the row's
                // own entry is known exactly.
                std::lock_guard<std::mutex> guard(locks[bi]);
                for (std::size_t r = 0; r < mi; ++r) {
                    const std::size_t i = i0 + r;
                    const float* c = dots.get() + r * mi;
                    const std::size_t rest = mi - r - 1;
                    offer_row(state, b, i, c + r + 1, i + 1, rest);
                    offer_column(state, b, i, c + r + 1, i + 1, rest);
                    if (same == SameIndex::candidate) {
                        state.offer(i, 0.0f, 0.0f, static_cast<std::uint32_t>(i));
                    } else if (same == SameIndex::largest_finite) {
                        state.offer(i, FLT_MAX, FLT_MAX, static_cast<std::uint32_t>(i));
                    }
                }
                continue;
            }
            {
                std::lock_guard<std::mutex> guard(locks[bi]);
                for (std::size_t r = 0; r < mi; ++r) offer_row(state, b, i0 + r, dots.get() + r * mj, j0, mj);
            }
            {
                std::lock_guard<std::mutex> guard(locks[bj]);
                for (std::size_t r = 0; r < mi; ++r) offer_column(state, b, i0 + r, dots.get() + r * mj, j0, mj);
            }
        }
    });
}

// Row i's k nearest from the rows it holds: exact distances, the k smallest under
// (distance, index), ascending.
void finish_row(const KnnInput& in, SameIndex same, std::size_t i, std::vector<Held>& held, std::size_t k,
                float* out_distances, std::uint32_t* out_indices, std::vector<const float*>& rows,
                std::vector<std::pair<float, std::uint32_t>>& exact) {
    rows.clear();
    exact.clear();
    for (const Held& h : held) {
        if (h.row == i && same == SameIndex::largest_finite) {
            exact.emplace_back(FLT_MAX, h.row);
            continue;
        }
        rows.push_back(in.base + static_cast<std::size_t>(h.row) * in.dim);
        exact.emplace_back(0.0f, h.row);
    }
    std::vector<float> dots(rows.size());
    fixed_dots_from(in.base + i * in.dim, rows.data(), rows.size(), in.dim, dots.data());
    const float hi = in.base_half_norms[i];
    for (std::size_t t = 0, d = 0; t < exact.size(); ++t) {
        if (exact[t].second == i && same == SameIndex::largest_finite) continue;
        exact[t].first = clamp_distance((in.base_half_norms[exact[t].second] - dots[d++]) + hi);
    }
    auto order = [](const auto& a, const auto& b) { return before(a.first, a.second, b.first, b.second); };
    std::partial_sort(exact.begin(), exact.begin() + static_cast<std::ptrdiff_t>(k), exact.end(), order);
    for (std::size_t t = 0; t < k; ++t) {
        out_distances[i * k + t] = exact[t].first;
        out_indices[i * k + t] = exact[t].second;
    }
}

}  // namespace

ProductBounds::ProductBounds(const KnnInput& in)
    : twice_gamma_(bounds::up(2.0 * bounds::product_gamma(in.dim))),
      query_half_norms_(in.query_half_norms),
      base_half_norms_(in.base_half_norms) {
    const double gamma = bounds::product_gamma(in.dim);
    query_norms_ = norms_of(in.query_half_norms, in.nq, gamma);
    base_norms_ = in.base_half_norms == in.query_half_norms && in.nb == in.nq
                      ? query_norms_
                      : norms_of(in.base_half_norms, in.nb, gamma);
}

void k_nearest(const KnnInput& in, std::size_t k, SameIndex same, float* out_distances,
               std::uint32_t* out_indices, const KnnBlocking& blocking) {
    if (in.queries != in.base || in.nq != in.nb || in.query_half_norms != in.base_half_norms) {
        panic("k_nearest: queries and base must be one set");
    }
    const std::size_t n = in.nb;
    const std::size_t available = n - ((same == SameIndex::skip && n > 0) ? 1 : 0);
    if (k > available) {
        panic("k_nearest: k (" + std::to_string(k) + ") exceeds the " + std::to_string(available) +
              " candidates");
    }
    if (k == 0 || n == 0) return;
    if (n > std::numeric_limits<std::uint32_t>::max()) {
        panic("k_nearest: " + std::to_string(n) + " rows do not fit 32-bit indices");
    }
    std::vector<std::uint32_t> own_indices;
    if (out_indices == nullptr) {
        own_indices.resize(n * k);
        out_indices = own_indices.data();
    }
    const ProductBounds b(in);
    // The upper bounds live in out_distances until the exact distances replace them.
    Bounded state(out_distances, n, k);
    bound_pairs(in, same, state, b, blocking);
    parallel::for_chunks(n, 256, [&](std::size_t r0, std::size_t r1) {
        std::vector<const float*> rows;
        std::vector<std::pair<float, std::uint32_t>> exact;
        for (std::size_t i = r0; i < r1; ++i) {
            finish_row(in, same, i, state.held(i), k, out_distances, out_indices, rows, exact);
        }
    });
}

}  // namespace sorvela
