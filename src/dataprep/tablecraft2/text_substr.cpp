// Pieces and length (LEFT, RIGHT, MID, LEN, SLICE, SLICE_REPL), trimming
// (TRIM, LTRIM, RTRIM, CLEAN) and padding (PAD, LJUST, RJUST, ZFILL).
// Positions follow the host's slice rule; lengths count code points.
#include "bounds.hpp"
#include "text_kernels.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace tablecraft2 {
namespace {

using text::Elem;
using text::Kind;

py::object empty_text() { return py::reinterpret_steal<py::object>(PyUnicode_New(0, 0)); }

// A slice made concrete once, applied to every text.
struct Slicer {
    py::object slice;
    Py_ssize_t start = 0, stop = 0, step = 1;
    explicit Slicer(py::object s) : slice(std::move(s)) {
        if (PySlice_Unpack(slice.ptr(), &start, &stop, &step) < 0) throw py::error_already_set();
    }
    PyObject* operator()(PyObject* s) const {
        Py_ssize_t a = start, b = stop;
        const tc::Chars cs = tc::chars(s);
        const Py_ssize_t len = PySlice_AdjustIndices(cs.length, &a, &b, step);
        if (step == 1) return PyUnicode_Substring(s, a, b > a ? b : a);
        if (len <= 0) return PyUnicode_New(0, 0);
        if (cs.ascii) {
            PyObject* r = PyUnicode_New(len, 127);
            if (!r) return nullptr;
            const Py_UCS1* in = cs.ucs1();
            Py_UCS1* out = tc::new_chars(r).ucs1();
            for (Py_ssize_t i = 0, at = a; i < len; ++i, at += step) out[i] = in[at];
            return r;
        }
        switch (cs.kind) {
            case PyUnicode_1BYTE_KIND: return pick(cs.ucs1(), a, len);
            case PyUnicode_2BYTE_KIND: return pick(cs.ucs2(), a, len);
            default: return pick(cs.ucs4(), a, len);
        }
    }
    // Every step-th character from `a`, `len` of them: the characters are
    // read once for the width of the result (the highest bit of them all is
    // that of the largest), then written straight into the text of that width.
    template <class In>
    PyObject* pick(const In* in, Py_ssize_t a, Py_ssize_t len) const {
        Py_UCS4 bits = 0;
        for (Py_ssize_t i = 0, at = a; i < len; ++i, at += step) bits |= in[at];
        PyObject* r = PyUnicode_New(len, bits > 0xFFFF ? 0x10FFFF : bits);
        if (!r) return nullptr;
        auto write = [&](auto* out) {
            using T = std::remove_pointer_t<decltype(out)>;
            for (Py_ssize_t i = 0, at = a; i < len; ++i, at += step) out[i] = static_cast<T>(in[at]);
        };
        const tc::Chars made = tc::new_chars(r);
        switch (made.kind) {
            case PyUnicode_1BYTE_KIND: write(made.ucs1()); break;
            case PyUnicode_2BYTE_KIND: write(made.ucs2()); break;
            default: write(made.ucs4()); break;
        }
        return r;
    }
};

py::object make_slice(PyObject* a, PyObject* b, PyObject* k) { return checked(PySlice_New(a, b, k)); }

// s - 1 and s + k - 1 in the host's integer arithmetic.
std::pair<py::object, py::object> mid_bounds(PyObject* start, PyObject* how_many) {
    py::int_ one(1);
    py::object a = checked(PyNumber_Subtract(start, one.ptr()));
    py::object b = checked(PyNumber_Subtract(checked(PyNumber_Add(start, how_many)).ptr(), one.ptr()));
    return {a, b};
}

py::object trv_left(const Call& c) {
    return checked(PyObject_GetItem(c.v[0], make_slice(Py_None, c.v[1], Py_None).ptr()));
}
py::object trv_right(const Call& c) {
    py::object neg = checked(PyNumber_Negative(c.v[1]));
    return checked(PyObject_GetItem(c.v[0], make_slice(neg.ptr(), Py_None, Py_None).ptr()));
}
py::object trv_mid(const Call& c) {
    auto [a, b] = mid_bounds(c.v[1], c.v[2]);
    return checked(PyObject_GetItem(c.v[0], make_slice(a.ptr(), b.ptr(), Py_None).ptr()));
}
py::object trv_len(const Call& c) { return py::int_(tc::chars(c.v[0]).length); }
py::object trv_slice(const Call& c) {
    if (auto r = text::args_not_text(c.v[0], empty_text)) return *r;
    return checked(PyObject_GetItem(c.v[0], make_slice(c.v[1], c.v[2], c.v[3]).ptr()));
}

// pandas' slice_replace rule: s[:start] (nothing when start is None), repl,
// then s[stop:] (nothing when stop is None), where a stop that leaves
// s[start:stop] empty continues at start instead, so no text repeats.
struct SliceReplacer {
    bool has_start, has_stop;
    Slicer head, middle, from_start, from_stop;
    SliceReplacer(PyObject* start, PyObject* stop)
        : has_start(start != Py_None), has_stop(stop != Py_None),
          head(make_slice(Py_None, start, Py_None)), middle(make_slice(start, stop, Py_None)),
          from_start(make_slice(start, Py_None, Py_None)), from_stop(make_slice(stop, Py_None, Py_None)) {}
    PyObject* operator()(PyObject* s, PyObject* repl) const {
        if (!PyUnicode_Check(repl)) {  // the host's own addition and its error
            py::object out = has_start ? checked(head(s)) : py::str("");
            out = checked(PyNumber_Add(out.ptr(), repl));
            if (!has_stop) return out.release().ptr();
            py::object tail = checked(middle_empty(s) ? from_start(s) : from_stop(s));
            return PyNumber_Add(out.ptr(), tail.ptr());
        }
        const Py_ssize_t len = tc::chars(s).length;
        Py_ssize_t h0 = 0, h1 = 0;
        if (has_start) {
            h0 = head.start;
            h1 = head.stop;
            PySlice_AdjustIndices(len, &h0, &h1, 1);
            if (h1 < h0) h1 = h0;
        }
        Py_ssize_t t0 = len, t1 = len;
        if (has_stop) {
            const Slicer& tail = middle_empty(s) ? from_start : from_stop;
            t0 = tail.start;
            t1 = tail.stop;
            PySlice_AdjustIndices(len, &t0, &t1, 1);
        }
        const Py_ssize_t rlen = tc::chars(repl).length;
        bounds::check_text_length(static_cast<double>(h1 - h0) + static_cast<double>(rlen) +
                                      static_cast<double>(t1 - t0),
                                  "SLICE_REPL");
        if (!tc::chars(s).ascii || !tc::chars(repl).ascii) {
            // the pieces as code points, then the text in its narrowest form
            const Py_ssize_t total = (h1 - h0) + rlen + (t1 - t0);
            text::CodePoints room(static_cast<size_t>(total));
            Py_UCS4* buf = room.data();
            Py_UCS4 bits = 0;
            Py_ssize_t k = 0;
            auto put = [&](PyObject* from, Py_ssize_t a, Py_ssize_t b) {
                const int kind = tc::chars(from).kind;
                const void* data = tc::chars(from).data;
                for (Py_ssize_t i = a; i < b; ++i) {
                    buf[k] = PyUnicode_READ(kind, data, i);
                    bits |= buf[k++];
                }
            };
            put(s, h0, h1);
            put(repl, 0, rlen);
            put(s, t0, t1);
            return text::text_from_ucs4(buf, total, bits);
        }
        PyObject* out = PyUnicode_New((h1 - h0) + rlen + (t1 - t0), 127);
        if (!out) return nullptr;
        if ((h1 > h0 && PyUnicode_CopyCharacters(out, 0, s, h0, h1 - h0) < 0) ||
            (rlen && PyUnicode_CopyCharacters(out, h1 - h0, repl, 0, rlen) < 0) ||
            (t1 > t0 && PyUnicode_CopyCharacters(out, h1 - h0 + rlen, s, t0, t1 - t0) < 0)) {
            Py_DECREF(out);
            return nullptr;
        }
        return out;
    }
    // Whether s[start:stop] is empty.
    bool middle_empty(PyObject* s) const {
        Py_ssize_t a = middle.start, b = middle.stop;
        PySlice_AdjustIndices(tc::chars(s).length, &a, &b, 1);
        return b <= a;
    }
};
PyObject* slice_repl_one(PyObject* s, PyObject* start, PyObject* stop, PyObject* repl) {
    return SliceReplacer(start, stop)(s, repl);
}
py::object trv_slice_repl(const Call& c) {
    if (auto r = text::args_not_text(c.v[0], empty_text)) return *r;
    return checked(slice_repl_one(c.v[0], c.v[1], c.v[2], c.v[3]));
}

py::object col_slice(const Call& c, py::handle col, py::object slice) {
    Slicer sl(std::move(slice));
    py::object column = text::string_column(c.v[0], c.v[1], col);
    auto r = text::map_column(column, Kind::TEXT, [&](PyObject* s) { return text::text_elem(sl(s)); });
    if (r) return *r;
    return tc::attr(column, "str").attr("__getitem__")(sl.slice);
}

py::object trv_left_fast(const Call& c) { return col_slice(c, c.v[2], make_slice(Py_None, c.v[3], Py_None)); }
py::object trv_mid_fast(const Call& c) {
    auto [a, b] = mid_bounds(c.v[3], c.v[4]);
    return col_slice(c, c.v[2], make_slice(a.ptr(), b.ptr(), Py_None));
}
py::object trv_slice_fast(const Call& c) { return col_slice(c, c.v[2], make_slice(c.v[3], c.v[4], c.v[5])); }

// The row-wise rule on every element.
py::object trv_slice_repl_fast(const Call& c) {
    py::object column = text::string_column(c.v[0], c.v[1], c.v[2]);
    // as pandas' slice_replace: no replacement is the empty text
    py::object empty = empty_text();
    PyObject* repl = c.v[5] == Py_None ? empty.ptr() : c.v[5];
    SliceReplacer rule(c.v[3], c.v[4]);
    auto one = [&](PyObject* s) -> Elem { return text::text_elem(rule(s, repl)); };
    auto r = text::map_column(column, Kind::TEXT, one);
    if (!r && is_pandas_series(column)) r = text::map_column(column.attr("astype")("object"), Kind::TEXT, one);
    return r ? *r : text::accessor(column, "slice_replace", {c.v[3], c.v[4], c.v[5]});
}

py::object trv_len_fast(const Call& c) {
    py::object column = text::string_column(c.v[0], c.v[1], c.v[2]);
    auto r = text::map_column(column, Kind::INT, [](PyObject* s) { return text::num_elem(tc::chars(s).length); });
    return r ? *r : text::accessor(column, "len");
}

// ---- trimming -------------------------------------------------------------------

// What strip removes: the host's white space (chars None) or the characters
// of a text, looked up in a bitmap below 256 and a sorted list above.
class StripSet {
public:
    explicit StripSet(PyObject* chars) : space_(chars == Py_None) {
        if (space_) return;
        const int kind = tc::chars(chars).kind;
        const void* data = tc::chars(chars).data;
        for (Py_ssize_t i = 0; i < tc::chars(chars).length; ++i) {
            const Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (c < 256) {
                low_[c >> 6] |= uint64_t{1} << (c & 63);
            } else {
                high_.push_back(c);
            }
        }
        std::sort(high_.begin(), high_.end());
    }
    bool has(Py_UCS4 c, const text::chars::Lookup t) const {
        if (space_) return (t.flags(c) & text::chars::SPACE) != 0;
        if (c < 256) return (low_[c >> 6] >> (c & 63)) & 1;
        return !high_.empty() && std::binary_search(high_.begin(), high_.end(), c);
    }

private:
    bool space_;
    uint64_t low_[4] = {};
    std::vector<Py_UCS4> high_;
};

template <class In>
void strip_bounds(const In* d, Py_ssize_t& a, Py_ssize_t& b, int how, const StripSet& set,
                  const text::chars::Lookup t) {
    if (how != 2) {
        while (a < b && set.has(d[a], t)) ++a;
    }
    if (how != 1) {
        while (b > a && set.has(d[b - 1], t)) --b;
    }
}

// s.strip / lstrip / rstrip (`how`: 0 both, 1 left, 2 right) with the
// characters of `set`, built in the arena.
template <class In>
text::Built strip_built(const In* d, Py_ssize_t n, int how, const StripSet& set, text::Arena& arena) {
    Py_ssize_t a = 0, b = n;
    strip_bounds(d, a, b, how, set, text::chars::lookup<In>());
    if (a == 0 && b == n) return text::Built::same();
    Py_UCS4 bits = 0;
    for (Py_ssize_t i = a; i < b; ++i) bits |= d[i];
    return text::store(arena, d + a, b - a, bits);
}

text::Built strip_text(PyObject* s, int how, const StripSet& set, text::Arena& a) {
    const tc::Chars cs = tc::chars(s);
    const Py_ssize_t n = cs.length;
    switch (cs.kind) {
        case PyUnicode_1BYTE_KIND: return strip_built(cs.ucs1(), n, how, set, a);
        case PyUnicode_2BYTE_KIND: return strip_built(cs.ucs2(), n, how, set, a);
        default: return strip_built(cs.ucs4(), n, how, set, a);
    }
}

// s.strip / lstrip / rstrip (`how`: 0 both, 1 left, 2 right) with `chars`.
PyObject* strip_one(PyObject* s, int how, PyObject* chars) {
    if (chars == Py_None || PyUnicode_Check(chars)) {
        const StripSet set(chars);
        return text::built_one(s, [&](PyObject* t, text::Arena& a) { return strip_text(t, how, set, a); });
    }
    static const char* const names[] = {"strip", "lstrip", "rstrip"};
    return text::call_method(tc::interned(names[how]), s, {chars});
}

py::object trv_trim(const Call& c) { return checked(strip_one(c.v[0], 0, Py_None)); }
py::object trv_ltrim(const Call& c) {
    if (auto r = text::args_not_text(c.v[0], empty_text)) return *r;
    return checked(strip_one(c.v[0], 1, c.v[1]));
}
py::object trv_rtrim(const Call& c) {
    if (auto r = text::args_not_text(c.v[0], empty_text)) return *r;
    return checked(strip_one(c.v[0], 2, c.v[1]));
}

py::object strip_fast(const Call& c, int how, PyObject* chars) {
    static const char* const names[] = {"strip", "lstrip", "rstrip"};
    // The host's own test of `chars` (None or a text), on the empty text.
    py::object probe = empty_text();
    checked(text::call_method(tc::interned(names[how]), probe.ptr(), {chars}));
    py::object column = text::string_column(c.v[0], c.v[1], c.v[2]);
    const StripSet set(chars);  // chars: None or a text, as the probe showed
    auto r = text::map_built(column, [&](PyObject* s, text::Arena& a) { return strip_text(s, how, set, a); });
    return r ? *r : text::accessor(column, names[how], {chars});
}
py::object trv_trim_fast(const Call& c) { return strip_fast(c, 0, Py_None); }
py::object trv_ltrim_fast(const Call& c) { return strip_fast(c, 1, c.v[3]); }
py::object trv_rtrim_fast(const Call& c) { return strip_fast(c, 2, c.v[3]); }

// Whether a code point's general category is Lu or Ll, from the host's
// Unicode database; each answer is kept (the database does not change while
// the process runs), so a text costs one table read per character.
bool cased_letter(Py_UCS4 ch) {
    if (ch < 128) return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
    static std::vector<unsigned char> known(0x110000, 2);  // 2: not looked up yet; guarded by the GIL
    unsigned char& k = known[ch];
    if (k == 2) {
        TC_STD(category, "unicodedata", "category");
        py::object one = checked(PyUnicode_FromOrdinal(static_cast<int>(ch)));
        py::object cat = checked(PyObject_CallOneArg(category, one.ptr()));
        std::string_view v = tc::utf8(cat);
        k = (v == "Lu" || v == "Ll") ? 1 : 0;
    }
    return k == 1;
}

// Keeps the characters of general category Lu or Ll.
py::object trv_clean(const Call& c) {
    PyObject* s = c.v[0];
    const Py_ssize_t n = tc::chars(s).length;
    const int kind = tc::chars(s).kind;
    const void* data = tc::chars(s).data;
    std::u32string kept;
    kept.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (cased_letter(ch)) kept.push_back(ch);
    }
    return checked(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, kept.data(), static_cast<Py_ssize_t>(kept.size())));
}

// ---- padding --------------------------------------------------------------------
enum class Side { RIGHT_FILL, LEFT_FILL, BOTH, ZEROS };

// The host's ljust / rjust / center / zfill on a text.
PyObject* pad_one(PyObject* s, Py_ssize_t width, Py_UCS4 fill, Side side) {
    const tc::Chars cs = tc::chars(s);
    const Py_ssize_t n = cs.length;
    if (n >= width) return PyUnicode_Substring(s, 0, n);
    const Py_ssize_t marg = width - n;
    Py_ssize_t left = 0;
    if (side == Side::LEFT_FILL || side == Side::ZEROS) left = marg;
    if (side == Side::BOTH) left = marg / 2 + (marg & width & 1);
    Py_UCS4 maxchar = cs.max_char();
    if (fill > maxchar) maxchar = fill;
    PyObject* u = PyUnicode_New(width, maxchar);
    if (!u) return nullptr;
    // plain memory writes in the result's width: the fill, the text (widened
    // where it is narrower), the fill; a zero fill goes after a leading sign
    auto write = [&](auto* out) {
        using T = std::remove_pointer_t<decltype(out)>;
        const auto ch = static_cast<T>(fill);
        std::fill(out, out + left, ch);
        switch (cs.kind) {
            case PyUnicode_1BYTE_KIND: std::copy_n(cs.ucs1(), n, out + left); break;
            case PyUnicode_2BYTE_KIND: std::copy_n(cs.ucs2(), n, out + left); break;
            default: std::copy_n(cs.ucs4(), n, out + left); break;
        }
        std::fill(out + left + n, out + width, ch);
        if (side == Side::ZEROS && n > 0 && (out[left] == '+' || out[left] == '-')) {
            out[0] = out[left];
            out[left] = '0';
        }
    };
    switch (tc::new_chars(u).kind) {
        case PyUnicode_1BYTE_KIND: write(tc::new_chars(u).ucs1()); break;
        case PyUnicode_2BYTE_KIND: write(tc::new_chars(u).ucs2()); break;
        default: write(tc::new_chars(u).ucs4()); break;
    }
    return u;
}

const char* side_method(Side s) {
    switch (s) {
        case Side::RIGHT_FILL: return "ljust";
        case Side::LEFT_FILL: return "rjust";
        case Side::BOTH: return "center";
        case Side::ZEROS: return "zfill";
    }
    return "";
}

// -1: neither "right", "left" nor "both".
int side_of(PyObject* side) {
    static const char* const names[] = {"right", "left", "both"};
    for (int k = 0; k < 3; ++k) {
        int eq = PyObject_RichCompareBool(side, tc::interned(names[k]), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq) return k;
    }
    return -1;
}

// A padded text is `width` characters long when the text is shorter: refused
// over the text bound before it is built.
void check_pad(Py_ssize_t len, double width, const char* name) {
    if (width > bounds::kMaxChars && static_cast<double>(len) < width) bounds::check_text_length(width, name);
}

py::object pad_row(PyObject* s, Side side, PyObject* width, PyObject* fill, const char* name) {
    // any integer the host takes for a width (numpy's too, through __index__)
    if (PyIndex_Check(width)) {
        py::object w = py::reinterpret_steal<py::object>(PyNumber_Index(width));
        const double chars = w ? PyLong_AsDouble(w.ptr()) : -1.0;
        if (chars == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();  // beyond a double, or no integer: the host's own error
        } else {
            check_pad(tc::chars(s).length, chars, name);
        }
    }
    if (side == Side::ZEROS) return checked(text::call_method(tc::interned("zfill"), s, {width}));
    return checked(text::call_method(tc::interned(side_method(side)), s, {width, fill}));
}

// A cell that is no text pads to nothing, once the fill has passed the host's
// check (as a column's padding checks it once, whatever its cells).
std::optional<py::object> pad_not_text(PyObject* s, PyObject* fill) {
    auto r = text::args_not_text(s, empty_text);
    if (r) {
        py::object zero = py::int_(0), probe = empty_text();
        checked(text::call_method(tc::interned("ljust"), probe.ptr(), {zero.ptr(), fill}));
    }
    return r;
}

py::object trv_pad(const Call& c) {
    int k = side_of(c.v[2]);
    if (k < 0) tc::raise(PyExc_ValueError, "Invalid side");
    if (auto r = pad_not_text(c.v[0], c.v[3])) return *r;
    return pad_row(c.v[0], static_cast<Side>(k), c.v[1], c.v[3], "PAD");
}
py::object trv_ljust(const Call& c) {
    if (auto r = pad_not_text(c.v[0], c.v[2])) return *r;
    return pad_row(c.v[0], Side::RIGHT_FILL, c.v[1], c.v[2], "LJUST");
}
py::object trv_rjust(const Call& c) {
    if (auto r = pad_not_text(c.v[0], c.v[2])) return *r;
    return pad_row(c.v[0], Side::LEFT_FILL, c.v[1], c.v[2], "RJUST");
}
py::object trv_zfill(const Call& c) {
    if (auto r = text::args_not_text(c.v[0], empty_text)) return *r;
    return pad_row(c.v[0], Side::ZEROS, c.v[1], nullptr, "ZFILL");
}

// Every element padded as the row-wise form pads it; width and fill are
// checked once the way the host checks them.
py::object pad_fast(const Call& c, Side side, PyObject* width, PyObject* fill, const char* name,
                   PyObject* side_name = nullptr) {
    py::object probe = empty_text();
    Py_UCS4 fillch = '0';
    if (side != Side::ZEROS) {
        py::object zero = py::int_(0);
        checked(text::call_method(tc::interned("ljust"), probe.ptr(), {zero.ptr(), fill}));
        fillch = tc::chars(fill).at(0);
    }
    const Py_ssize_t w = PyNumber_AsSsize_t(width, PyExc_OverflowError);
    if (w == -1 && PyErr_Occurred()) throw py::error_already_set();
    py::object column = text::string_column(c.v[0], c.v[1], c.v[2]);
    if (static_cast<double>(w) > bounds::kMaxChars) {
        // every element that is not missing and shorter than the width would
        // be padded to it: refused before anything is built
        auto tc_col = text::any_text_column(column);
        if (tc_col) {
            py::object na = pandas().attr("NA"), checknull = stdlib("pandas._libs.missing", "checknull");
            for (size_t i = 0; i < tc_col->n; ++i) {
                PyObject* v = tc_col->at(i);
                if (PyUnicode_Check(v)) {
                    check_pad(tc::chars(v).length, static_cast<double>(w), name);
                } else if (!text::is_missing(v, na.ptr(), checknull.ptr())) {
                    bounds::check_text_length(static_cast<double>(w), name);
                }
            }
        } else if (tc::truthy(text::accessor(column, "len").attr("lt")(w).attr("any")())) {
            bounds::check_text_length(static_cast<double>(w), name);
        }
    }
    auto r = text::map_column(column, Kind::TEXT, [&](PyObject* s) { return text::text_elem(pad_one(s, w, fillch, side)); });
    if (r) return *r;
    if (side_name) return text::accessor(column, "pad", {width, side_name, fill});
    return side == Side::ZEROS ? text::accessor(column, "zfill", {width})
                               : text::accessor(column, side_method(side), {width, fill});
}

py::object trv_pad_fast(const Call& c) {
    int k = side_of(c.v[4]);
    if (k < 0) tc::raise(PyExc_ValueError, "Invalid side");
    return pad_fast(c, static_cast<Side>(k), c.v[3], c.v[5], "PAD", c.v[4]);
}
py::object trv_ljust_fast(const Call& c) { return pad_fast(c, Side::RIGHT_FILL, c.v[3], c.v[4], "LJUST"); }
py::object trv_rjust_fast(const Call& c) { return pad_fast(c, Side::LEFT_FILL, c.v[3], c.v[4], "RJUST"); }
py::object trv_zfill_fast(const Call& c) { return pad_fast(c, Side::ZEROS, c.v[3], nullptr, "ZFILL"); }

}  // namespace

void add_text_substr_bodies(std::vector<BodyEntry>& out) {
    static const BodyEntry kEntries[] = {
        {"trv_left", trv_left}, {"trv_left_fast", trv_left_fast}, {"trv_right", trv_right},
        {"trv_mid", trv_mid}, {"trv_mid_fast", trv_mid_fast}, {"trv_len", trv_len}, {"trv_len_fast", trv_len_fast},
        {"trv_slice", trv_slice}, {"trv_slice_fast", trv_slice_fast},
        {"trv_slice_repl", trv_slice_repl}, {"trv_slice_repl_fast", trv_slice_repl_fast},
        {"trv_trim", trv_trim}, {"trv_trim_fast", trv_trim_fast}, {"trv_ltrim", trv_ltrim},
        {"trv_ltrim_fast", trv_ltrim_fast}, {"trv_rtrim", trv_rtrim}, {"trv_rtrim_fast", trv_rtrim_fast},
        {"trv_clean", trv_clean},
        {"trv_pad", trv_pad}, {"trv_pad_fast", trv_pad_fast}, {"trv_ljust", trv_ljust},
        {"trv_ljust_fast", trv_ljust_fast}, {"trv_rjust", trv_rjust}, {"trv_rjust_fast", trv_rjust_fast},
        {"trv_zfill", trv_zfill}, {"trv_zfill_fast", trv_zfill_fast},
    };
    for (const auto& e : kEntries) out.push_back(e);
}

}  // namespace tablecraft2
