// The batch road of a Spark frame: a formula or filter step runs on pandas
// batches of the columns it reads, through one pandas UDF over those columns
// alone (the frame's other columns and its index stay in the JVM).
//
// Each batch's columns get back the frame's own dtypes (a category its
// values, an integer column its numpy integers where no row is missing, a
// struct its rows as mappings), the batch step runs on them as on any pandas
// frame (its size analysis with the batch's own largest values, its regex
// bound), and its result goes back to Arrow in the step's one Spark kind.
//
// Building the step starts no Spark job: a filter's kind is a flag for each
// row; a formula's is what the batch step gives on batches of the columns'
// own dtypes: no rows, rows of everyday values (at their edges too, so that a
// condition takes each branch and a division meets a zero divisor; a column
// pandas holds as objects by its Spark type: texts, dates or bytes), and rows
// with gaps as Spark hands them (a numpy integer or flag column then in
// pandas' nullable kind). Where one of these batches is refused, each of its
// rows alone tells its own kind. Integers in one and floats in another are
// floats; where no probe gives a value the catalogue's result type of the
// outermost function tells; texts beside numbers take the kind of the first
// everyday row. Each batch's values are
// written to that kind exactly (a double's NaN and missing values null, whole
// floats of an integer result as integers) or the batch is refused with a
// TypeError naming its dtype, never cast: integers beyond 2**53 where floats
// were declared (N of texts whose numbers are integers in some rows and
// fractions in others is the kind no probe can settle), a fraction where
// integers were, a text where numbers were. A column of decimals is probed
// with Python's Decimals at its scale (its largest value among them), an
// array of plain elements with numpy arrays of one element and empty ones,
// as Spark hands them to a batch; a result of decimals or arrays takes the
// kind pandas on Spark reads from the probe's values. IF of a missing value
// and a branch no everyday row takes has the kind of that branch alone.
// Only a formula that no probe gives a value of and whose function has no
// result type of one kind, or that reads a column no everyday row stands for
// (maps, structs, arrays of them), takes its kind from the frame's first
// rows, as pandas on Spark does: one job.
#include "formula.hpp"

namespace tablecraft {
namespace {

py::object batch_column_function() {
    return tc::source_function(
        "def _spark_batch_column(df, step, name, read, unread, result_kind, positions, instants, run, run_filter,\n"
        "                        formula_key, parse):\n"
        "    import numpy\n"
        "    import pandas\n"
        "    from pyspark import pandas as ps\n"
        "    from pyspark.pandas.data_type_ops.base import DataTypeOps\n"
        "    from pyspark.pandas.frame import DataFrame\n"
        "    from pyspark.pandas.internal import InternalField\n"
        "    from pyspark.pandas.series import first_series\n"
        "    from pyspark.sql import functions\n"
        "    from pyspark.sql.pandas.functions import pandas_udf\n"
        "    import decimal\n"
        "    from pyspark.sql.types import (ArrayType, BinaryType, BooleanType, ByteType, DateType, DecimalType, DoubleType,\n"
        "                                   FloatType, IntegerType, LongType, ShortType, StringType, StructField, StructType)\n"
        "    from tarvenacore import tablecraft2\n"
        "    def other_branch():\n"
        "        # IF(condition, value, None) or IF(condition, None, value): a step of the value alone (None where the\n"
        "        # formula is another, or one Python's grammar does not read)\n"
        "        import ast\n"
        "        import copy\n"
        "        text = step.step_params.get(formula_key) if formula_key is not None else None\n"
        "        try:\n"
        "            tree = parse(text.strip()) if isinstance(text, str) else None\n"
        "        except (SyntaxError, ValueError):\n"
        "            return None\n"
        "        body = tree.body if tree is not None else None\n"
        "        if not (isinstance(body, ast.Call) and isinstance(body.func, ast.Name) and body.func.id == 'IF'\n"
        "                and len(body.args) == 3 and not body.keywords):\n"
        "            return None\n"
        "        missing = [isinstance(a, ast.Constant) and a.value is None for a in body.args[1:]]\n"
        "        if sum(missing) != 1:\n"
        "            return None\n"
        "        value = ast.get_source_segment(text.strip(), body.args[2 if missing[0] else 1])\n"
        "        made = copy.copy(step)\n"
        "        made.step_params = {**step.step_params, formula_key: value}\n"
        "        return made\n"
        "    branch = other_branch() if name is not None else None\n"
        "    internal = df._internal\n"
        "    labels = list(internal.column_labels)\n"
        "    named = [label for label in labels if len(label) == 1 and label[0] in read]\n"
        "    if len({label[0] for label in named}) != len(set(read)):\n"
        "        named = labels  # a name the frame does not hold as one label: the batch meets it as before\n"
        "    fields = [internal.field_for(label) for label in named]\n"
        "    names = pandas.Index([label[0] if len(label) == 1 else label for label in named], tupleize_cols=False)\n"
        "    # a struct column is handed inside a struct of its own, so that each batch holds its rows as\n"
        "    # mappings (a missing row missing) as the frame's pandas form does, not as a frame of its fields\n"
        "    given = [functions.struct(internal.spark_column_for(l)) if isinstance(f.spark_type, StructType)\n"
        "             else internal.spark_column_for(l) for l, f in zip(named, fields)]\n"
        "    # a step that reads no column is handed the index's first column, for the batch's length alone\n"
        "    given = given or internal.index_spark_columns[:1]\n"
        "    seconds = tablecraft2._REGEX_SECONDS\n"
        "    def computed(frame, given_step=step):\n"
        "        if name is None:\n"
        "            return run_filter(frame, given_step, seconds, unread, run)\n"
        "        return run(frame, given_step, name, seconds, positions, instants)\n"
        "    # rows of everyday values of each kind, the later ones at their edges (a large number, a negative one, a\n"
        "    # zero, an empty text), so that a condition of them takes each branch and a division meets a zero divisor\n"
        "    everyday = {'b': (True, False, True, False, False), 'i': (1, 2, 1000, -3, 0), 'u': (1, 2, 1000, 0, 0),\n"
        "                'f': (1.5, 2.5, 1e6 + 0.5, -0.5, 0.0), 'M': tuple(pandas.Timestamp(d) for d in\n"
        "                    ('2001-02-03', '2004-05-06', '2030-12-31', '1969-07-20', '2000-01-01')),\n"
        "                'm': tuple(pandas.Timedelta(days=d) for d in (1, 2, 1000, -3, 0)),\n"
        "                'O': ('a', '2.5', 'ZZZ 100', '', '0')}\n"
        "    elements = {LongType: 'int64', IntegerType: 'int32', ShortType: 'int16', ByteType: 'int8',\n"
        "                DoubleType: 'float64', FloatType: 'float32', BooleanType: 'bool', StringType: 'object'}\n"
        "    def samples(f):\n"
        "        # the everyday values of a column's kind; a column pandas holds as objects by its Spark type: texts,\n"
        "        # dates, bytes, decimals (Python's Decimals at the column's scale, its largest value among them) or\n"
        "        # arrays of plain elements (numpy arrays of one element and empty ones); None for the rest (maps,\n"
        "        # structs, arrays of them), whose values as a batch holds them no everyday row stands for\n"
        "        kind = getattr(f.dtype, 'kind', 'O')\n"
        "        if kind != 'O' or isinstance(f.spark_type, StringType):\n"
        "            return everyday.get(kind, everyday['O'])\n"
        "        if isinstance(f.spark_type, DateType):\n"
        "            return tuple(t.date() for t in everyday['M'])\n"
        "        if isinstance(f.spark_type, BinaryType):\n"
        "            return tuple(t.encode() for t in everyday['O'])\n"
        "        if isinstance(f.spark_type, DecimalType):\n"
        "            with decimal.localcontext(decimal.Context(prec=2 * f.spark_type.precision + 10)):\n"
        "                unit = decimal.Decimal(1).scaleb(-f.spark_type.scale)\n"
        "                top = decimal.Decimal(10) ** (f.spark_type.precision - f.spark_type.scale) - unit\n"
        "                fitted = [max(-top, min(decimal.Decimal(v).quantize(unit), top)) for v in (1.5, 2.5, -0.5, 0)]\n"
        "            return (*fitted[:2], top, *fitted[2:])\n"
        "        if isinstance(f.spark_type, ArrayType) and type(f.spark_type.elementType) in elements:\n"
        "            element = elements[type(f.spark_type.elementType)]\n"
        "            one = numpy.array([everyday[numpy.dtype(element).kind][0]], dtype=element)\n"
        "            return (one, one.copy(), one.copy(), numpy.array([], dtype=element), numpy.array([], dtype=element))\n"
        "        return None\n"
        "    def probe(rows, given_step):\n"
        "        # a batch of the columns' own dtypes with the given rows: a row of everyday values (0, 1, ...), a row\n"
        "        # where each column is missing as a batch holds it missing ('gaps'), or where one column alone is (its\n"
        "        # position, in a tuple)\n"
        "        def value(i, f, row):\n"
        "            if row == 'gaps' or (isinstance(row, tuple) and row[0] == i):\n"
        "                return None\n"
        "            row = row if isinstance(row, int) else 0\n"
        "            if isinstance(f.dtype, pandas.CategoricalDtype):\n"
        "                n = len(f.dtype.categories)\n"
        "                return f.dtype.categories[min(row, n - 1)] if n else None\n"
        "            return samples(f)[row]\n"
        "        def column(i, f):\n"
        "            values = [value(i, f, row) for row in rows]\n"
        "            dtype = f.dtype\n"
        "            if None in values and isinstance(dtype, numpy.dtype) and dtype.kind in 'iub':\n"
        "                # Spark hands a column with a gap to a batch as pandas' nullable kind of its numbers and flags\n"
        "                dtype = {'b': 'boolean', 'u': 'UInt64'}.get(dtype.kind, 'Int64')\n"
        "            return pandas.Series(values, dtype=dtype)\n"
        "        frame = pandas.DataFrame({i: column(i, f) for i, f in enumerate(fields)}).set_axis(names, axis=1)\n"
        "        return computed(frame, given_step)\n"
        "    def family(out):\n"
        "        # the Spark kind of a result: 'long', 'double', 'boolean', 'string', None (no value tells), or\n"
        "        # 'other' (a kind no rule below holds: dates, times and the rest)\n"
        "        dtype = out.dtype\n"
        "        if isinstance(dtype, pandas.StringDtype):\n"
        "            return 'string'\n"
        "        kind = getattr(dtype, 'kind', None)\n"
        "        if dtype != object:\n"
        "            return {'i': 'long', 'u': 'long', 'f': 'double', 'b': 'boolean'}.get(kind, 'other')\n"
        "        # (objects by pandas' own reading of their values, missing ones aside)\n"
        "        return {'string': 'string', 'boolean': 'boolean', 'integer': 'long', 'floating': 'double',\n"
        "                'mixed-integer-float': 'double', 'empty': None}.get(pandas.api.types.infer_dtype(out, skipna=True),\n"
        "                                                                    'other')\n"
        "    prepared = False\n"
        "    declared = None\n"
        "    if name is None:\n"
        "        field = InternalField(dtype=numpy.dtype('bool'), struct_field=StructField('0', BooleanType(), False))\n"
        "    else:\n"
        "        field = None\n"
        "        # The result's kind from what the step knows, without a job: the batch step on a batch of no rows, on\n"
        "        # rows of everyday values of the columns' dtypes, on a row of gaps and on rows of one gap each.\n"
        "        # Integers beside floats are floats (a kind that follows from the values, N of texts, say); a kind no\n"
        "        # probe tells is the catalogue's result type of the outermost function; the frame's pandas kind is\n"
        "        # the one a row of everyday values gives. Each batch is then written to that kind exactly, or refused.\n"
        "        # (the rows of a kind in one batch, each alone where the batch is refused or holds several kinds)\n"
        "        gaps = ['gaps', *((i,) for i in range(len(fields) if len(fields) > 1 else 0))]\n"
        "        probed = all(isinstance(f.dtype, pandas.CategoricalDtype) or samples(f) is not None for f in fields)\n"
        "        def probes(given_step):\n"
        "            outs = []\n"
        "            for rows in ([0, 1, 2, 3, 4], gaps, []) if probed else ():\n"
        "                for taken in (rows, *([r] for r in rows)):\n"
        "                    try:\n"
        "                        out = probe(taken, given_step) if named else None\n"
        "                    except Exception:  # noqa: BLE001 - a row the formula refuses tells nothing of the others\n"
        "                        out = None\n"
        "                    if out is not None and family(out) != 'other' or len(taken) < 2 or not named:\n"
        "                        outs.append(out)\n"
        "                    if taken is rows and out is not None and family(out) != 'other':\n"
        "                        break  # (each row alone otherwise, every one of them: each may give its own kind)\n"
        "            return outs\n"
        "        outs = probes(step)\n"
        "        found = {family(o) for o in outs if o is not None} - {None}\n"
        "        if not found and probed and named and branch is not None:\n"
        "            # IF of a condition no everyday row meets and a missing value: the kind of its other branch, whose\n"
        "            # values (missing in the rows the condition leaves out) the step's column holds\n"
        "            outs = probes(branch)\n"
        "            found = {family(o) for o in outs if o is not None} - {None}\n"
        "        if found == {'long', 'double'}:\n"
        "            found = {'double'}\n"
        "        if not found:\n"
        "            found = {result_kind} if result_kind and probed else set()\n"
        "        elif len(found) > 1:\n"
        "            # kinds no one Spark column holds together (texts in one branch, numbers in the other): the\n"
        "            # kind of the first row of everyday values, a batch holding another refused\n"
        "            found = {next(family(o) for o in outs if o is not None and family(o))}\n"
        "        if len(found) == 1 and next(iter(found)) != 'other':\n"
        "            declared = next(iter(found))\n"
        "            typed = next((o for o in outs if o is not None and len(o) and family(o) == declared), None)\n"
        "            dtype = typed.dtype if typed is not None and typed.dtype != object else None\n"
        "            if declared == 'long':\n"
        "                dtype = dtype if dtype is not None and dtype.kind in 'iu' else numpy.dtype('int64')\n"
        "                spark_type = LongType()\n"
        "            elif declared == 'double':\n"
        "                dtype = dtype if dtype is not None and dtype.kind == 'f' else numpy.dtype('float64')\n"
        "                spark_type = DoubleType()\n"
        "            elif declared == 'boolean':\n"
        "                dtype = dtype if dtype is not None else numpy.dtype('bool')\n"
        "                spark_type = BooleanType()\n"
        "            else:\n"
        "                dtype = dtype if dtype is not None else numpy.dtype('object')\n"
        "                spark_type = StringType()\n"
        "            field = InternalField(dtype=dtype, struct_field=StructField('0', spark_type))\n"
        "        elif len(found) == 1 and any(o is not None and len(o) and family(o) for o in outs):\n"
        "            # dates, times and the rest: their Spark kind as pandas on Spark reads it from a row of them (not\n"
        "            # from a row of missing values alone, a branch of None, say)\n"
        "            first = next(o for o in outs if o is not None and len(o) and family(o))\n"
        "            field = ps.from_pandas(first)._internal.data_fields[0].normalize_spark_type()\n"
        "            field = InternalField(dtype=field.dtype, struct_field=StructField('0', field.spark_type))\n"
        "            prepared = True\n"
        "        else:\n"
        "            # values of several kinds, or no row the formula takes (the only step whose kind the first rows\n"
        "            # tell, as pandas on Spark tells it)\n"
        "            limit = ps.get_option('compute.shortcut_limit')\n"
        "            first = df[named].head(limit + 1)._to_internal_pandas().reset_index(drop=True)\n"
        "            out = computed(first)\n"
        "            if len(out) != len(first):\n"
        "                raise ValueError('transform_batch cannot produce aggregated results')\n"
        "            field = ps.from_pandas(out)._internal.data_fields[0].normalize_spark_type()\n"
        "            field = InternalField(dtype=field.dtype, struct_field=StructField('0', field.spark_type))\n"
        "            prepared = True\n"
        "    def refused(out, kind):\n"
        "        raise TypeError(f'The formula gives values of {out.dtype} in some rows and {kind} in others, '\n"
        "                        'which one Spark column cannot hold')\n"
        "    def written(out):\n"
        "        # a batch's result in the declared kind, each value exactly (a missing value, and a float's NaN, null)\n"
        "        dtype = out.dtype\n"
        "        kind = getattr(dtype, 'kind', None)\n"
        "        if declared == 'double':\n"
        "            if kind == 'f':\n"
        "                return out.astype('float64') if dtype != numpy.float64 else out\n"
        "            if kind in 'iu' or dtype == object:\n"
        "                try:\n"
        "                    values = out.astype('Float64') if dtype == object else out\n"
        "                except (TypeError, ValueError):\n"
        "                    refused(out, 'floats')\n"
        "                if dtype == object and family(out) not in ('long', 'double', None):\n"
        "                    refused(out, 'floats')\n"
        "                if dtype == object:\n"
        "                    exact = all(-2 ** 53 <= int(v) <= 2 ** 53 for v in out[out.notna()]\n"
        "                                if not isinstance(v, (float, numpy.floating)))\n"
        "                else:\n"
        "                    numbers = values.dropna()\n"
        "                    exact = not len(numbers) or (-2 ** 53 <= int(numbers.min()) and int(numbers.max()) <= 2 ** 53)\n"
        "                if not exact:\n"
        "                    refused(out, 'floats')\n"
        "                return values.astype('float64')\n"
        "            refused(out, 'floats')\n"
        "        if declared == 'long':\n"
        "            if kind in 'iu':\n"
        "                return out\n"
        "            if kind == 'f' or dtype == object:\n"
        "                f = family(out)\n"
        "                if dtype == object and f not in ('long', None):\n"
        "                    if f != 'double':\n"
        "                        refused(out, 'integers')\n"
        "                values = out.astype('float64') if dtype == object and f == 'double' else out\n"
        "                if kind == 'f' or f == 'double':\n"
        "                    whole = values.dropna()\n"
        "                    if not (numpy.isfinite(whole).all() and (whole == numpy.floor(whole)).all()\n"
        "                            and (whole.abs() < 2 ** 63).all()):\n"
        "                        refused(out, 'integers')\n"
        "                    return values.astype('Int64')\n"
        "                return out\n"
        "            refused(out, 'integers')\n"
        "        if declared == 'boolean':\n"
        "            if kind == 'b' or (dtype == object and family(out) in ('boolean', None)):\n"
        "                return out\n"
        "            refused(out, 'flags')\n"
        "        if declared == 'string':\n"
        "            if isinstance(dtype, pandas.StringDtype) or (dtype == object and family(out) in ('string', None)):\n"
        "                return out\n"
        "            refused(out, 'texts')\n"
        "        return out\n"
        "    def restorer(f):\n"
        "        restore = DataTypeOps(f.dtype, f.spark_type).restore\n"
        "        if isinstance(f.spark_type, StructType):\n"
        "            return lambda c: restore(c.iloc[:, 0])\n"
        "        if isinstance(f.dtype, numpy.dtype) and f.dtype.kind in 'iu':\n"
        "            # Spark hands integers as pandas' nullable ones: the column's own dtype where no row is missing\n"
        "            return lambda c: c if c.dtype == f.dtype or c.hasnans else c.astype(f.dtype)\n"
        "        return restore\n"
        "    made = []  # each column's restore and the result's prepare (or None), made where the batches run\n"
        "    def each(*columns):\n"
        "        if not made:\n"
        "            made.append(([restorer(f) for f in fields],\n"
        "                         DataTypeOps(field.dtype, field.spark_type).prepare if prepared else None))\n"
        "        restores, prepare = made[0]\n"
        "        if named:\n"
        "            frame = pandas.DataFrame(dict(enumerate(r(c) for r, c in zip(restores, columns))), copy=False)\n"
        "            frame.columns = names\n"
        "        else:\n"
        "            frame = pandas.DataFrame(index=pandas.RangeIndex(len(columns[0])))\n"
        "        out = computed(frame)\n"
        "        if declared is not None:\n"
        "            out = written(out)\n"
        "        elif prepared and out.dtype != field.dtype and len(out) and out.isna().all():\n"
        "            # a batch whose every row is missing (a branch of None, say): missing values of the step's kind\n"
        "            out = pandas.Series([None] * len(out), index=out.index, dtype=field.dtype)\n"
        "        out = out.reset_index(drop=True)\n"
        "        return prepare(out) if prepare is not None else out\n"
        "    applied = pandas_udf(each, returnType=field.spark_type)(*given)\n"
        "    made_frame = internal.copy(column_labels=[None], data_spark_columns=[applied.alias('0')], data_fields=[field],\n"
        "                               column_label_names=None)\n"
        "    return first_series(DataFrame(made_frame))\n",
        "_spark_batch_column", "tarvenacore.tablecraft", "<step>");
}

// The catalogue name of the function a checked tree calls outermost (through
// the helpers that mark an inner form), or none.
std::optional<std::string> outer_function(py::handle tree) {
    py::object node = tc::attr(tree, "body");
    while (std::string_view(Py_TYPE(node.ptr())->tp_name) == "Call") {
        py::object func = tc::attr(node, "func");
        if (std::string_view(Py_TYPE(func.ptr())->tp_name) != "Attribute") return std::nullopt;
        std::string attr(tc::utf8(tc::attr(func, "attr")));
        if (attr == "_inner_form" || attr == "_inner_values_form") {
            py::list args = tc::attr(node, "args");
            if (args.empty()) return std::nullopt;
            node = args[0];
            if (std::string_view(Py_TYPE(node.ptr())->tp_name) == "Attribute") {
                attr = std::string(tc::utf8(tc::attr(node, "attr")));
            } else {
                continue;
            }
        }
        if (!attr.starts_with("trv_")) return std::nullopt;
        attr = attr.substr(4);
        if (attr.ends_with("_fast")) attr.resize(attr.size() - 5);
        for (char& ch : attr) ch = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
        return attr;
    }
    return std::nullopt;
}

}  // namespace

std::string result_kind(py::handle tree) {
    std::optional<std::string> name = outer_function(tree);
    if (!name) return {};
    for (py::handle row : tc::attr(library(), "arr_fn")) {
        py::list r = py::reinterpret_borrow<py::list>(row);
        if (py::len(r) < 8 || !PyUnicode_Check(r[1].ptr()) || tc::utf8(r[1]) != *name) continue;
        if (!PyUnicode_Check(r[7].ptr())) return {};
        const std::string_view kind = tc::utf8(r[7]);
        if (kind == "Text") return "string";
        if (kind == "Integer") return "long";
        if (kind == "Decimal" || kind == "Integer, Decimal") return "double";
        if (kind == "Boolean") return "boolean";
        return {};
    }
    return {};
}

namespace {
// The formula's text parsed as the formula road parses Python texts (a parse
// that meets another thread's is made again), for the batch function.
py::object formula_parser() {
    static py::object* parser = new py::object(
        py::cpp_function([](py::handle text) { return tc::parse_python(text, "<formula>", "eval"); }));
    return *parser;
}
}  // namespace

py::object spark_batch_column(py::handle df, py::handle step, py::handle name, py::handle read, py::handle unread,
                              std::string_view result_kind, py::handle positions, py::handle instants) {
    batches_keep_nullable_integers(df);
    py::object kind = result_kind.empty() ? py::object(py::none()) : py::object(tc::make_text(result_kind));
    py::object formula_key = name.is_none() ? py::object(py::none()) : param_key("FORMULA_EXPRESSION");
    return batch_column_function()(df, step, name, tc::lookup("builtins", "set")(read), unread, kind, positions,
                                   instants, batch_step(), spark_filter_batch(), formula_key, formula_parser());
}

}  // namespace tablecraft
