// Regular expressions on RE2 where the host's meaning is kept (see
// regex_engine.hpp for the rule), else on the host's `re` in bounded time.
#include "regex_engine.hpp"

#include "text_kernels.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace tablecraft2::rx {

py::object parsed_template(py::handle pattern, int flags, py::handle repl) {
    py::object re = tc::module("re");
    if (!py::hasattr(re, "_compile_repl")) return {};
    py::object compiled = tc::attr(re, "compile")(pattern, flags);
    return tc::attr(re, "_compile_repl")(repl, compiled);  // the host's errors
}

namespace {

// The host's re flags (re._constants).
constexpr int kRxTemplate = 1, kRxIgnoreCase = 2, kRxLocale = 4, kRxMultiline = 8, kRxDotAll = 16,
              kRxUnicode = 32, kRxDebug = 128, kRxAscii = 256;
constexpr uint32_t kRxMaxCode = 0x10FFFF;
constexpr long long kRxMaxCount = 1000;  // RE2's largest repeat count

bool rx_enabled() {
    return tc::truthy(tc::attr(tc::module("tarvenacore.tablecraft2"), "_REGEX_LINEAR"));
}

// One piece of a replacement: a literal text (UTF-8) or a group's text.
struct RxPiece {
    std::string literal;
    int group = -1;
};

// The replacement template as the host's `re` reads it; false when it holds
// text RE2's buffers cannot carry (lone surrogates).
bool rx_template(py::handle pattern, int flags, py::handle repl, std::vector<RxPiece>& pieces) {
    if (!PyUnicode_Check(repl.ptr())) return false;
    auto add_literal = [&](py::handle s) {
        Py_ssize_t n = 0;
        const char* u = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
        if (!u) {
            PyErr_Clear();
            return false;
        }
        if (n) pieces.push_back(RxPiece{std::string(u, static_cast<size_t>(n)), -1});
        return true;
    };
    if (PyUnicode_FindChar(repl.ptr(), '\\', 0, tc::chars(repl).length, 1) == -1) return add_literal(repl);
    py::object parsed_object = parsed_template(pattern, flags, repl);
    if (!parsed_object) return false;
    py::tuple parsed = parsed_object;
    py::list literals = parsed[1];
    std::vector<int> group_at(py::len(literals), -1);
    for (py::handle g : py::reinterpret_borrow<py::list>(parsed[0])) {
        py::tuple ig = py::reinterpret_borrow<py::tuple>(g);
        group_at[py::cast<size_t>(ig[0])] = py::cast<int>(ig[1]);
    }
    for (size_t i = 0; i < group_at.size(); ++i) {
        if (group_at[i] >= 0) {
            pieces.push_back(RxPiece{std::string(), group_at[i]});
        } else if (!literals[i].is_none() && !add_literal(literals[i])) {
            return false;
        }
    }
    return true;
}


using RxRanges = std::vector<std::pair<uint32_t, uint32_t>>;

void rx_normalize(RxRanges& r) {
    std::sort(r.begin(), r.end());
    RxRanges out;
    for (const auto& x : r) {
        if (!out.empty() && x.first <= out.back().second + 1) {
            out.back().second = std::max(out.back().second, x.second);
        } else {
            out.push_back(x);
        }
    }
    r.swap(out);
}

RxRanges rx_complement(const RxRanges& r) {
    RxRanges out;
    uint32_t next = 0;
    for (const auto& x : r) {
        if (x.first > next) out.emplace_back(next, x.first - 1);
        next = x.second + 1;
    }
    if (next <= kRxMaxCode) out.emplace_back(next, kRxMaxCode);
    return out;
}

// The host's Unicode classes, as its `re` tests them: \d decimal digits, \s
// white space, \w alphanumerics and "_".
struct RxUnicodeSets {
    RxRanges digit, space, word;
};

const RxUnicodeSets& rx_unicode_sets() {
    static RxUnicodeSets sets;
    static std::once_flag once;
    std::call_once(once, [] {
        auto add = [](RxRanges& r, uint32_t c) {
            if (!r.empty() && r.back().second + 1 == c) {
                r.back().second = c;
            } else {
                r.emplace_back(c, c);
            }
        };
        for (uint32_t c = 0; c <= kRxMaxCode; ++c) {
            const auto ch = static_cast<Py_UCS4>(c);
            if (Py_UNICODE_ISDECIMAL(ch)) add(sets.digit, c);
            if (Py_UNICODE_ISSPACE(ch)) add(sets.space, c);
            if (Py_UNICODE_ISALNUM(ch) || c == '_') add(sets.word, c);
        }
    });
    return sets;
}

void rx_code(std::string& out, uint32_t c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\x{%x}", c);
    out += buf;
}

void rx_class(std::string& out, const RxRanges& r) {
    if (r.empty()) {
        out += "[^\\x{0}-\\x{10ffff}]";
        return;
    }
    out += '[';
    for (const auto& x : r) {
        rx_code(out, x.first);
        if (x.second != x.first) {
            out += '-';
            rx_code(out, x.second);
        }
    }
    out += ']';
}

// The program size estimate (see RxTranslator::size). The UTF-8 sequences of
// the code points lo..hi (all of `n` bytes) cut into runs RE2 matches with one
// byte range per byte: one instruction per byte of a run, and one to join it
// to the others.
double rx_utf8_runs(uint32_t lo, uint32_t hi, int n) {
    for (int i = 1; i < n; ++i) {
        const uint32_t m = (uint32_t{1} << (6 * i)) - 1;
        if ((lo & ~m) == (hi & ~m)) continue;
        if (lo & m) return rx_utf8_runs(lo, lo | m, n) + rx_utf8_runs((lo | m) + 1, hi, n);
        if ((hi & m) != m) return rx_utf8_runs(lo, (hi & ~m) - 1, n) + rx_utf8_runs(hi & ~m, hi, n);
    }
    return n + 1;
}

// An upper bound on the instructions RE2 builds for a character class (it
// shares the runs' common bytes; this counts them apart).
double rx_class_size(const RxRanges& r) {
    static constexpr uint32_t kLast[] = {0x7F, 0x7FF, 0xFFFF, kRxMaxCode};  // of each UTF-8 length
    double size = 1;
    for (const auto& [lo, hi] : r) {
        uint32_t first = 0;
        for (int n = 1; n <= 4; ++n) {
            const uint32_t a = std::max(lo, first), b = std::min(hi, kLast[n - 1]);
            if (a <= b) size += rx_utf8_runs(a, b, n);
            first = kLast[n - 1] + 1;
        }
    }
    return size;
}

int rx_utf8_length(uint32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// The largest program a pattern may have on RE2, in estimated instructions
// (RE2's own count is about a third of the estimate for Unicode classes and
// equal to it for literal text). Building one takes some milliseconds; the
// host's `re` takes what is larger.
constexpr double kRxMostSize = 1 << 15;

// Flags of a scoped group, combined as the host's compiler does.
int rx_combine(int flags, int add, int del) {
    constexpr int kType = kRxLocale | kRxUnicode | kRxAscii;
    if (add & kType) flags &= ~kType;
    return (flags | add) & ~del;
}

std::string rx_name(py::handle op) { return std::string(tc::utf8(py::str(op))); }

// The host's parse tree written out for RE2; `ok` false when the pattern
// falls outside the rule.
struct RxTranslator {
    unsigned long long max_repeat = 0;
    int groups = 0;  // capture groups written so far
    bool ok = true;
    // Whether a match may be empty where a non-empty one is possible too (a
    // lazy optional part, an alternative that may match nothing before
    // others). Without such a part every non-empty match at a place comes
    // before the one empty match there, in the order the host tries them.
    bool empty_first = false;
    // Whether the pattern holds a word boundary without the ASCII flag: RE2
    // then settles only texts of ASCII characters.
    bool ascii_texts = false;
    // Whether the pattern holds \B: the empty text then needs the host's `re`.
    bool non_boundary = false;
    std::string out;
    // An upper bound on the instructions of RE2's program for `out`: each
    // class as rx_class_size counts it, one per literal byte, empty-width
    // test, group mark and alternative, and the part a repeat repeats once
    // per copy RE2 makes of it. Over kRxMostSize the pattern goes to the
    // host's `re`.
    double size = 0;

    bool fail() { return ok = false; }

    static py::list items(py::handle sub) {
        return py::hasattr(sub, "data") ? py::list(sub.attr("data")) : py::list(py::reinterpret_borrow<py::object>(sub));
    }

    bool nullable(py::handle sub) {
        for (py::handle item : items(sub)) {
            py::tuple t = py::reinterpret_borrow<py::tuple>(item);
            if (!item_nullable(rx_name(t[0]), t[1])) return false;
        }
        return true;
    }
    bool item_nullable(const std::string& op, py::handle av) {
        if (op == "LITERAL" || op == "NOT_LITERAL" || op == "ANY" || op == "IN") return false;
        if (op == "BRANCH") {
            for (py::handle alt : py::reinterpret_borrow<py::tuple>(av)[1]) {
                if (nullable(alt)) return true;
            }
            return false;
        }
        if (op == "SUBPATTERN") return nullable(py::reinterpret_borrow<py::tuple>(av)[3]);
        if (op == "MAX_REPEAT" || op == "MIN_REPEAT") {
            py::tuple t = py::reinterpret_borrow<py::tuple>(av);
            return py::cast<unsigned long long>(t[0]) == 0 || nullable(t[2]);
        }
        return true;
    }

    bool seq(py::handle sub, int flags, bool top) {
        py::list list = items(sub);
        const size_t n = py::len(list);
        for (size_t i = 0; i < n && ok; ++i) {
            py::tuple t = py::reinterpret_borrow<py::tuple>(list[i]);
            const std::string op = rx_name(t[0]);
            if (op == "AT" && rx_name(t[1]) == "AT_END" && !(flags & kRxMultiline)) {
                // `$`: the end, or before a final "\n": only as the last item,
                // where the optional line feed goes to a group of its own
                if (!top || i + 1 != n) return fail();
                dollar = true;
                out += "(\\x{a}?)\\z";
                size += 5;
                continue;
            }
            item(op, t[1], flags);
            if (size > kRxMostSize) return fail();
        }
        return ok;
    }

    bool dollar = false;

    void charset(py::handle av, int flags) {
        RxRanges r;
        if (!set_ranges(av, flags, r)) return;
        rx_class(out, r);
        size += rx_class_size(r);
    }

    // The code points a character set (an IN item) matches; false (the
    // pattern failed) for a set outside the rule.
    bool set_ranges(py::handle av, int flags, RxRanges& r) {
        bool negate = false;
        const bool ascii = flags & kRxAscii;
        const RxUnicodeSets* uni = ascii ? nullptr : &rx_unicode_sets();
        static const RxRanges kDigit{{'0', '9'}};
        static const RxRanges kSpace{{0x09, 0x0D}, {0x20, 0x20}};
        static const RxRanges kWord{{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
        for (py::handle entry : av) {
            py::tuple e = py::reinterpret_borrow<py::tuple>(entry);
            const std::string op = rx_name(e[0]);
            if (op == "NEGATE") {
                negate = true;
            } else if (op == "LITERAL") {
                auto c = py::cast<uint32_t>(e[1]);
                r.emplace_back(c, c);
            } else if (op == "RANGE") {
                py::tuple lh = py::reinterpret_borrow<py::tuple>(e[1]);
                r.emplace_back(py::cast<uint32_t>(lh[0]), py::cast<uint32_t>(lh[1]));
            } else if (op == "CATEGORY") {
                const std::string cat = rx_name(e[1]);
                const RxRanges* set = nullptr;
                if (cat.find("DIGIT") != std::string::npos) set = ascii ? &kDigit : &uni->digit;
                if (cat.find("SPACE") != std::string::npos) set = ascii ? &kSpace : &uni->space;
                if (cat.find("WORD") != std::string::npos) set = ascii ? &kWord : &uni->word;
                if (!set || cat.find("LINEBREAK") != std::string::npos) return fail();
                if (cat.find("_NOT_") != std::string::npos) {
                    RxRanges c = rx_complement(*set);
                    r.insert(r.end(), c.begin(), c.end());
                } else {
                    r.insert(r.end(), set->begin(), set->end());
                }
            } else {
                return fail();
            }
        }
        rx_normalize(r);
        if (negate) r = rx_complement(r);
        return true;
    }

    // The code points one item matches when it is a single character (a
    // literal, its negation, `.` or a set); false for any other item.
    bool char_ranges(const std::string& op, py::handle av, int flags, RxRanges& r) {
        if (op == "LITERAL" || op == "NOT_LITERAL") {
            const auto c = py::cast<uint32_t>(av);
            r = {{c, c}};
            if (op == "NOT_LITERAL") r = rx_complement(r);
            return true;
        }
        if (op == "ANY") {
            r = {{0, kRxMaxCode}};
            if (!(flags & kRxDotAll)) r = rx_complement({{'\n', '\n'}});
            return true;
        }
        return op == "IN" && set_ranges(av, flags, r);
    }

    void item(const std::string& op, py::handle av, int flags) {
        if (flags & (kRxIgnoreCase | kRxLocale | kRxTemplate | kRxDebug)) {
            fail();
            return;
        }
        if (op == "LITERAL" || op == "NOT_LITERAL") {
            auto c = py::cast<uint32_t>(av);
            if (c >= 0xD800 && c <= 0xDFFF) {
                fail();
                return;
            }
            if (op == "LITERAL") {
                rx_code(out, c);
                size += rx_utf8_length(c);
            } else {
                out += "[^";
                rx_code(out, c);
                out += ']';
                size += rx_class_size(rx_complement({{c, c}}));
            }
        } else if (op == "ANY") {
            out += (flags & kRxDotAll) ? "[\\x{0}-\\x{10ffff}]" : "[^\\x{a}]";
            size += rx_class_size((flags & kRxDotAll) ? RxRanges{{0, kRxMaxCode}} : rx_complement({{'\n', '\n'}}));
        } else if (op == "IN") {
            charset(av, flags);
        } else if (op == "AT") {
            size += 1;
            const std::string at = rx_name(av);
            const bool multi = flags & kRxMultiline;
            if (at == "AT_BEGINNING") {
                out += multi ? "(?m:^)" : "\\A";
            } else if (at == "AT_BEGINNING_STRING") {
                out += "\\A";
            } else if (at == "AT_END_STRING") {
                out += "\\z";
            } else if (at == "AT_END" && multi) {
                out += "(?m:$)";
            } else if (at == "AT_BOUNDARY" || at == "AT_NON_BOUNDARY") {
                // RE2's word boundary is the ASCII one: without the ASCII
                // flag it holds for texts of ASCII characters only, where
                // the host's Unicode word characters are the ASCII ones.
                // RE2 tests it between bytes: \B holds between the bytes of
                // one character, so it runs on ASCII texts only whatever the
                // flags; and it holds in the empty text, where the host's
                // does not.
                if (!(flags & kRxAscii) || at == "AT_NON_BOUNDARY") ascii_texts = true;
                if (at == "AT_NON_BOUNDARY") non_boundary = true;
                out += at == "AT_BOUNDARY" ? "\\b" : "\\B";
            } else {
                fail();
            }
        } else if (op == "BRANCH") {
            out += "(?:";
            py::list alts = py::reinterpret_borrow<py::tuple>(av)[1];
            const size_t k = py::len(alts);
            size += static_cast<double>(k);
            for (size_t i = 0; i < k; ++i) {
                if (i) out += '|';
                if (i + 1 < k && nullable(alts[i])) empty_first = true;
                seq(alts[i], flags, false);
            }
            out += ')';
        } else if (op == "SUBPATTERN") {
            py::tuple t = py::reinterpret_borrow<py::tuple>(av);
            const int inner = rx_combine(flags, py::cast<int>(t[1]), py::cast<int>(t[2]));
            if (t[0].is_none()) {
                out += "(?:";
            } else {
                if (py::cast<int>(t[0]) != groups + 1) {
                    fail();
                    return;
                }
                ++groups;
                out += '(';
                size += 2;
            }
            seq(t[3], inner, false);
            out += ')';
        } else if (op == "MAX_REPEAT" || op == "MIN_REPEAT") {
            py::tuple t = py::reinterpret_borrow<py::tuple>(av);
            const auto lo = py::cast<unsigned long long>(t[0]);
            const auto hi = py::cast<unsigned long long>(t[1]);
            const bool open = hi >= max_repeat;
            if (lo > kRxMaxCount || (!open && hi > kRxMaxCount) || nullable(t[2])) {
                fail();
                return;
            }
            out += "(?:";
            const double before = size;
            seq(t[2], flags, false);
            // RE2 writes x{n,m} out as n copies of x and m - n nested optional
            // ones, x{n,} as n copies, the last one repeated
            const double copies = static_cast<double>(open ? std::max(lo, 1ULL) : hi);
            size = before + (size - before) * copies + static_cast<double>(open ? 1 : hi - lo) + 1;
            out += ')';
            if (open) {
                out += lo == 0 ? "*" : lo == 1 ? "+" : "{" + std::to_string(lo) + ",}";
            } else if (lo == hi) {
                out += "{" + std::to_string(lo) + "}";
            } else if (lo == 0 && hi == 1) {
                out += "?";
            } else {
                out += "{" + std::to_string(lo) + "," + std::to_string(hi) + "}";
            }
            if (op == "MIN_REPEAT") {
                out += '?';
                if (lo == 0) empty_first = true;
            }
        } else {
            fail();  // backreferences, look-arounds, conditionals, atomic groups, possessive repeats
        }
    }
};

// A pattern that is one character class, alone or repeated ("+"): matched
// on the host's text storage itself, one code point at a time, without RE2.
struct RxClassForm {
    bool plus = false;
    uint64_t bmp[0x10000 / 64] = {};  // the class below 0x10000, as bits
    RxRanges astral;                  // and above
    explicit RxClassForm(const RxRanges& r) {
        for (const auto& [lo, hi] : r) {
            for (uint32_t c = lo; c <= std::min<uint32_t>(hi, 0xFFFF); ++c) bmp[c >> 6] |= uint64_t{1} << (c & 63);
            if (hi > 0xFFFF) astral.emplace_back(std::max<uint32_t>(lo, 0x10000), hi);
        }
    }
    bool has(Py_UCS4 c) const {
        if (c < 0x10000) return (bmp[c >> 6] >> (c & 63)) & 1;
        auto it = std::upper_bound(astral.begin(), astral.end(), std::make_pair(static_cast<uint32_t>(c), kRxMaxCode));
        return it != astral.begin() && std::prev(it)->second >= c;
    }
};

// A translated pattern.
struct RxCompiled {
    std::unique_ptr<const RxClassForm> cls;  // set when the pattern is one class, or one class with "+"
    std::unique_ptr<RE2> re;  // leftmost first, as the host searches
    int groups = 0;           // the pattern's own capture groups
    bool dollar = false;      // a final `$`: group groups + 1 holds the optional final "\n"
    bool empty_first = false;  // see RxTranslator::empty_first
    bool ascii_texts = false;  // only texts of ASCII characters run on RE2 (see RxTranslator)
    bool non_boundary = false;  // the empty text runs on the host's re (see RxTranslator)
    std::string text;         // the RE2 pattern
    mutable std::once_flag longest_once;
    mutable std::unique_ptr<RE2> longest;  // leftmost longest: is a non-empty match possible here?

    static RE2::Options options(bool longest_match) {
        RE2::Options o;
        o.set_log_errors(false);
        o.set_case_sensitive(true);
        o.set_longest_match(longest_match);
        o.set_max_mem(int64_t{64} << 20);
        return o;
    }
    // Whether some match at `pos` is not empty; with `own` on a leftmost
    // longest program of the caller's own (made there when first needed).
    bool nonempty_at(const re2::StringPiece& text_, size_t pos, std::unique_ptr<RE2>* own = nullptr) const {
        const RE2* l = nullptr;
        if (own) {
            if (!*own) *own = std::make_unique<RE2>(text, options(true));
            l = own->get();
        } else {
            std::call_once(longest_once, [this] { longest = std::make_unique<RE2>(text, options(true)); });
            l = longest.get();
        }
        if (!l->ok()) return true;
        re2::StringPiece m;
        return l->Match(text_, pos, text_.size(), RE2::ANCHOR_START, &m, 1) && !m.empty();
    }
};

// The class form of a translated pattern's tree, when it has one.
std::unique_ptr<const RxClassForm> rx_class_form(RxTranslator& t, py::handle tree, int flags) {
    py::list items = RxTranslator::items(tree);
    if (py::len(items) != 1) return nullptr;
    py::tuple item = py::reinterpret_borrow<py::tuple>(items[0]);
    std::string op = rx_name(item[0]);
    py::object av = item[1];
    bool plus = false;
    if (op == "MAX_REPEAT") {
        py::tuple rep = py::reinterpret_borrow<py::tuple>(av);
        py::list inner = RxTranslator::items(rep[2]);
        if (py::cast<unsigned long long>(rep[0]) != 1 || py::cast<unsigned long long>(rep[1]) < t.max_repeat ||
            py::len(inner) != 1) {
            return nullptr;
        }
        item = py::reinterpret_borrow<py::tuple>(inner[0]);
        op = rx_name(item[0]);
        av = item[1];
        plus = true;
    }
    RxRanges r;
    if (!t.char_ranges(op, av, flags, r)) return nullptr;
    auto form = std::make_unique<RxClassForm>(r);
    form->plus = plus;
    return form;
}

std::mutex g_rx_cache_mutex;
std::unordered_map<std::string, std::shared_ptr<const RxCompiled>>& rx_cache() {
    static auto* cache = new std::unordered_map<std::string, std::shared_ptr<const RxCompiled>>();
    return *cache;
}
constexpr size_t kRxCacheSize = 512;
// What the cached programs may hold in all, in RE2's instructions (with what
// RE2 builds beside them, some 150 bytes each, a megabyte for a program of
// Unicode classes near the size bound): hundreds of small patterns, or some
// dozens near the bound; past it the cache starts again.
constexpr double kRxCacheInstructions = 1 << 18;
double g_rx_cache_instructions = 0;  // under g_rx_cache_mutex

// The RE2 form of a pattern, or null for the host's `re`. The host compiles
// the pattern first, so its errors are raised as they would be.
std::shared_ptr<const RxCompiled> rx_compile(py::handle pattern, int flags) {
    py::object re = tc::module("re");
    tc::attr(re, "compile")(pattern, flags);
    if (!PyUnicode_Check(pattern.ptr())) return nullptr;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(pattern.ptr(), &size);
    if (!utf8) {  // lone surrogates
        PyErr_Clear();
        return nullptr;
    }
    std::string key = std::to_string(flags) + ":" + std::string(utf8, static_cast<size_t>(size));
    {
        std::lock_guard<std::mutex> lock(g_rx_cache_mutex);
        auto it = rx_cache().find(key);
        if (it != rx_cache().end()) return it->second;
    }
    std::shared_ptr<const RxCompiled> made;
    py::object tree = tc::attr(tc::attr(re, "_parser"), "parse")(pattern, flags);
    py::object state = tc::attr(tree, "state");
    RxTranslator t;
    t.max_repeat = py::cast<unsigned long long>(tc::attr(tc::attr(re, "_constants"), "MAXREPEAT"));
    t.seq(tree, py::cast<int>(tc::attr(state, "flags")), true);
    if (t.ok) {
        auto c = std::make_shared<RxCompiled>();
        c->text = std::move(t.out);
        c->groups = t.groups;
        c->dollar = t.dollar;
        c->empty_first = t.empty_first;
        c->ascii_texts = t.ascii_texts;
        c->non_boundary = t.non_boundary;
        c->re = std::make_unique<RE2>(c->text, RxCompiled::options(false));
        const int want = py::cast<int>(tc::attr(state, "groups")) - 1;
        if (c->re->ok() && want == t.groups && c->re->NumberOfCapturingGroups() == t.groups + (t.dollar ? 1 : 0)) {
            c->cls = rx_class_form(t, tree, py::cast<int>(tc::attr(state, "flags")));
            made = std::move(c);
        }
    }
    const double instructions = made ? static_cast<double>(made->re->ProgramSize()) : 0;
    std::lock_guard<std::mutex> lock(g_rx_cache_mutex);
    if (rx_cache().size() >= kRxCacheSize || g_rx_cache_instructions + instructions > kRxCacheInstructions) {
        rx_cache().clear();
        g_rx_cache_instructions = 0;
    }
    if (rx_cache().emplace(std::move(key), made).second) g_rx_cache_instructions += instructions;
    return made;
}

// ---- matching, without the GIL --------------------------------------------------

// The UTF-8 form of a host text; false for a text with lone surrogates.
bool rx_utf8(PyObject* s, std::string& buf, re2::StringPiece& view) {
    static const char kEmpty[] = "";
    const tc::Chars cs = tc::chars(s);
    const Py_ssize_t n = cs.length;
    if (n == 0) {
        view = re2::StringPiece(kEmpty, 0);
        return true;
    }
    if (cs.ascii) {
        view = re2::StringPiece(static_cast<const char*>(cs.data), static_cast<size_t>(n));
        return true;
    }
    const int kind = cs.kind;
    const void* data = cs.data;
    buf.resize(static_cast<size_t>(n) * 4);
    auto* out = reinterpret_cast<unsigned char*>(buf.data());
    size_t k = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < 0x80) {
            out[k++] = static_cast<unsigned char>(c);
        } else if (c < 0x800) {
            out[k++] = static_cast<unsigned char>(0xC0 | (c >> 6));
            out[k++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            if (c >= 0xD800 && c <= 0xDFFF) return false;
            out[k++] = static_cast<unsigned char>(0xE0 | (c >> 12));
            out[k++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            out[k++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else {
            out[k++] = static_cast<unsigned char>(0xF0 | (c >> 18));
            out[k++] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
            out[k++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            out[k++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        }
    }
    view = re2::StringPiece(buf.data(), k);
    return true;
}

// The most bytes the UTF-8 form of a host text can take (its storage's
// widest character in UTF-8, for every character).
size_t rx_utf8_most(PyObject* s) {
    const tc::Chars cs = tc::chars(s);
    const auto n = static_cast<size_t>(cs.length);
    if (cs.ascii) return n;
    return n * (cs.kind == PyUnicode_1BYTE_KIND ? 2 : cs.kind == PyUnicode_2BYTE_KIND ? 3 : 4);
}

size_t rx_next_char(const re2::StringPiece& s, size_t pos) {
    ++pos;
    while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
    return pos;
}

// The time bound on RE2. A search cannot be stopped once started, but its
// work is bounded: RE2 builds at most one state of its automaton per byte, or
// runs at most one thread per instruction of its program per byte, so a
// search over `bytes` bytes takes at most about bytes x program size steps.
// The slowest searches seen ran some 6e8 such steps a second; with room to
// spare a second counts as kRxStepsPerSecond. A text whose one search could
// take longer than the whole bound is not searched on RE2 (the host's `re`
// takes it, under its own time limit); for the others the clock is read
// every kRxStepsPerCheck steps, between searches, and once the deadline has
// passed no thread starts another.
constexpr double kRxStepsPerSecond = 2e8;
constexpr double kRxStepsPerCheck = 1 << 22;
constexpr double kRxStepsPerCall = 32;  // a search's own cost, in bytes

}  // namespace

Budget::Budget(py::handle pattern_) : pattern(py::reinterpret_borrow<py::object>(pattern_)) {
    // (a bound of more than a year counts as a year)
    const double seconds = std::clamp(regex_seconds(), 0.0, 3.2e7);
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    max_steps = seconds * kRxStepsPerSecond;
}

bool Budget::over() {
    if (passed.load(std::memory_order_relaxed)) return true;
    if (Clock::now() < deadline) return false;
    passed.store(true, std::memory_order_relaxed);
    return true;
}

void Budget::check() {
    if (over()) tc::raise_regex_too_long(pattern);
}

void Budget::row(size_t chars) {
    // a row's own cost counts as some characters; the clock is read about
    // every tenth of a millisecond of work
    constexpr size_t kRowChars = 32, kCharsPerCheck = size_t{1} << 16;
    work_ += chars + kRowChars;
    if (work_ < kCharsPerCheck) return;
    work_ = 0;
    check();
}

namespace {

// One thread's count of steps against a budget.
class RxMeter {
public:
    RxMeter(Budget& b, const RE2& re) : budget_(b), program_(static_cast<double>(std::max(1, re.ProgramSize()))) {}
    // Whether a search over `bytes` bytes fits in what one search may take.
    bool fits(size_t bytes) const {
        return (static_cast<double>(bytes) + kRxStepsPerCall) * program_ <= budget_.max_steps;
    }
    // Counts a search over `bytes` bytes; false once the deadline has passed.
    bool charge(size_t bytes) {
        steps_ += (static_cast<double>(bytes) + kRxStepsPerCall) * program_;
        if (steps_ >= kRxStepsPerCheck) {
            steps_ = 0;
            budget_.over();
        }
        return !budget_.passed.load(std::memory_order_relaxed);
    }

private:
    Budget& budget_;
    double program_;
    double steps_ = 0;
};

// Calls on(start, end, groups) for each match the host's findall / sub would
// take, at most `limit` (0: all); false when the text needs the host's `re`,
// or when the deadline passes.
// `longest`: the caller's own leftmost longest program, or null for the shared one.
template <class F>
bool rx_each_match(const RxCompiled& c, const RE2& re, const re2::StringPiece& s, re2::StringPiece* m, int nsub,
                   Py_ssize_t limit, RxMeter& meter, std::unique_ptr<RE2>* longest, F&& on) {
    const size_t n = s.size();
    size_t pos = 0;
    bool must_advance = false;
    Py_ssize_t found = 0;
    auto span = [&](size_t& ms, size_t& me) {
        ms = static_cast<size_t>(m[0].data() - s.data());
        me = c.dollar ? static_cast<size_t>(m[c.groups + 1].data() - s.data()) : ms + m[0].size();
    };
    while (pos <= n && (limit <= 0 || found < limit)) {
        if (!meter.charge(n - pos)) return false;
        if (must_advance && !c.empty_first) {
            // after an empty match nothing but that empty match starts here
            if (pos >= n) break;
            if (!re.Match(s, rx_next_char(s, pos), n, RE2::UNANCHORED, m, nsub)) break;
            size_t ms = 0, me = 0;
            span(ms, me);
            ++found;
            on(ms, me);
            must_advance = me == ms;
            pos = me;
            continue;
        }
        if (!re.Match(s, pos, n, RE2::UNANCHORED, m, nsub)) break;
        size_t ms = 0, me = 0;
        span(ms, me);
        if (must_advance && ms == pos && me == ms) {
            // the host wants a non-empty match here, or any match further on
            if (c.nonempty_at(s, pos, longest)) return false;
            if (pos >= n || !meter.charge(n - pos)) break;
            if (!re.Match(s, rx_next_char(s, pos), n, RE2::UNANCHORED, m, nsub)) break;
            span(ms, me);
        }
        ++found;
        on(ms, me);
        must_advance = me == ms;
        pos = me;
    }
    return true;
}

struct RxRow {
    bool host = false;     // left to the host's `re`
    bool changed = false;  // SUB: a new text at arenas[part][off, off + len)
    unsigned part = 0;
    int64_t num = 0;
    size_t off = 0, len = 0;
};

// Rows [begin, end) on RE2; stops once the budget's deadline has passed.
// `large`: the call searches enough text to make its own programs.
void rx_match_range(const RxCompiled& c, tc::ReOp op, const std::vector<RxPiece>& pieces, Py_ssize_t count,
                    const std::vector<PyObject*>& texts, std::vector<RxRow>& rows, std::string& arena, size_t begin,
                    size_t end, unsigned part, bool large, Budget& budget) {
    // A thread of its own matches with a copy: RE2 guards its search state
    // with a lock that threads sharing one object would contend for. So does
    // a call over much text: the automaton an RE2 object builds as it
    // searches (up to its memory bound) stays with the object, and the
    // shared ones stay in the pattern cache. A large program (a second or so
    // to compile) is shared instead.
    constexpr int kRxMostCopied = 1 << 15;
    std::unique_ptr<RE2> own, own_longest;
    if ((part || large) && c.re->ProgramSize() <= kRxMostCopied) {
        own = std::make_unique<RE2>(c.text, RxCompiled::options(false));
        if (!own->ok()) own.reset();
    }
    const RE2& re = own ? *own : *c.re;
    std::unique_ptr<RE2>* longest = own ? &own_longest : nullptr;
    RxMeter meter(budget, re);
    int nsub = 1;
    if (c.dollar) nsub = c.groups + 2;
    if (op == tc::ReOp::SUB) {
        for (const auto& p : pieces) nsub = std::max(nsub, p.group + 1);
    }
    std::vector<re2::StringPiece> m(static_cast<size_t>(nsub));
    std::string buf;
    for (size_t i = begin; i < end && !budget.passed.load(std::memory_order_relaxed); ++i) {
        RxRow& row = rows[i];
        row.part = part;
        re2::StringPiece s;
        // (a text that is not ready goes to the host, which holds the GIL)
        if (!tc::text_ready(texts[i]) || (c.ascii_texts && !tc::chars(texts[i]).ascii) ||
            (c.non_boundary && tc::chars(texts[i]).length == 0) || !meter.fits(rx_utf8_most(texts[i])) ||
            !rx_utf8(texts[i], buf, s)) {
            row.host = true;
            continue;
        }
        if (op == tc::ReOp::SEARCH) {
            if (!meter.charge(s.size())) break;
            row.num = re.Match(s, 0, s.size(), RE2::UNANCHORED, nullptr, 0) ? 1 : 0;
        } else if (op == tc::ReOp::COUNT) {
            int64_t k = 0;
            row.host = !rx_each_match(c, re, s, m.data(), nsub, 0, meter, longest, [&](size_t, size_t) { ++k; });
            row.num = k;
        } else {
            const size_t start = arena.size();
            size_t last = 0;
            row.host = !rx_each_match(c, re, s, m.data(), nsub, count, meter, longest, [&](size_t ms, size_t me) {
                row.changed = true;
                arena.append(s.data() + last, ms - last);
                for (const auto& p : pieces) {
                    if (p.group < 0) {
                        arena += p.literal;
                    } else if (p.group == 0) {
                        arena.append(s.data() + ms, me - ms);
                    } else if (m[static_cast<size_t>(p.group)].data()) {
                        arena.append(m[static_cast<size_t>(p.group)].data(), m[static_cast<size_t>(p.group)].size());
                    }
                }
                last = me;
            });
            if (row.host || !row.changed) {
                arena.resize(start);
                row.changed = false;
                continue;
            }
            arena.append(s.data() + last, s.size() - last);
            row.off = start;
            row.len = arena.size() - start;
        }
    }
}

// Large columns are matched by a few threads at once (RE2 objects may be
// shared between threads), each with its own arena.
constexpr size_t kRxRowsPerThread = 8192;
// A call over this many bytes of text or more matches with programs of its own.
constexpr size_t kRxMostSharedBytes = size_t{1} << 16;

void rx_match_all(const RxCompiled& c, tc::ReOp op, const std::vector<RxPiece>& pieces, Py_ssize_t count,
                  const std::vector<PyObject*>& texts, std::vector<RxRow>& rows, std::vector<std::string>& arenas,
                  Budget& budget) {
    const unsigned parts = part_count(texts.size(), kRxRowsPerThread);
    size_t bytes = 0;
    for (size_t i = 0; i < texts.size() && bytes < kRxMostSharedBytes; ++i) {
        if (tc::text_ready(texts[i])) bytes += rx_utf8_most(texts[i]);  // (the others go to the host)
    }
    const bool large = bytes >= kRxMostSharedBytes;
    arenas.assign(parts, std::string());
    in_parts(texts.size(), parts, [&](unsigned k, size_t begin, size_t end) {
        rx_match_range(c, op, pieces, count, texts, rows, arenas[k], begin, end, k, large, budget);
    });
}

// The class form over one host text: on(start, end) for each match the
// host's findall / sub would take, at most `limit` (0: all).
template <class In, class F>
void rx_class_each(const RxClassForm& f, const In* d, Py_ssize_t n, Py_ssize_t limit, F&& on) {
    Py_ssize_t found = 0;
    for (Py_ssize_t i = 0; i < n;) {
        if (!f.has(d[i])) {
            ++i;
            continue;
        }
        Py_ssize_t j = i + 1;
        if (f.plus) {
            while (j < n && f.has(d[j])) ++j;
        }
        on(i, j);
        if (limit > 0 && ++found == limit) return;
        i = j;
    }
}

}  // namespace

struct Direct {
    virtual ~Direct() = default;
};

namespace {

struct DirectForm : Direct {
    std::shared_ptr<const RxCompiled> compiled;
    const RxClassForm* cls = nullptr;
    tc::ReOp op = tc::ReOp::SEARCH;
    Py_ssize_t count = 0;
    // SUB: the replacement, as literal code points or the match itself
    struct Piece {
        std::vector<Py_UCS4> literal;
        Py_UCS4 bits = 0;
        bool match = false;
    };
    std::vector<Piece> pieces;
    size_t grow = 1;  // 1 + the match pieces + the literal characters
};

template <class In>
int64_t direct_number_of(const DirectForm& d, const In* in, Py_ssize_t n) {
    int64_t k = 0;
    rx_class_each(*d.cls, in, n, d.op == tc::ReOp::SEARCH ? 1 : 0, [&](Py_ssize_t, Py_ssize_t) { ++k; });
    return k;
}

// Writes `d`'s substitution of `in` to `out` (push / append of code points);
// false when nothing matched.
template <class In, class Out>
bool direct_sub(const DirectForm& d, const In* in, Py_ssize_t n, Out& out, Py_UCS4& bits) {
    Py_ssize_t last = 0;
    bool any = false;
    auto keep = [&](Py_ssize_t a, Py_ssize_t b) {
        for (Py_ssize_t i = a; i < b; ++i) {
            out.push(in[i]);
            bits |= in[i];
        }
    };
    rx_class_each(*d.cls, in, n, d.count, [&](Py_ssize_t a, Py_ssize_t b) {
        any = true;
        keep(last, a);
        for (const auto& p : d.pieces) {
            if (p.match) {
                keep(a, b);
            } else {
                out.append(p.literal.data(), p.literal.size());
                bits |= p.bits;
            }
        }
        last = b;
    });
    if (any) keep(last, n);
    return any;
}

template <class In>
PyObject* direct_text_of(const DirectForm& d, PyObject* s, const In* in, Py_ssize_t n) {
    Py_UCS4 bits = 0;
    // Each character of the text is kept or belongs to one match, so the
    // result has at most d.grow characters per character: a short result is
    // written to the stack unchecked, any other to a growing buffer.
    constexpr size_t kStack = 1024;
    if (static_cast<size_t>(n) * d.grow <= kStack) {
        struct {
            Py_UCS4 buf[kStack];
            size_t k = 0;
            void push(Py_UCS4 c) { buf[k++] = c; }
            void append(const Py_UCS4* p, size_t m) {
                std::copy(p, p + m, buf + k);
                k += m;
            }
        } out;
        if (!direct_sub(d, in, n, out, bits)) return Py_NewRef(s);
        return text::text_from_ucs4(out.buf, static_cast<Py_ssize_t>(out.k), bits);
    }
    struct {
        std::vector<Py_UCS4> v;
        void push(Py_UCS4 c) { v.push_back(c); }
        void append(const Py_UCS4* p, size_t m) { v.insert(v.end(), p, p + m); }
    } out;
    out.v.reserve(static_cast<size_t>(n));
    if (!direct_sub(d, in, n, out, bits)) return Py_NewRef(s);
    return text::text_from_ucs4(out.v.data(), static_cast<Py_ssize_t>(out.v.size()), bits);
}


}  // namespace

namespace {

// The direct form of a pattern RE2 runs, when it is one character class
// (SUB: `pieces`, its replacement, refers to no group but the match).
std::shared_ptr<const DirectForm> direct_form(const std::shared_ptr<const RxCompiled>& c, const tc::ReWork& work,
                                              const std::vector<RxPiece>& pieces) {
    if (!c || !c->cls) return nullptr;
    auto d = std::make_shared<DirectForm>();
    d->compiled = c;
    d->cls = c->cls.get();
    d->op = work.op;
    d->count = work.count;
    if (work.op != tc::ReOp::SUB) return d;
    for (const auto& p : pieces) {
        if (p.group > 0) return nullptr;
        DirectForm::Piece q;
        q.match = p.group == 0;
        if (!q.match) {
            py::object lit = checked(
                PyUnicode_DecodeUTF8(p.literal.data(), static_cast<Py_ssize_t>(p.literal.size()), nullptr));
            const int kind = tc::chars(lit).kind;
            const void* data = tc::chars(lit).data;
            for (Py_ssize_t i = 0; i < tc::chars(lit).length; ++i) {
                q.literal.push_back(PyUnicode_READ(kind, data, i));
                q.bits |= q.literal.back();
            }
        }
        d->grow += q.match ? 1 : q.literal.size();
        d->pieces.push_back(std::move(q));
    }
    return d;
}

// What run() and direct() start from: the RE2 form of `work` (none for the
// host's re) and, for SUB, its replacement.
std::shared_ptr<const RxCompiled> rx_prepare(const tc::ReWork& work, std::vector<RxPiece>& pieces) {
    if (!rx_enabled()) return nullptr;
    auto c = rx_compile(work.pattern, work.flags);
    if (c && work.op == tc::ReOp::SUB && !rx_template(work.pattern, work.flags, work.repl, pieces)) c.reset();
    return c;
}

}  // namespace

std::shared_ptr<const Direct> direct(const tc::ReWork& work, Budget& budget) {
    std::vector<RxPiece> pieces;
    auto c = rx_prepare(work, pieces);
    budget.check();
    return direct_form(c, work, pieces);
}

int64_t direct_number(const Direct& base, PyObject* s) {
    const auto& d = static_cast<const DirectForm&>(base);
    const tc::Chars cs = tc::chars(s);
    const Py_ssize_t n = cs.length;
    switch (cs.kind) {
        case PyUnicode_1BYTE_KIND: return direct_number_of(d, cs.ucs1(), n);
        case PyUnicode_2BYTE_KIND: return direct_number_of(d, cs.ucs2(), n);
        default: return direct_number_of(d, cs.ucs4(), n);
    }
}

PyObject* direct_text(const Direct& base, PyObject* s) {
    const auto& d = static_cast<const DirectForm&>(base);
    const tc::Chars cs = tc::chars(s);
    const Py_ssize_t n = cs.length;
    switch (cs.kind) {
        case PyUnicode_1BYTE_KIND: return direct_text_of(d, s, cs.ucs1(), n);
        case PyUnicode_2BYTE_KIND: return direct_text_of(d, s, cs.ucs2(), n);
        default: return direct_text_of(d, s, cs.ucs4(), n);
    }
}

double regex_seconds() {
    return py::cast<double>(tc::attr(tc::module("tarvenacore.tablecraft2"), "_REGEX_SECONDS"));
}

void run(const tc::ReWork& work, const std::vector<PyObject*>& texts, std::vector<int64_t>* nums,
         std::vector<py::object>* objs, Budget& budget) {
    std::vector<RxPiece> pieces;
    std::shared_ptr<const RxCompiled> c = rx_prepare(work, pieces);
    budget.check();
    if (auto d = direct_form(c, work, pieces)) {
        if (nums) nums->assign(texts.size(), 0);
        if (objs) objs->assign(texts.size(), py::object());
        for (size_t i = 0; i < texts.size(); ++i) {
            if (work.op == tc::ReOp::SUB) {
                (*objs)[i] = checked(direct_text(*d, texts[i]));
            } else {
                (*nums)[i] = direct_number(*d, texts[i]);
            }
            budget.row(static_cast<size_t>(tc::chars(texts[i]).length));
        }
        return;
    }
    std::vector<RxRow> rows(texts.size());
    std::vector<std::string> arenas;
    if (c) {
        tc::without_gil([&] { rx_match_all(*c, work.op, pieces, work.count, texts, rows, arenas, budget); });
    } else {
        for (auto& row : rows) row.host = true;
    }
    if (budget.passed.load()) tc::raise_regex_too_long(work.pattern);
    py::list left;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (rows[i].host) left.append(py::handle(texts[i]));
    }
    py::list host_results;
    if (py::len(left)) {
        const double seconds = budget.seconds_left();
        if (seconds <= 0) tc::raise_regex_too_long(work.pattern);
        host_results = tc::run_re_bounded(work, left, seconds);
    }
    if (nums) nums->assign(texts.size(), 0);
    if (objs) objs->assign(texts.size(), py::object());
    size_t k = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        const RxRow& row = rows[i];
        if (row.host) {
            py::handle r = host_results[k++];
            if (work.op == tc::ReOp::SUB) {
                (*objs)[i] = py::reinterpret_borrow<py::object>(r);
            } else {
                (*nums)[i] = py::cast<int64_t>(r);
            }
        } else if (work.op != tc::ReOp::SUB) {
            (*nums)[i] = row.num;
        } else if (row.changed) {
            PyObject* s = PyUnicode_DecodeUTF8(arenas[row.part].data() + row.off, static_cast<Py_ssize_t>(row.len), nullptr);
            if (!s) throw py::error_already_set();
            (*objs)[i] = py::reinterpret_steal<py::object>(s);
        } else {
            (*objs)[i] = py::reinterpret_borrow<py::object>(texts[i]);
        }
    }
}

namespace {

// Whether each element of a pandas text column holds a match of `pat`:
// missing and non-text elements give False.
py::object regex_contains(py::handle col, py::handle pat, py::handle flags) {
    Budget budget(pat);
    auto c = text::any_text_column(col);
    py::object objects;
    if (!c) {
        objects = tc::attr(col, "astype")("object");
        c = text::any_text_column(objects);
        if (!c) {
            // a column of no rows whose kind holds texts (pandas' text accessor takes it): no row matches
            if (is_pandas_series(col) && py::len(col) == 0 && py::hasattr(col, "str")) {
                return tc::lookup("pandas", "Series")(tc::attr(tc::module("numpy"), "zeros")(0, py::arg("dtype") = "bool"),
                                                      py::arg("index") = tc::attr(col, "index"));
            }
            tc::raise(PyExc_TypeError, "Can only use .str accessor with string values!");
        }
    }
    HeldTexts texts;
    std::vector<size_t> where;
    for (size_t i = 0; i < c->n; ++i) {
        if (i + text::kAhead < c->n) text::prefetch_text(c->at(i + text::kAhead));
        PyObject* v = c->at(i);
        if (PyUnicode_Check(v)) {
            texts.add(v);
            where.push_back(i);
        }
    }
    tc::ReWork work;
    work.pattern = py::reinterpret_borrow<py::object>(pat);
    work.flags = py::cast<int>(flags);
    work.op = tc::ReOp::SEARCH;
    std::vector<int64_t> found;
    run(work, texts.texts(), &found, nullptr, budget);
    py::object numpy = tc::module("numpy");
    py::object out = tc::attr(numpy, "zeros")(c->n, py::arg("dtype") = "bool");
    py::buffer_info info = py::buffer(out).request(true);
    auto* b = static_cast<bool*>(info.ptr);
    for (size_t k = 0; k < texts.size(); ++k) b[where[k]] = found[k] != 0;
    return tc::lookup("pandas", "Series")(out, py::arg("index") = tc::attr(col, "index"));
}

py::object regex_linear(py::handle pat, py::handle flags) {
    auto c = rx_compile(pat, py::cast<int>(flags));
    return py::bool_(c && !c->ascii_texts);
}

}  // namespace

void register_regex(py::module_& m) {
    // False sends every pattern to the host's re (comparisons of the two roads).
    m.attr("_REGEX_LINEAR") = py::bool_(true);
    tc::def_function(m, "_regex_contains", {"col", "pat", {"flags", py::int_(0)}}, regex_contains,
                     "Whether each element of a pandas text column holds a match of the regular expression "
                     "pat (missing and non-text elements: False), in bounded time, as a boolean Series.");
    tc::def_function(m, "_regex_linear", {"pat", {"flags", py::int_(0)}}, regex_linear,
                     "Whether the regular expression pat runs on the linear-time engine.");
}

}  // namespace tablecraft2::rx
