// DistanceScreen: every version of its kernels gives the same bits (the integer products
// exactly those of a plain 64-bit sum, at every width), and screened lowering gives
// exactly what lowering against every exact distance gives, with every version.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "screens/distance_screen.hpp"

namespace {

using sorvela::ScreenKernels;
using sorvela::testing::check;

// Comparing bits tells +0.0 from -0.0 and lets a NaN equal a NaN with the same bits, which ==
// would not.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Compares what an encoder returns about a row. The code bytes go to a separate buffer, so the
// caller compares those itself.
bool same_code(const sorvela::RowCode& a, const sorvela::RowCode& b) {
    return a.screened == b.screened && std::bit_cast<std::uint32_t>(a.scale) == std::bit_cast<std::uint32_t>(b.scale) &&
           same_bits(a.norm, b.norm) && same_bits(a.error_norm, b.error_norm) && same_bits(a.code_norm, b.code_norm);
}

void encoders_agree() {
    std::mt19937 rng(5);
    std::normal_distribution<float> normal;
    const auto versions = sorvela::encode_row_versions();
    // Widths on both sides of 8 and others that are no multiple of it, so that leftover elements
    // get encoded too; 0 is the empty row.
    for (std::size_t dim : {0u, 1u, 7u, 8u, 9u, 33u, 130u, 1000u}) {
        // Kind 0 is a plain row, 1 ends in NaN, 2 starts with a huge value and 3 is tiny
        // throughout. At width 0 the four kinds are the same empty row.
        for (int kind = 0; kind < 4; ++kind) {
            std::vector<float> x(dim);
            for (auto& v : x) v = normal(rng) * 3.0f;
            if (dim > 0 && kind == 1) x[dim - 1] = NAN;
            if (dim > 0 && kind == 2) x[0] = 1e30f;
            if (kind == 3) std::fill(x.begin(), x.end(), 1e-30f);
            std::vector<std::int8_t> first(dim);
            // The last version in the list serves as the reference, and the loop below runs it
            // once more against itself.
            const auto want = versions.back()(x.data(), dim, first.data());
            for (const auto& encode : versions) {
                std::vector<std::int8_t> codes(dim);
                const auto got = encode(x.data(), dim, codes.data());
                // The code bytes have to match only for a screened row; for an unscreened one the
                // versions may leave different bytes behind.
                check(same_code(got, want) && (!want.screened || codes == first),
                      "encoders agree, dim " + std::to_string(dim) + " kind " + std::to_string(kind));
            }
        }
    }
}

// Codes at the extremes, so 32-bit sums over a whole row of 140,000 would overflow.
void integer_products_are_exact_at_every_width() {
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> code(-127, 127);
    for (std::size_t dim : {0u, 1u, 31u, 64u, 65u, 1000u, 65536u, 65537u, 140000u}) {
        const std::size_t rows = 5;
        std::vector<std::int8_t> codes(rows * dim);
        std::vector<std::int16_t> query(dim);
        for (std::size_t j = 0; j < dim; ++j) {
            query[j] = static_cast<std::int16_t>(j % 2 == 0 ? 127 : code(rng));
            codes[j] = 127;                                  // row 0: largest positive sum
            codes[dim + j] = static_cast<std::int8_t>(-127);  // row 1: largest negative sum
            for (std::size_t r = 2; r < rows; ++r) codes[r * dim + j] = static_cast<std::int8_t>(code(rng));
        }
        std::vector<std::int64_t> want(rows, 0);
        for (std::size_t r = 0; r < rows; ++r) {
            // One factor is widened to 64 bits before the multiplication, so neither the product
            // nor the running sum is held in 32 bits.
            for (std::size_t j = 0; j < dim; ++j) want[r] += std::int64_t{codes[r * dim + j]} * query[j];
        }
        for (const auto& dots : ScreenKernels::integer_dots_versions()) {
            // Starting from -1 exposes a slot that a version never writes: at width 0 the expected
            // products are all 0.
            std::vector<std::int64_t> got(rows, -1);
            dots(codes.data(), rows, dim, query.data(), got.data());
            check(got == want, "integer products exact, dim " + std::to_string(dim));
        }
    }
}

// Clustered, duplicated, huge, tiny, NaN and infinite rows.
sorvela::Matrix awkward_rows(std::size_t n, std::size_t dim, std::mt19937& rng) {
    std::normal_distribution<float> normal;
    sorvela::Matrix rows(n, dim);
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<float> row(dim);
        const float center = static_cast<float>(i % 5) * 4.0f;
        for (auto& v : row) v = center + normal(rng);
        if (i % 97 == 3) row = std::vector<float>(dim, 1.0f);  // duplicates
        if (i % 7 == 5) {  // coded without error: small integers up to 127
            for (auto& v : row) v = std::round(normal(rng) * 40.0f);
            for (auto& v : row) v = std::clamp(v, -127.0f, 127.0f);
            // Set after the clamp, this pins the largest magnitude in the row at exactly 127.
            row[0] = 127.0f;
        }
        if (i == 10) row[0] = NAN;
        if (i == 11) row[dim - 1] = INFINITY;
        if (i == 12) row[0] = 1e30f;
        if (i == 13) std::fill(row.begin(), row.end(), 1e-30f);
        if (i == 14) std::fill(row.begin(), row.end(), 0.0f);
        std::copy(row.begin(), row.end(), rows.row(i));
    }
    return rows;
}

void screen_matches_exact_lowering() {
    std::mt19937 rng(11);
    for (std::size_t dim : {1u, 7u, 33u, 64u, 130u}) {
        const std::size_t n = 700;
        const sorvela::DistanceCalculator calculator(awkward_rows(n, dim, rng));
        for (const auto& dots : ScreenKernels::integer_dots_versions()) {
            // Only the integer product varies here; the encoder stays the widest one, as
            // encoders_agree compares the encoders with each other.
            const sorvela::DistanceScreen screen(calculator, {ScreenKernels::widest().encode_row, dots});
            // Both arrays carry over from one source row to the next, so the bounds tighten as the
            // loop goes on and later rows meet bounds left by earlier ones.
            std::vector<float> exact(n, 1e8f), screened(n, 1e8f);
            for (std::uint64_t a : {0u, 3u, 10u, 11u, 12u, 13u, 14u, 5u, 19u, 99u, 250u, 251u, 600u}) {
                for (std::size_t i = 0; i < n; ++i) {
                    const float d = calculator.row_distance(i, a);
                    // Lowers only on a strictly smaller distance, so an equal one leaves the bound
                    // as it is.
                    if (exact[i] > d) exact[i] = d;
                }
                screen.lower_to_distances_from_row(calculator, a, screened.data());
                const std::string where = "dim " + std::to_string(dim) + " after row " + std::to_string(a);
                check(std::memcmp(exact.data(), screened.data(), n * sizeof(float)) == 0,
                      "screened lowering differs, " + where);

                // Bounds a hair above, at and below the exact distances: the hardest rows to
                // screen, where any bound that is not a true lower bound skips a row wrongly.
                std::vector<float> tight(n), expected(n);
                for (std::size_t i = 0; i < n; ++i) {
                    const float d = calculator.row_distance(i, a);
                    // With d = 12.5 the three cases are the next float above 12.5, which must be
                    // lowered to 12.5, then 12.5 itself and about 12.4875, which must both stay.
                    tight[i] = i % 3 == 0 ? std::nextafter(d, INFINITY) : (i % 3 == 1 ? d : d * 0.999f);
                    // Worked out before the call below, which overwrites tight in place.
                    expected[i] = tight[i] > d ? d : tight[i];
                }
                screen.lower_to_distances_from_row(calculator, a, tight.data());
                check(std::memcmp(expected.data(), tight.data(), n * sizeof(float)) == 0,
                      "tight bounds lowered wrongly, " + where);
            }
        }
    }
}

}  // namespace

int main() {
    encoders_agree();
    integer_products_are_exact_at_every_width();
    screen_matches_exact_lowering();
    return sorvela::testing::finish("distance screen");
}
