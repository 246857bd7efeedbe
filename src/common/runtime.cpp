#include "runtime.hpp"

#include "errors.hpp"
#include "text.hpp"

#include <cstdint>
#include <limits>
#include <mutex>

#include <pthread.h>
#include <string>

namespace tc {

namespace {

// The interned str of each literal, by the literal's address: an open-
// addressing table (power-of-two size, linear probing) that is only ever
// added to, guarded by the GIL. It is on the path of every attribute looked up
// by name, so a hit costs a multiply, a shift and a compare or two.
struct InternTable {
    struct Slot {
        const char* key = nullptr;
        PyObject* value = nullptr;
    };
    Slot* slots = nullptr;
    size_t mask = 0;
    size_t used = 0;

    static size_t hash(const char* key) {
        return static_cast<size_t>((reinterpret_cast<uintptr_t>(key) * 0x9E3779B97F4A7C15ULL) >> 40);
    }
    PyObject* find(const char* key) const {
        if (!slots) return nullptr;
        for (size_t i = hash(key) & mask;; i = (i + 1) & mask) {
            if (slots[i].key == key) return slots[i].value;
            if (!slots[i].key) return nullptr;
        }
    }
    void put(const char* key, PyObject* value) {
        if (!slots || (used + 1) * 2 > mask + 1) grow();
        size_t i = hash(key) & mask;
        while (slots[i].key) i = (i + 1) & mask;
        slots[i] = {key, value};
        ++used;
    }
    void grow() {
        size_t size = slots ? (mask + 1) * 2 : 1024;
        Slot* old = slots;
        size_t old_size = slots ? mask + 1 : 0;
        slots = new Slot[size];  // never freed: the strs live as long as the process
        mask = size - 1;
        used = 0;
        for (size_t j = 0; j < old_size; ++j) {
            if (old[j].key) put(old[j].key, old[j].value);
        }
        delete[] old;
    }
};

}  // namespace

PyObject* interned(const char* literal) {
    static auto* table = new InternTable();  // guarded by the GIL
    if (PyObject* s = table->find(literal)) return s;
    PyObject* s = PyUnicode_InternFromString(literal);
    if (!s) throw py::error_already_set();
    table->put(literal, s);
    return s;
}

py::object attr(py::handle obj, const char* name) {
    PyObject* r = PyObject_GetAttr(obj.ptr(), interned(name));
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object loaded_module(const char* name) {
    // The interpreter's lookup of sys.modules raises, rather than aborts, when
    // the finalizing interpreter has dropped its modules; it waits for a
    // module that another thread is still importing (the importing thread
    // itself gets the partial module, as a circular import does).
    PyObject* mod = PyImport_GetModule(interned(name));
    if (!mod) {
        if (!PyErr_Occurred()) return py::object();
        if (interpreter_finalizing() && PyErr_ExceptionMatches(PyExc_RuntimeError)) {
            PyErr_Clear();
            raise(PyExc_RuntimeError, std::string("module '") + name +
                                          "' looked up while the interpreter finalizes: no module is left");
        }
        throw py::error_already_set();
    }
    if (mod == Py_None) {
        Py_DECREF(mod);
        return py::object();
    }
    return py::reinterpret_steal<py::object>(mod);
}

py::object module(const char* name) {
    // sys.modules first: a dictionary lookup instead of the import machinery
    if (py::object mod = loaded_module(name)) return mod;
    PyObject* imported = PyImport_ImportModule(name);
    if (!imported) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(imported);
}

py::object lookup(const char* module_name, const char* name) {
    return attr(module(module_name), name);
}

py::object import_from(const char* module_name, const char* name) {
    py::object mod = module(module_name);
    PyObject* r = PyObject_GetAttr(mod.ptr(), interned(name));
    if (r) return py::reinterpret_steal<py::object>(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    py::object file = py::getattr(mod, "__file__", py::none());
    std::string where = file.is_none() ? std::string("unknown location") : std::string(py::str(file));
    std::string msg = std::string("cannot import name '") + name + "' from '" + module_name + "' (" + where + ")";
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_ImportError)(
        py::str(msg), py::arg("name") = py::str(module_name), py::arg("path") = file);
    raise_object(exc);
}

py::object logger(const char* channel) {
    py::object jd = module("tarvenacore.journaldesk");
    return jd.attr("get_logger")(jd.attr("Log").attr(channel));
}

void log(py::handle logger, const char* level, py::handle msg, bool exc_info) {
    attr(logger, level)(msg, py::arg("exc_info") = exc_info);
}

void log(py::handle logger, const char* level, const std::string& msg, bool exc_info) {
    log(logger, level, py::str(msg), exc_info);
}

void import_names(py::module_& m, std::initializer_list<LoadImport> imports) {
    for (const auto& imp : imports) {
        m.attr(imp.as ? imp.as : imp.name) = import_from(imp.module, imp.name);
    }
}

void print_stderr(py::tuple values) {
    py::object print = lookup("builtins", "print");
    py::dict kw;
    kw["file"] = lookup("sys", "stderr");
    print(*values, **kw);
}

void print_stdout(py::tuple values) {
    lookup("builtins", "print")(*values);
}

TimedLock::TimedLock(py::handle lock, const std::string& timeout_msg, double timeout)
    : lock_(py::reinterpret_borrow<py::object>(lock)) {
    bool ok = lock_.attr("acquire")(py::arg("timeout") = timeout).cast<bool>();
    if (!ok) {
        lock_ = py::object();
        if (timeout_msg.empty()) {
            PyErr_SetNone(PyExc_TimeoutError);
            throw py::error_already_set();
        }
        raise(PyExc_TimeoutError, timeout_msg);
    }
}

TimedLock::~TimedLock() {
    if (!lock_) return;
    cleanup_python([&] {  // release even while an error is pending
        PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
        if (!r) PyErr_WriteUnraisable(lock_.ptr());
        Py_XDECREF(r);
    });
}

py::object new_lock() { return lookup("threading", "Lock")(); }

std::string md5_hex(const std::string& text) {
    py::object h = lookup("hashlib", "md5")(py::bytes(text));
    return h.attr("hexdigest")().cast<std::string>();
}

py::object md5_uuid(const std::string& text) {
    return lookup("uuid", "UUID")(py::str(md5_hex(text)));
}

std::pair<py::object, py::object> unpack2(py::handle value) {
    if (PyTuple_CheckExact(value.ptr()) || PyList_CheckExact(value.ptr())) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(value.ptr());
        if (n == 2) {
            PyObject** items = PySequence_Fast_ITEMS(value.ptr());
            return {py::reinterpret_borrow<py::object>(items[0]),
                    py::reinterpret_borrow<py::object>(items[1])};
        }
        if (n < 2) {
            raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
        }
        raise(PyExc_ValueError, "too many values to unpack (expected 2, got " + std::to_string(n) + ")");
    }
    py::iterator it = py::iter(value);
    py::object out[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* item = PyIter_Next(it.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(i) + ")");
        }
        out[i] = py::reinterpret_steal<py::object>(item);
    }
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {out[0], out[1]};
}

namespace {
py::object call_one(const char* module_name, const char* name, py::handle arg) {
    py::object fn = lookup(module_name, name);
    PyObject* r = PyObject_CallOneArg(fn.ptr(), arg.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
}  // namespace

py::object json_dumps(py::handle v) {
    // json.dumps(v) with all its defaults, driven straight through the host's
    // C encoder (what json.dumps itself does) without its Python layers.
    py::object encoder_mod = module("json.encoder");
    py::object make = attr(encoder_mod, "c_make_encoder");
    py::object ascii = attr(encoder_mod, "encode_basestring_ascii");
    if (make.is_none() || ascii.is_none()) return call_one("json", "dumps", v);
    if (PyUnicode_CheckExact(v.ptr())) return call_one("json.encoder", "encode_basestring_ascii", v);
    py::object fallback = attr(lookup("json", "_default_encoder"), "default");
    PyObject* args[] = {nullptr,           PyDict_New(),     fallback.ptr(), ascii.ptr(), Py_None,
                        interned(": "),    interned(", "),   Py_False,       Py_False,    Py_True};
    if (!args[1]) throw py::error_already_set();
    PyObject* iterencode = PyObject_Vectorcall(make.ptr(), args + 1, 9 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    Py_DECREF(args[1]);
    if (!iterencode) throw py::error_already_set();
    auto encoder = py::reinterpret_steal<py::object>(iterencode);
    py::object chunks = encoder(v, py::int_(0));
    PyObject* text = PyUnicode_Join(py::str("").ptr(), chunks.ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}
namespace {

void json_text(PyObject* v, std::string& out) {
    static const char hex[] = "0123456789abcdef";
    auto unit = [&](unsigned u) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(u >> shift) & 0xF]);
    };
    const Py_ssize_t n = tc::chars(v).length;
    const int kind = tc::chars(v).kind;
    const void* data = tc::chars(v).data;
    out.push_back('"');
    if (kind == PyUnicode_1BYTE_KIND) {
        // printable ASCII but the quote and the backslash is written as it is
        const auto* p = static_cast<const unsigned char*>(data);
        bool plain = true;
        for (Py_ssize_t i = 0; i < n && plain; ++i) plain = p[i] >= 0x20 && p[i] <= 0x7E && p[i] != '"' && p[i] != '\\';
        if (plain) {
            out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
            out.push_back('"');
            return;
        }
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        if (c >= 0x20 && c <= 0x7E) {
            out.push_back(static_cast<char>(c));
        } else if (c >= 0x10000) {
            const Py_UCS4 rest = c - 0x10000;
            unit(0xD800 | (rest >> 10));
            unit(0xDC00 | (rest & 0x3FF));
        } else {
            unit(c);
        }
    }
    out.push_back('"');
}

void json_newline(int indent, int level, std::string& out) {
    out.push_back('\n');
    out.append(static_cast<size_t>(indent) * static_cast<size_t>(level), ' ');
}

}  // namespace

bool json_indented(py::handle value, int indent, int level, std::string& out) {
    PyObject* v = value.ptr();
    if (v == Py_None) {
        out += "null";
    } else if (v == Py_True) {
        out += "true";
    } else if (v == Py_False) {
        out += "false";
    } else if (PyUnicode_CheckExact(v)) {
        json_text(v, out);
    } else if (PyLong_CheckExact(v)) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow != 0) {
            out += py::str(value).cast<std::string>();
        } else {
            out += std::to_string(n);
        }
    } else if (PyFloat_CheckExact(v)) {
        const double d = PyFloat_AS_DOUBLE(v);
        if (d != d) {
            out += "NaN";
        } else if (d == std::numeric_limits<double>::infinity()) {
            out += "Infinity";
        } else if (d == -std::numeric_limits<double>::infinity()) {
            out += "-Infinity";
        } else {
            char* text = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
            if (!text) throw py::error_already_set();
            out += text;
            PyMem_Free(text);
        }
    } else if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) {
        const bool list = PyList_CheckExact(v);
        const Py_ssize_t n = list ? PyList_Size(v) : PyTuple_Size(v);
        if (n == 0) {
            out += "[]";
            return true;
        }
        out.push_back('[');
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i > 0) out.push_back(',');
            json_newline(indent, level + 1, out);
            if (!json_indented(list ? PyList_GetItem(v, i) : PyTuple_GetItem(v, i), indent, level + 1, out)) return false;
        }
        json_newline(indent, level, out);
        out.push_back(']');
    } else if (PyDict_CheckExact(v)) {
        if (PyDict_Size(v) == 0) {
            out += "{}";
            return true;
        }
        out.push_back('{');
        PyObject *key, *item;
        Py_ssize_t at = 0;
        bool first = true;
        while (PyDict_Next(v, &at, &key, &item)) {
            if (!PyUnicode_CheckExact(key)) return false;
            if (!first) out.push_back(',');
            first = false;
            json_newline(indent, level + 1, out);
            json_text(key, out);
            out += ": ";
            if (!json_indented(item, indent, level + 1, out)) return false;
        }
        json_newline(indent, level, out);
        out.push_back('}');
    } else {
        return false;
    }
    return true;
}

py::object json_loads(py::handle s) {
    // A text that is one JSON object or array with nothing around it goes
    // straight to the default decoder's scanner (what json.loads does after
    // its checks, for such a text); anything else, and any failure, goes
    // through json.loads itself for its result or its exact error.
    PyObject* text = s.ptr();
    if (PyUnicode_CheckExact(text) && tc::chars(text).length >= 2) {
        Py_ssize_t n = tc::chars(text).length;
        Py_UCS4 first = tc::chars(text).at(0), last = tc::chars(text).at(n - 1);
        if ((first == '{' && last == '}') || (first == '[' && last == ']')) {
            PyObject* scan = PyObject_GetAttr(lookup("json", "_default_decoder").ptr(), interned("scan_once"));
            PyObject* got = nullptr;
            if (scan) {
                PyObject* start = PyLong_FromSsize_t(0);
                if (start) {
                    PyObject* args[] = {nullptr, text, start};
                    got = PyObject_Vectorcall(scan, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
                    Py_DECREF(start);
                }
                Py_DECREF(scan);
            }
            if (got && PyTuple_CheckExact(got) && PyTuple_GET_SIZE(got) == 2 &&
                PyLong_CheckExact(PyTuple_GET_ITEM(got, 1)) && PyLong_AsSsize_t(PyTuple_GET_ITEM(got, 1)) == n) {
                py::object value = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(got, 0));
                Py_DECREF(got);
                return value;
            }
            Py_XDECREF(got);
            PyErr_Clear();
        }
    }
    return call_one("json", "loads", s);
}

py::object source_function(const char* source, const char* name, const char* module, const char* filename) {
    py::dict ns;
    ns["__name__"] = module;
    return source_function_in(ns, source, name, filename);
}

py::object source_function_in(py::handle ns, const char* source, const char* name, const char* filename) {
    py::object builtins = tc::module("builtins");
    attr(builtins, "exec")(attr(builtins, "compile")(source, filename, "exec"), ns);
    return ns[name];
}

namespace {
// Whether the error set is the parser's report that its recursion count went
// out of step ("AST constructor recursion depth mismatch (before=.., after=..)").
bool parses_crossed(const py::error_already_set& e) {
    if (!e.matches(PyExc_SystemError)) return false;
    const std::string message = py::str(e.value());
    return message.rfind("AST constructor recursion depth mismatch", 0) == 0;
}

// The parses of the process' own code take turns: one at a time on this
// road (the same thread may nest them: a query's guards may parse again).
// Waiting for a turn lets the GIL go, so the thread whose turn it is goes on.
class ParseTurn {
public:
    ParseTurn() {
        if (!turns().try_lock()) without_gil([] { turns().lock(); });
    }
    ~ParseTurn() { turns().unlock(); }
    ParseTurn(const ParseTurn&) = delete;
    ParseTurn& operator=(const ParseTurn&) = delete;

private:
    // A child forked while another thread had its turn starts with the turns free.
    static std::recursive_mutex& turns() {
        static const int registered = pthread_atfork(nullptr, nullptr, [] { g_turns = new std::recursive_mutex; });
        (void)registered;
        return *g_turns;
    }
    static inline std::recursive_mutex* g_turns = new std::recursive_mutex;
};
}  // namespace

py::object despite_parses_elsewhere(const std::function<py::object()>& fn) {
    ParseTurn turn;
    // A parse of other code (a thread of the user's own) can still meet one;
    // each attempt starts the count afresh, so a few attempts do.
    constexpr int kAttempts = 16;
    for (int attempt = 1;; ++attempt) {
        try {
            return fn();
        } catch (py::error_already_set& e) {
            if (attempt == kAttempts || !parses_crossed(e)) throw;
        }
    }
}

py::object parse_python(py::handle text, const char* filename, const char* mode) {
    return despite_parses_elsewhere([&] { return lookup("ast", "parse")(text, filename, mode); });
}

py::object literal_python(py::handle value) {
    py::object literal_eval = lookup("ast", "literal_eval");
    if (!PyUnicode_Check(value.ptr())) return literal_eval(value);
    // as the reader itself takes a text: leading blanks and tabs left out
    return literal_eval(parse_python(attr(value, "lstrip")(" \t"), "<unknown>", "eval"));
}

py::object literal_reader() {
    static py::object* reader = new py::object(py::cpp_function([](py::handle v) { return literal_python(v); }));
    return *reader;
}

}  // namespace tc
