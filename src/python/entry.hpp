#pragma once
// The entry wrapper through which every constructor, method and function enters native
// code, the per-instance borrow flag, and the mapping of native failures to Python
// exceptions.
//
// A call runs: bind the arguments, borrow the instance (methods), convert the arguments,
// run the native work, build the result. Whatever fails is raised as one Python exception
// and the failure value is returned; the borrow is released on every path, so an instance
// stays usable after any failure, panics included.
//
// While the native work runs, long loops poll for pending signals (runtime/interrupt.hpp):
// a signal handler that raises (KeyboardInterrupt on Ctrl-C) stops the call, and its
// exception propagates as it would from Python code. Where the user has asked for
// progress (the sorvela_progress module's active reporter), the same polls report it
// (runtime/progress.hpp), and a reporter that raises stops the call the same way.

#include <memory>
#include <new>

#include "binder.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/panic.hpp"
#include "runtime/progress.hpp"
#include "python.hpp"

namespace sorvela::py {

// Every instance: the object header, the borrow flag and the native record it owns.
template <class Record>
struct Instance {
    PyObject_HEAD
    int borrow;      // 0: free; > 0: that many shared borrows; -1: borrowed exclusively
    Record* record;  // owned
};

enum class Access { Shared, Exclusive };

// Holds the instance's borrow for the duration of a call.
class Borrow {
public:
    Borrow(int& flag, Access access) : flag_(flag), access_(access) {
        if (access == Access::Exclusive) {
            if (flag_ != 0) raise(PyExc_RuntimeError, "Already borrowed");
            flag_ = -1;
        } else {
            if (flag_ < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
            ++flag_;
        }
    }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    ~Borrow() {
        if (access_ == Access::Exclusive) {
            flag_ = 0;
        } else {
            --flag_;
        }
    }

private:
    int& flag_;
    Access access_;
};

// The exception type raised for panics, a BaseException subclass created at module
// import and kept for the life of the process.
PyObject* panic_exception();
bool create_panic_exception();

// Raises the panic exception with the given text.
void raise_panic(const char* message);

// Sets the Python exception for the C++ exception being handled: MemoryError for
// bad_alloc, the panic exception for everything else.
void raise_current_exception();

// The interrupt check of every call: runs the interpreter's signal handlers; true when one
// raised, its exception then being set.
bool signal_raised(void* unused);

// The reporter the user has made active (sorvela_progress), a new reference, or null.
PyObject* active_reporter();

// Calls the reporter (the context) with (task, done, total); true when it raised.
bool report_to_reporter(void* reporter, const char* task, std::uint64_t done, std::uint64_t total);

// Runs f, which returns a new reference, and turns every C++ failure into a Python
// exception and a null result.
template <class F>
PyObject* guarded(F&& f) noexcept {
    const Ref reporter = Ref::steal(active_reporter());
    progress::Tracker tracker(&report_to_reporter, reporter.get());
    const interrupt::Scope signals(&signal_raised, nullptr, reporter ? &tracker : nullptr);
    try {
        PyObject* result = f();
        if (result != nullptr && reporter && tracker.report_due(true)) {  // the last report raised
            Py_DECREF(result);
            return nullptr;
        }
        return result;
    } catch (const ErrorAlreadySet&) {
    } catch (const interrupt::Interrupted&) {  // the signal handler's exception is set
    } catch (...) {
        // A failure on a pool thread may overtake the interrupt: the handler's exception wins.
        if (!signals.stopped()) raise_current_exception();
    }
    return nullptr;
}

template <class Record>
Instance<Record>* instance(PyObject* self) {
    return reinterpret_cast<Instance<Record>*>(self);
}

// Constructor: bind, convert, then make(arguments) builds the record.
template <class Record, class Make>
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs, const Signature& signature,
                    Make&& make) {
    return guarded([&]() -> PyObject* {
        std::vector<Ref> bound = bind(signature, args, kwargs);
        Arguments arguments = convert(signature, bound);
        std::unique_ptr<Record> record = make(arguments);
        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        PyObject* self = alloc(type, 0);
        if (self == nullptr) throw_error_already_set();
        instance<Record>(self)->borrow = 0;
        instance<Record>(self)->record = record.release();
        return self;
    });
}

// Method: bind, borrow, convert, then work(record, arguments) returns the result object.
template <class Record, class Work>
PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs, const Signature& signature, Access access,
               Work&& work) {
    return guarded([&]() -> PyObject* {
        std::vector<Ref> bound = bind(signature, args, kwargs);
        Instance<Record>* inst = instance<Record>(self);
        Borrow borrow(inst->borrow, access);
        Arguments arguments = convert(signature, bound);
        return work(*inst->record, arguments);
    });
}

// Module function: bind, convert, then work(arguments) returns the result object.
template <class Work>
PyObject* call_function(PyObject* args, PyObject* kwargs, const Signature& signature, Work&& work) {
    return guarded([&]() -> PyObject* {
        std::vector<Ref> bound = bind(signature, args, kwargs);
        Arguments arguments = convert(signature, bound);
        return work(arguments);
    });
}

// Method without arguments (the interpreter rejects any).
template <class Record, class Work>
PyObject* call_no_args(PyObject* self, Access access, Work&& work) {
    return guarded([&]() -> PyObject* {
        Instance<Record>* inst = instance<Record>(self);
        Borrow borrow(inst->borrow, access);
        return work(*inst->record);
    });
}

[[noreturn]] void abort_uncaught_panic();

template <class Record>
void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    try {
        delete instance<Record>(self)->record;
    } catch (...) {
        abort_uncaught_panic();
    }
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(type);
}

// A method table entry for a function that takes positional and keyword arguments.
inline PyMethodDef keywords_method(const char* name, PyCFunctionWithKeywords function, const char* doc) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)), METH_VARARGS | METH_KEYWORDS,
            doc};
}

inline PyObject* none() {
    Py_INCREF(Py_None);
    return Py_None;
}

}  // namespace sorvela::py
