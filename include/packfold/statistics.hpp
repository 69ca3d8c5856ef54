#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

namespace packfold {

// The fields of the summary of one packing run, in the record's order:
// X(type, name, table row, table label). Everything that lists the fields (the
// record, its table, its Python attributes, its pickles) expands this list.
// Modules that create, copy or read the record depend on this order and these
// widths, so neither may change.
#define PACKFOLD_STATISTICS_FIELDS(X)                                      \
    X(std::uint64_t, attempted_insertions, 3, "attempted insertions")      \
    X(std::uint64_t, accepted_insertions, 4, "accepted insertions")        \
    X(std::uint64_t, rejected_insertions, 5, "rejected insertions")        \
    X(std::uint64_t, consecutive_rejections, 6, "consecutive rejections")  \
    X(std::uint64_t, sphere_count, 0, "sphere count")                      \
    X(double, packing_fraction_geometry, 1, "packing fraction geometry")   \
    X(double, packing_fraction_simulator, 2, "packing fraction simulator") \
    X(double, radius_min, 7, "radius min")                                 \
    X(double, radius_max, 8, "radius max")                                 \
    X(double, radius_mean, 9, "radius mean")                               \
    X(double, radius_median, 10, "radius median")                          \
    X(double, radius_std, 11, "radius std")                                \
    X(double, total_runtime_seconds, 12, "total_runtime [seconds]")

// Summary of one packing run. A plain record: the simulator fills it.
struct Statistics {
#define PACKFOLD_STATISTICS_MEMBER(type, name, row, label) type name;
    PACKFOLD_STATISTICS_FIELDS(PACKFOLD_STATISTICS_MEMBER)
#undef PACKFOLD_STATISTICS_MEMBER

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
