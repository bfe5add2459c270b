#include "pacmap/codes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "simd/isa.hpp"
#include "simd/lanes.hpp"
#include "runtime/parallel.hpp"
#include "pacmap/random.hpp"

namespace sorvela::pacmap {

namespace {

using isa::Level;

constexpr std::size_t kSampleRows = 1024;  // rows the directions are learnt from
constexpr int kRounds = 2;                 // rounds of subspace iteration
constexpr std::size_t kRowsPerChunk = 256;
constexpr std::size_t kCheckBytes = 256;   // tail bytes between looks at the bound
constexpr std::size_t kProjectRows = 4;    // rows handed to the projection at a time

// 4^e H of a head of `head` bytes (0 or RowCodes::kHeadWidth).
template <Level L>
[[gnu::always_inline]] inline float head_part(const std::int8_t* a, const std::int8_t* b, std::size_t head,
                                              float head_weight) {
    if (head == 0) return 0.0f;
    return head_weight * static_cast<float>(squared_byte_differences<RowCodes::kHeadWidth, L>(a, b));
}

// D from its head part: the tail's sum added in steps of kCheckBytes, stopping at the
// first partial sum above bound.
template <Level L>
[[gnu::always_inline]] inline float with_tail(float total, const std::int8_t* a, const std::int8_t* b,
                                              std::size_t tail, float bound) {
    std::int32_t sum = 0;
    std::size_t done = 0;
    for (; done + kCheckBytes <= tail;) {
        sum += squared_byte_differences<kCheckBytes, L>(a + done, b + done);
        done += kCheckBytes;
        if (done < tail && total + static_cast<float>(sum) > bound) return total + static_cast<float>(sum);
    }
    for (; done < tail; done += RowCodes::kBytesPerBlock) {
        sum += squared_byte_differences<RowCodes::kBytesPerBlock, L>(a + done, b + done);
    }
    return total + static_cast<float>(sum);
}

// D = 4^e H + T (codes.hpp), or the first partial sum above bound.
struct CodeDistance {
    template <Level L>
    [[gnu::always_inline]] static float run(const std::int8_t* head_a, const std::int8_t* head_b, std::size_t head,
                                            float head_weight, const std::int8_t* a, const std::int8_t* b,
                                            std::size_t tail, float bound) {
        const float total = head_part<L>(head_a, head_b, head, head_weight);
        if (total > bound) return total;
        return with_tail<L>(total, a, b, tail, bound);
    }
};

// D from its head part and the prepared query's product with b's tail (RowCodes::Query).
struct PreparedTail {
    template <Level L>
    [[gnu::always_inline]] static float run(float head_part, const void* q, std::int64_t q_norm, const std::int8_t* b,
                                            std::int32_t b_term, std::size_t tail) {
        const std::int64_t dot = prepared_dot<L>(q, b, tail);
        return head_part + static_cast<float>(static_cast<std::int32_t>(q_norm + b_term - 2 * dot));
    }
};

// The head parts of the prepared row against many: out[t] = 4^e H(q, rows[t]).
struct PreparedHeads {
    template <Level L>
    [[gnu::always_inline]] static void run(const std::int8_t* heads, std::size_t stride, const std::int32_t* terms,
                                           std::size_t head, float head_weight, const void* q, std::int64_t q_norm,
                                           const std::uint32_t* rows, std::size_t count, float* out) {
        if (head == 0) {
            std::fill(out, out + count, 0.0f);
            return;
        }
        for (std::size_t t = 0; t < count; ++t) {
            const std::size_t r = rows[t];
            const std::int64_t dot = prepared_dot<L>(q, heads + r * stride, RowCodes::kHeadWidth);
            out[t] = head_weight * static_cast<float>(static_cast<std::int32_t>(q_norm + terms[r] - 2 * dot));
        }
    }
};

constexpr auto kCodeDistance =
    isa::versions<CodeDistance,
                  float(const std::int8_t*, const std::int8_t*, std::size_t, float, const std::int8_t*,
                        const std::int8_t*, std::size_t, float),
                  Level::V4Vnni, Level::V4, Level::V3Vnni, Level::V3, Level::Base>();
constexpr auto kPreparedTail =
    isa::versions<PreparedTail, float(float, const void*, std::int64_t, const std::int8_t*, std::int32_t, std::size_t),
                  Level::V4Vnni, Level::V4, Level::V3Vnni, Level::V3, Level::Base>();
constexpr auto kPreparedHeads =
    isa::versions<PreparedHeads,
                  void(const std::int8_t*, std::size_t, const std::int32_t*, std::size_t, float, const void*,
                       std::int64_t, const std::uint32_t*, std::size_t, float*),
                  Level::V4Vnni, Level::V4, Level::V3Vnni, Level::V3, Level::Base>();

// 16 float lanes as vectors of the level's own width W (lanes.hpp).
template <int W>
using Floats16 = LaneGroup<float, 16, W>;

// The sum of the lanes in a fixed tree: lane t + w onto lane t, w = 8, 4, 2, 1.
template <int W>
[[gnu::always_inline]] inline float total(const Floats16<W>& v) {
    float h[16];
    v.store(h);
    for (std::size_t w = 8; w > 0; w /= 2) {
        for (std::size_t t = 0; t < w; ++t) h[t] += h[t + w];
    }
    return h[0];
}

// a . b over d floats: 16 running sums over blocks of 16, combined in a fixed tree, then
// the last d % 16 products one by one.
template <int W = 16>
[[gnu::always_inline]] inline float dot16(const float* a, const float* b, std::size_t d) {
    using V = Floats16<W>;
    V s = V::splat(0.0f);
    std::size_t j = 0;
    for (; j + 16 <= d; j += 16) s += V::load(a + j) * V::load(b + j);
    float sum = total(s);
    for (; j < d; ++j) sum += a[j] * b[j];
    return sum;
}

// z = y x and r = x - y^T z (y: p x d directions) for R rows x side by side, so that each
// block of the directions is loaded once for all R. Per row: z[c] = y_c . x as dot16 sums
// it, and r_j = x_j - z_0 y_0j - z_1 y_1j - ..., in direction order. Dirs directions and
// 16 Blocks elements at a time: as many as the level's registers hold (every lane's sums
// are the same whatever the two are).
template <int W, std::size_t R, std::size_t Dirs, std::size_t Blocks>
[[gnu::always_inline]] inline void project_rows(const float* y, std::size_t p, std::size_t d, const float* const* x,
                                                float* z, float* r) {
    std::size_t c = 0;
    for (; c + Dirs <= p; c += Dirs) {
        using V = Floats16<W>;
        V s[R][Dirs];
        for (auto& row : s) {
            for (auto& sum : row) sum = V::splat(0.0f);
        }
        std::size_t j = 0;
        for (; j + 16 <= d; j += 16) {
            V yc[Dirs];
            for (std::size_t t = 0; t < Dirs; ++t) yc[t] = V::load(y + (c + t) * d + j);
            for (std::size_t i = 0; i < R; ++i) {
                const V v = V::load(x[i] + j);
                for (std::size_t t = 0; t < Dirs; ++t) s[i][t] += yc[t] * v;
            }
        }
        for (std::size_t i = 0; i < R; ++i) {
            for (std::size_t t = 0; t < Dirs; ++t) {
                float sum = total(s[i][t]);
                for (std::size_t e = j; e < d; ++e) sum += y[(c + t) * d + e] * x[i][e];
                z[i * p + c + t] = sum;
            }
        }
    }
    for (; c < p; ++c) {
        for (std::size_t i = 0; i < R; ++i) z[i * p + c] = dot16<W>(y + c * d, x[i], d);
    }
    if (r == nullptr) return;
    // 16 Blocks elements of each row at a time stay in registers while the directions
    // stream past.
    constexpr std::size_t kWidth = 16 * Blocks;
    std::size_t j = 0;
    for (; j + kWidth <= d; j += kWidth) {
        using V = Floats16<W>;
        V a[R][Blocks];
        for (std::size_t i = 0; i < R; ++i) {
            for (std::size_t b = 0; b < Blocks; ++b) a[i][b] = V::load(x[i] + j + 16 * b);
        }
        for (c = 0; c < p; ++c) {
            const float* yc = y + c * d + j;
            V yb[Blocks];
            for (std::size_t b = 0; b < Blocks; ++b) yb[b] = V::load(yc + 16 * b);
            for (std::size_t i = 0; i < R; ++i) {
                const V zc = V::splat(z[i * p + c]);
                for (std::size_t b = 0; b < Blocks; ++b) a[i][b] -= zc * yb[b];
            }
        }
        for (std::size_t i = 0; i < R; ++i) {
            for (std::size_t b = 0; b < Blocks; ++b) a[i][b].store(r + i * d + j + 16 * b);
        }
    }
    for (; j < d; ++j) {
        for (std::size_t i = 0; i < R; ++i) {
            float v = x[i][j];
            for (c = 0; c < p; ++c) v -= z[i * p + c] * y[c * d + j];
            r[i * d + j] = v;
        }
    }
}

// z (count x p) and r (count x d, or none) of count rows; four rows at a time where the
// registers hold four rows' sums (AVX-512), otherwise one row, two directions and 32
// elements at a time (sixteen 256-bit registers).
struct ProjectRows {
    template <Level L>
    [[gnu::always_inline]] static void run(const float* y, std::size_t p, std::size_t d, const float* const* x,
                                           std::size_t count, float* z, float* r) {
        constexpr bool kWide = L == Level::V4;
        constexpr int kLanes = isa::float_lanes<L>;
        constexpr std::size_t kRows = kWide ? 4 : 1, kDirs = kWide ? 4 : 2, kBlocks = kWide ? 4 : 2;
        std::size_t i = 0;
        for (; i + kRows <= count; i += kRows) {
            project_rows<kLanes, kRows, kDirs, kBlocks>(y, p, d, x + i, z + i * p, r == nullptr ? nullptr : r + i * d);
        }
        for (; i < count; ++i) {
            project_rows<kLanes, 1, kDirs, kBlocks>(y, p, d, x + i, z + i * p, r == nullptr ? nullptr : r + i * d);
        }
    }
};

// out[c w + j] (p x w) = the sum over i < s, in order, of t[i p + c] x[i][j]: per element
// ((0 + t_0c x_0j) + t_1c x_1j) + ..., each product rounded before its sum, at every level.
// D directions by 16 Blocks columns at a time stay in registers while the rows stream past.
template <int W, std::size_t D, std::size_t Blocks>
[[gnu::always_inline]] inline void weighted_sums(const float* const* x, std::size_t s, const float* t, std::size_t p,
                                                 std::size_t c, std::size_t j, std::size_t w, float* out) {
    using V = Floats16<W>;
    V a[D][Blocks];
    for (auto& row : a) {
        for (auto& sum : row) sum = V::splat(0.0f);
    }
    for (std::size_t i = 0; i < s; ++i) {
        const float* r = x[i] + j;
        V rb[Blocks];
        for (std::size_t b = 0; b < Blocks; ++b) rb[b] = V::load(r + 16 * b);
        for (std::size_t e = 0; e < D; ++e) {
            const V weight = V::splat(t[i * p + c + e]);
            for (std::size_t b = 0; b < Blocks; ++b) a[e][b] += weight * rb[b];
        }
    }
    for (std::size_t e = 0; e < D; ++e) {
        for (std::size_t b = 0; b < Blocks; ++b) a[e][b].store(out + (c + e) * w + j + 16 * b);
    }
}

// Four directions by 64 columns with AVX-512; one by 32 below (sixteen 256-bit registers).
struct WeightedSums {
    template <Level L>
    [[gnu::always_inline]] static void run(const float* const* x, std::size_t s, const float* t, std::size_t p,
                                           std::size_t w, float* out) {
        constexpr int kLanes = isa::float_lanes<L>;
        constexpr std::size_t kDirections = L == Level::V4 ? 4 : 1;
        constexpr std::size_t kBlocks = L == Level::V4 ? 4 : 2;
        std::size_t j = 0;
        for (; j + 16 * kBlocks <= w; j += 16 * kBlocks) {
            std::size_t c = 0;
            for (; c + kDirections <= p; c += kDirections) {
                weighted_sums<kLanes, kDirections, kBlocks>(x, s, t, p, c, j, w, out);
            }
            for (; c < p; ++c) weighted_sums<kLanes, 1, kBlocks>(x, s, t, p, c, j, w, out);
        }
        for (; j < w; ++j) {
            for (std::size_t c = 0; c < p; ++c) {
                float v = 0.0f;
                for (std::size_t i = 0; i < s; ++i) v += t[i * p + c] * x[i][j];
                out[c * w + j] = v;
            }
        }
    }
};

constexpr auto kWeightedSums =
    isa::versions<WeightedSums,
                  void(const float* const*, std::size_t, const float*, std::size_t, std::size_t, float*),
                  Level::V4, Level::V3, Level::Base>();

constexpr auto kProjection =
    isa::versions<ProjectRows,
                  void(const float*, std::size_t, std::size_t, const float* const*, std::size_t, float*, float*),
                  Level::V4, Level::V3, Level::Base>();

// Makes the rows of q (p x d) orthonormal, in order, by Gram-Schmidt taken twice; a row
// that is (nearly) a combination of the rows before it becomes zero.
void gram_schmidt(std::vector<float>& q, std::size_t p, std::size_t d) {
    for (std::size_t c = 0; c < p; ++c) {
        float* qc = q.data() + c * d;
        const float before = std::sqrt(dot16(qc, qc, d));
        for (int pass = 0; pass < 2; ++pass) {
            for (std::size_t o = 0; o < c; ++o) {
                const float* qo = q.data() + o * d;
                const float along = dot16(qc, qo, d);
                for (std::size_t j = 0; j < d; ++j) qc[j] -= along * qo[j];
            }
        }
        const float norm = std::sqrt(dot16(qc, qc, d));
        if (!(norm > 1e-3f * before) || !(norm > 0.0f)) {
            std::fill(qc, qc + d, 0.0f);
            continue;
        }
        for (std::size_t j = 0; j < d; ++j) qc[j] /= norm;
    }
}

// The rows the directions are learnt from: s rows spread evenly over [0, n).
std::vector<std::size_t> sample_rows(std::size_t n) {
    const std::size_t s = std::min(n, kSampleRows);
    std::vector<std::size_t> rows(s);
    for (std::size_t t = 0; t < s; ++t) rows[t] = t * n / s;
    return rows;
}

// p orthonormal directions (p x d) along which the sample spreads most, by subspace
// iteration from seeded random directions: q <- gram_schmidt(Y^T Y q^T) per round,
// Y the sample. Every sum runs in a fixed order, so the result is the same everywhere.
std::vector<float> directions(const float* y, std::size_t d, const std::vector<std::size_t>& sample, std::size_t p,
                              std::uint64_t seed, isa::Level level) {
    const auto project = isa::choose(kProjection, level);
    const auto sums = isa::choose(kWeightedSums, level);
    std::vector<float> q(p * d);
    for (std::size_t c = 0; c < p; ++c) {
        RandomStream rng(seed, Purpose::graph_directions, c);
        for (std::size_t j = 0; j + 1 < d; j += 2) {
            double z0 = 0.0, z1 = 0.0;
            rng.normal_pair(z0, z1);
            q[c * d + j] = static_cast<float>(z0);
            q[c * d + j + 1] = static_cast<float>(z1);
        }
        if (d % 2) q[c * d + d - 1] = static_cast<float>(rng.unit() - 0.5);
    }
    gram_schmidt(q, p, d);
    const std::size_t s = sample.size();
    std::vector<float> t(s * p);
    for (int round = 0; round < kRounds; ++round) {
        parallel::for_chunks(s, 64, [&](std::size_t begin, std::size_t end) {
            std::vector<const float*> rows(end - begin);
            for (std::size_t i = begin; i < end; ++i) rows[i - begin] = y + sample[i] * d;
            project(q.data(), p, d, rows.data(), rows.size(), t.data() + begin * p, nullptr);
        });
        // q_c = sum over the sample of t_ic y_i, in sample order, per column block. Each
        // block is summed in a buffer of its own and copied out once: blocks side by side
        // in q share cache lines, which two threads writing them would pass back and forth.
        parallel::for_chunks(d, 64, [&](std::size_t j0, std::size_t j1) {
            const std::size_t w = j1 - j0;
            std::vector<const float*> rows(s);
            for (std::size_t i = 0; i < s; ++i) rows[i] = y + sample[i] * d + j0;
            std::vector<float> block(p * w);
            sums(rows.data(), s, t.data(), p, w, block.data());
            for (std::size_t c = 0; c < p; ++c) std::copy_n(block.data() + c * w, w, q.data() + c * d + j0);
        });
        gram_schmidt(q, p, d);
    }
    return q;
}

// v / scale rounded to the nearest integer (ties to even) within [-range, range].
std::int8_t quantise(float v, float inverse_scale, float range) {
    return static_cast<std::int8_t>(std::lrint(std::clamp(v * inverse_scale, -range, range)));
}

float tail_range(std::size_t tail) {
    const double widest = std::floor(std::sqrt(2147483647.0 / (4.0 * static_cast<double>(std::max<std::size_t>(tail, 1)))));
    return static_cast<float>(std::clamp(widest, 1.0, 127.0));
}

}  // namespace

RowCodes::RowCodes(const float* y, std::size_t n, std::size_t d, std::uint64_t seed, isa::Level level)
    : kernel_(isa::choose(kCodeDistance, level)), prepared_(isa::choose_version(kPreparedTail, level)) {
    // The two prepared kernels at one level, which fixes the form of a prepared row.
    head_kernel_ = isa::choose(kPreparedHeads, prepared_.level);
    const std::size_t p = d >= kMinHeadDim ? kHeadWidth : 0;
    head_ = p;
    tail_ = (std::max<std::size_t>(d, 1) + kBytesPerBlock - 1) / kBytesPerBlock * kBytesPerBlock;
    stride_ = head_ + tail_;
    rows_.assign(n * stride_, 0);
    const float range = tail_range(tail_);

    if (p == 0) {
        float largest = 0.0f;
        for (std::size_t i = 0; i < n * d; ++i) largest = std::max(largest, std::fabs(y[i]));
        const float inverse_scale = largest > 0.0f ? range / largest : 0.0f;
        parallel::for_chunks(n, kRowsPerChunk, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                std::int8_t* code = rows_.data() + i * stride_ + head_;
                for (std::size_t j = 0; j < d; ++j) code[j] = quantise(y[i * d + j], inverse_scale, range);
            }
        });
        compute_terms(n, range);
        return;
    }

    const auto project = isa::choose(kProjection, level);
    const std::vector<std::size_t> sample = sample_rows(n);
    const std::vector<float> q = directions(y, d, sample, p, seed, level);

    // The scales from the sample's largest head and tail values; other rows' values
    // beyond them are clamped.
    float head_largest = 0.0f, tail_largest = 0.0f;
    {
        const std::size_t grain = 64;
        std::vector<float> largest(2 * ((sample.size() + grain - 1) / grain), 0.0f);  // per chunk
        parallel::for_chunks(sample.size(), grain, [&](std::size_t begin, std::size_t end) {
            std::vector<float> z(kProjectRows * p), r(kProjectRows * d);
            const float* rows[kProjectRows];
            float head = 0.0f, tail = 0.0f;
            for (std::size_t t = begin; t < end; t += kProjectRows) {
                const std::size_t count = std::min(kProjectRows, end - t);
                for (std::size_t i = 0; i < count; ++i) rows[i] = y + sample[t + i] * d;
                project(q.data(), p, d, rows, count, z.data(), r.data());
                for (std::size_t v = 0; v < count * p; ++v) head = std::max(head, std::fabs(z[v]));
                for (std::size_t v = 0; v < count * d; ++v) tail = std::max(tail, std::fabs(r[v]));
            }
            largest[2 * (begin / grain)] = head;
            largest[2 * (begin / grain) + 1] = tail;
        });
        for (std::size_t c = 0; c < largest.size(); c += 2) {
            head_largest = std::max(head_largest, largest[c]);
            tail_largest = std::max(tail_largest, largest[c + 1]);
        }
    }
    if (!(tail_largest > 0.0f)) tail_largest = head_largest * range / 127.0f;
    const float tail_scale = tail_largest > 0.0f ? tail_largest / range : 1.0f;
    int e = 0;
    while (e < 30 && head_largest / (tail_scale * std::ldexp(1.0f, e)) > 127.0f) ++e;
    head_weight_ = std::ldexp(1.0f, 2 * e);
    const float inverse_head = 1.0f / (tail_scale * std::ldexp(1.0f, e));
    const float inverse_tail = 1.0f / tail_scale;

    parallel::for_chunks(n, kRowsPerChunk, [&](std::size_t begin, std::size_t end) {
        std::vector<float> z(kProjectRows * p), r(kProjectRows * d);
        const float* rows[kProjectRows];
        for (std::size_t i0 = begin; i0 < end; i0 += kProjectRows) {
            const std::size_t count = std::min(kProjectRows, end - i0);
            for (std::size_t i = 0; i < count; ++i) rows[i] = y + (i0 + i) * d;
            project(q.data(), p, d, rows, count, z.data(), r.data());
            for (std::size_t i = 0; i < count; ++i) {
                std::int8_t* head = rows_.data() + (i0 + i) * stride_;
                std::int8_t* tail = head + head_;
                for (std::size_t c = 0; c < p; ++c) head[c] = quantise(z[i * p + c], inverse_head, 127.0f);
                for (std::size_t j = 0; j < d; ++j) tail[j] = quantise(r[i * d + j], inverse_tail, range);
            }
        }
    });
    compute_terms(n, range);
}

// Codes lie within +-range (the head's within +-127), so a + range fits an unsigned byte,
// and every sum below stays within 32 bits (4 w range^2 < 2^31, codes.hpp):
// |b|^2 + 2 range sum(b) <= 3 w range^2.
void RowCodes::compute_terms(std::size_t n, float range) {
    const bool unsigned_query = query_form(prepared_.level) == QueryForm::Offset;
    offset_ = unsigned_query ? static_cast<std::int32_t>(range) : 0;
    head_offset_ = unsigned_query ? 127 : 0;
    head_terms_.assign(head_ > 0 ? n : 0, 0);
    tail_terms_.assign(n, 0);
    auto term = [](const std::int8_t* b, std::size_t w, std::int32_t offset) {
        std::int32_t norm = 0, sum = 0;
        for (std::size_t j = 0; j < w; ++j) {
            norm += b[j] * b[j];
            sum += b[j];
        }
        return norm + 2 * offset * sum;
    };
    parallel::for_chunks(n, kRowsPerChunk, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const auto r = static_cast<std::uint32_t>(i);
            if (head_ > 0) head_terms_[i] = term(head(r), head_, head_offset_);
            tail_terms_[i] = term(tail(r), tail_, offset_);
        }
    });
}

void RowCodes::prepare(std::uint32_t q, Query& query) const {
    auto form = [&](const std::int8_t* a, std::size_t w, std::int32_t offset, std::vector<std::int16_t>& out) {
        out.resize(w);
        std::int64_t norm = 0;
        for (std::size_t j = 0; j < w; ++j) norm += a[j] * a[j];
        auto* u = reinterpret_cast<std::uint8_t*>(out.data());
        switch (query_form(prepared_.level)) {
            case QueryForm::Offset:
                for (std::size_t j = 0; j < w; ++j) u[j] = static_cast<std::uint8_t>(a[j] + offset);
                break;
            case QueryForm::Sign:
                for (std::size_t j = 0; j < w; ++j) u[j] = static_cast<std::uint8_t>(std::abs(a[j]));
                std::copy(a, a + w, reinterpret_cast<std::int8_t*>(u + w));
                break;
            case QueryForm::Wide:
                std::copy(a, a + w, out.begin());
                break;
        }
        return norm;
    };
    query.head_norm = form(head(q), head_, head_offset_, query.head);
    query.tail_norm = form(tail(q), tail_, offset_, query.tail);
}

void project_rows(const float* y, std::size_t p, std::size_t d, const float* const* x, std::size_t count, float* z,
                  float* r, isa::Level level) {
    isa::choose(kProjection, level)(y, p, d, x, count, z, r);
}

void weighted_sums(const float* const* x, std::size_t s, const float* t, std::size_t p, std::size_t w, float* out,
                   isa::Level level) {
    isa::choose(kWeightedSums, level)(x, s, t, p, w, out);
}

}  // namespace sorvela::pacmap
