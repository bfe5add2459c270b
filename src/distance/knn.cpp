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
#include "distance/distance_calculator.hpp"
#include "distance/panic.hpp"
#include "distance/parallel.hpp"

namespace sorvela {

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Four floats at a time (GCC vector extensions: one SSE2 register on a baseline x86-64
// build, the same width on any other target). Lane arithmetic is the scalar
// arithmetic, lane by lane.
constexpr std::size_t kLanes = 4;
typedef float FloatLanes __attribute__((vector_size(kLanes * sizeof(float))));
typedef int IntLanes __attribute__((vector_size(kLanes * sizeof(int))));
typedef unsigned UintLanes __attribute__((vector_size(kLanes * sizeof(unsigned))));

inline FloatLanes load(const float* p) {
    FloatLanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline FloatLanes clamp_lanes(FloatLanes r) {
    const FloatLanes zero = {};
    return r > zero ? r : zero;  // NaN and negatives to +0.0, as clamp_distance
}

inline bool any_lane(IntLanes mask) {
    std::uint64_t words[kLanes / 2];
    std::memcpy(words, &mask, sizeof words);
    std::uint64_t any = 0;
    for (std::uint64_t w : words) any |= w;
    return any != 0;
}

// Strict total order of candidates: by distance, then by index.
inline bool before(float v, std::uint32_t id, float w, std::uint32_t jd) {
    return v < w || (v == w && id < jd);
}

// The k best (distance, index) pairs of every row of a range, kept in caller-owned arrays
// (rows x k each). Until finish(), each row is a binary max-heap; bound(r) is the largest
// distance that may still enter row r (+inf while the row holds fewer than k pairs), so
// callers skip most candidates with one comparison.
class TopK {
public:
    TopK(float* values, std::uint32_t* ids, std::size_t rows, std::size_t k)
        : values_(values), ids_(ids), k_(k), count_(rows, 0), bound_(rows, kInfinity) {}

    float bound(std::size_t r) const { return bound_[r]; }

    void offer(std::size_t r, float v, std::uint32_t id) {
        float* hv = values_ + r * k_;
        std::uint32_t* hi = ids_ + r * k_;
        std::size_t pos = count_[r];
        if (pos < k_) {
            while (pos > 0) {
                const std::size_t parent = (pos - 1) / 2;
                if (!before(hv[parent], hi[parent], v, id)) break;
                hv[pos] = hv[parent];
                hi[pos] = hi[parent];
                pos = parent;
            }
            hv[pos] = v;
            hi[pos] = id;
            if (++count_[r] == k_) bound_[r] = hv[0];
            return;
        }
        if (!before(v, id, hv[0], hi[0])) return;
        pos = 0;
        for (;;) {
            std::size_t child = 2 * pos + 1;
            if (child >= k_) break;
            if (child + 1 < k_ && before(hv[child], hi[child], hv[child + 1], hi[child + 1])) ++child;
            if (!before(v, id, hv[child], hi[child])) break;
            hv[pos] = hv[child];
            hi[pos] = hi[child];
            pos = child;
        }
        hv[pos] = v;
        hi[pos] = id;
        bound_[r] = hv[0];
    }

    // Row r against rows first .. first + n - 1 of the other side, whose dot products with
    // it are dots[0 .. n): offers clamp((h[j] - dots[j]) + h_r) with index first + j.
    // Most candidates fail the bound; four are tested at once before any is offered.
    void offer_row(std::size_t r, float h_r, const float* dots, const float* h, std::size_t n,
                   std::size_t first) {
        float limit = bound_[r];
        std::size_t j = 0;
        for (; j + kLanes <= n; j += kLanes) {
            const FloatLanes d = clamp_lanes((load(h + j) - load(dots + j)) + h_r);
            if (!any_lane(d <= limit)) continue;
            float lane[kLanes];
            std::memcpy(lane, &d, sizeof lane);
            for (std::size_t l = 0; l < kLanes; ++l) {
                if (lane[l] <= limit) {
                    offer(r, lane[l], static_cast<std::uint32_t>(first + j + l));
                    limit = bound_[r];
                }
            }
        }
        for (; j < n; ++j) {
            const float d = clamp_distance((h[j] - dots[j]) + h_r);
            if (d <= limit) {
                offer(r, d, static_cast<std::uint32_t>(first + j));
                limit = bound_[r];
            }
        }
    }

    // The same products seen from the other side: row first + j (half norm h[j]) gets
    // clamp((h_id - dots[j]) + h[j]) with index id, for j in [0, n).
    void offer_column(std::size_t id, float h_id, const float* dots, const float* h, std::size_t n,
                      std::size_t first) {
        const float* limit = bound_.data() + first;
        std::size_t j = 0;
        for (; j + kLanes <= n; j += kLanes) {
            const FloatLanes d = clamp_lanes((h_id - load(dots + j)) + load(h + j));
            if (!any_lane(d <= load(limit + j))) continue;
            float lane[kLanes];
            std::memcpy(lane, &d, sizeof lane);
            for (std::size_t l = 0; l < kLanes; ++l) {
                if (lane[l] <= limit[j + l]) offer(first + j + l, lane[l], static_cast<std::uint32_t>(id));
            }
        }
        for (; j < n; ++j) {
            const float d = clamp_distance((h_id - dots[j]) + h[j]);
            if (d <= limit[j]) offer(first + j, d, static_cast<std::uint32_t>(id));
        }
    }

    // Sorts rows [begin, end) into ascending (distance, index) order.
    void finish(std::size_t begin, std::size_t end) const {
        std::vector<std::pair<float, std::uint32_t>> row(k_);
        for (std::size_t r = begin; r < end; ++r) {
            float* hv = values_ + r * k_;
            std::uint32_t* hi = ids_ + r * k_;
            for (std::size_t j = 0; j < k_; ++j) row[j] = {hv[j], hi[j]};
            std::sort(row.begin(), row.end(), [](const auto& a, const auto& b) {
                return before(a.first, a.second, b.first, b.second);
            });
            for (std::size_t j = 0; j < k_; ++j) {
                hv[j] = row[j].first;
                hi[j] = row[j].second;
            }
        }
    }

private:
    float* values_;
    std::uint32_t* ids_;
    std::size_t k_;
    std::vector<std::size_t> count_;
    std::vector<float> bound_;
};

// The nearest base row of every row of a range (k = 1), kept in caller-owned arrays, with
// the interface of TopK. Lanes keep their own smallest (distance, index) over a run of
// candidates, merged in that order at its end: the same result as TopK with k = 1,
// without a heap.
class Nearest {
public:
    Nearest(float* values, std::uint32_t* ids, std::size_t rows) : values_(values), ids_(ids) {
        std::fill_n(values_, rows, kInfinity);
        std::fill_n(ids_, rows, std::numeric_limits<std::uint32_t>::max());
    }

    void offer(std::size_t r, float v, std::uint32_t id) {
        if (before(v, id, values_[r], ids_[r])) {
            values_[r] = v;
            ids_[r] = id;
        }
    }

    // Row r against candidates first .. first + n - 1, whose products with it are dots[0 .. n).
    void offer_row(std::size_t r, float h_r, const float* dots, const float* h, std::size_t n, std::size_t first) {
        std::size_t j = 0;
        if (n >= kLanes) {
            FloatLanes value = clamp_lanes((load(h) - load(dots)) + h_r);
            UintLanes at = {0, 1, 2, 3};
            const UintLanes step = {kLanes, kLanes, kLanes, kLanes};
            UintLanes next = at + step;
            for (j = kLanes; j + kLanes <= n; j += kLanes) {
                const FloatLanes d = clamp_lanes((load(h + j) - load(dots + j)) + h_r);
                const IntLanes smaller = d < value;  // strict: a lane keeps its first minimum
                value = smaller ? d : value;
                at = smaller ? next : at;
                next += step;
            }
            for (std::size_t l = 0; l < kLanes; ++l) offer(r, value[l], static_cast<std::uint32_t>(first + at[l]));
        }
        for (; j < n; ++j) offer(r, clamp_distance((h[j] - dots[j]) + h_r), static_cast<std::uint32_t>(first + j));
    }

    void finish(std::size_t, std::size_t) const {}

private:
    float* values_;
    std::uint32_t* ids_;
};

// The search of one task of the product loop: the nearest rows of query rows q0 .. q1 - 1,
// kept by Best (TopK or Nearest) in the task's rows of the output.
template <class Best>
class SearchHandler {
public:
    template <class... Args>
    SearchHandler(const KnnInput& in, SameIndex same, std::size_t q0, std::size_t q1, Args&&... args)
        : in_(in), same_(same), rows_(q1 - q0), best_(std::forward<Args>(args)...) {}

    void add(const ProductBlock& b) {
        const std::size_t mb = b.b1 - b.b0;
        const float* hb = in_.base_half_norms + b.b0;
        for (std::size_t r = 0; r < rows_; ++r) {
            const std::size_t q = b.q0 + r;
            const float hq = in_.query_half_norms[q];
            const float* row = b.v + r * mb;
            if (same_ == SameIndex::candidate || q < b.b0 || q >= b.b1) {
                best_.offer_row(r, hq, row, hb, mb, b.b0);
                continue;
            }
            const std::size_t s = q - b.b0;  // the query's own row: left out or at FLT_MAX
            best_.offer_row(r, hq, row, hb, s, b.b0);
            best_.offer_row(r, hq, row + s + 1, hb + s + 1, mb - s - 1, q + 1);
            if (same_ == SameIndex::largest_finite) best_.offer(r, FLT_MAX, static_cast<std::uint32_t>(q));
        }
    }

    void end() { best_.finish(0, rows_); }

private:
    const KnnInput& in_;
    SameIndex same_;
    std::size_t rows_;
    Best best_;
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

// Self-search of one set: the pairs are cut into blocks of self_rows x self_rows rows and
// only blocks on and above the diagonal are multiplied; each product feeds the rows of
// both sides. A row's heap is touched only under the lock of its block of rows. The
// blocks are visited diagonal by diagonal, so blocks running at the same time seldom
// share a block of rows. Which thread offers a candidate first does not matter: the k
// best pairs under a strict order are the same set whatever the order of the offers.
void search_self(const KnnInput& in, std::size_t k, SameIndex same, float* out_distances,
                 std::uint32_t* out_indices, const KnnBlocking& blocking) {
    const std::size_t n = in.nb;
    const std::size_t dim = in.dim;
    const std::size_t side = std::min(std::max<std::size_t>(blocking.self_rows, 1), n);
    const std::size_t blocks = (n + side - 1) / side;
    const float* x = in.base;
    const float* h = in.base_half_norms;

    std::unique_ptr<std::mutex[]> locks(new std::mutex[blocks]);
    TopK top(out_distances, out_indices, n, k);

    parallel::for_chunks(blocks * (blocks + 1) / 2, 1, [&](std::size_t p0, std::size_t p1) {
        std::unique_ptr<float[]> dots(new float[side * side]);  // side x side
        for (std::size_t p = p0; p < p1; ++p) {
            const auto [bi, bj] = block_pair(p, blocks);
            const std::size_t i0 = bi * side, mi = std::min(n, i0 + side) - i0;
            const std::size_t j0 = bj * side, mj = std::min(n, j0 + side) - j0;
            blas::gemm_transposed(x + i0 * dim, mi, x + j0 * dim, mj, dim, dots.get());
            if (bi == bj) {
                // One block with itself: each pair once from the upper triangle, then the
                // row's own entry.
                std::lock_guard<std::mutex> guard(locks[bi]);
                for (std::size_t r = 0; r < mi; ++r) {
                    const std::size_t i = i0 + r;
                    const float* c = dots.get() + r * mi;
                    const std::size_t rest = mi - r - 1;
                    top.offer_row(i, h[i], c + r + 1, h + i + 1, rest, i + 1);
                    top.offer_column(i, h[i], c + r + 1, h + i + 1, rest, i + 1);
                    if (same == SameIndex::candidate) {
                        top.offer(i, clamp_distance((h[i] - c[r]) + h[i]), static_cast<std::uint32_t>(i));
                    } else if (same == SameIndex::largest_finite) {
                        top.offer(i, FLT_MAX, static_cast<std::uint32_t>(i));
                    }
                }
                continue;
            }
            {
                std::lock_guard<std::mutex> guard(locks[bi]);
                for (std::size_t r = 0; r < mi; ++r) {
                    top.offer_row(i0 + r, h[i0 + r], dots.get() + r * mj, h + j0, mj, j0);
                }
            }
            {
                std::lock_guard<std::mutex> guard(locks[bj]);
                for (std::size_t r = 0; r < mi; ++r) {
                    top.offer_column(i0 + r, h[i0 + r], dots.get() + r * mj, h + j0, mj, j0);
                }
            }
        }
    });
    parallel::for_chunks(n, 1024, [&](std::size_t r0, std::size_t r1) { top.finish(r0, r1); });
}

}  // namespace

void k_nearest(const KnnInput& in, std::size_t k, SameIndex same, float* out_distances,
               std::uint32_t* out_indices, const KnnBlocking& blocking) {
    const std::size_t available = in.nb - ((same == SameIndex::skip && in.nb > 0) ? 1 : 0);
    if (k > available) {
        panic("k_nearest: k (" + std::to_string(k) + ") exceeds the " + std::to_string(available) +
              " candidates");
    }
    if (k == 0 || in.nq == 0) return;
    if (in.nb > std::numeric_limits<std::uint32_t>::max()) {
        panic("k_nearest: " + std::to_string(in.nb) + " base rows do not fit 32-bit indices");
    }
    std::vector<std::uint32_t> own_indices;
    if (out_indices == nullptr) {
        own_indices.resize(in.nq * k);
        out_indices = own_indices.data();
    }
    const bool one_set = in.queries == in.base && in.nq == in.nb &&
                         in.query_half_norms == in.base_half_norms;
    if (one_set) {
        search_self(in, k, same, out_distances, out_indices, blocking);
    } else if (k == 1) {
        for_each_product_block(in, blocking, [&](std::size_t q0, std::size_t q1) {
            return SearchHandler<Nearest>(in, same, q0, q1, out_distances + q0, out_indices + q0, q1 - q0);
        });
    } else {
        for_each_product_block(in, blocking, [&](std::size_t q0, std::size_t q1) {
            return SearchHandler<TopK>(in, same, q0, q1, out_distances + q0 * k, out_indices + q0 * k, q1 - q0, k);
        });
    }
}

void for_each_distance_block(const KnnInput& in, const std::function<void(const DistanceBlock&)>& visit,
                             const KnnBlocking& blocking) {
    struct ToDistances {
        const KnnInput& in;
        const std::function<void(const DistanceBlock&)>& visit;
        void add(const ProductBlock& b) {
            const std::size_t mb = b.b1 - b.b0;
            const float* hb = in.base_half_norms + b.b0;
            for (std::size_t q = b.q0; q < b.q1; ++q) {
                float* row = b.v + (q - b.q0) * mb;
                const float hq = in.query_half_norms[q];
                for (std::size_t c = 0; c < mb; ++c) row[c] = clamp_distance((hb[c] - row[c]) + hq);
            }
            visit(DistanceBlock{b.q0, b.q1, b.b0, b.b1, b.v});
        }
        void end() {}
    };
    for_each_product_block(in, blocking, [&](std::size_t, std::size_t) { return ToDistances{in, visit}; });
}

}  // namespace sorvela
