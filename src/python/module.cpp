// The module `sorvela`: no state, no functions, one execution step that adds the classes.
// The same step registers the module `_sorvela_shards` (the functions of shards.cpp and the
// class SelectionShard of selection_shard.cpp, for sorvela_ray) in sys.modules: it shares
// this library's pool and panic type, and sorvela's own attributes stay the four classes.

#include <stdexcept>

#include "simd/isa.hpp"
#include "entry.hpp"
#include "python.hpp"
#include "types.hpp"

namespace sorvela::py {

namespace {

struct ClassEntry {
    const char* name;
    PyType_Spec* spec;
    PyObject* type;  // created on first use, kept for the life of the process
};

// The classes, in the order they are added to the module.
ClassEntry g_classes[] = {
    {"Selection", &selection_spec, nullptr},
    {"Typicality", &typicality_spec, nullptr},
    {"TwoDimEmbedding", &two_dim_embedding_spec, nullptr},
    {"Similarity", &similarity_spec, nullptr},
};

// Creates a class whose name carries no module prefix and whose __module__ is
// "builtins". The interpreter warns when it creates a type from a specification without
// a dotted name and then leaves __module__ unset; the warning is silenced for this one
// call and the attribute is set afterwards.
PyObject* create_type(PyType_Spec* spec) {
    Ref warnings = Ref::steal(PyImport_ImportModule("warnings"));
    if (!warnings) return nullptr;
    Ref context = Ref::steal(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr));
    if (!context) return nullptr;
    Ref entered = Ref::steal(PyObject_CallMethod(context.get(), "__enter__", nullptr));
    if (!entered) return nullptr;
    Ref filtered = Ref::steal(
        PyObject_CallMethod(warnings.get(), "simplefilter", "sO", "ignore", PyExc_DeprecationWarning));
    Ref type = Ref::steal(filtered ? PyType_FromSpec(spec) : nullptr);

    PyObject* type_error = nullptr;
    PyObject* value_error = nullptr;
    PyObject* traceback_error = nullptr;
    PyErr_Fetch(&type_error, &value_error, &traceback_error);
    Ref exited = Ref::steal(PyObject_CallMethod(context.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
    if (!exited || type_error != nullptr) {
        if (type_error != nullptr) {
            PyErr_Restore(type_error, value_error, traceback_error);  // the first failure wins
        }
        return nullptr;
    }
    Ref builtins = Ref::steal(PyUnicode_InternFromString("builtins"));
    if (!builtins || PyObject_SetAttrString(type.get(), "__module__", builtins.get()) < 0) return nullptr;
    return type.release();
}

// The instruction-set cap is read here, once per process, so a misspelt value fails the
// import instead of a later call.
bool read_instruction_set_cap() {
    try {
        (void)isa::cap();
        return true;
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
        return false;
    }
}

// sys.modules["_sorvela_shards"]: a module of the shard functions, made once per process.
bool register_shard_functions() {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    Ref name = Ref::steal(PyUnicode_FromString("_sorvela_shards"));
    if (!name) return false;
    const int present = PyDict_Contains(modules, name.get());
    if (present != 0) return present > 0;
    Ref shards = Ref::steal(PyModule_NewObject(name.get()));
    if (!shards || PyModule_AddFunctions(shards.get(), module_functions) < 0) return false;
    if (PyModule_AddStringConstant(shards.get(), "__doc__", kShardsDoc) < 0) return false;
    if (PyModule_AddObjectRef(shards.get(), "PanicException", panic_exception()) < 0) return false;
    Ref shard_class = Ref::steal(PyType_FromSpec(&selection_shard_spec));
    if (!shard_class || PyModule_AddObjectRef(shards.get(), "SelectionShard", shard_class.get()) < 0) return false;
    return PyDict_SetItem(modules, name.get(), shards.get()) == 0;
}

int exec_module(PyObject* module) {
    if (!read_instruction_set_cap()) return -1;
    if (!create_panic_exception()) return -1;
    for (ClassEntry& entry : g_classes) {
        if (entry.type == nullptr) {
            entry.type = create_type(entry.spec);
            if (entry.type == nullptr) return -1;
        }
        if (PyModule_AddObjectRef(module, entry.name, entry.type) < 0) return -1;
    }
    return register_shard_functions() ? 0 : -1;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "sorvela",  // m_name
    "",         // m_doc
    0,          // m_size
    nullptr,    // m_methods
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace sorvela::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_sorvela() {
    return PyModuleDef_Init(&sorvela::py::g_module);
}
