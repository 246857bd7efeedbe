// The skip-unchanged index over a list of FileStatus records.
#include "statusindex.hpp"

#include "runtime.hpp"

#include <cmath>
#include <string>
#include <unordered_map>

namespace tc {

// Matches files by path against a private list of records, so that a file whose size and time
// agree can be skipped. The constructor copies the list and maps each text path to a position in
// it; unchanged then looks the path up and reads size and time from the record itself, so the map
// and the list must keep the same order.
struct StatusIndex::Impl {
    std::unordered_map<std::string, size_t> first;  // path -> index of its first entry
};

namespace {

// A key that tells texts apart exactly, lone surrogates (undecodable file
// names) included.
bool text_key(py::handle s, std::string& out) {
    if (!PyUnicode_Check(s.ptr())) return false;
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (p) {
        out.assign(p, static_cast<size_t>(n));
        return true;
    }
    // The failed UTF-8 conversion left a Python exception set, which must be cleared before the
    // next API call.
    PyErr_Clear();
    PyObject* b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass");
    if (!b) throw py::error_already_set();
    out.assign(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    out.push_back('\0');  // never equal to the key of a text without surrogates
    return true;
}

// Takes exact floats, and exact ints within 2^53 either way, which a double holds without
// rounding; for anything else, bools and subclasses included, it returns false and the caller
// falls back to Python arithmetic.
bool plain_number(py::handle v, double& out) {
    if (PyFloat_CheckExact(v.ptr())) {
        out = PyFloat_AS_DOUBLE(v.ptr());
        return true;
    }
    if (PyLong_CheckExact(v.ptr())) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (overflow || (x == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        if (x > (1LL << 53) || x < -(1LL << 53)) return false;
        out = static_cast<double>(x);
        return true;
    }
    return false;
}

}  // namespace

namespace {
py::list as_list(py::handle seq) {
    PyObject* l = PySequence_List(seq.ptr());
    if (!l) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
}
}  // namespace

StatusIndex::StatusIndex(py::handle statuses) : entries_(as_list(statuses)), impl_(std::make_shared<Impl>()) {
    std::string key;
    impl_->first.reserve(static_cast<size_t>(py::len(entries_)));
    size_t i = 0;
    for (py::handle entry : entries_) {
        // emplace keeps the position already stored, so the first of duplicate paths wins.
        if (text_key(attr(entry, "file_path"), key)) impl_->first.emplace(key, i);
        // Counts entries without a text path too, or later positions would point at the wrong
        // record.
        ++i;
    }
}

bool StatusIndex::unchanged(py::handle path, py::handle size, py::handle epoch) const {
    std::string key;
    if (!text_key(path, key)) return false;
    auto it = impl_->first.find(key);
    if (it == impl_->first.end()) return false;
    py::handle entry = PyList_GET_ITEM(entries_.ptr(), static_cast<Py_ssize_t>(it->second));
    py::object other_size = attr(entry, "file_size");
    // Gives -1 when the comparison itself raises, so that case is tested before the result is read
    // as a truth value.
    int same = PyObject_RichCompareBool(other_size.ptr(), size.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    if (!same) return false;
    py::object other_epoch = attr(entry, "file_epoch");
    double a = 0, b = 0;
    // Times 100.0 and 100.00005 count as equal, 100.0 and 100.0002 do not; a NaN compares false,
    // so the file counts as changed.
    if (plain_number(epoch, a) && plain_number(other_epoch, b)) return std::fabs(a - b) < 0.0001;
    py::object diff = module("builtins").attr("abs")(py::reinterpret_borrow<py::object>(epoch) - other_epoch);
    return diff < py::float_(0.0001);
}

}  // namespace tc
