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

// c (m x n) = a (m x dim) times b (n x dim) transposed, so c[i][j] = a_i . b_j.
void dot_block(const float* a, std::size_t m, const float* b, std::size_t n, std::size_t dim, float* c) {
    blas::gemm_transposed(a, m, b, n, dim, c);
}

// Four floats at a time (GCC vector extensions: one SSE2 register on a baseline x86-64
// build, the same width on any other target). Lane arithmetic is the scalar
// arithmetic, lane by lane.
constexpr std::size_t kLanes = 4;
typedef float FloatLanes __attribute__((vector_size(kLanes * sizeof(float))));
typedef int IntLanes __attribute__((vector_size(kLanes * sizeof(int))));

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

// Queries and base differ: each task owns a block of query rows and streams the base
// through it, one product of query_rows x base_rows at a time.
void search_blocks(const KnnInput& in, std::size_t k, SameIndex same, float* out_distances,
                   std::uint32_t* out_indices, const KnnBlocking& blocking) {
    const std::size_t dim = in.dim;
    const std::size_t query_rows = std::max<std::size_t>(blocking.query_rows, 1);
    const std::size_t base_rows = std::min(std::max<std::size_t>(blocking.base_rows, 1), in.nb);
    parallel::for_chunks(in.nq, query_rows, [&](std::size_t q0, std::size_t q1) {
        const std::size_t mq = q1 - q0;
        std::unique_ptr<float[]> dots(new float[mq * base_rows]);  // mq x base_rows
        TopK top(out_distances + q0 * k, out_indices + q0 * k, mq, k);
        for (std::size_t b0 = 0; b0 < in.nb; b0 += base_rows) {
            const std::size_t b1 = std::min(in.nb, b0 + base_rows);
            const std::size_t mb = b1 - b0;
            dot_block(in.queries + q0 * dim, mq, in.base + b0 * dim, mb, dim, dots.get());
            const float* hb = in.base_half_norms + b0;
            for (std::size_t r = 0; r < mq; ++r) {
                const std::size_t q = q0 + r;
                const float hq = in.query_half_norms[q];
                const float* row = dots.get() + r * mb;
                if (same == SameIndex::candidate || q < b0 || q >= b1) {
                    top.offer_row(r, hq, row, hb, mb, b0);
                    continue;
                }
                const std::size_t s = q - b0;  // the query's own row: left out or at FLT_MAX
                top.offer_row(r, hq, row, hb, s, b0);
                top.offer_row(r, hq, row + s + 1, hb + s + 1, mb - s - 1, q + 1);
                if (same == SameIndex::largest_finite) top.offer(r, FLT_MAX, static_cast<std::uint32_t>(q));
            }
        }
        top.finish(0, mq);
    });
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
            dot_block(x + i0 * dim, mi, x + j0 * dim, mj, dim, dots.get());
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

void k_nearest(const KnnInput& in, std::size_t k, bool skip_same_index, float* out_distances,
               std::uint32_t* out_indices) {
    k_nearest(in, k, skip_same_index ? SameIndex::skip : SameIndex::candidate, out_distances,
              out_indices);
}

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
    } else {
        search_blocks(in, k, same, out_distances, out_indices, blocking);
    }
}

void for_each_distance_block(const KnnInput& in, const std::function<void(const DistanceBlock&)>& visit,
                             const KnnBlocking& blocking) {
    if (in.nq == 0 || in.nb == 0) return;
    const std::size_t dim = in.dim;
    const std::size_t query_rows = std::max<std::size_t>(blocking.query_rows, 1);
    const std::size_t base_rows = std::min(std::max<std::size_t>(blocking.base_rows, 1), in.nb);
    parallel::for_chunks(in.nq, query_rows, [&](std::size_t q0, std::size_t q1) {
        const std::size_t mq = q1 - q0;
        std::unique_ptr<float[]> dist(new float[mq * base_rows]);  // mq x base_rows
        for (std::size_t b0 = 0; b0 < in.nb; b0 += base_rows) {
            const std::size_t b1 = std::min(in.nb, b0 + base_rows);
            const std::size_t mb = b1 - b0;
            dot_block(in.queries + q0 * dim, mq, in.base + b0 * dim, mb, dim, dist.get());
            const float* hb = in.base_half_norms + b0;
            for (std::size_t r = 0; r < mq; ++r) {
                float* row = dist.get() + r * mb;
                const float hq = in.query_half_norms[q0 + r];
                for (std::size_t c = 0; c < mb; ++c) row[c] = clamp_distance((hb[c] - row[c]) + hq);
            }
            visit(DistanceBlock{q0, q1, b0, b1, dist.get()});
        }
    });
}

float sum_floats(const float* x, std::size_t n) {
    if (n > 256) {
        const std::size_t half = n / 2;
        return sum_floats(x, half) + sum_floats(x + half, n - half);
    }
    float lane[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (std::size_t l = 0; l < 8; ++l) lane[l] += x[i + l];
    }
    float s = ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
    for (; i < n; ++i) s += x[i];
    return s;
}

}  // namespace sorvela
