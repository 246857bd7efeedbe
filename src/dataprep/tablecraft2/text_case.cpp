// Case conversion (UPPER, LOWER, PROPER, TITLE, CASEFOLD, SWAPCASE) and the
// character class tests (ISALNUM ... ISDECIMAL). Per row each is the host text
// type's operation of that name; vectorised it is the same operation on every
// element of the column. ASCII texts are handled on their bytes (the host's
// rules for ASCII); every other text through the character tables, which hold
// the host's own Unicode case mappings and classes.
#include "text_kernels.hpp"

#include <cstring>
#include <memory>
#include <vector>

namespace tablecraft2 {
namespace {

using text::Elem;
using text::Kind;

// Chosen at compile time as a template argument, so each mapping gets its own loops without a test
// per character. CAPITALIZE raises the first character of the whole text and lowers the rest;
// TITLE does so for each run of cased characters.
enum class Case { UPPER, LOWER, CAPITALIZE, TITLE, CASEFOLD, SWAPCASE };

// The method name case_fast hands to the column accessor when the kernel gives no result. The
// switch covers all six values, so the empty text at the end only gives the function a return on
// every path.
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
// Small and capital ASCII letters lie 32 apart: 'a' is 97 and 'A' is 65. The subtraction is done
// in int, hence the cast back to one byte. Other bytes pass through unchanged.
inline Py_UCS1 to_up(Py_UCS1 c) { return is_low(c) ? static_cast<Py_UCS1>(c - 32) : c; }
inline Py_UCS1 to_low(Py_UCS1 c) { return is_up(c) ? static_cast<Py_UCS1>(c + 32) : c; }

template <Case C>
void ascii_map(const Py_UCS1* in, Py_UCS1* out, Py_ssize_t n) {
    if constexpr (C == Case::UPPER) {
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = to_up(in[i]);
    } else if constexpr (C == Case::LOWER || C == Case::CASEFOLD) {
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = to_low(in[i]);
    } else if constexpr (C == Case::SWAPCASE) {
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = is_up(in[i]) ? to_low(in[i]) : to_up(in[i]);
    } else if constexpr (C == Case::CAPITALIZE) {
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = i == 0 ? to_up(in[i]) : to_low(in[i]);
    } else {
        // Title's state is whether the previous input character was a letter. Anything else resets
        // it, so "it's" becomes "It'S": the apostrophe makes the next letter the start of a new
        // word.
        bool prev_cased = false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            const Py_UCS1 c = in[i];
            out[i] = prev_cased ? to_low(c) : to_up(c);
            prev_cased = is_up(c) || is_low(c);
        }
    }
}

// An ASCII text's mapping, on its bytes.
template <Case C>
text::Built ascii_case(PyObject* s, text::Arena& a) {
    const tc::Chars cs = tc::chars(s);
    const Py_ssize_t n = cs.length;
    if (n == 0) return text::Built::same();  // (no room is taken for it)
    const Py_UCS1* in = cs.ucs1();
    text::Built b;
    b.len = n;
    b.maxchar = 127;
    Py_UCS1* out = a.room<Py_UCS1>(static_cast<size_t>(n), b.off);
    ascii_map<C>(in, out, n);
    // A text the mapping leaves as it was gives back its room and is reported as same, so no equal
    // copy is built.
    if (std::memcmp(out, in, static_cast<size_t>(n)) == 0) {
        a.drop(b.off);
        return text::Built::same();
    }
    return b;
}

namespace chars = text::chars;

// Capital sigma becomes final sigma at the end of a word: a cased character
// before it (case-ignorable ones skipped) and none after it.
template <class In>
Py_UCS4 capital_sigma(const chars::Lookup t, const In* in, Py_ssize_t length, Py_ssize_t i) {
    // The scan runs backwards over case-ignorable characters. If it runs off the front, j is -1
    // and f still holds the flags of an ignorable character, so j must be tested before f.
    Py_ssize_t j;
    uint16_t f = 0;
    for (j = i - 1; j >= 0; j--) {
        f = t.flags(in[j]);
        if (!(f & chars::CASE_IGNORABLE)) break;
    }
    // For the last letter of "ΟΔΟΣ" the scan stops on a cased character and nothing follows, which
    // gives final sigma, 0x3C2. In "ΣΑ" nothing comes before the sigma, so j is -1 and the result
    // is 0x3C3.
    bool final_sigma = j >= 0 && (f & chars::CASED);
    if (final_sigma && i + 1 < length) {
        for (j = i + 1; j < length; j++) {
            f = t.flags(in[j]);
            if (!(f & chars::CASE_IGNORABLE)) break;
        }
        // Reaching the end means that only ignorable characters follow, which still counts as the
        // end of the word; the flags in f matter only when the scan stopped earlier.
        final_sigma = j == length || !(f & chars::CASED);
    }
    return final_sigma ? 0x3C2 : 0x3C3;
}

// The mapping entry (see chars::Lookup) of character `c` at place `i`.
// `prev_cased`: title's state.
template <Case C, bool N>
inline int32_t case_entry(const chars::Lookup t, Py_UCS4 c, Py_ssize_t i, bool& prev_cased) {
    if constexpr (C == Case::UPPER) {
        return t.template map<N>(chars::TO_UPPER, c);
    } else if constexpr (C == Case::LOWER) {
        return t.template map<N>(chars::TO_LOWER, c);
    } else if constexpr (C == Case::CASEFOLD) {
        return t.template map<N>(chars::TO_FOLD, c);
    } else if constexpr (C == Case::CAPITALIZE) {
        return t.template map<N>(i == 0 ? chars::TO_TITLE : chars::TO_LOWER, c);
    } else if constexpr (C == Case::TITLE) {
        // The entry is picked from the state left by the previous character; only then is the
        // state moved on to c. Swapping the two steps would let a character decide its own case.
        const int32_t v = t.template map<N>(prev_cased ? chars::TO_LOWER : chars::TO_TITLE, c);
        prev_cased = (t.template flags<N>(c) & chars::CASED) != 0;
        return v;
    } else {
        // A character that is neither upper nor lower gets entry 0, which decodes as a difference
        // of zero and so maps it to itself.
        const uint16_t f = t.template flags<N>(c);
        return (f & chars::UPPER) ? t.template map<N>(chars::TO_LOWER, c) : (f & chars::LOWER) ? t.template map<N>(chars::TO_UPPER, c) : 0;
    }
}

// An ASCII character's mapping (not title's), without the tables.
template <Case C>
inline Py_UCS4 ascii_char(Py_UCS4 c, Py_ssize_t i) {
    // The subtraction is unsigned, so a character below 'A' wraps to a huge number and one
    // comparison checks both ends of the range. `up` is 32 for a capital and `low` is 32 for a
    // small letter; at most one of them is non-zero.
    const Py_UCS4 up = (c - 'A' < 26u) ? 32u : 0u, low = (c - 'a' < 26u) ? 32u : 0u;
    if constexpr (C == Case::UPPER) {
        return c - low;
    } else if constexpr (C == Case::LOWER || C == Case::CASEFOLD) {
        return c + up;
    } else if constexpr (C == Case::CAPITALIZE) {
        return i == 0 ? c - low : c + up;
    } else {
        // Swaps case without a branch: 'a' gives 97 + 0 - 32 = 65, 'A' gives 65 + 32 - 0 = 97, and
        // a non-letter adds nothing. Title would also land here, so callers must keep it out.
        return c + up - low;
    }
}

// The state of one mapping: the code points written so far, the bits of
// every one of them (the highest bit is that of the largest), title's state.
struct CaseState {
    // The buffer belongs to the caller; k is both the count written and the next free place in it.
    Py_UCS4* out;
    Py_ssize_t k = 0;
    Py_UCS4 bits = 0;
    bool prev_cased = false;
};

// Maps characters `from`.. of `in` into st.out (room for 3 per character).
template <Case C, class In>
void case_map(const chars::Lookup t, const In* in, Py_ssize_t n, Py_ssize_t from, CaseState& st) {
    // The state is worked on in local copies and written back after the loop, so that stores
    // through `out` need not be assumed to change it.
    Py_UCS4* out = st.out;
    Py_ssize_t k = st.k;
    Py_UCS4 bits = st.bits;
    bool prev_cased = st.prev_cased;
    for (Py_ssize_t i = from; i < n; ++i) {
        const Py_UCS4 c = in[i];
        const int32_t v = case_entry<C, sizeof(In) == 1>(t, c, i, prev_cased);
        // A clear low bit means a one-to-one mapping, with the signed difference in the bits above
        // it. For 'a' to 'A' the difference is -32, so the entry is -64 and 97 + (-64 >> 1) gives
        // 65.
        if (!(v & 1)) {
            const auto m = static_cast<Py_UCS4>(static_cast<int32_t>(c) + (v >> 1));
            out[k++] = m;
            bits |= m;
            continue;
        }
        // A set low bit makes the rest an index into the special list: a count, then that many
        // characters. Upper-casing 'ß' reads a count of 2 and writes two letters S. A count of 0
        // marks capital sigma, whose mapping depends on its neighbours.
        const Py_UCS4* sp = t.special + (v >> 1);
        if (sp[0] == 0) {
            // The whole text and the absolute place are passed, not just the part after `from`,
            // because the scan must be able to look back at characters mapped earlier.
            const Py_UCS4 m = capital_sigma(t, in, n, i);
            out[k++] = m;
            bits |= m;
            continue;
        }
        for (Py_UCS4 j = 1; j <= sp[0]; ++j) {
            out[k++] = sp[j];
            bits |= sp[j];
        }
    }
    st.k = k;
    st.bits = bits;
    st.prev_cased = prev_cased;
}

// The host's full case mappings with its context rules (final sigma, cased
// predecessor), from the character tables. A one- or two-byte text is first
// mapped in its own width straight into the arena; at the first character
// that maps to several characters or to a wider one the rest goes through
// code points, stored in the width the result needs (as is a result that
// turns out narrower).
template <Case C, class In>
text::Built case_text(const In* in, Py_ssize_t n, text::Arena& a) {
    const chars::Lookup t = chars::lookup<In>();
    CaseState st;
    Py_ssize_t from = 0;
    if constexpr (sizeof(In) < 4) {
        // The largest code point that fits in one element of the input's width.
        constexpr Py_UCS4 top = sizeof(In) == 1 ? 0xFF : 0xFFFF;
        size_t off = 0;
        In* o = a.template room<In>(static_cast<size_t>(n), off);
        Py_UCS4 bits = 0;
        bool prev_cased = false;
        // Throughout this loop the first `from` characters are mapped one to one into `o`, so
        // input and output share one index. Leaving it early keeps that prefix valid for the wider
        // path.
        for (; from < n; ++from) {
            if constexpr (C != Case::TITLE) {
                // eight ASCII characters at a time by arithmetic (title's
                // state runs from character to character, so it goes one by one)
                while (from + 8 <= n) {
                    Py_UCS4 any = 0;
                    for (int j = 0; j < 8; ++j) any |= in[from + j];
                    // A block holding a non-ASCII character goes to the table step below, which
                    // maps one character; the block test is then tried again from the next place.
                    if (any >= 128) break;
                    for (int j = 0; j < 8; ++j) {
                        const Py_UCS4 c = in[from + j];
                        o[from + j] = static_cast<In>(ascii_char<C>(c, from + j));
                    }
                    // These results stay below 128, so they are left out of `bits`: they could not
                    // lift it past 0xFF.
                    from += 8;
                }
                // The blocks may end exactly at the end of the text; without this test the next
                // line would read past it.
                if (from == n) break;
            }
            const Py_UCS4 c = in[from];
            // The state is advanced on a copy. If this character has to go to the wide path,
            // case_map maps it again and needs the state from before it.
            bool prev = prev_cased;
            const int32_t v = case_entry<C, sizeof(In) == 1>(t, c, from, prev);
            const auto m = static_cast<Py_UCS4>(static_cast<int32_t>(c) + (v >> 1));
            // Upper-casing 'ÿ' (0xFF) gives 0x178, which does not fit a one-byte text, so the loop
            // stops before writing it. With the low bit set, m is not a character and is not used.
            if ((v & 1) || m > top) break;
            prev_cased = prev;
            o[from] = static_cast<In>(m);
            bits |= m;
        }
        if (from == n) {
            if (std::memcmp(o, in, static_cast<size_t>(n) * sizeof(In)) == 0) {
                a.drop(off);
                return text::Built::same();
            }
            // A two-byte text may shrink: 'Ÿ' (0x178) lower-cased is 0xFF, and the host keeps a
            // text in the narrowest width that holds it. Such a result falls through to be stored
            // again. The OR of all code points passes 0xFF exactly when one of them does.
            if (sizeof(In) == 1 || bits > 0xFF) return text::Built{off, n, bits};
        }
        // A full case mapping yields at most three characters, so three places per input character
        // suffice for any text.
        Py_UCS4* wide = a.wide(static_cast<size_t>(3 * n));
        // The prefix already mapped is widened before its room is given back, and the state is
        // handed over so that case_map continues at `from`. When the whole text was mapped,
        // case_map has nothing left to do and only the storing remains.
        for (Py_ssize_t i = 0; i < from; ++i) wide[i] = o[i];
        a.drop(off);
        st.out = wide;
        st.k = from;
        st.bits = bits;
        st.prev_cased = prev_cased;
    } else {
        // Four-byte texts have no narrower attempt and are mapped as code points from the first
        // character.
        st.out = a.wide(static_cast<size_t>(3 * n));
    }
    case_map<C>(t, in, n, from, st);
    return text::store(a, st.out, st.k, st.bits);
}

template <Case C>
text::Built unicode_case(PyObject* s, text::Arena& a) {
    const tc::Chars cs = tc::chars(s);
    const Py_ssize_t n = cs.length;
    switch (cs.kind) {
        case PyUnicode_1BYTE_KIND: return case_text<C>(cs.ucs1(), n, a);
        case PyUnicode_2BYTE_KIND: return case_text<C>(cs.ucs2(), n, a);
        default: return case_text<C>(cs.ucs4(), n, a);
    }
}

template <Case C>
text::Built case_built(PyObject* s, text::Arena& a) {
    if (tc::chars(s).ascii) return ascii_case<C>(s, a);
    return unicode_case<C>(s, a);
}

template <Case C>
PyObject* case_one(PyObject* s) {
    return text::built_one(s, case_built<C>);
}

template <Case C>
py::object case_row(const Call& c) {
    return checked(case_one<C>(c.v[0]));
}

template <Case C>
py::object case_fast(const Call& c) {
    py::object col = text::string_column(c.v[0], c.v[1], c.v[2]);
    // An empty result means the kernel did not take this column; the accessor's method of the same
    // name then does the work.
    auto r = text::map_built(col, case_built<C>);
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
    const tc::Chars cs = tc::chars(s);
    const Py_ssize_t n = cs.length;
    const Py_UCS1* d = cs.ucs1();
    // One letter of the opposite case settles the answer as false, and at least one letter of the
    // wanted case is needed: "a1" is lower, while "12" and the empty text are not.
    if constexpr (T == Test::LOWER || T == Test::UPPER) {
        bool seen = false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (T == Test::LOWER ? is_up(d[i]) : is_low(d[i])) return false;
            seen = seen || (T == Test::LOWER ? is_low(d[i]) : is_up(d[i]));
        }
        return seen;
    } else if constexpr (T == Test::TITLE) {
        // A capital may only follow a non-letter and a small letter only a letter. So "It'S"
        // passes and "It's" fails, in line with what ascii_map's title form produces.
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
        // Without this test the loop would find nothing wrong with an empty text and return true.
        if (n == 0) return false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            const Py_UCS1 c = d[i];
            // Digit, numeric and decimal share the last branch, since among ASCII characters all
            // three classes are just 0 to 9.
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

// The host's character classes, from the character tables.
template <Test T, class In>
bool class_test(const In* d, Py_ssize_t n) {
    if (n == 0) return false;
    const chars::Lookup t = chars::lookup<In>();
    if constexpr (T == Test::LOWER || T == Test::UPPER || T == Test::TITLE) {
        bool cased = false, prev = false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            const uint16_t f = t.template flags<sizeof(In) == 1>(d[i]);
            const bool up = f & chars::UPPER, low = f & chars::LOWER, title = f & chars::TITLE;
            if constexpr (T == Test::LOWER) {
                // A titlecase character such as 'ǅ' is neither lower nor upper here and fails both
                // tests; in the title test below it counts as a capital.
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
        // The remaining classes each come down to one flag bit, fixed at compile time, which every
        // character must carry.
        constexpr uint16_t want = T == Test::ALNUM     ? chars::ALNUM
                                  : T == Test::ALPHA   ? chars::ALPHA
                                  : T == Test::DIGIT   ? chars::DIGIT
                                  : T == Test::SPACE   ? chars::SPACE
                                  : T == Test::NUMERIC ? chars::NUMERIC
                                                       : chars::DECIMAL;
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!(t.template flags<sizeof(In) == 1>(d[i]) & want)) return false;
        }
        return true;
    }
}

template <Test T>
bool unicode_test(PyObject* s) {
    const tc::Chars cs = tc::chars(s);
    const Py_ssize_t n = cs.length;
    switch (cs.kind) {
        case PyUnicode_1BYTE_KIND: return class_test<T>(cs.ucs1(), n);
        case PyUnicode_2BYTE_KIND: return class_test<T>(cs.ucs2(), n);
        default: return class_test<T>(cs.ucs4(), n);
    }
}

template <Test T>
bool test_one(PyObject* s) {
    if (tc::chars(s).ascii) return ascii_test<T>(s);
    return unicode_test<T>(s);
}

template <Test T>
py::object test_row(const Call& c) {
    return py::bool_(test_one<T>(c.v[0]));
}

template <Test T>
py::object test_fast(const Call& c) {
    py::object col = text::string_column(c.v[0], c.v[1], c.v[2]);
    // The test's bool is passed on as a number element, and Kind::BOOL tells the machinery to
    // build a column of truth values.
    auto r = text::map_column(col, Kind::BOOL, [](PyObject* s) { return text::num_elem(test_one<T>(s)); });
    return r ? *r : text::accessor(col, test_name(T));
}

// The longest full mapping of each character, summed.
template <class In>
double cased_sum(const In* in, Py_ssize_t n) {
    const chars::Lookup t = chars::lookup<In>();
    double total = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // One is the floor, because an entry with a clear low bit gives exactly one character. For
        // "straße" five characters count 1 and 'ß' counts 2 for its upper form, 7 in total.
        Py_UCS4 longest = 1;
        for (chars::Map m : {chars::TO_UPPER, chars::TO_LOWER, chars::TO_TITLE, chars::TO_FOLD}) {
            const int32_t v = t.map<sizeof(In) == 1>(m, in[i]);
            if (v & 1) longest = std::max(longest, t.special[v >> 1]);  // a count of 0: capital sigma, one
        }
        total += static_cast<double>(longest);
    }
    return total;
}

}  // namespace

// Gives code outside this unit the same upper-casing as the per-row form; the SEARCH finders apply
// it to the texts they compare.
PyObject* text::upper_text(PyObject* s) { return case_one<Case::UPPER>(s); }

// An upper limit on the length after any one of the upper, lower, title or fold mappings, found
// without building the result. ASCII texts keep their length under all of them, so the tables are
// not consulted.
double text::cased_length(PyObject* s) {
    const tc::Chars cs = tc::chars(s);
    const Py_ssize_t n = cs.length;
    if (cs.ascii) return static_cast<double>(n);
    switch (cs.kind) {
        case PyUnicode_1BYTE_KIND: return cased_sum(cs.ucs1(), n);
        case PyUnicode_2BYTE_KIND: return cased_sum(cs.ucs2(), n);
        default: return cased_sum(cs.ucs4(), n);
    }
}

void add_text_case_bodies(std::vector<BodyEntry>& out) {
    // Each operation is entered twice: the plain name runs on one text, the name ending in _fast
    // on a column. The "proper" names are bound to CAPITALIZE, so only the first character of the
    // text is raised, not that of each word.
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
