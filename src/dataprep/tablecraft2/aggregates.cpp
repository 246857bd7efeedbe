// Aggregates over any number of values: SUM, PRODUCT, SUMSQ, MEDIAN, NANSUM,
// NANPROD and MULTINOMIAL.
#include "tablecraft2.hpp"
#include "bounds.hpp"

#include "kernels.hpp"
#include <pybind11/numpy.h>

namespace tablecraft2 {
namespace {


bool isnan_of(PyObject* v) {
    TC_STD(isnan, "math", "isnan");
    return tc::truthy(call(isnan, {v}));
}

py::object trv_sum(const Call& c) {
    py::object acc = py::int_(0);
    for (size_t i = 0; i < c.nrest; ++i) acc = checked(PyNumber_InPlaceAdd(acc.ptr(), c.rest[i]));
    return acc;
}
py::object trv_product(const Call& c) {
    py::object acc = py::int_(1);
    for (size_t i = 0; i < c.nrest; ++i) acc = checked(PyNumber_InPlaceMultiply(acc.ptr(), c.rest[i]));
    return acc;
}
py::object trv_sumsq(const Call& c) {
    py::object acc = py::int_(0);
    py::int_ two(2);
    for (size_t i = 0; i < c.nrest; ++i) {
        py::object sq = bounds::row_power(c.rest[i], two.ptr());  // a float's square beyond the doubles: inf
        acc = checked(PyNumber_InPlaceAdd(acc.ptr(), sq.ptr()));
    }
    return acc;
}
py::object trv_nansum(const Call& c) {
    py::object acc = py::int_(0);
    py::int_ zero(0);
    for (size_t i = 0; i < c.nrest; ++i) {
        PyObject* v = isnan_of(c.rest[i]) ? zero.ptr() : c.rest[i];
        acc = checked(PyNumber_InPlaceAdd(acc.ptr(), v));
    }
    return acc;
}
py::object trv_nanprod(const Call& c) {
    py::object acc = py::int_(1);
    py::int_ one(1);
    for (size_t i = 0; i < c.nrest; ++i) {
        PyObject* v = isnan_of(c.rest[i]) ? one.ptr() : c.rest[i];
        acc = checked(PyNumber_InPlaceMultiply(acc.ptr(), v));
    }
    return acc;
}
py::object trv_median(const Call& c) {
    TC_STD(median, "statistics", "median");
    py::list values;
    for (size_t i = 0; i < c.nrest; ++i) values.append(py::handle(c.rest[i]));
    return call(median, {values.ptr()});
}
py::object trv_multinomial(const Call& c) {
    TC_STD(factorial, "math", "factorial");
    py::object sum = py::int_(0);
    py::object prod = py::int_(1);
    // Every factorial taken is bounded first (the sum's, and each value's).
    py::object total = py::int_(0);
    for (size_t i = 0; i < c.nrest; ++i) {
        if (!PyLong_Check(c.rest[i])) continue;
        bounds::check_log10(bounds::log10_factorial(c.rest[i]), "MULTINOMIAL");
        total = checked(PyNumber_InPlaceAdd(total.ptr(), c.rest[i]));
    }
    bounds::check_log10(bounds::log10_factorial(total), "MULTINOMIAL");
    for (size_t i = 0; i < c.nrest; ++i) {
        sum = checked(PyNumber_InPlaceAdd(sum.ptr(), c.rest[i]));
        py::object f = call(factorial, {c.rest[i]});
        prod = checked(PyNumber_InPlaceMultiply(prod.ptr(), f.ptr()));
    }
    py::object top = call(factorial, {sum.ptr()});
    return checked(PyNumber_TrueDivide(top.ptr(), prod.ptr()));
}

bool sum_or_product(kernels::Reduce op) { return op == kernels::Reduce::SUM || op == kernels::Reduce::PROD; }

py::object reduce_floats(const Call& c, kernels::Reduce op, const char* numpy_fn);

// The vectorised aggregates: every value argument made a float column of the
// row count by get_column, then reduced element by element into a plain array
// (numpy's reduction of the list of columns over axis 0).
py::object reduce_fast(const Call& c, kernels::Reduce op, const char* numpy_fn) {
    if (c.nrest == 0) {
        return py::float_(op == kernels::Reduce::SUM || op == kernels::Reduce::NANSUM ? 0.0 : 1.0);
    }
    // NANSUM and NANPROD of integers: SUM and PRODUCT (integers hold no NaN;
    // a missing value gives a missing value, as each row gives it)
    const bool sum = op == kernels::Reduce::SUM || op == kernels::Reduce::NANSUM;
    // flags of every storage as each row adds them: the integers 1 and 0
    // (beside floats too: pandas' nullable flags as its nullable integers)
    std::vector<py::object> operands;
    std::vector<PyObject*> counted;
    // a NaN given as a number, which NANSUM and NANPROD skip in every row, is
    // no operand of theirs (beside another one: integers stay exact)
    auto skipped = [&](py::handle v) {
        if (sum_or_product(op) || (py::isinstance<py::array>(v) && py::reinterpret_borrow<py::array>(v).ndim() != 0)) {
            return false;
        }
        if (!PyFloat_Check(v.ptr()) && !py::isinstance<py::array>(v) && !py::isinstance(v, numpy().attr("floating"))) {
            return false;
        }
        const double x = PyFloat_AsDouble(v.ptr());
        if (x == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return std::isnan(x);
    };
    for (size_t i = 0; i < c.nrest; ++i) {
        if (skipped(c.rest[i]) && (!counted.empty() || i + 1 < c.nrest)) continue;
        operands.push_back(bounds::flags_as_integers(c.rest[i]));
        counted.push_back(operands.back().ptr());
    }
    const Call read{c.v, counted.data(), counted.size()};
    {
        const char* name = op == kernels::Reduce::SUM    ? "SUM"
                           : op == kernels::Reduce::PROD ? "PRODUCT"
                           : sum                         ? "NANSUM"
                                                         : "NANPROD";
        bool ints = true;
        for (size_t i = 0; i < operands.size() && ints; ++i) ints = bounds::is_integer_data(operands[i]);
        if (ints) {
            // integers exact (host integers) or refused, a column in int64;
            // a sum or product of its own beyond int64 on the way (an unsigned
            // value times 0) worked out row by row as each row works it out
            py::object acc = py::int_(sum ? 0 : 1);
            try {
                for (const py::object& x : operands) acc = *bounds::int_arith(sum ? '+' : '*', name, acc, x);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_OverflowError) || operands.size() < 2) throw;
                acc = bounds::exact_rows(sum ? '+' : '*', name, std::vector<py::handle>(operands.begin(), operands.end()));
            }
            // numbers alone: a column of the row count, as for any other value; the
            // host integer itself where it leaves int64 (exact, as each row gives it)
            if (!PyLong_Check(acc.ptr()) || bounds::leaves_int64(acc)) return acc;
            return numpy().attr("full")(py::handle(c.v[1]), acc, py::arg("dtype") = "int64");
        }
    }
    // a missing value of pandas' nullable storages (no NaN, which NANSUM and
    // NANPROD skip as a number) gives a missing row, as each row gives it
    py::object missing;
    for (size_t i = 0; i < read.nrest && !sum_or_product(op); ++i) {
        py::handle x(read.rest[i]);
        if (!is_pandas_series(x) || !is_masked_array(tc::attr(x, "array"))) continue;
        py::object m = numpy().attr("asarray")(tc::attr(x, "isna")(), py::arg("dtype") = "bool");
        missing = missing ? numpy().attr("logical_or")(missing, m) : m;
    }
    py::object values = reduce_floats(read, op, numpy_fn);
    if (!missing || !tc::truthy(tc::attr(missing, "any")())) return values;
    values = numpy().attr("array")(values, py::arg("dtype") = "float64");
    return tc::lookup("pandas.arrays", "FloatingArray")(values, missing);
}

// reduce_fast's reduction of values that are not all integers, in floats.
py::object reduce_floats(const Call& c, kernels::Reduce op, const char* numpy_fn) {
    py::object get_pdx = own("get_pdx");
    py::object get_column = own("get_column");
    py::object pdx = call(get_pdx, {c.v[0]});
    py::str dtype("float");
    const bool own_get_column = get_column.ptr() == g_get_column;
    std::vector<py::object> cols;
    for (size_t i = 0; i < c.nrest; ++i) {
        py::handle arg(c.rest[i]);
        const bool number = PyFloat_CheckExact(arg.ptr()) || PyLong_CheckExact(arg.ptr());
        cols.push_back(own_get_column && number ? py::reinterpret_borrow<py::object>(arg)
                                                : call(get_column, {pdx.ptr(), c.v[1], dtype.ptr(), c.rest[i]}));
    }
    if (auto r = kernels::reduce_columns(op, cols, c.v[1])) return *r;
    py::list list;
    for (size_t i = 0; i < cols.size(); ++i) {
        // A number kept as such above becomes the column get_column makes of it.
        const bool number = PyFloat_CheckExact(cols[i].ptr()) || PyLong_CheckExact(cols[i].ptr());
        list.append(number ? call(get_column, {pdx.ptr(), c.v[1], dtype.ptr(), cols[i].ptr()}) : cols[i]);
    }
    return numpy().attr(numpy_fn)(list, py::arg("axis") = 0, py::arg("dtype") = "float");
}

py::object trv_sum_fast(const Call& c) { return reduce_fast(c, kernels::Reduce::SUM, "sum"); }
py::object trv_product_fast(const Call& c) { return reduce_fast(c, kernels::Reduce::PROD, "prod"); }
py::object trv_nansum_fast(const Call& c) { return reduce_fast(c, kernels::Reduce::NANSUM, "nansum"); }
py::object trv_nanprod_fast(const Call& c) { return reduce_fast(c, kernels::Reduce::NANPROD, "nanprod"); }

}  // namespace

void add_aggregate_bodies(std::vector<BodyEntry>& out) {
    static const BodyEntry kEntries[] = {
        {"trv_sum", trv_sum}, {"trv_product", trv_product}, {"trv_sumsq", trv_sumsq}, {"trv_median", trv_median},
        {"trv_nansum", trv_nansum}, {"trv_nanprod", trv_nanprod}, {"trv_multinomial", trv_multinomial},
        {"trv_sum_fast", trv_sum_fast}, {"trv_product_fast", trv_product_fast},
        {"trv_nansum_fast", trv_nansum_fast}, {"trv_nanprod_fast", trv_nanprod_fast},
    };
    for (const auto& e : kEntries) out.push_back(e);
}

}  // namespace tablecraft2
