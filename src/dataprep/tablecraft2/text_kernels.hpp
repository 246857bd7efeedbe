// Whole-column loops for the vectorised text forms. A pandas column of object
// dtype or of pandas' "string" dtype (python storage) is read straight from its
// object array; every text element goes through a C++ function, and the result
// is built as the column's `.str` accessor builds it:
//   - "string" input: a "string" / nullable boolean / Int64 column, pd.NA where
//     the input is missing;
//   - object input: the original missing value kept, a non-text element given
//     to the host operation (NaN when that fails), then pandas' own object
//     conversion (bool / int64 / float64 when the values allow it).
// Any other column (Arrow storage, other engines, numbers) gets std::nullopt:
// the caller then takes the pandas accessor itself.
#pragma once

#include "tablecraft2.hpp"
#include "regex_engine.hpp"
#include "regexdeadline.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace tablecraft2::text {

enum class Kind { TEXT, BOOL, INT };

// The object array behind a text column.
struct TextColumn {
    py::object series;
    py::object values;  // 1-D object ndarray
    bool string_dtype = false;
    size_t n = 0;
    const char* data = nullptr;
    Py_ssize_t stride = 0;
    PyObject* at(size_t i) const { return *reinterpret_cast<PyObject* const*>(data + static_cast<Py_ssize_t>(i) * stride); }
};

std::optional<TextColumn> text_column(py::handle col);
// The same for every pandas text column: one of pandas' other text storages
// (Arrow, NaN-marked) is first converted to "string" (python storage), so
// that its texts meet the host's own operations too.
std::optional<TextColumn> any_text_column(py::handle col);

// Whether `v` (not a text) is a missing value as pandas' isna sees it;
// `na` is pandas' NA and `checknull` pandas' own test for the rare rest.
bool is_missing(PyObject* v, PyObject* na, PyObject* checknull);

// One element's result: a new reference for TEXT, the number for BOOL / INT.
struct Elem {
    PyObject* obj = nullptr;
    int64_t num = 0;
};

// Texts of a column that are objects of their own lie scattered over the
// heap: a loop over them asks for the object header and the first characters
// `kAhead` rows before it needs them, so the memory loads overlap.
constexpr size_t kAhead = 12;
inline void prefetch_text(const PyObject* v) {
    __builtin_prefetch(v);
    __builtin_prefetch(reinterpret_cast<const char*>(v) + 64);
    __builtin_prefetch(reinterpret_cast<const char*>(v) + 128);
}

// The column machinery: `fn` maps one text (an instance of the host text
// type) to its result; `other` (a host callable taking the element) is what
// the accessor applies to an element that is neither text nor missing in an
// object column (a TypeError / AttributeError from it gives NaN).
class Mapper {
public:
    Mapper(const TextColumn& c, Kind k);
    template <class F>
    py::object run(F&& fn, py::handle other) {
        // Texts of a column are often one object repeated (pandas' readers
        // share equal texts): the result of the last object seen in each slot
        // of a small table is used again for the same object.
        // A column of distinct objects gains nothing from the table: when
        // fewer than one in eight of the first kProbe rows found their
        // object there, the table is left aside for the rest.
        constexpr size_t kSlots = 1024, kProbe = 4096;
        PyObject* seen[kSlots] = {};
        Elem done[kSlots] = {};
        bool memo = kind_ == Kind::TEXT;
        size_t hits = 0;
        for (size_t i = 0; i < col_.n; ++i) {
            PyObject* v = col_.at(i);
            if (i + kAhead < col_.n) prefetch_text(col_.at(i + kAhead));
            if (i == kProbe && memo && hits * 8 < kProbe) memo = false;
            if (PyUnicode_Check(v)) {
                if (memo) {
                    const size_t slot = (reinterpret_cast<uintptr_t>(v) >> 4) & (kSlots - 1);
                    if (seen[slot] == v) {
                        ++hits;
                        Py_INCREF(done[slot].obj);
                        put(i, done[slot]);
                        continue;
                    }
                    Elem e = fn(v);
                    put(i, e);
                    seen[slot] = v;
                    done[slot] = e;  // borrowed: the result array holds it
                } else {
                    put(i, fn(v));
                }
            } else if (col_.string_dtype || is_missing(v, na_.ptr(), checknull_.ptr())) {
                missing(i, v);
            } else {
                put_other(i, v, other);
            }
        }
        return finish();
    }

private:
    void set_obj(size_t i, PyObject* o);
    void put(size_t i, Elem e) {
        if (kind_ == Kind::TEXT) {
            set_obj(i, e.obj);
            any_text_ = true;
        } else if (kind_ == Kind::BOOL) {
            b_[i] = e.num != 0;
        } else {
            i_[i] = e.num;
        }
    }
    void missing(size_t i, PyObject* v);
    void put_other(size_t i, PyObject* v, py::handle other);
    void ensure_objects();
    py::object finish();

    const TextColumn& col_;
    Kind kind_;
    py::object out_;     // object array: TEXT results, or the object result of BOOL / INT
    py::object values_;  // BOOL / INT: the plain values
    py::object mask_;    // BOOL / INT: where the input is missing
    PyObject** obj_ = nullptr;
    unsigned char* b_ = nullptr;
    int64_t* i_ = nullptr;
    bool* m_ = nullptr;
    std::vector<unsigned char> other_;  // BOOL / INT of object input: rows given to `other`
    py::object na_, checknull_;
    size_t nmissing_ = 0;
    bool plain_missing_ = true;  // every missing value is None or a float
    bool any_other_ = false;
    bool any_text_ = false;
};

// Maps `col` with `fn` when it is a column this machinery reads, else nullopt.
template <class F>
std::optional<py::object> map_column(py::handle col, Kind kind, F&& fn, py::handle other) {
    auto c = any_text_column(col);
    if (!c) return std::nullopt;
    Mapper m(*c, kind);
    return m.run(fn, other);
}

// ---- element helpers ---------------------------------------------------------
inline Elem text_elem(PyObject* o) {
    if (!o) throw py::error_already_set();
    return Elem{o, 0};
}
inline Elem num_elem(int64_t v) { return Elem{nullptr, v}; }

// s.<name>(*args), `name` an interned text (tc::interned): a new reference,
// nullptr with the error set.
PyObject* call_method(PyObject* name, PyObject* s, std::initializer_list<PyObject*> args = {});
// operator.methodcaller(name, *args): what the accessor calls on a non-text element.
py::object method_caller(const char* name, std::initializer_list<py::handle> args = {});

// pandas and get_column as the template does it: a column as it is, a constant
// as a "string" column of `row_count` rows.
py::object string_column(py::handle engine, py::handle row_count, py::handle col);
// col.str.<name>(*args): the accessor itself, for columns the machinery does
// not read.
py::object accessor(py::handle col, const char* name, std::initializer_list<py::handle> args = {});

// An index value clamped to the Py_ssize_t range (None gives `none`), as the
// host's slice and search indices are read.
Py_ssize_t index_or(PyObject* v, Py_ssize_t none);

// A text of the `k` code points of `buf`; `bits`: every code point of them
// or-ed together (the highest bit is that of the largest, and the text's form
// depends on nothing else). A new reference.
PyObject* text_from_ucs4(const Py_UCS4* buf, Py_ssize_t k, Py_UCS4 bits);

// s.upper() (the host's full mapping; ASCII on its bytes): a new reference.
PyObject* upper_text(PyObject* s);

// ---- the host's character rules as tables -----------------------------------
// Case mappings and character classes of every code point 0..0x10FFFF, read
// once (at first use) from the host interpreter's own Unicode database, the
// one its text methods (upper, lower, title, casefold, strip, isalpha ...)
// consult, so the loops below give exactly the host's results without a call
// per character. Two-level tables: a block of 256 code points per index
// entry, equal blocks stored once.
namespace chars {

enum Flag : uint16_t {
    CASED = 1,           // the Cased property (title's "previous is cased")
    CASE_IGNORABLE = 2,  // the Case_Ignorable property (final sigma)
    UPPER = 4,           // str.isupper of the character
    LOWER = 8,
    TITLE = 16,
    SPACE = 32,  // str.isspace / what strip() removes
    ALNUM = 64,
    ALPHA = 128,
    DIGIT = 256,
    NUMERIC = 512,
    DECIMAL = 1024,
};

enum Map { TO_UPPER = 0, TO_LOWER = 1, TO_TITLE = 2, TO_FOLD = 3 };

// A mapping entry: even, the mapped code point is c + (entry >> 1); odd, the
// mapping is special and entry >> 1 is its place in `special`: a count, then
// that many code points (the full one-to-many mappings); a count of 0 stands
// for the capital sigma of lower(), which depends on the characters around it.
// Plain pointers into the tables: a loop keeps its own copy (passed by
// value), so writes to the texts it builds never make it read them again.
struct Lookup {
    const uint16_t* flags0;  // code points 0..255 (block 0 of every table)
    const int32_t* map0[4];
    const uint16_t* flag_index;
    const uint16_t* flag_blocks;
    const uint16_t* map_index[4];
    const int32_t* map_blocks[4];
    const Py_UCS4* special;
    // `Narrow`: the character comes from a one-byte text (below 256), read
    // from block 0 at once; otherwise through the index, with no test on the
    // character (texts mix both ranges, and a test would be mispredicted).
    template <bool Narrow = false>
    uint16_t flags(Py_UCS4 c) const {
        if constexpr (Narrow) return flags0[c];
        return flag_blocks[(static_cast<size_t>(flag_index[c >> 8]) << 8) | (c & 0xFF)];
    }
    template <bool Narrow = false>
    int32_t map(Map m, Py_UCS4 c) const {
        if constexpr (Narrow) return map0[m][c];
        return map_blocks[m][(static_cast<size_t>(map_index[m][c >> 8]) << 8) | (c & 0xFF)];
    }
};

struct Tables {
    std::vector<uint16_t> flag_index, map_index[4];
    std::vector<uint16_t> flag_blocks;
    std::vector<int32_t> map_blocks[4];
    std::vector<Py_UCS4> special;
    Lookup lookup{};
};

// Built on first use (no Python code runs while it is built).
const Tables& tables();

}  // namespace chars

// Regular-expression patterns: refused over 1,000 characters; `literal` tells
// whether a pattern holds no metacharacter (it then matches itself).
void check_pattern(py::handle pat);
bool is_literal_pattern(py::handle pat);

// A frame library's own regular-expression work (the accessor on a column
// the machinery does not read) under the timer of tc::with_regex_deadline:
// `_REGEX_SECONDS`, a module attribute read at each use. Texts the machinery
// reads go through the bounded engine of regex_engine.hpp instead.
template <class F>
auto with_deadline(py::handle pattern, bool regex, F&& fn) -> decltype(fn()) {
    if (!regex) return fn();
    return tc::with_regex_deadline(pattern, rx::regex_seconds(), fn);
}

}  // namespace tablecraft2::text

namespace tablecraft2 {

// The host's white space among the first 128 code points (str.isspace).
inline bool ascii_space(Py_UCS1 c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20); }
// Bodies of the text functions, per topic file.
void add_text_case_bodies(std::vector<BodyEntry>& out);
void add_text_substr_bodies(std::vector<BodyEntry>& out);
void add_text_find_bodies(std::vector<BodyEntry>& out);
void add_text_join_bodies(std::vector<BodyEntry>& out);
}  // namespace tablecraft2
