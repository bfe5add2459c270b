#include "screens/basis.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "distance/blas.hpp"
#include "runtime/parallel.hpp"
#include "runtime/splitmix.hpp"
#include "screens/bound.hpp"

namespace sorvela {

namespace {

constexpr std::size_t kBasis = 80;              // directions sought; the screens keep at most 64
constexpr std::size_t kSampleValues = 2 << 20;  // floats of the sample the basis is found from
constexpr std::size_t kIterations = 3;
constexpr double kResidualShare = 0.01;  // the spread a basis may leave out
constexpr std::size_t kMostDirections = 64;  // the screens keep at most this many, a quarter of dim at most
// A few hundred rows' own strongest directions hold more of their spread than the whole
// sample's hold of it; a first look at so few rows declines only past this many times the
// allowance.
constexpr double kFirstLookAllowance = 3.0;

// The part of a spread of `total` that the first p of `shares` leave out.
double share_left_out(const std::vector<double>& shares, std::size_t p, double total) {
    double kept = 0.0;
    for (std::size_t k = 0; k < std::min(p, shares.size()); ++k) kept += shares[k];
    return 1.0 - kept / total;
}

// The rows the sample takes from n rows of dim values.
std::size_t sample_rows(std::size_t n, std::size_t dim) {
    return std::min(n, std::max<std::size_t>(kSampleValues / std::max<std::size_t>(dim, 1), 4 * kBasis));
}

// Up to `wanted` evenly spaced rows (every n / wanted-th) whose norms are finite and
// moderate, and their mean in doubles.
struct PickedRows {
    std::vector<std::size_t> rows;
    std::vector<double> mean;
};
PickedRows pick_rows(const DistanceCalculator& calculator, std::size_t wanted) {
    const std::size_t n = calculator.size();
    const std::size_t dim = calculator.dim();
    const double gamma = bound::product_gamma(dim);
    const std::vector<float>& half_norms = calculator.half_squared_norms();
    const std::size_t step = std::max<std::size_t>(1, n / std::max<std::size_t>(wanted, 1));
    PickedRows out;
    for (std::size_t i = 0; i < n && out.rows.size() < wanted; i += step) {
        if (bound::screenable(bound::norm_from_half_norm(half_norms[i], gamma))) out.rows.push_back(i);
    }
    out.mean.assign(dim, 0.0);
    for (std::size_t i : out.rows) {
        const float* x = calculator.embeddings().row(i);
        for (std::size_t j = 0; j < dim; ++j) out.mean[j] += x[j];
    }
    for (double& v : out.mean) v /= static_cast<double>(std::max<std::size_t>(out.rows.size(), 1));
    return out;
}

// A fixed pseudo-random value in [-1, 1) for the starting basis.
double start_value(std::uint64_t k) { return static_cast<double>(splitmix64(k) >> 11) * 0x1p-52 - 1.0; }

// a a^T for the rows of a (count x len, doubles), made exactly symmetric from its lower
// triangle (the eigensolver reads one triangle; BLAS may round the two apart).
std::vector<double> symmetric_product(const std::vector<double>& a, std::size_t count, std::size_t len) {
    std::vector<double> out(count * count);
    blas::gemm_transposed(a.data(), count, a.data(), count, len, out.data());
    for (std::size_t r = 0; r < count; ++r) {
        for (std::size_t c = r + 1; c < count; ++c) out[r * count + c] = out[c * count + r];
    }
    return out;
}

// Rows of w (count x dim) replaced by an orthonormal basis of their span, directions
// far weaker than the strongest dropped. Returns the number of rows kept.
std::size_t span_basis(std::vector<float>& w, std::size_t count, std::size_t dim) {
    const std::vector<double> rows(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(count * dim));
    std::vector<double> gram = symmetric_product(rows, count, dim);
    std::vector<double> values;
    if (!blas::symmetric_eigen(gram, count, values)) return 0;
    const double largest = values.empty() ? 0.0 : values.back();
    std::vector<double> out;
    std::size_t kept = 0;
    for (std::size_t e = count; e-- > 0;) {  // strongest first
        if (!(values[e] > largest * 1e-10) || !(largest > 0.0)) break;
        const double inverse = 1.0 / std::sqrt(values[e]);
        out.resize((kept + 1) * dim, 0.0);
        double* row = out.data() + kept * dim;
        for (std::size_t t = 0; t < count; ++t) {
            const double c = gram[e * count + t] * inverse;
            for (std::size_t j = 0; j < dim; ++j) row[j] += c * w[t * dim + j];
        }
        ++kept;
    }
    w.assign(out.begin(), out.end());
    return kept;
}

// z (m x count) = sample (m x dim) w^T, and w (count x dim) = z^T sample: the two
// products of one step, cut into pieces of rows or columns for the pool.
void sample_times_basis(const std::vector<float>& sample, std::size_t m, std::size_t dim, const std::vector<float>& w,
                        std::size_t count, std::vector<float>& z) {
    parallel::for_chunks(m, 1024, [&](std::size_t begin, std::size_t end) {
        blas::gemm(false, true, end - begin, count, dim, sample.data() + begin * dim, dim, w.data(), dim,
                   z.data() + begin * count, count);
    });
}

void basis_from_sample(const std::vector<float>& sample, std::size_t m, std::size_t dim, const std::vector<float>& z,
                       std::size_t count, std::vector<float>& w) {
    parallel::for_chunks(dim, 128, [&](std::size_t begin, std::size_t end) {
        blas::gemm(true, false, count, end - begin, m, z.data(), count, sample.data() + begin, dim, w.data() + begin,
                   dim);
    });
}

}  // namespace

// Subspace iteration from a fixed start, then Rayleigh-Ritz.
Basis strongest_directions(const std::vector<float>& sample, std::size_t m, std::size_t dim) {
    std::size_t count = std::min(kBasis, std::min(m, dim));
    std::vector<float> w(count * dim);
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(start_value(i));
    std::vector<float> z(m * count);
    for (std::size_t it = 0; it < kIterations && count > 0; ++it) {
        sample_times_basis(sample, m, dim, w, count, z);
        basis_from_sample(sample, m, dim, z, count, w);
        count = span_basis(w, count, dim);
    }
    Basis out;
    if (count == 0) return out;
    sample_times_basis(sample, m, dim, w, count, z);
    std::vector<double> zt(count * m);  // z transposed, a row per direction
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t a = 0; a < count; ++a) zt[a * m + i] = z[i * count + a];
    }
    std::vector<double> t = symmetric_product(zt, count, m);
    for (double& v : t) v /= static_cast<double>(m);
    std::vector<double> values;
    if (!blas::symmetric_eigen(t, count, values)) return out;
    out.directions.assign(count * dim, 0.0f);
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t e = count - 1 - k;
        out.shares.push_back(std::max(values[e], 0.0));
        std::vector<double> row(dim, 0.0);
        for (std::size_t s = 0; s < count; ++s) {
            const double c = t[e * count + s];
            for (std::size_t j = 0; j < dim; ++j) row[j] += c * w[s * dim + j];
        }
        double norm = 0.0;
        for (double v : row) norm += v * v;
        norm = std::sqrt(norm);
        for (std::size_t j = 0; j < dim; ++j) out.directions[k * dim + j] = static_cast<float>(row[j] / norm);
    }
    return out;
}

CentredSample centred_sample(const DistanceCalculator& calculator) {
    const std::size_t n = calculator.size();
    const std::size_t dim = calculator.dim();
    CentredSample out;
    if (n == 0 || dim == 0) return out;
    PickedRows sample = pick_rows(calculator, sample_rows(n, dim));
    const std::vector<std::size_t>& picked = sample.rows;
    std::vector<double>& mean = sample.mean;
    const std::size_t m = picked.size();
    if (m < 2 * kBasis) return out;
    double spread = 0.0;
    for (std::size_t i : picked) {
        const float* x = calculator.embeddings().row(i);
        for (std::size_t j = 0; j < dim; ++j) spread += (x[j] - mean[j]) * (x[j] - mean[j]);
    }
    spread /= static_cast<double>(m);
    if (!(spread > 0.0) || !std::isfinite(spread)) return out;
    out.scale = std::sqrt(spread);
    out.rows.resize(m * dim);
    for (std::size_t r = 0; r < m; ++r) {
        const float* x = calculator.embeddings().row(picked[r]);
        for (std::size_t j = 0; j < dim; ++j) out.rows[r * dim + j] = static_cast<float>((x[j] - mean[j]) / out.scale);
    }
    out.mean = std::move(mean);
    out.m = m;
    return out;
}


PrincipalDirections principal_directions(const DistanceCalculator& calculator) {
    const CentredSample sample = centred_sample(calculator);
    PrincipalDirections out;
    if (sample.m == 0) return out;
    Basis basis = strongest_directions(sample.rows, sample.m, calculator.dim());
    out.count = basis.shares.size();
    out.directions = std::move(basis.directions);
    out.shares = std::move(basis.shares);
    out.mean = sample.mean;
    return out;
}

bool few_directions_may_serve(const DistanceCalculator& calculator) {
    constexpr std::size_t kFirstLookRows = 4 * kBasis;
    const std::size_t n = calculator.size();
    const std::size_t dim = calculator.dim();
    if (sample_rows(n, dim) < 4 * kFirstLookRows) return true;  // the whole sample is small already
    const PickedRows look = pick_rows(calculator, kFirstLookRows);
    const std::vector<std::size_t>& picked = look.rows;
    const std::vector<double>& mean = look.mean;
    if (picked.size() < kFirstLookRows) return true;  // the sample decides
    std::vector<float> rows(kFirstLookRows * dim);
    double total = 0.0;
    for (std::size_t r = 0; r < kFirstLookRows; ++r) {
        const float* x = calculator.embeddings().row(picked[r]);
        for (std::size_t j = 0; j < dim; ++j) {
            const float v = static_cast<float>(x[j] - mean[j]);
            rows[r * dim + j] = v;
            total += static_cast<double>(v) * v;
        }
    }
    total /= static_cast<double>(kFirstLookRows);
    if (!(total > 0.0) || !std::isfinite(total)) return true;
    const Basis basis = strongest_directions(rows, kFirstLookRows, dim);
    return share_left_out(basis.shares, std::min(kMostDirections, dim / 4), total) <=
           kFirstLookAllowance * kResidualShare;
}

std::size_t directions_needed(const std::vector<double>& shares, std::size_t dim) {
    for (std::size_t p = 16; p <= kMostDirections && 4 * p <= dim; p *= 2) {
        if (share_left_out(shares, p, 1.0) <= kResidualShare) return p;
    }
    return 0;
}


// The leading p directions as rows, orthonormalised in doubles (Gram-Schmidt, twice).
// Directions that are missing or not independent are replaced by coordinate axes.
std::vector<double> orthonormal_rows(const std::vector<float>& directions, std::size_t count, std::size_t p,
                                     std::size_t dim) {
    std::vector<double> q(p * dim, 0.0);
    std::size_t axis = 0;
    for (std::size_t k = 0; k < p; ++k) {
        double* row = q.data() + k * dim;
        bool from_axis = k >= count;
        for (;;) {
            if (from_axis) {
                if (axis == dim) return {};
                std::fill(row, row + dim, 0.0);
                row[axis++] = 1.0;
            } else {
                for (std::size_t j = 0; j < dim; ++j) row[j] = directions[k * dim + j];
            }
            bool independent = true;
            for (int pass = 0; pass < 2 && independent; ++pass) {
                for (std::size_t l = 0; l < k; ++l) {
                    const double* other = q.data() + l * dim;
                    double s = 0.0;
                    for (std::size_t j = 0; j < dim; ++j) s += row[j] * other[j];
                    for (std::size_t j = 0; j < dim; ++j) row[j] -= s * other[j];
                }
                double norm = 0.0;
                for (std::size_t j = 0; j < dim; ++j) norm += row[j] * row[j];
                norm = std::sqrt(norm);
                independent = norm > 0.25;
                if (independent) {
                    for (std::size_t j = 0; j < dim; ++j) row[j] /= norm;
                }
            }
            if (independent) break;
            from_axis = true;
        }
    }
    return q;
}

}  // namespace sorvela
