// The batch road of a Spark frame: a formula or filter step runs on pandas
// batches of the columns it reads, through one pandas UDF over those columns
// alone (the frame's other columns and its index stay in the JVM).
//
// Each batch's columns get back the frame's own dtypes (a category its
// values, an integer column its numpy integers where no row is missing, a
// struct its rows as mappings), the batch step runs on them as on any pandas
// frame (its size analysis with the batch's own largest values, its regex
// bound), and its result goes back to Arrow as it is. Building the step
// starts no Spark job where the result's Spark type is known without the
// frame's values: a filter's is a flag for each row; a vectorised formula's
// is what the batch step gives on a batch of no rows and on one of a row of
// everyday values of the columns' dtypes, when both agree on floats (over
// numpy columns alone) or, where the formula's outermost function gives
// texts (the catalogue's result type "Text"), on one text dtype. Any other
// formula takes its type from the batch of the frame's first rows, as pandas
// on Spark does, and a batch whose values would not convert to that type
// without loss is refused.
#include "formula.hpp"

namespace tablecraft {
namespace {

py::object batch_column_function() {
    return tc::source_function(
        "def _spark_batch_column(df, step, name, read, unread, text_result, vectorised, positions, run, run_filter):\n"
        "    import numpy\n"
        "    import pandas\n"
        "    from pyspark import pandas as ps\n"
        "    from pyspark.pandas.data_type_ops.base import DataTypeOps\n"
        "    from pyspark.pandas.frame import DataFrame\n"
        "    from pyspark.pandas.internal import InternalField\n"
        "    from pyspark.pandas.series import first_series\n"
        "    from pyspark.sql import functions\n"
        "    from pyspark.sql.pandas.functions import pandas_udf\n"
        "    from pyspark.sql.types import BooleanType, DoubleType, StringType, StructField, StructType\n"
        "    from tarvenacore import tablecraft2\n"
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
        "    def computed(frame):\n"
        "        if name is None:\n"
        "            return run_filter(frame, step, seconds, unread, run)\n"
        "        return run(frame, step, name, seconds, positions)\n"
        "    def probe(rows):\n"
        "        # a batch of the columns' own dtypes: no rows, or one row of an everyday value of each\n"
        "        def value(dtype):\n"
        "            if isinstance(dtype, pandas.CategoricalDtype):\n"
        "                return dtype.categories[0] if len(dtype.categories) else None\n"
        "            return {'b': True, 'i': 1, 'u': 1, 'f': 1.5, 'M': pandas.Timestamp('2001-02-03'),\n"
        "                    'm': pandas.Timedelta(days=1)}.get(getattr(dtype, 'kind', 'O'), 'a')\n"
        "        return computed(pandas.DataFrame({i: pandas.Series([value(f.dtype)] * rows, dtype=f.dtype)\n"
        "                                          for i, f in enumerate(fields)}).set_axis(names, axis=1))\n"
        "    prepared = False\n"
        "    if name is None:\n"
        "        field = InternalField(dtype=numpy.dtype('bool'), struct_field=StructField('0', BooleanType(), False))\n"
        "    else:\n"
        "        field = None\n"
        "        # A vectorised formula's result kind follows from its columns' dtypes where both probes agree:\n"
        "        # floats over numpy columns alone (a nullable column's gaps give pandas' nullable floats), texts\n"
        "        # of one dtype with rows and without (a form that types texts by its rows gives objects for none).\n"
        "        empty = one = None\n"
        "        if vectorised and named:\n"
        "            try:\n"
        "                empty, one = probe(0), probe(1)\n"
        "            except Exception:  # noqa: BLE001 - the first rows tell\n"
        "                empty = one = None\n"
        "        if (empty is not None and empty.dtype == one.dtype == numpy.float64\n"
        "                and all(isinstance(f.dtype, numpy.dtype) and f.dtype != object for f in fields)):\n"
        "            field = InternalField(dtype=numpy.dtype('float64'), struct_field=StructField('0', DoubleType()))\n"
        "        elif (empty is not None and text_result and empty.dtype == one.dtype\n"
        "                and (empty.dtype == object or isinstance(empty.dtype, pandas.StringDtype))):\n"
        "            field = InternalField(dtype=empty.dtype, struct_field=StructField('0', StringType()))\n"
        "        if field is None:\n"
        "            limit = ps.get_option('compute.shortcut_limit')\n"
        "            first = df[named].head(limit + 1)._to_internal_pandas().reset_index(drop=True)\n"
        "            out = computed(first)\n"
        "            if len(out) != len(first):\n"
        "                raise ValueError('transform_batch cannot produce aggregated results')\n"
        "            field = ps.from_pandas(out)._internal.data_fields[0].normalize_spark_type()\n"
        "            field = InternalField(dtype=field.dtype, struct_field=StructField('0', field.spark_type))\n"
        "            prepared = True\n"
        "    # floats the probes promised: a batch giving another kind is refused, never converted\n"
        "    floats_only = not prepared and field.spark_type == DoubleType()\n"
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
        "        if floats_only and out.dtype.kind != 'f':\n"
        "            raise TypeError(f'The formula gives values of {out.dtype} in some rows and floats in others, '\n"
        "                            'which one Spark column cannot hold')\n"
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

bool gives_texts(py::handle tree) {
    std::optional<std::string> name = outer_function(tree);
    if (!name) return false;
    for (py::handle row : tc::attr(library(), "arr_fn")) {
        py::list r = py::reinterpret_borrow<py::list>(row);
        if (py::len(r) < 8 || !PyUnicode_Check(r[1].ptr()) || tc::utf8(r[1]) != *name) continue;
        return PyUnicode_Check(r[7].ptr()) && tc::utf8(r[7]) == "Text";
    }
    return false;
}

py::object spark_batch_column(py::handle df, py::handle step, py::handle name, py::handle read, py::handle unread,
                              bool text_result, bool vectorised, py::handle positions) {
    batches_keep_nullable_integers(df);
    return batch_column_function()(df, step, name, tc::lookup("builtins", "set")(read), unread, py::bool_(text_result),
                                   py::bool_(vectorised), positions, batch_step(), spark_filter_batch());
}

}  // namespace tablecraft
