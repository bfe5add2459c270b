/*
 * Builds the message texts for index failures and sends them all through the single throw in
 * panic().
 */
#include "runtime/panic.hpp"

namespace sorvela {

void panic(const std::string& message) { throw Panic(message); }

void panic_index(const char* what, std::uint64_t index, std::uint64_t count) {
    panic(std::string("The index of the ") + what + " (" + std::to_string(index) +
          ") is bigger than the number of samples (" + std::to_string(count) + ")");
}

// The index comes first as an argument, but len comes first in the text.
void panic_out_of_bounds(std::uint64_t index, std::uint64_t len) {
    panic("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
          std::to_string(index));
}

}  // namespace sorvela
