// Case conversion (UPPER, LOWER, PROPER, TITLE, CASEFOLD, SWAPCASE) and the
// character class tests (ISALNUM ... ISDECIMAL). Per row each is the host text
// type's operation of that name; vectorised it is the same operation on every
// element of the column. ASCII texts are handled on their bytes (the host's
// rules for ASCII); every other text goes to the host's own method, so the
// Unicode case mappings and classes are the host's.
#include "text_kernels.hpp"

namespace tablecraft2 {
namespace {

using text::Elem;
using text::Kind;

// Converts the case of texts and tests their character classes, for single rows and for whole
// columns. Each operation is a template over an enum value, so its branch is chosen at compile
// time. Row and column bodies share one per-text function, which keeps their results alike: ASCII
// input goes through byte loops, other text through the Python str method named by case_name or
// test_name. A column that map_column gives no result for is handed to the accessor under that
// same method name. The table at the end ties the bodies to their registered names.
enum class Case { UPPER, LOWER, CAPITALIZE, TITLE, CASEFOLD, SWAPCASE };

// These are Python method names, used both on single texts and through the column accessor, so the
// spelling must match the str methods exactly.
constexpr const char* case_name(Case c) {
    switch (c) {
        case Case::UPPER: return "upper";
        case Case::LOWER: return "lower";
        case Case::CAPITALIZE: return "capitalize";
        case Case::TITLE: return "title";
        case Case::CASEFOLD: return "casefold";
        case Case::SWAPCASE: return "swapcase";
    }
    return "";
}

inline bool is_up(Py_UCS1 c) { return c >= 'A' && c <= 'Z'; }
inline bool is_low(Py_UCS1 c) { return c >= 'a' && c <= 'z'; }
// Upper and lower case letters lie 32 apart in ASCII ('A' is 65, 'a' is 97). The range check
// leaves digits, punctuation and letters already in upper case as they are.
inline Py_UCS1 to_up(Py_UCS1 c) { return is_low(c) ? static_cast<Py_UCS1>(c - 32) : c; }
inline Py_UCS1 to_low(Py_UCS1 c) { return is_up(c) ? static_cast<Py_UCS1>(c + 32) : c; }

template <Case C>
PyObject* ascii_case(PyObject* s) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    // The result has exactly the input's length, because ASCII case changes map one character to
    // one. That does not hold beyond ASCII, where "ß" in upper case becomes "SS". The limit of 127
    // makes the new string ASCII, with one byte per character.
    PyObject* r = PyUnicode_New(n, 127);
    if (!r) return nullptr;
    const Py_UCS1* in = PyUnicode_1BYTE_DATA(s);
    Py_UCS1* out = PyUnicode_1BYTE_DATA(r);
    if constexpr (C == Case::UPPER) {
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = to_up(in[i]);
    } else if constexpr (C == Case::LOWER || C == Case::CASEFOLD) {
        // Casefold differs from lower only for characters outside ASCII, so the two share this
        // loop.
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = to_low(in[i]);
    } else if constexpr (C == Case::SWAPCASE) {
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = is_up(in[i]) ? to_low(in[i]) : to_up(in[i]);
    } else if constexpr (C == Case::CAPITALIZE) {
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = i == 0 ? to_up(in[i]) : to_low(in[i]);
    } else {
        // A letter is raised when the character before it is not a letter, so apostrophes and
        // digits start a new word as in Python: "it's 3d" becomes "It'S 3D".
        bool prev_cased = false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            const Py_UCS1 c = in[i];
            out[i] = prev_cased ? to_low(c) : to_up(c);
            prev_cased = is_up(c) || is_low(c);
        }
    }
    return r;
}

template <Case C>
PyObject* case_one(PyObject* s) {
    // The byte loops read one byte per character and know only A-Z and a-z, so this check must
    // come first. Failure on either path is a null result that the caller has to handle.
    if (PyUnicode_IS_ASCII(s)) return ascii_case<C>(s);
    return text::call_method(tc::interned(case_name(C)), s);
}

template <Case C>
py::object case_row(const Call& c) {
    return checked(case_one<C>(c.v[0]));
}

template <Case C>
py::object case_fast(const Call& c) {
    py::object col = text::string_column(c.v[0], c.v[1], c.v[2]);
    auto r = text::map_column(col, Kind::TEXT, [](PyObject* s) { return text::text_elem(case_one<C>(s)); },
                              text::method_caller(case_name(C)));
    // An empty r means map_column produced no column; the accessor then runs the method of the
    // same name on the column.
    return r ? *r : text::accessor(col, case_name(C));
}

// ---- character classes --------------------------------------------------------
enum class Test { ALNUM, ALPHA, DIGIT, SPACE, LOWER, UPPER, TITLE, NUMERIC, DECIMAL };

constexpr const char* test_name(Test t) {
    switch (t) {
        case Test::ALNUM: return "isalnum";
        case Test::ALPHA: return "isalpha";
        case Test::DIGIT: return "isdigit";
        case Test::SPACE: return "isspace";
        case Test::LOWER: return "islower";
        case Test::UPPER: return "isupper";
        case Test::TITLE: return "istitle";
        case Test::NUMERIC: return "isnumeric";
        case Test::DECIMAL: return "isdecimal";
    }
    return "";
}

// Besides tab to carriage return and the blank, Python's isspace also accepts the separators 0x1C
// to 0x1F, which C's isspace does not.
inline bool ascii_space(Py_UCS1 c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20); }
inline bool ascii_digit(Py_UCS1 c) { return c >= '0' && c <= '9'; }

template <Test T>
bool ascii_test(PyObject* s) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const Py_UCS1* d = PyUnicode_1BYTE_DATA(s);
    if constexpr (T == Test::LOWER || T == Test::UPPER) {
        bool seen = false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            // One letter of the opposite case settles the answer, while characters without case
            // are skipped. At least one letter of the right case is still needed: "abc1" is lower,
            // "123" is not.
            if (T == Test::LOWER ? is_up(d[i]) : is_low(d[i])) return false;
            seen = seen || (T == Test::LOWER ? is_low(d[i]) : is_up(d[i]));
        }
        return seen;
    } else if constexpr (T == Test::TITLE) {
        // A capital may only start a run of letters and a small letter may only continue one. "Ab
        // Cd" passes, "AB" fails at B, and "A1b" fails at b because the digit ended the run. cased
        // keeps texts without letters from passing.
        bool cased = false, prev = false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (is_up(d[i])) {
                if (prev) return false;
                prev = cased = true;
            } else if (is_low(d[i])) {
                if (!prev) return false;
                prev = cased = true;
            } else {
                prev = false;
            }
        }
        return cased;
    } else {
        // Python's class tests are false for the empty text; without this line the loop would fall
        // through to true.
        if (n == 0) return false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            const Py_UCS1 c = d[i];
            bool ok;
            // DIGIT, NUMERIC and DECIMAL differ only outside ASCII, so they share the last branch.
            if constexpr (T == Test::ALNUM) ok = is_up(c) || is_low(c) || ascii_digit(c);
            else if constexpr (T == Test::ALPHA) ok = is_up(c) || is_low(c);
            else if constexpr (T == Test::SPACE) ok = ascii_space(c);
            else ok = ascii_digit(c);
            if (!ok) return false;
        }
        return true;
    }
}

template <Test T>
bool test_one(PyObject* s) {
    if (PyUnicode_IS_ASCII(s)) return ascii_test<T>(s);
    PyObject* r = text::call_method(tc::interned(test_name(T)), s);
    // A bool has no room for an error, so a failed call is thrown here, unlike in case_one, which
    // returns null.
    if (!r) throw py::error_already_set();
    const bool out = r == Py_True;
    Py_DECREF(r);
    return out;
}

template <Test T>
py::object test_row(const Call& c) {
    return py::bool_(test_one<T>(c.v[0]));
}

template <Test T>
py::object test_fast(const Call& c) {
    py::object col = text::string_column(c.v[0], c.v[1], c.v[2]);
    auto r = text::map_column(col, Kind::BOOL, [](PyObject* s) { return text::num_elem(test_one<T>(s)); },
                              text::method_caller(test_name(T)));
    return r ? *r : text::accessor(col, test_name(T));
}

}  // namespace

// Gives other sources the upper-case conversion, whose template is local to this one; a null
// result means failure.
PyObject* text::upper_text(PyObject* s) { return case_one<Case::UPPER>(s); }

void add_text_case_bodies(std::vector<BodyEntry>& out) {
    // The proper pair is bound to CAPITALIZE, not TITLE: "hELLO wORLD" becomes "Hello world" under
    // trv_proper and "Hello World" under trv_title.
    static const BodyEntry kEntries[] = {
        {"trv_upper", case_row<Case::UPPER>}, {"trv_upper_fast", case_fast<Case::UPPER>},
        {"trv_lower", case_row<Case::LOWER>}, {"trv_lower_fast", case_fast<Case::LOWER>},
        {"trv_proper", case_row<Case::CAPITALIZE>}, {"trv_proper_fast", case_fast<Case::CAPITALIZE>},
        {"trv_title", case_row<Case::TITLE>}, {"trv_title_fast", case_fast<Case::TITLE>},
        {"trv_casefold", case_row<Case::CASEFOLD>}, {"trv_casefold_fast", case_fast<Case::CASEFOLD>},
        {"trv_swapcase", case_row<Case::SWAPCASE>}, {"trv_swapcase_fast", case_fast<Case::SWAPCASE>},
        {"trv_isalnum", test_row<Test::ALNUM>}, {"trv_isalnum_fast", test_fast<Test::ALNUM>},
        {"trv_isalpha", test_row<Test::ALPHA>}, {"trv_isalpha_fast", test_fast<Test::ALPHA>},
        {"trv_isdigit", test_row<Test::DIGIT>}, {"trv_isdigit_fast", test_fast<Test::DIGIT>},
        {"trv_isspace", test_row<Test::SPACE>}, {"trv_isspace_fast", test_fast<Test::SPACE>},
        {"trv_islower", test_row<Test::LOWER>}, {"trv_islower_fast", test_fast<Test::LOWER>},
        {"trv_isupper", test_row<Test::UPPER>}, {"trv_isupper_fast", test_fast<Test::UPPER>},
        {"trv_istitle", test_row<Test::TITLE>}, {"trv_istitle_fast", test_fast<Test::TITLE>},
        {"trv_isnumeric", test_row<Test::NUMERIC>}, {"trv_isnumeric_fast", test_fast<Test::NUMERIC>},
        {"trv_isdecimal", test_row<Test::DECIMAL>}, {"trv_isdecimal_fast", test_fast<Test::DECIMAL>},
    };
    for (const auto& e : kEntries) out.push_back(e);
}

}  // namespace tablecraft2
