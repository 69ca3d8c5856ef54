#pragma once
// PACKFOLD_MODULE(name, variable): PYBIND11_MODULE for a module that loads in
// the main interpreter only.
//
// The modules declare that they do not support sub-interpreters, but CPython
// enforces that only for isolated ones, and a legacy sub-interpreter imports
// them anyway. What pybind11 then sets up outlives that interpreter: from
// 3.13 on CPython runs PyInit_<name> in the main interpreter on a temporary
// thread state, where pybind11's internals set-up records that thread state
// for later GIL hand-offs, and its module creation and exec run in the
// sub-interpreter itself, which may leave NumPy's API cached from the
// sub-interpreter's NumPy. Either crashes the main interpreter once the
// sub-interpreter is gone.
//
// So the init function does nothing but the version check and hand CPython
// the module definition; the first step that runs in the importing
// interpreter, the create slot, refuses any interpreter but the main one with
// ImportError, and only after that does pybind11's own set-up run
// (interpreter count, internals, module cache, exec), unchanged, but for the
// guard on pybind11's base class (instance_base_guard.hpp).

#include <pybind11/pybind11.h>

#include "instance_base_guard.hpp"

#if !defined(PYBIND11_CHECK_PYTHON_VERSION) || !defined(PYBIND11_ENSURE_INTERNALS_READY) || \
    !defined(PYBIND11_MODULE_EXEC)
#error "PACKFOLD_MODULE is built from PYBIND11_MODULE's parts; check it against this pybind11 version"
#endif

namespace packfold::bindings {

// Py_mod_create slot: refuses every interpreter but the main one, then does
// what PYBIND11_MODULE does at import (in its init function and create slot).
inline PyObject* create_module_in_main_interpreter(PyObject* spec, PyModuleDef* definition) {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_Format(PyExc_ImportError,
                     "%s cannot be imported in a sub-interpreter; import it in the main interpreter only.",
                     definition->m_name);
        return nullptr;
    }
    try {
        ::pybind11::detail::get_num_interpreters_seen() += 1;
        PYBIND11_ENSURE_INTERNALS_READY
        guard_instance_base_new();
        return ::pybind11::detail::cached_create_module(spec, definition);
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return nullptr;
}

}  // namespace packfold::bindings

#ifdef Py_mod_multiple_interpreters
#define PACKFOLD_NO_SUB_INTERPRETERS_SLOT {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define PACKFOLD_NO_SUB_INTERPRETERS_SLOT
#endif

#define PACKFOLD_MODULE(name, variable)                                                                         \
    static int pybind11_exec_##name(PyObject*);                                                                 \
    PYBIND11_PLUGIN_IMPL(name) {                                                                                \
        PYBIND11_CHECK_PYTHON_VERSION                                                                           \
        static PyModuleDef_Slot slots[] = {                                                                     \
            {Py_mod_create, reinterpret_cast<void*>(&::packfold::bindings::create_module_in_main_interpreter)}, \
            {Py_mod_exec, reinterpret_cast<void*>(&pybind11_exec_##name)},                                      \
            PACKFOLD_NO_SUB_INTERPRETERS_SLOT{0, nullptr}};                                                     \
        static PyModuleDef definition{/* m_base */ PyModuleDef_HEAD_INIT,                                       \
                                      /* m_name */ PYBIND11_TOSTRING(name),                                     \
                                      /* m_doc */ nullptr,                                                      \
                                      /* m_size */ 0,                                                           \
                                      /* m_methods */ nullptr,                                                  \
                                      /* m_slots */ slots,                                                      \
                                      /* m_traverse */ nullptr,                                                 \
                                      /* m_clear */ nullptr,                                                    \
                                      /* m_free */ nullptr};                                                    \
        return PyModuleDef_Init(&definition);                                                                   \
    }                                                                                                           \
    PYBIND11_MODULE_EXEC(name, variable)
