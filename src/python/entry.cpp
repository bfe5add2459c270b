/*
 * Turns native failures into Python exceptions and supplies the callbacks polled while guarded()
 * runs native work. The state shared here is the panic type, created once and then reused. Both
 * callbacks return true to stop the work, leaving the Python exception set for guarded() to pass
 * on.
 */
#include "entry.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

namespace sorvela::py {

namespace {

PyObject* g_panic_exception = nullptr;

constexpr const char* kPanicDoc =
    "The exception raised when native code fails on a violated precondition.\n\n"
    "Like SystemExit and KeyboardInterrupt it derives from BaseException, not from\n"
    "Exception, so that it propagates through handlers for Exception.";

}  // namespace

bool create_panic_exception() {
    if (g_panic_exception != nullptr) return true;
    g_panic_exception =
        PyErr_NewExceptionWithDoc("sorvela.PanicException", kPanicDoc, PyExc_BaseException, nullptr);
    return g_panic_exception != nullptr;
}

PyObject* panic_exception() { return g_panic_exception; }

void raise_panic(const char* message) {
    if (!create_panic_exception()) return;  // the failure to create it is the exception set
    PyErr_SetString(g_panic_exception, message);
}

void raise_current_exception() {
    try {
        // Rethrows the exception in flight to sort it by type, so a catch handler must be active;
        // otherwise the bare throw terminates the process. bad_alloc derives from std::exception
        // and must be caught first, or it would become a panic.
        throw;
    } catch (const Panic& p) {
        raise_panic(p.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_panic(e.what());
    } catch (...) {
        raise_panic("native code failed without a message");
    }
}

bool signal_raised(void*) { return PyErr_CheckSignals() != 0; }

PyObject* active_reporter() {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    // Looks only among loaded modules, so nothing is imported here.
    PyObject* module = modules != nullptr ? PyDict_GetItemString(modules, "sorvela_progress") : nullptr;
    if (module == nullptr) return nullptr;
    PyObject* reporter = PyObject_GetAttrString(module, "_active");
    if (reporter == nullptr) {
        // A missing attribute means no reporter; its error must not stay pending during the call.
        PyErr_Clear();
        return nullptr;
    }
    if (reporter == Py_None) {
        Py_DECREF(reporter);
        return nullptr;
    }
    return reporter;
}

bool report_to_reporter(void* reporter, const char* task, std::uint64_t done, std::uint64_t total) {
    // K reads an unsigned long long from the variable arguments, hence the casts.
    PyObject* result = PyObject_CallFunction(static_cast<PyObject*>(reporter), "sKK", task,
                                             static_cast<unsigned long long>(done),
                                             static_cast<unsigned long long>(total));
    if (result == nullptr) return true;
    Py_DECREF(result);
    return false;
}

void abort_uncaught_panic() {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
}

}  // namespace sorvela::py
