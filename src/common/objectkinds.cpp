#include "objectkinds.hpp"

#include "errors.hpp"
#include "runtime.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

namespace tc {
namespace {

constexpr py::ssize_t kAhead = 64;  // objects lie scattered: their headers are asked for ahead

PyObject* object_at(const char* at, py::ssize_t stride, py::ssize_t i) {
    return *reinterpret_cast<PyObject* const*>(at + i * stride);
}

// The first place in [begin, end) whose object is no text of the host text
// type itself, or `end`. Reads each object's type alone, which nothing
// changes while the caller holds the GIL, so that helper threads may read too.
py::ssize_t first_not_text(const char* at, py::ssize_t stride, py::ssize_t begin, py::ssize_t end) {
    for (py::ssize_t i = begin; i < end; ++i) {
        if (i + kAhead < end) __builtin_prefetch(object_at(at, stride, i + kAhead));
        if (!PyUnicode_CheckExact(object_at(at, stride, i))) return i;
    }
    return end;
}

// The same over the whole array, a large one in parts on helper threads.
py::ssize_t first_not_text(const char* at, py::ssize_t stride, py::ssize_t n) {
    constexpr size_t kPerHelper = size_t{1} << 17;
    const auto rows = static_cast<size_t>(n);
    const size_t parts = parts_of(rows, kPerHelper, 8);
    std::vector<py::ssize_t> found(parts);
    std::vector<py::ssize_t> ends(parts);
    in_parts(rows, parts, [&](size_t p, size_t b, size_t e) {
        ends[p] = static_cast<py::ssize_t>(e);
        found[p] = first_not_text(at, stride, static_cast<py::ssize_t>(b), static_cast<py::ssize_t>(e));
    });
    for (size_t p = 0; p < parts; ++p) {
        if (found[p] != ends[p]) return found[p];
    }
    return n;
}

}  // namespace

namespace {

// The kinds of the plain objects of [begin, end): texts, host integers and
// floats of the host types themselves, None and pandas' NA, told by their
// types, addresses and float values alone (which nothing changes while the
// caller holds the GIL, so that helper threads may read them); `plain` false
// when the part holds any other object.
struct PlainKinds {
    bool others = false, integers = false, numbers = false, missing = false, plain = true;
};
PlainKinds plain_kinds(const char* at, py::ssize_t stride, py::ssize_t begin, py::ssize_t end, PyObject* na) {
    PlainKinds k;
    for (py::ssize_t i = begin; i < end; ++i) {
        if (i + kAhead < end) __builtin_prefetch(object_at(at, stride, i + kAhead));
        PyObject* o = object_at(at, stride, i);
        if (o == Py_None || o == na) {
            k.missing = true;
        } else if (PyUnicode_CheckExact(o)) {
            k.others = true;
        } else if (PyLong_CheckExact(o)) {
            k.integers = true;
        } else if (PyFloat_CheckExact(o)) {
            (std::isnan(PyFloat_AS_DOUBLE(o)) ? k.missing : k.numbers) = true;
        } else {
            k.plain = false;
            break;
        }
    }
    return k;
}

// The kinds of the objects before the first place from which object_kinds
// reads each object in order (returned): the start of the first part that
// holds an object other than a plain one, or whose kinds would make the
// column's mixed; the parts of a large column are read on helper threads.
// Up to that place the kinds are the ones the reading in order finds there.
py::ssize_t plain_prefix(const char* at, py::ssize_t stride, py::ssize_t n, PyObject* na, ObjectKinds& k) {
    constexpr size_t kPerHelper = size_t{1} << 17;
    const auto rows = static_cast<size_t>(n);
    const size_t parts = parts_of(rows, kPerHelper, 8);
    std::vector<PlainKinds> found(parts);
    std::vector<py::ssize_t> begins(parts);
    in_parts(rows, parts, [&](size_t p, size_t b, size_t e) {
        begins[p] = static_cast<py::ssize_t>(b);
        found[p] = plain_kinds(at, stride, static_cast<py::ssize_t>(b), static_cast<py::ssize_t>(e), na);
    });
    for (size_t p = 0; p < parts; ++p) {
        ObjectKinds t = k;
        t.others = t.others || found[p].others;
        t.integers = t.integers || found[p].integers;
        t.numbers = t.numbers || found[p].numbers;
        t.missing = t.missing || found[p].missing;
        if (!found[p].plain || t.mixed()) return begins[p];
        k = t;
    }
    return n;
}

}  // namespace

bool signalling_nan(PyObject* v) {
    if (!PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(tc::lookup("decimal", "Decimal").ptr()))) return false;
    PyObject* snan = PyObject_CallMethod(v, "is_snan", nullptr);
    if (!snan) throw py::error_already_set();
    Py_DECREF(snan);
    return snan == Py_True;
}

bool pandas_null(py::handle checknull, PyObject* v) {
    if (signalling_nan(v)) return true;
    return tc::truthy(checknull(py::handle(v)));
}

py::ssize_t first_not_text(const py::array& values) {
    return first_not_text(static_cast<const char*>(values.data()), values.strides(0), values.shape(0));
}

ObjectKinds object_kinds(const py::array& values) {
    py::object np = tc::module("numpy");
    py::object integer = np.attr("integer"), flag = np.attr("bool_"), complex = np.attr("complexfloating");
    py::object number = tc::lookup("numbers", "Number"), na = tc::lookup("pandas", "NA");
    py::object checknull = tc::lookup("pandas._libs.missing", "checknull");
    py::object dt = tc::module("datetime");
    py::tuple dated = py::make_tuple(dt.attr("date"), dt.attr("time"), dt.attr("timedelta"), np.attr("datetime64"),
                                     np.attr("timedelta64"), tc::lookup("pandas", "Period"));
    ObjectKinds k;
    const auto* at = static_cast<const char*>(values.data());
    const py::ssize_t n = values.shape(0), stride = values.strides(0);
    // a column of plain objects (texts, numbers, missing values) is told by
    // their types and values alone, on helper threads
    const py::ssize_t first = plain_prefix(at, stride, n, na.ptr(), k);
    for (py::ssize_t i = first; i < n; ++i) {
        if (i + kAhead < n) __builtin_prefetch(object_at(at, stride, i + kAhead));
        PyObject* o = object_at(at, stride, i);
        if (PyUnicode_CheckExact(o)) {
            k.others = true;
        } else if (PyLong_CheckExact(o)) {
            k.integers = true;
        } else if (o == Py_None || o == na.ptr()) {
            k.missing = true;
        } else if (PyFloat_Check(o)) {
            (std::isnan(PyFloat_AS_DOUBLE(o)) ? k.missing : k.numbers) = true;
        } else if (PyBool_Check(o) || py::isinstance(o, flag)) {
            k.numbers = true;
        } else if (py::isinstance(o, integer)) {
            k.integers = true;
        } else if (signalling_nan(o)) {
            k.numbers = true;  // each row computes it (pandas' own missing test signals on it)
        } else if (tc::truthy(checknull(py::handle(o)))) {
            k.missing = true;  // a Decimal's NaN, NaT
        } else if (py::isinstance(o, number)) {
            k.numbers = true;
            k.complex = k.complex || PyComplex_Check(o) || py::isinstance(o, complex);
        } else {
            k.others = true;
            k.dates = k.dates || py::isinstance(o, dated);
        }
        if (k.mixed()) break;
    }
    return k;
}

py::tuple kinds_as_tuple(const ObjectKinds& k) {
    return py::make_tuple(py::bool_(k.integers), py::bool_(k.numbers), py::bool_(k.missing), py::bool_(k.others));
}

ObjectKinds kinds_from_tuple(py::handle flags) {
    auto t = py::reinterpret_borrow<py::tuple>(flags);
    if (!py::isinstance<py::tuple>(flags) || t.size() != 4) {
        tc::raise(PyExc_TypeError, "The kinds of a column are a tuple of four flags");
    }
    ObjectKinds k;
    k.integers = tc::truthy(t[0]);
    k.numbers = tc::truthy(t[1]);
    k.missing = tc::truthy(t[2]);
    k.others = tc::truthy(t[3]);
    return k;
}

bool object_column_kinds(py::handle column, ObjectKinds& out) {
    py::object dtype = py::getattr(column, "dtype", py::none());
    if (!py::isinstance<py::dtype>(dtype) || py::reinterpret_borrow<py::dtype>(dtype).kind() != 'O' ||
        !py::hasattr(column, "to_numpy")) {
        return false;
    }
    py::object values = tc::attr(column, "to_numpy")();
    if (!py::isinstance<py::array>(values)) return false;
    auto arr = py::reinterpret_borrow<py::array>(values);
    if (arr.ndim() != 1 || arr.dtype().kind() != 'O') return false;
    out = object_kinds(arr);
    return true;
}

bool integers_exact_in_floats(PyObject* const* values, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        PyObject* v = values[i];
        if (!PyLong_Check(v) || PyBool_Check(v)) continue;
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow || x > (1LL << 53) || x < -(1LL << 53)) return false;
    }
    return true;
}

}  // namespace tc
