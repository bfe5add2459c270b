#pragma once
// Single-precision BLAS through CBLAS (OpenBLAS, serial build: our pool owns all threads).

#include <cblas.h>
#include <cstddef>

namespace sorvela::blas {

inline int to_int(std::size_t n) { return static_cast<int>(n); }

// x . y over n floats, accumulated in single precision.
inline float dot(const float* x, const float* y, std::size_t n) {
    return n == 0 ? 0.0f : cblas_sdot(to_int(n), x, 1, y, 1);
}

// y = A x for a row-major rows x cols matrix A.
inline void gemv(const float* a, std::size_t rows, std::size_t cols, const float* x, float* y) {
    if (rows == 0) return;
    if (cols == 0) {
        for (std::size_t i = 0; i < rows; ++i) y[i] = 0.0f;
        return;
    }
    cblas_sgemv(CblasRowMajor, CblasNoTrans, to_int(rows), to_int(cols), 1.0f, a, to_int(cols), x, 1,
                0.0f, y, 1);
}

}  // namespace sorvela::blas
