#pragma once
// pybind11's common base class of every bound class throws a C++ exception out
// of its tp_new when asked for an object of no registered class: the base
// itself (`pairfold.Result.__base__()`), or a class derived from it in Python
// alone. CPython's C frames cannot carry that exception, so the process
// terminates. copyreg's protocol 0/1 reduction reaches it for any object whose
// class has no reducer in copyreg's table (a Python subclass of Result, or a
// direct `obj.__reduce_ex__(0)`), by calling that base on the object.
//
// The first of the modules to load wraps the base's tp_new, so that such a
// call raises TypeError instead; constructing a real class goes through
// unchanged. Only one wrapper may ever be in place: classes copy their base's
// tp_new when created, and CPython refuses `Cls.__new__(Cls)` when the two
// differ. pybind11's shared data records that it is done.

#include <exception>

#include <pybind11/pybind11.h>

namespace packfold::bindings {

inline newfunc& replaced_instance_base_new() {
    static newfunc replaced = nullptr;
    return replaced;
}

inline PyObject* guarded_instance_base_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Checked before the replaced function runs: it allocates the object
    // first and would leak it when it throws.
    if (pybind11::detail::all_type_info(type).empty()) {
        PyErr_Format(PyExc_TypeError,
                     "%s cannot be instantiated, being no class the package binds (to pickle or copy a subclass "
                     "of one, give the subclass a __reduce__ of its own).",
                     type->tp_name);
        return nullptr;
    }
    try {
        return replaced_instance_base_new()(type, args, kwargs);
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_TypeError, error.what());
    } catch (...) {
        PyErr_Format(PyExc_TypeError, "%s could not be instantiated.", type->tp_name);
    }
    return nullptr;
}

// Needs pybind11's internals, which hold the base class.
inline void guard_instance_base_new() {
    static const char* const done = "packfold: instance base tp_new guarded";
    if (pybind11::get_shared_data(done) != nullptr) {
        return;
    }
    auto* base = reinterpret_cast<PyTypeObject*>(pybind11::detail::get_internals().instance_base);
    replaced_instance_base_new() = base->tp_new;
    base->tp_new = &guarded_instance_base_new;
    PyType_Modified(base);
    pybind11::set_shared_data(done, const_cast<char*>(done));
}

}  // namespace packfold::bindings
