// Shared pieces of the formula, filter and custom code operations.
#pragma once

#include "tablecraft.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tablecraft {

// The opener of a column reference in formula text.
constexpr std::string_view kOpen = "col[";
// The frame a formula or filter reads on pandas: its category columns among
// `columns` read by their values (integers and flags nullable where a value
// is missing), so each function and operator meets a category's values as it
// meets them in any other column, and its Arrow decimal columns as the
// Decimals each row reads; the frame itself when it has none, else a shallow
// copy.
py::object read_by_value(py::handle df, const std::vector<std::string>& columns);
// The formula functions' class, looked up at call time.
inline py::object library() { return tc::lookup("tarvenacore.tablecraft2", "TableCraftC2"); }

// The length of the text constant (quoted with ' or ", triple-quoted too, a
// backslash taking the next character with it) or comment that starts at `i`
// of formula or filter text, 0 where none starts there.
size_t text_constant_at(std::string_view s, size_t i);
// Where the next column reference of formula or filter text starts, at or
// after `from` (a place outside text constants): its "col[", never one that a
// text constant or comment holds (a reference written inside quotes is text);
// npos for none. The reference ends at the first "]" after its "col[".
size_t next_column_ref(std::string_view s, size_t from);
// Where one column reference of the formula text went in the column step's
// text: [from, to) of the formula text became [made_from, made_to).
struct ColumnPlace {
    size_t from, to, made_from, made_to;
};
// The column step: each col[NAME] becomes df['NAME'] (use_fast), _col_name_
// (remove_col_names) or _trv_row['NAME']; names found are appended to `names`,
// each reference's place to `places`. A "col[" without "]" raises
// AttributeError.
std::string replace_columns(std::string_view s, bool use_fast, bool remove_col_names,
                            std::vector<std::string>* names = nullptr, std::vector<ColumnPlace>* places = nullptr);
// The function step: capital-letter calls become TableCraftC2 calls; words
// inside column reads are skipped. Unknown names raise NameError.
std::string replace_functions(py::handle engine, py::handle row_count, std::string_view s, bool use_fast);
// Parses rewritten formula text as one expression (source "<formula>") and
// refuses every node outside the formula whitelist (RuntimeError). The names
// of the columns read (row values or frame columns) are appended to
// `row_columns` once each, in order.
// A vectorised function (trv_*_fast) is accepted only with `row_count` as its
// row count (the frame's own), never without one.
py::object check_rewritten(py::handle text, std::vector<std::string>* row_columns, py::handle row_count);
// check_rewritten, or what it gave when _convert_to_pandas_function last
// checked this very text object with this row count (taken once, not parsed
// again).
py::object take_checked(py::handle text, std::vector<std::string>* row_columns, py::handle row_count);

// Works out every part of a checked tree that is made of constants only
// (folded piece by piece, each piece once), raising ValueError before a piece
// whose result would be too large (a huge repetition, power, shift or text
// formatting) is worked out.
void check_constants(py::handle tree);

// The name of TableCraftC2's size-bounded helper for a binary operator (its
// ast class name: "Mult", "Pow", "LShift", "RShift", "Add", "Mod", "Sub",
// "FloorDiv", the bit operators); null for others. Formulas and filters take
// the same helpers.
const char* guard_helper(std::string_view op);
// The operator text _guard_compare takes for a comparison (its ast class
// name: "Lt", "LtE", "Eq", "NotEq", "Gt", "GtE"); null for others.
const char* comparison_text(std::string_view op);
// The same for a unary operator ("USub": _guard_neg) of a non-constant operand.
const char* unary_guard_helper(std::string_view op);

// What a Spark frame runs on each of its pandas batches: the formula step
// (`name` the new column, whose values it gives) or the filter step (`name`
// None, `step` the filter made ready when the step was built: whether each
// row of the batch is kept) on the batch, as on any pandas
// frame, under the regex time bound the step was started with, reading the
// values of the constants of the step that the step took for the whole frame.
py::object batch_step();
// What each Spark batch of a filter runs (the batch step, with a row of the
// texts no datetime reads beside the batch's rows): see filter.cpp.
py::object spark_filter_batch();
// The Spark kind ("string", "long", "double", "boolean") of the catalogue
// result type of the outermost function of a checked formula tree ("Text",
// "Integer", "Decimal" or "Integer, Decimal", "Boolean"); empty for any other.
std::string result_kind(py::handle tree);
// The Spark batch road (spark_batches.cpp): a Series of the frame `df` (same
// rows, no job run on its values where the result's type is known without
// them) holding, for each row, the formula step's value of the new column
// `name`, or (`name` None) whether the filter step keeps the row. `read`: the
// names of the columns the step reads; `unread` (a filter's): column -> a text
// of the whole column that no datetime reads; `result_kind`: the formula's
// result_kind (the kind a batch step gives where no probe tells), or empty;
// `positions`: the name of the column of each row's position
// in the whole frame that the formula reads (CREATE_INDICES), or None;
// `instants`: the values of the constants of the step that the formula reads
// (NOW, TODAY...), taken once for the whole frame, which every batch reads, or None;
// `handed`: the Spark type of the values the formula gives, where the frame's
// schema tells it (handed_type), or None; `through`: the Spark type of the
// arrays, maps or structs it hands through from the frame's columns
// (through_type), or None.
py::object spark_batch_column(py::handle df, py::handle step, py::handle name, py::handle read, py::handle unread,
                              std::string_view result_kind, py::handle positions, py::handle instants = py::none(),
                              py::handle handed = py::none(), py::handle through = py::none());
// The translated road of a Spark step (spark_translate.cpp): the formula's
// value (a Series of `df`) or a filter's truth of each row (a Spark column of
// `df`'s own frame; `columns`: its placeholders' column names) as Spark's own
// column expressions, where every
// piece of the checked tree has an exact translation on its storage; None
// where the step runs on batches.
py::object spark_translated_formula(py::handle df, py::handle tree);
py::object spark_translated_filter(py::handle df, py::handle tree, const py::dict& columns);
void add_spark_translation(tc::ClassBuilder& c);
// The Spark batch road's hooks for tests (spark_batches.cpp).
void add_spark_batches(tc::ClassBuilder& c);
// Refuses a formula on the Spark frame `df` in which a function that chooses
// between operands (IF, IFNA) hands through to the step's column values of
// two Spark types no one Spark column holds (a map beside a struct, an array
// of integers beside one of texts, arrays or bytes beside plain values, dates
// or times beside texts, numbers or flags, decimals beside floats or flags),
// naming the function and both types, before any job (spark_batches.cpp).
// `positions`: the column of the rows' positions the formula reads for
// CREATE_INDICES (empty: none); `fast`: whether its batches run the formula's
// vectorised form.
void refuse_unheld_choices(py::handle tree, py::handle df, const std::string& positions, bool fast);
// The Spark type of the values the formula on the Spark frame `df` gives its
// column, where the frame's schema and the catalogue tell it before any job
// (a column read its column's type, a choice between decimals of two types or
// beside integers the one Spark's own choice takes (beyond 38 digits its whole
// digits kept, the scale cut), arithmetic of decimals and integers and the
// catalogue's functions of them (ABS, ROUND, MOD, SUM...) the decimal type
// Spark's own expression gives, or one that holds the host's values where
// that gives none: an integral quotient, a power, a rounding to a column's
// digits), or None (spark_batches.cpp).
py::object handed_type(py::handle tree, py::handle df, const std::string& positions, bool fast);
// The Spark type of the arrays, maps or structs the formula on the Spark frame
// `df` hands through to its column from the frame's own columns, where their
// types in the frame's schema tell it before any job: a column read, a choice
// (IF, IFNA) between such reads and missing values whose types one type holds
// (nullable where either is, the wider integers of a map or struct); None for
// any other formula, or a choice between times with and without their zone
// (spark_batches.cpp).
py::object through_type(py::handle tree, py::handle df, const std::string& positions, bool fast);

// The per-row form's name of the catalogue function a call node calls
// ("trv_upper" for TableCraftC2.trv_upper_fast too; a form whose result
// another part takes, _inner_form(form, its arguments...), by that form), with
// the call's arguments and whether it is the vectorised form; empty for any
// other node.
std::string form_called(py::handle node, py::list& args, bool& fast);

// A column whose name holds "]" cannot be named (a reference ends at its
// first "]"): ValueError naming the column when the text names it.
void refuse_bracketed_columns(py::handle df, py::handle text);
// Refuses a frame in which a column the formula reads (`every`: any column,
// as a filter's query reads the whole frame) has a name another column has too.
void refuse_repeated_columns(py::handle df, py::handle text, bool every);
// The frame a formula reads of `df` whose columns have several levels: each
// column whose first-level name the formula names, under that name alone (one
// column to a name: refuse_repeated_columns refuses a repeated one first), so
// that col[name] reads that one column, as it reads a column of a frame of one
// level, on every road; `df` itself when its columns have one level.
py::object by_first_level(py::handle df, py::handle formula);
// Refuses a formula step whose new column's name is the name of more than one
// column (pandas would spread the result across them), naming it.
void refuse_repeated_target(py::handle df, py::handle name);

// Spark hands its pandas batches integers with a gap as nullable integers
// (never as floats, which would cut their digits): set on the frame's session.
void batches_keep_nullable_integers(py::handle df);

// The checked tree with every operator guard_helper names made a call of its
// guarded helper (TableCraftC2._guard_mul, _guard_pow, _guard_lshift, ...),
// which bound the size of the result whatever the operands, and (`vectorised`:
// the tree runs on whole columns) every comparison or chain of them a call of
// _guard_compare; compiled under "<formula>". Each row's road (not
// `vectorised`): the constant arguments of text parameters are marked in the
// tree (TableCraftC2._mark_constant_texts), and each such constant that is no
// literal is worked out once for all rows: the code reads it as
// _trv_const(i), and `constants` is given the code of each (a tuple, empty
// where there is none) for constant_values.
//
// Every call of a function whose value is a constant of the step (the
// catalogue's list, TableCraftC2._step_constants; either form) reads the
// step's value instead, kStepValues['<form's name>']: the step takes those
// values once, when it starts (step_values), and hands them to every road and
// engine that evaluates the code; the catalogue names read are appended to
// `frozen`.
py::object compile_guarded(py::handle tree, bool vectorised, py::object* constants = nullptr,
                           std::vector<std::string>* frozen = nullptr);
// The name under which compiled formula code reads the step's values of the
// functions whose value is a constant of the step.
constexpr const char* kStepValues = "_trv_step";
// The `_trv_const` of each row's road for the constants' codes that
// compile_guarded gave: the value of constant i, worked out when first asked
// for and kept for every later row (`step`: the step's values, or None).
py::object constant_values(py::handle codes, py::handle step);

}  // namespace tablecraft
