// The skip-unchanged test of transfers over lists of FileStatus records.
#pragma once

#include "gil.hpp"

#include <memory>

namespace py = pybind11;

namespace tc {

// For each wanted path, the first entry of `statuses` (FileStatus records)
// with exactly that path decides; the file is unchanged when the sizes are
// equal and the times differ by less than 0.0001 s. One pass over `statuses`
// builds an index, so the whole check is linear in the two list lengths.
class StatusIndex {
public:
    explicit StatusIndex(py::handle statuses);
    // Whether a file of `path`, `size` and `epoch` is unchanged against the index.
    bool unchanged(py::handle path, py::handle size, py::handle epoch) const;
    bool empty() const { return entries_.empty(); }

private:
    py::list entries_;
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace tc
