/*
 * Turns the arguments of a Python call into C++ values, and C++ results into Python lists. bind()
 * runs first and sorts positional and keyword arguments into one slot per parameter; convert()
 * then walks those slots by position, so both must get the same Signature. Sequences are first
 * offered to the buffer reader and otherwise read item by item. A Python error travels as a C++
 * exception while the interpreter's error indicator holds its details. The code calls the Python C
 * API, so the calling thread must hold the GIL.
 */
#include "binder.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "buffer.hpp"

namespace sorvela::py {

// Counts by kind, not by position: OptionalFloat is the one kind a caller may leave out.
std::size_t Signature::required() const {
    return static_cast<std::size_t>(std::count_if(params.begin(), params.end(),
                                                  [](const Param& p) { return p.kind != Kind::OptionalFloat; }));
}

// ---------------------------------------------------------------------------------------
// Binding

namespace {

// Joins names the way Python words its own errors: 'a', then 'a' and 'b', then 'a', 'b', and 'c'.
// The list must not be empty, since back() is read; bind() calls this only when something is
// missing.
std::string quoted_list(const std::vector<const char*>& names) {
    auto quote = [](const char* n) { return std::string("'") + n + "'"; };
    if (names.size() == 1) return quote(names[0]);
    if (names.size() == 2) return quote(names[0]) + " and " + quote(names[1]);
    std::string out;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) out += quote(names[i]) + ", ";
    return out + "and " + quote(names.back());
}

}  // namespace

// Fills positional slots first, then keywords, then looks for gaps. The result has one entry per
// parameter in signature order, and an empty entry can only belong to an optional one.
std::vector<Ref> bind(const Signature& signature, PyObject* args, PyObject* kwargs) {
    const std::size_t n_params = signature.params.size();
    const std::size_t n_required = signature.required();
    const Py_ssize_t given_ssize = args ? PyTuple_Size(args) : 0;
    if (given_ssize < 0) throw_error_already_set();
    const auto given = static_cast<std::size_t>(given_ssize);

    if (given > n_params) {
        // With 4 parameters of which 3 are required, 5 arguments give "takes from 3 to 4
        // positional arguments but 5 were given"; without optional ones the single count is named.
        std::string takes = n_required < n_params
                                ? "from " + std::to_string(n_required) + " to " + std::to_string(n_params)
                                : std::to_string(n_params);
        raise(PyExc_TypeError, std::string(signature.full_name) + " takes " + takes +
                                   " positional arguments but " + std::to_string(given) + " " +
                                   (given == 1 ? "was" : "were") + " given");
    }

    std::vector<Ref> bound(n_params);
    for (std::size_t i = 0; i < given; ++i) {
        bound[i] = Ref::borrow(PyTuple_GetItem(args, static_cast<Py_ssize_t>(i)));
    }

    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            Py_ssize_t len = 0;
            const char* name = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &len) : nullptr;
            if (name == nullptr) {
                // A null name has two causes: a key that is not a string, which leaves no error
                // set, or a string that cannot be encoded as UTF-8, whose own exception is kept.
                if (PyErr_Occurred()) throw_error_already_set();
                raise(PyExc_TypeError, std::string(signature.full_name) + " keywords must be strings");
            }
            const std::string keyword(name, static_cast<std::size_t>(len));
            auto it = std::find_if(signature.params.begin(), signature.params.end(),
                                   [&](const Param& p) { return keyword == p.name; });
            if (it == signature.params.end()) {
                raise(PyExc_TypeError, std::string(signature.full_name) +
                                           " got an unexpected keyword argument '" + keyword + "'");
            }
            Ref& slot = bound[static_cast<std::size_t>(it - signature.params.begin())];
            // Dictionary keys are unique, so a filled slot here means the same parameter was
            // already given by position.
            if (slot) {
                raise(PyExc_TypeError,
                      std::string(signature.full_name) + " got multiple values for argument '" + keyword + "'");
            }
            slot = Ref::borrow(value);
        }
    }

    std::vector<const char*> missing;
    for (std::size_t i = 0; i < n_params; ++i) {
        if (!bound[i] && signature.params[i].kind != Kind::OptionalFloat) missing.push_back(signature.params[i].name);
    }
    if (!missing.empty()) {
        raise(PyExc_TypeError, std::string(signature.full_name) + " missing " + std::to_string(missing.size()) +
                                   " required positional " + (missing.size() == 1 ? "argument" : "arguments") +
                                   ": " + quoted_list(missing));
    }
    return bound;
}

// ---------------------------------------------------------------------------------------
// Conversion of single values

float to_float(PyObject* o) {
    const double d = PyFloat_AsDouble(o);
    // -1.0 is both a legal value and the error return, so only a pending exception tells them
    // apart.
    if (d == -1.0 && PyErr_Occurred()) throw_error_already_set();
    // Round to nearest, ties to even; beyond the float range this gives +-inf.
    return static_cast<float>(d);
}

std::uint64_t to_count(PyObject* o) {
    Ref index;
    // PyLong_AsUnsignedLongLong accepts only ints, so other objects go through __index__, which
    // floats lack and are refused for. The outer Ref keeps the resulting int alive while o points
    // to it.
    if (!PyLong_Check(o)) {
        index = Ref::checked(PyNumber_Index(o));
        o = index.get();
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(o);
    // The largest 64-bit value equals the error return, so it is accepted unless an exception is
    // pending. Negative numbers and those from 2^64 up raise OverflowError.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_error_already_set();
    return static_cast<std::uint64_t>(v);
}

// ---------------------------------------------------------------------------------------
// Sequences

namespace {

std::string type_qualname(PyObject* o) {
    Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(o)));
    const char* utf8 = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
    if (utf8 == nullptr) {
        // This runs while another error message is being built, so a failure to get the name is
        // cleared and replaced by a placeholder.
        PyErr_Clear();
        return "<failed to extract type name>";
    }
    return utf8;
}

// Rejects strings and non-sequences; returns the length as a capacity hint (0 when the
// object does not tell). A length too large for an index is no hint but a sequence that
// no list can hold: that OverflowError stands.
std::size_t check_sequence(PyObject* o) {
    // Must come before the sequence test, which a string passes: it would otherwise be walked
    // character by character.
    if (PyUnicode_Check(o)) raise(PyExc_TypeError, "Can't convert a string into a list");
    if (!PySequence_Check(o)) {
        if (o == Py_None) raise(PyExc_TypeError, "'None' is not an instance of 'Sequence'");
        std::string message = "'";
        message.append(type_qualname(o)).append("' object is not an instance of 'Sequence'");
        raise(PyExc_TypeError, message);
    }
    const Py_ssize_t len = PySequence_Size(o);
    if (len < 0) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) throw_error_already_set();
        PyErr_Clear();
        return 0;
    }
    return static_cast<std::size_t>(len);
}

// Calls f(item) for every item, in order, through the iterator protocol (plain lists and
// tuples are walked by index, which is what their iterators do).
template <class F>
void for_each_item(PyObject* o, F&& f) {
    // Only exact lists and tuples take the index route; a subclass may define its own __iter__,
    // which has to be honoured.
    if (PyList_CheckExact(o)) {
        // The size is read again on each round because converting an item can run Python code that
        // changes the list.
        for (Py_ssize_t i = 0; i < PyList_Size(o); ++i) {
            Ref item = Ref::borrow(PyList_GetItem(o, i));  // held: a callback may shrink the list
            f(item.get());
        }
        return;
    }
    if (PyTuple_CheckExact(o)) {
        const Py_ssize_t n = PyTuple_Size(o);
        // A tuple cannot change, so its size is read once and it keeps its items alive during the
        // callback.
        for (Py_ssize_t i = 0; i < n; ++i) f(PyTuple_GetItem(o, i));
        return;
    }
    Ref iterator = Ref::checked(PyObject_GetIter(o));
    while (PyObject* next = PyIter_Next(iterator.get())) {
        Ref item = Ref::steal(next);
        f(item.get());
    }
    // PyIter_Next returns null both at the end and on failure; without this check a failing
    // iterator would pass for a shorter sequence.
    if (PyErr_Occurred()) throw_error_already_set();
}

// A buffer is read in one go when its memory holds exactly what the items would give.
template <class T, class A, class Element>
void append_items(PyObject* o, std::vector<T, A>& out, Element&& element) {
    // The check comes before the buffer attempt, so strings are refused whichever route would
    // follow.
    const std::size_t hint = check_sequence(o);
    if (append_buffer_items(o, out)) return;
    reserve_more(out, hint);
    for_each_item(o, [&](PyObject* item) { out.push_back(element(item)); });
}

// Room for rows as long as the first one, which only suggests their length: a guess
// that cannot be had is dropped.
template <class T, class A>
void reserve_likely(std::vector<T, A>& values, std::size_t n_rows) {
    const std::size_t width = values.size();
    // Dividing max_size() keeps width * n_rows from overflowing and reserve() from throwing
    // length_error. A first row of 768 values and 1,000 rows reserve 768,000; an empty first row
    // says nothing about the others.
    if (width == 0 || n_rows > values.max_size() / width) return;
    try {
        values.reserve(width * n_rows);
    } catch (const std::bad_alloc&) {
    }
}

// Appends the items of all rows to one flat array and closes each row with end_row(), so rows may
// differ in length or be empty. No check for equal widths is made here.
template <class T, class Element>
RaggedRows<T> to_ragged(PyObject* o, Element&& element) {
    RaggedRows<T> rows;
    const std::size_t n_rows = check_sequence(o);
    if (append_buffer_rows(o, rows)) return rows;
    reserve_more(rows.ends, n_rows);
    for_each_item(o, [&](PyObject* row) {
        append_items(row, rows.values, element);
        rows.end_row();
        // Done once, after the first row, when values holds exactly that row and its size is the
        // width.
        if (rows.size() == 1 && n_rows > 1) reserve_likely(rows.values, n_rows);
    });
    return rows;
}

}  // namespace

EmbeddingRows to_matrix(PyObject* o) { return to_ragged<float>(o, to_float); }

std::vector<float> to_float_list(PyObject* o) {
    std::vector<float> out;
    append_items(o, out, to_float);
    return out;
}

IndexLists to_index_lists(PyObject* o) { return to_ragged<std::uint64_t>(o, to_count); }

std::vector<std::uint64_t> to_index_list(PyObject* o) {
    std::vector<std::uint64_t> out;
    append_items(o, out, to_count);
    return out;
}

// ---------------------------------------------------------------------------------------
// Conversion of a call's arguments

namespace {

// Attaches "while processing '<name>'" to the exception being raised; an interpreter
// without add_note keeps the exception as it is.
void add_parameter_note(const char* name) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // Fetching clears the indicator, so that add_note can be called without an exception pending.
    // Normalising makes value a real exception instance, which the method call needs.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr) {
        const std::string note = std::string("while processing '") + name + "'";
        PyObject* done = PyObject_CallMethod(value, "add_note", "s", note.c_str());
        // A failed add_note leaves its own error, which must go before the original one is
        // restored.
        if (done == nullptr) PyErr_Clear();
        Py_XDECREF(done);
    }
    // Takes back the three references handed out by PyErr_Fetch, so none of them is released here.
    PyErr_Restore(type, value, traceback);
}

}  // namespace

std::vector<std::byte> to_bytes(PyObject* o) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (!PyBytes_Check(o)) raise(PyExc_TypeError, "a bytes object is required");
    // Passing a size pointer allows zero bytes inside the data; with a null pointer Python would
    // reject them.
    if (PyBytes_AsStringAndSize(o, &data, &size) < 0) throw_error_already_set();
    const auto* first = reinterpret_cast<const std::byte*>(data);
    return std::vector<std::byte>(first, first + size);
}

namespace {

Arguments::Value convert_one(Kind kind, PyObject* o) {
    switch (kind) {
        case Kind::Matrix: return to_matrix(o);
        case Kind::FloatList: return to_float_list(o);
        case Kind::IndexLists: return to_index_lists(o);
        case Kind::IndexList: return to_index_list(o);
        case Kind::Count: return to_count(o);
        case Kind::Float: return to_float(o);
        case Kind::Bytes: return to_bytes(o);
        case Kind::OptionalFloat:
            // bind() leaves an omitted argument empty, which arrives as null; it and an explicit
            // None both give an empty optional. Null is tested first because to_float() needs an
            // object.
            if (o == nullptr || o == Py_None) return std::optional<float>();
            return std::optional<float>(to_float(o));
    }
    return std::monostate{};
}

}  // namespace

// Converts in signature order and stops at the first failure, so with several bad arguments the
// earliest parameter is the one named in the note.
Arguments convert(const Signature& signature, std::vector<Ref>& bound) {
    std::vector<Arguments::Value> values;
    values.reserve(bound.size());
    for (std::size_t i = 0; i < bound.size(); ++i) {
        const Param& param = signature.params[i];
        try {
            values.push_back(convert_one(param.kind, bound[i].get()));
        } catch (const ErrorAlreadySet&) {
            // Only ErrorAlreadySet has a Python exception to annotate; others, such as
            // std::bad_alloc, pass through without a note.
            add_parameter_note(param.name);
            throw;
        }
    }
    return Arguments(std::move(values));
}

// ---------------------------------------------------------------------------------------
// Results

namespace {

// element(i) must return a new reference, or null with an exception set. The Ref owns the
// half-filled list until release(), so a throw midway frees it together with the items already
// stored.
template <class Element>
PyObject* build_list(std::size_t n, Element&& element) {
    Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* item = element(i);
        if (item == nullptr) throw_error_already_set();
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
    }
    return list.release();
}

}  // namespace

PyObject* float_list(std::span<const float> values) {
    // Python floats are doubles, so the exact 32-bit value shows: 0.1f becomes
    // 0.10000000149011612.
    return build_list(values.size(), [&](std::size_t i) { return PyFloat_FromDouble(values[i]); });
}

PyObject* int_list(std::span<const std::uint64_t> values) {
    return build_list(values.size(), [&](std::size_t i) { return PyLong_FromUnsignedLongLong(values[i]); });
}

// Reads columns 0 and 1 of every row, so the matrix needs at least two; zero rows give an empty
// list.
PyObject* pair_list(const Matrix& two_columns) {
    return build_list(two_columns.rows, [&](std::size_t i) -> PyObject* {
        const float* row = two_columns.row(i);
        return Py_BuildValue("(dd)", static_cast<double>(row[0]), static_cast<double>(row[1]));
    });
}

}  // namespace sorvela::py
