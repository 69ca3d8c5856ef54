// A well-behaved sibling: registers nothing and returns native values, which
// surface as pairfold.Result and tallyfold.Statistics through the registry.
#include <vector>

#include <pybind11/pybind11.h>

#include "packfold/result.hpp"
#include "packfold/statistics.hpp"

namespace py = pybind11;

PYBIND11_MODULE(sibling_values, m) {
    m.def("run_statistics", [] {
        packfold::Statistics statistics{};
        statistics.sphere_count = 3;
        statistics.attempted_insertions = 5;
        statistics.accepted_insertions = 3;
        statistics.rejected_insertions = 2;
        statistics.radius_mean = 0.25;
        return statistics;
    });
    m.def("lattice_result", [] {
        std::vector<packfold::Vector3d> corners;
        for (double x : {0.5, 1.5}) {
            for (double y : {0.5, 1.5}) {
                corners.push_back(packfold::Vector3d{x, y, 0.5});
            }
        }
        packfold::Result result(std::move(corners), std::vector<double>(4, 0.25),
                                packfold::Domain{4.0, 4.0, 4.0, true});
        // Linked core: the estimator runs here, before Python sees the value.
        result.compute_pair_correlation_function(2, 1000, 7);
        return result;
    });
}
