// Filter step: the user's condition (col[NAME] references, BLANK tests, text
// tests written as column methods) becomes a query text of the frame's engine
// and keeps the matching rows.
//
// Filters come from saved worksheets, so the query text is checked against a
// whitelist before the frame library sees it: comparisons, boolean and
// arithmetic operators, `not`, columns, constants, lists of constants and the
// column methods isnull, notnull, str.startswith, str.endswith, str.contains
// and str.len. "@" (the query language's access to the caller's variables)
// and names with "__" are refused.
//
// Before the engine sees the filter, the formula library's size analysis walks
// the checked tree with the frame's columns as its engine reads them: a part
// that could grow past the size bounds (texts joined or repeated, powers,
// text formatting) is refused with the formulas' ValueError before anything
// runs. On pandas, Dask and Spark every +, -, *, **, //, %, &, |, ^, unary -
// and ~ is also written out as a call of the formula library's guarded
// operator (TableCraftC2._guard_add, _guard_sub, _guard_mul, _guard_pow,
// _guard_floordiv, _guard_mod, _guard_neg, reached through the resolver name
// below), as formulas take them (&, | and ^ of conditions and ~ of one stay as
// they are: truth values), ~ of anything else a call of _filter_invert and &,
// | and ^ one of _filter_and, _filter_or and _filter_xor (the formulas'
// guards, flags keeping the query's meaning: their logical NOT, and NA | True
// True), and every comparison or chain of them a call of _filter_compare
// (columns compared as each row's values compare; a chain's links joined as
// the query joins truths, == and != beside a text as its membership, as the
// query reads them; a membership link of a chain as the query tests it,
// membership alone staying the query's own): sizes checked once more on the operands met,
// integers exact or refused, a zero divisor meaning on every integer storage
// what it means on int64. The RAPIDS query works on fixed-width numbers only:
// its text stays plain.
//
// A Spark frame is filtered by Spark's own column expressions where every
// piece of the filter has an exact translation (spark_translate.cpp), else
// batch by batch: the step makes its filter ready once (checked, rewritten
// and parsed when the step is built) and each of its pandas batches runs that
// prepared filter as a pandas frame (the same evaluator, size analysis with
// the batch's own values and time bound, with the batch's nullable integers
// kept nullable), which says which of its rows are kept.
//
// On a pandas frame (a Spark batch, a Dask partition) a query made only of
// the guarded calls and the query's connectives of them is evaluated by
// Python as the query evaluates it, with no parse of its text per frame.
//
// Text tests by regular expression (str.contains) run in bounded time: on a
// pandas frame each one is computed by the formula library's engine (linear
// time where the pattern allows, else the host's re under its time limit, on
// any thread) and the query reads the result as a column of its own; a Dask
// frame runs the same filter on each of its pandas partitions.
//
// A Dask partition decides nothing alone that the whole frame decides: a
// membership test among the values of another column (`x in y`) reads y's
// values over the whole frame, found by a pass of its own and held within
// the size bound of a result (Spark's batches cannot hold them each: such a
// filter is refused there), and columns of
// objects are read with rows of the whole frame beside the partition's own,
// so that its operators take the road the whole column takes. Texts compared
// with datetimes (objects, or pandas' own texts on Dask) are read as
// datetimes only where the whole column reads as them: a Dask partition and a
// Spark batch are each handed a text of the whole column that keeps it from
// reading so, where there is one.
//
// A filter means what the query means on the frame as it is: a category
// column is compared as pandas compares a category (by its categories, an
// unordered one refusing < and its kin, a missing cell equal to nothing and
// found by membership of a missing value), never as a column of its values.
#include "formula.hpp"
#include "regexdeadline.hpp"

#include <climits>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

namespace tablecraft {
namespace {

py::str replace_all(py::str text, const char* find, const char* by) {
    return py::reinterpret_steal<py::str>(tc::attr(text, "replace")(find, by).release());
}

py::object replace_str_index(py::handle text, py::handle index, py::handle replacement) {
    py::str s = tc::to_text(text);
    py::object builtins = py::module_::import("builtins");
    py::object i = py::reinterpret_borrow<py::object>(index);
    py::object before = get_item(s, builtins.attr("slice")(py::none(), i));
    py::object after = get_item(s, builtins.attr("slice")(i + py::int_(1), py::none()));
    return before + tc::to_text(replacement) + after;
}

py::str to_query(py::handle filter_str, bool plain_columns) {
    py::str text = tc::to_text(filter_str);
    text = replace_all(text, "==  BLANK", "== BLANK");
    text = replace_all(text, "!=  BLANK", "!= BLANK");
    text = replace_all(text, "== BLANK", ".isnull()");
    text = replace_all(text, "!= BLANK", ".notnull()");
    text = replace_all(text, ".startswith(", ".str.startswith(na=False, pat=");
    text = replace_all(text, ".endswith(", ".str.endswith(na=False, pat=");
    text = replace_all(text, ".contains(", ".str.contains(na=False, pat=");
    text = replace_all(text, "\n", "  ");
    text = py::reinterpret_steal<py::str>(tc::attr(text, "lstrip")().release());
    py::str marker(plain_columns ? "" : "`");
    // each reference outside the text constants becomes the marker, its name as written and the marker again
    py::object runner = runner_class();
    const std::string written(tc::utf8(text));
    std::string out;
    size_t pos = 0;
    while (true) {
        const size_t open = next_column_ref(written, pos);
        if (open == std::string::npos) break;
        const size_t close = written.find(']', open + kOpen.size());
        if (close == std::string::npos) tc::raise(PyExc_AttributeError, "Formula does not have closing ] for col[");
        // (the "]" replaced as _replace_str_index replaces one character)
        py::str name = tc::make_text(written.substr(open + kOpen.size(), close + 1 - open - kOpen.size()));
        py::object closed = tc::attr(runner, "_replace_str_index")(name, py::int_(py::len(name) - 1), marker);
        out.append(written, pos, open - pos).append(tc::utf8(marker)).append(tc::utf8(tc::to_text(closed)));
        pos = close + 1;
    }
    out.append(written, pos, std::string::npos);
    text = tc::make_text(out);
    return text;
}

bool is_plain_engine(py::handle engine) { return is_engine(engine, "RAPIDS") || is_engine(engine, "RAPIDS_DASK"); }

py::object convert_filter_to_query(py::handle filter_str, py::handle engine) {
    return to_query(filter_str, is_plain_engine(engine));
}

// ---- the whitelist ----------------------------------------------------------

// The name under which the query engine finds the bounded operators: the
// formula library's class, handed over as a resolver (a class travels to
// Dask's workers by reference).
constexpr std::string_view kFilterBounds = "_trv_bounds";
// The name under which the query finds the reading of a value as truth values.
constexpr std::string_view kFilterTruth = "_trv_truth";

[[noreturn]] void refuse_dunder() {
    tc::raise(PyExc_RuntimeError, "Accessing private members with __ is not supported");
}

// Back-ticked columns become plain placeholder names (as the query language
// itself does), their names kept in `names`; "@" outside quotes and
// back-ticks is refused.
std::string without_backticks(std::string_view s, std::vector<std::string>& names) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        char ch = s[i];
        if (ch == '\'' || ch == '"') {
            size_t j = i + 1;
            while (j < s.size() && s[j] != ch) j += (s[j] == '\\') ? 2 : 1;
            j = std::min(j + 1, s.size());
            out.append(s.substr(i, j - i));
            i = j;
        } else if (ch == '`') {
            size_t j = s.find('`', i + 1);
            if (j == std::string_view::npos) j = s.size();
            out.append(" _trv_column_").append(std::to_string(names.size())).append(" ");
            names.emplace_back(s.substr(i + 1, j - i - 1));
            i = std::min(j + 1, s.size());
        } else {
            if (ch == '@') tc::raise(PyExc_RuntimeError, "Using @ in filters is not supported");
            if (ch == '_' && i + 1 < s.size() && s[i + 1] == '_') refuse_dunder();
            out.push_back(ch);
            ++i;
        }
    }
    return out;
}

// The grammar the engine's query reads: the host's expressions with columns
// back-ticked (pandas, Dask, Spark's pandas batches) or bare (RAPIDS).
enum class Grammar { TICKED, BARE };

// Checks the parsed filter against the whitelist and writes it out again for
// the engine, so that what the engine parses is exactly what was checked:
// every compound piece in parentheses, every constant quoted for the grammar.
// A text test by regular expression that is computed before the query.
struct RegexTest {
    std::string name;    // how the query reads its result
    std::string column;  // the column, as the query writes it
    py::object pattern;
    int flags = 0;
};

// A membership test (in, not in) whose right side reads columns other than
// its left side: x's value is among all the right side's values over the
// whole frame, so a partition reads those values under a name of their own.
struct Membership {
    std::string name;  // how the query reads the values
    std::string text;  // the right side, as the query writes it
    py::list columns;  // the columns it reads
    bool labels;       // the left side is no column: the right side's labels are tested
    const char* op;    // in, not in
};

// A part of a filter made of constants alone in the place of a condition beside
// columns (an operand of `and` or `or`, or of &, | and ^ beside a condition):
// the query reads it under a name of its own, a column of its one truth value
// for every row (true, false or missing, as a filter reads constants alone),
// worked out when the filter runs, after the size analysis has passed it.
struct ConstantTruth {
    std::string name;  // how the query reads it
    std::string text;  // the constants, as the query writes them
};

// The text of a membership operator as a filter's guarded comparison reads it.
const char* membership_text(std::string_view op) {
    return op == "In" ? "in" : op == "NotIn" ? "not in" : nullptr;
}

// The guard of an operator in a filter: the formulas', but for ~, &, | and ^,
// whose flags keep the query's meaning (their logical NOT, and NA | True True
// as the query's logic of flags has it), and **, which gives no real column a
// complex root (the query's NaN there).
const char* filter_unary_helper(std::string_view op) {
    return op == "Invert" ? "_filter_invert" : unary_guard_helper(op);
}
const char* filter_guard_helper(std::string_view op) {
    return op == "BitAnd" ? "_filter_and" : op == "BitOr" ? "_filter_or" : op == "BitXor" ? "_filter_xor"
           : op == "Pow"  ? "_filter_pow"
                          : guard_helper(op);
}

struct FilterCheck {
    const std::vector<std::string>& names;
    Grammar grammar;
    py::list patterns;  // the regular expressions of the text tests
    // When set: the text tests that can be computed before the query go here,
    // named apart from `taken` (the frame's column names).
    std::vector<RegexTest>* regex_tests = nullptr;
    const std::unordered_set<std::string>* taken = nullptr;
    // When set: the membership tests whose right side must be read over the
    // whole frame go here, named apart from `taken`.
    std::vector<Membership>* members = nullptr;
    bool bounded = false;  // some operator is written as a bounded call
    bool truths = false;   // some value is read as truth values (_trv_truth)
    // the parts of constants alone beside columns in the place of a condition
    std::vector<ConstantTruth> constant_truths = {};

    std::string kind(py::handle node) {
        return std::string(tc::utf8(tc::attr(py::type::handle_of(node), "__name__")));
    }
    // Whether the node is a condition whatever the columns hold (a comparison,
    // a connective, a test of missing values or of texts, or &, |, ^ and ~ of
    // conditions): its truth values take no integer guard.
    bool condition(py::handle node) {
        const std::string k = kind(node);
        if (k == "Compare" || k == "BoolOp") return true;
        if (k == "UnaryOp") {
            const std::string op = kind(tc::attr(node, "op"));
            return op == "Not" || (op == "Invert" && condition(tc::attr(node, "operand")));
        }
        if (k == "BinOp") {
            const std::string op = kind(tc::attr(node, "op"));
            if (op != "BitAnd" && op != "BitOr" && op != "BitXor") return false;
            // (conditions on both sides, or a condition beside constants alone, read by their truth)
            py::object left = tc::attr(node, "left"), right = tc::attr(node, "right");
            const bool l = condition(left), r = condition(right);
            return (l && r) || (l && of_constants(right)) || (r && of_constants(left));
        }
        if (k != "Call" || kind(tc::attr(node, "func")) != "Attribute") return false;
        const std::string_view attr = tc::utf8(tc::attr(tc::attr(node, "func"), "attr"));
        return attr == "isnull" || attr == "notnull" || attr == "startswith" || attr == "endswith" ||
               attr == "contains";
    }
    [[noreturn]] void refuse(py::handle node) {
        py::str what = tc::attr(py::type::handle_of(node), "__name__");
        tc::raise(PyExc_RuntimeError, py::str("This filter element is not supported: ") + what);
    }
    void name_text(py::handle text) {
        if (tc::utf8(text).find("__") != std::string_view::npos) refuse_dunder();
    }
    std::string column_text(const std::string& name) {
        if (grammar == Grammar::BARE) {
            py::str text = tc::make_text(name);
            if (!tc::truthy(tc::attr(text, "isidentifier")()) ||
                tc::truthy(tc::lookup("keyword", "iskeyword")(text))) {
                tc::raise(PyExc_RuntimeError,
                          py::str("This filter column name is not supported on this engine: {!r}").format(text));
            }
            return name;
        }
        std::string out = "`";
        for (char ch : name) {
            out.push_back(ch);
            if (ch == '`') out.push_back('`');
        }
        return out + "`";
    }
    // A column: a back-ticked name (its placeholder) or a bare name.
    bool column(py::handle node, std::string* text = nullptr) {
        if (kind(node) != "Name") return false;
        py::object id = tc::attr(node, "id");
        name_text(id);
        std::string name(tc::utf8(id));
        if (grammar == Grammar::TICKED && (name == kFilterBounds || name == kFilterTruth)) refuse(node);
        static constexpr std::string_view kPlaceholder = "_trv_column_";
        std::string out;
        if (name.starts_with(kPlaceholder)) {
            const std::string digits = name.substr(kPlaceholder.size());
            const size_t n = digits.empty() || digits.size() > 9 ? names.size()
                                                                 : static_cast<size_t>(std::stoul(digits));
            if (n < names.size() && std::to_string(n) == digits) out = column_text(names[n]);
        }
        if (out.empty()) out = name;
        if (text) *text = out;
        return true;
    }
    std::string constant(py::handle node) {
        py::object v = tc::attr(node, "value");
        PyObject* o = v.ptr();
        if (o == Py_Ellipsis) return "...";
        if (PyFloat_Check(o) && std::isinf(PyFloat_AS_DOUBLE(o))) return "1e999";
        return std::string(tc::utf8(py::repr(v)));
    }
    // Whether node reads no column and may be a text: constants and operators over them alone, a text among them.
    bool text_of_constants(py::handle node, bool* text) {
        const std::string k = kind(node);
        if (k == "Constant") {
            *text = *text || PyUnicode_Check(tc::attr(node, "value").ptr());
            return true;
        }
        if (k == "BinOp") {
            return text_of_constants(tc::attr(node, "left"), text) && text_of_constants(tc::attr(node, "right"), text);
        }
        if (k == "UnaryOp") return text_of_constants(tc::attr(node, "operand"), text);
        return false;
    }
    bool text_of_constants(py::handle node) {
        bool text = false;
        return text_of_constants(node, &text) && text;
    }
    // Whether the query reads node as a value of its own beside a column: a
    // constant as written, or a text computed from constants alone.
    bool value_of_its_own(py::handle node) { return kind(node) == "Constant" || text_of_constants(node); }
    std::string sequence(py::handle node, bool literals) {
        std::string out;
        size_t n = 0;
        for (py::handle item : tc::attr(node, "elts")) {
            if (n++) out += ", ";
            out += literals ? literal(item) : expr(item);
        }
        if (kind(node) == "List") return "[" + out + "]";
        return "(" + out + (n == 1 ? ",)" : ")");
    }
    std::string literal(py::handle node) {
        std::string k = kind(node);
        if (k == "Constant") return constant(node);
        if (k == "Tuple" || k == "List") return sequence(node, true);
        refuse(node);
    }
    std::string constant_args(py::handle node) {
        std::string out;
        for (py::handle arg : tc::attr(node, "args")) out += (out.empty() ? "" : ", ") + literal(arg);
        for (py::handle keyword : tc::attr(node, "keywords")) {
            py::object arg = tc::attr(keyword, "arg");
            if (arg.is_none()) refuse(keyword);
            name_text(arg);
            if (!tc::truthy(tc::attr(arg, "isidentifier")())) refuse(keyword);
            out += (out.empty() ? "" : ", ") + std::string(tc::utf8(arg)) + "=" + literal(tc::attr(keyword, "value"));
        }
        return out;
    }
    std::string call(py::handle node) {
        py::object func = tc::attr(node, "func");
        if (kind(func) != "Attribute") refuse(node);
        std::string attr(tc::utf8(tc::attr(func, "attr")));
        name_text(tc::attr(func, "attr"));
        py::object owner = tc::attr(func, "value");
        std::string col;
        if (attr == "isnull" || attr == "notnull") {
            if (!column(owner, &col) || py::len(tc::attr(node, "args")) || py::len(tc::attr(node, "keywords"))) {
                refuse(node);
            }
            return col + "." + attr + "()";
        }
        static const std::unordered_set<std::string> text_methods{"startswith", "endswith", "contains", "len"};
        if (!text_methods.count(attr) || kind(owner) != "Attribute" ||
            tc::utf8(tc::attr(owner, "attr")) != "str" || !column(tc::attr(owner, "value"), &col)) {
            refuse(node);
        }
        const std::string text = col + ".str." + attr + "(" + constant_args(node) + ")";
        if (attr == "contains") {
            py::list args = tc::attr(node, "args");
            if (py::len(args)) patterns.append(tc::attr(args[0], "value"));
            for (py::handle keyword : tc::attr(node, "keywords")) {
                if (tc::utf8(tc::attr(keyword, "arg")) == "pat" && kind(tc::attr(keyword, "value")) == "Constant") {
                    patterns.append(tc::attr(tc::attr(keyword, "value"), "value"));
                }
            }
            if (regex_tests) return regex_test(node, col, text);
        }
        return text;
    }
    // A str.contains(pat=..., na=False, case=..., flags=..., regex=...) with
    // literal arguments becomes a computed column, its arguments read as
    // pandas reads them (case and regex by their truth, flags as an integer
    // the host's re takes). What stays for pandas is either no regular
    // expression at all (regex false) or an argument pandas refuses before it
    // matches anything (another keyword, a pattern that is no text, flags
    // that are no C int), so no pattern runs there without the time bound,
    // on any thread.
    std::string regex_test(py::handle node, const std::string& col, const std::string& text) {
        if (py::len(tc::attr(node, "args"))) return text;
        RegexTest t;
        t.column = col;
        bool case_sensitive = true;
        for (py::handle keyword : tc::attr(node, "keywords")) {
            const std::string arg(tc::utf8(tc::attr(keyword, "arg")));
            // the whitelist lets literals alone through (constants, tuples and lists of them)
            py::object v = tc::literal_python(tc::attr(keyword, "value"));
            if (arg == "pat" && PyUnicode_Check(v.ptr())) {
                t.pattern = v;
            } else if (arg == "na" && v.ptr() == Py_False) {
            } else if (arg == "case") {
                case_sensitive = tc::truthy(v);
            } else if (arg == "flags" && PyLong_Check(v.ptr())) {
                int overflow = 0;
                const long f = PyLong_AsLongAndOverflow(v.ptr(), &overflow);
                if (overflow || f < INT_MIN || f > INT_MAX) return text;
                t.flags = static_cast<int>(f);
            } else if (arg == "regex" && tc::truthy(v)) {
            } else {
                return text;
            }
        }
        if (!t.pattern) return text;
        if (!case_sensitive) t.flags |= 2;  // re.IGNORECASE, as pandas adds it
        t.name = "_trv_regex_" + std::to_string(regex_tests->size());
        while (taken && taken->count(t.name)) t.name += "_";
        regex_tests->push_back(t);
        return t.name;
    }
    // The names of the columns `node` reads (back-ticked or bare).
    py::list columns_read(py::handle node) {
        py::list out;
        for (py::handle n : tc::lookup("ast", "walk")(node)) {
            if (kind(n) != "Name") continue;
            std::string name(tc::utf8(tc::attr(n, "id")));
            static constexpr std::string_view kPlaceholder = "_trv_column_";
            if (name.starts_with(kPlaceholder)) {
                const std::string digits = name.substr(kPlaceholder.size());
                for (size_t i = 0; i < names.size(); ++i) {
                    if (std::to_string(i) == digits) name = names[i];
                }
            }
            out.append(tc::make_text(name));
        }
        return out;
    }
    // The right side of a membership test, read under a name of its own where
    // both sides read columns and differ (a column is among its own values on
    // any part of the frame).
    std::string member_values(const std::string& op, py::handle left, const std::string& left_text, py::handle right,
                              const std::string& right_text) {
        if (!members || left_text == right_text) return right_text;
        // a text or a list of constants is tested on each row of the right
        // side (the query compares them); any other value without a column
        // among the labels of the right side
        const std::string k = kind(left);
        const bool labels = !py::len(columns_read(left));
        if (labels && (k == "List" || k == "Tuple" ||
                       (k == "Constant" && PyUnicode_Check(tc::attr(left, "value").ptr())))) {
            return right_text;
        }
        py::list columns = columns_read(right);
        if (!py::len(columns)) return right_text;
        std::string name = "_trv_members_" + std::to_string(members->size());
        while (taken && taken->count(name)) name += "_";
        members->push_back(Membership{name, right_text, columns, labels, membership_text(op)});
        return name;
    }
    std::string op_text(py::handle op) {
        static const std::unordered_map<std::string, const char*> kOps{
            {"And", " and "}, {"Or", " or "}, {"Add", " + "}, {"Sub", " - "}, {"Mult", " * "}, {"Div", " / "},
            {"FloorDiv", " // "}, {"Mod", " % "}, {"Pow", " ** "}, {"BitAnd", " & "}, {"BitOr", " | "},
            {"BitXor", " ^ "}, {"Not", "not "}, {"USub", "-"}, {"UAdd", "+"}, {"Invert", "~"}, {"Eq", " == "},
            {"NotEq", " != "}, {"Lt", " < "}, {"LtE", " <= "}, {"Gt", " > "}, {"GtE", " >= "}, {"In", " in "},
            {"NotIn", " not in "}, {"Is", " is "}, {"IsNot", " is not "}};
        auto it = kOps.find(kind(op));
        if (it == kOps.end()) refuse(op);
        return it->second;
    }
    // The column a node names, as the user wrote it; empty for anything else.
    std::string column_name(py::handle node) {
        if (kind(node) != "Name") return "";
        const std::string id(tc::utf8(tc::attr(node, "id")));
        static constexpr std::string_view kPlaceholder = "_trv_column_";
        if (!id.starts_with(kPlaceholder)) return id;
        const std::string digits = id.substr(kPlaceholder.size());
        const size_t n = digits.empty() || digits.size() > 9 ? names.size() : static_cast<size_t>(std::stoul(digits));
        return n < names.size() && std::to_string(n) == digits ? names[n] : id;
    }
    // A node in the place of a condition (the whole filter, an operand of
    // `and`, `or` or `not`) that is no condition whatever the columns hold:
    // its values read as each row's truth value (_trv_truth: flags as they
    // are, numbers by their truth, a missing value missing, so that its row is
    // not kept; a text is no truth value and is refused naming the column).
    std::string truth_of(py::handle node) {
        if (grammar != Grammar::TICKED || condition(node) || kind(node) == "Constant") return expr(node);
        truths = true;
        const std::string name = column_name(node);
        const std::string named = name.empty() ? "None" : std::string(tc::utf8(py::repr(tc::make_text(name))));
        return std::string(kFilterTruth) + "(" + expr(node) + ", " + named + ")";
    }
    // Whether node reads nothing of the frame: no column, no name, no call.
    bool of_constants(py::handle node) {
        for (py::handle n : tc::lookup("ast", "walk")(node)) {
            const std::string k = kind(n);
            if (k == "Name" || k == "Call" || k == "Attribute" || k == "Subscript") return false;
        }
        return true;
    }
    // `node` (of constants alone) in the place of a condition beside columns:
    // the name under which the query reads its truth (see ConstantTruth).
    std::string constant_truth(py::handle node) {
        ConstantTruth t{"_trv_constant_" + std::to_string(constant_truths.size()), expr(node)};
        while (taken && taken->count(t.name)) t.name += "_";
        constant_truths.push_back(t);
        return t.name;
    }
    // An operand of a connective: constants alone beside columns read by
    // their truth (one place for every connective: and, or, &, |, ^), any
    // other operand as `read` writes it.
    template <class Read>
    std::string connective_operand(py::handle operand, py::handle connective, Read read) {
        if (grammar == Grammar::TICKED && of_constants(operand) && !of_constants(connective)) {
            return constant_truth(operand);
        }
        return read(operand);
    }
    // Whether node is `not` (or ~ of a condition) of numbers, flags and
    // comparisons of constants alone, none of them missing nor a text: its one
    // value is the negation of the operand's truth.
    bool negation_of_constants(py::handle node) {
        const std::string op = kind(tc::attr(node, "op"));
        py::object operand = tc::attr(node, "operand");
        if (op != "Not" && !(op == "Invert" && condition(operand))) return false;
        for (py::handle n : tc::lookup("ast", "walk")(operand)) {
            const std::string k = kind(n);
            if (k == "Name" || k == "Call" || k == "Attribute" || k == "Subscript") return false;
            if (k != "Constant") continue;
            PyObject* v = tc::attr(n, "value").ptr();
            if (!PyLong_Check(v) && !(PyFloat_Check(v) && !std::isnan(PyFloat_AS_DOUBLE(v)))) return false;
        }
        return true;
    }
    std::string expr(py::handle node) {
        std::string k = kind(node);
        std::string text;
        if (k == "Constant") return constant(node);
        if (column(node, &text)) return text;
        if (k == "BoolOp") {
            const std::string op = op_text(tc::attr(node, "op"));
            for (py::handle value : tc::attr(node, "values")) {
                text += (text.empty() ? "" : op) +
                        connective_operand(value, node, [&](py::handle v) { return truth_of(v); });
            }
        } else if (k == "BinOp") {
            static const std::unordered_set<std::string> ops{"Add", "Sub", "Mult", "Div", "FloorDiv", "Mod",
                                                             "Pow", "BitAnd", "BitOr", "BitXor"};
            const std::string op = kind(tc::attr(node, "op"));
            if (!ops.count(op)) refuse(tc::attr(node, "op"));
            // the formulas' guarded operators: sizes bounded, integers exact or refused
            const bool logic = condition(node);
            auto plain = [&](py::handle v) { return expr(v); };
            const std::string left = logic ? connective_operand(tc::attr(node, "left"), node, plain)
                                           : expr(tc::attr(node, "left"));
            const std::string right = logic ? connective_operand(tc::attr(node, "right"), node, plain)
                                            : expr(tc::attr(node, "right"));
            // (^ of truths too: the query's language has no ^, which its guard takes as the query's logic of flags)
            if (const char* helper = grammar == Grammar::TICKED && (!logic || op == "BitXor") ? filter_guard_helper(op)
                                                                                             : nullptr) {
                bounded = true;
                return std::string(kFilterBounds) + "." + helper + "(" + left + ", " + right + ")";
            }
            text = left + op_text(tc::attr(node, "op")) + right;
        } else if (k == "UnaryOp") {
            py::object operand = tc::attr(node, "operand");
            const std::string inner = kind(tc::attr(node, "op")) == "Not" ? truth_of(operand) : expr(operand);
            const char* helper = grammar == Grammar::TICKED && kind(operand) != "Constant" && !condition(node)
                                     ? filter_unary_helper(kind(tc::attr(node, "op")))
                                     : nullptr;
            if (helper) {
                bounded = true;
                return std::string(kFilterBounds) + "." + helper + "(" + inner + ")";
            }
            if (grammar == Grammar::TICKED && negation_of_constants(node)) {
                // (the query's `not` of one value is Python's ~, which makes -2 of True)
                return "(" + inner + " == False)";
            }
            text = op_text(tc::attr(node, "op")) + inner;
        } else if (k == "Compare") {
            text = expr(tc::attr(node, "left"));
            py::list ops = tc::attr(node, "ops");
            // the formulas' guarded comparison, its links joined as the query joins
            // truths: each row's values compared as they compare, a membership link
            // (in, not in) as the query tests it; membership alone stays the query's
            bool guarded = grammar == Grammar::TICKED, compares = false;
            for (py::handle op : ops) {
                compares = compares || comparison_text(kind(op)) != nullptr;
                guarded = guarded && (comparison_text(kind(op)) != nullptr || membership_text(kind(op)) != nullptr);
            }
            guarded = guarded && compares;
            // (a link of a bare column and a constant, written or a text computed from constants alone, says so:
            // " constant" after its operator, as the query reads such a constant as a value of its own)
            std::string call = std::string(kFilterBounds) + "._filter_compare(" + text;
            size_t i = 0;
            py::object left = tc::attr(node, "left");
            std::string left_text = text;
            // each link by itself, joined as the query joins a chain's links (where a membership's right side
            // is read under a name of its own, the next link still reads the column)
            std::string links, guarded_links;
            bool renamed = false;
            for (py::handle right : tc::attr(node, "comparators")) {
                std::string operand = expr(right);
                const std::string op = kind(ops[i]);
                const std::string written = op == "In" || op == "NotIn"
                                                ? member_values(op, left, left_text, right, operand)
                                                : operand;
                if (guarded) {
                    const bool constant = (value_of_its_own(left) && column(right, nullptr)) ||
                                          (column(left, nullptr) && value_of_its_own(right));
                    const char* sign = comparison_text(op) ? comparison_text(op) : membership_text(op);
                    const std::string rest = std::string(", \"") + sign + (constant ? " constant" : "") + "\", " + written;
                    call += rest;
                    guarded_links += (guarded_links.empty() ? "" : " & ") + std::string(kFilterBounds) +
                                     "._filter_compare(" + left_text + rest + ")";
                }
                renamed = renamed || written != operand;
                text += op_text(ops[i++]) + written;
                links += (links.empty() ? "(" : " and (") + left_text + op_text(ops[i - 1]) + written + ")";
                left = py::reinterpret_borrow<py::object>(right);
                left_text = operand;
            }
            if (guarded) {
                bounded = true;
                return renamed && py::len(ops) > 1 ? "(" + guarded_links + ")" : call + ")";
            }
            if (renamed && py::len(ops) > 1) text = links;
        } else if (k == "Tuple" || k == "List") {
            return sequence(node, false);
        } else if (k == "Call") {
            return call(node);
        } else {
            refuse(node);
        }
        return "(" + text + ")";
    }
};

// The parsed filter as the query reads it: & and | bind as `and` and `or` do
// (below comparisons, so `a > 1 & b < 2` joins two comparisons), left to
// right. Each & and | is parsed as the word of its place and becomes the
// operator again in the tree; text that does not parse is refused as the host
// parses it.
py::object query_tree(py::handle text) {
    static py::object* tree_of = new py::object(tc::source_function(
        "def _query_tree(text, parse):\n"
        "    import ast, io, tokenize\n"
        "    words = {'&': b' and ', '|': b' or '}\n"
        "    source, out, done, at = text.encode(), b'', 0, set()\n"
        "    lines = [0]\n"
        "    for line in io.StringIO(text):\n"
        "        lines.append(lines[-1] + len(line.encode()))\n"
        "    try:\n"
        "        for t in tokenize.generate_tokens(io.StringIO(text).readline):\n"
        "            if t.type == tokenize.OP and t.string in words:\n"
        "                row, col = t.start\n"
        "                offset = lines[row - 1] + len(t.line[:col].encode())\n"
        "                out += source[done:offset]\n"
        "                at.add(len(out))\n"
        "                out += words[t.string]\n"
        "                done = offset + 1\n"
        "        tree = parse(out + source[done:], '<filter>', 'eval')\n"
        "    except (SyntaxError, tokenize.TokenError):\n"
        "        return parse(text, '<filter>', 'eval')\n"
        "    starts = [0]\n"
        "    for line in (out + source[done:]).splitlines(keepends=True):\n"
        "        starts.append(starts[-1] + len(line))\n"
        "    def offset(row, col):\n"
        "        return starts[row - 1] + col\n"
        "    class Bits(ast.NodeTransformer):\n"
        "        def visit_BoolOp(self, node):\n"
        "            self.generic_visit(node)\n"
        "            bit = ast.BitAnd if isinstance(node.op, ast.And) else ast.BitOr\n"
        "            out = node.values[0]\n"
        "            for left, value in zip(node.values, node.values[1:]):\n"
        "                gap = range(offset(left.end_lineno, left.end_col_offset), offset(value.lineno, value.col_offset))\n"
        "                if any(i in gap for i in at):\n"
        "                    out = ast.BinOp(out, bit(), value)\n"
        "                else:\n"
        "                    out = ast.BoolOp(type(node.op)(), [out, value])\n"
        "            return ast.copy_location(out, node)\n"
        "    return Bits().visit(tree)\n",
        "_query_tree", "tarvenacore.tablecraft", "<filter>"));
    // (every parse on the one road: see tc::parse_python)
    static py::object* parse = new py::object(py::cpp_function(
        [](py::handle source, const std::string& filename, const std::string& mode) {
            return tc::parse_python(source, filename.c_str(), mode.c_str());
        }));
    return (*tree_of)(text, *parse);
}

// The filter as the engine will read it, from its query text with back-ticked
// columns; refused (RuntimeError) when it holds anything outside the whitelist.
// `bounded` tells whether the text calls the bounded operators; text tests
// that can be computed before the query go to `regex_tests` when given.
// `tree` (when given) receives the checked tree and `columns` its column
// placeholders (placeholder name to column name).
std::string checked_query(py::handle query_with_backticks, Grammar grammar, py::list* patterns, bool* bounded,
                          std::vector<RegexTest>* regex_tests = nullptr,
                          const std::unordered_set<std::string>* taken = nullptr, py::object* tree = nullptr,
                          py::dict* columns = nullptr, std::vector<Membership>* members = nullptr,
                          std::vector<ConstantTruth>* constant_truths = nullptr) {
    // In parentheses, so leading blanks and line breaks parse as the query
    // language reads them; text that does not parse is refused here.
    std::vector<std::string> names;
    std::string text = "(" + without_backticks(tc::utf8(query_with_backticks), names) + "\n)";
    py::object parsed = query_tree(tc::make_text(text));
    py::object body = tc::attr(parsed, "body");
    FilterCheck check{names, grammar, py::list(), regex_tests, taken, members};
    std::string out = check.truth_of(body);
    check_constants(body);
    *patterns = check.patterns;
    *bounded = check.bounded || check.truths;
    if (constant_truths) *constant_truths = check.constant_truths;
    static const std::unordered_set<std::string> wrapped{"BoolOp", "BinOp", "UnaryOp", "Compare"};
    if (wrapped.count(std::string(tc::utf8(tc::attr(py::type::handle_of(body), "__name__")))) &&
        out.front() == '(') {
        out = out.substr(1, out.size() - 2);  // the outermost parentheses
    }
    if (tree) *tree = parsed;
    if (columns) {
        for (size_t i = 0; i < names.size(); ++i) {
            (*columns)[tc::make_text("_trv_column_" + std::to_string(i))] = tc::make_text(names[i]);
        }
    }
    return out;
}

// The frame's column names as texts (for naming computed columns apart).
std::unordered_set<std::string> column_names(py::handle df) {
    std::unordered_set<std::string> out;
    for (py::handle label : py::getattr(df, "columns", py::tuple())) out.insert(std::string(tc::utf8(py::str(label))));
    return out;
}

// What a Dask frame runs on each partition: the filter step itself, looked up
// when called, with what the partition must know of the whole frame (see
// run_filter_of and whole_samples). A plain function, so that Dask can name
// the work by its contents and ship it to other processes.
//
// Where the filter reads columns of objects, the partition is filtered with
// rows of the whole frame beside its own (whole_samples: for each kind of
// value such a column holds anywhere, a row holding it), so that its
// operators take the road they take for the whole column (a partition of
// missing values alone, of flags without a gap); those rows are not kept.
py::object partition_filter() {
    return tc::source_function(
        "def _filter_partition(part, step, whole, samples):\n"
        "    from tarvenacore import tablecraft\n"
        "    if samples is None or not len(samples):\n"
        "        return tablecraft._run_filter_partition(part, step, whole)\n"
        "    import pandas\n"
        "    both = pandas.concat([part, samples[part.columns]], ignore_index=True)\n"
        "    for name in part.columns:\n"
        "        if both[name].dtype != part[name].dtype:\n"
        "            both[name] = both[name].astype(part[name].dtype)\n"
        "    kept = tablecraft._run_filter_partition(both, step, whole).index.to_numpy()\n"
        "    return part.iloc[kept[kept < len(part)]]\n",
        "_filter_partition", "tarvenacore.tablecraft", "<filter>");
}

// A filter's value read as each row's truth value (see FilterCheck::truth_of):
// a column of flags as pandas' nullable flags, numbers by their truth (0 is
// false), a missing value (None, NaN, NaT, pandas' NA) missing, so that the
// query keeps no row of it; a column holding a text is refused naming it, as a
// formula's condition is. Anything else (a constant) stays as it is.
py::object filter_truth() {
    return tc::source_function(
        "def _trv_truth(values, name):\n"
        "    import numpy, pandas\n"
        "    if not isinstance(values, pandas.Series):\n"
        "        return values\n"
        "    if values.dtype == bool:\n"
        "        return values\n"
        "    objects = values.to_numpy(dtype=object)\n"
        "    if pandas.api.types.is_string_dtype(values.dtype) and values.dtype != object or \\\n"
        "            any(isinstance(v, str) for v in objects):\n"
        "        what = 'the column %r' % (name,) if name is not None else 'a value'\n"
        "        raise TypeError('The condition of the filter is %s of texts: a text is no truth value' % (what,))\n"
        "    missing = pandas.isna(objects)\n"
        "    truth = numpy.array([False if m else bool(v) for v, m in zip(objects, missing)], dtype=bool)\n"
        "    return pandas.Series(pandas.arrays.BooleanArray(truth, missing), index=values.index, name=values.name)\n",
        "_trv_truth", "tarvenacore.tablecraft", "<filter>");
}

// The rows of a pandas frame (or a partition of a larger one) for which the
// query holds: the query parses its text, which other parts of the frame, on
// threads of their own, do at the same time.
py::object query_frame(py::handle df, py::handle query, py::handle kwargs) {
    return tc::despite_parses_elsewhere(
        [&] { return tc::attr(df, "query")(query, **py::dict(py::reinterpret_borrow<py::object>(kwargs))); });
}

// query_frame on a partition, as a function the engine can ship (`named`: see
// filtered_rows).
py::object query_partition() {
    return tc::source_function(
        "def _query_partition(part, query, kwargs, named=None):\n"
        "    from tarvenacore import tablecraft\n"
        "    if named:  # the query's placeholders of the columns the filter names\n"
        "        kwargs = {**kwargs, 'resolvers': (*kwargs.get('resolvers', ()),\n"
        "                                          tablecraft._filter_named_columns(part, named))}\n"
        "    return tablecraft._query_frame(part, query, kwargs)\n",
        "_query_partition", "tarvenacore.tablecraft", "<filter>");
}

// The dtypes of a Dask frame by its stand-in frame (an empty list for a frame without one), of a Spark frame its own.
py::object meta_dtypes(py::handle df) {
    if (is_engine(engine_of(df), "SPARK")) return tc::attr(df, "dtypes");
    py::object meta = py::getattr(df, "_meta", py::none());
    return meta.is_none() ? py::list() : tc::attr(meta, "dtypes");
}

// The object columns among `columns` of a Dask or Spark frame (by its dtypes),
// and where `texts`, its columns of pandas' own texts ("string" of either storage).
py::list object_columns(py::handle df, py::handle columns, bool texts = false) {
    py::list out;
    py::object dtypes = meta_dtypes(df);
    py::object strings = tc::lookup("pandas", "StringDtype");
    for (py::handle c : columns) {
        if (!tc::truthy(tc::attr(dtypes, "__contains__")(c))) continue;  // a column the frame has not
        py::object dtype = get_item(dtypes, c);
        if (dtype.equal(py::str("object")) || (texts && py::isinstance(dtype, strings))) out.append(c);
    }
    return out;
}

// The position in a pandas frame of a text of its column `name` that keeps
// pandas from reading the column's texts as datetimes beside one of the
// frame's storages of datetimes (or of `stamps`; a spelling of NaT reads as
// one), or None: the last text of the shortest run from the column's first
// text that pandas does not read (a text no datetime reads, or one with a zone
// among texts without one). pandas compares datetimes with a column of texts
// as datetimes only where the whole column reads as them, which a part of a
// frame decides as the whole frame only when handed such a text found anywhere.
// (Arrow's timestamps never read a column's texts: every row unequal.)
py::object unread_text_row() {
    return tc::source_function(
        "def _unread_text_row(part, name, stamps=None):\n"
        "    import numpy, pandas\n"
        "    if stamps is None:\n"
        "        stamps = {t for t in part.dtypes\n"
        "                  if isinstance(t, pandas.DatetimeTZDtype) or (isinstance(t, numpy.dtype) and t.kind == 'M')}\n"
        "    values = part[name]\n"
        "    at = numpy.flatnonzero(values.map(lambda v: isinstance(v, str)).to_numpy(dtype=bool))\n"
        "    texts = values.iloc[at].to_numpy(dtype=object)\n"
        "    def reads(n, dtype):\n"
        "        try:\n"
        "            pandas.array(texts[:n], dtype=dtype)\n"
        "            return True\n"
        "        except (ValueError, TypeError, OverflowError):\n"
        "            return False\n"
        "    for dtype in stamps:\n"
        "        if reads(len(texts), dtype):\n"
        "            continue\n"
        "        low, high = 0, len(texts)  # the first `low` texts read, the first `high` not\n"
        "        while low + 1 < high:\n"
        "            middle = (low + high) // 2\n"
        "            low, high = (middle, high) if reads(middle, dtype) else (low, middle)\n"
        "        return int(at[high - 1])\n"
        "    return None\n",
        "_unread_text_row", "tarvenacore.tablecraft", "<filter>");
}

// Whether one of `columns` of a Dask or Spark frame holds datetimes (by its dtypes).
bool reads_datetimes(py::handle df, py::handle columns) {
    py::object dtypes = meta_dtypes(df);
    py::object is_datetime = tc::lookup("pandas.api.types", "is_datetime64_any_dtype");
    for (py::handle c : columns) {
        if (tc::truthy(tc::attr(dtypes, "__contains__")(c)) && tc::truthy(is_datetime(get_item(dtypes, c)))) return true;
    }
    return false;
}

// Rows of a Dask frame (a Dask object: a pandas frame), for each kind of value
// (as the formula step tells the kinds of an object column) that one of the
// object columns `objects` holds anywhere, the first row of a partition
// holding it: a pass of its own over the frame. For each of the columns of
// texts `texts` (those a filter reading datetimes reads), also a row whose text
// keeps its column from reading as datetimes (_unread_text_row): pandas
// compares datetimes with a column of texts as datetimes only where the whole
// column reads as them.
py::object whole_samples(py::handle df, const py::list& objects, const py::list& texts) {
    py::object of_part = tc::source_function(
        "def _filter_samples(part, objects, texts):\n"
        "    from tarvenacore import tablecraft\n"
        "    def kinds(rows, name):\n"
        "        return tablecraft._column_kinds(part.iloc[:rows], [name]).get(name, (False,) * 4)\n"
        "    taken = {}\n"
        "    for name in objects:\n"
        "        for i, held in enumerate(kinds(len(part), name)):\n"
        "            if not held:\n"
        "                continue\n"
        "            high = 1  # the first rows up to `high` hold the kind, those up to `low` not\n"
        "            while not kinds(high, name)[i]:\n"
        "                high = min(2 * high, len(part))\n"
        "            low = high // 2 if high > 1 else 0\n"
        "            while low + 1 < high:\n"
        "                middle = (low + high) // 2\n"
        "                low, high = (low, middle) if kinds(middle, name)[i] else (middle, high)\n"
        "            taken.setdefault((name, i), high - 1)\n"
        "    for name in texts:\n"
        "        row = tablecraft._unread_text_row(part, name)\n"
        "        if row is not None:\n"
        "            taken.setdefault((name, 'no datetime'), row)\n"
        "    return {key: part.iloc[[at]] for key, at in taken.items()}\n",
        "_filter_samples", "tarvenacore.tablecraft", "<filter>");
    py::object combined = tc::source_function(
        "def _filter_whole_samples(parts):\n"
        "    import pandas\n"
        "    rows = {}\n"
        "    for taken in parts:\n"
        "        for key, row in taken.items():\n"
        "            rows.setdefault(key, row)\n"
        "    return pandas.concat(list(rows.values())) if rows else None\n",
        "_filter_whole_samples", "tarvenacore.tablecraft", "<filter>");
    py::object delayed = tc::lookup("dask", "delayed");
    py::list parts;
    for (py::handle part : tc::attr(df, "to_delayed")()) parts.append(delayed(of_part)(part, objects, texts));
    return delayed(combined)(parts);
}

// The values of the right sides of the membership tests `members` over all
// partitions of a Dask frame (a Dask object each partition's filter is handed:
// a list of pandas Series, each value once, or for a test of labels a Series
// holding each label of the whole frame once): a pass of its own over the
// columns they read. What is held whole is bounded as the size analysis
// bounds a result (TableCraftC2._held_values): each partition's values, and
// the values of every two parts merged, so that no task holds more than twice
// the bound.
py::object whole_members(py::handle df, const std::vector<Membership>& members) {
    py::object of_part = tc::source_function(
        "def _filter_members(part, texts, labels, ops, bounds):\n"
        "    import pandas\n"
        "    from tarvenacore.tablecraft import _filter_named_columns\n"
        "    out = []\n"
        "    for (text, placed, named), of_labels, op in zip(texts, labels, ops):\n"
        "        # the columns it names read by their labels (see filtered_rows), else the text as written\n"
        "        columns = _filter_named_columns(part, named)\n"
        "        if columns is None:\n"
        "            values = part.eval(text, engine='python', resolvers=(bounds,))\n"
        "        else:\n"
        "            values = part.eval(placed, engine='python', resolvers=(bounds, columns))\n"
        "        if not isinstance(values, pandas.Series):\n"
        "            raise TypeError('A membership test in a filter takes the values of a column, not %r' % (text,))\n"
        "        held = pandas.Series(True, index=values.index) if of_labels else values.drop_duplicates()\n"
        "        bounds['_trv_bounds']._held_values(held.index if of_labels else held, op)\n"
        "        out.append(held)\n"
        "    return out\n",
        "_filter_members", "tarvenacore.tablecraft", "<filter>");
    py::object merged = tc::source_function(
        "def _filter_merged_members(parts, labels, ops):\n"
        "    import pandas\n"
        "    from tarvenacore.tablecraft2 import TableCraftC2\n"
        "    out = []\n"
        "    for i, (of_labels, op) in enumerate(zip(labels, ops)):\n"
        "        values = pandas.concat([p[i] for p in parts], ignore_index=not of_labels)\n"
        "        values = values[~values.index.duplicated()] if of_labels else values.drop_duplicates()\n"
        "        TableCraftC2._held_values(values.index if of_labels else values, op)\n"
        "        out.append(values)\n"
        "    return out\n",
        "_filter_merged_members", "tarvenacore.tablecraft", "<filter>");
    py::list texts, labels, ops, columns;
    std::unordered_set<std::string> seen;
    for (const Membership& m : members) {
        std::vector<std::string> names;
        py::str placed = tc::make_text(without_backticks(m.text, names));
        py::dict named;
        for (size_t i = 0; i < names.size(); ++i) {
            named[tc::make_text("_trv_column_" + std::to_string(i))] = tc::make_text(names[i]);
        }
        texts.append(py::make_tuple(tc::make_text(m.text), placed, named));
        labels.append(py::bool_(m.labels));
        ops.append(py::str(m.op));
        for (py::handle c : m.columns) {
            if (seen.insert(std::string(tc::utf8(c))).second) columns.append(c);
        }
    }
    py::dict bounds;
    bounds[tc::make_text(std::string(kFilterBounds))] = library();
    py::object delayed = tc::lookup("dask", "delayed");
    py::list parts;
    for (py::handle part : tc::attr(get_item(df, columns), "to_delayed")()) {
        parts.append(delayed(of_part)(part, texts, labels, ops, bounds));
    }
    // merged two by two (one part alone still merged: a frame of one partition is read the same way)
    do {
        py::list next;
        for (size_t i = 0; i < py::len(parts); i += 2) {
            py::list two;
            two.append(parts[i]);
            if (i + 1 < py::len(parts)) two.append(parts[i + 1]);
            next.append(delayed(merged)(two, labels, ops));
        }
        parts = next;
    } while (py::len(parts) > 1);
    return parts[0];
}

// For each of the object columns `objects` of a Spark frame, a text of the
// whole column that no datetime reads (as _unread_text_row finds it), where
// there is one: a pass of its own over the frame.
py::object spark_unread_texts(py::handle df, const py::list& objects) {
    py::object of_rows = tc::source_function(
        "def _filter_unread_texts(rows, names):\n"
        "    import pandas\n"
        "    from tarvenacore import tablecraft\n"
        "    part = pandas.DataFrame([tuple(r) for r in rows], columns=list(names), dtype=object)\n"
        "    for name in names:\n"
        "        row = tablecraft._unread_text_row(part, name, ['datetime64[ns]'])  # as a batch holds Spark's timestamps\n"
        "        if row is not None:\n"
        "            yield name, part[name].iloc[row]\n",
        "_filter_unread_texts", "tarvenacore.tablecraft", "<filter>");
    py::object rows = tc::attr(tc::attr(get_item(df, objects), "to_spark")(), "rdd");
    py::object per_part = tc::lookup("functools", "partial")(of_rows, py::arg("names") = objects);
    py::object found = tc::attr(tc::attr(rows, "mapPartitions")(per_part), "collect")();
    py::dict out;
    for (py::handle pair : found) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(pair);
        if (!out.contains(t[0])) out[t[0]] = t[1];
    }
    return out;
}

// Whether a Dask frame holds a category column. Dask's query would first run
// the filter on stand-in rows (a stand-in category when Dask does not know
// the categories, a category's first value where every cell is missing) and
// refuse what the partitions themselves keep; each partition runs the filter
// as itself instead.
bool holds_categories(py::handle df) {
    py::object category = tc::lookup("pandas", "CategoricalDtype");
    for (py::handle dtype : meta_dtypes(df)) {
        if (py::isinstance(dtype, category)) return true;
    }
    return false;
}

// The columns named by placeholders of a query (placeholder: the column's
// label), each read by its own label, as the filter names it; None where one
// of them is no single column of the frame (the query gives its own error).
py::object named_columns_function() {
    return tc::source_function(
        "def _filter_named_columns(frame, named):\n"
        "    import numpy\n"
        "    columns = getattr(frame, 'columns', None)\n"
        "    if getattr(columns, 'nlevels', None) != 1:\n"
        "        return None\n"
        "    out = {}\n"
        "    for placeholder, column in named.items():\n"
        "        try:\n"
        "            at = columns.get_loc(column)\n"
        "        except (KeyError, TypeError):\n"
        "            return None\n"
        "        if not isinstance(at, (int, numpy.integer)):\n"
        "            return None\n"
        "        out[placeholder] = frame.iloc[:, at]\n"
        "    return out\n",
        "_filter_named_columns", "tarvenacore.tablecraft", "<filter>");
}

// Whether the query would read one of `names` (its back-ticked names, in
// this order, over the texts `texts`) as another column than the one it
// names, or not at all, on `frame`: a name it cleans as it cleans another
// column's, a name Python's parse normalises (NFKC), a name among the
// query's own resolvers, one its tokens do not hold as written.
bool misread_names(py::handle frame, py::handle texts, py::handle names, py::handle taken) {
    static py::object* misread = new py::object(tc::source_function(
        "def _filter_misread(frame, texts, names, taken):\n"
        "    import tokenize, unicodedata\n"
        "    if not hasattr(frame, 'columns'):\n"
        "        return False  # (no frame of columns: the query's own)\n"
        "    from pandas.core.computation.parsing import (BACKTICK_QUOTED_STRING, clean_column_name,\n"
        "                                                 create_valid_python_identifier, tokenize_string)\n"
        "    try:\n"
        "        ticked = [v for text in texts for kind, v in tokenize_string(text)\n"
        "                  if kind == BACKTICK_QUOTED_STRING]\n"
        "    except (SyntaxError, tokenize.TokenError):\n"
        "        return True\n"
        "    if ticked != list(names):\n"
        "        return True\n"
        "    keys = {}\n"
        "    for c in frame.columns:  # (the query's column resolvers: every label but integers, by its cleaned name)\n"
        "        if not isinstance(c, int):\n"
        "            keys.setdefault(clean_column_name(c), []).append(c)\n"
        "    for n in names:\n"
        "        try:\n"
        "            key = create_valid_python_identifier(n)\n"
        "        except SyntaxError:\n"
        "            return True\n"
        "        if unicodedata.normalize('NFKC', key) != key or key in taken or keys.get(key) != [n]:\n"
        "            return True\n"
        "    return False\n",
        "_filter_misread", "tarvenacore.tablecraft", "<filter>"));
    return tc::truthy((*misread)(frame, texts, names, taken));
}

// The filter's query as Python evaluates it, where pandas' query would
// evaluate it the same way: every piece a call of the guarded helpers (or of
// _trv_truth, a column's isnull / notnull), a column, a constant or a list of
// constants, and the query's connectives of calls (and, or, &, | as pandas'
// &, | of their flags; not and ~ its ~). Placeholders of columns read the
// columns the filter names, by their own labels (as the query reads them
// wherever it reads them at all: see misread_names). Any other query (a
// division, a membership alone, a text method, a bare name) gives None and
// stays pandas' own.
py::object direct_form(const std::string& query) {
    static py::object* form_of = new py::object(tc::source_function(
        "def _filter_direct_form(tree, names):\n"
        "    import ast\n"
        "    placeholders, others = {}, set()\n"
        "    def value(node):\n"
        "        if isinstance(node, ast.Constant):\n"
        "            return node\n"
        "        if isinstance(node, (ast.List, ast.Tuple)):\n"
        "            return ast.List([value(e) for e in node.elts], ast.Load())  # (the query's lists and tuples are lists)\n"
        "        if isinstance(node, ast.UnaryOp) and isinstance(node.op, (ast.USub, ast.UAdd)) and \\\n"
        "                isinstance(node.operand, ast.Constant):\n"
        "            return node\n"
        "        if isinstance(node, ast.Name):\n"
        "            if node.id.startswith('_trv_column_'):\n"
        "                digits = node.id[len('_trv_column_'):]\n"
        "                if not digits.isdigit() or int(digits) >= len(names) or str(int(digits)) != digits or \\\n"
        "                        '`' in names[int(digits)]:\n"
        "                    raise LookupError\n"
        "                placeholders[node.id] = names[int(digits)]\n"
        "            elif node.id.startswith('_trv_'):\n"
        "                others.add(node.id)\n"
        "            else:\n"
        "                raise LookupError  # a bare name: as the query resolves it\n"
        "            return node\n"
        "        if isinstance(node, ast.Call) and not node.keywords:\n"
        "            f = node.func\n"
        "            if isinstance(f, ast.Attribute) and isinstance(f.value, ast.Name) and f.value.id == '_trv_bounds' \\\n"
        "                    and not f.attr.startswith('__'):\n"
        "                value(f.value)\n"
        "            elif isinstance(f, ast.Name) and f.id == '_trv_truth':\n"
        "                value(f)\n"
        "            elif isinstance(f, ast.Attribute) and f.attr in ('isnull', 'notnull') and not node.args and \\\n"
        "                    isinstance(f.value, ast.Name) and f.value.id.startswith('_trv_column_'):\n"
        "                value(f.value)\n"
        "            else:\n"
        "                raise LookupError\n"
        "            return ast.Call(f, [value(a) for a in node.args], [])\n"
        "        return truth(node)\n"
        "    def truth(node):\n"
        "        # pandas' query: `and` and `or` its & and | folded from the left, `not` its ~\n"
        "        if isinstance(node, ast.BoolOp):\n"
        "            bit = ast.BitAnd() if isinstance(node.op, ast.And) else ast.BitOr()\n"
        "            out = connected(node.values[0])\n"
        "            for v in node.values[1:]:\n"
        "                out = ast.BinOp(out, bit, connected(v))\n"
        "            return out\n"
        "        if isinstance(node, ast.BinOp) and isinstance(node.op, (ast.BitAnd, ast.BitOr)):\n"
        "            return ast.BinOp(connected(node.left), node.op, connected(node.right))\n"
        "        if isinstance(node, ast.UnaryOp) and isinstance(node.op, (ast.Not, ast.Invert)):\n"
        "            return ast.UnaryOp(ast.Invert(), connected(node.operand))\n"
        "        raise LookupError\n"
        "    def connected(node):\n"
        "        # an operand of a connective: a call, the column of a constant's truth or a connective (never a\n"
        "        # scalar, which the query refuses)\n"
        "        if isinstance(node, ast.Call) or isinstance(node, ast.Name) and node.id.startswith('_trv_constant_'):\n"
        "            return value(node)\n"
        "        return truth(node)\n"
        "    try:\n"
        "        body = connected(tree.body)\n"
        "    except LookupError:\n"
        "        return None\n"
        "    code = compile(ast.fix_missing_locations(ast.Expression(body)), '<filter>', 'eval')\n"
        "    return code, placeholders, tuple(sorted(others))\n",
        "_filter_direct_form", "tarvenacore.tablecraft", "<filter>"));
    std::vector<std::string> names;
    const std::string text = "(" + without_backticks(query, names) + "\n)";
    py::list listed;
    for (const std::string& n : names) listed.append(tc::make_text(n));
    return (*form_of)(query_tree(tc::make_text(text)), listed);
}

// The rows of a pandas frame the direct form keeps, as the query keeps them
// (`loc` of its result, else the frame indexed by it); None where one of its
// names is no single column of the frame or no value the query would read.
py::object direct_rows(py::handle df, py::handle direct, py::handle resolved) {
    static py::object* rows_of = new py::object(tc::source_function(
        "def _filter_direct(df, code, placeholders, others, resolved):\n"
        "    import pandas\n"
        "    from tarvenacore.tablecraft import _filter_named_columns\n"
        "    if not isinstance(df, pandas.DataFrame):\n"
        "        return None\n"
        "    names = _filter_named_columns(df, placeholders)\n"
        "    if names is None:\n"
        "        return None\n"
        "    for name in others:\n"
        "        if name not in resolved:\n"
        "            return None\n"
        "        names[name] = resolved[name]\n"
        "    # (every name the code reads is one of these; the library's own code it calls finds the host's builtins)\n"
        "    res = eval(code, {'__builtins__': __builtins__}, names)\n"
        "    try:\n"
        "        return df.loc[res]\n"
        "    except ValueError:\n"
        "        return df[res]\n",
        "_filter_direct", "tarvenacore.tablecraft", "<filter>"));
    py::tuple d = py::reinterpret_borrow<py::tuple>(direct);
    return (*rows_of)(df, d[0], d[1], d[2], resolved);
}

// A filter's text made ready for a frame's engine (whitelist, rewriting, the
// text tests and memberships it computes apart), before any of the frame's
// values are read.
struct PreparedFilter {
    py::str query;
    py::list patterns;
    bool bounded = false;
    std::vector<RegexTest> regex_tests;
    std::vector<Membership> members;
    py::object tree;
    py::dict columns;
    py::object direct = py::none();  // direct_form's, on a pandas frame
    std::vector<ConstantTruth> constant_truths;
};

// `regex`: text tests computed before the query (a pandas frame's); `parts`:
// memberships read over the whole frame are named apart (a part of a frame).
PreparedFilter prepare_filter(py::handle df, py::handle filter_str, py::handle engine, bool regex, bool parts) {
    refuse_bracketed_columns(df, filter_str);
    refuse_repeated_columns(df, filter_str, true);
    const Grammar grammar = is_plain_engine(engine) ? Grammar::BARE : Grammar::TICKED;
    // The conversion as the class offers it (with back-ticked columns for
    // every engine), then the checked tree written out for the engine: the
    // user's own text never reaches the engine.
    py::object runner = runner_class();
    py::str ticked = tc::to_text(tc::attr(runner, "_convert_filter_to_query")(filter_str, engine_member("PANDAS")));
    PreparedFilter p;
    const std::unordered_set<std::string> taken = column_names(df);
    p.query = tc::make_text(checked_query(ticked, grammar, &p.patterns, &p.bounded, regex ? &p.regex_tests : nullptr,
                                          &taken, &p.tree, &p.columns, parts ? &p.members : nullptr,
                                          &p.constant_truths));
    if (regex && p.members.empty()) p.direct = direct_form(std::string(tc::utf8(p.query)));
    return p;
}

// The truth of a filter's constants alone (`text`, as the query writes them:
// a whole filter, or a part of one beside columns): true, false or None
// (missing), its one value read as a filter reads any value as truth values
// (_trv_truth: a number by its truth, a missing value missing, a text
// refused). The connectives are the filter's own, as they are on columns:
// `not` and `~` of a flag its negation; `and`, `or`, `not` and, where they
// stand for a condition (the whole, or an operand of a connective there),
// &, | and ^ of their operands' truths, a missing one as pandas' nullable
// flags take it (True | None is true, False & None false, None otherwise
// missing; never Python's ~True, -2, nor its refusal of True | None). A bit
// operator inside a comparison or arithmetic keeps its value (2 == 1 | 2).
// The query writes ~ of constants as its guard's call: standing for a
// condition, that call is ~ of its operand's truth, as `not` is.
py::object constant_truth_value(py::handle text, bool bounded) {
    static py::object* truth_of = new py::object(tc::source_function(
        "def _filter_constant_truth(parsed, resolvers, bounds, read_as_truth):\n"
        "    import ast, numpy, pandas\n"
        "    from tarvenacore.tablecraft import _trv_truth\n"
        "    def truth(value):\n"
        "        t = _trv_truth(pandas.Series([value], dtype=object), None)[0]\n"
        "        return None if t is pandas.NA else bool(t)\n"
        "    def flag(t):\n"
        "        return pandas.NA if t is None else t\n"
        "    def negated(value):\n"
        "        t = truth(value)\n"
        "        return flag(None if t is None else not t)\n"
        "    def inverted(value):\n"
        "        if isinstance(value, (bool, numpy.bool_)) or value is pandas.NA:\n"
        "            return negated(value)\n"
        "        return ~value\n"
        "    def both(*values):\n"
        "        ts = [truth(v) for v in values]\n"
        "        return False if False in ts else flag(None if None in ts else True)\n"
        "    def either(*values):\n"
        "        ts = [truth(v) for v in values]\n"
        "        return True if True in ts else flag(None if None in ts else False)\n"
        "    def exclusive(a, b):\n"
        "        ts = [truth(a), truth(b)]\n"
        "        return flag(None if None in ts else ts[0] != ts[1])\n"
        "    # &, | and ^ as the query writes them between constants (its guards' calls)\n"
        "    GUARDED_BITS = {'_filter_and': '_both', '_filter_or': '_either', '_filter_xor': '_exclusive'}\n"
        "    def guarded_bits(node):\n"
        "        return (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and\n"
        "                isinstance(node.func.value, ast.Name) and node.func.value.id == bounds and\n"
        "                node.func.attr in GUARDED_BITS and len(node.args) == 2 and not node.keywords)\n"
        "    # ~ as the query writes it of constants (its guard's call)\n"
        "    def guarded_invert(node):\n"
        "        return (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and\n"
        "                isinstance(node.func.value, ast.Name) and node.func.value.id == bounds and\n"
        "                node.func.attr == '_filter_invert' and len(node.args) == 1 and not node.keywords)\n"
        "    # the nodes that stand for a condition: the whole, and the operands of the connectives there\n"
        "    conditions, pending = set(), [parsed.body]\n"
        "    while pending:\n"
        "        node = pending.pop()\n"
        "        conditions.add(id(node))\n"
        "        if isinstance(node, ast.BoolOp):\n"
        "            pending.extend(node.values)\n"
        "        elif isinstance(node, ast.UnaryOp) and isinstance(node.op, (ast.Not, ast.Invert)):\n"
        "            pending.append(node.operand)\n"
        "        elif isinstance(node, ast.BinOp) and isinstance(node.op, (ast.BitAnd, ast.BitOr, ast.BitXor)):\n"
        "            pending.extend((node.left, node.right))\n"
        "        elif guarded_bits(node) or guarded_invert(node):\n"
        "            pending.extend(node.args)\n"
        "        elif (isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and\n"
        "              node.func.id == read_as_truth and node.args):\n"
        "            pending.append(node.args[0])  # (a value read as truth values)\n"
        "    bits = {ast.BitAnd: '_both', ast.BitOr: '_either', ast.BitXor: '_exclusive'}\n"
        "    class Connectives(ast.NodeTransformer):\n"
        "        def visit_BinOp(self, node):\n"
        "            standing = id(node) in conditions\n"
        "            self.generic_visit(node)\n"
        "            if standing and type(node.op) in bits:\n"
        "                return ast.Call(ast.Name(bits[type(node.op)], ast.Load()), [node.left, node.right], [])\n"
        "            return node\n"
        "        def visit_Call(self, node):\n"
        "            standing = id(node) in conditions and guarded_bits(node)\n"
        "            inverting = id(node) in conditions and guarded_invert(node)\n"
        "            self.generic_visit(node)\n"
        "            if standing:\n"
        "                return ast.Call(ast.Name(GUARDED_BITS[node.func.attr], ast.Load()), node.args, [])\n"
        "            if inverting:\n"
        "                return ast.Call(ast.Name('_inverted', ast.Load()), node.args, [])\n"
        "            return node\n"
        "        def visit_UnaryOp(self, node):\n"
        "            self.generic_visit(node)\n"
        "            if isinstance(node.op, (ast.Not, ast.Invert)):\n"
        "                name = '_negated' if isinstance(node.op, ast.Not) else '_inverted'\n"
        "                return ast.Call(ast.Name(name, ast.Load()), [node.operand], [])\n"
        "            return node\n"
        "        def visit_BoolOp(self, node):\n"
        "            self.generic_visit(node)\n"
        "            name = '_both' if isinstance(node.op, ast.And) else '_either'\n"
        "            return ast.Call(ast.Name(name, ast.Load()), node.values, [])\n"
        "    tree = ast.fix_missing_locations(Connectives().visit(parsed))\n"
        "    names = dict(resolvers)\n"
        "    names.update(_negated=negated, _inverted=inverted, _both=both, _either=either, _exclusive=exclusive,\n"
        "                 __builtins__={})\n"
        "    return truth(eval(compile(tree, '<filter>', 'eval'), names))\n",
        "_filter_constant_truth", "tarvenacore.tablecraft", "<filter>"));
    py::dict resolved;
    if (bounded) resolved[tc::make_text(std::string(kFilterBounds))] = library();
    resolved[tc::make_text(std::string(kFilterTruth))] = tc::lookup("tarvenacore.tablecraft", "_trv_truth");
    py::object parsed = tc::parse_python(tc::attr(text, "strip")(), "<filter>", "eval");
    const py::str bounds = tc::make_text(std::string(kFilterBounds)), truth = tc::make_text(std::string(kFilterTruth));
    return tc::despite_parses_elsewhere([&] { return (*truth_of)(parsed, resolved, bounds, truth); });
}

// Whether a filter of constants alone keeps every row (or none): its truth is true.
bool keeps_every_row(const PreparedFilter& p) { return constant_truth_value(p.query, p.bounded).ptr() == Py_True; }

// The columns the query reads for the truths of its parts of constants alone
// beside columns (see ConstantTruth), on `df` (a pandas frame): each one truth
// for every row, as pandas' nullable flags hold it.
void resolve_constant_truths(py::handle df, const PreparedFilter& p, py::dict& resolved) {
    for (const ConstantTruth& t : p.constant_truths) {
        py::object truth = constant_truth_value(tc::make_text(t.text), true);
        py::object index = tc::attr(df, "index");
        py::object full = tc::lookup("numpy", "full");
        const py::int_ n(py::len(index));
        py::object flags = tc::lookup("pandas.arrays", "BooleanArray")(
            full(n, py::bool_(truth.ptr() == Py_True)), full(n, py::bool_(truth.is_none())));
        resolved[tc::make_text(t.name)] = tc::lookup("pandas", "Series")(flags, py::arg("index") = index);
    }
}

// The rows of `df` the prepared filter keeps; `whole`: see run_filter_of.
py::object filtered_rows(py::handle df, py::handle engine, const PreparedFilter& p, py::handle whole) {
    const bool dask = is_engine(engine, "DASK");
    py::list taken;  // the names the query's resolvers hold
    for (const RegexTest& t : p.regex_tests) taken.append(tc::make_text(t.name));
    if (p.bounded) taken.append(tc::make_text(std::string(kFilterBounds)));
    const bool truth = tc::truthy(p.query.attr("__contains__")(std::string(kFilterTruth) + "("));
    if (truth) taken.append(tc::make_text(std::string(kFilterTruth)));
    for (const Membership& m : p.members) taken.append(tc::make_text(m.name));
    for (const ConstantTruth& t : p.constant_truths) taken.append(tc::make_text(t.name));
    // The query's back-ticked names read the columns the filter names. Where
    // the query would read one of them as another column, or not at all
    // (misread_names), it reads placeholders of the named columns instead
    // (`named`: placeholder to column label), handed it as resolvers.
    py::str query = p.query;
    py::list tested;  // each text test's column, as the query reads it
    for (const RegexTest& t : p.regex_tests) tested.append(tc::make_text(t.column));
    py::dict named;
    auto by_names = [&] {
        const std::string written(tc::utf8(p.query));
        bool ticked = written.find('`') != std::string::npos;
        for (const RegexTest& t : p.regex_tests) ticked = ticked || t.column.find('`') != std::string::npos;
        if (!ticked) return;
        std::vector<std::string> names;
        std::string placed;
        py::list placed_tests;
        try {
            placed = without_backticks(written, names);
            for (const RegexTest& t : p.regex_tests) {
                placed_tests.append(tc::make_text(without_backticks(t.column, names)));
            }
        } catch (py::error_already_set&) {
            return;  // (the query's own error)
        }
        py::list texts, listed;
        texts.append(p.query);
        for (py::handle c : tested) texts.append(c);
        for (const std::string& n : names) listed.append(tc::make_text(n));
        py::object frame = dask ? tc::attr(df, "_meta") : py::reinterpret_borrow<py::object>(df);
        if (!misread_names(frame, texts, listed, taken)) return;
        py::dict placeholders;
        for (size_t i = 0; i < names.size(); ++i) {
            placeholders[tc::make_text("_trv_column_" + std::to_string(i))] = listed[i];
        }
        if (tc::lookup("tarvenacore.tablecraft", "_filter_named_columns")(frame, placeholders).is_none()) return;
        named = placeholders;
        query = tc::make_text(placed);
        tested = placed_tests;
    };
    // (Python's own road reads each column by its label: no need to look at the names there)
    if (p.direct.is_none() || !is_engine(engine, "PANDAS") || !p.regex_tests.empty()) by_names();
    py::object columns = py::len(named) && !dask
                             ? tc::lookup("tarvenacore.tablecraft", "_filter_named_columns")(df, named)
                             : py::object(py::dict());
    py::dict resolved;
    for (size_t i = 0; i < p.regex_tests.size(); ++i) {
        const RegexTest& t = p.regex_tests[i];
        // the column as the query itself resolves it, refused as its text accessor refuses it
        py::object column = tc::despite_parses_elsewhere([&] {
            if (!py::len(named)) return tc::attr(df, "eval")(tested[py::int_(i)], py::arg("engine") = "python");
            return tc::attr(df, "eval")(tested[py::int_(i)], py::arg("engine") = "python",
                                        py::arg("resolvers") = py::make_tuple(columns));
        });
        tc::attr(column, "str");
        resolved[tc::make_text(t.name)] =
            tc::lookup("tarvenacore.tablecraft2", "_regex_contains")(column, t.pattern, py::int_(t.flags));
    }
    if (p.bounded) resolved[tc::make_text(std::string(kFilterBounds))] = library();
    if (truth) resolved[tc::make_text(std::string(kFilterTruth))] = tc::lookup("tarvenacore.tablecraft", "_trv_truth");
    if (!p.members.empty() && (!PyList_Check(whole.ptr()) || py::len(whole) != p.members.size())) {
        tc::raise(PyExc_TypeError, "A part of a frame is handed the values of each of its filter's membership tests");
    }
    for (size_t i = 0; i < p.members.size(); ++i) resolved[tc::make_text(p.members[i].name)] = whole[py::int_(i)];
    if (!p.constant_truths.empty()) {
        // (each a column of the frame's rows: a Dask frame's filter runs on each partition for them)
        if (dask) tc::raise(PyExc_TypeError, "A filter's truths of constants are read on each part of a frame");
        resolve_constant_truths(df, p, resolved);
    }
    auto run = [&] {
        // a pandas frame's filter that Python evaluates as the query would: no parse of the query's text
        if (!p.direct.is_none() && is_engine(engine, "PANDAS")) {
            py::object rows = direct_rows(df, p.direct, resolved);
            if (!rows.is_none()) return rows;
        }
        py::dict kwargs;
        if (tc::truthy(query.attr("__contains__")(".str.")) || !p.regex_tests.empty()) kwargs["engine"] = "python";
        if (py::len(resolved)) kwargs["resolvers"] = py::make_tuple(resolved);
        // the named columns of a pandas frame, after the resolvers (see by_names)
        auto with_named = [&](py::handle of_frame) {
            if (!py::len(named)) return kwargs;
            py::dict more = kwargs.attr("copy")();
            py::list resolvers;
            if (py::len(resolved)) resolvers.append(resolved);
            resolvers.append(of_frame);
            more["resolvers"] = py::tuple(resolvers);
            return more;
        };
        // a Dask frame's parts each query on a thread of their own
        if (dask) {
            // (its stand-in frame is queried first, as its own query does)
            py::object meta = tc::attr(df, "_meta");
            py::object of_meta = py::len(named)
                                     ? tc::lookup("tarvenacore.tablecraft", "_filter_named_columns")(meta, named)
                                     : py::object(py::dict());
            py::object first = query_frame(meta, query, with_named(of_meta));
            return tc::attr(df, "map_partitions")(query_partition(), query, kwargs, named, py::arg("meta") = first);
        }
        return query_frame(df, query, with_named(columns));
    };
    if (py::len(p.patterns) == p.regex_tests.size()) return run();
    // text tests left to the frame library read their pattern as a regular
    // expression: bounded in time (on the main thread)
    const double seconds = py::cast<double>(tc::attr(tc::module("tarvenacore.tablecraft2"), "_REGEX_SECONDS"));
    return tc::with_regex_deadline(py::len(p.patterns) == 1 ? p.patterns[0] : py::object(p.patterns), seconds, run);
}

// The prepared filter as a value a Spark batch is handed (and back): the
// batches of one step take it as it was made once, when the step was built.
py::object prepared_value(const PreparedFilter& p) {
    py::list tests;
    for (const RegexTest& t : p.regex_tests) {
        tests.append(py::make_tuple(tc::make_text(t.name), tc::make_text(t.column), t.pattern, py::int_(t.flags)));
    }
    py::list truths;
    for (const ConstantTruth& t : p.constant_truths) {
        truths.append(py::make_tuple(tc::make_text(t.name), tc::make_text(t.text)));
    }
    return py::make_tuple(p.query, p.patterns, py::bool_(p.bounded), py::tuple(tests), p.tree, p.columns, p.direct,
                          py::tuple(truths));
}

PreparedFilter prepared_of(py::handle value) {
    if (!PyTuple_Check(value.ptr()) || py::len(value) != 8) {
        tc::raise(PyExc_TypeError, "A Spark batch is handed its filter as the step made it ready");
    }
    py::tuple v = py::reinterpret_borrow<py::tuple>(value);
    PreparedFilter p;
    p.query = py::reinterpret_borrow<py::str>(v[0]);
    p.patterns = py::reinterpret_borrow<py::list>(v[1]);
    p.bounded = tc::truthy(v[2]);
    for (py::handle t : py::reinterpret_borrow<py::tuple>(v[3])) {
        py::tuple test = py::reinterpret_borrow<py::tuple>(t);
        p.regex_tests.push_back(RegexTest{std::string(tc::utf8(test[0])), std::string(tc::utf8(test[1])),
                                          py::reinterpret_borrow<py::object>(test[2]), py::cast<int>(test[3])});
    }
    p.tree = v[4];
    p.columns = py::reinterpret_borrow<py::dict>(v[5]);
    p.direct = v[6];
    for (py::handle t : py::reinterpret_borrow<py::tuple>(v[7])) {
        py::tuple truth = py::reinterpret_borrow<py::tuple>(t);
        p.constant_truths.push_back(ConstantTruth{std::string(tc::utf8(truth[0])), std::string(tc::utf8(truth[1]))});
    }
    return p;
}

// The filter step made ready for pandas batches of `df` (a Spark frame, or
// a pandas frame of its columns): what the Spark step hands each batch.
py::object prepare_batch_filter(py::handle df, py::handle step) {
    py::object filter_str = get_param(params_of(step), "FILTER_EXPRESSION");
    return prepared_value(prepare_filter(df, filter_str, engine_member("PANDAS"), true, false));
}

// A Spark batch's rows the filter keeps: the size analysis with the batch's
// own largest values, then the prepared query (its text parsed and checked
// once, when the step was built).
py::object run_prepared_filter(py::handle df, py::handle prepared) {
    const PreparedFilter p = prepared_of(prepared);
    py::object engine = engine_of(df);
    if (!is_engine(engine, "PANDAS")) tc::raise(PyExc_TypeError, "A prepared filter runs on a pandas batch");
    tc::attr(library(), "_size_bound")(p.tree, df, tc::to_text(engine), p.columns);
    return filtered_rows(df, engine, p, py::none());
}

// Whether a prepared filter reads nothing of the frame: no column, no name
// the query resolves (the index, a bare word), no text test or membership: its
// constants alone decide, one truth for every row.
bool of_constants_alone(const PreparedFilter& p) {
    if (py::len(p.columns) || !p.regex_tests.empty() || !p.members.empty() || p.tree.is_none()) return false;
    py::object name = tc::lookup("ast", "Name");
    for (py::handle node : tc::lookup("ast", "walk")(p.tree)) {
        if (py::isinstance(node, name)) return false;
    }
    return true;
}

// The rows of a pandas-on-Spark frame whose flag holds (a Spark column with a
// flag for every row; a missing one is not kept), kept by the plan's own
// filter over the frame's own columns (a flag by its making: no plan is
// analysed to tell its type), each column kept whatever its name (as the
// frame's own row selection keeps it: a column named as the rows' order column
// of pandas-on-Spark included, which the frame's with_new_sdf would drop, and a
// column a formula step made, which the Spark frame holds by no name), and the
// rows' order column with them (so the new frame is not given one again: a
// plan of its own to analyse).
py::object spark_rows_where(py::handle df, py::handle flag) {
    py::object internal = tc::attr(df, "_internal");
    py::object kept = tc::attr(tc::attr(internal, "spark_frame"), "filter")(flag);
    return tc::lookup("pyspark.pandas.frame", "DataFrame")(
        tc::attr(internal, "copy")(py::arg("spark_frame") = kept,
                                   py::arg("index_spark_columns") = tc::attr(internal, "index_spark_columns"),
                                   py::arg("data_spark_columns") = tc::attr(internal, "data_spark_columns")));
}

// Every row of `df` or none, of any engine: a frame of the same engine, its
// columns and their kinds kept when no row is.
py::object every_row_or_none(py::handle df, py::handle engine, bool keep) {
    static py::object* rows_of = new py::object(tc::source_function(
        "def _filter_every_row_or_none(part, keep):\n"
        "    import numpy\n"
        "    return part.loc[numpy.full(len(part), keep, dtype=bool)]\n",
        "_filter_every_row_or_none", "tarvenacore.tablecraft", "<filter>"));
    if (is_engine(engine, "DASK")) {
        return tc::attr(df, "map_partitions")(*rows_of, py::bool_(keep), py::arg("meta") = tc::attr(df, "_meta"));
    }
    if (!is_engine(engine, "SPARK")) return (*rows_of)(df, py::bool_(keep));
    return spark_rows_where(df, tc::lookup("pyspark.sql.functions", "lit")(py::bool_(keep)));
}

// `whole` (None: `df` is a frame of its own): what a pandas partition of a
// larger frame is handed of the whole frame, a list of the values of the
// right sides of its membership tests (as whole_members gives them).
py::object run_filter_of(py::handle df, py::handle step, py::handle whole) {
    py::object filter_str = get_param(params_of(step), "FILTER_EXPRESSION");
    py::object engine = engine_of(df);
    const bool pandas = is_engine(engine, "PANDAS");
    const bool spark = is_engine(engine, "SPARK");
    // a part of a frame reads the membership tests' values of the whole frame
    const bool parts = !whole.is_none() || is_engine(engine, "DASK") || spark;
    // (a Spark frame's filter is made ready as its pandas batches run it)
    const PreparedFilter p = prepare_filter(df, filter_str, engine, pandas || spark, parts);
    // nothing runs before the size analysis has passed the filter on this frame
    tc::attr(library(), "_size_bound")(p.tree, df, tc::to_text(engine), p.columns);
    // (constants alone: one truth for the whole frame, on every engine)
    if (of_constants_alone(p)) return every_row_or_none(df, engine, keeps_every_row(p));
    py::dict columns = p.columns;
    if (spark) {
        if (!p.members.empty()) {
            tc::raise(PyExc_RuntimeError,
                      py::str("This filter tests membership among the values of a whole column, which Spark's "
                              "batches do not hold each: {!r}")
                          .format(filter_str));
        }
        // Spark's own column expressions, where each piece has an exact translation on its storage
        py::object flag = spark_translated_filter(df, p.tree, columns);
        if (flag.is_none()) {
            // each batch a pandas frame, filtered as one: its rows kept or not, by the filter made ready here
            const py::list objects = p.bounded ? object_columns(df, columns.attr("values")()) : py::list();
            py::object unread = py::len(objects) && reads_datetimes(df, columns.attr("values")())
                                    ? spark_unread_texts(df, objects)
                                    : py::object(py::dict());
            py::list read;
            for (py::handle c : columns.attr("values")()) read.append(c);
            py::object kept = spark_batch_column(df, prepared_value(p), py::none(), read, unread, {}, py::none());
            flag = tc::attr(tc::attr(kept, "spark"), "column");
        }
        return spark_rows_where(df, flag);
    }
    if (is_engine(engine, "DASK")) {
        const py::list objects = p.bounded ? object_columns(df, columns.attr("values")()) : py::list();
        const py::list texts = p.bounded && reads_datetimes(df, columns.attr("values")())
                                   ? object_columns(df, columns.attr("values")(), true)
                                   : py::list();
        if (py::len(p.patterns) || holds_categories(df) || !p.members.empty() || py::len(objects) || py::len(texts) ||
            !p.constant_truths.empty()) {
            // each partition is a pandas frame, filtered as one on whichever thread runs it
            py::object values = p.members.empty() ? py::object(py::none()) : whole_members(df, p.members);
            py::object samples = py::len(objects) || py::len(texts) ? whole_samples(df, objects, texts)
                                                                    : py::object(py::none());
            return tc::attr(df, "map_partitions")(partition_filter(), step, values, samples,
                                                  py::arg("meta") = tc::attr(df, "_meta"));
        }
    }
    return filtered_rows(df, engine, p, whole);
}

py::object run_filter(py::handle df, py::handle step) { return run_filter_of(df, step, py::none()); }

}  // namespace

// What each Spark batch runs for a filter: the batch step, with the texts of
// `unread` (column to text) in a row of their own beside the batch's rows
// (a copy of its first row), so that the batch compares them with datetimes as
// the whole column does; that row is not kept.
py::object spark_filter_batch() {
    return tc::source_function(
        "def _filter_batch(batch, step, seconds, unread, run):\n"
        "    import pandas\n"
        "    if not unread or not len(batch):\n"
        "        return run(batch, step, None, seconds)\n"
        "    extra = batch.iloc[[0]].copy()\n"
        "    for name, text in unread.items():\n"
        "        extra[name] = text\n"
        "    kept = run(pandas.concat([batch, extra], ignore_index=True), step, None, seconds)\n"
        "    return pandas.Series(kept.to_numpy()[:len(batch)], index=batch.index)\n",
        "_filter_batch", "tarvenacore.tablecraft", "<filter>");
}

void register_filter_partitions(py::module_& m) {
    m.attr("_unread_text_row") = unread_text_row();
    m.attr("_trv_truth") = filter_truth();
    m.attr("_filter_named_columns") = named_columns_function();
    tc::def_function(m, "_query_frame", {"df", "query", "kwargs"}, query_frame,
                     "df.query(query, **kwargs) of a pandas frame or partition, its parse made again where a parse "
                     "on another thread upset the parser's count.");
    tc::def_function(m, "_prepare_batch_filter", {"df", "step"}, prepare_batch_filter,
                     "The filter step made ready for the pandas batches of a frame: its text checked, rewritten and "
                     "parsed once.");
    tc::def_function(m, "_run_prepared_filter", {"df", "prepared"}, run_prepared_filter,
                     "The rows of a pandas batch of a Spark frame that the filter step, made ready when the step was "
                     "built, keeps.");
    tc::def_function(m, "_run_filter_partition", {"df", "step", "whole"}, run_filter_of,
                     "The filter step on a pandas partition of a larger frame, handed the values over the whole frame "
                     "of the right sides of its membership tests (or None), and returns the rows kept.");
}

void add_filter_step(tc::ClassBuilder& c) {
    c.staticmethod("_step_run_filter", {"df", "step"}, run_filter,
                   "The rows of the frame for which FILTER_EXPRESSION holds, as a frame of the same engine.");
    c.staticmethod("_convert_filter_to_query", {{"filter_str", tc::Str}, "engine"}, convert_filter_to_query,
                   "The query text of a filter for an engine: BLANK tests, text tests and col[NAME] "
                   "references rewritten.");
    c.staticmethod("_replace_str_index", {"text", {"index", py::int_(0)}, {"replacement", py::str("")}},
                   replace_str_index, "The text with the character at `index` replaced by `replacement`.");
}

}  // namespace tablecraft
