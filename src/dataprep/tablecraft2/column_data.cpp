#include "column_data.hpp"
#include "bounds.hpp"

#include "kernels.hpp"

#include <immintrin.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <vector>

namespace tablecraft2::coldata {
namespace {

// The call numpy.<ufunc>(a, b[, out], dtype=dtype) (no keyword for a null dtype).
py::object call_with_dtype(py::handle fn, PyObject* a, PyObject* b, const char* dtype, PyObject* out = nullptr) {
    py::str kind(dtype ? dtype : "");
    py::tuple names = py::make_tuple(py::str("dtype"));
    PyObject* args[] = {a, b, out ? out : kind.ptr(), kind.ptr()};
    const size_t positional = out ? 3 : 2;
    PyObject* r = PyObject_Vectorcall(fn.ptr(), args, positional, dtype ? names.ptr() : nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// A number the ufunc takes beside a column as pandas passes it on (the host's
// numbers; numpy's scalars take pandas' road).
bool plain_number(py::handle x) {
    return PyFloat_CheckExact(x.ptr()) || PyLong_CheckExact(x.ptr()) || PyBool_Check(x.ptr());
}

// The storage of a pandas column of numbers or flags: 'a' Arrow's, 'p'
// numpy's or pandas' nullable ones; 0 for anything else.
char number_storage(PyObject* v) {
    if (!is_pandas_series(v)) return 0;
    py::object dtype = tc::attr(v, "dtype");
    py::object kind = py::getattr(dtype, "kind", py::none());
    if (!PyUnicode_Check(kind.ptr()) || PyUnicode_GetLength(kind.ptr()) != 1) return 0;
    const Py_UCS4 k = PyUnicode_ReadChar(kind.ptr(), 0);
    if (k != 'b' && k != 'i' && k != 'u' && k != 'f') return 0;
    return std::strcmp(Py_TYPE(dtype.ptr())->tp_name, "ArrowDtype") == 0 ? 'a' : 'p';
}

// An Arrow column of numbers or flags as pandas' nullable column of its own
// type, the values and the mask taken apart exactly.
py::object nullable_of_arrow(py::handle x) {
    py::object dtype = tc::attr(tc::attr(x, "dtype"), "numpy_dtype");
    const char kind = py::reinterpret_borrow<py::dtype>(dtype).kind();
    py::object fill = kind == 'b' ? py::object(py::bool_(false)) : py::object(py::int_(0));
    py::object values = tc::attr(x, "to_numpy")(py::arg("dtype") = dtype, py::arg("na_value") = fill);
    py::object mask = numpy().attr("asarray")(tc::attr(x, "isna")(), py::arg("dtype") = "bool");
    const char* array = kind == 'b' ? "BooleanArray" : kind == 'f' ? "FloatingArray" : "IntegerArray";
    py::object made = tc::lookup("pandas.arrays", array)(values, mask);
    return tc::attr(series_like(made, x), "__finalize__")(x);
}

// What a column of instants or durations is to one storage: 'a' for Arrow's
// timestamps and durations, 'p' for numpy's and pandas' own (zoned ones
// included), 0 for anything else (Arrow's dates and times of day are the
// date and time objects each row reads, never instants).
char instant_storage(PyObject* v) {
    if (!is_pandas_series(v)) return 0;
    py::object dtype = tc::attr(v, "dtype");
    if (std::strcmp(Py_TYPE(dtype.ptr())->tp_name, "ArrowDtype") != 0) {
        py::object kind = py::getattr(dtype, "kind", py::none());
        return kind.equal(py::str("M")) || kind.equal(py::str("m")) ? 'p' : 0;
    }
    py::object type = tc::attr(dtype, "pyarrow_dtype");
    const bool instants = tc::truthy(tc::lookup("pyarrow.types", "is_timestamp")(type)) ||
                          tc::truthy(tc::lookup("pyarrow.types", "is_duration")(type));
    return instants ? 'a' : 0;
}

// An Arrow column of timestamps or durations as numpy's of the same unit
// (pandas' own zoned storage for a zoned one): every value Arrow's unit holds
// is one numpy's holds, a missing cell NaT.
py::object numpy_of_arrow_instants(py::handle x) {
    py::object type = tc::attr(tc::attr(x, "dtype"), "pyarrow_dtype");
    const std::string unit = py::str(tc::attr(type, "unit"));
    if (tc::truthy(tc::lookup("pyarrow.types", "is_duration")(type))) {
        return tc::attr(x, "astype")("timedelta64[" + unit + "]");
    }
    py::object tz = tc::attr(type, "tz");
    if (tz.is_none()) return tc::attr(x, "astype")("datetime64[" + unit + "]");
    return tc::attr(x, "astype")(tc::lookup("pandas", "DatetimeTZDtype")(py::str(unit), tz));
}

}  // namespace

NumpyQuiet::NumpyQuiet(bool refusals_only) {
    py::object errstate = tc::attr(numpy(), "errstate");
    state_ = refusals_only ? errstate(py::arg("invalid") = "ignore", py::arg("divide") = "ignore",
                                      py::arg("over") = "ignore")
                           : errstate(py::arg("all") = "ignore");
    tc::attr(state_, "__enter__")();
}

NumpyQuiet::~NumpyQuiet() {
    // the error of the work done meanwhile, if any, is kept past __exit__
    tc::cleanup_python([this] {
        try {
            tc::attr(state_, "__exit__")(py::none(), py::none(), py::none());
        } catch (py::error_already_set&) {
            // numpy's settings are a context variable: nothing is left to restore
        }
    });
}

char Data::kind() const { return py::reinterpret_borrow<py::array>(values).dtype().kind(); }
size_t Data::itemsize() const { return static_cast<size_t>(py::reinterpret_borrow<py::array>(values).itemsize()); }

py::object native_order(py::object values) {
    constexpr char foreign = std::endian::native == std::endian::little ? '>' : '<';
    const py::dtype dt = py::reinterpret_borrow<py::array>(values).dtype();
    if (dt.byteorder() != foreign) return values;
    return tc::attr(values, "astype")(tc::attr(dt, "newbyteorder")("="));
}

std::optional<Data> data_of(py::handle col, const char* kinds) {
    Data d;
    if (is_exact_ndarray(col)) {
        d.values = py::reinterpret_borrow<py::object>(col);
    } else if (is_exact_series(col)) {
        // pandas gives a result the attrs and flags of its one Series: those
        // columns take pandas' road
        py::object attrs = attr_if_any(col, "_attrs");
        const bool no_attrs = attrs && PyDict_CheckExact(attrs.ptr()) && PyDict_Size(attrs.ptr()) == 0;
        if (!no_attrs || !tc::attr(tc::attr(col, "flags"), "allows_duplicate_labels").is(py::handle(Py_True))) {
            return std::nullopt;
        }
        py::object values = tc::attr(col, "_values");
        if (is_masked_array(values)) {
            d.mask = tc::attr(values, "_mask");
            values = tc::attr(values, "_data");
        }
        if (!is_exact_ndarray(values)) return std::nullopt;
        d.values = values;
        d.index = tc::attr(col, "index");
        d.name = tc::attr(col, "name");
    } else {
        return std::nullopt;
    }
    d.values = native_order(d.values);  // numbers stored the other way round read as the values they are
    const auto arr = py::reinterpret_borrow<py::array>(d.values);
    if (arr.ndim() != 1 || !std::strchr(kinds, arr.dtype().kind())) return std::nullopt;
    if (d.mask) {
        if (!is_exact_ndarray(d.mask)) return std::nullopt;
        const auto m = py::reinterpret_borrow<py::array>(d.mask);
        if (m.ndim() != 1 || m.dtype().kind() != 'b' || m.shape(0) != arr.shape(0)) return std::nullopt;
    }
    return d;
}

py::object as_column(py::object result, const py::object& mask, const py::object& index, const py::object& name,
                     bool mask_owned) {
    if (mask && is_exact_ndarray(result)) {
        // pandas' masked arrays: the kind of the result picks the array, over
        // a copy of the mask; float16 becomes float32; other kinds stay
        // arrays with NaN where values are missing
        py::object m = mask_owned ? mask : tc::attr(mask, "copy")();
        const py::dtype dt = py::reinterpret_borrow<py::array>(result).dtype();
        const char kind = dt.kind();
        const char* kind_class = kind == 'b'                  ? "BooleanArray"
                                 : kind == 'i' || kind == 'u' ? "IntegerArray"
                                 : kind == 'f'                ? "FloatingArray"
                                                              : nullptr;
        if (kind_class) {
            if (kind == 'f' && dt.itemsize() == 2) result = tc::attr(result, "astype")(tc::attr(numpy(), "float32"));
            result = tc::lookup("pandas.arrays", kind_class)(result, m);
        } else if (PyObject_SetItem(result.ptr(), m.ptr(), tc::attr(numpy(), "nan").ptr()) != 0) {
            throw py::error_already_set();
        }
    }
    if (!index) return result;
    return make_series(result, index, name);
}

std::optional<py::object> ufunc1(const char* ufunc, py::handle col, const char* kinds) {
    auto d = data_of(col, kinds);
    if (!d || !d->series()) return std::nullopt;
    // a result of the data's own dtype, labelled before it is computed (see
    // FloatColumn): every function here gives float64 for float64, and
    // absolute, negative and sign give int64 for int64
    const bool same = d->itemsize() == 8 &&
                      (d->kind() == 'f' || (d->kind() == 'i' && (std::strcmp(ufunc, "absolute") == 0 ||
                                                                  std::strcmp(ufunc, "negative") == 0 ||
                                                                  std::strcmp(ufunc, "sign") == 0)));
    if (same) {
        py::object out = tc::attr(numpy(), "empty_like")(d->values);
        py::object column = as_column(out, *d);
        call(tc::attr(numpy(), ufunc), {d->values.ptr(), out.ptr()});
        return column;
    }
    // pandas negates a boolean column by inverting it
    if (d->kind() == 'b' && std::strcmp(ufunc, "negative") == 0) ufunc = "invert";
    return as_column(call(tc::attr(numpy(), ufunc), {d->values.ptr()}), *d);
}

namespace {

// Two operands of an element-wise function as pandas pairs them: numbers
// and the data of columns, the labels of the result and its missing-value
// mask (the union of the nullable columns' masks; none without one).
struct Pair {
    std::optional<Data> a, b;
    py::object index, name, mask;
    bool mask_owned = false;
};

std::optional<Pair> pair_of(py::handle a, py::handle b, const char* kinds) {
    Pair p;
    if (!plain_number(a) && !(p.a = data_of(a, kinds))) return std::nullopt;
    if (!plain_number(b) && !(p.b = data_of(b, kinds))) return std::nullopt;
    const bool sa = p.a && p.a->series(), sb = p.b && p.b->series();
    if (!sa && !sb) return std::nullopt;
    if (sa && sb) {
        auto labels = kernels::shared_labels(a, b);
        if (!labels) return std::nullopt;
        p.index = labels->index;
        p.name = labels->name;
    } else {
        const Data& s = sa ? *p.a : *p.b;
        const std::optional<Data>& other = sa ? p.b : p.a;
        // an array of another length: numpy's broadcasting and pandas' errors
        if (other && py::len(other->values) != py::len(s.values)) return std::nullopt;
        p.index = s.index;
        p.name = s.name;
    }
    if (p.a && p.a->mask && p.b && p.b->mask) {
        p.mask = call(tc::attr(numpy(), "logical_or"), {p.a->mask.ptr(), p.b->mask.ptr()});
        p.mask_owned = true;
    } else if (p.a && p.a->mask) {
        p.mask = p.a->mask;
    } else if (p.b && p.b->mask) {
        p.mask = p.b->mask;
    }
    return p;
}

// One operand of the arithmetic below, read as 64-bit floats: int64 or
// float64 data, or one number for every row.
struct Reader {
    const char* data = nullptr;
    ssize_t stride = 0;
    char kind = 0;  // 'i', 'f', or 'c' for a number
    double constant = 0;
};

std::optional<Reader> reader_of(const std::optional<Data>& d, py::handle x) {
    Reader r;
    if (!d) {
        r.kind = 'c';
        if (PyLong_Check(x.ptr())) {
            // numpy takes a host integer beyond int64 its own way
            const auto v = kernels::int64_of(x);
            if (!v) return std::nullopt;
            r.constant = static_cast<double>(*v);
        } else {
            r.constant = PyFloat_AsDouble(x.ptr());
        }
        return r;
    }
    if (d->itemsize() != 8 || (d->kind() != 'i' && d->kind() != 'f')) return std::nullopt;
    const auto arr = py::reinterpret_borrow<py::array>(d->values);
    r.data = static_cast<const char*>(arr.data());
    r.stride = arr.strides(0);
    r.kind = d->kind();
    return r;
}

template <char Kind>
inline double read(const Reader& r, size_t i) {
    if constexpr (Kind == 'c') {
        return r.constant;
    } else if constexpr (Kind == 'i') {
        return static_cast<double>(*reinterpret_cast<const int64_t*>(r.data + static_cast<ssize_t>(i) * r.stride));
    } else {
        return *reinterpret_cast<const double*>(r.data + static_cast<ssize_t>(i) * r.stride);
    }
}

// 'h': HEAVISIDE as each row gives it, 1 above zero, y at zero and 0 below
// it or for a NaN, which is neither.
template <char Op>
inline double apply(double x, double y) {
    if constexpr (Op == 'h') return x > 0 ? 1.0 : x == 0 ? y : 0.0;
    return Op == '+' ? x + y : Op == '-' ? x - y : x * y;
}

template <char A, char B, char Op>
void arith_loop_base(const Reader a, const Reader b, double* __restrict o, size_t from, size_t n) {
    for (size_t i = from; i < n; ++i) o[i] = apply<Op>(read<A>(a, i), read<B>(b, i));
}

// Four elements of a contiguous operand as doubles; `outside` gathers the
// lanes of int64 elements beyond +-2**51, where the exact conversion below
// does not hold (the caller then converts those four one by one).
template <char K>
TC_AVX2 inline __m256d load4(const char* data, __m256d constant, size_t i, __m256i& outside) {
    if constexpr (K == 'c') {
        return constant;
    } else if constexpr (K == 'f') {
        return _mm256_loadu_pd(reinterpret_cast<const double*>(data) + i);
    } else {
        // 1.5 * 2**52 has a unit last place: adding x to its bits gives the
        // double 1.5 * 2**52 + x exactly, for -2**51 <= x < 2**51
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i * sizeof(int64_t)));
        const __m256i low = _mm256_set1_epi64x(-(int64_t{1} << 51));
        const __m256i high = _mm256_set1_epi64x((int64_t{1} << 51) - 1);
        outside = _mm256_or_si256(outside, _mm256_or_si256(_mm256_cmpgt_epi64(low, x), _mm256_cmpgt_epi64(x, high)));
        const __m256d magic = _mm256_set1_pd(6755399441055744.0);
        return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_add_epi64(x, _mm256_castpd_si256(magic))), magic);
    }
}

template <char A, char B, char Op>
TC_AVX2 void arith_loop_avx2(const Reader a, const Reader b, double* __restrict o, size_t n) {
    const char* const pa = a.data;
    const char* const pb = b.data;
    const __m256d ca = _mm256_set1_pd(a.constant), cb = _mm256_set1_pd(b.constant);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m256i outside = _mm256_setzero_si256();
        const __m256d x = load4<A>(pa, ca, i, outside);
        const __m256d y = load4<B>(pb, cb, i, outside);
        if (!_mm256_testz_si256(outside, outside)) [[unlikely]] {
            arith_loop_base<A, B, Op>(a, b, o, i, i + 4);
            continue;
        }
        __m256d r;
        if constexpr (Op == 'h') {
            const __m256d zero = _mm256_setzero_pd();
            r = _mm256_or_pd(_mm256_and_pd(_mm256_cmp_pd(x, zero, _CMP_GT_OQ), _mm256_set1_pd(1.0)),
                             _mm256_and_pd(_mm256_cmp_pd(x, zero, _CMP_EQ_OQ), y));
        } else {
            r = Op == '+' ? _mm256_add_pd(x, y) : Op == '-' ? _mm256_sub_pd(x, y) : _mm256_mul_pd(x, y);
        }
        _mm256_storeu_pd(o + i, r);
    }
    arith_loop_base<A, B, Op>(a, b, o, i, n);
}

bool contiguous(const Reader& r) { return r.kind == 'c' || r.stride == 8; }

template <char A, char B, char Op>
void arith_loop_of(const Reader& a, const Reader& b, double* o, size_t n) {
    if (kernels::has_avx2() && contiguous(a) && contiguous(b)) {
        arith_loop_avx2<A, B, Op>(a, b, o, n);
    } else {
        arith_loop_base<A, B, Op>(a, b, o, 0, n);
    }
}

template <char A, char B>
void arith_loop(char op, const Reader& a, const Reader& b, double* o, size_t n) {
    switch (op) {
        case '+': arith_loop_of<A, B, '+'>(a, b, o, n); break;
        case '-': arith_loop_of<A, B, '-'>(a, b, o, n); break;
        case 'h': arith_loop_of<A, B, 'h'>(a, b, o, n); break;
        default: arith_loop_of<A, B, '*'>(a, b, o, n); break;
    }
}

// The loop for the operands' kinds (not two numbers).
void arith_any(char op, const Reader& x, const Reader& y, double* o, size_t n) {
    switch (x.kind * 256 + y.kind) {
        case 'i' * 256 + 'i': arith_loop<'i', 'i'>(op, x, y, o, n); break;
        case 'i' * 256 + 'f': arith_loop<'i', 'f'>(op, x, y, o, n); break;
        case 'i' * 256 + 'c': arith_loop<'i', 'c'>(op, x, y, o, n); break;
        case 'f' * 256 + 'i': arith_loop<'f', 'i'>(op, x, y, o, n); break;
        case 'f' * 256 + 'f': arith_loop<'f', 'f'>(op, x, y, o, n); break;
        case 'f' * 256 + 'c': arith_loop<'f', 'c'>(op, x, y, o, n); break;
        case 'c' * 256 + 'i': arith_loop<'c', 'i'>(op, x, y, o, n); break;
        default: arith_loop<'c', 'f'>(op, x, y, o, n); break;
    }
}

// int64 values as float64, as a C conversion (and numpy's cast) gives them.
void int_to_double(const char* in, ssize_t stride, double* o, size_t n) {
    Reader r;
    r.data = in;
    r.stride = stride;
    r.kind = 'i';
    Reader zero;
    zero.kind = 'c';
    arith_loop<'i', 'c'>('+', r, zero, o, n);
}

// numpy.add / subtract / multiply(a, b, dtype="float") where an operand is
// int64 data: numpy casts each operand to float64 in buffered pieces before
// its loop; the same conversions and the same IEEE operations in one pass
// give its values, into `out`. Where the floating-point unit flags an
// overflow, an invalid operation, a division by zero or an underflow (a float
// column or number beside the integers), false: numpy then does the work
// itself and reports those as the caller's numpy error settings ask.
bool int_arith_into(char op, const Pair& p, py::handle a, py::handle b, py::array_t<double>& out) {
    auto ra = reader_of(p.a, a), rb = reader_of(p.b, b);
    if (!ra || !rb || (ra->kind != 'i' && rb->kind != 'i')) return false;
    const size_t n = static_cast<size_t>(out.size());
    double* o = out.mutable_data();
    const Reader x = *ra, y = *rb;
    bool flagged = false;
    tc::without_gil([&] {
        std::feclearexcept(FE_ALL_EXCEPT);
        arith_any(op, x, y, o, n);
        flagged = std::fetestexcept(FE_OVERFLOW | FE_INVALID | FE_DIVBYZERO | FE_UNDERFLOW) != 0;
        std::feclearexcept(FE_ALL_EXCEPT);
    });
    return !flagged;
}

}  // namespace

std::optional<py::object> ufunc2(const char* ufunc, py::handle a, py::handle b, const char* dtype) {
    // with a dtype the result is numbers whatever the columns hold
    auto p = pair_of(a, b, dtype ? "biufcO" : "biufc");
    if (!p) return std::nullopt;
    PyObject* x = p->a ? p->a->values.ptr() : a.ptr();
    PyObject* y = p->b ? p->b->values.ptr() : b.ptr();
    if (dtype && std::strcmp(dtype, "float") == 0) {
        FloatColumn r = float_column(static_cast<size_t>(py::len(p->index)), p->mask, p->index, p->name, p->mask_owned);
        const char op = std::strcmp(ufunc, "add") == 0        ? '+'
                        : std::strcmp(ufunc, "subtract") == 0 ? '-'
                        : std::strcmp(ufunc, "multiply") == 0 ? '*'
                                                              : 0;
        if (!op || !int_arith_into(op, *p, a, b, r.values)) call_with_dtype(tc::attr(numpy(), ufunc), x, y, dtype, r.values.ptr());
        return r.column;
    }
    py::object result = call_with_dtype(tc::attr(numpy(), ufunc), x, y, dtype);
    return as_column(std::move(result), p->mask, p->index, p->name, p->mask_owned);
}

std::optional<py::object> heaviside(py::handle a, py::handle b) {
    auto p = pair_of(a, b, "if");
    if (!p) return std::nullopt;
    auto ra = reader_of(p->a, a), rb = reader_of(p->b, b);
    if (!ra || !rb) return std::nullopt;
    FloatColumn r = float_column(static_cast<size_t>(py::len(p->index)), p->mask, p->index, p->name, p->mask_owned);
    double* o = r.values.mutable_data();
    const size_t n = static_cast<size_t>(r.values.size());
    tc::without_gil([&] { arith_any('h', *ra, *rb, o, n); });
    return r.column;
}

namespace {

// One int64 operand of int_exact: a column's values or one number.
struct IntReader {
    const char* data = nullptr;
    ssize_t stride = 0;
    int64_t constant = 0;
    int64_t at(size_t i) const {
        return data ? *reinterpret_cast<const int64_t*>(data + static_cast<ssize_t>(i) * stride) : constant;
    }
};

std::optional<IntReader> int_reader(const std::optional<Data>& d, py::handle x) {
    IntReader r;
    if (!d) {
        if (!PyLong_CheckExact(x.ptr())) return std::nullopt;
        const auto v = kernels::int64_of(x);
        if (!v) return std::nullopt;
        r.constant = *v;
        return r;
    }
    if (d->kind() != 'i' || d->itemsize() != 8) return std::nullopt;
    const auto arr = py::reinterpret_borrow<py::array>(d->values);
    r.data = static_cast<const char*>(arr.data());
    r.stride = arr.strides(0);
    return r;
}

// o = x <Op> y wrapping (in unsigned arithmetic), and a flag of the step:
// negative where the result left int64 ('*': nonzero where an operand passes
// 32 bits, so the product may have left it). Branch-free, so that the loop
// below runs at the speed of the plain operation, vectorised.
template <char Op>
[[gnu::always_inline]] inline int64_t int_step(int64_t x, int64_t y, int64_t& o) {
    const auto ux = static_cast<uint64_t>(x), uy = static_cast<uint64_t>(y);
    if constexpr (Op == '+') {
        o = static_cast<int64_t>(ux + uy);
        return (x ^ o) & (y ^ o);
    } else if constexpr (Op == '-') {
        o = static_cast<int64_t>(ux - uy);
        return (x ^ y) & (x ^ o);
    } else if constexpr (Op == 'r') {  // the column on the right: y - x
        o = static_cast<int64_t>(uy - ux);
        return (y ^ x) & (y ^ o);
    } else if constexpr (Op == 'n') {
        o = static_cast<int64_t>(0 - ux);
        return x & o;  // both negative: -2**63 alone
    } else if constexpr (Op == 'a') {
        o = x < 0 ? static_cast<int64_t>(0 - ux) : x;
        return o;
    } else if constexpr (Op == '*') {
        o = static_cast<int64_t>(ux * uy);
        return static_cast<int64_t>(((ux + 0x80000000u) | (uy + 0x80000000u)) >> 32);
    } else {
        // floor division: only -2**63 // -1 leaves int64; the quotients are
        // worked out after the loop (with int64's meaning of a zero divisor)
        o = 0;
        if constexpr (Op == 'q') return -static_cast<int64_t>(y == INT64_MIN && x == -1);  // the column on the right
        return -static_cast<int64_t>(x == INT64_MIN && y == -1);
    }
}

// The flags of every row not marked in `missing` (may be null), gathered.
template <char Op, bool Contiguous>
[[gnu::always_inline]] inline int64_t int_loop(const IntReader& a, const IntReader& b, int64_t* __restrict o, const bool* missing, size_t n) {
    int64_t acc = 0;
    if constexpr (Contiguous) {
        const int64_t* x = reinterpret_cast<const int64_t*>(a.data);
        const int64_t* y = b.data ? reinterpret_cast<const int64_t*>(b.data) : nullptr;
        const int64_t c = b.constant;
        if (y && missing) {
            for (size_t i = 0; i < n; ++i) acc |= int_step<Op>(x[i], y[i], o[i]) & (static_cast<int64_t>(missing[i]) - 1);
        } else if (y) {
            for (size_t i = 0; i < n; ++i) acc |= int_step<Op>(x[i], y[i], o[i]);
        } else if (missing) {
            for (size_t i = 0; i < n; ++i) acc |= int_step<Op>(x[i], c, o[i]) & (static_cast<int64_t>(missing[i]) - 1);
        } else {
            for (size_t i = 0; i < n; ++i) acc |= int_step<Op>(x[i], c, o[i]);
        }
    } else {
        for (size_t i = 0; i < n; ++i) {
            acc |= int_step<Op>(a.at(i), b.at(i), o[i]) & (missing ? static_cast<int64_t>(missing[i]) - 1 : -1);
        }
    }
    return acc;
}

// The same loop built for AVX2 (four rows at a time).
template <char Op>
TC_AVX2 int64_t int_loop_avx2(const IntReader& a, const IntReader& b, int64_t* __restrict o, const bool* missing,
                              size_t n) {
    return int_loop<Op, true>(a, b, o, missing, n);
}

// The product loop on machines whose vector unit multiplies 64-bit lanes
// (AVX-512 DQ): AVX2 has no such multiply, and its emulation costs the
// product loop a fifth more than numpy's own.
__attribute__((target("avx512f,avx512dq,avx512vl"))) int64_t int_product_loop_avx512(
    const IntReader& a, const IntReader& b, int64_t* __restrict o, const bool* missing, size_t n) {
    return int_loop<'*', true>(a, b, o, missing, n);
}

// Whether a row's result (not a missing row's) left int64.
template <char Op>
bool int_loop_of(const IntReader& a, const IntReader& b, int64_t* o, const bool* missing, size_t n) {
    const bool contiguous = a.data && a.stride == 8 && (!b.data || b.stride == 8);
    int64_t acc = 0;
    const bool wide = Op == '*' && contiguous && kernels::has_avx512dq();
    if constexpr (Op == '*') {
        if (wide) acc = int_product_loop_avx512(a, b, o, missing, n);
    }
    if (!wide) {
        acc = !contiguous           ? int_loop<Op, false>(a, b, o, missing, n)
              : kernels::has_avx2() ? int_loop_avx2<Op>(a, b, o, missing, n)
                                    : int_loop<Op, true>(a, b, o, missing, n);
    }
    if constexpr (Op != '*') {
        return acc < 0;
    } else {
        if (acc == 0) return false;
        // an operand past 32 bits: the products checked one by one
        for (size_t i = 0; i < n; ++i) {
            int64_t r = 0;
            if (__builtin_mul_overflow(a.at(i), b.at(i), &r) && !(missing && missing[i])) return true;
        }
        return false;
    }
}

}  // namespace

std::optional<py::object> int_exact(char op, const char* name, py::handle a, py::handle b) {
    const bool unary = op == 'n' || op == 'a';
    std::optional<Pair> p;
    if (unary) {
        auto d = data_of(a, "i");
        if (!d || !d->series()) return std::nullopt;
        p = Pair{d, std::nullopt, d->index, d->name, d->mask};
    } else {
        p = pair_of(a, b, "i");
        if (!p) return std::nullopt;
    }
    // a constant stands on the right: the loops read the column on the left
    bool swapped = false;
    char loop = op;
    if (!p->a) {
        std::swap(p->a, p->b);
        swapped = true;
        loop = op == '-' ? 'r' : op == '/' ? 'q' : op;
    }
    auto ra = int_reader(p->a, swapped ? b : a);
    auto rb = unary ? std::optional<IntReader>(IntReader{}) : int_reader(p->b, swapped ? a : b);
    if (!ra || !rb) return std::nullopt;
    const size_t n = static_cast<size_t>(py::len(p->a->values));
    const bool* missing = nullptr;
    if (p->mask) {
        const auto m = py::reinterpret_borrow<py::array>(p->mask);
        if (m.strides(0) != 1) return std::nullopt;
        missing = static_cast<const bool*>(m.data());
    }
    py::array_t<int64_t> out(static_cast<ssize_t>(n));
    int64_t* o = out.mutable_data();
    bool over = false;
    const IntReader x = *ra, y = *rb;
    tc::without_gil([&] {
        switch (loop) {
            case '+': over = int_loop_of<'+'>(x, y, o, missing, n); break;
            case '-': over = int_loop_of<'-'>(x, y, o, missing, n); break;
            case 'r': over = int_loop_of<'r'>(x, y, o, missing, n); break;
            case 'q': over = int_loop_of<'q'>(x, y, o, missing, n); break;
            case '*': over = int_loop_of<'*'>(x, y, o, missing, n); break;
            case 'n': over = int_loop_of<'n'>(x, y, o, missing, n); break;
            case 'a': over = int_loop_of<'a'>(x, y, o, missing, n); break;
            default: over = int_loop_of<'/'>(x, y, o, missing, n); break;
        }
    });
    if (over) tc::raise(PyExc_OverflowError, std::string(name) + " result does not fit in a 64-bit integer");
    if (op == '/') return bounds::int_divide('/', a, b);  // the quotients, a zero divisor as int64 means it
    return as_column(out, p->mask, p->index, p->name, p->mask_owned);
}

std::optional<py::object> series_power(py::handle col, py::handle p) {
    if (!PyFloat_CheckExact(p.ptr()) && !PyLong_CheckExact(p.ptr())) return std::nullopt;
    auto d = data_of(col, "fi");
    if (!d || !d->series() || d->mask || d->itemsize() != 8) return std::nullopt;
    if (d->kind() == 'i' && !PyFloat_CheckExact(p.ptr())) return std::nullopt;
    // pandas' operator hands large arrays to numexpr when it is in use
    py::object expressions = tc::module("pandas.core.computation.expressions");
    py::object use = attr_if_any(expressions, "USE_NUMEXPR"), least = attr_if_any(expressions, "_MIN_ELEMENTS");
    if (!use || !least) return std::nullopt;
    if (tc::truthy(use) && py::len(d->values) > py::cast<size_t>(least)) return std::nullopt;
    PyObject* r = nullptr;
    {
        NumpyQuiet quiet;
        r = PyNumber_Power(d->values.ptr(), p.ptr(), Py_None);
    }
    py::object result = checked(r);
    return make_series(result, d->index, d->name);
}

FloatColumn float_column(size_t n, const py::object& mask, const py::object& index, const py::object& name,
                         bool mask_owned) {
    FloatColumn r{py::array_t<double>(static_cast<ssize_t>(n)), {}};
    r.column = as_column(r.values, mask, index, name, mask_owned);
    return r;
}

std::optional<py::object> float_ufunc1(const char* ufunc, py::handle col, const char* name, Refusal rule) {
    auto d = float_data(col);
    if (!d) {
        // narrow integers, float32 values and flags in float64 (pandas'
        // nullable ones too, their mask kept), as each row's host number is
        // (numpy's own loop for them is float16 or float32)
        d = data_of(col, "iubf");
        if (!d || !d->series() || (d->itemsize() == 8 && d->kind() != 'b')) {
            auto r = ufunc1(ufunc, col);
            if (r) refuse_as_host(name, rule, col, *r);
            return r;
        }
        d->values = d->values.attr("astype")("float64");
    }
    FloatColumn r = float_column(*d);
    float_ufunc_into(ufunc, *d, r.values, name, rule);
    return r.column;
}

std::optional<Data> float_data(py::handle col) {
    auto d = data_of(col, "fi");
    if (!d || !d->series() || d->itemsize() != 8) return std::nullopt;
    return d;
}

void float_ufunc_into(const char* ufunc, const Data& d, py::array_t<double>& out, const char* name, Refusal rule) {
    py::object fn = tc::attr(numpy(), ufunc);
    const auto x = py::reinterpret_borrow<py::array>(d.values);
    const char* in = static_cast<const char*>(x.data());
    const ssize_t stride = x.strides(0);
    const size_t n = static_cast<size_t>(x.shape(0));
    double* o = out.mutable_data();
    const bool* missing = d.mask ? static_cast<const bool*>(py::reinterpret_borrow<py::array>(d.mask).data()) : nullptr;
    // what the host refuses is refused below, not reported by numpy
    std::optional<NumpyQuiet> quiet;
    if (rule != Refusal::kNone) quiet.emplace(true);
    if (d.kind() != 'i') {
        call(fn, {d.values.ptr(), out.ptr()});
    } else {
        // numpy casts int64 to float64 in buffered pieces before its float
        // loop; the same conversion in one pass, then its loop in place
        tc::without_gil([&] { int_to_double(in, stride, o, n); });
        call(fn, {out.ptr(), out.ptr()});
    }
    refuse_as_host(name, rule, in, d.kind(), stride, o, n, missing);
}

namespace {

// Whether the host's math refuses result r of input x under rule R, for a
// lane of doubles or for two at once (all bits set where refused): equality
// tests and bit operations only. `kNumber`: x is a finite number (an
// integer's value).
// Vectors of two and four rows (always inlined: their passing between
// functions is never the ABI's concern).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double Doubles2 __attribute__((vector_size(16)));
typedef int64_t Lanes2 __attribute__((vector_size(16)));
typedef double Doubles4 __attribute__((vector_size(32)));
typedef int64_t Lanes4 __attribute__((vector_size(32)));

template <Refusal R, bool kNumber, class D, class L>
[[gnu::always_inline]] inline void refused_lanes(const D& x, const D& r, L& bad) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const L abs_bits = L{} | INT64_MAX;
    const D infs = D{} + inf;
    const L all = L{} - 1;
    const L number = kNumber ? all : L(x == x);
    const L finite = kNumber ? all : L(number & L(D(L(x) & abs_bits) != infs));
    (void)r;
    if constexpr (R == Refusal::kWhole) {
        bad = number & ~finite;  // a NaN is a missing value: it stays one
    } else {
        bad = L{};
    }
}

template <Refusal R, bool kNumber>
inline bool refused(double x, double r) {
    using D1 = double __attribute__((vector_size(8)));
    using L1 = int64_t __attribute__((vector_size(8)));
    L1 bad;
    refused_lanes<R, kNumber, D1, L1>(D1{x}, D1{r}, bad);
    return bad[0] != 0;
}

// Whether rule R refuses a row of `count` rows from `start` (a multiple of
// W), W rows at a time.
template <Refusal R, bool kNumber, int W>
[[gnu::always_inline]] inline bool flagged(const char* x, const double* out, const unsigned char* missing, size_t start,
                                           size_t count) {
    using D = std::conditional_t<W == 4, Doubles4, Doubles2>;
    using L = std::conditional_t<W == 4, Lanes4, Lanes2>;
    L flag{};
    for (size_t i = start; i < start + count; i += W) {
        D xs{}, rs;
        if constexpr (!kNumber) std::memcpy(&xs, x + i * 8, sizeof xs);
        std::memcpy(&rs, out + i, sizeof rs);
        L bad;
        refused_lanes<R, kNumber, D, L>(xs, rs, bad);
        if (missing) {
            L held;
            for (int k = 0; k < W; ++k) held[k] = missing[i + k];
            bad &= held == L{};
        }
        flag |= bad;
    }
    int64_t any = 0;
    for (int k = 0; k < W; ++k) any |= flag[k];
    return any != 0;
}

// the same, four rows at a time, on machines with AVX2
template <Refusal R, bool kNumber>
TC_AVX2 bool flagged_avx2(const char* x, const double* out, const unsigned char* missing, size_t start, size_t count) {
    return flagged<R, kNumber, 4>(x, out, missing, start, count);
}

// numpy's functions that IEEE arithmetic gives exactly: each value computed
// here is numpy's, bit for bit.
template <Exact F>
[[gnu::always_inline]] inline double exact_of(double v) {
    if constexpr (F == Exact::kSqrt) return std::sqrt(v);
    if constexpr (F == Exact::kSquare) return v * v;
    if constexpr (F == Exact::kCeil) return std::ceil(v);
    if constexpr (F == Exact::kFloor) return std::floor(v);
    if constexpr (F == Exact::kTrunc) return std::trunc(v);
    if constexpr (F == Exact::kRint) return std::nearbyint(v);  // ties to even
}

template <Exact F>
TC_AVX2 inline void exact_of4(const Doubles4& v, Doubles4& r) {
    const __m256d x = v;
    if constexpr (F == Exact::kSqrt) r = _mm256_sqrt_pd(x);
    if constexpr (F == Exact::kSquare) r = _mm256_mul_pd(x, x);
    if constexpr (F == Exact::kCeil) r = _mm256_round_pd(x, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC);
    if constexpr (F == Exact::kFloor) r = _mm256_round_pd(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    if constexpr (F == Exact::kTrunc) r = _mm256_round_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    if constexpr (F == Exact::kRint) r = _mm256_round_pd(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

// out[i] = F(x[i]) of `count` rows from `start`, and whether rule R refuses
// one of them: one pass.
template <Exact F, Refusal R>
bool exact_block(const double* x, double* out, size_t start, size_t count) {
    bool any = false;
    for (size_t i = start; i < start + count; ++i) {
        out[i] = exact_of<F>(x[i]);
        any |= refused<R, false>(x[i], out[i]);
    }
    return any;
}

template <Exact F, Refusal R>
TC_AVX2 bool exact_block_avx2(const double* x, double* out, size_t start, size_t count) {
    Lanes4 flag{};
    for (size_t i = start; i < start + count; i += 4) {
        Doubles4 xs, rs;
        std::memcpy(&xs, x + i, sizeof xs);
        exact_of4<F>(xs, rs);
        std::memcpy(out + i, &rs, sizeof rs);
        Lanes4 bad;
        refused_lanes<R, false, Doubles4, Lanes4>(xs, rs, bad);
        flag |= bad;
    }
    return (flag[0] | flag[1] | flag[2] | flag[3]) != 0;
}

// The same eight rows at a time, on machines with AVX-512 (the masked
// forms over x itself: the plain ones read an undefined source the compiler
// warns of).
template <Exact F, Refusal R>
__attribute__((target("avx512f"))) bool exact_block_avx512(const double* x, double* out, size_t start, size_t count) {
    constexpr __mmask8 all = 0xff;
    const __m512d inf = _mm512_set1_pd(HUGE_VAL);
    const __m512i magnitude = _mm512_set1_epi64(INT64_MAX);
    __mmask8 flag = 0;
    for (size_t i = start; i < start + count; i += 8) {
        const __m512d v = _mm512_loadu_pd(x + i);
        __m512d r;
        if constexpr (F == Exact::kSqrt) r = _mm512_mask_sqrt_pd(v, all, v);
        if constexpr (F == Exact::kSquare) r = _mm512_mask_mul_pd(v, all, v, v);
        if constexpr (F == Exact::kCeil) r = _mm512_mask_roundscale_pd(v, all, v, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC);
        if constexpr (F == Exact::kFloor) r = _mm512_mask_roundscale_pd(v, all, v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        if constexpr (F == Exact::kTrunc) r = _mm512_mask_roundscale_pd(v, all, v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        if constexpr (F == Exact::kRint) {
            r = _mm512_mask_roundscale_pd(v, all, v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        }
        _mm512_storeu_pd(out + i, r);
        if constexpr (R == Refusal::kWhole) {  // an infinity (a NaN is a missing value)
            const __m512d a = _mm512_castsi512_pd(_mm512_and_si512(_mm512_castpd_si512(v), magnitude));
            flag = static_cast<__mmask8>(flag | _mm512_cmp_pd_mask(a, inf, _CMP_EQ_OQ));
        }
    }
    return flag != 0;
}

template <Exact F, Refusal R>
size_t exact_into(const double* x, double* out, size_t n) {
    constexpr size_t kBlock = 1024;
    const bool wide = kernels::has_avx512f();
    for (size_t start = 0; start < n; start += kBlock) {
        const size_t count = std::min(kBlock, n - start);
        const bool any = wide && count % 8 == 0                   ? exact_block_avx512<F, R>(x, out, start, count)
                         : kernels::has_avx2() && count % 4 == 0 ? exact_block_avx2<F, R>(x, out, start, count)
                                                                 : exact_block<F, R>(x, out, start, count);
        if (!any) continue;
        for (size_t i = start; i < start + count; ++i) {
            if (refused<R, false>(x[i], out[i])) return i;
        }
    }
    return n;
}

template <Exact F>
size_t exact_into_by(Refusal rule, const double* x, double* out, size_t n) {
    if (rule == Refusal::kWhole) return exact_into<F, Refusal::kWhole>(x, out, n);
    return exact_into<F, Refusal::kNone>(x, out, n);
}

#pragma GCC diagnostic pop

// The first row of n that rule R refuses (n where none). T: the inputs'
// type; `kContiguous`: one after another (else `stride` bytes apart).
template <Refusal R, class T, bool kContiguous>
size_t first_refused(const char* x, ssize_t stride, const double* out, size_t n, const bool* missing_rows) {
    constexpr bool kNumber = std::is_integral_v<T>;  // an integer's value is not looked at
    auto input = [&](size_t i) {
        if constexpr (kNumber) {
            return 0.0;
        } else {
            double v;
            std::memcpy(&v, x + static_cast<ssize_t>(i) * (kContiguous ? 8 : stride), sizeof v);
            return v;
        }
    };
    const auto* missing = reinterpret_cast<const unsigned char*>(missing_rows);
    auto exact = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            if (refused<R, kNumber>(input(i), out[i]) && !(missing && missing[i])) return i;
        }
        return n;
    };
    // a flag per block of rows, the row itself looked for only in a flagged
    // block
    constexpr size_t kBlock = 1024;
    size_t start = 0;
    for (; kContiguous && start + kBlock <= n; start += kBlock) {
        const bool any = kernels::has_avx2() ? flagged_avx2<R, kNumber>(x, out, missing, start, kBlock)
                                             : flagged<R, kNumber, 2>(x, out, missing, start, kBlock);
        if (!any) continue;
        const size_t at = exact(start, start + kBlock);
        if (at < n) return at;
    }
    return exact(start, n);
}

template <Refusal R>
size_t first_refused_of(char kind, const char* x, ssize_t stride, const double* out, size_t n, const bool* missing) {
    if (kind == 'i') return first_refused<R, int64_t, true>(x, stride, out, n, missing);
    return stride == static_cast<ssize_t>(sizeof(double)) ? first_refused<R, double, true>(x, stride, out, n, missing)
                                                          : first_refused<R, double, false>(x, stride, out, n, missing);
}

// (kWhole: the one rule that refuses)
[[noreturn]] void raise_refused(const char* name, double x) {
    const std::string of = std::string(name ? name : "the function") + " of " +
                           py::cast<std::string>(py::repr(py::float_(x))) + ": ";
    tc::raise(PyExc_OverflowError, of + "cannot convert float infinity to integer");
}

}  // namespace

namespace {

// One check's rows: its inputs (float64 or int64 values at a byte stride), its
// results, the rows that hold no value (or null); `number`: one value that
// stands for every row; the arrays they lie in kept alive.
struct Rows {
    const char* x = nullptr;
    char kind = 'f';
    ssize_t stride = sizeof(double);
    const double* out = nullptr;
    size_t n = 0;
    const bool* missing = nullptr;
    bool number = false;
    std::vector<py::object> owners;
};

size_t first_refused_row(Refusal rule, const Rows& r) {
    size_t at = r.n;
    // integers are whole numbers already
    if (rule == Refusal::kNone || r.n == 0 || r.kind == 'i') return at;
    tc::without_gil([&] { at = first_refused_of<Refusal::kWhole>(r.kind, r.x, r.stride, r.out, r.n, r.missing); });
    return at;
}

double input_at(const Rows& r, size_t i) {
    const char* v = r.x + static_cast<ssize_t>(i) * r.stride;
    return r.kind == 'i' ? static_cast<double>(*reinterpret_cast<const int64_t*>(v)) : *reinterpret_cast<const double*>(v);
}

// The float64 values of `v` as a numpy array of one dimension (missing values
// NaN) and, where its storage holds missing values apart from NaN, their mask;
// nothing where it has no such values.
std::optional<std::pair<py::array_t<double>, py::object>> float_values(py::handle v) {
    py::object np = numpy();
    try {
        if (is_pandas_series(v) || tc::truthy(tc::lookup("pandas.api.types", "is_extension_array_dtype")(
                                        attr_if_any(v, "dtype") ? tc::attr(v, "dtype") : py::none()))) {
            py::object dtype = tc::attr(v, "dtype");
            py::object mask;
            const bool numpy_floats = py::isinstance<py::dtype>(dtype) &&
                                      py::reinterpret_borrow<py::dtype>(dtype).kind() == 'f';
            if (!numpy_floats) mask = tc::attr(np, "asarray")(tc::lookup("pandas", "isna")(v), "bool");
            py::object values = tc::attr(v, "to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = np.attr("nan"));
            return std::make_pair(py::array_t<double>::ensure(tc::attr(np, "ravel")(values)), mask);
        }
        if (py::isinstance<py::array>(v) || PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr()) ||
            PyObject_IsInstance(v.ptr(), np.attr("generic").ptr()) == 1) {
            py::object values = tc::attr(np, "ravel")(tc::attr(np, "asarray")(v, "float64"));
            return std::make_pair(py::array_t<double>::ensure(values), py::object());
        }
    } catch (py::error_already_set&) {
        // values without a float64 form: not judged
    }
    return std::nullopt;
}

bool contiguous(const py::object& a, ssize_t itemsize) {
    return py::reinterpret_borrow<py::array>(a).strides(0) == itemsize;
}

// `x` and `result` as Rows; nothing where either has no float64 form or their
// lengths differ.
std::optional<Rows> rows_of(Refusal rule, py::handle x, py::handle result) {
    Rows r;
    r.number = !is_pandas_series(x) && !py::isinstance<py::array>(x) &&
               !tc::truthy(tc::lookup("pandas.api.types", "is_extension_array_dtype")(
                   attr_if_any(x, "dtype") ? tc::attr(x, "dtype") : py::none()));
    // numpy's data (and pandas' nullable data) of float64 or int64 values
    // beside a float64 result: judged where they lie
    auto d = data_of(x, "fi");
    if (d && d->itemsize() == 8 && contiguous(d->values, 8) && (!d->mask || contiguous(d->mask, 1))) {
        auto res = rule == Refusal::kWhole ? d : data_of(result, "f");
        if (res && res->kind() == 'f' && res->itemsize() == 8 && contiguous(res->values, 8) &&
            py::len(res->values) == py::len(d->values)) {
            const auto xs = py::reinterpret_borrow<py::array>(d->values);
            r.x = static_cast<const char*>(xs.data());
            r.kind = d->kind();
            r.n = static_cast<size_t>(xs.shape(0));
            r.out = static_cast<const double*>(py::reinterpret_borrow<py::array>(res->values).data());
            if (d->mask) r.missing = static_cast<const bool*>(py::reinterpret_borrow<py::array>(d->mask).data());
            r.owners = {d->values, res->values, d->mask ? d->mask : py::object()};
            return r;
        }
        if (rule == Refusal::kWhole) {  // int64 values: whole numbers
            r.kind = 'i';
            r.n = static_cast<size_t>(py::len(d->values));
            return r;
        }
    }
    auto in = float_values(x);
    auto out = rule == Refusal::kWhole ? in : float_values(result);
    if (!in || !out || in->first.size() != out->first.size()) return std::nullopt;
    py::array_t<double, py::array::c_style | py::array::forcecast> xs(in->first), rs(out->first);
    r.x = reinterpret_cast<const char*>(xs.data());
    r.out = rs.data();
    r.n = static_cast<size_t>(xs.size());
    r.owners = {xs, rs};
    if (in->second) {
        py::array_t<bool, py::array::c_style | py::array::forcecast> m(in->second);
        r.missing = m.data();
        r.owners.push_back(m);
    }
    return r;
}

}  // namespace

void refuse_as_host(const char* name, Refusal rule, const char* x, char kind, ssize_t stride, const double* out,
                    size_t n, const bool* missing) {
    const Rows r{.x = x, .kind = kind, .stride = stride, .out = out, .n = n, .missing = missing, .number = false, .owners = {}};
    const size_t at = first_refused_row(rule, r);
    if (at < n) raise_refused(name, input_at(r, at));
}

std::optional<py::object> exact_float1(Exact f, const char* name, Refusal rule, py::handle col, bool labelled) {
    auto d = data_of(col, "f");
    if (!d || !d->series() || d->mask || d->itemsize() != 8 || !contiguous(d->values, 8)) return std::nullopt;
    const size_t n = static_cast<size_t>(py::len(d->values));
    FloatColumn r = labelled ? float_column(*d) : FloatColumn{py::array_t<double>(static_cast<ssize_t>(n)), {}};
    if (!labelled) r.column = r.values;
    const auto* x = static_cast<const double*>(py::reinterpret_borrow<py::array>(d->values).data());
    double* o = r.values.mutable_data();
    size_t at = n;
    tc::without_gil([&] {
        switch (f) {
            case Exact::kSqrt: at = exact_into_by<Exact::kSqrt>(rule, x, o, n); break;
            case Exact::kSquare: at = exact_into_by<Exact::kSquare>(rule, x, o, n); break;
            case Exact::kCeil: at = exact_into_by<Exact::kCeil>(rule, x, o, n); break;
            case Exact::kFloor: at = exact_into_by<Exact::kFloor>(rule, x, o, n); break;
            case Exact::kTrunc: at = exact_into_by<Exact::kTrunc>(rule, x, o, n); break;
            case Exact::kRint: at = exact_into_by<Exact::kRint>(rule, x, o, n); break;
        }
    });
    if (at < n) raise_refused(name, x[at]);
    return r.column;
}

void refuse_as_host(const char* name, Refusal rule, const Data& d, const py::array_t<double>& out) {
    const auto x = py::reinterpret_borrow<py::array>(d.values);
    const bool* missing = d.mask ? static_cast<const bool*>(py::reinterpret_borrow<py::array>(d.mask).data()) : nullptr;
    refuse_as_host(name, rule, static_cast<const char*>(x.data()), d.kind(), x.strides(0), out.data(),
                   static_cast<size_t>(x.shape(0)), missing);
}

void refuse_as_host(const char* name, Refusal rule, py::handle x, py::handle result) {
    refuse_first(name, {{rule, x, result}});
}

void refuse_first(const char* name, std::initializer_list<Check> checks) {
    std::vector<std::pair<Refusal, Rows>> judged;
    for (const Check& c : checks) {
        if (c.rule == Refusal::kNone) continue;
        if (auto r = rows_of(c.rule, c.x, c.result)) judged.emplace_back(c.rule, std::move(*r));
    }
    // the rows: a column's (numbers alone: one); the first that holds a value
    // is the one a number's refusal falls on
    size_t n = 0;
    bool columns = false;
    const bool* missing = nullptr;
    for (const auto& [rule, r] : judged) {
        if (r.number) continue;
        if (!columns || r.n > n) missing = r.missing;
        n = std::max(n, r.n);
        columns = true;
    }
    if (!columns) n = 1;
    size_t first_row = 0;
    while (missing && first_row < n && missing[first_row]) ++first_row;
    size_t best = n, best_at = 0;
    const std::pair<Refusal, Rows>* which = nullptr;
    for (const auto& j : judged) {
        const size_t at = first_refused_row(j.first, j.second);
        if (at >= j.second.n) continue;
        const size_t row = j.second.number ? first_row : at;
        if (row < best) {
            best = row;
            best_at = at;
            which = &j;
        }
    }
    if (which) {
        const Rows& r = which->second;
        raise_refused(name, input_at(r, best_at));
    }
}

py::object nan_as_zero(py::object result, py::handle col) {
    bool floats = PyFloat_Check(col.ptr());
    if (!floats && (is_pandas_series(col) || py::isinstance<py::array>(col))) {
        py::object dtype = tc::attr(col, "dtype");
        // numpy's floats, pandas' nullable ones and Arrow's: a NaN among their values, not a missing one
        floats = py::getattr(dtype, "kind", py::none()).equal(py::str("f"));
    }
    if (!floats) return result;
    if (auto d = data_of(col, "f"), r = data_of(result, "f"); d && r && d->itemsize() == 8 && r->itemsize() == 8) {
        // float64 values and the float64 result made of them (the caller's own, its mask a copy): in its
        // place, 0 where a value is NaN, a row missing in the result then no longer missing
        const auto x = py::reinterpret_borrow<py::array>(d->values);
        auto out = py::reinterpret_borrow<py::array>(r->values);
        const size_t n = static_cast<size_t>(x.shape(0));
        py::object np = numpy();
        auto apart = [&](const py::object& v, const py::object& w) {
            return !tc::truthy(tc::attr(np, "may_share_memory")(v, w));
        };
        const bool mine = out.writeable() && static_cast<size_t>(out.shape(0)) == n && apart(x, out) &&
                          (!r->mask || (py::reinterpret_borrow<py::array>(r->mask).writeable() && apart(x, r->mask) &&
                                        (!d->mask || apart(d->mask, r->mask))));
        if (mine) {
            const char* in = static_cast<const char*>(x.data());
            char* o = static_cast<char*>(out.mutable_data());
            const ssize_t sx = x.strides(0), so = out.strides(0);
            const char* xmask = nullptr;
            char* rmask = nullptr;
            ssize_t sxm = 0, srm = 0;
            if (d->mask) {
                const auto m = py::reinterpret_borrow<py::array>(d->mask);
                xmask = static_cast<const char*>(m.data());
                sxm = m.strides(0);
            }
            if (r->mask) {
                auto m = py::reinterpret_borrow<py::array>(r->mask);
                rmask = static_cast<char*>(m.mutable_data());
                srm = m.strides(0);
            }
            tc::without_gil([&] {
                if (!xmask && !rmask && sx == 8 && so == 8) {
                    // the common case, in one vectorised pass
                    const double* xs = reinterpret_cast<const double*>(in);
                    double* os = reinterpret_cast<double*>(o);
                    for (size_t i = 0; i < n; ++i) os[i] = xs[i] != xs[i] ? 0.0 : os[i];
                    return;
                }
                for (size_t i = 0; i < n; ++i) {
                    const auto at = static_cast<ssize_t>(i);
                    const double v = *reinterpret_cast<const double*>(in + at * sx);
                    const bool nan = v != v && !(xmask && xmask[at * sxm]);
                    double& w = *reinterpret_cast<double*>(o + at * so);
                    w = nan ? 0.0 : w;
                    if (rmask) rmask[at * srm] = static_cast<char>(rmask[at * srm] && !nan);
                }
            });
            return result;
        }
    }
    py::object np = numpy();
    const bool nullable = is_pandas_series(col) && !py::isinstance<py::dtype>(tc::attr(col, "dtype"));
    py::object values = nullable ? tc::attr(col, "to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = 0.0)
                                 : np.attr("asarray")(col);
    py::object nan = np.attr("isnan")(values);
    if (!tc::truthy(nan.attr("any")())) return result;
    if (!is_pandas_series(result) && !py::isinstance<py::array>(result)) return py::int_(0);
    py::object where = np.attr("broadcast_to")(nan, np.attr("shape")(result));
    if (is_pandas_series(result)) return tc::attr(result, "mask")(where, 0);
    return np.attr("where")(where, 0, result);
}

void read_in_one_storage(PyObject** operands, size_t n, std::vector<py::object>& held, bool arithmetic) {
    // instants and durations in arithmetic: Arrow's beside numpy's as numpy's
    // (pandas' own operators of the two cast numpy's NaT into Arrow's type,
    // and overflow)
    bool arrow_instants = false, other_instants = false;
    for (size_t i = 0; i < n && arithmetic; ++i) {
        const char s = instant_storage(operands[i]);
        arrow_instants = arrow_instants || s == 'a';
        other_instants = other_instants || s == 'p';
    }
    if (arrow_instants && other_instants) {
        for (size_t i = 0; i < n; ++i) {
            if (instant_storage(operands[i]) != 'a') continue;
            held.push_back(numpy_of_arrow_instants(operands[i]));
            operands[i] = held.back().ptr();
        }
    }
    bool arrow = false, other = false;
    for (size_t i = 0; i < n; ++i) {
        const char s = number_storage(operands[i]);
        arrow = arrow || s == 'a';
        other = other || s == 'p';
    }
    if (!arrow || !other) return;
    for (size_t i = 0; i < n; ++i) {
        if (number_storage(operands[i]) != 'a') continue;
        held.push_back(nullable_of_arrow(operands[i]));
        operands[i] = held.back().ptr();
    }
}

}  // namespace tablecraft2::coldata
