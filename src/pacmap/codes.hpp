#pragma once
// 8-bit codes of the normalised rows, read by the approximate neighbour search in place
// of the rows: about a quarter of the bytes, and distances whose value is the same on
// every machine.
//
// Layout of a code (rows wider than 127 values): a head of 64 bytes, the row's
// coordinates along 64 directions of largest spread, then a tail, the row's remainder
// off those directions (row minus its projection), in the original coordinates, padded
// with zeros to a multiple of 64 bytes. Narrower rows have no head; their tail is the
// row itself. The directions come from a few rounds of subspace iteration on a sample of
// the rows, orthonormalised; with orthonormal directions |a - b|^2 is the head part plus
// the tail part, and for embeddings that lie near a low-dimensional subspace the head
// holds most of every distance.
//
// The head is quantised with scale 2^e s, the tail with scale s (one s for all rows, e
// chosen so that the head fits [-127, 127]); the tail uses [-R, R] with
// R = min(127, floor(sqrt((2^31 - 1) / (4 w)))) for a tail of w bytes, so no integer sum
// below leaves 31 bits. The distance of two codes, in units of s^2, is
//
//     D = 4^e H + T        H, T: sums of squared code differences over head and tail
//
// H and T are exact integers (H < 2^24, so 4^e H is an exact float); D is rounded once,
// in floats, in this fixed order. A partial sum (4^e H, then 4^e H + T' for a prefix of
// the tail) never exceeds D, because every term is non-negative and rounding is
// monotone; so a search that only needs to know whether D exceeds a bound may stop as
// soon as a partial sum does (distance_within), and decides exactly as with D.
//
// Everything here (the directions, the projections, the scales) is computed with the
// same floating-point operations in the same order on every instruction set and with
// any number of threads, so the codes, and the graph built on them, are the same
// everywhere.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/large_pages.hpp"
#include "simd/isa.hpp"

namespace sorvela::pacmap {

class RowCodes {
public:
    static constexpr std::size_t kBytesPerBlock = 64;         // bytes: the unit of head and tail
    static constexpr std::size_t kHeadWidth = 64;     // directions in the head
    static constexpr std::size_t kMinHeadDim = 128;   // rows narrower than this have no head

    // y: n x d, finite. seed: the starting directions of the subspace iteration. The
    // kernels are the widest versions at or below `level` (isa.hpp); every level gives the
    // same codes and distances.
    RowCodes(const float* y, std::size_t n, std::size_t d, std::uint64_t seed, isa::Level level = isa::kWidest);

    // D of rows a and b.
    float distance(std::uint32_t a, std::uint32_t b) const { return distance_within(a, b, kNoBound); }
    // D when D <= bound; otherwise some value above bound (a partial sum).
    float distance_within(std::uint32_t a, std::uint32_t b, float bound) const {
        return kernel_(head(a), head(b), head_, head_weight_, tail(a), tail(b), tail_, bound);
    }
    // The head's part of D, 4^e H: never above D (0 without a head).
    float head_distance(std::uint32_t a, std::uint32_t b) const {
        return kernel_(head(a), head(b), head_, head_weight_, nullptr, nullptr, 0, kNoBound);
    }

    // A row prepared as the one side of many distances (a search's query): its head and
    // tail in the form the level's product kernel reads (lanes.hpp, prepared_dot), and their
    // squared norms. Each of H and T is then |a|^2 + |b|^2 - 2 a . b from one product a
    // row, the same integer as the sum of squared differences.
    struct Query {
        std::vector<std::int16_t> head, tail;  // as many 16-bit values as codes, or twice as many bytes
        std::int64_t head_norm = 0, tail_norm = 0;
    };
    void prepare(std::uint32_t q, Query& query) const;
    // head_distance(q, rows[t]) into out[t], for t < count, for the prepared row q.
    void head_distances(const Query& q, const std::uint32_t* rows, std::size_t count, float* out) const {
        head_kernel_(rows_.data(), stride_, head_terms_.data(), head_, head_weight_, q.head.data(), q.head_norm, rows,
                     count, out);
    }
    // distance_within(q, b, bound) when head_part = head_distance(q, b), for the prepared
    // row q (D in full once the head part is within the bound).
    float distance_after_head(const Query& q, std::uint32_t b, float head_part, float bound) const {
        if (head_part > bound) return head_part;
        return prepared_.fn(head_part, q.tail.data(), q.tail_norm, tail(b), tail_terms_[b], tail_);
    }

    // Start loading a row's head, or its tail, ahead of use.
    void prefetch_head(std::uint32_t r) const {
        if (head_ > 0) {
            __builtin_prefetch(head(r));
            __builtin_prefetch(head_terms_.data() + r);
        }
    }
    void prefetch_tail(std::uint32_t r) const {
        for (std::size_t c = 0; c < tail_; c += kBytesPerBlock) __builtin_prefetch(tail(r) + c);
        __builtin_prefetch(tail_terms_.data() + r);
    }

    // A row's head and tail lie side by side, so that a distance that needs both (most do,
    // unless a few directions hold the rows' spread) reads one run of cache lines.
    const std::int8_t* head(std::uint32_t r) const { return rows_.data() + std::size_t{r} * stride_; }
    const std::int8_t* tail(std::uint32_t r) const { return rows_.data() + std::size_t{r} * stride_ + head_; }
    std::size_t head_bytes() const { return head_; }
    std::size_t tail_bytes() const { return tail_; }
    float head_weight() const { return head_weight_; }

    // kernel(head a, head b, head bytes, head weight, tail a, tail b, tail bytes, bound):
    // D, or a partial sum above bound.
    using Kernel = float (*)(const std::int8_t*, const std::int8_t*, std::size_t, float, const std::int8_t*,
                             const std::int8_t*, std::size_t, float);
    // head kernel(heads, head terms, head bytes, head weight, prepared head, |head|^2, rows,
    // count, out): the head parts of the prepared row against rows[0 .. count) into out.
    using HeadKernel = void (*)(const std::int8_t*, std::size_t, const std::int32_t*, std::size_t, float, const void*,
                                std::int64_t, const std::uint32_t*, std::size_t, float*);
    // prepared kernel(head part, prepared query, |query tail|^2, tail b, b's term, tail bytes): D.
    using PreparedKernel = float (*)(float, const void*, std::int64_t, const std::int8_t*, std::int32_t, std::size_t);
    static constexpr float kNoBound = __builtin_inff();

private:
    void compute_terms(std::size_t n, float range);

    std::size_t head_ = 0, tail_ = 0;  // bytes per row
    float head_weight_ = 1.0f;         // 4^e
    std::size_t stride_ = 0;           // head_ + tail_
    LargeVector<std::int8_t> rows_;    // n x stride_: each row's head, then its tail
    Kernel kernel_;                    // chosen once, for this machine
    HeadKernel head_kernel_;
    isa::Version<PreparedKernel> prepared_;  // its level fixes the form of a prepared query
    std::int32_t offset_ = 0;          // added to a prepared query's codes (unsigned forms)
    std::int32_t head_offset_ = 0;     // the same for the head, whose codes lie within +-127
    // Per row, of head and of tail: |b|^2, plus 2 offset sum(b) for unsigned queries.
    LargeVector<std::int32_t> head_terms_, tail_terms_;
};

// The projection of rows onto directions: y = p x d directions, x[0 .. count) rows of d
// floats; per row i, z_i (p, at z + i p) = y x_i and r_i (d, at r + i d) = x_i - y^T z_i
// (r may be null). The same bits at every level.
void project_rows(const float* y, std::size_t p, std::size_t d, const float* const* x, std::size_t count, float* z,
                  float* r, isa::Level level = isa::kWidest);

// The directions' sums over the sample: out (p x w), out[c w + j] = the sum over i < s, in
// order, of t[i p + c] x[i][j] (x: s rows of w floats; t: s x p). The same bits at every
// level.
void weighted_sums(const float* const* x, std::size_t s, const float* t, std::size_t p, std::size_t w, float* out,
                   isa::Level level = isa::kWidest);

}  // namespace sorvela::pacmap
