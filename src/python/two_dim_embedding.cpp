// The Python class TwoDimEmbedding: a two-dimensional layout of a fixed set of embeddings.

#include <memory>

#include "entry.hpp"
#include "errors.hpp"
#include "pacmap/two_dim_embedding.hpp"
#include "types.hpp"

namespace sorvela::py {

namespace {

using Record = TwoDimEmbedding;

constexpr Param kNewParams[] = {{"embeddings", Kind::Matrix}};
constexpr Signature kNew{"TwoDimEmbedding.__new__()", kNewParams};

PyObject* two_dim_embedding_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return construct<Record>(type, args, kwargs, kNew, [](Arguments& a) {
        return std::make_unique<Record>(layout_embeddings(a.matrix(0)));
    });
}

// METH_NOARGS makes CPython refuse arguments itself and pass null as the second one, so this
// method has no Signature.
PyObject* calculate_2d_embedding(PyObject* self, PyObject* /*unused*/) {
    return call_no_args<Record>(self, Access::Shared, [](Record& e) -> PyObject* {
        // Declared outside the try so that pair_list runs after it: an error while the Python list
        // is built is not taken for a layout failure.
        Matrix layout;
        try {
            layout = e.calculate_2d_embedding();
        } catch (const TwoDimEmbeddingError& error) {
            // Control must leave here, because running on would hand pair_list the default layout.
            raise_layout_failure(error.what());
        }
        return pair_list(layout);
    });
}

constexpr const char kClassDoc[] =
    "TwoDimEmbedding(embeddings)\n--\n\n"
    "Python wrapper for the TwoDimEmbedding class.\n\n"
    "This class is the Python interface to the native implementation of the 2D embedding calculation.";

// The `$self` marks the bound object, which CPython leaves out of the signature it shows for a
// bound method.
constexpr const char kCalculateDoc[] =
    "calculate_2d_embedding($self)\n--\n\n"
    "Calculate the 2D embedding for the embeddings.\n\n"
    "# Returns\n"
    "A list of 2D embeddings, one for each input embedding. Each 2D embedding is given as (x, y)\n"
    "coordinates.";

PyMethodDef g_methods[] = {
    {"calculate_2d_embedding", calculate_2d_embedding, METH_NOARGS, kCalculateDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, reinterpret_cast<void*>(two_dim_embedding_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<Record>)},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

}  // namespace

// The size here, the constructor and the deallocator must all use the same Record. Without
// Py_TPFLAGS_BASETYPE, Python code cannot derive from the class.
PyType_Spec two_dim_embedding_spec = {
    "TwoDimEmbedding",
    sizeof(Instance<Record>),
    0,
    Py_TPFLAGS_DEFAULT,
    g_slots,
};

}  // namespace sorvela::py
