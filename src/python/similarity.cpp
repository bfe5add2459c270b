// The Python class Similarity: similarity scores of fixed key embeddings against the
// query embeddings of each call.

#include <memory>

#include "entry.hpp"
#include "scores/similarity.hpp"
#include "types.hpp"

namespace sorvela::py {

namespace {

using Record = Similarity;

constexpr Param kNewParams[] = {{"key_embeddings", Kind::Matrix}};
constexpr Signature kNew{"Similarity.__new__()", kNewParams};

constexpr Param kCalculateParams[] = {{"query_embeddings", Kind::Matrix}};
constexpr Signature kCalculate{"Similarity.calculate_similarity()", kCalculateParams};

PyObject* similarity_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return construct<Record>(type, args, kwargs, kNew, [](Arguments& a) {
        EmbeddingRows keys = a.matrix(0);
        if (keys.empty()) raise(PyExc_ValueError, "Empty list of key_embeddings is not supported");
        return std::make_unique<Record>(std::move(keys));
    });
}

PyObject* calculate_similarity(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call<Record>(self, args, kwargs, kCalculate, Access::Shared, [](Record& s, Arguments& a) {
        EmbeddingRows queries = a.matrix(0);
        if (queries.empty()) raise(PyExc_ValueError, "Empty list of query_embeddings is not supported");
        return float_list(s.calculate_similarity(std::move(queries)));
    });
}

constexpr const char kClassDoc[] =
    "Similarity(key_embeddings)\n--\n\n"
    "Python wrapper for the Similarity class.\n\n"
    "This class is the Python interface to the native implementation of the similarity calculation.";

constexpr const char kCalculateDoc[] =
    "calculate_similarity($self, query_embeddings)\n--\n\n"
    "Calculates a similarity score for each key embedding based on its nearest neighbor in the\n"
    "query embeddings.\n\n"
    "# Arguments\n"
    "* `query_embeddings` - A vector of query embeddings.\n\n"
    "# Returns\n"
    "A list of 32-bit float similarity scores, one for each key embedding.";

PyMethodDef g_methods[] = {
    {"calculate_similarity",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(calculate_similarity)),
     METH_VARARGS | METH_KEYWORDS, kCalculateDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, reinterpret_cast<void*>(similarity_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<Record>)},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

}  // namespace

PyType_Spec similarity_spec = {
    "Similarity",
    sizeof(Instance<Record>),
    0,
    Py_TPFLAGS_DEFAULT,
    g_slots,
};

}  // namespace sorvela::py
