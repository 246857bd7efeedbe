#include "objectkinds.hpp"

#include "errors.hpp"
#include "runtime.hpp"

#include <cmath>
#include <cstring>

namespace tc {

ObjectKinds object_kinds(const py::array& values) {
    py::object np = tc::module("numpy");
    py::object integer = np.attr("integer"), flag = np.attr("bool_");
    py::object number = tc::lookup("numbers", "Number"), na = tc::lookup("pandas", "NA");
    py::object checknull = tc::lookup("pandas._libs.missing", "checknull");
    ObjectKinds k;
    const auto* at = static_cast<const char*>(values.data());
    const py::ssize_t n = values.shape(0), stride = values.strides(0);
    constexpr py::ssize_t kAhead = 8;  // objects lie scattered: their headers are asked for ahead
    for (py::ssize_t i = 0; i < n; ++i) {
        if (i + kAhead < n) __builtin_prefetch(*reinterpret_cast<PyObject* const*>(at + (i + kAhead) * stride));
        PyObject* o = *reinterpret_cast<PyObject* const*>(at + i * stride);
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
        } else if (tc::truthy(checknull(py::handle(o)))) {
            k.missing = true;  // a Decimal's NaN, NaT
        } else {
            (py::isinstance(o, number) ? k.numbers : k.others) = true;
        }
        if (k.mixed()) break;
    }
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

}  // namespace tc
