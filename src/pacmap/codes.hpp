#pragma once
// 8-bit codes of the normalised rows, read by the approximate neighbour search in place
// of the rows: a quarter of the bytes, and distances in integers.
//
// Row i is approximated by scale * c_i with one scale for the whole matrix, so the
// distance of two codes, sum_j (c_aj - c_bj)^2, is an exact integer: every instruction
// set computes the same value, and the search built on it the same graph. The codes use
// the range [-R, R] with R = min(127, floor(sqrt((2^31 - 1) / (4 d)))), so that no
// distance, and no partial sum of one, leaves 31 bits (R < 127 only for rows wider than
// 33,000 values).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sorvela::pacmap {

class RowCodes {
public:
    // y: n x d, finite.
    RowCodes(const float* y, std::size_t n, std::size_t d);

    std::uint32_t distance(std::uint32_t a, std::uint32_t b) const {
        return kernel_(row(a), row(b), dim_);
    }

    // out[t] = distance(q, rows[t]) for t < count; the rows ahead are fetched early.
    void distances(std::uint32_t q, const std::uint32_t* rows, std::size_t count, std::uint32_t* out) const;

    const std::int8_t* row(std::uint32_t r) const { return codes_.data() + std::size_t{r} * dim_; }

    using Kernel = std::uint32_t (*)(const std::int8_t*, const std::int8_t*, std::size_t);

    // The kernel of each instruction-set level this machine can run (for tests).
    static std::vector<Kernel> kernels();

private:
    std::size_t dim_;
    std::vector<std::int8_t> codes_;  // n x d
    Kernel kernel_;                   // chosen once, for this machine
};

}  // namespace sorvela::pacmap
