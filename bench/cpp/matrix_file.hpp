#pragma once
// The matrix files the benchmark scripts write: two little-endian uint64 (rows, columns),
// then the rows as float32.

#include <cstdint>
#include <cstdio>
#include <vector>

struct MatrixFile {
    std::size_t n = 0, d = 0;
    std::vector<float> x;
};

// Reads the file, or says why not on stderr and returns false.
inline bool read_matrix_file(const char* path, MatrixFile& m) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::perror(path);
        return false;
    }
    std::uint64_t shape[2];
    bool complete = std::fread(shape, sizeof shape, 1, f) == 1;
    if (complete) {
        m.n = shape[0];
        m.d = shape[1];
        m.x.assign(m.n * m.d, 0.0f);
        complete = std::fread(m.x.data(), sizeof(float), m.x.size(), f) == m.x.size();
    }
    std::fclose(f);
    if (!complete) std::fprintf(stderr, "%s: short file\n", path);
    return complete;
}
