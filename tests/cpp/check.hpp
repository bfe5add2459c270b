#pragma once
// The few lines every C++ test of the core needs: record a failed expectation with a
// message, and turn the count into the exit status.

#include <cstdio>
#include <string>

namespace sorvela::testing {

inline int& failures() {
    static int count = 0;
    return count;
}

inline int& passes() {
    static int count = 0;
    return count;
}

inline void check(bool ok, const std::string& what) {
    if (ok) {
        ++passes();
        return;
    }
    ++failures();
    std::fprintf(stderr, "FAIL: %s\n", what.c_str());
}

// Prints a summary line and returns the exit status.
inline int finish(const char* suite) {
    std::printf("%s: %d passed, %d failed\n", suite, passes(), failures());
    return failures() == 0 ? 0 : 1;
}

}  // namespace sorvela::testing
