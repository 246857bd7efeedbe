// The text bound of "%" formatting: the length of `format % args` worked out
// from the format and the arguments before anything is formatted. Each
// conversion gives at most the larger of its width and its value's text
// (limited by a precision); widths and precisions may come from the
// arguments ("*"). For texts, bytes, numbers and containers of them the
// sizes are upper bounds worked out from what they hold; any other value is
// measured by making its text (as the formatting would). A result that stays
// within the bound is never refused.
#include "bounds.hpp"
#include "kernels.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tablecraft2::bounds {
namespace {

// Decimal digits of an integer, its sign included.
double int_digits(PyObject* v) {
    int overflow = 0;
    const long long small = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (small == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (!overflow) return small == 0 ? 1 : std::floor(std::log10(std::fabs(static_cast<double>(small)))) + 2;
    const int64_t bits = _PyLong_NumBits(v);
    if (bits < 0) throw py::error_already_set();
    return std::ceil(static_cast<double>(bits) * 0.30102999566398120) + 2;
}

// The length of a text made for the estimate; 0 when it cannot be made (the
// formatting, if it needs it, meets the same error).
double text_length(PyObject* text) {
    if (!text) {
        py::error_already_set e;
        if (tc::must_propagate(e)) throw e;
        return 0;
    }
    const double n = static_cast<double>(tc::chars(text).length);
    Py_DECREF(text);
    return n;
}

// The characters of one code point (or byte) inside the quotes of repr()
// (ascii_only: of ascii()); a quote counts as escaped.
double escaped_length(Py_UCS4 ch, bool ascii_only) {
    if (ch == '\\' || ch == '\'' || ch == '\t' || ch == '\n' || ch == '\r') return 2;
    if (ch >= 0x20 && ch < 0x7f) return 1;
    if (ch >= 0x80 && !ascii_only && Py_UNICODE_ISPRINTABLE(ch)) return 1;
    return ch < 0x100 ? 4 : ch < 0x10000 ? 6 : 10;
}

class Sizer {
public:
    explicit Sizer(bool bytes_format) : bytes_format_(bytes_format) {}

    ValueSize of(PyObject* v) {
        ValueSize s;
        if (PyBool_Check(v)) {
            s.str = s.repr = s.ascii = 5;
            s.number = 1;
            s.star = PyObject_IsTrue(v);
        } else if (PyLong_Check(v)) {
            s.number = int_digits(v);
            s.str = s.repr = s.ascii = PyLong_CheckExact(v) ? s.number : s.number + 32;
            s.star = kernels::int_limit(v);
        } else if (PyFloat_Check(v)) {
            const double d = std::fabs(PyFloat_AS_DOUBLE(v));
            s.number = std::isfinite(d) && d >= 1 ? std::floor(std::log10(d)) + 2 : 2;
            s.str = s.repr = s.ascii = PyFloat_CheckExact(v) ? 24 : 64;
        } else {
            const auto [repr, ascii] = reprs(v);
            s.repr = repr;
            s.ascii = ascii;
            const bool str_is_repr =
                PyTuple_Check(v) || PyList_Check(v) || PyDict_Check(v) || PyBytes_Check(v) || v == Py_None;
            s.str = PyUnicode_Check(v) ? static_cast<double>(tc::chars(v).length)
                    : str_is_repr      ? repr
                                       : text_length(PyObject_Str(v));
            if (!PyUnicode_Check(v) && !PyBytes_Check(v)) {
                s.number = 310;  // the whole part of any float
                if (!PyIndex_Check(v) && PyNumber_Check(v)) {
                    // a Decimal or a Fraction is made an integer as large as
                    // it is; one past the digit bound is nothing to format
                    Extent e;
                    e.forms = false;
                    e.value(v);
                    const double digits = std::floor(std::max(e.mag, 0.0)) + 2;
                    if (digits > s.number) s.number = digits > kMaxDigits ? kAll : digits;
                }
                if (PyIndex_Check(v)) {
                    if (auto i = py::reinterpret_steal<py::object>(PyNumber_Index(v))) {
                        s.number = int_digits(i.ptr());
                    } else {
                        py::error_already_set e;
                        if (tc::must_propagate(e)) throw e;
                    }
                }
            }
        }
        if (bytes_format_) {
            // %s and %b take the bytes of a bytes-like value, %r is %a
            s.repr = s.ascii;
            s.str = 0;
            if (PyBytes_Check(v)) {
                s.str = static_cast<double>(PyBytes_GET_SIZE(v));
            } else if (PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(v)), "__bytes__")) {
                if (auto b = py::reinterpret_steal<py::object>(PyObject_Bytes(v))) {
                    s.str = static_cast<double>(PyBytes_GET_SIZE(b.ptr()));
                } else {
                    py::error_already_set e;
                    if (tc::must_propagate(e)) throw e;
                }
            } else if (PyObject_CheckBuffer(v)) {
                Py_buffer view;
                if (PyObject_GetBuffer(v, &view, PyBUF_SIMPLE) == 0) {
                    s.str = static_cast<double>(view.len);
                    PyBuffer_Release(&view);
                } else {
                    PyErr_Clear();
                }
            }
        }
        return s;
    }

private:
    // (repr, ascii) lengths; containers are summed from their items, each
    // container once (shared items add their size again, as repr writes them again).
    std::pair<double, double> reprs(PyObject* v) {
        if (PyUnicode_Check(v)) {
            const int kind = tc::chars(v).kind;
            const void* data = tc::chars(v).data;
            const Py_ssize_t n = tc::chars(v).length;
            double repr = 2, ascii = 2;
            for (Py_ssize_t i = 0; i < n; ++i) {
                const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
                repr += escaped_length(ch, false);
                ascii += escaped_length(ch, true);
            }
            const double extra = PyUnicode_CheckExact(v) ? 0 : 32;
            return {repr + extra, ascii + extra};
        }
        if (PyBytes_Check(v)) {
            const auto* p = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(v));
            double n = 3 + (PyBytes_CheckExact(v) ? 0 : 32);
            for (Py_ssize_t i = 0; i < PyBytes_GET_SIZE(v); ++i) n += escaped_length(p[i] < 0x80 ? p[i] : 0x80, true);
            return {n, n};
        }
        if (v == Py_None) return {4, 4};
        const bool sequence = PyTuple_Check(v) || PyList_Check(v);
        if (!sequence && !PyDict_Check(v)) {
            if (PyLong_Check(v) || PyFloat_Check(v)) {
                const ValueSize s = of(v);
                return {s.repr, s.ascii};
            }
            return {text_length(PyObject_Repr(v)), text_length(PyObject_ASCII(v))};
        }
        if (auto it = containers_.find(v); it != containers_.end()) return it->second;
        if (depth_ > kMaxDepth) return {text_length(PyObject_Repr(v)), text_length(PyObject_ASCII(v))};
        containers_[v] = {5, 5};  // itself inside itself: "[...]"
        ++depth_;
        std::pair<double, double> total{3, 3};
        auto add = [&](PyObject* item, double separator) {
            const auto [r, a] = reprs(item);
            total.first += r + separator;
            total.second += a + separator;
        };
        if (sequence) {
            py::object items = checked(PySequence_Fast(v, ""));
            const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
            for (Py_ssize_t i = 0; i < n; ++i) add(PySequence_Fast_GET_ITEM(items.ptr(), i), 2);
        } else {
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(v, &pos, &key, &value)) {
                add(key, 2);
                add(value, 2);
            }
        }
        --depth_;
        containers_[v] = total;
        return total;
    }

    // Containers nested deeper are measured by the host's repr (and its
    // recursion limit), not on this thread's stack.
    static constexpr int kMaxDepth = 100;
    bool bytes_format_;
    int depth_ = 0;
    std::unordered_map<PyObject*, std::pair<double, double>> containers_;
};

// The arguments of one formatting, or of every row of a column of them (the
// larger size at each place).
struct Arguments {
    std::vector<ValueSize> items;  // by position
    ValueSize rest;                // any position after them
    ValueSize keyed;               // any value looked up by key, for many formattings
    py::handle mapping;            // the mapping of one formatting, looked up exactly

    void add(Sizer& sizer, py::handle args, bool single) {
        PyObject* a = args.ptr();
        if (PyTuple_Check(a)) {
            const Py_ssize_t n = PyTuple_GET_SIZE(a);
            if (items.size() < static_cast<size_t>(n)) items.resize(static_cast<size_t>(n));
            for (Py_ssize_t i = 0; i < n; ++i) items[static_cast<size_t>(i)].widen(sizer.of(PyTuple_GET_ITEM(a, i)));
            return;
        }
        if (items.empty()) items.resize(1);
        items[0].widen(sizer.of(a));
        if (single && PyMapping_Check(a) && !PyUnicode_Check(a) && !PyBytes_Check(a)) {
            mapping = args;
        } else if (PyDict_Check(a)) {
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(a, &pos, &key, &value)) keyed.widen(sizer.of(value));
        }
    }
};

template <class Read>
double formatted_length(Read at, Py_ssize_t n, const Arguments& args, Sizer& sizer, py::handle format) {
    double total = 0;
    size_t next = 0;
    auto next_arg = [&]() -> ValueSize { return next < args.items.size() ? args.items[next++] : args.rest; };
    auto number = [&](Py_ssize_t& i) {
        double v = 0;
        while (i < n && at(i) >= '0' && at(i) <= '9') v = v * 10 + static_cast<double>(at(i++) - '0');
        return v;
    };
    Py_ssize_t i = 0;
    while (i < n) {
        if (at(i++) != '%') {
            total += 1;
            continue;
        }
        if (i >= n) break;
        std::optional<ValueSize> keyed;
        if (at(i) == '(') {
            Py_ssize_t j = i + 1;
            int depth = 1;
            for (; j < n && depth > 0; ++j) depth += at(j) == '(' ? 1 : at(j) == ')' ? -1 : 0;
            if (depth > 0) break;
            keyed = args.mapping ? ValueSize{} : args.keyed;
            if (args.mapping) {
                py::object key = py::reinterpret_steal<py::object>(
                    PySequence_GetSlice(format.ptr(), i + 1, j - 1));
                PyObject* value = key ? PyObject_GetItem(args.mapping.ptr(), key.ptr()) : nullptr;
                if (value) {
                    keyed->widen(sizer.of(value));
                    Py_DECREF(value);
                } else {
                    PyErr_Clear();  // the formatting reports it
                }
            }
            i = j;
        }
        while (i < n && (at(i) == '-' || at(i) == '+' || at(i) == ' ' || at(i) == '#' || at(i) == '0')) ++i;
        double width = 0, precision = -1;
        if (i < n && at(i) == '*') {
            width = next_arg().star;
            ++i;
        } else {
            width = number(i);
        }
        if (i < n && at(i) == '.') {
            ++i;
            if (i < n && at(i) == '*') {
                precision = next_arg().star;
                ++i;
            } else {
                precision = number(i);
            }
        }
        if (i < n && (at(i) == 'h' || at(i) == 'l' || at(i) == 'L')) ++i;
        if (i >= n) break;
        const Py_UCS4 conversion = at(i++);
        if (conversion == '%') {
            total += 1;
            continue;
        }
        const ValueSize v = keyed ? *keyed : next_arg();
        auto cut = [&](double length) { return precision >= 0 ? std::min(length, precision) : length; };
        double length = 0;
        switch (conversion) {
            case 's':
            case 'b': length = cut(v.str); break;
            case 'r': length = cut(v.repr); break;
            case 'a': length = cut(v.ascii); break;
            case 'c': length = 1; break;
            case 'd':
            case 'i':
            case 'u': length = std::max(v.number, precision) + 1; break;
            case 'o':
            case 'x':
            case 'X': length = std::max(v.number * 1.2 + 1, precision) + 3; break;
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G': length = (precision >= 0 ? precision : 6) + 320; break;
            default: return total;  // the formatting refuses the conversion
        }
        total += std::max(length, width);
    }
    return total;
}

double length_of(py::handle format, const Arguments& args, Sizer& sizer) {
    PyObject* f = format.ptr();
    if (PyUnicode_Check(f)) {
        const int kind = tc::chars(f).kind;
        const void* data = tc::chars(f).data;
        return formatted_length([&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); },
                                tc::chars(f).length, args, sizer, format);
    }
    const auto* p = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(f));
    return formatted_length([&](Py_ssize_t i) { return static_cast<Py_UCS4>(p[i]); }, PyBytes_GET_SIZE(f), args,
                            sizer, format);
}

bool is_format(py::handle v) { return PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()); }

// A column of arguments, one per row: a Series, an array, a list or a tuple
// beside a column of formats.
bool is_argument_column(py::handle b) {
    return is_pandas_series(b) || (py::isinstance<py::array>(b) && py::reinterpret_borrow<py::array>(b).ndim() > 0) ||
           PyList_Check(b.ptr()) || PyTuple_Check(b.ptr());
}

// A text format beside pandas columns (one column, or a tuple holding
// columns and single values): each row formatted with its own values, as the
// per-row road formats them (the values as it hands them, each row bounded
// on its own), into a column of texts on the first column's labels. Nothing
// for other arguments.
std::optional<py::object> format_rows(py::handle format, py::handle args) {
    const bool tuple = PyTuple_Check(args.ptr());
    std::vector<py::handle> parts;
    if (tuple) {
        for (py::handle part : args) parts.push_back(part);
    } else {
        parts.push_back(args);
    }
    py::object first;
    std::vector<py::object> values(parts.size());
    // a function's values in a bare array are a column of the rows too (the
    // library would format the whole array into every row's text)
    std::vector<py::object> held;
    for (size_t k = 0; k < parts.size(); ++k) {
        if (bare_values(parts[k]) != 1) continue;
        py::handle like;
        for (py::handle p : parts) {
            if (is_pandas_series(p)) like = p;
        }
        held.push_back(bare_column(parts[k], like));
        parts[k] = held.back();
    }
    for (size_t k = 0; k < parts.size(); ++k) {
        if (!is_pandas_series(parts[k])) continue;
        if (!first) first = py::reinterpret_borrow<py::object>(parts[k]);
        if (py::len(parts[k]) != py::len(first)) return std::nullopt;
        values[k] = row_values(parts[k]);
    }
    if (!first) return std::nullopt;
    const auto n = static_cast<Py_ssize_t>(py::len(first));
    py::object out = numpy().attr("empty")(n, py::arg("dtype") = "object");
    auto* o = static_cast<PyObject**>(py::reinterpret_borrow<py::array>(out).mutable_data());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object row;
        if (tuple) {
            py::tuple t(parts.size());
            for (size_t k = 0; k < parts.size(); ++k) {
                t[k] = values[k] ? py::reinterpret_borrow<py::object>(values[k][py::int_(i)]) : py::reinterpret_borrow<py::object>(parts[k]);
            }
            row = t;
        } else {
            row = values[0][py::int_(i)];
        }
        check_text_length(format_length(format, row), "%");
        Py_XSETREF(o[i], checked(PyNumber_Remainder(format.ptr(), row.ptr())).release().ptr());
    }
    return series_like(out, first);
}

}  // namespace

double format_length_of(py::handle format, const std::vector<ValueSize>& items, const ValueSize& rest) {
    Sizer sizer(PyBytes_Check(format.ptr()));
    Arguments a;
    a.items = items;
    a.rest = rest;
    a.keyed = rest;
    return length_of(format, a, sizer);
}

double format_length(py::handle format, py::handle args) {
    Sizer sizer(PyBytes_Check(format.ptr()));
    Arguments a;
    a.add(sizer, args, true);
    return length_of(format, a, sizer);
}

py::object guarded_mod(py::handle a, py::handle b) {
    // a number's remainder (once per row on the row-wise road) at the operator's own cost; a number's by a
    // column is the column's storage's (Arrow's integers have no remainder of their own)
    if ((PyFloat_CheckExact(a.ptr()) || PyLong_CheckExact(a.ptr())) && !is_pandas_series(b) &&
        !py::isinstance<py::array>(b)) {
        return checked(PyNumber_Remainder(a.ptr(), b.ptr()));
    }
    // integers: exact on every storage, a zero divisor as an int64 column means it
    if (is_pandas_series(a) || is_pandas_series(b) || py::isinstance<py::array>(a) || py::isinstance<py::array>(b)) {
        if (auto r = int_arith('%', "The %", flags_as_integers(a), flags_as_integers(b))) return *r;
    }
    if (is_format(a)) {
        if (auto r = format_rows(a, b)) return *r;
        check_text_length(format_length(a, b), "%");
    } else if (py::object formats = object_values(a)) {
        // a column of formats: each row formatted with its own arguments (the
        // rows of a column beside it, paired by position where the library
        // pairs them so) or with the one value given
        py::list cells = formats.attr("ravel")().attr("tolist")();
        const Py_ssize_t n = PyList_GET_SIZE(cells.ptr());
        py::object rows;  // the arguments' rows, when a column of them is given
        bool paired = false;
        if (is_argument_column(b)) {
            rows = is_pandas_series(b) || py::isinstance<py::array>(b) ? b.attr("tolist")()
                                                                        : checked(PySequence_List(b.ptr()));
            paired = PyList_GET_SIZE(rows.ptr()) == n &&
                     !(is_pandas_series(a) && is_pandas_series(b) &&
                       !tc::truthy(tc::attr(a, "index").attr("equals")(tc::attr(b, "index"))));
        }
        Sizer sizers[2] = {Sizer(false), Sizer(true)};  // text and bytes formats
        std::optional<Arguments> shared[2];            // the arguments of every row, unpaired
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::handle cell = PyList_GET_ITEM(cells.ptr(), i);
            if (!is_format(cell)) continue;
            const int k = PyBytes_Check(cell.ptr()) ? 1 : 0;
            if (paired) {
                Arguments own;
                own.add(sizers[k], PyList_GET_ITEM(rows.ptr(), i), true);
                check_text_length(length_of(cell, own, sizers[k]), "%");
                continue;
            }
            if (!shared[k]) {
                shared[k].emplace();
                if (rows) {
                    for (py::handle row : rows) shared[k]->add(sizers[k], row, false);
                } else {
                    shared[k]->add(sizers[k], b, true);
                }
            }
            check_text_length(length_of(cell, *shared[k], sizers[k]), "%");
        }
    }
    return checked(PyNumber_Remainder(a.ptr(), b.ptr()));
}

}  // namespace tablecraft2::bounds
