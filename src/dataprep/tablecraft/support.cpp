// Helpers shared by the step operations: parameter access, engine tests,
// standard output.
#include "formula.hpp"

#include <algorithm>

namespace tablecraft {

py::object runner_class() { return tc::lookup("tarvenacore.tablecraft", "TableCraftC"); }

py::object param_key(const char* name) { return tc::attr(tc::lookup("tarvenacore.steps", "StepParam"), name); }

py::object kind(const char* name) { return tc::attr(tc::lookup("tarvenacore.steps", "StepType"), name); }

py::object engine_member(const char* name) {
    return tc::attr(tc::lookup("tarvenacore.basekinds", "TRVEng"), name);
}

py::object params_of(py::handle step) { return tc::attr(step, "step_params"); }

py::object get_item(py::handle obj, py::handle key) {
    PyObject* r = PyObject_GetItem(obj.ptr(), key.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

void set_item(py::handle obj, py::handle key, py::handle value) {
    // pandas takes an assignment into a frame held by fewer references than a
    // Python statement holds for a chained assignment and warns; hold one
    // more, as the interpreter's own value stack does.
    py::object hold = py::reinterpret_borrow<py::object>(obj);
    if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

py::object get_param(py::handle params, const char* name) { return get_item(params, param_key(name)); }

bool has_param(py::handle params, const char* name) {
    int r = PySequence_Contains(params.ptr(), param_key(name).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object engine_of(py::handle df) { return tc::attr(runner_class(), "get_eng")(df); }

bool is_engine(py::handle engine, const char* name) { return engine.equal(engine_member(name)); }

void say(py::handle text) { tc::print_stdout(py::make_tuple(text)); }
void say(const std::string& text) { say(py::str(text)); }

void raise_named(PyObject* type, const char* prefix, py::handle value, const char* suffix) {
    py::str text = py::str(prefix) + tc::to_text(value) + py::str(suffix);
    tc::raise(type, text);
}

// Its Spark type is the one the batch of the frame's first rows gives; Spark
// refuses a batch whose values would not convert to it without loss. A result
// in a storage Spark has no type for is handed over in pandas' own storage
// that holds its values exactly: a category as its values (Spark would keep
// its codes), Arrow's storage as pandas' nullable one, float16 as float64;
// values of kinds no one Spark type holds together are refused naming that
// (Decimals beside integers a column of decimals holds: numpy's as Python's).
// Spark's flags with a gap (a column of objects in the batch: True, False and
// None) are pandas' nullable flags there, as its integers are pandas' nullable
// integers (batches_keep_nullable_integers): a missing flag is pandas' missing
// value on Spark as on pandas. A
// filter's batch (`step`: the filter as the step made it ready, once) is
// filtered on positions 0..n-1, so that its labels (which need not be unique)
// play no part.
py::object batch_step() {
    return tc::source_function("def _step_batch(batch, step, name, regex_seconds, positions=None, instants=None):\n"
                               "    import numpy\n"
                               "    import pandas\n"
                               "    from tarvenacore import tablecraft, tablecraft2\n"
                               "    from tarvenacore.tablecraft import TableCraftC\n"
                               "    def held(out):\n"
                               "        if isinstance(out.dtype, pandas.CategoricalDtype):\n"
                               "            values = out.cat.categories.array\n"
                               "            nullable = {'i': 'Int64', 'u': 'UInt64', 'b': 'boolean'}.get(values.dtype.kind)\n"
                               "            if nullable:\n"
                               "                values = pandas.array(values.to_numpy(), dtype=nullable)\n"
                               "            taken = values.take(out.cat.codes.to_numpy(), allow_fill=True)\n"
                               "            out = pandas.Series(taken, index=out.index, name=out.name)\n"
                               "        kind = pandas.api.types.infer_dtype(out, skipna=True) if out.dtype == object else ''\n"
                               "        # (arrays, maps and structs a column hands through: their Spark type is that column's)\n"
                               "        if kind.startswith('mixed') and not out.dropna().map(\n"
                               "                lambda v: isinstance(v, (tuple, dict, list, numpy.ndarray))).all():\n"
                               "            import pyarrow\n"
                               "            try:\n"
                               "                pyarrow.array(out, from_pandas=True)\n"
                               "            except (pyarrow.ArrowTypeError, pyarrow.ArrowInvalid):\n"
                               "                import decimal\n"
                               "                numbers = out.dropna()\n"
                               "                if not (len(numbers) and numbers.map(lambda v: isinstance(v, (decimal.Decimal, int, numpy.integer))\n"
                               "                                                     and not isinstance(v, bool)).all()):\n"
                               "                    raise TypeError(f'The formula gives values of {out.dtype} in some rows that are of '\n"
                               "                                    f'several kinds ({kind}: texts beside numbers, or integers beyond '\n"
                               "                                    f'2**53 beside fractions), which one Spark column cannot hold') from None\n"
                               "                # Decimals beside integers (a constant's, an integer column's), which a column of decimals\n"
                               "                # holds: numpy's integers as Python's, which Arrow takes into decimals\n"
                               "                out = out.map(lambda v: int(v) if isinstance(v, numpy.integer) else v)\n"
                               "        if isinstance(out.dtype, pandas.ArrowDtype):\n"
                               "            return out.convert_dtypes(dtype_backend='numpy_nullable')\n"
                               "        return out.astype('float64') if out.dtype == numpy.float16 else out\n"
                               "    def flags_kept(frame):\n"
                               "        for i in range(frame.shape[1]):\n"
                               "            column = frame.iloc[:, i]\n"
                               "            if column.dtype == object and column.isna().any() and \\\n"
                               "                    pandas.api.types.infer_dtype(column, skipna=True) == 'boolean':\n"
                               "                frame.isetitem(i, column.astype('boolean'))\n"
                               "        return frame\n"
                               "    def run():\n"
                               "        if name is not None:\n"
                               "            more = {} if positions is None else {'positions': positions}\n"
                               "            if instants is not None:\n"
                               "                more['instants'] = instants\n"
                               "            return held(tablecraft._run_formula_partition(flags_kept(batch.copy(deep=False)), step, None, **more)[name])\n"
                               "        rows = flags_kept(batch.reset_index(drop=True))\n"
                               "        kept = numpy.zeros(len(rows), dtype=bool)\n"
                               "        kept[tablecraft._run_prepared_filter(rows, step).index.to_numpy()] = True\n"
                               "        return pandas.Series(kept, index=batch.index)\n"
                               "    before = tablecraft2._REGEX_SECONDS\n"
                               "    if before == regex_seconds:\n"
                               "        return run()\n"
                               "    tablecraft2._REGEX_SECONDS = regex_seconds\n"
                               "    try:\n"
                               "        return run()\n"
                               "    finally:\n"
                               "        tablecraft2._REGEX_SECONDS = before\n",
                               "_step_batch", "tarvenacore.tablecraft", "<step>");
}

// Spark's setting for the pandas batches of its Python functions (pandas'
// nullable integers for every integer column; pandas on Spark gives each
// column back its own dtype): without it a column with a gap reaches the
// batch as float64, its digits beyond 2 ** 53 cut. A session setting, since
// the batches are made when the frame is computed, later.
void batches_keep_nullable_integers(py::handle df) {
    // (the session of the frame's own Spark frame: df.spark.frame() would make a frame of it first)
    py::object session = tc::attr(tc::attr(tc::attr(df, "_internal"), "spark_frame"), "sparkSession");
    tc::attr(tc::attr(session, "conf"), "set")("spark.sql.execution.pythonUDF.pandas.preferIntExtensionDtype",
                                              "true");
}

namespace {

// Whether the text reads the column `name` by a reference "col[name]" (outside its text constants).
bool names_column(std::string_view written, std::string_view name) {
    size_t at = next_column_ref(written, 0);
    while (at != std::string_view::npos) {
        const std::string_view rest = written.substr(at + kOpen.size());
        if (rest.size() > name.size() && rest.starts_with(name) && rest[name.size()] == ']') return true;
        const size_t close = rest.find(']');
        if (close == std::string_view::npos) return false;
        at = next_column_ref(written, at + kOpen.size() + close + 1);
    }
    return false;
}

}  // namespace

void refuse_bracketed_columns(py::handle df, py::handle text) {
    if (!PyUnicode_Check(text.ptr())) return;
    const std::string_view written = tc::utf8(text);
    if (next_column_ref(written, 0) == std::string_view::npos) return;
    for (py::handle label : py::getattr(df, "columns", py::tuple())) {
        py::str name = py::str(label);
        const std::string_view n = tc::utf8(name);
        if (n.find(']') == std::string_view::npos) continue;
        if (!names_column(written, n)) continue;
        tc::raise(PyExc_ValueError,
                  py::str("Column {!r} cannot be named in a formula or filter: its name holds \"]\", which ends "
                          "the col[...] reference").format(name));
    }
}

namespace {

// The names of the frame's columns that more than one column has (a frame
// whose columns have several levels: names of the first level, which a
// formula's `col[name]` reads), or None for a frame without such columns.
py::object repeated_names(py::handle df) {
    py::object columns = py::getattr(df, "columns", py::none());
    if (!py::hasattr(columns, "duplicated")) return py::none();
    if (py::cast<long long>(py::getattr(columns, "nlevels", py::int_(1))) > 1) {
        columns = tc::attr(columns, "get_level_values")(py::int_(0));
    }
    return get_item(columns, tc::attr(columns, "duplicated")());
}

[[noreturn]] void refuse_repeated(py::handle label) {
    tc::raise(PyExc_ValueError,
              py::str("Column {!r} appears more than once in the frame: a formula or filter reads a column by "
                      "its name, which must be the name of one column").format(label));
}

}  // namespace

void refuse_repeated_columns(py::handle df, py::handle text, bool every) {
    py::object repeated = repeated_names(df);
    if (repeated.is_none()) return;
    const std::string_view written = PyUnicode_Check(text.ptr()) ? tc::utf8(text) : std::string_view();
    for (py::handle label : repeated) {
        if (!every) {
            if (!PyUnicode_Check(label.ptr())) continue;  // a formula reads columns by their texts
            if (!names_column(written, tc::utf8(label))) continue;
        }
        refuse_repeated(label);
    }
}

py::object by_first_level(py::handle df, py::handle formula) {
    py::object columns = py::getattr(df, "columns", py::none());
    if (columns.is_none() || py::cast<long long>(py::getattr(columns, "nlevels", py::int_(1))) < 2 ||
        !PyUnicode_Check(formula.ptr())) {
        return py::reinterpret_borrow<py::object>(df);
    }
    const std::string_view written = tc::utf8(formula);
    std::vector<std::string_view> names;
    for (size_t at = next_column_ref(written, 0); at != std::string_view::npos;) {
        const size_t close = written.find(']', at + kOpen.size());
        if (close == std::string_view::npos) break;
        names.push_back(written.substr(at + kOpen.size(), close - at - kOpen.size()));
        at = next_column_ref(written, close + 1);
    }
    py::list positions, labels;
    py::ssize_t i = 0;
    for (py::handle label : tc::attr(columns, "get_level_values")(py::int_(0))) {
        if (PyUnicode_Check(label.ptr()) && std::find(names.begin(), names.end(), tc::utf8(label)) != names.end() &&
            !labels.contains(label)) {
            positions.append(py::int_(i));
            labels.append(label);
        }
        ++i;
    }
    static py::object* pick = new py::object(tc::source_function(
        "def _first_level_columns(part, positions, labels):\n"
        "    import pandas\n"
        "    out = part.iloc[:, list(positions)]\n"
        "    out.columns = pandas.Index(list(labels), dtype=object)\n"
        "    return out\n",
        "_first_level_columns", "tarvenacore.tablecraft", "<formula>"));
    py::tuple at(positions), named(labels);
    if (py::hasattr(df, "map_partitions")) {
        // each partition picks its own columns: a projection of the frame's columns, once the step's column is
        // set on it, makes Dask order their labels, which fails at compute for a level holding numbers
        py::object meta = (*pick)(tc::attr(df, "_meta"), at, named);
        return tc::attr(df, "map_partitions")(*pick, at, named, py::arg("meta") = meta);
    }
    return (*pick)(df, at, named);
}

void refuse_repeated_target(py::handle df, py::handle name) {
    py::object repeated = repeated_names(df);
    if (repeated.is_none() || !tc::truthy(tc::attr(repeated, "__contains__")(name))) return;
    tc::raise(PyExc_ValueError,
              py::str("Column {!r} appears more than once in the frame: a formula step sets the column of its "
                      "name, which must be the name of one column").format(name));
}

}  // namespace tablecraft
