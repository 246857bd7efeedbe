// Call-time services: other modules' names, logging, printing, locks,
// identifiers, JSON.
#pragma once

#include "gil.hpp"

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

namespace py = pybind11;

namespace tc {

// An interned str for a C string literal, made once per literal (borrowed; it
// lives as long as the process). For attribute names on hot paths.
PyObject* interned(const char* literal);
// obj.<name> through an interned name.
py::object attr(py::handle obj, const char* name);

// A module by name: from sys.modules when loaded, else imported; a module
// another thread is still importing is waited for. A module reaches itself the
// same way, also while it loads ("tarvenacore.<name>"). Once the finalizing
// interpreter has let its modules go, a RuntimeError says so (the
// interpreter's own lookup would end the process).
py::object module(const char* name);
// The module if it is loaded (sys.modules holds it), else a null object;
// nothing is imported. The same RuntimeError once no module is left.
py::object loaded_module(const char* name);

// True while the interpreter finalizes: modules are going or gone, logging
// has shut down, no new thread runs. Finalizers and holders of ours do
// nothing with Python then beyond dropping their references.
inline bool interpreter_finalizing() { return _Py_IsFinalizing() != 0; }

// `from module import name` at load time: the module is imported, and a name
// it lacks raises ImportError "cannot import name '<name>' from '<module>'
// (<file>)" as the statement does.
py::object import_from(const char* module, const char* name);

// `module`.`name`, imported at the moment of the call (never cached, so tests
// and callers may replace it).
py::object lookup(const char* module, const char* name);

// The logger of a log channel: tarvenacore.journaldesk.get_logger(Log.<channel>).
py::object logger(const char* channel);
// logger.<level>(msg) / logger.<level>(msg, exc_info=True); the message is
// any object (logging formats it with str() when the record is emitted).
void log(py::handle logger, const char* level, py::handle msg, bool exc_info = false);
void log(py::handle logger, const char* level, const std::string& msg, bool exc_info = false);

// One name a module binds at load time: `from <module> import <name> [as <as>]`.
struct LoadImport {
    const char* module;
    const char* name;
    const char* as = nullptr;
};
// Binds the names on `m` in order, failing the import as the statement would.
void import_names(py::module_& m, std::initializer_list<LoadImport> imports);

// print(*values, file=sys.stderr) / print(*values)
void print_stderr(py::tuple values);
void print_stdout(py::tuple values);

// Lock timeout of the whole system, in seconds.
constexpr double kLockTimeoutSec = 3.0;

// Holds a threading.Lock (or RLock) acquired with the system's time-out; a
// failed take raises TimeoutError(`timeout_msg`), or TimeoutError() without
// arguments when the message is empty. A negative time-out waits for ever.
// The GIL is released while waiting (the lock's own acquire does that).
class TimedLock {
public:
    TimedLock(py::handle lock, const std::string& timeout_msg, double timeout = kLockTimeoutSec);
    ~TimedLock();
    TimedLock(const TimedLock&) = delete;
    TimedLock& operator=(const TimedLock&) = delete;

private:
    py::object lock_;
};

// A new threading.Lock.
py::object new_lock();

// MD5 hex digest of the UTF-8 text, and the same digest read as a uuid.UUID.
std::string md5_hex(const std::string& text);
py::object md5_uuid(const std::string& text);

// `a, b = value` with the host's unpacking rules and messages.
std::pair<py::object, py::object> unpack2(py::handle value);

// json.dumps(v) / json.loads(s) of the host.
py::object json_dumps(py::handle v);
// The text json.dumps(v, indent=indent) gives for `v` as it stands `level`
// levels deep (its inner lines indented from there), appended to `out`, for
// a value of plain JSON types alone (exact dicts with text keys, lists and
// tuples, texts, ints, floats, flags and None); false for any other value
// (then `out` holds a part: the caller encodes the value the host's way).
bool json_indented(py::handle v, int indent, int level, std::string& out);
py::object json_loads(py::handle s);

// The plain Python function `name` that `source` (its def) makes, compiled
// under `filename` in a namespace of its own named `module`: a function that
// a partitioned engine can name by its contents and ship to other processes.
py::object source_function(const char* source, const char* name, const char* module, const char* filename);
// The same, compiled in the namespace `ns` (a dict whose "__name__" names the
// module), which functions compiled there before or later share.
py::object source_function_in(py::handle ns, const char* source, const char* name, const char* filename);

// fn() - a parse of a Python text into its syntax tree, or a call that makes
// one (a frame's query, its eval). The host's parser keeps its recursion count
// per interpreter, not per thread, so a parse on another thread at the same
// time (the parts of a partitioned frame, each on a thread of its own) can
// upset it with no fault in the text ("AST constructor recursion depth
// mismatch"). The calls on this road take turns, one thread at a time, and one
// that meets a parse made elsewhere is made again; any other error, and that
// report once the attempts are spent, propagates.
py::object despite_parses_elsewhere(const std::function<py::object()>& fn);
// ast.parse(text, filename, mode) on that road: every parse of a Python text
// into a tree goes through here.
py::object parse_python(py::handle text, const char* filename = "<unknown>", const char* mode = "exec");
// ast.literal_eval(value), a text's tree made on that road (any other value,
// a tree say, read as it is); literal_reader() is the same as a function.
py::object literal_python(py::handle value);
py::object literal_reader();

}  // namespace tc
