#pragma once
// The strongest directions of a set of rows, which the projection screens code the rows
// in: an evenly spaced sample of the rows whose norms are finite and moderate, centred,
// and its leading directions by subspace iteration from a fixed start, then Rayleigh-Ritz
// (BLAS products and LAPACK's symmetric eigensolver, whose rounding only moves the basis:
// the screens measure the error of their codes in it). Deterministic: the same rows give
// the same directions.

#include <cstddef>
#include <vector>

#include "distance/distance_calculator.hpp"

namespace sorvela {

// The sample: m x dim rows, centred and scaled to a total spread of 1; m = 0 when too few
// rows qualify or they have no spread.
struct CentredSample {
    std::size_t m = 0;
    std::vector<float> rows;    // m x dim
    std::vector<double> mean;   // dim
    double scale = 0.0;         // the rows' spread before scaling, as a length
};
CentredSample centred_sample(const DistanceCalculator& calculator);

// The strongest directions of a centred sample, strongest first.
struct Basis {
    std::vector<float> directions;  // count x dim, orthonormal up to rounding
    std::vector<double> shares;     // count: the part of the spread along each
};
Basis strongest_directions(const std::vector<float>& sample, std::size_t m, std::size_t dim);

// Both at once, for the calculator's rows.
struct PrincipalDirections {
    std::size_t count = 0;          // 0 when too few rows qualify or they have no spread
    std::vector<float> directions;  // count x dim, orthonormal up to rounding, strongest first
    std::vector<double> shares;     // count: the part of the sample's spread along each
    std::vector<double> mean;       // dim: the sample's mean row
};
PrincipalDirections principal_directions(const DistanceCalculator& calculator);

// False when a first look at a few hundred of the rows (evenly spaced, centred on their
// own mean) already shows that no basis of directions_needed's size holds nearly all of
// their spread: several times cheaper than the sample and its directions, for rows as
// flat as real model embeddings. True otherwise, and for few rows.
bool few_directions_may_serve(const DistanceCalculator& calculator);

// The smallest number of leading directions (16, 32 or 64, at most a quarter of dim)
// that leaves out at most 1% of the spread; 0 when none does.
std::size_t directions_needed(const std::vector<double>& shares, std::size_t dim);

// The leading p of `count` directions (count x dim) as rows orthonormalised in doubles
// (Gram-Schmidt, twice); directions that are missing or not independent are replaced by
// coordinate axes. Empty when there are not enough axes.
std::vector<double> orthonormal_rows(const std::vector<float>& directions, std::size_t count, std::size_t p,
                                     std::size_t dim);

// Bounds on Q Q^T for p rows Q (p x dim, floats or doubles), in doubles: the largest
// absolute row sum, of Q Q^T itself or of Q Q^T - I (by Gershgorin, at least its spectral
// norm, or the largest distance of an eigenvalue from 1), and the trace (the squared
// Frobenius norm of Q). Each entry within dim 2^-53 of exact.
struct GramBounds {
    double largest_row_sum = 0.0;
    double trace = 0.0;
};
template <class T>
GramBounds gram_bounds(const T* q, std::size_t p, std::size_t dim, bool minus_identity) {
    GramBounds out;
    for (std::size_t a = 0; a < p; ++a) {
        double row_sum = 0.0;
        for (std::size_t b = 0; b < p; ++b) {
            double s = 0.0;
            for (std::size_t j = 0; j < dim; ++j) s += static_cast<double>(q[a * dim + j]) * q[b * dim + j];
            if (a == b) out.trace += s;
            row_sum += (a == b && minus_identity) ? (s > 1.0 ? s - 1.0 : 1.0 - s) : (s < 0.0 ? -s : s);
        }
        out.largest_row_sum = row_sum > out.largest_row_sum ? row_sum : out.largest_row_sum;
    }
    return out;
}

}  // namespace sorvela
