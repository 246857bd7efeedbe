// TRVEng: the engine that holds a data frame.
#include "basekinds.hpp"

namespace basekinds {
namespace {

// Module prefix of a frame's dotted class name -> engine. "dask_cudf" must be
// tested before "dask", which it also starts with.
constexpr std::pair<const char*, const char*> kEnginePrefixes[] = {
    {"pandas", "PANDAS"}, {"dask_cudf", "RAPIDS_DASK"}, {"dask", "DASK"},
    {"cudf", "RAPIDS"},   {"pyspark", "SPARK"},
};

// The class name, prefixed with its module unless that is the builtins.
py::object full_class_name(py::handle o) {
    py::object cls = o.attr("__class__");
    py::object module = cls.attr("__module__");
    if (module.is_none() || module.equal(py::str("builtins"))) return cls.attr("__name__");
    return module + py::str(".") + cls.attr("__name__");
}

py::object get_eng(py::handle df) {
    py::object cls = tc::lookup("tarvenacore.basekinds", "TRVEng");
    py::object name = cls.attr("full_class_name")(df);
    std::string_view text = tc::utf8(name);
    bool has_frame = text.find("DataFrame") != std::string_view::npos;
    if (has_frame) {
        for (const auto& [prefix, member] : kEnginePrefixes) {
            if (text.substr(0, std::char_traits<char>::length(prefix)) == prefix) return cls.attr(member);
        }
    }
    tc::raise(PyExc_AttributeError,
              "DataFrame type " + std::string(text) +
                  " unknown.\nPlease use Pandas, DASK, RAPIDS (cudf), RAPIDS+DASK (dask_cudf) or Spark "
                  "(Pandas compatible) DataFrames");
}

}  // namespace

void register_engines(py::module_& m) {
    tc::ClassBuilder b = tc::str_enum(m, "TRVEng", {"AUTO", "PANDAS", "DASK", "RAPIDS", "RAPIDS_DASK", "SPARK"});
    b.doc("Data-frame engines.");
    tc::add_from_value(b);
    b.staticmethod("full_class_name", {"o"}, full_class_name, "Dotted class name of an object.");
    b.staticmethod("get_eng", {"df"}, get_eng, "The engine that holds a data frame.");
    tc::add_upper_str(b);
    b.build();
}

}  // namespace basekinds
