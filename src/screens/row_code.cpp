#include "screens/row_code.hpp"

#include <cmath>
#include <cstring>
#include <string>

#include "screens/bound.hpp"
#include "simd/isa.hpp"
#include "simd/lanes.hpp"
#include "runtime/panic.hpp"

namespace sorvela {

namespace {

using isa::Level;

constexpr std::size_t kLanes = 8;  // independent partial sums while building the codes

// 8-bit codes of one row, with the norms the bound needs. The sums run in eight fixed
// lanes, lowered to the registers of each level, so every level gives the same codes and
// norms; any rounding of the codes will do, because the error norm is measured, not
// assumed.
typedef float Floats8 __attribute__((vector_size(32)));

// Eight double lanes, as one vector where the level has 512-bit registers, otherwise as two
// halves (lanes.hpp). Each lane's sum is the same.
template <bool Whole>
using DoubleLanes = LaneGroup<double, kLanes, Whole ? 8 : 4>;

// Part p of eight float lanes widened to doubles.
template <class Sums>
[[gnu::always_inline]] inline typename Sums::Part widen(Floats8 v, int p) {
    if constexpr (Sums::kParts == 1) {
        (void)p;
        return __builtin_convertvector(v, typename Sums::Part);
    } else {
        return p == 0 ? __builtin_convertvector(__builtin_shufflevector(v, v, 0, 1, 2, 3), typename Sums::Part)
                      : __builtin_convertvector(__builtin_shufflevector(v, v, 4, 5, 6, 7), typename Sums::Part);
    }
}
typedef std::int32_t Ints8 __attribute__((vector_size(32)));
typedef std::int8_t Bytes8 __attribute__((vector_size(8)));
typedef std::int8_t Bytes32 __attribute__((vector_size(32)));

// A bound on |x - c s| from the float sum S of the squares of d_j = fl(x_j - fl(c_j s)).
// With u = 2^-24, fl(c_j s) = c_j s (1 + a) + b (|a| <= u, |b| <= 2^-150 below the
// normal range) and a difference of floats rounded only relatively, so
// |x_j - c_j s| <= |d_j| / (1 - u) + u |c_j s| + 2^-150, and by the triangle inequality
// |x - c s| <= |d| / (1 - u) + u |c s| + sqrt(dim) 2^-150. Each square and sum of S
// loses at most a factor gamma_(dim + 2) and 2^-150 a square, so |d|^2 <=
// (S + dim 2^-149) / (1 - gamma_(dim + 2)). The doubles' own roundings (a few units of
// 2^-53) are in the final factor.
double error_bound(double sum_of_squares, double code_norm, std::size_t dim) {
    const double terms = static_cast<double>(dim);
    const double squares = (sum_of_squares + terms * 0x1p-149) / (1.0 - bound::gamma_of(terms + 2.0));
    return (std::sqrt(squares) / (1.0 - bound::kUnit) + bound::kUnit * code_norm + std::sqrt(terms) * 0x1p-150) *
           (1.0 + 0x1p-40);
}

struct EncodeRow {
    template <Level L>
    [[gnu::always_inline]] static RowCode run(const float* x, std::size_t dim, std::int8_t* q, int largest_code) {
        using Sums = DoubleLanes<isa::avx512<L>>;
        // Pads the tail with zeros, which change neither the maximum nor the sums.
        auto load = [&](std::size_t j) {
            Floats8 v = {};
            if (j + kLanes <= dim) {
                std::memcpy(&v, x + j, sizeof v);
            } else {
                for (std::size_t k = 0; j + k < dim; ++k) v[k] = x[j + k];
            }
            return v;
        };
        Floats8 largest = {};
        Floats8 probe = {};  // NaN when some element is NaN or infinite
        Sums squares;
        for (std::size_t j = 0; j < dim; j += kLanes) {
            const Floats8 v = load(j);
            const Floats8 magnitude = v < 0.0f ? -v : v;
            largest = magnitude > largest ? magnitude : largest;
            probe += v * 0.0f;
            for (int p = 0; p < Sums::kParts; ++p) {
                const auto wide = widen<Sums>(v, p);
                squares.part[p] += wide * wide;
            }
        }
        float row_largest = 0.0f;
        float row_probe = 0.0f;
        double row_squares = 0.0;
        for (std::size_t k = 0; k < kLanes; ++k) {
            row_largest = largest[k] > row_largest ? largest[k] : row_largest;
            row_probe += probe[k];
            row_squares += squares[k];
        }
        RowCode out{false, 0.0f, std::sqrt(row_squares), 0.0, 0.0, 0};
        if (row_probe != 0.0f || !bound::screenable(out.norm)) return out;

        const float top = static_cast<float>(largest_code);
        const float scale = row_largest / top;
        const float inverse = scale > 0.0f ? 1.0f / scale : 0.0f;
        // The error in floats, d = x - fl(c scale), whose bound on |x - c scale| is below;
        // the code's squares and sum as exact integers, flushed to 64 bits before a lane
        // could overflow.
        Floats8 errors = {};
        Ints8 code_squares = {};
        Ints8 code_sums = {};
        std::int64_t row_code_squares = 0;
        std::int64_t row_code_sum = 0;
        constexpr std::size_t kFlush = kLanes * 65536;  // 65,536 squares of at most 127^2 a lane
        for (std::size_t j = 0; j < dim; j += kLanes) {
            const Floats8 v = load(j);
            Floats8 scaled = v * inverse;
            // A scale below the normal range has no finite inverse: 0 * inf is NaN, read as 0.
            scaled = scaled == scaled ? scaled : Floats8{};
            scaled = scaled > top ? Floats8{} + top : scaled;
            scaled = scaled < -top ? Floats8{} - top : scaled;
            const Ints8 code = __builtin_convertvector(scaled + (scaled >= 0.0f ? Floats8{} + 0.5f : Floats8{} - 0.5f),
                                                       Ints8);
            if (j + kLanes <= dim) {
                // Each lane's low byte, which holds its code (within +-127): a byte shuffle,
                // where a narrowing conversion compiles to one extraction a lane without
                // AVX-512.
                Bytes32 wide;
                std::memcpy(&wide, &code, sizeof wide);
                constexpr int o = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 3;
                const Bytes8 bytes =
                    __builtin_shufflevector(wide, wide, o, 4 + o, 8 + o, 12 + o, 16 + o, 20 + o, 24 + o, 28 + o);
                std::memcpy(q + j, &bytes, sizeof bytes);
            } else {
                for (std::size_t k = 0; j + k < dim; ++k) q[j + k] = static_cast<std::int8_t>(code[k]);
            }
            const Floats8 difference = v - __builtin_convertvector(code, Floats8) * scale;
            errors += difference * difference;
            code_squares += code * code;
            code_sums += code;
            if ((j + kLanes) % kFlush == 0) {
                for (std::size_t k = 0; k < kLanes; ++k) {
                    row_code_squares += code_squares[k];
                    row_code_sum += code_sums[k];
                }
                code_squares = Ints8{};
                code_sums = Ints8{};
            }
        }
        double row_errors = 0.0;
        for (std::size_t k = 0; k < kLanes; ++k) {
            row_errors += errors[k];
            row_code_squares += code_squares[k];
            row_code_sum += code_sums[k];
        }
        out.screened = true;
        out.scale = scale;
        out.code_sum = row_code_sum;
        out.code_norm = static_cast<double>(scale) * std::sqrt(static_cast<double>(row_code_squares));
        out.error_norm = error_bound(row_errors, out.code_norm, dim);
        return out;
    }
};

constexpr auto kEncodeRow = isa::versions<EncodeRow, RowCode(const float*, std::size_t, std::int8_t*, int), Level::V4,
                                          Level::V3, Level::Base>();

}  // namespace

RowCode encode_row(const float* x, std::size_t dim, std::int8_t* codes, isa::Level level, int largest) {
    if (largest < 1 || largest > 127) panic("encode_row: largest code " + std::to_string(largest) + " outside 1 .. 127");
    return isa::choose(kEncodeRow, level)(x, dim, codes, largest);
}

CodeTerms code_terms(const RowCode& code, std::size_t dim) {
    CodeTerms out;
    if (!code.screened) return out;
    out.screened = true;
    out.scale = code.scale;
    out.norm = bound::sum_up(code.norm, dim);
    out.error_norm = bound::sum_up(code.error_norm, dim);
    out.code_norm = bound::sum_up(code.code_norm, dim);
    return out;
}

}  // namespace sorvela
