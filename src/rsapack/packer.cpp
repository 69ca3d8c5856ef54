#include "packer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

namespace rsapack {

using packfold::Domain;
using packfold::minimum_image;  // both centres lie in [0, length), so its one shift is enough
using packfold::Result;
using packfold::sphere_volume_factor;
using packfold::Statistics;
using packfold::Vector3d;

namespace {

// Upper bound on the cell count: 16 MiB of cell heads. Beyond it cells grow
// wider than 2 * radius_max, which stays correct but costs more per attempt.
constexpr double max_cell_count = 2097152.0;

constexpr std::size_t no_sphere = static_cast<std::size_t>(-1);

// Uniform double in [0, 1) from the top 53 bits of one output: a fixed
// conversion, unlike std::uniform_real_distribution, whose output the
// standard library may choose.
double unit_draw(std::mt19937_64& generator) { return static_cast<double>(generator() >> 11) * 0x1.0p-53; }

void validate(const Domain& domain, double radius_min, double radius_max, std::uint64_t max_consecutive_rejections) {
    if (!(std::isfinite(radius_min) && radius_min > 0.0 && std::isfinite(radius_max) && radius_max > 0.0)) {
        throw std::invalid_argument("radius_min and radius_max must be finite and positive.");
    }
    if (radius_min > radius_max) {
        throw std::invalid_argument("radius_min must not exceed radius_max.");
    }
    const double shortest_edge = std::min(std::min(domain.length_x, domain.length_y), domain.length_z);
    if (!(packfold::has_valid_edges(domain) && shortest_edge > 0.0)) {
        throw std::invalid_argument("The domain's edge lengths must be finite and positive.");
    }
    if (2.0 * radius_max > shortest_edge) {
        throw std::invalid_argument("2 * radius_max must not exceed the shortest edge of the domain.");
    }
    if (max_consecutive_rejections == 0) {
        throw std::invalid_argument("max_consecutive_rejections must be at least 1.");
    }
    // Beyond these, volumes or squared distances overflow or underflow, and
    // overlapping spheres would pass the overlap test unseen.
    for (double length : {domain.length_x, domain.length_y, domain.length_z, radius_min, radius_max}) {
        if (!(length >= smallest_length && length <= largest_length)) {
            throw std::invalid_argument("Box edges and radii must lie between 1e-100 and 1e100.");
        }
    }
}

// One axis of the cell grid: cells of equal width, at least 2 * radius_max,
// so that a candidate's overlaps lie in the cells next to its own.
struct GridAxis {
    double length = 0.0;
    std::int64_t cells = 1;
    double cell_width = 0.0;
    bool periodic = false;

    std::int64_t cell_of(double coordinate) const {
        const auto index = static_cast<std::int64_t>(coordinate / cell_width);
        return std::min(std::max(index, std::int64_t{0}), cells - 1);
    }

    // Cells that may hold a centre within `reach` of `coordinate`, as the
    // range [first, first + count) to be taken modulo `cells`. A periodic
    // range that would wrap onto itself covers every cell exactly once.
    void neighbourhood(double coordinate, double reach, std::int64_t& first, std::int64_t& count) const {
        auto low = static_cast<std::int64_t>(std::floor((coordinate - reach) / cell_width));
        auto high = static_cast<std::int64_t>(std::floor((coordinate + reach) / cell_width));
        if (periodic) {
            if (high - low + 1 >= cells) {
                low = 0;
                high = cells - 1;
            }
        } else {
            low = std::max(low, std::int64_t{0});
            high = std::min(high, cells - 1);
        }
        first = low;
        count = high - low + 1;
    }

    // A neighbourhood narrower than the grid lies within (-cells, 2 * cells),
    // so one shift wraps it (and spares an integer division per cell).
    std::int64_t wrap(std::int64_t index) const {
        if (index < 0) {
            return index + cells;
        }
        if (index >= cells) {
            return index - cells;
        }
        return index;
    }
};

// Spheres bucketed by cell, as singly linked lists threaded through a vector.
// Each entry carries its sphere's centre and radius, so that walking a cell
// touches one entry per sphere and nothing else.
class CellGrid {
public:
    CellGrid(const Domain& domain, double radius_max, double expected_spheres) {
        const double lengths[3] = {domain.length_x, domain.length_y, domain.length_z};
        const double cap = std::min(max_cell_count, std::max(64.0, 2.0 * expected_spheres));
        double counts[3];
        for (int a = 0; a < 3; ++a) {
            counts[a] = std::max(1.0, std::min(std::floor(lengths[a] / (2.0 * radius_max)), cap));
        }
        const double total = (counts[0] * counts[1]) * counts[2];
        if (total > cap) {
            const double scale = std::cbrt(cap / total);
            for (double& count : counts) {
                count = std::max(1.0, std::floor(count * scale));
            }
            while ((counts[0] * counts[1]) * counts[2] > cap) {
                *std::max_element(counts, counts + 3) -= 1.0;
            }
        }
        for (int a = 0; a < 3; ++a) {
            axes_[a].length = lengths[a];
            axes_[a].cells = static_cast<std::int64_t>(counts[a]);
            axes_[a].cell_width = lengths[a] / counts[a];
            axes_[a].periodic = domain.periodic;
        }
        heads_.assign(static_cast<std::size_t>(axes_[0].cells * axes_[1].cells * axes_[2].cells), no_sphere);
    }

    // True when a sphere of radius `radius` at `centre` would overlap one of
    // the placed spheres, none of which is larger than `radius_max`.
    bool overlaps(const Vector3d& centre, double radius, double radius_max) const {
        const double coordinates[3] = {centre.x, centre.y, centre.z};
        std::int64_t first[3];
        std::int64_t count[3];
        for (int a = 0; a < 3; ++a) {
            // The slack covers rounding in the cell arithmetic; visiting a
            // cell too many only costs time.
            const double reach = (radius + radius_max) + 1e-6 * axes_[a].cell_width;
            axes_[a].neighbourhood(coordinates[a], reach, first[a], count[a]);
        }
        // The candidate's own cell is the likeliest to hold an overlap, and
        // most candidates of a dense packing are rejected: look there first.
        return any_cell(cell_of(centre), first, count,
                        [&](std::size_t cell) { return cell_overlaps(cell, centre, radius); });
    }

    // For candidate centres in the box [low, high]: below `radius` when the
    // exclusion zone of one placed sphere for candidates of radius `radius`
    // (the points closer than r_j + radius to its centre), shrunk by `slack`,
    // holds the whole box, so that no such candidate fits there. Otherwise an
    // upper bound, at most `cap`, on the radius of a candidate that may fit
    // (with `bound` false, simply `cap`).
    double largest_fit(const double low[3], const double high[3], double radius, double radius_max, double slack,
                       double cap, bool bound) const {
        double middle[3];
        double half[3];
        std::int64_t first[3];
        std::int64_t count[3];
        for (int a = 0; a < 3; ++a) {
            middle[a] = (low[a] + high[a]) * 0.5;
            half[a] = (high[a] - low[a]) * 0.5;
            // A covering centre lies within r_j + radius of the middle; the
            // bound may leave farther spheres out, which only loosens it.
            const double reach = (radius + radius_max) + 1e-6 * axes_[a].cell_width;
            axes_[a].neighbourhood(middle[a], reach, first[a], count[a]);
        }
        double fit = cap;
        const bool covered =
            any_cell(cell_of(Vector3d{middle[0], middle[1], middle[2]}), first, count,
                     [&](std::size_t cell) { return !cell_fit(cell, middle, half, radius, slack, bound, fit); });
        return covered ? -1.0 : fit;
    }

    void insert(const Vector3d& centre, double radius) {
        const std::size_t cell = cell_of(centre);
        entries_.push_back(Entry{centre, radius, heads_[cell]});
        heads_[cell] = entries_.size() - 1;
    }

private:
    struct Entry {
        Vector3d centre;
        double radius;
        std::size_t next;  // next sphere of the same cell, or no_sphere
    };

    std::size_t cell_of(const Vector3d& centre) const {
        const std::int64_t cx = axes_[0].cell_of(centre.x);
        const std::int64_t cy = axes_[1].cell_of(centre.y);
        const std::int64_t cz = axes_[2].cell_of(centre.z);
        return static_cast<std::size_t>((cx * axes_[1].cells + cy) * axes_[2].cells + cz);
    }

    // Calls `visit` on `home`, then on every other cell of the neighbourhood
    // [first, first + count) (per axis, modulo the axis's cells), and stops at
    // the first call that returns true; returns whether one did.
    template <typename Visit>
    bool any_cell(std::size_t home, const std::int64_t first[3], const std::int64_t count[3], Visit visit) const {
        if (visit(home)) {
            return true;
        }
        for (std::int64_t i = 0; i < count[0]; ++i) {
            const std::int64_t row = axes_[0].wrap(first[0] + i) * axes_[1].cells;
            for (std::int64_t j = 0; j < count[1]; ++j) {
                const std::int64_t column = (row + axes_[1].wrap(first[1] + j)) * axes_[2].cells;
                for (std::int64_t k = 0; k < count[2]; ++k) {
                    const auto cell = static_cast<std::size_t>(column + axes_[2].wrap(first[2] + k));
                    if (cell != home && visit(cell)) {
                        return true;
                    }
                }
            }
        }
        return false;
    }

    bool cell_overlaps(std::size_t cell, const Vector3d& centre, double radius) const {
        for (std::size_t s = heads_[cell]; s != no_sphere; s = entries_[s].next) {
            if (touches(centre, radius, entries_[s].centre, entries_[s].radius)) {
                return true;
            }
        }
        return false;
    }

    // False when one sphere of the cell covers the box (see largest_fit);
    // otherwise lowers `fit` to what the cell's spheres leave, if `bound`.
    bool cell_fit(std::size_t cell, const double middle[3], const double half[3], double radius, double slack,
                  bool bound, double& fit) const {
        for (std::size_t s = heads_[cell]; s != no_sphere; s = entries_[s].next) {
            const Vector3d& c = entries_[s].centre;
            double far[3] = {c.x - middle[0], c.y - middle[1], c.z - middle[2]};
            for (int a = 0; a < 3; ++a) {
                if (axes_[a].periodic) {
                    far[a] = minimum_image(far[a], axes_[a].length);
                }
                // Distance to the box's farthest face along this axis.
                far[a] = std::fabs(far[a]) + half[a];
            }
            const double far_squared = (far[0] * far[0] + far[1] * far[1]) + far[2] * far[2];
            const double reach = (entries_[s].radius + radius) - slack;
            if (reach > 0.0 && far_squared < reach * reach) {
                return false;
            }
            if (bound) {
                // No candidate anywhere in the box is farther from this centre.
                fit = std::min(fit, (std::sqrt(far_squared) + slack) - entries_[s].radius);
            }
        }
        return true;
    }

    bool touches(const Vector3d& a, double radius_a, const Vector3d& b, double radius_b) const {
        double dx = b.x - a.x;
        double dy = b.y - a.y;
        double dz = b.z - a.z;
        if (axes_[0].periodic) {
            dx = minimum_image(dx, axes_[0].length);
            dy = minimum_image(dy, axes_[1].length);
            dz = minimum_image(dz, axes_[2].length);
        }
        const double contact = radius_a + radius_b;
        return (dx * dx + dy * dy) + dz * dz < contact * contact;
    }

    GridAxis axes_[3];
    std::vector<std::size_t> heads_;
    std::vector<Entry> entries_;
};

// Periodic: uniform in [0, length). Closed: uniform in [radius, length - radius],
// nudged by an ulp where rounding would let the sphere poke out of the box.
double draw_coordinate(std::mt19937_64& generator, double length, double radius, bool periodic) {
    const double u = unit_draw(generator);
    if (periodic) {
        const double x = length * u;
        return x < length ? x : 0.0;
    }
    double x = radius + (length - 2.0 * radius) * u;
    while (x + radius > length) {
        x = std::nextafter(x, 0.0);
    }
    while (x - radius < 0.0) {
        x = std::nextafter(x, length);
    }
    return x;
}

void fill_radius_statistics(const std::vector<double>& radii, Statistics& statistics) {
    if (radii.empty()) {
        return;  // all five stay zero
    }
    const auto n = static_cast<double>(radii.size());
    double sum = 0.0;
    for (double r : radii) {
        sum += r;
    }
    const double mean = sum / n;
    double squares = 0.0;
    for (double r : radii) {
        squares += (r - mean) * (r - mean);
    }

    std::vector<double> sorted = radii;
    const std::size_t middle = sorted.size() / 2;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(middle), sorted.end());
    double median = sorted[middle];
    if (sorted.size() % 2 == 0) {
        const double below = *std::max_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(middle));
        median = (below + median) * 0.5;
    }

    const auto [smallest, largest] = std::minmax_element(radii.begin(), radii.end());
    statistics.radius_min = *smallest;
    statistics.radius_max = *largest;
    statistics.radius_mean = mean;
    statistics.radius_median = median;
    statistics.radius_std = std::sqrt(squares / n);  // population deviation
}

// Calls the observer at most every observer_interval_seconds. Reading the
// clock costs about as much as a cheap attempt, so it is read once in 1024
// ticks.
class TickClock {
public:
    explicit TickClock(RunObserver* observer) : observer_(observer), last_(std::chrono::steady_clock::now()) {}

    void tick(const Statistics& statistics) {
        if (observer_ == nullptr || (++ticks_ & 1023U) != 0) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (std::chrono::duration<double>(now - last_).count() < observer_interval_seconds) {
            return;
        }
        last_ = now;
        observer_->on_tick(statistics.accepted_insertions, statistics.attempted_insertions);
    }

private:
    RunObserver* observer_;
    std::chrono::steady_clock::time_point last_;
    std::uint32_t ticks_ = 0;
};

std::uint64_t saturating_add(std::uint64_t count, std::uint64_t more) {
    return more > attempt_count_ceiling - std::min(count, attempt_count_ceiling) ? attempt_count_ceiling : count + more;
}

// A voxel of the saturation phase: integer coordinates on the grid of the
// current refinement level, whose voxels are the base voxels halved `level`
// times along every axis.
struct Voxel {
    std::int64_t index[3];
};

// Voxels are halved at most this many times below the base size, which is
// about one diameter, and never below 2^-smallest_voxel_exponent of the
// longest edge: smaller, a voxel would hold too few doubles to draw from
// uniformly, and the coverage test's rounding slack (2^-43 of that edge)
// would be a sizeable part of it.
constexpr int deepest_level = 34;
constexpr int smallest_voxel_exponent = 40;

// Voxels are halved up to this many times before the first draws, while that
// pays: the first rounds then spend few draws on voxels that are mostly
// covered.
constexpr int initial_level = 3;

// A round of the saturation phase draws this many candidates per live voxel
// before the voxels are tested again and halved.
constexpr std::size_t draws_per_voxel = 2;

class Run {
public:
    Run(const Domain& domain, double radius_min, double radius_max, const PackOptions& options, RunObserver* observer)
        : domain_(domain), radius_min_(radius_min), radius_max_(radius_max), options_(options),
          volume_(packfold::volume(domain)),
          // No more spheres than the box holds by volume: sizes the cell grid.
          grid_(domain, radius_max,
                std::min(volume_ / (sphere_volume_factor * ((radius_min * radius_min) * radius_min)),
                         static_cast<double>(options.max_spheres))),
          generator_(options.seed), clock_(observer),
          attempt_limit_(options.max_attempts > attempt_count_ceiling ? unlimited_attempts : options.max_attempts),
          // The voxel phase draws as plain addition does, so a saturating run
          // gains nothing from a long plain phase: it hands over after the
          // default count at the latest.
          plain_rejection_limit_(options.saturate
                                     ? std::min(options.max_consecutive_rejections, default_max_consecutive_rejections)
                                     : options.max_consecutive_rejections) {}

    void run_plain_phase() {
        while (statistics_.accepted_insertions < options_.max_spheres &&
               statistics_.consecutive_rejections < plain_rejection_limit_ && !out_of_attempts()) {
            clock_.tick(statistics_);
            plain_attempt();
        }
    }

    // Goes on from a run that stopped on consecutive rejections until no
    // sphere of radius_min fits anywhere.
    void run_saturation_phase() {
        if (statistics_.consecutive_rejections < plain_rejection_limit_) {
            return;  // max_spheres or max_attempts ended the run
        }
        set_up_voxels();
        while (!voxels_.empty()) {
            const std::size_t draws = draws_per_voxel * voxels_.size();
            for (std::size_t d = 0; d < draws; ++d) {
                if (statistics_.accepted_insertions >= options_.max_spheres || out_of_attempts()) {
                    return;
                }
                clock_.tick(statistics_);
                voxel_attempt();
            }
            refine_voxels();
        }
    }

    Packing finish(std::chrono::steady_clock::time_point start) {
        // Equal unless saturating counts clipped the attempts.
        statistics_.rejected_insertions = statistics_.attempted_insertions - statistics_.accepted_insertions;
        statistics_.sphere_count = positions_.size();
        statistics_.packing_fraction_simulator = tracked_fraction_;
        double sphere_volume = 0.0;
        for (double r : radii_) {
            sphere_volume += sphere_volume_factor * ((r * r) * r);
        }
        statistics_.packing_fraction_geometry = sphere_volume / volume_;
        fill_radius_statistics(radii_, statistics_);

        Packing packing{Result(std::move(positions_), std::move(radii_), domain_), statistics_,
                        std::move(placement_attempts_)};
        packing.statistics.total_runtime_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return packing;
    }

private:
    bool out_of_attempts() const { return statistics_.attempted_insertions >= options_.max_attempts; }

    double draw_radius() {
        return std::min(radius_min_ + (radius_max_ - radius_min_) * unit_draw(generator_), radius_max_);
    }

    void plain_attempt() {
        // Draw order is part of reproducibility: radius, then x, y, z.
        const double radius = draw_radius();
        Vector3d centre{};
        centre.x = draw_coordinate(generator_, domain_.length_x, radius, domain_.periodic);
        centre.y = draw_coordinate(generator_, domain_.length_y, radius, domain_.periodic);
        centre.z = draw_coordinate(generator_, domain_.length_z, radius, domain_.periodic);
        test_candidate(centre, radius);
    }

    void test_candidate(const Vector3d& centre, double radius) {
        statistics_.attempted_insertions = saturating_add(statistics_.attempted_insertions, 1);
        if (grid_.overlaps(centre, radius, radius_max_)) {
            reject(1);
            return;
        }
        grid_.insert(centre, radius);
        positions_.push_back(centre);
        radii_.push_back(radius);
        placement_attempts_.push_back(statistics_.attempted_insertions);
        tracked_fraction_ += (sphere_volume_factor * ((radius * radius) * radius)) / volume_;
        ++statistics_.accepted_insertions;
        statistics_.consecutive_rejections = 0;
    }

    void reject(std::uint64_t count) {
        statistics_.rejected_insertions = saturating_add(statistics_.rejected_insertions, count);
        statistics_.consecutive_rejections = saturating_add(statistics_.consecutive_rejections, count);
    }

    // Candidate centres for radius r lie in [r, L - r] per axis in a closed
    // box, in [0, L) in a periodic one.
    double centre_range(int axis, double radius) const {
        const double length = axis_length(axis);
        return domain_.periodic ? length : length - 2.0 * radius;
    }

    double axis_length(int axis) const {
        return axis == 0 ? domain_.length_x : (axis == 1 ? domain_.length_y : domain_.length_z);
    }

    // A pinned axis is never halved: its one voxel spans the box.
    double voxel_side(int axis, int level) const {
        return pinned_[axis] ? base_side_[axis] : std::ldexp(base_side_[axis], -level);
    }

    // One voxel draw stands for the geometric number of plain attempts up to
    // the first that would be a candidate in a live voxel; the attempts before
    // it would have landed where nothing fits, or drawn a radius too large to
    // fit where they landed, and are counted as rejections. Voxel v takes the
    // share of plain attempts that land in it with a radius up to its fitting
    // bound (weights_); the candidate's radius is then uniform up to that
    // bound. In a closed box a small radius has a wider centre range, hence a
    // lower density per centre, which thinning restores (`acceptance`), so
    // that every candidate tested has the distribution of a plain candidate.
    void voxel_attempt() {
        if (!(attempt_share_ < 1.0)) {
            plain_attempt();  // the live voxels take most attempts: nothing to skip
            return;
        }
        if (!(attempt_share_ > 0.0)) {
            voxels_.clear();  // no voxel admits any radius: nothing fits anywhere
            return;
        }
        const double skipped = std::floor(std::log(1.0 - unit_draw(generator_)) / std::log1p(-attempt_share_));
        if (attempt_limit_ != unlimited_attempts) {
            const std::uint64_t room = attempt_limit_ - statistics_.attempted_insertions;
            if (!(skipped < static_cast<double>(room))) {
                statistics_.attempted_insertions = attempt_limit_;
                reject(room);
                return;
            }
        }
        const std::uint64_t skips = skipped < static_cast<double>(attempt_count_ceiling)
                                        ? static_cast<std::uint64_t>(skipped)
                                        : attempt_count_ceiling;
        statistics_.attempted_insertions = saturating_add(statistics_.attempted_insertions, skips);
        reject(skips);

        const std::size_t pick = pick_voxel();
        const Voxel& voxel = voxels_[pick];
        double coordinates[3];
        for (int a = 0; a < 3; ++a) {
            if (pinned_[a]) {
                coordinates[a] = radius_min_;  // the one centre the axis allows, as a plain draw gives it
                continue;
            }
            const double x = (static_cast<double>(voxel.index[a]) + unit_draw(generator_)) * voxel_side(a, level_);
            coordinates[a] = domain_.periodic && !(x < axis_length(a)) ? 0.0 : x;
        }
        const double fit = fits_[pick];
        const double radius =
            unequal_ ? std::min(radius_min_ + (fit - radius_min_) * unit_draw(generator_), fit) : draw_radius();
        bool in_range = true;
        double acceptance = 1.0;
        if (!domain_.periodic) {
            for (int a = 0; a < 3; ++a) {
                in_range = in_range && coordinates[a] - radius >= 0.0 && coordinates[a] + radius <= axis_length(a);
                if (!pinned_[a]) {
                    acceptance *= centre_range(a, fit) / centre_range(a, radius);
                }
            }
        }
        if (unequal_ && !domain_.periodic && !(unit_draw(generator_) < acceptance)) {
            in_range = false;
        }
        if (!in_range) {
            statistics_.attempted_insertions = saturating_add(statistics_.attempted_insertions, 1);
            reject(1);
            return;
        }
        test_candidate(Vector3d{coordinates[0], coordinates[1], coordinates[2]}, radius);
    }

    std::size_t pick_voxel() {
        const double u = unit_draw(generator_);
        const auto count = static_cast<double>(voxels_.size());
        if (!unequal_) {
            return static_cast<std::size_t>(std::min(std::floor(u * count), count - 1.0));
        }
        const auto found = std::upper_bound(cumulative_.begin(), cumulative_.end(), u * attempt_share_);
        const auto index = static_cast<std::size_t>(found - cumulative_.begin());
        return std::min(index, voxels_.size() - 1);
    }

    // Below radius_min when no sphere of radius_min can have its centre in
    // the voxel: it lies outside the centre range, or one placed sphere
    // excludes it all. Otherwise an upper bound on the radius that may fit.
    double fitting_radius(const Voxel& voxel, int level) const {
        double low[3];
        double high[3];
        double cap = radius_max_;
        for (int a = 0; a < 3; ++a) {
            const double side = voxel_side(a, level);
            low[a] = static_cast<double>(voxel.index[a]) * side;
            high[a] = static_cast<double>(voxel.index[a] + 1) * side;
            if (!domain_.periodic) {
                const double length = axis_length(a);
                low[a] = std::max(low[a], radius_min_);
                high[a] = std::min(high[a], length - radius_min_);
                // The walls: a sphere at x fits only up to min(x, L - x).
                const double half = length * 0.5;
                const double wall = low[a] > half ? length - low[a] : (high[a] < half ? high[a] : half);
                cap = std::min(cap, wall + slack_);
            }
            // A pinned axis's range is the single point low == high.
            if (!(low[a] < high[a] || (pinned_[a] && low[a] == high[a]))) {
                return -1.0;
            }
        }
        return grid_.largest_fit(low, high, radius_min_, radius_max_, slack_, cap, unequal_);
    }

    // Appends the children of `voxel` that may hold a centre.
    void live_children(const Voxel& voxel, int level, std::vector<Voxel>& voxels, std::vector<double>& fits) {
        for (std::int64_t c = 0; c < 8; ++c) {
            if ((pinned_[0] && (c & 1) != 0) || (pinned_[1] && (c & 2) != 0) || (pinned_[2] && (c & 4) != 0)) {
                continue;  // a pinned axis is not halved
            }
            const Voxel child{{2 * voxel.index[0] + (c & 1), 2 * voxel.index[1] + ((c >> 1) & 1),
                               2 * voxel.index[2] + ((c >> 2) & 1)}};
            clock_.tick(statistics_);
            const double fit = fitting_radius(child, level + 1);
            if (fit >= radius_min_) {
                voxels.push_back(child);
                fits.push_back(fit);
            }
        }
    }

    void set_up_voxels() {
        // Base voxels about one diameter of radius_min wide, no more of them
        // than the cell grid may have cells.
        double counts[3];
        for (int a = 0; a < 3; ++a) {
            // Equal spheres exactly as wide as a closed box's edge: every
            // centre has the same coordinate on that axis.
            pinned_[a] = !domain_.periodic && !(centre_range(a, radius_min_) > 0.0);
            counts[a] = std::max(1.0, std::floor(axis_length(a) / (2.0 * radius_min_)));
        }
        while ((counts[0] * counts[1]) * counts[2] > max_cell_count) {
            double& widest = *std::max_element(counts, counts + 3);
            widest = std::max(1.0, std::floor(widest * 0.5));
        }
        double longest = 0.0;
        for (int a = 0; a < 3; ++a) {
            base_count_[a] = static_cast<std::int64_t>(counts[a]);
            base_side_[a] = axis_length(a) / counts[a];
            longest = std::max(longest, axis_length(a));
        }
        // Covers the rounding of voxel bounds, minimum images and squared
        // distances, all a few units in the last place of the box edge.
        slack_ = std::ldexp(longest, -43);
        const double widest_base = *std::max_element(base_side_, base_side_ + 3);
        last_level_ = 0;
        while (last_level_ < deepest_level &&
               std::ldexp(widest_base, -(last_level_ + 1)) >= std::ldexp(longest, -smallest_voxel_exponent)) {
            ++last_level_;
        }
        unequal_ = radius_min_ < radius_max_;

        for (std::int64_t i = 0; i < base_count_[0]; ++i) {
            for (std::int64_t j = 0; j < base_count_[1]; ++j) {
                for (std::int64_t k = 0; k < base_count_[2]; ++k) {
                    const Voxel voxel{{i, j, k}};
                    clock_.tick(statistics_);
                    const double fit = fitting_radius(voxel, 0);
                    if (fit >= radius_min_) {
                        voxels_.push_back(voxel);
                        fits_.push_back(fit);
                    }
                }
            }
        }
        level_ = 0;
        // Halve before the first draws while that drops at least half of the
        // live volume: near saturation most of a diameter-wide voxel is
        // covered, in a box still far from it little is, and halving would
        // only multiply the voxels.
        std::vector<Voxel> children;
        std::vector<double> child_fits;
        while (level_ < std::min(initial_level, last_level_)) {
            children.clear();
            child_fits.clear();
            for (std::size_t v = 0; v < voxels_.size(); ++v) {
                live_children(voxels_[v], level_, children, child_fits);
            }
            if (children.size() > 4 * voxels_.size()) {
                break;
            }
            voxels_.swap(children);
            fits_.swap(child_fits);
            ++level_;
        }
        weigh_voxels();
    }

    // Drops the voxels that no longer may hold a centre and halves the rest.
    // Voxels that survive a round at the last level are dropped: what is left
    // of them is thinner than what doubles at the box's scale resolve.
    void refine_voxels() {
        std::vector<Voxel> children;
        std::vector<double> child_fits;
        if (level_ < last_level_) {
            for (const Voxel& voxel : voxels_) {
                clock_.tick(statistics_);
                if (fitting_radius(voxel, level_) >= radius_min_) {
                    live_children(voxel, level_, children, child_fits);
                }
            }
        }
        voxels_.swap(children);
        fits_.swap(child_fits);
        ++level_;
        weigh_voxels();
    }

    // Each voxel's share of plain attempts: those that land in it with a
    // radius up to its bound (equal radii: all that land in it).
    void weigh_voxels() {
        cumulative_.clear();
        double total = 0.0;
        for (double fit : fits_) {
            double share = unequal_ ? (fit - radius_min_) / (radius_max_ - radius_min_) : 1.0;
            for (int a = 0; a < 3; ++a) {
                if (!pinned_[a]) {  // a pinned axis: every attempt lands on its one centre
                    share *= voxel_side(a, level_) / centre_range(a, unequal_ ? fit : radius_min_);
                }
            }
            total += share;
            if (unequal_) {
                cumulative_.push_back(total);
            }
        }
        attempt_share_ = total;
    }

    const Domain domain_;
    const double radius_min_;
    const double radius_max_;
    const PackOptions options_;
    const double volume_;
    CellGrid grid_;
    std::mt19937_64 generator_;
    TickClock clock_;
    const std::uint64_t attempt_limit_;
    const std::uint64_t plain_rejection_limit_;  // rejections in a row that end the plain phase
    Statistics statistics_{};
    double tracked_fraction_ = 0.0;
    std::vector<Vector3d> positions_;
    std::vector<double> radii_;
    std::vector<std::uint64_t> placement_attempts_;

    std::int64_t base_count_[3] = {1, 1, 1};
    double base_side_[3] = {0.0, 0.0, 0.0};
    double slack_ = 0.0;
    bool unequal_ = false;
    bool pinned_[3] = {false, false, false};  // closed axes whose centre range is one point
    int level_ = 0;
    int last_level_ = 0;  // voxels that survive a round here are dropped
    std::vector<Voxel> voxels_;
    std::vector<double> fits_;        // per voxel: bound on the radius that may fit there
    std::vector<double> cumulative_;  // unequal radii: running sums of the voxels' shares
    double attempt_share_ = 0.0;      // share of plain attempts that become voxel candidates
};

}  // namespace

Packing pack(const Domain& domain, double radius_min, double radius_max, const PackOptions& options,
             RunObserver* observer) {
    validate(domain, radius_min, radius_max, options.max_consecutive_rejections);
    const auto start = std::chrono::steady_clock::now();
    // Large: the cell grid and the generator's state stay off the caller's
    // stack, which may be a thread's 32 KiB.
    auto run = std::make_unique<Run>(domain, radius_min, radius_max, options, observer);
    run->run_plain_phase();
    if (options.saturate) {
        run->run_saturation_phase();
    }
    return run->finish(start);
}

}  // namespace rsapack
