// The translated road of Spark's formula and filter steps: a step whose
// checked tree is made only of operators and functions with an exact
// translation into Spark's own column expressions, on the Spark storages the
// translation is exact for, runs as those expressions (no Python per batch);
// every other step runs on pandas batches as before.
//
// Exact is what the one-meaning matrix finds on this road, never what the
// cases in mind suggest: kTable below holds, for every catalogue function
// and every operator, the Spark storages on which each of its matrix cells
// gives the reference meaning (a test recomputes the table from the matrix
// and fails where it differs, or where a function has no row). A construct
// on a storage without its cell goes to the batches.
//
// A cell of two columns of different storages is named by both
// ("double:long"): in arithmetic an integer column beside a double one runs
// as its doubles, as pandas converts it; compared with a double, it compares
// exactly (by the doubles while they differ, by the integers where the
// integer's double ties), as the other roads compare.
//
// Where Spark's meaning differs from ours the expression writes ours out:
// a missing double (Spark's null, or its NaN, which a pandas batch holds as
// one) compares false and != compares true, as pandas' floats compare, and
// stays missing where a batch holds it in pandas' nullable kinds (Float64,
// or beside nullable integers; numpy's doubles beside those stay on batches,
// whose NaN pandas makes missing or not by the integers' size); a double
// greater than a constant compares as its negation less than the constant's
// negation, so that a NaN, above every number in Spark's order, is no row of
// it without a test of its own (a
// filter's chain of comparisons is the AND of its links, as the batches join
// them, each operand computed once), while
// a missing integer or flag stays missing through comparisons, NOT and a
// filter's connectives as pandas' nullable storages keep it (the AND and OR
// functions are missing wherever one of their flags is); an integer +, -, *
// or unary - that leaves 64 bits on any row is refused as the batches refuse
// it, whatever the session's ANSI setting (try_ and raise_error), in a branch
// not taken too; a division by the constant
// zero gives numpy's infinities; a double result's NaN is a missing value, as
// a batch's result is written back. Regular expressions, texts, ROUND and
// the rest stay on batches. The size analysis has passed the tree on this
// frame before it reaches here, as on the batch road.
#include "formula.hpp"

#include <pybind11/numpy.h>

#include <climits>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tablecraft {
namespace {

// For each catalogue function and operator (by its ast name; a filter's own
// truths by "filter " and the name), the Spark storages its matrix cells hold
// the reference meaning on; empty: on batches.
constexpr const char* kTable = R"(
Add	double,double:integer,double:long,long
And
BitAnd
BitOr
BitXor
Div	double
Eq	double,double:integer,double:long,long
FloorDiv
Gt	double,double:integer,double:long,long
GtE	double,double:integer,double:long,long
In
Invert
Is
IsNot
LShift
Lt	double,double:integer,double:long,long
LtE	double,double:integer,double:long,long
MatMult
Mod
Mult	double,double:integer,double:long,long
Not
NotEq	double,double:integer,double:long,long
NotIn
Or
Pow
RShift
Sub	double,double:integer,double:long,long
UAdd
USub	double,long
filter And	double,long
filter Eq	double,double:integer,double:long,long
filter Gt	double,double:integer,double:long,long
filter GtE	double,double:integer,double:long,long
filter Lt	double,double:integer,double:long,long
filter LtE	double,double:integer,double:long,long
filter Not	double,double:integer,double:long,long
filter NotEq	double,double:integer,double:long,long
filter Or	double,long
filter chain	double,double:integer,double:long,long
filter isnull	boolean,double,long
filter notnull	boolean,double,long
ABS
ACOS
ACOT
ADD
AND	boolean
ARCCOSH
ARCSINH
ARCTANH
AROUND
ASIN
ATAN
AVEDEV
AVERAGE
AVERAGEA
BASE
CASEFOLD
CBRT
CEILING
CEILING2
CHAR
CLEAN
CODE
CONCAT
CONCATENATE
CONTAINS
COS
COSH
COT
COUNTT
CREATE_INDICES
DATE
DATEVALUE
DAY
DAYS
DAYS_IN_MONTH
DAY_NAME
DAY_OF_WEEK
DAY_OF_YEAR
DECIMAL
DEGREES
DIVIDE
EDATE_D
EDATE_M
EDATE_Y
ENDSWITH
EXACT
EXP
FACT
FALSE
FIND
FIND2
FIX
FLOAT
FLOOR
FLOOR2
GCD
HARMEAN
HEAVISIDE
HOUR
HYPOT
IF	boolean
IFNA	double,long
INT
INT2
ISALNUM
ISALPHA
ISBLANK	boolean,double,long
ISDECIMAL
ISDIGIT
ISERR
ISERROR
ISEVEN
ISLOGICAL
ISLOWER
ISNONTEXT
ISNUMBER
ISNUMERIC
ISODD
ISSPACE
ISTEXT
ISTITLE
ISUPPER
IS_EQUAL
IS_GREATER_THAN
IS_GT_OR_EQ
IS_LEAP_YEAR
IS_LESS_THAN
IS_LT_OR_EQ
IS_NTH_ELEMENT
IS_UNEQUAL
LARGE
LCM
LEFT
LEN
LJUST
LN
LOG
LOG10
LOG2
LOWER
LTRIM
MAX
MAXA
MEDIAN
MID
MILLISECOND
MIN
MINA
MINUTE
MOD
MODE
MODE_SNGL
MONTH
MONTH_NAME
MULTINOMIAL
MULTIPLY
N
NA
NANPROD
NANSUM
NEGATIVE
NOT	boolean
NOW
OR	boolean
PAD
PERCENTILE
PERCENTILE_EXC
PERCENTILE_INC
PERMUT
PERMUTATIONA
PI
POWER
PRODUCT
PROPER
QUARTILE
QUARTILE_EXC
QUARTILE_INC
QUOTIENT
RADIANS
RAND
RANDBETWEEN
RANK
RANK_EQ
REMAINDER
REPLACE
REPLACE2
REPLACE_EMPTY_NUM
REPT
RIGHT
RJUST
ROUND
RTRIM
SEARCH
SEARCH2
SECOND
SIGN
SIN
SINH
SLICE
SLICE_REPL
SMALL
SQRT
SQRTPI
SQUARE
STARTSWITH
STDEV
STDEVA
STDEVP
STDEVPA
STDEV_P
STDEV_S
STR
SUBSTITUTE
SUBSTITUTE2
SUBTRACT
SUM
SUMSQ
SWAPCASE
T
TAN
TANH
TEXT
TEXTCONCAT
TEXTJOIN
TEXTJOIN2
TIME
TIMEVALUE
TITLE
TODAY
TRIM
TRUE
TRUNC
TYPE
UNICHAR
UNICODE
UPPER
VALUE
VAR
VARA
VARP
VARPA
VAR_P
VAR_S
WEEK_OF_YEAR
XOR
YEAR
ZFILL
)";

using Storages = std::unordered_map<std::string, std::unordered_set<std::string>>;

const Storages& table() {
    static const Storages* t = [] {
        auto* out = new Storages;
        std::string_view text(kTable);
        while (!text.empty()) {
            const size_t end = text.find('\n');
            std::string_view line = text.substr(0, end);
            text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
            if (line.empty()) continue;
            const size_t tab = line.find('\t');
            std::string name(line.substr(0, tab));
            auto& storages = (*out)[name];
            if (tab == std::string_view::npos) continue;
            std::string_view rest = line.substr(tab + 1);
            while (!rest.empty()) {
                const size_t comma = rest.find(',');
                storages.emplace(rest.substr(0, comma));
                rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            }
        }
        return out;
    }();
    return *t;
}

// A translated piece: its Spark column and its storage ("long", "double",
// "boolean"); a constant keeps its value, to take its neighbour's storage.
struct Piece {
    py::object column;
    std::string storage;
    py::object constant;  // set for a number constant
    // the storage of the cell that made it (a comparison's: its operands'), by which a filter's connectives
    // of it are translated or not, as the matrix's cells of them are named
    std::string source = storage;
    // Of numbers: whether a batch holds it in one of pandas' nullable kinds (Int64, Float64), where every
    // missing value, a NaN included, is missing and stays missing through a comparison; and the rows a batch
    // holds missing so (a null integer is missing so in every batch; none set: a double's missing values are
    // NaN, which compare false)
    bool nullable = false;
    py::object na{};
};

struct Translator {
    py::handle df;
    const py::dict* placeholders;  // a filter's column placeholders, else null
    bool everything;               // every construct the translation knows, whatever the table says
    py::object F = tc::module("pyspark.sql.functions");
    bool reads_column = false;
    // whether a column read holds one of pandas' nullable kinds: the result then takes the nullable kind
    // of its storage, as pandas gives it
    bool reads_nullable = false;
    // each integer operation's rows that leave 64 bits, with its message: checked on every row of the step, as
    // the batches compute every operation on every row (an IF's branch not taken and a connective's side
    // short-circuited included)
    std::vector<std::pair<py::object, py::object>> overflows{};

    std::string kind(py::handle node) { return std::string(tc::utf8(tc::attr(py::type::handle_of(node), "__name__"))); }

    // Whether the construct is translated on the storage (the table's cell).
    bool allowed(const std::string& construct, const std::string& storage) {
        if (everything) return true;
        auto it = table().find(construct);
        return it != table().end() && it->second.count(storage);
    }

    py::object lit(py::handle v) { return F.attr("lit")(v); }
    py::object null_of(const std::string& storage) { return F.attr("lit")(py::none()).attr("cast")(storage); }

    // Missing in a pandas batch: null, and a double's NaN.
    py::object missing(const Piece& p) {
        py::object out = p.column.attr("isNull")();
        if (p.storage == "double") out = out.attr("__or__")(F.attr("isnan")(p.column));
        return out;
    }

    std::optional<Piece> column(const std::string& name) {
        py::object series = get_item(df, tc::make_text(name));
        if (!py::isinstance(series, tc::lookup("pyspark.pandas", "Series"))) return std::nullopt;
        // a category is held as its codes: its values are no Spark column of their own
        if (py::isinstance(tc::attr(series, "dtype"), tc::lookup("pandas", "CategoricalDtype"))) return std::nullopt;
        std::string storage(tc::utf8(tc::attr(tc::attr(tc::attr(series, "spark"), "data_type"), "typeName")()));
        // (32-bit integers only beside doubles: mixed())
        if (storage != "long" && storage != "integer" && storage != "double" && storage != "boolean") {
            return std::nullopt;
        }
        reads_column = true;
        const bool nullable = !py::isinstance<py::dtype>(tc::attr(series, "dtype"));
        if (nullable) reads_nullable = true;
        Piece p{tc::attr(tc::attr(series, "spark"), "column"), storage, py::object()};
        if (storage != "boolean") {
            p.nullable = nullable;
            p.na = storage == "double" && !nullable ? py::object() : missing(p);
        }
        return p;
    }

    std::optional<Piece> constant(py::handle node) {
        py::object v = tc::attr(node, "value");
        PyObject* o = v.ptr();
        if (PyBool_Check(o)) return Piece{lit(v), "boolean", py::object()};
        if (PyLong_Check(o)) {
            int overflow = 0;
            PyLong_AsLongLongAndOverflow(o, &overflow);
            if (overflow) return std::nullopt;
            return Piece{lit(v).attr("cast")("long"), "long", v};  // (Spark's own literal would be 32 bits)
        }
        if (PyFloat_Check(o)) return Piece{lit(v), "double", v};
        return std::nullopt;
    }

    // Two number pieces on one storage: a constant takes its neighbour's (an
    // integer beside doubles only where a double holds it exactly).
    bool same_storage(Piece& a, Piece& b) {
        auto adapt = [&](Piece& c, const Piece& other) {
            if (!c.constant || c.storage == other.storage) return;
            if (c.storage == "long" && other.storage == "double") {
                const long long v = py::cast<long long>(c.constant);
                if (v > (1LL << 53) || v < -(1LL << 53)) return;
                c.column = lit(py::float_(static_cast<double>(v)));
                c.storage = "double";
            }
        };
        adapt(a, b);
        adapt(b, a);
        return a.storage == b.storage && (a.storage == "long" || a.storage == "double");
    }

    static bool integral(const std::string& storage) { return storage == "long" || storage == "integer"; }

    // A double result of the pieces: of a nullable kind where one of them is, its missing rows then each one's
    // missing values (pandas makes a NaN beside a nullable kind missing); else the rows where one is missing so.
    Piece number(py::object column, std::initializer_list<const Piece*> of) {
        Piece out{std::move(column), "double", py::object()};
        for (const Piece* p : of) out.nullable = out.nullable || p->nullable;
        for (const Piece* p : of) {
            if (p->constant) continue;
            py::object rows = out.nullable && !p->nullable ? missing(*p) : p->na;
            if (!rows) continue;
            out.na = out.na ? out.na.attr("__or__")(rows) : rows;
        }
        return out;
    }

    // Two columns (or pieces of them), one of integers and one of doubles: the integers as doubles, as pandas
    // converts them beside floats (the cell is named by both storages: cell_storage).
    static bool mixed(Piece& a, Piece& b) {
        if (a.constant || b.constant) return false;
        Piece* integer = integral(a.storage) && b.storage == "double" ? &a
                         : integral(b.storage) && a.storage == "double" ? &b
                                                                        : nullptr;
        if (!integer) return false;
        integer->column = integer->column.attr("cast")("double");
        integer->storage = "double";
        return true;
    }

    // An integer column beside a double constant: the column as doubles, as pandas converts int64 to float64
    // (an integer constant keeps same_storage's rule; beside a double column, a batch writes a missing product
    // back as NaN where the integers hold none: on batches).
    bool as_doubles(Piece& integer, const Piece& other) {
        if (integer.constant || integer.storage != "long" || other.storage != "double" || !other.constant) return false;
        integer.column = integer.column.attr("cast")("double");
        integer.storage = "double";
        return true;
    }

    // The storage a cell is named by: its column's (a constant's where both are); two of different storages by
    // both, in the order of their names ("double:long").
    static std::string cell_storage(const Piece& a, const Piece& b) {
        if (a.constant || b.constant || a.storage == b.storage) return a.constant ? b.storage : a.storage;
        return a.storage < b.storage ? a.storage + ":" + b.storage : b.storage + ":" + a.storage;
    }

    // An integer operation refused where its value leaves 64 bits, as the batches refuse it (the rows are
    // checked on the whole step: refused()).
    py::object exact_or_refused(py::object tried, const Piece& a, const Piece& b, const char* what) {
        py::object overflow = tried.attr("isNull")().attr("__and__")(a.column.attr("isNotNull")())
                                  .attr("__and__")(b.column.attr("isNotNull")());
        overflows.emplace_back(overflow, lit(tc::make_text(std::string(what) + " result does not fit in a 64-bit integer")));
        return tried;
    }

    // The step's column, refused where any of its integer operations leaves 64 bits on any row.
    py::object refused(py::object column, const char* storage) {
        if (overflows.empty()) return column;
        py::object out = F;
        for (auto& [overflow, message] : overflows) {
            out = out.attr("when")(overflow, F.attr("raise_error")(message).attr("cast")(storage));
        }
        return out.attr("otherwise")(column);
    }

    std::optional<Piece> binop(const std::string& op, py::handle left, py::handle right) {
        std::optional<Piece> a = expr(left), b = expr(right);
        if (!a || !b) return std::nullopt;
        if (op == "Div") {
            // by a constant alone (a column's zeros take numpy's signed infinities, which Spark cannot tell apart)
            if (!b->constant || a->constant || (a->storage != "long" && a->storage != "double")) return std::nullopt;
            if (!allowed(op, a->storage)) return std::nullopt;
            const double divisor = py::cast<double>(b->constant);
            py::object num = a->storage == "long" ? a->column.attr("cast")("double") : a->column;
            if (divisor != 0) return number(num.attr("__truediv__")(lit(py::float_(divisor))), {&*a});
            if (std::signbit(divisor)) num = num.attr("__neg__")();
            py::object inf = lit(py::float_(INFINITY));
            // (a NaN is missing: Spark holds it greater than every number)
            Piece numerator{num, a->storage, py::object()};
            return number(F.attr("when")(missing(numerator), null_of("double"))
                              .attr("when")(num.attr("__gt__")(0), inf)
                              .attr("when")(num.attr("__lt__")(0), inf.attr("__neg__")())
                              .attr("otherwise")(null_of("double")),
                          {&*a});
        }
        static const std::unordered_map<std::string, std::pair<const char*, const char*>> kArithmetic{
            {"Add", {"__add__", "try_add"}}, {"Sub", {"__sub__", "try_subtract"}}, {"Mult", {"__mul__", "try_multiply"}}};
        auto it = kArithmetic.find(op);
        if (it == kArithmetic.end()) return std::nullopt;
        const std::string storage = cell_storage(*a, *b);  // (the column's own, before it is taken as doubles)
        // doubles of numpy's storage beside a nullable kind: whether pandas makes their NaN missing depends on
        // the other's values (integers beyond 2**53 are multiplied exactly): on batches
        for (const Piece* p : {&*a, &*b}) {
            const Piece& other = p == &*a ? *b : *a;
            if (p->storage == "double" && !p->constant && !p->nullable && other.nullable) return std::nullopt;
        }
        if (!same_storage(*a, *b) && !as_doubles(*a, *b) && !as_doubles(*b, *a) && !mixed(*a, *b)) return std::nullopt;
        if (!allowed(op, storage)) return std::nullopt;
        if (a->storage == "double") return number(a->column.attr(it->second.first)(b->column), {&*a, &*b});
        // (the batches' own messages)
        static const std::unordered_map<std::string, const char*> kWhat{{"Add", "The +"}, {"Sub", "The -"},
                                                                       {"Mult", "The *"}};
        return Piece{exact_or_refused(F.attr(it->second.second)(a->column, b->column), *a, *b, kWhat.at(op)), "long",
                     py::object()};
    }

    std::optional<Piece> unary(const std::string& op, py::handle operand) {
        std::optional<Piece> a = expr(operand);
        if (!a) return std::nullopt;
        if (a->constant) {
            // a negative number constant: its value (-0.0 keeps its sign)
            if (op != "USub") return std::nullopt;
            if (a->storage == "double") {
                py::object v = py::float_(-py::cast<double>(a->constant));
                return Piece{lit(v), "double", v};
            }
            const long long v = py::cast<long long>(a->constant);
            if (v == LLONG_MIN) return std::nullopt;
            py::object n = py::int_(-v);
            return Piece{lit(n).attr("cast")("long"), "long", n};
        }
        if (op == "USub" && (a->storage == "long" || a->storage == "double") && allowed(op, a->storage)) {
            if (a->storage == "double") return number(a->column.attr("__neg__")(), {&*a});
            Piece zero{lit(py::int_(0)), "long", py::int_(0)};
            return Piece{exact_or_refused(F.attr("try_subtract")(zero.column, a->column), zero, *a, "The unary -"), "long",
                         py::object()};
        }
        if (placeholders && (op == "Not" || op == "Invert") && a->storage == "boolean" && truth(operand) &&
            allowed("filter Not", a->source)) {
            return Piece{a->column.attr("__invert__")(), "boolean", py::object(), a->source};
        }
        return std::nullopt;
    }

    // Whether a filter's node is one of the truths this translation makes two-valued.
    bool truth(py::handle node) {
        const std::string k = kind(node);
        if (k == "Compare" || k == "BoolOp" || k == "Call") return true;
        if (k == "UnaryOp") return truth(tc::attr(node, "operand"));
        if (k == "BinOp") return truth(tc::attr(node, "left")) && truth(tc::attr(node, "right"));
        return false;
    }

    // A filter's nodes whose missing truth drops the row as a false one does: its top, and the sides of an
    // `and` or & there (mark_top).
    std::unordered_set<PyObject*> tops{};

    void mark_top(py::handle node) {
        tops.insert(node.ptr());
        const std::string k = kind(node);
        if (k == "BoolOp" && kind(tc::attr(node, "op")) == "And") {
            for (py::handle v : tc::attr(node, "values")) mark_top(v);
        } else if (k == "BinOp" && kind(tc::attr(node, "op")) == "BitAnd") {
            mark_top(tc::attr(node, "left"));
            mark_top(tc::attr(node, "right"));
        }
    }

    // The order of a 64-bit integer and a double, exactly (-1, 0 or 1; null where either is null), as the
    // batches compare them: by the integer's double where the two differ as doubles (rounding keeps their order),
    // else by the integer and the double's own integer (a double equal to an integer's double is a whole number,
    // 2**63 above every integer).
    py::object exact(py::object integer, py::object number) {
        py::object as_double = integer.attr("cast")("double");
        py::object whole = number.attr("cast")("long");
        py::object tie = F.attr("when")(number.attr("__ge__")(lit(py::float_(9223372036854775808.0))), lit(py::int_(-1)))
                             .attr("when")(integer.attr("__lt__")(whole), lit(py::int_(-1)))
                             .attr("when")(integer.attr("__gt__")(whole), lit(py::int_(1)))
                             .attr("otherwise")(lit(py::int_(0)));
        return F.attr("when")(as_double.attr("__lt__")(number), lit(py::int_(-1)))
            .attr("when")(as_double.attr("__gt__")(number), lit(py::int_(1)))
            .attr("when")(as_double.attr("__eq__")(number), tie);
    }

    // One comparison of two translated pieces (a chain's link), by the cell `construct` names; `top`: where a
    // missing truth drops the row (mark_top).
    std::optional<Piece> link(std::string op, Piece a, Piece b, const std::string& construct, bool top) {
        static const std::unordered_map<std::string, const char*> kCompare{
            {"Eq", "__eq__"}, {"NotEq", "__ne__"}, {"Lt", "__lt__"}, {"LtE", "__le__"}, {"Gt", "__gt__"}, {"GtE", "__ge__"}};
        auto it = kCompare.find(op);
        if (it == kCompare.end()) return std::nullopt;
        const std::string storage = cell_storage(a, b);
        // the pieces as they come (an integer one before it is taken as doubles)
        const Piece given_a = a, given_b = b;
        if (!same_storage(a, b) && !mixed(a, b)) return std::nullopt;
        if (!allowed(placeholders ? "filter " + op : op, storage)) return std::nullopt;
        if (!construct.empty() && !allowed(construct, storage)) return std::nullopt;
        // (two columns, one of them 64-bit integers taken as doubles)
        const bool long_left = given_a.storage == "long" && !given_a.constant && b.storage == "double" && !b.constant;
        const bool long_right = given_b.storage == "long" && !given_b.constant && a.storage == "double" && !a.constant;
        const bool left_constant = static_cast<bool>(a.constant), right_constant = static_cast<bool>(b.constant);
        if (a.storage == "double" && left_constant != right_constant && op != "Eq" && op != "NotEq" &&
            (op == "Gt" || op == "GtE") == right_constant) {
            // a double greater than a constant as its negation less than the constant's (x > 5 as -x < -5,
            // 5 < x as -x < -5): a NaN, above every number in Spark's order, then compares false as pandas
            // has it, with no test of its own (negation is exact; -0.0 and 0.0 are equal in Spark's order)
            Piece& column = a.constant ? b : a;
            Piece& constant = a.constant ? a : b;
            const bool strict = op == "Gt" || op == "Lt";
            Piece negated = column;
            negated.column = column.column.attr("__neg__")();
            Piece limit{lit(py::float_(-py::cast<double>(constant.constant))), "double",
                        py::float_(-py::cast<double>(constant.constant))};
            a = std::move(negated);
            b = std::move(limit);
            op = strict ? "Lt" : "LtE";
            it = kCompare.find(op);
        }
        py::object plain = long_left    ? exact(given_a.column, b.column).attr(it->second)(lit(py::int_(0)))
                           : long_right ? lit(py::int_(0)).attr(it->second)(exact(given_b.column, a.column))
                                        : a.column.attr(it->second)(b.column);
        // a missing value compares false (!= true) where the batch holds it as NaN (doubles); a missing
        // integer or flag stays missing, as pandas' nullable storages keep it (a filter leaves its row out)
        if (a.storage == "double") {
            // (and one of a nullable kind stays missing). Spark holds a NaN above every number and equal to
            // itself: beside a constant, a NaN that Spark's order already compares as pandas does needs no test
            // (NaN < 1, NaN == 1 false, NaN != 1 true), and a null is tested only where the truth is kept as it
            // is (a filter drops a row whose truth is null, as one whose truth is false).
            const bool ne = op == "NotEq";
            const bool greater = op == "Gt" || op == "GtE", less = op == "Lt" || op == "LtE";
            py::object gap, nan;
            auto either = [](py::object& to, py::object c) { to = to ? to.attr("__or__")(c) : c; };
            for (const Piece* side : {&a, &b}) {
                if (side->constant) continue;
                const Piece& other = side == &a ? b : a;
                const bool nan_differs = !other.constant || (side == &a ? greater : less);
                if (nan_differs) either(nan, F.attr("isnan")(side->column));
                if (!top || ne) either(gap, nan_differs ? missing(*side) : side->column.attr("isNull")());
            }
            py::object na = a.na && b.na ? a.na.attr("__or__")(b.na) : a.na ? a.na : b.na;
            // a filter compares doubles of pandas' nullable kind beside numpy's as pandas does: the NaN of
            // numpy's doubles is missing there (not beside integers, which are compared with each double exactly)
            if (placeholders && !a.constant && !b.constant && a.nullable != b.nullable &&
                given_a.storage == "double" && given_b.storage == "double") {
                py::object numpys = missing(a.nullable ? b : a);
                na = na ? na.attr("__or__")(numpys) : numpys;
            }
            if (top && !ne) {
                if (nan) plain = nan.attr("__invert__")().attr("__and__")(plain);
            } else if (gap) {
                py::object decided = na ? F.attr("when")(na, null_of("boolean")) : F;
                plain = decided.attr("when")(gap, lit(py::bool_(ne))).attr("otherwise")(plain);
            }
        }
        return Piece{plain, "boolean", py::object(), storage};
    }

    std::optional<Piece> compare(py::handle node) {
        py::list ops = tc::attr(node, "ops");
        py::list comparators = tc::attr(node, "comparators");
        std::optional<Piece> left = expr(tc::attr(node, "left"));
        if (!left) return std::nullopt;
        if (py::len(ops) == 1) {
            std::optional<Piece> right = expr(comparators[0]);
            if (!right) return std::nullopt;
            return link(kind(ops[0]), *left, *right, "", tops.count(node.ptr()) > 0);
        }
        // a filter's chain: its links joined as the batches join them (pandas' nullable AND, which Spark's AND
        // is: a false link decides past a missing one), each operand computed once
        if (!placeholders) return std::nullopt;
        py::object out;
        std::string source;
        for (size_t i = 0; i < py::len(ops); ++i) {
            std::optional<Piece> right = expr(comparators[i]);
            if (!right) return std::nullopt;
            std::optional<Piece> l = link(kind(ops[i]), *left, *right, "filter chain", tops.count(node.ptr()) > 0);
            if (!l) return std::nullopt;
            out = out ? out.attr("__and__")(l->column) : l->column;
            if (source.empty()) source = l->source;
            left = right;
        }
        return Piece{out, "boolean", py::object(), source};
    }

    // A filter's `and`, `or`, & and | of its truths.
    std::optional<Piece> connective(const std::string& op, const std::vector<py::object>& values) {
        if (!placeholders) return std::nullopt;
        py::object out;
        std::string source;
        for (py::handle value : values) {
            if (!truth(value)) return std::nullopt;
            std::optional<Piece> p = expr(value);
            if (!p || p->storage != "boolean" || !allowed("filter " + op, p->source)) return std::nullopt;
            out = out ? out.attr(op == "And" ? "__and__" : "__or__")(p->column) : p->column;
            if (source.empty()) source = p->source;
        }
        return Piece{out, "boolean", py::object(), source};
    }

    std::optional<Piece> call(py::handle node) {
        py::object func = tc::attr(node, "func");
        if (kind(func) != "Attribute" || py::len(tc::attr(node, "keywords"))) return std::nullopt;
        const std::string attr(tc::utf8(tc::attr(func, "attr")));
        py::list args = tc::attr(node, "args");
        if (placeholders) {
            // a filter's BLANK tests: col.isnull() / col.notnull()
            if ((attr != "isnull" && attr != "notnull") || py::len(args)) return std::nullopt;
            std::optional<Piece> a = expr(tc::attr(func, "value"));
            if (!a || a->constant || a->storage == "integer" || !allowed("filter " + attr, a->storage)) {
                return std::nullopt;
            }
            py::object gap = missing(*a);
            return Piece{attr == "isnull" ? gap : gap.attr("__invert__")(), "boolean", py::object(), a->storage};
        }
        py::object owner = tc::attr(func, "value");
        if (kind(owner) != "Name" || tc::utf8(tc::attr(owner, "id")) != "TableCraftC2") return std::nullopt;
        // an operator the formula runs as its size-bounded helper
        static const std::unordered_map<std::string, std::string> kGuards{
            {"_guard_add", "Add"}, {"_guard_sub", "Sub"}, {"_guard_mul", "Mult"}, {"_guard_div", "Div"}};
        if (auto g = kGuards.find(attr); g != kGuards.end() && py::len(args) == 2) {
            return binop(g->second, args[0], args[1]);
        }
        if (attr == "_guard_neg" && py::len(args) == 1) return unary("USub", args[0]);
        if (!attr.starts_with("trv_")) return std::nullopt;
        std::string name = attr.substr(4);
        for (char& ch : name) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
        std::vector<Piece> pieces;
        for (py::handle arg : args) {
            std::optional<Piece> p = expr(arg);
            if (!p) return std::nullopt;
            pieces.push_back(*p);
        }
        if (pieces.empty() || pieces[0].storage == "integer" || !allowed(name, pieces[0].storage)) return std::nullopt;
        if (name == "IF" && pieces.size() == 3 && pieces[0].storage == "boolean" && !pieces[0].constant) {
            Piece& yes = pieces[1];
            Piece& no = pieces[2];
            if (yes.storage == "boolean" ? no.storage != "boolean" : !same_storage(yes, no)) return std::nullopt;
            if (yes.storage == "double" && (yes.na || no.na)) return std::nullopt;
            py::object c = pieces[0].column;
            return Piece{F.attr("when")(c, yes.column).attr("when")(c.attr("__invert__")(), no.column), yes.storage,
                         py::object()};
        }
        if ((name == "AND" || name == "OR") && !pieces.empty()) {
            // pandas' nullable flags: a definite value decides past a missing one (False AND missing is
            // False, True OR missing is True), as Spark's own AND and OR do
            py::object out;
            for (const Piece& p : pieces) {
                if (p.storage != "boolean") return std::nullopt;
                out = out ? out.attr(name == "AND" ? "__and__" : "__or__")(p.column) : p.column;
            }
            return Piece{out, "boolean", py::object()};
        }
        if (name == "NOT" && pieces.size() == 1 && pieces[0].storage == "boolean") {
            return Piece{pieces[0].column.attr("__invert__")(), "boolean", py::object()};
        }
        if (name == "ISBLANK" && pieces.size() == 1 && !pieces[0].constant) {
            return Piece{missing(pieces[0]), "boolean", py::object()};
        }
        if (name == "IFNA" && pieces.size() == 2 && !pieces[0].constant) {
            Piece& value = pieces[0];
            Piece& instead = pieces[1];
            if (value.storage == "boolean" ? instead.storage != "boolean" : !same_storage(value, instead)) {
                return std::nullopt;
            }
            if (value.storage == "double" && (value.na || instead.na)) return std::nullopt;
            return Piece{F.attr("when")(missing(value), instead.column).attr("otherwise")(value.column), value.storage,
                         py::object()};
        }
        return std::nullopt;
    }

    std::optional<Piece> expr(py::handle node) {
        const std::string k = kind(node);
        if (k == "Constant") return constant(node);
        if (k == "Name") {
            if (!placeholders || !placeholders->contains(tc::attr(node, "id"))) return std::nullopt;
            return column(std::string(tc::utf8((*placeholders)[tc::attr(node, "id")])));
        }
        if (k == "Subscript") {
            // a formula's _trv_row['NAME']
            py::object value = tc::attr(node, "value"), slice = tc::attr(node, "slice");
            if (placeholders || kind(value) != "Name" || tc::utf8(tc::attr(value, "id")) != "_trv_row" ||
                kind(slice) != "Constant" || !PyUnicode_Check(tc::attr(slice, "value").ptr())) {
                return std::nullopt;
            }
            return column(std::string(tc::utf8(tc::attr(slice, "value"))));
        }
        if (k == "BinOp") {
            const std::string op = kind(tc::attr(node, "op"));
            if (op == "BitAnd" || op == "BitOr") {
                if (!truth(node)) return std::nullopt;
                return connective(op == "BitAnd" ? "And" : "Or",
                                  {tc::attr(node, "left"), tc::attr(node, "right")});
            }
            return binop(op, tc::attr(node, "left"), tc::attr(node, "right"));
        }
        if (k == "BoolOp") {
            std::vector<py::object> values;
            for (py::handle v : tc::attr(node, "values")) values.push_back(py::reinterpret_borrow<py::object>(v));
            return connective(kind(tc::attr(node, "op")), values);
        }
        if (k == "UnaryOp") return unary(kind(tc::attr(node, "op")), tc::attr(node, "operand"));
        if (k == "Compare") return compare(node);
        if (k == "Call") return call(node);
        return std::nullopt;
    }

    // The whole tree's column (None where some piece has no translation here).
    py::object translate(py::handle tree, bool filter) {
        // (a column alone is no function or operator the table holds)
        const std::string top = kind(tc::attr(tree, "body"));
        if (top == "Name" || top == "Subscript" || top == "Constant") return py::none();
        if (filter) mark_top(tc::attr(tree, "body"));
        std::optional<Piece> p = expr(tc::attr(tree, "body"));
        if (!p || !reads_column || p->constant) return py::none();
        if (filter) {
            if (p->storage != "boolean" || !truth(tc::attr(tree, "body"))) return py::none();
            return refused(p->column, "boolean");
        }
        // a double's NaN is a missing value, as a batch's result is written back
        if (p->storage == "double") return refused(F.attr("nanvl")(p->column, null_of("double")), "double");
        return refused(p->column, p->storage.c_str());
    }
};

// The column as a Series of the frame itself (same anchor: no join to set it or filter by it).
py::object as_series(py::handle df, py::handle column) {
    py::object first = get_item(tc::attr(df, "columns"), py::int_(0));
    py::object keep = py::reinterpret_borrow<py::object>(column);
    py::cpp_function make([keep](py::handle) { return keep; });
    return tc::attr(tc::attr(get_item(df, first), "spark"), "transform")(make);
}

// Which road the Spark steps take: the table's (0), every construct the
// translation knows whatever the table says (1, the matrix's translated road),
// or the batches alone (2, the reference the matrix compares with).
int road = 0;

py::object set_road(py::handle name) {
    const std::string_view n = tc::utf8(name);
    if (n != "table" && n != "everything" && n != "batches") {
        tc::raise(PyExc_ValueError, "The Spark steps' road is one of 'table', 'everything', 'batches'");
    }
    road = n == "table" ? 0 : n == "everything" ? 1 : 2;
    return py::none();
}

py::object table_of() {
    py::dict out;
    for (const auto& [name, storages] : table()) {
        py::list s;
        for (const std::string& storage : storages) s.append(tc::make_text(storage));
        s.attr("sort")();
        out[tc::make_text(name)] = py::tuple(s);
    }
    return out;
}

}  // namespace

py::object spark_translated_formula(py::handle df, py::handle tree) {
    if (road == 2) return py::none();
    Translator t{df, nullptr, road == 1};
    py::object column = t.translate(tree, false);
    if (column.is_none()) return column;
    py::object series = as_series(df, column);
    if (!t.reads_nullable) return series;
    const std::string storage(tc::utf8(tc::attr(tc::attr(tc::attr(series, "spark"), "data_type"), "typeName")()));
    const char* kind = storage == "long" ? "Int64" : storage == "double" ? "Float64" : storage == "boolean" ? "boolean"
                                                                                                          : nullptr;
    return kind ? tc::attr(series, "astype")(kind) : series;
}

py::object spark_translated_filter(py::handle df, py::handle tree, const py::dict& columns) {
    if (road == 2) return py::none();
    Translator t{df, &columns, road == 1};
    return t.translate(tree, true);
}

void add_spark_translation(tc::ClassBuilder& c) {
    c.staticmethod("_spark_translation_road", {{"road", tc::Str}}, set_road,
                   "Sets the road of the Spark formula and filter steps: 'table' (the translated expressions where "
                   "the table holds their cells), 'everything' (every construct the translation knows) or "
                   "'batches'.");
    c.staticmethod("_spark_translated_table", {}, table_of,
                   "For each catalogue function and operator, the Spark storages it is translated on.");
}

}  // namespace tablecraft
