// Size limits for the constant parts of formulas and filters. Both come from
// saved worksheets, that is from outside: an expression of constants alone
// such as 'x' * 10**10, 9**9**9 or '%0999999999d' % 1 would take all memory
// or hours of work when evaluated, so it is worked out here first, piece by
// piece, and refused with ValueError before anything runs when a piece would
// grow too large.
#include "formula.hpp"

#include <cmath>

namespace tablecraft {
namespace {

// The same limit as the longest text REPT may build.
constexpr double kMaxItems = 1e8;
// Decimal digits of the largest integer a constant piece may have.
constexpr double kMaxDigits = 1e5;

[[noreturn]] void too_large() {
    tc::raise(PyExc_ValueError, "This formula holds a constant expression whose result would be too large");
}

std::string node_kind(py::handle node) { return std::string(tc::utf8(tc::attr(py::type::handle_of(node), "__name__"))); }

double digits(py::handle v) {
    if (PyBool_Check(v.ptr()) || !PyLong_Check(v.ptr())) return 0;
    int overflow = 0;
    long long small = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (!overflow) return small == 0 ? 1 : std::log10(std::fabs(static_cast<double>(small))) + 1;
    return static_cast<double>(_PyLong_NumBits(v.ptr())) * 0.30103 + 1;
}

bool is_sequence(py::handle v) {
    return PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || PyTuple_Check(v.ptr()) || PyList_Check(v.ptr());
}

void check_binop(const std::string& op, py::handle l, py::handle r) {
    if (op == "Pow" && PyLong_Check(l.ptr()) && PyLong_Check(r.ptr())) {
        double base = digits(l);
        double exp = r.cast<double>();
        if (base > 1 && exp > 0 && base * exp > kMaxDigits) too_large();
        if (exp > 0 && (l.equal(py::int_(-1)) || l.equal(py::int_(0)) || l.equal(py::int_(1)))) return;
        if (exp > kMaxDigits * 4) too_large();  // 2 ** huge, 3 ** huge
    } else if (op == "Mult") {
        for (auto [seq, n] : {std::pair{l, r}, std::pair{r, l}}) {
            if (is_sequence(seq) && PyLong_Check(n.ptr()) && !PyBool_Check(n.ptr())) {
                double count = n.cast<double>();
                if (count > 0 && static_cast<double>(py::len(seq)) * count > kMaxItems) too_large();
            }
        }
        if (digits(l) + digits(r) > kMaxDigits) too_large();
    } else if (op == "Add" && is_sequence(l) && is_sequence(r)) {
        if (static_cast<double>(py::len(l)) + static_cast<double>(py::len(r)) > kMaxItems) too_large();
    } else if (op == "LShift" && PyLong_Check(r.ptr())) {
        if (r.cast<double>() > kMaxDigits * 3.33) too_large();
    } else if (op == "Mod" && (PyUnicode_Check(l.ptr()) || PyBytes_Check(l.ptr()))) {
        // text formatting: its length as the formula library works it out
        if (tc::attr(library(), "_format_length")(l, r).cast<double>() > kMaxItems) too_large();
    }
}

// The value of an expression node made of constants only, or a null object
// when it reads data; every constant part below it is worked out (and
// checked) either way.
py::object fold_constants(py::handle node) {
    std::string k = node_kind(node);
    if (k == "Constant") return tc::attr(node, "value");
    if (k == "UnaryOp") {
        py::object v = fold_constants(tc::attr(node, "operand"));
        if (!v) return v;
        std::string op = node_kind(tc::attr(node, "op"));
        const char* fn = op == "USub" ? "neg" : op == "UAdd" ? "pos" : op == "Invert" ? "invert" : "not_";
        return tc::lookup("operator", fn)(v);
    }
    if (k == "Tuple" || k == "List") {
        py::list items;
        bool constant = true;
        for (py::handle elt : tc::attr(node, "elts")) {
            py::object v = fold_constants(elt);
            constant = constant && v;
            if (constant) items.append(v);
        }
        if (!constant) return {};
        return k == "Tuple" ? py::object(py::tuple(items)) : py::object(items);
    }
    if (k != "BinOp") return {};
    py::object l = fold_constants(tc::attr(node, "left"));
    py::object r = fold_constants(tc::attr(node, "right"));
    if (!l || !r) return {};
    std::string op = node_kind(tc::attr(node, "op"));
    check_binop(op, l, r);
    static const std::pair<const char*, const char*> kOps[] = {
        {"Add", "add"}, {"Sub", "sub"}, {"Mult", "mul"}, {"Div", "truediv"}, {"FloorDiv", "floordiv"},
        {"Mod", "mod"}, {"Pow", "pow"}, {"LShift", "lshift"}, {"RShift", "rshift"}, {"BitOr", "or_"},
        {"BitXor", "xor"}, {"BitAnd", "and_"}, {"MatMult", "matmul"}};
    for (const auto& [name, fn] : kOps) {
        if (op == name) {
            try {
                return tc::lookup("operator", fn)(l, r);
            } catch (py::error_already_set& e) {
                if (tc::must_propagate(e)) throw;
                return {};  // left for the evaluation to report as it would
            }
        }
    }
    return {};
}

}  // namespace

// The tree is walked once from the top: a part that folding goes through
// (operators, signs, tuples and lists of them) is worked out with the
// outermost operator above it, never again with each operator inside it, so
// nested pieces cost what they cost once.
void check_constants(py::handle tree) {
    struct Walk {
        void node(py::handle n, bool folded) {
            const std::string k = node_kind(n);
            const bool through = k == "BinOp" || k == "UnaryOp" || k == "Tuple" || k == "List";
            if (k == "BinOp" && !folded) {
                fold_constants(n);
                folded = true;
            }
            for (py::handle child : tc::lookup("ast", "iter_child_nodes")(n)) node(child, through && folded);
        }
    };
    Walk{}.node(tree, false);
}

}  // namespace tablecraft
