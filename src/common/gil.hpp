// How native code leaves and retakes the GIL, and how it behaves while the
// interpreter finalizes. Every source sees Python through this header: it is
// the first one of every compilation (the precompiled header) and brings the
// interpreter's headers and pybind11's.
//
// When a script ends while one of its daemon threads is inside a native call,
// the interpreter finalizes around that thread. Python 3.11 ends a thread that
// asks for the GIL after that point with pthread_exit, which unwinds its C++
// frames with a forced-unwind exception: a destructor (implicitly noexcept) or
// any noexcept frame on the way turns that into std::terminate, and a
// destructor that drops a Python reference does so without the GIL, against
// the interpreter's own teardown. The rules here:
//
// - The GIL is left and retaken only through without_gil. Retaking it once the
//   interpreter finalizes never re-enters Python: the thread waits for the
//   process to end (wait_for_exit), as a finalizing interpreter wants of it.
// - Every other way of taking the GIL back in our code and in pybind11's
//   (PyEval_RestoreThread, PyEval_AcquireThread, PyGILState_Ensure, through
//   gil_scoped_acquire in an error's destructor, say) does the same: the names
//   are routed to the functions below before pybind11's headers are read.
//   pybind11's guards are its simple ones, built on PyGILState_Ensure and
//   PyGILState_Release alone: its own guard would make a new thread state for
//   a thread the interpreter no longer knows (after it has finished, the
//   thread of a log record written meanwhile, say), in an interpreter that is
//   gone, before any routed call could hold the thread back.
// - A reference dropped by a thread that cannot hold the GIL any more (a
//   thread being unwound while the interpreter finalizes, or anything after
//   it has finalized) is left alone: the process is ending and takes it along.
// - A catch (...) rethrows abi::__forced_unwind first; our own destructors
//   that touch Python do nothing once python_cut_off() says so.
#pragma once

#if defined(PYBIND11_VERSION_MAJOR)
#error "gil.hpp must be read before pybind11's headers (it routes their GIL and reference calls)"
#endif

#include <pybind11/conduit/wrap_include_python_h.h>

#include <cxxabi.h>

#include <atomic>
#include <type_traits>
#include <utility>

namespace tc::gil {

// Waits, for good, for the process to end: what a thread that may not take
// the GIL back does. Never returns and never unwinds.
[[noreturn]] void wait_for_exit();

// True when this thread must not touch Python: the interpreter finalizes (or
// has finalized) and this thread does not hold the GIL.
bool cut_off();

// The interpreter's calls that take the GIL, made safe for a finalizing
// interpreter: a thread that may no longer take it waits for the process to
// end instead of being unwound.
void restore_thread(PyThreadState* state);
void acquire_thread(PyThreadState* state);
PyGILState_STATE gilstate_ensure();
// Gives back what gilstate_ensure took; nothing once this thread is cut off
// (an unwinding that passes a guard of pybind11's while the interpreter
// finalizes: the interpreter would abort on a release without the GIL).
void gilstate_release(PyGILState_STATE state);

// Destroys an object whose last reference went; an unwinding that the
// interpreter starts inside (finalization began meanwhile) ends in
// wait_for_exit rather than in a destructor.
void dealloc(PyObject* op);
// Arms the end of the process (once per process, from every module's
// loading): when the interpreter begins to finalize, a handler is put last
// in the C library's exit list, so that it runs first. If a thread is still
// inside one of our native calls then (a daemon thread whose call waits on a
// peer, copies or matches, or that a library it called let the GIL go, such
// as TLS in the handshake), or is held back by the helpers here, the process
// ends at once with its exit status, every C stream flushed, and the
// libraries' own exit cleanups (OpenSSL frees its locks) do not run under
// that thread's feet. Otherwise the exit runs as usual: other libraries' exit
// handlers and buffered C streams, whatever other threads (numpy's pool, a
// daemon thread in Python code) still run.
void arm_exit();
// Loads what the C library needs to unwind a thread (it loads it on a
// thread's first need otherwise, and aborts the process when that load fails,
// as it does under a tight address-space limit): called as a module loads,
// before any of its threads can need it.
void load_unwinder();

// The process's calls in flight: the count of threads inside one of our
// native calls (every function the package binds, every stretch of work in
// without_gil) or held back by wait_for_exit, and the calling thread's own
// depth of such calls. A child the process forks holds only the forking
// thread, so its count starts as that thread's depth (zero when it forks from
// Python code). The one record of the process, whichever module's copy of
// this code asks.
struct CallsInFlight {
    std::atomic<long> all{0};
    long& (*this_thread)();
};
CallsInFlight& calls_in_flight();

// Counts the calling thread as inside a native call for its scope. A thread
// the interpreter ends meanwhile (it asked for the GIL once finalization had
// begun) is counted out as its unwinding leaves the call: it runs none of
// our code any more.
class NativeCall {
public:
    NativeCall() : calls_(calls_in_flight()) {
        calls_.all.fetch_add(1);
        ++calls_.this_thread();
    }
    ~NativeCall() {
        --calls_.this_thread();
        calls_.all.fetch_sub(1);
    }
    NativeCall(const NativeCall&) = delete;
    NativeCall& operator=(const NativeCall&) = delete;

private:
    CallsInFlight& calls_;
};

inline void decref(PyObject* op) {
    if (__builtin_expect(_Py_IsFinalizing() != 0, 0) && cut_off()) return;
#if defined(Py_REF_DEBUG) || PY_VERSION_HEX >= 0x030C0000
    (Py_DECREF)(op);
#else
    if (--op->ob_refcnt == 0) dealloc(op);
#endif
}

inline void xdecref(PyObject* op) {
    if (op != nullptr) decref(op);
}

}  // namespace tc::gil

// Routed for every source read after this point, pybind11's included.
#undef Py_DECREF
#define Py_DECREF(op) ::tc::gil::decref(_PyObject_CAST(op))
#undef Py_XDECREF
#define Py_XDECREF(op) ::tc::gil::xdecref(_PyObject_CAST(op))
#define PyEval_RestoreThread(state) ::tc::gil::restore_thread(state)
#define PyEval_AcquireThread(state) ::tc::gil::acquire_thread(state)
#define PyGILState_Ensure() ::tc::gil::gilstate_ensure()
#define PyGILState_Release(state) ::tc::gil::gilstate_release(state)
#define PYBIND11_SIMPLE_GIL_MANAGEMENT

#include <pybind11/pybind11.h>

namespace tc {

namespace py = pybind11;

// True when this thread must not touch Python (see above): our destructors
// that drop references, set errors or call Python return early on it.
inline bool python_cut_off() { return _Py_IsFinalizing() != 0 && gil::cut_off(); }

// fn() with the GIL let go, its result handed back once the GIL is held again.
// fn must not touch Python objects. When the interpreter has begun to
// finalize by the time fn ends, the thread does not come back (it waits for
// the process to end).
template <class F>
decltype(auto) without_gil(F&& fn) {
    gil::NativeCall in_flight;
    PyThreadState* state = PyEval_SaveThread();
    using R = decltype(std::forward<F>(fn)());
    if constexpr (std::is_void_v<R>) {
        try {
            std::forward<F>(fn)();
        } catch (abi::__forced_unwind&) {
            throw;  // the thread is being ended: the GIL is not taken back
        } catch (...) {
            gil::restore_thread(state);
            throw;
        }
        gil::restore_thread(state);
    } else {
        auto run = [&]() -> R {
            try {
                return std::forward<F>(fn)();
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (...) {
                gil::restore_thread(state);
                throw;
            }
        };
        R out = run();
        gil::restore_thread(state);
        return out;
    }
}

// A destructor's work with Python: fn() with any error in flight kept aside
// and put back afterwards. Nothing is done once this thread is cut off from
// Python, and an end the interpreter gives the thread inside fn (it began to
// finalize while fn let the GIL go) waits for the process to end instead of
// unwinding out of the destructor. fn handles its own Python errors.
template <class F>
void cleanup_python(F&& fn) {
    if (python_cut_off()) return;
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    try {
        std::forward<F>(fn)();
    } catch (abi::__forced_unwind&) {
        gil::wait_for_exit();
    }
    PyErr_Restore(type, value, trace);
}

// fn() with the GIL held, from a thread that let it go (a callback of work
// done in without_gil) or never had it; the GIL is let go again afterwards.
template <class F>
decltype(auto) with_gil(F&& fn) {
    struct Held {
        PyGILState_STATE state = gil::gilstate_ensure();
        ~Held() { gil::gilstate_release(state); }
    } held;
    return std::forward<F>(fn)();
}

}  // namespace tc
