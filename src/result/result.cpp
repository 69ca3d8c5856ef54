/*
 * Builds a Result from particle positions, given either as Vector3d values or as rows of three
 * numbers, together with radii and a domain, and formats its one-line summary.
 */
#include "packfold/result.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "huge_pages.hpp"
#include "packfold/decimal_text.hpp"

namespace packfold {

Result::Result(std::vector<Vector3d> positions_, std::vector<double> radii_, Domain domain_)
    : domain(domain_), positions(std::move(positions_)), radii(std::move(radii_)) {}

Result::Result(std::vector<std::vector<double>> positions_, std::vector<double> radii_, Domain domain_)
    : domain(domain_), radii(std::move(radii_)) {
    // Reserving first means the push_back calls never reallocate, so the huge-page advice covers
    // the buffer that is actually filled.
    positions.reserve(positions_.size());
    detail::advise_huge_pages(positions.data(), positions.capacity() * sizeof(Vector3d));
    for (const auto& entry : positions_) {
        // A row of two or four values throws invalid_argument, so no partial position is stored.
        if (entry.size() != 3) {
            throw std::invalid_argument("Each position entry must contain exactly three values.");
        }
        positions.push_back(Vector3d{entry[0], entry[1], entry[2]});
    }
}

std::string summary_line(const Result& result) {
    const std::size_t count = result.positions.size();
    // Zero bins means g(r) has not been computed, and the summary then says "no g(r) estimate"
    // instead of giving a bin count.
    const std::size_t bins = result.pair_correlation_values.size();
    return "<Result: " + std::to_string(count) + (count == 1 ? " particle in " : " particles in ") +
           (result.domain.periodic ? "periodic box " : "closed box ") + shortest_decimal(result.domain.length_x) +
           " \u00d7 " + shortest_decimal(result.domain.length_y) + " \u00d7 " +
           shortest_decimal(result.domain.length_z) + ", " +
           (bins == 0 ? std::string("no g(r) estimate")
                      : "g(r) in " + std::to_string(bins) + (bins == 1 ? " bin" : " bins")) +
           ">";
}

}  // namespace packfold
