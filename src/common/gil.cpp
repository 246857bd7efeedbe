#include "gil.hpp"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tc::gil {

namespace {

// The process's first thread: the one the interpreter finalizes on. It is
// never held back (its own calls after finalization are the interpreter's
// business); every other thread is.
bool initial_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

bool held_back() { return _Py_IsFinalizing() != 0 && !initial_thread(); }

// Threads of the process other than the calling one.
bool other_threads_run() {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    int seen = 0;
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] != '.') ++seen;
    }
    ::closedir(tasks);
    return seen > 1;
}

void end_now_if_threads_remain(int status, void*) {
    if (!other_threads_run()) return;
    std::fflush(nullptr);
    ::_exit(status);
}

// At the start of finalization: every library the process loaded has put its
// exit cleanup in the list by now, so this handler comes last and runs first.
PyObject* put_exit_handler(PyObject*, PyObject*) {
    ::on_exit(end_now_if_threads_remain, nullptr);
    Py_RETURN_NONE;
}

PyMethodDef g_put_exit_handler = {"_end_before_library_cleanups", put_exit_handler, METH_NOARGS, nullptr};

}  // namespace

void arm_exit() {
    // every module of the package carries its own copy of this code: the
    // interpreter's sys module holds the one mark of the process
    static const char kMark[] = "_tarvenacore_exit_armed";
    if (PySys_GetObject(kMark) != nullptr) return;
    PyObject* handler = PyCFunction_New(&g_put_exit_handler, nullptr);
    if (handler == nullptr) throw pybind11::error_already_set();
    pybind11::object hook = pybind11::reinterpret_steal<pybind11::object>(handler);
    pybind11::module_::import("atexit").attr("register")(hook);
    if (PySys_SetObject(kMark, Py_True) != 0) throw pybind11::error_already_set();
}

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
