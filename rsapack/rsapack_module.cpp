// Python module `rsapack`: the box and vector types shared by the package,
// and a random sequential addition sphere packer.
#include <pybind11/pybind11.h>

#include "bindings.hpp"

PYBIND11_MODULE(rsapack, m, pybind11::multiple_interpreters::not_supported()) {
    m.doc() = "Box and vector types shared by pairfold, and a random sequential addition sphere packer.";
    register_geometry(m);
    register_packer(m);
}
