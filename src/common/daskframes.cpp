/*
 * Calls the chosen module's from_pandas between a hand-driven enter and exit of Dask's config
 * context, passing Python errors on.
 */
#include "daskframes.hpp"

#include "runtime.hpp"

namespace tc {

py::object dask_from_pandas(py::handle frame, py::handle npartitions, const char* module) {
    py::dict keep;
    keep["dataframe.convert-string"] = py::bool_(false);
    py::object setting = tc::module("dask").attr("config").attr("set")(keep);
    setting.attr("__enter__")();
    py::object made;
    try {
        made = tc::module(module).attr("from_pandas")(frame, py::arg("npartitions") = npartitions);
    } catch (py::error_already_set&) {
        // Restores the previous setting before the rethrow; otherwise a failed build would leave
        // conversion off for later Dask work.
        setting.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    setting.attr("__exit__")(py::none(), py::none(), py::none());
    return made;
}

}  // namespace tc
