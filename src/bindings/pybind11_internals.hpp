#pragma once
// Everything of ours that reaches into pybind11's internals, in one place:
// the module definition macro rebuilt from PYBIND11_MODULE's parts, the guard
// on pybind11's common instance base, the native value inside an instance,
// and NumPy's array layout as pybind11 declares it. None of it is pybind11's
// public interface, so it is written for one pybind11 version and refuses to
// compile against any other; the modules share pybind11's internals with
// sibling modules, which must use the same version as well.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#if !defined(PYBIND11_VERSION_MAJOR) || !defined(PYBIND11_VERSION_MINOR) || !defined(PYBIND11_VERSION_MICRO) || \
    !defined(PYBIND11_INTERNALS_VERSION) || PYBIND11_VERSION_MAJOR != 3 || PYBIND11_VERSION_MINOR != 0 ||       \
    PYBIND11_VERSION_MICRO != 1 || PYBIND11_VERSION_RELEASE_LEVEL != PY_RELEASE_LEVEL_FINAL ||                  \
    PYBIND11_INTERNALS_VERSION != 11
#error \
    "packfold reaches into pybind11's internals as pybind11 3.0.1 (internals version 11) lays them out: build it with pybind11==3.0.1 exactly."
#else

#include <cstddef>
#include <cstring>
#include <exception>
#include <typeinfo>

#if !defined(PYBIND11_CHECK_PYTHON_VERSION) || !defined(PYBIND11_ENSURE_INTERNALS_READY) || \
    !defined(PYBIND11_MODULE_EXEC)
#error "PACKFOLD_MODULE is built from PYBIND11_MODULE's parts; check it against this pybind11 version"
#endif

namespace packfold::bindings {

// --- the native value inside an instance ---------------------------------------------------------

// What an object holds as an instance of the class registered for a native
// type: nothing when it is no such instance; else the value (null for a bare
// `Cls.__new__(Cls)`), and whether that value is complete (an owned value
// once its holder exists; a reference handed out by native code, such as
// Result.domain, owns nothing and is complete as it is).
struct InstanceValue {
    bool of_registered_class = false;
    const void* value = nullptr;
    bool complete = false;
};

inline InstanceValue instance_value(pybind11::handle src, const std::type_info& type) {
    namespace detail = pybind11::detail;
    const detail::type_info* registered = detail::get_type_info(type);
    if (registered == nullptr || !PyObject_TypeCheck(src.ptr(), registered->type)) {
        return {};
    }
    auto* instance = reinterpret_cast<detail::instance*>(src.ptr());
    const detail::value_and_holder value = instance->get_value_and_holder(registered);
    return {true, value.value_ptr(), value.value_ptr() != nullptr && (!instance->owned || value.holder_constructed())};
}

// --- the common instance base --------------------------------------------------------------------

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

// --- module definition ---------------------------------------------------------------------------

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

// --- NumPy arrays --------------------------------------------------------------------------------

// The flag that asks pybind11's array_t for data aligned for its type.
inline constexpr int numpy_aligned_flag = pybind11::detail::npy_api::NPY_ARRAY_ALIGNED_;

// The aligned C-order float64 data of `src` if it is an exact ndarray of `ndim`
// dimensions (the last of length `columns` when ndim is 2), else nullptr.
// Never imports NumPy: an ndarray cannot exist before NumPy is loaded.
inline const double* float64_array_data(pybind11::handle src, int ndim, pybind11::ssize_t columns, std::size_t& rows) {
    namespace py = pybind11;
    if (std::strcmp(Py_TYPE(src.ptr())->tp_name, "numpy.ndarray") != 0) {
        return nullptr;
    }
    py::object numpy = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str("numpy").ptr()));
    if (!numpy) {
        PyErr_Clear();
        return nullptr;
    }
    const py::detail::npy_api* api = nullptr;
    try {
        api = &py::detail::npy_api::get();
    } catch (py::error_already_set&) {
        return nullptr;
    }
    if (Py_TYPE(src.ptr()) != api->PyArray_Type_) {
        return nullptr;  // a subclass, or a stranger with the same name
    }
    const auto* array = py::detail::array_proxy(src.ptr());
    const auto* descriptor = py::detail::array_descriptor_proxy(array->descr);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    constexpr char native_order = '>';
#else
    constexpr char native_order = '<';
#endif
    const bool native_float64 = descriptor->type_num == py::detail::npy_api::NPY_DOUBLE_ &&
                                (descriptor->byteorder == '=' || descriptor->byteorder == native_order);
    // The copy reads the data as doubles, which an unaligned buffer (a view at
    // an odd byte offset, say) does not hold.
    constexpr int aligned_c_order =
        py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
    if (!native_float64 || array->nd != ndim || (array->flags & aligned_c_order) != aligned_c_order ||
        (ndim == 2 && array->dimensions[1] != columns)) {
        return nullptr;
    }
    rows = static_cast<std::size_t>(array->dimensions[0]);
    return reinterpret_cast<const double*>(array->data);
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

#endif  // pybind11 3.0.1
