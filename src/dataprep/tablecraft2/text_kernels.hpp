// Whole-column loops for the vectorised text forms. A pandas column of object
// dtype or of pandas' "string" dtype (python storage) is read straight from its
// object array; every text element goes through a C++ function, and the result
// is built as the column's `.str` accessor builds it:
//   - "string" input: a "string" / nullable boolean / Int64 column, pd.NA where
//     the input is missing;
//   - object input: a missing None or NaN kept (any other missing value gives
//     pd.NA, as each row does), then pandas' own object conversion (bool /
//     int64 / float64 when the values allow it).
// A column holding a value that is neither a text (of the host text type
// itself, as the per-row forms take texts) nor missing (a number, a truth
// value, bytes, a list, a text of a subclass) is not mapped: the machinery
// raises NotTexts, and the function's per-row form gives each row what it
// gives that row's own value, refusals included (see formula_call).
// Other "string" storages and missing markers, and pyarrow's string types
// (ArrowDtype), are read as python storage and the results given back in the
// dtypes pandas gives that column (see any_text_column).
// Any other column (other engines, numbers) gets std::nullopt: the caller then
// takes the pandas accessor itself.
#pragma once

#include "tablecraft2.hpp"
#include "regex_engine.hpp"
#include "regexdeadline.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace tablecraft2::text {

enum class Kind { TEXT, BOOL, INT };

// The object array behind a text column.
struct TextColumn {
    py::object series;
    py::object values;  // 1-D object ndarray
    bool string_dtype = false;
    // A "string" column of another storage or missing marker, or an Arrow
    // text column, read as "string" (python storage): its dtype, which text
    // results take back, and for an Arrow column the dtypes of truth values
    // and numbers pandas gives it.
    py::object result_dtype, bool_dtype, int_dtype;
    bool nan_missing = false;  // that dtype marks missing values with NaN
    size_t n = 0;
    const char* data = nullptr;
    Py_ssize_t stride = 0;
    PyObject* at(size_t i) const { return *reinterpret_cast<PyObject* const*>(data + static_cast<Py_ssize_t>(i) * stride); }
};

std::optional<TextColumn> text_column(py::handle col);
// The same for every pandas text column: one of pandas' other text storages
// (Arrow, NaN-marked) and pyarrow's string and large_string columns are first
// converted to "string" (python storage), so that their texts meet the host's
// own operations and `re` too.
std::optional<TextColumn> any_text_column(py::handle col);
// Raised for an object column's value that is neither a text nor missing: no
// whole-column loop gives each row's meaning for it, so the vectorised form
// that read the column gives way to its per-row form, row by row.
struct NotTexts : std::runtime_error {
    NotTexts() : std::runtime_error("a text column holds a value that is no text") {}
};
// Raises NotTexts for a pandas column whose storage holds no texts (numbers,
// truth values, dates and times: numpy's, pandas' nullable ones, Arrow's; a
// category column by its categories' storage): each row's form takes its own
// value there.
void refuse_storage_without_texts(py::handle col);
// The same, and NotTexts for an object column holding a value that is neither
// a text nor missing: for the forms that read a text column without the
// machinery below.
void refuse_values_but_texts(py::handle col);
// A categorical pandas column's values as an object column (the accessor
// gives a categorical column the results of that column); null for any other.
py::object categorical_values(py::handle col);
// The texts of any pandas text column, or of a categorical column's values.
std::optional<TextColumn> column_texts(py::handle col);

// Whether `v` (not a text) is a missing value as pandas' isna sees it;
// `na` is pandas' NA and `checknull` pandas' own test for the rare rest.
bool is_missing(PyObject* v, PyObject* na, PyObject* checknull);
// The same, pandas' own objects looked up for the one call.
bool is_missing_cell(PyObject* v);

// The text of a per-row form named `args`, which takes a float there too: a
// missing cell (None, NaN, pandas' NA) gives pandas' missing value, another
// float what `number_result` makes; nothing for anything else (the form works
// on its text).
template <class F>
std::optional<py::object> args_not_text(PyObject* v, F&& number_result) {
    if (PyUnicode_Check(v)) return std::nullopt;
    if (is_missing_cell(v)) return tc::lookup("pandas", "NA");
    if (PyFloat_CheckExact(v)) return py::object(number_result());
    return std::nullopt;
}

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

// Texts of equal characters that are objects of their own (a column built by
// joining texts, or read by a reader that shares nothing) give one result:
// a small table keeps the last text met in each slot, by a hash of its
// characters, and the row whose result it gave. The forms that take it map a
// text by its characters alone. A column whose first kProbe texts meet fewer
// than one in eight of their equals there leaves the table aside.
// `text_hash`: the length, the width and up to 32 bytes from each end.
inline uint64_t text_hash(PyObject* s) {
    const tc::Chars cs = tc::chars(s);
    const auto kind = static_cast<size_t>(cs.kind);
    const size_t bytes = static_cast<size_t>(cs.length) * kind;
    const auto* d = static_cast<const unsigned char*>(cs.data);
    uint64_t h = (bytes * 0x9E3779B97F4A7C15ull) ^ kind;
    const size_t head = std::min<size_t>(bytes, 32);
    for (size_t i = 0; i < head; ++i) h = (h ^ d[i]) * 0x100000001B3ull;
    for (size_t i = std::max(head, bytes > 32 ? bytes - 32 : size_t{0}); i < bytes; ++i) h = (h ^ d[i]) * 0x100000001B3ull;
    return h ^ (h >> 31);
}
// Whether two texts (of the host text type itself) hold the same characters.
inline bool same_text(PyObject* a, PyObject* b) {
    const tc::Chars ca = tc::chars(a), cb = tc::chars(b);
    const Py_ssize_t n = ca.length;
    return n == cb.length && ca.kind == cb.kind &&
           std::memcmp(ca.data, cb.data, static_cast<size_t>(n) * ca.kind) == 0;
}
constexpr size_t kShortColumn = 256;  // rows below which a column takes no such table
struct EqualTexts {
    // buckets of four places by hash, the text met last first
    static constexpr size_t kBuckets = 2048, kWays = 4;
    struct Entry {
        PyObject* text = nullptr;
        size_t row = 0;
        uint64_t hash = 0;
    };
    Entry slots[kBuckets * kWays];
    // The row whose result `v` takes (a text of the same characters met
    // before), or SIZE_MAX; `h` is v's hash, for `add`.
    size_t find(PyObject* v, uint64_t& h) const {
        h = text_hash(v);
        const Entry* e = slots + (static_cast<size_t>(h) & (kBuckets - 1)) * kWays;
        for (size_t w = 0; w < kWays && e[w].text; ++w) {
            if (e[w].hash == h && same_text(e[w].text, v)) return e[w].row;
        }
        return SIZE_MAX;
    }
    void add(PyObject* v, uint64_t h, size_t row) {
        Entry* e = slots + (static_cast<size_t>(h) & (kBuckets - 1)) * kWays;
        for (size_t w = kWays - 1; w > 0; --w) e[w] = e[w - 1];
        e[0] = Entry{v, row, h};
    }
};

// ---- texts built away from the interpreter -----------------------------------
// Memory a helper thread asks for raises nothing: an exception thrown there
// makes the C++ runtime ask for storage of that thread's own, and a failure of
// that ends the process (the runtime's operator new of std::nothrow throws
// inside too). It is taken from std::malloc, and std::free gives it back.
struct Freed {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
struct Unmade {
    void operator()(T* p) const {
        p->~T();
        std::free(p);
    }
};
template <class T>
using Made = std::unique_ptr<T, Unmade<T>>;
// A T (its constructor raises nothing) in such memory, null without it.
template <class T>
Made<T> make_softly() {
    void* p = std::malloc(sizeof(T));
    return Made<T>(p ? new (p) T() : nullptr);
}

// A store of built texts: characters of width 1, 2 or 4, each text starting
// at an offset aligned to 4; a thread of the column loop has its own.
// What is stored never moves until clear(): when the room runs out a new
// segment (at least twice the last) is added and the old ones stay, so
// another thread may copy texts out of the store while its owner adds more
// (the owner publishes each text, with a release store, before the reader
// looks at it). An offset names its segment in its top bits.
class Arena {
public:
    // Room for `k` characters of type T at the end; `off` is where it starts.
    template <class T>
    T* room(size_t k, size_t& off) {
        size_t at = (size_ + 3) & ~size_t{3};
        if (at + k * sizeof(T) > cap_) {
            add_segment(k * sizeof(T));
            at = 0;
        }
        size_ = at + k * sizeof(T);
        off = (static_cast<size_t>(last_) << kSegmentShift) | at;
        return reinterpret_cast<T*>(base_ + at);
    }
    // Gives back what was taken from `off` on (an offset of the last room).
    void drop(size_t off) { size_ = off & kPlaceMask; }
    // Makes sure that rooms of up to `bytes` bytes in all (from here on,
    // rooms given back with drop() not counted) and wide(points) take no new
    // memory; false when that memory cannot be had. Raises nothing (see
    // Freed): a helper thread asks for its memory this way.
    bool reserve(size_t bytes, size_t points) {
        if (((size_ + 3) & ~size_t{3}) + bytes > cap_ && !try_add_segment(bytes)) return false;
        return points <= wide_n_ || try_wide(points);
    }
    // Empties the store; the largest segment is kept for the next texts.
    void clear();
    // The bytes held in all segments.
    size_t capacity() const { return held_; }
    void free() {
        for (unsigned k = 0; k < kSegments; ++k) {
            segments_[k].reset();
            caps_[k] = 0;
        }
        base_ = nullptr;
        size_ = cap_ = held_ = 0;
        last_ = 0;
        used_ = 0;
        wide_.reset();
        wide_n_ = 0;
    }
    const unsigned char* at(size_t off) const {
        return segments_[off >> kSegmentShift].get() + (off & kPlaceMask);
    }
    // Scratch room for code points, `k` of them (contents not kept).
    Py_UCS4* wide(size_t k) {
        if (wide_n_ < k && !try_wide(k)) [[unlikely]] throw std::bad_alloc();
        return wide_.get();
    }

private:
    static constexpr unsigned kSegmentShift = 56, kSegments = 64;
    static constexpr size_t kPlaceMask = (size_t{1} << kSegmentShift) - 1;
    void add_segment(size_t need);
    bool try_add_segment(size_t need);
    bool try_wide(size_t k);
    // Fixed places: a reader finds a segment without touching anything the
    // owner may change meanwhile.
    std::unique_ptr<unsigned char[], Freed> segments_[kSegments];
    size_t caps_[kSegments] = {};
    unsigned char* base_ = nullptr;  // the segment being filled
    size_t size_ = 0, cap_ = 0;      // of that segment
    size_t held_ = 0;
    unsigned last_ = 0, used_ = 0;  // the segment being filled; segments in use
    std::unique_ptr<Py_UCS4[], Freed> wide_;
    size_t wide_n_ = 0;
};

// One built text: `len` characters at `off` of the arena, in the width the
// host gives a text whose largest character is `maxchar` (any value below the
// same width limit does); len < 0: the input text itself, unchanged.
struct Built {
    size_t off = 0;
    Py_ssize_t len = -1;
    Py_UCS4 maxchar = 0;
    static Built same() { return Built{}; }
};

// `k` characters of `src` (any width), or-ed together in `bits`, stored in
// the width the host gives them. `src` must not lie in the arena.
template <class T>
Built store(Arena& a, const T* src, Py_ssize_t k, Py_UCS4 bits) {
    Built b;
    b.len = k;
    b.maxchar = bits > 0x10FFFF ? 0x10FFFF : bits;
    auto copy = [&](auto* out) {
        for (Py_ssize_t i = 0; i < k; ++i) out[i] = static_cast<std::remove_pointer_t<decltype(out)>>(src[i]);
    };
    if (bits < 0x100) copy(a.room<Py_UCS1>(static_cast<size_t>(k), b.off));
    else if (bits < 0x10000) copy(a.room<Py_UCS2>(static_cast<size_t>(k), b.off));
    else copy(a.room<Py_UCS4>(static_cast<size_t>(k), b.off));
    return b;
}

// The text object of a built text (`s` its input): a new reference, nullptr
// with the error set.
PyObject* make_text(PyObject* s, const Built& b, const Arena& a);

// The arenas and row results of Mapper::run_built, kept from call to call
// (only a thread holding the GIL uses them) so that their memory is not
// asked for again every time.
struct BuildSpace {
    std::vector<Arena> arenas;
    std::vector<Built> built;
    // room for `parts` arenas (emptied) and `n` rows
    void prepare(unsigned parts, size_t n);
    // gives back what one call left larger than is kept between calls
    void release();
};
BuildSpace& build_space();

// fn(s, arena) -> Built for one text, on the calling thread: a new reference.
template <class F>
PyObject* built_one(PyObject* s, F&& fn) {
    thread_local Arena arena;
    arena.clear();
    PyObject* r = make_text(s, fn(s, arena), arena);
    if (arena.capacity() > (size_t{1} << 20)) arena.free();  // a long text's room is not kept
    return r;
}

// While a text form's result is one that another form or an operator takes
// (an InnerResult lives), the missing cells of an object column give what
// each row gives them, pandas' NA (truth values and numbers in pandas'
// nullable storages), not the column's own markers, which a result the
// formula gives itself keeps as pandas' `.str` keeps them.
bool inner_result();
// While a form's values are read by their own kinds, as each row reads them
// (their texts, their types: an InnerResult made with `values_read` lives), a
// form that would meet values of different number types (a flag, an integer,
// a float) in one type gives each row's own values instead: STR of each row's
// integer 2 is "2", never the "2.0" of a float column.
bool values_read();
class InnerResult {
public:
    explicit InnerResult(bool values_read = false);
    ~InnerResult();
    InnerResult(const InnerResult&) = delete;
    InnerResult& operator=(const InnerResult&) = delete;

private:
    bool was_, was_read_;
};

// The column machinery: `fn` maps one text (an instance of the host text
// type) to its result; an element of an object column that is neither text
// nor missing raises NotTexts.
class Mapper {
public:
    Mapper(const TextColumn& c, Kind k);
    template <class F>
    py::object run(F&& fn) {
        // Texts of a column are often one object repeated (pandas' readers
        // share equal texts): the result of the last object seen in each slot
        // of a small table is used again for the same object.
        // A column of distinct objects gains nothing from the table: when
        // fewer than one in eight of the first kProbe rows found their
        // object there, the table is left aside for the rest.
        // Texts of equal characters in objects of their own give one result
        // too (see EqualTexts), where `fn` maps a text by its characters.
        constexpr size_t kSlots = 1024, kProbe = 4096;
        PyObject* seen[kSlots] = {};
        Elem done[kSlots] = {};
        bool memo = kind_ == Kind::TEXT;
        // (a short column gains nothing from the table of equal texts)
        std::unique_ptr<EqualTexts> equal(memo && col_.n >= kShortColumn ? new EqualTexts : nullptr);
        size_t hits = 0;
        for (size_t i = 0; i < col_.n; ++i) {
            PyObject* v = col_.at(i);
            if (i + kAhead < col_.n) prefetch_text(col_.at(i + kAhead));
            if (i == kProbe && memo && hits * 8 < kProbe) memo = false;
            if (PyUnicode_CheckExact(v)) {
                if (memo) {
                    const size_t slot = (reinterpret_cast<uintptr_t>(v) >> 4) & (kSlots - 1);
                    if (seen[slot] == v) {
                        ++hits;
                        Py_INCREF(done[slot].obj);
                        put(i, done[slot]);
                        continue;
                    }
                    uint64_t h = 0;
                    const size_t like = equal ? equal->find(v, h) : SIZE_MAX;
                    if (like != SIZE_MAX) {
                        ++hits;
                        PyObject* o = obj_[like];
                        Py_INCREF(o);
                        put(i, Elem{o, 0});
                        seen[slot] = v;
                        done[slot] = Elem{o, 0};
                        continue;
                    }
                    Elem e = fn(v);
                    put(i, e);
                    seen[slot] = v;
                    done[slot] = e;  // borrowed: the result array holds it
                    if (equal) equal->add(v, h, i);
                } else {
                    put(i, fn(v));
                }
            } else if (is_missing(v, na_.ptr(), checknull_.ptr())) {
                missing(i, v);
            } else {
                throw NotTexts();
            }
        }
        return finish();
    }

    // As run, for a text result that fn(s, arena) -> Built builds without
    // the interpreter: in large columns helper threads build the results
    // while this thread makes the text objects.
    template <class F>
    py::object run_built(F&& fn);

private:
    void set_obj(size_t i, PyObject* o);
    void put(size_t i, Elem e) {
        if (kind_ == Kind::TEXT) {
            set_obj(i, e.obj);
        } else if (kind_ == Kind::BOOL) {
            b_[i] = e.num != 0;
        } else {
            i_[i] = e.num;
        }
    }
    PyObject* missing_result(PyObject* v) const;
    void missing(size_t i, PyObject* v);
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
    py::object na_, checknull_;
    size_t nmissing_ = 0;
    bool plain_missing_ = true;  // every missing value is None or a float
    bool inner_ = inner_result();
};

template <class F>
py::object Mapper::run_built(F&& fn) {
    // Helper threads build the results of the texts into arenas of their
    // own, chunk by chunk (see in_order); this thread makes the text objects
    // from them in row order meanwhile, and builds a chunk itself (into an
    // arena of its own) when no helper has taken it yet. The column goes in
    // blocks of at most kBlock rows, which bounds the memory of a call. Texts
    // that are one object repeated are built once per worker (the last object
    // seen in each slot of a small table, which each worker makes for itself
    // when it takes its first chunk) and made once; a worker that finds fewer
    // than one in eight of its first kProbe texts there leaves the table aside.
    // Elements that are not texts and not plainly missing are settled after
    // the helpers have ended (pandas' test of a missing value runs the host's
    // code, which could let the GIL go).
    // A helper asks for the memory of a text before it builds it (fn takes
    // at most kRoom bytes of the arena a character of its text, the longest
    // case mapping's 3 code points of 4 bytes, and 3 code points of scratch):
    // one that cannot have it gives the chunk back to this thread, which
    // builds it and raises MemoryError where the memory is not there.
    constexpr size_t kSlots = 1024, kProbe = 4096, kRowsPerHelper = 16384, kChunk = 2048, kBlock = size_t{1} << 20;
    constexpr Py_ssize_t kNotText = -2, kCopy = -3, kUnready = -4;  // Built::len of rows that are no built text
    constexpr size_t kRoom = 12, kScratch = 3;
    struct Memo {
        PyObject* seen[kSlots] = {};
        size_t where[kSlots] = {};
        size_t rows = 0, hits = 0;
        bool on = true;
        Made<EqualTexts> equal;  // texts of equal characters (fn maps a text by its characters)
    };
    BuildSpace& space = build_space();
    std::vector<size_t> later;  // rows settled at the end
    // texts not ready (see tc::text_ready): no helper may convert them, so
    // they are built here once the helpers of their block have ended
    std::vector<size_t> unready;
    // what the blocks leave larger than is kept goes back as the call ends,
    // by an error too (no block is then under way on any thread: each holds
    // the GIL throughout)
    struct Release {
        BuildSpace& space;
        ~Release() { space.release(); }
    } release{space};
    for (size_t first = 0; first < col_.n; first += kBlock) {
        const size_t n = std::min(kBlock, col_.n - first);
        const unsigned helpers = helper_count(n, kRowsPerHelper);
        space.prepare(helpers + 1, n);
        Built* built = space.built.data();
        std::vector<Made<Memo>> memos(helpers + 1);  // one a worker, made by that worker
        PyObject* const na = na_.ptr();
        auto produce = [&](unsigned h, size_t begin, size_t end) {
            Arena& arena = space.arenas[h];
            const bool helper = h != helpers;
            if (!memos[h]) {
                memos[h] = make_softly<Memo>();
                if (!memos[h]) {
                    if (helper) return false;
                    throw std::bad_alloc();
                }
                // (without the table of equal texts where its memory is not there)
                if (n >= kShortColumn) memos[h]->equal = make_softly<EqualTexts>();
            }
            Memo& memo = *memos[h];
            for (size_t j = begin; j < end; ++j) {
                // None and NA are told by their address, never read: the
                // calling thread writes their counts all the time
                if (j + kAhead < end) {
                    PyObject* ahead = col_.at(first + j + kAhead);
                    if (ahead != Py_None && ahead != na) prefetch_text(ahead);
                }
                PyObject* v = col_.at(first + j);
                Built& b = built[j];
                if (v == Py_None || v == na || !PyUnicode_CheckExact(v)) {
                    b.len = kNotText;
                    continue;
                }
                if (!tc::text_ready(v)) [[unlikely]] {  // made ready and built once the helpers end
                    b.len = kUnready;
                    continue;
                }
                if (memo.on) {
                    if (++memo.rows == kProbe && memo.hits * 8 < kProbe) memo.on = false;
                    const size_t slot = (reinterpret_cast<uintptr_t>(v) >> 4) & (kSlots - 1);
                    if (memo.seen[slot] == v) {
                        ++memo.hits;
                        b.len = kCopy;
                        b.off = memo.where[slot];
                        continue;
                    }
                    uint64_t hash = 0;
                    const size_t like = memo.equal ? memo.equal->find(v, hash) : SIZE_MAX;
                    if (like != SIZE_MAX) {
                        ++memo.hits;
                        b.len = kCopy;
                        b.off = like;
                        memo.seen[slot] = v;
                        memo.where[slot] = b.off;
                        continue;
                    }
                    memo.seen[slot] = v;
                    memo.where[slot] = first + j;
                    if (memo.equal) memo.equal->add(v, hash, first + j);
                }
                if (helper) {
                    const auto chars = static_cast<size_t>(tc::chars(v).length);
                    if (!arena.reserve(kRoom * chars + 4, kScratch * chars)) return false;
                }
                b = fn(v, arena);
            }
            return true;
        };
        auto consume = [&](unsigned h, size_t begin, size_t end) {
            const Arena& arena = space.arenas[h];
            for (size_t j = begin; j < end; ++j) {
                const size_t i = first + j;
                PyObject* v = col_.at(i);
                const Built& b = built[j];
                // asked for ahead: an input text given back (its count is
                // written), else the built characters
                if (j + kAhead < end) {
                    const Built& ahead = built[j + kAhead];
                    if (ahead.len == -1) __builtin_prefetch(col_.at(i + kAhead), 1);
                    else if (ahead.len >= 0) __builtin_prefetch(arena.at(ahead.off));
                }
                PyObject* o;
                if (b.len == kUnready) {
                    unready.push_back(i);
                    continue;
                }
                if (b.len == kNotText) {
                    if (v == Py_None || v == na_.ptr() ||
                        (PyFloat_Check(v) && std::isnan(PyFloat_AS_DOUBLE(v)))) {
                        missing(i, v);
                    } else {
                        later.push_back(i);
                    }
                    continue;
                }
                if (b.len == kCopy) {
                    o = obj_[b.off];
                    Py_INCREF(o);
                } else {
                    o = make_text(v, b, arena);
                    if (!o) throw py::error_already_set();
                }
                obj_[i] = o;  // (each slot of the result starts empty and is filled once)
            }
        };
        in_order(n, kChunk, helpers, produce, consume);
        for (size_t i : unready) {
            PyObject* o = built_one(col_.at(i), fn);
            if (!o) throw py::error_already_set();
            put(i, Elem{o, 0});
        }
        unready.clear();
    }
    for (size_t i : later) {
        PyObject* v = col_.at(i);
        if (is_missing(v, na_.ptr(), checknull_.ptr())) {
            missing(i, v);
        } else {
            throw NotTexts();
        }
    }
    return finish();
}

// Maps `col` with `fn` when it is a column this machinery reads, else nullopt.
template <class F>
std::optional<py::object> map_column(py::handle col, Kind kind, F&& fn) {
    auto c = any_text_column(col);
    if (!c) {
        refuse_storage_without_texts(col);
        return std::nullopt;
    }
    Mapper m(*c, kind);
    return m.run(fn);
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

// pandas and get_column as the template does it: a column as it is, a constant
// as a "string" column of `row_count` rows.
py::object string_column(py::handle engine, py::handle row_count, py::handle col);
// col.str.<name>(*args): the accessor itself, for columns the machinery does
// not read.
py::object accessor(py::handle col, const char* name, std::initializer_list<py::handle> args = {});

// An index value clamped to the Py_ssize_t range (None gives `none`), as the
// host's slice and search indices are read.
Py_ssize_t index_or(PyObject* v, Py_ssize_t none);

// Room for `n` code points: on the stack for a short text, else on the heap.
class CodePoints {
public:
    explicit CodePoints(size_t n) : data_(n > kStack ? (heap_.reset(new Py_UCS4[n]), heap_.get()) : stack_) {}
    Py_UCS4* data() { return data_; }

private:
    static constexpr size_t kStack = 512;
    Py_UCS4 stack_[kStack];
    std::unique_ptr<Py_UCS4[]> heap_;
    Py_UCS4* data_;
};

// A text of the `k` code points of `buf`; `bits`: every code point of them
// or-ed together (the highest bit is that of the largest, and the text's form
// depends on nothing else). A new reference.
PyObject* text_from_ucs4(const Py_UCS4* buf, Py_ssize_t k, Py_UCS4 bits);

// s.upper() (the host's full mapping; ASCII on its bytes): a new reference.
PyObject* upper_text(PyObject* s);
// The most characters any case mapping of `s` can give (upper, lower, title,
// casefold, swapcase, capitalize, and any chain of them): each character
// counts the longest of its full mappings (up to 3: "\uFB03" gives "FFI"). The
// characters such a mapping gives never count more than the one they came from.
double cased_length(PyObject* s);

// ---- the host's character rules as tables -----------------------------------
// Case mappings and character classes of every code point 0..0x10FFFF, read
// once (at first use) from the host interpreter's own Unicode database, the
// one its text methods (upper, lower, title, casefold, strip, isalpha ...)
// consult, so the loops below give exactly the host's results without a call
// per character. Two-level tables: a block of 256 code points per index
// entry, equal blocks stored once. A text's characters are read through the
// tables of its own width (lookup<In>): those of one-byte texts hold block 0
// alone, those of two-byte texts the first 256 blocks, those of four-byte
// texts all 4352; each is read from the database the first time a text of
// its width asks, so a process that meets only narrow texts never reads the
// rest.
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

// The tables of the code points of one width, made on first use, by any
// thread (no Python code runs while they are made, and the GIL is not
// needed): `In` the character type of the text read (Py_UCS1, Py_UCS2 or
// Py_UCS4), so that every character of it has its block.
Lookup lookup_of_width(size_t bytes);
template <class In>
Lookup lookup() {
    static_assert(std::is_same_v<In, Py_UCS1> || std::is_same_v<In, Py_UCS2> || std::is_same_v<In, Py_UCS4>);
    return lookup_of_width(sizeof(In));
}

}  // namespace chars

// Maps `col` with a text builder fn(s, arena) -> Built (Mapper::run_built)
// when it is a column this machinery reads, else nullopt.
template <class F>
std::optional<py::object> map_built(py::handle col, F&& fn) {
    auto c = any_text_column(col);
    if (!c) {
        refuse_storage_without_texts(col);
        return std::nullopt;
    }
    Mapper m(*c, Kind::TEXT);
    return m.run_built(fn);
}

// Regular-expression patterns: refused over 1,000 characters; `literal` tells
// whether a pattern holds no metacharacter (it then matches itself).
void check_pattern(py::handle pat);
bool is_literal_pattern(py::handle pat);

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
