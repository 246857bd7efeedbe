// Data-preparation command text (one command a line, as a worker writes it
// from a spreadsheet) read into steps and a text of warnings. The text is
// read natively over its code points with the host's line-break and white
// space rules; only the steps themselves are made through Python.
#include "sheetdesk.hpp"

#include <string>
#include <vector>

namespace sheetdesk {
namespace {

using U32 = std::u32string;
using Pos = long long;

// str.splitlines' line breaks.
bool dp_is_break(char32_t c) {
    return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E || c == 0x85 ||
           c == 0x2028 || c == 0x2029;
}

// str.isspace: the characters str.strip() removes.
bool dp_is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

U32 dp_trim(const U32& s, bool right = true) {
    size_t a = 0, b = s.size();
    while (a < b && dp_is_space(s[a])) ++a;
    if (right) {
        while (b > a && dp_is_space(s[b - 1])) --b;
    }
    return s.substr(a, b - a);
}

bool dp_starts(const U32& s, const char* prefix) {
    size_t i = 0;
    for (; prefix[i]; ++i) {
        if (i >= s.size() || s[i] != static_cast<char32_t>(static_cast<unsigned char>(prefix[i]))) return false;
    }
    return true;
}

U32 dp_u32(const char* text) {
    U32 out;
    for (size_t i = 0; text[i]; ++i) out.push_back(static_cast<unsigned char>(text[i]));
    return out;
}

// str.find(t, s): a negative start counts from the end (at least 0).
Pos dp_find(const U32& s, const U32& t, Pos start = 0) {
    Pos len = static_cast<Pos>(s.size());
    if (start < 0) start = start + len < 0 ? 0 : start + len;
    if (start > len) return -1;
    size_t at = s.find(t, static_cast<size_t>(start));
    return at == U32::npos ? -1 : static_cast<Pos>(at);
}

Pos dp_rfind(const U32& s, const U32& t) {
    size_t at = s.rfind(t);
    return at == U32::npos ? -1 : static_cast<Pos>(at);
}

// s[a:b] with the host's slice bounds.
Pos dp_bound(Pos v, Pos len) {
    if (v < 0) return v + len < 0 ? 0 : v + len;
    return v > len ? len : v;
}

U32 dp_cut(const U32& s, Pos a, Pos b) {
    Pos len = static_cast<Pos>(s.size());
    a = dp_bound(a, len);
    b = dp_bound(b, len);
    return b > a ? s.substr(static_cast<size_t>(a), static_cast<size_t>(b - a)) : U32();
}

U32 dp_cut_from(const U32& s, Pos a) { return dp_cut(s, a, static_cast<Pos>(s.size())); }

// str.replace(t, "").
U32 dp_remove(const U32& s, const U32& t) {
    U32 out;
    size_t i = 0;
    for (;;) {
        size_t at = s.find(t, i);
        if (at == U32::npos) break;
        out.append(s, i, at - i);
        i = at + t.size();
    }
    out.append(s, i, U32::npos);
    return out;
}

enum DpKind { DP_RENAME, DP_FORMULA, DP_FILTER, DP_UPDATE, DP_DELETE };

struct DpStep {
    DpKind kind;
    U32 a, b, c;
};

struct DpParsed {
    std::vector<DpStep> steps;
    U32 warnings;
};

void dp_append_ascii(U32& out, const char* text) {
    for (size_t i = 0; text[i]; ++i) out.push_back(static_cast<unsigned char>(text[i]));
}

void dp_append_number(U32& out, long long n) { dp_append_ascii(out, std::to_string(n).c_str()); }

void dp_line(const U32& line, long long count, DpParsed& out) {
    static const U32 col = dp_u32("col["), close = dp_u32("]"), eq = dp_u32("="), to = dp_u32(" to "),
                     paren = dp_u32(")"), quote = dp_u32("\""), filter = dp_u32("Filter("),
                     drop = dp_u32("Drop_Column(col["), hide = dp_u32("Hide_Column(col["), end = dp_u32("])"),
                     reorder = dp_u32("Reorder_Columns(");
    if (line.empty() || dp_starts(line, "#") || dp_starts(line, "Input_Columns")) return;
    if (dp_starts(line, "Rename_Column")) {
        Pos a = dp_find(line, col) + 4, b = dp_find(line, close, a);
        Pos c = dp_find(line, col, b) + 4, d = dp_find(line, close, c);
        out.steps.push_back({DP_RENAME, dp_cut(line, a, b), dp_cut(line, c, d), U32()});
    } else if (dp_starts(line, "col[")) {
        Pos a = dp_find(line, col) + 4, b = dp_find(line, close, a), f = dp_find(line, eq, b) + 1;
        out.steps.push_back({DP_FORMULA, dp_cut(line, a, b), dp_trim(dp_cut_from(line, f), false), U32()});
    } else if (dp_starts(line, "Filter")) {
        U32 expr = dp_remove(line, filter);
        if (!expr.empty()) expr.pop_back();
        out.steps.push_back({DP_FILTER, expr, U32(), U32()});
    } else if (dp_starts(line, "Update")) {
        Pos a = dp_find(line, col) + 4, b = dp_find(line, close, a);
        Pos start = b;
        Pos first = dp_find(line, quote);
        if (first >= 0) {
            long long quotes = 0;
            for (char32_t ch : line) quotes += ch == U'"';
            if (quotes > 4) {
                dp_append_ascii(out.warnings, "Could not process no ");
                dp_append_number(out.warnings, count);
                dp_append_ascii(out.warnings, ": ");
                out.warnings += line;
                dp_append_ascii(out.warnings, "\n  Too many \" characters. Max 4 is supported\n");
                return;
            }
            // after the closing quote of a quoted old value (a lone quote: from it)
            Pos second = dp_find(line, quote, first + 1);
            start = second >= 0 ? second : first;
        }
        Pos t = dp_find(line, to, start), k = dp_rfind(line, paren);
        out.steps.push_back({DP_UPDATE, dp_cut(line, a, b), dp_remove(dp_trim(dp_cut(line, b + 1, t)), quote),
                             dp_remove(dp_trim(dp_cut(line, t + 4, k)), quote)});
    } else if (dp_starts(line, "Reorder_Columns")) {
        dp_append_ascii(out.warnings, "Reordering of columns as the below will be ignored:\n");
        out.warnings += dp_remove(dp_remove(line, reorder), paren);
        out.warnings.push_back(U'\n');
    } else if (dp_starts(line, "Drop_Column")) {
        out.steps.push_back({DP_DELETE, dp_remove(dp_remove(line, drop), end), U32(), U32()});
    } else if (dp_starts(line, "Hide_Column")) {
        U32 name = dp_remove(dp_remove(line, hide), end);
        dp_append_ascii(out.warnings, "Deleting hidden column '");
        out.warnings += name;
        dp_append_ascii(out.warnings, "'. Remove this step if column is needed.\n");
        out.steps.push_back({DP_DELETE, std::move(name), U32(), U32()});
    } else {
        dp_append_ascii(out.warnings, "Could not process line ");
        dp_append_number(out.warnings, count);
        dp_append_ascii(out.warnings, ": ");
        out.warnings += line;
        dp_append_ascii(out.warnings, "\n");
    }
}

void parse_dp_text(const char32_t* text, size_t n, DpParsed& out) {
    // physical lines joined into logical ones: a line opening with a space or
    // a tab continues the line before it, with nothing in between
    U32 joined;
    size_t i = 0;
    while (i < n) {
        size_t j = i;
        while (j < n && !dp_is_break(text[j])) ++j;
        U32 line(text + i, j - i);
        if (!line.empty() && (line[0] == U' ' || line[0] == U'\t') && !joined.empty()) joined.pop_back();
        joined += dp_trim(line);
        joined.push_back(U'\n');
        if (j < n && text[j] == U'\r' && j + 1 < n && text[j + 1] == U'\n') ++j;
        i = j + 1;
    }
    long long count = 0;
    size_t start = 0;
    while (start < joined.size()) {
        size_t stop = joined.find(U'\n', start);
        ++count;
        dp_line(dp_trim(joined.substr(start, stop - start)), count, out);
        start = stop + 1;
    }
}

py::object dp_text(const U32& s) {
    PyObject* o = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(), static_cast<Py_ssize_t>(s.size()));
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

py::object process_dp_commands(py::handle dp_content) {
    Py_UCS4* raw = PyUnicode_AsUCS4Copy(dp_content.ptr());
    if (!raw) throw py::error_already_set();
    size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(dp_content.ptr()));
    DpParsed parsed;
    {
        py::gil_scoped_release unlocked;
        parse_dp_text(reinterpret_cast<const char32_t*>(raw), n, parsed);
    }
    PyMem_Free(raw);

    py::object step_cls = own("Step");
    py::object kinds[] = {step_type("RENAME_COLUMN"), step_type("RUN_FORMULA"), step_type("RUN_FILTER"),
                          step_type("UPDATE_VALUES"), step_type("DELETE_COLUMNS")};
    py::object from = step_param("FROM_COLUMN_NAME"), to = step_param("TO_COLUMN_NAME"),
               new_col = step_param("NEW_COLUMN_NAME"), formula = step_param("FORMULA_EXPRESSION"),
               filter = step_param("FILTER_EXPRESSION"), column = step_param("COLUMN_NAME"),
               old_value = step_param("OLD_VALUE"), new_value = step_param("NEW_VALUE"),
               column_list = step_param("COLUMN_LIST");
    py::list steps;
    for (const DpStep& s : parsed.steps) {
        py::dict params;
        switch (s.kind) {
            case DP_RENAME:
                params[from] = dp_text(s.a);
                params[to] = dp_text(s.b);
                break;
            case DP_FORMULA:
                params[new_col] = dp_text(s.a);
                params[formula] = dp_text(s.b);
                break;
            case DP_FILTER:
                params[filter] = dp_text(s.a);
                break;
            case DP_UPDATE:
                params[column] = dp_text(s.a);
                params[old_value] = dp_text(s.b);
                params[new_value] = dp_text(s.c);
                break;
            case DP_DELETE: {
                py::list names;
                names.append(dp_text(s.a));
                params[column_list] = names;
                break;
            }
        }
        PyObject* args[] = {kinds[s.kind].ptr(), params.ptr()};
        PyObject* step = PyObject_Vectorcall(step_cls.ptr(), args, 2, nullptr);
        if (!step) throw py::error_already_set();
        steps.append(py::reinterpret_steal<py::object>(step));
    }
    return py::make_tuple(steps, dp_text(parsed.warnings));
}

}  // namespace

void add_dp_commands(tc::ClassBuilder& c) {
    c.staticmethod("process_dp_commands", {{"dp_content", tc::Str}}, process_dp_commands,
                   "Reads data-preparation command text (one command a line; lines opening with a space or a tab "
                   "continue the line before) into (steps, warnings): renames, formulas, filters, value updates "
                   "and column deletions become steps; reorders, hidden columns and unknown lines are reported.");
}

}  // namespace sheetdesk
