#pragma once
// The one failure type of the native core. A Panic is a violated precondition or an
// explicit failure of a computation; the Python face raises it as PanicException with
// exactly this message. The core throws nothing else on purpose (std::bad_alloc aside).

#include <cstdint>
#include <stdexcept>
#include <string>

namespace sorvela {

class Panic : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void panic(const std::string& message);

// "The index of the <what> (<index>) is bigger than the number of samples (<count>)",
// the message every strategy uses for an index that is not below its count.
[[noreturn]] void panic_index(const char* what, std::uint64_t index, std::uint64_t count);

// "index out of bounds: the len is <len> but the index is <index>", the message of a
// failed slice or vector access.
[[noreturn]] void panic_out_of_bounds(std::uint64_t index, std::uint64_t len);

inline void check_bounds(std::uint64_t index, std::uint64_t len) {
    if (index >= len) panic_out_of_bounds(index, len);
}

}  // namespace sorvela
