#pragma once
// Reading sequence arguments straight from the memory of objects that export a buffer.
//
// A numpy array (and bytes, bytearray, array.array, memoryview) keeps its numbers in
// one block of memory. Copying that block gives the very values that walking the object
// item by item gives, without one Python object per number, so the sequence conversions
// try these readers first. A reader either takes the whole object or returns false with
// its output as it was and no exception set; the caller then walks the items, which
// produces the same values or the exception that the object deserves. A reader says no
// whenever the walk could see something else than the memory: an exporter whose items
// it does not know (ndarray subclasses included), a format it does not read, a shape
// the walk treats differently (a 0-d array, a 2-d buffer where numbers are expected), or
// a value the walk rejects (a negative, float or bool index). The buffer is released
// before the reader returns; nothing of it is kept.

#include <cstdint>
#include <vector>

#include "binder.hpp"
#include "python.hpp"

namespace sorvela::py {

// A two-dimensional numpy array: appends its rows to out.
bool append_buffer_rows(PyObject* o, EmbeddingRows& out);
bool append_buffer_rows(PyObject* o, IndexLists& out);

// A one-dimensional buffer: appends its items to out.
bool append_buffer_items(PyObject* o, std::vector<float>& out);
bool append_buffer_items(PyObject* o, std::vector<std::uint64_t>& out);
bool append_buffer_items(PyObject* o, LargeVector<float>& out);
bool append_buffer_items(PyObject* o, LargeVector<std::uint64_t>& out);

}  // namespace sorvela::py
