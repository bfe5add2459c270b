// The 8-bit codes and their integer products: every level gives the same codes and norms,
// and the products are exactly those of a plain 64-bit sum at every width.

#include <cmath>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "check.hpp"
#include "fixtures.hpp"
#include "screens/distance_screen.hpp"
#include "screens/row_code.hpp"
#include "simd/lanes.hpp"
#include "distance/distance_calculator.hpp"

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

// The measured terms hold the code's true error and length (summed in long double) and
// stay close to them, and the code's sum is exact, at every level: rows of normal,
// subnormal, underflowing and huge values, mixed magnitudes, and a row long enough for the
// code's integer squares to pass 32 bits in a lane.
void terms_bound_the_code() {
    std::mt19937 rng(13);
    std::normal_distribution<float> normal;
    struct Case {
        std::string name;
        std::vector<float> x;
    };
    std::vector<Case> cases;
    auto scaled = [&](std::size_t dim, float factor) {
        std::vector<float> x(dim);
        for (auto& v : x) v = normal(rng) * factor;
        return x;
    };
    cases.push_back({"normal", scaled(384, 1.0f)});
    std::vector<float> subnormal = scaled(384, 1e-40f);
    subnormal[5] = 0.0f;  // the scale's inverse overflows: 0 * inf
    cases.push_back({"subnormal", subnormal});
    cases.push_back({"squares underflow", scaled(385, 1e-25f)});
    cases.push_back({"huge", scaled(130, 1e13f)});
    std::vector<float> mixed = scaled(1000, 1.0f);
    for (std::size_t j = 0; j < mixed.size(); j += 2) mixed[j] *= 1e-30f;
    cases.push_back({"mixed", mixed});
    cases.push_back({"1,100,000 wide", std::vector<float>(1100000, 1.0f)});
    for (const Case& c : cases) {
        const std::size_t dim = c.x.size();
        for (auto level : levels()) {
            std::vector<std::int8_t> codes(dim);
            const sorvela::RowCode code = sorvela::encode_row(c.x.data(), dim, codes.data(), level);
            long double error = 0.0L, length = 0.0L;
            long long sum = 0;
            for (std::size_t j = 0; j < dim; ++j) {
                sum += codes[j];
                const long double approx = static_cast<long double>(codes[j]) * code.scale;
                error += (c.x[j] - approx) * (c.x[j] - approx);
                length += approx * approx;
            }
            error = std::sqrt(error);
            length = std::sqrt(length);
            // Float sums: a relative gamma of the width, a unit of the code's length, and
            // the underflow of every square.
            const long double terms = static_cast<long double>(dim);
            const long double slack = 2.0L * terms * 0x1p-24L * error + 0x1p-23L * length +
                                      2.0L * std::sqrt(terms * 0x1p-149L);
            const std::string what = c.name + ", " + level_name(level);
            check(code.screened, "screened: " + what);
            check(code.error_norm >= error && code.error_norm <= error + slack,
                  "error norm bounds the error closely: " + what);
            check(code.code_norm >= length * (1.0L - 1e-12L) && code.code_norm <= length * (1.0L + 1e-12L),
                  "code norm: " + what);
            check(code.code_sum == sum, "code sum: " + what);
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

// f(std::integral_constant<Level, L>{}) for the level's value L, so that a template of
// each level can be called with a level chosen at run time.
template <class F>
void at_level(sorvela::isa::Level level, F&& f) {
    using sorvela::isa::Level;
    switch (level) {
        case Level::V4Vnni: f(std::integral_constant<Level, Level::V4Vnni>{}); break;
        case Level::V4: f(std::integral_constant<Level, Level::V4>{}); break;
        case Level::V3Vnni: f(std::integral_constant<Level, Level::V3Vnni>{}); break;
        case Level::V3: f(std::integral_constant<Level, Level::V3>{}); break;
        case Level::Base: f(std::integral_constant<Level, Level::Base>{}); break;
    }
}

// The screens' blocked byte products (four coded rows against a block of 64 rows stored
// in groups of four elements, as unsigned codes plus an offset) at every level against a
// plain sum: odd and even group counts, and the largest codes and bytes a level's kernel
// takes, where AVX2's 16-bit pair sums come nearest to saturating.
void blocked_byte_products_are_exact() {
    std::mt19937 rng(17);
    for (auto level : levels()) {
        const int limit = sorvela::byte_code_limit(level);
        std::uniform_int_distribution<int> code(-limit, limit);
        for (std::size_t groups : {1u, 2u, 3u, 96u, 97u}) {
            for (int kind = 0; kind < 3; ++kind) {
                const std::size_t width = groups * 4;
                std::vector<std::uint8_t> block(groups * 256);
                std::vector<std::int8_t> rows(4 * width);
                for (auto& b : block) b = static_cast<std::uint8_t>(kind == 0 ? code(rng) + limit + 1 : 2 * limit + 1);
                for (std::size_t i = 0; i < rows.size(); ++i) {
                    const int c = kind == 0 ? code(rng) : (kind == 1 ? limit : -limit);
                    rows[i] = static_cast<std::int8_t>(i % 3 == 0 && kind == 2 ? limit : c);
                }
                sorvela::isa::Lanes<16>::I sums[4][4];
                at_level(level, [&](auto l) {
                    sorvela::byte_products<decltype(l)::value>(block.data(), groups, rows.data(), width, sums);
                });
                bool same = true;
                for (std::size_t r = 0; r < 4; ++r) {
                    for (std::size_t j = 0; j < 64; ++j) {
                        std::int64_t want = 0;
                        for (std::size_t i = 0; i < width; ++i) {
                            want += std::int64_t{block[(i / 4) * 256 + j * 4 + i % 4]} * rows[r * width + i];
                        }
                        same = same && sums[r][j / 16][j % 16] == want;
                    }
                }
                check(same, "blocked byte products, " + std::to_string(groups) + " groups, kind " +
                                std::to_string(kind) + ", " + level_name(level));
            }
        }
    }
}

// The 8-bit copy's products (four rows against four query rows, the queries carried in
// the form each level's kernel takes) at every level against a plain sum: widths around
// the kernels' 32 and 64 bytes, and the largest codes on both sides.
void row_code_products_are_exact() {
    std::mt19937 rng(19);
    for (auto level : levels()) {
        const int limit = sorvela::code_query_limit(level), offset = sorvela::code_query_offset(level);
        const int row_limit = sorvela::code_row_limit(level);
        std::uniform_int_distribution<int> row_code(-row_limit, row_limit), query_code(-limit, limit);
        for (std::size_t dim : {1u, 31u, 32u, 33u, 64u, 384u, 1000u}) {
            for (int kind = 0; kind < 2; ++kind) {
                std::vector<std::int8_t> rows(4 * dim), queries(4 * dim);
                std::vector<std::int16_t> wide(4 * dim);
                std::vector<std::int32_t> row_sums(4, 0);
                for (std::size_t i = 0; i < 4 * dim; ++i) {
                    const int r = kind == 0 ? row_code(rng) : (i / dim % 2 == 0 ? row_limit : -row_limit);
                    const int q = kind == 0 ? query_code(rng) : (i / dim < 2 ? limit : -limit);
                    rows[i] = static_cast<std::int8_t>(r);
                    row_sums[i / dim] += r;
                    wide[i] = static_cast<std::int16_t>(q);
                    queries[i] = static_cast<std::int8_t>(q + offset);
                }
                float out[16];
                const auto* r = rows.data();
                const auto* q = queries.data();
                at_level(level, [&](auto l) {
                    sorvela::code_products<decltype(l)::value>(r, q, wide.data(), dim, row_sums.data(), out, 4);
                });
                bool same = true;
                for (std::size_t a = 0; a < 4; ++a) {
                    for (std::size_t b = 0; b < 4; ++b) {
                        std::int64_t want = 0;
                        for (std::size_t j = 0; j < dim; ++j) {
                            want += std::int64_t{rows[a * dim + j]} * wide[b * dim + j];
                        }
                        same = same && same_bits(out[b * 4 + a], static_cast<float>(want));
                    }
                }
                check(same, "row code products, dim " + std::to_string(dim) + ", kind " + std::to_string(kind) + ", " +
                                level_name(level));
            }
        }
    }
}

// Several rows lowered at once through the codes, at the widths where the 32-bit sums of
// four rows against four query rows are fullest (every code +-127, the unsigned form's
// products up to 255 x 127): each bound a hair above its exact smallest distance must end
// exactly at it, which a product off by one would miss.
void many_rows_lowered_exactly_at_full_codes() {
    std::mt19937 rng(11);
    for (std::size_t dim : {65536u, 65537u}) {
        const std::size_t n = 9, queries = 5;
        sorvela::Matrix m(n, dim);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < dim; ++j) {
                const float sign = i == 0 ? 1.0f : (i == 1 ? -1.0f : (rng() % 2 == 0 ? 1.0f : -1.0f));
                m.values[i * dim + j] = sign * (i == 8 ? 0.5f : 1.0f);
            }
        }
        const sorvela::DistanceCalculator c(m);
        std::vector<const float*> xs;
        std::vector<float> hs;
        std::vector<float> want(n, INFINITY);
        for (std::size_t k = 0; k < queries; ++k) {
            xs.push_back(m.row((k * 5) % n));
            hs.push_back(c.half_squared_norms()[(k * 5) % n]);
            for (std::size_t i = 0; i < n; ++i) want[i] = std::min(want[i], exact_distance(m.row(i), xs.back(), dim));
        }
        for (auto level : levels()) {
            const sorvela::DistanceScreen screen(c, level);
            std::vector<float> limits(n);
            for (std::size_t i = 0; i < n; ++i) limits[i] = std::nextafter(want[i], INFINITY);
            screen.lower_to_distances_to_many(c, xs.data(), hs.data(), xs.size(), limits.data());
            check(differences(limits, want).count == 0,
                  "many rows lowered exactly, dim " + std::to_string(dim) + ", " + level_name(level) + ": " +
                      differences(limits, want).describe(limits, want));
        }
    }
}

}  // namespace

int main() {
    every_level_codes_alike();
    terms_bound_the_code();
    integer_products_are_exact_at_every_width();
    blocked_byte_products_are_exact();
    row_code_products_are_exact();
    many_rows_lowered_exactly_at_full_codes();
    return sorvela::testing::finish("row codes");
}
