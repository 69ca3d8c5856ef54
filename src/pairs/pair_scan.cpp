// Exact pair statistics through a cell list. Particles are sorted by cell
// into contiguous arrays; each worker takes chunks of cells in turn and visits
// every pair of its cells with itself and with the neighbouring cells of
// higher index, so that each unordered pair is seen once. Every worker keeps
// its own integer counts, which are summed at the end: integers, so the sum
// does not depend on which worker saw which pair.
#include "pair_scan.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "packfold/domain.hpp"
#include "packfold/ideal_gas.hpp"

namespace packfold {

namespace {

constexpr std::size_t no_bin = std::numeric_limits<std::size_t>::max();

double shortest_edge(const Domain& domain) {
    return std::min(std::min(domain.length_x, domain.length_y), domain.length_z);
}

void check_positions(const Result& result) {
    for (const Vector3d& p : result.positions) {
        if (!(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))) {
            throw std::invalid_argument("Every position must be finite.");
        }
    }
}

void check_radii(const Result& result) {
    if (result.radii.size() != result.positions.size()) {
        throw std::invalid_argument("The Result must hold one radius per position.");
    }
    for (double radius : result.radii) {
        if (!(std::isfinite(radius) && radius >= 0.0)) {
            throw std::invalid_argument("Every radius must be finite and non-negative.");
        }
    }
}

void check_edges(const std::vector<double>& edges) {
    bool valid = edges.size() >= 2 && std::isfinite(edges[0]);
    for (std::size_t k = 1; valid && k < edges.size(); ++k) {
        valid = std::isfinite(edges[k]) && edges[k] > edges[k - 1];
    }
    if (!valid) {
        throw std::invalid_argument("Bin edges must be at least two finite values in strictly increasing order.");
    }
}

// Refuses a largest centre distance that the box cannot take: beyond half the
// shortest edge of a periodic box, two images of one particle could count, and
// beyond the shortest edge of a closed box the ideal-gas volume no longer holds.
void check_reach(const Domain& domain, double reach) {
    const double edge = shortest_edge(domain);
    if (domain.periodic && !(reach <= edge * 0.5)) {
        throw std::invalid_argument(
            "The largest centre distance counted must not exceed half the shortest edge of a periodic box.");
    }
    if (!domain.periodic && !(reach <= edge)) {
        throw std::invalid_argument(
            "The largest centre distance counted must not exceed the shortest edge of a closed box.");
    }
}

// The bin of a value among increasing edges, through a table over equal steps
// that gives a starting bin near the answer; the comparisons with the edges
// themselves decide, so the table only saves time.
class BinLocator {
public:
    explicit BinLocator(const std::vector<double>& edges)
        : edges_(edges), lowest_(edges.front()), highest_(edges.back()) {
        const std::size_t bins = edges.size() - 1;
        const std::size_t steps = std::min<std::size_t>(std::max<std::size_t>(16 * bins, 256), std::size_t{1} << 16);
        scale_ = static_cast<double>(steps) / (highest_ - lowest_);
        if (!std::isfinite(scale_)) {
            scale_ = 0.0;
        }
        first_bin_.resize(steps);
        for (std::size_t step = 0; step < steps; ++step) {
            const double start = lowest_ + static_cast<double>(step) / scale_;
            const auto above = std::upper_bound(edges.begin(), edges.end(), start);
            const auto bin = static_cast<std::size_t>(above - edges.begin());
            first_bin_[step] = static_cast<std::uint32_t>(std::min(bins - 1, bin >= 2 ? bin - 2 : 0));
        }
    }

    std::size_t locate(double value) const {
        if (!(value >= lowest_ && value < highest_)) {
            return no_bin;
        }
        const double step = (value - lowest_) * scale_;
        const std::size_t last_step = first_bin_.size() - 1;
        std::size_t bin =
            first_bin_[step < static_cast<double>(last_step) ? static_cast<std::size_t>(step) : last_step];
        while (bin > 0 && edges_[bin] > value) {
            --bin;
        }
        while (edges_[bin + 1] <= value) {
            ++bin;
        }
        return bin;
    }

private:
    const std::vector<double>& edges_;
    double lowest_;
    double highest_;
    double scale_ = 0.0;
    std::vector<std::uint32_t> first_bin_;
};

// Particles sorted by cell: cell c holds sorted entries start[c] … start[c + 1] − 1.
// Cells are at least `reach` wide along every axis, so a pair closer than
// `reach` lies in one cell or in two neighbouring ones.
struct CellGrid {
    bool periodic = false;
    double length[3] = {0.0, 0.0, 0.0};
    std::size_t cells[3] = {1, 1, 1};
    std::vector<std::uint64_t> start;
    std::vector<std::uint64_t> particle;  // original index of each sorted entry
    std::vector<double> x, y, z, radius;
    std::vector<std::uint32_t> size_class;

    std::size_t cell_count() const { return cells[0] * cells[1] * cells[2]; }
};

std::size_t cell_along(double coordinate, double length, std::size_t cells) {
    if (!(length > 0.0)) {
        return 0;
    }
    const double position = coordinate / length * static_cast<double>(cells);
    if (!(position > 0.0)) {
        return 0;
    }
    const auto cell = position < static_cast<double>(cells) ? static_cast<std::size_t>(position) : cells - 1;
    return std::min(cell, cells - 1);
}

double wrapped(double coordinate, double length) {
    const double inside = coordinate - length * std::floor(coordinate / length);
    return inside < length ? inside : 0.0;  // rounding may give exactly `length`
}

CellGrid build_grid(const Result& result, double reach, const SizeClasses* classes) {
    CellGrid grid;
    const Domain& domain = result.domain;
    const std::size_t n = result.positions.size();
    grid.periodic = domain.periodic;
    grid.length[0] = domain.length_x;
    grid.length[1] = domain.length_y;
    grid.length[2] = domain.length_z;
    // No more cells than about twice the particles: wider cells stay correct.
    const std::size_t most_cells = 2 * n + 8;
    for (int axis = 0; axis < 3; ++axis) {
        const double fit = std::floor(grid.length[axis] / reach);
        grid.cells[axis] = fit >= 1.0 ? static_cast<std::size_t>(std::min(fit, 1048576.0)) : 1;
    }
    while (grid.cell_count() > most_cells) {
        std::size_t* widest = std::max_element(std::begin(grid.cells), std::end(grid.cells));
        *widest = std::max<std::size_t>(1, *widest / 2);
    }

    std::vector<double> px(n), py(n), pz(n);
    std::vector<std::uint64_t> cell_of(n);
    for (std::size_t i = 0; i < n; ++i) {
        Vector3d p = result.positions[i];
        if (grid.periodic) {
            p = Vector3d{wrapped(p.x, grid.length[0]), wrapped(p.y, grid.length[1]), wrapped(p.z, grid.length[2])};
        }
        px[i] = p.x;
        py[i] = p.y;
        pz[i] = p.z;
        const std::size_t cx = cell_along(p.x, grid.length[0], grid.cells[0]);
        const std::size_t cy = cell_along(p.y, grid.length[1], grid.cells[1]);
        const std::size_t cz = cell_along(p.z, grid.length[2], grid.cells[2]);
        cell_of[i] = (cz * grid.cells[1] + cy) * grid.cells[0] + cx;
    }
    grid.start.assign(grid.cell_count() + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        ++grid.start[cell_of[i] + 1];
    }
    for (std::size_t c = 0; c < grid.cell_count(); ++c) {
        grid.start[c + 1] += grid.start[c];
    }
    grid.particle.resize(n);
    {
        std::vector<std::uint64_t> fill(grid.start.begin(), grid.start.end() - 1);
        for (std::size_t i = 0; i < n; ++i) {
            grid.particle[fill[cell_of[i]]++] = i;
        }
    }
    grid.x.resize(n);
    grid.y.resize(n);
    grid.z.resize(n);
    const bool with_radii = result.radii.size() == n;
    grid.radius.assign(n, 0.0);
    if (classes != nullptr && !classes->class_of_particle.empty()) {
        grid.size_class.resize(n);
    }
    for (std::size_t s = 0; s < n; ++s) {
        const std::uint64_t i = grid.particle[s];
        grid.x[s] = px[i];
        grid.y[s] = py[i];
        grid.z[s] = pz[i];
        if (with_radii) {
            grid.radius[s] = result.radii[i];
        }
        if (!grid.size_class.empty()) {
            grid.size_class[s] = classes->class_of_particle[i];
        }
    }
    return grid;
}

// The distinct cells next to `cell` (itself excluded) with a higher index.
std::size_t higher_neighbours(const CellGrid& grid, std::size_t cell, std::size_t* out) {
    const std::size_t nx = grid.cells[0];
    const std::size_t ny = grid.cells[1];
    const std::size_t cx = cell % nx;
    const std::size_t cy = (cell / nx) % ny;
    const std::size_t cz = cell / (nx * ny);
    std::size_t axis_cells[3][3];
    std::size_t axis_count[3];
    const std::size_t here[3] = {cx, cy, cz};
    for (int axis = 0; axis < 3; ++axis) {
        const std::size_t count = grid.cells[axis];
        std::size_t k = 0;
        for (int offset = -1; offset <= 1; ++offset) {
            std::size_t value;
            if (offset < 0 && here[axis] == 0) {
                if (!grid.periodic) {
                    continue;
                }
                value = count - 1;
            } else if (offset > 0 && here[axis] + 1 == count) {
                if (!grid.periodic) {
                    continue;
                }
                value = 0;
            } else {
                value = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(here[axis]) + offset);
            }
            if (std::find(axis_cells[axis], axis_cells[axis] + k, value) == axis_cells[axis] + k) {
                axis_cells[axis][k++] = value;
            }
        }
        axis_count[axis] = k;
    }
    std::size_t found = 0;
    for (std::size_t a = 0; a < axis_count[2]; ++a) {
        for (std::size_t b = 0; b < axis_count[1]; ++b) {
            for (std::size_t c = 0; c < axis_count[0]; ++c) {
                const std::size_t neighbour = (axis_cells[2][a] * ny + axis_cells[1][b]) * nx + axis_cells[0][c];
                if (neighbour > cell) {
                    out[found++] = neighbour;
                }
            }
        }
    }
    return found;
}

// Whether a scan must stop, asked by every worker for every particle it
// takes. The calling thread (worker 0) also hears from the observer about
// every 0.1 s; an exception from it, or from any worker, stops them all.
class ScanControl {
public:
    explicit ScanControl(ScanObserver* observer) : observer_(observer), last_tick_(std::chrono::steady_clock::now()) {}

    bool should_stop(unsigned worker) {
        if (worker == 0 && observer_ != nullptr && (++asked_ & 63U) == 0) {
            const auto now = std::chrono::steady_clock::now();
            if (now - last_tick_ >= std::chrono::milliseconds(100)) {
                last_tick_ = now;
                observer_->on_tick();
            }
        }
        return stopped_.load(std::memory_order_relaxed);
    }

    void stop() { stopped_.store(true, std::memory_order_relaxed); }

private:
    ScanObserver* observer_;
    std::chrono::steady_clock::time_point last_tick_;  // worker 0's alone, as asked_
    std::uint32_t asked_ = 0;
    std::atomic<bool> stopped_{false};
};

// Runs work(chunk, worker) for every chunk, on `threads` workers (the calling
// thread is worker 0). A worker that cannot be started leaves its share to the
// others. The first exception a worker meets (memory running out, or the
// observer's) stops the others and is rethrown here once every worker has finished.
template <typename Work>
void run_chunks(std::size_t chunks, unsigned threads, ScanControl& control, const Work& work) {
    std::atomic<std::size_t> next{0};
    std::mutex failure_lock;
    std::exception_ptr failure;
    auto worker = [&](unsigned id) {
        try {
            for (std::size_t chunk = next.fetch_add(1); chunk < chunks; chunk = next.fetch_add(1)) {
                work(chunk, id);
            }
        } catch (...) {
            control.stop();
            next.store(chunks);
            const std::lock_guard<std::mutex> guard(failure_lock);
            if (!failure) {
                failure = std::current_exception();
            }
        }
    };
    std::vector<std::thread> helpers;
    const unsigned wanted = std::max(1u, threads);
    helpers.reserve(wanted - 1);
    for (unsigned id = 1; id < wanted; ++id) {
        try {
            helpers.emplace_back(worker, id);
        } catch (const std::system_error&) {
            break;
        }
    }
    worker(0);
    for (std::thread& helper : helpers) {
        helper.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Chunks of consecutive cells with about `per_chunk` particles each: the first
// cell of each chunk, then the end.
std::vector<std::size_t> cell_chunks(const CellGrid& grid, unsigned threads) {
    const std::size_t n = grid.particle.size();
    const std::size_t per_chunk = n / (std::size_t{threads} * 16) + 64;
    std::vector<std::size_t> bounds{0};
    std::size_t held = 0;
    for (std::size_t c = 0; c < grid.cell_count(); ++c) {
        held += grid.start[c + 1] - grid.start[c];
        if (held >= per_chunk) {
            bounds.push_back(c + 1);
            held = 0;
        }
    }
    if (bounds.back() != grid.cell_count()) {
        bounds.push_back(grid.cell_count());
    }
    return bounds;
}

// The displacement between two centres and its square, from which the
// visitors test the reach (on the square) and take the distance.
struct Separation {
    double dx;
    double dy;
    double dz;
    double squared;

    // Whether the centres may lie within a reach whose generous square is
    // `bound`. A square that overflowed (centres farther apart than about
    // 1e154) passes where the reach's square overflowed too: the distance
    // decides then.
    bool may_lie_within(double bound) const { return squared < bound || (std::isinf(squared) && std::isinf(bound)); }

    // The centre distance. Where the square has left the normal range (centres
    // closer than about 1e-154 or farther apart than about 1e154), it is
    // computed from the displacement itself, so that centres 1e-200 apart are
    // that far apart, only coincident ones are at 0, and spheres of 1e200 are
    // not infinitely far apart.
    double distance() const {
        return squared >= std::numeric_limits<double>::min() && squared <= std::numeric_limits<double>::max()
                   ? std::sqrt(squared)
                   : std::hypot(dx, dy, dz);
    }
};

// Calls visit(s, t, separation) for every pair of sorted entries s, t (s
// before t in the visiting order) in cells of one chunk, with the
// displacement brought to its minimum image in a periodic box.
template <bool periodic, typename Visit>
void visit_chunk(const CellGrid& grid, std::size_t first_cell, std::size_t end_cell, Visit& visit, ScanControl& control,
                 unsigned worker) {
    const double lx = grid.length[0];
    const double ly = grid.length[1];
    const double lz = grid.length[2];
    const double* x = grid.x.data();
    const double* y = grid.y.data();
    const double* z = grid.z.data();
    std::size_t neighbours[27];
    for (std::size_t cell = first_cell; cell < end_cell; ++cell) {
        const std::uint64_t begin = grid.start[cell];
        const std::uint64_t end = grid.start[cell + 1];
        if (begin == end) {
            continue;
        }
        const std::size_t count = higher_neighbours(grid, cell, neighbours);
        for (std::uint64_t s = begin; s < end; ++s) {
            if (control.should_stop(worker)) {
                return;
            }
            const double xs = x[s];
            const double ys = y[s];
            const double zs = z[s];
            auto scan = [&](std::uint64_t from, std::uint64_t to) {
                for (std::uint64_t t = from; t < to; ++t) {
                    double dx = x[t] - xs;
                    double dy = y[t] - ys;
                    double dz = z[t] - zs;
                    if (periodic) {
                        dx = minimum_image(dx, lx);
                        dy = minimum_image(dy, ly);
                        dz = minimum_image(dz, lz);
                    }
                    visit(s, t, Separation{dx, dy, dz, (dx * dx + dy * dy) + dz * dz});
                }
            };
            scan(s + 1, end);
            for (std::size_t k = 0; k < count; ++k) {
                scan(grid.start[neighbours[k]], grid.start[neighbours[k] + 1]);
            }
        }
    }
}

// Visits every pair closer than `reach` on `threads` workers; each worker
// gets its own visitor from make_visitor(), and the visitors are returned in
// worker order.
template <typename Visitor, typename MakeVisitor>
std::vector<Visitor> visit_pairs(const CellGrid& grid, unsigned threads, ScanObserver* observer,
                                 const MakeVisitor& make_visitor) {
    // More workers than this only cost memory: each holds its own counts.
    const unsigned workers = std::min(std::max(1u, threads), 256u);
    std::vector<Visitor> visitors;
    visitors.reserve(workers);
    for (unsigned w = 0; w < workers; ++w) {
        visitors.push_back(make_visitor());
    }
    const std::vector<std::size_t> bounds = cell_chunks(grid, workers);
    ScanControl control(observer);
    run_chunks(bounds.size() - 1, workers, control, [&](std::size_t chunk, unsigned worker) {
        if (grid.periodic) {
            visit_chunk<true>(grid, bounds[chunk], bounds[chunk + 1], visitors[worker], control, worker);
        } else {
            visit_chunk<false>(grid, bounds[chunk], bounds[chunk + 1], visitors[worker], control, worker);
        }
    });
    return visitors;
}

// A squared distance bound a little above reach², so that no pair whose
// rounded distance lies below `reach` is missed; the exact test on the
// distance follows. Never below the smallest normal square: a reach whose
// square underflows (below about 1e-154) must still let through the pairs its
// distance admits.
double generous_square(double reach) {
    return std::max((reach * reach) * (1.0 + 1e-12), std::numeric_limits<double>::min());
}

double largest_radius(const Result& result) {
    double largest = 0.0;
    for (double radius : result.radii) {
        largest = std::max(largest, radius);
    }
    return largest;
}

double smallest_radius(const Result& result) {
    double smallest = std::numeric_limits<double>::infinity();
    for (double radius : result.radii) {
        smallest = std::min(smallest, radius);
    }
    return smallest;
}

// The largest centre distance that the bins can reach.
double reach_of(const Result& result, const std::vector<double>& edges, PairDistance distance) {
    if (distance == PairDistance::centre) {
        return edges.back();
    }
    return edges.back() + 2.0 * largest_radius(result);
}

void check_binning(const Result& result, const std::vector<double>& edges, PairDistance distance,
                   const SizeClasses& classes) {
    check_edges(edges);
    check_box_volume(result.domain);
    check_positions(result);
    if (distance == PairDistance::gap || !classes.class_of_particle.empty()) {
        check_radii(result);
    }
    if (distance == PairDistance::centre && edges.front() < 0.0) {
        throw std::invalid_argument("Centre-distance bin edges must not be negative.");
    }
    if (distance == PairDistance::gap && !result.radii.empty() && edges.front() < -2.0 * smallest_radius(result)) {
        throw std::invalid_argument("Gap bin edges must not lie below minus the smallest diameter.");
    }
    check_reach(result.domain, reach_of(result, edges, distance));
    if (classes.count > 1 && classes.class_of_particle.size() != result.positions.size()) {
        throw std::invalid_argument("Every particle must have a size class.");
    }
}

struct HistogramVisitor {
    const CellGrid* grid;
    const BinLocator* locator;
    PairDistance distance;
    double bound;  // on the squared distance
    std::size_t bins;
    std::uint32_t class_count;
    std::vector<std::uint64_t> counts;

    void operator()(std::uint64_t s, std::uint64_t t, const Separation& separation) {
        if (!separation.may_lie_within(bound)) {
            return;
        }
        double value = separation.distance();
        if (distance == PairDistance::gap) {
            value = value - (grid->radius[s] + grid->radius[t]);
        }
        const std::size_t bin = locator->locate(value);
        if (bin == no_bin) {
            return;
        }
        std::size_t row = 0;
        if (class_count > 1) {
            const std::uint32_t a = grid->size_class[s];
            const std::uint32_t b = grid->size_class[t];
            row = std::size_t{std::min(a, b)} * class_count + std::max(a, b);
        }
        ++counts[row * bins + bin];
    }
};

}  // namespace

SizeClasses classify_radii(const std::vector<double>& radii, const std::vector<double>& edges) {
    check_edges(edges);
    if (edges.size() - 1 > std::numeric_limits<std::uint32_t>::max() / 2) {
        throw std::invalid_argument("There must be fewer size classes.");
    }
    SizeClasses classes;
    classes.count = static_cast<std::uint32_t>(edges.size() - 1);
    classes.class_of_particle.reserve(radii.size());
    for (double radius : radii) {
        if (!(radius >= edges.front() && radius <= edges.back())) {
            throw std::invalid_argument("Every radius must lie within the size class edges.");
        }
        const auto above = std::upper_bound(edges.begin(), edges.end(), radius);
        const auto k = static_cast<std::size_t>(above - edges.begin());
        classes.class_of_particle.push_back(static_cast<std::uint32_t>(std::min(k - 1, edges.size() - 2)));
    }
    return classes;
}

std::vector<std::uint64_t> count_pairs_in_bins(const Result& result, const std::vector<double>& edges,
                                               PairDistance distance, const SizeClasses& classes, unsigned threads,
                                               ScanObserver* observer) {
    check_binning(result, edges, distance, classes);
    const std::size_t bins = edges.size() - 1;
    const std::uint32_t class_count = classes.count;
    const std::size_t cells = std::size_t{class_count} * class_count * bins;
    std::vector<std::uint64_t> total(cells, 0);
    if (result.positions.size() < 2) {
        return total;
    }
    const double reach = reach_of(result, edges, distance);
    const CellGrid grid = build_grid(result, reach, &classes);
    const BinLocator locator(edges);
    // Every worker holds counts for all bins and classes: with many of them,
    // fewer workers, so that asking for threads never multiplies the memory
    // of a histogram beyond this bound (the counts are the same either way).
    constexpr std::size_t counts_memory_bound = std::size_t{64} << 20;
    const std::size_t workers_within_bound =
        std::max<std::size_t>(1, counts_memory_bound / (cells * sizeof(std::uint64_t)));
    const auto workers = static_cast<unsigned>(std::min<std::size_t>(threads, workers_within_bound));
    const std::vector<HistogramVisitor> visitors = visit_pairs<HistogramVisitor>(grid, workers, observer, [&] {
        return HistogramVisitor{
            &grid, &locator, distance, generous_square(reach), bins, class_count, std::vector<std::uint64_t>(cells, 0)};
    });
    for (const HistogramVisitor& visitor : visitors) {
        for (std::size_t k = 0; k < cells; ++k) {
            total[k] += visitor.counts[k];
        }
    }
    // Pairs of two classes were counted under (lower, higher); mirror them.
    for (std::uint32_t a = 0; a < class_count; ++a) {
        for (std::uint32_t b = a + 1; b < class_count; ++b) {
            std::copy_n(total.begin() + static_cast<std::ptrdiff_t>((std::size_t{a} * class_count + b) * bins), bins,
                        total.begin() + static_cast<std::ptrdiff_t>((std::size_t{b} * class_count + a) * bins));
        }
    }
    return total;
}

std::vector<double> ideal_gas_pair_counts(const Result& result, const std::vector<double>& edges, PairDistance distance,
                                          const SizeClasses& classes) {
    check_binning(result, edges, distance, classes);
    const std::size_t bins = edges.size() - 1;
    const std::uint32_t class_count = classes.count;
    const std::size_t n = result.positions.size();
    const double box_volume = volume(result.domain);
    std::vector<double> expected(std::size_t{class_count} * class_count * bins, 0.0);
    if (n < 2 || !(box_volume > 0.0)) {
        return expected;
    }

    // Lengths in a unit of the box's size (a power of two: the scaling is
    // exact), so that no power up to the sixth overflows or underflows.
    const IdealGasShells shells(result.domain, box_length_unit(result.domain));
    const double unit = shells.unit();

    // Power sums of the radii in that unit, p_m = Σ r^m for m = 0 … 6, per class, summed in particle order.
    constexpr int powers = 7;
    std::vector<double> power_sums(std::size_t{class_count} * powers, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t a = classes.class_of_particle.empty() ? 0 : classes.class_of_particle[i];
        const double radius = distance == PairDistance::gap ? result.radii[i] / unit : 0.0;
        double power = 1.0;
        for (int m = 0; m < powers; ++m) {
            power_sums[a * powers + static_cast<std::size_t>(m)] += power;
            power = power * radius;
        }
    }
    static constexpr double binomial[powers][powers] = {
        {1, 0, 0, 0, 0, 0, 0}, {1, 1, 0, 0, 0, 0, 0},   {1, 2, 1, 0, 0, 0, 0},    {1, 3, 3, 1, 0, 0, 0},
        {1, 4, 6, 4, 1, 0, 0}, {1, 5, 10, 10, 5, 1, 0}, {1, 6, 15, 20, 15, 6, 1},
    };

    for (std::uint32_t a = 0; a < class_count; ++a) {
        for (std::uint32_t b = a; b < class_count; ++b) {
            const double* pa = &power_sums[std::size_t{a} * powers];
            const double* pb = &power_sums[std::size_t{b} * powers];
            // Ordered pairs (i in a, j in b, i ≠ j): their number and their sums of (r_i + r_j)^k.
            double sums[powers];
            for (int k = 0; k < powers; ++k) {
                double sum = 0.0;
                for (int m = 0; m <= k; ++m) {
                    sum += binomial[k][m] * (pa[m] * pb[k - m]);
                }
                if (a == b) {
                    sum -= std::ldexp(pa[k], k);  // the pairs (i, i), whose sum of radii is 2·r_i
                }
                sums[k] = sum;
            }
            // Unordered pairs: within one class each is counted twice among the ordered ones.
            const double unordered = a == b ? 0.5 : 1.0;
            for (std::size_t bin = 0; bin < bins; ++bin) {
                const double low = edges[bin];
                const double high = edges[bin + 1];
                double volume_sum;
                if (distance == PairDistance::centre) {
                    volume_sum = sums[0] * shells.shell_volume_between(low, high);
                } else {
                    // Σ over pairs of (high + s)^n − (low + s)^n, s = r_i + r_j, expanded in powers of s:
                    // Σ_k C(n, k)·(Σ s^k)·(high^(n−k) − low^(n−k)), all in units.
                    const PowerDifferences gap = power_differences(low / unit, high / unit, (high - low) / unit);
                    PowerDifferences over_pairs{};
                    for (std::size_t power = 1; power < over_pairs.size(); ++power) {
                        double difference = 0.0;
                        for (std::size_t k = 0; k < power; ++k) {
                            difference += binomial[power][k] * (sums[k] * gap[power - k]);
                        }
                        over_pairs[power] = difference;
                    }
                    volume_sum = shells.unit_cubed() * shells.in_units(over_pairs);
                }
                const double value = ((volume_sum / box_volume) * unordered);
                expected[(std::size_t{a} * class_count + b) * bins + bin] = value;
                expected[(std::size_t{b} * class_count + a) * bins + bin] = value;
            }
        }
    }
    return expected;
}

namespace {

struct GapPairsVisitor {
    const CellGrid* grid;
    double gap_below;
    double bound;
    std::vector<std::uint64_t> pairs;

    void operator()(std::uint64_t s, std::uint64_t t, const Separation& separation) {
        if (!separation.may_lie_within(bound)) {
            return;
        }
        const double gap = separation.distance() - (grid->radius[s] + grid->radius[t]);
        if (gap < gap_below) {
            const std::uint64_t i = grid->particle[s];
            const std::uint64_t j = grid->particle[t];
            pairs.push_back(std::min(i, j));
            pairs.push_back(std::max(i, j));
        }
    }
};

struct ContactVisitor {
    const CellGrid* grid;
    double tolerance;
    double bound;
    std::atomic<std::uint64_t>* numbers;

    void operator()(std::uint64_t s, std::uint64_t t, const Separation& separation) {
        if (!separation.may_lie_within(bound)) {
            return;
        }
        const double gap = separation.distance() - (grid->radius[s] + grid->radius[t]);
        if (gap <= tolerance) {
            numbers[grid->particle[s]].fetch_add(1, std::memory_order_relaxed);
            numbers[grid->particle[t]].fetch_add(1, std::memory_order_relaxed);
        }
    }
};

// Checks the inputs of the gap searches and returns their reach, the largest
// centre distance at which a pair can still qualify.
double gap_search_reach(const Result& result, double largest_gap) {
    if (!std::isfinite(largest_gap)) {
        throw std::invalid_argument("The gap tolerance must be finite.");
    }
    check_positions(result);
    check_radii(result);
    const double reach = largest_gap + 2.0 * largest_radius(result);
    check_reach(result.domain, reach);
    return reach;
}

}  // namespace

std::vector<std::uint64_t> pairs_with_gap_below(const Result& result, double gap_below, unsigned threads,
                                                ScanObserver* observer) {
    const double reach = gap_search_reach(result, gap_below);
    if (result.positions.size() < 2 || !(reach > 0.0)) {
        return {};
    }
    const CellGrid grid = build_grid(result, reach, nullptr);
    std::vector<GapPairsVisitor> visitors = visit_pairs<GapPairsVisitor>(
        grid, threads, observer, [&] { return GapPairsVisitor{&grid, gap_below, generous_square(reach), {}}; });
    std::vector<std::pair<std::uint64_t, std::uint64_t>> found;
    for (const GapPairsVisitor& visitor : visitors) {
        for (std::size_t k = 0; k < visitor.pairs.size(); k += 2) {
            found.emplace_back(visitor.pairs[k], visitor.pairs[k + 1]);
        }
    }
    std::sort(found.begin(), found.end());
    std::vector<std::uint64_t> flat;
    flat.reserve(2 * found.size());
    for (const auto& [i, j] : found) {
        flat.push_back(i);
        flat.push_back(j);
    }
    return flat;
}

std::vector<std::uint64_t> contact_numbers(const Result& result, double tolerance, unsigned threads,
                                           ScanObserver* observer) {
    if (!(tolerance >= 0.0)) {
        throw std::invalid_argument("The gap tolerance must be finite and non-negative.");
    }
    const double reach = gap_search_reach(result, tolerance);
    const std::size_t n = result.positions.size();
    std::vector<std::uint64_t> numbers(n, 0);
    if (n < 2) {  // a reach of 0 still finds coincident points: their gap of 0 is at most the tolerance
        return numbers;
    }
    const std::unique_ptr<std::atomic<std::uint64_t>[]> tally(new std::atomic<std::uint64_t>[n]);
    for (std::size_t i = 0; i < n; ++i) {
        tally[i].store(0, std::memory_order_relaxed);
    }
    const CellGrid grid = build_grid(result, reach, nullptr);
    visit_pairs<ContactVisitor>(grid, threads, observer,
                                [&] { return ContactVisitor{&grid, tolerance, generous_square(reach), tally.get()}; });
    for (std::size_t i = 0; i < n; ++i) {
        numbers[i] = tally[i].load(std::memory_order_relaxed);
    }
    return numbers;
}

}  // namespace packfold
