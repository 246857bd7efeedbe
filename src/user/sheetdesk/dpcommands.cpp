// Data-preparation command text (one command a line, as a worker writes it
// from a spreadsheet) read into steps and a text of warnings. The text is
// read natively over its code points with the host's line-break and white
// space rules; only the steps themselves are made through Python.
#include "sheetdesk.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace sheetdesk {
namespace {

using Pos = long long;

// str.splitlines' line breaks.
bool dp_is_break(uint32_t c) {
    // A "\r\n" pair counts as two breaks here; read() joins it into one.
    return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E || c == 0x85 ||
           c == 0x2028 || c == 0x2029;
}

// str.isspace: the characters str.strip() removes.
bool dp_is_space(uint32_t c) {
    // 0x1F is space but not a break, so it is trimmed from a line's ends without ending the line.
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The order matters: dp_process uses the value as an index into its kinds array, so a new kind
// needs its entry there at the same position.
enum DpKind { DP_RENAME, DP_FORMULA, DP_FILTER, DP_UPDATE, DP_DELETE };

// The reading over the text's own code units: Latin-1, UCS-2 or UCS-4, as
// the host stores the text, so nothing is widened or copied beforehand.
template <class C>
struct DpReader {
    using Str = std::basic_string<C>;
    using View = std::basic_string_view<C>;

    // What a, b and c hold depends on the kind: rename has old and new name, formula has column
    // and expression, filter has the expression, update has column, old and new value, delete has
    // the column name. Unused ones stay empty. They are copies, because the line they are cut from
    // may lie in a buffer that read() reuses.
    struct Step {
        DpKind kind;
        Str a, b, c;
    };
    // Filled while the interpreter lock is released, so steps and warnings hold plain C++ data and
    // become Python objects later, in dp_process.
    std::vector<Step> steps;
    Str warnings;

    static View trim(View s, bool right = true) {
        size_t a = 0, b = s.size();
        while (a < b && dp_is_space(s[a])) ++a;
        if (right) {
            while (b > a && dp_is_space(s[b - 1])) --b;
        }
        return s.substr(a, b - a);
    }

    // The prefix must be ASCII, as its bytes are compared one to one with code units. A text
    // shorter than the prefix does not match.
    static bool starts(View s, const char* prefix) {
        size_t i = 0;
        for (; prefix[i]; ++i) {
            if (i >= s.size() || s[i] != static_cast<C>(static_cast<unsigned char>(prefix[i]))) return false;
        }
        return true;
    }

    // str.find(t, s): a negative start counts from the end (at least 0).
    static Pos find(View s, View t, Pos start = 0) {
        Pos len = static_cast<Pos>(s.size());
        // A miss is reported as -1, and line() passes such results on as a start or a slice bound,
        // where a negative number counts from the end.
        if (start < 0) start = start + len < 0 ? 0 : start + len;
        if (start > len) return -1;
        size_t at = s.find(t, static_cast<size_t>(start));
        return at == View::npos ? -1 : static_cast<Pos>(at);
    }

    static Pos rfind(View s, View t) {
        size_t at = s.rfind(t);
        return at == View::npos ? -1 : static_cast<Pos>(at);
    }

    // s[a:b] with the host's slice bounds.
    static Pos bound(Pos v, Pos len) {
        if (v < 0) return v + len < 0 ? 0 : v + len;
        return v > len ? len : v;
    }

    // For "col[Age]", cut(s, 4, 7) gives "Age" and cut(s, 4, -1) gives the same, since -1 becomes
    // 7. Bounds that meet or cross give an empty view.
    static View cut(View s, Pos a, Pos b) {
        Pos len = static_cast<Pos>(s.size());
        a = bound(a, len);
        b = bound(b, len);
        return b > a ? s.substr(static_cast<size_t>(a), static_cast<size_t>(b - a)) : View();
    }

    // str.replace(t, "").
    static Str remove(View s, View t) {
        // The text to remove must not be empty, or i would stop advancing and the loop would not
        // end. Text that closes up around a removed piece is not searched again.
        Str out;
        size_t i = 0;
        for (;;) {
            size_t at = s.find(t, i);
            if (at == View::npos) break;
            out.append(s.substr(i, at - i));
            i = at + t.size();
        }
        out.append(s.substr(i));
        return out;
    }

    void ascii(const char* text) {
        for (size_t i = 0; text[i]; ++i) warnings.push_back(static_cast<C>(static_cast<unsigned char>(text[i])));
    }

    void line(View ln, long long count) {
        // Spelled out unit by unit because a string literal cannot have the template's unit type.
        // The arrays have no terminator, so the lengths given to the views below must match them
        // exactly.
        static const C col[] = {'c', 'o', 'l', '['}, close[] = {']'}, eq[] = {'='}, to[] = {' ', 't', 'o', ' '},
                       paren[] = {')'}, quote[] = {'"'}, end[] = {']', ')'};
        static const C filter[] = {'F', 'i', 'l', 't', 'e', 'r', '('};
        static const C drop[] = {'D', 'r', 'o', 'p', '_', 'C', 'o', 'l', 'u', 'm', 'n', '(', 'c', 'o', 'l', '['};
        static const C hide[] = {'H', 'i', 'd', 'e', '_', 'C', 'o', 'l', 'u', 'm', 'n', '(', 'c', 'o', 'l', '['};
        static const C reorder[] = {'R', 'e', 'o', 'r', 'd', 'e', 'r', '_', 'C', 'o', 'l', 'u', 'm', 'n', 's', '('};
        const View vcol(col, 4), vclose(close, 1), veq(eq, 1), vto(to, 4), vparen(paren, 1), vquote(quote, 1),
            vend(end, 2), vfilter(filter, 7), vdrop(drop, 16), vhide(hide, 16), vreorder(reorder, 16);
        // These lines leave neither a step nor a warning, yet they have already been counted, so
        // the numbers in later warnings include them.
        if (ln.empty() || starts(ln, "#") || starts(ln, "Input_Columns")) return;
        if (starts(ln, "Rename_Column")) {
            // Each search starts where the last one ended. In "Rename_Column(col[A], col[B])" a is
            // 18 and b is 19, so the second "col[" is found at 22, which gives c = 26 and d = 27:
            // "A" and "B".
            Pos a = find(ln, vcol) + 4, b = find(ln, vclose, a);
            Pos c = find(ln, vcol, b) + 4, d = find(ln, vclose, c);
            steps.push_back({DP_RENAME, Str(cut(ln, a, b)), Str(cut(ln, c, d)), Str()});
        } else if (starts(ln, "col[")) {
            // The "=" is looked for after the closing bracket, so one inside the column name is
            // not taken for the assignment. "col[Total] = col[A] + 1" gives a = 4, b = 9, f = 12,
            // hence "Total" and "col[A] + 1".
            Pos a = find(ln, vcol) + 4, b = find(ln, vclose, a), f = find(ln, veq, b) + 1;
            steps.push_back({DP_FORMULA, Str(cut(ln, a, b)), Str(trim(cut(ln, f, static_cast<Pos>(ln.size())), false)), Str()});
        } else if (starts(ln, "Filter")) {
            // "Filter(col[A] > 5)" becomes "col[A] > 5)" and then loses its last character.
            // Parentheses inside the expression stay. The empty check is needed because pop_back
            // on an empty string is undefined.
            Str expr = remove(ln, vfilter);
            if (!expr.empty()) expr.pop_back();
            steps.push_back({DP_FILTER, std::move(expr), Str(), Str()});
        } else if (starts(ln, "Update")) {
            Pos a = find(ln, vcol) + 4, b = find(ln, vclose, a);
            Pos start = b;
            Pos first = find(ln, vquote);
            if (first >= 0) {
                long long quotes = 0;
                for (C ch : ln) quotes += ch == '"';
                // Two quoted values use four quotes; with more, the values cannot be told apart by
                // position, so the line is reported and makes no step.
                if (quotes > 4) {
                    ascii("Could not process no ");
                    ascii(std::to_string(count).c_str());
                    ascii(": ");
                    warnings.append(ln);
                    ascii("\n  Too many \" characters. Max 4 is supported\n");
                    return;
                }
                // after the closing quote of a quoted old value (a lone quote: from it)
                Pos second = find(ln, vquote, first + 1);
                // Starting past the closing quote keeps a " to " inside the old value from being
                // taken for the separator, as in "a to b" to "c".
                start = second >= 0 ? second : first;
            }
            // The last ")" ends the new value, so parentheses within that value survive.
            Pos t = find(ln, vto, start), k = rfind(ln, vparen);
            // In Update(col[A] "x" to "y") b is 12, t is 17 and k is 24, giving A, x and y.
            // Trimming comes before the quotes are removed, so spaces inside the quotes are kept.
            steps.push_back({DP_UPDATE, Str(cut(ln, a, b)), remove(trim(cut(ln, b + 1, t)), vquote),
                             remove(trim(cut(ln, t + 4, k)), vquote)});
        } else if (starts(ln, "Reorder_Columns")) {
            ascii("Reordering of columns as the below will be ignored:\n");
            warnings += remove(remove(ln, vreorder), vparen);
            warnings.push_back('\n');
        } else if (starts(ln, "Drop_Column")) {
            // "Drop_Column(col[Age])" loses its 16-character opening and the "])", leaving "Age".
            steps.push_back({DP_DELETE, remove(remove(ln, vdrop), vend), Str(), Str()});
        } else if (starts(ln, "Hide_Column")) {
            // Hiding becomes a real deletion, so a warning goes with the step to let the user take
            // it out.
            Str name = remove(remove(ln, vhide), vend);
            ascii("Deleting hidden column '");
            warnings += name;
            ascii("'. Remove this step if column is needed.\n");
            steps.push_back({DP_DELETE, std::move(name), Str(), Str()});
        } else {
            ascii("Could not process line ");
            ascii(std::to_string(count).c_str());
            ascii(": ");
            warnings.append(ln);
            ascii("\n");
        }
    }

    // Physical lines make logical ones: a line opening with a space or a tab
    // continues the line before it, its trimmed text appended with nothing in
    // between. A logical line without continuations is read in place.
    void read(const C* text, size_t n) {
        long long count = 0;
        View pending;     // the logical line so far, in place...
        Str joined;       // ...or joined from continuations
        // The open flag tells "no line yet" from a line that is open but empty; an empty pending
        // view could not show the difference.
        bool open = false, is_joined = false;
        auto flush = [&]() {
            if (!open) return;
            ++count;
            line(trim(is_joined ? View(joined) : pending), count);
            open = false;
            is_joined = false;
        };
        size_t i = 0;
        while (i < n) {
            size_t j = i;
            while (j < n && !dp_is_break(text[j])) ++j;
            View physical(text + i, j - i);
            View trimmed = trim(physical);
            // The test is on the untrimmed line and on these two characters alone. A line of just
            // spaces continues the line before and adds nothing, whereas a completely empty line
            // ends it.
            if (!physical.empty() && (physical[0] == ' ' || physical[0] == '\t')) {
                if (!open) {
                    open = true;  // at the start: it opens the first line
                    pending = trimmed;
                } else if (!trimmed.empty()) {
                    if (!is_joined) {
                        joined.assign(pending);
                        is_joined = true;
                    }
                    joined.append(trimmed);
                }
            } else {
                flush();
                open = true;
                pending = trimmed;
            }
            // Taken as two breaks, "\r\n" would put an empty line in between, and a continuation
            // after it would join that empty line instead of its command.
            if (j < n && text[j] == '\r' && j + 1 < n && text[j + 1] == '\n') ++j;
            i = j + 1;
        }
        // The last logical line has no following line to flush it.
        flush();
    }
};

template <class C>
py::object dp_text(const std::basic_string<C>& s) {
    // The kind gives the width of the units passed in; Python itself stores the result in the
    // narrowest form that fits, so an ASCII piece of a wide text is an ordinary ASCII string.
    constexpr int kind = sizeof(C) == 1 ? PyUnicode_1BYTE_KIND : sizeof(C) == 2 ? PyUnicode_2BYTE_KIND : PyUnicode_4BYTE_KIND;
    PyObject* o = PyUnicode_FromKindAndData(kind, s.data(), static_cast<Py_ssize_t>(s.size()));
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// Pauses the cyclic garbage collector while the result's many small
// containers are made (none of them can form a cycle), as it was before.
class DpGcPause {
public:
    DpGcPause() : was_enabled_(PyGC_Disable()) {}
    // Also runs when an exception leaves dp_process. A collector that was already off before the
    // pause stays off.
    ~DpGcPause() {
        if (was_enabled_ && !tc::python_cut_off()) PyGC_Enable();
    }
    // A copy would turn the collector on a second time, possibly while another pause is still in
    // force.
    DpGcPause(const DpGcPause&) = delete;
    DpGcPause& operator=(const DpGcPause&) = delete;

private:
    int was_enabled_;
};

template <class C>
py::object dp_process(py::handle dp_content) {
    // C must be as wide as the units the string is stored in, since the data pointer is cast to it
    // unchecked; process_dp_commands picks it from the string's kind.
    DpReader<C> reader;
    {
        const C* data = static_cast<const C*>(tc::chars(dp_content).data);
        size_t n = static_cast<size_t>(tc::chars(dp_content).length);
        // the text is immutable and held by the caller
        tc::without_gil([&] { reader.read(data, n); });
    }
    py::object step_cls = own("Step");
    // In the order of DpKind, which indexes this array.
    py::object kinds[] = {step_type("RENAME_COLUMN"), step_type("RUN_FORMULA"), step_type("RUN_FILTER"),
                          step_type("UPDATE_VALUES"), step_type("DELETE_COLUMNS")};
    py::object from = step_param("FROM_COLUMN_NAME"), to = step_param("TO_COLUMN_NAME"),
               new_col = step_param("NEW_COLUMN_NAME"), formula = step_param("FORMULA_EXPRESSION"),
               filter = step_param("FILTER_EXPRESSION"), column = step_param("COLUMN_NAME"),
               old_value = step_param("OLD_VALUE"), new_value = step_param("NEW_VALUE"),
               column_list = step_param("COLUMN_LIST");
    DpGcPause paused;
    // Created at full length with empty slots, which the loop fills one by one; the list must not
    // be read before the loop is done.
    py::list steps(reader.steps.size());
    Py_ssize_t index = 0;
    for (const auto& s : reader.steps) {
        py::dict params;
        auto put = [&](const py::object& key, py::object value) {
            if (PyDict_SetItem(params.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
        };
        switch (s.kind) {
            case DP_RENAME:
                put(from, dp_text(s.a));
                put(to, dp_text(s.b));
                break;
            case DP_FORMULA:
                put(new_col, dp_text(s.a));
                put(formula, dp_text(s.b));
                break;
            case DP_FILTER:
                put(filter, dp_text(s.a));
                break;
            case DP_UPDATE:
                put(column, dp_text(s.a));
                put(old_value, dp_text(s.b));
                put(new_value, dp_text(s.c));
                break;
            case DP_DELETE: {
                py::list names(1);
                // PyList_SET_ITEM takes over the reference, hence the release(); the same holds
                // for the step stored at the end of the loop.
                PyList_SET_ITEM(names.ptr(), 0, dp_text(s.a).release().ptr());
                put(column_list, names);
                break;
            }
        }
        // The array lends its references for the call, so kinds and params keep their own.
        PyObject* args[] = {kinds[s.kind].ptr(), params.ptr()};
        PyObject* step = PyObject_Vectorcall(step_cls.ptr(), args, 2, nullptr);
        if (!step) throw py::error_already_set();
        PyList_SET_ITEM(steps.ptr(), index++, step);
    }
    return py::make_tuple(steps, dp_text(reader.warnings));
}

py::object process_dp_commands(py::handle dp_content) {
    switch (tc::chars(dp_content).kind) {
        case PyUnicode_1BYTE_KIND:
            return dp_process<uint8_t>(dp_content);
        case PyUnicode_2BYTE_KIND:
            return dp_process<uint16_t>(dp_content);
        default:
            return dp_process<uint32_t>(dp_content);
    }
}

}  // namespace

void add_dp_commands(tc::ClassBuilder& c) {
    c.staticmethod("process_dp_commands", {{"dp_content", tc::Str}}, process_dp_commands,
                   "Reads data-preparation command text (one command a line; lines opening with a space or a tab "
                   "continue the line before) into (steps, warnings): renames, formulas, filters, value updates "
                   "and column deletions become steps; reorders, hidden columns and unknown lines are reported.");
}

}  // namespace sheetdesk
