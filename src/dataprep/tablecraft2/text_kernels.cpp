#include "text_kernels.hpp"
#include "objectkinds.hpp"

#include <pybind11/numpy.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tablecraft2::text {

namespace {

py::object pandas_na() { return pandas().attr("NA"); }

bool is_string_dtype_python(py::handle dtype) {
    if (std::strcmp(Py_TYPE(dtype.ptr())->tp_name, "StringDtype") != 0) return false;
    py::object storage = py::getattr(dtype, "storage", py::none());
    if (!PyUnicode_Check(storage.ptr()) || tc::utf8(storage) != "python") return false;
    return py::getattr(dtype, "na_value", py::none()).is(pandas_na());
}

}  // namespace

std::optional<TextColumn> text_column(py::handle col) {
    if (!is_pandas_series(col)) return std::nullopt;
    py::object dtype = tc::attr(col, "dtype");
    TextColumn c;
    if (py::isinstance<py::dtype>(dtype)) {
        if (py::reinterpret_borrow<py::dtype>(dtype).kind() != 'O') return std::nullopt;
        c.values = tc::attr(col, "values");
    } else if (is_string_dtype_python(dtype)) {
        c.values = tc::attr(tc::attr(col, "array"), "_ndarray");
        c.string_dtype = true;
    } else {
        return std::nullopt;
    }
    if (!py::isinstance<py::array>(c.values)) return std::nullopt;
    auto arr = py::reinterpret_borrow<py::array>(c.values);
    if (arr.ndim() != 1 || arr.dtype().kind() != 'O' || arr.shape(0) == 0) return std::nullopt;
    c.series = py::reinterpret_borrow<py::object>(col);
    c.n = static_cast<size_t>(arr.shape(0));
    c.data = static_cast<const char*>(arr.data());
    c.stride = arr.strides(0);
    return c;
}

std::optional<TextColumn> any_text_column(py::handle col) {
    auto c = text_column(col);
    if (c || !is_pandas_series(col)) return c;
    if (py::object texts = arrow_dictionary_texts(col)) return any_text_column(texts);
    py::object dtype = tc::attr(col, "dtype");
    // pyarrow's string types: the offsets' width is that of pandas' numbers
    const int arrow_offsets = arrow_text_offsets(dtype);
    if (!arrow_offsets && std::strcmp(Py_TYPE(dtype.ptr())->tp_name, "StringDtype") != 0) return std::nullopt;
    py::object python_strings = pandas().attr("StringDtype")("python");
    auto c2 = text_column(tc::attr(col, "astype")(python_strings));
    if (!c2) return c2;
    c2->result_dtype = dtype;
    if (arrow_offsets) {
        py::object pa = tc::module("pyarrow");
        py::object arrow_dtype = pandas().attr("ArrowDtype");
        c2->bool_dtype = arrow_dtype(tc::attr(pa, "bool_")());
        c2->int_dtype = arrow_dtype(tc::attr(pa, arrow_offsets == 32 ? "int32" : "int64")());
    } else {
        c2->nan_missing = !py::getattr(dtype, "na_value", py::none()).is(pandas_na());
    }
    return c2;
}

void refuse_storage_without_texts(py::handle col) {
    if (!is_pandas_series(col)) return;
    py::object dtype = tc::attr(col, "dtype");
    // a category column holds its categories' kind (a column of missing
    // values alone, whose categories pandas types as numbers, holds no text)
    if (std::strcmp(Py_TYPE(dtype.ptr())->tp_name, "CategoricalDtype") == 0) {
        dtype = tc::attr(tc::attr(dtype, "categories"), "dtype");
    }
    py::object types = tc::module("pandas.api.types");
    for (const char* test : {"is_numeric_dtype", "is_bool_dtype", "is_datetime64_any_dtype", "is_timedelta64_dtype"}) {
        if (tc::truthy(tc::attr(types, test)(dtype))) throw NotTexts();
    }
}

void refuse_values_but_texts(py::handle col) {
    refuse_storage_without_texts(col);
    auto c = text_column(col);
    if (!c || c->string_dtype) return;
    py::object na = pandas_na();
    py::object checknull = stdlib("pandas._libs.missing", "checknull");
    for (size_t i = 0; i < c->n; ++i) {
        PyObject* v = c->at(i);
        if (!PyUnicode_CheckExact(v) && !is_missing(v, na.ptr(), checknull.ptr())) throw NotTexts();
    }
}

py::object categorical_values(py::handle col) {
    if (!is_pandas_series(col)) return {};
    if (std::strcmp(Py_TYPE(tc::attr(col, "dtype").ptr())->tp_name, "CategoricalDtype") != 0) return {};
    return tc::attr(col, "astype")("object");
}

std::optional<TextColumn> column_texts(py::handle col) {
    auto c = any_text_column(col);
    if (!c) {
        if (py::object objects = categorical_values(col)) c = any_text_column(objects);
    }
    return c;
}

bool is_missing(PyObject* v, PyObject* na, PyObject* checknull) {
    if (v == Py_None || v == na) return true;
    if (PyFloat_Check(v)) return std::isnan(PyFloat_AS_DOUBLE(v));
    if (PyLong_Check(v) || PyUnicode_Check(v) || PyBytes_Check(v)) return false;
    return tc::pandas_null(checknull, v);
}

bool is_missing_cell(PyObject* v) {
    return is_missing(v, tc::lookup("pandas", "NA").ptr(), stdlib("pandas._libs.missing", "checknull").ptr());
}

Mapper::Mapper(const TextColumn& c, Kind k) : col_(c), kind_(k) {
    na_ = pandas_na();
    checknull_ = stdlib("pandas._libs.missing", "checknull");
    py::object np = numpy();
    const auto n = static_cast<Py_ssize_t>(c.n);
    if (kind_ == Kind::TEXT) {
        ensure_objects();
        return;
    }
    values_ = np.attr("empty")(n, py::arg("dtype") = kind_ == Kind::BOOL ? "bool" : "int64");
    if (kind_ == Kind::BOOL) {
        b_ = static_cast<unsigned char*>(py::reinterpret_borrow<py::array>(values_).mutable_data());
    } else {
        i_ = static_cast<int64_t*>(py::reinterpret_borrow<py::array>(values_).mutable_data());
    }
    mask_ = np.attr("zeros")(n, py::arg("dtype") = "bool");
    m_ = static_cast<bool*>(py::reinterpret_borrow<py::array>(mask_).mutable_data());
}

void Mapper::ensure_objects() {
    if (obj_) return;
    // made by numpy's C API, the array's slots start empty (np.empty would
    // fill them with None, whose count every filled slot would then write)
    out_ = py::array(py::dtype("O"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(col_.n)});
    obj_ = static_cast<PyObject**>(py::reinterpret_borrow<py::array>(out_).mutable_data());
}

void Mapper::set_obj(size_t i, PyObject* o) {
    PyObject* old = obj_[i];
    obj_[i] = o;
    Py_XDECREF(old);
}

namespace {
thread_local bool g_inner = false;
thread_local bool g_values_read = false;
}  // namespace

bool inner_result() { return g_inner; }
bool values_read() { return g_values_read; }
InnerResult::InnerResult(bool values_read) : was_(g_inner), was_read_(g_values_read) {
    g_inner = true;
    g_values_read = g_values_read || values_read;
}
InnerResult::~InnerResult() {
    g_inner = was_;
    g_values_read = was_read_;
}

// An object column's missing value as a result: None and NaN, the markers
// pandas' own text operations keep, as they are; any other missing value (a
// Decimal's NaN, a NaT, numpy's NaN of another width), and every one in an
// inner result, as each row gives it, pandas' NA. A new reference.
PyObject* Mapper::missing_result(PyObject* v) const {
    return Py_NewRef(!inner_ && (v == Py_None || PyFloat_Check(v)) ? v : na_.ptr());
}

void Mapper::missing(size_t i, PyObject* v) {
    ++nmissing_;
    if (kind_ == Kind::TEXT) {
        set_obj(i, missing_result(v));
        return;
    }
    plain_missing_ = plain_missing_ && (v == Py_None || PyFloat_Check(v));
    m_[i] = true;
    if (b_) b_[i] = true;  // the value pandas keeps under the mask
    if (i_) i_[i] = 1;
}

py::object Mapper::finish() {
    py::object like = col_.series;
    if (col_.string_dtype) {
        py::object arrays = pandas().attr("arrays");
        py::object arr;
        if (col_.nan_missing && kind_ != Kind::TEXT) {
            // NaN-marked texts: numbers with NaN where the text is missing, in
            // numpy's dtypes; truth values missing there too (pandas' nullable
            // ones), as each row gives a missing value for a missing text
            if (kind_ == Kind::BOOL) {
                for (size_t i = 0; i < col_.n; ++i) b_[i] = b_[i] && !m_[i];
                if (std::find(m_, m_ + col_.n, true) == m_ + col_.n) return series_like(values_, like);
                return series_like(arrays.attr("BooleanArray")(values_, mask_), like);
            }
            // (in an inner result, integers beside pandas' NA, as each row gives them)
            if (inner_) return series_like(arrays.attr("IntegerArray")(values_, mask_), like);
            py::object f = numpy().attr("empty")(static_cast<Py_ssize_t>(col_.n), py::arg("dtype") = "float64");
            auto* d = static_cast<double*>(py::reinterpret_borrow<py::array>(f).mutable_data());
            for (size_t i = 0; i < col_.n; ++i) d[i] = m_[i] ? std::nan("") : static_cast<double>(i_[i]);
            return series_like(f, like);
        }
        switch (kind_) {
            case Kind::TEXT:
                arr = arrays.attr("StringArray").attr("_simple_new")(out_, tc::attr(like, "dtype"));
                break;
            case Kind::BOOL: arr = arrays.attr("BooleanArray")(values_, mask_); break;
            case Kind::INT: arr = arrays.attr("IntegerArray")(values_, mask_); break;
        }
        py::object result = series_like(arr, like);
        // texts go back to the column's own storage and missing marker, truth
        // values and numbers of an Arrow column to Arrow's types
        py::handle dtype = kind_ == Kind::TEXT ? col_.result_dtype : kind_ == Kind::BOOL ? col_.bool_dtype : col_.int_dtype;
        // (an inner result's texts of a NaN-marked storage stay beside pandas' NA, as each row gives them)
        if (kind_ == Kind::TEXT && inner_ && col_.nan_missing) dtype = py::handle();
        if (dtype) result = tc::attr(result, "astype")(dtype);
        return result;
    }
    // Object input: what pandas' object conversion makes of the values.
    if (kind_ == Kind::TEXT) return series_like(out_, like);
    if (nmissing_ == 0) return series_like(values_, like);
    if (inner_) {
        // each row's values: numbers and truth values beside pandas' NA
        py::object arrays = pandas().attr("arrays");
        return series_like(arrays.attr(kind_ == Kind::BOOL ? "BooleanArray" : "IntegerArray")(values_, mask_), like);
    }
    if (kind_ == Kind::INT && plain_missing_ && nmissing_ < col_.n) {
        // integers with None / NaN among them become 64-bit floats
        py::object f = numpy().attr("empty")(static_cast<Py_ssize_t>(col_.n), py::arg("dtype") = "float64");
        auto* d = static_cast<double*>(py::reinterpret_borrow<py::array>(f).mutable_data());
        for (size_t i = 0; i < col_.n; ++i) d[i] = m_[i] ? std::nan("") : static_cast<double>(i_[i]);
        return series_like(f, like);
    }
    ensure_objects();
    for (size_t i = 0; i < col_.n; ++i) {
        PyObject* o;
        if (m_[i]) {
            o = missing_result(col_.at(i));
        } else if (kind_ == Kind::BOOL) {
            o = b_[i] ? Py_True : Py_False;
            Py_INCREF(o);
        } else {
            o = PyLong_FromLongLong(i_[i]);
            if (!o) throw py::error_already_set();
        }
        set_obj(i, o);
    }
    py::object result = out_;
    // Truth values beside missing values stay objects; numbers are converted
    // as pandas converts them.
    if (nmissing_ < col_.n && kind_ == Kind::INT) {
        result = call(stdlib("pandas._libs.lib", "maybe_convert_objects"), {out_.ptr()});
    }
    return series_like(result, like);
}

PyObject* call_method(PyObject* name, PyObject* s, std::initializer_list<PyObject*> args) {
    PyObject* argv[9];  // argv[0]: the free slot the offset flag allows the callee
    argv[1] = s;
    size_t n = 1;
    for (PyObject* a : args) argv[1 + n++] = a;
    return PyObject_VectorcallMethod(name, argv + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

py::object string_column(py::handle engine, py::handle row_count, py::handle col) {
    py::object pdx = own("get_pdx")(engine);
    return own("get_column")(pdx, row_count, "string", col);
}

py::object accessor(py::handle col, const char* name, std::initializer_list<py::handle> args) {
    py::list items;
    for (auto a : args) items.append(a);
    return tc::attr(tc::attr(col, "str"), name)(*py::tuple(items));
}

Py_ssize_t index_or(PyObject* v, Py_ssize_t none) {
    if (v == Py_None) return none;
    Py_ssize_t r = PyNumber_AsSsize_t(v, nullptr);
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

// A text from code points.
PyObject* text_from_ucs4(const Py_UCS4* buf, Py_ssize_t k, Py_UCS4 bits) {
    PyObject* r = PyUnicode_New(k, bits > 0xFFFF ? 0x10FFFF : bits);
    if (!r) return nullptr;
    switch (tc::new_chars(r).kind) {
        case PyUnicode_1BYTE_KIND: {
            Py_UCS1* o = tc::new_chars(r).ucs1();
            for (Py_ssize_t i = 0; i < k; ++i) o[i] = static_cast<Py_UCS1>(buf[i]);
            break;
        }
        case PyUnicode_2BYTE_KIND: {
            Py_UCS2* o = tc::new_chars(r).ucs2();
            for (Py_ssize_t i = 0; i < k; ++i) o[i] = static_cast<Py_UCS2>(buf[i]);
            break;
        }
        default: std::memcpy(tc::new_chars(r).ucs4(), buf, static_cast<size_t>(k) * sizeof(Py_UCS4));
    }
    return r;
}

void Arena::add_segment(size_t need) {
    if (!try_add_segment(need)) throw std::bad_alloc();
}

bool Arena::try_add_segment(size_t need) {
    const size_t cap = std::max(need, std::max<size_t>(size_t{1} << 18, 2 * cap_));
    if (used_ == kSegments) return false;  // 2**64 bytes: never reached
    const unsigned k = used_;
    auto* room = static_cast<unsigned char*>(std::malloc(cap));
    if (!room) return false;
    segments_[k].reset(room);
    caps_[k] = cap;
    held_ += cap;
    used_ = k + 1;
    last_ = k;
    base_ = segments_[k].get();
    cap_ = cap;
    size_ = 0;
    return true;
}

bool Arena::try_wide(size_t k) {
    const size_t n = std::max<size_t>({k, 2 * wide_n_, 1024});
    auto* room = static_cast<Py_UCS4*>(std::malloc(n * sizeof(Py_UCS4)));
    if (!room) return false;
    wide_.reset(room);
    wide_n_ = n;
    return true;
}

void Arena::clear() {
    if (used_ > 1) {
        // the largest (the last) stays, as segment 0
        segments_[0] = std::move(segments_[last_]);
        caps_[0] = caps_[last_];
        for (unsigned k = 1; k < used_; ++k) {
            segments_[k].reset();
            caps_[k] = 0;
        }
        used_ = 1;
        held_ = caps_[0];
    }
    last_ = 0;
    base_ = segments_[0].get();
    cap_ = caps_[0];
    size_ = 0;
}

void BuildSpace::prepare(unsigned parts, size_t n) {
    if (arenas.size() < parts) arenas.resize(parts);
    for (auto& a : arenas) a.clear();
    if (built.size() < n) built.resize(n);
}

void BuildSpace::release() {
    // an arena of up to 4 MiB is kept, a larger one given back (the row
    // results are bounded by the block of run_built)
    for (auto& a : arenas) {
        if (a.capacity() > (size_t{4} << 20)) a.free();
    }
}

BuildSpace& build_space() {
    static BuildSpace* space = new BuildSpace();  // lives as long as the process
    return *space;
}

PyObject* make_text(PyObject* s, const Built& b, const Arena& a) {
    if (b.len < 0) return Py_NewRef(s);  // the text itself (of the host type: no subclass is mapped)
    PyObject* r = PyUnicode_New(b.len, b.maxchar);
    if (r && b.len) std::memcpy(tc::new_chars(r).data, a.at(b.off), static_cast<size_t>(b.len) * tc::new_chars(r).kind);
    return r;
}

void check_pattern(py::handle pat) {
    if (PyUnicode_Check(pat.ptr()) && tc::chars(pat).length > 1000) {
        tc::raise(PyExc_ValueError, "pattern is longer than 1000 characters");
    }
}

bool is_literal_pattern(py::handle pat) {
    if (!PyUnicode_Check(pat.ptr())) return false;
    const int kind = tc::chars(pat).kind;
    const void* data = tc::chars(pat).data;
    const Py_ssize_t n = tc::chars(pat).length;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch == 0 || (ch < 128 && std::strchr(".^$*+?{}[]\\|()", static_cast<int>(ch)))) return false;
    }
    return true;
}

// ---- character tables ------------------------------------------------------------
namespace chars {
namespace {

constexpr size_t kAllBlocks = 0x110000 >> 8;

// The tables of blocks [from, to): index entries of those blocks (from the
// first), their distinct blocks and the full mappings they point into.
struct Tables {
    std::vector<uint16_t> flag_index, map_index[4];
    std::vector<uint16_t> flag_blocks;
    std::vector<int32_t> map_blocks[4];
    std::vector<Py_UCS4> special;
    Lookup lookup{};
};

// Adds `block` (256 entries) to `blocks` unless an equal block is there; the
// block's number. Neighbouring blocks are often equal (unassigned planes, CJK
// ideographs), so the last block is compared first; the others are found by
// a hash of their content.
template <class T>
uint16_t chars_intern_block(std::vector<T>& blocks, std::unordered_multimap<size_t, uint16_t>& seen,
                            uint16_t& last, const T* block) {
    constexpr size_t kBytes = 256 * sizeof(T);
    auto equal_to = [&](uint16_t number) {
        return std::memcmp(blocks.data() + static_cast<size_t>(number) * 256, block, kBytes) == 0;
    };
    if (!blocks.empty() && equal_to(last)) return last;
    const size_t h = std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(block), kBytes));
    auto [from, to] = seen.equal_range(h);
    for (auto it = from; it != to; ++it) {
        if (equal_to(it->second)) return last = it->second;
    }
    last = static_cast<uint16_t>(blocks.size() / 256);
    blocks.insert(blocks.end(), block, block + 256);
    seen.emplace(h, last);
    return last;
}

// Interns blocks in block order into one set of tables.
struct Interner {
    explicit Interner(Tables& tables) : t(tables) {}
    Tables& t;
    std::unordered_multimap<size_t, uint16_t> seen_flags, seen_map[4];
    uint16_t last_flags = 0, last_map[4] = {};
    uint16_t flags(const uint16_t* block) { return chars_intern_block(t.flag_blocks, seen_flags, last_flags, block); }
    uint16_t map(int m, const int32_t* block) { return chars_intern_block(t.map_blocks[m], seen_map[m], last_map[m], block); }
    void add(const uint16_t* flag_block, const int32_t* const (&map_blocks)[4]) {
        t.flag_index.push_back(flags(flag_block));
        for (int m = 0; m < 4; ++m) t.map_index[m].push_back(map(m, map_blocks[m]));
    }
};

// The host's classes and mappings of the code points of blocks [from, to).
Tables chars_build(size_t from, size_t to) {
    Tables t;
    t.flag_index.reserve(to - from);
    for (auto& ix : t.map_index) ix.reserve(to - from);
    Interner in(t);
    uint16_t fblock[256];
    int32_t mblock[4][256];
    const int32_t* const maps[4] = {mblock[0], mblock[1], mblock[2], mblock[3]};
    for (size_t b = from; b < to; ++b) {
        for (Py_UCS4 j = 0; j < 256; ++j) {
            const Py_UCS4 c = static_cast<Py_UCS4>(b << 8) | j;
            uint16_t f = 0;
            if (_PyUnicode_IsCased(c)) f |= CASED;
            if (_PyUnicode_IsCaseIgnorable(c)) f |= CASE_IGNORABLE;
            if (Py_UNICODE_ISUPPER(c)) f |= UPPER;
            if (Py_UNICODE_ISLOWER(c)) f |= LOWER;
            if (Py_UNICODE_ISTITLE(c)) f |= TITLE;
            if (Py_UNICODE_ISSPACE(c)) f |= SPACE;
            if (Py_UNICODE_ISALNUM(c)) f |= ALNUM;
            if (Py_UNICODE_ISALPHA(c)) f |= ALPHA;
            if (Py_UNICODE_ISDIGIT(c)) f |= DIGIT;
            if (Py_UNICODE_ISNUMERIC(c)) f |= NUMERIC;
            if (Py_UNICODE_ISDECIMAL(c)) f |= DECIMAL;
            fblock[j] = f;
            for (int m = 0; m < 4; ++m) {
                Py_UCS4 mapped[3];
                int n = 0;
                switch (m) {
                    case TO_UPPER: n = _PyUnicode_ToUpperFull(c, mapped); break;
                    case TO_LOWER: n = c == 0x3A3 ? 0 : _PyUnicode_ToLowerFull(c, mapped); break;
                    case TO_TITLE: n = _PyUnicode_ToTitleFull(c, mapped); break;
                    default: n = _PyUnicode_ToFoldedFull(c, mapped); break;
                }
                if (n == 1) {
                    mblock[m][j] = (static_cast<int32_t>(mapped[0]) - static_cast<int32_t>(c)) * 2;
                } else {
                    mblock[m][j] = static_cast<int32_t>(t.special.size()) * 2 + 1;
                    t.special.push_back(static_cast<Py_UCS4>(n));
                    t.special.insert(t.special.end(), mapped, mapped + n);
                }
            }
        }
        in.add(fblock, maps);
    }
    return t;
}

// The tables of blocks [0, blocks), parts of them read on several threads and
// joined in block order: the same tables as one pass over them gives. A part's
// full mappings follow those of the parts before it, so a block's entries of
// full mappings move by what those hold; such a block is unlike any other
// (each full mapping is one code point's own), so joining finds the same
// equal blocks one pass finds.
Tables chars_build_joined(size_t blocks) {
    const size_t parts = tc::parts_of(blocks, 64, 8);
    if (parts <= 1) return chars_build(0, blocks);
    std::vector<Tables> read(parts);
    std::atomic<bool> failed{false};
    tc::in_parts(blocks, parts, [&](size_t p, size_t b, size_t e) {
        try {
            read[p] = chars_build(b, e);
        } catch (const std::bad_alloc&) {
            failed.store(true, std::memory_order_relaxed);
        }
    });
    if (failed.load(std::memory_order_relaxed)) throw std::bad_alloc();
    Tables t;
    t.flag_index.reserve(blocks);
    for (auto& ix : t.map_index) ix.reserve(blocks);
    Interner in(t);
    int32_t mblock[256];
    for (size_t p = 0; p < parts; ++p) {
        const Tables& r = read[p];
        const auto moved = static_cast<int32_t>(t.special.size()) * 2;
        // the number each of the part's blocks has in the whole, once found
        constexpr int32_t kUnseen = -1;
        std::vector<int32_t> flags_as(r.flag_blocks.size() / 256, kUnseen), maps_as[4];
        for (int m = 0; m < 4; ++m) maps_as[m].assign(r.map_blocks[m].size() / 256, kUnseen);
        for (size_t k = 0; k < r.flag_index.size(); ++k) {
            int32_t& f = flags_as[r.flag_index[k]];
            if (f == kUnseen) f = in.flags(r.flag_blocks.data() + static_cast<size_t>(r.flag_index[k]) * 256);
            t.flag_index.push_back(static_cast<uint16_t>(f));
            for (int m = 0; m < 4; ++m) {
                int32_t& g = maps_as[m][r.map_index[m][k]];
                if (g == kUnseen) {
                    const int32_t* from = r.map_blocks[m].data() + static_cast<size_t>(r.map_index[m][k]) * 256;
                    for (size_t j = 0; j < 256; ++j) mblock[j] = from[j] + ((from[j] & 1) ? moved : 0);
                    g = in.map(m, mblock);
                }
                t.map_index[m].push_back(static_cast<uint16_t>(g));
            }
        }
        t.special.insert(t.special.end(), r.special.begin(), r.special.end());
    }
    return t;
}

Tables chars_built(size_t blocks) {
    Tables t = chars_build_joined(blocks);
    Lookup& l = t.lookup;
    l.flags0 = t.flag_blocks.data();
    l.flag_index = t.flag_index.data();
    l.flag_blocks = t.flag_blocks.data();
    for (int m = 0; m < 4; ++m) {
        l.map0[m] = t.map_blocks[m].data();
        l.map_index[m] = t.map_index[m].data();
        l.map_blocks[m] = t.map_blocks[m].data();
    }
    l.special = t.special.data();
    return t;
}

}  // namespace

Lookup lookup_of_width(size_t bytes) {
    // (each made once, by whichever thread asks first; the others wait for it)
    if (bytes == 1) {
        static const Tables narrow = chars_built(1);
        return narrow.lookup;
    }
    if (bytes == 2) {
        static const Tables basic = chars_built(0x10000 >> 8);
        return basic.lookup;
    }
    static const Tables all = chars_built(kAllBlocks);
    return all.lookup;
}

}  // namespace chars

}  // namespace tablecraft2::text

namespace tablecraft2 {
void add_text_bodies(std::vector<BodyEntry>& out) {
    add_text_case_bodies(out);
    add_text_substr_bodies(out);
    add_text_find_bodies(out);
    add_text_join_bodies(out);
}
}  // namespace tablecraft2
