#include "gil.hpp"

#include <sys/syscall.h>
#include <unistd.h>

namespace tc::gil {

namespace {

// The process's first thread: the one the interpreter finalizes on. It is
// never held back (its own calls after finalization are the interpreter's
// business); every other thread is.
bool initial_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

bool held_back() { return _Py_IsFinalizing() != 0 && !initial_thread(); }

}  // namespace

void wait_for_exit() {
    for (;;) ::pause();
}

bool cut_off() {
    if (_Py_IsFinalizing() == 0) return false;
    // Once the interpreter finalizes, only the finalizing thread ever holds
    // the GIL again; after it has finalized, no thread holds it (the state
    // lookup then gives none).
    PyThreadState* mine = PyGILState_GetThisThreadState();
    return mine == nullptr || mine != _PyThreadState_UncheckedGet();
}

void restore_thread(PyThreadState* state) {
    if (held_back()) wait_for_exit();
    try {
        (PyEval_RestoreThread)(state);
    } catch (abi::__forced_unwind&) {
        // finalization began while this thread waited for the GIL
        wait_for_exit();
    }
}

void acquire_thread(PyThreadState* state) {
    if (held_back()) wait_for_exit();
    try {
        (PyEval_AcquireThread)(state);
    } catch (abi::__forced_unwind&) {
        wait_for_exit();
    }
}

PyGILState_STATE gilstate_ensure() {
    if (held_back() && cut_off()) wait_for_exit();
    try {
        return (PyGILState_Ensure)();
    } catch (abi::__forced_unwind&) {
        wait_for_exit();
    }
}

void gilstate_release(PyGILState_STATE state) {
    if (_Py_IsFinalizing() != 0 && cut_off()) return;
    (PyGILState_Release)(state);
}

void dealloc(PyObject* op) {
    try {
        _Py_Dealloc(op);
    } catch (abi::__forced_unwind&) {
        // a destructor the object ran let the GIL go and finalization began
        // meanwhile: this may be a destructor of ours, which must not unwind
        wait_for_exit();
    }
}

}  // namespace tc::gil
