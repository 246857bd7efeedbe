// The size analysis of formulas and filters. Formulas and filters come from
// saved worksheets, that is from outside, so before any engine evaluates one,
// its syntax tree is walked once and each node gets an upper bound of what its
// result may hold (bounds::Extent: the longest text or sequence, the longest
// text form and case-mapped text, the largest number and integer), worked out
// from its children's bounds: lengths add up, repetitions multiply by the
// largest count, powers by the largest exponent, case mappings take the
// longest mapping of every character, conversions the longest text form.
// The leaves are constants (their own values) and the frame's columns.
//
// A node whose result could pass the bounds (100,000,000 characters, 1,000,000
// digits) and be larger than everything it is made of is refused with the
// ValueError the run-time guards give, before anything runs. Columns are first
// taken at what their dtypes allow (nothing is read); only when that leaves a
// node that could pass the bounds are the columns' largest values computed by
// the engine the frame lives in (pandas, Dask; every storage read the same
// way, missing values skipped) and the tree walked again with them. A Spark
// frame is read in the pass that computes the step: each of its pandas
// batches is analysed with its own largest values before any of its results
// is made (a category column is read from its dtype when the step is built).
#include "bounds.hpp"
#include "text_kernels.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tablecraft2::sizes {
namespace {

using bounds::Extent;
using bounds::digits_form;
using bounds::kAll;
using bounds::kFixedForm;
using bounds::kFloatForm;
using bounds::kFloatMag;
using bounds::kMaxChars;
using bounds::kMaxDigits;
using bounds::kNone;

constexpr double kLog2 = 0.30102999566398120;  // log10(2)
// The text a conversion writes for a missing value ("None", "<NA>", "nan", "NaT").
constexpr double kMissingForm = 4;

// ---- extents of results ---------------------------------------------------------

double pow10(double mag) { return mag >= 400 ? kAll : std::pow(10.0, mag); }

// A number worked out from others: `mag` its magnitude, `ints` whether it may
// be an integer; its text form is its digits (or a float's).
Extent number(double mag, bool ints) {
    Extent e;
    if (mag == kNone) return e;
    e.mag = mag;
    e.ints = ints;
    e.top = ints ? pow10(mag) : kNone;
    e.form = e.cased = std::max(kFloatForm, ints ? digits_form(mag) : kNone);
    return e;
}
// An integer no larger than `top`.
Extent integer(double top) {
    Extent e = number(top > 0 ? std::log10(top) : 0, true);
    e.top = top;
    return e;
}
Extent flag() {
    Extent e;
    e.value(Py_True);
    return e;
}
Extent floating() { return number(kFloatMag, false); }
Extent fixed() {  // a date, a time and the like
    Extent e;
    e.form = e.cased = kFixedForm;
    return e;
}
// A text of at most `len` characters that case-maps to at most `cased`.
Extent text_extent(double len, double cased) {
    Extent e;
    if (len == kNone) return e;
    e.len = e.form = len;
    e.cased = std::max(cased, len);
    return e;
}
// One of two values; a number among them may come back as a float.
Extent join(const Extent& a, const Extent& b) {
    Extent e = a;
    e.widen(b);
    if (e.mag != kNone) {
        e.form = std::max(e.form, kFloatForm);
        e.cased = std::max(e.cased, kFloatForm);
    }
    return e;
}
// The repetition count an operand gives (0 when it holds no integer).
double count(const Extent& e) { return e.ints ? std::max(e.top, 0.0) : 0.0; }
// `len` repeated up to `n` times.
double times(double len, double n) {
    if (len == kNone) return kNone;
    if (len == 0 || n == 0) return 0;
    return len * n;
}
double plus(double a, double b) { return a == kNone || b == kNone ? kNone : a + b; }

// ---- operators ------------------------------------------------------------------

enum class Op { ADD, SUB, MULT, DIV, FLOORDIV, MOD, POW, LSHIFT, RSHIFT, BITS, MATMULT, OTHER };

Op op_of(std::string_view name) {
    static const std::pair<std::string_view, Op> kOps[] = {
        {"Add", Op::ADD},       {"Sub", Op::SUB},         {"Mult", Op::MULT},      {"Div", Op::DIV},
        {"FloorDiv", Op::FLOORDIV}, {"Mod", Op::MOD},     {"Pow", Op::POW},        {"LShift", Op::LSHIFT},
        {"RShift", Op::RSHIFT}, {"BitOr", Op::BITS},      {"BitXor", Op::BITS},    {"BitAnd", Op::BITS},
        {"MatMult", Op::MATMULT}};
    for (const auto& [n, op] : kOps) {
        if (n == name) return op;
    }
    return Op::OTHER;
}

const char* op_text(Op op) {
    switch (op) {
        case Op::ADD: return "+";
        case Op::SUB: return "-";
        case Op::MULT: return "*";
        case Op::DIV: return "/";
        case Op::FLOORDIV: return "//";
        case Op::MOD: return "%";
        case Op::POW: return "**";
        case Op::LSHIFT: return "<<";
        case Op::RSHIFT: return ">>";
        case Op::MATMULT: return "@";
        default: return "operator";
    }
}

// Whether values other than texts, sequences and numbers (dates, times and
// the like) may be there: text forms longer than those give.
bool others(const Extent& e) {
    const double numbers = e.mag == kNone ? kNone : std::max(kFloatForm, e.ints ? digits_form(e.mag) : kNone);
    return e.form > std::max(e.len, numbers);
}

// What arithmetic on numbers, dates and times gives besides texts: numbers of
// `mag`, or fixed-width values.
Extent arithmetic(const Extent& a, const Extent& b, double mag, bool ints) {
    Extent e = number(a.mag == kNone && b.mag == kNone ? kNone : mag, ints);
    if (others(a) || others(b)) e.form = e.cased = std::max(e.form, kFixedForm);
    return e;
}

// The longest text a conversion (str()) makes of a value of this extent, a
// missing one included (case-mapped with `cased`).
double shown(const Extent& e, bool cased) { return std::max(cased ? e.cased : e.form, kMissingForm); }

// What formatting can give one argument of this extent.
bounds::ValueSize format_arg(const Extent& e, bool cased) {
    bounds::ValueSize v;
    const double form = shown(e, cased);
    v.str = form;
    v.repr = v.ascii = 10 * form + 2;  // every character escaped as \U........
    // an integer conversion makes an integer as large as the number (a
    // Decimal's may pass any float's): one past the digit bound is refused
    const double digits = std::max(digits_form(e.mag), 2.0) + 1;
    v.number = digits > kMaxDigits ? kAll : digits;
    // a `*` width takes the integer's size: a negative one pads on the right
    v.star = e.ints && e.mag != kNone ? std::max(count(e), std::ceil(pow10(e.mag) * (1 + 1e-9))) : count(e);
    return v;
}

// ---- the formula functions' parameters ------------------------------------------------

struct Signature {
    std::string name;                // the catalogue name (REPT)
    std::vector<std::string> params;  // named parameters, engine and row_count left out
    bool varargs = false;            // a *args tail after them
};


// Every formula function object by its attribute name (trv_rept, trv_rept_fast).
const std::unordered_map<std::string, Signature>& signatures() {
    static const auto* table = [] {
        auto* t = new std::unordered_map<std::string, Signature>();
        for (auto rows : {math_rows, text_rows, logic_rows, datetime_rows, statistics_rows}) {
            for (const CatalogueRow& r : rows()) {
                for (const Form* f : {&r.per_row, &r.fast}) {
                    if (!f->name) continue;
                    Signature s;
                    s.name = r.name;
                    s.params = split_params(f->params, &s.varargs);
                    if (f == &r.fast) s.params.erase(s.params.begin(), s.params.begin() + 2);  // engine, row_count
                    t->emplace(f->name, std::move(s));
                }
            }
        }
        return t;
    }();
    return *table;
}

// The arguments of one call, by the position of the parameter they bind.
struct Args {
    std::vector<Extent> e;
    std::vector<py::object> node;  // null where the parameter took its default
    size_t named = 0;              // the named parameters; after them the *args tail
    double rows = -1;              // the vectorised form's row count

    Extent at(size_t i) const { return i < e.size() && node[i] ? e[i] : Extent{}; }
    bool given(size_t i) const { return i < node.size() && node[i]; }
    // The value of a constant argument, or null.
    py::object constant(size_t i) const {
        if (!given(i) || std::strcmp(Py_TYPE(node[i].ptr())->tp_name, "Constant") != 0) return {};
        return tc::attr(node[i], "value");
    }
    std::vector<Extent> tail() const {
        std::vector<Extent> out;
        for (size_t i = named; i < e.size(); ++i) out.push_back(e[i]);
        return out;
    }
    std::vector<Extent> all() const {
        std::vector<Extent> out;
        for (size_t i = 0; i < e.size(); ++i) {
            if (node[i]) out.push_back(e[i]);
        }
        return out;
    }
};

// How many times at most a pattern may match in a text of `len` characters,
// and what each match adds, for replacements: `old` the pattern's node value
// (when constant), `regex` whether it is read as a regular expression.
struct Matches {
    double count;    // matches
    double removed;  // characters each match surely removes
};
Matches matches(double len, const py::object& old, bool regex) {
    if (len == kNone) return {0, 0};
    if (old && PyUnicode_Check(old.ptr()) && tc::chars(old).length > 0 &&
        (!regex || text::is_literal_pattern(old))) {
        const double n = static_cast<double>(tc::chars(old).length);
        return {std::floor(len / n), n};
    }
    return {len + 1, 0};  // a pattern may match the empty text at every place
}

// The text a replacement gives: `t` with up to m.count matches replaced by `repl`.
// A template of a regular expression may insert the matched text once for
// every two of its characters (\g<0>, \1).
// `repl` is [characters, case-mapped characters] of the replacement.
// The replacing forms keep a missing text missing (or refuse it): `t` is
// measured by its texts, not by what a conversion makes of a missing one.
Extent replaced(const Extent& t, std::pair<double, double> repl, const Matches& m, bool templated) {
    auto one = [&](double base, double with) {
        double grown = m.count * std::max(0.0, with - m.removed);
        if (templated) grown += with / 2 * base;
        return base + grown;
    };
    return text_extent(one(t.form, repl.first), one(t.cased, repl.second));
}

// Whether a replacement text may hold group references (a backslash).
bool may_reference(const py::object& repl) {
    if (!repl || !PyUnicode_Check(repl.ptr())) return true;
    return PyUnicode_FindChar(repl.ptr(), '\\', 0, tc::chars(repl).length, 1) >= 0;
}

Extent fold_add(const std::vector<Extent>& xs);
Extent fold_mult(const std::vector<Extent>& xs);
Extent binop(Op op, const Extent& a, const Extent& b);

Extent pick(const std::vector<Extent>& xs) {
    Extent e;
    for (const Extent& x : xs) e = join(e, x);
    if (e.mag != kNone) e.mag += kLog2;  // an interpolation between two of them
    return e;
}

double text_form_sum(const std::vector<Extent>& xs, bool cased) {
    double total = 0;
    for (const Extent& x : xs) total += shown(x, cased);
    return total;
}

// The largest number of decimal digits of n! for n up to `n`.
double log10_factorial(double n) { return n < 2 ? 0 : std::isinf(n) ? kAll : std::lgamma(n + 1) / std::log(10.0); }

}  // namespace

// What one formula function gives, from its arguments; `grows` tells whether
// its result may be larger than its arguments.
Extent function_extent(const std::string& fn, const Args& a, bool& grows) {
    static const std::unordered_set<std::string> kFloats{
        "ACOS", "ASIN", "ATAN", "COS", "COT", "ACOT", "DEGREES", "RADIANS", "LOG", "LOG2", "LOG10", "SINH", "COSH",
        "TANH", "ARCSINH", "ARCCOSH", "ARCTANH", "SIN", "SQRT", "TAN", "PI", "SQRTPI", "EXP", "LN", "RAND",
        "RANDBETWEEN", "VALUE", "FLOAT", "CBRT", "HYPOT", "HEAVISIDE", "AVERAGE", "AVERAGEA", "HARMEAN", "AVEDEV",
        "STDEV", "STDEV_S", "STDEVA", "STDEVP", "STDEV_P", "STDEVPA", "VAR", "VAR_S", "VARA", "VARP", "VAR_P", "VARPA",
        "TIMEVALUE"};
    static const std::unordered_set<std::string> kFlags{
        "ISEVEN", "ISODD", "ISNUMBER", "ISALNUM", "ISALPHA", "ISDIGIT", "ISSPACE", "ISLOWER", "ISUPPER", "ISTITLE",
        "ISNUMERIC", "ISDECIMAL", "EXACT", "CONTAINS", "STARTSWITH", "ENDSWITH", "ISTEXT", "ISNONTEXT", "ISBLANK",
        "AND", "OR", "XOR", "NOT", "TRUE", "FALSE", "ISLOGICAL", "IS_NTH_ELEMENT", "ISERR", "ISERROR", "IS_EQUAL",
        "IS_UNEQUAL", "IS_LT_OR_EQ", "IS_GT_OR_EQ", "IS_GREATER_THAN", "IS_LESS_THAN", "IS_LEAP_YEAR"};
    static const std::unordered_set<std::string> kDates{"DATE", "TIME", "NOW", "TODAY", "EDATE_M", "EDATE_Y", "EDATE_D"};
    // numbers rounded, cut or signed: no more digits than the number (and its
    // significance) has, integers where floats are made whole
    static const std::unordered_set<std::string> kRounded{
        "ABS", "NEGATIVE", "FIX", "INT", "TRUNC", "ROUND", "AROUND", "CEILING2", "FLOOR2", "CEILING", "FLOOR",
        "SIGN", "REPLACE_EMPTY_NUM", "GCD"};
    // one of the arguments, or a number between two of them
    static const std::unordered_set<std::string> kPicks{
        "MEDIAN", "MAX", "MAXA", "MIN", "MINA", "LARGE", "SMALL", "MODE", "MODE_SNGL", "PERCENTILE",
        "PERCENTILE_INC", "PERCENTILE_EXC", "QUARTILE", "QUARTILE_INC", "QUARTILE_EXC", "N", "IF", "IFNA", "T"};
    // parts of a text
    static const std::unordered_set<std::string> kParts{"LEFT", "RIGHT", "MID", "TRIM", "CLEAN", "LTRIM", "RTRIM",
                                                         "SLICE"};
    static const std::unordered_set<std::string> kCases{"PROPER", "TITLE", "CASEFOLD", "SWAPCASE", "UPPER", "LOWER"};
    static const std::unordered_set<std::string> kPositions{"LEN", "FIND", "FIND2", "SEARCH", "SEARCH2", "COUNTT"};
    static const std::unordered_map<std::string, double> kDateParts{
        {"YEAR", 3e11}, {"MONTH", 12}, {"DAY", 31}, {"DAYS_IN_MONTH", 31}, {"DAY_OF_YEAR", 366}, {"DAY_OF_WEEK", 7},
        {"WEEK_OF_YEAR", 53}, {"HOUR", 24}, {"MINUTE", 60}, {"SECOND", 61}, {"MILLISECOND", 1000},
        {"DAYS", 2e14}, {"DATEVALUE", 2e14}};

    grows = false;
    if (kFloats.count(fn)) return floating();
    if (kFlags.count(fn)) return flag();
    if (kDates.count(fn)) return fixed();
    if (auto it = kDateParts.find(fn); it != kDateParts.end()) return integer(it->second);
    if (fn == "NA") return Extent{};
    // Integers made of other numbers or of texts: as many digits as a Decimal
    // or a Fraction is large, or a text long, which nothing bounds but the
    // data (the columns are read when their types leave it open).
    if (kRounded.count(fn)) {
        grows = true;
        // a text is read as the number it writes: an integer of as many digits
        // as it has characters (INT('123')), or a Decimal of the decimal
        // context's 28 digits at the most ('9E+27')
        double mag = kNone;
        for (const Extent& x : a.all()) mag = std::max({mag, x.mag, x.len == kNone ? kNone : std::max(x.len, 28.0)});
        return number(mag == kNone ? kNone : mag + kLog2, true);
    }
    if (fn == "INT2" || fn == "DECIMAL") {
        grows = true;
        // a number read from a text: as many digits as the text has characters
        // (36 to the power of them in base 36), or a float's
        const Extent& x = a.at(0);
        double mag = x.mag == kNone ? kNone : x.mag + kLog2;
        if (x.form != kNone) mag = std::max(mag, fn == "DECIMAL" ? x.form * std::log10(36.0) : std::max(x.form, kFloatMag));
        return number(mag, true);
    }
    if (kPicks.count(fn)) {
        if (fn == "IF") return join(a.at(1), a.at(2));
        // a text may be read as a float ("1e300" is five characters): N gives
        // it as a whole number where it is one, the others compare it
        auto read_from = [](const Extent& x, bool ints) { return x.len != kNone ? number(kFloatMag, ints) : Extent{}; };
        std::vector<Extent> xs = a.all();
        if (fn == "N") return join(join(a.at(0), integer(0)), read_from(a.at(0), true));
        if (fn == "IFNA") return pick(xs);
        if (fn == "T") {
            // its text, the empty text, or the text a truth value constant is handed on as: at most its text form
            Extent e = join(pick(xs), text_extent(0, 0));
            for (const Extent& x : xs) {
                if (x.len == kNone && x.form != kNone) e.widen(text_extent(x.form, std::max(x.cased, x.form)));
            }
            return e;
        }
        for (const Extent& x : a.all()) xs.push_back(read_from(x, false));
        return pick(xs);
    }
    if (fn == "RANK" || fn == "RANK_EQ") return join(pick(a.all()), integer(static_cast<double>(a.e.size())));
    if (fn == "CREATE_INDICES") return integer(std::max(a.rows, 0.0));
    if (fn == "TEXT" || fn == "STR") return text_extent(shown(a.at(0), false), shown(a.at(0), true));
    // Texts are measured with what a conversion makes of a missing value: a
    // per-row form may take one as its text.
    const double form0 = shown(a.at(0), false), cased0 = shown(a.at(0), true);
    // an inserted text: a constant as it is, anything else as its conversion
    auto inserted = [&](size_t i) -> std::pair<double, double> {
        if (a.constant(i)) return {std::max(a.at(i).form, 0.0), std::max(a.at(i).cased, 0.0)};
        return {shown(a.at(i), false), shown(a.at(i), true)};
    };
    // the text itself, for the forms that repeat it or search it: they keep a
    // missing text missing (or refuse it), so its conversion is never repeated
    const double own0 = a.at(0).form, own_cased0 = a.at(0).cased;
    if (kParts.count(fn)) return text_extent(form0, cased0);
    if (kPositions.count(fn)) {
        double longest = 0;
        for (const Extent& x : a.all()) longest = std::max(longest, shown(x, false));
        return integer(longest + 1);
    }
    if (fn == "CODE" || fn == "UNICODE") return integer(0x10FFFF);
    if (fn == "CHAR" || fn == "UNICHAR") return text_extent(1, 3);
    if (fn == "TYPE" || fn == "MONTH_NAME" || fn == "DAY_NAME") return text_extent(256, 768);
    grows = true;
    if (kCases.count(fn)) return text_extent(cased0, cased0);
    if (fn == "REPT") {
        const double n = count(a.at(1));
        return text_extent(times(own0, n), times(own_cased0, n));
    }
    if (fn == "CONCAT" || fn == "CONCATENATE" || fn == "TEXTCONCAT" || fn == "TEXTJOIN2") {
        std::vector<Extent> xs = a.tail();
        return xs.empty() ? Extent{} : text_extent(text_form_sum(xs, false), text_form_sum(xs, true));
    }
    if (fn == "TEXTJOIN") {
        std::vector<Extent> xs = a.tail();
        const double gaps = xs.empty() ? 0 : static_cast<double>(xs.size() - 1);
        return text_extent(text_form_sum(xs, false) + gaps * shown(a.at(0), false),
                           text_form_sum(xs, true) + gaps * shown(a.at(0), true));
    }
    if (fn == "REPLACE" || fn == "SLICE_REPL") {
        return text_extent(form0 + inserted(3).first, cased0 + inserted(3).second);
    }
    if (fn == "SUBSTITUTE") {
        const Extent& t = a.at(0);
        py::object instance = a.constant(3);
        if (instance && PyLong_Check(instance.ptr()) && tc::truthy(instance)) {
            return replaced(t, inserted(2), Matches{1, 0}, false);  // one place
        }
        return replaced(t, inserted(2), matches(own0, a.constant(1), false), false);
    }
    if (fn == "REPLACE2" || fn == "SUBSTITUTE2") {
        const Extent& t = a.at(0);
        Matches m = matches(own0, a.constant(1), true);
        py::object most = fn == "REPLACE2" ? a.constant(3) : py::object();
        if (most && PyLong_Check(most.ptr()) && !PyBool_Check(most.ptr())) {
            const double k = PyLong_AsDouble(most.ptr());
            if (!PyErr_Occurred() && k >= 0) m.count = std::min(m.count, k);
            PyErr_Clear();
        }
        return replaced(t, inserted(2), m, may_reference(a.constant(2)));
    }
    if (fn == "RJUST" || fn == "LJUST" || fn == "ZFILL" || fn == "PAD") {
        const double width = count(a.at(1));
        return text_extent(std::max(form0, width), cased0 + 3 * width);
    }
    if (fn == "BASE") {
        // digits in base 2 at the most, a sign, and the least length asked for
        const Extent& n = a.at(0);
        const double digits = n.mag == kNone ? 1 : std::floor(std::max(n.mag, 0.0) / kLog2) + 2;
        const double len = std::max(digits, count(a.at(2)));
        return text_extent(len, len);
    }
    if (fn == "ADD") return binop(Op::ADD, a.at(0), a.at(1));
    if (fn == "SUBTRACT") return binop(Op::SUB, a.at(0), a.at(1));
    if (fn == "MULTIPLY") return binop(Op::MULT, a.at(0), a.at(1));
    if (fn == "DIVIDE") return binop(Op::DIV, a.at(0), a.at(1));
    if (fn == "QUOTIENT") return binop(Op::FLOORDIV, a.at(0), a.at(1));
    if (fn == "MOD" || fn == "REMAINDER") return binop(Op::MOD, a.at(0), a.at(1));
    if (fn == "POWER") return binop(Op::POW, a.at(0), a.at(1));
    if (fn == "SQUARE") return binop(Op::MULT, a.at(0), a.at(0));
    if (fn == "SUM" || fn == "NANSUM" || fn == "PRODUCT" || fn == "NANPROD") {
        // the vectorised forms read texts as floats
        std::vector<Extent> xs = a.tail();
        for (Extent& x : xs) {
            if (x.len != kNone) x.mag = std::max(x.mag, kFloatMag);
        }
        return fn == "SUM" || fn == "NANSUM" ? fold_add(xs) : fold_mult(xs);
    }
    if (fn == "SUMSQ") {
        std::vector<Extent> squares;
        for (const Extent& x : a.tail()) squares.push_back(binop(Op::MULT, x, x));
        return fold_add(squares);
    }
    if (fn == "LCM") return number(plus(std::max(a.at(0).mag, 0.0), std::max(a.at(1).mag, 0.0)), true);
    if (fn == "FACT") return number(log10_factorial(count(a.at(0))), true);
    if (fn == "MULTINOMIAL") {
        double total = 0;
        for (const Extent& x : a.tail()) total += count(x);
        return number(log10_factorial(total), true);
    }
    if (fn == "PERMUT" || fn == "PERMUTATIONA") {
        // x! / (x - y)! and x ** y: at most y * log10(x) digits
        const Extent& x = a.at(0);
        if (x.mag == kNone) return number(0, true);
        const double base = std::max(x.mag, 0.0);
        return number(base == 0 ? 0 : base * count(a.at(1)), true);
    }
    return Extent::unknown();
}

namespace {

// A call of the helpers that call a vectorised form below a formula's top.
bool inner_form_call(std::string_view attr) { return attr == "_inner_form" || attr == "_inner_values_form"; }

Extent binop(Op op, const Extent& a, const Extent& b) {
    const bool ints = a.ints && b.ints;
    const double top_mag = std::max(a.mag, b.mag);
    switch (op) {
        case Op::ADD: {
            Extent e = arithmetic(a, b, top_mag == kNone ? kNone : top_mag + kLog2, ints);
            if (ints) e.top = plus(a.top, b.top);
            if (a.len != kNone && b.len != kNone) {
                // texts, bytes and sequences joined
                e.len = a.len + b.len;
                e.form = std::max(e.form, a.form + b.form);
                e.cased = std::max(e.cased, a.cased + b.cased);
            }
            return e;
        }
        case Op::SUB: {
            Extent e = arithmetic(a, b, top_mag == kNone ? kNone : top_mag + kLog2, ints);
            if (ints) e.top = plus(a.top, pow10(b.mag));
            return e;
        }
        case Op::MULT: {
            Extent e = arithmetic(a, b, plus(a.mag, b.mag), ints);
            // a sequence repeated by an integer, on either side
            const double len = std::max(times(a.len, count(b)), times(b.len, count(a)));
            if (len != kNone) {
                e.len = len;
                e.form = std::max({e.form, times(a.form, count(b)), times(b.form, count(a))});
                e.cased = std::max({e.cased, times(a.cased, count(b)), times(b.cased, count(a))});
            }
            return e;
        }
        case Op::DIV: return arithmetic(a, b, top_mag == kNone ? kNone : kFloatMag, false);
        case Op::FLOORDIV: return arithmetic(a, b, ints ? a.mag : (top_mag == kNone ? kNone : kFloatMag), ints);
        case Op::MOD: {
            Extent e = arithmetic(a, b, ints ? b.mag : std::max(b.mag, a.mag), ints);
            if (a.len != kNone) {
                // text formatting: at most every conversion at its widest
                e.len = e.form = a.len;  // replaced by the formatting bound below
                e.cased = a.cased;
            }
            return e;
        }
        case Op::POW: {
            double mag = kNone;
            if (a.mag != kNone && b.mag != kNone) {
                if (!ints) {
                    mag = kFloatMag;
                } else {
                    const double base = std::max(a.mag, 0.0);
                    mag = base == 0 ? 0 : base * std::max(count(b), 1.0);
                }
            }
            // x ** 0 and 1 ** x are 1 whatever x is, a missing value included
            return join(arithmetic(a, b, mag, ints), integer(1));
        }
        case Op::LSHIFT:
            return arithmetic(a, b, a.mag == kNone ? kNone : std::max(a.mag, 0.0) + count(b) * kLog2, ints);
        case Op::RSHIFT: return arithmetic(a, b, a.mag, ints);
        case Op::BITS:  // flags (a missing one included) give a flag
            return join(arithmetic(a, b, top_mag == kNone ? kNone : top_mag + kLog2, ints), flag());
        case Op::MATMULT: return arithmetic(a, b, plus(plus(a.mag, b.mag), 19), ints);
        default: return Extent::unknown();
    }
}

Extent fold_add(const std::vector<Extent>& xs) {
    if (xs.empty()) return number(0, true);
    Extent e = xs[0];
    for (size_t i = 1; i < xs.size(); ++i) e = binop(Op::ADD, e, xs[i]);
    return e;
}

Extent fold_mult(const std::vector<Extent>& xs) {
    if (xs.empty()) return number(0, true);
    Extent e = xs[0];
    for (size_t i = 1; i < xs.size(); ++i) e = binop(Op::MULT, e, xs[i]);
    return e;
}

// The class name of an ast node ("BinOp").
std::string_view kind(py::handle node) { return Py_TYPE(node.ptr())->tp_name; }

// ---- the columns ------------------------------------------------------------------

// The Dask partitions' part of the columns' extents: one row of seven numbers per
// column, read by TableCraftC2._column_extents on each pandas partition.
py::object partition_extents() {
    return tc::source_function(
        "def _trv_partition_extents(part, names, index=False):\n"
        "    import pandas as pd\n"
        "    from tarvenacore.tablecraft2 import TableCraftC2\n"
        "    if index:\n"
        "        part = part.index.to_frame(index=False, name=names[0])\n"
        "    row = TableCraftC2._column_extents(part, names)\n"
        "    return pd.DataFrame([row], columns=[str(i) for i in range(len(row))], dtype='float64')\n",
        "_trv_partition_extents", "tarvenacore.tablecraft2", "<extents>");
}

constexpr size_t kFields = 7;

// (the smallest integer negated, so that the largest of the partitions' is the smallest of them; a
// partition without integers gives nothing)
std::vector<double> flat(const Extent& e) {
    return {e.len, e.form, e.cased, e.mag, e.top, e.ints ? 1.0 : 0.0, e.ints ? -e.low : kNone};
}
Extent unflat(const double* v) {
    auto f = [](double x) { return std::isnan(x) ? kNone : x; };
    Extent e{f(v[0]), f(v[1]), f(v[2]), f(v[3]), f(v[4]), std::isnan(v[6]) ? kNone : -v[6], v[5] > 0, true};
    return e;
}

// The extents of columns of a Dask frame (or of its index, under the one
// name given, with `index`), each partition read on pandas at once and the
// largest of them taken.
std::vector<Extent> dask_extents(py::handle frame, py::list names, bool index) {
    std::vector<Extent> found(py::len(names), Extent::unknown());
    py::dict meta;
    for (size_t i = 0; i < found.size() * kFields; ++i) {
        meta[py::str(std::to_string(i))] = pandas().attr("Series")(py::arg("dtype") = "float64");
    }
    py::object parts = tc::attr(frame, "map_partitions")(partition_extents(), names, py::bool_(index),
                                                         py::arg("meta") = pandas().attr("DataFrame")(meta));
    py::list largest = tc::attr(tc::attr(tc::attr(parts, "max")(), "compute")(), "tolist")();
    std::vector<double> v;
    for (py::handle x : largest) v.push_back(py::cast<double>(x));
    for (size_t i = 0; i < found.size(); ++i) {
        if (v.size() >= (i + 1) * kFields) found[i] = unflat(v.data() + i * kFields);
    }
    return found;
}

// A column of a pandas (or cuDF) frame: its extent, read on pandas.
Extent pandas_column(py::handle frame, py::handle name) {
    py::object col = frame.attr("__getitem__")(name);
    if (py::hasattr(col, "to_pandas")) col = col.attr("to_pandas")();  // cuDF
    if (is_pandas_series(col)) return bounds::extent_of(col);
    // several columns of that name
    Extent e;
    for (py::handle item : tc::attr(col, "items")()) e.widen(bounds::extent_of(py::reinterpret_borrow<py::tuple>(item)[1]));
    return e;
}

// The extents of Spark columns as far as the frame tells them without a job:
// a category column holds its values' codes in Spark, its values are its
// categories, which the frame's dtype carries (read as on pandas). Every other
// column is left to the batches: each pandas batch runs the step's own size
// analysis with that batch's largest values before any of its results is
// made, so a result past the bounds is refused there, before it is written;
// here such a column counts as holding nothing.
std::vector<Extent> spark_columns(py::handle frame, const std::vector<std::string>& names) {
    std::vector<Extent> out;
    py::object dtypes = tc::attr(frame, "dtypes");
    for (const std::string& name : names) {
        py::object dtype = tc::attr(dtypes, "get")(tc::make_text(name));
        if (std::string_view(Py_TYPE(dtype.ptr())->tp_name) == "CategoricalDtype") {
            out.push_back(bounds::extent_of(tc::attr(tc::attr(dtype, "categories"), "to_numpy")()));
        } else {
            out.push_back(Extent{});
        }
    }
    return out;
}

class Columns {
public:
    Columns(py::handle frame, std::string engine, py::handle placeholders)
        : frame_(frame), engine_(std::move(engine)), placeholders_(placeholders),
          query_(!placeholders.is_none() && (engine_ == "PANDAS" || engine_ == "DASK")) {}

    // The column a node reads, if it reads one.
    std::optional<std::string> name_of(py::handle node, std::string_view k) {
        if (k == "Subscript") {
            py::object value = tc::attr(node, "value");
            py::object key = tc::attr(node, "slice");
            if (kind(value) != "Name" || kind(key) != "Constant") return std::nullopt;
            std::string_view owner = tc::utf8(tc::attr(value, "id"));
            py::object name = tc::attr(key, "value");
            if ((owner == "df" || owner == "_trv_row") && PyUnicode_Check(name.ptr())) return std::string(tc::utf8(name));
            return std::nullopt;
        }
        if (k == "Name" && !placeholders_.is_none()) {
            // a filter: back-ticked columns by their placeholders, bare names as themselves
            py::object id = tc::attr(node, "id");
            py::object name = placeholders_.attr("get")(id, id);
            return std::string(tc::utf8(name));
        }
        return std::nullopt;
    }

    Extent of(const std::string& name) {
        if (auto it = known_.find(name); it != known_.end()) return it->second;
        if (auto it = read_as_.find(name); it != read_as_.end()) return of(it->second);
        Extent e;
        if (!frame_.is_none()) {
            if (!columns_) columns_ = py::getattr(frame_, "columns", py::none());
            if (query_) {
                // what the engine's query reads for this name: another column
                // whose name cleans to the same, or the index
                std::string label = name;
                if (!query_target(name, label, e)) {
                    known_[name] = e;
                    return e;
                }
                if (label != name) {
                    read_as_[name] = label;
                    return of(label);
                }
            }
            py::str key = tc::make_text(name);
            if (!columns_.is_none() && tc::truthy(columns_.attr("__contains__")(key))) {
                // the column's dtype (several columns of one name: nothing known)
                py::object dtype = column_dtype(key);
                e = py::hasattr(dtype, "kind") ? bounds::dtype_extent(dtype) : Extent::unknown();
                present_.push_back(name);
            }
        }
        known_[name] = e;
        return e;
    }

    // The largest values of every column met so far, computed by the frame's engine.
    void read_data() {
        if (present_.empty() || data_) return;
        data_ = true;
        std::vector<Extent> found(present_.size(), Extent::unknown());
        py::list names;
        for (const std::string& n : present_) names.append(tc::make_text(n));
        if (engine_ == "PANDAS" || engine_ == "RAPIDS") {
            for (size_t i = 0; i < present_.size(); ++i) found[i] = pandas_column(frame_, names[i]);
        } else if (engine_ == "DASK" || engine_ == "RAPIDS_DASK") {
            found = dask_extents(frame_, names, false);
        } else if (engine_ == "SPARK") {
            found = spark_columns(frame_, present_);
        }
        for (size_t i = 0; i < present_.size(); ++i) known_[present_[i]] = found[i];
    }
    bool has_data() const { return data_; }

    // The dtype of a column of the frame (none for several columns of one
    // name). A Spark frame's dtypes are read from its plan at once: taking one
    // of its columns builds a frame of its own in the JVM.
    py::object column_dtype(py::handle key) {
        if (engine_ == "SPARK") {
            if (!dtypes_) dtypes_ = tc::attr(frame_, "dtypes");
            py::object found = tc::attr(*dtypes_, "get")(key);
            return PyObject_IsInstance(found.ptr(), tc::lookup("pandas", "Series").ptr()) == 1 ? py::none() : found;
        }
        return py::getattr(frame_.attr("__getitem__")(key), "dtype", py::none());
    }

private:
    // A filter's name as the query of pandas (Dask's partitions included)
    // resolves it: its back-ticked form cleaned to an identifier and looked up
    // among the columns' names cleaned alike (the last column of a cleaned
    // name wins), then among the index's and the column axis' own names.
    // True with the column's label; false with the extent of what is read
    // otherwise (an index: its values on pandas, what its type allows on
    // Dask; nothing for a name the query does not know).
    bool query_target(const std::string& name, std::string& label, Extent& other) {
        py::object clean = tc::lookup("pandas.core.computation.parsing", "clean_column_name");
        if (!cleaned_) {
            cleaned_ = py::dict();
            if (!columns_.is_none()) {
                for (py::handle l : columns_) {
                    if (!PyLong_Check(l.ptr())) (*cleaned_)[clean(l)] = l;
                }
            }
        }
        py::object key = clean(tc::make_text(name));
        if (cleaned_->contains(key)) {
            py::object l = (*cleaned_)[key];
            if (!PyUnicode_Check(l.ptr())) {
                other = Extent::unknown();
                return false;
            }
            label = std::string(tc::utf8(l));
            return true;
        }
        const bool dask = engine_ == "DASK" || engine_ == "RAPIDS_DASK";
        py::object meta = dask ? py::getattr(frame_, "_meta", py::none()) : py::reinterpret_borrow<py::object>(frame_);
        other = Extent{};
        if (!py::hasattr(meta, "_get_axis_resolvers")) return false;
        // the column axis' names win over the index's, as in the query's own lookup
        py::dict column_axis = tc::attr(meta, "_get_axis_resolvers")("columns");
        py::dict row_axis = tc::attr(meta, "_get_axis_resolvers")("index");
        const bool rows = !column_axis.contains(key);
        py::dict axes = rows ? row_axis : column_axis;
        if (!axes.contains(key)) return false;
        py::object values = axes[key];
        if (!is_pandas_series(values)) {
            other = Extent::unknown();  // a multi-level index as a whole
        } else if (dask && rows) {
            // the index's values live in the partitions (a Dask index has one level)
            other = dask_extents(frame_, py::list(py::make_tuple(py::str("index"))), true).at(0);
        } else {
            other = bounds::extent_of(values);  // the column labels, or a pandas index
        }
        return false;
    }

    py::handle frame_;
    std::string engine_;
    py::handle placeholders_;
    bool query_;  // a filter that the frame library's query reads
    py::object columns_;  // the frame's, once asked for
    std::unordered_map<std::string, Extent> known_;
    std::unordered_map<std::string, std::string> read_as_;  // a filter's names that read another column
    std::optional<py::dict> cleaned_;
    std::optional<py::object> dtypes_;  // a Spark frame's, once asked for  // the columns' names as a filter's query cleans them
    std::vector<std::string> present_;  // in the frame, in the order met
    bool data_ = false;
};

// ---- the walk -----------------------------------------------------------------

// The largest integer a piece of integer constants is worked out to (bits):
// past every float, so a negative power beyond int64 is still the float it is.
constexpr size_t kConstantBits = 4096;

size_t bits_of(const py::object& n) {
    const int64_t b = _PyLong_NumBits(n.ptr());
    if (b < 0) throw py::error_already_set();
    return static_cast<size_t>(b);
}

// The value of a piece of integer constants (signs and + - * ** of them) where
// no step of it passes kConstantBits; none for anything else. Such a piece is
// the one number it is: -(2 ** 62) and -(2 ** 64) are negative, which the
// extent of a negation (a magnitude alone) does not tell.
std::optional<py::object> integer_constant(py::handle node) {
    const std::string_view k = kind(node);
    if (k == "Constant") {
        py::object v = tc::attr(node, "value");
        if (!PyLong_CheckExact(v.ptr()) || bits_of(v) > kConstantBits) return std::nullopt;
        return v;
    }
    // the operator (its ast name) and its operands, written as one or as a call of its guard
    std::string op;
    std::vector<py::object> operands;
    if (k == "UnaryOp" || k == "BinOp") {
        op = kind(tc::attr(node, "op"));
        if (k == "UnaryOp") {
            operands.push_back(tc::attr(node, "operand"));
        } else {
            operands.push_back(tc::attr(node, "left"));
            operands.push_back(tc::attr(node, "right"));
        }
    } else if (k == "Call") {
        py::object func = tc::attr(node, "func");
        if (kind(func) != "Attribute" || kind(tc::attr(func, "value")) != "Name" ||
            tc::utf8(tc::attr(tc::attr(func, "value"), "id")) != "TableCraftC2" || py::len(tc::attr(node, "keywords"))) {
            return std::nullopt;
        }
        static const std::pair<std::string_view, const char*> kGuards[] = {
            {"_guard_neg", "USub"}, {"_guard_pos", "UAdd"}, {"_guard_add", "Add"},
            {"_guard_sub", "Sub"},  {"_guard_mul", "Mult"}, {"_guard_pow", "Pow"}};
        std::string attr(tc::utf8(tc::attr(func, "attr")));
        py::list args = tc::attr(node, "args");
        size_t first = 0;
        if (inner_form_call(attr) && py::len(args) >= 1 && kind(args[0]) == "Attribute") {
            attr = tc::utf8(tc::attr(args[0], "attr"));  // the operator it calls, with the rest of its arguments
            first = 1;
        }
        for (const auto& [name, as] : kGuards) {
            if (name == attr) op = as;
        }
        for (size_t i = first; i < py::len(args); ++i) operands.push_back(args[i]);
    }
    const size_t arity = op == "USub" || op == "UAdd" ? 1 : op == "Add" || op == "Sub" || op == "Mult" || op == "Pow" ? 2 : 0;
    if (!arity || operands.size() != arity) return std::nullopt;
    auto within = [](py::object r) -> std::optional<py::object> {
        if (bits_of(r) > kConstantBits) return std::nullopt;
        return r;
    };
    if (arity == 1) {
        const auto x = integer_constant(operands[0]);
        if (!x) return std::nullopt;
        return op == "USub" ? checked(PyNumber_Negative(x->ptr())) : *x;
    }
    const auto a = integer_constant(operands[0]);
    if (!a) return std::nullopt;
    const auto b = integer_constant(operands[1]);
    if (!b) return std::nullopt;
    if (op == "Add") return within(checked(PyNumber_Add(a->ptr(), b->ptr())));
    if (op == "Sub") return within(checked(PyNumber_Subtract(a->ptr(), b->ptr())));
    if (op == "Mult") return within(checked(PyNumber_Multiply(a->ptr(), b->ptr())));
    // a power: none where it is a float (a negative exponent) or would pass the bound before it is made
    if (Py_SIZE(b->ptr()) < 0) return std::nullopt;
    // (|a| >= 2: at least (bits - 1) * b bits; 0, 1 and -1 stay as small whatever the exponent)
    if (const size_t base = bits_of(*a); base > 1) {
        if (bits_of(*b) > 13 || (base - 1) * PyLong_AsSize_t(b->ptr()) > kConstantBits) return std::nullopt;
    }
    return within(checked(PyNumber_Power(a->ptr(), b->ptr(), Py_None)));
}

// The refusal of a result past the length bound: of an operator (`op`) or of a function.
[[noreturn]] void too_long(const std::string& what, bool op) {
    tc::raise(PyExc_ValueError, op ? "The result of " + what + " would be longer than 100000000 characters"
                                   : what + " result longer than 100000000 characters");
}

class Walk {
public:
    // refuse: raise at the first node past the bounds; otherwise only note
    // whether a node that grows could pass them.
    Walk(Columns& columns, bool refuse) : cols_(columns), refuse_(refuse) {}
    bool could_pass = false;

    // A node's extent, worked out once: a node is met again wherever its
    // parent reads it twice (a format and its arguments, MOD as "%"), and
    // nested, such parents would walk it once for every path down to it.
    Extent of(py::handle node) {
        if (auto it = done_.find(node.ptr()); it != done_.end()) return it->second;
        const Extent e = walk(node);
        done_.emplace(node.ptr(), e);
        return e;
    }

private:
    Extent unary(std::string_view op, py::handle operand) {
        const Extent x = of(operand);
        if (op == "Not") return flag();
        Extent e = number(x.mag == kNone ? kNone : x.mag + (op == "Invert" ? kLog2 : 0), x.ints);
        if (others(x)) e.form = e.cased = std::max(e.form, kFixedForm);
        // a negation's largest integer is the operand's smallest negated, where that is known (a column of
        // non-negative exponents negated gives no positive power)
        if (const double low = known_low(operand, x); op == "USub" && low != kNone) e.top = std::min(e.top, -low);
        return e;
    }

    Extent walk(py::handle node) {
        const std::string_view k = kind(node);
        if (k == "Expression") return of(tc::attr(node, "body"));
        if (k == "Constant") return bounds::extent_of(tc::attr(node, "value"));
        if (auto name = cols_.name_of(node, k)) return cols_.of(*name);
        if (k == "Name") return Extent{};  // the namespace's own names
        if (k == "BinOp" || k == "UnaryOp" || k == "Call") {
            if (auto n = integer_constant(node)) return bounds::extent_of(*n);
        }
        if (k == "BinOp") {
            const Op op = op_of(kind(tc::attr(node, "op")));
            return operation(op, tc::attr(node, "left"), tc::attr(node, "right"));
        }
        if (k == "UnaryOp") return unary(kind(tc::attr(node, "op")), tc::attr(node, "operand"));
        if (k == "Compare") {
            of(tc::attr(node, "left"));
            for (py::handle c : tc::attr(node, "comparators")) of(c);
            return flag();
        }
        if (k == "BoolOp") {  // one of its operands
            Extent e;
            for (py::handle v : tc::attr(node, "values")) e.widen(of(v));
            return e;
        }
        if (k == "IfExp") {
            of(tc::attr(node, "test"));
            return join(of(tc::attr(node, "body")), of(tc::attr(node, "orelse")));
        }
        if (k == "Tuple" || k == "List") {
            // its text form: the items' texts as repr writes them
            Extent e;
            double n = 0, form = 2, cased = 2;
            for (py::handle item : tc::attr(node, "elts")) {
                const Extent x = of(item);
                n += 1;
                form += 10 * std::max(0.0, x.form) + 4;
                cased += 10 * std::max(0.0, x.cased) + 4;
            }
            e.len = n;
            e.form = form;
            e.cased = cased;
            return e;
        }
        if (k == "Call") return call(node);
        return Extent::unknown();
    }

    void check(const Extent& r, const std::vector<Extent>& inputs, bool grows, const std::string& what, bool op) {
        // what its inputs already hold: texts and sequences, numbers
        double in_len = kNone, in_mag = kNone;
        for (const Extent& x : inputs) {
            in_len = std::max(in_len, x.len);
            in_mag = std::max(in_mag, x.mag);
        }
        const bool long_text = r.len > kMaxChars;
        const bool many_digits = r.ints && std::floor(std::max(r.mag, 0.0)) + 1 > kMaxDigits;
        if (!refuse_) {
            could_pass = could_pass || (grows && (long_text || many_digits));
            return;
        }
        if (long_text && (r.len > in_len || (grows && std::isinf(r.len)))) too_long(what, op);
        if (many_digits && (r.mag > in_mag || (grows && std::isinf(r.mag)))) {
            tc::raise(PyExc_ValueError, (op ? "The " + what : what) + " result would have more than 1000000 digits");
        }
    }

    // The smallest integer a node gives where its values tell it: a column's
    // values or a piece of constants, read as they are (kNone for anything
    // else, whose extent bounds sizes alone).
    double known_low(py::handle node, const Extent& e) {
        const std::string_view k = kind(node);
        if (!e.ints || !(k == "Constant" || cols_.name_of(node, k) || integer_constant(node))) return kNone;
        return e.low;
    }

    Extent operation(Op op, py::handle left, py::handle right) {
        const Extent a = of(left), b = of(right);
        Extent r = binop(op, a, b);
        // a - b: at most a's largest integer less b's smallest, where b's values tell it
        if (const double low = known_low(right, b); op == Op::SUB && r.ints && low != kNone) {
            r.top = std::min(r.top, a.top - low);
        }
        if (op == Op::MOD && a.len != kNone) {
            const double len = formatted(left, a, right, b, false);
            r.len = r.form = len;
            r.cased = std::max(len, formatted(left, a, right, b, true));
        }
        const bool grows = op == Op::ADD || op == Op::SUB || op == Op::MULT || op == Op::MOD || op == Op::POW ||
                           op == Op::LSHIFT || op == Op::BITS || op == Op::MATMULT;
        check(r, {a, b}, grows, op_text(op), true);
        return r;
    }

    // Whether a call is _inner_form's (or _inner_values_form's) of a vectorised
    // function (not of an operator, which gives a whole column where its
    // operands do).
    bool inner_vectorised(py::handle node) {
        if (!inner_form_call(tc::utf8(tc::attr(tc::attr(node, "func"), "attr")))) return false;
        py::list args = tc::attr(node, "args");
        return py::len(args) >= 1 && kind(args[0]) == "Attribute" &&
               tc::utf8(tc::attr(args[0], "attr")).ends_with("_fast");
    }

    // Whether a node of a vectorised formula may give a whole column: it reads
    // the frame or calls a vectorised function.
    bool whole_column(py::handle node) {
        if (auto it = whole_.find(node.ptr()); it != whole_.end()) return it->second;
        bool whole = false;
        const std::string_view k = kind(node);
        if (k == "Subscript" && kind(tc::attr(node, "value")) == "Name" &&
            tc::utf8(tc::attr(tc::attr(node, "value"), "id")) == "df") {
            whole = true;
        } else if (k == "Call" && kind(tc::attr(node, "func")) == "Attribute" &&
                   (tc::utf8(tc::attr(tc::attr(node, "func"), "attr")).ends_with("_fast") || inner_vectorised(node))) {
            whole = true;
        } else {
            for (py::handle child : tc::lookup("ast", "iter_child_nodes")(node)) {
                if ((whole = whole_column(child))) break;
            }
        }
        whole_.emplace(node.ptr(), whole);
        return whole;
    }

    // The longest text `format % args` can give (case-mapped ones with `cased`).
    double formatted(py::handle left, const Extent& a, py::handle right, const Extent& b, bool cased) {
        std::vector<bounds::ValueSize> items;
        bounds::ValueSize rest;
        // A text format beside whole columns (the vectorised form) formats
        // each row's values, as the per-row road does: the cells bound it.
        auto arg = [&](py::handle, const Extent& e) { return format_arg(e, cased); };
        if (kind(right) == "Tuple") {
            for (py::handle item : tc::attr(right, "elts")) items.push_back(arg(item, of(item)));
        } else {
            // one value, or a sequence or mapping of values (each at most as
            // long as its text form) at every place
            items.push_back(arg(right, b));
            if (b.len != kNone) {
                rest = format_arg(b, cased);
                rest.star = kAll;
            }
        }
        if (kind(left) == "Constant") {
            py::object format = tc::attr(left, "value");
            if (PyUnicode_Check(format.ptr()) || PyBytes_Check(format.ptr())) {
                const double n = bounds::format_length_of(format, items, rest);
                if (!cased || !PyUnicode_Check(format.ptr())) return n;
                // the format's own characters may map to three each
                return n + 2 * text::cased_length(format.ptr());
            }
        }
        // a format from the data: at most one conversion for every two of its
        // characters, each as wide as its digits can ask or as its value
        const double f = std::max(0.0, cased ? a.cased : a.form);
        double widest = 0;
        for (const auto& v : items) widest = std::max({widest, v.repr, v.number, v.star});
        widest = std::max({widest, rest.repr, rest.number, rest.star});
        // (a format shorter than two characters holds no conversion: never 0 times an endless width)
        if (f < 2) return f;
        return f + std::floor(f / 2) * std::max(pow10(f - 2), widest);
    }

    Extent call(py::handle node) {
        py::object func = tc::attr(node, "func");
        if (kind(func) != "Attribute") return Extent::unknown();
        std::string attr(tc::utf8(tc::attr(func, "attr")));
        py::object owner = tc::attr(func, "value");
        py::list args = tc::attr(node, "args");
        const bool library = kind(owner) == "Name" && tc::utf8(tc::attr(owner, "id")) == "TableCraftC2";
        if (library && inner_form_call(attr) && py::len(args) >= 1 && kind(args[0]) == "Attribute") {
            // the form or operator it calls, with the rest of its arguments
            attr = tc::utf8(tc::attr(args[0], "attr"));
            py::list rest;
            for (size_t i = 1; i < py::len(args); ++i) rest.append(args[i]);
            args = rest;
        }
        if (library && attr.starts_with("_guard_")) {
            static const std::pair<std::string_view, Op> kGuards[] = {
                {"_guard_mul", Op::MULT}, {"_guard_pow", Op::POW}, {"_guard_lshift", Op::LSHIFT},
                {"_guard_rshift", Op::RSHIFT},
                {"_guard_add", Op::ADD}, {"_guard_mod", Op::MOD}, {"_guard_sub", Op::SUB},
                {"_guard_floordiv", Op::FLOORDIV}, {"_guard_div", Op::DIV}, {"_guard_matmul", Op::MATMULT}, {"_guard_and", Op::BITS}, {"_guard_or", Op::BITS},
                {"_guard_xor", Op::BITS}};
            if (attr == "_guard_neg" && py::len(args) == 1) return unary("USub", args[0]);
            if (attr == "_guard_pos" && py::len(args) == 1) return unary("UAdd", args[0]);
            if (attr == "_guard_invert" && py::len(args) == 1) return unary("Invert", args[0]);
            if (attr == "_guard_compare" && py::len(args) % 2 == 1) {
                // operands with an operator text between each two
                for (size_t i = 0; i < py::len(args); i += 2) of(args[i]);
                return flag();
            }
            for (const auto& [name, op] : kGuards) {
                if (name == attr && py::len(args) == 2) return operation(op, args[0], args[1]);
            }
            return Extent::unknown();
        }
        if (library && attr == "_constant_text" && py::len(args) == 1) {
            // a constant given to a text parameter: a number or truth value as its text
            Extent e = of(args[0]);
            e.len = std::max(e.len, e.form);
            return e;
        }
        if (library) return formula_function(attr, node, args);
        // a filter's column methods
        for (py::handle arg : args) of(arg);
        for (py::handle keyword : tc::attr(node, "keywords")) of(tc::attr(keyword, "value"));
        if (attr == "isnull" || attr == "notnull" || attr == "startswith" || attr == "endswith" ||
            attr == "contains") {
            return flag();
        }
        if (attr == "len" && kind(owner) == "Attribute") return integer(std::max(0.0, of(tc::attr(owner, "value")).form) + 1);
        return Extent::unknown();
    }

    Extent formula_function(const std::string& attr, py::handle node, const py::list& args) {
        const auto& table = signatures();
        auto it = table.find(attr);
        if (it == table.end()) {
            // A function outside the catalogue (one a caller added to the
            // library): taken at the size of its arguments; the guarded
            // operators still check what it gives when it runs.
            Extent e;
            for (py::handle arg : args) e.widen(of(arg));
            for (py::handle keyword : tc::attr(node, "keywords")) e.widen(of(tc::attr(keyword, "value")));
            return e;
        }
        const Signature& sig = it->second;
        const bool fast = attr.ends_with("_fast");
        Args a;
        a.named = sig.params.size();
        a.e.resize(sig.params.size());
        a.node.resize(sig.params.size());
        const size_t skip = fast ? 2 : 0;
        const auto n = static_cast<size_t>(py::len(args));
        if (fast && n >= 2 && kind(args[1]) == "Constant") {
            py::object rows = tc::attr(args[1], "value");
            if (PyLong_Check(rows.ptr())) a.rows = PyLong_AsDouble(rows.ptr());
            PyErr_Clear();
        }
        for (size_t i = skip; i < n; ++i) {
            const size_t at = i - skip;
            if (at >= a.e.size()) {
                a.e.emplace_back();
                a.node.emplace_back();
            }
            a.node[at] = args[i];
            a.e[at] = of(args[i]);
        }
        for (py::handle keyword : tc::attr(node, "keywords")) {
            const std::string name(tc::utf8(tc::attr(keyword, "arg")));
            bool bound = false;
            for (size_t p = 0; p < sig.params.size() && !bound; ++p) {
                if (sig.params[p] == name) {
                    a.node[p] = tc::attr(keyword, "value");
                    a.e[p] = of(a.node[p]);
                    bound = true;
                }
            }
            if (!bound) of(tc::attr(keyword, "value"));  // the call refuses it when it runs
        }
        if ((sig.name == "MOD" || sig.name == "REMAINDER") && a.given(0) && a.given(1)) {
            return operation(Op::MOD, a.node[0], a.node[1]);  // text formatting too
        }
        bool grows = false;
        Extent r = function_extent(sig.name, a, grows);
        if (fast && sig.name == "SLICE_REPL" && a.given(3) && whole_column(a.node[3])) {
            // a whole column as the replacement goes into every cell as it
            // is: a later conversion writes the column object's own text
            r.form = r.cased = kAll;
        }
        check(r, a.all(), grows, sig.name, false);
        return r;
    }

    Columns& cols_;
    bool refuse_;
    // what is known of the nodes met so far (the tree holds them while the walk lives)
    std::unordered_map<PyObject*, Extent> done_;
    std::unordered_map<PyObject*, bool> whole_;
};

py::dict as_dict(const Extent& e) {
    py::dict d;
    d["len"] = e.len;
    d["form"] = e.form;
    d["cased"] = e.cased;
    d["mag"] = e.mag;
    d["top"] = e.top;
    d["ints"] = py::bool_(e.ints);
    return d;
}

}  // namespace

py::object size_bound(py::handle tree, py::handle frame, py::handle engine, py::handle names, py::handle data) {
    const std::string eng = engine.is_none() ? std::string("PANDAS") : std::string(tc::utf8(tc::to_text(engine)));
    Columns columns(frame, eng, names);
    if (tc::truthy(data)) {
        Walk first(columns, false);
        first.of(tree);
        columns.read_data();
        Walk walk(columns, true);
        return as_dict(walk.of(tree));
    }
    Walk probe(columns, false);
    Extent root = probe.of(tree);
    if (!probe.could_pass) return as_dict(root);
    columns.read_data();
    Walk walk(columns, true);
    return as_dict(walk.of(tree));
}

py::object held_values(py::handle values, py::handle what) {
    py::object dtype = py::getattr(values, "dtype", py::none());
    double size = 0;
    if (py::isinstance<py::dtype>(dtype) && py::reinterpret_borrow<py::dtype>(dtype).kind() != 'O') {
        size = static_cast<double>(py::len(values));  // numbers, flags, dates: one each
    } else {
        for (py::handle v : values) {
            size += PyUnicode_Check(v.ptr()) ? std::max<double>(1, static_cast<double>(tc::chars(v).length)) : 1;
            if (size > kMaxChars) break;
        }
    }
    if (size > kMaxChars) too_long(std::string(tc::utf8(tc::to_text(what))), true);
    return py::reinterpret_borrow<py::object>(values);
}

py::object column_extents(py::handle frame, py::handle names) {
    py::list out;
    for (py::handle name : names) {
        for (double v : flat(pandas_column(frame, name))) out.append(v);
    }
    return out;
}

}  // namespace tablecraft2::sizes

namespace tablecraft2 {

std::vector<std::string> split_params(const char* text, bool* varargs) {
    std::vector<std::string> out;
    std::string_view s(text ? text : "");
    while (!s.empty()) {
        const size_t comma = s.find(',');
        std::string_view p = s.substr(0, comma);
        s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
        while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
        if (p.empty()) continue;
        if (p.front() == '*') {
            *varargs = true;
            continue;
        }
        p = p.substr(0, p.find('='));
        while (!p.empty() && p.back() == ' ') p.remove_suffix(1);
        out.emplace_back(p);
    }
    return out;
}

}  // namespace tablecraft2
