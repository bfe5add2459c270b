#pragma once
// The k smallest of the values offered to one row, as a binary max-heap over caller
// memory (k floats): the searches keep one per row, for their upper bounds and for their
// exact distances. limit() is the largest value that may still enter.

#include <algorithm>
#include <cstddef>
#include <limits>

namespace sorvela {

class Smallest {
public:
    Smallest(float* values, std::size_t k) : v_(values), k_(k) {}

    // +inf until k values are held, then the largest of them.
    float limit() const { return count_ < k_ ? std::numeric_limits<float>::infinity() : v_[0]; }

    // Keeps x when it is below the limit (NaN never enters a full heap).
    void offer(float x) {
        if (count_ < k_) {
            std::size_t pos = count_++;
            while (pos > 0) {
                const std::size_t parent = (pos - 1) / 2;
                if (!(v_[parent] < x)) break;
                v_[pos] = v_[parent];
                pos = parent;
            }
            v_[pos] = x;
            return;
        }
        if (!(x < v_[0])) return;
        std::size_t pos = 0;
        for (;;) {
            std::size_t child = 2 * pos + 1;
            if (child >= k_) break;
            if (child + 1 < k_ && v_[child] < v_[child + 1]) ++child;
            if (!(x < v_[child])) break;
            v_[pos] = v_[child];
            pos = child;
        }
        v_[pos] = x;
    }

    // The values held, ascending.
    void sort() const { std::sort(v_, v_ + count_); }

private:
    float* v_;
    std::size_t k_;
    std::size_t count_ = 0;
};

}  // namespace sorvela
