/*
 * Declares three functions, each taking a pybind11 module by non-const reference.
 */
#pragma once

#include <pybind11/pybind11.h>

#include "constructed_instances.hpp"

void register_geometry(pybind11::module_& m);
void register_packer(pybind11::module_& m);
void register_pickling(pybind11::module_& m);
