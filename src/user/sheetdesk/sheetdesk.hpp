// The worksheet manager: one worksheet bound to a worker node and, once
// needed, the client of one worker process. Its operations are split by
// concern into one file each; the class is assembled in manager.cpp.
#pragma once

#include "common.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sheetdesk {

// Python name of this module.
constexpr const char* kModule = "tarvenacore.sheetdesk";

// A name of this module, read at the moment of the call (also while it loads).
py::object own(const char* name);
// StepType.<name> / StepParam.<name>, ActivityState.<name>, read at call time.
py::object step_type(const char* name);
py::object step_param(const char* name);
// The manager's class-level logger.
py::object logger_of(py::handle self);
// Python == of two values.
bool equals(py::handle a, py::handle b);
// `key in mapping`.
bool contains(py::handle mapping, py::handle key);
// OPResult(**kwargs) of the core definitions.
py::object op_result(py::kwargs kwargs);

// Sets the worksheet's busy flag for the lifetime of the scope and gives it
// back as it was found: cleared again only when it was clear on entry.
class BusyScope {
public:
    explicit BusyScope(py::handle sheetkit);
    // Restores the flag; errors of the restore propagate from here.
    void release();
    ~BusyScope();
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    py::object sheetkit_;
    py::object prev_;
    bool done_ = false;
};

// Load-time imports of the module (bound as module attributes).
void import_dependencies(py::module_& m);
// WorksheetManager (manager.cpp).
void register_manager(py::module_& m);

// Members of WorksheetManager by concern, in class order.
void add_results(tc::ClassBuilder& c);        // has_others_comment_in_activities, success, error, _current_username (results.cpp)
void add_log_entries(tc::ClassBuilder& c);    // add_sys_log_*, add_comment (logentries.cpp)
void add_auth(tc::ClassBuilder& c);           // _handle_auth (auth.cpp)
void add_step_run(tc::ClassBuilder& c);       // run_step, reset_steps (steprun.cpp)
void add_step_lists(tc::ClassBuilder& c);     // run_step_list, run_step_list_on_node, has_node_only_step (steplists.cpp)
void add_col_stats(tc::ClassBuilder& c);      // get_unique_values, get_unique_values_count, get_col_stats (colstats.cpp)
void add_loading(tc::ClassBuilder& c);        // load, _conn_conf_is_trv_file, _load_from_node, ... (loading.cpp)
void add_local_load(tc::ClassBuilder& c);     // _load_from_local (localload.cpp)
void add_col_views(tc::ClassBuilder& c);      // reset_col_view_stat_list, refresh_col_view_stat, reorder_col_view_index (colviews.cpp)
void add_frames(tc::ClassBuilder& c);         // load_df, update_df, update_df_meta (frames.cpp)
void add_row_totals(tc::ClassBuilder& c);     // _update_df_meta_total_rows (rowtotals.cpp)
void add_step_upkeep(tc::ClassBuilder& c);    // update_steps, get_steps_dict, get_steps_from_dict, clean_and_migrate_steps (stepupkeep.cpp)
void add_files(tc::ClassBuilder& c);          // save_sheetkit_to_local_path, _replace_home_dir, _filter_auth_from_steps, save_sheetkit, load_sheetkit (files.cpp)
void add_excel(tc::ClassBuilder& c);          // export_to_xl (excel.cpp, workbook writer in xlsxwriter.cpp)
void add_exports(tc::ClassBuilder& c);        // export_to_csv, export_to_json (exports.cpp)
void add_import(tc::ClassBuilder& c);         // import_from_xl (import.cpp)
void add_dp_commands(tc::ClassBuilder& c);    // process_dp_commands (dpcommands.cpp)
void add_profile(tc::ClassBuilder& c);        // create_profile, _upload_model_files (profile.cpp)

// The working file of a file export: created new, with an unpredictable name,
// in the target's folder (never opened through an existing name or link),
// moved onto the target in one rename by `commit` (a replaced file's
// permission bits stay), and removed when the export ends without it.
class ExportFile {
public:
    explicit ExportFile(py::handle target);
    ~ExportFile();
    ExportFile(const ExportFile&) = delete;
    ExportFile& operator=(const ExportFile&) = delete;
    // The open file, binary, or as UTF-8 text without newline translation.
    py::object binary() const { return file_; }
    py::object text();
    // Closes the file and moves it onto the target; a writer that wrote
    // nothing is an error.
    void commit();

private:
    py::object target_, temp_, file_, text_;
    bool done_ = false;
};

// A text of ASCII written straight into the str that holds it, made with the
// room given and grown when that runs out: the worksheet JSON of a long or
// wide frame (megabytes of column types) is made once, never copied whole
// from a buffer of its own into its str (files.cpp).
class AsciiText {
public:
    explicit AsciiText(size_t room);
    void push_back(char c) {
        make_room(1);
        data_[size_++] = c;
    }
    void append(const char* p, size_t n) {
        make_room(n);
        std::memcpy(data_ + size_, p, n);
        size_ += n;
    }
    void append(std::string_view s) { append(s.data(), s.size()); }
    AsciiText& operator+=(std::string_view s) {
        append(s);
        return *this;
    }
    // Appends what tc::json_indented gives for `v` (its result).
    bool json(py::handle v, int indent, int level);
    // The str of the text (a text that is not ASCII after all is decoded as UTF-8); the text is then empty.
    py::str finish();

private:
    void make_room(size_t n) {
        if (n > room_ - size_) grow(n);
    }
    void grow(size_t n);
    py::object str_;
    char* data_ = nullptr;
    size_t size_ = 0, room_ = 0;
    std::string scratch_;
};

// Column types of the CSV parts of a worksheet file (coltypes.cpp).
// The entries of the types member for the columns of one CSV part, and the
// type of its column labels. The entry of a column whose type alone tells
// (a numpy number) or whose values are texts and missing values alone is
// held as its few fields; any other as its dict.
struct PartTypes {
    struct Entry {
        std::string dtype;  // of a column held as its fields
        bool text = false;
        py::object empty;   // its "empty", null where it has none or holds positions
        // its "empty" as the row positions of its empty texts (in order), where it holds them: a column of
        // texts may have one for every few rows, as numbers here rather than as a list of objects
        std::vector<int64_t> empty_rows;
        bool empty_listed = false;
        // its "missing" ({"None": positions}) as the row positions of its None, in order (none: no "missing")
        std::vector<int64_t> none_rows;
        py::object label;
        py::object dict;    // of any other column (its label included)
        py::dict as_dict() const;
    };
    std::vector<Entry> entries;
    py::object labels_type;
    // The entries as the dicts the reader takes.
    py::list as_list() const;
    // Appends the text json.dumps(as_list(), indent=indent) gives for them
    // `level` levels deep (as tc::json_indented); false, with `out` holding
    // a part, when an entry holds a value of no plain JSON type.
    bool json(int indent, int level, AsciiText& out) const;
    // Room for what json() appends: enough for the entries held as their
    // fields whose labels JSON writes as they are (other entries may take more).
    size_t json_room(int indent, int level) const;
};
// The types of the columns of `frame`; ValueError naming the column for a
// column that would not open again as it is.
PartTypes part_column_types(py::handle frame);
// The frame of a CSV part (`part` names it) read with its stored entries
// `types` and label type `labels_type` (exact header, floats as written).
// The part is checked first, before any reader sees it: `types` must list
// one entry per header field, each header field must be the label its entry
// lists, and each row must have one field per column, else ValueError naming
// the part. A
// column whose entry is not a form the writer writes, or whose values its
// type cannot hold, is read as the CSV reader infers it and its name
// appended to `fallen`.
// The entries the types member lists for the columns of one CSV part. An
// entry of a type and text flag alone (beside its label), as a wide part's
// thousands of columns have, is held as those (shared) and its label.
struct StoredPart {
    struct Column {
        int key = -1;       // a plain entry: its place in `keys`
        py::object label;   // of a plain entry, null when it has none
        py::object value;   // any other entry as decoded (None included)
    };
    bool listed = false;    // the member gives a list of entries
    py::object value;       // else what it gives (None when nothing)
    std::vector<Column> columns;
    std::vector<std::pair<std::string, bool>> keys;  // a type and its text flag
};
// The column types member of a worksheet file: for the original and the
// present part, its entries (the one object for both when they are equal)
// and the type of the column labels (None when not given).
struct StoredTypes {
    std::shared_ptr<StoredPart> parts[2];
    py::object labels[2];
};
// The member as the JSON decoder gives it (any value).
StoredTypes stored_types(py::handle member);
// The member from its JSON text, its plain entries read in place; what the
// JSON decoder gives it otherwise.
StoredTypes stored_types(std::string_view member);
py::object read_typed_part(py::handle buffer, const char* part, py::handle limit, const StoredPart& types,
                           py::handle labels_type, py::list& fallen);

// Refuses a CSV part (`part` names it) that holds a NUL character, which the
// writer never writes and CSV readers cut a text at: ValueError naming its
// column and row.
void refuse_cut_texts(py::handle buffer, const char* part);

// Refuses a CSV part (`part` names it) a row of which has another count of
// fields than `columns` (its header's count when negative), before any reader
// sees it: ValueError naming the part and row (0 the first after the header).
// Gives the count of its rows, and in `blank_led` (when given) whether a row
// starts with a blank or a tab.
size_t refuse_uneven_rows(py::handle buffer, const char* part, Py_ssize_t columns, bool* blank_led = nullptr);

// The CSV part as pandas' reader reads it whole. That reader takes the text
// in pieces of 256 KiB and takes the blanks and tabs that start a row for a
// blank line's until a character that is neither, keeping only those in the
// piece it holds: a row whose first field starts with blanks or tabs (as
// earlier writers wrote a text that starts so, unquoted) is read shortened
// where its blanks cross the end of a piece. The part itself when no line of
// it is empty or blanks alone, read with the reader's blank lines kept
// (`skip_blank_lines` false: the reader then keeps a row's leading blanks);
// else a stream of its text with each first field that starts so quoted (its
// text the same; a line of blanks alone stays, the reader skips it as blank)
// and `skip_blank_lines` true.
py::object part_for_reader(py::handle buffer, bool& skip_blank_lines);

// Adds an activity entry of the system in the state ActivityState.<state>
// (logentries.cpp).
void add_sys_entry(py::handle self, py::handle text, const char* state);

// Native kernels (kernels.cpp), free of Python objects so they run without the GIL.

// The view-index renumbering over integer view indexes of distinct records;
// `values` is changed in place.
void reorder_view_indexes(std::vector<int64_t>& values);

// Summary and 10-bin histogram of the values of a float column, as pandas'
// describe and numpy's histogram give them.
struct FloatColumnStats {
    double count = 0, mean = 0, std = 0, min = 0, q25 = 0, q50 = 0, q75 = 0, max = 0;
    bool range_finite = true;  // false: the histogram's range is not finite
    bool too_many_bins = false;  // the edges are not strictly increasing (numpy refuses such a range)
    double first_edge = 0, last_edge = 0;
    int64_t hist[10] = {};
    double edges[11] = {};
};
void float_column_stats(const double* data, size_t n, FloatColumnStats& out);

}  // namespace sheetdesk
