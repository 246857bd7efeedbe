// The batch road of a Spark frame: a formula or filter step runs on pandas
// batches of the columns it reads, through one pandas UDF over those columns
// alone (the frame's other columns and its index stay in the JVM).
//
// Each batch's columns get back the frame's own dtypes (a category its
// values, an integer column its numpy integers where no row is missing; a
// column of arrays, maps or structs its values as pandas on Spark's to_pandas
// holds them, by to_pandas' own conversion of the batch's Arrow columns: a
// struct as a Row, integers in an array with a missing element as floats, an
// array whose elements numpy cannot stack holding them one by one where
// to_pandas refuses the frame; to_pandas takes an array's integers for
// floats where any row of the whole column has a gap, a batch where one of
// its own rows has one), the batch step runs on them as on any pandas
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
// integers were, a text where numbers were. A column pandas holds as objects
// is probed with values as a batch holds them, built from its Spark type
// alone: decimals as Python's Decimals at the column's scale (its largest
// value among them), arrays, maps and structs as the batch's own conversion
// gives them of arrays of one element and empty ones, maps of one key and
// structs of such fields (everyday_function); a result of decimals or arrays
// takes the kind pandas on Spark reads from the probe's values, unless a
// column read hands them through (below), or they are decimals whose type
// follows from the frame's schema: a column's, a choice's between decimals or
// beside integers, arithmetic's (+ - * / %) of decimals and integers and the
// catalogue's functions of them (ABS, ROUND, MOD, SUM, PRODUCT...) take the
// type Spark's own expression of them gives (handed_type); an integral
// quotient, a power by an integer constant and a rounding to a column's
// digits, of which Spark's own gives no decimal, one that holds the host's
// values (whole digits as Spark's quotient or round has them). IF of a
// missing value and a branch no everyday row takes has the kind of that
// branch alone (of its own branch where it is such an IF again), found by
// the formula's own reading of its text. Only a
// formula that no probe gives a value of and whose function has no result
// type of one kind, one that reads a column of a type no value stands for,
// or one whose values hold structs or maps (a pandas UDF of a struct type
// gives Spark a frame of its fields, never the mappings a step gives) that no
// column read hands through (arrays, maps or structs that are that column's
// own values in the probes' rows take its Spark type, never the one pandas on
// Spark reads from them: decimals of another scale, times of a zone, a struct
// of a map's keys) and whose arrays, maps or structs the frame's schema does
// not tell either takes its kind from the frame's first rows, as pandas on
// Spark does: one job (where a column read hands its values through in those
// rows, that column's Spark type again). The schema tells them where the
// formula is a column read, or a choice (IF, IFNA) between column reads and
// missing values (a constant None, a column of missing values alone) whose
// types one type holds by the rule below (nullable where either is, the wider
// integers of a map or struct); not where times with and without their zone
// meet (the type of the operand the first row takes). Where it tells them,
// that type is the result's before any the probes tell: their rows may take
// one branch alone (a struct whose fields cannot be missing, a map of
// narrower integers), or read a struct back as an array of its fields.
//
// A choice (IF, IFNA) whose values the step's column holds, between operands
// of Spark types no one Spark column holds (a map beside a struct, arrays of
// integers beside arrays of texts or of fractions, arrays or bytes beside
// plain values, dates or times beside values of another kind, decimals beside
// floats or flags that every row of their operand gives), is refused
// when the step is built, naming the function and both types; operands of one
// type but for their nullability, the widths of the integers a map or struct
// holds, or the zone of their times take the type that holds both. A choice
// another function takes (STR, TYPE, a comparison) is that function's
// business.
//
// The pandas UDF of a step is kept for the next build of a step that carries
// the same (its formula or filter, the columns' names, types and dtypes, the
// result's kind, the regex bound, the step's constants), in the same Spark
// context: building it again pickles nothing and hands Spark nothing new.
#include "formula.hpp"

#include <cmath>
#include <unordered_map>

namespace tablecraft {
namespace {

// The batch road's functions share one namespace: the function each pandas
// UDF of a step calls (made when the module loads, so that Spark pickles it
// by its name and a Python worker finds it there), what each batch runs
// (compiled where a batch first runs, on a worker), and the step's building
// (compiled at the first build, on the driver).
py::dict& batch_road() {
    static py::dict* ns = [] {
        auto* d = new py::dict();
        (*d)["__name__"] = "tarvenacore.tablecraft";
        return d;
    }();
    return *ns;
}

py::object batch_function() {
    return tc::source_function_in(batch_road(),
        "def _spark_batch(carried, *columns):\n"
        "    # one batch of a step on Spark, as its pandas or Arrow UDF calls it: Spark pickles the UDF's function by its\n"
        "    # module and name, with the values of its step alone (`carried`), never its code\n"
        "    from tarvenacore import tablecraft\n"
        "    return tablecraft._spark_batch_rows(carried, columns)\n",
        "_spark_batch", "<step>");
}

// What a batch runs, and the conversions of a batch's columns the building
// shares.
py::object batch_rows_function() {
    return tc::source_function_in(batch_road(),
        "# What each batch of a step on Spark runs, and the conversions it shares with the step's building (compiled\n"
        "# where a batch first runs, in the namespace of the batch road)\n"
        "def nested(spark_type):\n"
        "    # whether a column of this Spark type holds arrays, maps or structs: pandas on Spark's to_pandas holds\n"
        "    # their values in forms of its own (a struct as a Row, integers in an array with a gap as floats)\n"
        "    from pyspark.sql.types import ArrayType, MapType, StructType\n"
        "    return isinstance(spark_type, (ArrayType, MapType, StructType))\n"
        "def arrow_road():\n"
        "    # Spark's Arrow UDFs and its own conversions of Arrow to pandas and back, where the installed Spark has them\n"
        "    try:\n"
        "        from pyspark.sql.conversion import ArrowBatchTransformer, PandasToArrowConversion\n"
        "        from pyspark.sql.pandas.conversion import _convert_arrow_table_to_pandas\n"
        "        from pyspark.sql.pandas.functions import arrow_udf\n"
        "    except ImportError:\n"
        "        return None\n"
        "    return ArrowBatchTransformer, PandasToArrowConversion, _convert_arrow_table_to_pandas, arrow_udf\n"
        "def from_arrow(arrays, spark_types, settings):\n"
        "    # a batch's Arrow columns as pandas columns: a column of arrays, maps or structs as pandas on Spark's\n"
        "    # to_pandas converts it (its own conversion, a struct as a Row), every other one as Spark hands it to a\n"
        "    # pandas UDF (its own conversion, integers with a gap in pandas' nullable kind)\n"
        "    import pyarrow\n"
        "    from pyspark.sql.types import StructField, StructType\n"
        "    transformer, _, to_pandas, _ = arrow_road()\n"
        "    out = [None] * len(arrays)\n"
        "    deep = [i for i, t in enumerate(spark_types) if nested(t)]\n"
        "    plain = [i for i in range(len(arrays)) if i not in deep]\n"
        "    if plain:\n"
        "        batch = pyarrow.RecordBatch.from_arrays([arrays[i] for i in plain], names=[f'_{i}' for i in plain])\n"
        "        held = transformer.to_pandas(batch, timezone=settings['timezone'], struct_in_pandas='dict',\n"
        "                                     ndarray_as_list=False, prefer_int_ext_dtype=settings['prefer_int_ext_dtype'],\n"
        "                                     df_for_struct=True)\n"
        "        for i, column in zip(plain, held):\n"
        "            out[i] = column\n"
        "    if deep:\n"
        "        table = pyarrow.Table.from_arrays([arrays[i] for i in deep], names=[f'_{i}' for i in deep])\n"
        "        schema = StructType([StructField(f'_{i}', spark_types[i]) for i in deep])\n"
        "        try:\n"
        "            held = to_pandas(arrow_table=table, schema=schema, timezone=settings['timezone'],\n"
        "                             struct_handling_mode='row', date_as_object=True)\n"
        "        except ValueError:\n"
        "            # rows whose elements numpy cannot stack into one array (below): each column on its own\n"
        "            held = [unstacked(arrays[i].to_pandas(coerce_temporal_nanoseconds=True, date_as_object=True),\n"
        "                              spark_types[i], settings) for i in deep]\n"
        "        else:\n"
        "            held = [held.iloc[:, j] for j in range(len(deep))]\n"
        "        for j, i in enumerate(deep):\n"
        "            out[i] = held[j]\n"
        "    return out\n"
        "def unstacked(values, spark_type, settings):\n"
        "    # a column of arrays, maps or structs as Arrow gives it to pandas (`values`) in to_pandas' form: by\n"
        "    # to_pandas' own conversion, or where that fails for a row, each row by `value_held`\n"
        "    import pandas\n"
        "    from pyspark.sql.pandas.types import _create_converter_to_pandas\n"
        "    try:\n"
        "        return _create_converter_to_pandas(spark_type, True, timezone=settings['timezone'], struct_in_pandas='row',\n"
        "                                           error_on_duplicated_field_names=False)(values)\n"
        "    except ValueError:\n"
        "        return pandas.Series([value_held(v, spark_type, settings) for v in values], index=values.index,\n"
        "                             dtype=object)\n"
        "def value_held(value, spark_type, settings):\n"
        "    # one value of a column (or inside one) as Arrow gives it to pandas, in to_pandas' form: to_pandas' own\n"
        "    # conversion of a value of its type inside a struct. Where that fails (to_pandas stacks an array's\n"
        "    # converted elements into one numpy array, which fails for Rows holding arrays of different shapes or\n"
        "    # arrays of different lengths; to_pandas refuses such a frame), the array holds its elements one by one,\n"
        "    # each so converted, and a map or struct holds its values so converted.\n"
        "    import numpy\n"
        "    import pandas\n"
        "    from pyspark.sql.pandas.types import _create_converter_to_pandas\n"
        "    from pyspark.sql.types import ArrayType, MapType, StructField, StructType, _create_row\n"
        "    if value is None:\n"
        "        return None\n"
        "    convert = _create_converter_to_pandas(StructType([StructField('v', spark_type)]), True,\n"
        "                                          timezone=settings['timezone'], struct_in_pandas='row',\n"
        "                                          error_on_duplicated_field_names=False)\n"
        "    try:\n"
        "        return convert(pandas.Series([{'v': value}], dtype=object)).iloc[0][0]\n"
        "    except ValueError:\n"
        "        if not nested(spark_type):\n"
        "            raise\n"
        "    if isinstance(spark_type, ArrayType):\n"
        "        out = numpy.empty(len(value), dtype=object)\n"
        "        for i, item in enumerate(value):\n"
        "            out[i] = value_held(item, spark_type.elementType, settings)  # (one by one: an array stays one element)\n"
        "        return out\n"
        "    if isinstance(spark_type, MapType):\n"
        "        return {value_held(k, spark_type.keyType, settings): value_held(v, spark_type.valueType, settings)\n"
        "                for k, v in value}\n"
        "    return _create_row(spark_type.names, [value_held(value.get(f.name), f.dataType, settings)\n"
        "                                          for f in spark_type.fields])\n"
        "def family(out):\n"
        "    import pandas\n"
        "    # the Spark kind of a result: 'long', 'double', 'boolean', 'string', None (no value tells), or\n"
        "    # 'other' (a kind no rule below holds: dates, times and the rest)\n"
        "    dtype = out.dtype\n"
        "    if isinstance(dtype, pandas.StringDtype):\n"
        "        return 'string'\n"
        "    kind = getattr(dtype, 'kind', None)\n"
        "    if dtype != object:\n"
        "        return {'i': 'long', 'u': 'long', 'f': 'double', 'b': 'boolean'}.get(kind, 'other')\n"
        "    # (objects by pandas' own reading of their values, missing ones aside)\n"
        "    return {'string': 'string', 'boolean': 'boolean', 'integer': 'long', 'floating': 'double',\n"
        "            'mixed-integer-float': 'double', 'empty': None}.get(pandas.api.types.infer_dtype(out, skipna=True),\n"
        "                                                                'other')\n"
        "def refused(out, kind):\n"
        "    raise TypeError(f'The formula gives values of {out.dtype} in some rows and {kind} in others, '\n"
        "                    'which one Spark column cannot hold')\n"
        "def written(out, declared, spark_type=None):\n"
        "    # a batch's result in the declared kind, each value exactly (a missing value, and a float's NaN, null)\n"
        "    import numpy\n"
        "    import pandas\n"
        "    dtype = out.dtype\n"
        "    kind = getattr(dtype, 'kind', None)\n"
        "    if declared == 'double':\n"
        "        if kind == 'f':\n"
        "            return out.astype('float64') if dtype != numpy.float64 else out\n"
        "        if kind in 'iu' or dtype == object:\n"
        "            try:\n"
        "                values = out.astype('Float64') if dtype == object else out\n"
        "            except (TypeError, ValueError):\n"
        "                refused(out, 'floats')\n"
        "            if dtype == object and family(out) not in ('long', 'double', None):\n"
        "                refused(out, 'floats')\n"
        "            if dtype == object:\n"
        "                exact = all(-2 ** 53 <= int(v) <= 2 ** 53 for v in out[out.notna()]\n"
        "                            if not isinstance(v, (float, numpy.floating)))\n"
        "            else:\n"
        "                numbers = values.dropna()\n"
        "                exact = not len(numbers) or (-2 ** 53 <= int(numbers.min()) and int(numbers.max()) <= 2 ** 53)\n"
        "            if not exact:\n"
        "                refused(out, 'floats')\n"
        "            return values.astype('float64')\n"
        "        refused(out, 'floats')\n"
        "    if declared == 'long':\n"
        "        if kind in 'iu':\n"
        "            return out\n"
        "        if kind == 'f' or dtype == object:\n"
        "            f = family(out)\n"
        "            if dtype == object and f not in ('long', None):\n"
        "                if f != 'double':\n"
        "                    refused(out, 'integers')\n"
        "            values = out.astype('float64') if dtype == object and f == 'double' else out\n"
        "            if kind == 'f' or f == 'double':\n"
        "                whole = values.dropna()\n"
        "                if not (numpy.isfinite(whole).all() and (whole == numpy.floor(whole)).all()\n"
        "                        and (whole.abs() < 2 ** 63).all()):\n"
        "                    refused(out, 'integers')\n"
        "                return values.astype('Int64')\n"
        "            return out\n"
        "        refused(out, 'integers')\n"
        "    if declared == 'boolean':\n"
        "        if kind == 'b' or (dtype == object and family(out) in ('boolean', None)):\n"
        "            return out\n"
        "        refused(out, 'flags')\n"
        "    if declared == 'string':\n"
        "        if isinstance(dtype, pandas.StringDtype) or (dtype == object and family(out) in ('string', None)):\n"
        "            return out\n"
        "        refused(out, 'texts')\n"
        "    if declared == 'decimal':\n"
        "        # Decimals, and integers (a constant's or an integer column's beside them, whole floats where that\n"
        "        # column has a gap) as the Decimals of their numbers, exactly\n"
        "        import decimal\n"
        "        values = []\n"
        "        for v in out.tolist():\n"
        "            if v is None or v is pandas.NA or isinstance(v, (float, numpy.floating)) and v != v:\n"
        "                values.append(None)\n"
        "            elif isinstance(v, decimal.Decimal):\n"
        "                if v.is_nan():\n"
        "                    values.append(None)\n"
        "                    continue\n"
        "                # (more decimals than the column's scale, its last digits that are not zeros: refused, as Arrow\n"
        "                # refuses most such, which it takes for zero where they are 39 places or more below that scale)\n"
        "                sign, digits, exponent = v.as_tuple()\n"
        "                kept = len(digits) - len(''.join(map(str, digits)).rstrip('0'))\n"
        "                if v.is_finite() and any(digits) and exponent + kept < -spark_type.scale:\n"
        "                    raise TypeError(f'The formula gives values of {out.dtype} in some rows of more decimals ({v}) '\n"
        "                                    f'than its column of {spark_type.simpleString()} keeps, which one Spark column '\n"
        "                                    'cannot hold')\n"
        "                values.append(v)\n"
        "            elif isinstance(v, (int, numpy.integer)) and not isinstance(v, bool):\n"
        "                values.append(decimal.Decimal(int(v)))\n"
        "            elif isinstance(v, (float, numpy.floating)) and numpy.isfinite(v) and v == numpy.floor(v):\n"
        "                values.append(decimal.Decimal(int(v)))\n"
        "            else:\n"
        "                refused(out, 'decimals')\n"
        "        return pandas.Series(values, index=out.index, dtype=object)\n"
        "    return out\n"
        "def stacked_reader(spark_type, in_array=False, stacked=False):\n"
        "    # how a value of a batch's result of this Spark type (or one inside it) is read back as a value of that\n"
        "    # type, where to_pandas stacked structs of it: an array's Rows into one numpy array of their fields (at any\n"
        "    # depth), of one dtype for them all (texts where texts meet numbers, floats where integers meet floats,\n"
        "    # bytes where bytes meet numbers), which Arrow does not read back as structs. None where the type holds\n"
        "    # no struct inside an array: Spark's own conversion takes such values as they are. `in_array`: the value\n"
        "    # is an array's element; `stacked`: it is (inside) a field of a stacked struct, in the stacked array's dtype.\n"
        "    import decimal\n"
        "    import numpy\n"
        "    from pyspark.sql.types import (ArrayType, BinaryType, BooleanType, DecimalType, FractionalType, IntegralType,\n"
        "                                   MapType, StringType, StructType)\n"
        "    if isinstance(spark_type, ArrayType):\n"
        "        element = stacked_reader(spark_type.elementType, True, stacked)\n"
        "        if element is None:\n"
        "            return None\n"
        "        def read_array(value):\n"
        "            if isinstance(value, (list, tuple, numpy.ndarray)):\n"
        "                return [None if v is None else element(v) for v in value]\n"
        "            return value  # (a missing array, or a value Arrow refuses)\n"
        "        return read_array\n"
        "    if isinstance(spark_type, MapType):\n"
        "        # (a map is a dict of its values each converted on its own: none stacked beside another)\n"
        "        key, item = stacked_reader(spark_type.keyType), stacked_reader(spark_type.valueType)\n"
        "        if key is None and item is None:\n"
        "            return None\n"
        "        key, item = key or (lambda v: v), item or (lambda v: v)\n"
        "        def read_map(value):\n"
        "            if isinstance(value, dict):\n"
        "                return {None if k is None else key(k): None if v is None else item(v) for k, v in value.items()}\n"
        "            return value\n"
        "        return read_map\n"
        "    if isinstance(spark_type, StructType):\n"
        "        # a Row, a stacked array's row or a dict: a tuple of its fields in their order, each read back\n"
        "        names = spark_type.names\n"
        "        stacked = stacked or in_array\n"
        "        fields = [stacked_reader(f.dataType, False, stacked) for f in spark_type.fields]\n"
        "        if not stacked and all(f is None for f in fields):\n"
        "            return None\n"
        "        fields = [f or (lambda v: v) for f in fields]\n"
        "        def read_struct(value):\n"
        "            if isinstance(value, dict):\n"
        "                value = [value.get(n) for n in names]\n"
        "            elif not isinstance(value, (tuple, list, numpy.ndarray)) or len(value) != len(fields):\n"
        "                return value\n"
        "            return tuple(None if v is None else f(v) for f, v in zip(fields, value))\n"
        "        return read_struct\n"
        "    if not stacked:\n"
        "        return None\n"
        "    # a plain field of a stacked struct: to_pandas' value, or the text or bytes numpy made of it\n"
        "    if isinstance(spark_type, StringType):\n"
        "        return lambda v: v.item() if isinstance(v, numpy.generic) else v\n"
        "    if isinstance(spark_type, BinaryType):\n"
        "        # (numpy reads bytes beside texts as ASCII)\n"
        "        return lambda v: v.encode('ascii') if isinstance(v, str) else v.item() if isinstance(v, numpy.generic) else v\n"
        "    def text(v):\n"
        "        return v.decode('ascii') if isinstance(v, bytes) else str(v)\n"
        "    if isinstance(spark_type, IntegralType):\n"
        "        # (a float to_pandas made of an integer near the type's edge is beyond it: 2**63 - 1 as 2**63)\n"
        "        bound = 2 ** ({'tinyint': 7, 'smallint': 15, 'int': 31}.get(spark_type.simpleString(), 63))\n"
        "        def read_integer(v):\n"
        "            if isinstance(v, (str, bytes)):\n"
        "                t = text(v)\n"
        "                try:\n"
        "                    return int(t)  # (exact: an integer's digits)\n"
        "                except ValueError:\n"
        "                    v = float(t)  # (an integer of a field with a gap, stacked as a float's text)\n"
        "            elif isinstance(v, numpy.generic):\n"
        "                v = v.item()\n"
        "            if isinstance(v, float):\n"
        "                # an integer to_pandas stacked as a float (NaN where missing), as that float holds it\n"
        "                if v != v:\n"
        "                    return None\n"
        "                if numpy.isfinite(v) and v == int(v):\n"
        "                    if not -bound <= v < bound:\n"
        "                        raise TypeError(f'The formula gives values of float64 in some rows beyond the '\n"
        "                                        f'{spark_type.simpleString()} of its column ({v!r}), which one Spark '\n"
        "                                        'column cannot hold')\n"
        "                    return int(v)\n"
        "            return v\n"
        "        return read_integer\n"
        "    if isinstance(spark_type, BooleanType):\n"
        "        def read_flag(v):\n"
        "            if isinstance(v, (str, bytes)):\n"
        "                return {'True': True, 'False': False}.get(text(v), v)\n"
        "            if isinstance(v, numpy.generic):\n"
        "                v = v.item()\n"
        "            if isinstance(v, float) and v != v:\n"
        "                return None\n"
        "            if isinstance(v, (int, float)) and not isinstance(v, bool):\n"
        "                return {0: False, 1: True}.get(v, v)  # (a flag stacked beside numbers)\n"
        "            return v\n"
        "        return read_flag\n"
        "    if isinstance(spark_type, FractionalType):\n"
        "        def read_fraction(v):\n"
        "            return float(text(v)) if isinstance(v, (str, bytes)) else v.item() if isinstance(v, numpy.generic) else v\n"
        "        return read_fraction\n"
        "    if isinstance(spark_type, DecimalType):\n"
        "        return lambda v: decimal.Decimal(text(v)) if isinstance(v, (str, bytes)) else v\n"
        "    # (dates, times and intervals: numpy stacks them beside anything as objects, as to_pandas converts them)\n"
        "    kept = (numpy.datetime64, numpy.timedelta64)\n"
        "    return lambda v: v.item() if isinstance(v, numpy.generic) and not isinstance(v, kept) else v\n"
        "def restorer(f, arrowed):\n"
        "    # how a batch's column of this field gets back the frame's own dtype\n"
        "    import numpy\n"
        "    from pyspark.pandas.data_type_ops.base import DataTypeOps\n"
        "    from pyspark.sql.types import StructType\n"
        "    restore = DataTypeOps(f.dtype, f.spark_type).restore\n"
        "    if isinstance(f.spark_type, StructType) and not arrowed:\n"
        "        return lambda c: restore(c.iloc[:, 0])\n"
        "    if isinstance(f.dtype, numpy.dtype) and f.dtype.kind in 'iu':\n"
        "        # Spark hands integers as pandas' nullable ones: the column's own dtype where no row is missing\n"
        "        return lambda c: c if c.dtype == f.dtype or c.hasnans else c.astype(f.dtype)\n"
        "    return restore\n"
        "_made_last = [None]  # (the carried values of the batches last run, what was made of them)\n"
        "def _batch_rows(carried, columns, run, run_filter):\n"
        "    # one batch of the step whose values `carried` holds (the batch step `run`, the filter's batch `run_filter`):\n"
        "    # its columns (Arrow arrays where the step reads arrays, maps or structs) back in the frame's dtypes, the step\n"
        "    # on them, and the result in the step's one Spark kind\n"
        "    import pandas\n"
        "    from pyspark.pandas.data_type_ops.base import DataTypeOps\n"
        "    from pyspark.sql.types import StructField, StructType\n"
        "    fields, field, settings, declared = carried['fields'], carried['field'], carried['settings'], carried['declared']\n"
        "    arrowed = settings is not None\n"
        "    if arrowed:\n"
        "        columns = from_arrow(columns, [f.spark_type for f in fields], settings)\n"
        "    made = _made_last[0]\n"
        "    if made is None or made[0] is not carried:\n"
        "        # each column's restore, the result's prepare and its reader of stacked structs (or None), made where\n"
        "        # the batches run, once for the batches of one step\n"
        "        made = (carried, [restorer(f, arrowed) for f in fields],\n"
        "                DataTypeOps(field.dtype, field.spark_type).prepare if carried['prepared'] else None,\n"
        "                stacked_reader(field.spark_type) if arrowed and field is not None else None)\n"
        "        _made_last[0] = made\n"
        "    _, restores, prepare, read_stacked = made\n"
        "    if carried['named']:\n"
        "        frame = pandas.DataFrame(dict(enumerate(r(c) for r, c in zip(restores, columns))), copy=False)\n"
        "        frame.columns = carried['names']\n"
        "    else:\n"
        "        frame = pandas.DataFrame(index=pandas.RangeIndex(len(columns[0])))\n"
        "    step, name, seconds = carried['step'], carried['name'], carried['seconds']\n"
        "    if name is None:\n"
        "        out = run_filter(frame, step, seconds, carried['unread'], run)\n"
        "    else:\n"
        "        out = run(frame, step, name, seconds, carried['positions'], carried['instants'])\n"
        "    if declared is not None:\n"
        "        out = written(out, declared, field.spark_type)\n"
        "    elif carried['prepared'] and out.dtype != field.dtype and len(out) and out.isna().all():\n"
        "        # a batch whose every row is missing (a branch of None, say): missing values of the step's kind\n"
        "        out = pandas.Series([None] * len(out), index=out.index, dtype=field.dtype)\n"
        "    out = out.reset_index(drop=True)\n"
        "    if prepare is not None:\n"
        "        out = prepare(out)\n"
        "    if not arrowed:\n"
        "        return out\n"
        "    if read_stacked is not None:\n"
        "        # (one pass over the values of a result holding structs inside arrays; none for any other)\n"
        "        out = pandas.Series([None if v is None else read_stacked(v) for v in out], index=out.index, dtype=object)\n"
        "    # back to Arrow by Spark's own conversion of a pandas UDF's result\n"
        "    schema = StructType([StructField('_0', field.spark_type)])\n"
        "    given = {k: v for k, v in settings.items() if k != 'prefer_int_ext_dtype'}\n"
        "    if not nested(field.spark_type):\n"
        "        return arrow_road()[1].convert([out], schema, arrow_cast=True, **given).column(0)\n"
        "    # (an array's, map's or struct's values cast safely whatever the session's setting: to_pandas holds their\n"
        "    # integers as floats where one is missing, 2**63 - 1 as 2**63, which an unsafe cast writes as -2**63)\n"
        "    given['safecheck'] = True\n"
        "    try:\n"
        "        return arrow_road()[1].convert([out], schema, arrow_cast=True, **given).column(0)\n"
        "    except (ValueError, OverflowError) as e:\n"
        "        raise TypeError(f'The formula gives values in some rows ({e.__cause__ or e}) beyond its column of '\n"
        "                        f'{field.spark_type.simpleString()}, which one Spark column cannot hold') from e\n",
        "_batch_rows", "<step>");
}

py::object batch_rows() {
    static py::object* fn = new py::object(batch_rows_function());
    return *fn;
}

py::object batch_column_function() {
    batch_rows();
    return tc::source_function_in(batch_road(),
        "import collections\n"
        "import threading\n"
        "# the pandas UDFs made, by what each carries besides its code (the step, the columns' names and fields, the\n"
        "# result's kind...), for the Spark context they were made in: a step built again on the same columns takes\n"
        "# the one made before instead of pickling and handing Spark the same function again\n"
        "_made_udfs = collections.OrderedDict()\n"
        "_MADE_UDFS_KEPT = 64\n"
        "_made_udfs_lock = threading.Lock()  # (steps are built from several threads at once)\n"
        "def made_udf(internal, carried, make):\n"
        "    # the pandas UDF of a step that carries these values (what its function holds besides its code): the one\n"
        "    # made before in this Spark context where it carried the same, else a new one (`make`), kept for the next\n"
        "    # build. Where Spark profiles Python functions, it pickles each one again when it is called: a function\n"
        "    # made for another build would carry that build's step as it is now, so each build makes its own.\n"
        "    from pyspark import cloudpickle\n"
        "    context = internal.spark_frame.sparkSession.sparkContext\n"
        "    if any(context._conf.get(k, 'false') == 'true' for k in ('spark.python.profile', 'spark.python.profile.memory')):\n"
        "        return make()\n"
        "    try:\n"
        "        key = cloudpickle.dumps(carried)  # (pickled as Spark pickles the function's values)\n"
        "    except Exception:  # noqa: BLE001 - a value no pickling takes: Spark refuses the function itself\n"
        "        return make()\n"
        "    with _made_udfs_lock:\n"
        "        for kept in list(_made_udfs.values())[:1]:\n"
        "            if kept[0] is not context or kept[1] is not context._jsc:\n"
        "                _made_udfs.clear()  # made for a context since stopped\n"
        "        kept = _made_udfs.get(key)\n"
        "        if kept is not None:\n"
        "            _made_udfs.move_to_end(key)\n"
        "            return kept[2]\n"
        "        udf = make()\n"
        "        _made_udfs[key] = (context, context._jsc, udf)  # (pickled and handed to Spark at its first call, once)\n"
        "        while len(_made_udfs) > _MADE_UDFS_KEPT:\n"
        "            _made_udfs.popitem(last=False)\n"
        "        return udf\n"
        "def arrow_settings(session):\n"
        "    # the settings Spark's conversions of a batch read, as the session where the step is built holds them\n"
        "    conf = session.conf\n"
        "    flag = lambda key, default: conf.get(key, default) == 'true'\n"
        "    return {'timezone': conf.get('spark.sql.session.timeZone'),\n"
        "            'prefer_int_ext_dtype': flag('spark.sql.execution.pythonUDF.pandas.preferIntExtensionDtype', 'false'),\n"
        "            'safecheck': flag('spark.sql.execution.pandas.convertToArrowArraySafely', 'false'),\n"
        "            'prefers_large_types': flag('spark.sql.execution.arrow.useLargeVarTypes', 'false'),\n"
        "            'assign_cols_by_name': flag('spark.sql.legacy.execution.pandas.groupedMap.assignColumnsByName', 'true'),\n"
        "            'int_to_decimal_coercion_enabled':\n"
        "                flag('spark.sql.execution.pythonUDF.pandas.intToDecimalCoercionEnabled', 'false')}\n"
        "def held_as_arrow_gives(settings):\n"
        "    # the rows of a column of a Spark type as a batch of the Arrow road holds them, from their plain values\n"
        "    def converted(spark_type, values):\n"
        "        import pyarrow\n"
        "        from pyspark.sql.pandas.types import to_arrow_type\n"
        "        array = pyarrow.array(values, type=to_arrow_type(spark_type, timezone='UTC'))\n"
        "        return from_arrow([array], [spark_type], settings)[0].tolist()\n"
        "    return converted\n"
        "def everyday_as_held(spark_type, held):\n"
        "    # the rows of everyday values of a column of this Spark type as a batch holds them, in the active session\n"
        "    from pyspark.sql import SparkSession\n"
        "    session = SparkSession.getActiveSession()\n"
        "    arrowed = session is not None and nested(spark_type) and arrow_road() is not None\n"
        "    return held(spark_type, 'O', held_as_arrow_gives(arrow_settings(session)) if arrowed else None)\n"
        "def frame_column_type(df, name):\n"
        "    # the Spark type of the frame's column of this name (one label of one level), or None (no such column)\n"
        "    internal = df._internal\n"
        "    for label in internal.column_labels:\n"
        "        if len(label) == 1 and label[0] == name:\n"
        "            return internal.field_for(label).spark_type\n"
        "    return None\n"
        "def void(spark_type):\n"
        "    # whether a column of this Spark type holds missing values alone\n"
        "    from pyspark.sql.types import NullType\n"
        "    return isinstance(spark_type, NullType)\n"
        "def column_type(df, name):\n"
        "    # the Spark type of the frame's column of this name, or None (no such column, or a column of missing\n"
        "    # values alone, which every type holds, too)\n"
        "    found = frame_column_type(df, name)\n"
        "    return None if found is None or void(found) else found\n"
        "def arithmetic_type(operands, op, literals):\n"
        "    # the Spark type of what arithmetic of plain values gives (`op` the operator's name, `literals` each\n"
        "    # operand's integer constant or None; None where an operand's type is unknown or nested: numpy's\n"
        "    # arithmetic of arrays gives arrays). Decimals beside decimals or integers (+ - * / % and a sign) take\n"
        "    # the type Spark's own arithmetic of them gives, which holds the Decimals the host computes (rounded\n"
        "    # to its 28 digits, a carry aside no more than the exact result needs) where they need no larger scale\n"
        "    # (a quotient takes the scale its 38 digits leave beside the whole digits Spark's type gives it; one of\n"
        "    # more digits than that, or a result beyond the scale Spark cuts past 38 digits, is refused when its\n"
        "    # batch runs, never cut); an integral quotient (//) and a decimal's power by an integer constant, of\n"
        "    # which Spark's own gives no decimal, the type that holds the host's (decimal_power)\n"
        "    from pyspark.sql.types import BooleanType, DecimalType, DoubleType, IntegralType, LongType, StringType\n"
        "    if any(t is None or nested(t) for t in operands):\n"
        "        return None\n"
        "    if any(isinstance(t, DecimalType) for t in operands) and op in ('Add', 'Sub', 'Mult', 'Div', 'Mod',\n"
        "                                                                    'FloorDiv', 'USub', 'UAdd'):\n"
        "        made = [decimal_operand(t, literal, True) for t, literal in zip(operands, literals)]\n"
        "        if all(t is not None for t in made):\n"
        "            if len(made) == 1:\n"
        "                return made[0]\n"
        "            if op == 'Div':\n"
        "                return host_quotient(*made)\n"
        "            if op == 'FloorDiv':\n"
        "                # (Spark's div gives a bigint, which holds no quotient beyond 2 ** 63, and the host gives\n"
        "                # Decimals: the whole digits of Spark's quotient, no scale)\n"
        "                first, other = made\n"
        "                return DecimalType(min(max(first.precision - first.scale + other.scale, 1), 38), 0)\n"
        "            if op == 'Mod':\n"
        "                return decimal_remainder(*made)\n"
        "            return decimal_arithmetic(op, *made)\n"
        "    if op == 'Pow' and isinstance(operands[0], DecimalType) and literals[1] is not None:\n"
        "        return decimal_power(operands[0], literals[1])\n"
        "    divides = op in ('Div', 'Pow')\n"
        "    if any(isinstance(t, StringType) for t in operands):\n"
        "        return StringType()\n"
        "    whole = all(isinstance(t, (IntegralType, BooleanType)) for t in operands)\n"
        "    return LongType() if whole and not divides else DoubleType()\n"
        "def constant_type(value):\n"
        "    # a constant's Spark type (None: a missing value, which every type holds)\n"
        "    from pyspark.sql.types import BooleanType, DoubleType, LongType, StringType\n"
        "    for kind, spark_type in ((bool, BooleanType), (int, LongType), (float, DoubleType), (str, StringType)):\n"
        "        if isinstance(value, kind):\n"
        "            return spark_type()\n"
        "    return None\n"
        "def result_type(kind):\n"
        "    # the Spark type of values of a catalogue result type (Any: none known)\n"
        "    from pyspark.sql.types import BooleanType, DoubleType, LongType, StringType, TimestampType\n"
        "    made = {'Text': StringType, 'Integer': LongType, 'Decimal': DoubleType, 'Integer, Decimal': DoubleType,\n"
        "            'Boolean': BooleanType, 'DateTime': TimestampType}.get(kind)\n"
        "    return made() if made is not None else None\n"
        "def step_constant_type(form, fast):\n"
        "    # the Spark type of the value a constant of the step (NOW, TODAY, PI...) gives on the form the formula\n"
        "    # calls (`form` its per-row name), as the step reads it (every reading is of one type): numpy's day a\n"
        "    # date, numpy's moment or the host's date-time a time; None for a form of no such constant, or a value\n"
        "    # of no one type (a missing one)\n"
        "    import datetime\n"
        "    import numpy\n"
        "    from pyspark.sql.types import DateType, TimestampType\n"
        "    from tarvenacore.tablecraft2 import TableCraftC2\n"
        "    for name, (per_row, vectorised) in TableCraftC2._step_constants.items():\n"
        "        if form in (per_row, vectorised and vectorised[:-len('_fast')]):\n"
        "            break\n"
        "    else:\n"
        "        return None\n"
        "    read = TableCraftC2._step_values([name], 'SPARK', 1)\n"
        "    value = read.get(vectorised if fast and vectorised else per_row, read.get(vectorised))\n"
        "    if isinstance(value, numpy.datetime64):\n"
        "        return DateType() if numpy.datetime_data(value.dtype)[0] in ('Y', 'M', 'W', 'D') else TimestampType()\n"
        "    if isinstance(value, datetime.datetime):\n"
        "        return TimestampType()\n"
        "    if isinstance(value, datetime.date):\n"
        "        return DateType()\n"
        "    return constant_type(value.item() if isinstance(value, numpy.generic) else value)\n"
        "def number_type(operand):\n"
        "    # the Spark type of N of values of this type (None: missing values alone, or unknown)\n"
        "    from pyspark.sql.types import BooleanType, DoubleType, IntegralType, LongType, NumericType\n"
        "    if not isinstance(operand, (NumericType, BooleanType)):\n"
        "        return None\n"
        "    return LongType() if isinstance(operand, (IntegralType, BooleanType)) else DoubleType()\n"
        "def flag_type():\n"
        "    from pyspark.sql.types import BooleanType\n"
        "    return BooleanType()\n"
        "def bare(spark_type, held_alone=False):\n"
        "    # a Spark type with its nullability aside (of its elements, values and fields too), and what to_pandas\n"
        "    # gives alike: integers of every width where they are a struct's fields or a map's keys or values\n"
        "    # (`held_alone`: Python's ints, where an array's are numpy's of the type's width), times with and\n"
        "    # without their zone (pandas' Timestamps)\n"
        "    from pyspark.sql.types import ArrayType, IntegralType, MapType, StructType, TimestampNTZType, TimestampType\n"
        "    if isinstance(spark_type, ArrayType):\n"
        "        return ('array', bare(spark_type.elementType))\n"
        "    if isinstance(spark_type, MapType):\n"
        "        return ('map', bare(spark_type.keyType, True), bare(spark_type.valueType, True))\n"
        "    if isinstance(spark_type, StructType):\n"
        "        return ('struct', tuple((f.name, bare(f.dataType, True)) for f in spark_type.fields))\n"
        "    if held_alone and isinstance(spark_type, IntegralType):\n"
        "        return 'integer'\n"
        "    if isinstance(spark_type, (TimestampType, TimestampNTZType)):\n"
        "        return 'timestamp'\n"
        "    return spark_type.simpleString()\n"
        "def merged(first, other):\n"
        "    # the Spark type that holds the values of two types of one bare form: nullable where either is, the\n"
        "    # wider of two integers\n"
        "    from pyspark.sql.types import ArrayType, DecimalType, IntegralType, MapType, StructField, StructType\n"
        "    if isinstance(first, ArrayType):\n"
        "        return ArrayType(merged(first.elementType, other.elementType), first.containsNull or other.containsNull)\n"
        "    if isinstance(first, MapType):\n"
        "        return MapType(merged(first.keyType, other.keyType), merged(first.valueType, other.valueType),\n"
        "                       first.valueContainsNull or other.valueContainsNull)\n"
        "    if isinstance(first, StructType):\n"
        "        return StructType([StructField(f.name, merged(f.dataType, g.dataType), f.nullable or g.nullable, f.metadata)\n"
        "                           for f, g in zip(first.fields, other.fields)])\n"
        "    if isinstance(first, IntegralType) and isinstance(other, IntegralType):\n"
        "        widths = ('tinyint', 'smallint', 'int', 'bigint')\n"
        "        return max(first, other, key=lambda t: widths.index(t.simpleString()))\n"
        "    return joined_decimals(first, other) or first\n"
        "def joined_decimals(first, other, first_literal=None, other_literal=None):\n"
        "    # of two decimal types, or a decimal and an integer type (`*_literal`: the integer constant an operand\n"
        "    # is, or None), the one Spark's own choice between them takes (the larger scale and the larger count of\n"
        "    # whole digits), which holds each one's values exactly; None for other types. Beyond 38 digits the whole\n"
        "    # digits are kept and the scale cut (Spark's own cuts the whole digits, so that every number of one or\n"
        "    # more beside decimal(38,38) overflows): a value of more places is refused when its batch runs\n"
        "    from pyspark.sql.types import DecimalType\n"
        "    if not (isinstance(first, DecimalType) or isinstance(other, DecimalType)):\n"
        "        return None\n"
        "    first, other = decimal_operand(first, first_literal), decimal_operand(other, other_literal)\n"
        "    if first is None or other is None:\n"
        "        return None\n"
        "    scale = max(first.scale, other.scale)\n"
        "    whole = max(first.precision - first.scale, other.precision - other.scale)\n"
        "    return DecimalType(min(whole + scale, 38), min(scale, 38 - whole))\n"
        "def zones(spark_type):\n"
        "    # where a Spark type holds times, whether each holds its zone (TimestampType) or not, at any depth\n"
        "    from pyspark.sql.types import ArrayType, MapType, StructType, TimestampNTZType, TimestampType\n"
        "    if isinstance(spark_type, ArrayType):\n"
        "        return (zones(spark_type.elementType),)\n"
        "    if isinstance(spark_type, MapType):\n"
        "        return (zones(spark_type.keyType), zones(spark_type.valueType))\n"
        "    if isinstance(spark_type, StructType):\n"
        "        return tuple(zones(f.dataType) for f in spark_type.fields)\n"
        "    return type(spark_type).__name__ if isinstance(spark_type, (TimestampType, TimestampNTZType)) else None\n"
        "def handed_join(first, other):\n"
        "    # the Spark type of what a choice between values of these two types hands through, where the types alone\n"
        "    # tell it (`merged`: nullable where either is, the wider integers of a map or struct); None where it\n"
        "    # depends on the rows (times with and without their zone: the type of the operand a row takes first)\n"
        "    if bare(first) != bare(other) or zones(first) != zones(other):\n"
        "        return None\n"
        "    return merged(first, other)\n"
        "def decimal_operand(spark_type, literal=None, in_arithmetic=False):\n"
        "    # the decimal type Spark takes an operand of this type as beside decimals: a decimal its own, an integer\n"
        "    # column's of its width's digits, an integer constant (`literal`) that of Spark's literal of it (an int\n"
        "    # of 10 digits, a bigint of 20, a larger one of its own) or in arithmetic of its own digits alone;\n"
        "    # None for another type, or a constant no Spark decimal holds\n"
        "    from pyspark.sql.types import ByteType, DecimalType, IntegerType, LongType, ShortType\n"
        "    if isinstance(spark_type, DecimalType):\n"
        "        return spark_type\n"
        "    if literal is not None:\n"
        "        digits = len(str(abs(literal)))\n"
        "        if digits > 38:\n"
        "            return None\n"
        "        if not in_arithmetic and -2 ** 31 <= literal < 2 ** 31:\n"
        "            return DecimalType(10, 0)\n"
        "        if not in_arithmetic and -2 ** 63 <= literal < 2 ** 63:\n"
        "            return DecimalType(20, 0)\n"
        "        return DecimalType(digits, 0)\n"
        "    for kind, digits in ((ByteType, 3), (ShortType, 5), (IntegerType, 10), (LongType, 20)):\n"
        "        if isinstance(spark_type, kind):\n"
        "            return DecimalType(digits, 0)\n"
        "    return None\n"
        "def decimal_arithmetic(op, first, other):\n"
        "    # the decimal type Spark's arithmetic of two decimals gives: the digits and scale the exact result needs,\n"
        "    # a quotient's scale at least 6; beyond 38 digits 38, the whole digits kept and the scale cut (to no less\n"
        "    # than 6, or the one it had where that was less)\n"
        "    from pyspark.sql.types import DecimalType\n"
        "    p1, s1, p2, s2 = first.precision, first.scale, other.precision, other.scale\n"
        "    if op in ('Add', 'Sub'):\n"
        "        scale = max(s1, s2)\n"
        "        precision = max(p1 - s1, p2 - s2) + scale + 1\n"
        "    elif op == 'Mult':\n"
        "        precision, scale = p1 + p2 + 1, s1 + s2\n"
        "    else:\n"
        "        scale = max(6, s1 + p2 + 1)\n"
        "        precision = p1 - s1 + s2 + scale\n"
        "    if precision <= 38:\n"
        "        return DecimalType(precision, scale)\n"
        "    return DecimalType(38, max(38 - (precision - scale), min(scale, 6)))\n"
        "def host_quotient(first, other):\n"
        "    # the decimal type of a quotient of decimals the host computes: up to 28 digits, of any scale Spark's\n"
        "    # type would cut, so the whole digits Spark's type gives it and the rest of 38 its scale (0.0001 / 16\n"
        "    # is 0.00000625, which Spark's decimal(13,7) cuts)\n"
        "    from pyspark.sql.types import DecimalType\n"
        "    spark_type = decimal_arithmetic('Div', first, other)\n"
        "    return DecimalType(38, 38 - (spark_type.precision - spark_type.scale))\n"
        "def decimal_power(base, power):\n"
        "    # the decimal type of a decimal's power by an integer constant, as the host computes it: that many\n"
        "    # factors' product (as Spark's own x * x * ... types it), 1 over it for a negative power (a quotient\n"
        "    # the host computes), the digit 1 for a power of 0. (Spark's own power gives doubles.) Past 38 digits\n"
        "    # each further factor cuts the product's scale, down to where it no longer changes.\n"
        "    from pyspark.sql.types import DecimalType\n"
        "    if power == 0:\n"
        "        return DecimalType(1, 0)\n"
        "    made = base\n"
        "    for _ in range(min(abs(power), 100) - 1):\n"
        "        more = decimal_arithmetic('Mult', made, base)\n"
        "        if more == made:\n"
        "            break\n"
        "        made = more\n"
        "    return made if power > 0 else host_quotient(DecimalType(1, 0), made)\n"
        "def decimal_remainder(first, other):\n"
        "    # the decimal type of a remainder of decimals, Spark's own: the larger scale and the fewer whole digits\n"
        "    # of the two (the host's, like Spark's, has the dividend's sign: no larger than either operand)\n"
        "    from pyspark.sql.types import DecimalType\n"
        "    scale = max(first.scale, other.scale)\n"
        "    return DecimalType(min(first.precision - first.scale, other.precision - other.scale) + scale, scale)\n"
        "def rounded_decimal(spark_type, digits):\n"
        "    # the decimal type of a decimal rounded to `digits` places: Spark's own round's for a constant (the\n"
        "    # smaller of the places and the decimal's scale, a whole digit more for the carry; to tens and more no\n"
        "    # scale, the whole digits of the decimal's or of the ten, whichever are more); for digits of a column\n"
        "    # (None; Spark's round takes a constant alone) the decimal's scale and a whole digit more, which holds\n"
        "    # the host's at any places (at more than the scale it gives the number itself), the whole digits kept\n"
        "    # past 38 digits\n"
        "    from pyspark.sql.types import DecimalType\n"
        "    whole = spark_type.precision - spark_type.scale + 1\n"
        "    if digits is None:\n"
        "        whole = min(whole, 38)\n"
        "        return DecimalType(min(whole + spark_type.scale, 38), min(spark_type.scale, 38 - whole))\n"
        "    if digits < 0:\n"
        "        return DecimalType(min(max(whole, -digits + 1), 38), 0)\n"
        "    scale = min(spark_type.scale, digits)\n"
        "    return DecimalType(min(whole + scale, 38), scale)\n"
        "# the catalogue functions of numbers that give decimals of decimals, by their per-row form: the operator\n"
        "# whose arithmetic each one's is (of its operands in turn)\n"
        "DECIMAL_OPERATORS = {'trv_sum': 'Add', 'trv_add': 'Add', 'trv_subtract': 'Sub', 'trv_product': 'Mult',\n"
        "                     'trv_multiply': 'Mult', 'trv_divide': 'Div', 'trv_mod': 'Mod', 'trv_remainder': 'Mod',\n"
        "                     'trv_quotient': 'FloorDiv', 'trv_power': 'Pow'}\n"
        "# every function function_decimal_type and integer_function_type have a rule of\n"
        "DECIMAL_FORMS = frozenset(DECIMAL_OPERATORS) | {'trv_abs', 'trv_negative', 'trv_round', 'trv_square',\n"
        "                                                'trv_replace_empty_num'}\n"
        "def function_decimal_type(form, operands, literals):\n"
        "    # the decimal type of what a catalogue function of decimals gives (`form` its per-row form, `operands`\n"
        "    # its arguments' Spark types, `literals` each one's integer constant or None): the one Spark's own\n"
        "    # expression of it gives (abs(x), -x, round(x, 1), x % y, x + y + z, coalesce(x, 0)...), or where that is\n"
        "    # no decimal (an integral quotient, a power, a rounding to a column's digits) one that holds the host's\n"
        "    # values; None where no decimal is its first operand or one of its arithmetic's, or no rule tells\n"
        "    from pyspark.sql.types import DecimalType\n"
        "    if not operands or not any(isinstance(t, DecimalType) for t in operands):\n"
        "        return None\n"
        "    first = operands[0]\n"
        "    if form in ('trv_abs', 'trv_negative'):\n"
        "        return first if len(operands) == 1 and isinstance(first, DecimalType) else None\n"
        "    if form == 'trv_round':\n"
        "        if len(operands) != 2 or not isinstance(first, DecimalType):\n"
        "            return None\n"
        "        return rounded_decimal(first, literals[1])\n"
        "    if form == 'trv_replace_empty_num':\n"
        "        return joined_decimals(*operands, *literals) if len(operands) == 2 else None\n"
        "    if form == 'trv_square':\n"
        "        operands, literals = [first, first], [literals[0], literals[0]]\n"
        "        op = 'Mult'\n"
        "    else:\n"
        "        op = DECIMAL_OPERATORS.get(form)\n"
        "    if op is None:\n"
        "        return None\n"
        "    made, literal = first, literals[0]\n"
        "    for t, other in zip(operands[1:], literals[1:]):\n"
        "        made = arithmetic_type([made, t], op, [literal, other])\n"
        "        literal = None\n"
        "    return made if isinstance(made, DecimalType) else None\n"
        "# the catalogue functions of numbers that give integers of integers (pandas' own kind of them, gaps or none)\n"
        "INTEGER_FORMS = {'trv_abs', 'trv_negative', 'trv_sum', 'trv_add', 'trv_subtract', 'trv_product', 'trv_multiply',\n"
        "                 'trv_square', 'trv_mod', 'trv_quotient', 'trv_round', 'trv_replace_empty_num'}\n"
        "def integer_function_type(form, operands):\n"
        "    # the Spark type of what such a function of integer columns and constants gives: a bigint, which holds\n"
        "    # each (beside decimals the digits of a bigint, not the double its catalogue type tells); None for\n"
        "    # another function or operand\n"
        "    from pyspark.sql.types import IntegralType, LongType\n"
        "    if form in INTEGER_FORMS and operands and all(isinstance(t, IntegralType) for t in operands):\n"
        "        return LongType()\n"
        "    return None\n"
        "def decimal(spark_type):\n"
        "    from pyspark.sql.types import DecimalType\n"
        "    return isinstance(spark_type, DecimalType)\n"
        "def fractional(spark_type):\n"
        "    # whether values of this Spark type are floats\n"
        "    from pyspark.sql.types import DoubleType, FloatType\n"
        "    return isinstance(spark_type, (DoubleType, FloatType))\n"
        "def same_form(first, other):\n"
        "    return bare(first) == bare(other)\n"
        "def refuse_unheld(function, first, other, first_exact=False, other_exact=False):\n"
        "    # arrays, maps or structs beside values of another type: a Spark column holds the values of one of\n"
        "    # its types alone, so that the other's would be converted (a struct taken for an array, fractions for\n"
        "    # integers) or refused when the batches run\n"
        "    # (bytes beside texts or numbers likewise: a column of binary takes a text for its bytes; and dates or\n"
        "    # times beside values that are neither, which a column of dates or times takes for a moment, or refuses;\n"
        "    # and decimals beside floats or flags, which a column of decimals refuses, where those are the values of\n"
        "    # the other operand in every row (`*_exact`: not a catalogue result type of numbers, which tells floats\n"
        "    # of a function that gives integers too, which a column of decimals holds))\n"
        "    from pyspark.sql.types import (ArrayType, BinaryType, BooleanType, DateType, DecimalType, DoubleType,\n"
        "                                   FloatType, MapType, StructType, TimestampNTZType, TimestampType)\n"
        "    moments = (DateType, TimestampType, TimestampNTZType)\n"
        "    beside_decimals = any(isinstance(one, DecimalType) and exact and isinstance(t, (DoubleType, FloatType, BooleanType))\n"
        "                          for one, t, exact in ((first, other, other_exact), (other, first, first_exact)))\n"
        "    if not beside_decimals and isinstance(first, moments) == isinstance(other, moments) and (\n"
        "            not any(isinstance(t, (ArrayType, MapType, StructType, BinaryType)) for t in (first, other))\n"
        "            or bare(first) == bare(other)):\n"
        "        return\n"
        "    raise TypeError(f'{function} gives values of {first.simpleString()} in some rows and of '\n"
        "                    f'{other.simpleString()} in others, which one Spark column cannot hold')\n"
        "def _spark_batch_column(df, step, name, read, unread, result_kind, positions, instants, run, run_filter,\n"
        "                        formula_key, branch_formulas, held, handed_type=None, through_type=None):\n"
        "    import functools\n"
        "    import numpy\n"
        "    import pandas\n"
        "    from pyspark import pandas as ps\n"
        "    from pyspark.pandas.frame import DataFrame\n"
        "    from pyspark.pandas.internal import InternalField\n"
        "    from pyspark.pandas.series import first_series\n"
        "    from pyspark.sql import functions\n"
        "    from pyspark.sql.pandas.functions import pandas_udf\n"
        "    from pyspark.sql.types import (ArrayType, BooleanType, DecimalType, DoubleType, LongType, MapType, StringType,\n"
        "                                   StructField, StructType)\n"
        "    from tarvenacore import tablecraft2\n"
        "    def other_branches():\n"
        "        # IF(condition, value, None) or IF(condition, None, value): a step of the value alone (the formula's\n"
        "        # text of it, found by the formula's own reading of its text), then of the value inside the value\n"
        "        # where it is such an IF again; none for another formula\n"
        "        import copy\n"
        "        steps = []\n"
        "        for text in branch_formulas:\n"
        "            made = copy.copy(step)\n"
        "            made.step_params = {**step.step_params, formula_key: text}\n"
        "            steps.append(made)\n"
        "        return steps\n"
        "    branches = other_branches() if name is not None else []\n"
        "    internal = df._internal\n"
        "    labels = list(internal.column_labels)\n"
        "    named = [label for label in labels if len(label) == 1 and label[0] in read]\n"
        "    if len({label[0] for label in named}) != len(set(read)):\n"
        "        named = labels  # a name the frame does not hold as one label: the batch meets it as before\n"
        "    fields = [internal.field_for(label) for label in named]\n"
        "    names = pandas.Index([label[0] if len(label) == 1 else label for label in named], tupleize_cols=False)\n"
        "    # a step that reads a column of arrays, maps or structs takes its batches from Arrow, so that each holds\n"
        "    # those columns as to_pandas holds them (no other step pays for that conversion)\n"
        "    # (Spark's Arrow conversions imported for such a step alone)\n"
        "    arrowed = any(nested(f.spark_type) for f in fields) and arrow_road() is not None\n"
        "    settings = arrow_settings(internal.spark_frame.sparkSession) if arrowed else None\n"
        "    # a struct column is handed inside a struct of its own, so that each batch holds its rows as\n"
        "    # mappings (a missing row missing) as the frame's pandas form does, not as a frame of its fields\n"
        "    given = [functions.struct(internal.spark_column_for(l)) if isinstance(f.spark_type, StructType) and not arrowed\n"
        "             else internal.spark_column_for(l) for l, f in zip(named, fields)]\n"
        "    # a step that reads no column is handed the index's first column, for the batch's length alone\n"
        "    given = given or internal.index_spark_columns[:1]\n"
        "    seconds = tablecraft2._REGEX_SECONDS\n"
        "    def computed(frame, given_step=step):\n"
        "        if name is None:\n"
        "            return run_filter(frame, given_step, seconds, unread, run)\n"
        "        return run(frame, given_step, name, seconds, positions, instants)\n"
        "    # the five rows of everyday values of each column's dtype and Spark type, as a batch holds them (None for\n"
        "    # a column no everyday value stands for)\n"
        "    converted = held_as_arrow_gives(settings) if arrowed else None\n"
        "    sampled = [None if isinstance(f.dtype, pandas.CategoricalDtype) else\n"
        "               held(f.spark_type, getattr(f.dtype, 'kind', 'O'), converted if nested(f.spark_type) else None)\n"
        "               for f in fields]\n"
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
        "            return sampled[i][row]\n"
        "        def column(i, f):\n"
        "            values = [value(i, f, row) for row in rows]\n"
        "            dtype = f.dtype\n"
        "            if any(v is None for v in values) and isinstance(dtype, numpy.dtype) and dtype.kind in 'iub':\n"
        "                # Spark hands a column with a gap to a batch as pandas' nullable kind of its numbers and flags\n"
        "                dtype = {'b': 'boolean', 'u': 'UInt64'}.get(dtype.kind, 'Int64')\n"
        "            return pandas.Series(values, dtype=dtype)\n"
        "        frame = pandas.DataFrame({i: column(i, f) for i, f in enumerate(fields)}).set_axis(names, axis=1)\n"
        "        return computed(frame, given_step)\n"
        "    def holds_mappings(spark_type):\n"
        "        # whether a result of this Spark type holds structs or maps, at any depth: a pandas UDF of a struct\n"
        "        # type gives Spark a frame of its fields, never the mappings a step gives\n"
        "        if isinstance(spark_type, (StructType, MapType)):\n"
        "            return True\n"
        "        return isinstance(spark_type, ArrayType) and holds_mappings(spark_type.elementType)\n"
        "    def owner(out, columns):\n"
        "        # the Spark type of the one column of arrays, maps or structs whose own values (the very objects) a\n"
        "        # result holds in each row that has a value (`columns`: each column's values in those rows, None for a\n"
        "        # column no value stands for); False where a row holds another value or columns of several types hold\n"
        "        # them, None where no row has a value\n"
        "        types = []\n"
        "        for row, value in enumerate(out.tolist()):\n"
        "            if value is None or value is pandas.NA or isinstance(value, float) and value != value:\n"
        "                continue\n"
        "            owners = [f.spark_type for i, f in enumerate(fields)\n"
        "                      if nested(f.spark_type) and columns[i] is not None and columns[i][row] is value]\n"
        "            if len(owners) != 1:\n"
        "                return False\n"
        "            types += owners\n"
        "        # (columns of one type but for their nullability: the type that holds both)\n"
        "        if len({repr(bare(t)) for t in types}) > 1:\n"
        "            return False\n"
        "        return functools.reduce(merged, types) if types else None\n"
        "    def handed_through(branches):\n"
        "        # the Spark type of the column of arrays, maps or structs whose own values a step's result holds in each\n"
        "        # row of everyday values that has one (the formula's, or else of its value alone where it is IF of a\n"
        "        # missing value), or None: none does, or columns of several types do\n"
        "        for given_step in (step, *branches):\n"
        "            try:\n"
        "                out = probe([0, 1, 2, 3, 4], given_step)\n"
        "            except Exception:  # noqa: BLE001 - a row the formula refuses: the first rows tell\n"
        "                continue\n"
        "            found = owner(out, sampled)\n"
        "            if found is not None:\n"
        "                return found or None\n"
        "        return None\n"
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
        "        probed = all(isinstance(f.dtype, pandas.CategoricalDtype) or s is not None for f, s in zip(fields, sampled))\n"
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
        "        for branch in branches if probed and named else ():\n"
        "            if found:\n"
        "                break\n"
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
        "        elif len(found) == 1 and not isinstance(handed_type, DecimalType) and any(\n"
        "                o is not None and len(o) and family(o) for o in outs):\n"
        "            # dates, times and the rest: their Spark kind as pandas on Spark reads it from a row of them (not\n"
        "            # from a row of missing values alone, a branch of None, say); decimals of a type the schema\n"
        "            # tells take that type below (Spark reads none of a zero of more than 38 places: ROUND(x, -40))\n"
        "            first = next(o for o in outs if o is not None and len(o) and family(o))\n"
        "            try:\n"
        "                field = ps.from_pandas(first)._internal.data_fields[0].normalize_spark_type()\n"
        "            except (TypeError, ValueError):  # values Spark reads no type of: the first rows tell, as before\n"
        "                field = None\n"
        "            else:\n"
        "                field = InternalField(dtype=field.dtype, struct_field=StructField('0', field.spark_type))\n"
        "                prepared = True\n"
        "        handed = None\n"
        "        if arrowed and through_type is not None:\n"
        "            # arrays, maps or structs the formula hands through from the frame's own columns, whose types the\n"
        "            # schema gives (a column read, a choice between such reads and missing values): the type that\n"
        "            # holds every row's, without reading a row, never one the probes' rows tell (they may take one\n"
        "            # branch alone, a struct of fields that cannot be missing or a map of narrower integers, be\n"
        "            # refused where the frame's rows are not, a struct then read as an array of its fields, or stand\n"
        "            # for no value of a column of missing values alone)\n"
        "            handed = through_type\n"
        "            declared = None\n"
        "        elif arrowed and (field is None or nested(field.spark_type)):\n"
        "            # arrays, maps or structs a column read hands through (the values of that column itself in each\n"
        "            # row of everyday values that gives one): that column's Spark type, which holds them exactly (not\n"
        "            # the type pandas on Spark reads from them: decimals of another scale, times of a zone)\n"
        "            handed = handed_through(branches)\n"
        "        if handed is not None:\n"
        "            field = InternalField(dtype=numpy.dtype('object'), struct_field=StructField('0', handed))\n"
        "            prepared = True\n"
        "        if isinstance(handed_type, DecimalType) and (field is None or isinstance(field.spark_type, DecimalType)\n"
        "                                                     or declared in ('long', 'double')):\n"
        "            # decimals the formula hands through (a column's, a choice's between columns or beside integers)\n"
        "            # or computes of decimals and integers: the type the frame's schema and Spark's own rules give\n"
        "            # them, which holds each exactly, never the one pandas on Spark reads from them (of scale 18\n"
        "            # whatever theirs, which cuts a smaller unit and overflows a larger number), nor integers where the\n"
        "            # first rows probed take an integer branch\n"
        "            field = InternalField(dtype=numpy.dtype('object'), struct_field=StructField('0', handed_type))\n"
        "            prepared = True\n"
        "            declared = 'decimal'\n"
        "        if field is None or (handed is None and holds_mappings(field.spark_type)):\n"
        "            # values of several kinds, or no row the formula takes (the only step whose kind the first rows\n"
        "            # tell, as pandas on Spark tells it)\n"
        "            limit = ps.get_option('compute.shortcut_limit')\n"
        "            first = df[named].head(limit + 1)._to_internal_pandas().reset_index(drop=True)\n"
        "            out = computed(first)\n"
        "            if len(out) != len(first):\n"
        "                raise ValueError('transform_batch cannot produce aggregated results')\n"
        "            # (arrays, maps or structs a column read hands through in those rows: that column's Spark type, not\n"
        "            # the one pandas on Spark reads from them, a struct of a map's keys, say)\n"
        "            handed = owner(out, [first.iloc[:, i].tolist() for i in range(len(fields))]) if arrowed else None\n"
        "            if handed:\n"
        "                field = InternalField(dtype=numpy.dtype('object'), struct_field=StructField('0', handed))\n"
        "            else:\n"
        "                field = ps.from_pandas(out)._internal.data_fields[0].normalize_spark_type()\n"
        "                field = InternalField(dtype=field.dtype, struct_field=StructField('0', field.spark_type))\n"
        "            prepared = True\n"
        "    # the batches run the road's own function (named by module and name where Spark pickles it), handed the\n"
        "    # values of this step alone\n"
        "    carried = {'step': step, 'name': name, 'seconds': seconds, 'unread': unread, 'positions': positions,\n"
        "               'instants': instants, 'fields': fields, 'names': names, 'named': bool(named), 'field': field,\n"
        "               'declared': declared, 'prepared': prepared, 'settings': settings}\n"
        "    def make():\n"
        "        batch = functools.partial(_spark_batch, carried)\n"
        "        if arrowed:\n"
        "            return arrow_road()[3](batch, returnType=field.spark_type)\n"
        "        return pandas_udf(batch, returnType=field.spark_type)\n"
        "    applied = made_udf(internal, carried, make)(*given)\n"
        "    made_frame = internal.copy(column_labels=[None], data_spark_columns=[applied.alias('0')], data_fields=[field],\n"
        "                               column_label_names=None)\n"
        "    return first_series(DataFrame(made_frame))\n",
        "_spark_batch_column", "<step>");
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
// The five rows of everyday values of a column of a Spark type, as a pandas
// batch holds them: `kind` the column's numpy kind where pandas holds it in
// numpy's storage (its everyday values), 'O' where it holds objects. A batch
// holds a text as a str, a date as a datetime.date, bytes as bytes, a
// decimal as a Decimal; arrays, maps and structs as the batch road's own
// conversion gives them (`converted`, of their plain values: a struct as a
// dict of its fields, a map as a dict (a struct key as the tuple of its
// fields), an array as a list, numbers as Python's, times as pandas'
// Timestamps), or without it (Spark without Arrow UDFs) a struct as a dict
// and an array as a numpy array of its elements in the element's numpy dtype
// where it has one. The first three rows of an array or map hold one element,
// the last two none. None for a type no value stands for (a map whose keys no
// mapping holds: arrays, say).
py::object everyday_function() {
    static py::object* fn = new py::object(tc::source_function(
        "import decimal\n"
        "import pandas\n"
        "# rows of everyday values of each kind, the later ones at their edges (a large number, a negative one, a\n"
        "# zero, an empty text), so that a condition of them takes each branch and a division meets a zero divisor\n"
        "EVERYDAY = {'b': (True, False, True, False, False), 'i': (1, 2, 1000, -3, 0), 'u': (1, 2, 1000, 0, 0),\n"
        "            'f': (1.5, 2.5, 1e6 + 0.5, -0.5, 0.0), 'M': tuple(pandas.Timestamp(d) for d in\n"
        "                ('2001-02-03', '2004-05-06', '2030-12-31', '1969-07-20', '2000-01-01')),\n"
        "            'm': tuple(pandas.Timedelta(days=d) for d in (1, 2, 1000, -3, 0)),\n"
        "            'O': ('a', '2.5', 'ZZZ 100', '', '0')}\n"
        "INTEGERS = {'ByteType': 7, 'ShortType': 15, 'IntegerType': 31, 'LongType': 63}\n"
        "ELEMENTS = {'LongType': 'int64', 'IntegerType': 'int32', 'ShortType': 'int16', 'ByteType': 'int8',\n"
        "            'DoubleType': 'float64', 'FloatType': 'float32', 'BooleanType': 'bool'}\n"
        "def decimals(t):\n"
        "    # Decimals at the type's scale, its largest value among them\n"
        "    with decimal.localcontext(decimal.Context(prec=2 * t.precision + 10)):\n"
        "        unit = decimal.Decimal(1).scaleb(-t.scale)\n"
        "        top = decimal.Decimal(10) ** (t.precision - t.scale) - unit\n"
        "        fitted = [max(-top, min(decimal.Decimal(v).quantize(unit), top)) for v in (1.5, 2.5, -0.5, 0)]\n"
        "    return (*fitted[:2], top, *fitted[2:])\n"
        "def key_held(value):\n"
        "    # a map's key as a mapping holds it: a struct as the tuple of its fields (Arrow takes it so), at any depth\n"
        "    return tuple(key_held(v) for v in value.values()) if isinstance(value, dict) else value\n"
        "def held(t, row):\n"
        "    import numpy\n"
        "    kind = type(t).__name__\n"
        "    if kind in ('StringType', 'VarcharType', 'CharType'):\n"
        "        return EVERYDAY['O'][row]\n"
        "    if kind == 'BinaryType':\n"
        "        return EVERYDAY['O'][row].encode()\n"
        "    if kind == 'BooleanType':\n"
        "        return EVERYDAY['b'][row]\n"
        "    if kind in ('DoubleType', 'FloatType'):\n"
        "        return EVERYDAY['f'][row]\n"
        "    if kind in INTEGERS:\n"
        "        top = 2 ** INTEGERS[kind] - 1\n"
        "        return max(-top - 1, min(EVERYDAY['i'][row], top))\n"
        "    if kind == 'DateType':\n"
        "        return EVERYDAY['M'][row].date()\n"
        "    if kind in ('TimestampType', 'TimestampNTZType'):\n"
        "        return EVERYDAY['M'][row]\n"
        "    if kind == 'DecimalType':\n"
        "        return decimals(t)[row]\n"
        "    if kind == 'StructType':\n"
        "        return {f.name: held(f.dataType, row) for f in t.fields}\n"
        "    if kind == 'MapType':\n"
        "        if row >= 3:\n"
        "            return {}\n"
        "        key = key_held(held(t.keyType, row))\n"
        "        try:\n"
        "            hash(key)\n"
        "        except TypeError:\n"
        "            raise LookupError(t) from None\n"
        "        return {key: held(t.valueType, row)}\n"
        "    if kind == 'ArrayType':\n"
        "        items = [held(t.elementType, row)] if row < 3 else []\n"
        "        out = numpy.empty(len(items), dtype=ELEMENTS.get(type(t.elementType).__name__, object))\n"
        "        for i, item in enumerate(items):\n"
        "            out[i] = item  # (one by one: an array inside stays one element)\n"
        "        return out\n"
        "    raise LookupError(t)\n"
        "def plain(value):\n"
        "    # a value as Arrow takes it from Python (an array as a list, a numpy number as Python's)\n"
        "    import numpy\n"
        "    if isinstance(value, dict):\n"
        "        return {k: plain(v) for k, v in value.items()}\n"
        "    if isinstance(value, numpy.ndarray):\n"
        "        return [plain(v) for v in value]\n"
        "    return value.item() if isinstance(value, numpy.generic) else value\n"
        "def _spark_everyday(spark_type, kind='O', converted=None):\n"
        "    # (`converted`: the Arrow road's conversion of a column of this type, from its plain values)\n"
        "    if kind != 'O' or type(spark_type).__name__ == 'StringType':\n"
        "        return EVERYDAY.get(kind, EVERYDAY['O'])\n"
        "    try:\n"
        "        rows = tuple(held(spark_type, row) for row in range(len(EVERYDAY['O'])))\n"
        "    except LookupError:\n"
        "        return None\n"
        "    return rows if converted is None else tuple(converted(spark_type, [plain(v) for v in rows]))\n",
        "_spark_everyday", "tarvenacore.tablecraft", "<step>"));
    return *fn;
}

py::object batch_column();
py::object everyday_values(py::handle spark_type) {
    return py::object(tc::attr(batch_column(), "__globals__"))["everyday_as_held"](spark_type, everyday_function());
}

// The byte offset in `text` of a place the host's parser gives (`line` from
// 1, each ended by "\n", "\r\n" or "\r"; `column` in bytes of its line).
size_t offset_of(std::string_view text, size_t line, size_t column) {
    size_t at = 0;
    for (size_t l = 1; l < line; ++l) {
        const size_t end = text.find_first_of("\r\n", at);
        if (end == std::string_view::npos) return text.size();
        at = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
    return std::min(at + column, text.size());
}

// The offset in the formula's text of `made`, an offset in its column step's
// text that `places` tells of (never one inside a column read: a node of the
// tree starts and ends around a read whole).
size_t formula_offset(const std::vector<ColumnPlace>& places, size_t made) {
    size_t base = 0;
    size_t made_base = 0;
    for (const ColumnPlace& p : places) {
        if (made < p.made_to) {
            if (made <= p.made_from) break;
            return p.from;
        }
        base = p.to;
        made_base = p.made_to;
    }
    return base + (made - made_base);
}

// IF(condition, value, None) or IF(condition, None, value): the formula's text
// of `value`, then of the value inside it where it is such an IF again, and so
// on, read as the formula step reads the formula (its column step, then the
// host's parser on the road for Python texts), so that a formula of any column
// names (spaces, quotes, dots) is read; none for another formula.
std::vector<std::string> value_branches(py::handle formula) {
    std::vector<std::string> out;
    if (!PyUnicode_Check(formula.ptr())) return out;
    const std::string_view text = tc::utf8(formula);
    std::vector<ColumnPlace> places;
    std::string made;
    py::object tree;
    try {
        made = replace_columns(text, true, false, nullptr, &places);
        tree = tc::parse_python(tc::make_text(made), "<formula>", "eval");
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_SyntaxError) || e.matches(PyExc_ValueError) || e.matches(PyExc_AttributeError)) {
            return out;
        }
        throw;
    }
    const auto is = [](py::handle node, std::string_view kind) {
        return std::string_view(Py_TYPE(node.ptr())->tp_name) == kind;
    };
    // the value of IF(condition, value, None) or IF(condition, None, value), or none
    const auto value_of = [&](py::handle node) -> py::object {
        if (!is(node, "Call") || py::len(tc::attr(node, "keywords")) != 0) return py::none();
        py::object func = tc::attr(node, "func");
        if (!is(func, "Name") || tc::utf8(tc::attr(func, "id")) != "IF") return py::none();
        py::list args = tc::attr(node, "args");
        if (args.size() != 3) return py::none();
        const auto missing = [&](size_t i) { return is(args[i], "Constant") && tc::attr(args[i], "value").is_none(); };
        if (missing(1) == missing(2)) return py::none();
        return args[missing(1) ? 2 : 1];
    };
    for (py::object value = value_of(tc::attr(tree, "body")); !value.is_none(); value = value_of(value)) {
        const auto place = [&](const char* line, const char* column) {
            return formula_offset(places, offset_of(made, tc::attr(value, line).cast<size_t>(),
                                                    tc::attr(value, column).cast<size_t>()));
        };
        const size_t from = place("lineno", "col_offset");
        const size_t to = place("end_lineno", "end_col_offset");
        if (to < from || to > text.size()) break;
        out.emplace_back(text.substr(from, to - from));
    }
    return out;
}

// What each batch runs, made once: the batch step, the filter's batch and the
// batch road itself (whose pandas UDFs it keeps).
py::object batches_run() {
    static py::object* fn = new py::object(batch_step());
    return *fn;
}
py::object filter_batches_run() {
    static py::object* fn = new py::object(spark_filter_batch());
    return *fn;
}
py::object batch_column() {
    static py::object* fn = new py::object(batch_column_function());
    return *fn;
}
}  // namespace

py::object spark_batch_column(py::handle df, py::handle step, py::handle name, py::handle read, py::handle unread,
                              std::string_view result_kind, py::handle positions, py::handle instants,
                              py::handle handed, py::handle through) {
    batches_keep_nullable_integers(df);
    py::object kind = result_kind.empty() ? py::object(py::none()) : py::object(tc::make_text(result_kind));
    py::object formula_key = py::none();
    py::list branches;
    if (!name.is_none()) {
        formula_key = param_key("FORMULA_EXPRESSION");
        for (const std::string& value : value_branches(get_param(params_of(step), "FORMULA_EXPRESSION"))) {
            branches.append(tc::make_text(value));
        }
    }
    return batch_column()(df, step, name, tc::lookup("builtins", "set")(read), unread, kind, positions, instants,
                          batches_run(), filter_batches_run(), formula_key, branches, everyday_function(), handed,
                          through);
}

namespace {
// The Spark types of a choice's operands, as the frame's schema and the
// catalogue tell them before any job (see refuse_unheld_choices).
py::object choice_types() { return py::object(tc::attr(batch_column(), "__globals__")); }

// The catalogue functions that choose between operands and give the one they
// chose: a result of type Any and two or more parameters of type Any, none of
// them a list of values (IF's two values, IFNA's value and its stand-in; not
// ISERR's inputs, of which it gives none), from the catalogue itself: the
// per-row form's name -> the function's name and the positions of those
// operands; and each function's result type, by its form.
struct Choice {
    std::string name;
    std::vector<size_t> operands;
};
struct Catalogue {
    std::unordered_map<std::string, Choice> choices;
    std::unordered_map<std::string, std::string> results;
};
const Catalogue& catalogue() {
    static const auto* table = [] {
        auto* out = new Catalogue();
        for (py::handle row : tc::attr(library(), "arr_fn")) {
            std::string form = "trv_";
            for (char ch : tc::utf8(row[py::int_(1)])) {
                form.push_back(ch == '.' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
            }
            const std::string result(tc::utf8(row[py::int_(7)]));
            out->results.emplace(form, result);
            if (result != "Any") continue;
            Choice c{std::string(tc::utf8(row[py::int_(1)])), {}};
            bool listed = false;
            size_t i = 0;
            for (py::handle param : row[py::int_(6)]) {
                if (tc::utf8(param[py::int_(1)]) == "Any") {
                    listed = listed || tc::utf8(param[py::int_(0)]).starts_with("*");
                    c.operands.push_back(i);
                }
                ++i;
            }
            if (!listed && c.operands.size() >= 2) out->choices.emplace(std::move(form), std::move(c));
        }
        return out;
    }();
    return *table;
}

// The Spark type of the values a node of the checked tree gives, where the
// frame's schema or the catalogue tells it before any job: a column read its
// column's type, a constant its own, a comparison or connective flags,
// arithmetic of plain values a number (or a text), a catalogue function its
// result type where no argument is nested (numpy's functions of an array give
// arrays), a choice the type of its operands; None where nothing tells (a
// missing value, a column of them, a result of type Any). Where `refuse`, each
// choice whose values the node hands through is refused first where its
// operands' types differ; a choice whose values another function takes (STR,
// TYPE, ISBLANK, a comparison, a condition) gives that function's values alone
// and is not.
struct Operands {
    py::handle df;
    py::object types;
    std::string positions;  // the column of the rows' positions CREATE_INDICES reads (none in the frame yet)
    bool fast = false;      // whether the batches run the formula's vectorised form
};
// The integer a node is as a constant of the formula (a sign before one too),
// or None: Spark takes an integer constant beside decimals by its own digits.
py::object integer_constant(py::handle node) {
    const std::string_view kind = Py_TYPE(node.ptr())->tp_name;
    if (kind == "UnaryOp") {
        const std::string_view op = Py_TYPE(tc::attr(node, "op").ptr())->tp_name;
        py::object value = integer_constant(tc::attr(node, "operand"));
        if (value.is_none() || (op != "USub" && op != "UAdd")) return py::none();
        return op == "USub" ? value.attr("__neg__")() : value;
    }
    if (kind != "Constant") return py::none();
    py::object value = tc::attr(node, "value");
    return PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()) ? value : py::object(py::none());
}

// Whether a node's value is never missing: a constant of the formula other than
// None, or a constant of the step (NOW, TODAY: one value, never missing). IFNA
// of such a value never takes its stand-in.
bool never_missing(py::handle node, const Operands& o) {
    const std::string_view kind = Py_TYPE(node.ptr())->tp_name;
    if (kind == "Constant") {
        py::object value = tc::attr(node, "value");
        return !value.is_none() && !(PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AS_DOUBLE(value.ptr())));
    }
    py::list args;
    bool fast = false;
    const std::string form = form_called(node, args, fast);
    if (form.empty() || args.size() != (fast ? 2 : 0)) return false;
    py::object t = o.types["step_constant_type"](tc::make_text(form), py::bool_(o.fast));
    return !t.is_none();
}

py::object operand_type(py::handle node, const Operands& o, bool refuse);

// Whether each value a node gives is of the kind operand_type tells of it,
// where that is floats or flags: a column read's, a constant's, a comparison's
// or connective's, a sign's of such, arithmetic of such floats (beside no
// decimals), N's of such, ISERR's, a catalogue function's of flags, a choice's
// between such; not a catalogue function's result type of numbers, which
// tells floats of a function that gives integers of integers (ABS, SUM...).
bool told_exactly(py::handle node, const Operands& o) {
    const std::string_view kind = Py_TYPE(node.ptr())->tp_name;
    if (kind == "Subscript" || kind == "Constant" || kind == "Compare" || kind == "BoolOp") return true;
    if (kind == "UnaryOp") {
        return std::string_view(Py_TYPE(tc::attr(node, "op").ptr())->tp_name) == "Not" ||
               told_exactly(tc::attr(node, "operand"), o);
    }
    if (kind == "BinOp") {
        bool floats = false;
        for (const char* side : {"left", "right"}) {
            py::object operand = tc::attr(node, side);
            py::object t = operand_type(operand, o, false);
            if (o.types["decimal"](t).cast<bool>()) return false;
            floats = floats || (o.types["fractional"](t).cast<bool>() && told_exactly(operand, o));
        }
        return floats;
    }
    py::list args;
    bool fast = false;
    const std::string form = form_called(node, args, fast);
    if (form.empty()) return false;
    const size_t first = fast ? 2 : 0;
    const Catalogue& c = catalogue();
    if (auto choice = c.choices.find(form); choice != c.choices.end()) {
        for (size_t at : choice->second.operands) {
            if (first + at < args.size() && !told_exactly(args[first + at], o)) return false;
        }
        return true;
    }
    if (form == "trv_iserr" || form == "trv_iserror") return true;
    if (form == "trv_n") return first < args.size() && told_exactly(args[first], o);
    auto result = c.results.find(form);
    return result != c.results.end() && result->second == "Boolean";
}

py::object operand_type(py::handle node, const Operands& o, bool refuse) {
    const py::object& types = o.types;
    const std::string_view kind = Py_TYPE(node.ptr())->tp_name;
    if (kind == "Subscript") {
        py::object key = tc::attr(node, "slice");
        if (std::string_view(Py_TYPE(key.ptr())->tp_name) != "Constant") return py::none();
        py::object name = tc::attr(key, "value");
        if (!PyUnicode_Check(name.ptr())) return py::none();
        // (each row's position in the whole frame: integers)
        if (!o.positions.empty() && tc::utf8(name) == o.positions) return types["result_type"](tc::make_text("Integer"));
        return types["column_type"](o.df, name);
    }
    if (kind == "Constant") return types["constant_type"](tc::attr(node, "value"));
    if (kind == "Compare" || kind == "BoolOp") return types["flag_type"]();
    if (kind == "UnaryOp") {
        const std::string_view op = Py_TYPE(tc::attr(node, "op").ptr())->tp_name;
        if (op == "Not") return types["flag_type"]();
        py::list operands;
        py::list literals;
        operands.append(operand_type(tc::attr(node, "operand"), o, false));
        literals.append(integer_constant(tc::attr(node, "operand")));
        return types["arithmetic_type"](operands, tc::make_text(op), literals);
    }
    if (kind == "BinOp") {
        const std::string_view op = Py_TYPE(tc::attr(node, "op").ptr())->tp_name;
        py::list operands;
        py::list literals;
        for (const char* side : {"left", "right"}) {
            operands.append(operand_type(tc::attr(node, side), o, false));
            literals.append(integer_constant(tc::attr(node, side)));
        }
        return types["arithmetic_type"](operands, tc::make_text(op), literals);
    }
    py::list args;
    bool fast = false;
    const std::string form = form_called(node, args, fast);
    if (form.empty()) return py::none();
    const size_t first = fast ? 2 : 0;
    const Catalogue& c = catalogue();
    if (auto choice = c.choices.find(form); choice != c.choices.end()) {
        py::object found = py::none();
        py::object found_constant = py::none();  // (the integer constant `found` is the type of, or None)
        py::object found_node = py::none();      // (the operand `found` is the type of, or None: several)
        for (size_t at : choice->second.operands) {
            if (first + at >= args.size()) continue;
            py::object t = operand_type(args[first + at], o, refuse);
            if (t.is_none()) continue;
            py::object constant = integer_constant(args[first + at]);
            if (found.is_none()) {
                found = t;
                found_constant = constant;
                found_node = args[first + at];
                // (IFNA of a value never missing gives that value alone: its stand-in is never taken)
                if (choice->second.name == "IFNA" && at == choice->second.operands.front() &&
                    never_missing(args[first + at], o)) {
                    return found;
                }
            } else if (py::object joined = types["joined_decimals"](found, t, found_constant, constant);
                       !joined.is_none()) {
                // (decimals of two types, or beside integers: the one Spark's own choice takes)
                found = joined;
                found_constant = py::none();
                found_node = py::none();
            } else if (refuse) {
                const bool found_exact = !found_node.is_none() && told_exactly(found_node, o);
                types["refuse_unheld"](tc::make_text(choice->second.name), found, t, py::bool_(found_exact),
                                       py::bool_(told_exactly(args[first + at], o)));
            } else if (!types["same_form"](found, t).cast<bool>()) {
                return py::none();
            }
        }
        return found;
    }
    // (of the other functions of result type Any, ISERR and ISERROR give flags; N a value's number, a
    // missing value for what is no number)
    if (form == "trv_iserr" || form == "trv_iserror") return types["flag_type"]();
    if (form == "trv_n") {
        return first < args.size() ? types["number_type"](operand_type(args[first], o, false))
                                   : py::object(py::none());
    }
    // (a constant of the step, NOW or TODAY say: the type of the value its form on the batches' road gives,
    // a date for TODAY's vectorised form where the catalogue tells date-times alone)
    if (args.size() == first) {
        py::object t = types["step_constant_type"](tc::make_text(form), py::bool_(o.fast));
        if (!t.is_none()) return t;
    }
    if (tc::truthy(types["DECIMAL_FORMS"].attr("__contains__")(tc::make_text(form)))) {
        // (of decimals: the type Spark's own expression of them gives, or one that holds the host's values)
        py::list operands;
        py::list literals;
        for (size_t at = first; at < args.size(); ++at) {
            operands.append(operand_type(args[at], o, false));
            literals.append(integer_constant(args[at]));
        }
        py::object t = types["function_decimal_type"](tc::make_text(form), operands, literals);
        if (!t.is_none()) return t;
        // (of integers: integers, which a choice beside decimals, or arithmetic of them, holds as Spark's own
        // decimals of a bigint's digits)
        t = types["integer_function_type"](tc::make_text(form), operands);
        if (!t.is_none()) return t;
    }
    auto result = c.results.find(form);
    if (result == c.results.end()) return py::none();
    for (size_t at = first; at < args.size(); ++at) {
        py::object t = operand_type(args[at], o, false);
        if (!t.is_none() && types["nested"](t).cast<bool>()) return py::none();
    }
    return types["result_type"](tc::make_text(result->second));
}
}  // namespace

void refuse_unheld_choices(py::handle tree, py::handle df, const std::string& positions, bool fast) {
    // (the values the formula hands through to its column: those of its own expression)
    py::object body = std::string_view(Py_TYPE(tree.ptr())->tp_name) == "Expression" ? py::object(tc::attr(tree, "body"))
                                                                                      : py::reinterpret_borrow<py::object>(tree);
    operand_type(body, Operands{df, choice_types(), positions, fast}, true);
}

py::object handed_type(py::handle tree, py::handle df, const std::string& positions, bool fast) {
    py::object body = std::string_view(Py_TYPE(tree.ptr())->tp_name) == "Expression" ? py::object(tc::attr(tree, "body"))
                                                                                      : py::reinterpret_borrow<py::object>(tree);
    return operand_type(body, Operands{df, choice_types(), positions, fast}, false);
}

namespace {
// What a node of the checked tree hands through to the step's column from the
// frame's own columns, by their types in the frame's schema: a column read its
// column's type, a missing value (a constant None, a column of missing values
// alone) none, a choice the type that holds its operands' (handed_join);
// unknown for any other node, a choice with such an operand, or one whose
// operands' types join to no type the schema alone tells.
struct Through {
    bool known = false;
    py::object type = py::none();  // (known with none: missing values alone)
};
Through through(py::handle node, const Operands& o) {
    const py::object& types = o.types;
    const std::string_view kind = Py_TYPE(node.ptr())->tp_name;
    if (kind == "Constant") return tc::attr(node, "value").is_none() ? Through{true} : Through{};
    if (kind == "Subscript") {
        py::object key = tc::attr(node, "slice");
        if (std::string_view(Py_TYPE(key.ptr())->tp_name) != "Constant") return {};
        py::object name = tc::attr(key, "value");
        if (!PyUnicode_Check(name.ptr()) || (!o.positions.empty() && tc::utf8(name) == o.positions)) return {};
        py::object t = types["frame_column_type"](o.df, name);
        if (t.is_none()) return {};
        return types["void"](t).cast<bool>() ? Through{true} : Through{true, t};
    }
    py::list args;
    bool fast = false;
    const std::string form = form_called(node, args, fast);
    const Catalogue& c = catalogue();
    auto choice = form.empty() ? c.choices.end() : c.choices.find(form);
    if (choice == c.choices.end()) return {};
    const size_t first = fast ? 2 : 0;
    py::object found = py::none();
    for (size_t at : choice->second.operands) {
        if (first + at >= args.size()) return {};
        Through t = through(args[first + at], o);
        if (!t.known) return {};
        if (t.type.is_none()) continue;
        found = found.is_none() ? t.type : types["handed_join"](found, t.type);
        if (found.is_none()) return {};
    }
    return {true, found};
}
}  // namespace

py::object through_type(py::handle tree, py::handle df, const std::string& positions, bool fast) {
    py::object body = std::string_view(Py_TYPE(tree.ptr())->tp_name) == "Expression" ? py::object(tc::attr(tree, "body"))
                                                                                      : py::reinterpret_borrow<py::object>(tree);
    const Operands o{df, choice_types(), positions, fast};
    Through t = through(body, o);
    if (!t.known || t.type.is_none() || !o.types["nested"](t.type).cast<bool>()) return py::none();
    return t.type;
}

namespace {
// One batch of a step on Spark (see batch_function).
py::object spark_batch_rows(py::handle carried, py::handle columns) {
    return batch_rows()(carried, columns, batches_run(), filter_batches_run());
}
}  // namespace

void register_spark_batches(py::module_& m) {
    m.attr("_spark_batch") = batch_function();
    tc::def_function(m, "_spark_batch_rows", {"carried", "columns"}, spark_batch_rows,
                     "One pandas batch of a step on Spark (the tuple of its columns) run with the values of the step "
                     "that `carried` holds: its result in the step's one Spark kind.");
}

void add_spark_batches(tc::ClassBuilder& c) {
    c.staticmethod("_spark_everyday_values", {"spark_type"}, everyday_values,
                   "The five rows of everyday values the Spark batch road builds a step's probes of, for a column of "
                   "this Spark type that pandas holds as objects, as a batch holds them; None for a type no value "
                   "stands for.");
}

}  // namespace tablecraft
