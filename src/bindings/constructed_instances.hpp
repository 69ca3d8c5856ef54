#pragma once
// Instances whose native value was never constructed are refused.
//
// `Cls.__new__(Cls)` makes an instance without running a constructor, and
// pybind11 3.0 would hand methods and attribute getters raw memory for it:
// stale heap contents show up as box edges or coordinates (and an invalid
// bool), or as a Result's vectors, whose first use crashes the interpreter.
// The casters below raise a TypeError that says how to get a proper object
// instead. Values handed over by native code always carry a value, owned or
// not. Every module includes this header before any binding code, so that
// one caster per type is used throughout.

#include <typeinfo>

#include <pybind11/pybind11.h>

#include "packfold/domain.hpp"
#include "packfold/result.hpp"
#include "packfold/statistics.hpp"
#include "packfold/vector3d.hpp"
#include "pybind11_internals.hpp"

namespace packfold::bindings {

// Throws TypeError(`message`) if `src` is an instance of the class registered
// for `type` that holds no native value.
inline void refuse_unconstructed(pybind11::handle src, const std::type_info& type, const char* message) {
    const InstanceValue held = instance_value(src, type);
    if (held.of_registered_class && held.value == nullptr) {
        throw pybind11::type_error(message);
    }
}

}  // namespace packfold::bindings

#define PACKFOLD_REFUSE_UNCONSTRUCTED(Type, message)                                \
    namespace pybind11::detail {                                                    \
    template <>                                                                     \
    class type_caster<Type> : public type_caster_base<Type> {                       \
    public:                                                                         \
        bool load(handle src, bool convert) {                                       \
            ::packfold::bindings::refuse_unconstructed(src, typeid(Type), message); \
            return type_caster_base<Type>::load(src, convert);                      \
        }                                                                           \
    };                                                                              \
    }

PACKFOLD_REFUSE_UNCONSTRUCTED(packfold::Domain,
                              "This Domain was never initialised: create it with "
                              "Domain(length_x, length_y, length_z, periodic).")
PACKFOLD_REFUSE_UNCONSTRUCTED(packfold::Vector3d,
                              "This Vector3d was never initialised: create it with Vector3d(x, y, z).")
PACKFOLD_REFUSE_UNCONSTRUCTED(packfold::Result,
                              "This Result was never initialised: create it with Result(positions, radii, domain).")
// No constructor is bound for Statistics: its values come from the packer.
PACKFOLD_REFUSE_UNCONSTRUCTED(packfold::Statistics,
                              "This Statistics was never initialised: get one from rsapack.pack(...).")

#undef PACKFOLD_REFUSE_UNCONSTRUCTED
