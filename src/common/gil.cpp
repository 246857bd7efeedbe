#include "gil.hpp"

#include <execinfo.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace tc::gil {

namespace {

// The process's first thread: the one the interpreter finalizes on. It is
// never held back (its own calls after finalization are the interpreter's
// business); every other thread is.
bool initial_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

bool held_back() { return _Py_IsFinalizing() != 0 && !initial_thread(); }

// The calls in flight: this module's own record until the module is loaded,
// then the process's one record (see arm_exit).
thread_local long t_depth = 0;
long& this_thread_depth() { return t_depth; }
CallsInFlight g_own_calls{0, this_thread_depth};
CallsInFlight* g_calls = &g_own_calls;

// In a forked child only the forking thread runs: the calls in flight are
// its own, none of the threads left behind in the parent (a daemon thread
// waiting in a native call there does not end the child early).
void child_after_fork() { g_calls->all.store(g_calls->this_thread()); }

// The end of the process, while the interpreter finalized with one thread
// left: a thread still inside one of our native calls (or held back) would
// have the libraries' exit cleanups (OpenSSL frees its locks) run under its
// feet, so the process ends here, every C stream flushed first. With no such
// call in flight the exit runs as usual: other libraries' exit handlers, their
// buffered C streams, a profiler's or a data file's close.
void end_now_if_calls_remain(int status, void*) {
    if (g_calls->all.load() == 0) return;
    std::fflush(nullptr);
    ::_exit(status);
}

// At the start of finalization: every library the process loaded has put its
// exit cleanup in the list by now, so this handler comes last and runs first.
PyObject* put_exit_handler(PyObject*, PyObject*) {
    ::on_exit(end_now_if_calls_remain, nullptr);
    Py_RETURN_NONE;
}

PyMethodDef g_put_exit_handler = {"_end_before_library_cleanups", put_exit_handler, METH_NOARGS, nullptr};

}  // namespace

void load_unwinder() {
    // backtrace() has the C library load its unwinder (libgcc_s) once and
    // keep it for every later need
    static bool loaded = false;
    if (loaded) return;
    void* frame[1];
    ::backtrace(frame, 1);
    loaded = true;
}

void arm_exit() {
    // every module of the package carries its own copy of this code: the
    // interpreter's sys module holds the process's one record of calls in
    // flight (a capsule), made by the first module loaded, whose code also
    // sets a forked child's count
    static const char kMark[] = "_tarvenacore_native_calls";
    static const char kName[] = "tarvenacore._native_calls";
    if (PyObject* made = PySys_GetObject(kMark)) {
        void* calls = PyCapsule_GetPointer(made, kName);
        if (calls == nullptr) throw pybind11::error_already_set();
        g_calls = static_cast<CallsInFlight*>(calls);
        return;
    }
    PyObject* handler = PyCFunction_New(&g_put_exit_handler, nullptr);
    if (handler == nullptr) throw pybind11::error_already_set();
    pybind11::object hook = pybind11::reinterpret_steal<pybind11::object>(handler);
    pybind11::module_::import("atexit").attr("register")(hook);
    PyObject* capsule = PyCapsule_New(&g_own_calls, kName, nullptr);
    if (capsule == nullptr) throw pybind11::error_already_set();
    pybind11::object owned = pybind11::reinterpret_steal<pybind11::object>(capsule);
    if (PySys_SetObject(kMark, owned.ptr()) != 0) throw pybind11::error_already_set();
    if (int failed = ::pthread_atfork(nullptr, nullptr, child_after_fork)) {
        throw std::system_error(failed, std::generic_category(), "pthread_atfork");
    }
}

CallsInFlight& calls_in_flight() { return *g_calls; }

void wait_for_exit() {
    // held back: counted as a call in flight until the process ends
    g_calls->all.fetch_add(1);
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
