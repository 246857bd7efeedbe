// Joining and repetition (CONCAT, CONCATENATE, TEXTCONCAT, TEXTJOIN2,
// TEXTJOIN, REPT), conversion and character codes (TEXT, STR, CHAR, UNICHAR,
// CODE, UNICODE) and the value tests (T, TYPE, ISTEXT, ISNONTEXT, ISBLANK).
#include "families.hpp"
#include "text_kernels.hpp"
#include "bounds.hpp"
#include "objectkinds.hpp"

#include <pybind11/numpy.h>

#include <climits>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace tablecraft2 {
namespace {

using text::Elem;
using text::Kind;

constexpr long long kMaxRepeat = 100000000;  // longest text REPT makes

[[noreturn]] void no_first_value() { tc::raise(PyExc_IndexError, "tuple index out of range"); }

// The characters of every part one after another into `out`, each widened to
// the result's width (never narrower than the part's).
template <class Out>
void join_widen(Out* out, PyObject* const* parts, size_t n) {
    for (size_t k = 0; k < n; ++k) {
        PyObject* p = parts[k];
        const Py_ssize_t len = tc::chars(p).length;
        switch (tc::chars(p).kind) {
            case PyUnicode_1BYTE_KIND: {
                const Py_UCS1* in = tc::chars(p).ucs1();
                for (Py_ssize_t i = 0; i < len; ++i) out[i] = in[i];
                break;
            }
            case PyUnicode_2BYTE_KIND: {
                const Py_UCS2* in = tc::chars(p).ucs2();
                if constexpr (sizeof(Out) == 2) {
                    std::memcpy(out, in, static_cast<size_t>(len) * 2);
                } else {
                    for (Py_ssize_t i = 0; i < len; ++i) out[i] = in[i];
                }
                break;
            }
            default:  // only into a four-byte result
                if constexpr (sizeof(Out) == 4) std::memcpy(out, tc::chars(p).ucs4(), static_cast<size_t>(len) * 4);
                break;
        }
        out += len;
    }
}

// The texts of `parts` one after another (each an instance of the text type).
PyObject* join_texts(PyObject* const* parts, size_t n) {
    Py_ssize_t total = 0;
    Py_UCS4 maxchar = 0;
    for (size_t k = 0; k < n; ++k) {
        total += tc::chars(parts[k]).length;
        const Py_UCS4 m = tc::chars(parts[k]).max_char();
        if (m > maxchar) maxchar = m;
    }
    if (static_cast<double>(total) > bounds::kMaxChars) {
        PyErr_SetString(PyExc_ValueError, "CONCAT result longer than 100000000 characters");
        return nullptr;
    }
    PyObject* u = PyUnicode_New(total, maxchar);
    if (!u) return nullptr;
    Py_ssize_t at = 0;
    if (maxchar < 256) {  // every part one byte per character
        Py_UCS1* out = tc::new_chars(u).ucs1();
        for (size_t k = 0; k < n; ++k) {
            const Py_ssize_t len = tc::chars(parts[k]).length;
            std::memcpy(out + at, tc::chars(parts[k]).ucs1(), static_cast<size_t>(len));
            at += len;
        }
        return u;
    }
    if (tc::new_chars(u).kind == PyUnicode_2BYTE_KIND) {
        join_widen(tc::new_chars(u).ucs2(), parts, n);
    } else {
        join_widen(tc::new_chars(u).ucs4(), parts, n);
    }
    return u;
}

// str(v) for every value, joined with nothing between.
py::object trv_concat(const Call& c) {
    if (c.nrest == 0) no_first_value();
    std::vector<py::object> texts;
    std::vector<PyObject*> parts;
    texts.reserve(c.nrest);
    for (size_t k = 0; k < c.nrest; ++k) {
        texts.push_back(checked(PyObject_Str(c.rest[k])));
        parts.push_back(texts.back().ptr());
    }
    return checked(join_texts(parts.data(), parts.size()));
}

// The object values of a pandas column, element by element as the row-wise
// road hands them (Python scalars, the column's own missing value).
py::object text_join_object_values(py::handle col) {
    auto c = text::text_column(col);
    if (c) return c->values;
    return row_values(col);
}

// CONCAT where columns do not share one row order (arrays, other column
// types, other row labels): every value with an `astype` converted to text and
// added with the array module's `add`, rows aligned as that addition aligns them.
py::object concat_general(const Call& c) {
    py::object mod = array_module(c.rest[0]);
    py::object str_type = stdlib("builtins", "str");
    auto as_text = [&](py::handle v) -> py::object {
        if (py::hasattr(v, "astype")) return v.attr("astype")(str_type);
        return checked(PyObject_Str(v.ptr()));
    };
    py::object acc = as_text(c.rest[0]);
    for (size_t k = 1; k < c.nrest; ++k) acc = mod.attr("add")(acc, as_text(c.rest[k]));
    return acc;
}

// CONCAT over columns: in every row the texts of the row's values (a column's
// element, or a constant) joined as the row-wise form joins them.
py::object trv_concat_fast(const Call& c) {
    if (c.nrest == 0) no_first_value();
    std::vector<py::object> cols(c.nrest);
    py::object first;
    bool all_pandas = true;
    for (size_t k = 0; k < c.nrest; ++k) {
        if (is_pandas_series(c.rest[k])) {
            if (!first) first = py::reinterpret_borrow<py::object>(c.rest[k]);
        } else if (py::hasattr(c.rest[k], "astype")) {
            all_pandas = false;
        }
    }
    if (!first) return all_pandas ? trv_concat(c) : concat_general(c);
    py::object index = tc::attr(first, "index");
    py::object name = tc::attr(first, "name");
    const auto n = static_cast<size_t>(py::len(first));
    std::vector<PyObject**> data(c.nrest, nullptr);
    std::vector<Py_ssize_t> strides(c.nrest, 0);
    std::vector<py::object> consts(c.nrest);
    for (size_t k = 0; k < c.nrest; ++k) {
        if (!is_pandas_series(c.rest[k])) {
            consts[k] = checked(PyObject_Str(c.rest[k]));
            continue;
        }
        py::handle s(c.rest[k]);
        if (py::len(s) != n || !tc::truthy(tc::attr(s, "index").attr("equals")(index))) {
            all_pandas = false;
            break;
        }
        if (!tc::attr(s, "name").equal(name)) name = py::none();
        cols[k] = text_join_object_values(s);
        auto arr = py::reinterpret_borrow<py::array>(cols[k]);
        data[k] = static_cast<PyObject**>(const_cast<void*>(arr.data()));
        strides[k] = arr.strides(0);
    }
    if (!all_pandas) return concat_general(c);
    py::object out = numpy().attr("empty")(n, py::arg("dtype") = "object");
    auto* o = static_cast<PyObject**>(py::reinterpret_borrow<py::array>(out).mutable_data());
    std::vector<PyObject*> parts(c.nrest);
    // Text forms of non-text values, by object (None, NaN and numbers repeat).
    // Each argument has a table of its own: a row's parts all stay alive until
    // the row is joined, so one part's conversion never replaces another's.
    constexpr size_t kSlots = 1024;
    std::vector<PyObject*> conv_key(kSlots * c.nrest, nullptr);
    std::vector<py::object> conv_text(kSlots * c.nrest);
    auto text_of = [&](size_t k, PyObject* v) -> PyObject* {
        if (PyUnicode_CheckExact(v)) return v;
        const size_t slot = k * kSlots + ((reinterpret_cast<uintptr_t>(v) >> 4) & (kSlots - 1));
        if (conv_key[slot] != v) {
            conv_text[slot] = checked(PyObject_Str(v));
            conv_key[slot] = v;
        }
        return conv_text[slot].ptr();
    };
    // Whole rows repeat too: the joined text of the last row seen with the
    // same objects in each slot is used again.
    constexpr size_t kMaxKey = 4;
    size_t ncols = 0;
    for (size_t k = 0; k < c.nrest; ++k) ncols += data[k] ? 1 : 0;
    const bool memo = ncols <= kMaxKey;
    std::vector<PyObject*> row_key(kSlots * kMaxKey, nullptr);
    std::vector<PyObject*> row_text(kSlots, nullptr);
    PyObject* key[kMaxKey] = {};
    for (size_t i = 0; i < n; ++i) {
        if (i + text::kAhead < n) {
            for (size_t k = 0; k < c.nrest; ++k) {
                if (data[k]) {
                    text::prefetch_text(*reinterpret_cast<PyObject**>(
                        reinterpret_cast<char*>(data[k]) + static_cast<Py_ssize_t>(i + text::kAhead) * strides[k]));
                }
            }
        }
        size_t nk = 0;
        uintptr_t h = 0;
        for (size_t k = 0; k < c.nrest; ++k) {
            if (!data[k]) {
                parts[k] = consts[k].ptr();
                continue;
            }
            PyObject* v = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(data[k]) +
                                                        static_cast<Py_ssize_t>(i) * strides[k]);
            if (memo) {
                key[nk++] = v;
                h = (h ^ (reinterpret_cast<uintptr_t>(v) >> 4)) * 0x9E3779B97F4A7C15ull;
            }
            parts[k] = v;
        }
        size_t slot = 0;
        if (memo) {
            slot = (h >> 20) & (kSlots - 1);
            if (row_text[slot] && std::equal(key, key + nk, row_key.begin() + static_cast<std::ptrdiff_t>(slot * kMaxKey))) {
                Py_INCREF(row_text[slot]);
                Py_XDECREF(o[i]);
                o[i] = row_text[slot];
                continue;
            }
        }
        for (size_t k = 0; k < c.nrest; ++k) parts[k] = text_of(k, parts[k]);
        PyObject* r = join_texts(parts.data(), parts.size());
        if (!r) throw py::error_already_set();
        Py_XDECREF(o[i]);
        o[i] = r;
        if (memo) {
            std::copy(key, key + nk, row_key.begin() + static_cast<std::ptrdiff_t>(slot * kMaxKey));
            row_text[slot] = r;  // borrowed: the result array holds it
        }
    }
    return pandas().attr("Series")(out, py::arg("index") = index, py::arg("name") = name, py::arg("copy") = false);
}

py::object trv_textjoin(const Call& c) {
    PyObject* delim = c.v[0];
    PyObject* ignore = c.v[1];
    if (c.nrest == 0) return py::str("");
    py::object acc = py::str("");
    PyObject* first = c.rest[0];
    if (!PyFloat_CheckExact(first)) {
        if (first != Py_None && !PyUnicode_CheckExact(first)) {
            tc::raise(PyExc_TypeError, std::string("Expected unicode, got ") + Py_TYPE(first)->tp_name);
        }
        acc = py::reinterpret_borrow<py::object>(first);
    }
    for (size_t k = 1; k < c.nrest; ++k) {
        PyObject* v = c.rest[k];
        if (PyFloat_CheckExact(v)) continue;
        if (tc::truthy(ignore)) {
            if (v == Py_None) continue;
            Py_ssize_t len = PyObject_Length(v);
            if (len < 0) throw py::error_already_set();
            if (len == 0) continue;
        }
        py::object t = checked(PyObject_Str(v));
        if (PyUnicode_Check(acc.ptr()) && PyUnicode_Check(delim)) {
            // refused before the joined text passes the bound
            bounds::check_text_length(static_cast<double>(tc::chars(acc).length) +
                                          static_cast<double>(tc::chars(delim).length) +
                                          static_cast<double>(tc::chars(t).length),
                                      "TEXTJOIN");
        }
        acc = checked(PyNumber_Add(acc.ptr(), delim));
        acc = checked(PyNumber_Add(acc.ptr(), t.ptr()));
    }
    return acc;
}

// t repeated n times, refused over the longest text REPT makes.
PyObject* repeat_one(PyObject* t, long long n) {
    if (n <= 0) return PyUnicode_New(0, 0);
    const Py_ssize_t len = tc::chars(t).length;
    if (len > 0 && n > kMaxRepeat / len) {
        PyErr_SetString(PyExc_ValueError, "REPT result longer than 100000000 characters");
        return nullptr;
    }
    return PySequence_Repeat(t, len == 0 ? 0 : static_cast<Py_ssize_t>(n));
}

long long repeat_count(PyObject* n) {
    int overflow = 0;
    long long k = PyLong_AsLongLongAndOverflow(n, &overflow);
    if (k == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) return overflow > 0 ? LLONG_MAX : -1;
    return k;
}

py::object trv_rept(const Call& c) { return checked(repeat_one(c.v[0], repeat_count(c.v[1]))); }

py::object trv_rept_fast(const Call& c) {
    const long long n = repeat_count(c.v[3]);
    py::object column = text::string_column(c.v[0], c.v[1], c.v[2]);
    py::object count = py::reinterpret_borrow<py::object>(c.v[3]);
    auto r = text::map_column(column, Kind::TEXT, [&](PyObject* s) { return text::text_elem(repeat_one(s, n)); });
    if (r) return *r;
    return text::accessor(column, "repeat", {count});
}

// ---- conversion and codes -----------------------------------------------------
// col.astype(str) for a text column (object or "string") whose elements are
// texts, None, floats or pandas' NA: a text stays the same object, any of the
// others becomes its host text. nullopt for any other element.
// The host texts of None, pandas' NA and floats, as str() gives them: those
// of None, NA and NaN made once and given out again (a new reference).
class MissingTexts {
public:
    PyObject* operator()(PyObject* v) {
        py::object* once = v == Py_None ? &none_ : v == na_ ? &na_text_
                           : std::isnan(PyFloat_AS_DOUBLE(v)) ? &nan_ : nullptr;
        if (once && *once) return Py_NewRef(once->ptr());
        PyObject* t = PyObject_Str(v);
        if (!t) throw py::error_already_set();
        if (once) *once = py::reinterpret_borrow<py::object>(t);
        return t;
    }
    // whether v is one of those elements
    bool takes(PyObject* v) const { return v == Py_None || v == na_ || PyFloat_CheckExact(v); }

private:
    PyObject* na_ = pandas().attr("NA").ptr();
    py::object none_, na_text_, nan_;
};

std::optional<py::object> text_astype_str(py::handle col) {
    // Arrow and NaN-marked storages are read as host texts too: their own
    // conversion goes through fixed-width arrays, which drop trailing NULs
    auto tc_col = text::any_text_column(col);
    if (!tc_col) return std::nullopt;
    MissingTexts missing;
    py::object nan = py::float_(std::nan(""));
    const size_t n = tc_col->n;
    // made by numpy's C API, the array's slots start empty: each is written
    // once (np.empty would fill them with None first)
    py::object out = py::array(py::dtype("O"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)});
    auto* o = static_cast<PyObject**>(py::reinterpret_borrow<py::array>(out).mutable_data());
    for (size_t i = 0; i < n; ++i) {
        if (i + text::kAhead < n) text::prefetch_text(tc_col->at(i + text::kAhead));
        PyObject* v = tc_col->at(i);
        if (PyUnicode_CheckExact(v)) {
            o[i] = Py_NewRef(v);
        } else if (missing.takes(v)) {
            // a storage that marks missing values with NaN writes them so
            o[i] = missing(tc_col->nan_missing && !PyFloat_Check(v) ? nan.ptr() : v);
        } else {
            return std::nullopt;
        }
    }
    return series_like(out, col);
}

py::object str_objects(const py::array& a);

// Whether a column's texts are those of its values as the per-row road hands
// them (row_values) rather than numpy's: pandas' own storages (nullable,
// Arrow, categorical, ...), whose numpy form is floats for integers with a
// missing value and arrays for list cells; dates and durations, whose numpy
// texts are not pandas' values' texts; floats narrower than the host's.
bool texts_by_row(py::handle col) {
    if (!is_pandas_series(col)) return false;
    py::object dtype = tc::attr(col, "dtype");
    if (!py::isinstance<py::dtype>(dtype)) {
        // text storages hold their texts as they are (and their missing value): numpy's form of them is the same
        if (std::string_view(Py_TYPE(dtype.ptr())->tp_name) == "StringDtype") return false;
        return arrow_text_offsets(dtype) == 0;
    }
    const auto dt = py::reinterpret_borrow<py::dtype>(dtype);
    return dt.kind() == 'M' || dt.kind() == 'm' || (dt.kind() == 'f' && dt.itemsize() != 8);
}

py::object trv_text_fast(const Call& c) {
    py::object pdx = own("get_pdx")(py::handle(c.v[0]));
    py::object col = own("get_column")(pdx, py::handle(c.v[1]), py::str(""), py::handle(c.v[2]));
    if (auto fast = text_astype_str(col)) return *fast;
    if (texts_by_row(col)) return series_like(str_objects(py::reinterpret_borrow<py::array>(row_values(col))), col);
    // objects: each one's own text, as STR gives it (pandas' conversion decodes bytes)
    if (is_pandas_series(col) && tc::attr(tc::attr(col, "dtype"), "kind").equal(py::str("O"))) {
        return series_like(str_objects(py::reinterpret_borrow<py::array>(tc::attr(col, "to_numpy")())), col);
    }
    return col.attr("astype")(stdlib("builtins", "str"));
}
// The host's text conversion (STR, and TEXT whose format is ignored: the
// value of any kind as its text, as the vectorised forms give it); a text
// subtype whose conversion returns itself fails the declared text result.
py::object trv_str(const Call& c) {
    py::object out = checked(PyObject_Str(c.v[0]));
    check_result(out, &PyUnicode_Type, "unicode");
    return out;
}
// The host text of every element (texts themselves), as numpy's conversion
// to text writes them, in an object array: memory in proportion to the texts,
// never a fixed-width array as wide as the longest, and a text ending in NUL
// keeps it.
py::object str_objects(const py::array& a) {
    py::object flat = py::reinterpret_borrow<py::object>(a).attr("ravel")();
    auto in = py::reinterpret_borrow<py::array>(flat);
    const auto n = static_cast<size_t>(in.size());
    const char* d = static_cast<const char*>(in.data());
    const Py_ssize_t stride = in.ndim() ? in.strides(0) : 0;
    auto at = [&](size_t i) { return *reinterpret_cast<PyObject* const*>(d + static_cast<Py_ssize_t>(i) * stride); };
    MissingTexts missing;
    // made by numpy's C API, the array's slots start empty (np.empty would
    // fill them with None, whose count every filled slot would then write)
    py::object out = py::array(py::dtype("O"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)});
    auto* o = static_cast<PyObject**>(py::reinterpret_borrow<py::array>(out).mutable_data());
    for (size_t i = 0; i < n; ++i) {
        if (i + text::kAhead < n) text::prefetch_text(at(i + text::kAhead));
        PyObject* v = at(i);
        PyObject* t = PyUnicode_CheckExact(v) ? Py_NewRef(v) : missing.takes(v) ? missing(v) : PyObject_Str(v);
        if (!t) throw py::error_already_set();
        Py_XSETREF(o[i], t);
    }
    return out.attr("reshape")(tc::attr(a, "shape"));
}

py::object trv_str_fast(const Call& c) {
    py::handle col(c.v[2]);
    // a column of pandas' own storage: a column of texts on its labels, as TEXT gives it
    if (texts_by_row(col)) return series_like(str_objects(py::reinterpret_borrow<py::array>(row_values(col))), col);
    // a function's nullable result (an array of pandas' own, no Series): the
    // texts of its values as each row has them (its missing value's "<NA>")
    if (is_masked_array(col)) return str_objects(py::reinterpret_borrow<py::array>(row_values(col)));
    // numpy's dates and durations given bare (IF's result): the texts of the
    // values each row holds (pandas' own), not numpy's
    if (py::isinstance<py::array>(col) && py::reinterpret_borrow<py::array>(col).ndim() == 1 &&
        std::strchr("Mm", py::reinterpret_borrow<py::array>(col).dtype().kind())) {
        return str_objects(py::reinterpret_borrow<py::array>(row_values(pandas().attr("array")(col))));
    }
    py::object mod = array_module(col);
    py::object arr = py::isinstance(col, mod.attr("ndarray")) ? py::reinterpret_borrow<py::object>(col)
                                                              : mod.attr("array")(col);
    if (py::isinstance<py::array>(arr)) {
        auto a = py::reinterpret_borrow<py::array>(arr);
        // numbers, flags, dates: numpy's own texts of them (as wide as the
        // dtype's longest text, not the data's), kept as objects
        py::object texts = a.dtype().kind() == 'O' ? str_objects(a)
                                                   : arr.attr("astype")(stdlib("builtins", "str")).attr("astype")("object");
        // a pandas column gives a column on its labels, which the text forms take
        return is_pandas_series(col) && a.ndim() == 1 ? series_like(texts, col) : texts;
    }
    return arr.attr("astype")(stdlib("builtins", "str"));
}

py::object trv_char(const Call& c) { return call(stdlib("builtins", "chr"), {c.v[0]}); }

// chr of every code of the column, the row-wise road's refusals included; a
// missing code of a nullable column gives pandas' missing value, as each row.
// (a column of floats holding whole numbers: those codes, as each row reads them; `fn` names the function)
py::object codes_to_chars(const Call& c, const char* fn) {
    py::object codes_given = is_pandas_series(c.v[2]) ? bounds::refuse_unless_integers(c.v[2], "n", fn)
                                                      : py::reinterpret_borrow<py::object>(c.v[2]);
    py::handle col(codes_given);
    py::object chr = stdlib("builtins", "chr");
    const bool series = is_pandas_series(col);
    if (!series && !py::isinstance<py::array>(col)) {
        if (!PyLong_CheckExact(col.ptr())) tc::check_exact(col, &PyLong_Type, "n");
        return call(chr, {col.ptr()});
    }
    py::list codes = col.attr("tolist")();
    const auto n = static_cast<size_t>(PyList_GET_SIZE(codes.ptr()));
    py::object out = numpy().attr("empty")(n, py::arg("dtype") = "object");
    auto* o = static_cast<PyObject**>(py::reinterpret_borrow<py::array>(out).mutable_data());
    PyObject* na = pandas().attr("NA").ptr();
    for (size_t i = 0; i < n; ++i) {
        PyObject* v = PyList_GET_ITEM(codes.ptr(), static_cast<Py_ssize_t>(i));
        py::object host = bounds::numpy_integer(v);
        if (host) v = host.ptr();
        if (!PyLong_CheckExact(v) && v != na) tc::check_exact(v, &PyLong_Type, "n");
        PyObject* ch = v == na ? Py_NewRef(na) : PyObject_CallOneArg(chr.ptr(), v);
        if (!ch) throw py::error_already_set();
        Py_XDECREF(o[i]);
        o[i] = ch;
    }
    if (!series) return out;
    return pandas().attr("Series")(out, py::arg("index") = tc::attr(col, "index"), py::arg("name") = tc::attr(col, "name"),
                                   py::arg("copy") = false);
}

py::object trv_char_fast(const Call& c) { return codes_to_chars(c, "CHAR"); }
py::object trv_unichar_fast(const Call& c) { return codes_to_chars(c, "UNICHAR"); }

py::object trv_code(const Call& c) {
    const Py_ssize_t n = tc::chars(c.v[0]).length;
    if (n == 0) tc::raise(PyExc_ValueError, "only single character unicode strings can be converted to Py_UCS4, got length 0");
    return py::int_(tc::chars(c.v[0]).at(0));
}

// ---- value tests ----------------------------------------------------------------
py::object trv_t(const Call& c) {
    PyObject* f = PyFloat_FromString(c.v[0]);
    if (f) {
        Py_DECREF(f);
        return py::str("");
    }
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(c.v[0]);
}
py::object trv_type(const Call& c) {
    return tc::attr(reinterpret_cast<PyObject*>(Py_TYPE(c.v[0])), "__name__");
}
py::object trv_istext(const Call& c) { return py::bool_(PyUnicode_Check(c.v[0])); }
py::object trv_isnontext(const Call& c) { return py::bool_(!PyUnicode_Check(c.v[0])); }

py::object isblank_one(PyObject* t) {
    if (PyUnicode_Check(t)) return py::bool_(tc::chars(t).length == 0);
    if (t == Py_None || tc::signalling_nan(t)) return py::bool_(true);  // a NaN, as IFNA takes it
    return pandas().attr("isna")(py::handle(t));
}
py::object trv_isblank(const Call& c) { return isblank_one(c.v[0]); }

// Missing values and the empty text, element by element.
py::object trv_isblank_fast(const Call& c) {
    py::handle col(c.v[2]);
    const bool series = is_pandas_series(col);
    if (!series && !py::isinstance<py::array>(col)) return isblank_one(col.ptr());
    auto tc_col = text::column_texts(col);
    if (tc_col) {  // one pass: a text is blank when empty, anything else when pandas calls it missing
        py::object na = pandas().attr("NA");
        py::object checknull = stdlib("pandas._libs.missing", "checknull");
        py::object flags = numpy().attr("empty")(tc_col->n, py::arg("dtype") = "bool");
        auto* o = static_cast<bool*>(py::reinterpret_borrow<py::array>(flags).mutable_data());
        for (size_t i = 0; i < tc_col->n; ++i) {
            if (i + text::kAhead < tc_col->n) text::prefetch_text(tc_col->at(i + text::kAhead));
            PyObject* v = tc_col->at(i);
            o[i] = PyUnicode_Check(v) ? tc::chars(v).length == 0 : text::is_missing(v, na.ptr(), checknull.ptr());
        }
        return series_like(flags, col);
    }
    py::object isna = pandas().attr("isna")(bounds::nan_as_missing(col));
    py::object values;
    if (!series && py::reinterpret_borrow<py::array>(col).dtype().kind() == 'O') {
        values = py::reinterpret_borrow<py::object>(col);
    } else {
        return isna;
    }
    py::object flags = series ? tc::attr(isna, "to_numpy")() : isna;
    auto arr = py::reinterpret_borrow<py::array>(values);
    auto out = py::reinterpret_borrow<py::array>(flags);
    const auto n = static_cast<size_t>(arr.shape(0));
    const char* d = static_cast<const char*>(arr.data());
    auto* o = static_cast<bool*>(out.mutable_data());
    for (size_t i = 0; i < n; ++i) {
        PyObject* v = *reinterpret_cast<PyObject* const*>(d + static_cast<Py_ssize_t>(i) * arr.strides(0));
        if (PyUnicode_Check(v) && tc::chars(v).length == 0) o[i] = true;
    }
    return series ? series_like(out, col) : flags;
}

}  // namespace

void add_text_join_bodies(std::vector<BodyEntry>& out) {
    static const BodyEntry kEntries[] = {
        {"trv_concat", trv_concat}, {"trv_concat_fast", trv_concat_fast},
        {"trv_concatenate", trv_concat}, {"trv_concatenate_fast", trv_concat_fast},
        {"trv_textconcat", trv_concat}, {"trv_textconcat_fast", trv_concat_fast},
        {"trv_textjoin2", trv_concat}, {"trv_textjoin2_fast", trv_concat_fast},
        {"trv_textjoin", trv_textjoin}, {"trv_rept", trv_rept}, {"trv_rept_fast", trv_rept_fast},
        {"trv_text", trv_str}, {"trv_text_fast", trv_text_fast}, {"trv_str", trv_str}, {"trv_str_fast", trv_str_fast},
        {"trv_char", trv_char}, {"trv_char_fast", trv_char_fast}, {"trv_unichar", trv_char},
        {"trv_unichar_fast", trv_unichar_fast}, {"trv_code", trv_code}, {"trv_unicode", trv_code},
        {"trv_t", trv_t}, {"trv_type", trv_type}, {"trv_istext", trv_istext}, {"trv_isnontext", trv_isnontext},
        {"trv_isblank", trv_isblank}, {"trv_isblank_fast", trv_isblank_fast},
    };
    for (const auto& e : kEntries) out.push_back(e);
}

}  // namespace tablecraft2
