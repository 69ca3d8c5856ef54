#include "packfold/result.hpp"

#include <stdexcept>
#include <utility>

#include "huge_pages.hpp"

namespace packfold {

Result::Result(std::vector<Vector3d> positions_, std::vector<double> radii_, Domain domain_)
    : domain(domain_), positions(std::move(positions_)), radii(std::move(radii_)) {}

Result::Result(std::vector<std::vector<double>> positions_, std::vector<double> radii_, Domain domain_)
    : domain(domain_), radii(std::move(radii_)) {
    positions.reserve(positions_.size());
    detail::advise_huge_pages(positions.data(), positions.capacity() * sizeof(Vector3d));
    for (const auto& entry : positions_) {
        if (entry.size() != 3) {
            throw std::invalid_argument("Each position entry must contain exactly three values.");
        }
        positions.push_back(Vector3d{entry[0], entry[1], entry[2]});
    }
}

}  // namespace packfold
