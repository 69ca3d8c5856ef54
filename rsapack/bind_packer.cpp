// rsapack.pack: returns native Result and Statistics values, which surface as
// pairfold.Result and tallyfold.Statistics through pybind11's shared registry.
// This module registers neither type; it imports both modules as it loads.
#include <cstdint>
#include <optional>
#include <utility>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings.hpp"
#include "packer.hpp"

namespace py = pybind11;
using packfold::Domain;
using packfold::Result;
using packfold::Statistics;

namespace {

// What pack hands to Python: a (Result, Statistics) tuple.
struct Packing {
    std::pair<Result, Statistics> value;
};

}  // namespace

namespace pybind11 {
namespace detail {

// Converts like std::pair's caster, but names the Python classes in the
// signature whatever the registry holds when the function is defined (the
// generic caster would spell an unregistered type by its C++ name).
template <>
struct type_caster<Packing> {
    static constexpr auto name = const_name("tuple[pairfold.Result, tallyfold.Statistics]");

    static handle cast(Packing&& packing, return_value_policy /*policy*/, handle parent) {
        // Unregistered types give a null handle with a Python error set, from
        // which the dispatcher raises its TypeError.
        object result = reinterpret_steal<object>(
            make_caster<Result>::cast(std::move(packing.value.first), return_value_policy::move, parent));
        if (!result) {
            return handle();
        }
        object statistics = reinterpret_steal<object>(
            make_caster<Statistics>::cast(std::move(packing.value.second), return_value_policy::move, parent));
        if (!statistics) {
            return handle();
        }
        return make_tuple(std::move(result), std::move(statistics)).release();
    }
};

}  // namespace detail
}  // namespace pybind11

namespace {

constexpr const char* pack_doc = R"doc(Pack spheres into a box by random sequential addition.

Every attempt draws a candidate radius uniform in [radius_min, radius_max] and
a centre uniform in the box: in [0, L) per axis when the box is periodic, in
[r, L - r] when it is closed, so that the sphere lies wholly inside. A candidate
closer than r_i + r_j to a placed sphere (minimum-image distance in a periodic
box) is rejected; otherwise it is placed. The run stops after
max_consecutive_rejections rejections in a row (default 10000), or once
max_spheres spheres are placed (default None: no limit).

The draws come from a std::mt19937_64 seeded with seed, so the same arguments
give the same packing on the same build.

Returns (pairfold.Result, tallyfold.Statistics). radius_std is the population
standard deviation; every radius statistic of an empty packing is 0.
packing_fraction_geometry is computed from the final radii after the run,
packing_fraction_simulator is the fraction summed up during insertion.

Raises ValueError for radii that are not finite and positive, radius_min greater
than radius_max, box edges that are not positive, 2 * radius_max larger than the
shortest edge, or max_consecutive_rejections below 1.)doc";

}  // namespace

void register_packer(py::module_& m) {
    m.def(
        "pack",
        [](const Domain& domain, double radius_min, double radius_max, std::uint64_t max_consecutive_rejections,
           std::uint64_t seed, std::optional<std::uint64_t> max_spheres) {
            return Packing{rsapack::pack(domain, radius_min, radius_max, max_consecutive_rejections, seed,
                                         max_spheres.value_or(rsapack::unlimited_spheres))};
        },
        py::arg("domain"), py::arg("radius_min"), py::arg("radius_max"), py::kw_only(),
        py::arg("max_consecutive_rejections") = rsapack::default_max_consecutive_rejections,
        py::arg("seed") = std::uint64_t{0}, py::arg("max_spheres") = py::none(), pack_doc);
}
