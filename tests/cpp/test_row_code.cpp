// The 8-bit codes and their integer products: every level gives the same codes and norms,
// and the products are exactly those of a plain 64-bit sum at every width.

#include <string>
#include <vector>

#include "check.hpp"
#include "fixtures.hpp"
#include "screens/distance_screen.hpp"
#include "screens/row_code.hpp"

namespace {

using namespace sorvela::testing;

bool same_code(const sorvela::RowCode& a, const sorvela::RowCode& b) {
    return a.screened == b.screened && same_bits(a.scale, b.scale) && same_bits(a.norm, b.norm) &&
           same_bits(a.error_norm, b.error_norm) && same_bits(a.code_norm, b.code_norm);
}

void every_level_codes_alike() {
    std::mt19937 rng(5);
    std::normal_distribution<float> normal;
    for (std::size_t dim : {0u, 1u, 7u, 8u, 9u, 33u, 130u, 1000u}) {
        for (int kind = 0; kind < 4; ++kind) {
            std::vector<float> x(dim);
            for (auto& v : x) v = normal(rng) * 3.0f;
            if (dim > 0 && kind == 1) x[dim - 1] = NAN;
            if (dim > 0 && kind == 2) x[0] = 1e30f;
            if (kind == 3) std::fill(x.begin(), x.end(), 1e-30f);
            std::vector<std::int8_t> first(dim);
            const auto want = sorvela::encode_row(x.data(), dim, first.data(), sorvela::isa::Level::Base);
            for (auto level : levels()) {
                std::vector<std::int8_t> codes(dim);
                const auto got = sorvela::encode_row(x.data(), dim, codes.data(), level);
                check(same_code(got, want) && (!want.screened || codes == first),
                      "codes alike, dim " + std::to_string(dim) + " kind " + std::to_string(kind) + ", " + level_name(level));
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
            for (std::size_t j = 0; j < dim; ++j) want[r] += std::int64_t{codes[r * dim + j]} * query[j];
        }
        for (auto level : levels()) {
            std::vector<std::int64_t> got(rows, -1);
            sorvela::integer_dots(codes.data(), rows, dim, query.data(), got.data(), level);
            check(got == want, "integer products exact, dim " + std::to_string(dim) + ", " + level_name(level));
        }
    }
}

}  // namespace

int main() {
    every_level_codes_alike();
    integer_products_are_exact_at_every_width();
    return sorvela::testing::finish("row codes");
}
