#pragma once
// Until rsapack is imported, pickle and copy find no reducer for a class of
// pairfold or tallyfold in copyreg's dispatch table and fall back to
// __reduce_ex__, whose protocol 0 and 1 path calls pybind11's common base
// constructor and aborts the process. The entry registered here refuses with
// a TypeError instead, and rsapack replaces it with the real reducer. The
// class gains no member, and nothing but the standard library is imported.
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

namespace packfold::bindings {

inline void refuse_pickling_until_rsapack(pybind11::handle cls, const char* class_name) {
    namespace py = pybind11;
    std::string message =
        std::string(class_name) + " objects can be pickled and copied once rsapack is imported (import packfold).";
    py::cpp_function refuse(
        [message = std::move(message)](py::handle) -> py::object { throw py::type_error(message); });
    // setdefault: an entry already there (rsapack's reducer) stays.
    py::module_::import("copyreg").attr("dispatch_table").attr("setdefault")(cls, refuse);
}

}  // namespace packfold::bindings
