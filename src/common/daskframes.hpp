// Dask frames the package makes of pandas frames: one road for every site.
//
// Dask's own setting `dataframe.convert-string` (on by default) turns every
// column of objects of a frame it is given into Arrow's texts: flags beside a
// gap would become the texts 'True' and 'False', numbers held as objects their
// digits. The package's own Dask frames keep their columns as they are, so
// they are made here, with that setting off while Dask builds the frame.
#pragma once

#include "gil.hpp"

namespace py = pybind11;

namespace tc {

// A Dask frame of the pandas frame `frame` in `npartitions` partitions, its
// columns as they are. `module` is the Dask frame module ("dask.dataframe",
// or "dask_cudf" for a cudf frame).
py::object dask_from_pandas(py::handle frame, py::handle npartitions, const char* module = "dask.dataframe");

}  // namespace tc
