// The Python class Typicality: typicality scores of a fixed set of embeddings.

#include <memory>

#include "entry.hpp"
#include "errors.hpp"
#include "scores/typicality.hpp"
#include "types.hpp"

namespace sorvela::py {

namespace {

using Record = Typicality;

constexpr Param kNewParams[] = {{"embeddings", Kind::Matrix}};
constexpr Signature kNew{"Typicality.__new__()", kNewParams};

// Kind::Count goes with the a.count(0) that reads this entry; the kind and the read have to change
// together.
constexpr Param kCalculateParams[] = {{"num_nearest_neighbors", Kind::Count}};
constexpr Signature kCalculate{"Typicality.calculate_typicality()", kCalculateParams};

PyObject* typicality_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return construct<Record>(type, args, kwargs, kNew, [](Arguments& a) {
        // The embeddings are taken in once, here. calculate_typicality then needs only k, so one
        // object can be asked for scores at several values of k.
        return std::make_unique<Record>(typicality_embeddings(a.matrix(0)));
    });
}

PyObject* calculate_typicality(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call<Record>(self, args, kwargs, kCalculate, Access::Shared, [](Record& t, Arguments& a) {
        // k is tested before scoring starts. The check is given k alone, so it cannot compare it
        // with the number of embeddings, as check_neighbour_count in shards.cpp does.
        const std::uint64_t k = a.count(0);
        check_num_nearest_neighbors(k);
        return float_list(t.calculate_typicality(k));
    });
}

constexpr const char kClassDoc[] =
    "Typicality(embeddings)\n--\n\n"
    "Python wrapper for the Typicality class.\n\n"
    "This class is the Python interface to the native implementation of the typicality calculation.";

constexpr const char kCalculateDoc[] =
    "calculate_typicality($self, num_nearest_neighbors)\n--\n\n"
    "Calculate typicality for each embedding.\n\n"
    "# Arguments\n"
    "* `num_nearest_neighbors` - The number of nearest neighbors (K) to consider for typicality\n"
    "  calculation.\n\n"
    "# Returns\n"
    "A list of typicality scores, one for each embedding.";

// The method takes its argument by position or by keyword, hence keywords_method. The null entry
// ends the table.
PyMethodDef g_methods[] = {
    keywords_method("calculate_typicality", calculate_typicality, kCalculateDoc),
    {nullptr, nullptr, 0, nullptr},
};

// Slots hold untyped pointers, so the functions are cast; the compiler cannot catch one put under
// the wrong slot number.
PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, reinterpret_cast<void*>(typicality_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<Record>)},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

}  // namespace

PyType_Spec typicality_spec = {
    "Typicality",
    sizeof(Instance<Record>),
    0,
    Py_TPFLAGS_DEFAULT,
    g_slots,
};

}  // namespace sorvela::py
