#include <pybind11/pybind11.h>

#include "bindings.hpp"

namespace py = pybind11;

void register_packer(py::module_& /*m*/) {}
