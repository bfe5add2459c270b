#include "search/knn.hpp"

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "distance/blas.hpp"
#include "simd/isa.hpp"
#include "simd/lanes.hpp"
#include "runtime/panic.hpp"
#include "runtime/parallel.hpp"
#include "search/smallest.hpp"
#include "simd/fixed_dot.hpp"
#include "runtime/progress.hpp"

namespace sorvela {

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();

std::vector<float> norms_of(const float* half_norms, std::size_t n, double gamma) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = bound::norm_bound(half_norms[i], gamma);
    return out;
}

// Strict total order of neighbours: by distance, then by index.
inline bool before(float v, std::uint32_t id, float w, std::uint32_t jd) {
    return v < w || (v == w && id < jd);
}

// A row held for its exact product, with its bounds.
struct Held {
    float low, high;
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
    Bounded(float* upper, std::size_t rows, std::size_t k) : limit_(rows, kInfinity), held_(rows), kept_(rows, 0), k_(k) {
        upper_.reserve(rows);
        for (std::size_t i = 0; i < rows; ++i) upper_.emplace_back(upper + i * k, k);
    }

    float limit(std::size_t i) const { return limit_[i]; }
    const float* limits() const { return limit_.data(); }

    void offer(std::size_t i, float low, float high, std::uint32_t row) {
        upper_[i].offer(high);
        limit_[i] = upper_[i].limit();
        std::vector<Held>& held = held_[i];
        held.push_back({low, high, row});
        if (held.size() >= 2 * std::max<std::size_t>(2 * k_, 32) && held.size() >= 4 * kept_[i]) drop(i);
    }

    // The rows still held for row i under its final limit.
    std::vector<Held>& held(std::size_t i) {
        drop(i);
        return held_[i];
    }

private:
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

    std::vector<Smallest> upper_;  // the k smallest upper bounds of every row
    std::vector<float> limit_;     // their largest, as the kernels read it
    std::vector<std::vector<Held>> held_;
    std::vector<std::size_t> kept_;  // held after the last drop
    std::size_t k_;
};

// Row i of a block of products against a span of rows first .. first + n - 1, whose
// products with it are p[0 .. n), lanes over the span. Each product serves both sides:
// seen from row i, the distance of row j is clamp((h_j - S) + h_i); seen from row j,
// clamp((h_i - S) + h_j). The rows whose lower bound does not exceed row i's limit, and
// the rows whose own limit row i's lower bound does not exceed, are written out with
// both bounds.
//
// Most pairs are far: a first test drops them on the plain value (h_j - p) + h_i, against
// each side's limit at the start of the block plus `reach`, which covers the margin and
// the roundings of every evaluation for every pair of the block (from the largest norm
// bounds of its rows), made in floats with a relative slack far above their rounding.
// Limits only fall, so thresholds taken earlier only let more through. Only vectors where
// some lane passes get both bounds.
struct PairArgs {
    const float* p;           // n products
    const float* h;           // n half norms of the span's rows
    const float* norms;       // n norm bounds of the span's rows
    std::size_t n;
    float h_i;                // row i's half norm
    float scale;              // twice gamma times row i's norm bound
    float row_limit;          // row i's limit now
    float row_reach;          // the first test's threshold for row i
    const float* col_limits;  // n: the span's limits now
    const float* col_reach;   // n: the first test's thresholds for the span
    std::uint32_t* row_which;  // out: offsets within the span, for row i
    float* row_low;
    float* row_high;
    std::uint32_t* col_which;  // out: offsets within the span, each for its own row
    float* col_low;
    float* col_high;
    std::size_t* counts;       // out: [row, column]
};

template <int W>
[[gnu::always_inline]] inline void pair_bounds(const PairArgs& a) {
    using F = typename isa::Lanes<W>::F;
    using I = typename isa::Lanes<W>::I;
    std::size_t rows = 0, columns = 0;
    // Both sides' bounds of products p with rows of half norms h and norm bounds `norm`.
    auto bounds_of = [&](auto p, auto h, auto norm, auto& row_lo, auto& row_hi, auto& col_lo, auto& col_hi) {
        using T = std::remove_cvref_t<decltype(p)>;
        const T zero = T{}, infinity = T{} + kInfinity;
        const T margin = a.scale * norm;
        const T magnitude = p < zero ? -p : p;
        const T m = margin + (magnitude + margin) * bound::kSlack + bound::kTiny;
        auto lower = [&](T v) { return v > zero ? v : zero; };                             // NaN to +0.0
        auto upper = [&](T v) { return v == v ? (v > zero ? v : zero) : infinity; };  // NaN to +inf
        row_lo = lower((h - (p + m)) + a.h_i);
        row_hi = upper((h - (p - m)) + a.h_i);
        col_lo = lower((a.h_i - (p + m)) + h);
        col_hi = upper((a.h_i - (p - m)) + h);
    };
    auto keep = [&](std::size_t j, bool row, bool column, float row_lo, float row_hi, float col_lo, float col_hi) {
        if (row) {
            a.row_which[rows] = static_cast<std::uint32_t>(j);
            a.row_low[rows] = row_lo;
            a.row_high[rows++] = row_hi;
        }
        if (column) {
            a.col_which[columns] = static_cast<std::uint32_t>(j);
            a.col_low[columns] = col_lo;
            a.col_high[columns++] = col_hi;
        }
    };
    std::size_t j = 0;
    for (; j + W <= a.n; j += W) {
        const F p = load_lanes<F>(a.p + j), h = load_lanes<F>(a.h + j);
        const F plain = (h - p) + a.h_i;  // NaN where a row is not finite: kept
        if (!any_lane<W>(~((plain > a.row_reach) & (plain > load_lanes<F>(a.col_reach + j))))) continue;
        F row_lo, row_hi, col_lo, col_hi;
        bounds_of(p, h, load_lanes<F>(a.norms + j), row_lo, row_hi, col_lo, col_hi);
        const I row = row_lo <= a.row_limit;
        const I column = col_lo <= load_lanes<F>(a.col_limits + j);
        for_set_lanes<W>(row | column, [&](int l) {
            keep(j + static_cast<std::size_t>(l), row[l] != 0, column[l] != 0, row_lo[l], row_hi[l], col_lo[l],
                 col_hi[l]);
        });
    }
    for (; j < a.n; ++j) {
        float row_lo, row_hi, col_lo, col_hi;
        bounds_of(a.p[j], a.h[j], a.norms[j], row_lo, row_hi, col_lo, col_hi);
        keep(j, row_lo <= a.row_limit, col_lo <= a.col_limits[j], row_lo, row_hi, col_lo, col_hi);
    }
    a.counts[0] = rows;
    a.counts[1] = columns;
}

struct PairBounds {
    template <isa::Level L>
    [[gnu::always_inline]] static void run(const PairArgs* a) {
        pair_bounds<isa::float_lanes<L>>(*a);
    }
};

constexpr auto kPairBounds =
    isa::versions<PairBounds, void(const PairArgs*), isa::Level::V4, isa::Level::V3, isa::Level::Base>();

// The reach of the pairs of two blocks whose norm bounds are at most widest_i and
// widest_j (see PairArgs): twice the largest margin plus the roundings, each term at most
// 2^-20 of (|x_i| + |x_j|)^2; +inf when a bound is not finite.
float reach_of(float twice_gamma, float widest_i, float widest_j) {
    const double ni = widest_i, nj = widest_j;
    const double margin = static_cast<double>(twice_gamma) * ni * nj;
    const double slack = static_cast<double>(bound::kSlack);
    const double reach = margin + (2.0 * ni * nj + margin) * slack + (ni + nj) * (ni + nj) * slack + 1e-30;
    const float out = bound::up(2.0 * reach);
    return out < kInfinity ? out : kInfinity;
}

// The first test's threshold for a row with this limit.
inline float screen_threshold(float limit, float reach) {
    return (limit + reach) * (1.0f + bound::kSlack) + bound::kTiny;
}

// One block of products: rows i0 .. i0 + mi - 1 against rows j0 .. j0 + mj - 1 (on the
// diagonal, i0 == j0, each pair once from the upper triangle), every row whose lower bound
// does not exceed the other's limit offered to it. The caller holds the locks of both
// blocks of rows.
class BlockOffers {
public:
    BlockOffers(const KnnInput& in, Bounded& state, std::size_t side, isa::Level level)
        : in_(in), state_(state), kernel_(isa::choose(kPairBounds, level)) {
        const double gamma = bound::product_gamma(in.dim);
        twice_gamma_ = bound::up(2.0 * gamma);
        norms_ = norms_of(in.base_half_norms, in.nb, gamma);
        widest_.assign((in.nb + side - 1) / side, 0.0f);
        for (std::size_t i = 0; i < in.nb; ++i) {
            float& w = widest_[i / side];
            if (!(norms_[i] <= w)) w = norms_[i];  // NaN wins
        }
        side_ = side;
    }

    // Scratch of one task.
    struct Scratch {
        explicit Scratch(std::size_t side)
            : col_reach(side), row_which(side), col_which(side), row_low(side), row_high(side), col_low(side),
              col_high(side) {}
        std::vector<float> col_reach;
        std::vector<std::uint32_t> row_which, col_which;
        std::vector<float> row_low, row_high, col_low, col_high;
    };

    // Offers what the pair kernel kept for row i against a span starting at row `first`: to
    // row i's state in `rows`, and to each kept span row's state in `columns`.
    static void take_kept(const Scratch& s, const std::size_t* counts, Bounded& rows, std::size_t i,
                          Bounded& columns, std::size_t first) {
        for (std::size_t t = 0; t < counts[0]; ++t) {
            if (s.row_low[t] > rows.limit(i)) continue;  // the limit fell meanwhile
            rows.offer(i, s.row_low[t], s.row_high[t], static_cast<std::uint32_t>(first + s.row_which[t]));
        }
        for (std::size_t t = 0; t < counts[1]; ++t) {
            columns.offer(first + s.col_which[t], s.col_low[t], s.col_high[t], static_cast<std::uint32_t>(i));
        }
    }

    void offer(std::size_t bi, std::size_t bj, const float* products, std::size_t mi, std::size_t mj,
               Scratch& s) const {
        const std::size_t i0 = bi * side_, j0 = bj * side_;
        const float reach = reach_of(twice_gamma_, widest_[bi], widest_[bj]);
        for (std::size_t c = 0; c < mj; ++c) s.col_reach[c] = screen_threshold(state_.limit(j0 + c), reach);
        for (std::size_t r = 0; r < mi; ++r) {
            const std::size_t i = i0 + r;
            const std::size_t skip = bi == bj ? r + 1 : 0;  // the diagonal's upper triangle
            const std::size_t first = j0 + skip;
            std::size_t counts[2];
            const PairArgs args{products + r * mj + skip, in_.base_half_norms + first, norms_.data() + first,
                                mj - skip, in_.base_half_norms[i], twice_gamma_ * norms_[i], state_.limit(i),
                                screen_threshold(state_.limit(i), reach), state_.limits() + first,
                                s.col_reach.data() + skip, s.row_which.data(), s.row_low.data(), s.row_high.data(),
                                s.col_which.data(), s.col_low.data(), s.col_high.data(), counts};
            kernel_(&args);
            take_kept(s, counts, state_, i, state_, first);
        }
    }

private:
    const KnnInput& in_;
    Bounded& state_;
    void (*kernel_)(const PairArgs*);
    float twice_gamma_ = 0.0f;
    std::vector<float> norms_;
    std::vector<float> widest_;  // the largest norm bound of each block of rows
    std::size_t side_ = 1;
};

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
void bound_pairs(const KnnInput& in, SameIndex same, Bounded& state, const KnnBlocking& blocking, isa::Level level) {
    const std::size_t n = in.nb;
    const std::size_t dim = in.dim;
    const std::size_t side = std::min(std::max<std::size_t>(blocking.self_rows, 1), n);
    const std::size_t blocks = (n + side - 1) / side;
    const float* x = in.base;
    std::unique_ptr<std::mutex[]> locks(new std::mutex[blocks]);
    const BlockOffers offers(in, state, side, level);

    progress::begin("neighbours", blocks * (blocks + 1) / 2);
    parallel::for_chunks(blocks * (blocks + 1) / 2, 1, [&](std::size_t p0, std::size_t p1) {
        float* dots = product_scratch(side * side);  // side x side
        BlockOffers::Scratch scratch(side);
        for (std::size_t p = p0; p < p1; ++p) {
            const auto [bi, bj] = block_pair(p, blocks);
            const std::size_t i0 = bi * side, mi = std::min(n, i0 + side) - i0;
            const std::size_t j0 = bj * side, mj = std::min(n, j0 + side) - j0;
            blas::gemm_transposed(x + i0 * dim, mi, x + j0 * dim, mj, dim, dots);
            // Locks are taken in ascending block order (bi <= bj), so no two tasks wait on
            // each other.
            std::unique_lock<std::mutex> first(locks[bi]);
            std::unique_lock<std::mutex> second;
            if (bj != bi) second = std::unique_lock<std::mutex>(locks[bj]);
            offers.offer(bi, bj, dots, mi, mj, scratch);
            if (bi != bj) continue;
            // A row's own entry is known exactly.
            for (std::size_t i = i0; i < i0 + mi; ++i) {
                if (same == SameIndex::candidate) {
                    state.offer(i, 0.0f, 0.0f, static_cast<std::uint32_t>(i));
                } else if (same == SameIndex::largest_finite) {
                    state.offer(i, FLT_MAX, FLT_MAX, static_cast<std::uint32_t>(i));
                }
            }
        }
        progress::advance(p1 - p0);
    });
    progress::end();
}

// Query row i's k nearest from the base rows it holds: exact distances, the k smallest
// under (distance, index), ascending.
void finish_row(const KnnInput& in, SameIndex same, std::size_t i, std::vector<Held>& held, std::size_t k,
                float* out_distances, std::uint32_t* out_indices, std::vector<const float*>& rows,
                std::vector<std::pair<float, std::uint32_t>>& exact, isa::Level level) {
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
    fixed_dots_from(in.queries + i * in.dim, rows.data(), rows.size(), in.dim, dots.data(), level);
    const float hi = in.query_half_norms[i];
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

void check_search(const KnnInput& in, std::size_t k, SameIndex same) {
    if (in.queries != in.base || in.nq != in.nb || in.query_half_norms != in.base_half_norms) {
        panic("k_nearest: queries and base must be one set");
    }
    const std::size_t n = in.nb;
    const std::size_t available = n - ((same == SameIndex::skip && n > 0) ? 1 : 0);
    if (k > available) {
        panic("k_nearest: k (" + std::to_string(k) + ") exceeds the " + std::to_string(available) +
              " candidates");
    }
    if (n > std::numeric_limits<std::uint32_t>::max()) {
        panic("k_nearest: " + std::to_string(n) + " rows do not fit 32-bit indices");
    }
}

// Row i's k nearest as a set, by index: rows whose upper bound lies below the (k + 1)-th
// smallest lower bound are among them whatever the exact distances (that bound is at most
// the (k + 1)-th smallest distance), and only the others need exact products to fill the
// places left, by (distance, index).
void finish_row_set(const KnnInput& in, SameIndex same, std::size_t i, std::vector<Held>& held, std::size_t k,
                    std::uint32_t* out, std::vector<float>& lows, std::vector<const float*>& rows,
                    std::vector<std::pair<float, std::uint32_t>>& open, isa::Level level) {
    std::uint32_t* row_out = out + i * k;
    std::size_t taken = 0;
    float cut = kInfinity;  // the (k + 1)-th smallest lower bound
    if (held.size() > k) {
        lows.clear();
        for (const Held& h : held) lows.push_back(h.low);
        std::nth_element(lows.begin(), lows.begin() + static_cast<std::ptrdiff_t>(k), lows.end());
        cut = lows[k];
    }
    rows.clear();
    open.clear();
    for (const Held& h : held) {
        if (h.high < cut) {
            row_out[taken++] = h.row;
        } else if (h.row == i && same == SameIndex::largest_finite) {
            open.emplace_back(FLT_MAX, h.row);
        } else {
            rows.push_back(in.base + static_cast<std::size_t>(h.row) * in.dim);
            open.emplace_back(-1.0f, h.row);
        }
    }
    std::vector<float> dots(rows.size());
    fixed_dots_from(in.base + i * in.dim, rows.data(), rows.size(), in.dim, dots.data(), level);
    const float hi = in.base_half_norms[i];
    for (std::size_t t = 0, d = 0; t < open.size(); ++t) {
        if (open[t].first == -1.0f) open[t].first = clamp_distance((in.base_half_norms[open[t].second] - dots[d++]) + hi);
    }
    const std::size_t left = k - taken;
    auto order = [](const auto& a, const auto& b) { return before(a.first, a.second, b.first, b.second); };
    std::partial_sort(open.begin(), open.begin() + static_cast<std::ptrdiff_t>(left), open.end(), order);
    for (std::size_t t = 0; t < left; ++t) row_out[taken++] = open[t].second;
    std::sort(row_out, row_out + k);
}

}  // namespace

float* product_scratch(std::size_t count) {
    thread_local std::vector<float> scratch;
    if (scratch.size() < count) scratch.resize(count);
    return scratch.data();
}

ProductBounds::ProductBounds(const KnnInput& in)
    : twice_gamma_(bound::up(2.0 * bound::product_gamma(in.dim))),
      query_half_norms_(in.query_half_norms),
      base_half_norms_(in.base_half_norms) {
    const double gamma = bound::product_gamma(in.dim);
    query_norms_ = norms_of(in.query_half_norms, in.nq, gamma);
    base_norms_ = in.base_half_norms == in.query_half_norms && in.nb == in.nq
                      ? query_norms_
                      : norms_of(in.base_half_norms, in.nb, gamma);
}

void k_nearest(const KnnInput& in, std::size_t k, SameIndex same, float* out_distances,
               std::uint32_t* out_indices, const KnnBlocking& blocking, isa::Level level) {
    check_search(in, k, same);
    const std::size_t n = in.nb;
    if (k == 0 || n == 0) return;
    std::vector<std::uint32_t> own_indices;
    if (out_indices == nullptr) {
        own_indices.resize(n * k);
        out_indices = own_indices.data();
    }
    // The upper bounds live in out_distances until the exact distances replace them.
    Bounded state(out_distances, n, k);
    bound_pairs(in, same, state, blocking, level);
    parallel::for_chunks(n, 256, [&](std::size_t r0, std::size_t r1) {
        std::vector<const float*> rows;
        std::vector<std::pair<float, std::uint32_t>> exact;
        for (std::size_t i = r0; i < r1; ++i) {
            finish_row(in, same, i, state.held(i), k, out_distances, out_indices, rows, exact, level);
        }
    });
}

void k_nearest_between(const KnnInput& in, std::size_t k, float* out_distances, std::uint32_t* out_indices,
                       const KnnBlocking& blocking, isa::Level level) {
    k_nearest_both_ways(in, k, 0, out_distances, out_indices, nullptr, nullptr, blocking, level);
}

void k_nearest_both_ways(const KnnInput& in, std::size_t kq, std::size_t kb, float* query_distances,
                         std::uint32_t* query_indices, float* base_distances, std::uint32_t* base_indices,
                         const KnnBlocking& blocking, isa::Level level) {
    if (kq > in.nb || kb > in.nq) {
        panic("k_nearest_between: k (" + std::to_string(kq) + ", " + std::to_string(kb) + ") exceeds the " +
              std::to_string(in.nb) + " base or " + std::to_string(in.nq) + " query rows");
    }
    if (std::max(in.nq, in.nb) > std::numeric_limits<std::uint32_t>::max()) {
        panic("k_nearest_between: the rows do not fit 32-bit indices");
    }
    if (in.nq == 0 || in.nb == 0 || (kq == 0 && kb == 0)) return;
    const KnnInput swapped{in.base, in.base_half_norms, in.nb, in.queries, in.query_half_norms, in.nq, in.dim};
    // The upper bounds live in the distance outputs until the exact distances replace them;
    // a side that is not searched has no rows.
    Bounded queries(query_distances, kq > 0 ? in.nq : 0, kq);
    Bounded bases(base_distances, kb > 0 ? in.nb : 0, kb);
    // A task owns a range of query rows and streams every block of base rows through it,
    // starting at a block of its own so that tasks seldom wait on the same block's lock;
    // the base rows' state is touched under their block's lock. Each block's products go
    // through the pair kernel of the self search, the query rows on its row side and the
    // base rows on its column side (a side that is not searched has limits of -inf, so it
    // keeps nothing). What the states hold at the end depends on their final limits alone,
    // not on the order of the offers.
    const std::size_t dim = in.dim;
    const std::size_t query_rows = std::max<std::size_t>(blocking.query_rows, 1);
    const std::size_t base_rows = std::min(std::max<std::size_t>(blocking.base_rows, 1), in.nb);
    const std::size_t blocks = (in.nb + base_rows - 1) / base_rows;
    const double gamma = bound::product_gamma(dim);
    const float twice_gamma = bound::up(2.0 * gamma);
    const std::vector<float> query_norms = norms_of(in.query_half_norms, in.nq, gamma);
    const std::vector<float> base_norms = norms_of(in.base_half_norms, in.nb, gamma);
    std::vector<float> widest_base(blocks, 0.0f);  // the largest norm bound of each block
    for (std::size_t j = 0; j < in.nb; ++j) {
        float& w = widest_base[j / base_rows];
        if (!(base_norms[j] <= w)) w = base_norms[j];  // NaN wins
    }
    const std::vector<float> no_limits(kb > 0 ? 0 : base_rows, -kInfinity);
    const auto kernel = isa::choose(kPairBounds, level);
    std::unique_ptr<std::mutex[]> locks(new std::mutex[blocks]);
    parallel::for_chunks(in.nq, query_rows, [&](std::size_t q0, std::size_t q1) {
        const std::size_t mq = q1 - q0;
        float* products = product_scratch(mq * base_rows);  // mq x base_rows
        BlockOffers::Scratch s(base_rows);
        float widest_query = 0.0f;
        for (std::size_t i = q0; i < q1; ++i) {
            if (!(query_norms[i] <= widest_query)) widest_query = query_norms[i];
        }
        const std::size_t first = (q0 / query_rows) % blocks;
        for (std::size_t step = 0; step < blocks; ++step) {
            if (step > 0) interrupt::poll();
            const std::size_t block = (first + step) % blocks;
            const std::size_t b0 = block * base_rows, b1 = std::min(in.nb, b0 + base_rows), width = b1 - b0;
            blas::gemm_transposed(in.queries + q0 * dim, mq, in.base + b0 * dim, width, dim, products);
            const float reach = reach_of(twice_gamma, widest_query, widest_base[block]);
            std::unique_lock<std::mutex> lock;
            if (kb > 0) lock = std::unique_lock<std::mutex>(locks[block]);
            const float* column_limits = kb > 0 ? bases.limits() + b0 : no_limits.data();
            for (std::size_t c = 0; c < width; ++c) s.col_reach[c] = screen_threshold(column_limits[c], reach);
            for (std::size_t i = q0; i < q1; ++i) {
                const float row_limit = kq > 0 ? queries.limit(i) : -kInfinity;
                std::size_t counts[2];
                const PairArgs args{products + (i - q0) * width, in.base_half_norms + b0, base_norms.data() + b0,
                                    width, in.query_half_norms[i], twice_gamma * query_norms[i], row_limit,
                                    screen_threshold(row_limit, reach), column_limits, s.col_reach.data(),
                                    s.row_which.data(), s.row_low.data(), s.row_high.data(), s.col_which.data(),
                                    s.col_low.data(), s.col_high.data(), counts};
                kernel(&args);
                BlockOffers::take_kept(s, counts, queries, i, bases, b0);
            }
        }
    });
    auto finish = [level](const KnnInput& side, Bounded& state, std::size_t k, float* distances,
                          std::uint32_t* indices) {
        if (k == 0) return;
        parallel::for_chunks(side.nq, 256, [&](std::size_t r0, std::size_t r1) {
            std::vector<const float*> rows;
            std::vector<std::pair<float, std::uint32_t>> exact;
            for (std::size_t i = r0; i < r1; ++i) {
                finish_row(side, SameIndex::candidate, i, state.held(i), k, distances, indices, rows, exact, level);
            }
        });
    };
    finish(in, queries, kq, query_distances, query_indices);
    finish(swapped, bases, kb, base_distances, base_indices);
}

void k_nearest_sets(const KnnInput& in, std::size_t k, SameIndex same, std::uint32_t* out_indices,
                    const KnnBlocking& blocking, isa::Level level) {
    check_search(in, k, same);
    const std::size_t n = in.nb;
    if (k == 0 || n == 0) return;
    std::vector<float> upper(n * k);
    Bounded state(upper.data(), n, k);
    bound_pairs(in, same, state, blocking, level);
    parallel::for_chunks(n, 256, [&](std::size_t r0, std::size_t r1) {
        std::vector<float> lows;
        std::vector<const float*> rows;
        std::vector<std::pair<float, std::uint32_t>> open;
        for (std::size_t i = r0; i < r1; ++i) {
            finish_row_set(in, same, i, state.held(i), k, out_indices, lows, rows, open, level);
        }
    });
}

}  // namespace sorvela
