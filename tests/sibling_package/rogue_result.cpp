// Registers the native packfold::Result a second time, under the same Python
// name that pairfold gives it. pybind11's registry is process-wide and keyed
// by the native type, so whichever of this module and pairfold is imported
// second must refuse to load.
#include <vector>

#include <pybind11/pybind11.h>

#include "packfold/result.hpp"

namespace py = pybind11;

PYBIND11_MODULE(rogue_result, m) {
    py::class_<packfold::Result>(m, "Result");
    // Uses the linked core, so the CMake package must provide it.
    m.def("particle_count", [] {
        packfold::Result result(std::vector<packfold::Vector3d>(2), std::vector<double>(2, 0.5),
                                packfold::Domain{1.0, 1.0, 1.0, true});
        return result.positions.size();
    });
}
