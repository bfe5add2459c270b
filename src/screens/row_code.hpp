#pragma once
// The 8-bit code of a row that the integer-product screens share: x~ = scale * c with
// codes c within +-127 (the row scaled by its largest magnitude; a kernel whose sums
// would overflow with such codes asks for a smaller largest code), and the terms of the
// bound (bound.hpp): the row's length summed in doubles, the code's length from its exact
// integer squares, the code's error summed in floats and bounded with their roundings
// (row_code.cpp), then all rounded up to floats. Rows with a NaN or
// infinite value, or too large to screen, are not screened (their codes are not written).

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "simd/isa.hpp"

namespace sorvela {

struct RowCode {
    bool screened;      // finite and not too large
    float scale;
    double norm;        // |x|
    double error_norm;  // not below |x - scale * codes|
    double code_norm;   // |scale * codes|
    std::int64_t code_sum;  // the sum of the codes
};

// The code of row x (dim floats) into codes (dim values within +-largest, 1 <= largest <=
// 127), by the widest version at or below `level`; every version gives the same codes and
// norms.
RowCode encode_row(const float* x, std::size_t dim, std::int8_t* codes, isa::Level level = isa::kWidest,
                   int largest = 127);

// The terms of a code as floats not below their exact values; +inf norms when the row is
// not screened.
struct CodeTerms {
    bool screened = false;
    float scale = 0.0f;
    float norm = std::numeric_limits<float>::infinity();
    float error_norm = std::numeric_limits<float>::infinity();
    float code_norm = std::numeric_limits<float>::infinity();
};
CodeTerms code_terms(const RowCode& code, std::size_t dim);

}  // namespace sorvela
