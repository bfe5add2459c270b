// The Python class Similarity: similarity scores of fixed key embeddings against the
// query embeddings of each call.

#include <memory>

#include "entry.hpp"
#include "errors.hpp"
#include "scores/similarity.hpp"
#include "types.hpp"

namespace sorvela::py {

namespace {

// The keys as given: their widths are checked against the queries of every call.
using Record = EmbeddingRows;

constexpr Param kNewParams[] = {{"key_embeddings", Kind::Matrix}};
constexpr Signature kNew{"Similarity.__new__()", kNewParams};

constexpr Param kCalculateParams[] = {{"query_embeddings", Kind::Matrix}};
constexpr Signature kCalculate{"Similarity.calculate_similarity()", kCalculateParams};

PyObject* similarity_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return construct<Record>(type, args, kwargs, kNew, [](Arguments& a) {
        EmbeddingRows keys = a.matrix(0);
        check_keys(keys);
        return std::make_unique<Record>(std::move(keys));
    });
}

PyObject* calculate_similarity(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call<Record>(self, args, kwargs, kCalculate, Access::Shared, [](Record& keys, Arguments& a) {
        Matrix queries = query_matrix(keys, a.matrix(0));
        // Every key is as wide as the queries: the keys' values are a dense matrix as they stand.
        return float_list(similarity_scores(keys.values.data(), keys.size(), std::move(queries)));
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
    keywords_method("calculate_similarity", calculate_similarity, kCalculateDoc),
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
