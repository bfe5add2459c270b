#include "buffer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>
#include <vector>

#include "runtime/parallel.hpp"

namespace sorvela::py {

namespace {

// ---------------------------------------------------------------------------------------
// Exporters whose items are known

// What the item-by-item walk of an exporter sees decides which of its buffers may be read.
enum class Exporter {
    Unknown,     // never read: its items may differ from its memory
    NumpyArray,  // numpy.ndarray, numpy.memmap: rows are arrays, items numpy scalars
    Flat,        // bytes, bytearray, array.array: items are Python ints and floats
    View,        // memoryview: one dimension and native formats only, as its iterator
};

// Whether type is the attribute type_name of the already imported module module_name.
// Nothing is imported: an exporter whose module is not loaded has no instances.
bool is_type_of_module(PyTypeObject* type, const char* module_name, const char* type_name) {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    if (modules == nullptr || !PyDict_Check(modules)) return false;
    Ref module = Ref::borrow(PyDict_GetItemString(modules, module_name));
    if (!module) return false;
    Ref attribute = Ref::steal(PyObject_GetAttrString(module.get(), type_name));
    if (!attribute) {
        PyErr_Clear();
        return false;
    }
    return attribute.get() == reinterpret_cast<PyObject*>(type);
}

Exporter exporter_of(PyObject* o) {
    if (PyMemoryView_Check(o)) return Exporter::View;
    if (PyBytes_CheckExact(o) || PyByteArray_CheckExact(o)) return Exporter::Flat;
    PyTypeObject* type = Py_TYPE(o);
    if (is_type_of_module(type, "numpy", "ndarray") || is_type_of_module(type, "numpy", "memmap")) {
        return Exporter::NumpyArray;
    }
    if (is_type_of_module(type, "array", "array")) return Exporter::Flat;
    return Exporter::Unknown;
}

// ---------------------------------------------------------------------------------------
// Item formats

enum class Number { Bool, Signed, Unsigned, Half, Single, Double };

struct Format {
    Number number;
    std::size_t size;  // bytes per item
    bool swapped;      // stored in the other byte order
};

// Parses a one-item struct format: an optional byte-order prefix and one type code. A
// memoryview iterates only unprefixed (or '@') formats and no half floats, so only those
// are read from one.
std::optional<Format> parse_format(const char* text, Py_ssize_t itemsize, Exporter exporter) {
    const char* f = text != nullptr ? text : "B";  // no format: unsigned bytes
    constexpr bool native_big = std::endian::native == std::endian::big;
    bool native_sizes = true;
    bool big = native_big;
    switch (*f) {
        case '@': ++f; break;
        case '=': native_sizes = false; ++f; break;
        case '<': native_sizes = false; big = false; ++f; break;
        case '>':
        case '!': native_sizes = false; big = true; ++f; break;
        default: break;
    }
    if (f[0] == '\0' || f[1] != '\0') return std::nullopt;
    if (exporter == Exporter::View && (!native_sizes || f[0] == 'e')) return std::nullopt;

    auto sized = [&](Number number, std::size_t native, std::size_t standard) {
        return Format{number, native_sizes ? native : standard, big != native_big};
    };
    Format format{};
    switch (f[0]) {
        case '?': format = sized(Number::Bool, 1, 1); break;
        case 'b': format = sized(Number::Signed, 1, 1); break;
        case 'B': format = sized(Number::Unsigned, 1, 1); break;
        case 'h': format = sized(Number::Signed, sizeof(short), 2); break;
        case 'H': format = sized(Number::Unsigned, sizeof(short), 2); break;
        case 'i': format = sized(Number::Signed, sizeof(int), 4); break;
        case 'I': format = sized(Number::Unsigned, sizeof(int), 4); break;
        case 'l': format = sized(Number::Signed, sizeof(long), 4); break;
        case 'L': format = sized(Number::Unsigned, sizeof(long), 4); break;
        case 'q': format = sized(Number::Signed, sizeof(long long), 8); break;
        case 'Q': format = sized(Number::Unsigned, sizeof(long long), 8); break;
        case 'n':
        case 'N':
            if (!native_sizes) return std::nullopt;
            format = sized(f[0] == 'n' ? Number::Signed : Number::Unsigned, sizeof(Py_ssize_t), 0);
            break;
        case 'e': format = sized(Number::Half, 2, 2); break;
        case 'f': format = sized(Number::Single, 4, 4); break;
        case 'd': format = sized(Number::Double, 8, 8); break;
        default: return std::nullopt;
    }
    if (format.size != static_cast<std::size_t>(itemsize)) return std::nullopt;
    if (format.size == 1) format.swapped = false;
    return format;
}

// ---------------------------------------------------------------------------------------
// Items as the walk converts them

struct Truth {
    std::uint8_t byte;
};
struct Half {
    std::uint16_t bits;
};

// IEEE half precision widens exactly; NaN keeps its payload.
double half_to_double(std::uint16_t bits) {
    const std::uint64_t sign = static_cast<std::uint64_t>(bits >> 15) << 63;
    const unsigned exponent = (bits >> 10) & 0x1fu;
    const std::uint64_t fraction = bits & 0x3ffu;
    if (exponent == 0) {  // zero and subnormals: fraction x 2^-24
        const double magnitude = static_cast<double>(fraction) * 0x1p-24;
        return sign != 0 ? -magnitude : magnitude;
    }
    const std::uint64_t wide_exponent = exponent == 0x1f ? 0x7ff : exponent - 15 + 1023;
    return std::bit_cast<double>(sign | wide_exponent << 52 | fraction << 42);
}

// A float item: the interpreter's float conversion gives a double, rounded to float
// (nearest, ties to even, +-inf beyond the range). Integers therefore round twice, via
// double, exactly as a Python or numpy integer does; a bool counts 1 or 0.
float as_float(float v) { return v; }
float as_float(double v) { return static_cast<float>(v); }
float as_float(Half v) { return static_cast<float>(half_to_double(v.bits)); }
float as_float(Truth v) { return v.byte != 0 ? 1.0f : 0.0f; }
template <std::integral I>
float as_float(I v) {
    return static_cast<float>(static_cast<double>(v));
}

// Stores item v as target; false when the walk would not take it (a negative index).
template <class Source>
bool take(Source v, float& target) {
    target = as_float(v);
    return true;
}
template <std::signed_integral I>
bool take(I v, std::uint64_t& target) {
    target = static_cast<std::uint64_t>(v);
    return v >= 0;
}
template <std::unsigned_integral I>
bool take(I v, std::uint64_t& target) {
    target = v;
    return true;
}

// Only integer items are indices; a float or a numpy bool has no __index__.
template <class Target>
bool readable_as(Number number) {
    if constexpr (std::is_same_v<Target, float>) {
        return true;
    } else {
        return number == Number::Signed || number == Number::Unsigned;
    }
}

// ---------------------------------------------------------------------------------------
// Copying

// The items to read: rows x cols, item (i, j) at data + i * row_stride + j * col_stride.
struct Grid {
    const char* data;
    std::size_t rows;
    std::size_t cols;
    Py_ssize_t row_stride;
    Py_ssize_t col_stride;
    Format format;

    bool contiguous() const {
        return !format.swapped && col_stride == static_cast<Py_ssize_t>(format.size) &&
               (rows <= 1 || row_stride == static_cast<Py_ssize_t>(format.size * cols));
    }
};

template <class Source>
Source load(const char* p, bool swapped) {
    std::array<char, sizeof(Source)> bytes;
    std::memcpy(bytes.data(), p, sizeof(Source));
    if (swapped) std::reverse(bytes.begin(), bytes.end());
    return std::bit_cast<Source>(bytes);
}

// Converts the grid into out (rows x cols, row-major); false when an item is not taken.
template <class Source, class Target>
bool copy_items(const Grid& g, Target* out) {
    if (g.rows == 0 || g.cols == 0) return true;
    if constexpr (std::is_same_v<Source, Target>) {
        if (g.contiguous()) {
            // In pieces on the pool: a fresh buffer's pages are first touched here, and
            // the kernel fills them on every thread at once.
            constexpr std::size_t kPiece = std::size_t{4} << 20;
            const std::size_t bytes = g.rows * g.cols * sizeof(Target);
            char* const to = reinterpret_cast<char*>(out);
            parallel::for_chunks(bytes, kPiece, [&](std::size_t begin, std::size_t end) {
                std::memcpy(to + begin, g.data + begin, end - begin);
            });
            return true;
        }
    }
    bool taken = true;
    for (std::size_t i = 0; i < g.rows; ++i) {
        const char* row = g.data + static_cast<Py_ssize_t>(i) * g.row_stride;
        Target* dst = out + i * g.cols;
        if (!g.format.swapped && g.col_stride == static_cast<Py_ssize_t>(sizeof(Source))) {
            // Dense row: a loop the compiler vectorises.
            for (std::size_t j = 0; j < g.cols; ++j) {
                Source v;
                std::memcpy(&v, row + j * sizeof(Source), sizeof(Source));
                taken &= take(v, dst[j]);
            }
        } else {
            for (std::size_t j = 0; j < g.cols; ++j) {
                taken &= take(load<Source>(row + static_cast<Py_ssize_t>(j) * g.col_stride, g.format.swapped),
                              dst[j]);
            }
        }
    }
    return taken;
}

template <class Signed, class Unsigned, class Target>
bool copy_integers(const Grid& g, Target* out) {
    return g.format.number == Number::Signed ? copy_items<Signed>(g, out) : copy_items<Unsigned>(g, out);
}

template <class Target>
bool copy_grid(const Grid& g, Target* out) {
    if (!readable_as<Target>(g.format.number)) return false;
    if constexpr (std::is_same_v<Target, float>) {
        switch (g.format.number) {
            case Number::Bool: return copy_items<Truth>(g, out);
            case Number::Half: return copy_items<Half>(g, out);
            case Number::Single: return copy_items<float>(g, out);
            case Number::Double: return copy_items<double>(g, out);
            default: break;
        }
    }
    switch (g.format.size) {
        case 1: return copy_integers<std::int8_t, std::uint8_t>(g, out);
        case 2: return copy_integers<std::int16_t, std::uint16_t>(g, out);
        case 4: return copy_integers<std::int32_t, std::uint32_t>(g, out);
        case 8: return copy_integers<std::int64_t, std::uint64_t>(g, out);
        default: return false;
    }
}

// ---------------------------------------------------------------------------------------
// The buffer, held while it is read

class HeldBuffer {
public:
    explicit HeldBuffer(PyObject* o) : held_(PyObject_GetBuffer(o, &view_, PyBUF_RECORDS_RO) == 0) {
        if (!held_) PyErr_Clear();
    }
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    ~HeldBuffer() {
        if (held_) PyBuffer_Release(&view_);
    }

    // The items as a grid, when the buffer has ndim (1 or 2) dimensions, plain strides and
    // a format that is read from this exporter.
    std::optional<Grid> grid(int ndim, Exporter exporter) const {
        if (!held_ || view_.ndim != ndim || view_.shape == nullptr || view_.suboffsets != nullptr) {
            return std::nullopt;
        }
        const std::optional<Format> format = parse_format(view_.format, view_.itemsize, exporter);
        if (!format) return std::nullopt;
        const Py_ssize_t item = view_.itemsize;
        Grid g{static_cast<const char*>(view_.buf), 1, 0, 0, item, *format};
        if (ndim == 1) {
            g.cols = static_cast<std::size_t>(view_.shape[0]);
            if (view_.strides != nullptr) g.col_stride = view_.strides[0];
        } else {
            g.rows = static_cast<std::size_t>(view_.shape[0]);
            g.cols = static_cast<std::size_t>(view_.shape[1]);
            g.row_stride = view_.strides != nullptr ? view_.strides[0] : item * view_.shape[1];
            if (view_.strides != nullptr) g.col_stride = view_.strides[1];
        }
        return g;
    }

private:
    Py_buffer view_{};
    bool held_;
};

// Makes room for n more items at the end of out; a broadcast view may claim more than
// memory holds. (No huge-page advice: it makes large copies faster on average but lets
// the first one stall on memory compaction for a quarter of a second; predictable latency
// wins.)
template <class T, class A>
void grow(std::vector<T, A>& out, std::size_t n) {
    reserve_more(out, n);
    out.resize(out.size() + n);
}

template <class T>
bool append_rows(PyObject* o, RaggedRows<T>& out) {
    if (!PyObject_CheckBuffer(o) || exporter_of(o) != Exporter::NumpyArray) return false;
    const HeldBuffer buffer(o);
    const std::optional<Grid> grid = buffer.grid(2, Exporter::NumpyArray);
    if (!grid || !readable_as<T>(grid->format.number)) return false;

    // Room for every row end first: an array of empty rows claims any number of them
    // without holding a byte, and fails here rather than after a walk over them all.
    reserve_more(out.ends, grid->rows);
    const std::size_t old_values = out.values.size();
    grow(out.values, grid->rows * grid->cols);
    if (!copy_grid(*grid, out.values.data() + old_values)) {
        out.values.resize(old_values);
        return false;
    }
    for (std::size_t i = 1; i <= grid->rows; ++i) out.ends.push_back(old_values + i * grid->cols);
    return true;
}

template <class T, class A>
bool append_items(PyObject* o, std::vector<T, A>& out) {
    if (!PyObject_CheckBuffer(o)) return false;
    const Exporter exporter = exporter_of(o);
    if (exporter == Exporter::Unknown) return false;
    const HeldBuffer buffer(o);
    const std::optional<Grid> grid = buffer.grid(1, exporter);
    if (!grid || !readable_as<T>(grid->format.number)) return false;

    const std::size_t old_size = out.size();
    grow(out, grid->cols);
    if (!copy_grid(*grid, out.data() + old_size)) {
        out.resize(old_size);
        return false;
    }
    return true;
}

}  // namespace

bool append_buffer_rows(PyObject* o, EmbeddingRows& out) { return append_rows(o, out); }
bool append_buffer_rows(PyObject* o, IndexLists& out) { return append_rows(o, out); }
bool append_buffer_items(PyObject* o, std::vector<float>& out) { return append_items(o, out); }
bool append_buffer_items(PyObject* o, std::vector<std::uint64_t>& out) { return append_items(o, out); }
bool append_buffer_items(PyObject* o, LargeVector<float>& out) { return append_items(o, out); }
bool append_buffer_items(PyObject* o, LargeVector<std::uint64_t>& out) { return append_items(o, out); }

}  // namespace sorvela::py
