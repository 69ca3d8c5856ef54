// The block-wise pair sampler's kernels, written once for every vector width
// over the vector-traits layer (vector_lanes.hpp). CMake compiles this file
// once per x86-64 target (SSE2, AVX2, AVX-512) with that target's flags,
// PACKFOLD_KERNEL_TABLE naming the table it defines; the estimator picks a
// table by CPU at run time. Every lane performs the scalar path's IEEE
// operations in the scalar path's order: all targets agree bit for bit. Built
// with instructions older CPUs lack, this file must emit no copy of an inline
// function that baseline code also calls (the linker could keep it for every
// caller): all it calls is its own or has internal linkage.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "mt19937_64_block.hpp"
#include "pair_sampling.hpp"
#include "vector_lanes.hpp"

namespace packfold::detail {

namespace {

// A constant, not a call: an unoptimised build would otherwise emit
// numeric_limits<double>::quiet_NaN() here as a weak function built with this
// object's instruction set, which the linker might keep for every caller.
constexpr double quiet_nan = std::numeric_limits<double>::quiet_NaN();

// --- The generator -------------------------------------------------------------

void twist_at(std::uint64_t* words, std::size_t i, std::size_t partner) {
    store(words + i, mt_twist(load<Words>(words + i), load<Words>(words + i + 1), load<Words>(words + partner)));
}

// Words below 156 pair with old words 156 ahead; the ones above with the new
// words 156 behind, which the lag keeps out of the same vector.
void regenerate(std::uint64_t* words) {
    std::size_t i = 0;
    for (; i + lanes <= mt_shift; i += lanes) {
        twist_at(words, i, i + mt_shift);
    }
    if constexpr (mt_shift % lanes != 0) {  // eight lanes: four words are left
        for (; i < mt_shift; ++i) {
            words[i] = mt_twist(words[i], words[i + 1], words[i + mt_shift]);
        }
    }
    for (; i + lanes < mt_state_words; i += lanes) {
        twist_at(words, i, i - mt_shift);
    }
    mt_twist_tail(words, i);
}

// For n of up to 32 bits, x * n from two 32 x 32-bit products: with
// sum = x_high * n + ((x_low * n) >> 32), the high word of x * n is sum >> 32
// and the top half of its low word is sum's low half. Only a low word below
// 2^32 can fall below 2^64 mod n, so a lane whose sum has a zero low half may
// have been rejected. Wider n (more particles than memory holds) is left to
// the caller's scalar draw. Kernels are flattened: calls between helpers
// would pass every vector through memory.
[[gnu::flatten]] bool draw_block(std::uint64_t* words, std::uint64_t n, std::uint64_t, std::uint64_t* indices) {
    regenerate(words);
    if (n > 0xFFFFFFFFULL) {
        return false;
    }
    const Words n_lanes = broadcast<Words>(n);
    typedef std::uint32_t Halves __attribute__((vector_size(lanes * 8)));
    Halves lowest = ~Halves{};  // per lane, the least low half of a sum, or 0 once one was 0
    for (std::size_t k = 0; k < mt_state_words; k += lanes) {
        const Words output = mt_temper(load<Words>(words + k));
        const Words sum = multiply_low_halves(output >> 32, n_lanes) + (multiply_low_halves(output, n_lanes) >> 32);
#if PACKFOLD_LANES >= 4
        lowest = reinterpret_cast<Halves>(sum) < lowest ? reinterpret_cast<Halves>(sum) : lowest;
#else  // no unsigned 32-bit minimum: all ones in the low half exactly where it is 0
        const Words zero_low_half = ((sum & 0xFFFFFFFFULL) - 1) >> 32;
        lowest = reinterpret_cast<Halves>(reinterpret_cast<Words>(lowest) & ~zero_low_half);
#endif
        store(indices + k, sum >> 32);
    }
    return lane_bits((reinterpret_cast<Words>(lowest) & 0xFFFFFFFFULL) - 1) == 0;  // the top bit: a 0
}

// Each lane compared with its partner lane.
[[gnu::flatten]] bool has_equal_pair(const std::uint64_t* pairs, std::size_t count) {
    Words equal{};
    std::size_t i = 0;
    for (; i + lanes / 2 <= count; i += lanes / 2) {
        const Words indices = load<Words>(pairs + 2 * i);
        equal |= reinterpret_cast<Words>(indices == __builtin_shuffle(indices, lane_number ^ 1U));
    }
    for (; i < count; ++i) {
        equal[0] |= static_cast<std::uint64_t>(pairs[2 * i] == pairs[2 * i + 1]);
    }
    return lane_bits(equal) != 0;
}

// --- Binning ---------------------------------------------------------------------

// The job as vectors, read once (stores through bins_out could alias it).
struct Binning {
    explicit Binning(const PairBinning& job)
        : positions(job.positions), periodic(job.domain.periodic),
          axes{axis(job.domain.length_x), axis(job.domain.length_y), axis(job.domain.length_z)},
          squared_cutoff(broadcast<Doubles>(job.squared_cutoff)), r_max(broadcast<Doubles>(job.r_max)),
          bin_width(broadcast<Doubles>(job.bin_width)), inverse_width(broadcast<Doubles>(job.inverse_width)),
          bin_limit(broadcast<Doubles>(job.bin_limit)), not_counted(broadcast<Words>(job.bins)),
          use_reciprocal(lanes > 2 && job.inverse_width > 0.0) {}  // two lanes divide sooner than they check

    // One edge's minimum image as a subtraction: the shift is +L above half
    // the edge (which wins, as in the scalar minimum_image), -L below minus
    // half, else +0. In IEEE arithmetic delta - (-L) is delta + L and
    // delta - (+0) is delta.
    struct Axis {
        Doubles length, half, negative_half, negative_length;
        Doubles minimum_image(Doubles delta) const {
            return delta - (delta > half ? length : delta < negative_half ? negative_length : Doubles{});
        }
    };
    static Axis axis(double length) {
        return Axis{broadcast<Doubles>(length), broadcast<Doubles>(length * 0.5), broadcast<Doubles>(-(length * 0.5)),
                    broadcast<Doubles>(-length)};
    }

    const Vector3d* positions;
    bool periodic;
    Axis axes[3];
    Doubles squared_cutoff, r_max, bin_width, inverse_width, bin_limit;
    Words not_counted;
    bool use_reciprocal;
};

// Squared distances, (dx * dx + dy * dy) + dz * dz, of the `lanes` pairs at
// `pairs`, of which the first `real` count: the others get NaN, which no
// comparison counts.
Doubles squared_distances(const Binning& job, const std::uint64_t* pairs, std::size_t real) {
    constexpr double missing = quiet_nan;
    const Vector3d* positions = job.positions;
#if PACKFOLD_LANES == 2
    const Vector3d* a[2] = {positions + pairs[0], positions + pairs[2]};
    const Vector3d* b[2] = {positions + pairs[1], positions + pairs[3]};
    const Doubles xy0 = load<Doubles>(b[0]) - load<Doubles>(a[0]);
    const Doubles xy1 = load<Doubles>(b[1]) - load<Doubles>(a[1]);
    Doubles d[3] = {__builtin_shufflevector(xy0, xy1, 0, 2), __builtin_shufflevector(xy0, xy1, 1, 3),
                    Doubles{b[0]->z, b[1]->z} - Doubles{a[0]->z, a[1]->z}};
    d[0] = lane_number < real ? d[0] : broadcast<Doubles>(missing);
#else
    // The records b - a; unpacking takes the x and z lanes of two records
    // apart from their y lanes. Eight lanes hold the pairs as 0 2 1 3 4 6 5 7.
    Record r[lanes];
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        r[lane] = lane < real ? load_record(positions[pairs[2 * lane + 1]]) - load_record(positions[pairs[2 * lane]])
                              : broadcast<Record>(missing);
    }
#if PACKFOLD_LANES == 4
    const Doubles x_z01 = __builtin_shufflevector(r[0], r[1], 0, 4, 2, 6),
                  y01 = __builtin_shufflevector(r[0], r[1], 1, 5, 3, 7);
    const Doubles x_z23 = __builtin_shufflevector(r[2], r[3], 0, 4, 2, 6),
                  y23 = __builtin_shufflevector(r[2], r[3], 1, 5, 3, 7);
    Doubles d[3] = {__builtin_shufflevector(x_z01, x_z23, 0, 1, 4, 5), __builtin_shufflevector(y01, y23, 0, 1, 4, 5),
                    __builtin_shufflevector(x_z01, x_z23, 2, 3, 6, 7)};
#else
    Doubles two[4];
    for (std::size_t k = 0; k < 4; ++k) {
        two[k] = _mm512_insertf64x4(_mm512_castpd256_pd512(r[2 * k]), r[2 * k + 1], 1);
    }
    const Doubles x_z0 = __builtin_shufflevector(two[0], two[1], 0, 8, 2, 10, 4, 12, 6, 14);
    const Doubles y0 = __builtin_shufflevector(two[0], two[1], 1, 9, 3, 11, 5, 13, 7, 15);
    const Doubles x_z1 = __builtin_shufflevector(two[2], two[3], 0, 8, 2, 10, 4, 12, 6, 14);
    const Doubles y1 = __builtin_shufflevector(two[2], two[3], 1, 9, 3, 11, 5, 13, 7, 15);
    Doubles d[3] = {__builtin_shufflevector(x_z0, x_z1, 0, 1, 4, 5, 8, 9, 12, 13),
                    __builtin_shufflevector(y0, y1, 0, 1, 4, 5, 8, 9, 12, 13),
                    __builtin_shufflevector(x_z0, x_z1, 2, 3, 6, 7, 10, 11, 14, 15)};
#endif
#endif
    if (job.periodic) {
        for (std::size_t axis = 0; axis < 3; ++axis) {
            d[axis] = job.axes[axis].minimum_image(d[axis]);
        }
    }
    return (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2];
}

// Quotients by multiplication: with v = 1 / w rounded (w and v normal), the
// rounded product q = d * v lies within 3.01 u q of the rounded quotient
// d / w (u = 2^-53), or both are far below 1. Where q is farther than
// 2^-50 q from both neighbouring integers, the quotient lies strictly between
// the same two integers: it truncates to the same bin and compares with the
// bin count the same way. Elsewhere the kernel divides.
auto clear_of_integers(Doubles product) {
    const Doubles fraction = product - truncate_small(product);
    const Doubles margin = product * 0x1p-50;
    return less_bits(margin, fraction) & less_bits(margin, 1.0 - fraction);
}

static_assert(max_bins_for_block_sampling <= (std::uint64_t{1} << 51), "bins must truncate exactly");

[[gnu::flatten]] std::size_t bin_pairs(const PairBinning& binning, const std::uint64_t* pairs, std::size_t count,
                                       const std::uint64_t* ahead, std::size_t ahead_count, std::uint64_t* bins_out) {
    const Binning job(binning);
    // Squared distances first, keeping (from four lanes on) only those below
    // the cut-off: the square roots and divisions are spent on pairs that can
    // be counted.
    alignas(64) double squared[bins_out_capacity];
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; i += lanes) {
        Doubles square;
        if (i + lanes <= count) {
            square = squared_distances(job, pairs + 2 * i, lanes);
        } else {  // the last pairs, padded so that every index read is valid
            std::uint64_t padded[2 * lanes] = {};
            std::memcpy(padded, pairs + 2 * i, 2 * (count - i) * sizeof(std::uint64_t));
            square = squared_distances(job, padded, count - i);
        }
        // Both ends of each 24-byte record: one in four straddles two cache lines.
        for (std::size_t k = 2 * i; k < 2 * ahead_count && k < 2 * (i + lanes); ++k) {
            __builtin_prefetch(job.positions + ahead[k]);
            __builtin_prefetch(reinterpret_cast<const char*>(job.positions + ahead[k] + 1) - 1);
        }
#if PACKFOLD_LANES >= 4
        const auto below_cutoff = less_bits(square, job.squared_cutoff);
        store(squared + kept, left_pack(square, below_cutoff));
        kept += static_cast<std::size_t>(__builtin_popcount(below_cutoff));
#else
        store(squared + kept, square);
        kept += lanes;
#endif
    }
    const std::size_t entries = (kept + lanes - 1) / lanes * lanes;
    for (std::size_t j = kept; j < entries; ++j) {
        squared[j] = quiet_nan;  // lanes that are never counted
    }

    for (std::size_t j = 0; j < entries; j += lanes) {
        const Doubles distance = PACKFOLD_WIDE(sqrt_pd)(load<Doubles>(squared + j));
        const auto in_range = less_bits(distance, job.r_max);
        Doubles scaled = distance * job.inverse_width;
        if (!job.use_reciprocal || (in_range & ~clear_of_integers(scaled)) != 0) {
            scaled = distance / job.bin_width;
        }
        const auto counted = (distance < job.r_max) & (scaled < job.bin_limit);
        store(bins_out + j, counted ? truncate_to_integers(scaled) : job.not_counted);
    }
    return entries;
}

}  // namespace

extern const SamplingKernels PACKFOLD_KERNEL_TABLE;
const SamplingKernels PACKFOLD_KERNEL_TABLE{draw_block, has_equal_pair, bin_pairs};

}  // namespace packfold::detail
