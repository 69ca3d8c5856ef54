// Python module `rsapack`: the box and vector types shared by the package,
// and a random sequential addition sphere packer.
#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "main_interpreter_module.hpp"

PACKFOLD_MODULE(rsapack, m) {
    m.doc() = "Box and vector types shared by pairfold, and a random sequential addition sphere packer.";
    register_geometry(m);
    register_packer(m);
}
