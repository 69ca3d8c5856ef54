// Python module `rsapack`: the box and vector types shared by the package,
// a random sequential addition sphere packer, and pickling of the package's
// four classes. Importing it imports pairfold and tallyfold.
#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "pybind11_internals.hpp"

PACKFOLD_MODULE(rsapack, m) {
    m.doc() = "Box and vector types shared by pairfold, and a random sequential addition sphere packer.";
    register_geometry(m);
    // After Domain and Vector3d, so that the signatures pairfold renders as it
    // loads name rsapack.Domain; before pack, so that its results convert with
    // no import order left to the user. Neither module imports anything of ours.
    pybind11::module_::import("pairfold");
    pybind11::module_::import("tallyfold");
    register_packer(m);
    register_pickling(m);
}
