// Case conversion (UPPER, LOWER, PROPER, TITLE, CASEFOLD, SWAPCASE) and the
// character class tests (ISALNUM ... ISDECIMAL). Per row each is the host text
// type's operation of that name; vectorised it is the same operation on every
// element of the column. ASCII texts are handled on their bytes (the host's
// rules for ASCII); every other text goes to the host's own method, so the
// Unicode case mappings and classes are the host's.
#include "text_kernels.hpp"

#include <vector>

namespace tablecraft2 {
namespace {

using text::Elem;
using text::Kind;

enum class Case { UPPER, LOWER, CAPITALIZE, TITLE, CASEFOLD, SWAPCASE };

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
inline Py_UCS1 to_up(Py_UCS1 c) { return is_low(c) ? static_cast<Py_UCS1>(c - 32) : c; }
inline Py_UCS1 to_low(Py_UCS1 c) { return is_up(c) ? static_cast<Py_UCS1>(c + 32) : c; }

template <Case C>
PyObject* ascii_case(PyObject* s) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    PyObject* r = PyUnicode_New(n, 127);
    if (!r) return nullptr;
    const Py_UCS1* in = PyUnicode_1BYTE_DATA(s);
    Py_UCS1* out = PyUnicode_1BYTE_DATA(r);
    if constexpr (C == Case::UPPER) {
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = to_up(in[i]);
    } else if constexpr (C == Case::LOWER || C == Case::CASEFOLD) {
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = to_low(in[i]);
    } else if constexpr (C == Case::SWAPCASE) {
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = is_up(in[i]) ? to_low(in[i]) : to_up(in[i]);
    } else if constexpr (C == Case::CAPITALIZE) {
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = i == 0 ? to_up(in[i]) : to_low(in[i]);
    } else {
        bool prev_cased = false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            const Py_UCS1 c = in[i];
            out[i] = prev_cased ? to_low(c) : to_up(c);
            prev_cased = is_up(c) || is_low(c);
        }
    }
    return r;
}

// Capital sigma becomes final sigma at the end of a word: a cased character
// before it (case-ignorable ones skipped) and none after it.
Py_UCS4 capital_sigma(int kind, const void* data, Py_ssize_t length, Py_ssize_t i) {
    Py_ssize_t j;
    Py_UCS4 c = 0;
    for (j = i - 1; j >= 0; j--) {
        c = PyUnicode_READ(kind, data, j);
        if (!_PyUnicode_IsCaseIgnorable(c)) break;
    }
    bool final_sigma = j >= 0 && _PyUnicode_IsCased(c);
    if (final_sigma && i + 1 < length) {
        for (j = i + 1; j < length; j++) {
            c = PyUnicode_READ(kind, data, j);
            if (!_PyUnicode_IsCaseIgnorable(c)) break;
        }
        final_sigma = j == length || !_PyUnicode_IsCased(c);
    }
    return final_sigma ? 0x3C2 : 0x3C3;
}

int lower_full(int kind, const void* data, Py_ssize_t length, Py_ssize_t i, Py_UCS4 c, Py_UCS4* mapped) {
    if (c == 0x3A3) {
        mapped[0] = capital_sigma(kind, data, length, i);
        return 1;
    }
    return _PyUnicode_ToLowerFull(c, mapped);
}

// The host's full case mappings from its own Unicode database, character by
// character with the host's context rules (final sigma, cased predecessor).
template <Case C>
PyObject* unicode_case(PyObject* s) {
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    thread_local std::vector<Py_UCS4> buf;
    if (buf.size() < static_cast<size_t>(3 * n)) buf.resize(static_cast<size_t>(3 * n));
    Py_ssize_t k = 0;
    Py_UCS4 maxchar = 0;
    bool prev_cased = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        Py_UCS4 mapped[3];
        int m;
        if constexpr (C == Case::UPPER) {
            m = _PyUnicode_ToUpperFull(c, mapped);
        } else if constexpr (C == Case::LOWER) {
            m = lower_full(kind, data, n, i, c, mapped);
        } else if constexpr (C == Case::CASEFOLD) {
            m = _PyUnicode_ToFoldedFull(c, mapped);
        } else if constexpr (C == Case::CAPITALIZE) {
            m = i == 0 ? _PyUnicode_ToTitleFull(c, mapped) : lower_full(kind, data, n, i, c, mapped);
        } else if constexpr (C == Case::TITLE) {
            m = prev_cased ? lower_full(kind, data, n, i, c, mapped) : _PyUnicode_ToTitleFull(c, mapped);
            prev_cased = _PyUnicode_IsCased(c);
        } else {
            if (Py_UNICODE_ISUPPER(c)) {
                m = lower_full(kind, data, n, i, c, mapped);
            } else if (Py_UNICODE_ISLOWER(c)) {
                m = _PyUnicode_ToUpperFull(c, mapped);
            } else {
                mapped[0] = c;
                m = 1;
            }
        }
        for (int j = 0; j < m; ++j) {
            if (mapped[j] > maxchar) maxchar = mapped[j];
            buf[static_cast<size_t>(k++)] = mapped[j];
        }
    }
    PyObject* r = PyUnicode_New(k, maxchar);
    if (!r) return nullptr;
    const int rkind = PyUnicode_KIND(r);
    void* rdata = PyUnicode_DATA(r);
    for (Py_ssize_t i = 0; i < k; ++i) PyUnicode_WRITE(rkind, rdata, i, buf[static_cast<size_t>(i)]);
    return r;
}

template <Case C>
PyObject* case_one(PyObject* s) {
    if (PyUnicode_IS_ASCII(s)) return ascii_case<C>(s);
    return unicode_case<C>(s);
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

inline bool ascii_digit(Py_UCS1 c) { return c >= '0' && c <= '9'; }

template <Test T>
bool ascii_test(PyObject* s) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const Py_UCS1* d = PyUnicode_1BYTE_DATA(s);
    if constexpr (T == Test::LOWER || T == Test::UPPER) {
        bool seen = false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (T == Test::LOWER ? is_up(d[i]) : is_low(d[i])) return false;
            seen = seen || (T == Test::LOWER ? is_low(d[i]) : is_up(d[i]));
        }
        return seen;
    } else if constexpr (T == Test::TITLE) {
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
        if (n == 0) return false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            const Py_UCS1 c = d[i];
            bool ok;
            if constexpr (T == Test::ALNUM) ok = is_up(c) || is_low(c) || ascii_digit(c);
            else if constexpr (T == Test::ALPHA) ok = is_up(c) || is_low(c);
            else if constexpr (T == Test::SPACE) ok = ascii_space(c);
            else ok = ascii_digit(c);
            if (!ok) return false;
        }
        return true;
    }
}

// The host's character classes from its own Unicode database.
template <Test T>
bool unicode_test(PyObject* s) {
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (n == 0) return false;
    if constexpr (T == Test::LOWER || T == Test::UPPER || T == Test::TITLE) {
        bool cased = false, prev = false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
            const bool up = Py_UNICODE_ISUPPER(ch), low = Py_UNICODE_ISLOWER(ch), title = Py_UNICODE_ISTITLE(ch);
            if constexpr (T == Test::LOWER) {
                if (up || title) return false;
                cased = cased || low;
            } else if constexpr (T == Test::UPPER) {
                if (low || title) return false;
                cased = cased || up;
            } else {
                if (up || title) {
                    if (prev) return false;
                    prev = cased = true;
                } else if (low) {
                    if (!prev) return false;
                    prev = cased = true;
                } else {
                    prev = false;
                }
            }
        }
        return cased;
    } else {
        for (Py_ssize_t i = 0; i < n; ++i) {
            const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
            bool ok;
            if constexpr (T == Test::ALNUM) ok = Py_UNICODE_ISALNUM(ch);
            else if constexpr (T == Test::ALPHA) ok = Py_UNICODE_ISALPHA(ch);
            else if constexpr (T == Test::DIGIT) ok = Py_UNICODE_ISDIGIT(ch);
            else if constexpr (T == Test::SPACE) ok = Py_UNICODE_ISSPACE(ch);
            else if constexpr (T == Test::NUMERIC) ok = Py_UNICODE_ISNUMERIC(ch);
            else ok = Py_UNICODE_ISDECIMAL(ch);
            if (!ok) return false;
        }
        return true;
    }
}

template <Test T>
bool test_one(PyObject* s) {
    if (PyUnicode_IS_ASCII(s)) return ascii_test<T>(s);
    return unicode_test<T>(s);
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

PyObject* text::upper_text(PyObject* s) { return case_one<Case::UPPER>(s); }

void add_text_case_bodies(std::vector<BodyEntry>& out) {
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
