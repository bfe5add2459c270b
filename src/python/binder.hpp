#pragma once
// Argument binding and conversion, driven by one table of parameters per method.
//
// Every call binds its positional and keyword arguments to the method's parameters
// (TypeError with the interpreter's usual wording on a mismatch), then converts each
// bound argument, in parameter order, into a native value of the parameter's kind. The
// first conversion failure is raised unchanged with the note "while processing '<name>'".
// Conversion always copies: nothing of the Python objects is kept.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "python.hpp"
#include "runtime/rows.hpp"

namespace sorvela::py {

// A matrix argument as read: rows keep their own lengths until a check of the method
// that takes them lays them out as a dense Matrix (errors.hpp).
using EmbeddingRows = RaggedRows<float>;

enum class Kind {
    Matrix,         // sequence of sequences of numbers -> EmbeddingRows
    FloatList,      // sequence of numbers -> std::vector<float>
    IndexLists,     // sequence of sequences of integers -> IndexLists
    IndexList,      // sequence of integers -> std::vector<uint64_t>
    Count,          // integer (or __index__) -> uint64_t
    Float,          // number -> float
    OptionalFloat,  // None, omitted, or a number -> std::optional<float>
    Bytes,          // bytes -> std::vector<std::byte>
};

struct Param {
    const char* name;
    Kind kind;
};

struct Signature {
    const char* full_name;  // "Class.method()", used in binding messages
    std::span<const Param> params;
    // Parameters of kind OptionalFloat come last and may be omitted.
    std::size_t required() const;
};

// The converted arguments of one call, in parameter order.
class Arguments {
public:
    using Value = std::variant<std::monostate, EmbeddingRows, std::vector<float>, IndexLists,
                               std::vector<std::uint64_t>, std::uint64_t, float, std::optional<float>,
                               std::vector<std::byte>>;

    explicit Arguments(std::vector<Value> values) : values_(std::move(values)) {}

    // The accessors move the value out; each argument is taken once.
    EmbeddingRows matrix(std::size_t i) { return take<EmbeddingRows>(i); }
    std::vector<float> float_list(std::size_t i) { return take<std::vector<float>>(i); }
    IndexLists index_lists(std::size_t i) { return take<IndexLists>(i); }
    std::vector<std::uint64_t> index_list(std::size_t i) { return take<std::vector<std::uint64_t>>(i); }
    std::uint64_t count(std::size_t i) { return take<std::uint64_t>(i); }
    float real(std::size_t i) { return take<float>(i); }
    std::optional<float> optional_real(std::size_t i) { return take<std::optional<float>>(i); }
    std::vector<std::byte> bytes(std::size_t i) { return take<std::vector<std::byte>>(i); }

private:
    template <class T>
    T take(std::size_t i) {
        return std::move(std::get<T>(values_.at(i)));
    }
    std::vector<Value> values_;
};

// Room for n more elements at the end of v, as a length asks. More than a vector can hold
// is out of memory at once (std::bad_alloc), rather than a walk over items that could
// never finish. Grows geometrically: the rows of a matrix share one buffer, and reserving
// just what each row needs would copy the whole buffer once per row.
template <class T, class A>
void reserve_more(std::vector<T, A>& v, std::size_t n) {
    if (v.capacity() - v.size() >= n) return;
    if (n > v.max_size() - v.size()) throw std::bad_alloc();
    v.reserve(std::max(v.size() + n, std::min(v.max_size(), 2 * v.capacity())));
}

// Binds args (a tuple) and kwargs (a dict or null) to the parameters; an omitted
// optional parameter is a null entry.
std::vector<Ref> bind(const Signature& signature, PyObject* args, PyObject* kwargs);

// Converts the bound arguments in parameter order.
Arguments convert(const Signature& signature, std::vector<Ref>& bound);

// Conversions of single objects (raising the interpreter's exceptions).
float to_float(PyObject* o);
std::uint64_t to_count(PyObject* o);
EmbeddingRows to_matrix(PyObject* o);
std::vector<float> to_float_list(PyObject* o);
IndexLists to_index_lists(PyObject* o);
std::vector<std::uint64_t> to_index_list(PyObject* o);
std::vector<std::byte> to_bytes(PyObject* o);

// Results: new Python lists.
PyObject* float_list(std::span<const float> values);
PyObject* int_list(std::span<const std::uint64_t> values);
PyObject* pair_list(const Matrix& two_columns);

}  // namespace sorvela::py
