#include "runtime.hpp"

#include "errors.hpp"

#include <unordered_map>

namespace tc {

PyObject* interned(const char* literal) {
    static auto* cache = new std::unordered_map<const char*, PyObject*>();  // guarded by the GIL
    auto it = cache->find(literal);
    if (it != cache->end()) return it->second;
    PyObject* s = PyUnicode_InternFromString(literal);
    if (!s) throw py::error_already_set();
    cache->emplace(literal, s);
    return s;
}

py::object attr(py::handle obj, const char* name) {
    PyObject* r = PyObject_GetAttr(obj.ptr(), interned(name));
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object module(const char* name) {
    // sys.modules first: a dictionary lookup instead of the import machinery.
    // A module that another thread is still importing is waited for through
    // the import machinery (which hands the importing thread itself the
    // partial module, as a circular import does).
    PyObject* mod = PyDict_GetItemWithError(PyImport_GetModuleDict(), interned(name));
    if (!mod && PyErr_Occurred()) throw py::error_already_set();
    if (mod && mod != Py_None) {
        PyObject* spec = PyObject_GetAttr(mod, interned("__spec__"));
        if (!spec) {
            PyErr_Clear();
            return py::reinterpret_borrow<py::object>(mod);
        }
        PyObject* init = PyObject_GetAttr(spec, interned("_initializing"));
        Py_DECREF(spec);
        if (!init) {
            PyErr_Clear();
            return py::reinterpret_borrow<py::object>(mod);
        }
        int busy = PyObject_IsTrue(init);
        Py_DECREF(init);
        if (busy < 0) throw py::error_already_set();
        if (!busy) return py::reinterpret_borrow<py::object>(mod);
    }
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
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);  // release even while an error is pending
    PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    if (!r) PyErr_WriteUnraisable(lock_.ptr());
    Py_XDECREF(r);
    PyErr_Restore(type, value, tb);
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
py::object json_loads(py::handle s) { return call_one("json", "loads", s); }

}  // namespace tc
