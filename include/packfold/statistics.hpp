#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

namespace packfold {

// Summary of one packing run. A plain record: the simulator fills it, and
// modules that create, copy or read it depend on this field order and these
// widths, so neither may change.
struct Statistics {
    std::uint64_t attempted_insertions;
    std::uint64_t accepted_insertions;
    std::uint64_t rejected_insertions;
    std::uint64_t consecutive_rejections;
    std::uint64_t sphere_count;
    double packing_fraction_geometry;
    double packing_fraction_simulator;
    double radius_min;
    double radius_max;
    double radius_mean;
    double radius_median;
    double radius_std;
    double total_runtime_seconds;

    // Writes the summary as a fixed-width table to C stdout and flushes it.
    void print() const;
};

// The summary table, exactly the bytes print() writes.
std::string summary_table(const Statistics& statistics);

// The summary table as an HTML <pre> block, for notebooks.
std::string summary_table_html(const Statistics& statistics);

// One line naming the run: "<Statistics: 2474 spheres, packing fraction 0.3841, radius 0.5 to 0.5>".
std::string summary_line(const Statistics& statistics);

static_assert(std::is_trivially_copyable_v<Statistics> && std::is_standard_layout_v<Statistics>,
              "Statistics must stay a plain record that sibling modules can copy");

}  // namespace packfold
